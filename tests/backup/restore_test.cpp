// backup-restore against recorded libvirt operations: the checks made before
// anything is written (bad paths, archives and keys, unknown names, existing
// domains and files, targets that cannot be written), the restore of a plain
// run directory and an encrypted archive under --target-dir, and the undo
// when the definition fails. The real daemon is used in libvirt_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "backup/archive.hpp"
#include "backup/format.hpp"
#include "backup/restore.hpp"
#include "cli/errors.hpp"
#include "support/process.hpp"

namespace zelvorn::backup {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const auto CREDS = EncryptionCreds::from_values("abcdef", "0123456789abcdef");

struct RestoreTest : ::testing::Test {
  TempDir work, target;
  std::vector<std::string> existing;  // domains on the "host"
  std::vector<std::string> calls;
  std::vector<std::string> defined_xml;
  bool fail_define = false;

  VirtOps ops() {
    VirtOps o;
    o.list_domains = [this](const std::string&) { return existing; };
    // The domain on the host has its disk in the target directory.
    o.domain_xml = [this](const std::string& name) {
      return "<domain><name>" + name + "</name><devices><disk type='file' device='disk'><source file='" +
             target.file("root.qcow2") + "'/><target dev='vda'/></disk></devices></domain>";
    };
    o.define_domain = [this](const std::string& path) {
      calls.push_back("define");
      if (fail_define) throw RunException("define refused");
      defined_xml.push_back(read_file(path));
    };
    o.undefine_domain = [this](const std::string& name) { calls.push_back("undefine " + name); };
    return o;
  }

  // A run directory "<work>/2025-03-01-04-00-00" with domain vm: its XML
  // names /var/lib/zelvorn-test/<disk> for a disk and a CD-ROM.
  std::string make_run(bool encrypted = false) {
    const std::string run = work.file("2025-03-01-04-00-00");
    const std::string xml =
        "<domain type='kvm'><name>vm</name><devices>"
        "<disk type='file' device='disk'><source file='/var/lib/zelvorn-test/root.qcow2'/><backingStore/>"
        "<target dev='vda'/></disk>"
        "<disk type='file' device='cdrom'><source file='/var/lib/zelvorn-test/vm-config-drive.iso'/>"
        "<target dev='sda'/><readonly/></disk></devices></domain>\n";
    write_file(run + "/vm/domain.xml", xml);
    write_file(run + "/vm/root.qcow2", std::string(300 * 1024, 'r'));
    write_file(run + "/vm/vm-config-drive.iso", "iso");
    write_file(run + "/vm/root.backup_snap", "overlay");
    if (encrypted) {
      for (const char* f : {"domain.xml", "root.qcow2", "vm-config-drive.iso", "root.backup_snap"}) {
        encrypt_file(run + "/vm/" + f, CREDS.key, CREDS.iv);
        fs::remove(run + "/vm/" + f);
      }
    }
    return run;
  }

  RestoreOptions options(const std::string& path) {
    RestoreOptions o;
    o.path = path;
    o.target_dir = target.path();
    o.decryption = CREDS;
    o.missing_keys = "Define environment variables VTR_DEV_BACKUP_KEY and VTR_DEV_BACKUP_IV.";
    return o;
  }

