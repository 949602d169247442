// The local driver's bookkeeping with libvirt operations that record their
// calls: the run directory, the summary, failing domains, rotation, the
// free-space stops and the clean-up after them. The real daemon is used in
// libvirt_test.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "backup/archive_reader.hpp"
#include "backup/digest.hpp"
#include "backup/domain_lock.hpp"
#include "backup/driver.hpp"
#include "backup/manifest.hpp"
#include "recording_logger.hpp"
#include "backup/format.hpp"
#include "cli/drivers.hpp"
#include "cli/errors.hpp"
#include "cli/signals.hpp"
#include "support/process.hpp"

// fdatasync(2) as this test program sees it: the real call unless a test
// makes it fail for files whose path holds a given text (this definition
// takes the place of the C library's for the code linked into the program;
// children forked from it inherit the setting).
namespace {
// Matched as a part of the path, so "/vm/domain.xml" hits that file in whichever run directory it
// lies. It has to be set before the run forks its child, and cleared afterwards or later runs
// would fail too.
std::string failing_fdatasync_of;  // empty: never fails
}  // namespace

// Finds the path behind the descriptor through its link in /proc/self/fd and fails with EIO if
// that path holds the text. When the link cannot be read, the real call is made.
extern "C" int fdatasync(int fd) {
  if (!failing_fdatasync_of.empty()) {
    char target[4096];
    // readlink does not terminate the text it writes, so the string is built from the returned
    // length.
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).find(failing_fdatasync_of) != std::string::npos) {
      errno = EIO;
      return -1;
    }
  }
  // Goes to the kernel by system call number, since calling fdatasync by name would end up in this
  // function again.
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace zelvorn::backup {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A host of domains whose disks are plain files in a temporary directory.
// Each domain's XML is written from its disk list as libvirt prints it: the
// source of a disk on an overlay is the overlay, with the disk file as its
// backing store.
struct FakeHost {
  // The path is the file the domain writes to at the moment. The backing file is set only while
  // that is an overlay, and then names the disk below it. Tests fill the fields by position, so
  // their order counts.
  struct Disk {
    std::string device, path, kind = "disk", backing;
    bool readonly = false;
  };
  TempDir images;
  // The state the operations below read and change. A merge or a snapshot is visible to the driver
  // because the XML is generated from this list on each request.
  std::map<std::string, std::vector<Disk>> disks;
  std::map<std::string, bool> active;
  // One flag per domain, whatever the snapshot's name. While it is set, create_snapshot refuses,
  // just as it does for an overlay file that is still there.
  std::map<std::string, bool> snapshot_meta;
  std::set<std::string> agents;  // domains whose guest agent answers
  // Operations that change something, in the order they were asked for and with bare file names.
  // Listing domains, reading XML and asking for a snapshot leave no entry.
  std::vector<std::string> calls;
  // Each holds a domain name: its snapshots or merges fail every time while the name is set.
  std::string fail_snapshot, fail_merge;
  std::map<std::string, int> fail_merge_times;  // device -> failures left

  // Disk 1 of "running", for example, becomes vdb on running-1.qcow2 with the content "running
  // disk 1". Sizes and digests in the tests are worked out from these texts.
  void add(const std::string& name, bool running, int disk_count) {
    for (int i = 0; i < disk_count; ++i) {
      std::string path = images.file(name + "-" + std::to_string(i) + ".qcow2");
      write_file(path, name + " disk " + std::to_string(i));
      disks[name].push_back({std::string("vd") + static_cast<char>('a' + i), path});
    }
    // Indexing creates the entry even with a disk count of 0, so that a domain without disks is
    // still known and listed.
    disks[name];
    active[name] = running;
  }
  // A config-drive CD-ROM on sda after the disks.
  void add_cdrom(const std::string& name) {
    std::string path = images.file(name + "-config-drive.iso");
    write_file(path, "iso");
    disks[name].push_back({"sda", path, "cdrom", "", true});
  }
  // The files the domain writes to now, which shows whether it is on its disks or on an overlay.
  // An unknown name throws from at().
  std::vector<std::string> sources(const std::string& name) {
    std::vector<std::string> out;
    for (auto& d : disks.at(name)) out.push_back(d.path);
    return out;
  }

  std::string xml(const std::string& name) {
    std::string out = "<domain><name>" + name + "</name><devices>";
    for (auto& d : disks.at(name)) {
      out += "<disk type='file' device='" + d.kind + "'><source file='" + d.path + "'/>";
      // Written only while the disk is on an overlay. This is where the XML tells which file an
      // overlay has to be merged into.
      if (!d.backing.empty()) out += "<backingStore type='file'><source file='" + d.backing + "'/></backingStore>";
      out += "<target dev='" + d.device + "'/>";
      if (d.readonly) out += "<readonly/>";
      out += "</disk>";
    }
    return out + "</devices></domain>";
  }

  // The functions capture this object, so it has to outlive a driver that uses them. Tests may
  // replace single functions in the returned copy without touching the host.
  VirtOps ops() {
    VirtOps ops;
    ops.list_domains = [this](const std::string&) {
      std::vector<std::string> names;
      for (auto& [name, _] : disks) names.push_back(name);
      return names;
    };
    ops.domain_xml = [this](const std::string& name) {
      if (!disks.count(name)) throw RunException("failed to get domain '" + name + "'");
      return xml(name);
    };
    ops.is_active_domain = [this](const std::string& name) { return active[name]; };
    ops.agent_answers = [this](const std::string& name) { return agents.count(name) > 0; };
    // Refuses like a real host, and checks everything before the first overlay is written, so a
    // refused snapshot leaves the domain on its disks.
    ops.create_snapshot = [this](const std::string& domain, const std::string& snap,
                                 const std::vector<SnapshotDisk>& spec, bool quiesce) {
      // Recorded before any refusal, so a failed attempt shows in the calls too. A disk with an
      // empty overlay name is left out of the snapshot and is written as "sda=no".
      std::string line = "snapshot " + domain + (quiesce ? " --quiesce" : "");
      for (auto& s : spec) line += " " + s.device + (s.overlay.empty() ? "=no" : "=" + fs::path(s.overlay).filename().string());
      calls.push_back(line);
      if (domain == fail_snapshot) throw RunException("snapshot refused");
      if (snapshot_meta[domain]) throw RunException("snapshot " + snap + " already exists");
      for (auto& s : spec) {
        if (!s.overlay.empty() && fs::exists(s.overlay)) {
          throw RunException("external snapshot file for disk " + s.device + " already exists");
        }
      }
      for (auto& s : spec) {
        if (s.overlay.empty()) continue;
        for (auto& disk : disks[domain]) {
          if (disk.device != s.device) continue;
          write_file(s.overlay, "overlay");
          // The old source becomes the backing file before the overlay takes its place; the other
          // way round the disk's own path would be lost.
          disk.backing = disk.path;
          disk.path = s.overlay;  // the domain now writes into the overlay
        }
      }
      snapshot_meta[domain] = true;
    };
    ops.has_snapshot = [this](const std::string& domain, const std::string&) { return snapshot_meta[domain]; };
    // Puts the disk back on its base but leaves the overlay file where it is: removing that is a
    // call of its own, as is dropping the metadata.
    ops.merge_disk_snapshot = [this](const std::string& domain, const std::string& device, const std::string& base,
                                     const std::string& top) {
      calls.push_back("merge " + domain + " " + device + " " + fs::path(base).filename().string() + " " +
                      fs::path(top).filename().string());
      if (domain == fail_merge) throw RunException("block commit failed");
      // Counts down by device name, whichever domain it belongs to, so a value of 1 makes one
      // commit fail and the next succeed.
      if (fail_merge_times[device] > 0) {
        --fail_merge_times[device];
        throw RunException("block copy still active");
      }
      bool found = false;
      for (auto& disk : disks[domain]) {
        // Device and current source must both match. A merge on the wrong device, or a second
        // merge of the same overlay, therefore fails instead of passing unnoticed.
        if (disk.device == device && disk.path == top) {
          disk.path = base;
          disk.backing.clear();
          found = true;
        }
      }
      if (!found) throw RunException("disk '" + device + "' not found in domain");
    };
    ops.abort_block_job = [this](const std::string& domain, const std::string& device) {
      calls.push_back("abort " + domain + " " + device);
      fail_merge_times[device] = 0;  // the job that blocked a commit is gone
    };
    ops.delete_snapshot = [this](const std::string& domain, const std::string&) {
      calls.push_back("delete-snapshot " + domain);
      snapshot_meta[domain] = false;
    };
    // A file that is already gone is no error here, but the request is still recorded.
    ops.remove_file = [this](const std::string& path) {
      calls.push_back("rm " + fs::path(path).filename().string());
      fs::remove(path);
    };
    return ops;
  }
};

// Paths below the root, directories included. They are sorted because directory iteration has no
// fixed order, and tests compare whole lists or take the first name.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    names.push_back(e.path().lexically_relative(root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a new fixture, and with it its own backup directory, host and log.
struct DriverTest : ::testing::Test {
  TempDir backups;
  FakeHost host;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  // 100 GiB, twice the default threshold. The driver asks through a reference to this fixture, so
  // a test can change the value even after it has made the driver.
  std::uint64_t free_bytes = std::uint64_t{100} << 30;

  // A driver on the fake host with the fixture's log. The short poll interval and grace period
  // keep the tests with a child process quick.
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
    // An EXPECT, because ASSERT needs a function that returns nothing; the line below covers the
    // empty case so that front() is not called on an empty list.
    EXPECT_FALSE(runs.empty());
    return runs.empty() ? "" : backups.file(runs.front());
  }
};

