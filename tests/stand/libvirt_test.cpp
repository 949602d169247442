/*
 * Checks the libvirt layer from two sides. The first tests compare generated network and domain
 * XML, and parsed pool XML, as plain text and need no daemon. The fixture tests then run the same
 * layer against a sandboxed libvirt daemon: they create networks, volumes and guests through the
 * functions under test, read the result back through virsh, qemu-img or the layer's own queries,
 * and remove those objects at the end of the body. If the sandbox cannot be had, the fixture tests
 * are skipped, not failed.
 */
#include "stand/libvirt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "cli/errors.hpp"
#include "cli/runner.hpp"
#include "support/libvirt_sandbox.hpp"

namespace zelvorn::stand {
namespace {

namespace fs = std::filesystem;
using testing::LibvirtSandbox;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Positions of the parts in `text`, which must appear in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  // The search position only moves forward, so a part that is listed twice has to occur twice in
  // the text, and a part found only before the previous match counts as missing.
  std::size_t pos = 0;
  for (const auto& part : parts) {
    const auto found = text.find(part, pos);
    // ASSERT_NE returns from this helper only. The calling test is marked as failed but carries on
    // with its next line.
    ASSERT_NE(found, std::string::npos) << "'" << part << "' missing (or out of order) in\n" << text;
    pos = found + part.size();
  }
}

TEST(LibvirtDocuments, NatNetworks) {
  const auto net = Ipv4Network::parse("10.20.0.0/22");
  const std::string with = nat_network_xml("core-net", net, true);
  expect_in_order(with, {"<network>", "<name>core-net</name>", "<forward mode=\"nat\" />",
                         "<domain name=\"core-net\" />", "<ip address=\"10.20.0.1\" netmask=\"255.255.252.0\">",
                         "<dhcp>", "<range start=\"10.20.0.10\" end=\"10.20.0.100\" />", "</network>"});
  // Without DHCP two more things change: the DNS domain is the fixed word "network" instead of the
  // network's name, and the ip element has no children, so it closes itself.
  const std::string without = nat_network_xml("core-net", net, false);
  EXPECT_TRUE(contains(without, "<domain name=\"network\" />"));
  EXPECT_TRUE(contains(without, "<ip address=\"10.20.0.1\" netmask=\"255.255.252.0\" />"));
  EXPECT_FALSE(contains(without, "dhcp"));
  // An isolated network has neither a forward element nor a host address, so guests on it reach
  // each other but get no route or lease from libvirt. Its DNS domain does carry the network's
  // name.
  const std::string isolated = isolated_network_xml("boot");
  EXPECT_FALSE(contains(isolated, "forward"));
  EXPECT_FALSE(contains(isolated, "<ip"));
  EXPECT_TRUE(contains(isolated, "<domain name=\"boot\" />"));
}

TEST(LibvirtDocuments, KvmDomainDocumentInOrder) {
  ::unsetenv("ZELVORN_DOMAIN_TYPE");
  // The type is already filled in when the document is constructed, so the environment variable
  // has to be settled before this line.
  DomainDocument doc;
  EXPECT_EQ(doc.type, "kvm");
  doc.name = "vm-1a2b3c4d-core";
  doc.uuid = "1a2b3c4d-0000-4000-8000-000000000000";
  doc.meta_tags = {"<vintrel:stand>s</vintrel:stand>", "<vintrel:vcpu>2</vintrel:vcpu>"};
  // The document gives memory in KiB, libvirt's default unit: 2048 MiB * 1024 = 2097152, for both
  // the maximum and the current memory.
  doc.memory_mib = 2048;
  doc.cores = 2;
  // Booting from the network does not replace the disk: "hd" is still expected as the second boot
  // device, so a guest with no network boot offer can fall back to it.
  doc.boot = "network";
  // One disk of each kind, as each is written differently: File is a qcow2 file on virtio, Block
  // is a raw device that passes discards on, and ConfigDrive is a raw, read-only CD-ROM on the
  // SATA bus, hence the name sda.
  doc.disks = {{DomainDisk::File, "/p/a.qcow2", "vda"}, {DomainDisk::Block, "/dev/x", "vdb"},
               {DomainDisk::ConfigDrive, "/c.iso", "sda"}};
  // The leading flag selects the kind of source: true attaches to a libvirt network by name, false
  // to a host bridge.
  doc.interfaces = {{true, "core-net", "52:54:00:00:00:01"}, {false, "br0", "52:54:00:00:00:02"}};
  const std::string xml = domain_xml_document(doc);
  // The tags are joined by a newline and two tabs inside the container.
  EXPECT_TRUE(contains(xml, std::string("<vintrel:vintrel xmlns:vintrel=\"") + META_NAMESPACE + "\">"));
  EXPECT_TRUE(contains(xml, "<vintrel:stand>s</vintrel:stand>\n\t\t<vintrel:vcpu>2</vintrel:vcpu>")) << xml;
  // The parts are matched in order because several texts, such as the virtio model or the raw
  // driver, make sense only next to the element they belong to. A plain search would accept them
  // under the wrong device.
  expect_in_order(
      xml,
      {"<domain type=\"kvm\">", "<name>vm-1a2b3c4d-core</name>", "<uuid>1a2b3c4d-0000-4000-8000-000000000000</uuid>",
       "<metadata>", "<memory>2097152</memory>", "<currentMemory>2097152</currentMemory>", "<vcpu>2</vcpu>",
       "<os>", "<type arch=\"x86_64\" machine=\"q35\">hvm</type>",
       "<loader readonly=\"yes\" type=\"pflash\">/usr/share/OVMF/OVMF_CODE_4M.fd</loader>",
       "<nvram template=\"/usr/share/OVMF/OVMF_VARS_4M.fd\" />", "<boot dev=\"network\" />", "<boot dev=\"hd\" />",
       "</os>", "<features>", "<acpi />", "<apic />", "<vmport state=\"off\" />", "</features>",
       "<cpu mode=\"host-passthrough\" />", "<clock offset=\"utc\">", "<timer name=\"rtc\" tickpolicy=\"catchup\" />",
       "<timer name=\"pit\" tickpolicy=\"delay\" />", "<timer name=\"hpet\" present=\"no\" />", "<pm>",
       "<suspend-to-mem enabled=\"no\" />", "<suspend-to-disk enabled=\"no\" />", "<devices>",
       "<emulator>/usr/bin/qemu-system-x86_64</emulator>", "<disk type=\"file\" device=\"disk\">",
       "<driver name=\"qemu\" type=\"qcow2\" />", "<source file=\"/p/a.qcow2\" />", "<target dev=\"vda\" bus=\"virtio\" />",
       "<disk type=\"block\" device=\"disk\">", "<driver name=\"qemu\" type=\"raw\" discard=\"unmap\" />",
       "<source dev=\"/dev/x\" />", "<target dev=\"vdb\" bus=\"virtio\" />", "<disk type=\"file\" device=\"cdrom\">",
       "<driver name=\"qemu\" type=\"raw\" />", "<source file=\"/c.iso\" />", "<target dev=\"sda\" bus=\"sata\" />",
       "<readonly />", "<controller type=\"usb\" model=\"qemu-xhci\" ports=\"5\" />",
       "<controller type=\"pci\" model=\"pcie-root\" />", "<interface type=\"network\">",
       "<source network=\"core-net\" />", "<mac address=\"52:54:00:00:00:01\" />", "<model type=\"virtio\" />",
       "<interface type=\"bridge\">", "<source bridge=\"br0\" />", "<mac address=\"52:54:00:00:00:02\" />",
       "<console type=\"pty\" />", "<channel type=\"unix\">", "<source mode=\"bind\" />",
       "<target type=\"virtio\" name=\"org.qemu.guest_agent.0\" />", "<channel type=\"spicevmc\">",
       "<target type=\"virtio\" name=\"com.redhat.spice.0\" />", "<input type=\"tablet\" bus=\"usb\" />",
       "<graphics type=\"spice\" port=\"-1\" tlsPort=\"-1\" autoport=\"yes\">", "<image compression=\"off\" />",
       "<video>", "<model type=\"qxl\" />", "<redirdev bus=\"usb\" type=\"spicevmc\" />",
       "<memballoon model=\"virtio\" />", "<rng model=\"virtio\">", "<backend model=\"random\">/dev/urandom</backend>",
       "</devices>", "</domain>"});
  // The longer word "pcie-root-port" keeps the pcie-root controller itself out of the count.
  std::size_t ports = 0;
  for (std::size_t p = xml.find("pcie-root-port"); p != std::string::npos; p = xml.find("pcie-root-port", p + 1)) ++ports;
  EXPECT_EQ(ports, 9u);
  doc.boot = "hd";
  const std::string hd = domain_xml_document(doc);
  // The search is for the boot device's dev attribute, because the text type="network" still
  // occurs in the first interface.
  EXPECT_FALSE(contains(hd, "dev=\"network\""));
  ::setenv("ZELVORN_DOMAIN_TYPE", "qemu", 1);
  // The variable is read again on each call, not cached: the same process saw "kvm" above and sees
  // "qemu" now.
  EXPECT_EQ(domain_type(), "qemu");
  DomainDocument emulated;
  const std::string qemu = domain_xml_document(emulated);
  EXPECT_TRUE(contains(qemu, "<domain type=\"qemu\">"));
  // Host CPU passthrough depends on hardware virtualization, so an emulated domain must leave the
  // cpu element out. The search text does not match the vcpu element, which begins with "<v".
  EXPECT_FALSE(contains(qemu, "<cpu"));
}

TEST(LibvirtDocuments, PoolXml) {
  const auto info = parse_pool_xml(R"(<pool type='dir'><name>default</name><capacity unit='bytes'>100</capacity>
<allocation unit='bytes'>40</allocation><available unit='bytes'>60</available>
<target><path>/var/lib/libvirt/images</path></target></pool>)");
  EXPECT_EQ(info.type, "dir");
  EXPECT_EQ(info.path, "/var/lib/libvirt/images");
  EXPECT_EQ(info.capacity, 100);
  EXPECT_EQ(info.allocation, 40);
  EXPECT_EQ(info.available, 60);
  // Each case supplies what the one before it lacked, which pins the order of the checks: path,
  // capacity, allocation, available. The first case lacks three values, yet the message names the
  // path. The third shows that a value that is not a number is reported just like an absent one.
  struct Case {
    const char* xml;
    const char* message;
  } cases[] = {
      {"<pool type='dir'><capacity>1</capacity></pool>", "Unable to find 'target/path' in pool xml"},
      {"<pool type='dir'><target><path>/p</path></target><allocation>1</allocation></pool>",
       "Unable to find 'capacity' in pool xml"},
      {"<pool type='dir'><target><path>/p</path></target><capacity>1</capacity><allocation>x</allocation></pool>",
       "Unable to find 'allocation' in pool xml"},
      {"<pool type='dir'><target><path>/p</path></target><capacity>1</capacity><allocation>1</allocation></pool>",
       "Unable to find 'available' in pool xml"},
  };
  for (const auto& c : cases) {
    try {
      parse_pool_xml(c.xml);
      // A non-fatal failure lets the remaining cases run.
      ADD_FAILURE() << c.xml;
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(LibvirtOps, NoDisksIsRefusedBeforeAnyCommand) {
  // The disk list stays empty. This test uses no sandbox, so the refusal has to come from checking
  // the arguments alone.
  CreateDomainArgs args;
  args.name = "x";
  try {
    create_domain(args);
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "At least one disk must be provided");
  }
}

// ---- against a real libvirt daemon ---------------------------------------------------------

class RealLibvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    box_ = LibvirtSandbox::get(&why);
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so the pool query below
    // and the tests themselves can rely on box_ being set.
    if (!box_) GTEST_SKIP() << "libvirt sandbox unavailable: " << why;
    pool_ = get_pool_info("default");
  }
  std::string image(const std::string& name, const std::string& format) {
    const std::string path = box_->root() + "/" + name;
    // The image is empty with a virtual size of 64 MiB, or 67108864 bytes, the figure that the
    // converted volumes are compared with.
    cli::run_command({"qemu-img", "create", "-f", format, path, "64M"});
    return path;
  }
  // Joins format and virtual size in bytes, for example "qcow2:1073741824" for 1 GiB. The -U
  // option lets qemu-img read an image that another process holds locked.
  std::string file_format(const std::string& path) {
    auto info = nlohmann::json::parse(cli::run_command({"qemu-img", "info", "--output=json", "-U", path}).out);
    return info["format"].get<std::string>() + ":" + std::to_string(info["virtual-size"].get<long long>());
  }
  LibvirtSandbox* box_ = nullptr;
  PoolInfo pool_;
};

TEST_F(RealLibvirt, NetworksAreCreatedAndRemoved) {
  EXPECT_EQ(pool_.type, "dir");
  create_nat_network("t-nat", Ipv4Network::parse("10.21.0.0/24"), true);
  create_isolated_network("t-iso");
  EXPECT_TRUE(has_net("t-nat"));
  EXPECT_TRUE(has_net("t-iso"));
  // A network created without a stand reports an empty string and does not throw.
  EXPECT_EQ(network_stand("t-nat"), "");
  create_isolated_network("t-tagged", "some-stand");
  EXPECT_EQ(network_stand("t-tagged"), "some-stand");
  destroy_net("t-tagged");
  const auto dump = box_->virsh({"net-dumpxml", "t-nat"});
  // libvirt prints attributes in single quotes, unlike the documents generated above, so the text
  // to search for differs.
  EXPECT_TRUE(contains(dump.out, "<range start='10.21.0.10' end='10.21.0.100'"));
  EXPECT_TRUE(contains(box_->virsh({"net-info", "t-nat"}).out, "Autostart:      yes"));
  EXPECT_THROW(create_isolated_network("t-iso"), RunException);  // already defined
  destroy_net("t-nat");
  destroy_net("t-iso");
  destroy_net("t-never-existed");  // failures ignored
  EXPECT_FALSE(has_net("t-nat"));
  EXPECT_FALSE(has_net("t-iso"));
}

TEST_F(RealLibvirt, VolumesFromRawAndQcow2Images) {
  const std::string raw = image("src.raw", "raw");
  const std::string qcow = image("src.qcow2", "qcow2");
  // qcow2 volume: uploaded, then resized in place.
  create_volume("default", "up.qcow2", 1, "qcow2", qcow, pool_.path + "/up.qcow2");
  // The requested size of 1 means 1 GiB: the 64 MiB source has grown to 1073741824 bytes.
  EXPECT_EQ(file_format(pool_.path + "/up.qcow2"), "qcow2:1073741824");
  // raw volume: converted from the source's own format.
  create_volume("default", "conv", 1, "raw", qcow);
  // The raw path keeps the source's 64 MiB; the size argument of 1 does not show in the result.
  EXPECT_EQ(file_format(pool_.path + "/conv"), "raw:67108864");
  create_volume("default", "conv2", 1, "raw", raw);
  EXPECT_EQ(file_format(pool_.path + "/conv2"), "raw:67108864");
  try {
    create_volume("default", "no-target", 1, "qcow2", qcow);
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Need to specify `target_image_path`!");
  }
  // The name "never" was not created at any point, so this loop also requires delete_volume to
  // accept a missing volume without throwing.
  for (const char* v : {"up.qcow2", "conv", "conv2", "no-target", "never"}) delete_volume("default", v);
  EXPECT_FALSE(fs::exists(pool_.path + "/conv"));
}

TEST_F(RealLibvirt, DomainIsDefinedFromAnImageListedAndDeleted) {
  CreateDomainArgs a;
  a.uuid = "0d000000-0000-4000-8000-000000000001";
  a.name = "t-dom";
  a.memory = 64;
  a.image = image("boot.qcow2", "qcow2");
  a.disks = {Disk{1, "root-volume"}, Disk{2, "data"}};
  a.meta_tags = {"<vintrel:stand>t</vintrel:stand>"};
  a.start = false;
  const std::string iso = box_->root() + "/cd.iso";
  cli::run_command({"genisoimage", "-quiet", "-o", iso, box_->root() + "/boot.qcow2"});
  a.config_drive = iso;
  create_domain(a);

  Node n;
  // Volume files are named after an id worked out from the node and the disk, so a Node carrying
  // just the UUID is enough to predict both paths.
  n.uuid = a.uuid;
  const std::string root = pool_.path + "/" + n.disk_uuid(a.disks[0]) + ".qcow2";
  const std::string data = pool_.path + "/" + n.disk_uuid(a.disks[1]) + ".qcow2";
  EXPECT_EQ(file_format(root), "qcow2:1073741824");
  EXPECT_EQ(file_format(data), "qcow2:2147483648");
  EXPECT_TRUE(has_domain("t-dom"));
  EXPECT_FALSE(is_active_domain("t-dom"));
  // An unknown domain counts as active. A true result therefore does not prove that the domain
  // exists; has_domain answers that.
  EXPECT_TRUE(is_active_domain("no-such-domain"));
  EXPECT_TRUE(contains(box_->virsh({"dominfo", "t-dom"}).out, "Autostart:      enable"));
  const auto disks = get_domain_disks("t-dom");
  const std::vector<std::string> want{root, data, "/var/lib/zelvorn/config-drives/t-dom-config-drive.iso"};
  // Only the first three entries are compared. The min keeps the end iterator within a shorter
  // list, which then fails the comparison instead of reading past its end.
  EXPECT_EQ(std::vector<std::string>(disks.begin(), disks.begin() + std::min<std::size_t>(3, disks.size())), want);
  const std::string xml = domain_xml("t-dom");
  EXPECT_TRUE(contains(xml, "<vintrel:stand>t</vintrel:stand>")) << xml;
  EXPECT_TRUE(contains(xml, "<target dev='vdb' bus='virtio'/>"));
  ASSERT_EQ(list_xml_domains().size(), list_domains().size());
  EXPECT_EQ(get_domain_ip("t-dom"), std::nullopt);  // no interface, no MAC

  // A second definition under the same name but another UUID fails: both
  // of its volumes are gone again, from the disk and from the pool, and the
  // first domain is untouched.
  const auto volumes_before = list_volumes("default");
  CreateDomainArgs b = a;
  b.uuid = "0d000000-0000-4000-8000-000000000002";
  // The drive's path is built from the domain name, as t-dom-config-drive.iso above shows, and b
  // shares that name. Without a drive, the second attempt stays away from the first domain's file.
  b.config_drive.reset();
  Node m;
  m.uuid = b.uuid;
  EXPECT_THROW(create_domain(b), RunException);
  EXPECT_FALSE(fs::exists(pool_.path + "/" + m.disk_uuid(b.disks[1]) + ".qcow2"));
  EXPECT_FALSE(fs::exists(pool_.path + "/" + m.disk_uuid(b.disks[0]) + ".qcow2"));
  EXPECT_EQ(list_volumes("default"), volumes_before);
  EXPECT_EQ(get_domain_disks("t-dom"), disks);

  destroy_domain("t-dom");
  EXPECT_FALSE(has_domain("t-dom"));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(box_->root() + "/zelvorn/config-drives/t-dom-config-drive.iso"));
}

