/*
 * Turns a push target into a repository driver and sends build output through it, and uploads
 * manifests to a platform repository. load_repo_driver() picks the source of the settings: the
 * command line, the build configuration or the settings file. All three end in make_repo_driver(),
 * which looks up the factory for the kind and calls it. do_push() then works on the abstract
 * driver alone, so it does not depend on where a repository is kept. do_upload() is separate and
 * goes through the platform's API client.
 */
#include "repo/push.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "api/entities.hpp"
#include "build/config.hpp"
#include "element/inventory.hpp"
#include "cli/console.hpp"
#include "cli/drivers.hpp"
#include "cli/errors.hpp"
#include "cli/pyrepr.hpp"
#include "cli/utils.hpp"
#include "cli/yaml.hpp"
#include "element/errors.hpp"
#include "repo/repositories.hpp"

namespace zelvorn::repo {

namespace fs = std::filesystem;

namespace {

// The entry's settings without `driver`, with `name` first.
json driver_settings(const json& entry) {
  json settings = json::object();
  for (const auto& [key, value] : entry.items()) {
    // The kind selects the factory and is not one of its settings. A `name` in the entry is copied
    // too, but make_repo_driver() overwrites it with the target.
    if (key != "driver") settings[key] = value;
  }
  return settings;
}

std::string driver_kind_of(const json& entry) {
  auto it = entry.find("driver");
  // A missing and a null driver both give "", which the callers report as no driver specified. A
  // value that is not a string is turned into text and looked up like any other kind.
  if (it == entry.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return cli::py_str(*it);
}

}  // namespace

std::shared_ptr<AbstractRepoDriver> make_repo_driver(const std::string& kind, json settings,
                                                     const std::optional<std::string>& name) {
  // Must come before the lookup below, which searches the registered kinds.
  register_repo_drivers();
  // Settings that are not an object are replaced by an empty one, since the name has to be stored
  // under a key.
  if (!settings.is_object()) settings = json::object();
  settings["name"] = name ? json(*name) : json();
  const cli::DriverFactory* factory = nullptr;
  // Only the lookup is wrapped. What the factory itself throws, such as a complaint about a bad
  // URL, reaches the caller unchanged.
  try {
    factory = &cli::load_from_entry_point(cli::EP_REPO_DRIVERS, kind);
  } catch (const std::exception& e) {
    throw UnableLoadDriverError(e.what());
  }
  auto made = (*factory)(settings);
  if (!made) throw UnableLoadDriverError(fmt::format("Unable to load driver {}", kind));
  // This cast is not checked at run time, so every factory registered under EP_REPO_DRIVERS has to
  // produce an AbstractRepoDriver.
  return std::static_pointer_cast<AbstractRepoDriver>(made);
}

std::shared_ptr<AbstractRepoDriver> load_repo_driver_from_settings(const std::string& settings_file,
                                                                   const std::optional<std::string>& target) {
  std::error_code ec;
  if (settings_file.empty() || !fs::exists(settings_file, ec))
    throw UnableLoadDriverError(fmt::format("Settings file {} not found", settings_file));
  json data = cli::load_yaml_file(settings_file);
  // Used in messages only; without a target the search below is skipped and the error names
  // "None".
  const std::string shown = target.value_or("None");
  // Points into `data`, so `data` has to stay alive and unchanged until the driver is made.
  const json* entry = nullptr;
  if (data.is_object() && target) {
    auto repos = data.find("repositories");
    if (repos != data.end() && repos->is_object()) {
      auto found = repos->find(*target);
      if (found != repos->end()) entry = &*found;
    }
  }
  if (!entry) throw UnableLoadDriverError(fmt::format("Repository {} not found in settings", shown));
  if (!entry->is_object() || driver_kind_of(*entry).empty())
    throw UnableLoadDriverError(fmt::format("Driver not specified for repository {}", shown));
  return make_repo_driver(driver_kind_of(*entry), driver_settings(*entry), target);
}

std::shared_ptr<AbstractRepoDriver> load_repo_driver(const std::string& config_file_name,
                                                     const std::optional<std::string>& target,
                                                     const std::string& project_dir,
                                                     const std::string& settings_file,
                                                     const std::optional<std::string>& driver_kind,
                                                     const std::vector<std::string>& driver_params) {
  // An empty kind counts as not given. A given one wins without the configuration or settings file
  // being read.
  if (driver_kind && !driver_kind->empty())
    return make_repo_driver(*driver_kind, cli::convert_input_multiply(driver_params), target);

  // A missing configuration file is treated like one without a `push` section; other errors while
  // reading it are passed on.
  json push = json();
  try {
    const json data = build::get_zelvorn_config(project_dir, config_file_name).data;
    if (data.is_object()) push = data.value("push", json());
  } catch (const FileNotFound&) {
    push = json();
  }
  // This is the only way to the settings file. Once the section has entries, a target missing from
  // it is an error, even if the settings file knows that target.
  if (!push.is_object() || push.empty()) return load_repo_driver_from_settings(settings_file, target);

  std::string chosen;
  if (target) {
    if (!push.contains(*target))
      throw UnableLoadDriverError(fmt::format("Target {} not found in the configuration", *target));
    chosen = *target;
  } else if (push.size() == 1) {
    // With the single entry "prod" and no target, "prod" is chosen and also becomes the driver's
    // name. With "prod" and "dev" the choice is left to the user and the error lists both.
    chosen = push.begin().key();
  } else {
    json names = json::array();
    for (const auto& [key, value] : push.items()) names.push_back(key);
    throw UnableLoadDriverError(fmt::format(
        "Multiple push targets found ({}) in the configuration. Please specify target.", cli::py_repr(names)));
  }
  const json& entry = push[chosen];
  if (!entry.is_object() || driver_kind_of(entry).empty())
    throw UnableLoadDriverError("No driver specified in the configuration");
  return make_repo_driver(driver_kind_of(entry), driver_settings(entry), chosen);
}

void do_push(AbstractRepoDriver& driver, const std::string& output_dir, bool force, bool latest) {
  const std::string elements_dir = (fs::path(output_dir) / ELEMENTS_DIR).string();
  const json elements = build::load_repository_elements((fs::path(elements_dir) / "inventory.json").string());
  for (const auto& [name, versions] : elements.items()) {
    if (versions.empty()) continue;
    // Only the first version is taken: from {"app": {"1.2.0": ..., "1.1.0": ...}} just 1.2.0 is
    // pushed, with its files resolved below app/1.2.0 in the elements directory.
    const std::string version = versions.begin().key();
    const auto inventory = build::ElementInventory::from_dict(versions.begin().value())
                               .replace_with_abspath((fs::path(elements_dir) / name / version).string());
    // Set inside the status block and read after it, so the message is printed once the status
    // display is done.
    bool exists = false;
    cli::status_done("Push the element to the repo...", [&] {
      try {
        // Existence is learned from the push itself instead of a separate query. Other exceptions
        // leave the loop, and the elements after this one are not pushed.
        driver.push(inventory, latest);
      } catch (const ElementAlreadyExistsError&) {
        if (!force) {
          exists = true;
          return;
        }
        // The version is absent between these two calls, and stays so if the second push fails.
        driver.remove(inventory);
        driver.push(inventory, latest);
      }
    });
    if (exists)
      cli::echo(fmt::format("Element {} version {} already exists.", inventory.name(), inventory.version()),
                cli::Color::Red);
  }
}

void do_upload(api::CollectionBaseClient& client, const std::string& repository,
               const std::string& manifest_file) {
  std::error_code ec;
  // Checked before the repository is looked up, so a mistyped path costs no request to the
  // platform.
  if (!fs::is_regular_file(manifest_file, ec))
    throw CommandError(fmt::format("Manifest file {} does not exist", manifest_file));
  const std::string uuid = api::get_entity_uuid(client, REPOSITORIES, repository);
  json manifest;
  try {
    manifest = cli::load_yaml_file(manifest_file);
  } catch (const FileNotFound&) {
    throw CommandError(fmt::format("Manifest file {} does not exist", manifest_file));
  } catch (const std::runtime_error&) {
    // A file that cannot be parsed is handled like one holding something other than a dictionary,
    // and both get the message below.
    manifest = json();
  }
  if (!manifest.is_object()) throw CommandError("Manifest file must be a valid YAML dictionary");
  // Missing, null and empty-string values are refused. Other values, such as a number or false,
  // pass and are sent with their type unchanged.
  auto field = [&](const char* key) -> json {
    auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()))
      throw CommandError(fmt::format("Manifest must contain '{}' field", key));
    return *it;
  };
  const json name = field("name");
  const json version = field("version");
  json description = manifest.value("description", json(""));
  // The default above covers only a missing key, so an explicit null needs this step to be sent as
  // an empty string too.
  if (description.is_null()) description = "";
  // The whole manifest is sent along with the fields taken from it.
  api::action_entity(client, REPOSITORIES, "upload", uuid, true,
                     json{{"element_name", name},
                          {"element_version", version},
                          {"manifest", manifest},
                          {"description", description}});
  cli::echo(fmt::format("Element {} was uploaded successfully to repository {}",
                        cli::paint(cli::py_str(name) + ":" + cli::py_str(version), cli::Color::Green,
                                   cli::color_enabled(stdout)),
                        cli::paint(repository, cli::Color::Green, cli::color_enabled(stdout))));
}

}  // namespace zelvorn::repo
