// Stands on the local libvirt host: created from stand records (networks,
// domains, the config drive for the bootstrap node), listed back from the
// metadata tags in every domain's XML, and deleted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stand/journal.hpp"
#include "stand/model.hpp"
#include "stand/rollback.hpp"

namespace zelvorn::stand {

class AbstractInfraDriver {
 public:
  virtual ~AbstractInfraDriver() = default;
};

// What of a stand of one name is on the host.
struct StandPresence {
  std::optional<Stand> listed;        // its domains, as list_stands reads them
  std::vector<std::string> networks;  // libvirt networks tagged with its name
  std::vector<std::string> missing;   // parts of a complete stand that are not there
  bool exists() const { return listed.has_value() || !networks.empty(); }
  bool complete() const { return listed.has_value() && missing.empty(); }
};

// The refusals that need no host: more than one bootstrap node, an invalid
// stand, no hypervisor record.
void check_stand(const Stand& stand);

class LibvirtInfraDriver : public AbstractInfraDriver {
 public:
  std::vector<Stand> list_stands() const;
  // Creates the stand. Refuses (before anything is made) when any domain
  // name or UUID, volume, config drive or managed network it would create
  // exists already. Every object is recorded on `undo` as it is made; without
  // one, a failure removes what this call made before passing it on. With a
  // `journal`, every object is written down there before it is made.
  // `extra` members go into spec.json beside "schema_version" and "stand".
  void create_stand(const Stand& stand, const std::string& manifest_path, const std::string& eco_manifest_path,
                    bool no_start = false, const nlohmann::json& extra = nlohmann::json::object(),
                    Rollback* undo = nullptr, RunJournal* journal = nullptr) const;
  // Removes the stand's domains (those named by its nodes that carry its
  // metadata tag) and the networks tagged with its name; fails naming what
  // is still there afterwards.
  void delete_stand(const Stand& stand) const;
  // The stand named like `expected` on the host, and what it lacks compared
  // with `expected` (its domains by node name, its managed networks).
  StandPresence find_stand(const Stand& expected) const;
};

// The domain name of a node: prefix, first eight characters of its UUID, "-", name.
std::string node_domain_name(const std::string& machine_prefix, const Node& node);

// The metadata tags of a bootstrap (7) and a baremetal (4) domain.
std::vector<std::string> bootstrap_meta_tags(const Stand& stand, const Node& node);
std::vector<std::string> baremetal_meta_tags(const Stand& stand, const Node& node);

// The stands described by these domain documents (see list_stands).
std::vector<Stand> stands_from_domain_xml(const std::vector<std::string>& documents);

// spec.json: 2-space indentation, keys sorted at every level.
std::string config_drive_spec(const Stand& stand, const nlohmann::json& extra);

// ISO 9660 with Joliet and Rock Ridge from a directory, with genisoimage or
// mkisofs, whichever is found first on PATH.
void make_iso(const std::string& src_dir, const std::string& iso_path, const std::string& label = "config-drive");

}  // namespace zelvorn::stand
