// Choosing the repository driver of a push target and pushing a build output
// through it; uploading a manifest to a platform repository.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "element/driver.hpp"

namespace zelvorn::repo {

// The driver of the settings file's `repositories.<target>` entry, made with
// the entry's settings (except `driver`) and `name` = the target.
// UnableLoadDriverError "Settings file {path} not found", "Repository
// {target} not found in settings", "Driver not specified for repository
// {target}".
std::shared_ptr<AbstractRepoDriver> load_repo_driver_from_settings(const std::string& settings_file,
                                                                   const std::optional<std::string>& target);

// The driver for a push, in this order of precedence:
//  1. `driver_kind` given: that kind with `name` = the target and the
//     `key=value` items of `driver_params` (typed values);
//  2. the build configuration's `push` section of `project_dir` (read as
//     `config_file_name`), when it has one: the entry of `target`, or its only
//     entry without a target;
//  3. otherwise the settings file's entry of `target`.
std::shared_ptr<AbstractRepoDriver> load_repo_driver(const std::string& config_file_name,
                                                     const std::optional<std::string>& target,
                                                     const std::string& project_dir,
                                                     const std::string& settings_file,
                                                     const std::optional<std::string>& driver_kind,
                                                     const std::vector<std::string>& driver_params);

// Makes a driver of a registered kind from its settings; `name` is set to
// `name` (null when none). UnableLoadDriverError for an unknown kind.
std::shared_ptr<AbstractRepoDriver> make_repo_driver(const std::string& kind, json settings,
                                                     const std::optional<std::string>& name);

// Pushes the first version of every element of the build output at
// `output_dir` (its repository inventory's order). A version that already
// exists is removed and pushed again with `force`; without it a red
// "Element {name} version {version} already exists." is printed and the push
// goes on (not a failure).
void do_push(AbstractRepoDriver& driver, const std::string& output_dir, bool force, bool latest);

// Uploads a manifest file as an element of the platform repository
// `repository` (name or UUID) through its `upload` action.
void do_upload(api::CollectionBaseClient& client, const std::string& repository,
               const std::string& manifest_file);

}  // namespace zelvorn::repo
