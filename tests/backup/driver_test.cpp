// The local driver's bookkeeping with libvirt operations that record their
// calls: the run directory, the summary, failing domains, rotation, the
// free-space stops and the clean-up after them. The real daemon is used in
// libvirt_test.cpp.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <thread>

#include "backup/driver.hpp"
#include "recording_logger.hpp"
#include "backup/format.hpp"
#include "cli/drivers.hpp"
#include "cli/errors.hpp"
#include "support/process.hpp"

namespace zelvorn::backup {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A host of domains whose disks are plain files in a temporary directory.
struct FakeHost {
  TempDir images;
  std::map<std::string, std::vector<std::string>> disks;
  std::map<std::string, bool> active;
  std::vector<std::string> calls;
  std::string fail_snapshot, fail_merge;

  void add(const std::string& name, bool running, int disk_count) {
    for (int i = 0; i < disk_count; ++i) {
      std::string path = images.file(name + "-" + std::to_string(i) + ".qcow2");
      write_file(path, name + " disk " + std::to_string(i));
      disks[name].push_back(path);
    }
    disks[name];
    active[name] = running;
  }

  VirtOps ops() {
    VirtOps ops;
    ops.list_domains = [this](const std::string&) {
      std::vector<std::string> names;
      for (auto& [name, _] : disks) names.push_back(name);
      return names;
    };
    ops.domain_xml = [this](const std::string& name) {
      if (!disks.count(name)) throw RunException("failed to get domain '" + name + "'");
      return "<domain><name>" + name + "</name></domain>";
    };
    ops.get_domain_disks = [this](const std::string& name) { return disks.at(name); };
    ops.is_active_domain = [this](const std::string& name) { return active[name]; };
    ops.create_snapshot = [this](const std::string& domain, const std::string& snap) {
      calls.push_back("snapshot " + domain);
      if (domain == fail_snapshot) throw RunException("snapshot refused");
      for (auto& disk : disks[domain]) {
        std::string overlay = fs::path(disk).replace_extension("." + snap).string();
        write_file(overlay, "overlay");
        disk = overlay;  // the domain now writes into the overlay
      }
    };
    ops.merge_disk_snapshot = [this](const std::string& domain, const std::string& device, const std::string& base,
                                     const std::string& top) {
      calls.push_back("merge " + domain + " " + device + " " + fs::path(base).filename().string() + " " +
                      fs::path(top).filename().string());
      if (domain == fail_merge) throw RunException("block commit failed");
      for (auto& disk : disks[domain]) {
        if (disk == top) disk = base;
      }
    };
    ops.delete_snapshot = [this](const std::string& domain, const std::string&) {
      calls.push_back("delete-snapshot " + domain);
    };
    ops.remove_file = [this](const std::string& path) {
      calls.push_back("rm " + fs::path(path).filename().string());
      fs::remove(path);
    };
    return ops;
  }
};

std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    names.push_back(e.path().lexically_relative(root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct DriverTest : ::testing::Test {
  TempDir backups;
  FakeHost host;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::uint64_t free_bytes = std::uint64_t{100} << 30;

  LocalQcowBackuper driver(long long min_gb = 50) {
    return LocalQcowBackuper({.backup_dir = backups.path(),
                              .min_free_disk_space_gb = min_gb,
                              .logger = log,
                              .ops = host.ops(),
                              .free_space = [this](const std::string&) { return free_bytes; },
                              .poll_interval = std::chrono::milliseconds(100),
                              .terminate_grace = std::chrono::milliseconds(500)});
  }
  std::string only_run() {
    auto runs = tree(backups.path());
    EXPECT_FALSE(runs.empty());
    return runs.empty() ? "" : backups.file(runs.front());
  }
};

TEST_F(DriverTest, RunningAndStoppedDomainsFailuresAndTheSummary) {
  host.add("running", true, 2);
  host.add("stopped", false, 1);
  host.add("nodisk", false, 0);
  host.add("badsnap", true, 1);
  host.add("badmerge", true, 1);
  host.fail_snapshot = "badsnap";
  host.fail_merge = "badmerge";
  auto d = driver();
  const std::string run = backups.file("2025-03-01-04-00-00");
  fs::create_directories(run);
  ::testing::internal::CaptureStdout();
  auto rows = d.backup_domains(run, {"running", "stopped", "nodisk", "badsnap", "badmerge", "ghost"}, std::nullopt);
  const std::string table = ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].domain, "running");
  EXPECT_EQ(rows[0].status, "success");
  EXPECT_EQ(rows[0].size, "28.00 B");  // two disks of 14 bytes ("running disk 0")
  EXPECT_EQ(rows[1].status, "success");
  EXPECT_EQ(rows[2].domain, "nodisk");
  EXPECT_EQ(rows[2].status, "failed");
  EXPECT_EQ(rows[2].size, "0");
  EXPECT_EQ(rows[2].time_end, "-");
  EXPECT_TRUE(log->has("E No disks found for domain nodisk"));
  EXPECT_TRUE(log->has("E Failed to backup domain badsnap: snapshot refused"));
  EXPECT_TRUE(log->has("E Failed to backup domain badmerge: block commit failed"));
  EXPECT_TRUE(log->has("E Failed to backup domain ghost: failed to get domain 'ghost'"));
  EXPECT_TRUE(log->has("I Summary: " + run));
  for (const char* header : {"domain", "time start", "time end", "duration (s)", "size", "status"}) {
    EXPECT_NE(table.find(header), std::string::npos) << header;
  }
  EXPECT_EQ(table.find("badsnap"), std::string::npos);

  // The running domain: copies of both disks and of the first disk's
  // overlay, merged back on vda and vdb, overlays removed, metadata dropped.
  EXPECT_EQ(tree(run + "/running"),
            (std::vector<std::string>{"domain.xml", "running-0.backup_snap", "running-0.qcow2", "running-1.qcow2"}));
  EXPECT_EQ(read_file(run + "/running/running-1.qcow2"), "running disk 1");
  EXPECT_EQ(host.disks["running"], (std::vector<std::string>{host.images.file("running-0.qcow2"),
                                                              host.images.file("running-1.qcow2")}));
  EXPECT_FALSE(fs::exists(host.images.file("running-0.backup_snap")));
  const std::vector<std::string> expected_calls = {
      "snapshot running", "merge running vda running-0.qcow2 running-0.backup_snap",
      "merge running vdb running-1.qcow2 running-1.backup_snap", "rm running-0.backup_snap",
      "rm running-1.backup_snap", "delete-snapshot running"};
  EXPECT_EQ(std::vector<std::string>(host.calls.begin(), host.calls.begin() + 6), expected_calls);
  // No snapshot for the stopped one, only domain.xml for the one without disks.
  EXPECT_EQ(tree(run + "/stopped"), (std::vector<std::string>{"domain.xml", "stopped-0.qcow2"}));
  EXPECT_EQ(tree(run + "/nodisk"), (std::vector<std::string>{"domain.xml"}));
  EXPECT_EQ(read_file(run + "/nodisk/domain.xml"), "<domain><name>nodisk</name></domain>\n");
  // A failed merge keeps the overlay and the metadata.
  EXPECT_TRUE(fs::exists(host.images.file("badmerge-0.backup_snap")));
}

TEST_F(DriverTest, EncryptedRunHoldsOnlyEncryptedFiles) {
  host.add("vm", true, 1);
  auto d = driver();
  const std::string run = backups.file("2025-03-01-04-00-00");
  fs::create_directories(run);
  auto creds = EncryptionCreds::from_values("abcdef", "0123456789abcdef");
  ::testing::internal::CaptureStdout();
  d.backup_domains(run, {"vm"}, creds);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(tree(run + "/vm"),
            (std::vector<std::string>{"domain.xml.encrypted", "vm-0.backup_snap.encrypted", "vm-0.qcow2.encrypted"}));
  EXPECT_TRUE(log->has("I Encryption of " + run + "/vm/vm-0.qcow2 done"));
  EXPECT_TRUE(log->has("I Encryption of " + run + "/vm done"));
  decrypt_file(run + "/vm/vm-0.qcow2.encrypted", creds.key, creds.iv);
  EXPECT_EQ(read_file(run + "/vm/vm-0.qcow2"), "vm disk 0");

  // A key outside ASCII is 16 characters but more bytes: every domain fails.
  host.add("vm2", false, 1);
  auto wide = EncryptionCreds::from_values("ééééééé", "abcdef");
  ::testing::internal::CaptureStdout();
  auto rows = d.backup_domains(run, {"vm2", "vm"}, wide);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(log->has("E Failed to backup domain vm2: Key and IV must be 16 bytes long"));
  EXPECT_TRUE(log->has("E Failed to backup domain vm: Key and IV must be 16 bytes long"));
  EXPECT_EQ(host.disks["vm"].front(), host.images.file("vm-0.qcow2"));
}

TEST_F(DriverTest, LowSpaceAtTheStartLeavesAnEmptyRun) {
  host.add("vm", true, 1);
  free_bytes = (std::uint64_t{50} << 30) - 1;
  auto d = driver(50);
  d.backup({"vm"});
  EXPECT_TRUE(log->has("E Unable to start backup due to low disk space 49 GB"));
  EXPECT_TRUE(fs::is_empty(only_run()));
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(DriverTest, WholeRunInAChildWithCompression) {
  host.add("vm", false, 1);
  free_bytes = std::uint64_t{50} << 30;  // equal to the threshold: goes on
  auto d = driver(50);
  ::testing::internal::CaptureStdout();
  d.backup({"vm"}, true);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log->has("I Backup finished"));
  const std::string archive = only_run();
  EXPECT_EQ(fs::path(archive).extension(), ".gz");
  EXPECT_EQ(tree(backups.path()).size(), 1u) << "the run directory is removed";
  auto listing = testing::run_program({"/usr/bin/tar", "-tzf", archive});
  EXPECT_EQ(listing.out, "vm/\nvm/domain.xml\nvm/vm-0.qcow2\n");
}

TEST_F(DriverTest, LowSpaceDuringTheRunStopsTheChild) {
  for (bool ignores_term : {false, true}) {
    SCOPED_TRACE(ignores_term ? "killed" : "terminated");
    log->lines.clear();
    host.add("vm", false, 1);
    auto ops = host.ops();
    auto slow_xml = ops.domain_xml;
    ops.domain_xml = [&, slow_xml](const std::string& name) {
      if (ignores_term) ::signal(SIGTERM, SIG_IGN);
      std::this_thread::sleep_for(std::chrono::seconds(20));
      return slow_xml(name);
    };
    int measured = 0;
    LocalQcowBackuper d({.backup_dir = backups.path(),
                         .min_free_disk_space_gb = 10,
                         .logger = log,
                         .ops = ops,
                         .free_space = [&](const std::string&) -> std::uint64_t {
                           return ++measured < 3 ? std::uint64_t{20} << 30 : std::uint64_t{9} << 30;
                         },
                         .poll_interval = std::chrono::milliseconds(100),
                         .terminate_grace = std::chrono::milliseconds(300)});
    const auto started = std::chrono::steady_clock::now();
    d.backup({"vm"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(log->has("W Terminating backup process"));
    EXPECT_EQ(log->has("E Backup process timed out!"), ignores_term);
    EXPECT_TRUE(log->has("E Backup process stopped due to low disk space (9 GB)"));
    EXPECT_FALSE(log->has("I Backup finished"));
    EXPECT_TRUE(fs::is_empty(backups.path())) << "the run's files are removed";
  }
}

TEST_F(DriverTest, RotationKeepsTheNewestByTheTimeInTheName) {
  auto d = driver();
  const std::vector<std::string> runs = {"2024-01-01-00-00-00", "2024-06-01-00-00-00.tar.gz", "2025-01-01-00-00-00",
                                         "2025-02-01-00-00-00", "2025-03-01-00-00-00.tar.gz", "2025-04-01-00-00-00",
                                         "2025-05-01-00-00-00"};
  for (const auto& run : runs) {
    if (run.ends_with(".gz")) {
      write_file(backups.file(run), "x");
    } else {
      fs::create_directories(backups.file(run + "/vm"));
    }
  }
  write_file(backups.file("notes.txt"), "kept");
  // The oldest run was touched last: its time in the name still counts.
  ::chmod(backups.file(runs[0]).c_str(), 0700);
  auto top_level = [&] {
    auto names = tree(backups.path());
    return std::count_if(names.begin(), names.end(), [](auto& n) { return n.find('/') == std::string::npos; });
  };
  d.rotate(0);
  EXPECT_EQ(top_level(), 8);
  d.rotate(5);
  EXPECT_EQ(top_level(), 6);
  EXPECT_FALSE(fs::exists(backups.file(runs[0])));
  EXPECT_FALSE(fs::exists(backups.file(runs[1])));
  EXPECT_TRUE(fs::exists(backups.file(runs[2])));
  EXPECT_TRUE(fs::exists(backups.file("notes.txt")));
  EXPECT_TRUE(log->has("I The backup " + backups.file(runs[1]) + " was rotated"));
}

TEST_F(DriverTest, CleanupMergesOnlyOurOwnSnapshots) {
  host.add("snapped", true, 1);
  host.add("plain", true, 1);
  host.add("foreign", true, 1);
  host.add("orphan", true, 1);
  host.ops().create_snapshot("snapped", "backup_snap");
  host.ops().create_snapshot("orphan", "backup_snap");
  fs::remove(host.images.file("orphan-0.qcow2"));
  host.disks["foreign"] = {host.images.file("foreign-0.user")};
  write_file(host.images.file("foreign-0.user"), "user overlay");
  host.calls.clear();
  const std::string run = backups.file("2025-03-01-04-00-00");
  fs::create_directories(run + "/snapped");
  write_file(run + ".tar.gz", "partial");
  auto d = driver();
  d.cleanup_failed_run(run, {"snapped", "plain", "foreign", "orphan"});
  EXPECT_FALSE(fs::exists(run));
  EXPECT_FALSE(fs::exists(run + ".tar.gz"));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"merge snapped vda snapped-0.qcow2 snapped-0.backup_snap",
                                                  "rm snapped-0.backup_snap", "delete-snapshot snapped"}));
  EXPECT_TRUE(log->has("E Failed to merge snapshot " + host.images.file("plain-0.qcow2") + " for domain plain"));
  EXPECT_TRUE(log->has("E Failed to merge snapshot " + host.images.file("foreign-0.user") + " for domain foreign"));
  EXPECT_TRUE(log->has("E The original disk hasn't been found for domain orphan"));
  EXPECT_TRUE(fs::exists(host.images.file("foreign-0.user")));
  EXPECT_TRUE(fs::exists(host.images.file("plain-0.qcow2")));
}

TEST(BackupDrivers, RegistryAndConfigurationFile) {
  register_backup_drivers();
  TempDir dir;
  write_file(dir.file("ok.yaml"), "driver:\n  local_qcow:\n    backup_dir: /srv/b\n    min_free_disk_space_gb: 7\n");
  auto driver = cli::load_driver_as<AbstractBackuper>(dir.file("ok.yaml"), cli::EP_BACKUP_DRIVERS);
  auto* local = dynamic_cast<LocalQcowBackuper*>(driver.get());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->backup_dir(), "/srv/b");
  EXPECT_EQ(local->min_free_disk_space_gb(), 7);
  EXPECT_THROW(local->cleanup(), ZelvornException);
  write_file(dir.file("bare.yaml"), "driver:\n  local_qcow:\n");
  EXPECT_NO_THROW(cli::load_driver(dir.file("bare.yaml")));
  write_file(dir.file("typo.yaml"), "driver:\n  local_qcow:\n    min_free_space: 7\n");
  EXPECT_THROW(cli::load_driver(dir.file("typo.yaml")), InvalidValue);
}

}  // namespace
}  // namespace zelvorn::backup
