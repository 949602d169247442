// Operations on the local libvirt host. Every one runs "sudo virsh …" or
// "sudo qemu-img …" with an argument list (never a shell line); the host's
// libvirt is the only store. Creation steps fail on the first failing
// command (RunException with the command line and exit status); deletion
// steps ignore failures where noted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stand/model.hpp"

namespace zelvorn::stand {

inline constexpr const char* CONFIG_DRIVE_DIR = "/var/lib/zelvorn/config-drives";
inline constexpr const char* META_CONTAINER = "vintrel:vintrel";
inline constexpr const char* META_NAMESPACE = "https://zelvorn.io/xmlns/libvirt/domain/1.0";

// The domain type written into domain documents: $ZELVORN_DOMAIN_TYPE, "kvm"
// when unset or empty (hosts without /dev/kvm need "qemu").
std::string domain_type();

// "sudo <argv…>"; throws RunException naming the command line and exit status.
std::string run_sudo(const std::vector<std::string>& argv);
// The same, failures ignored; whether it succeeded.
bool run_sudo_ignoring_failure(const std::vector<std::string>& argv);

std::vector<std::string> list_domains(const std::string& state = "all");
std::vector<std::string> list_xml_domains();
bool is_active_domain(const std::string& name);
std::vector<std::string> list_nets();
bool has_domain(const std::string& name);
bool has_net(const std::string& name);

// Network documents.
std::string nat_network_xml(const std::string& name, const Ipv4Network& cidr, bool dhcp_enabled);
std::string isolated_network_xml(const std::string& name);
void define_network(const std::string& name, const std::string& xml);
void create_nat_network(const std::string& name, const Ipv4Network& cidr, bool dhcp_enabled = true);
void create_isolated_network(const std::string& name);

struct DomainDisk {
  enum Kind { File, Block, ConfigDrive } kind;
  std::string path;
  std::string device;  // "vda", … (the config drive is always "sda")
};

struct DomainInterface {
  bool managed;          // a libvirt network (true) or a Linux bridge
  std::string source;    // network or bridge name
  std::string mac;
};

struct DomainDocument {
  std::string type = domain_type();
  std::string name;
  std::string uuid;
  std::vector<std::string> meta_tags;  // XML element texts
  std::int64_t memory_mib = 1024;
  std::int64_t cores = 1;
  std::string boot = "hd";  // or "network"
  std::vector<DomainDisk> disks;
  std::vector<DomainInterface> interfaces;
};
std::string domain_xml_document(const DomainDocument& doc);

struct CreateDomainArgs {
  std::string uuid;
  std::string name;
  std::int64_t cores = 1;
  std::int64_t memory = 1024;  // MiB
  std::vector<Network> networks;
  std::vector<Port> ports;
  std::string pool = "default";
  std::optional<std::string> image;
  std::vector<Disk> disks;
  std::vector<std::string> meta_tags;
  std::string boot = "hd";
  std::optional<std::string> config_drive;
  bool start = true;
};
void create_domain(const CreateDomainArgs& args);

std::optional<std::string> get_domain_ip(const std::string& name);
std::vector<std::string> get_domain_disks(const std::string& name);
std::string domain_xml(const std::string& name);
void destroy_domain(const std::string& name);
void destroy_net(const std::string& name);

void create_snapshot(const std::string& domain, const std::string& snap_name = "snapshot");
void delete_snapshot(const std::string& domain, const std::string& snap_name = "snapshot");
void merge_disk_snapshot(const std::string& domain, const std::string& device, const std::string& disk_path,
                         const std::string& snapshot_path);

struct PoolInfo {
  std::int64_t capacity = 0, allocation = 0, available = 0;
  std::string path;
  std::string type;
};
PoolInfo parse_pool_xml(const std::string& xml);
PoolInfo get_pool_info(const std::string& pool);

void create_volume(const std::string& pool, const std::string& name, std::int64_t size_gb,
                   const std::string& fmt = "qcow2", const std::optional<std::string>& source_path = std::nullopt,
                   const std::optional<std::string>& target_image_path = std::nullopt);
void delete_volume(const std::string& pool, const std::string& name);

}  // namespace zelvorn::stand
