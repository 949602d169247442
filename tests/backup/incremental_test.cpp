// Incremental runs against a real libvirt daemon (a throw-away one in private
// namespaces): a running guest with a qcow2 root disk, a qcow2 data disk and
// a CD-ROM is backed up run after run; between runs the test writes into its
// disks through QEMU itself, which the dirty bitmaps see. Every restored run
// must equal the disks as they were right after that run.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "backup/format.hpp"
#include "backup/incremental.hpp"
#include "backup/manifest.hpp"
#include "backup/restore.hpp"
#include "backup/virsh.hpp"
#include "cli/errors.hpp"
#include "cli/signals.hpp"
#include "cli/utils.hpp"
#include "recording_logger.hpp"
#include "stand/libvirt.hpp"
#include "support/libvirt_sandbox.hpp"

namespace zelvorn::backup {
namespace {

namespace fs = std::filesystem;
using testing::LibvirtSandbox;
using testing::run_program;
using testing::TempDir;

// The order counts: QEMU's device aliases follow it, so vda is virtio-disk0 and vdb virtio-disk1
// in guest_write. The CD-ROM is left out because the tests never write to it.
const std::vector<std::string> DEVICES{"vda", "vdb"};

// make_guest has to come first in a test: it sets name_ and iso_, and the other helpers act on
// whatever guest these name. A test then alternates guest_write, a backup and keep_disks, and
// hands the kept copies to expect_restores_to at the end.
class RealLibvirtIncremental : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELVORN_LIBVIRT_SANDBOX_OR_SKIP(box);
    box_ = box;
  }
  void TearDown() override {
    // gtest runs TearDown after a skipped SetUp too, and box_ is then still null.
    if (!box_) return;
    for (const auto& name : made_) {
      // The guest is stopped before it is undefined, as undefining a running one would only make
      // it transient. libvirt refuses to undefine a domain that still has checkpoints unless their
      // metadata goes with it. The results are ignored, since a test may have shut the guest off
      // itself.
      box_->virsh({"destroy", name});
      box_->virsh({"undefine", name, "--checkpoints-metadata"});
    }
  }

  std::string disk_path(const std::string& device) const { return images_.file(name_ + "-" + device + ".qcow2"); }

