// The `settings` group: edits the settings file loaded at the start of the run.
#include <functional>
#include <iostream>

#include "cli/command.hpp"
#include "cli/console.hpp"
#include "cli/context.hpp"
#include "cli/errors.hpp"
#include "cli/prompt.hpp"
#include "cli/yaml.hpp"
#include "settings/settings.hpp"

namespace zelvorn::settings {

using cli::Argument;
using cli::Kind;
using cli::Option;
using cli::Params;

namespace {

// Builds the --output/-o option shared by list-realms and repo list, so both take the same two
// formats. The handlers read it as p.str("output", "yaml"), and that fallback has to stay equal to
// the default set here.
Option dump_format() {
  Option o;
  o.long_name = "--output";
  o.short_name = "-o";
  o.kind = Kind::Choice;
  o.choices = {"json", "yaml"};
  o.default_value = "yaml";
  o.show_default = true;
  return o;
}

json& cfg_of(Params& p) {
  if (p.ctx().cfg_error) throw CommandError(*p.ctx().cfg_error);
  auto& cfg = p.ctx().cfg;
  if (!cfg.is_object()) cfg = json::object();
  return cfg;
}

// Applies `change` to the settings file as it is on disk now, under the
// settings lock, and saves it; the run's copy becomes the saved mapping.
void edit(Params& p, const std::function<void(json&)>& change) {
  // The callers' lambdas capture their locals by reference, so `change` must have finished when
  // this returns. A CommandError that leaves update_config skips the assignment, and the run's
  // copy stays as it was. The handlers print their success line after this call, so a failed edit
  // never reports success.
  p.ctx().cfg = update_config(p.ctx().cfg_path, change);
}

// Writes one JSON value to stdout; any format other than "json" is printed as YAML.
void print_mapping(const json& value, const std::string& format) {
  if (format == "json") {
    std::cout << cli::format_json(value, cli::color_enabled(stdout)) << std::endl;
  } else {
    // No newline is added in this branch, so the text must bring its own, as the literal for an
    // empty mapping does. That is why it ends in flush where the JSON branch uses endl.
    std::cout << (value.empty() ? std::string("{}\n") : cli::dump_yaml(value, cli::kSettingsStyle)) << std::flush;
  }
}

// Gives write access to the realms mapping and creates it when it is missing or not an object.
// Callers that must not create anything use find_realm instead.
json& realms_of(json& cfg) {
  // contains() has to come first: operator[] on a mutable JSON object inserts a null for a missing
  // key.
  if (!cfg.contains("realms") || !cfg["realms"].is_object()) cfg["realms"] = json::object();
  return cfg["realms"];
}

// Looks a realm up without adding it; null means it is absent, and callers turn that into their
// own error. The result points into cfg, so it must not be used after that realm has been erased
// or cfg replaced.
json* find_realm(json& cfg, const std::string& name) {
  if (!cfg.contains("realms") || !cfg["realms"].is_object() || !cfg["realms"].contains(name)) return nullptr;
  json& realm = cfg["realms"][name];
  // A realm that exists but holds null or a scalar becomes {} in place, so callers can index the
  // result by key at once. Inside edit() this repair is part of the change.
  if (!realm.is_object()) realm = json::object();
  return &realm;
}

// The counterpart of realms_of one level down: the returned reference lives inside `realm`, and a
// missing or malformed contexts value is replaced by {}.
json& contexts_of(json& realm) {
  if (!realm.contains("contexts") || !realm["contexts"].is_object()) realm["contexts"] = json::object();
  return realm["contexts"];
}

// Masks the sensitive values of the settings mapping.
json masked(json cfg) {
  // The parameter is taken by value, so the masking stays in this copy. Only keys that are present
  // are overwritten: a setting without a password does not appear to have one.
  for (const char* key : {"password", "access_token", "refresh_token"}) {
    if (cfg.contains(key)) cfg[key] = "*";
  }
  if (cfg.contains("realms") && cfg["realms"].is_object()) {
    for (auto& [_, realm] : cfg["realms"].items()) {
      // Entries of another shape are skipped and not repaired, since indexing a string or number
      // by key would throw. They are shown as they stand.
      if (!realm.is_object() || !realm.contains("contexts") || !realm["contexts"].is_object()) continue;
      for (auto& [__, context] : realm["contexts"].items()) {
        if (!context.is_object()) continue;
        for (const char* key : {"user", "password", "access_token", "refresh_token"}) {
          if (context.contains(key)) context[key] = "*";
        }
      }
    }
  }
  if (cfg.contains("repositories") && cfg["repositories"].is_object()) {
    for (auto& [_, repo] : cfg["repositories"].items()) {
      // Two stars keep the [username, password] shape that repo_add_cmd writes.
      if (repo.is_object() && repo.contains("auth")) repo["auth"] = json::array({"*", "*"});
    }
  }
  return cfg;
}

// Prints the settings held by the run, masked unless --raw is given; the file is not read again
// here.
void view_cmd(Params& p) {
  const json& cfg = cfg_of(p);
  print_mapping(p.flag("raw") ? cfg : masked(cfg), "yaml");
}

void current_realm_cmd(Params& p) {
  // An unset current realm and one set to an empty string give the same message.
  auto realm = get_current_realm(cfg_of(p));
  std::cout << (realm && !realm->empty() ? *realm : "No current realm set") << std::endl;
}

void use_realm_cmd(Params& p) {
  std::string realm = p.str("realm");
  // The lookup runs inside the edit, so the name is checked against the file as it is under the
  // lock and not against the copy loaded at the start. The other editing commands do their checks
  // in the same place for this reason.
  edit(p, [&](json& cfg) {
    if (!find_realm(cfg, realm)) throw CommandError("realm '" + realm + "' not found");
    cfg["current-realm"] = realm;
  });
  std::cout << "Switched to realm '" << realm << "'" << std::endl;
}

void list_realms_cmd(Params& p) {
  json& cfg = cfg_of(p);
  // This is a copy, so the stars written below cannot reach the run's settings.
  json realms = cfg.contains("realms") && cfg["realms"].is_object() ? cfg["realms"] : json::object();
  if (!p.flag("show_sensitive")) {
    for (auto& [_, realm] : realms.items()) {
      if (!realm.is_object() || !realm.contains("contexts") || !realm["contexts"].is_object()) continue;
      for (auto& [__, context] : realm["contexts"].items()) {
        if (!context.is_object()) context = json::object();
        // Unlike in masked(), user and password are set even when the context has none, so a
        // context that holds only tokens is still listed with both. The token keys below are
        // masked only where they exist.
        context["user"] = "*";
        context["password"] = "*";
        for (const char* key : {"access_token", "refresh_token"}) {
          if (context.contains(key)) context[key] = "*";
        }
      }
    }
  }
  print_mapping(realms, p.str("output", "yaml"));
}

// Creates a realm or rebuilds an existing one. The entry is composed from scratch, and only
// contexts, current-context and meta are carried over from the old one; any other key of the old
// entry is dropped.
void set_realm_cmd(Params& p) {
  std::string name = p.str("realm");
  edit(p, [&](json& cfg) {
    json* existing = find_realm(cfg, name);
    // Starting from the stored metadata makes --meta additive: with {"env": "dev"} stored, -m
    // tier=1 gives both keys, and -m env=prod replaces just that value.
    json meta = existing && existing->contains("meta") && (*existing)["meta"].is_object() ? (*existing)["meta"]
                                                                                           : json::object();
    // Strips blanks and tabs at both ends. For " env " b is 1 and e is 3, so substr(1, 3) gives
    // "env"; a string of blanks only has no such position and becomes empty.
    auto trim = [](std::string s) {
      auto b = s.find_first_not_of(" \t");
      auto e = s.find_last_not_of(" \t");
      return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    for (const auto& item : p.list("meta")) {
      // The split is at the first '=', so "query=a=b" yields the key "query" and the value "a=b".
      auto eq = item.find('=');
      if (eq == std::string::npos) throw CommandError("Invalid meta value '" + item + "', expected key=value format");
      meta[trim(item.substr(0, eq))] = trim(item.substr(eq + 1));
    }
    json entry = json::object();
    entry["endpoint"] = p.str("endpoint");
    entry["check_updates"] = true;
    entry["skip_tls_verify"] = true;
    entry["local"] = p.flag("local");
    // Contexts are copied out of the old entry here because the assignment to realms[name] below
    // overwrites the object `existing` points to. Everything needed from the old realm must be
    // read before that line.
    entry["contexts"] = existing && existing->contains("contexts") ? (*existing)["contexts"] : json::object();
    if (existing && existing->contains("current-context")) entry["current-context"] = (*existing)["current-context"];
    if (!meta.empty()) entry["meta"] = meta;
    json& realms = realms_of(cfg);
    realms[name] = std::move(entry);
    // The size is taken after the insertion, so 1 means this is the only realm, and it becomes
    // current even without --current. With a second realm the flag decides.
    if (p.flag("current") || realms.size() == 1) cfg["current-realm"] = name;
  });
  std::cout << "realm '" << name << "' set" << std::endl;
}

void delete_realm_cmd(Params& p) {
  std::string name = p.str("realm");
  edit(p, [&](json& cfg) {
    if (!find_realm(cfg, name)) throw CommandError("realm '" + name + "' not found");
    // find_realm has just proved that cfg["realms"] is an object holding this name, so indexing it
    // cannot create anything.
    cfg["realms"].erase(name);
  });
  std::cout << "realm '" << name << "' deleted" << std::endl;
}

void set_cmd(Params& p) {
  edit(p, [&](json& cfg) {
    // The key is used literally at the top level, so "a.b" is one key and not a path. The value is
    // stored as a string: setting a key to true saves the text "true", not a boolean.
    cfg[p.str("key")] = p.str("value");
  });
  std::cout << "Set " << p.str("key") << " to " << p.str("value") << std::endl;
}

void unset_cmd(Params& p) {
  std::string key = p.str("key");
  edit(p, [&](json& cfg) {
    // Erasing a missing key would do nothing, so this check is what turns a mistyped key into an
    // error.
    if (!cfg.contains(key)) throw CommandError("Key '" + key + "' not found in config");
    cfg.erase(key);
  });
  std::cout << "Unset " << key << std::endl;
}

void get_cmd(Params& p) {
  json& cfg = cfg_of(p);
  std::string key = p.str("key");
  // Without this check cfg[key] would add a null entry to the run's settings and print it as
  // though it were set.
  if (!cfg.contains(key)) throw CommandError("Key '" + key + "' not found in config");
  std::cout << cli::value_text(cfg[key]) << std::endl;
}

// Adds or replaces one login context of a realm, which must already exist.
void set_context_cmd(Params& p) {
  std::string realm_name = p.str("realm");
  std::string name = p.str("name");
  auto user = p.get("user");
  auto password = p.get("password");
  auto access = p.get("access_token");
  auto refresh = p.get("refresh_token");
  edit(p, [&](json& cfg) {
    // One complete pair is required: a user with only an access token fails both halves and is
    // refused. Giving both pairs is accepted, and then all four values are stored.
    if (!((user && password) || (access && refresh))) {
      throw CommandError("Either user/password or tokens must be provided");
    }
    json* realm = find_realm(cfg, realm_name);
    if (!realm) throw CommandError("Realm '" + realm_name + "' not found");
    json entry = json::object();
    if (user) entry["user"] = *user;
    if (password) entry["password"] = *password;
    if (access) entry["access_token"] = *access;
    if (refresh) entry["refresh_token"] = *refresh;
    json& contexts = contexts_of(*realm);
    // The whole context is replaced, not merged, so switching from tokens to user and password
    // leaves no old tokens behind.
    contexts[name] = std::move(entry);
    // As in set_realm_cmd, the count includes the entry just added, so a realm's first context is
    // selected automatically. Selecting it also makes its realm the current one, which
    // use_context_cmd does not do.
    if (p.flag("current") || contexts.size() == 1) {
      (*realm)["current-context"] = name;
      cfg["current-realm"] = realm_name;
    }
  });
  std::cout << "Context '" << name << "' for realm '" << realm_name << "' set" << std::endl;
}

void use_context_cmd(Params& p) {
  std::string realm_name = p.str("realm");
  std::string name = p.str("context_name");
  edit(p, [&](json& cfg) {
    json* realm = find_realm(cfg, realm_name);
    if (!realm) throw CommandError("Realm '" + realm_name + "' not found");
    // contexts_of may add an empty contexts object here, but then the name is not found and the
    // command ends in the error.
    if (!contexts_of(*realm).contains(name)) throw CommandError("Context '" + name + "' not found");
    (*realm)["current-context"] = name;
  });
  std::cout << "Context '" << name << "' for realm '" << realm_name << "' set" << std::endl;
}

// With --realm one context is removed from that realm; without it the name is removed from every
// realm, provided that each of them has it.
void delete_context_cmd(Params& p) {
  std::string name = p.str("context_name");
  edit(p, [&](json& cfg) {
    if (auto realm_name = p.get("realm")) {
      json* realm = find_realm(cfg, *realm_name);
      if (!realm) throw CommandError("Realm '" + *realm_name + "' not found");
      if (!contexts_of(*realm).contains(name)) throw CommandError("Context '" + name + "' not found");
      (*realm)["contexts"].erase(name);
    } else {
      json& realms = realms_of(cfg);
      // This first pass only checks, so nothing has been erased when it throws. With realm a
      // holding "x" and realm b holding only "y", deleting "x" fails at b and a keeps its context.
      for (auto& [_, realm] : realms.items()) {
        if (!realm.is_object() || !realm.contains("contexts") || !realm["contexts"].is_object() ||
            !realm["contexts"].contains(name)) {
          throw CommandError("Context '" + name + "' not found");
        }
      }
      // The pass above has shown that each realm is an object with this context, so no shape
      // checks are repeated.
      for (auto& [_, realm] : realms.items()) realm["contexts"].erase(name);
    }
  });
  std::cout << "Context '" << name << "' deleted" << std::endl;
}

void rename_context_cmd(Params& p) {
  std::string realm_name = p.str("realm");
  std::string old_name = p.str("old_name");
  std::string new_name = p.str("new_name");
  edit(p, [&](json& cfg) {
    json* realm = find_realm(cfg, realm_name);
    if (!realm) throw CommandError("Realm '" + realm_name + "' not found");
    json& contexts = contexts_of(*realm);
    if (!contexts.contains(old_name)) throw CommandError("Context '" + old_name + "' not found");
    // The entry is copied before the erase, which would destroy the value a reference points to.
    // Inserting after erasing also makes a rename to the same name come out unchanged.
    json entry = contexts[old_name];
    contexts.erase(old_name);
    contexts[new_name] = std::move(entry);
    // The selection follows the rename only if it pointed at the old name; otherwise another
    // context is current and must stay so.
    if (realm->contains("current-context") && (*realm)["current-context"] == old_name) {
      (*realm)["current-context"] = new_name;
    }
  });
  std::cout << "Context '" << old_name << "' renamed to '" << new_name << "'" << std::endl;
}

// Asks until the answer is not empty.
std::string required_answer(const std::string& question, const std::optional<std::string>& default_value,
                            bool hidden) {
  while (true) {
    std::string answer = cli::ask(question, default_value, hidden);
    // Visible answers lose blanks and tabs at both ends, so one made of blanks counts as empty and
    // is asked again. Hidden answers are kept exactly as typed, because a space may belong to a
    // password or token.
    if (!hidden) {
      auto b = answer.find_first_not_of(" \t");
      auto e = answer.find_last_not_of(" \t");
      answer = b == std::string::npos ? std::string() : answer.substr(b, e - b + 1);
    }
    if (!answer.empty()) return answer;
    std::cerr << "Value cannot be empty. Please try again." << std::endl;
  }
}

void init_cmd(Params& p) {
  std::string path = p.ctx().cfg_path;
  if (path.empty()) path = config_file();
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  bool go = exists ? cli::confirm("Config file '" + path + "' already exists. Overwrite it?", false)
                   : cli::confirm("Create config file '" + path + "'?", true);
  if (!go) {
    std::cout << "Config initialization cancelled" << std::endl;
    return;
  }
  std::string realm = required_answer("Realm name", std::string("default-realm"), false);
  std::string endpoint = required_answer("Endpoint", std::string("http://localhost:11010"), false);
  bool check_updates = cli::confirm("Check for updates on startup?", true);
  bool skip_tls = cli::confirm("Skip TLS certificate verification?", false);
  std::string context_name = required_answer("Context name", std::string("default"), false);
  bool tokens = cli::confirm("Use access token authentication?", false);
  json context = json::object();
  if (tokens) {
    context["access_token"] = required_answer("Access token", std::nullopt, true);
    context["refresh_token"] = required_answer("Refresh token", std::nullopt, true);
  } else {
    context["user"] = required_answer("User", std::nullopt, false);
    context["password"] = required_answer("Password", std::nullopt, true);
  }
  json entry = json::object();
  entry["endpoint"] = endpoint;
  entry["check_updates"] = check_updates;
  entry["skip_tls_verify"] = skip_tls;
  entry["contexts"] = json::object({{context_name, context}});
  entry["current-context"] = context_name;
  json cfg = json::object();
  cfg["schema_version"] = 1;
  cfg["realms"] = json::object({{realm, entry}});
  cfg["current-realm"] = realm;
  replace_config(cfg, path);
  p.ctx().cfg = cfg;
  std::cout << "Config saved to '" << path << "'" << std::endl;
}

// ---- settings repo -----------------------------------------------------------------

void repo_list_cmd(Params& p) {
  json& cfg = cfg_of(p);
  // Like list_realms_cmd, this works on a copy, so masking the credentials leaves the run's
  // settings intact.
  json repos = cfg.contains("repositories") && cfg["repositories"].is_object() ? cfg["repositories"] : json::object();
  if (!p.flag("show_sensitive")) {
    for (auto& [_, repo] : repos.items()) {
      if (repo.is_object() && repo.contains("auth")) repo["auth"] = json::array({"*", "*"});
    }
  }
  print_mapping(repos, p.str("output", "yaml"));
}

void repo_add_cmd(Params& p) {
  std::string name = p.str("repo");
  auto username = p.get("username");
  auto password = p.get("password");
  edit(p, [&](json& cfg) {
    json entry = json::object();
    entry["driver"] = p.str("driver");
    entry["url"] = p.str("url");
    // Credentials are stored only as a pair. The entry is replaced as a whole below, so adding a
    // repository again without both values drops the auth it had.
    if (username && password) entry["auth"] = json::array({*username, *password});
    if (!cfg.contains("repositories") || !cfg["repositories"].is_object()) cfg["repositories"] = json::object();
    cfg["repositories"][name] = std::move(entry);
  });
  std::cout << "repo '" << name << "' set" << std::endl;
}

void repo_delete_cmd(Params& p) {
  std::string name = p.str("repo");
  edit(p, [&](json& cfg) {
    // The three tests run left to right, and each makes the next one valid: the indexing is
    // reached only when the key exists, so a failed delete inserts nothing.
    if (!cfg.contains("repositories") || !cfg["repositories"].is_object() || !cfg["repositories"].contains(name)) {
      throw CommandError("repo '" + name + "' not found");
    }
    cfg["repositories"].erase(name);
  });
  std::cout << "repo '" << name << "' deleted" << std::endl;
}

}  // namespace

// Builds the command tree and ties each name to its handler. The strings a handler passes to
// p.str, p.get, p.flag or p.list must match the names declared here, with inner dashes read as
// underscores: --show-sensitive is p.flag("show_sensitive"). Text options whose last argument is
// true are the ones handlers read with p.str; those without it are read with p.get and may be
// absent.
std::shared_ptr<cli::Command> make_settings_group() {
  using cli::make_command;
  auto group = cli::make_group("settings", "Modify zelvorn settings files");
  group->aliased = false;
  group->add(make_command("view", "Display merged zelvorn settings", view_cmd)
                 ->opt(cli::flag_option("--raw", "", "Display the raw merge of the zelvorn config"))
                 .ptr());
  group->add(make_command("current-realm", "Display the current-realm", current_realm_cmd));
  group->add(make_command("use-realm", "Use the current-realm in a settings file", use_realm_cmd)
                 ->arg(cli::argument("realm", ""))
                 .ptr());
  group->add(make_command("list-realms", "Describe one or many realms", list_realms_cmd)
                 ->opt(dump_format())
                 .opt(cli::flag_option("--show-sensitive", "", "Show sensitive data"))
                 .ptr());
  Option meta = cli::text_option("--meta", "-m", "Arbitrary key=value metadata for the realm (can be repeated)");
  // The kind is changed by hand so that the option can be repeated; set_realm_cmd reads the values
  // with p.list("meta").
  meta.kind = Kind::Multi;
  group->add(make_command("set-realm", "Set a realm entry in settings", set_realm_cmd)
                 ->arg(cli::argument("realm", ""))
                 .opt(cli::text_option("--endpoint", "-e", "", std::nullopt, true))
                 .opt(cli::flag_option("--check_updates", "-c", "", true))
                 .opt(cli::flag_option("--skip_tls_verify", "-s", "", true))
                 .opt(cli::flag_option("--local", "", "Mark the realm as local"))
                 .opt(meta)
                 .opt(cli::flag_option("--current", "", "Set as current realm"))
                 .ptr());
  group->add(make_command("delete-realm", "Delete the specified realm from the settings", delete_realm_cmd)
                 ->arg(cli::argument("realm", ""))
                 .ptr());

  // A nested group, so its commands are reached as "settings repo list" and so on.
  auto repo = cli::make_group("repo", "Manage repository entries in the settings file");
  repo->add(make_command("list", "List repositories from the settings file", repo_list_cmd)
                ->opt(dump_format())
                .opt(cli::flag_option("--show-sensitive", "", "Show sensitive data"))
                .ptr());
  repo->add(make_command("add", "Add a repository entry to the settings file", repo_add_cmd)
                ->arg(cli::argument("repo", ""))
                .opt(cli::text_option("--driver", "-d", "Driver kind for the repository, e.g. nginx", std::nullopt, true))
                .opt(cli::text_option("--url", "-u", "", std::nullopt, true))
                .opt(cli::text_option("--username", "", ""))
                .opt(cli::text_option("--password", "", ""))
                .ptr());
  repo->add(make_command("delete", "Delete a repository from the settings file", repo_delete_cmd)
                ->arg(cli::argument("repo", ""))
                .ptr());
  group->add(repo);

  group->add(make_command("set", "Set an individual value in a settings file", set_cmd)
                 ->arg(cli::argument("key", ""))
                 .arg(cli::argument("value", ""))
                 .ptr());
  group->add(make_command("unset", "Unset an individual value in a settings file", unset_cmd)->arg(cli::argument("key", "")).ptr());
  group->add(make_command("get", "Get an individual value from a settings file", get_cmd)->arg(cli::argument("key", "")).ptr());
  group->add(make_command("set-context", "Set a context entry in settings", set_context_cmd)
                 ->arg(cli::argument("realm", ""))
                 .opt(cli::text_option("--name", "-n", "", std::nullopt, true))
                 .opt(cli::text_option("--user", "-u", ""))
                 .opt(cli::text_option("--password", "-p", ""))
                 .opt(cli::text_option("--access_token", "-a", ""))
                 .opt(cli::text_option("--refresh_token", "-t", ""))
                 .opt(cli::flag_option("--current", "", "Set as current context"))
                 .ptr());
  group->add(make_command("use-context", "Use the current-context in a settings file", use_context_cmd)
                 ->arg(cli::argument("context_name", ""))
                 .opt(cli::text_option("--realm", "-r", "", std::nullopt, true))
                 .ptr());
  // --realm is optional only here among the context commands, because leaving it out selects the
  // branch that goes through all realms.
  group->add(make_command("delete-context", "Delete the specified context from the settings", delete_context_cmd)
                 ->arg(cli::argument("context_name", ""))
                 .opt(cli::text_option("--realm", "-r", ""))
                 .ptr());
  group->add(make_command("rename-context", "Rename a context from the settings file", rename_context_cmd)
                 ->arg(cli::argument("old_name", ""))
                 .arg(cli::argument("new_name", ""))
                 .opt(cli::text_option("--realm", "-r", "", std::nullopt, true))
                 .ptr());
  // Declares no arguments or options: init_cmd gets its values from the prompts and the path from
  // the run's context.
  group->add(make_command("init", "Interactively create/update a zelvorn settings file", init_cmd));
  return group;
}

}  // namespace zelvorn::settings
