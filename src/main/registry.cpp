// The table of top-level commands, in the order they are registered on the
// root group. Each row is built only when a run selects it.
#include "main/registry.hpp"

#include "api/otp_commands.hpp"
#include "app/app.hpp"
#include "build/build_command.hpp"
#include "backup/commands.hpp"
#include "cli/command.hpp"
#include "commands/generated.hpp"
#include "commands/get_version.hpp"
#include "commands/resources/families.hpp"
#include "commands/resources/iam.hpp"
#include "commands/resources/platform.hpp"
#include "deploy/element_commands.hpp"
#include "commands/sync.hpp"
#include "commands/utility.hpp"
#include "commands/version.hpp"
#include "deploy/deploy.hpp"
#include "repo/commands.hpp"
#include "settings/settings.hpp"
#include "stand/bootstrap.hpp"
#include "stand/realms.hpp"
#include "wizard/init_command.hpp"

namespace zelvorn {

// Returns the table by value, so each caller gets its own vector of names, aliases, help texts,
// flags and factories, with no command object built yet. main_entry hands one such table to
// app::main. The dumphelp, __complete and __manpages rows call this function again from nested
// lambdas, so that their commands can build a whole root for themselves through app::make_root.
// That inner call has to stay inside a lambda body: evaluated while the table is being filled, it
// would recurse without end.
static std::vector<app::TopLevel> top_level_commands() {
  // Fields are positional: name, aliases, help text, two flags, factory. The second flag is true
  // in the rows whose factory makes a group and false for single commands; the first is true just
  // for openapi, dumphelp, __complete and __manpages. Both are plain bools side by side, so
  // swapping them still compiles. Names and aliases share the root level, where s, q, c, e and
  // elements are already taken as aliases. The em row needs a lambda because make_em_group takes
  // two groups as arguments; a change in make_ee_group therefore shows both under em and in the ee
  // row.
  return {
      {"auth", {}, "Authentication and current user management commands", false, true, api::make_auth_group},
      {"iam", {}, "iam group in the Zelvorn installation", false, true, resources::make_iam_group},
      {"secret", {"s"}, "Secret group in the Zelvorn installation", false, true, resources::make_secret_group},
      {"realms", {}, "Manage realms", false, true, stand::make_realms_group},
      {"vs", {}, "vs group in the Zelvorn installation", false, true, resources::make_vs_group},
      {"vv", {}, "Manage variables in the Zelvorn installation", false, true, resources::make_vv_group},
      {"limits", {"q"}, "Manage limits in the Zelvorn installation", false, true, resources::make_limits_group},
      {"dns", {}, "dns group in the Zelvorn installation", false, true, resources::make_dns_group},
      {"network", {}, "network group in the Zelvorn installation", false, true, resources::make_network_group},
      {"rules", {}, "Manage rules in the Zelvorn installation", false, true, resources::make_rules_group},
      {"compute", {"c"}, "Compute group in the Zelvorn installation", false, true, resources::make_compute_group},
      {"cn", {}, "Manage nodes in the Zelvorn installation", false, true, resources::make_cn_group},
      {"em", {"e"}, "em group in the Zelvorn installation", false, true,
       [] { return resources::make_em_group(deploy::make_ee_group(), deploy::make_manifests_group()); }},
      {"ee", {"elements"}, "Manage elements in the Zelvorn installation", false, true, deploy::make_ee_group},
      {"configs", {}, "Manage configs in the Zelvorn installation", false, true, resources::make_configs_group},
      {"settings", {}, "Modify zelvorn settings files", false, true, settings::make_settings_group},
      {"version", {}, "Prints the zelvorn version", false, false, commands::make_version_command},
      {"latest", {}, "Check for the latest version on GitHub", false, false, commands::make_latest_command},
      {"get-version", {}, "Return the version of the project", false, false, commands::make_get_version_command},
      {"build", {}, "Build a Zelvorn element", false, false, build::make_build_command},
      {"repo", {}, "Manage Zelvorn repository", false, true, repo::make_repo_group},
      {"push", {}, "Push the element to the repository", false, false, repo::make_push_command},
      {"deploy", {}, "Deploy a built element to a realm", false, false, deploy::make_deploy_command},
      {"backup", {}, "Backup the current installation", false, false, backup::make_backup_command},
      {"backup-decrypt", {}, "Decrypt a backup file", false, false, backup::make_backup_decrypt_command},
      {"backup-restore", {}, "Restore domains from a backup run", false, false, backup::make_backup_restore_command},
      {"backup-verify", {}, "Verify backup runs and archives against their manifests", false, false,
       backup::make_backup_verify_command},
      {"bootstrap", {}, "Bootstrap zelvorn locally", false, false, stand::make_bootstrap_command},
      {"ua", {}, "ua group in the Zelvorn installation", false, true, resources::make_ua_group},
      {"init", {}, "Platformize the project", false, false, wizard::make_init_command},
      {"openapi", {}, "tool for creating openapi spec files", true, false, commands::make_openapi_command},
      {"hello", {}, "Display hello message", false, false, commands::make_hello_command},
      {"autocomplete_help", {}, "Display a autocomplete help", false, false, commands::make_autocomplete_help_command},
      {"autocomplete", {}, "update zelvorn autocomplete for your shell", false, false, commands::make_autocomplete_command},
      {"sync", {}, "copy zelvorn element from local git repo to element nodes, example cmd: zelvorn sync --name empty "
                   "/home/user/PycharmProjects/zelvorn/zelvorn_empty",
       false, false, commands::make_sync_command},
      {"introduction", {}, "Display introduction guide", false, false, commands::make_introduction_command},
      {"ready_api", {}, "Check if Zelvorn api is ready to use", false, false, commands::make_ready_api_command},
      {"dumphelp", {}, "tool for creating docs files for cli commands", true, false,
       [] { return commands::make_dumphelp_command([] { return app::make_root(top_level_commands()); }); }},
      {"__complete", {}, "Completion candidates for the shell scripts", true, false,
       [] { return commands::make_complete_command([] { return app::make_root(top_level_commands()); }); }},
      {"__manpages", {}, "Writes a manual page per command", true, false,
       [] { return commands::make_manpages_command([] { return app::make_root(top_level_commands()); }); }},
  };
}

// Builds the table once for the run, passes it on with the process arguments unchanged, and
// returns the result of app::main as it is. No state is kept here, so a new command needs only a
// row in the table and the include that declares its factory. The rows that rebuild the table for
// their own root pick up such a row too, since they call the same function.
int main_entry(int argc, char** argv) { return app::main(top_level_commands(), argc, argv); }

}  // namespace zelvorn
