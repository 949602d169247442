// The compute family: nodes with their waits, add-or-update, disk updates
// and the list columns, through the built executable and the sandbox.
#include <gtest/gtest.h>

#include "sandbox_cli.hpp"

using zelvorn::e2e::contains;
using zelvorn::e2e::json;
using zelvorn::e2e::PROJECT;
using zelvorn::e2e::SandboxCli;

namespace {

// Runs the compute commands against the sandbox server and checks the printed output, the request
// bodies that were sent and the state the server ends up with. Nodes come either from an add
// command or straight from `server.create`, which allows shapes the commands here do not produce.
// The fixed UUID lets a test predict request paths and read the node back. Many bodies are
// compared whole, so a default or an extra key that slips in fails the test.
constexpr const char* NODE_UUID = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* NODES = "/v1/compute/nodes/";

using Compute = SandboxCli;

TEST_F(Compute, AddWaitsUntilActive) {
  auto r = zelvorn({"c", "n", "a", "-p", PROJECT, "-i", "debian", "-u", NODE_UUID, "--wait"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Waiting for node to be ready. Status: BUILDING"));
  EXPECT_TRUE(contains(r.out, "Waiting for node to be ready. Status: STARTING"));
  // A status is printed only while the wait goes on, so the final one never shows up in these
  // lines.
  EXPECT_FALSE(contains(r.out, "Status: ACTIVE"));
  // Nothing but project, image and UUID was given, so the other values are the defaults of the
  // command: 1 core, 1024 of ram, a disk of 10 and the name "node".
  EXPECT_EQ(last_body(), json::parse(std::string(R"({"uuid":")") + NODE_UUID + R"(","project_id":")" + PROJECT +
                                     R"(","cores":1,"ram":1024,"name":"node","description":"",
                                        "disk_spec":{"kind":"root_disk","size":10,"image":"debian"}})"));
  EXPECT_EQ(server.get(NODES, NODE_UUID)->value("status", ""), "ACTIVE");
  // Polled by UUID.
  EXPECT_EQ(calls("GET").back().path, std::string(NODES) + NODE_UUID);
}

TEST_F(Compute, WaitForANodeThatNeverRunsGoesOn) {
  zelvorn::testing::RunOptions options;
  // ERROR does not end the wait, so the run is cut off by this limit and the nonzero status comes
  // from that. A wait that gave up on ERROR would also exit nonzero; the limit just bounds the
  // test.
  options.timeout_seconds = 5;
  auto r = zelvorn({"cn", "add", "-p", PROJECT, "-i", "debian", "-n", "stuck-web", "--wait"}, options);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.out, "Waiting for node to be ready. Status: ERROR")) << r.out;
}

TEST_F(Compute, AddOrUpdateTakesBothBranches) {
  // No node has this UUID yet, so the command creates one; the second run finds it and sends a PUT
  // instead.
  ASSERT_OK(zelvorn({"cn", "add-or-update", "-u", NODE_UUID, "-p", PROJECT, "-i", "debian", "-c", "4", "-n", "web"}));
  EXPECT_EQ(calls("POST").back().path, NODES);
  EXPECT_EQ(last_body()["cores"], 4);

  ASSERT_OK(zelvorn({"cn", "add-or-update", "-u", NODE_UUID, "-p", PROJECT, "-i", "ubuntu"}));
  EXPECT_EQ(calls("PUT").back().path, std::string(NODES) + NODE_UUID);
  // Options left out go back to their defaults instead of keeping the stored values: cores fall
  // from 4 to 1 and the name from "web" to "node". The body carries neither uuid nor project_id.
  EXPECT_EQ(last_body("PUT"), json::parse(R"({"cores":1,"ram":1024,"name":"node","description":"",
                                              "disk_spec":{"kind":"root_disk","size":10,"image":"ubuntu"}})"));
  // The PUT did not mention the project, and the node must still have it.
  EXPECT_EQ(server.get(NODES, NODE_UUID)->value("project_id", ""), PROJECT);
}

TEST_F(Compute, UpdateChangesTheFirstDiskAndRefusesNothing) {
  server.create(NODES, {{"uuid", NODE_UUID},
                        {"name", "web"},
                        {"status", "ACTIVE"},
                        {"disk_spec", {{"kind", "disks"},
                                       {"disks", json::array({{{"size", 5}, {"image", "a"}}, {{"size", 7}, {"image", "b"}}})}}}});
  ASSERT_OK(zelvorn({"cn", "update", "-u", "web", "-d", "20"}));
  // The size of the first disk goes from 5 to 20. The second disk is sent along unchanged, because
  // the body holds the complete disk list.
  EXPECT_EQ(last_body("PUT"), json::parse(R"({"disk_spec":{"kind":"disks","disks":[{"size":20,"image":"a"},{"size":7,"image":"b"}]}})"));

  ASSERT_OK(zelvorn({"cn", "u", "-u", "web", "-d", "0", "-i", "c"}));
  // A size of 0 counts as not given, so the disk keeps its 20 while the image changes.
  EXPECT_EQ(last_body("PUT")["disk_spec"]["disks"][0], (json{{"size", 20}, {"image", "c"}}));

  // Taken before the two refused updates, so the later comparison proves that neither of them sent
  // a PUT.
  const auto puts = calls("PUT").size();
  auto r = zelvorn({"cn", "update", "-u", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out + r.err, "No updates provided"));
  r = zelvorn({"cn", "update", "-u", "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb", "-c", "2"});
  EXPECT_TRUE(contains(r.out + r.err, "Node with UUID or name bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb not found"));
  EXPECT_EQ(calls("PUT").size(), puts);

  // A kind the command cannot edit: it must say so instead of guessing where the size belongs.
  server.create(NODES, {{"name", "odd"}, {"status", "ACTIVE"}, {"disk_spec", {{"kind", "pool"}}}});
  r = zelvorn({"cn", "update", "-u", "odd", "-d", "3"});
  EXPECT_TRUE(contains(r.out + r.err, "Unsupported disk spec kind: pool"));

  r = zelvorn({"cn", "list", "-f", "name=web", "-o", "json"});
  ASSERT_OK(r);
  auto rows = json::parse(r.out);
  ASSERT_EQ(rows.size(), 1u);
  // The node was stored without an address, which the list shows as a word, not as an empty cell.
  // Disk sizes are joined with commas, and the image is that of the first disk.
  EXPECT_EQ(rows[0]["ip"], "unknown");
  EXPECT_EQ(rows[0]["disks"], "20,7");
  EXPECT_EQ(rows[0]["image"], "c");
}

TEST_F(Compute, SetsAddAndUpdate) {
  ASSERT_OK(zelvorn({"compute", "s", "a", "-p", PROJECT, "-i", "debian", "--replicas", "3"}));
  auto body = last_body();
  EXPECT_EQ(calls("POST").back().path, "/v1/compute/sets/");
  EXPECT_EQ(body["replicas"], 3);
  EXPECT_EQ(body["name"], "set");
  // The set is found by its default name. Unlike add-or-update, a plain update sends just the
  // options that were given.
  ASSERT_OK(zelvorn({"compute", "sets", "update", "-u", "set", "-c", "2"}));
  EXPECT_EQ(last_body("PUT"), (json{{"cores", 2}}));
  auto r = zelvorn({"compute", "sets", "list", "-o", "json"});
  ASSERT_OK(r);
  EXPECT_EQ(json::parse(r.out)[0]["disks"], "10");
}

}  // namespace
