// The local driver against a real libvirt daemon (a throw-away one in
// private namespaces): a running guest is moved onto its disk-only snapshot,
// copied, and merged back; a stopped one is copied as it is; a run stopped
// for low space merges the guest back in the clean-up. Guests shaped like
// the stand's own (root disk, config-drive CD-ROM, data disk, no guest
// agent) are backed up run after run, interrupted, starved of space and
// restored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "backup/commands.hpp"
#include "backup/driver.hpp"
#include "recording_logger.hpp"
#include "backup/format.hpp"
#include "cli/runner.hpp"
#include "stand/libvirt.hpp"
#include "stand/model.hpp"
#include "support/libvirt_sandbox.hpp"

namespace zelvorn::backup {
namespace {

namespace fs = std::filesystem;
using testing::LibvirtSandbox;
using testing::read_file;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

// Fixture for guests in the libvirt sandbox. Helpers add each guest they create to made_, and
// TearDown destroys those guests while images_ and locks_ still exist, because GoogleTest calls
// TearDown before the fixture's members are destructed.
class RealLibvirtBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    box_ = LibvirtSandbox::get(&why);
    // A skip in SetUp keeps the test body from running, but GoogleTest still calls TearDown. That
    // is why TearDown returns early when box_ is null.
    if (!box_) GTEST_SKIP() << "libvirt sandbox unavailable: " << why;
  }
  void TearDown() override {
    if (!box_) return;
    for (const auto& name : made_) stand::destroy_domain(name);
  }