TEST_F(RealLibvirt, SnapshotAndBlockCommitOnARunningGuest) {
  CreateDomainArgs a;
  a.uuid = "0d000000-0000-4000-8000-000000000003";
  a.name = "t-snap";
  a.memory = 64;
  a.disks = {Disk{1, "root-volume"}};
  create_domain(a);  // started, no OS
  EXPECT_TRUE(is_active_domain("t-snap"));
  const std::string disk = get_domain_disks("t-snap").at(0);
  // Without a guest agent the quiesced snapshot is refused and nothing changes.
  EXPECT_THROW(create_snapshot("t-snap", "q"), RunException);
  EXPECT_EQ(get_domain_disks("t-snap").at(0), disk);

  const std::string overlay = box_->root() + "/images/t-snap.overlay";
  // This snapshot is taken directly through virsh and without quiescing, so it needs no guest
  // agent. The guest then writes to the overlay, with the old disk file as its backing image.
  auto snap = box_->virsh({"snapshot-create-as", "t-snap", "s1", "--disk-only", "--atomic", "--diskspec",
                           "vda,file=" + overlay});
  ASSERT_EQ(snap.status, 0) << snap.err;
  EXPECT_EQ(get_domain_disks("t-snap").at(0), overlay);
  // Merging has to bring the overlay's data back into the base file and switch the running guest
  // to it, so the first disk is the original path again.
  merge_disk_snapshot("t-snap", "vda", disk, overlay);
  EXPECT_EQ(get_domain_disks("t-snap").at(0), disk);
  delete_snapshot("t-snap", "s1");
  EXPECT_FALSE(contains(box_->virsh({"snapshot-list", "t-snap", "--name"}).out, "s1"));
  // Unlike destroy_net, deleting a snapshot that is gone is an error.
  EXPECT_THROW(delete_snapshot("t-snap", "s1"), RunException);
  destroy_domain("t-snap");
  EXPECT_FALSE(has_domain("t-snap"));
  EXPECT_FALSE(fs::exists(disk));
}

