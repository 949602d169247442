/*
 * Turns stand records into libvirt networks and domains and reads them back from the host.
 * Creation writes a few metadata tags into each domain, and those tags are the store that listing,
 * deletion and presence checks work from, so the writers (bootstrap_meta_tags,
 * baremetal_meta_tags) and the reader (stands_from_domain_xml) must agree on tag names and
 * formats. create_stand refuses first, then makes networks, then the config drive image, then the
 * domains that use both. Deletion goes the other way, domains before networks, and checks the tag
 * before it touches an object.
 */
#include "stand/driver.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "cli/errors.hpp"
#include "cli/runner.hpp"
#include "stand/libvirt.hpp"
#include "stand/tempdir.hpp"

namespace zelvorn::stand {

namespace fs = std::filesystem;

namespace {

// Builds the element through pugixml rather than by joining strings, so a name or URI containing
// "&" or "<" is escaped. The result is a fragment without an XML declaration, ready to be
// embedded: tag("vintrel:vcpu", "4") gives <vintrel:vcpu>4</vintrel:vcpu>. Without text the
// element carries attributes alone.
std::string tag(const std::string& name, const std::optional<std::string>& text,
                std::initializer_list<std::pair<const char*, std::string>> attrs = {}) {
  pugi::xml_document doc;
  auto e = doc.append_child(name.c_str());
  for (const auto& [k, v] : attrs) e.append_attribute(k).set_value(v.c_str());
  if (text) e.text().set(text->c_str());
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

std::string flag(bool b) { return b ? "1" : "0"; }

std::string network_tag(const char* name, const Network& net) {
  return tag(name, net.name,
             {{"cidr", net.cidr.str()}, {"managed_network", flag(net.managed_network)}, {"dhcp", flag(net.dhcp)}});
}

// Searches the whole tree depth first and compares the full prefixed name, since pugixml does not
// resolve namespaces. When nothing matches the result is a null node, which trimmed_text reads as
// an empty string, so callers need no check of their own for optional tags.
pugi::xml_node first(const pugi::xml_document& doc, const char* name) {
  return doc.find_node([name](pugi::xml_node n) { return n.type() == pugi::node_element && std::string(n.name()) == name; });
}

std::string trimmed_text(pugi::xml_node n) {
  std::string s = n.text().get();
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A missing tag arrives here as an empty string, on which stoll throws, so absent and non-numeric
// values both end as InvalidValue naming the field.
std::int64_t int_text(pugi::xml_node n, const char* what) {
  const std::string s = trimmed_text(n);
  try {
    return std::stoll(s);
  } catch (const std::exception&) {
    throw InvalidValue(fmt::format("Invalid {} in domain metadata: '{}'", what, s));
  }
}

// Reads back what network_tag wrote: the name is the text, the rest are attributes. A missing tag
// or cidr reaches the parser as an empty string and is refused there, so an incomplete record does
// not pass as a network.
Network network_from_tag(pugi::xml_node n) {
  Network net;
  net.name = trimmed_text(n);
  net.cidr = Ipv4Network::parse(n.attribute("cidr").value());
  // flag() writes "1" or "0"; a missing attribute reads as an empty string, which atoi turns into
  // 0, so it counts as false.
  net.managed_network = std::atoi(n.attribute("managed_network").value()) != 0;
  net.dhcp = std::atoi(n.attribute("dhcp").value()) != 0;
  return net;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream in(path ? path : "");
  std::string dir;
  while (std::getline(in, dir, ':')) {
    // An empty PATH entry traditionally means the current directory; it is skipped here, so a
    // program lying there is not picked up.
    if (dir.empty()) continue;
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A dummy network stands for an absent one: it gives no interface.
std::vector<Network> present_networks(std::initializer_list<Network> networks) {
  std::vector<Network> out;
  for (const auto& n : networks)
    if (!n.is_dummy()) out.push_back(n);
  return out;
}

}  // namespace

// With prefix "z-", UUID "1a2b3c4d-..." and name "db" the result is "z-1a2b3c4d-db". find_stand
// recognises nodes by the "-db" ending, so a change of this layout has to be made there too.
std::string node_domain_name(const std::string& machine_prefix, const Node& node) {
  return machine_prefix + node.uuid.substr(0, 8) + "-" + node.name;
}

std::vector<std::string> bootstrap_meta_tags(const Stand& stand, const Node& node) {
  return {tag("vintrel:stand", stand.name),
          tag("vintrel:vcpu", std::to_string(node.cores)),
          tag("vintrel:mem", std::to_string(node.memory)),
          tag("vintrel:image", std::nullopt, {{"uri", node.image_uri.value_or("")}}),
          tag("vintrel:node_type", std::string("bootstrap")),
          network_tag("vintrel:network", stand.network),
          network_tag("vintrel:boot_network", stand.boot_network)};
}

// There are no network tags here: a stand's networks are recovered from its bootstrap domain
// alone.
std::vector<std::string> baremetal_meta_tags(const Stand& stand, const Node& node) {
  return {tag("vintrel:stand", stand.name), tag("vintrel:vcpu", std::to_string(node.cores)),
          tag("vintrel:mem", std::to_string(node.memory)), tag("vintrel:node_type", std::string("baremetal"))};
}

// Groups the documents by stand name, in order of first appearance: two domains tagged "dev" and
// one tagged "test" give two stands. Documents that do not parse or have no stand tag are passed
// over as foreign, but a tagged one with an unknown node type or a bad number throws and ends the
// whole listing.
std::vector<Stand> stands_from_domain_xml(const std::vector<std::string>& documents) {
  std::vector<Stand> stands;
  for (const auto& text : documents) {
    pugi::xml_document doc;
    if (!doc.load_string(text.c_str())) continue;
    const auto stand_tag = first(doc, "vintrel:stand");
    if (!stand_tag) continue;
    const std::string stand_name = trimmed_text(stand_tag);
    // Looked up again for each document, because push_back below may move the vector's elements
    // and a pointer kept from an earlier round would dangle.
    Stand* stand = nullptr;
    for (auto& s : stands)
      if (s.name == stand_name) stand = &s;
    if (!stand) {
      stands.push_back(Stand::empty_stand(stand_name));
      stand = &stands.back();
    }
    const std::string node_type = trimmed_text(first(doc, "vintrel:node_type"));
    if (node_type != "bootstrap" && node_type != "baremetal")
      throw InvalidValue(fmt::format("Unknown node type: {}", node_type));
    Node node;
    // This is the full domain name, prefix and UUID part included, not the short node name it was
    // created from. delete_stand relies on that when it uses node names as domain names.
    node.name = trimmed_text(first(doc, "name"));
    node.cores = int_text(first(doc, "vintrel:vcpu"), "vcpu");
    node.memory = int_text(first(doc, "vintrel:mem"), "mem");
    const std::string image = trimmed_text(first(doc, "vintrel:image"));
    if (!image.empty()) node.image = image;
    // The tags say nothing about disks, so whatever a new Node starts with is dropped rather than
    // reported as real.
    node.disks.clear();
    if (node_type == "bootstrap") {
      stand->bootstraps.push_back(Bootstrap::from_node(node));
      stand->network = network_from_tag(first(doc, "vintrel:network"));
      // A stand without a boot network tag gets the dummy network, which present_networks and
      // find_stand treat as absent.
      const auto boot = first(doc, "vintrel:boot_network");
      stand->boot_network = boot ? network_from_tag(boot) : Network::dummy();
    } else {
      stand->baremetals.push_back(node);
    }
  }
  return stands;
}

std::vector<Stand> LibvirtInfraDriver::list_stands() const { return stands_from_domain_xml(list_xml_domains()); }

std::string config_drive_spec(const Stand& stand, const nlohmann::json& extra) {
  nlohmann::json spec = extra;  // std::map underneath: keys sorted at every level
  // Set after copying `extra`, so these two members win over members of the same name in it.
  spec["schema_version"] = 2;
  // The round trip through text rebuilds the stand as plain nlohmann::json, whatever key order
  // to_json() used, which is what keeps the nested keys sorted as well.
  spec["stand"] = nlohmann::json::parse(stand.to_json().dump());
  return spec.dump(2);
}

void check_stand(const Stand& stand) {
  if (stand.bootstraps.size() > 1) throw ZelvornException("Multiple bootstraps are not supported yet");
  if (!stand.is_valid()) throw ZelvornException(fmt::format("Stand {} is invalid!", stand.str()));
  // The domains need the first hypervisor's machine prefix and storage pool.
  if (stand.hypervisors.empty())
    throw ZelvornException(fmt::format("Stand {} has no hypervisor records", stand.name));
}

namespace {

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The pointers refer into `stand`, so they hold only while it lives and its node vectors are
// unchanged.
std::vector<const Node*> all_nodes(const Stand& stand) {
  std::vector<const Node*> nodes;
  for (const auto& n : stand.bootstraps) nodes.push_back(&n);
  for (const auto& n : stand.baremetals) nodes.push_back(&n);
  return nodes;
}

// Nothing the stand would create may exist: creating it must not take over,
// replace or later remove an object that someone else made.
void check_nothing_exists(const Stand& stand, const Hypervisor& hyper) {
  const auto domains = list_domains();
  const auto uuids = list_domain_uuids();
  for (const Node* node : all_nodes(stand)) {
    std::string uuid = node->uuid;
    // libvirt prints UUIDs in lower case, so a record with "1A2B..." would slip past the
    // comparison without this.
    std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (listed(domains, node_domain_name(hyper.machine_prefix, *node)) || listed(uuids, uuid))
      throw ZelvornException(fmt::format("Some domain in stand {} already exists", stand.str()));
  }
  // Only managed networks would be created; an unmanaged one is expected to be there already, so
  // its existence is no conflict.
  for (const Network* net : {&stand.network, &stand.boot_network})
    if (net->managed_network && has_net(net->name))
      throw ZelvornException(fmt::format("Network {} already exists", net->name));
  // The pool type is needed before any volume can be looked up, because disk_volume_name derives
  // the name from it.
  const PoolInfo pool = get_pool_info(hyper.storage_pool);
  const auto volumes = list_volumes(hyper.storage_pool);
  for (const Node* node : all_nodes(stand))
    for (const auto& disk : node->disks) {
      const std::string volume = disk_volume_name(*node, disk, pool.type);
      if (listed(volumes, volume))
        throw ZelvornException(fmt::format("Volume {} already exists in pool {}", volume, hyper.storage_pool));
    }
  // Only bootstrap nodes get a config drive, and the path of its copy follows from the domain
  // name.
  for (const auto& node : stand.bootstraps) {
    const std::string copy = config_drive_copy_path(node_domain_name(hyper.machine_prefix, node));
    if (host_path_exists(copy)) throw ZelvornException(fmt::format("Config drive {} already exists", copy));
  }
}

// Whether the domain carries the metadata tag of this stand.
bool tagged_domain(const std::string& domain, const std::string& stand) {
  // Goes through the same parser as the listing, so a domain belongs to a stand here exactly when
  // list_stands would put it there.
  for (const auto& s : stands_from_domain_xml({domain_xml(domain)}))
    if (s.name == stand) return true;
  return false;
}

}  // namespace

void LibvirtInfraDriver::create_stand(const Stand& stand, const std::string& manifest_path,
                                      const std::string& eco_manifest_path, bool no_start,
                                      const nlohmann::json& extra, Rollback* undo, RunJournal* journal) const {
  // Must come before the next line: it guarantees that there is a first hypervisor for front() to
  // return.
  check_stand(stand);
  const auto& hyper = stand.hypervisors.front();
  check_nothing_exists(stand, hyper);

  Rollback own;
  // With a caller's `undo`, the objects are recorded there and the caller decides their fate;
  // `own` then stays empty. Otherwise they are recorded on `own`, which undoes them if an
  // exception leaves this function before commit().
  Rollback& made = undo ? *undo : own;
  if (stand.network.managed_network)
    create_nat_network(stand.network.name, stand.network.cidr, stand.network.dhcp, stand.name, &made, journal);
  if (stand.boot_network.managed_network)
    create_isolated_network(stand.boot_network.name, stand.name, &made, journal);

  // The image is built in a private directory (not a fixed name under /tmp,
  // which another user could occupy first); each domain gets its own copy.
  const std::string spec = config_drive_spec(stand, extra);
  // Kept apart from the source directory so that the image does not end up inside its own input,
  // and declared outside the block because the domains created below still read the image.
  TempDir iso_dir("zelvorn-config-drive-");
  const std::string iso_path = (iso_dir.path() / "config-drive.iso").string();
  {
    TempDir dir("zelvorn-config-drive-src-");
    fs::copy_file(manifest_path, dir.path() / fs::path(manifest_path).filename());
    fs::copy_file(eco_manifest_path, dir.path() / fs::path(eco_manifest_path).filename(),
                  fs::copy_options::overwrite_existing);
    // The temporary stream is closed at the end of this statement, so spec.json is fully written
    // before make_iso reads the directory.
    std::ofstream(dir.path() / "spec.json", std::ios::binary) << spec;
    make_iso(dir.path().string(), iso_path);
  }

  // Holds what both node kinds share; callers supply the networks, tags, config drive and boot
  // device that differ. Each domain is recorded on the same rollback and journal as the networks
  // above.
  const auto create = [&](const Node& node, std::vector<Network> networks, std::vector<std::string> tags,
                          std::optional<std::string> config_drive, const char* boot) {
    CreateDomainArgs a;
    a.uuid = node.uuid;
    a.name = node_domain_name(hyper.machine_prefix, node);
    a.image = node.image;
    a.cores = node.cores;
    a.memory = node.memory;
    a.disks = node.disks;
    a.networks = std::move(networks);
    a.ports = node.ports;
    a.meta_tags = std::move(tags);
    a.config_drive = std::move(config_drive);
    a.pool = hyper.storage_pool;
    a.boot = boot;
    a.start = !no_start;
    create_domain(a, &made, journal);
  };
  // A bootstrap node joins the main network first and the boot network second; with a dummy boot
  // network it gets one interface.
  for (const auto& node : stand.bootstraps)
    create(node, present_networks({stand.network, stand.boot_network}), bootstrap_meta_tags(stand, node),
           iso_path, "hd");
  // Baremetal nodes boot from the boot network, then their disk.
  for (const auto& node : stand.baremetals)
    create(node, present_networks({stand.boot_network}), baremetal_meta_tags(stand, node), std::nullopt, "network");
  // Reached only when everything was made: from here on a locally held rollback no longer removes
  // the objects.
  own.commit();
}

void LibvirtInfraDriver::delete_stand(const Stand& stand) const {
  std::vector<std::string> domains, networks;
  for (const Node* n : all_nodes(stand))
    if (has_domain(n->name) && tagged_domain(n->name, stand.name)) {
      destroy_domain(n->name);
      domains.push_back(n->name);
    }
  // Runs after the domains are gone, since they use these networks. The check against `networks`
  // keeps a name shared by both records from being destroyed twice.
  for (const auto* net : {&stand.network, &stand.boot_network})
    if (net->managed_network && !listed(networks, net->name) && has_net(net->name) &&
        network_stand(net->name) == stand.name) {
      destroy_net(net->name);
      networks.push_back(net->name);
    }
  // Deletion steps ignore failures one by one; what is left is said once.
  std::vector<std::string> left;
  // Asks the host again instead of trusting the deletion calls, and looks only at objects this
  // call tried to remove, not at ones skipped for lacking the tag.
  for (const auto& d : domains)
    if (has_domain(d)) left.push_back("domain " + d);
  for (const auto& n : networks)
    if (has_net(n)) left.push_back("network " + n);
  if (!left.empty()) {
    std::string text;
    for (std::size_t i = 0; i < left.size(); ++i) text += (i ? ", " : "") + left[i];
    throw ZelvornException(fmt::format("Stand {} was not removed completely: {} still there", stand.name, text));
  }
}

StandPresence LibvirtInfraDriver::find_stand(const Stand& expected) const {
  StandPresence presence;
  for (auto& s : list_stands())
    if (s.name == expected.name) presence.listed = std::move(s);
  // The stand on the host may use other network names than the expected one, so both sets are
  // examined. The added pointers refer into presence.listed, which must not be reassigned after
  // this.
  std::vector<const Network*> candidates{&expected.network, &expected.boot_network};
  if (presence.listed) {
    candidates.push_back(&presence.listed->network);
    candidates.push_back(&presence.listed->boot_network);
  }
  const auto nets = list_nets();
  for (const Network* net : candidates)
    if (net->managed_network && !net->is_dummy() && listed(nets, net->name) && !listed(presence.networks, net->name) &&
        network_stand(net->name) == expected.name)
      presence.networks.push_back(net->name);
  // Without any domain there is nothing to compare; `missing` stays empty, yet complete() is still
  // false because `listed` is.
  if (!presence.listed) return presence;
  const Stand& found = *presence.listed;
  // Generic because bootstraps and baremetals are vectors of different types. A listed node has
  // the full domain name, so "z-1a2b3c4d-db" satisfies a wanted "db" by its ending.
  const auto has_node = [](const auto& nodes, const Node& want) {
    for (const auto& n : nodes)
      if (n.name == want.name || n.name.ends_with("-" + want.name)) return true;
    return false;
  };
  for (const auto& b : expected.bootstraps)
    if (!has_node(found.bootstraps, b)) presence.missing.push_back("the domain of node " + b.name);
  for (const auto& b : expected.baremetals)
    if (!has_node(found.baremetals, b)) presence.missing.push_back("the domain of node " + b.name);
  // Checks the networks the domains were tagged with, not the expected ones: a managed network
  // that was recorded but is gone makes the stand incomplete.
  for (const Network* net : {&found.network, &found.boot_network})
    if (net->managed_network && !net->is_dummy() && !listed(nets, net->name))
      presence.missing.push_back("network " + net->name);
  return presence;
}

// genisoimage is preferred wherever it lies on PATH; mkisofs is used only when genisoimage is not
// found. The parent directory of the image is created if needed.
void make_iso(const std::string& src_dir, const std::string& iso_path, const std::string& label) {
  if (!fs::is_directory(src_dir)) throw ZelvornException(fmt::format("src_dir is not a directory: {}", src_dir));
  const auto parent = fs::path(iso_path).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  // Without either, running genisoimage says where to get it.
  const std::string tool = !on_path("genisoimage") && on_path("mkisofs") ? "mkisofs" : "genisoimage";
  // The exit code is examined here so that the tool's own error output, trimmed of surrounding
  // whitespace, ends up in the exception.
  const auto result = cli::run_command({tool, "-J", "-r", "-V", label, "-o", iso_path, src_dir}, false);
  if (result.exit_code != 0) {
    std::string err = result.err;
    while (!err.empty() && std::isspace(static_cast<unsigned char>(err.back()))) err.pop_back();
    while (!err.empty() && std::isspace(static_cast<unsigned char>(err.front()))) err.erase(err.begin());
    throw ZelvornException(fmt::format("ISO build failed (rc={}): {}", result.exit_code, err));
  }
}

}  // namespace zelvorn::stand
