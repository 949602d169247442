// backup-restore against recorded libvirt operations: the checks made before
// anything is written (bad paths, archives and keys, unknown names, existing
// domains and files, targets that cannot be written), the restore of a plain
// run directory and an encrypted archive under --target-dir, and the undo
// when the definition fails. The real daemon is used in libvirt_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <cstdlib>

#include "backup/archive.hpp"
#include "backup/format.hpp"
#include "backup/manifest.hpp"
#include "backup/restore.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "support/process.hpp"

namespace zelvorn::backup {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// make_run and run_of encrypt with this pair and options() offers it for decryption, so a case
// that needs a failed decryption has to replace or reset o.decryption.
const auto CREDS = EncryptionCreds::from_values("abcdef", "0123456789abcdef");

// gtest builds a new fixture for each TEST_F, so the three directories start empty in each test.
// Cases looped over inside one test share them, which is why those loops clear files and records
// themselves.
struct RestoreTest : ::testing::Test {
  TempDir work, target, pool;
  // The fixed answer of list_domains. The recorded define and undefine do not change it, so a test
  // sets it by hand.
  std::vector<std::string> existing;  // domains on the "host"
  // Definitions and undefinitions in the order they were asked for, refused ones included.
  std::vector<std::string> calls;
  // The XML text of accepted definitions only; a refused one throws before it is added.
  std::vector<std::string> defined_xml;
  // While true, every definition is refused, also one made to bring a replaced domain back.
  bool fail_define = false;

  // The lambdas hold the fixture by pointer and read its members when called, so existing and
  // fail_define may still be set after ops() has returned, but the result must not outlive the
  // fixture.
  VirtOps ops() {
    VirtOps o;
    o.list_domains = [this](const std::string&) { return existing; };
    // The domain on the host has its disk in the target directory.
    o.domain_xml = [this](const std::string& name) {
      // Any name gives the same single disk, root.qcow2 in the target directory. That makes
      // root.qcow2 a file of the domain being replaced, while other.qcow2 belongs to nobody.
      return "<domain><name>" + name + "</name><devices><disk type='file' device='disk'><source file='" +
             target.file("root.qcow2") + "'/><target dev='vda'/></disk></devices></domain>";
    };
    o.define_domain = [this](const std::string& path) {
      // Recorded before the possible throw, so that a refused definition can be seen in calls.
      calls.push_back("define");
      if (fail_define) throw RunException("define refused");
      // Keeps the text rather than the path, because the tests look at it after restore_run has
      // returned.
      defined_xml.push_back(read_file(path));
    };
    o.undefine_domain = [this](const std::string& name) { calls.push_back("undefine " + name); };
    // The only storage pool of the "host": without a target directory, disk paths are judged
    // against it.
    o.storage_pool_dirs = [this] { return std::vector<std::string>{pool.path()}; };
    return o;
  }

  // The manifest a backup run writes, for a run made by hand.
  static void write_manifest(const std::string& run) { manifest_of(run, CREDS).write(run); }

  // A run directory "<work>/2025-03-01-04-00-00" with domain vm: its XML
  // names /var/lib/zelvorn-test/<disk> for a disk and a CD-ROM.
  std::string make_run(bool encrypted = false) {
    // The name is fixed, so a second call writes into the same directory. Callers remove or rename
    // the earlier run first.
    const std::string run = work.file("2025-03-01-04-00-00");
    const std::string xml =
        "<domain type='kvm'><name>vm</name><devices>"
        "<disk type='file' device='disk'><source file='/var/lib/zelvorn-test/root.qcow2'/><backingStore/>"
        "<target dev='vda'/></disk>"
        "<disk type='file' device='cdrom'><source file='/var/lib/zelvorn-test/vm-config-drive.iso'/>"
        "<target dev='sda'/><readonly/></disk></devices></domain>\n";
    write_file(run + "/vm/domain.xml", xml);
    // 300 * 1024 = 307200 bytes; the restored file is compared with the same string.
    write_file(run + "/vm/root.qcow2", std::string(300 * 1024, 'r'));
    write_file(run + "/vm/vm-config-drive.iso", "iso");
    // The XML does not name this file, so it must not turn up among the restored ones.
    write_file(run + "/vm/root.backup_snap", "overlay");
    if (encrypted) {
      for (const char* f : {"domain.xml", "root.qcow2", "vm-config-drive.iso", "root.backup_snap"}) {
        encrypt_file(run + "/vm/" + f, CREDS.key, CREDS.iv);
        // The encrypted copy stands beside the plain file under a name ending in ".encrypted".
        // Removing the plain one leaves a run that cannot be restored without the keys.
        fs::remove(run + "/vm/" + f);
      }
    }
    // No manifest has been written here, unlike in run_of.
    return run;
  }

