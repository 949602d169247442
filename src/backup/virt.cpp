/*
 * Reads a domain's disks out of its XML and builds the table of virsh operations that the backup
 * code calls. Queries go through virsh_read, which may answer from text read ahead, while
 * operations that change a domain, a snapshot or a file call forget_read_ahead before they act.
 * That order matters: a later query must not be answered with the state from before the change.
 * Listings come back as plain text and are turned into names by one shared helper.
 */
#include <pugixml.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "backup/driver.hpp"
#include "backup/virsh.hpp"
#include "cli/errors.hpp"
#include "cli/runner.hpp"
#include "cli/utils.hpp"
#include "stand/libvirt.hpp"

namespace zelvorn::backup {

// An element or attribute that is absent gives an empty string, because pugixml answers lookups on
// missing nodes with empty handles. A document without devices therefore yields an empty list, and
// only text that does not parse throws. The disks keep their document order.
std::vector<DomainDisk> parse_domain_disks(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_string(xml.c_str())) throw std::runtime_error("The domain XML does not parse");
  std::vector<DomainDisk> disks;
  for (const auto& node : doc.child("domain").child("devices").children("disk")) {
    DomainDisk disk;
    disk.device = node.child("target").attribute("dev").value();
    // A disk element without a device attribute is a plain disk, which is libvirt's own default.
    disk.kind = node.attribute("device").as_string("disk");
    disk.source = node.child("source").attribute("file").value();
    // Only the first backing level is read; a backingStore nested inside it is not followed.
    disk.backing = node.child("backingStore").child("source").attribute("file").value();
    // These are marker elements: their presence alone sets the flag, whatever they contain.
    disk.readonly = static_cast<bool>(node.child("readonly"));
    disk.shareable = static_cast<bool>(node.child("shareable"));
    disks.push_back(std::move(disk));
  }
  return disks;
}

namespace {

// virsh splits a --diskspec at commas; a comma inside a value is doubled.
std::string diskspec_value(const std::string& value) {
  // For example "a,b" becomes "a,,b", which virsh reads back as the single value "a,b".
  std::string out;
  for (char c : value) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

// The lines of a virsh listing, trimmed, empty ones left out.
std::vector<std::string> listed_names(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = cli::trim(line);
    if (!line.empty()) names.push_back(std::move(line));
  }
  return names;
}

}  // namespace

// The queries below may be answered by what a run read ahead (backup/virsh.hpp);
// every change drops those answers first.
VirtOps libvirt_ops() {
  VirtOps ops;
  ops.list_domains = [](const std::string& state) {
    return listed_names(virsh_read({"list", "--" + state, "--name"}));
  };
  ops.domain_xml = [](const std::string& name) { return cli::trim(virsh_read(virsh_query::domain_xml(name))); };
  // The answer comes from the list of inactive domains, so a name that virsh does not list there
  // counts as active, including one it does not know.
  ops.is_active_domain = [](const std::string& name) {
    const auto inactive = listed_names(virsh_read(virsh_query::inactive_domains()));
    return std::find(inactive.begin(), inactive.end(), name) == inactive.end();
  };
  // The ping has a five second limit, so a guest whose agent hangs does not hold up the caller for
  // long.
  ops.agent_answers = [](const std::string& name) {
    return stand::run_sudo_ignoring_failure(
        {"virsh", "qemu-agent-command", name, R"({"execute":"guest-ping"})", "--timeout", "5"});
  };
  ops.create_snapshot = [](const std::string& domain, const std::string& snap, const std::vector<SnapshotDisk>& disks,
                           bool quiesce) {
    forget_read_ahead();
    // With --atomic either every disk gets its snapshot or none does, so a failure leaves no
    // half-switched domain.
    std::vector<std::string> argv{"virsh", "snapshot-create-as", domain, snap, "--disk-only", "--atomic"};
    if (quiesce) argv.push_back("--quiesce");
    for (const auto& disk : disks) {
      argv.push_back("--diskspec");
      // An empty overlay means the disk stays out of the snapshot and has to be named as such, or
      // virsh would include it by default. Device vda with overlay /s/a,b.qcow2 gives
      // "vda,snapshot=external,file=/s/a,,b.qcow2".
      argv.push_back(disk.overlay.empty()
                         ? diskspec_value(disk.device) + ",snapshot=no"
                         : diskspec_value(disk.device) + ",snapshot=external,file=" + diskspec_value(disk.overlay));
    }
    stand::run_sudo(argv);
  };
  ops.has_snapshot = [](const std::string& domain, const std::string& snap) {
    const auto names = listed_names(virsh_read(virsh_query::snapshots(domain)));
    return std::find(names.begin(), names.end(), snap) != names.end();
  };
  ops.delete_snapshot = [](const std::string& domain, const std::string& snap) {
    forget_read_ahead();
    stand::delete_snapshot(domain, snap);
  };
  ops.merge_disk_snapshot = [](const std::string& domain, const std::string& device, const std::string& disk,
                               const std::string& snapshot) {
    forget_read_ahead();
    stand::merge_disk_snapshot(domain, device, disk, snapshot);
  };
  ops.abort_block_job = [](const std::string& domain, const std::string& device) {
    forget_read_ahead();
    stand::run_sudo_ignoring_failure({"virsh", "blockjob", domain, device, "--abort"});
  };
  ops.remove_file = [](const std::string& path) {
    forget_read_ahead();
    cli::run_command({"rm", "-f", path}, true, nullptr, true);
  };
  ops.define_domain = [](const std::string& xml_path) {
    forget_read_ahead();
    // The exit code is examined here so that the exception can carry virsh's own reason.
    const auto r = cli::run_command({"virsh", "define", xml_path}, false, nullptr, true);
    if (r.exit_code == 0) return;
    // virsh starts its own messages with "error: ".
    std::string reason = cli::trim(r.err);
    while (reason.starts_with("error: ")) reason = cli::trim(reason.substr(7));
    if (reason.empty()) reason = fmt::format("it ended with status {} and printed no reason", r.exit_code);
    throw RunException(fmt::format("virsh define could not define the domain: {}", reason));
  };
  ops.storage_pool_dirs = [] {
    std::vector<std::string> dirs;
    std::istringstream names(stand::run_sudo({"virsh", "pool-list", "--all", "--name"}));
    for (std::string line; std::getline(names, line);) {
      const std::string pool = cli::trim(line);
      if (pool.empty()) continue;
      pugi::xml_document doc;
      const std::string xml = stand::run_sudo({"virsh", "pool-dumpxml", pool});
      // One pool with unreadable XML is passed over, so the directories of the others are still
      // returned.
      if (!doc.load_string(xml.c_str())) continue;
      const std::string path = doc.child("pool").child("target").child("path").text().get();
      // Pools without a target path give empty text here and are left out; only absolute paths are
      // kept.
      if (!path.empty() && path.front() == '/') dirs.push_back(path);
    }
    return dirs;
  };
  // A running domain is stopped first, because undefining it while it runs would only make it
  // transient and leave it running. A failed destroy is ignored, since the domain may have ended
  // by itself meanwhile.
  ops.undefine_domain = [](const std::string& name) {
    forget_read_ahead();
    if (stand::is_active_domain(name)) stand::run_sudo_ignoring_failure({"virsh", "destroy", name});
    // Its storage stays: the restore replaces the files itself.
    stand::run_sudo({"virsh", "undefine", "--nvram", name});
  };
  return ops;
}

}  // namespace zelvorn::backup
