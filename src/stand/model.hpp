// The records of a local stand: networks, ports, disks, nodes, hypervisor
// records and the stand itself, built from a stand spec (a mapping), with
// their JSON form as it travels to the bootstrap node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stand/ipv4.hpp"

namespace zelvorn::stand {

using json = nlohmann::ordered_json;

struct Port {
  std::string mac;
  std::optional<std::string> ip;

  // Both keys required; `ip` null or an IPv4 address.
  static Port from_spec(const json& spec);
  // "52:54:00:" and three random lower-case hex pairs.
  static std::string gen_mac();
  json to_json() const;
};

struct Network {
  std::string name;
  Ipv4Network cidr;
  bool dhcp = false;
  bool managed_network = true;

  // `cidr` strict (host bits set are refused).
  static Network from_spec(const json& spec);
  static Network dummy();
  bool is_dummy() const { return name == "dummy"; }
  json to_json() const;
};

struct Disk {
  std::int64_t size = 10;
  std::string label;

  static Disk from_spec(const json& spec);
  json to_json() const;
};

struct Node {
  std::string uuid;  // canonical lower-case text
  std::string name = "zelvorn-node";
  std::int64_t memory = 1024;  // MiB
  std::int64_t cores = 1;
  std::vector<Disk> disks{Disk{10, ""}};
  std::optional<std::string> image;
  std::optional<std::string> image_uri;
  std::vector<Port> ports;

  Node();
  // Absent `disks`/`ports` give empty lists; absent `uuid` a new one.
  static Node from_spec(const json& spec);
  // Version-5 UUID of the disk's label in the node's UUID.
  std::string disk_uuid(const Disk& disk) const;
  json to_json() const;

 protected:
  void fill_from_spec(const json& spec, const char* record);
};

struct Bootstrap : Node {
  Bootstrap();
  static Bootstrap from_spec(const json& spec);
  static Bootstrap from_node(const Node& node);
};

struct Hypervisor {
  std::string network_type;
  std::string network;
  std::string connection_uri;
  std::string storage_pool = "default";
  std::string kind = "libvirt";
  std::string machine_prefix = "vm-";
  std::string iface_rom_file = "/usr/share/qemu/1af41041.rom";

  static Hypervisor from_spec(const json& spec);
  // The first dotted quad in `connection_uri` must be a valid address inside
  // the network; a URI without one is valid.
  bool is_valid(const Network& network) const;
  json to_json() const;
};

struct Stand {
  Network network;
  Network boot_network;
  std::vector<Bootstrap> bootstraps;
  std::vector<Node> baremetals;
  std::vector<Hypervisor> hypervisors;
  std::string name = "dev-stand";

  static Stand from_spec(const json& spec);
  bool is_valid() const;
  json to_json() const;
  // A readable one-line rendering for messages.
  std::string str() const;

  static Stand single_bootstrap_stand(const std::optional<std::string>& image,
                                      const std::optional<std::string>& image_uri, const std::string& core_ip,
                                      const Network& network, const Network& boot_network, std::int64_t cores = 1,
                                      std::int64_t memory = 1024,
                                      const std::optional<std::vector<std::int64_t>>& disks = std::nullopt,
                                      const std::string& name = "dev-stand",
                                      const std::string& bootstrap_name = "bootstrap",
                                      const std::vector<Hypervisor>& hypervisors = {});
  static Stand empty_stand(const std::string& name = "dev-stand", const std::optional<Network>& network = std::nullopt,
                           const std::optional<Network>& boot_network = std::nullopt);
};

}  // namespace zelvorn::stand
