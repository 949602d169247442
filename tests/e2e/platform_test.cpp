// Configs from environment variables, security rules, the agent records and
// the element manager's services (with `restart` over a fake ssh), through
// the built executable and the sandbox.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_tools.hpp"
#include "sandbox_cli.hpp"

using zelvorn::e2e::contains;
using zelvorn::e2e::json;
using zelvorn::e2e::PROJECT;
using zelvorn::e2e::SandboxCli;

namespace {

// Runs the built executable against an in-process sandbox server and checks both ends of a
// command: its exit status and printed text, and what the server then holds or has received. Tests
// seed and inspect records through the server object, run the command logged in as the admin user,
// then read the recorded requests, from which token grants are left out. Platform is the plain
// fixture; Services adds a node with an address and a fake ssh found through PATH, which the
// restart tests need. Runs within one test share one server, so later checks build on what earlier
// runs left there.
constexpr const char* CONFIGS = "/v1/config/configs/";
constexpr const char* NODE = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* SERVICES = "/v1/em/services/";
constexpr const char* SSH_KEYS = "/v1/secret/ssh_keys/";

using Platform = SandboxCli;

TEST_F(Platform, ConfigsFromEnvironmentVariables) {
  // The QRM_ENV_ variables are gathered into one config named envs, while a QRM_CFG_TEXT_ and
  // QRM_CFG_PATH_ pair with the same ending makes a config of its own. Four variables therefore
  // give two configs.
  auto r = zelvorn({"configs", "add-from-env", NODE, "-p", PROJECT},
                   {.env = {{"QRM_ENV_A", "1"}, {"QRM_ENV_B", "x"}, {"QRM_CFG_TEXT_nginx", "server {}"},
                            {"QRM_CFG_PATH_nginx", "/etc/nginx/nginx.conf"}}});
  ASSERT_OK(r);
  auto configs = server.list(CONFIGS);
  ASSERT_EQ(configs.size(), 2u);
  // The checks by index need envs to be listed ahead of the configs made from text and path pairs.
  EXPECT_EQ(configs[0]["name"], "envs");
  EXPECT_EQ(configs[0]["path"], "/var/lib/zelvorn/app.env");
  EXPECT_EQ(configs[0]["target"], (json{{"kind", "node"}, {"node", NODE}}));
  EXPECT_EQ(configs[0]["project_id"], PROJECT);
  const std::string content = configs[0]["body"]["content"];
  EXPECT_TRUE(content == "A=1\nB=x" || content == "B=x\nA=1") << content;  // in the environment's order
  EXPECT_EQ(configs[0]["body"]["kind"], "text");
  EXPECT_EQ(configs[1]["name"], "nginx");
  EXPECT_EQ(configs[1]["body"]["content"], "server {}");
  // Without -u the request has no uuid key at all.
  EXPECT_EQ(json::parse(calls("POST").back().body).contains("uuid"), false);
  EXPECT_TRUE(contains(r.out, "Found env A") && contains(r.out, "Saved envs to /var/lib/zelvorn/app.env") &&
              contains(r.out, "Found config nginx") && contains(r.out, "Saved config to /etc/nginx/nginx.conf"))
      << r.out;

  // JSON format with escapes, Base64 configs.
  const std::string uuid = "bbbbbbbb-0000-4000-8000-000000000001";
  // The uuid given with -u goes to the env config, which is how the test finds it again. --base64
  // covers the QRM_CFG_TEXT_ values and leaves QRM_ENV_NAME as plain text.
  r = zelvorn({"configs", "add-from-env", NODE, "-p", PROJECT, "--env-format", "JSON", "--base64", "-u", uuid,
               "--env-path", "/app.json"},
              {.env = {{"QRM_ENV_NAME", "Zoë"}, {"QRM_CFG_TEXT_app", "aGVsbG8gd29ybGQ="}, {"QRM_CFG_PATH_app", "/app"}}});
  ASSERT_OK(r);
  auto env_config = server.get(CONFIGS, uuid);
  ASSERT_TRUE(env_config);
  EXPECT_EQ((*env_config)["body"]["content"], "{\n  \"NAME\": \"Zo\\u00eb\"\n}");
  EXPECT_EQ(server.list(CONFIGS).back()["body"]["content"], "hello world");

  // Nothing to do: nothing created, nothing printed.
  const auto before = server.list(CONFIGS).size();
  r = zelvorn({"configs", "add-from-env", NODE, "-p", PROJECT});
  ASSERT_OK(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(server.list(CONFIGS).size(), before);
}

TEST_F(Platform, ConfigBadInput) {
  // The message is looked for in stdout. The second case expects one config because envs is saved
  // from QRM_ENV_A before nginx turns out to lack a path, and it is not taken back. The last case
  // matches no more than the error prefix, so the decoder's wording may change.
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> extra;
    std::string message;
    std::size_t created;  // configs made before the failure
  } cases[] = {
      {{{"QRM_CFG_FOO", "x"}}, {}, "Error: Unknown kind FOO", 0},
      {{{"QRM_ENV_A", "1"}, {"QRM_CFG_TEXT_nginx", "x"}}, {}, "Error: Config nginx doesn't have text or path", 1},
      {{{"QRM_CFG_PATH_app", "/app"}}, {}, "Error: Config app doesn't have text or path", 0},
      {{{"QRM_CFG_TEXT_app", "not base64!"}, {"QRM_CFG_PATH_app", "/app"}}, {"--base64"}, "Error: ", 0},
  };
  for (const auto& c : cases) {
    // The cases share one server. Without this clean-up the envs config from the second case would
    // still be counted in the third, giving 1 where 0 is expected.
    for (const auto& config : server.list(CONFIGS)) server.remove(CONFIGS, config["uuid"]);
    std::vector<std::string> args{"configs", "add-from-env", NODE, "-p", PROJECT};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = zelvorn(args, {.env = c.env});
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_TRUE(contains(r.out, c.message)) << c.message << "\n" << r.out << r.err;
    EXPECT_EQ(server.list(CONFIGS).size(), c.created) << c.message;
  }
  // A node that is not a UUID is a usage error with status 2, whereas bad variables end with
  // status 1.
  auto r = zelvorn({"configs", "add-from-env", "not-a-uuid", "-p", PROJECT});
  EXPECT_EQ(r.status, 2);
}

TEST_F(Platform, ConfigsDelete) {
  const std::string other = "aaaaaaaa-0000-4000-8000-000000000002";
  // Two configs target NODE and one targets the other node, so deleting by node can be seen to
  // spare what belongs elsewhere.
  std::string a = server.create(CONFIGS, {{"name", "a"}, {"target", {{"kind", "node"}, {"node", NODE}}}})["uuid"];
  server.create(CONFIGS, {{"name", "b"}, {"target", {{"kind", "node"}, {"node", NODE}}}});
  std::string c = server.create(CONFIGS, {{"name", "c"}, {"target", {{"kind", "node"}, {"node", other}}}})["uuid"];
  auto r = zelvorn({"configs", "delete"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "Either uuid or node must be provided"));

  // A node without configs is no error: the run succeeds and all three stay.
  r = zelvorn({"configs", "d", "-n", "aaaaaaaa-0000-4000-8000-000000000009"});
  ASSERT_OK(r);
  EXPECT_EQ(server.list(CONFIGS).size(), 3u);
  r = zelvorn({"configs", "delete", "-n", NODE});
  ASSERT_OK(r);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(server.list(CONFIGS).size(), 1u);
  EXPECT_EQ(server.list(CONFIGS)[0]["uuid"], c);
  r = zelvorn({"configs", "delete", "-u", c, "-n", other});  // the UUID wins
  ASSERT_OK(r);
  EXPECT_TRUE(server.list(CONFIGS).empty());
  EXPECT_EQ(calls("DELETE").back().path, std::string(CONFIGS) + c);
  (void)a;
}

TEST_F(Platform, RulesAddBuildsTypedObjects) {
  auto r = zelvorn({"rules", "add", "-n", "r1", "--action", "kind=allow", "--condition", "method=GET", "--condition",
                    "count=3", "-o", "and"});
  ASSERT_OK(r);
  auto body = last_body();
  EXPECT_EQ(body["action"], (json{{"kind", "allow"}}));
  // Repeated --condition options merge into one object and values get a type: 3 arrives as a
  // number, GET stays a string.
  EXPECT_EQ(body["condition"], (json{{"method", "GET"}, {"count", 3}}));
  EXPECT_EQ(body["operator"], "AND");
  EXPECT_EQ(body["description"], "");
  // A rule without a project leaves the key out, unlike the description, which is sent as an empty
  // string.
  EXPECT_FALSE(body.contains("project_id"));
  EXPECT_TRUE(contains(r.out, "rule " + body["uuid"].get<std::string>() + " created"));

  r = zelvorn({"rules", "a"});
  ASSERT_OK(r);
  // This holds for a name sent as null and also for no name at all, since operator[] on a
  // non-const json adds a missing key as null.
  EXPECT_TRUE(last_body()["name"].is_null());
  r = zelvorn({"rules", "add", "--action", "allow"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "Invalid variable format: 'allow'. Expected 'key=value'."));
}

TEST_F(Platform, AgentAndResourceColumns) {
  // The record is made without node and agent; the listing must still give both columns, as empty
  // strings.
  server.create("/v1/ua/target_resources/", {{"kind", "file"}, {"res_uuid", "r"}, {"hash", "h"}, {"status", "ACTIVE"}});
  auto r = zelvorn({"ua", "t", "list", "-o", "json"});
  ASSERT_OK(r);
  auto rows = json::parse(r.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["node"], "");
  EXPECT_EQ(rows[0]["agent"], "");
  EXPECT_EQ(rows[0]["res_uuid"], "r");
  server.create("/v1/em/imports/", {{"name", "dns"}, {"kind", "resource"}, {"link", "$core.dns"}, {"element", "e"}});
  r = zelvorn({"em", "i", "list", "-o", "json"});
  ASSERT_OK(r);
  EXPECT_EQ(json::parse(r.out)[0]["link"], "$core.dns");
}

class Services : public SandboxCli {
 protected:
  void SetUp() override {
    // The base SetUp starts the server, so dropping this call would leave the commands with
    // nothing to talk to.
    SandboxCli::SetUp();
    node = server.create("/v1/compute/nodes/", {{"name", "web"}, {"project_id", PROJECT}, {"status", "ACTIVE"},
                                                 {"default_network", {{"ipv4", "127.0.0.1"}}}})["uuid"];
  }
  std::string service(const std::string& name) {
    return server.create(SERVICES, {{"name", name}, {"project_id", PROJECT},
                                    {"target", {{"kind", "node"}, {"node", node}}}})["uuid"];
  }
  zelvorn::testing::RunOptions with_fakes(std::map<std::string, std::string> env = {}) {
    // Set after the caller's values are in, so a PATH passed in env is replaced and ssh resolves
    // to the fake one.
    env["PATH"] = tools.path();
    env["ZELVORN_SSH_KEY_INTERVAL"] = "0.05";
    return {.env = env};
  }
  std::string node;
  zelvorn::e2e::FakeTools tools;
};

TEST_F(Services, AddAndUpdate) {
  auto r = zelvorn({"em", "s", "a", "-p", PROJECT});
  ASSERT_OK(r);
  auto body = last_body();
  // No name was given, so this is the command's default; the update below finds the service by
  // that name instead of a UUID.
  EXPECT_EQ(body["name"], "test_service");
  EXPECT_EQ(body["project_id"], PROJECT);
  r = zelvorn({"em", "services", "u", "test_service", "-D", "new"});
  ASSERT_OK(r);
  // The update sends just the changed field, not the whole service.
  EXPECT_EQ(last_body("PUT"), (json{{"description", "new"}}));
}

TEST_F(Services, RestartRunsOneQuotedCommandAndRemovesItsKeys) {
  // The name holds a command separator, a command substitution and single quotes, each of which
  // would change the remote command if it were not quoted.
  service("web; touch pwned $(touch pwned2) 'q'");
  zelvorn::testing::TempDir cwd;
  auto options = with_fakes();
  // Runs in an empty directory, so a file made by either touch in the name would show up there.
  options.cwd = cwd.path();
  auto r = zelvorn({"em", "services", "restart", "web; touch pwned $(touch pwned2) 'q'", "-y"}, options);
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Restarting service on 127.0.0.1"));
  EXPECT_TRUE(contains(r.out, "Service web; touch pwned $(touch pwned2) 'q' restarted on 127.0.0.1: restarting service "
                              "web; touch pwned $(touch pwned2) 'q'"))
      << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(cwd.file("pwned")));
  EXPECT_FALSE(std::filesystem::exists(cwd.file("pwned2")));
  auto args = tools.args("ssh");
  // The fake's record has one argument per line, so the remote command must be a single argument.
  // Each single quote in the name closes the quoted text, adds an escaped quote and opens it
  // again: 'q' becomes '\''q'\''. The -- before the host ends ssh's options.
  EXPECT_TRUE(contains(args, "\n--\nubuntu@127.0.0.1\necho 'restarting service web; touch pwned $(touch pwned2) '\\''q'\\'''\n"))
      << args;
  // The key was registered for the node, waited for, then removed.
  auto posts = calls("POST");
  ASSERT_FALSE(posts.empty());
  auto key = json::parse(posts.back().body);
  EXPECT_EQ(posts.back().path, SSH_KEYS);
  EXPECT_EQ(key["target"], (json{{"kind", "node"}, {"node", node}}));
  EXPECT_TRUE(server.list(SSH_KEYS).empty());
  // The command puts the uuid in the body it posts, which lets the test match the last DELETE to
  // that same key.
  EXPECT_EQ(calls("DELETE").back().path, std::string(SSH_KEYS) + key["uuid"].get<std::string>());
  // The temporary key pair is gone too.
  auto args_lines = args.substr(args.find("-i\n") + 3);
  std::string private_key = args_lines.substr(0, args_lines.find('\n'));
  EXPECT_FALSE(std::filesystem::exists(private_key)) << private_key;
}