  std::vector<std::string> target_files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(RestoreTest, RunDirectoryAndEncryptedArchiveUnderATargetDirectory) {
  struct Case {
    const char* name;
    bool archive, encrypted;
    std::string progress;  // the start of the long step's finished line
  };
  const Case cases[] = {
      {"run directory", false, false, "✓ Copying root.qcow2 "},
      {"encrypted run directory", false, true, "✓ Decrypting root.qcow2 "},
      {"encrypted archive", true, true, "✓ Unpacking 2025-03-01-04-00-00.tar.gz "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool archive = c.archive;
    fs::remove_all(work.path() + "/2025-03-01-04-00-00");
    fs::remove(work.path() + "/2025-03-01-04-00-00.tar.gz");
    for (const auto& f : target_files()) fs::remove(target.file(f));
    calls.clear();
    defined_xml.clear();
    std::string path = make_run(c.encrypted);
    if (archive) path = compress_dir(path, work.path());
    ::testing::internal::CaptureStdout();
    restore_run(options(path), ops());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Domain vm restored from " + path), std::string::npos) << out;
    // Off a terminal: one finished line per long step, no control characters.
    const auto at = out.find(c.progress);
    ASSERT_TRUE(at == 0 || (at != std::string::npos && out[at - 1] == '\n')) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    std::smatch figures;
    ASSERT_TRUE(std::regex_search(line, figures, std::regex(" ([0-9.]+ K?B)/([0-9.]+ K?B) "))) << line;
    EXPECT_EQ(figures[1], figures[2]) << line;
    EXPECT_EQ(out.find_first_of("\r\033"), std::string::npos) << out;
    EXPECT_EQ(target_files(), (std::vector<std::string>{"root.qcow2", "vm-config-drive.iso"}));
    EXPECT_EQ(read_file(target.file("root.qcow2")), std::string(300 * 1024, 'r'));
    ASSERT_EQ(defined_xml.size(), 1u);
    EXPECT_NE(defined_xml[0].find("file=\"" + target.file("root.qcow2") + "\""), std::string::npos) << defined_xml[0];
    EXPECT_NE(defined_xml[0].find("file=\"" + target.file("vm-config-drive.iso") + "\""), std::string::npos);
    EXPECT_EQ(defined_xml[0].find("/var/lib/zelvorn-test"), std::string::npos);
    // Nothing else left where the archive was unpacked.
    for (const auto& e : fs::directory_iterator(work.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".zelvorn-restore")) << e.path();
    }
  }
}

TEST_F(RestoreTest, BadInputChangesNothing) {
  // The encrypted run is made first and moved aside: both are made under one name.
  const std::string encrypted_run = work.file("enc/2025-03-01-04-00-00");
  fs::create_directories(fs::path(encrypted_run).parent_path());
  fs::rename(make_run(true), encrypted_run);
  const std::string run = make_run();
  const std::string archive = compress_dir(run, work.file("archives"));
  const std::string full = read_file(archive);
  write_file(work.file("truncated.tar.gz"), full.substr(0, full.size() / 2));
  write_file(work.file("notes.txt"), "not an archive\n");
  ASSERT_EQ(testing::run_program({"/usr/bin/tar", "-C", run, "-cf", work.file("plain.tar"), "."}).status, 0);
  write_file(work.file("nodomain/vm/root.qcow2"), "r");

  struct Case {
    const char* name;
    std::function<void(RestoreOptions&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases{
      {"missing path", [&](RestoreOptions& o) { o.path = work.file("absent"); }, "does not exist"},
      {"neither run nor archive", [&](RestoreOptions& o) { o.path = work.file("notes.txt"); },
       "is not a readable backup run archive"},
      {"truncated archive", [&](RestoreOptions& o) { o.path = work.file("truncated.tar.gz"); },
       "is not a readable backup run archive"},
      {"tar without gzip", [&](RestoreOptions& o) { o.path = work.file("plain.tar"); }, "not a gzip-compressed archive"},
      {"run without domain.xml", [&](RestoreOptions& o) { o.path = work.file("nodomain"); },
       "no domain directory in it holds a domain.xml"},
      {"unknown name", [&](RestoreOptions& o) { o.names = {"vm", "ghost"}; },
       "Domains ghost not found in the run " + run + "; it holds: vm"},
      {"missing keys",
       [&](RestoreOptions& o) {
         o.path = encrypted_run;
         o.decryption.reset();
       },
       "Define environment variables VTR_DEV_BACKUP_KEY and VTR_DEV_BACKUP_IV."},
      {"wrong keys",
       [&](RestoreOptions& o) {
         o.path = encrypted_run;
         o.decryption = EncryptionCreds::from_values("ghijkl", "0123456789abcdef");
       },
       "(wrong VTR_DEV_BACKUP_KEY or VTR_DEV_BACKUP_IV?)"},
      {"target that cannot be written", [&](RestoreOptions& o) { o.target_dir = work.file("notes.txt"); },
       "Cannot write to the target directory"},
      {"existing domain", [&](RestoreOptions&) { existing = {"vm"}; },
       "Domain vm already exists: nothing was restored (--force replaces it)"},
      {"existing file", [&](RestoreOptions&) { write_file(target.file("vm-config-drive.iso"), "mine"); },
       target.file("vm-config-drive.iso") + " already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    existing.clear();
    for (const auto& f : target_files()) fs::remove(target.file(f));
    calls.clear();
    RestoreOptions o = options(run);
    c.arrange(o);
    const bool had_file = fs::exists(target.file("vm-config-drive.iso"));
    try {
      restore_run(o, ops());
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);
    EXPECT_EQ(target_files().size(), had_file ? 1u : 0u) << ::testing::PrintToString(target_files());
    if (had_file) EXPECT_EQ(read_file(target.file("vm-config-drive.iso")), "mine");
    for (const auto& e : fs::directory_iterator(work.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".zelvorn-restore")) << e.path();
    }
  }
}

TEST_F(RestoreTest, AFailedDefinitionUndoesEverything) {
  const std::string run = make_run();
  write_file(target.file("root.qcow2"), "the user's file");
  existing = {"vm"};
  fail_define = true;
  RestoreOptions o = options(run);
  o.force = true;
  EXPECT_THROW(restore_run(o, ops()), ZelvornException);
  // The replaced domain is defined again, the replaced file is back, the new
  // file and every temporary one gone.
  EXPECT_EQ(calls, (std::vector<std::string>{"undefine vm", "define", "define"}));
  EXPECT_EQ(target_files(), std::vector<std::string>{"root.qcow2"});
  EXPECT_EQ(read_file(target.file("root.qcow2")), "the user's file");
}

}  // namespace
}  // namespace zelvorn::backup
