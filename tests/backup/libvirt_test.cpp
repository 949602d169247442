// The local driver against a real libvirt daemon (a throw-away one in
// private namespaces): a running guest is moved onto its disk-only snapshot,
// copied, and merged back; a stopped one is copied as it is; a run stopped
// for low space merges the guest back in the clean-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "backup/commands.hpp"
#include "backup/driver.hpp"
#include "recording_logger.hpp"
#include "backup/format.hpp"
#include "cli/runner.hpp"
#include "stand/libvirt.hpp"
#include "support/libvirt_sandbox.hpp"

namespace zelvorn::backup {
namespace {

namespace fs = std::filesystem;
using testing::LibvirtSandbox;
using testing::read_file;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

class RealLibvirtBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    box_ = LibvirtSandbox::get(&why);
    if (!box_) GTEST_SKIP() << "libvirt sandbox unavailable: " << why;
  }
  void TearDown() override {
    if (!box_) return;
    for (const auto& name : made_) stand::destroy_domain(name);
  }

  // A guest whose first disk is made from a qcow2 image with known content.
  std::string make_domain(const std::string& name, const std::string& uuid, bool start) {
    const std::string raw = images_.file(name + ".raw-src");
    std::string content(1 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + name.size()) & 0xff);
    write_file(raw, content);
    image_ = images_.file(name + "-image.qcow2");
    auto convert = run_program({"/usr/bin/qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw, image_});
    EXPECT_EQ(convert.status, 0) << convert.err;
    stand::CreateDomainArgs a;
    a.uuid = uuid;
    a.name = name;
    a.memory = 64;
    a.image = image_;
    a.disks = {stand::Disk{1, "root-volume"}};
    a.start = start;
    stand::create_domain(a);
    made_.push_back(name);
    return stand::get_domain_disks(name).at(0);
  }

  // The real operations; the snapshot is taken without --quiesce because
  // these test guests run no OS and so no guest agent to answer it.
  static VirtOps ops() {
    VirtOps ops = libvirt_ops();
    ops.create_snapshot = [](const std::string& domain, const std::string& snap) {
      cli::run_command({"virsh", "snapshot-create-as", domain, snap, "--disk-only", "--atomic"}, true, nullptr, true);
    };
    return ops;
  }

  std::vector<std::string> snapshots(const std::string& domain) {
    auto r = box_->virsh({"snapshot-list", domain, "--name"});
    std::vector<std::string> names;
    std::string line;
    for (char c : r.out + "\n") {
      if (c == '\n') {
        if (!line.empty()) names.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return names;
  }

  LibvirtSandbox* box_ = nullptr;
  TempDir images_;
  std::string image_;
  std::vector<std::string> made_;
};

TEST_F(RealLibvirtBackup, RunningGuestIsCopiedOnItsSnapshotAndMergedBack) {
  const std::string disk = make_domain("b-run", "0b000000-0000-4000-8000-000000000001", true);
  const std::string stopped_disk = make_domain("b-off", "0b000000-0000-4000-8000-000000000002", false);
  ASSERT_TRUE(stand::is_active_domain("b-run"));
  TempDir backups;
  auto log = std::make_shared<RecordingLogger>();
  LocalQcowBackuper driver({.backup_dir = backups.path(), .min_free_disk_space_gb = 0, .logger = log, .ops = ops()});
  const std::string run = backups.file("2025-03-01-04-00-00");
  fs::create_directories(run);
  ::testing::internal::CaptureStdout();
  auto rows = driver.backup_domains(run, {"b-run", "b-off"}, std::nullopt);
  const std::string table = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(log->lines);
  EXPECT_EQ(rows[0].status, "success");
  EXPECT_EQ(rows[1].status, "success");

  const std::string name = fs::path(disk).filename().string();
  const std::string stem = fs::path(disk).stem().string();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(run + "/b-run")) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{stem + ".backup_snap", name, "domain.xml"}));
  // Back on its own disk, the overlay and the snapshot's metadata gone.
  EXPECT_EQ(stand::get_domain_disks("b-run").at(0), disk);
  EXPECT_FALSE(fs::exists(driver.snapshot_path(disk)));
  EXPECT_TRUE(snapshots("b-run").empty());
  EXPECT_TRUE(stand::is_active_domain("b-run"));
  // The copy holds the image's content; the XML is the domain's.
  auto compare = run_program({"/usr/bin/qemu-img", "compare", "-f", "qcow2", "-F", "qcow2", image_, run + "/b-run/" + name});
  EXPECT_EQ(compare.status, 0) << compare.out << compare.err;
  EXPECT_NE(read_file(run + "/b-run/domain.xml").find("<name>b-run</name>"), std::string::npos);
  EXPECT_NE(table.find("b-run"), std::string::npos);

