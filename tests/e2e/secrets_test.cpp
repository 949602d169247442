// The secret family: add and update of the four kinds, and `ssh_keys add`
// with its target selection, through the built executable and the sandbox.
#include <gtest/gtest.h>

#include "sandbox_cli.hpp"

using zelvorn::e2e::contains;
using zelvorn::e2e::json;
using zelvorn::e2e::PROJECT;
using zelvorn::e2e::SandboxCli;

namespace {

// Runs the secret commands against a sandbox realm seeded afresh for each test, then judges them
// by exit status, printed text and the request bodies the sandbox recorded. Seeding keeps the
// uuids it gets back, so expectations can name exact targets. The record grows over all runs of a
// test, so a later run's keys start at a higher index and the order of the runs matters.
constexpr const char* SSH_KEYS = "/v1/secret/ssh_keys/";
constexpr const char* NODES = "/v1/compute/nodes/";
constexpr const char* SETS = "/v1/compute/sets/";
constexpr const char* OTHER_PROJECT = "22222222-2222-4333-8444-555555555555";

class Secrets : public SandboxCli {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base step that starts the server, so it has to be called here.
    SandboxCli::SetUp();
    web = server.create(NODES, {{"name", "web"}, {"project_id", PROJECT}, {"status", "ACTIVE"},
                                {"default_network", {{"ipv4", "10.0.0.5"}}}})["uuid"];
    // The only node in the other project; it shows that a realm-wide run crosses projects.
    db = server.create(NODES, {{"name", "db"}, {"project_id", OTHER_PROJECT}, {"status", "ACTIVE"}})["uuid"];
    pool = server.create(SETS, {{"name", "pool"}, {"project_id", PROJECT}, {"status", "ACTIVE"}})["uuid"];
    element = server.create("/v1/em/elements/", {{"name", "app"}})["uuid"];
    // Carries the uuid of `web`, so the element leads to the same node as `--node web` does.
    server.create("/v1/em/elements/" + element + "/resources/", {{"uuid", web}, {"name", "web"}, {"kind", "em_core_compute_nodes"}});
  }
  // Bodies in the order received, from every run of the test so far and not just the last one.
  std::vector<json> posted_keys() const {
    std::vector<json> out;
    for (auto& r : calls("POST"))
      if (r.path == SSH_KEYS) out.push_back(json::parse(r.body));
    return out;
  }
  std::string web, db, pool, element;
};

TEST_F(Secrets, AddAndUpdate) {
  auto r = zelvorn({"secret", "passwords", "add", "-p", PROJECT});
  ASSERT_OK(r);
  auto body = last_body();
  // No `-n` was given, so this is the default name; the updates below look the password up by it.
  EXPECT_EQ(body["name"], "test_password");
  EXPECT_EQ(body["description"], "");
  EXPECT_EQ(calls("POST").back().path, "/v1/secret/passwords/");
  r = zelvorn({"s", "c", "a", "-p", PROJECT, "-n", "tls"});
  ASSERT_OK(r);
  EXPECT_EQ(last_body()["name"], "tls");
  r = zelvorn({"s", "r", "u", "test_password"});  // a name of another kind
  EXPECT_EQ(r.status, 1);
  r = zelvorn({"s", "p", "u", "test_password"});
  ASSERT_OK(r);
  // An update sends only the fields named on the command line, here none.
  EXPECT_EQ(last_body("PUT"), json::object());
  r = zelvorn({"s", "c", "update", "tls", "-D", "d", "-p", OTHER_PROJECT});
  ASSERT_OK(r);
  // ordered_json compares key order too, so project_id must stay ahead of description.
  EXPECT_EQ(last_body("PUT"), (json{{"project_id", OTHER_PROJECT}, {"description", "d"}}));
}

TEST_F(Secrets, SshKeysGoOncePerTarget) {
  zelvorn::testing::write_file(cli.home() + "/id.pub", "  ssh-rsa AAAAB3 me@host\n\n");
  auto r = zelvorn({"secret", "ssh_keys", "add", "--element", "app", "--node", "web", "--node", web, "--node-set",
                    "pool", "--target_public_key", "~/id.pub"});
  ASSERT_OK(r);
  auto keys = posted_keys();
  // `web` is named three times, through the element, by name and by uuid, yet gets one key; `pool`
  // gets the other.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]["target"], (json{{"kind", "node"}, {"node", web}}));
  EXPECT_EQ(keys[0]["name"], "ssh_key_to_web");
  EXPECT_EQ(keys[0]["user"], "ubuntu");
  // The blanks and newlines around the text in the file are stripped.
  EXPECT_EQ(keys[0]["target_public_key"], "ssh-rsa AAAAB3 me@host");
  EXPECT_EQ(keys[0]["project_id"], PROJECT);
  EXPECT_EQ(keys[1]["target"], (json{{"kind", "node_set"}, {"node_set", pool}}));
  EXPECT_NE(keys[0]["uuid"], keys[1]["uuid"]);
  EXPECT_TRUE(contains(r.out, "ssh_key " + keys[0]["uuid"].get<std::string>() + " to target web created"));

  // The whole realm; a key text that names no file is sent as it is.
  r = zelvorn({"s", "s", "a", "--current-realm", "--node", "nothing", "--target_public_key", "ssh-rsa BBBB",
               "-n", "same", "--user", "ops"});
  ASSERT_OK(r);
  keys = posted_keys();
  // Two keys from the first run plus one each for `web` and `db`. The unknown `--node nothing`
  // does no harm beside `--current-realm`.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[2]["target"]["node"], web);
  EXPECT_EQ(keys[3]["target"]["node"], db);
  EXPECT_EQ(keys[3]["name"], "same");
  EXPECT_EQ(keys[3]["project_id"], PROJECT);  // the first target's
  EXPECT_EQ(keys[3]["target_public_key"], "ssh-rsa BBBB");
}

TEST_F(Secrets, SshKeysBadInput) {
  const std::string uuid = "dddddddd-0000-4000-8000-000000000001";
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // Key requests this run adds, counting one that is answered with a conflict.
    std::size_t posted;
  } cases[] = {
      {{"--user", "x"}, "Either node or node-set or element or current-realm must be specified", 0},
      {{"--node", "ghost"}, "entity (/v1/compute/nodes/) with name ghost not found", 0},
      {{"--node", "web", "--node-set", "ghost"}, "entity (/v1/compute/sets/) with name ghost not found", 0},
      {{"--element", "ghost"}, "entity (/v1/em/elements/) with name ghost not found", 0},
      {{"--node", "web", "--node", "db", "-u", uuid}, "Already exists: ", 2},
  };
  // Running sum, because the recorded requests pile up: 0 after the first four cases, 2 after the
  // last.
  std::size_t total = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args{"secret", "ssh_keys", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = zelvorn(args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_TRUE(contains(r.out + r.err, c.message)) << c.message << "\n" << r.out << r.err;
    total += c.posted;
    EXPECT_EQ(posted_keys().size(), total) << c.message;
  }
  // The first key of the conflicting run stays.
  EXPECT_TRUE(server.get(SSH_KEYS, uuid));

  // With both nodes gone the realm offers no target, although `pool` is still there.
  for (const auto& node : server.list(NODES)) server.remove(NODES, node["uuid"]);
  auto r = zelvorn({"secret", "ssh_keys", "add", "--current-realm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out + r.err, "No nodes and node_sets found"));
}

}  // namespace
