// Compute targets of an element, a service and the realm, read from an
// in-process sandbox.
#include "targets/compute_targets.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "api/entities.hpp"
#include "cli/errors.hpp"
#include "sandbox/sandbox.hpp"
#include "support/process.hpp"

namespace zelvorn::deploy {
namespace {

constexpr const char* ELEMENTS = "/v1/em/elements/";
constexpr const char* ELEMENT = "e0000000-0000-4000-8000-000000000001";
constexpr const char* NODE = "a0000000-0000-4000-8000-000000000001";
constexpr const char* NODE2 = "a0000000-0000-4000-8000-000000000002";
constexpr const char* SET = "b0000000-0000-4000-8000-000000000001";
constexpr const char* PROJECT = "c0000000-0000-4000-8000-000000000001";

// Fixture whose in-process server starts out with two compute nodes, one set and an element that
// has no resources yet. Tests attach resources with add_resource() before they ask for targets.
class ComputeTargetsTest : public ::testing::Test {
 protected:
  // HOME is redirected before any client exists, so lookups through it land in the temporary
  // directory and not in that of the user running the tests.
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    server.start();
    server.create(COMPUTE_NODES, {{"uuid", NODE}, {"name", "web"}, {"project_id", PROJECT}, {"status", "ACTIVE"},
                                  {"default_network", {{"ipv4", "10.0.0.5"}}}});
    // Without default_network this node has no address to report; the element test expects a null
    // entry in its ips.
    server.create(COMPUTE_NODES, {{"uuid", NODE2}, {"name", "bare"}, {"project_id", PROJECT}, {"status", "ACTIVE"}});
    server.create(COMPUTE_SETS, {{"uuid", SET}, {"name", "db"}, {"project_id", PROJECT}, {"status", "ACTIVE"},
                                 {"nodes", {{"z", {{"ipv4", "10.0.1.3"}}},
                                            {"a", {{"ipv4", "10.0.1.1"}}},
                                            {"m", {{"ipv4", "10.0.1.2"}}}}}});
    server.create(ELEMENTS, {{"uuid", ELEMENT}, {"name", "app"}});
  }
  void TearDown() override { server.stop(); }

  // The token is issued by the running server, so this can only be called after SetUp() has
  // started it.
  api::CollectionBaseClient client() {
    cli::AuthData auth;
    auth.endpoint = server.url();
    auth.access_token = server.issue_token("admin");
    return api::get_user_api_client(auth);
  }
  // Attaches a resource to ELEMENT by uuid, with the uuid as its name too. The targets still carry
  // names such as "web", so these come from the compute records and not from here.
  void add_resource(const char* uuid, const char* kind) {
    server.create(element_resources_collection(ELEMENT), {{"uuid", uuid}, {"name", uuid}, {"kind", kind}});
  }

  testing::TempDir home;
  sandbox::Server server;
};

// The set is attached first, yet it must come out last: nodes precede sets whatever the order of
// attachment.
TEST_F(ComputeTargetsTest, ElementGivesItsNodesFirstThenItsSetsInMapOrder) {
  add_resource(SET, ELEMENT_SETS_KIND);
  add_resource(NODE, ELEMENT_NODES_KIND);
  add_resource(NODE2, ELEMENT_NODES_KIND);
  auto c = client();
  auto targets = get_compute_targets_from_element(c, server.get(ELEMENTS, ELEMENT).value());
  ASSERT_EQ(targets.size(), 3u);
  // Compares the whole object, so an additional or missing key fails as well.
  EXPECT_EQ(targets[0], json::parse(std::string(R"({"target":{"kind":"node","node":")") + NODE +
                                    R"("},"ips":["10.0.0.5"],"project_id":")" + PROJECT +
                                    R"(","name":"web","uuid":")" + NODE + R"("})"));
  EXPECT_EQ(targets[1]["ips"], json::array({nullptr}));  // a node without an address
  EXPECT_EQ(targets[1]["name"], "bare");
  EXPECT_EQ(targets[2]["target"], (json{{"kind", "node_set"}, {"node_set", SET}}));
  EXPECT_EQ(targets[2]["ips"], json::array({"10.0.1.3", "10.0.1.1", "10.0.1.2"}));
  EXPECT_EQ(targets[2]["uuid"], SET);
  // The resources were asked for by kind.
  int filtered = 0;
  for (auto& r : server.requests()) {
    // One request per kind is expected, two in all, each with a kind filter in its query.
    if (r.path == element_resources_collection(ELEMENT)) {
      ++filtered;
      EXPECT_NE(r.query.find("kind=em_core_compute_"), std::string::npos) << r.query;
    }
  }
  EXPECT_EQ(filtered, 2);
}

TEST_F(ComputeTargetsTest, ElementWithoutNodesOrSetsFails) {
  // The element does have a resource, but of a kind that neither lookup matches, so the result is
  // as empty as with no resources.
  add_resource("d0000000-0000-4000-8000-000000000001", "em_core_dns_records");
  auto c = client();
  try {
    get_compute_targets_from_element(c, server.get(ELEMENTS, ELEMENT).value());
    FAIL() << "no error";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "No nodes and sets found for element app");
  }
}

TEST_F(ComputeTargetsTest, ServiceTargetsFollowTheTargetKind) {
  auto c = client();
  auto node = get_compute_targets_from_service(c, {{"target", {{"kind", "node"}, {"node", NODE}}}});
  ASSERT_EQ(node.size(), 1u);
  EXPECT_EQ(node[0]["target"], (json{{"kind", "node"}, {"node", NODE}}));
  EXPECT_EQ(node[0]["ips"], json::array({"10.0.0.5"}));
  // Targets read from a service carry no uuid key, unlike those read from an element.
  EXPECT_FALSE(node[0].contains("uuid"));

  // The set is referenced by its collection path plus uuid here, while the node above is given by
  // its bare uuid.
  auto set = get_compute_targets_from_service(
      c, {{"target", {{"kind", "node_set"}, {"node_set", std::string(COMPUTE_SETS) + SET}}}});
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]["ips"].size(), 3u);
  EXPECT_EQ(set[0]["name"], "db");

  // Counted after the lookups above, so the comparison shows that another target kind, or no
  // target, gives an empty list without any request.
  const auto before = server.requests().size();
  EXPECT_TRUE(get_compute_targets_from_service(c, {{"target", {{"kind", "element"}}}}).empty());
  EXPECT_TRUE(get_compute_targets_from_service(c, {{"name", "no target"}}).empty());
  EXPECT_EQ(server.requests().size(), before);
}

// No resource is attached to the element here, so the nodes are found independently of it. The set
// in the sandbox adds no target of its own; it would make the size 3.
TEST_F(ComputeTargetsTest, RealmTargetsAreAllNodes) {
  auto c = client();
  auto targets = get_compute_targets_all(c);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0]["name"], "web");
  EXPECT_EQ(targets[1]["target"], (json{{"kind", "node"}, {"node", NODE2}}));
  EXPECT_EQ(targets[1]["project_id"], PROJECT);
}

}  // namespace
}  // namespace zelvorn::deploy