TEST_F(RealLibvirt, DhcpLeaseOfANetworkBootingGuest) {
  create_nat_network("t-lease", Ipv4Network::parse("10.22.0.0/24"), true);
  CreateDomainArgs a;
  a.uuid = "0d000000-0000-4000-8000-000000000004";
  a.name = "t-lease-dom";
  a.memory = 256;  // enough for the firmware to reach its network boot
  a.disks = {Disk{1, "root-volume"}};
  a.boot = "network";
  a.networks = {Network{"t-lease", Ipv4Network::parse("10.22.0.0/24"), true, true}};
  a.ports = {Port{"52:54:00:aa:bb:cc", std::nullopt}};
  create_domain(a);
  std::optional<std::string> ip;
  // A network boot under emulation on two loaded cores takes over a minute.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (!ip && std::chrono::steady_clock::now() < deadline) {
    ip = get_domain_ip("t-lease-dom");
    if (!ip) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // The clean-up comes before the assertion, because a failing ASSERT leaves the test at once and
  // would leave the guest and its network behind.
  destroy_domain("t-lease-dom");
  destroy_net("t-lease");
  ASSERT_TRUE(ip.has_value()) << "no lease within 300 s";
  EXPECT_TRUE(std::regex_match(*ip, std::regex(R"(10\.22\.0\.([1-9][0-9]?|100))"))) << *ip;
}

}  // namespace
}  // namespace zelvorn::stand