  // Options that fit a good run of either kind. The failing cases start from them and change what
  // they are about.
  RestoreOptions options(const std::string& path) {
    RestoreOptions o;
    o.path = path;
    // Tests that restore to the paths named in the XML reset this again.
    o.target_dir = target.path();
    o.decryption = CREDS;
    o.missing_keys = "Define environment variables VTR_DEV_BACKUP_KEY and VTR_DEV_BACKUP_IV.";
    return o;
  }

  // Names of the top level only, hidden ones included. They are sorted because directory_iterator
  // promises no order and the tests compare whole lists.
  std::vector<std::string> target_files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The three forms of a run must end in the same files and the same definition; only the progress
// line differs.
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
    // Each turn reuses the run name, the archive name and the target directory. Files restored by
    // the turn before would otherwise stop this one as already existing.
    fs::remove_all(work.path() + "/2025-03-01-04-00-00");
    fs::remove(work.path() + "/2025-03-01-04-00-00.tar.gz");
    for (const auto& f : target_files()) fs::remove(target.file(f));
    calls.clear();
    defined_xml.clear();
    std::string path = make_run(c.encrypted);
    // From here path names the archive, so both the options and the expected message below refer
    // to it.
    if (archive) path = compress_dir(path, work.path());
    ::testing::internal::CaptureStdout();
    restore_run(options(path), ops());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Domain vm restored from " + path), std::string::npos) << out;
    // Off a terminal: one finished line per long step, no control characters.
    const auto at = out.find(c.progress);
    // The finished line must open the output or follow a newline; text drawn over an earlier state
    // of the same line would not pass.
    ASSERT_TRUE(at == 0 || (at != std::string::npos && out[at - 1] == '\n')) << out;
    // Cuts out the line without its newline. If none follows, the count is larger than the rest
    // and substr takes everything to the end.
    const std::string line = out.substr(at, out.find('\n', at) - at);
    std::smatch figures;
    // Captures the amount done and the total: " 12.5 KB/12.5 KB " passes, while " 6.0 KB/12.5 KB "
    // matches here but fails the comparison below. The matches point into line, which therefore
    // has to be a named string that lives on.
    ASSERT_TRUE(std::regex_search(line, figures, std::regex(" ([0-9.]+ K?B)/([0-9.]+ K?B) "))) << line;
    EXPECT_EQ(figures[1], figures[2]) << line;
    EXPECT_EQ(out.find_first_of("\r\033"), std::string::npos) << out;
    // Two files, although the run holds four: domain.xml goes into the definition and the overlay
    // is left out. For an encrypted run the names have lost their ".encrypted".
    EXPECT_EQ(target_files(), (std::vector<std::string>{"root.qcow2", "vm-config-drive.iso"}));
    EXPECT_EQ(read_file(target.file("root.qcow2")), std::string(300 * 1024, 'r'));
    ASSERT_EQ(defined_xml.size(), 1u);
    // The run's XML puts its attributes in single quotes; the definition is expected with double
    // quotes, hence the escaped ones here.
    EXPECT_NE(defined_xml[0].find("file=\"" + target.file("root.qcow2") + "\""), std::string::npos) << defined_xml[0];
    EXPECT_NE(defined_xml[0].find("file=\"" + target.file("vm-config-drive.iso") + "\""), std::string::npos);
    // No path of the machine the backup came from may remain in the definition.
    EXPECT_EQ(defined_xml[0].find("/var/lib/zelvorn-test"), std::string::npos);
    // Nothing else left where the archive was unpacked.
    for (const auto& e : fs::directory_iterator(work.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".zelvorn-restore")) << e.path();
    }
  }
}