  // A running guest: vda and vdb qcow2 disks of 64 MiB with known bytes
  // at their start, a read-only CD-ROM on sda.
  void make_guest(const std::string& name, const std::string& size = "64M") {
    name_ = name;
    for (const auto& dev : DEVICES) {
      ASSERT_EQ(run_program({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", disk_path(dev), size}).status, 0);
      // Different patterns on the two disks make a restore that swaps them fail the comparison.
      const std::string pattern = dev == "vda" ? "0x11" : "0x22";
      ASSERT_EQ(run_program({"/usr/bin/qemu-io", "-f", "qcow2", "-c", "write -P " + pattern + " 0 6M", disk_path(dev)})
                    .status,
                0);
    }
    testing::write_file(images_.file(name + "-cd/meta-data"), "instance-id: " + name + "\n");
    iso_ = images_.file(name + "-config.iso");
    ASSERT_EQ(run_program({"/usr/bin/genisoimage", "-quiet", "-V", "cidata", "-o", iso_, images_.file(name + "-cd")})
                  .status,
              0);
    // The type 'qemu' means plain emulation, so the guest starts on hosts without KVM.
    std::string xml = "<domain type='qemu'><name>" + name +
                      "</name><memory unit='MiB'>64</memory><vcpu>1</vcpu><os><type arch='x86_64'>hvm</type></os>"
                      "<features><acpi/></features><devices>";
    for (const auto& dev : DEVICES) {
      xml += "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" + disk_path(dev) +
             "'/><target dev='" + dev + "' bus='virtio'/></disk>";
    }
    xml += "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/><source file='" + iso_ +
           "'/><target dev='sda' bus='sata'/><readonly/></disk></devices></domain>";
    testing::write_file(images_.file(name + ".xml"), xml);
    auto r = box_->virsh({"define", images_.file(name + ".xml")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Noted between define and start, so that TearDown also undefines a guest that failed to
    // start.
    made_.push_back(name);
    r = box_->virsh({"start", name});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // Writes `length` bytes of `pattern` at `offset` into a disk of the
  // running guest, through QEMU (virtio-disk0 is vda, virtio-disk1 vdb, …).
  void guest_write(const std::string& alias, const std::string& pattern, const std::string& offset,
                   const std::string& length) {
    // For example, ("virtio-disk0", "0xab", "8M", "4M") becomes `write -P 0xab 8M 4M`: 4 MiB of
    // the byte 0xab from 8 MiB on.
    guest_write_command(alias, "write -P " + pattern + " " + offset + " " + length);
  }
  // Needs a running guest, because the command goes through the monitor of its QEMU. Writing to
  // the image file from outside would bypass the dirty bitmaps, and the next incremental run would
  // miss the change.
  void guest_write_command(const std::string& alias, const std::string& command) {
    auto r = box_->virsh({"qemu-monitor-command", name_, "--hmp",
                          "qemu-io -d /machine/peripheral/" + alias + "/virtio-backend \"" + command + "\""}, 120);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // The guest's disks as they are now, for comparing a restore with. QEMU
  // keeps qcow2 tables in memory: a flush first puts them in the file.
  std::map<std::string, std::string> keep_disks(const std::string& tag) {
    std::map<std::string, std::string> copies;
    for (const auto& [dev, path] : current_disks()) {
      // A guest that is shut off has no monitor to take the flush, and its QEMU has already closed
      // the image files.
      if (box_->virsh({"domstate", name_}).out.find("running") != std::string::npos) {
        // The index comes from the last letter of the device: vdc gives 'c' - 'a' = 2, so
        // virtio-disk2.
        guest_write_command(fmt::format("virtio-disk{}", dev.back() - 'a'), "flush");
      }
      const std::string copy = saved_.file(tag + "-" + dev + ".qcow2");
      // -U lets qemu-img read an image that the running QEMU holds locked. Converting gives a copy
      // of its own, which later guest writes do not reach.
      auto r = run_program({"/usr/bin/qemu-img", "convert", "-U", "-O", "qcow2", path, copy});
      // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
      EXPECT_EQ(r.status, 0) << r.err;
      copies[dev] = copy;
    }
    return copies;
  }

  // Asks libvirt each time instead of using the paths make_guest chose, so a disk attached later
  // shows up and a changed source would be noticed. The CD-ROM and drives without a source are
  // left out.
  std::map<std::string, std::string> current_disks() {
    std::map<std::string, std::string> disks;
    for (const auto& d : parse_domain_disks(box_->virsh({"dumpxml", name_}).out)) {
      if (d.kind == "disk" && !d.source.empty()) disks[d.device] = d.source;
    }
    return disks;
  }

  // Runs the command line program as a process of its own, so a test sees its exit status and
  // printed warnings as a user would. The tests of rotation and signals drive IncrementalBackuper
  // directly instead.
  testing::Result backup(const std::string& dir, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"backup", "--oneshot", "--incremental", "-n", name_, "-d", dir, "-s", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli_.run(args, {.env = env(), .timeout_seconds = 240});
  }

  static std::string lock_dir() {
    const char* dir = std::getenv("ZELVORN_BACKUP_LOCK_DIR");  // set for this process by lock_dir.cpp
    // Building a string from a null pointer is undefined, hence the empty string when the variable
    // is not set.
    return dir ? dir : "";
  }

  std::map<std::string, std::string> env() const {
    return {{"PATH", box_->path_env()},
            {"VTR_DEV_BACKUP_KEY", "abcdef"},
            {"VTR_DEV_BACKUP_IV", "0123456789abcdef"},
            {"ZELVORN_DOMAIN_TYPE", "qemu"},
            // The runs take their domain locks where this process does (a
            // directory of its own), never in the host's: suites running side
            // by side name their guests alike.
            {"ZELVORN_BACKUP_LOCK_DIR", lock_dir()}};
  }

  // Sorting by name is sorting by time, because run names are fixed-width timestamps from year to
  // second; back() is therefore the newest run. A directory that cannot be read gives an empty
  // list, not an exception.
  static std::vector<std::string> runs(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (is_complete_run_name(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Needs at least one run in `dir`, as back() of an empty list is undefined. It looks into the
  // run as a directory and passes no keys, so it does not serve the test with encrypted archives.
  ChainLink newest_link(const std::string& dir) {
    auto link = read_chain_link(dir + "/" + runs(dir).back() + "/" + name_, std::nullopt);
    EXPECT_TRUE(link.has_value());
    return link.value_or(ChainLink{});
  }

  std::vector<std::string> checkpoints() {
    std::vector<std::string> names;
    std::istringstream in(box_->virsh({"checkpoint-list", name_, "--name"}).out);
    for (std::string line; std::getline(in, line);) {
      // virsh ends the list with an empty line, which is no checkpoint.
      if (!line.empty()) names.push_back(line);
    }
    return names;
  }

  // Restores a run's disks into a fresh directory (the domain is not
  // defined again) and compares each with the disks kept after that run.
  void expect_restores_to(const std::string& run, const std::map<std::string, std::string>& expected,
                          bool keys = false) {
    SCOPED_TRACE("restore of " + run);
    TempDir target;
    RestoreOptions options;
    options.path = run;
    options.target_dir = target.path();
    if (keys) options.decryption = EncryptionCreds::from_values("abcdef", "0123456789abcdef");
    VirtOps ops;
    // With no domains listed and a define that does nothing, the restore only writes files and
    // leaves the sandbox's guest alone.
    ops.list_domains = [](const std::string&) { return std::vector<std::string>{}; };
    ops.define_domain = [](const std::string&) {};
    ::testing::internal::CaptureStdout();
    // The capture has to end on both ways out: gtest aborts when a second capture starts while one
    // is still open.
    try {
      restore_run(options, ops);
    } catch (const std::exception& e) {
      ::testing::internal::GetCapturedStdout();
      FAIL() << e.what();
    }
    ::testing::internal::GetCapturedStdout();
    for (const auto& [dev, copy] : expected) {
      // A restored disk keeps the file name of the guest's disk. at() throws if an expected device
      // is no longer attached, so the guest must still have all of the kept disks.
      const std::string restored = target.file(fs::path(current_disks().at(dev)).filename().string());
      // qemu-img compare looks at the content a guest would see, so a different cluster layout in
      // the restored file does not count. The raw CD-ROM image below has no such layers and is
      // compared byte for byte.
      auto r = run_program({"/usr/bin/qemu-img", "compare", copy, restored});
      EXPECT_EQ(r.status, 0) << dev << ": " << r.out << r.err;
    }
    EXPECT_EQ(run_program({"/usr/bin/cmp", iso_, target.file(fs::path(iso_).filename().string())}).status, 0);
  }

  LibvirtSandbox* box_ = nullptr;
  // images_ holds the files the guest runs on, saved_ the copies from keep_disks; kept apart, no
  // copy can be taken for a live disk.
  TempDir images_, saved_;
  testing::Cli cli_;
  std::string name_, iso_;
  std::vector<std::string> made_;
};

// Gives one word per disk in the link's own order, each followed by a blank: "vda=incremental
// vdb=full sda=full ". Expected strings need the blank at the end.
std::string modes(const ChainLink& link) {
  std::string out;
  for (const auto& d : link.disks) out += d.device + "=" + (d.incremental ? "incremental " : "full ");
  return out;
}

// The size on disk now, not the one the link recorded. A device the link does not have gives 0,
// which passes an upper limit but fails a lower one.
std::uint64_t stored(const std::string& dir, const ChainLink& link, const std::string& device) {
  const ChainDisk* d = link.disk(device);
  return d ? fs::file_size(dir + "/" + link.run + "/" + link.domain + "/" + d->file) : 0;
}

TEST_F(RealLibvirtIncremental, ChainOfRunsCopiesWhatChangedAndRestoresEveryRun) {
  make_guest("inc-chain");
  TempDir backups;
  auto r = backup(backups.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ChainLink first = newest_link(backups.path());
  // With no earlier run there is nothing to build on, so each disk is copied whole. The CD-ROM
  // stays full in later runs too.
  EXPECT_EQ(modes(first), "vda=full vdb=full sda=full ");
  EXPECT_EQ(checkpoints(), std::vector<std::string>{first.checkpoint});
  const auto after1 = keep_disks("1");

  guest_write("virtio-disk0", "0xab", "8M", "4M");
  guest_write("virtio-disk1", "0xcd", "1M", "2M");
  r = backup(backups.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("a new chain starts"), std::string::npos) << r.out;
  ChainLink second = newest_link(backups.path());
  EXPECT_EQ(modes(second), "vda=incremental vdb=incremental sda=full ");
  EXPECT_EQ(second.disk("vda")->parent_run, first.run);
  EXPECT_EQ(second.disk("vda")->parent_checkpoint, first.checkpoint);
  EXPECT_EQ(second.disk("vda")->file, "inc-chain-vda.qcow2.incremental");
  // About what was written: the written clusters and qcow2's tables.
  EXPECT_GE(stored(backups.path(), second, "vda"), 4u << 20);
  // 4 MiB were written to vda, and the limit of 5 MiB leaves 1 MiB for qcow2's tables; a full copy
  // would also hold the first 6 MiB and fail. For vdb the bounds are 2 and 3 MiB.
  EXPECT_LE(stored(backups.path(), second, "vda"), 5u << 20);
  EXPECT_GE(stored(backups.path(), second, "vdb"), 2u << 20);
  EXPECT_LE(stored(backups.path(), second, "vdb"), 3u << 20);
  const auto after2 = keep_disks("2");

  // Only vda changes before the third run. vdb still gets an incremental file, holding little more
  // than tables, so its chain has no gap.
  guest_write("virtio-disk0", "0xef", "20M", "1M");
  r = backup(backups.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ChainLink third = newest_link(backups.path());
  EXPECT_EQ(modes(third), "vda=incremental vdb=incremental sda=full ");
  EXPECT_EQ(third.disk("vdb")->parent_run, second.run);
  // The depth counts the steps back to the full copy: 0 in the first run, 1 in the second, 2 here.
  EXPECT_EQ(third.disk("vdb")->depth, 2);
  EXPECT_LE(stored(backups.path(), third, "vda"), 2u << 20);
  EXPECT_LE(stored(backups.path(), third, "vdb"), 1u << 20);
  const auto after3 = keep_disks("3");
  EXPECT_EQ(checkpoints().size(), 3u);
  // The guest's own disks never changed role.
  EXPECT_EQ(current_disks(), (std::map<std::string, std::string>{{"vda", disk_path("vda")}, {"vdb", disk_path("vdb")}}));

  // The manifest names each incremental file's parent run and checkpoint.
  const auto manifest = Manifest::load(backups.file(third.run));
  ASSERT_TRUE(manifest.has_value());
  // Manifest entries are named relative to the run directory, as domain/file.
  const ManifestEntry* entry = manifest->find("inc-chain/inc-chain-vdb.qcow2.incremental");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->kind, "incremental");
  EXPECT_EQ(entry->parent, second.run);
  EXPECT_EQ(entry->checkpoint, second.checkpoint);

  // The oldest run is restored as well: later runs must not have altered the files it rests on.
  expect_restores_to(backups.file(first.run), after1);
  expect_restores_to(backups.file(second.run), after2);
  expect_restores_to(backups.file(third.run), after3);
  // The backup files themselves are untouched by a restore.
  EXPECT_EQ(stored(backups.path(), third, "vda"), third.disk("vda")->bytes);

  // backup-verify checks the whole chain of a run.
  r = cli_.run({"backup-verify", backups.file(third.run)}, {.env = env()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The third run was asked for, but its disks rest on the second and the first, so files from all
  // three are checked.
  EXPECT_NE(r.out.find("in 3 runs: all match"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(first.run + "/inc-chain/inc-chain-vda.qcow2: OK"), std::string::npos) << r.out;
  // A byte flipped in the full copy at the chain's start: the verify and
  // the restore of the newest run both name it, nothing is restored.
  const std::string base = backups.file(first.run + "/inc-chain/inc-chain-vda.qcow2");
  {
    // Opening for reading and writing keeps the rest of the file, where opening for writing alone
    // would empty it. The size stays the same, so only a check of the content can find the damage.
    std::fstream f(base, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(base) / 2));
    f.put('\x42');
  }
  r = cli_.run({"backup-verify", backups.file(third.run)}, {.env = env()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(first.run + "/inc-chain/inc-chain-vda.qcow2: "), std::string::npos) << r.out;
  TempDir target;
  RestoreOptions options;
  options.path = backups.file(third.run);
  options.target_dir = target.path();
  VirtOps ops;
  ops.list_domains = [](const std::string&) { return std::vector<std::string>{}; };
  // The damage has to be found before anything is defined, and the empty target below shows that
  // no file was written either.
  ops.define_domain = [](const std::string&) { ADD_FAILURE() << "nothing may be defined"; };
  ::testing::internal::CaptureStdout();
  try {
    restore_run(options, ops);
    ADD_FAILURE() << "a damaged chain was restored";
  } catch (const ZelvornException& e) {
    // The message must name the run that holds the damaged file, which is the first one, not the
    // third that was asked for.
    EXPECT_NE(std::string(e.what()).find("inc-chain/inc-chain-vda.qcow2 of the run " + first.run), std::string::npos)
        << e.what();
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::is_empty(target.path()));
}

TEST_F(RealLibvirtIncremental, EncryptedArchivesFormAChainToo) {
  make_guest("inc-enc");
  TempDir backups;
  auto r = backup(backups.path(), {"-c", "-e"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Only vdb changes, yet the restore at the end compares both disks.
  guest_write("virtio-disk1", "0x77", "30M", "3M");
  r = backup(backups.path(), {"-c", "-e"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto after = keep_disks("2");
  const auto names = runs(backups.path());
  ASSERT_EQ(names.size(), 2u);
  ASSERT_TRUE(names[1].ends_with(".tar.gz")) << names[1];
  auto listing = run_program({"/usr/bin/tar", "-tzf", backups.file(names[1])});
  EXPECT_NE(listing.out.find("inc-enc/inc-enc-vdb.qcow2.incremental.encrypted"), std::string::npos) << listing.out;
  // The chain description is encrypted too, so the restore needs the keys even to learn which run
  // is the parent.
  EXPECT_NE(listing.out.find("inc-enc/chain.json.encrypted"), std::string::npos) << listing.out;
  // The newest archive alone is not enough: the restore also has to open the first one for the
  // full copies.
  expect_restores_to(backups.file(names[1]), after, true);
}

TEST_F(RealLibvirtIncremental, BrokenChainsHealWithAFullCopyAndAWarning) {
  make_guest("inc-heal");
  TempDir backups;
  ASSERT_EQ(backup(backups.path()).status, 0);

  // The cases run in order on one guest and one backup directory, and each starts from what the
  // one before left. Moving or dropping one changes the modes expected of those after it. An empty
  // warning means that no new chain may start.
  struct Case {
    const char* what;
    std::function<void()> breakage;
    std::string warning;
    std::string modes;
  };
  const std::string added = images_.file("inc-heal-vdc.qcow2");
  ASSERT_EQ(run_program({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", added, "32M"}).status, 0);
  std::vector<Case> cases{
      {"checkpoint deleted",
       [&] {
         // --metadata drops only libvirt's record of the checkpoint and leaves the bitmap in the
         // images. Both disks shared that checkpoint, so both are copied whole.
         ASSERT_EQ(box_->virsh({"checkpoint-delete", name_, newest_link(backups.path()).checkpoint, "--metadata"}).status, 0);
       },
       "is missing: copied whole, a new chain starts", "vda=full vdb=full sda=full "},
      {"disk attached",
       [&] {
         // Attached with --config as well as --live, so that vdc is still there after the guest is
         // destroyed and started again two cases later. Only the new disk lacks a parent; the
         // other two carry on.
         auto a = box_->virsh({"attach-disk", name_, added, "vdc", "--driver", "qemu", "--subdriver", "qcow2", "--live",
                               "--config"});
         ASSERT_EQ(a.status, 0) << a.out << a.err;
       },
       "disk vdc: it was added since run", "vda=incremental vdb=incremental vdc=full sda=full "},
      {"parent run removed", [&] { fs::remove_all(backups.file(runs(backups.path()).back())); },
       "of its last checkpoint", "vda=full vdb=full vdc=full sda=full "},
      {"domain shut off", [&] { ASSERT_EQ(box_->virsh({"destroy", name_}).status, 0); },
       "it is not running (incremental copies need a running domain)", "vda=full vdb=full vdc=full sda=full "},
      {"started again", [&] { ASSERT_EQ(box_->virsh({"start", name_}).status, 0); },
       "left no checkpoint (the domain was not running then)", "vda=full vdb=full vdc=full sda=full "},
      {"parent copy damaged",
       [&] {
         // Cutting 512 bytes off leaves vdb's file shorter than its recorded size. The other
         // disks' parent files are whole, so only vdb starts again.
         const ChainLink last = newest_link(backups.path());
         fs::resize_file(backups.file(last.run + "/" + name_ + "/" + last.disk("vdb")->file),
                         last.disk("vdb")->bytes - 512);
       },
       "disk vdb: its copy inc-heal/inc-heal-vdb.qcow2 in run", "vda=incremental vdb=full vdc=incremental sda=full "},
      {"chain goes on", [] {}, "", "vda=incremental vdb=incremental vdc=incremental sda=full "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakage();
    // A guest that is shut off has no QEMU to write through. It is copied whole and leaves no
    // checkpoint, which is why the case after it is full again.
    if (std::string(c.what) != "domain shut off") guest_write("virtio-disk0", "0x3c", "40M", "1M");
    auto r = backup(backups.path());
    // A broken chain is a warning, not a failure: the run must still succeed.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (c.warning.empty()) {
      EXPECT_EQ(r.out.find("a new chain starts"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
    }
    EXPECT_EQ(modes(newest_link(backups.path())), c.modes);
  }
  // The healed chain restores whole, the added disk with it.
  const auto after = keep_disks("last");
  ASSERT_EQ(after.size(), 3u);
  // The disks now have chains of different length. The newest run needs three runs for vda and
  // vdc, full at "started again", but only two for vdb, full since its copy was damaged, so the
  // shortened file is no longer in use.
  expect_restores_to(backups.file(runs(backups.path()).back()), after);
}

// A `sudo` in front of the sandbox's that writes down every command line.
std::string logging_sudo(const TempDir& dir, const std::string& next_bin) {
  const std::string script = dir.file("bin/sudo");
  // "$*" logs the call as one line, while "$@" passes the arguments on with their boundaries
  // intact. The next sudo is called by its full path, as a search through PATH would find this
  // script again. With exec, its exit status becomes the script's.
  testing::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + dir.file("sudo.log") + "'\nexec '" + next_bin +
                                  "/sudo' \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  return dir.file("bin");
}

// A log that does not exist yet means no call was made and gives no lines.
std::vector<std::string> log_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(fs::exists(path) ? testing::read_file(path) : "");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(RealLibvirtIncremental, QueriesShareOneVirshAndEachFailureStaysItsOwn) {
  make_guest("inc-query");
  TempDir wrap;
  const std::string bin = logging_sudo(wrap, box_->bin_dir());
  // virsh_queries runs inside the test process, so the process's own PATH has to lead to the
  // logging script; it is put back before the checks.
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  const auto answers = virsh_queries({{"domstate", name_}, {"dumpxml", name_}, {"list", "--inactive", "--name"}});
  // Read at once, because the queries below append to the same log.
  const auto calls = log_lines(wrap.file("sudo.log"));
  // One failing among them: each is asked again on its own.
  const auto mixed = virsh_queries({{"dumpxml", name_}, {"checkpoint-dumpxml", name_, "nosuch", "--no-domain"}});
  // A name virsh cannot take inside one argument.
  const auto quoted = virsh_queries({{"domstate", name_}, {"domstate", "it's"}});
  ::setenv("PATH", path.c_str(), 1);

  EXPECT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[0].ok && answers[1].ok && answers[2].ok) << answers[0].error << answers[1].error;
  EXPECT_EQ(cli::trim(answers[0].out), "running");
  // Compared with a dumpxml asked for by itself, which shows that the joint output was cut at the
  // right places.
  EXPECT_EQ(answers[1].out, stand::run_sudo({"virsh", "dumpxml", name_}));
  // The guest is running, so the list of inactive domains must not name it.
  EXPECT_EQ(answers[2].out.find(name_), std::string::npos);
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_TRUE(mixed[0].ok);
  // The failing neighbour must not cost the good query its answer.
  EXPECT_EQ(mixed[0].out, answers[1].out);
  EXPECT_FALSE(mixed[1].ok);
  EXPECT_NE(mixed[1].error.find("nosuch"), std::string::npos) << mixed[1].error;
  ASSERT_EQ(quoted.size(), 2u);
  EXPECT_TRUE(quoted[0].ok);
  EXPECT_FALSE(quoted[1].ok);
  EXPECT_NE(quoted[1].error.find("it's"), std::string::npos) << quoted[1].error;
}

TEST_F(RealLibvirtIncremental, AnIncrementalRunAsksLibvirtFewTimes) {
  make_guest("inc-few");
  TempDir backups, wrap;
  // This first run is not logged, so the counts below belong to the incremental run alone.
  ASSERT_EQ(backup(backups.path()).status, 0);
  guest_write("virtio-disk0", "0x41", "2M", "1M");
  const std::string bin = logging_sudo(wrap, box_->bin_dir());
  auto e = env();
  e["PATH"] = bin + ":" + e["PATH"];
  // Written out instead of calling backup(), which takes its environment from env() without the
  // logging script.
  auto r = cli_.run({"backup", "--oneshot", "--incremental", "-n", name_, "-d", backups.path(), "-s", "0"},
                    {.env = e, .timeout_seconds = 240});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(modes(newest_link(backups.path())), "vda=incremental vdb=incremental sda=full ");
  // The domain list of the command line, one look at the domain, the job;
  // and looks at the job while it runs.
  std::vector<std::string> others;
  int xml = 0, begin = 0;
  for (const auto& line : log_lines(wrap.file("sudo.log"))) {
    // Counts command lines, not queries: one line may carry several. "checkpoint-dumpxml" contains
    // "dumpxml" as well, so a separate call for it would also push the count over 1.
    xml += line.find("dumpxml") != std::string::npos;
    begin += line.find("backup-begin") != std::string::npos;
    // How often the job is polled depends on how long it takes, so domjobinfo lines stay out of
    // the limit.
    if (line.find("domjobinfo") == std::string::npos) others.push_back(line);
  }
  EXPECT_EQ(xml, 1);
  EXPECT_EQ(begin, 1);
  EXPECT_LE(others.size(), 3u) << ::testing::PrintToString(others);
}

// The driver itself, for rotation and for a run stopped inside the job.
IncrementalBackuper::Options driver_options(const std::string& dir, std::shared_ptr<RecordingLogger> log,
                                            int full_every) {
  IncrementalBackuper::Options options;
  options.local.backup_dir = dir;
  options.local.min_free_disk_space_gb = 0;
  options.local.logger = std::move(log);
  // A short interval between looks at the job, so the tests do not sit waiting after a small copy
  // has finished.
  options.local.poll_interval = std::chrono::milliseconds(100);
  options.full_every = full_every;
  return options;
}

TEST_F(RealLibvirtIncremental, RotationKeepsChainsWholeAndDropsTheirCheckpoints) {
  make_guest("inc-rot");
  TempDir backups;
  auto log = std::make_shared<RecordingLogger>();
  // With full_every at 2, every second run is a full copy, so four runs make two chains of two.
  IncrementalBackuper driver(driver_options(backups.path(), log, 2));
  for (int i = 0; i < 4; ++i) {
    // Each round writes another byte to another place: 0x50 at 10 MiB up to 0x53 at 13 MiB.
    guest_write("virtio-disk0", "0x5" + std::to_string(i), std::to_string(10 + i) + "M", "1M");
    driver.backup({name_});
    ASSERT_TRUE(driver.last_run_complete()) << ::testing::PrintToString(log->lines);
  }
  // Taken before any rotation, while all four runs are still there to be read.
  const auto index = driver.chain_index();
  const auto names = runs(backups.path());
  ASSERT_EQ(names.size(), 4u);
  // full, incremental, full, incremental
  std::string kinds;
  for (const auto& run : names) kinds += index.at(run).at(name_).disk("vda")->incremental ? "I" : "F";
  EXPECT_EQ(kinds, "FIFI");
  EXPECT_EQ(checkpoints().size(), 4u);

  // Three to keep: the oldest incremental run needs the full one before it.
  driver.rotate(3);
  // Keeping three would drop only names[0], but names[1] is among those three and is incremental
  // to it, so all four stay.
  EXPECT_EQ(runs(backups.path()), names);
  EXPECT_TRUE(log->has("I The backup " + backups.file(names[0]) + " is kept: a newer run depends on it"))
      << ::testing::PrintToString(log->lines);
  // Two: the older chain goes whole, and its checkpoints with it.
  driver.rotate(2);
  // The two runs to keep form a chain of their own, so nothing holds the older pair any more.
  EXPECT_EQ(runs(backups.path()), (std::vector<std::string>{names[2], names[3]}));
  auto left = checkpoints();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{index.at(names[2]).at(name_).checkpoint,
                                            index.at(names[3]).at(name_).checkpoint}));
  // Nothing was written since the last run, so the disks as they are now are what that run must
  // restore to.
  expect_restores_to(backups.file(names[3]), keep_disks("now"));
}

TEST_F(RealLibvirtIncremental, SigtermDuringTheJobAbortsItAndTheChainGoesOnFromTheLastGoodRun) {
  make_guest("inc-term", "1G");
  TempDir backups, marks;
  auto log = std::make_shared<RecordingLogger>();
  {
    IncrementalBackuper first(driver_options(backups.path(), log, 7));
    first.backup({name_});
    ASSERT_TRUE(first.last_run_complete()) << ::testing::PrintToString(log->lines);
  }
  const std::string good = runs(backups.path()).at(0);
  const auto good_checkpoints = checkpoints();
  // The range ends at 64 + 768 = 832 MiB, inside the 1 GiB disk this guest was made with.
  guest_write("virtio-disk1", "0x99", "64M", "768M");

  // The guest's QEMU is stopped the moment the job has started (768 MiB to
  // copy leave ample time for that), so the signal lands while the job is
  // under way; the marker file says so. QEMU goes on once the signal is sent.
  const auto pid_text = testing::read_file(box_->root() + "/run/qemu/" + name_ + ".pid");
  const pid_t qemu = static_cast<pid_t>(std::stol(pid_text));
  // kill() treats 0 and negative numbers as process groups, and 1 is init, so a wrongly read pid
  // file must not get any further.
  ASSERT_GT(qemu, 1);
  auto options = driver_options(backups.path(), log, 7);
  auto begin = options.checkpoints.begin_backup;
  const std::string marker = marks.file("stopped");
  // Wraps the real call: the job is started first and QEMU stopped right after it. The marker is
  // written only when the stop worked, and it is what the killer thread waits for.
  options.checkpoints.begin_backup = [begin, qemu, marker](const std::string& domain, const std::string& b,
                                                           const std::string& c) {
    begin(domain, b, c);
    if (::kill(qemu, SIGSTOP) == 0) testing::write_file(marker, "1");
  };
  IncrementalBackuper driver(std::move(options));
  std::thread killer([&] {
    // The deadline ends the thread even if no job ever starts; otherwise join() would hang the
    // test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(marker)) {
        ::kill(::getpid(), SIGTERM);
        // Half a second for the driver to notice the signal while the job cannot finish. QEMU must
        // then go on, as a stopped one could not answer the request to abort the job.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::kill(qemu, SIGCONT);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  bool interrupted = false;
  try {
    driver.backup({name_});
  } catch (const cli::Interrupted& e) {
    interrupted = true;
    // 143 is 128 + 15, the usual exit status after SIGTERM.
    EXPECT_EQ(e.status(), 143);
  }
  // Destroying a thread that was not joined ends the process, and this one uses local variables by
  // reference.
  killer.join();
  cli::clear_stop_for_testing();  // the signal is this process's own: the next run is a new one
  EXPECT_TRUE(interrupted) << ::testing::PrintToString(log->lines);
  // No job, no new checkpoint, no partial run.
  EXPECT_NE(box_->virsh({"domjobinfo", name_}).out.find("None"), std::string::npos);
  // The checkpoint that was created together with the aborted job has to be gone as well; left
  // behind, it would have no run to belong to.
  EXPECT_EQ(checkpoints(), good_checkpoints);
  EXPECT_EQ(runs(backups.path()), std::vector<std::string>{good});
  for (const auto& e : fs::directory_iterator(backups.path())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
  }

  // The next run continues the chain from the last good checkpoint.
  IncrementalBackuper next(driver_options(backups.path(), log, 7));
  next.backup({name_});
  ASSERT_TRUE(next.last_run_complete()) << ::testing::PrintToString(log->lines);
  const ChainLink link = newest_link(backups.path());
  EXPECT_EQ(modes(link), "vda=incremental vdb=incremental sda=full ");
  // The parent is the run before the aborted one. The 768 MiB written ahead of the abort must
  // still count as changed since then, and the restore below would differ if they had been lost.
  EXPECT_EQ(link.disk("vda")->parent_run, good);
  expect_restores_to(backups.file(link.run), keep_disks("next"));
}

}  // namespace
}  // namespace zelvorn::backup