// One domain for each outcome: backed up while running, backed up while stopped, without disks,
// refused snapshot, failed merge, and unknown to the host. A failure must not keep the domains
// after it from their turn.
TEST_F(DriverTest, RunningAndStoppedDomainsFailuresAndTheSummary) {
  host.add("running", true, 2);
  host.add_cdrom("running");
  host.agents.insert("running");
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

  // Three rows for six names: badsnap, badmerge and ghost end in an exception and get none, while
  // nodisk is reported as failed in a row of its own.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].domain, "running");
  EXPECT_EQ(rows[0].status, "success");
  // The 7 bytes of the saved overlay are not in this sum, although its copy lies in the same
  // directory.
  EXPECT_EQ(rows[0].size, "31.00 B");  // two disks of 14 bytes ("running disk 0") and the 3-byte ISO
  EXPECT_EQ(rows[1].status, "success");
  EXPECT_EQ(rows[2].domain, "nodisk");
  EXPECT_EQ(rows[2].status, "failed");
  EXPECT_EQ(rows[2].size, "0");
  EXPECT_EQ(rows[2].time_end, "-");
  EXPECT_TRUE(log->has("E No disks found for domain nodisk"));
  EXPECT_TRUE(log->has("E Failed to backup domain badsnap: snapshot refused"));
  // The overlay lies beside the disk, with the disk's extension replaced: badmerge-0.qcow2 gives
  // badmerge-0.backup_snap.
  const std::string stuck = host.images.file("badmerge-0.backup_snap");
  EXPECT_TRUE(log->has("E Failed to backup domain badmerge: domain badmerge is still on its backup overlay: vda on " +
                       stuck + " (merge it with 'virsh blockcommit badmerge vda --active --pivot', then delete " +
                       stuck + "): block commit failed"))
      << ::testing::PrintToString(log->lines);
  EXPECT_TRUE(log->has("E Failed to backup domain ghost: failed to get domain 'ghost'"));
  EXPECT_TRUE(log->has("I Summary: " + run));
  for (const char* header : {"domain", "time start", "time end", "duration (s)", "size", "status"}) {
    EXPECT_NE(table.find(header), std::string::npos) << header;
  }
  EXPECT_EQ(table.find("badsnap"), std::string::npos);

  // The running domain: copies of both disks, of its CD-ROM and of the
  // first disk's overlay; the CD-ROM left out of the snapshot, the disks
  // merged back on the devices its XML names, overlays removed, metadata
  // dropped. Its agent answers: the snapshot is quiesced.
  EXPECT_EQ(tree(run + "/running"),
            (std::vector<std::string>{"domain.xml", "running-0.backup_snap", "running-0.qcow2", "running-1.qcow2",
                                      "running-config-drive.iso"}));
  EXPECT_EQ(read_file(run + "/running/running-1.qcow2"), "running disk 1");
  EXPECT_EQ(host.sources("running"),
            (std::vector<std::string>{host.images.file("running-0.qcow2"), host.images.file("running-1.qcow2"),
                                      host.images.file("running-config-drive.iso")}));
  EXPECT_FALSE(fs::exists(host.images.file("running-0.backup_snap")));
  // Both disks are merged before either overlay is removed, and the metadata goes last, once no
  // disk needs the snapshot any more.
  const std::vector<std::string> expected_calls = {
      "snapshot running --quiesce vda=running-0.backup_snap vdb=running-1.backup_snap sda=no",
      "merge running vda running-0.qcow2 running-0.backup_snap",
      "merge running vdb running-1.qcow2 running-1.backup_snap", "rm running-0.backup_snap",
      "rm running-1.backup_snap", "delete-snapshot running"};
  // Domains are worked on in the order given and running comes first, so its calls are the first
  // six; those of badsnap and badmerge follow.
  EXPECT_EQ(std::vector<std::string>(host.calls.begin(), host.calls.begin() + 6), expected_calls);
  EXPECT_FALSE(log->has("W The guest agent of domain running does not answer: its copy is crash-consistent (as "
                        "after a power cut), not quiesced"));
  EXPECT_TRUE(log->has("W The guest agent of domain badmerge does not answer: its copy is crash-consistent (as "
                       "after a power cut), not quiesced"));
  // No snapshot for the stopped one, only domain.xml for the one without disks.
  EXPECT_EQ(tree(run + "/stopped"), (std::vector<std::string>{"domain.xml", "stopped-0.qcow2"}));
  EXPECT_EQ(tree(run + "/nodisk"), (std::vector<std::string>{"domain.xml"}));
  // The host's XML has no newline at its end; the one expected here is added when the file is
  // saved.
  EXPECT_EQ(read_file(run + "/nodisk/domain.xml"), "<domain><name>nodisk</name><devices></devices></domain>\n");
  // A failed merge keeps the overlay and the metadata; the failed domains
  // leave nothing in the run.
  EXPECT_TRUE(fs::exists(host.images.file("badmerge-0.backup_snap")));
  // The overlay holds what the guest wrote since the snapshot, so deleting it after a failed merge
  // would lose data. The metadata stays with it for a later attempt.
  EXPECT_TRUE(host.snapshot_meta["badmerge"]);
  EXPECT_FALSE(fs::exists(run + "/badmerge"));
  EXPECT_FALSE(fs::exists(run + "/badsnap"));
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
  // No plain file is left beside the encrypted ones, not even the domain's XML or the saved
  // overlay.
  EXPECT_EQ(tree(run + "/vm"),
            (std::vector<std::string>{"domain.xml.encrypted", "vm-0.backup_snap.encrypted", "vm-0.qcow2.encrypted"}));
  EXPECT_TRUE(log->has("I Encryption of " + run + "/vm/vm-0.qcow2 done"));
  EXPECT_TRUE(log->has("I Encryption of " + run + "/vm done"));
  decrypt_file(run + "/vm/vm-0.qcow2.encrypted", creds.key, creds.iv);
  EXPECT_EQ(read_file(run + "/vm/vm-0.qcow2"), "vm disk 0");

  // A key outside ASCII is 16 characters but more bytes: every domain fails.
  host.add("vm2", false, 1);
  // Each é takes two bytes in UTF-8, so the seven make 14, which from_values accepts. The error
  // therefore shows up only in the work on each domain.
  auto wide = EncryptionCreds::from_values("ééééééé", "abcdef");
  ::testing::internal::CaptureStdout();
  auto rows = d.backup_domains(run, {"vm2", "vm"}, wide);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(log->has("E Failed to backup domain vm2: Key and IV must be 16 bytes long"));
  EXPECT_TRUE(log->has("E Failed to backup domain vm: Key and IV must be 16 bytes long"));
  // The domain must be on its own disk after the failure, not on an overlay.
  EXPECT_EQ(host.sources("vm").front(), host.images.file("vm-0.qcow2"));
}

