// Stands on the local libvirt host: created from stand records (networks,
// domains, the config drive for the bootstrap node), listed back from the
// metadata tags in every domain's XML, and deleted.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stand/model.hpp"

namespace zelvorn::stand {

inline constexpr const char* CONFIG_DRIVE_BUILD_PATH = "/tmp/vintrel-config-drives/config-drive.iso";

class AbstractInfraDriver {
 public:
  virtual ~AbstractInfraDriver() = default;
};

class LibvirtInfraDriver : public AbstractInfraDriver {
 public:
  std::vector<Stand> list_stands() const;
  // `extra` members go into spec.json beside "schema_version" and "stand".
  void create_stand(const Stand& stand, const std::string& manifest_path, const std::string& eco_manifest_path,
                    bool no_start = false, const nlohmann::json& extra = nlohmann::json::object()) const;
  void delete_stand(const Stand& stand) const;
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