// A restore killed mid-way leaves its temporary directory where it unpacked;
// the next restore there removes such directories, but never one whose
// restore still runs (it holds the lock beside it) nor one just made.
TEST_F(RestoreTest, WhatAKilledRestoreLeftIsRemovedByTheNext) {
  // Old enough to count as left behind. The clock is that of file_time_type because
  // last_write_time takes no other.
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto leftover = [&](const std::string& name, bool old) {
    write_file(target.file(name + "/vm/root.qcow2"), "partial");
    // Set last: creating vm inside the directory renews its modification time and would make it
    // look new.
    if (old) fs::last_write_time(target.file(name), an_hour_ago);
  };
  leftover(".zelvorn-restore-dead01", true);   // killed: nobody holds its lock
  // The lock file exists but nobody holds it, so its mere presence must not protect the directory.
  // It has to disappear together with it.
  write_file(target.file(".zelvorn-restore-dead02.lock"), "");  // killed after taking its lock
  leftover(".zelvorn-restore-dead02", true);
  leftover(".zelvorn-restore-live01", true);   // a restore that still runs
  leftover(".zelvorn-restore-new001", false);  // made a moment ago
  // Has the prefix but is a regular file, so it must stay.
  write_file(target.file(".zelvorn-restore-file"), "a file, not a directory");
  write_file(target.file("keep/.zelvorn-restore-deep01/x"), "not in the place it unpacks to");
  // Made old as well, so that only its place, one level deeper, can be what spares it.
  fs::last_write_time(target.file("keep/.zelvorn-restore-deep01"), an_hour_ago);
  // live01 is as old as dead01 and differs by this lock alone, so the variable stays in scope to
  // the end of the test. The name is given without ".lock"; the lock file appears in the expected
  // list below.
  cli::FileLock live(target.file(".zelvorn-restore-live01"), false);
  ASSERT_TRUE(live.held());

  // An archive, since this is the form that has to be unpacked into a temporary directory.
  const std::string archive = compress_dir(make_run(), work.path());
  ::testing::internal::CaptureStdout();
  restore_run(options(archive), ops());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Domain vm restored from " + archive), std::string::npos) << out;
  // Gone are dead01, dead02 and the lock file of dead02. Names with a leading dot sort before the
  // others.
  EXPECT_EQ(target_files(), (std::vector<std::string>{".zelvorn-restore-file", ".zelvorn-restore-live01",
                                                      ".zelvorn-restore-live01.lock", ".zelvorn-restore-new001",
                                                      "keep", "root.qcow2", "vm-config-drive.iso"}));
  EXPECT_EQ(read_file(target.file(".zelvorn-restore-live01/vm/root.qcow2")), "partial");
  EXPECT_TRUE(fs::exists(target.file("keep/.zelvorn-restore-deep01/x")));
}