TEST_F(DriverTest, LowSpaceAtTheStartLeavesNoRun) {
  host.add("vm", true, 1);
  // One byte under 50 GiB. In whole gigabytes that is 49, the number in the message; the next test
  // shows that exactly 50 is enough.
  free_bytes = (std::uint64_t{50} << 30) - 1;
  auto d = driver(50);
  d.backup({"vm"});
  EXPECT_TRUE(log->has("E Unable to start backup due to low disk space 49 GB"));
  EXPECT_FALSE(d.last_run_complete());
  EXPECT_TRUE(fs::is_empty(backups.path())) << "an empty run is no backup";
  // The stop comes before any snapshot, so there is nothing to merge back.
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
  EXPECT_TRUE(d.last_run_complete());
  const std::string archive = only_run();
  // extension() gives the last part alone, which is ".gz" for a name ending in ".tar.gz".
  EXPECT_EQ(fs::path(archive).extension(), ".gz");
  EXPECT_EQ(tree(backups.path()).size(), 1u) << "the run directory is removed";
  auto listing = testing::run_program({"/usr/bin/tar", "-tzf", archive});
  // The manifest stands first in the archive, so someone reading it from the start knows the
  // expected files before they come.
  EXPECT_EQ(listing.out, "manifest.json\nvm/\nvm/domain.xml\nvm/vm-0.qcow2\n");
  // The manifest inside lists every file with the digest of its content.
  const UnpackedRun scanned = scan_run_archive(archive, std::nullopt);
  ASSERT_TRUE(scanned.manifest);
  // Two entries for three files: the manifest does not list itself.
  ASSERT_EQ(scanned.manifest->entries().size(), 2u);
  const ManifestEntry* disk = scanned.manifest->find("vm/vm-0.qcow2");
  ASSERT_NE(disk, nullptr);
  // The content "vm disk 0" is 9 bytes, without a terminator.
  EXPECT_EQ(disk->sha256, Sha256::of("vm disk 0", 9));
  EXPECT_EQ(disk->size, 9u);
  EXPECT_FALSE(disk->encrypted);
  for (const auto& check : check_against(*scanned.manifest, scanned.files)) EXPECT_TRUE(check.ok) << check.path;
}

TEST_F(DriverTest, EncryptedRunManifestHoldsPlainAndStoredDigestsAndMessagesNameTheFinalRun) {
  host.add("vm", true, 1);
  auto d = driver();
  auto creds = EncryptionCreds::from_values("abcdef", "0123456789abcdef");
  // The child's work in this process, so that its messages are recorded here.
  const std::string run = backups.file("2025-03-01-04-00-00");
  ::testing::internal::CaptureStdout();
  const int status = d.backup_work(run, {"vm"}, false, creds);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 0) << ::testing::PrintToString(log->lines);
  ASSERT_EQ(tree(backups.path()).front(), "2025-03-01-04-00-00");
  // The manifest stays readable without the key, while each file of the domain is stored
  // encrypted.
  EXPECT_EQ(tree(run), (std::vector<std::string>{"manifest.json", "vm", "vm/domain.xml.encrypted",
                                                 "vm/vm-0.backup_snap.encrypted", "vm/vm-0.qcow2.encrypted"}));
  // Messages name the run as it ends up, never its ".part" name.
  EXPECT_TRUE(log->has("I Summary: " + run)) << ::testing::PrintToString(log->lines);
  EXPECT_TRUE(log->has("I Encryption of " + run + "/vm/vm-0.qcow2 done"));
  EXPECT_TRUE(log->has("I Encryption of " + run + "/vm done"));
  for (const auto& line : log->lines) EXPECT_EQ(line.find(".part"), std::string::npos) << line;

  auto manifest = Manifest::load(run);
  ASSERT_TRUE(manifest);
  std::map<std::string, ObservedFile> seen;
  // Each file is digested anew from the disk, so the comparison does not rest on anything the
  // driver remembered.
  for (const auto& file : run_files(run)) seen[file] = observe_file(run + "/" + file, creds);
  const auto checks = check_against(*manifest, seen);
  // The XML, the saved overlay and the disk. The manifest is not among the checks.
  ASSERT_EQ(checks.size(), 3u);
  for (const auto& check : checks) EXPECT_TRUE(check.ok) << check.path << ": " << check.problem;
  const ManifestEntry* disk = manifest->find("vm/vm-0.qcow2.encrypted");
  ASSERT_NE(disk, nullptr);
  EXPECT_TRUE(disk->encrypted);
  // The digest is that of the content before encryption, the same as for a plain run. The stored
  // digest is the one that can be checked without the key.
  EXPECT_EQ(disk->sha256, Sha256::of("vm disk 0", 9));
  EXPECT_NE(disk->stored_sha256, disk->sha256);
  EXPECT_EQ(disk->kind, "full");
  // A wrong key: the stored bytes are right, the deciphered ones are not.
  seen.clear();
  // Only the key differs. The files can still be read and deciphered without an error, so the
  // wrong key has to be found by comparing digests.
  auto wrong = EncryptionCreds::from_values("ghijkl", "0123456789abcdef");
  for (const auto& file : run_files(run)) seen[file] = observe_file(run + "/" + file, wrong);
  for (const auto& check : check_against(*manifest, seen)) {
    EXPECT_FALSE(check.ok);
    EXPECT_NE(check.problem.find("wrong VTR_DEV_BACKUP_KEY"), std::string::npos) << check.problem;
  }
}

