#include "stand/libvirt.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "cli/errors.hpp"
#include "cli/runner.hpp"
#include "stand/tempdir.hpp"
#include "cli/utils.hpp"

namespace zelvorn::stand {

namespace {

// virsh ends its name lists with a blank line and pads table rows, so lines are trimmed and blank
// ones dropped.
std::vector<std::string> non_empty_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = cli::trim(line);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The pattern is the element name, a blank and the attribute name, so it matches only where that
// attribute comes first in the element. Single quotes are expected because libvirt prints its XML
// with them. "mac address" on a mac element gives the address between the quotes.
std::vector<std::string> attribute_values(const std::string& xml, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern + "='([^']*)'");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

// The flush comes before the test, so an error held back by buffering is seen too. A file that
// could not be opened also fails here, as the stream is already in a failed state.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out.flush()) throw ZelvornException(fmt::format("Cannot write {}", path.string()));
}

std::string to_text(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
  return out.str();
}

// Returns the new element, so calls can be nested to go one level deeper, as nat_network_xml does
// for dhcp and range. Texts and attribute values are escaped by pugixml.
pugi::xml_node child(pugi::xml_node parent, const char* name,
                     std::initializer_list<std::pair<const char*, std::string>> attrs = {},
                     const std::optional<std::string>& text = std::nullopt) {
  auto node = parent.append_child(name);
  for (const auto& [k, v] : attrs) node.append_attribute(k).set_value(v.c_str());
  if (text) node.text().set(text->c_str());
  return node;
}

}  // namespace

// A variable that is set but empty counts as unset.
std::string domain_type() {
  const char* env = std::getenv("ZELVORN_DOMAIN_TYPE");
  return env && *env ? env : "kvm";
}

// Gives the standard output, or throws with the command line and its error text. "sudo" is put in
// front for the message only, since argv does not contain it.
std::string run_sudo(const std::vector<std::string>& argv) {
  auto result = cli::run_command(argv, false, nullptr, true);
  if (result.exit_code != 0) {
    std::vector<std::string> line{"sudo"};
    line.insert(line.end(), argv.begin(), argv.end());
    throw RunException(fmt::format("Command failed with exit status {}: {}\nError: {}", result.exit_code,
                                   cli::format_argv(line), cli::trim(result.err)));
  }
  return result.out;
}

