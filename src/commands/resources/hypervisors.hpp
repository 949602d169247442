// `zelvorn compute hypervisors`: the platform's hypervisor records, and
// `init`, which prepares a Debian-family host to serve as one.
#pragma once

#include <optional>
#include <string>

#include "cli/command.hpp"

namespace zelvorn::resources {

// The `hypervisors` group (list, show, delete, add, update, init).
cli::CommandPtr make_hypervisors_group();

// Where `init` finds and puts things on the host. Tests point it at a
// throw-away directory.
struct HostLayout {
  std::string os_release = "/etc/os-release";
  std::string debian_version = "/etc/debian_version";
  std::string libvirtd_conf = "/etc/libvirt/libvirtd.conf";
  std::string rom_path = "/usr/share/qemu/1af41041.rom";
  std::string pool_target = "/var/lib/libvirt/images";
  std::string packer_dir = "/opt/packer";
  std::string packer_bin_dir = "/usr/local/bin";
};

struct InitOptions {
  std::string romfile_version = "latest";
  std::string pool_name = "default";
  bool packer = false;
  std::optional<std::string> user;
};

// Runs every step of host initialisation. System commands go through the
// runner as argument lists, behind `sudo` unless `as_root` (default: the
// effective user is root).
void init_hypervisor(const InitOptions& options, const HostLayout& layout = {},
                     std::optional<bool> as_root = std::nullopt);

// The storage pool step of init_hypervisor(): defines, builds, starts and
// marks for autostart the pool `pool` on layout.pool_target unless a pool of
// that name is listed; when another pool already holds that directory, says
// so and starts and marks that one instead.
void setup_storage_pool(const std::string& pool, const HostLayout& layout, bool as_root);

// The libvirtd configuration with TCP listening enabled: each setting that is
// not active (absent, or only commented out) is appended; an active setting
// with another value is replaced in place; every other line is kept.
std::string ensure_libvirtd_settings(const std::string& content);

// The SHA-256 digest that a checksums file ("<hex>  <file name>" per line)
// publishes for `file_name`, in lower case; nullopt when it lists none.
std::optional<std::string> published_sha256(const std::string& checksums, const std::string& file_name);

// The lower-case hex SHA-256 digest of a file's content.
std::string file_sha256(const std::string& path);

}  // namespace zelvorn::resources