TEST_F(DriverTest, ADomainLockedByAnotherRunIsSkippedAndItsOverlayLeftAlone) {
  // The other run has the domain on its overlay and holds the lock.
  host.add("vm", true, 1);
  host.add("free", false, 1);
  auto& disk = host.disks["vm"][0];
  const std::string overlay = host.images.file("vm-0.backup_snap");
  // The state that create_snapshot would leave is built by hand, so that the list of calls stays
  // empty and any call found in it comes from the driver.
  write_file(overlay, "live overlay");
  disk.backing = disk.path;
  disk.path = overlay;
  host.snapshot_meta["vm"] = true;
  // The text given to the lock says who holds it. The driver repeats it in its warnings, which is
  // how the message can name the other run.
  DomainLock other("vm", "the backup run /elsewhere/2025-03-01-04-00-00 (process 4242)");
  ASSERT_TRUE(other.held());

  auto d = driver();
  // The child's work in this process, so that its messages are recorded here.
  auto work = [&](const std::string& name, const std::vector<std::string>& domains) {
    ::testing::internal::CaptureStdout();
    const int status = d.backup_work(backups.file(name), domains, false, std::nullopt);
    ::testing::internal::GetCapturedStdout();
    return status;
  };
  // With its single domain skipped the run has nothing to keep, so it counts as failed and its
  // directory is removed.
  EXPECT_EQ(work("2025-03-01-04-00-00", {"vm"}), LocalQcowBackuper::WORK_FAILED) << "nothing was backed up";
  EXPECT_TRUE(log->has("W Domain vm skipped: the backup run /elsewhere/2025-03-01-04-00-00 (process 4242) is backing "
                       "it up"))
      << ::testing::PrintToString(log->lines);
  EXPECT_TRUE(fs::is_empty(backups.path()));
  EXPECT_TRUE(host.calls.empty()) << ::testing::PrintToString(host.calls);
  EXPECT_EQ(read_file(overlay), "live overlay");
  // Nor does the clean-up after a stopped run touch it.
  d.cleanup_failed_run(backups.file("2025-03-01-04-00-00"), {"vm"});
  // Merging here would pull the overlay from under a backup that is still copying the disk.
  EXPECT_TRUE(host.calls.empty()) << ::testing::PrintToString(host.calls);
  EXPECT_TRUE(log->has("W Domain vm: the backup run /elsewhere/2025-03-01-04-00-00 (process 4242) holds it, its "
                       "overlays are left to that run"));

  // The other domains of the run go on.
  EXPECT_EQ(work("2025-03-01-04-00-01", {"vm", "free"}), 0);
  // One domain out of two is enough for a complete run, and the skipped one leaves no directory in
  // it.
  EXPECT_EQ(tree(backups.path()), (std::vector<std::string>{"2025-03-01-04-00-01", "2025-03-01-04-00-01/free",
                                                            "2025-03-01-04-00-01/free/domain.xml",
                                                            "2025-03-01-04-00-01/free/free-0.qcow2",
                                                            "2025-03-01-04-00-01/manifest.json"}));
  // The domain "free" is stopped and needs no snapshot, so even the run that succeeded made no
  // recorded call.
  EXPECT_TRUE(host.calls.empty()) << ::testing::PrintToString(host.calls);

  // Once the other run is gone, its leftover is merged back as before.
  other.release();
  // The status is 0 only if the leftover is cleared first: with the metadata and overlay still
  // there, the host would refuse a new snapshot.
  EXPECT_EQ(work("2025-03-01-04-00-02", {"vm"}), 0) << ::testing::PrintToString(log->lines);
  EXPECT_TRUE(log->has("W Domain vm: disk vda was merged back from " + overlay)) << ::testing::PrintToString(log->lines);
  EXPECT_EQ(host.sources("vm"), std::vector<std::string>{host.images.file("vm-0.qcow2")});
}

