#include "backup/driver.hpp"
#include "cli/runner.hpp"

#include "stand/libvirt.hpp"

namespace zelvorn::backup {

VirtOps libvirt_ops() {
  VirtOps ops;
  ops.list_domains = [](const std::string& state) { return stand::list_domains(state); };
  ops.domain_xml = [](const std::string& name) { return stand::domain_xml(name); };
  ops.get_domain_disks = [](const std::string& name) { return stand::get_domain_disks(name); };
  ops.is_active_domain = [](const std::string& name) { return stand::is_active_domain(name); };
  ops.create_snapshot = [](const std::string& domain, const std::string& snap) { stand::create_snapshot(domain, snap); };
  ops.delete_snapshot = [](const std::string& domain, const std::string& snap) { stand::delete_snapshot(domain, snap); };
  ops.merge_disk_snapshot = [](const std::string& domain, const std::string& device, const std::string& disk,
                               const std::string& snapshot) { stand::merge_disk_snapshot(domain, device, disk, snapshot); };
  ops.remove_file = [](const std::string& path) { cli::run_command({"rm", "-f", path}, true, nullptr, true); };
  return ops;
}

}  // namespace zelvorn::backup