// Each case starts from options that would succeed and spoils one thing. Afterwards the message
// must fit, no domain may have been defined or undefined, and the target must be as the case
// arranged it.
TEST_F(RestoreTest, BadInputChangesNothing) {
  // The encrypted run is made first and moved aside: both are made under one name.
  const std::string encrypted_run = work.file("enc/2025-03-01-04-00-00");
  // rename does not create missing parent directories.
  fs::create_directories(fs::path(encrypted_run).parent_path());
  fs::rename(make_run(true), encrypted_run);
  const std::string run = make_run();
  const std::string archive = compress_dir(run, work.file("archives"));
  const std::string full = read_file(archive);
  // The first half keeps a valid gzip header, so the damage shows only when the data ends too
  // early.
  write_file(work.file("truncated.tar.gz"), full.substr(0, full.size() / 2));
  // Used twice: as a path that is no archive, and as a target directory that cannot be one because
  // it is a regular file.
  write_file(work.file("notes.txt"), "not an archive\n");
  // The same content as the good archive but not compressed, to get the message about gzip rather
  // than the general one.
  ASSERT_EQ(testing::run_program({"/usr/bin/tar", "-C", run, "-cf", work.file("plain.tar"), "."}).status, 0);
  // A domain directory with a disk but without the domain.xml that would make it one.
  write_file(work.file("nodomain/vm/root.qcow2"), "r");

  struct Case {
    const char* name;
    std::function<void(RestoreOptions&)> arrange;
    std::string message;
  };
  // The arrange functions capture by reference and run later, in the loop, after the clean-up. The
  // messages are built right here, so they may only use paths that are known already.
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
         // Only the first value differs from CREDS.
         o.decryption = EncryptionCreds::from_values("ghijkl", "0123456789abcdef");
       },
       "(wrong VTR_DEV_BACKUP_KEY or VTR_DEV_BACKUP_IV?)"},
      {"wrong keys for an archive",
       [&](RestoreOptions& o) {
         o.path = compress_dir(encrypted_run, work.file("enc-archive"));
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
    // Undoes what the case before arranged: its domain, its file in the target and its records.
    existing.clear();
    for (const auto& f : target_files()) fs::remove(target.file(f));
    calls.clear();
    RestoreOptions o = options(run);
    c.arrange(o);
    // Asked after arrange, since the "existing file" case puts the file there itself.
    const bool had_file = fs::exists(target.file("vm-config-drive.iso"));
    try {
      restore_run(o, ops());
      // ADD_FAILURE neither throws nor returns, so the checks below still run for this case.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);
    // One file for the "existing file" case, none for the others.
    EXPECT_EQ(target_files().size(), had_file ? 1u : 0u) << ::testing::PrintToString(target_files());
    if (had_file) {
      EXPECT_EQ(read_file(target.file("vm-config-drive.iso")), "mine");
    }
    for (const auto& e : fs::directory_iterator(work.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".zelvorn-restore")) << e.path();
    }
  }
}