TEST_F(DriverTest, DomainAndDiskNamesThatAreNoPlainNamesAreRefused) {
  host.add("../../evil", false, 1);
  host.add("-rf", false, 1);
  auto d = driver();
  // The run lies one level deeper than usual. Joined to it, "../../evil" would end up directly in
  // the backup directory, where the comparison of the tree below would show it.
  const std::string run = backups.file("runs/2025-03-01-04-00-00");
  fs::create_directories(run);
  ::testing::internal::CaptureStdout();
  auto rows = d.backup_domains(run, {"../../evil", "-rf"}, std::nullopt);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(log->has("E Failed to backup domain '../../evil': the name is not a plain name"))
      << ::testing::PrintToString(log->lines);
  EXPECT_TRUE(log->has("E Failed to backup domain '-rf': the name is not a plain name"));
  EXPECT_EQ(tree(backups.path()), (std::vector<std::string>{"runs", "runs/2025-03-01-04-00-00"}));
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(DriverTest, TheParentShowsTheChildsProgressAndMessagesOnLinesOfTheirOwn) {
  host.add("vm", false, 1);
  // 3 MiB, which the progress lines show as 3.0 MB.
  write_file(host.sources("vm").front(), std::string(3 << 20, 'x'));
  host.add("bad", false, 1);
  const std::string unreadable = host.sources("bad").front();
  fs::remove(unreadable);
  fs::create_directory(unreadable);  // its copy fails
  // The console logger: the child's messages travel to the parent with its progress.
  LocalQcowBackuper d({.backup_dir = backups.path(),
                       .min_free_disk_space_gb = 0,
                       .ops = host.ops(),
                       .poll_interval = std::chrono::milliseconds(100)});
  ::testing::internal::CaptureStdout();
  d.backup({"bad", "vm"}, true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Captured output is no terminal, so neither carriage returns nor escape sequences for redrawing
  // a line may appear in it.
  EXPECT_EQ(out.find_first_of("\r\033"), std::string::npos) << out;
  std::vector<std::string> lines;
  // Splits at newlines: "a\nb\n" gives "a" and "b". Text after the last newline would be dropped.
  for (std::size_t at = 0, next; (next = out.find('\n', at)) != std::string::npos; at = next + 1)
    lines.push_back(out.substr(at, next - at));
  // Finds the first line with the given beginning, or lines.end(), which has to be ruled out
  // before the result is dereferenced.
  auto line_starting = [&](const std::string& start) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  auto copied = line_starting("✓ Copying vm/vm-0.qcow2 ");
  ASSERT_NE(copied, lines.end()) << out;
  EXPECT_NE(copied->find(" 3.0 MB/3.0 MB "), std::string::npos) << *copied;
  // The failed item ends its line; the error follows on a line of its own.
  auto failed = line_starting("✗ Copying bad/bad-0.qcow2 ");
  ASSERT_NE(failed, lines.end()) << out;
  EXPECT_EQ(failed->find("Failed"), std::string::npos) << *failed;
  // The search starts after the failed item's line, so the error has to come later and at the
  // beginning of a line.
  EXPECT_NE(std::find_if(failed + 1, lines.end(),
                         [](const std::string& l) { return l.rfind("Failed to backup domain bad: Cannot copy ", 0) == 0; }),
            lines.end())
      << out;
  // The summary table, printed by the child, comes in order with the messages.
  auto summary = line_starting("Summary: ");
  auto header = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("┃ domain ┃") != std::string::npos; });
  auto compressing = line_starting("Compressing ");
  ASSERT_NE(header, lines.end()) << out;
  // These iterators point into the same vector, so comparing them compares the order of the lines.
  EXPECT_LT(summary, header) << out;
  EXPECT_LT(header, compressing) << out;
  EXPECT_LT(copied, header) << out;
  const std::string run = fs::path(only_run()).stem().stem().string();  // "<run>.tar.gz"
  auto archived = line_starting("✓ Archiving " + run + " ");
  ASSERT_NE(archived, lines.end()) << out;
  EXPECT_NE(archived->find(" 3.0 MB/3.0 MB "), std::string::npos) << *archived;
  EXPECT_EQ(lines.back(), "Backup finished");
}

TEST_F(DriverTest, AChildStoppedMidCopyEndsItsLineWithACrossAndLeavesNothing) {
  host.add("vm", false, 1);
  // A disk that never delivers a byte: the child hangs inside its copy.
  const std::string disk = host.sources("vm").front();
  fs::remove(disk);
  // A named pipe that nobody opens for writing: reading it as a disk blocks without an error, so
  // the copy hangs until the child is stopped.
  ASSERT_EQ(::mkfifo(disk.c_str(), 0600), 0);
  int measured = 0;
  LocalQcowBackuper d({.backup_dir = backups.path(),
                       .min_free_disk_space_gb = 10,
                       .ops = host.ops(),
                       .free_space = [&](const std::string&) -> std::uint64_t {
                         // The first three measurements give 20 GiB and pass the limit of 10; from
                         // the fourth on it is 9. With 200 ms between polls, the child has time to
                         // begin its copy before it is stopped.
                         return ++measured < 4 ? std::uint64_t{20} << 30 : std::uint64_t{9} << 30;
                       },
                       .poll_interval = std::chrono::milliseconds(200),
                       .terminate_grace = std::chrono::milliseconds(500)});
  ::testing::internal::CaptureStdout();
  d.backup({"vm"});
  const std::string out = "\n" + ::testing::internal::GetCapturedStdout();  // every line after a newline
  const auto cross = out.find("\n✗ Copying vm/vm-0.qcow2 ");
  const auto terminating = out.find("\nTerminating backup process\n");
  ASSERT_NE(cross, std::string::npos) << out;
  ASSERT_NE(terminating, std::string::npos) << out;
  EXPECT_LT(cross, terminating) << "the open item ends before the warning:\n" << out;
  // The copy was cut short, so no line may report it as finished.
  EXPECT_EQ(out.find("✓ Copying"), std::string::npos) << out;
  EXPECT_FALSE(d.last_run_complete());
  EXPECT_TRUE(fs::is_empty(backups.path())) << "the run's files are removed";
}