  // A qcow2 image of 1 MiB of known content (image_).
  void make_image(const std::string& name, int factor) {
    const std::string raw = images_.file(name + ".raw-src");
    std::string content(1 << 20, '\0');
    // The bytes depend only on the factor and the length of the name. For "b-run" (5 characters)
    // and factor 31, byte 0 is 5, byte 1 is 36 and byte 9 is 284 & 0xff = 28. Two names of equal
    // length with the same factor therefore get identical content.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * factor + name.size()) & 0xff);
    write_file(raw, content);
    // Each call points image_ at the newest image, so a test that makes several guests can compare
    // only against the last one through this member.
    image_ = images_.file(name + "-image.qcow2");
    auto convert = run_program({"/usr/bin/qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw, image_});
    EXPECT_EQ(convert.status, 0) << convert.err;
  }

  // A guest whose first disk is made from a qcow2 image with known content.
  std::string make_domain(const std::string& name, const std::string& uuid, bool start) {
    make_image(name, 31);
    stand::CreateDomainArgs a;
    a.uuid = uuid;
    a.name = name;
    a.memory = 64;
    a.image = image_;
    a.disks = {stand::Disk{1, "root-volume"}};
    a.start = start;
    stand::create_domain(a);
    made_.push_back(name);
    // Returns the path of the first disk as libvirt reports it, not the path of image_. at(0)
    // throws if the domain lists no disk.
    return stand::get_domain_disks(name).at(0);
  }

  // The real operations (these guests run no OS and so no guest agent:
  // their snapshots are taken without --quiesce).
  static VirtOps ops() { return libvirt_ops(); }

  // A guest shaped like a stand VM: the root disk (vda) made from a qcow2
  // image with known content, a config-drive CD-ROM (sda) and a data disk
  // (vdb) holding `data_mib` MiB of known bytes. Returns its disk files.
  std::vector<std::string> make_stand_guest(const std::string& name, const std::string& uuid, int data_mib = 1) {
    make_image(name, 7);
    write_file(images_.file(name + "-cd/meta-data"), "instance-id: " + name + "\n");
    const std::string iso = images_.file(name + "-config.iso");
    auto mkiso = run_program({"/usr/bin/genisoimage", "-quiet", "-V", "cidata", "-o", iso, images_.file(name + "-cd")});
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function returning
    // void and this one returns the disk list.
    EXPECT_EQ(mkiso.status, 0) << mkiso.err;
    stand::CreateDomainArgs a;
    a.uuid = uuid;
    a.name = name;
    a.memory = 64;
    a.image = image_;
    a.disks = {stand::Disk{1, "root-volume"}, stand::Disk{1, "data"}};
    // The guest stays off until the end of this function. The CD-ROM is added with --config, which
    // changes the stored definition that the later start uses, and qemu-io needs the data disk's
    // image free of the lock a running QEMU holds on it.
    a.start = false;
    stand::create_domain(a);
    made_.push_back(name);
    // The config drive as create_domain attaches it (a read-only SATA
    // CD-ROM on sda), from a path this process sees too (the copy under
    // /var/lib/zelvorn lives in the sandbox's own mount namespace).
    auto cd = box_->virsh({"attach-disk", name, iso, "sda", "--type", "cdrom", "--mode", "readonly", "--targetbus",
                           "sata", "--config"});
    EXPECT_EQ(cd.status, 0) << cd.out << cd.err;
    // Callers rely on the order of this list: 0 is the root disk, 1 the data disk, 2 the CD-ROM
    // image.
    const auto disks = stand::get_domain_disks(name);
    // Known bytes on the data disk, written before the guest starts.
    auto io = box_->run({"qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 0 " + std::to_string(data_mib) + "M",
                         disks.at(1)});
    EXPECT_EQ(io.status, 0) << io.out << io.err;
    EXPECT_EQ(box_->virsh({"start", name}).status, 0);
    return disks;
  }

  // Back on its own disks: no overlay in the XML or beside the disks, no
  // snapshot metadata.
  void expect_on_own_disks(const std::string& name, const std::vector<std::string>& disks) {
    // Compares the whole list, order included, so a disk that still points at an overlay fails
    // here, and so does a disk that is missing or added.
    EXPECT_EQ(stand::get_domain_disks(name), disks);
    for (const auto& disk : disks) {
      // The overlay's name is the disk's path with its last extension swapped: b-twice-config.iso
      // would give b-twice-config.backup_snap. The CD-ROM is checked like the other disks.
      EXPECT_FALSE(fs::exists(fs::path(disk).replace_extension(".backup_snap"))) << disk;
    }
    EXPECT_TRUE(snapshots(name).empty());
  }

  std::map<std::string, std::string> cli_env() const {
    // Every program started with this map in one test gets the same lock directory, so runs that
    // write to different backup directories still meet there. The map is returned by value, and a
    // test may add or erase entries for a single run.
    return {{"PATH", box_->path_env()},
            {"ZELVORN_BACKUP_LOCK_DIR", locks_.path()},
            {"VTR_DEV_BACKUP_KEY", "abcdef"},
            {"VTR_DEV_BACKUP_IV", "0123456789abcdef"},
            {"ZELVORN_DOMAIN_TYPE", "qemu"}};
  }

  std::vector<std::string> snapshots(const std::string& domain) {
    auto r = box_->virsh({"snapshot-list", domain, "--name"});
    std::vector<std::string> names;
    std::string line;
    // The added newline ends a last line that has none, so its name is not lost. Empty lines are
    // dropped, so output made of blank lines alone counts as no snapshots.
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

  // Null when the sandbox could not be set up. The fixture only borrows the pointer and does not
  // delete it.
  LibvirtSandbox* box_ = nullptr;
  TempDir images_, locks_;
  std::string image_;
  std::vector<std::string> made_;
};

// Lists hidden files too, so leftover temporary files show up in the comparisons. A directory that
// cannot be opened gives an empty list. Sorting is needed because directory_iterator promises no
// order, and it puts timestamp-named runs oldest first, which makes back() the latest.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The built program started in the background, its output in a file.
struct Background {
  pid_t pid = -1;
  std::string log;
  // Gives a signal death the number a shell would: SIGTERM is 15, so the result is 143. A program
  // that catches the signal and exits with 143 itself looks the same. The call reaps the child, so
  // it is meant to be made once per process.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

Background start_cli(const testing::Cli& cli, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& extra, const std::string& log) {
  // This is the child's complete environment; nothing is inherited from the test process. Both
  // URLs point at the local machine, so the program does not reach a real release server.
  std::vector<std::string> env_text{"HOME=" + cli.home(), "ZELVORN_RELEASE_FEED_URL=http://127.0.0.1:9/releases",
                                    "ZELVORN_DOWNLOAD_URL=http://127.0.0.1:9/get"};
  for (const auto& [k, v] : extra) env_text.push_back(k + "=" + v);
  std::vector<std::string> argv_text{ZELVORN_EXE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The pointers refer to the buffers of argv_text and env_text, so both vectors must be complete
  // before this point: a later push_back could move the strings. Everything is also built before
  // the fork, which leaves the child only plain system calls to make.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  Background bg;
  bg.log = log;
  bg.pid = ::fork();
  if (bg.pid == 0) {
    // Standard output and standard error share one descriptor and so one file offset, which keeps
    // their text in the order written. If execve fails, _exit ends the child with 127 without
    // running the test program's exit handlers or the remaining tests.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return bg;
}

// Waits (bounded) until `ready` holds.
bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // The steady clock keeps the limit right when the system time is changed. The condition is
  // polled about every 5 ms, so a state that callers wait for has to last clearly longer than that
  // to be seen.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool has_entry_ending(const std::string& dir, const std::string& suffix) {
  std::error_code ec;
  // The search is recursive because the files waited for lie at different depths: a disk's .tmp is
  // inside a run's guest folder, while .tar.gz.part belongs to a whole run.
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.path().filename().string().ends_with(suffix)) return true;
  }
  return false;
}

TEST_F(RealLibvirtBackup, RunningGuestIsCopiedOnItsSnapshotAndMergedBack) {
  const std::string disk = make_domain("b-run", "0b000000-0000-4000-8000-000000000001", true);
  // This call points image_ at b-off's image, yet the comparison below uses it for b-run's copy.
  // It holds because both names have five characters and make_domain uses one factor, so the two
  // images have equal content. A name of another length would break the comparison.
  const std::string stopped_disk = make_domain("b-off", "0b000000-0000-4000-8000-000000000002", false);
  ASSERT_TRUE(stand::is_active_domain("b-run"));
  TempDir backups;
  auto log = std::make_shared<RecordingLogger>();
  LocalQcowBackuper driver({.backup_dir = backups.path(), .min_free_disk_space_gb = 0, .logger = log, .ops = ops()});
  // The test calls backup_domains directly, so it makes the run's folder itself, with a name in
  // the timestamp form.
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
  // The list was sorted by bytes, so the expected names must stand in that order too. The overlay
  // file belongs to the copy of a running guest; the stopped guest further down must have none.
  EXPECT_EQ(files, (std::vector<std::string>{stem + ".backup_snap", name, "domain.xml"}));
  // Back on its own disk, the overlay and the snapshot's metadata gone.
  EXPECT_EQ(stand::get_domain_disks("b-run").at(0), disk);
  EXPECT_FALSE(fs::exists(driver.snapshot_path(disk)));
  EXPECT_TRUE(snapshots("b-run").empty());
  EXPECT_TRUE(stand::is_active_domain("b-run"));
  // The copy holds the image's content; the XML is the domain's.
  auto compare = run_program({"/usr/bin/qemu-img", "compare", "-f", "qcow2", "-F", "qcow2", image_, run + "/b-run/" + name});
  // qemu-img compare looks at the content a guest would see, not at the bytes of the qcow2 files,
  // and returns 0 when they match. Without -s it also accepts a disk larger than the 1 MiB image,
  // as long as the rest reads as zeros.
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
  // Keeps the real operation in its own variable, which the lambda then copies. Calling
  // slow.create_snapshot from inside the replacement would call the replacement itself again.
  auto snapshot = slow.create_snapshot;
  slow.create_snapshot = [snapshot](const std::string& domain, const std::string& snap,
                                    const std::vector<SnapshotDisk>& disks, bool quiesce) {
    snapshot(domain, snap, disks, quiesce);
    // The pause begins after the real snapshot exists, so the guest is already on its overlay.
    // Thirty seconds leaves room for many 200 ms polls, and the stop arrives before any merge
    // could have begun.
    std::this_thread::sleep_for(std::chrono::seconds(30));  // the child is stopped meanwhile
  };
  const std::string overlay = fs::path(disk).replace_extension(".backup_snap").string();
  LocalQcowBackuper driver({.backup_dir = backups.path(),
                            .min_free_disk_space_gb = 10,
                            .logger = log,
                            .ops = slow,
                            // Space runs out once the guest is on its snapshot.
                            .free_space = [&](const std::string&) -> std::uint64_t {
                              // Before the overlay exists there are 20 GiB, above the limit of 10,
                              // so the backup may start. Once it exists there are 3 GiB, below the
                              // limit, which also gives the "3 GB" in the expected message.
                              return fs::exists(overlay) ? std::uint64_t{3} << 30 : std::uint64_t{20} << 30;
                            },
                            .poll_interval = std::chrono::milliseconds(200),
                            .terminate_grace = std::chrono::milliseconds(2000)});
  driver.backup({"b-low"});
  EXPECT_TRUE(log->has("W Terminating backup process")) << ::testing::PrintToString(log->lines);
  EXPECT_TRUE(log->has("E Backup process stopped due to low disk space (3 GB)"));
  // The half-made run folder must be gone as well, not just the overlay.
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
  // One unknown name rejects the whole command, even though b-cmd exists. The later check for
  // exactly one run in the same directory also shows that this attempt left nothing behind.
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
  // The exact listing fixes the archive's layout: the guest's files carry .encrypted, while
  // manifest.json sits at the top and stays readable. That is why the summary below counts 2
  // files, the disk and the XML.
  EXPECT_EQ(listing.out, "b-cmd/\nb-cmd/" + name + ".encrypted\nb-cmd/domain.xml.encrypted\nmanifest.json\n");

  // The archive verifies against its manifest, with and without the keys.
  r = cli.run({"backup-verify", backups.file(runs[0])}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(backups.file(runs[0]) + "/b-cmd/" + name + ".encrypted: OK"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 files checked in 1 run: all match their manifests"), std::string::npos) << r.out;
  // Only PATH is passed this time. A verify that had to decrypt the files first would fail here.
  r = cli.run({"backup-verify", backups.file(runs[0])}, {.env = {{"PATH", box_->path_env()}}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // Unpacked and decrypted, the disk is the image again.
  fs::create_directory(backups.file("x"));
  ASSERT_EQ(run_program({"/usr/bin/tar", "-xzf", backups.file(runs[0]), "-C", backups.file("x")}).status, 0);
  // Decrypts the unpacked folder in place, so the disk is then found under its name without
  // .encrypted.
  r = cli.run({"backup-decrypt", backups.file("x")}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  auto compare = run_program({"/usr/bin/qemu-img", "compare", image_, backups.file("x/b-cmd/" + name)});
  EXPECT_EQ(compare.status, 0) << compare.out;
}

TEST_F(RealLibvirtBackup, StandGuestIsBackedUpRunAfterRun) {
  const auto disks = make_stand_guest("b-twice", "0b000000-0000-4000-8000-000000000011");
  ASSERT_EQ(disks.size(), 3u);
  ASSERT_TRUE(disks[2].ends_with("-config.iso")) << disks[2];
  TempDir backups;
  testing::Cli cli;
  testing::RunOptions options;
  options.env = cli_env();
  // The second pass shows that the first left the guest in a state that can be snapshotted again.
  // Checking the number of entries after each pass also catches a stray file beside the runs.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto r = cli.run({"backup", "--oneshot", "-n", "b-twice", "-d", backups.path(), "-s", "0"}, options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Backup of b-twice done with status success"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The guest agent of domain b-twice does not answer"), std::string::npos) << r.out;
    expect_on_own_disks("b-twice", disks);
    ASSERT_EQ(entries(backups.path()).size(), static_cast<size_t>(run));
  }
  // Each run holds the XML, every disk file and the root disk's overlay.
  const std::string last = backups.file(entries(backups.path()).back() + "/b-twice");
  std::vector<std::string> expected{"domain.xml"};
  for (const auto& d : disks) expected.push_back(fs::path(d).filename().string());
  // Only the root disk's overlay is expected; an overlay file for the data disk or the CD-ROM
  // would make the lists differ.
  expected.push_back(fs::path(disks[0]).stem().string() + ".backup_snap");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(last), expected);
  for (const auto& d : disks) {
    const std::string copy = last + "/" + fs::path(d).filename().string();
    // The ISO is compared byte by byte, the qcow2 disks by guest content. -U lets qemu-img open an
    // image that the running guest has locked.
    auto compare = d.ends_with(".iso") ? run_program({"/usr/bin/cmp", d, copy})
                                       : run_program({"/usr/bin/qemu-img", "compare", "-U", d, copy});
    EXPECT_EQ(compare.status, 0) << d << compare.out << compare.err;
  }
}

TEST_F(RealLibvirtBackup, SigtermDuringCopyAndCompressionThenTheNextRunWorks) {
  // With 192 MiB on the data disk, the copy and the compression should last long enough for the
  // polling to catch their temporary files.
  const auto disks = make_stand_guest("b-term", "0b000000-0000-4000-8000-000000000012", 192);
  TempDir backups, logs;
  testing::Cli cli;
  const std::vector<std::string> args{"backup", "--oneshot", "-n", "b-term", "-d", backups.path(), "-s", "0", "-c"};
  struct Stage {
    const char* name;
    std::string suffix;  // the temporary file whose appearance marks the stage
  } stages[] = {{"copy", fs::path(disks[1]).filename().string() + ".tmp"}, {"compression", ".tar.gz.part"}};
  // Each stage starts a fresh process on the same guest and directory, so the second stage also
  // depends on a proper clean-up after the first. The compression stage has to get through the
  // whole copy before its file appears, all within the 60 seconds of wait_until.
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    auto bg = start_cli(cli, args, cli_env(), logs.file(std::string(stage.name) + ".log"));
    ASSERT_TRUE(wait_until([&] { return has_entry_ending(backups.path(), stage.suffix); }))
        << testing::read_file(bg.log);
    ::kill(bg.pid, SIGTERM);
    EXPECT_EQ(bg.wait(), 143) << testing::read_file(bg.log);
    const std::string out = testing::read_file(bg.log);
    EXPECT_NE(out.find("Error: Backup interrupted by SIGTERM"), std::string::npos) << out;
    EXPECT_EQ(entries(backups.path()), std::vector<std::string>{}) << "no run, no temporary file";
    expect_on_own_disks("b-term", disks);
  }
  auto r = cli.run(args, {.env = cli_env(), .timeout_seconds = 300});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto runs = entries(backups.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].ends_with(".tar.gz")) << runs[0];
  // gzip -t reads the whole stream and checks its checksum, so an archive that was cut short would
  // fail.
  EXPECT_EQ(run_program({"/usr/bin/gzip", "-t", backups.file(runs[0])}).status, 0);
  expect_on_own_disks("b-term", disks);
}

TEST_F(RealLibvirtBackup, FullBackupFileSystemDuringTheCopy) {
  const auto disks = make_stand_guest("b-full", "0b000000-0000-4000-8000-000000000013", 4);
  TempDir backups;
  testing::Cli cli;
  // A 3 MiB file system of the run's own mount namespace: the root disk
  // fits, the data disk does not.
  const std::string script =
      "mount -t tmpfs -o size=3m tmpfs \"$1\" && \"$2\" backup --oneshot -n b-full -d \"$1\" -s 0; "
      "echo \"status=$?\"; echo \"left=$(ls -A \"$1\")\"";
  auto env = cli_env();
  // run_program is called directly here instead of cli.run, so the test adds the home directory
  // and the local feed URL itself, as start_cli does.
  env["HOME"] = cli.home();
  env["ZELVORN_RELEASE_FEED_URL"] = "http://127.0.0.1:9/releases";
  // In the script "$1" is the backup directory and "$2" the program; the extra "sh" fills "$0".
  // The private mount namespace ends with the shell and takes the tmpfs with it, so the later run
  // on the same path writes to the ordinary directory.
  auto r = run_program({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                        backups.path(), ZELVORN_EXE},
                       {.env = env, .timeout_seconds = 120});
  EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("No domain was backed up"), std::string::npos) << r.out;
  // A run that wrote nothing is no success.
  EXPECT_NE(r.out.find("Error: The backup run did not complete\nstatus=1\n"), std::string::npos) << r.out;
  // ls -A lists hidden files too, so an empty value after left= rules out hidden temporary files
  // as well.
  EXPECT_NE(r.out.find("\nleft=\n"), std::string::npos) << "no run and no temporary file left:\n" << r.out;
  expect_on_own_disks("b-full", disks);
  // With room, the next run works.
  r = cli.run({"backup", "--oneshot", "-n", "b-full", "-d", backups.path(), "-s", "0"}, {.env = cli_env()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Backup of b-full done with status success"), std::string::npos) << r.out;
  expect_on_own_disks("b-full", disks);
}

TEST_F(RealLibvirtBackup, RestoreFromAnEncryptedArchive) {
  const auto disks = make_stand_guest("b-rest", "0b000000-0000-4000-8000-000000000014", 2);
  TempDir backups, originals;
  testing::Cli cli;
  auto r = cli.run({"backup", "--oneshot", "-n", "b-rest", "-d", backups.path(), "-s", "0", "-c", "-e"},
                   {.env = cli_env()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto runs = entries(backups.path());
  ASSERT_EQ(runs.size(), 1u);
  const std::string archive = backups.file(runs[0]);
  // The guest as it was, then gone with its disks.
  for (const auto& d : disks) fs::copy_file(d, originals.file(fs::path(d).filename().string()));
  stand::destroy_domain("b-rest");
  // Destroying the guest must remove its disk files, the ISO included. Otherwise the comparisons
  // after the restore could pass on files that had never left.
  for (const auto& d : disks) ASSERT_FALSE(fs::exists(d)) << d;

  // The test's images directory is a storage pool of the host: disks may
  // go back there without --target-dir.
  auto pool = box_->virsh({"pool-create-as", "b-rest-images", "dir", "--target", images_.path()});
  ASSERT_EQ(pool.status, 0) << pool.out << pool.err;
  // Without the keys: refused, nothing written.
  auto no_keys = cli_env();
  // Taking away one of the two values is enough to be refused, although the message names both.
  no_keys.erase("VTR_DEV_BACKUP_KEY");
  r = cli.run({"backup-restore", archive}, {.env = no_keys});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("Define environment variables VTR_DEV_BACKUP_KEY and VTR_DEV_BACKUP_IV."), std::string::npos)
      << r.err;
  EXPECT_FALSE(stand::has_domain("b-rest"));

  r = cli.run({"backup-restore", archive}, {.env = cli_env()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Domain b-rest restored from " + archive), std::string::npos) << r.out;
  ASSERT_TRUE(stand::has_domain("b-rest"));
  EXPECT_EQ(stand::get_domain_disks("b-rest"), disks);
  for (const auto& d : disks) {
    const std::string before = originals.file(fs::path(d).filename().string());
    // No -U is needed here: the restored guest has not been started yet, so nothing holds a lock
    // on its disks.
    auto compare = d.ends_with(".iso") ? run_program({"/usr/bin/cmp", before, d})
                                       : run_program({"/usr/bin/qemu-img", "compare", before, d});
    EXPECT_EQ(compare.status, 0) << d << compare.out << compare.err;
  }
  EXPECT_EQ(entries(backups.path()), runs) << "the unpacked copy is gone";
  auto start = box_->virsh({"start", "b-rest"});
  EXPECT_EQ(start.status, 0) << start.out << start.err;

  // Over the existing guest: refused with nothing changed.
  const auto mtime = fs::last_write_time(disks[1]);
  r = cli.run({"backup-restore", archive}, {.env = cli_env()});
  // In these tests status 2 stands for a command rejected up front, such as an unknown domain or
  // missing keys, and status 1 for one that was turned down or failed while working.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Domain b-rest already exists"), std::string::npos) << r.out << r.err;
  // The guest writes nothing to the disk, so a changed time could only come from the restore.
  EXPECT_EQ(fs::last_write_time(disks[1]), mtime);
  EXPECT_TRUE(stand::is_active_domain("b-rest"));
  // With --force it is replaced.
  r = cli.run({"backup-restore", archive, "--force"}, {.env = cli_env()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(stand::get_domain_disks("b-rest"), disks);
  for (const auto& d : disks) EXPECT_FALSE(fs::exists(d + ".tmp")) << d;
}

TEST_F(RealLibvirtBackup, TwoRunsOnOneDomainStartedTogether) {
  const auto disks = make_stand_guest("b-two", "0b000000-0000-4000-8000-000000000015", 192);
  // The two runs write to different directories, so what keeps them apart has to go by the domain
  // and not by the backup directory.
  TempDir first_dir, second_dir, logs;
  testing::Cli cli;
  auto first = start_cli(cli, {"backup", "--oneshot", "-n", "b-two", "-d", first_dir.path(), "-s", "0"}, cli_env(),
                         logs.file("first.log"));
  // The first run is copying: the guest is on its snapshot.
  ASSERT_TRUE(wait_until([&] { return has_entry_ending(first_dir.path(), ".tmp"); }))
      << testing::read_file(first.log);
  // Runs to its end while the first is still copying, which is another reason for the 192 MiB data
  // disk.
  auto second = cli.run({"backup", "--oneshot", "-n", "b-two", "-d", second_dir.path(), "-s", "0"},
                        {.env = cli_env(), .timeout_seconds = 300});
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_NE(second.out.find("Domain b-two skipped: the backup run " + first_dir.path() + "/"), std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("No domain was backed up"), std::string::npos) << second.out;
  // The second run finds the guest on an overlay that belongs to a live run and must leave it
  // alone. Merging it would pull the snapshot away in the middle of the first run's copy.
  EXPECT_EQ(second.out.find("merged back"), std::string::npos) << second.out;
  EXPECT_EQ(entries(second_dir.path()), std::vector<std::string>{});

  ASSERT_EQ(first.wait(), 0) << testing::read_file(first.log);
  const std::string out = testing::read_file(first.log);
  EXPECT_EQ(out.find("Failed to merge"), std::string::npos) << out;
  EXPECT_EQ(out.find("merged back"), std::string::npos) << out;
  expect_on_own_disks("b-two", disks);
  const auto runs = entries(first_dir.path());
  ASSERT_EQ(runs.size(), 1u);
  const std::string copy = first_dir.file(runs[0] + "/b-two");
  // The guest runs no OS and writes nothing: its disks at the snapshot are
  // its disks now. The overlay copy is there.
  for (const auto& d : disks) {
    const std::string c = copy + "/" + fs::path(d).filename().string();
    auto compare = d.ends_with(".iso") ? run_program({"/usr/bin/cmp", d, c})
                                       : run_program({"/usr/bin/qemu-img", "compare", "-U", d, c});
    EXPECT_EQ(compare.status, 0) << d << compare.out << compare.err;
  }
  EXPECT_TRUE(fs::exists(copy + "/" + fs::path(disks[0]).stem().string() + ".backup_snap"));
  auto verify = cli.run({"backup-verify", first_dir.file(runs[0])}, {.env = cli_env()});
  EXPECT_EQ(verify.status, 0) << verify.out;

  // A SIGTERM while the restore copies: no temporary file stays, nothing is
  // defined or replaced.
  TempDir term_target;
  // Taken before the restore starts. Comparing the full XML afterwards shows that the existing
  // guest was neither redefined nor moved to disks in the target directory.
  const std::string guest_xml = box_->virsh({"dumpxml", "b-two"}).out;
  // --force is needed because b-two still exists; without it the restore would be refused before
  // it copied anything, and no .tmp file would appear.
  auto restoring = start_cli(cli, {"backup-restore", first_dir.file(runs[0]), "--target-dir", term_target.path(),
                                   "--force"},
                             cli_env(), logs.file("restore.log"));
  ASSERT_TRUE(wait_until([&] { return has_entry_ending(term_target.path(), ".tmp"); }))
      << testing::read_file(restoring.log);
  ::kill(restoring.pid, SIGTERM);
  EXPECT_EQ(restoring.wait(), 143) << testing::read_file(restoring.log);
  EXPECT_NE(testing::read_file(restoring.log).find("Error: Restore interrupted by SIGTERM: nothing was restored"),
            std::string::npos)
      << testing::read_file(restoring.log);
  EXPECT_EQ(entries(term_target.path()), std::vector<std::string>{});
  EXPECT_FALSE(has_entry_ending(first_dir.path(), ".tmp"));
  EXPECT_EQ(box_->virsh({"dumpxml", "b-two"}).out, guest_xml);

  // A damaged copy in the run: verify names it, status 1; restore refuses.
  const std::string data_copy = copy + "/" + fs::path(disks[1]).filename().string();
  {
    std::string content = testing::read_file(data_copy);
    // Flips a single bit in the middle of the file; a byte of 0x5a would become 0x4a. The size
    // stays the same, so only a check of the content can notice the damage.
    content[content.size() / 2] = static_cast<char>(content[content.size() / 2] ^ 0x10);
    write_file(data_copy, content);
  }
  verify = cli.run({"backup-verify", first_dir.file(runs[0])}, {.env = cli_env()});
  EXPECT_EQ(verify.status, 1) << verify.out;
  EXPECT_NE(verify.out.find(data_copy + ": content differs (SHA-256 mismatch)"), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find("1 do not match"), std::string::npos) << verify.out;
  TempDir target;
  auto restore = cli.run({"backup-restore", first_dir.file(runs[0]), "--target-dir", target.path(), "--force"},
                         {.env = cli_env()});
  EXPECT_EQ(restore.status, 1) << restore.out << restore.err;
  EXPECT_NE(restore.out.find("does not match the run's manifest"), std::string::npos) << restore.out;
  // The mismatch has to be found before anything reaches the target directory. --force permits
  // replacing the guest but does not override the manifest, so the guest keeps its own disks.
  EXPECT_TRUE(fs::is_empty(target.path()));
  expect_on_own_disks("b-two", disks);
}

}  // namespace
}  // namespace zelvorn::backup