TEST_F(RestoreTest, AFailedDefinitionUndoesEverything) {
  const std::string run = make_run();
  // ops() names this file as a disk of the existing vm, which is what lets --force replace it.
  write_file(target.file("root.qcow2"), "the user's file");
  existing = {"vm"};
  // Stays true during the undo, so the definition that brings the old domain back is refused too.
  // It still appears in calls: "undefine vm", the refused new definition, then the old one.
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

// Archives and runs made to do harm or damaged on the way: each is refused
// with its message before anything is written outside the restore's own
// temporary directory, and nothing is defined.
TEST_F(RestoreTest, HostileAndDamagedRunsAreRefusedBeforeAnyChange) {
  // Stands for the rest of the host: outside work, target and pool, it must look the same after
  // every case.
  TempDir victim;
  write_file(victim.file("precious.xml"), "precious");
  // A harmless disk for the cases whose fault lies elsewhere.
  const std::string disk_xml =
      "<disk type='file' device='disk'><source file='/var/lib/zelvorn-test/root.qcow2'/><target dev='vda'/></disk>";
  // A run directory of one domain "vm" under its own name, with a manifest.
  auto run_of = [&](const std::string& name, const std::string& xml, bool encrypted = false,
                    const std::string& disk = "root.qcow2") {
    // Each case has a parent directory of its own, because the run directories all carry the same
    // name.
    const std::string run = work.file(name + "/2025-03-01-04-00-00");
    fs::remove_all(work.file(name));
    write_file(run + "/vm/domain.xml", xml);
    write_file(run + "/vm/" + disk, std::string(300 * 1024, 'r'));
    if (encrypted) {
      // Fixed names: an encrypted run has to keep the default disk name, or there is no root.qcow2
      // to encrypt.
      for (const char* f : {"domain.xml", "root.qcow2"}) {
        encrypt_file(run + "/vm/" + f, CREDS.key, CREDS.iv);
        fs::remove(run + "/vm/" + f);
      }
    }
    // Written last, so that it describes the files as they now stand, encrypted ones included.
    // Whatever a case changes afterwards contradicts it.
    write_manifest(run);
    return run;
  };
  auto domain = [&](const std::string& name, const std::string& disks) {
    return "<domain type='kvm'><name>" + name + "</name><devices>" + disks + "</devices></domain>\n";
  };
  auto flip_byte = [](const std::string& file, std::size_t at) {
    std::string content = read_file(file);
    // Flips the lowest bit, for example 'r' (0x72) to 's' (0x73). The size stays the same, so only
    // a look at the content can find it; at must lie inside the file.
    content[at] = static_cast<char>(content[at] ^ 0x01);
    write_file(file, content);
  };
  // A tar of a member named by hand (tar itself never writes such names).
  auto tar_with = [&](const std::string& out, const std::string& member_script) {
    // member_script must end with a newline, because t.close() is appended directly. The output
    // path arrives as sys.argv[1].
    const std::string script = "import tarfile, io, sys\n"
                               "t = tarfile.open(sys.argv[1], 'w:gz')\n" + member_script + "t.close()\n";
    // A failing ASSERT returns from this lambda only; the loop below asks HasFatalFailure to stop
    // the test as well.
    ASSERT_EQ(testing::run_program({"/usr/bin/python3", "-c", script, out}).status, 0);
  };

  struct Case {
    const char* name;
    std::function<void(RestoreOptions&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases{
      {"domain name with '/' and '..'",
       [&](RestoreOptions& o) {
         // substr(1) drops the leading '/': a victim at /tmp/v gives "../../../../tmp/v/precious",
         // which with ".xml" added is the name of the file kept there.
         o.path = run_of("slash", domain("../../../../" + victim.path().substr(1) + "/precious", disk_xml));
       },
       "is not a plain name"},
      {"disk file name with a leading '-'",
       [&](RestoreOptions& o) {
         // The last part of the source path is "-rf", which a command could take for options.
         o.path = run_of("dash", domain("vm",
                                        "<disk type='file' device='disk'><source file='/var/lib/x/-rf'/>"
                                        "<target dev='vda'/></disk>"));
       },
       "'-rf' is not a plain name"},
      {"archive member with '..'",
       [&](RestoreOptions& o) {
         o.path = work.file("dotdot.tar.gz");
         // From the directory unpacked to, the name leads into vm and two levels up, so it ends
         // beside that directory as "escaped".
         tar_with(o.path, "d = b'x'\ni = tarfile.TarInfo('vm/../../escaped'); i.size = 1\nt.addfile(i, io.BytesIO(d))\n");
       },
       "is not a plain relative path"},
      {"archive member that is a link",
       [&](RestoreOptions& o) {
         o.path = work.file("link.tar.gz");
         // The link points at the victim's file: writing root.qcow2 through it would overwrite
         // that file.
         tar_with(o.path, "i = tarfile.TarInfo('vm/root.qcow2'); i.type = tarfile.SYMTYPE; i.linkname = '" +
                              victim.file("precious.xml") + "'\nt.addfile(i)\n");
       },
       "neither a directory nor a regular file"},
      {"disk path outside every storage pool",
       [&](RestoreOptions& o) {
         o.path = run_of("outside", domain("vm",
                                           "<disk type='file' device='disk'><source file='" +
                                               victim.file("authorized_keys") +
                                               "'/><target dev='vda'/></disk>"),
                           false, "authorized_keys");
         // Without a target directory the path in the XML is the destination, which is what the
         // pool check judges.
         o.target_dir.reset();
       },
       "is outside every storage pool of this host (" + pool.path() + "): nothing was restored (--target-dir"},
      {"disk path leading out of a pool through '..'",
       [&](RestoreOptions& o) {
         // The path begins with the pool's own, so comparing the beginnings would accept it.
         // Resolved, /tmp/p/../authorized_keys is /tmp/authorized_keys, beside the pool.
         o.path = run_of("dotdot-pool", domain("vm", "<disk type='file' device='disk'><source file='" + pool.path() +
                                                         "/../authorized_keys'/><target dev='vda'/></disk>"),
                               false, "authorized_keys");
         o.target_dir.reset();
       },
       "is outside every storage pool"},
      {"corrupted .tar.gz",
       [&](RestoreOptions& o) {
         const std::string archive = compress_dir(run_of("gz", domain("vm", disk_xml)), work.file("gz"));
         std::string content = read_file(archive);
         // Overwrites 16 bytes from the middle on and keeps the length, so this archive is damaged
         // inside rather than cut short.
         for (std::size_t i = 0; i < 16; ++i) content[content.size() / 2 + i] = 'X';
         write_file(archive, content);
         o.path = archive;
       },
       "is not a readable backup run archive"},
      {"flipped byte in an encrypted disk",
       [&](RestoreOptions& o) {
         o.path = run_of("enc", domain("vm", disk_xml), true);
         flip_byte(o.path + "/vm/root.qcow2.encrypted", 1000);
       },
       "vm/root.qcow2.encrypted of the run " + work.file("enc/2025-03-01-04-00-00") +
           " does not match the run's manifest: content differs"},
      {"flipped byte in a plain disk",
       [&](RestoreOptions& o) {
         o.path = run_of("plain", domain("vm", disk_xml));
         // 150 * 1024 = 153600, the middle of the 307200 bytes.
         flip_byte(o.path + "/vm/root.qcow2", 150 * 1024);
       },
       "vm/root.qcow2 of the run " + work.file("plain/2025-03-01-04-00-00") + " does not match"},
      {"flipped byte in an encrypted archive",
       [&](RestoreOptions& o) {
         const std::string run = run_of("encarchive", domain("vm", disk_xml), true);
         // Changed before packing, so the archive itself is sound and only the comparison with the
         // manifest can find the damage.
         flip_byte(run + "/vm/root.qcow2.encrypted", 2000);
         o.path = compress_dir(run, work.file("encarchive"));
       },
       "does not match its manifest (vm/root.qcow2.encrypted: content differs"},
      {"a file the manifest does not list",
       [&](RestoreOptions& o) {
         o.path = run_of("extra", domain("vm", disk_xml));
         // Added after run_of wrote the manifest, which therefore does not list it.
         write_file(o.path + "/vm/root.backup_snap", "slipped in");
       },
       "vm/root.backup_snap of the run " + work.file("extra/2025-03-01-04-00-00") +
           " does not match the run's manifest: not in the manifest"},
      {"--force over a file of another domain",
       [&](RestoreOptions& o) {
         o.path = run_of("force", domain("vm",
                                         "<disk type='file' device='disk'><source file='/var/lib/x/other.qcow2'/>"
                                         "<target dev='vda'/></disk>"),
                         false, "other.qcow2");
         // Not a disk of vm according to ops(), so --force must not reach it.
         write_file(target.file("other.qcow2"), "mine");
         o.force = true;
       },
       target.file("other.qcow2") + " already exists and is no disk of domain vm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : target_files()) fs::remove(target.file(f));
    calls.clear();
    // The empty path is a placeholder; each case sets its own.
    RestoreOptions o = options("");
    c.arrange(o);
    if (::testing::Test::HasFatalFailure()) return;
    const bool had_file = fs::exists(target.file("other.qcow2"));
    std::optional<std::string> error;
    ::testing::internal::CaptureStdout();
    try {
      restore_run(o, ops());
    } catch (const std::exception& e) {
      // Only kept here and checked below, after the captured output has been fetched: an ASSERT
      // that returned earlier would leave stdout captured.
      error = e.what();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(error) << "no error: " << out;
    EXPECT_NE(error->find(c.message), std::string::npos) << *error;
    EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);
    EXPECT_EQ(target_files().size(), had_file ? 1u : 0u) << ::testing::PrintToString(target_files());
    EXPECT_TRUE(fs::is_empty(pool.path()));
    std::vector<std::string> left;
    // Recursive, so that a file written into a new subdirectory is noticed too.
    for (const auto& e : fs::recursive_directory_iterator(victim.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"precious.xml"});
    EXPECT_EQ(read_file(victim.file("precious.xml")), "precious");
    for (const auto& e : fs::recursive_directory_iterator(work.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".zelvorn-restore")) << e.path();
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
    // Where the member with '..' would land if it were unpacked in a directory directly under
    // work.
    EXPECT_FALSE(fs::exists(work.file("escaped")));
  }
}

// A failed "virsh define" says what failed, also when virsh printed no
// reason, and virsh's own "error: " is not repeated after ours.
TEST(RestoreDefine, FailuresOfVirshDefineAreNamed) {
  TempDir bin;
  // Copied into a string, because the pointer from getenv may not survive the setenv below; an
  // unset PATH becomes an empty one.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path() + ":" + saved).c_str(), 1);
  // The real operations, not the recorded ones. They find the fake "sudo" written below because
  // its directory comes first in PATH.
  const VirtOps ops = libvirt_ops();
  struct Case {
    std::string script, message;
  } cases[] = {
      {"#!/bin/sh\nexit 1\n", "virsh define could not define the domain: it ended with status 1 and printed no reason"},
      {"#!/bin/sh\necho 'error: Failed to define domain from x.xml' >&2\nexit 1\n",
       "virsh define could not define the domain: Failed to define domain from x.xml"},
  };
  for (const auto& c : cases) {
    write_file(bin.file("sudo"), c.script);
    // The script can be started only with the execute permission, which owner_all includes.
    fs::permissions(bin.file("sudo"), fs::perms::owner_all);
    try {
      // The file need not exist: the fake "sudo" never looks at its arguments.
      ops.define_domain("x.xml");
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // Compared as a whole, since a search for the message would miss a repeated "error: " in
      // front of it.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  ::setenv("PATH", saved.c_str(), 1);
}

// A run with a manifest restores (into a pool, without --target-dir); one
// of an older version without it restores too, with one warning.
TEST_F(RestoreTest, VerifiedRunIntoAPoolAndUnverifiedOldRun) {
  // The disk already has its path inside the pool, so it can be restored there without a target
  // directory.
  const std::string xml = "<domain><name>vm</name><devices><disk type='file' device='disk'><source file='" +
                          pool.file("root.qcow2") + "'/><target dev='vda'/></disk></devices></domain>\n";
  const std::string run = work.file("2025-03-01-04-00-00");
  write_file(run + "/vm/domain.xml", xml);
  write_file(run + "/vm/root.qcow2", "disk");
  write_manifest(run);
  // The turn with the manifest has to come first, since the second one deletes it from the same
  // run.
  for (bool with_manifest : {true, false}) {
    SCOPED_TRACE(with_manifest);
    if (!with_manifest) fs::remove(run + "/manifest.json");
    // The disk restored by the first turn would count as an existing file in the second.
    fs::remove(pool.file("root.qcow2"));
    calls.clear();
    RestoreOptions o = options(run);
    o.target_dir.reset();
    ::testing::internal::CaptureStdout();
    restore_run(o, ops());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(pool.file("root.qcow2")), "disk");
    // No undefine, because existing is empty and there is nothing to replace.
    EXPECT_EQ(calls, std::vector<std::string>{"define"});
    const std::string warning = run + " has no manifest (it was made by an older version): its files cannot be verified";
    // Checks both directions: the warning must be there without a manifest and absent with one.
    EXPECT_EQ(out.find(warning) != std::string::npos, !with_manifest) << out;
  }
}

}  // namespace
}  // namespace zelvorn::backup