TEST_F(DriverTest, LowSpaceDuringTheRunStopsTheChild) {
  // In the first round SIGTERM ends the child. In the second the child ignores it and has to be
  // killed when the grace period is over.
  for (bool ignores_term : {false, true}) {
    SCOPED_TRACE(ignores_term ? "killed" : "terminated");
    log->lines.clear();
    host.add("vm", false, 1);
    auto ops = host.ops();
    auto slow_xml = ops.domain_xml;
    // Slow in the child only: the parent reads the XML again to clean up.
    ops.domain_xml = [&, slow_xml, test = ::getpid()](const std::string& name) {
      // The process id was stored in the parent, so it differs only in a forked child.
      if (::getpid() != test) {
        if (ignores_term) ::signal(SIGTERM, SIG_IGN);
        // Far longer than the 5 seconds allowed below, so a quick end proves that the child was
        // stopped and not waited for.
        std::this_thread::sleep_for(std::chrono::seconds(20));
      }
      return slow_xml(name);
    };
    int measured = 0;
    LocalQcowBackuper d({.backup_dir = backups.path(),
                         .min_free_disk_space_gb = 10,
                         .logger = log,
                         .ops = ops,
                         .free_space = [&](const std::string&) -> std::uint64_t {
                           // Two measurements above the limit of 10 let the run begin; the third,
                           // 9 GiB, is the one that stops it. The same 9 appears in the error
                           // message.
                           return ++measured < 3 ? std::uint64_t{20} << 30 : std::uint64_t{9} << 30;
                         },
                         .poll_interval = std::chrono::milliseconds(100),
                         .terminate_grace = std::chrono::milliseconds(300)});
    const auto started = std::chrono::steady_clock::now();
    d.backup({"vm"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(log->has("W Terminating backup process"));
    // The message about the time running out belongs to the round in which SIGTERM had no effect,
    // and must be missing from the other.
    EXPECT_EQ(log->has("E Backup process timed out!"), ignores_term);
    EXPECT_TRUE(log->has("E Backup process stopped due to low disk space (9 GB)"));
    EXPECT_FALSE(d.last_run_complete());
    EXPECT_FALSE(log->has("I Backup finished"));
    EXPECT_TRUE(fs::is_empty(backups.path())) << "the run's files are removed";
  }
}

TEST_F(DriverTest, RotationKeepsTheNewestByTheTimeInTheName) {
  auto d = driver();
  // Directories and archives are mixed on purpose: both kinds are ordered together by the time in
  // their names.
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
  // Neither an empty run (removed) nor unfinished ones count.
  fs::create_directories(backups.file("2025-06-01-00-00-00"));
  fs::create_directories(backups.file("2025-07-01-00-00-00.part/vm"));
  write_file(backups.file("2025-07-01-00-00-00.tar.gz.part"), "x");
  // The oldest run was touched last: its time in the name still counts.
  ::chmod(backups.file(runs[0]).c_str(), 0700);
  // Counts the entries directly in the backup directory; names with a slash lie deeper.
  auto top_level = [&] {
    auto names = tree(backups.path());
    return std::count_if(names.begin(), names.end(), [](auto& n) { return n.find('/') == std::string::npos; });
  };
  d.rotate(0);
  // Seven runs, the text file, the empty run and two unfinished ones make 11. A limit of 0 removes
  // nothing, not even the empty run.
  EXPECT_EQ(top_level(), 11);
  d.rotate(5);
  // Of the seven complete runs the two oldest go, and the empty one with them: 11 - 3 = 8.
  EXPECT_EQ(top_level(), 8);
  EXPECT_FALSE(fs::exists(backups.file("2025-06-01-00-00-00")));
  EXPECT_TRUE(fs::exists(backups.file("2025-07-01-00-00-00.part")));
  EXPECT_FALSE(fs::exists(backups.file(runs[0])));
  EXPECT_FALSE(fs::exists(backups.file(runs[1])));
  EXPECT_TRUE(fs::exists(backups.file(runs[2])));
  EXPECT_TRUE(fs::exists(backups.file("notes.txt")));
  EXPECT_TRUE(log->has("I The backup " + backups.file(runs[1]) + " was rotated"));
}

TEST_F(DriverTest, CleanupMergesOnlyOurOwnSnapshots) {
  host.add("snapped", true, 2);
  host.add_cdrom("snapped");
  host.add("plain", true, 1);
  host.add("foreign", true, 1);
  host.add("orphan", true, 1);
  host.add("stopped", false, 1);
  auto ops = host.ops();
  // The overlays are made through the same operations the driver uses, so the domains are in the
  // state a stopped run leaves behind.
  ops.create_snapshot("snapped", "backup_snap",
                      {{"vda", host.images.file("snapped-0.backup_snap")},
                       {"vdb", host.images.file("snapped-1.backup_snap")}, {"sda", ""}},
                      false);
  ops.create_snapshot("orphan", "backup_snap", {{"vda", host.images.file("orphan-0.backup_snap")}}, false);
  ops.create_snapshot("stopped", "backup_snap", {{"vda", host.images.file("stopped-0.backup_snap")}}, false);
  // Nothing is left that tells which file the overlay belongs to, so the clean-up has to report
  // the domain and leave its overlay alone.
  host.disks["orphan"][0].backing.clear();  // no chain in the XML, and no disk file beside the overlay
  fs::remove(host.images.file("orphan-0.qcow2"));
  // A source that is an overlay by someone else: its extension is not the driver's, and no
  // snapshot metadata is set for it.
  host.disks["foreign"] = {{"vda", host.images.file("foreign-0.user")}};
  write_file(host.images.file("foreign-0.user"), "user overlay");
  // Drops the calls made while setting up, so that the list compared below holds the clean-up's
  // own.
  host.calls.clear();
  const std::string run = backups.file("2025-03-01-04-00-00");
  fs::create_directories(run + ".part/snapped");
  write_file(run + ".tar.gz.part", "partial");
  auto d = driver();
  // The clean-up gets the final name of the run and has to find both unfinished forms, the ".part"
  // directory and the ".tar.gz.part" archive.
  d.cleanup_failed_run(run, {"snapped", "plain", "foreign", "orphan", "stopped"});
  EXPECT_TRUE(fs::is_empty(backups.path()));
  // Both disks merged on their own devices (the CD-ROM is no overlay).
  EXPECT_EQ(host.calls,
            (std::vector<std::string>{"abort snapped vda", "merge snapped vda snapped-0.qcow2 snapped-0.backup_snap",
                                      "rm snapped-0.backup_snap", "abort snapped vdb",
                                      "merge snapped vdb snapped-1.qcow2 snapped-1.backup_snap",
                                      "rm snapped-1.backup_snap", "delete-snapshot snapped"}));
  EXPECT_EQ(host.sources("snapped")[1], host.images.file("snapped-1.qcow2"));
  // A domain on its own disks, or on an overlay that is not this driver's,
  // is left alone without an error.
  EXPECT_FALSE(log->has("E Failed to merge snapshot " + host.images.file("plain-0.qcow2") + " for domain plain"));
  EXPECT_TRUE(fs::exists(host.images.file("foreign-0.user")));
  EXPECT_TRUE(fs::exists(host.images.file("plain-0.qcow2")));
  EXPECT_TRUE(log->has("E The original disk hasn't been found for domain orphan"));
  // The overlay may hold the only copy of what the guest wrote, so it stays when it cannot be
  // merged.
  EXPECT_TRUE(fs::exists(host.images.file("orphan-0.backup_snap")));
  // A stopped domain cannot be merged: named, with what to do.
  EXPECT_TRUE(log->has("E Domain stopped: disk vda on " + host.images.file("stopped-0.backup_snap") +
                       " (the domain is not running: start it and run the backup again to merge it into " +
                       host.images.file("stopped-0.qcow2") + ")"))
      << ::testing::PrintToString(log->lines);
  // The domain is still on its overlay, so the metadata has to stay for the run that will merge
  // it.
  EXPECT_TRUE(host.snapshot_meta["stopped"]);
}

TEST_F(DriverTest, NextRunBringsADomainBackFromAnEarlierRunsOverlay) {
  host.add("vm", true, 2);
  host.add_cdrom("vm");
  host.add("meta", true, 1);
  auto ops = host.ops();
  // A killed run left vm on its overlay of vda (vdb was merged, its overlay
  // file not yet removed) and meta with only the snapshot's metadata.
  ops.create_snapshot("vm", "backup_snap",
                      {{"vda", host.images.file("vm-0.backup_snap")}, {"vdb", host.images.file("vm-1.backup_snap")}},
                      false);
  // The host's merge leaves the overlay file in place, and a later snapshot refuses to reuse it.
  // The next run therefore has to remove vm-1.backup_snap although vdb is already back on its
  // disk.
  ops.merge_disk_snapshot("vm", "vdb", host.images.file("vm-1.qcow2"), host.images.file("vm-1.backup_snap"));
  // Metadata alone also makes the host refuse a snapshot, even with the domain on its own disks.
  host.snapshot_meta["meta"] = true;
  host.fail_merge_times["vda"] = 1;  // the first commit finds the killed run's job still there
  host.calls.clear();
  auto d = driver();
  const std::string run = backups.file("2025-03-01-04-00-00");
  fs::create_directories(run);
  ::testing::internal::CaptureStdout();
  auto rows = d.backup_domains(run, {"vm", "meta"}, std::nullopt);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(rows.size(), 0u + 2) << ::testing::PrintToString(log->lines);
  EXPECT_EQ(rows[0].status, "success");
  EXPECT_EQ(rows[1].status, "success");
  // Both disks are back on their files, after the earlier run's leftover and after the new run's
  // own snapshot.
  EXPECT_EQ(host.sources("vm"), (std::vector<std::string>{host.images.file("vm-0.qcow2"), host.images.file("vm-1.qcow2"),
                                                           host.images.file("vm-config-drive.iso")}));
  EXPECT_FALSE(host.snapshot_meta["vm"]);
  EXPECT_FALSE(host.snapshot_meta["meta"]);
  for (const char* overlay : {"vm-0.backup_snap", "vm-1.backup_snap", "meta-0.backup_snap"}) {
    EXPECT_FALSE(fs::exists(host.images.file(overlay))) << overlay;
  }
  // The overlay listed here is the copy saved by this run; the ones beside the disks are gone, as
  // checked above.
  EXPECT_EQ(tree(run + "/vm"), (std::vector<std::string>{"domain.xml", "vm-0.backup_snap", "vm-0.qcow2", "vm-1.qcow2",
                                                          "vm-config-drive.iso"}));
  EXPECT_TRUE(log->has("W Domain vm: disk vda was merged back from " + host.images.file("vm-0.backup_snap")));
}

TEST_F(DriverTest, AFailedSnapshotCopyStillReturnsTheDomainToItsDisks) {
  host.add("vm", true, 2);
  auto ops = host.ops();
  // A copy of the original function, taken before ops gets the replacement that calls it.
  auto merge = ops.merge_disk_snapshot;
  // The overlay is gone by the time its copy is saved (as good as a full disk).
  ops.merge_disk_snapshot = [merge](const std::string& domain, const std::string& device, const std::string& base,
                                    const std::string& top) {
    // The merge itself succeeds, and the overlay vanishes right after it. The domain is back on
    // its disk by then, so the failure hits only the copy of the overlay.
    merge(domain, device, base, top);
    fs::remove(top);
  };
  LocalQcowBackuper d({.backup_dir = backups.path(), .min_free_disk_space_gb = 0, .logger = log, .ops = ops});
  const std::string run = backups.file("2025-03-01-04-00-00");
  fs::create_directories(run);
  ::testing::internal::CaptureStdout();
  auto rows = d.backup_domains(run, {"vm"}, std::nullopt);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(host.sources("vm"), (std::vector<std::string>{host.images.file("vm-0.qcow2"), host.images.file("vm-1.qcow2")}));
  EXPECT_FALSE(host.snapshot_meta["vm"]);
  EXPECT_FALSE(fs::exists(run + "/vm")) << "a failed domain leaves nothing in the run";
  // The metadata is dropped even though the backup failed; left behind, it would make the host
  // refuse the next snapshot.
  EXPECT_EQ(host.calls.back(), "delete-snapshot vm");
}

TEST_F(DriverTest, RunsOfOneSecondGetTheirOwnNamesAndLeftoversGo) {
  host.add("vm", false, 1);
  // A killed run's unfinished directory and archive; a live run's (locked) stays.
  fs::create_directories(backups.file("2020-01-01-00-00-00.part/vm"));
  write_file(backups.file("2020-01-01-00-00-00.tar.gz.part"), "half");
  fs::create_directories(backups.file("2020-01-02-00-00-00.part"));
  // A lock taken with flock belongs to this open descriptor, so another open of the directory
  // cannot get it, even within the same process. It holds until the descriptor is closed.
  const int live = ::open(backups.file("2020-01-02-00-00-00.part").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  auto d = driver(0);
  ::testing::internal::CaptureStdout();
  // Two short runs in a row can fall into the same second, and the second must neither fail nor
  // overwrite the first.
  d.backup({"vm"});
  d.backup({"vm"});
  ::testing::internal::GetCapturedStdout();
  ::close(live);
  auto names = tree(backups.path());
  std::vector<std::string> runs;
  for (const auto& n : names)
    if (n.find('/') == std::string::npos) runs.push_back(n);
  // The locked directory and the two new runs. The size is checked first because the lines below
  // index the list.
  ASSERT_EQ(runs.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(runs[0], "2020-01-02-00-00-00.part");
  EXPECT_TRUE(is_complete_run_name(runs[1]) && is_complete_run_name(runs[2]) && runs[1] != runs[2]);
  // The later of the two names holds a full copy too, not just an empty directory.
  EXPECT_EQ(read_file(backups.file(runs[2] + "/vm/vm-0.qcow2")), "vm disk 0");
  EXPECT_TRUE(log->has("W Removed " + backups.file("2020-01-01-00-00-00.tar.gz.part") +
                       ", left unfinished by an interrupted backup"));
}

TEST_F(DriverTest, AFailedRunLeavesNothingAndRotationKeepsTheCompleteOnes) {
  for (const char* run : {"2025-01-01-00-00-00", "2025-01-02-00-00-00", "2025-01-03-00-00-00", "2025-01-04-00-00-00",
                          "2025-01-05-00-00-00"}) {
    fs::create_directories(backups.file(std::string(run) + "/vm"));
  }
  host.add("broken", true, 1);
  host.fail_snapshot = "broken";
  auto d = driver(0);
  ::testing::internal::CaptureStdout();
  // Each round adds one failed run and then keeps five. If failed runs counted, the first rotation
  // would already push out the oldest good one.
  for (int i = 0; i < 2; ++i) {
    d.backup({"broken"});
    d.rotate(5);
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count_if(log->lines.begin(), log->lines.end(),
                          [](auto& l) { return l.starts_with("E No domain was backed up: the run "); }),
            2);
  // Each of the five runs counts twice in the recursive listing, once for itself and once for its
  // vm directory.
  EXPECT_EQ(tree(backups.path()).size(), 10u) << "five runs of one domain directory each, untouched";
  EXPECT_FALSE(log->has("I The backup " + backups.file("2025-01-01-00-00-00") + " was rotated"));
}

// The watch on free space asks about a path that exists all through the run:
// the ".part" directory is renamed or removed by the child while the parent
// still watches, and a path that is gone cannot be measured.
TEST_F(DriverTest, TheFreeSpaceWatchMeasuresAPathThatOutlivesTheRun) {
  host.add("vm", false, 1);
  std::vector<std::string> asked;
  LocalQcowBackuper d({.backup_dir = backups.path(),
                       .min_free_disk_space_gb = 1,
                       .logger = log,
                       .ops = host.ops(),
                       .free_space = [&](const std::string& path) -> std::uint64_t {
                         // A forked child would add to its own copy of this list, so the paths
                         // checked below are those asked for in this process.
                         asked.push_back(path);
                         return std::uint64_t{100} << 30;
                       },
                       .poll_interval = std::chrono::milliseconds(1)});
  ::testing::internal::CaptureStdout();
  // One run keeps its directory, the other is compressed and its directory removed, so the watch
  // has to cope with both endings.
  for (bool compress : {false, true}) d.backup({"vm"}, compress);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(d.last_run_complete()) << ::testing::PrintToString(log->lines);
  // Without this check an empty list would let the loop below pass without testing anything.
  ASSERT_FALSE(asked.empty());
  // Checked when both runs are over: a ".part" path would be gone by now and show up here.
  for (const auto& path : asked) EXPECT_TRUE(fs::is_directory(path)) << path;
}

// A run whose files cannot be put on disk is no run: it is not kept under
// its final name, it has no manifest, the runs before it stay (rotation
// counts only complete runs), and the next run works. Whether the disk copy
// fails to reach the disk or a file the run syncs only at its end.
TEST_F(DriverTest, ARunThatCannotReachTheDiskIsNotKeptAndReplacesNothing) {
  host.add("vm", false, 1);
  auto d = driver();
  ::testing::internal::CaptureStdout();
  // A good run to begin with, so that there is something a failed run could wrongly replace.
  d.backup({"vm"});
  ASSERT_TRUE(d.last_run_complete()) << ::testing::PrintToString(log->lines);
  int complete_runs = 1;
  for (const std::string failing : {"/vm/vm-0.qcow2.tmp", "/vm/domain.xml"}) {
    SCOPED_TRACE(failing);
    const auto before = tree(backups.path());
    // Set before the backup starts, so that the child it forks inherits the setting.
    failing_fdatasync_of = failing;
    d.backup({"vm"});
    // Read at once, before later steps, and judged only after the failure has been switched off
    // again.
    const bool complete = d.last_run_complete();
    // Kept as many as there are complete runs: a failed run counted among
    // them would push the oldest out.
    d.rotate(complete_runs);
    // Cleared before the expectations and the next backup, which has to reach the disk normally.
    failing_fdatasync_of.clear();
    EXPECT_FALSE(complete) << "a run that is not on disk counted as complete";
    // In the first round one complete run exists and one is kept. Had the failed run counted as a
    // second, rotation would have removed the good one and the lists would differ.
    EXPECT_EQ(tree(backups.path()), before) << "the failed run left files, or the one before it went";

    d.backup({"vm"});
    EXPECT_TRUE(d.last_run_complete()) << ::testing::PrintToString(log->lines);
    ++complete_runs;
    const auto runs = tree(backups.path());
    // A complete run has one manifest, so counting manifests counts complete runs.
    EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const std::string& n) { return n.ends_with("manifest.json"); }),
              complete_runs);
  }
  ::testing::internal::GetCapturedStdout();
}

TEST_F(DriverTest, SigtermEndsTheRunWithItsStatusAndNoFiles) {
  host.add("vm", false, 1);
  auto ops = host.ops();
  auto slow_xml = ops.domain_xml;
  ops.domain_xml = [slow_xml, test = ::getpid()](const std::string& name) {
    // Holds up the child alone, well beyond the 5 seconds allowed below. The parent can still read
    // the XML at once when it cleans up.
    if (::getpid() != test) std::this_thread::sleep_for(std::chrono::seconds(20));
    return slow_xml(name);
  };
  LocalQcowBackuper d({.backup_dir = backups.path(),
                       .min_free_disk_space_gb = 0,
                       .logger = log,
                       .ops = ops,
                       .poll_interval = std::chrono::milliseconds(100),
                       .terminate_grace = std::chrono::milliseconds(2000)});
  // Sends SIGTERM to the test process itself after 400 ms, while the parent is waiting for the
  // sleeping child.
  std::thread signaller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::kill(::getpid(), SIGTERM);
  });
  const auto started = std::chrono::steady_clock::now();
  try {
    d.backup({"vm"});
    ADD_FAILURE() << "not interrupted";
  } catch (const cli::Interrupted& e) {
    // 143 is 128 + 15, the usual exit status for an end by SIGTERM.
    EXPECT_EQ(e.status(), 143);
    EXPECT_NE(std::string(e.what()).find("Backup interrupted by SIGTERM"), std::string::npos) << e.what();
  }
  // A thread that is still joinable when it is destroyed ends the whole program, so it is joined
  // before the test goes on.
  signaller.join();
  // The stop request would otherwise outlast this test and interrupt the ones that run after it in
  // the same process.
  cli::clear_stop_for_testing();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The child has to end within its grace period of 2 seconds, without being killed.
  EXPECT_FALSE(log->has("E Backup process timed out!"));
  EXPECT_TRUE(fs::is_empty(backups.path()));
}

