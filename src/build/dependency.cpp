/*
 * Keeps one process-wide, ordered list of dependency kinds and turns a configuration entry into a
 * dependency by asking the kinds in turn, so an earlier registration wins when several would
 * accept the same entry.
 */
#include "build/dependency.hpp"

namespace zelvorn::build {

std::vector<DependencyKind>& dependencies_store() {
  // Created on the first call, so registration works even during static initialisation.
  static std::vector<DependencyKind> store;
  return store;
}

void register_dependency_kind(std::string name, DependencyFromConfig from_config) {
  auto& store = dependencies_store();
  for (auto& kind : store) {
    if (kind.name == name) {
      kind.from_config = std::move(from_config);
      return;
    }
  }
  store.push_back({std::move(name), std::move(from_config)});
}

std::shared_ptr<AbstractDependency> find_dependency(const nlohmann::ordered_json& entry,
                                                    const std::string& config_dir) {
  for (const auto& kind : dependencies_store()) {
    try {
      if (auto dependency = kind.from_config(entry, config_dir)) return dependency;
    } catch (const std::exception&) {
      // Not this kind: try the next one.
    }
  }
  return nullptr;
}

}  // namespace zelvorn::build
