/*
 * Builds the `sync` command, which copies a git working tree to the machines of an element with
 * rsync over SSH. The command resolves the source directory and destination, looks up the element
 * and its compute targets, and registers a fresh public key with the platform for each target. It
 * waits for those keys and then runs rsync for each confirmed address, with the argument list that
 * `rsync_command` builds. A local guard object shares the list of key records with the main flow
 * and deletes them when the command ends, whether it succeeds or throws.
 */
#include "commands/sync.hpp"

#include <arpa/inet.h>

#include <filesystem>
#include <iostream>

#include "api/entities.hpp"
#include "api/ssh_keys.hpp"
#include "element/git.hpp"
#include "cli/command.hpp"
#include "cli/console.hpp"
#include "cli/context.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/prompt.hpp"
#include "cli/runner.hpp"
#include "cli/utils.hpp"
#include "targets/compute_targets.hpp"

namespace fs = std::filesystem;

namespace zelvorn::commands {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* ELEMENTS = "/v1/em/elements/";
constexpr const char* DEFAULT_USER = "ubuntu";

// Accepts 1 to 64 characters from letters, digits, "_", "-" and ".", so "@" and ":" cannot shift
// the boundary between user, host and path in rsync's destination. A leading "-" is refused
// because ssh could read such a name as an option.
bool valid_user(const std::string& user) {
  if (user.empty() || user.size() > 64 || user[0] == '-') return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // can hold for non-ASCII bytes.
  for (unsigned char c : user) {
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

// A word for the command line rsync hands to its remote shell program, which
// rsync splits at blanks outside quotes.
std::string quoted(const std::string& word) {
  // Inside single quotes a "'" would end the word early, so a path containing one is refused
  // instead of escaped. Blanks are fine: "/tmp/my key" becomes "'/tmp/my key'".
  if (word.find('\'') != std::string::npos) throw InvalidValue("Unusable key path: " + word);
  return "'" + word + "'";
}

}  // namespace

std::vector<std::string> rsync_command(const std::string& private_key, const std::string& source,
                                       const std::string& user, const std::string& ip,
                                       const std::string& target_dir) {
  // in6_addr is the larger of the two address forms, so one buffer serves both inet_pton calls.
  // The parsed bytes are discarded; the calls serve as a syntax check.
  unsigned char buf[sizeof(struct in6_addr)];
  std::string host;
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
    host = ip;
  } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    // rsync ends the host at the first ":", so an IPv6 address needs brackets: "::1" with user
    // "ubuntu" and directory "/opt/core/" gives "ubuntu@[::1]:/opt/core/".
    host = "[" + ip + "]";
  } else {
    throw InvalidValue("Not an IP address: '" + ip + "'");
  }
  if (!valid_user(user)) throw InvalidValue("Not a valid SSH user name: '" + user + "'");
  std::string src = source;
  // With a trailing "/" rsync copies the contents of the directory. Without it, "/work/app" would
  // arrive as a subdirectory "app" inside the target directory.
  if (src.empty() || src.back() != '/') src += "/";
  // The vector is an argument list, not a shell line, so just the --rsh value needs quoting. "--"
  // ends the options, so a source or destination starting with "-" is still taken as a path.
  return {"rsync",
          "--archive",
          "--recursive",
          "--verbose",
          "--compress",
          // Arguments reach the remote side through the protocol, not
          // through its shell.
          "--protect-args",
          "--rsh=ssh -i " + quoted(private_key) + " -o IdentitiesOnly=yes",
          "--exclude=.*",
          "--exclude=__pycache__",
          "--exclude=output",
          "--",
          src,
          user + "@" + host + ":" + target_dir};
}