TEST(BackupDrivers, RegistryAndConfigurationFile) {
  register_backup_drivers();
  TempDir dir;
  write_file(dir.file("ok.yaml"), "driver:\n  local_qcow:\n    backup_dir: /srv/b\n    min_free_disk_space_gb: 7\n");
  auto driver = cli::load_driver_as<AbstractBackuper>(dir.file("ok.yaml"), cli::EP_BACKUP_DRIVERS);
  auto* local = dynamic_cast<LocalQcowBackuper*>(driver.get());
  // Confirms that the name local_qcow leads to this class, and guards the member calls below
  // against a null pointer.
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->backup_dir(), "/srv/b");
  EXPECT_EQ(local->min_free_disk_space_gb(), 7);
  EXPECT_THROW(local->cleanup(), ZelvornException);
  // A driver named without any settings is valid and takes its defaults.
  write_file(dir.file("bare.yaml"), "driver:\n  local_qcow:\n");
  EXPECT_NO_THROW(cli::load_driver(dir.file("bare.yaml")));
  write_file(dir.file("typo.yaml"), "driver:\n  local_qcow:\n    min_free_space: 7\n");
  // A misspelt setting has to be refused: if it were ignored, the free-space limit would quietly
  // stay at its default.
  EXPECT_THROW(cli::load_driver(dir.file("typo.yaml")), InvalidValue);
}

}  // namespace
}  // namespace zelvorn::backup