// For cleanup and yes/no questions: a command that could not be run at all gives false, just like
// one that exits with another status than 0.
bool run_sudo_ignoring_failure(const std::vector<std::string>& argv) {
  try {
    return cli::run_command(argv, false, nullptr, true).exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// The state is a virsh option name without its dashes, such as "inactive".
std::vector<std::string> list_domains(const std::string& state) {
  return non_empty_lines(run_sudo({"virsh", "list", "--" + state, "--name"}));
}

// Lowered to one spelling, so that callers can compare UUIDs as plain strings.
std::vector<std::string> list_domain_uuids() {
  auto uuids = non_empty_lines(run_sudo({"virsh", "list", "--all", "--uuid"}));
  for (auto& u : uuids)
    std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return uuids;
}

std::vector<std::string> list_xml_domains() {
  std::vector<std::string> out;
  for (const auto& name : list_domains()) out.push_back(domain_xml(name));
  return out;
}

// Asks for the inactive domains only, so a paused domain counts as active, which is right for
// destroy_domain. A name that libvirt does not know gives true as well, so check has_domain first
// where that matters.
bool is_active_domain(const std::string& name) {
  for (const auto& n : list_domains("inactive"))
    if (n == name) return false;
  return true;
}

std::vector<std::string> list_nets() { return non_empty_lines(run_sudo({"virsh", "net-list", "--all", "--name"})); }

bool has_domain(const std::string& name) {
  for (const auto& n : list_domains())
    if (n == name) return true;
  return false;
}

bool has_net(const std::string& name) {
  for (const auto& n : list_nets())
    if (n == name) return true;
  return false;
}

namespace {

// <metadata><vintrel:vintrel …><vintrel:stand>stand</vintrel:stand></vintrel:vintrel></metadata>
void stand_metadata(pugi::xml_node parent, const std::string& stand) {
  // Without a stand name the network stays untagged, and network_stand later gives an empty string
  // for it.
  if (stand.empty()) return;
  auto container = child(parent.append_child("metadata"), META_CONTAINER, {{"xmlns:vintrel", META_NAMESPACE}});
  child(container, "vintrel:stand", {}, stand);
}

// Records `undo` on the caller's list, or on `own` when the caller keeps none.
Rollback& undo_list(Rollback* undo, Rollback& own) { return undo ? *undo : own; }

// Writes the object down before it is made, when the run keeps a journal.
void note(RunJournal* journal, JournalEntry entry) {
  if (journal) journal->record(std::move(entry));
}

}  // namespace

std::string nat_network_xml(const std::string& name, const Ipv4Network& cidr, bool dhcp_enabled,
                            const std::string& stand) {
  pugi::xml_document doc;
  auto net = doc.append_child("network");
  child(net, "name", {}, name);
  stand_metadata(net, stand);
  child(net, "forward", {{"mode", "nat"}});
  child(net, "domain", {{"name", dhcp_enabled ? name : std::string("network")}});
  auto ip = child(net, "ip", {{"address", cidr.at(1)}, {"netmask", cidr.netmask()}});
  if (dhcp_enabled) child(child(ip, "dhcp"), "range", {{"start", cidr.at(10)}, {"end", cidr.at(100)}});
  return to_text(doc);
}

// With no forward element libvirt keeps the network isolated, and with no ip element it gives the
// host no address there and runs no DHCP.
std::string isolated_network_xml(const std::string& name, const std::string& stand) {
  pugi::xml_document doc;
  auto net = doc.append_child("network");
  child(net, "name", {}, name);
  stand_metadata(net, stand);
  child(net, "domain", {{"name", name}});
  return to_text(doc);
}

void define_network(const std::string& name, const std::string& xml, Rollback* undo, RunJournal* journal) {
  Rollback own;
  Rollback& list = undo_list(undo, own);
  TempDir dir("zelvorn-net-");
  const auto file = dir.path() / (name + ".xml");
  write_text(file, xml);
  note(journal, {.kind = JournalEntry::Kind::Network, .name = name});
  run_sudo({"virsh", "net-define", file.string()});
  list.push("network " + name, [name] { run_sudo({"virsh", "net-undefine", name}); });
  run_sudo({"virsh", "net-start", name});
  list.push("running network " + name, [name] { run_sudo({"virsh", "net-destroy", name}); });
  run_sudo({"virsh", "net-autostart", name});
  own.commit();
}

void create_nat_network(const std::string& name, const Ipv4Network& cidr, bool dhcp_enabled,
                        const std::string& stand, Rollback* undo, RunJournal* journal) {
  define_network(name, nat_network_xml(name, cidr, dhcp_enabled, stand), undo, journal);
}

void create_isolated_network(const std::string& name, const std::string& stand, Rollback* undo,
                             RunJournal* journal) {
  define_network(name, isolated_network_xml(name, stand), undo, journal);
}

// An empty result covers a network that is gone, unreadable or untagged. delete_stand and
// find_stand compare it with a stand name, so such a network is left alone.
std::string network_stand(const std::string& name) {
  pugi::xml_document doc;
  std::string xml;
  try {
    xml = run_sudo({"virsh", "net-dumpxml", name});
  } catch (const RunException&) {
    return "";  // gone, or unreadable: not known to be a stand's
  }
  if (!doc.load_string(xml.c_str())) return "";
  // The tag is matched by its literal prefix, so stand_metadata must go on writing it as vintrel.
  const auto tag = doc.find_node([](pugi::xml_node n) {
    return n.type() == pugi::node_element && std::string(n.name()) == "vintrel:stand";
  });
  return tag ? cli::trim(tag.text().get()) : "";
}

// Needs no host access: the text depends on the document alone. The order of disks, interfaces and
// boot entries is kept as given, because the guest sees its devices in that order.
std::string domain_xml_document(const DomainDocument& d) {
  pugi::xml_document doc;
  auto dom = doc.append_child("domain");
  dom.append_attribute("type").set_value(d.type.c_str());
  child(dom, "name", {}, d.name);
  child(dom, "uuid", {}, d.uuid);

  // The container declares the vintrel prefix. The tags inside are written without a declaration
  // of their own, and libvirt would refuse an unbound prefix.
  auto container = child(dom.append_child("metadata"), META_CONTAINER, {{"xmlns:vintrel", META_NAMESPACE}});
  std::string joined;
  for (std::size_t i = 0; i < d.meta_tags.size(); ++i) joined += (i ? "\n\t\t" : "") + d.meta_tags[i];
  if (!joined.empty()) {
    // The tags are element texts built by the caller; keep the blanks between them.
    const auto parsed = container.append_buffer(joined.data(), joined.size(),
                                                pugi::parse_default | pugi::parse_ws_pcdata);
    if (!parsed) throw InvalidValue(fmt::format("Invalid metadata tags: {}", parsed.description()));
  }

  // libvirt reads a memory element without a unit as KiB, so 4096 MiB become 4194304. Equal values
  // for both elements give the guest its full memory from the start.
  const std::string kib = std::to_string(d.memory_mib * 1024);
  child(dom, "memory", {}, kib);
  child(dom, "currentMemory", {}, kib);
  child(dom, "vcpu", {}, std::to_string(d.cores));

  auto os = dom.append_child("os");
  child(os, "type", {{"arch", "x86_64"}, {"machine", "q35"}}, "hvm");
  child(os, "loader", {{"readonly", "yes"}, {"type", "pflash"}}, "/usr/share/OVMF/OVMF_CODE_4M.fd");
  // The template is copied into a variable store for this one domain. That file is why undefining
  // a domain needs the --nvram option.
  child(os, "nvram", {{"template", "/usr/share/OVMF/OVMF_VARS_4M.fd"}});
  // The firmware tries boot entries in the order they stand here, so network must come before hd.
  if (d.boot == "network") child(os, "boot", {{"dev", "network"}});
  child(os, "boot", {{"dev", "hd"}});

  auto features = dom.append_child("features");
  features.append_child("acpi");
  features.append_child("apic");
  child(features, "vmport", {{"state", "off"}});
  // Host pass-through needs KVM; an emulated domain keeps QEMU's default CPU.
  if (d.type == "kvm") child(dom, "cpu", {{"mode", "host-passthrough"}});
  auto clock = child(dom, "clock", {{"offset", "utc"}});
  child(clock, "timer", {{"name", "rtc"}, {"tickpolicy", "catchup"}});
  child(clock, "timer", {{"name", "pit"}, {"tickpolicy", "delay"}});
  child(clock, "timer", {{"name", "hpet"}, {"present", "no"}});
  auto pm = dom.append_child("pm");
  child(pm, "suspend-to-mem", {{"enabled", "no"}});
  child(pm, "suspend-to-disk", {{"enabled", "no"}});

  auto dev = dom.append_child("devices");
  child(dev, "emulator", {}, "/usr/bin/qemu-system-x86_64");
  for (const auto& disk : d.disks) {
    switch (disk.kind) {
      // A qcow2 file from a directory pool. Path and format must agree with what create_domain
      // asked create_volume to make.
      case DomainDisk::File: {
        auto e = child(dev, "disk", {{"type", "file"}, {"device", "disk"}});
        child(e, "driver", {{"name", "qemu"}, {"type", "qcow2"}});
        child(e, "source", {{"file", disk.path}});
        child(e, "target", {{"dev", disk.device}, {"bus", "virtio"}});
        break;
      }
      // Other pools give a raw volume attached as a block device. Discard is passed down, so space
      // the guest frees can be given back to the pool.
      case DomainDisk::Block: {
        auto e = child(dev, "disk", {{"type", "block"}, {"device", "disk"}});
        child(e, "driver", {{"name", "qemu"}, {"type", "raw"}, {"discard", "unmap"}});
        child(e, "source", {{"dev", disk.path}});
        child(e, "target", {{"dev", disk.device}, {"bus", "virtio"}});
        break;
      }
      // Sits on the SATA bus as sda, so it does not take one of the vd names of the virtio disks.
      // This case writes the target itself and does not read disk.device.
      case DomainDisk::ConfigDrive: {
        auto e = child(dev, "disk", {{"type", "file"}, {"device", "cdrom"}});
        child(e, "driver", {{"name", "qemu"}, {"type", "raw"}});
        child(e, "source", {{"file", disk.path}});
        child(e, "target", {{"dev", "sda"}, {"bus", "sata"}});
        e.append_child("readonly");
        break;
      }
    }
  }
  child(dev, "controller", {{"type", "usb"}, {"model", "qemu-xhci"}, {"ports", "5"}});
  child(dev, "controller", {{"type", "pci"}, {"model", "pcie-root"}});
  // A PCIe root port holds one device, so these set how many can be plugged in before more ports
  // are needed.
  for (int i = 0; i < 9; ++i) child(dev, "controller", {{"type", "pci"}, {"model", "pcie-root-port"}});
  // A managed network is named as a libvirt network; an unmanaged one is taken as the name of a
  // bridge on the host.
  for (const auto& iface : d.interfaces) {
    auto e = child(dev, "interface", {{"type", iface.managed ? "network" : "bridge"}});
    child(e, "source", {{iface.managed ? "network" : "bridge", iface.source}});
    child(e, "mac", {{"address", iface.mac}});
    child(e, "model", {{"type", "virtio"}});
  }
  child(dev, "console", {{"type", "pty"}});
  // The channel of the QEMU guest agent. create_snapshot needs it, as --quiesce asks the agent to
  // freeze the file systems.
  auto agent = child(dev, "channel", {{"type", "unix"}});
  child(agent, "source", {{"mode", "bind"}});
  child(agent, "target", {{"type", "virtio"}, {"name", "org.qemu.guest_agent.0"}});
  auto spice = child(dev, "channel", {{"type", "spicevmc"}});
  child(spice, "target", {{"type", "virtio"}, {"name", "com.redhat.spice.0"}});
  child(dev, "input", {{"type", "tablet"}, {"bus", "usb"}});
  auto graphics = child(dev, "graphics", {{"type", "spice"}, {"port", "-1"}, {"tlsPort", "-1"}, {"autoport", "yes"}});
  child(graphics, "image", {{"compression", "off"}});
  child(dev.append_child("video"), "model", {{"type", "qxl"}});
  child(dev, "redirdev", {{"bus", "usb"}, {"type", "spicevmc"}});
  child(dev, "memballoon", {{"model", "virtio"}});
  child(child(dev, "rng", {{"model", "virtio"}}), "backend", {{"model", "random"}}, "/dev/urandom");
  return to_text(doc);
}

// Depends on the domain name alone, so the path can be checked before the domain exists. A domain
// lab-1a2b3c4d-boot gets a file lab-1a2b3c4d-boot-config-drive.iso.
std::string config_drive_copy_path(const std::string& domain_name) {
  return fmt::format("{}/{}-config-drive.iso", CONFIG_DRIVE_DIR, domain_name);
}

// Files in a directory pool get an ending, volumes in other pools the bare disk UUID. The
// existence checks and create_domain both depend on this rule.
std::string disk_volume_name(const Node& node, const Disk& disk, const std::string& pool_type) {
  return node.disk_uuid(disk) + (pool_type == "dir" ? ".qcow2" : "");
}

void create_domain(const CreateDomainArgs& a, Rollback* undo, RunJournal* journal) {
  if (a.disks.empty()) throw InvalidValue("At least one disk must be provided");
  Rollback own;
  Rollback& list = undo_list(undo, own);
  const PoolInfo pool = get_pool_info(a.pool);
  const bool dir_pool = pool.type == "dir";
  const std::string fmt = dir_pool ? "qcow2" : "raw";
  const auto kind = dir_pool ? DomainDisk::File : DomainDisk::Block;
  Node owner;
  owner.uuid = a.uuid;

  DomainDocument doc;
  doc.name = a.name;
  doc.uuid = a.uuid;
  doc.meta_tags = a.meta_tags;
  doc.memory_mib = a.memory;
  doc.cores = a.cores;
  doc.boot = a.boot;

  // Every volume is new: a volume of the same name is someone else's (the
  // caller checks names first) and is never replaced.
  for (std::size_t i = 0; i < a.disks.size(); ++i) {
    const std::string volume = disk_volume_name(owner, a.disks[i], pool.type);
    const std::string path = pool.path + "/" + volume;
    const bool from_image = i == 0 && a.image;
    if (from_image)
      create_volume(a.pool, volume, a.disks[i].size, fmt, a.image, path, &list, journal);
    else
      create_volume(a.pool, volume, a.disks[i].size, fmt, std::nullopt, std::nullopt, &list, journal);
    doc.disks.push_back({kind, path, fmt::format("vd{}", static_cast<char>('a' + i))});
  }

  for (std::size_t i = 0; i < std::max(a.networks.size(), a.ports.size()); ++i) {
    if (i >= a.networks.size()) continue;
    const auto& net = a.networks[i];
    const std::string mac = i < a.ports.size() ? a.ports[i].mac : Port::gen_mac();
    doc.interfaces.push_back({net.managed_network, net.name, mac});
  }

  if (a.config_drive) {
    // The copy holds credentials: root's, readable by its owner only (libvirt
    // hands it to the emulator's user when the domain starts), in a
    // directory that others may pass through but not list.
    const std::string copy = config_drive_copy_path(a.name);
    if (host_path_exists(copy)) throw ZelvornException(fmt::format("Config drive {} already exists", copy));
    run_sudo({"install", "-d", "-m", "0711", CONFIG_DRIVE_DIR});
    note(journal, {.kind = JournalEntry::Kind::ConfigDrive, .path = copy});
    run_sudo({"install", "-m", "0600", *a.config_drive, copy});
    list.push("config drive " + copy, [copy] { run_sudo({"rm", "-f", copy}); });
    doc.disks.push_back({DomainDisk::ConfigDrive, copy, "sda"});
  }

  TempDir dir("zelvorn-domain-");
  const auto file = dir.path() / (a.name + ".xml");
  write_text(file, domain_xml_document(doc));
  const std::string name = a.name;
  note(journal, {.kind = JournalEntry::Kind::Domain, .name = name, .uuid = a.uuid});
  run_sudo({"virsh", "define", file.string()});
  list.push("domain " + name, [name] { run_sudo({"virsh", "undefine", "--nvram", name}); });
  run_sudo({"virsh", "autostart", name});
  if (a.start) {
    run_sudo({"virsh", "start", name});
    list.push("running domain " + name, [name] { run_sudo({"virsh", "destroy", name}); });
  }
  own.commit();
}

std::optional<std::string> get_domain_ip(const std::string& name) {
  const std::string xml = run_sudo({"virsh", "dumpxml", name});
  const auto macs = attribute_values(xml, "mac address");
  if (macs.empty()) return std::nullopt;
  const auto networks = attribute_values(xml, "source network");
  // Compiled once and shared by later calls, as building a regex is costly.
  static const std::regex quad(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  for (std::size_t i = 0; i < std::min(macs.size(), networks.size()); ++i) {
    const std::string leases = run_sudo({"virsh", "net-dhcp-leases", networks[i]});
    std::istringstream in(leases);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(macs[i]) == std::string::npos) continue;
      std::smatch m;
      if (std::regex_search(line, m, quad)) return m.str();
    }
  }
  return std::nullopt;
}

// Covers file-backed disks and the config drive. Block volumes are written with a dev attribute
// and do not appear here.
std::vector<std::string> get_domain_disks(const std::string& name) {
  return attribute_values(run_sudo({"virsh", "dumpxml", name}), "source file");
}

std::string domain_xml(const std::string& name) { return cli::trim(run_sudo({"virsh", "dumpxml", name})); }

// The paths are read first, because the XML is gone once the domain is undefined. Undefining
// removes the storage libvirt manages, and the rm calls then take what is left, such as a config
// drive outside the pools. A failure to read the XML throws before anything is removed.
void destroy_domain(const std::string& name) {
  const auto disks = get_domain_disks(name);
  if (is_active_domain(name)) run_sudo_ignoring_failure({"virsh", "destroy", name});
  run_sudo_ignoring_failure({"virsh", "undefine", "--nvram", "--remove-all-storage", name});
  for (const auto& path : disks) run_sudo_ignoring_failure({"rm", "-f", path});
}

// Destroy stops the network and undefine removes its configuration. For a network that is not
// running the first command fails, which does not hold up the second.
void destroy_net(const std::string& name) {
  run_sudo_ignoring_failure({"virsh", "net-destroy", name});
  run_sudo_ignoring_failure({"virsh", "net-undefine", name});
}

// Saves disks without memory, freezing the guest's file systems first. With --atomic either all
// disks are switched to new overlay files or none is. The domain must be running with its guest
// agent answering.
void create_snapshot(const std::string& domain, const std::string& snap_name) {
  run_sudo({"virsh", "snapshot-create-as", domain, snap_name, "--disk-only", "--quiesce", "--atomic"});
}

// Drops only libvirt's record of the snapshot. Its disk files stay, so merge them back with
// merge_disk_snapshot if the data is to end up in the base disk.
void delete_snapshot(const std::string& domain, const std::string& snap_name) {
  run_sudo({"virsh", "snapshot-delete", domain, snap_name, "--metadata"});
}

// Writes the overlay's changes down into the base disk, waits for that to finish, then turns the
// running domain back to the base. The overlay file stays on the host, no longer in use.
void merge_disk_snapshot(const std::string& domain, const std::string& device, const std::string& disk_path,
                         const std::string& snapshot_path) {
  run_sudo({"virsh", "blockcommit", "--domain", domain, device, "--top", snapshot_path, "--base", disk_path,
            "--wait", "--pivot"});
}

PoolInfo parse_pool_xml(const std::string& xml) {
  pugi::xml_document doc;
  // The parse result needs no test: after a failure the path lookup below finds nothing and
  // throws.
  doc.load_string(xml.c_str());
  const auto root = doc.document_element();
  PoolInfo info;
  const auto path = root.child("target").child("path");
  if (!path || std::string(path.text().get()).empty()) throw InvalidValue("Unable to find 'target/path' in pool xml");
  info.path = cli::trim(path.text().get());
  // Each tag is paired with a pointer to the field it fills. The text must be digits only, so a
  // missing element, a sign or a decimal point throws InvalidValue.
  for (auto [tag, field] : {std::pair{"capacity", &info.capacity}, std::pair{"allocation", &info.allocation},
                            std::pair{"available", &info.available}}) {
    const auto node = root.child(tag);
    const std::string text = node ? cli::trim(node.text().get()) : "";
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
      throw InvalidValue(fmt::format("Unable to find '{}' in pool xml", tag));
    *field = std::stoll(text);
  }
  info.type = root.attribute("type").value();
  return info;
}

PoolInfo get_pool_info(const std::string& pool) { return parse_pool_xml(run_sudo({"virsh", "pool-dumpxml", pool})); }

void create_volume(const std::string& pool, const std::string& name, std::int64_t size_gb, const std::string& fmt,
                   const std::optional<std::string>& source_path, const std::optional<std::string>& target_image_path,
                   Rollback* undo, RunJournal* journal) {
  if (source_path && fmt != "raw" && !target_image_path) throw InvalidValue("Need to specify `target_image_path`!");
  Rollback own;
  Rollback& list = undo_list(undo, own);
  const std::string size = std::to_string(size_gb) + "G";
  note(journal, {.kind = JournalEntry::Kind::Volume, .name = name, .pool = pool});
  run_sudo({"virsh", "vol-create-as", pool, name, size, "--allocation", "0", "--format", fmt});
  list.push(fmt::format("volume {} of pool {}", name, pool),
            [pool, name] { run_sudo({"virsh", "vol-delete", "--pool", pool, name}); });
  if (source_path && fmt == "raw") {
    const std::string volume_path = cli::trim(run_sudo({"virsh", "vol-path", "--pool", pool, name}));
    const auto info = nlohmann::json::parse(run_sudo({"qemu-img", "info", "--output=json", *source_path}));
    const std::string source_format = info.at("format").get<std::string>();
    run_sudo({"qemu-img", "convert", "-f", source_format, "-O", "raw", *source_path, volume_path});
  } else if (source_path) {
    run_sudo({"virsh", "vol-upload", "--pool", pool, name, *source_path});
    run_sudo({"qemu-img", "resize", *target_image_path, size});
  }
  own.commit();
}

std::vector<std::string> list_volumes(const std::string& pool) {
  // "Name  Path" header, a rule, then one volume per line.
  std::vector<std::string> names;
  bool rows = false;
  for (const auto& line : non_empty_lines(run_sudo({"virsh", "vol-list", "--pool", pool}))) {
    // Lines up to and including the rule are passed over, so a pool without volumes gives an empty
    // list.
    if (!rows) {
      rows = line.starts_with("---");
      continue;
    }
    // The row is already trimmed, so the name runs from its start to the first blank.
    names.push_back(line.substr(0, line.find_first_of(" \t")));
  }
  return names;
}

bool host_path_exists(const std::string& path) {
  return run_sudo_ignoring_failure({"test", "-e", path});
}

void delete_volume(const std::string& pool, const std::string& name) {
  run_sudo_ignoring_failure({"virsh", "vol-delete", "--pool", pool, name});
}

}  // namespace zelvorn::stand