std::shared_ptr<cli::Command> make_sync_command() {
  auto command = cli::make_command(
      "sync",
      "copy zelvorn element from local git repo to element nodes, example cmd: zelvorn sync --name empty "
      "/home/user/PycharmProjects/zelvorn/zelvorn_empty",
      [](cli::Params& p) {
        auto client = api::get_user_api_client(p.ctx().auth_data);
        std::string project_dir = p.str("project_dir", ".");
        std::string source;
        {
          // The pointer from git_repository_workdir belongs to the repository object, so the path
          // is copied into `source` before this block closes it. A bare repository has no working
          // tree and yields null.
          build::GitRepo repo(project_dir);
          const char* workdir = git_repository_workdir(repo.get());
          if (!workdir) throw CommandError(project_dir + " is not a git working tree");
          source = workdir;
          // The working tree as a directory name: libgit2 gives it with a
          // trailing "/", which the copy adds itself.
          while (source.size() > 1 && source.back() == '/') source.pop_back();
        }
        std::string name = p.str("name");
        // An explicit --target-dir wins; otherwise the name decides, so "empty" gives
        // "/opt/empty/". The name is also needed below to look up the element, even when a
        // directory is given.
        if (!p.has("target_dir") && name.empty()) throw UsageError("Please specify target directory or element name");
        std::string target_dir = p.has("target_dir") ? p.str("target_dir") : "/opt/" + name + "/";
        std::string user = p.has("user") ? p.str("user") : DEFAULT_USER;
        // `rsync_command` tests the name again, but checking here reports a usage error before a
        // key pair exists or anything has been registered.
        if (!valid_user(user)) throw UsageError("Not a valid SSH user name: '" + user + "'");
        bool yes = p.flag("y");

        json element = api::get_entity(client, ELEMENTS, name);
        auto targets = deploy::get_compute_targets_from_element(client, element);

        auto keys = api::generate_keys(api::generate_random_ssh_key_name());
        std::string key_name = keys.private_key.filename().string();
        std::string public_key = cli::try_read_file(keys.public_key.string()).value_or("");

        // Declared after `client` and `keys` and before `cleanup`. Locals are destroyed in reverse
        // order, so the guard can still use the client and this list while the key pair exists.
        std::vector<json> records;
        // The access keys go away on every way out, the key pair with `keys`.
        struct Cleanup {
          api::CollectionBaseClient& client;
          std::vector<json>& records;
          ~Cleanup() {
            for (auto& record : records) {
              // An exception leaving a destructor would end the program, so each deletion has its
              // own handler and one failure does not stop the remaining ones. NotFound is an
              // expected outcome: the record may have been noted here without the platform having
              // created it.
              try {
                client.delete_(api::SSH_KEYS_COLLECTION, record["uuid"].get<std::string>());
              } catch (const NotFound&) {
              } catch (const std::exception& e) {
                cli::logger().warning("Cannot delete access key " + record["uuid"].get<std::string>() + ": " + e.what());
              }
            }
          }
        } cleanup{client, records};

        // Each target gets its own record with the same public key, so one private key opens all
        // the machines. The uuid is chosen here, which lets cleanup name the record even if no
        // answer arrives.
        for (const auto& target : targets) {
          json body{{"user", user},
                    {"target_public_key", public_key},
                    {"name", key_name + "_for_" + target.value("name", std::string())},
                    {"uuid", cli::new_uuid4()},
                    {"target", target["target"]},
                    {"project_id", target["project_id"]}};
          // Recorded before the call: a record the platform made although
          // the answer was lost is removed too.
          records.push_back(body);
          // On success the platform's version replaces the body that was sent, and that version is
          // what `wait_for_ssh_keys` receives. If the call throws, the sent body stays in the list
          // for the cleanup.
          records.back() = client.create(api::SSH_KEYS_COLLECTION, body);
        }
        // All keys are requested first and waited for together, before the first rsync needs one.
        api::wait_for_ssh_keys(client, records);

        for (const auto& target : targets) {
          for (const auto& entry : target.value("ips", json::array())) {
            if (!entry.is_string()) continue;  // a machine without an address
            const std::string ip = entry.get<std::string>();
            // Checked before the question, so that nothing unusable is offered.
            auto argv = rsync_command(keys.private_key.string(), source, user, ip, target_dir);
            // A refusal skips just this address and goes on to the next. With -y the question is
            // not asked.
            if (!yes && !cli::confirm("Do you want to deploy code to " + ip + "?", false, "an answer is required for each address: pass -y to say yes")) continue;
            auto result = cli::run_command(argv, false);
            // The first failed copy ends the command with rsync's error text. Later addresses are
            // not tried, earlier copies stay in place, and the guard still removes the access
            // keys.
            if (result.exit_code != 0) throw CommandError(result.err);
            std::cout << "Deployed code from " << source << " to " << ip << ":" << target_dir << "\n";
          }
        }
      });
  command->opt(cli::option("--target-dir", "-t", "Directory to copy zelvorn core to", cli::Kind::Path));
  command->opt(cli::text_option("--name", "-n", "Element name", std::string("core")));
  command->opt(cli::text_option("--user", "", "ssh user name"));
  command->opt(cli::flag_option("--y", "-y", "Automatically answer yes for all questions"));
  auto dir = cli::argument("PROJECT_DIR", "", cli::Kind::Path);
  dir.required = false;
  dir.default_value = ".";
  command->arg(dir);
  return command;
}

}  // namespace zelvorn::commands
