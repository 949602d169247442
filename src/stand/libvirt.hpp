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

#include "stand/journal.hpp"
#include "stand/model.hpp"
#include "stand/rollback.hpp"

namespace zelvorn::stand {

inline constexpr const char* CONFIG_DRIVE_DIR = "/var/lib/zelvorn/config-drives";
inline constexpr const char* META_CONTAINER = "vintrel:vintrel";
inline constexpr const char* META_NAMESPACE = "https://zelvorn.io/xmlns/libvirt/domain/1.0";

// The domain type written into domain documents: $ZELVORN_DOMAIN_TYPE, "kvm"
// when unset or empty (hosts without /dev/kvm need "qemu"; such domains get
// no host pass-through CPU, which only KVM offers).
std::string domain_type();

// "sudo <argv…>"; throws RunException naming the command line and exit status.
std::string run_sudo(const std::vector<std::string>& argv);
// The same, failures ignored; whether it succeeded.
bool run_sudo_ignoring_failure(const std::vector<std::string>& argv);

std::vector<std::string> list_domains(const std::string& state = "all");
// The UUIDs of all domains (lower case).
std::vector<std::string> list_domain_uuids();
std::vector<std::string> list_xml_domains();
bool is_active_domain(const std::string& name);
std::vector<std::string> list_nets();
bool has_domain(const std::string& name);
bool has_net(const std::string& name);

// Network documents. With a `stand` name the network carries the stand's
// metadata tag, so that deleting a stand removes only networks it made.
std::string nat_network_xml(const std::string& name, const Ipv4Network& cidr, bool dhcp_enabled,
                            const std::string& stand = "");
std::string isolated_network_xml(const std::string& name, const std::string& stand = "");
// The creation steps below record an undo for each object the moment it
// exists: on `undo` when given (the caller unwinds or commits it), else on a
// list of their own that is unwound when a later step of the same call fails.
// With a `journal`, each object is written down there before it is made.
void define_network(const std::string& name, const std::string& xml, Rollback* undo = nullptr,
                    RunJournal* journal = nullptr);
void create_nat_network(const std::string& name, const Ipv4Network& cidr, bool dhcp_enabled = true,
                        const std::string& stand = "", Rollback* undo = nullptr, RunJournal* journal = nullptr);
void create_isolated_network(const std::string& name, const std::string& stand = "", Rollback* undo = nullptr,
                             RunJournal* journal = nullptr);
// The stand named in a network's metadata tag; empty when it has none (or
// cannot be read).
std::string network_stand(const std::string& name);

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
void create_domain(const CreateDomainArgs& args, Rollback* undo = nullptr, RunJournal* journal = nullptr);
// The copy of the config drive that a domain of this name uses.
std::string config_drive_copy_path(const std::string& domain_name);
// The volume name of a node's disk in a pool of this type ("dir" pools get ".qcow2").
std::string disk_volume_name(const Node& node, const Disk& disk, const std::string& pool_type);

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
                   const std::optional<std::string>& target_image_path = std::nullopt, Rollback* undo = nullptr,
                   RunJournal* journal = nullptr);
void delete_volume(const std::string& pool, const std::string& name);
// The names of the volumes in a pool.
std::vector<std::string> list_volumes(const std::string& pool);
// Whether a path exists on the host (asked as root: the directory may be private).
bool host_path_exists(const std::string& path);

}  // namespace zelvorn::stand
