#include "stand/model.hpp"

#include <initializer_list>
#include <regex>

#include <fmt/format.h>

#include "api/crypto.hpp"
#include "element/uuid.hpp"
#include "cli/errors.hpp"
#include "cli/utils.hpp"

namespace zelvorn::stand {

namespace {

// Refuses keys that are not fields and missing required ones.
void check_keys(const json& spec, const char* record, std::initializer_list<const char*> fields,
                std::initializer_list<const char*> required) {
  // Tested first because items() also walks lists and scalars: a list would be reported as having
  // an unknown key '0', and an empty list or null would pass for a record that requires no keys.
  if (!spec.is_object()) throw InvalidValue(fmt::format("{} spec must be a mapping, not {}", record, spec.dump()));
  for (const auto& [key, value] : spec.items()) {
    bool known = false;
    for (const char* f : fields) known = known || key == f;
    // Unknown keys are reported before missing ones, so a Disk spec {"siez": 5} is refused for
    // 'siez', which shows the typo, and not for the absent 'size'.
    if (!known) throw InvalidValue(fmt::format("{} spec has an unknown key '{}'", record, key));
  }
  for (const char* r : required)
    if (!spec.contains(r)) throw InvalidValue(fmt::format("{} spec misses the required key '{}'", record, r));
}

// Reads one value as T. The fallback stands in for an absent key alone: an explicit null goes to
// get<T>(), which fails for the text and boolean fields read here, so "dhcp": null is refused and
// does not mean false.
template <class T>
T field(const json& spec, const char* record, const char* key, T fallback) {
  const auto it = spec.find(key);
  if (it == spec.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    throw InvalidValue(fmt::format("{} spec: '{}' has an invalid value {}", record, key, it->dump()));
  }
}

// Absent and null both mean no value, whereas an empty string is kept as a value that is present.
std::optional<std::string> optional_text(const json& spec, const char* record, const char* key) {
  const auto it = spec.find(key);
  if (it == spec.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw InvalidValue(fmt::format("{} spec: '{}' has an invalid value {}", record, key, it->dump()));
  return it->get<std::string>();
}

std::int64_t integer(const json& spec, const char* record, const char* key, std::int64_t fallback) {
  const auto it = spec.find(key);
  if (it == spec.end()) return fallback;
  // get<std::int64_t>() would quietly cut 10.5 down to 10, so the JSON type is checked first; 10.0
  // is refused as well.
  if (!it->is_number_integer())
    throw InvalidValue(fmt::format("{} spec: '{}' has an invalid value {}", record, key, it->dump()));
  return it->get<std::int64_t>();
}

// An empty value becomes null and its key stays in the output, which Port relies on: its from_spec
// requires "ip" to be there even when it holds nothing.
json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

template <class T>
json list_json(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list come out as []; a default-constructed json
  // would be null.
  json out = json::array();
  for (const auto& i : items) out.push_back(i.to_json());
  return out;
}

// Builds the records in list order; absent and null give an empty list. The first item that
// T::from_spec refuses ends the whole read, so no partly filled list is returned.
template <class T>
std::vector<T> list_from_spec(const json& spec, const char* record, const char* key) {
  std::vector<T> out;
  const auto it = spec.find(key);
  if (it == spec.end() || it->is_null()) return out;
  if (!it->is_array()) throw InvalidValue(fmt::format("{} spec: '{}' must be a list", record, key));
  for (const auto& item : *it) out.push_back(T::from_spec(item));
  return out;
}

}  // namespace

// ---- Port ---------------------------------------------------------------------

Port Port::from_spec(const json& spec) {
  check_keys(spec, "Port", {"mac", "ip"}, {"mac", "ip"});
  Port port;
  // The fallback is not reached, since check_keys has already insisted on "mac". The same holds
  // for the other required keys in these from_spec methods.
  port.mac = field<std::string>(spec, "Port", "mac", "");
  port.ip = optional_text(spec, "Port", "ip");
  // Parsing serves as a check here; the port keeps the address as the text it was given.
  if (port.ip && !parse_ipv4(*port.ip))
    throw InvalidValue(fmt::format("'{}' does not appear to be an IPv4 address", *port.ip));
  return port;
}

std::string Port::gen_mac() {
  const std::string b = api::random_bytes(3);
  // The casts keep bytes from 0x80 up from being formatted as negative numbers where char is
  // signed. Bytes 0a, ff and 3c give "52:54:00:0a:ff:3c".
  return fmt::format("52:54:00:{:02x}:{:02x}:{:02x}", static_cast<unsigned char>(b[0]),
                     static_cast<unsigned char>(b[1]), static_cast<unsigned char>(b[2]));
}

json Port::to_json() const { return json{{"mac", mac}, {"ip", optional_json(ip)}}; }

// ---- Network ------------------------------------------------------------------

Network Network::from_spec(const json& spec) {
  check_keys(spec, "Network", {"name", "cidr", "dhcp", "managed_network"}, {"name", "cidr"});
  Network net;
  net.name = field<std::string>(spec, "Network", "name", "");
  net.cidr = Ipv4Network::parse(field<std::string>(spec, "Network", "cidr", ""));
  net.dhcp = field<bool>(spec, "Network", "dhcp", false);
  net.managed_network = field<bool>(spec, "Network", "managed_network", true);
  return net;
}

// Stands for "no network" where a Network value is needed. is_dummy() looks at the name alone, so
// a network from a spec that is called "dummy" counts as none too.
Network Network::dummy() { return Network{"dummy", Ipv4Network::parse("0.0.0.0/24"), false, false}; }

json Network::to_json() const {
  return json{{"name", name}, {"cidr", cidr.str()}, {"dhcp", dhcp}, {"managed_network", managed_network}};
}

// ---- Disk ---------------------------------------------------------------------

Disk Disk::from_spec(const json& spec) {
  check_keys(spec, "Disk", {"size", "label"}, {"size"});
  return Disk{integer(spec, "Disk", "size", 0), field<std::string>(spec, "Disk", "label", "")};
}

json Disk::to_json() const { return json{{"size", size}, {"label", label}}; }

// ---- Node ---------------------------------------------------------------------

Node::Node() : uuid(cli::new_uuid4()) {}

// Overwrites a node that its constructor has already filled. The scalar fields fall back to their
// current values, so a Bootstrap read from {} keeps the name "zelvorn-bootstrap" and 1024 MiB. The
// lists are replaced outright: the same {} leaves it without the two disks its constructor set up.
void Node::fill_from_spec(const json& spec, const char* record) {
  check_keys(spec, record, {"uuid", "name", "memory", "cores", "disks", "image", "image_uri", "ports"}, {});
  // An absent or null uuid keeps the random one drawn by the constructor. A given one is stored in
  // canonical form, the form that the uuid field promises to its readers.
  if (const auto u = optional_text(spec, record, "uuid")) {
    const auto canonical = cli::canonical_uuid(*u);
    if (!canonical) throw InvalidValue(fmt::format("{} spec: '{}' is not a UUID", record, *u));
    uuid = *canonical;
  }
  name = field<std::string>(spec, record, "name", name);
  memory = integer(spec, record, "memory", memory);
  cores = integer(spec, record, "cores", cores);
  disks = list_from_spec<Disk>(spec, record, "disks");
  image = optional_text(spec, record, "image");
  image_uri = optional_text(spec, record, "image_uri");
  ports = list_from_spec<Port>(spec, record, "ports");
}

Node Node::from_spec(const json& spec) {
  Node node;
  node.fill_from_spec(spec, "Node");
  return node;
}

std::string Node::disk_uuid(const Disk& disk) const {
  // Derived, not random: the same node UUID and label give the same result on each call. Two disks
  // of one node that share a label, the empty one included, therefore share a UUID.
  return build::uuid5(build::Uuid::parse(uuid), disk.label).str();
}

json Node::to_json() const {
  return json{{"uuid", uuid},   {"name", name},   {"memory", memory},
              {"cores", cores}, {"disks", list_json(disks)}, {"image", optional_json(image)},
              {"image_uri", optional_json(image_uri)}, {"ports", list_json(ports)}};
}

Bootstrap::Bootstrap() {
  // Node's constructor has run by now and drawn the UUID; its single unlabelled disk is replaced
  // by a labelled pair, root volume first.
  name = "zelvorn-bootstrap";
  disks = {Disk{10, "root-volume"}, Disk{10, "data"}};
}

Bootstrap Bootstrap::from_spec(const json& spec) {
  Bootstrap node;
  node.fill_from_spec(spec, "Bootstrap");
  return node;
}

Bootstrap Bootstrap::from_node(const Node& node) {
  Bootstrap b;
  // Assigns the whole Node part, UUID and disks included, so nothing of the bootstrap defaults
  // survives and the result has the identity of the node it came from.
  static_cast<Node&>(b) = node;
  return b;
}

// ---- Hypervisor ---------------------------------------------------------------

Hypervisor Hypervisor::from_spec(const json& spec) {
  check_keys(spec, "Hypervisor",
             {"network_type", "network", "connection_uri", "storage_pool", "kind", "machine_prefix", "iface_rom_file"},
             {"network_type", "network", "connection_uri"});
  Hypervisor h;
  h.network_type = field<std::string>(spec, "Hypervisor", "network_type", "");
  h.network = field<std::string>(spec, "Hypervisor", "network", "");
  h.connection_uri = field<std::string>(spec, "Hypervisor", "connection_uri", "");
  // The fallback is the member's own initial value, which keeps the defaults in one place, the
  // struct declaration.
  h.storage_pool = field<std::string>(spec, "Hypervisor", "storage_pool", h.storage_pool);
  h.kind = field<std::string>(spec, "Hypervisor", "kind", h.kind);
  h.machine_prefix = field<std::string>(spec, "Hypervisor", "machine_prefix", h.machine_prefix);
  h.iface_rom_file = field<std::string>(spec, "Hypervisor", "iface_rom_file", h.iface_rom_file);
  return h;
}

bool Hypervisor::is_valid(const Network& net) const {
  static const std::regex dotted(R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)");
  std::smatch m;
  if (!std::regex_search(connection_uri, m, dotted)) return true;
  const auto ip = parse_ipv4(m.str());
  return ip && net.cidr.contains(*ip);
}

json Hypervisor::to_json() const {
  return json{{"network_type", network_type}, {"network", network},
              {"connection_uri", connection_uri}, {"storage_pool", storage_pool},
              {"kind", kind}, {"machine_prefix", machine_prefix}, {"iface_rom_file", iface_rom_file}};
}

// ---- Stand --------------------------------------------------------------------

Stand Stand::from_spec(const json& spec) {
  check_keys(spec, "Stand", {"network", "boot_network", "bootstraps", "baremetals", "hypervisors", "name"}, {});
  Stand stand;
  // A network that is absent or null becomes the dummy, so the two network members hold a usable
  // value either way.
  const auto net = [&](const char* key) {
    const auto it = spec.find(key);
    return it == spec.end() || it->is_null() ? Network::dummy() : Network::from_spec(*it);
  };
  stand.network = net("network");
  stand.boot_network = net("boot_network");
  stand.bootstraps = list_from_spec<Bootstrap>(spec, "Stand", "bootstraps");
  stand.baremetals = list_from_spec<Node>(spec, "Stand", "baremetals");
  stand.hypervisors = list_from_spec<Hypervisor>(spec, "Stand", "hypervisors");
  stand.name = field<std::string>(spec, "Stand", "name", stand.name);
  return stand;
}

bool Stand::is_valid() const {
  // Needs a real main network and at least one bootstrap with `image` set; `image_uri` does not
  // count, and the boot network is not looked at. One hypervisor outside the main network makes
  // the whole stand invalid.
  if (network.is_dummy() || bootstraps.empty()) return false;
  bool any_image = false;
  for (const auto& b : bootstraps) any_image = any_image || b.image.has_value();
  if (!any_image) return false;
  for (const auto& h : hypervisors)
    if (!h.is_valid(network)) return false;
  return true;
}

json Stand::to_json() const {
  return json{{"network", network.to_json()},       {"boot_network", boot_network.to_json()},
              {"bootstraps", list_json(bootstraps)}, {"baremetals", list_json(baremetals)},
              {"hypervisors", list_json(hypervisors)}, {"name", name}};
}

std::string Stand::str() const { return "Stand" + to_json().dump(); }

Stand Stand::single_bootstrap_stand(const std::optional<std::string>& image,
                                    const std::optional<std::string>& image_uri, const std::string& core_ip,
                                    const Network& network, const Network& boot_network, std::int64_t cores,
                                    std::int64_t memory, const std::optional<std::vector<std::int64_t>>& disks,
                                    const std::string& name, const std::string& bootstrap_name,
                                    const std::vector<Hypervisor>& hypervisors) {
  Bootstrap node;
  // The first port carries the fixed core address, the second has none; both get fresh random
  // MACs, so two calls with equal arguments give different stands.
  node.ports = {Port{Port::gen_mac(), core_ip}, Port{Port::gen_mac(), std::nullopt}};
  if (disks) {
    // Sizes are taken by position: {20, 40} makes a root volume of 20 and a data disk of 40.
    // Without `disks` the pair from Bootstrap's constructor stays, 10 each.
    if (disks->size() != 2) throw InvalidValue("Core node requires exactly 2 disks!");
    node.disks = {Disk{(*disks)[0], "root-volume"}, Disk{(*disks)[1], "data"}};
  }
  node.name = bootstrap_name;
  node.image = image;
  node.image_uri = image_uri;
  node.cores = cores;
  node.memory = memory;
  Stand stand;
  stand.name = name;
  stand.network = network;
  stand.boot_network = boot_network;
  stand.bootstraps = {node};
  stand.hypervisors = hypervisors;
  return stand;
}

Stand Stand::empty_stand(const std::string& name, const std::optional<Network>& network,
                         const std::optional<Network>& boot_network) {
  // The result has no bootstraps, so is_valid() is false until one with an image is added, even
  // when a real network is passed.
  Stand stand;
  stand.name = name;
  stand.network = network ? *network : Network::dummy();
  stand.boot_network = boot_network ? *boot_network : Network::dummy();
  return stand;
}

}  // namespace zelvorn::stand
