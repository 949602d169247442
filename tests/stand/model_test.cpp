/*
 * Pins down the stand data model: defaults, JSON form, parsing from YAML specs, validity rules and
 * the IPv4 helpers. Specs pass through the from_spec functions, which reject bad input with an
 * InvalidValue naming the record and the key or value at fault. Validity is a separate later
 * question, so a stand can parse and still be invalid until its network, bootstrap, image and
 * hypervisors fit together. Nothing here touches libvirt or the file system.
 */
#include "stand/model.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "cli/errors.hpp"
#include "cli/yaml.hpp"

namespace zelvorn::stand {
namespace {

TEST(StandModel, DefaultsAndJsonForm) {
  Node node;
  EXPECT_EQ(node.name, "zelvorn-node");
  // A plain node starts with one disk of size 10, whereas a bootstrap starts with two whose labels
  // tell them apart.
  ASSERT_EQ(node.disks.size(), 1u);
  EXPECT_EQ(node.disks[0].size, 10);
  Bootstrap boot;
  EXPECT_EQ(boot.name, "zelvorn-bootstrap");
  ASSERT_EQ(boot.disks.size(), 2u);
  EXPECT_EQ(boot.disks[0].label, "root-volume");
  EXPECT_EQ(boot.disks[1].label, "data");
  Hypervisor h;
  EXPECT_EQ(h.iface_rom_file, "/usr/share/qemu/1af41041.rom");

  // The disk sizes and names are left out, so this also covers the defaults: two disks of size 10
  // and the stand name "dev-stand".
  const auto stand = Stand::single_bootstrap_stand("/img/core.qcow2", "uri://core", "10.20.0.2",
                                                   Network{"n", Ipv4Network::parse("10.20.0.0/22")},
                                                   Network::dummy(), 2, 2048);
  const auto j = stand.to_json();
  std::vector<std::string> keys;
  // The keys are collected in iteration order, so the comparison fixes the order in which the
  // stand is written out as well as the set of keys.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"network", "boot_network", "bootstraps", "baremetals", "hypervisors", "name"}));
  EXPECT_EQ(j["network"]["cidr"], "10.20.0.0/22");
  EXPECT_EQ(j["boot_network"]["name"], "dummy");
  EXPECT_EQ(j["boot_network"]["managed_network"], false);
  const auto& b = j["bootstraps"][0];
  EXPECT_EQ(b["image"], "/img/core.qcow2");
  EXPECT_EQ(b["ports"][0]["ip"], "10.20.0.2");
  // The second port has no fixed address and is present even though the boot network is a dummy.
  EXPECT_TRUE(b["ports"][1]["ip"].is_null());
  // The pattern demands a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(b["uuid"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(b["disks"], json::parse(R"([{"size":10,"label":"root-volume"},{"size":10,"label":"data"}])"));
  EXPECT_EQ(b["memory"], 2048);
  EXPECT_EQ(j["name"], "dev-stand");
}

TEST(StandModel, RandomMacs) {
  const std::regex mac("52:54:00:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto m = Port::gen_mac();
    EXPECT_TRUE(std::regex_match(m, mac)) << m;
    seen.insert(m);
  }
  // Three random bytes give 16777216 possible values, so 50 draws should hardly ever repeat. The
  // bound of 40 leaves room for chance while still catching a generator that keeps returning the
  // same address.
  EXPECT_GT(seen.size(), 40u);
}

TEST(StandModel, DiskUuidIsNameBasedOnTheNode) {
  Node node;
  // This is the standard DNS namespace UUID, which lets the result be compared with a published
  // uuid5 value.
  node.uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // uuid5(NAMESPACE_DNS, "python.org") is the well-known value.
  EXPECT_EQ(node.disk_uuid(Disk{10, "python.org"}), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // The size is not part of the name, so a disk keeps its identity when resized. Two disks of one
  // node must therefore have different labels.
  EXPECT_EQ(node.disk_uuid(Disk{10, "data"}), node.disk_uuid(Disk{20, "data"}));
  EXPECT_NE(node.disk_uuid(Disk{10, "data"}), node.disk_uuid(Disk{10, "root-volume"}));
}

TEST(StandModel, SpecWithoutNetworksGivesDummiesAndIsInvalid) {
  auto stand = Stand::from_spec(cli::parse_yaml(R"(
bootstraps:
  - name: core
    image: /img/core.qcow2
    disks: [{size: 20, label: root-volume}]
    ports: [{mac: "52:54:00:00:00:01", ip: null}]
baremetals:
  - name: bm
)"));
  EXPECT_TRUE(stand.network.is_dummy());
  EXPECT_TRUE(stand.boot_network.is_dummy());
  EXPECT_EQ(stand.boot_network.cidr.str(), "0.0.0.0/24");
  EXPECT_EQ(stand.name, "dev-stand");
  // The dummy main network is what makes the stand invalid. Replacing just that network below is
  // enough, so a dummy boot network is acceptable.
  EXPECT_FALSE(stand.is_valid());
  EXPECT_TRUE(stand.baremetals.at(0).disks.empty());  // absent list: no disks at all
  EXPECT_TRUE(stand.baremetals.at(0).ports.empty());
  // An explicit null address is allowed, while leaving the key out is refused, as the bad spec
  // cases show.
  EXPECT_FALSE(stand.bootstraps.at(0).ports.at(0).ip.has_value());
  stand.network = Network::from_spec(json{{"name", "main"}, {"cidr", "10.20.0.0/22"}});
  // A network spec that gives only a name and a range is managed by default, with DHCP off.
  EXPECT_TRUE(stand.network.managed_network);
  EXPECT_FALSE(stand.network.dhcp);
  EXPECT_TRUE(stand.is_valid());
}

TEST(StandModel, ValidityRulesInOrder) {
  const Network main{"main", Ipv4Network::parse("10.20.0.0/22")};
  // Each step below removes one reason for refusal, so every result depends on the single change
  // made just before it.
  auto stand = Stand::empty_stand("s", main);
  EXPECT_FALSE(stand.is_valid());  // no bootstrap
  stand.bootstraps.push_back(Bootstrap{});
  EXPECT_FALSE(stand.is_valid());  // no image
  stand.bootstraps[0].image = "/x.qcow2";
  EXPECT_TRUE(stand.is_valid());
  stand.hypervisors.push_back(Hypervisor{"network", "main", "qemu+tcp://10.30.0.1/system"});
  EXPECT_FALSE(stand.is_valid());
}

TEST(StandModel, HypervisorValidityAgainstANetwork) {
  const Network n20{"a", Ipv4Network::parse("10.20.0.0/22")};
  const Network n30{"b", Ipv4Network::parse("10.30.0.0/24")};
  struct Case {
    const char* uri;
    bool in20, in30;
  } cases[] = {
      {"qemu+ssh://user@hyper.local/system", true, true},
      {"qemu+tcp://10.20.0.1/system", true, false},
      {"qemu+tcp://10.20.0.300/system", false, false},
      {"qemu:///system", true, true},
  };
  for (const auto& c : cases) {
    Hypervisor h{"network", "a", c.uri};
    EXPECT_EQ(h.is_valid(n20), c.in20) << c.uri;
    EXPECT_EQ(h.is_valid(n30), c.in30) << c.uri;
  }
}

TEST(StandModel, SingleBootstrapDisks) {
  const Network main{"main", Ipv4Network::parse("10.20.0.0/22")};
  const auto stand = Stand::single_bootstrap_stand("/i", std::nullopt, "10.20.0.2", main, Network::dummy(), 1, 1024,
                                                   std::vector<std::int64_t>{20, 30}, "core", "core-bootstrap");
  const auto& b = stand.bootstraps.at(0);
  EXPECT_EQ(b.name, "core-bootstrap");
  // Sizes are assigned by position: the first goes to the root volume and the second to the data
  // disk.
  EXPECT_EQ(b.disks[0].size, 20);
  EXPECT_EQ(b.disks[0].label, "root-volume");
  EXPECT_EQ(b.disks[1].size, 30);
  EXPECT_EQ(b.disks[1].label, "data");
  ASSERT_EQ(b.ports.size(), 2u);
  EXPECT_NE(b.ports[0].mac, b.ports[1].mac);
  // Both too many and too few sizes must be refused, so neither extra entries nor a missing data
  // disk go unnoticed.
  for (const auto& bad : {std::vector<std::int64_t>{10, 20, 30}, std::vector<std::int64_t>{10}}) {
    try {
      Stand::single_bootstrap_stand("/i", std::nullopt, "10.20.0.2", main, Network::dummy(), 1, 1024, bad);
      ADD_FAILURE() << "accepted " << bad.size() << " disks";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Core node requires exactly 2 disks!");
    }
  }
}

TEST(StandModel, BadSpecsAreRefused) {
  struct Case {
    const char* what;
    const char* yaml;
    const char* message;
  } cases[] = {
      {"unknown stand key", "networks: {}", "Stand spec has an unknown key 'networks'"},
      {"unknown node key", "bootstraps: [{name: a, ram: 1}]", "Bootstrap spec has an unknown key 'ram'"},
      {"port without ip", "bootstraps: [{ports: [{mac: '52:54:00:00:00:01'}]}]", "Port spec misses the required key 'ip'"},
      {"port with a bad ip", "bootstraps: [{ports: [{mac: m, ip: 10.0.0.256}]}]", "'10.0.0.256' does not appear to be an IPv4 address"},
      {"network without cidr", "network: {name: n}", "Network spec misses the required key 'cidr'"},
      {"host bits set", "network: {name: n, cidr: 10.20.0.1/22}", "10.20.0.1/22 has host bits set"},
      {"not a network", "network: {name: n, cidr: 10.20.0/22}", "'10.20.0/22' does not appear to be an IPv4 network"},
      {"disk without size", "baremetals: [{disks: [{label: x}]}]", "Disk spec misses the required key 'size'"},
      {"hypervisor without uri", "hypervisors: [{network_type: network, network: n}]",
       "Hypervisor spec misses the required key 'connection_uri'"},
      {"bad uuid", "baremetals: [{uuid: nope}]", "Node spec: 'nope' is not a UUID"},
      {"size not an integer", "baremetals: [{disks: [{size: big}]}]", "Disk spec: 'size' has an invalid value \"big\""},
  };
  // Only InvalidValue is caught, so any other exception type fails the test. The cases go through
  // the YAML parser to give values the types they would have in a real spec, such as an unquoted
  // address arriving as text.
  for (const auto& c : cases) {
    try {
      Stand::from_spec(cli::parse_yaml(c.yaml));
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

TEST(StandModel, NodeSpecKeepsGivenUuidAndFromNodeCopies) {
  const auto node = Node::from_spec(json{{"uuid", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}, {"memory", 4096}});
  // The given UUID is kept but changed to lower case. Volume and domain names are built from it,
  // so one spelling is needed.
  EXPECT_EQ(node.uuid, "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const auto boot = Bootstrap::from_node(node);
  EXPECT_EQ(boot.uuid, node.uuid);
  // The copy takes the node's values over the bootstrap's own defaults: the name stays
  // "zelvorn-node", and the disk list stays empty because the spec had none.
  EXPECT_EQ(boot.name, "zelvorn-node");
  EXPECT_EQ(boot.memory, 4096);
  EXPECT_TRUE(boot.disks.empty());
}

TEST(StandModel, Ipv4Networks) {
  const auto net = Ipv4Network::parse("10.20.0.0/22");
  EXPECT_EQ(net.netmask(), "255.255.252.0");
  EXPECT_EQ(net.at(1), "10.20.0.1");
  EXPECT_EQ(net.at(2), "10.20.0.2");
  EXPECT_EQ(net.at(100), "10.20.0.100");
  // The index counts on across octets: 1000 = 3 * 256 + 232, which gives 10.20.3.232.
  EXPECT_EQ(net.at(1000), "10.20.3.232");
  // The last address of the /22 still counts as inside, although it is the broadcast address.
  EXPECT_TRUE(net.contains(*parse_ipv4("10.20.3.255")));
  EXPECT_FALSE(net.contains(*parse_ipv4("10.30.0.5")));
  // A prefix above 32 and an empty prefix are both errors, so neither falls back to a default
  // length.
  EXPECT_THROW(Ipv4Network::parse("10.20.0.0/33"), InvalidValue);
  EXPECT_THROW(Ipv4Network::parse("10.20.0.0/"), InvalidValue);
  // parse_ipv4 reports bad text through an empty result instead of throwing, and it accepts
  // neither trailing blanks nor fewer than four parts.
  EXPECT_FALSE(parse_ipv4("1.2.3.4 "));
  EXPECT_FALSE(parse_ipv4("1.2.3"));
}

}  // namespace
}  // namespace zelvorn::stand
