// The bookkeeping of incremental runs without a hypervisor: chain records
// read back as written and refuse what is no record, the driver kind in the
// registry, and the command line's rules for --incremental.
#include <gtest/gtest.h>

#include <tuple>

#include "backup/incremental.hpp"
#include "cli/drivers.hpp"
#include "cli/errors.hpp"
#include "support/process.hpp"

namespace zelvorn::backup {
namespace {

using testing::TempDir;
using testing::write_file;

// The two disks give both shapes of a disk record: vda is incremental and names its parent run and
// checkpoint, while sda leaves those trailing fields at their defaults. Their order matters,
// because the refusal test spoils them by index and needs the one with a parent at 0.
ChainLink sample_link() {
  ChainLink link{"vm1", "2025-03-01-05-00-00", "zelvorn-2025-03-01-05-00-00-0badcafe", {}};
  link.disks.push_back({"vda", "/var/lib/libvirt/images/vm1.qcow2", "qcow2", "vm1.qcow2.incremental", 4718592, true, 2,
                        "2025-03-01-04-00-00", "zelvorn-2025-03-01-04-00-00-0badcafe"});
  link.disks.push_back({"sda", "/var/lib/zelvorn/config-drives/vm1.iso", "raw", "vm1.iso", 358400});
  return link;
}

TEST(ChainRecords, ReadBackAsWritten) {
  const ChainLink link = sample_link();
  const ChainLink back = chain_link_from_json(chain_link_to_json(link));
  // Comparing dumps covers each field the writer puts out, but a field missing from both would go
  // unnoticed. The checks after it therefore read single values of the parsed record.
  EXPECT_EQ(chain_link_to_json(back).dump(), chain_link_to_json(link).dump());
  ASSERT_NE(back.disk("vda"), nullptr);
  EXPECT_TRUE(back.disk("vda")->incremental);
  EXPECT_EQ(back.disk("vda")->parent_run, "2025-03-01-04-00-00");
  EXPECT_FALSE(back.disk("sda")->incremental);
  EXPECT_EQ(back.disk("vdb"), nullptr);

  TempDir dir;
  // The reader is given the domain's directory and finds chain.json in it by itself.
  write_file(dir.file("vm1/chain.json"), chain_link_to_json(link).dump(2));
  auto read = read_chain_link(dir.file("vm1"), std::nullopt);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->checkpoint, link.checkpoint);
  // A directory without a record gives an empty optional, whereas a record that is there but
  // cannot be parsed throws, as the next test checks.
  EXPECT_FALSE(read_chain_link(dir.file("none"), std::nullopt).has_value()) << "a run of the plain driver";
}

TEST(ChainRecords, WhatIsNoRecordIsRefused) {
  struct Case {
    const char* what;
    // Damages one thing in a good record, so a case that does not throw points at one missing
    // check.
    std::function<void(json&)> spoil;
  } cases[] = {
      {"a path as file name", [](json& j) { j["disks"][0]["file"] = "../../etc/passwd"; }},
      {"a parent that is no run name", [](json& j) { j["disks"][0]["parent"]["run"] = "../2025-03-01-04-00-00"; }},
      {"an archive as parent", [](json& j) { j["disks"][0]["parent"]["run"] = "2025-03-01-04-00-00.tar.gz"; }},
      {"no parent for an incremental file", [](json& j) { j["disks"][0].erase("parent"); }},
      {"a size that is no number", [](json& j) { j["disks"][1]["bytes"] = "many"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh record, so the damage of one does not carry over to the next.
    json value = chain_link_to_json(sample_link());
    c.spoil(value);
    EXPECT_THROW(chain_link_from_json(value), ZelvornException);
  }
  TempDir dir;
  write_file(dir.file("vm1/chain.json"), "{not json");
  EXPECT_THROW(read_chain_link(dir.file("vm1"), std::nullopt), ZelvornException);
}

TEST(ChainRecords, DriverKindInTheRegistry) {
  register_backup_drivers();
  TempDir dir;
  // The driver a configuration file's settings give.
  auto load = [&](const std::string& settings) {
    // The settings land below the local_incremental key, so callers bring their own four-space
    // indent. An empty string leaves the key without a value, which asks for the defaults.
    write_file(dir.file("driver.yaml"), "driver:\n  local_incremental:\n" + settings);
    return cli::load_driver_as<AbstractBackuper>(dir.file("driver.yaml"), cli::EP_BACKUP_DRIVERS);
  };
  const auto driver = load("    backup_dir: /srv/b\n    full_every: 3\n");
  const auto* incremental = dynamic_cast<IncrementalBackuper*>(driver.get());
  ASSERT_NE(incremental, nullptr);
  // The file sets two of the three values; the 50 is the default for the free space.
  EXPECT_EQ(std::make_tuple(incremental->backup_dir(), incremental->full_every(), incremental->min_free_disk_space_gb()),
            std::make_tuple(std::string("/srv/b"), 3, 50LL));
  // The loaded driver is a temporary that lives until the end of this statement, long enough for
  // full_every() to be read through the cast pointer.
  EXPECT_EQ(dynamic_cast<IncrementalBackuper*>(load("").get())->full_every(), IncrementalBackuper::DEFAULT_FULL_EVERY);
  // Out of range, not a number, and an unknown key: each has to be refused, not replaced by the
  // default.
  for (const char* bad : {"full_every: 0", "full_every: two", "fullevery: 3"}) {
    EXPECT_THROW(load(std::string("    ") + bad + "\n"), InvalidValue) << bad;
  }
  // Checkpoint names carry the backup directory: two directories never
  // take each other's.
  IncrementalBackuper::Options a, b;
  a.local.backup_dir = "/srv/a";
  b.local.backup_dir = "/srv/b";
  // Both option sets differ in the directory alone, so for the same run name a difference can come
  // from nothing else.
  const std::string name_a = IncrementalBackuper(a).checkpoint_name("2025-03-01-04-00-00");
  EXPECT_TRUE(name_a.starts_with("zelvorn-2025-03-01-04-00-00-")) << name_a;
  EXPECT_NE(name_a, IncrementalBackuper(b).checkpoint_name("2025-03-01-04-00-00"));
}

TEST(ChainRecords, CommandLineRules) {
  testing::Cli cli;
  TempDir backups;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--full-every", "3"}, "--full-every works only with --incremental."},
      {{"--incremental", "--full-every", "0"}, "--full-every must be at least 1."},
      {{"--incremental", "--config", backups.file("x.yaml")}, "Cannot use --incremental together with --config"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"backup", "--oneshot", "-d", backups.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = cli.run(args);
    EXPECT_EQ(r.status, 2) << c.message << r.out << r.err;
    // Both streams are searched together, so the rule is tied to its message and status 2, not to
    // the stream.
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  }
  auto help = cli.run({"backup", "--help"});
  EXPECT_NE(help.out.find("--incremental"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--full-every"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace zelvorn::backup
