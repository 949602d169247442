/*
 * Tests the libvirt stand driver with and without a daemon. The StandDriver cases check the text
 * made from a Stand (domain names, metadata tags, config drive spec), the way back from domain XML
 * to stands, the ISO builder and the refusals of create_stand. The RealLibvirtDriver cases take a
 * stand through create, list and delete in a sandbox. Metadata tags tie the two halves together:
 * list_stands returns stands rebuilt from the domains, and their node names are the domain names
 * that delete_stand needs. sample_stand supplies the record that many tests then adjust.
 */
#include "stand/driver.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cli/errors.hpp"
#include "cli/runner.hpp"
#include "stand/libvirt.hpp"
#include "support/libvirt_sandbox.hpp"
#include "support/process.hpp"

namespace zelvorn::stand {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Joins the tags unescaped, so they must be well-formed XML already. The wrapper declares the
// vintrel prefix they use; its URI is just 'x', so reading the tags back must not depend on a
// particular URI.
std::string domain_doc(const std::string& name, const std::vector<std::string>& tags) {
  std::string meta;
  for (const auto& t : tags) meta += t;
  return "<domain type='kvm'><name>" + name + "</name><metadata><vintrel:vintrel xmlns:vintrel='x'>" + meta +
         "</vintrel:vintrel></metadata></domain>";
}

Stand sample_stand(const std::string& name) {
  Network main{name + "-net", Ipv4Network::parse("10.20.0.0/22"), true, true};
  // The two flags are dhcp and then managed network: false, true here comes out as dhcp="0"
  // managed_network="1" in the boot network's tag.
  Network boot{name + "-boot-net", Ipv4Network::parse("10.30.0.0/24"), false, true};
  Hypervisor h{"network", main.name, "qemu+tcp://10.20.0.1/system"};
  return Stand::single_bootstrap_stand("/img/core.qcow2", "https://repo/core.qcow2", "10.20.0.2", main, boot, 2, 2048,
                                       std::nullopt, name, name + "-bootstrap", {h});
}

TEST(StandDriver, DomainNamesAndTags) {
  Stand stand = sample_stand("core");
  auto& node = stand.bootstraps[0];
  node.uuid = "1a2b3c4d-0000-4000-8000-000000000000";
  // The domain name is the prefix, the first eight characters of the UUID and the node name. Nodes
  // with the same name therefore stay apart as long as their UUIDs begin differently.
  EXPECT_EQ(node_domain_name("vm-", node), "vm-1a2b3c4d-core-bootstrap");
  const auto tags = bootstrap_meta_tags(stand, node);
  const std::vector<std::string> want{
      "<vintrel:stand>core</vintrel:stand>",
      "<vintrel:vcpu>2</vintrel:vcpu>",
      "<vintrel:mem>2048</vintrel:mem>",
      "<vintrel:image uri=\"https://repo/core.qcow2\"/>",
      "<vintrel:node_type>bootstrap</vintrel:node_type>",
      "<vintrel:network cidr=\"10.20.0.0/22\" managed_network=\"1\" dhcp=\"1\">core-net</vintrel:network>",
      "<vintrel:boot_network cidr=\"10.30.0.0/24\" managed_network=\"1\" dhcp=\"0\">core-boot-net</vintrel:boot_network>"};
  // The comparison covers order and exact spelling. The image is kept in an attribute while a
  // network's name is the element's text, a difference that matters when the tags are read back.
  EXPECT_EQ(tags, want);
  // A baremetal node gets four tags instead of seven, with the node type last, at index 3.
  EXPECT_EQ(baremetal_meta_tags(stand, node).size(), 4u);
  EXPECT_EQ(baremetal_meta_tags(stand, node)[3], "<vintrel:node_type>baremetal</vintrel:node_type>");
}

TEST(StandDriver, StandsAreListedFromDomainMetadata) {
  const Stand a = sample_stand("a");
  const Stand b = sample_stand("b");
  // Stand b is spread over two domains, and its baremetal node comes before the bootstrap that
  // carries the network. The baremetal document takes its stand name from b although the node
  // belongs to a. The last document has single-quoted attributes, where the tag functions write
  // double quotes, so both forms must parse.
  std::vector<std::string> docs{
      domain_doc("vm-1-a-bootstrap", bootstrap_meta_tags(a, a.bootstraps[0])),
      "<domain type='kvm'><name>untagged</name></domain>",
      domain_doc("vm-2-b-bm", baremetal_meta_tags(b, a.bootstraps[0])),
      domain_doc("vm-3-b-bootstrap", {"<vintrel:stand>b</vintrel:stand>", "<vintrel:vcpu>4</vintrel:vcpu>",
                                      "<vintrel:mem>512</vintrel:mem>", "<vintrel:image uri=''/>",
                                      "<vintrel:node_type>bootstrap</vintrel:node_type>",
                                      "<vintrel:network cidr='10.40.0.0/24' managed_network='0' dhcp='1'>br0</vintrel:network>"}),
  };
  const auto stands = stands_from_domain_xml(docs);
  // Three tagged domains make two stands, because domains are grouped by their stand tag; the
  // untagged one is passed over without an error.
  ASSERT_EQ(stands.size(), 2u);
  EXPECT_EQ(stands[0].name, "a");
  EXPECT_EQ(stands[1].name, "b");
  ASSERT_EQ(stands[0].bootstraps.size(), 1u);
  // The name comes from the domain's own name element, not from the record's "a-bootstrap". A
  // listed stand can thus be used to find its domains again.
  EXPECT_EQ(stands[0].bootstraps[0].name, "vm-1-a-bootstrap");
  EXPECT_EQ(stands[0].bootstraps[0].cores, 2);
  EXPECT_EQ(stands[0].bootstraps[0].memory, 2048);
  // No tag describes disks or hypervisors, so a listed stand has neither and is not a full copy of
  // the one created.
  EXPECT_TRUE(stands[0].bootstraps[0].disks.empty());
  EXPECT_EQ(stands[0].network.to_json(), a.network.to_json());
  EXPECT_EQ(stands[0].boot_network.to_json(), a.boot_network.to_json());
  EXPECT_TRUE(stands[0].hypervisors.empty());
  ASSERT_EQ(stands[1].baremetals.size(), 1u);
  EXPECT_EQ(stands[1].baremetals[0].name, "vm-2-b-bm");
  EXPECT_EQ(stands[1].network.name, "br0");
  EXPECT_FALSE(stands[1].network.managed_network);
  EXPECT_TRUE(stands[1].network.dhcp);
  // Without a boot_network tag the stand gets the dummy network, not an error.
  EXPECT_TRUE(stands[1].boot_network.is_dummy());

  // One domain with an unknown node type fails the whole call, even though the documents before it
  // are readable.
  docs.push_back(domain_doc("vm-4", {"<vintrel:stand>c</vintrel:stand>", "<vintrel:node_type>compute</vintrel:node_type>"}));
  try {
    stands_from_domain_xml(docs);
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Unknown node type: compute");
  }
}

TEST(StandDriver, ConfigDriveSpecHasSortedKeys) {
  const Stand stand = sample_stand("core");
  // The input puts realm_uuid before admin_password and z before a, so the order checked below
  // cannot be the input's. Sorting has to reach nested objects too.
  const std::string text = config_drive_spec(stand, {{"realm_uuid", "u"}, {"admin_password", "p"}, {"iam", {{"z", 1}, {"a", 2}}}});
  const auto spec = nlohmann::json::parse(text);
  EXPECT_EQ(spec["schema_version"], 2);
  EXPECT_EQ(spec["stand"]["name"], "core");
  // Order is checked on the text, because parsing does not preserve it.
  EXPECT_LT(text.find("\"admin_password\""), text.find("\"iam\""));
  EXPECT_LT(text.find("\"a\": 2"), text.find("\"z\": 1"));
  EXPECT_LT(text.find("\"realm_uuid\""), text.find("\"schema_version\""));
  // The line break and two spaces pin the indented layout, not just the value.
  EXPECT_TRUE(contains(text, "\n  \"schema_version\": 2"));
}

TEST(StandDriver, IsoIsBuiltAndReadBack) {
  testing::TempDir tmp;
  write(tmp.file("src/spec.json"), "{\"a\": 1}");
  write(tmp.file("src/core.yaml"), "kind: core\n");
  // Neither out nor out/deeper exists, so make_iso has to create the parents of its output.
  const std::string iso = tmp.file("out/deeper/drive.iso");
  make_iso(tmp.file("src"), iso);
  // The volume label is part of the result, since a guest can look the drive up by it. The next
  // two commands read the Joliet (-J) and the Rock Ridge (-R) names; plain ISO 9660 names would
  // not keep the lower-case spelling.
  const auto label = cli::run_command({"isoinfo", "-d", "-i", iso});
  EXPECT_TRUE(contains(label.out, "Volume id: config-drive")) << label.out;
  EXPECT_EQ(cli::run_command({"isoinfo", "-J", "-i", iso, "-x", "/spec.json"}).out, "{\"a\": 1}");
  EXPECT_TRUE(contains(cli::run_command({"isoinfo", "-R", "-l", "-i", iso}).out, "core.yaml"));
}

TEST(StandDriver, IsoFailures) {
  testing::TempDir tmp;
  write(tmp.file("src/x"), "x");
  // Stands in for the real tool when its directory is the whole PATH. The shell is named by
  // absolute path and echo and exit are built in, so nothing else is looked up. The spaces around
  // the message must be trimmed from the reported error.
  write(tmp.file("bin/genisoimage"), "#!/bin/sh\necho '  broken tool  ' >&2\nexit 3\n");
  ::chmod(tmp.file("bin/genisoimage").c_str(), 0755);
  // Copied into a string, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = std::getenv("PATH");
  // The first case keeps the normal PATH and fails on the source being a file. The second points
  // PATH at a directory that is never created, so the program is not found. The third finds the
  // failing script.
  struct Case {
    std::string path, src, message;
  } cases[] = {
      {saved, tmp.file("src/x"), "src_dir is not a directory: " + tmp.file("src/x")},
      {tmp.file("empty"), tmp.file("src"),
       "Program 'genisoimage' not found: it is in the Debian package genisoimage: sudo apt install genisoimage"},
      {tmp.file("bin"), tmp.file("src"), "ISO build failed (rc=3): broken tool"},
  };
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    // Catching inside the loop lets it reach the line that restores PATH; later tests in this
    // process find isoinfo and qemu-img through it.
    try {
      make_iso(c.src, tmp.file("o.iso"));
      ADD_FAILURE() << c.message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  ::setenv("PATH", saved.c_str(), 1);
}

// No sandbox is set up here, so both refusals have to come before the driver needs a daemon.
TEST(StandDriver, RefusalsBeforeAnythingIsCreated) {
  LibvirtInfraDriver driver;
  Stand two = sample_stand("two");
  two.bootstraps.push_back(two.bootstraps[0]);
  try {
    driver.create_stand(two, "/m", "/e");
    FAIL();
  } catch (const ZelvornException& e) {
    EXPECT_STREQ(e.what(), "Multiple bootstraps are not supported yet");
  }
  Stand invalid = sample_stand("inv");
  // A bootstrap without an image makes the stand invalid. With a single bootstrap, the check for
  // several does not answer first.
  invalid.bootstraps[0].image.reset();
  try {
    driver.create_stand(invalid, "/m", "/e");
    FAIL();
  } catch (const ZelvornException& e) {
    EXPECT_EQ(std::string(e.what()), "Stand " + invalid.str() + " is invalid!");
  }
}

// ---- against a real libvirt daemon ---------------------------------------------------------

TEST(RealLibvirtDriver, StandIsCreatedListedAndDeleted) {
  // Declares box for the rest of the test, or skips the test when the sandbox is not available.
  ZELVORN_LIBVIRT_SANDBOX_OR_SKIP(box);
  testing::TempDir tmp;
  // An empty image is enough, since the domain is defined but not started, as checked below.
  cli::run_command({"qemu-img", "create", "-f", "qcow2", tmp.file("core.qcow2"), "32M"});
  write(tmp.file("m/core.yaml"), "core: 1\n");
  write(tmp.file("m/eco.yaml"), "eco: 1\n");
  Stand stand = sample_stand("drv");
  stand.bootstraps[0].image = tmp.file("core.qcow2");
  stand.bootstraps[0].memory = 64;
  stand.bootstraps[0].disks = {Disk{1, "root-volume"}, Disk{1, "data"}};
  LibvirtInfraDriver driver;
  driver.create_stand(stand, tmp.file("m/core.yaml"), tmp.file("m/eco.yaml"), true, {{"profile", "small"}});
  EXPECT_TRUE(has_net("drv-net"));
  EXPECT_TRUE(has_net("drv-boot-net"));
  const std::string domain = node_domain_name("vm-", stand.bootstraps[0]);
  EXPECT_TRUE(has_domain(domain));
  // Creation leaves the domain shut off but marked for autostart.
  EXPECT_FALSE(is_active_domain(domain));
  EXPECT_TRUE(contains(box->virsh({"dominfo", domain}).out, "Autostart:      enable"));

  // The config drive holds the manifests and spec.json.
  const std::string iso = box->root() + "/zelvorn/config-drives/" + domain + "-config-drive.iso";
  const auto spec = nlohmann::json::parse(cli::run_command({"isoinfo", "-J", "-i", iso, "-x", "/spec.json"}).out);
  // The extra values passed to create_stand land at the top level of the spec, beside "stand".
  EXPECT_EQ(spec["profile"], "small");
  EXPECT_EQ(spec["stand"]["bootstraps"][0]["uuid"], stand.bootstraps[0].uuid);
  EXPECT_EQ(cli::run_command({"isoinfo", "-J", "-i", iso, "-x", "/eco.yaml"}).out, "eco: 1\n");

  const auto stands = driver.list_stands();
  // Points into stands, which therefore has to stay alive and unchanged until the last delete.
  const Stand* listed = nullptr;
  for (const auto& s : stands)
    if (s.name == "drv") listed = &s;
  ASSERT_NE(listed, nullptr);
  ASSERT_EQ(listed->bootstraps.size(), 1u);
  EXPECT_EQ(listed->bootstraps[0].name, domain);
  EXPECT_EQ(listed->bootstraps[0].image, std::nullopt);  // the image tag carries no text
  EXPECT_EQ(listed->network.to_json(), stand.network.to_json());
  EXPECT_EQ(listed->boot_network.to_json(), stand.boot_network.to_json());

  // The same record again: its domain name is taken, so nothing is made.
  try {
    // Both the domain and the networks exist now, and the message names the domain: that check
    // comes before the one for networks.
    driver.create_stand(stand, tmp.file("m/core.yaml"), tmp.file("m/eco.yaml"), true);
    ADD_FAILURE() << "created twice";
  } catch (const ZelvornException& e) {
    EXPECT_EQ(std::string(e.what()), "Some domain in stand " + stand.str() + " already exists");
  }
  // Another node UUID, so only the networks are in the way.
  Stand again = stand;
  // The first eight characters differ, so the domain name becomes vm-0d0000aa-drv-bootstrap, which
  // is free, and the call gets as far as the network check.
  again.bootstraps[0].uuid = "0d0000aa-0000-4000-8000-000000000000";
  try {
    driver.create_stand(again, tmp.file("m/core.yaml"), tmp.file("m/eco.yaml"), true);
    ADD_FAILURE() << "created twice";
  } catch (const ZelvornException& e) {
    EXPECT_STREQ(e.what(), "Network drv-net already exists");
  }
  // The refused calls must leave the existing network and its owner as they were.
  EXPECT_EQ(network_stand("drv-net"), "drv");
  // A caller's record (plain node names) removes only the networks ...
  driver.delete_stand(stand);
  EXPECT_FALSE(has_net("drv-net"));
  // The record's node is called drv-bootstrap, while the domain has the vm- prefix and UUID part
  // in front, so no domain matches.
  EXPECT_TRUE(has_domain(domain));
  // ... the listed one removes the domains too.
  driver.delete_stand(*listed);
  // The networks went with the first delete, so the second one also has to cope with their
  // absence.
  EXPECT_FALSE(has_domain(domain));
}

TEST(RealLibvirtDriver, BridgeMainNetworkIsNotCreated) {
  ZELVORN_LIBVIRT_SANDBOX_OR_SKIP(box);
  testing::TempDir tmp;
  cli::run_command({"qemu-img", "create", "-f", "qcow2", tmp.file("core.qcow2"), "32M"});
  write(tmp.file("core.yaml"), "core: 1\n");
  write(tmp.file("eco.yaml"), "eco: 1\n");
  Stand stand = sample_stand("br");
  // Both flags are false; an unmanaged network names an existing host bridge, which the driver
  // attaches to and does not define in libvirt.
  stand.network = Network{"br-test0", Ipv4Network::parse("10.50.0.0/24"), false, false};
  stand.hypervisors[0].connection_uri = "qemu:///system";
  stand.boot_network = Network::dummy();
  stand.bootstraps[0].image = tmp.file("core.qcow2");
  stand.bootstraps[0].memory = 64;
  stand.bootstraps[0].disks = {Disk{1, "root-volume"}};
  LibvirtInfraDriver driver;
  driver.create_stand(stand, tmp.file("core.yaml"), tmp.file("eco.yaml"), true);
  const std::string domain = node_domain_name("vm-", stand.bootstraps[0]);
  EXPECT_FALSE(has_net("br-test0"));
  const std::string xml = domain_xml(domain);
  EXPECT_TRUE(contains(xml, "<interface type='bridge'>")) << xml;
  EXPECT_TRUE(contains(xml, "<source bridge='br-test0'/>"));
  // The dummy boot network gives no interface.
  EXPECT_FALSE(contains(xml, "<source bridge='dummy'/>"));
  // The first and the last match are the same, so there is exactly one interface; a closing tag
  // does not match because of its slash.
  EXPECT_EQ(xml.find("<interface"), xml.rfind("<interface"));
  // Deletes through the listed record, whose node names are the domain names; the local one would
  // leave the domain in place.
  for (const auto& s : driver.list_stands())
    if (s.name == "br") driver.delete_stand(s);
  EXPECT_FALSE(has_domain(domain));
}

}  // namespace
}  // namespace zelvorn::stand