  // The stopped guest: no snapshot, no snapshot file.
  files.clear();
  for (const auto& e : fs::directory_iterator(run + "/b-off")) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{fs::path(stopped_disk).filename().string(), "domain.xml"}));
}

TEST_F(RealLibvirtBackup, LowSpaceStopMergesTheRunningGuestBack) {
  const std::string disk = make_domain("b-low", "0b000000-0000-4000-8000-000000000003", true);
  TempDir backups;
  auto log = std::make_shared<RecordingLogger>();
  VirtOps slow = ops();
  auto snapshot = slow.create_snapshot;
  slow.create_snapshot = [snapshot](const std::string& domain, const std::string& snap) {
    snapshot(domain, snap);
    std::this_thread::sleep_for(std::chrono::seconds(30));  // the child is stopped meanwhile
  };
  const std::string overlay = fs::path(disk).replace_extension(".backup_snap").string();
  LocalQcowBackuper driver({.backup_dir = backups.path(),
                            .min_free_disk_space_gb = 10,
                            .logger = log,
                            .ops = slow,
                            // Space runs out once the guest is on its snapshot.
                            .free_space = [&](const std::string&) -> std::uint64_t {
                              return fs::exists(overlay) ? std::uint64_t{3} << 30 : std::uint64_t{20} << 30;
                            },
                            .poll_interval = std::chrono::milliseconds(200),
                            .terminate_grace = std::chrono::milliseconds(2000)});
  driver.backup({"b-low"});
  EXPECT_TRUE(log->has("W Terminating backup process")) << ::testing::PrintToString(log->lines);
  EXPECT_TRUE(log->has("E Backup process stopped due to low disk space (3 GB)"));
  EXPECT_TRUE(fs::is_empty(backups.path()));
  EXPECT_EQ(stand::get_domain_disks("b-low").at(0), disk);
  EXPECT_FALSE(fs::exists(overlay));
  EXPECT_TRUE(snapshots("b-low").empty());
}

TEST_F(RealLibvirtBackup, OneShotCommandWritesAnEncryptedArchive) {
  const std::string disk = make_domain("b-cmd", "0b000000-0000-4000-8000-000000000004", false);
  TempDir backups;
  testing::Cli cli;
  testing::RunOptions options;
  options.env = {{"PATH", box_->path_env()},
                 {"VTR_DEV_BACKUP_KEY", "abcdef"},
                 {"VTR_DEV_BACKUP_IV", "0123456789abcdef"}};
  auto r = cli.run({"backup", "--oneshot", "-n", "b-cmd", "-n", "ghost", "-d", backups.path()}, options);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Domains ghost not found"), std::string::npos) << r.err;

  r = cli.run({"backup", "--oneshot", "-n", "b-cmd", "-d", backups.path(), "-s", "0", "-c", "-e"}, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Backup finished"), std::string::npos) << r.out;
  std::vector<std::string> runs;
  for (const auto& e : fs::directory_iterator(backups.path())) runs.push_back(e.path().filename().string());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(is_run_name(runs[0]) && runs[0].ends_with(".tar.gz")) << runs[0];
  auto listing = run_program({"/usr/bin/tar", "-tzf", backups.file(runs[0])});
  const std::string name = fs::path(disk).filename().string();
  EXPECT_EQ(listing.out, "b-cmd/\nb-cmd/" + name + ".encrypted\nb-cmd/domain.xml.encrypted\n");

  // Unpacked and decrypted, the disk is the image again.
  fs::create_directory(backups.file("x"));
  ASSERT_EQ(run_program({"/usr/bin/tar", "-xzf", backups.file(runs[0]), "-C", backups.file("x")}).status, 0);
  r = cli.run({"backup-decrypt", backups.file("x")}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  auto compare = run_program({"/usr/bin/qemu-img", "compare", image_, backups.file("x/b-cmd/" + name)});
  EXPECT_EQ(compare.status, 0) << compare.out;
}

}  // namespace
}  // namespace zelvorn::backup