// A node without an address is skipped with the same words as `ee ssh` uses.
TEST_F(Services, RestartSkipsANodeWithoutAnAddress) {
  // The node itself stays and only its address becomes null, so the service still has a target but
  // nowhere to connect.
  server.update("/v1/compute/nodes/", node, {{"default_network", {{"ipv4", nullptr}}}});
  service("web");
  auto r = zelvorn({"em", "services", "restart", "web", "-y"}, with_fakes());
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Skipping an empty address: not an IP address")) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "Skipping None")) << r.out;
  // An empty record means ssh was not started.
  EXPECT_EQ(tools.args("ssh"), "");
}

TEST_F(Services, RestartFailuresStillRemoveTheKeys) {
  service("api");
  // The fake ssh fails with this text, which must reach the user along with status 1. The key was
  // registered before ssh ran, so the failure path has to remove it too.
  auto r = zelvorn({"em", "services", "restart", "api", "--y"}, with_fakes({{"FAKE_SSH_FAIL", "Permission denied (publickey)."}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out + r.err, "Permission denied (publickey).")) << r.out << r.err;
  EXPECT_TRUE(server.list(SSH_KEYS).empty());

  // Saying no skips the address.
  r = zelvorn({"em", "services", "restart", "api"}, [&] {
    auto o = with_fakes();
    o.input = "n\n";
    return o;
  }());
  ASSERT_OK(r);
  EXPECT_FALSE(contains(r.out, "restarted on"));
  EXPECT_TRUE(server.list(SSH_KEYS).empty());

  // A key that never becomes active.
  server.update("/v1/compute/nodes/", node, {{"name", "stuck-web"}});
  r = zelvorn({"em", "services", "restart", "api", "-y"}, with_fakes());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out + r.err, "Timeout waiting for waiting ACTIVE status for ssh keys")) << r.out << r.err;
  EXPECT_TRUE(server.list(SSH_KEYS).empty());
}

}  // namespace
