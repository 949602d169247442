// The value store (`vs`, `vv`) and quota (`limits`, `q`) families, through
// the built executable and the sandbox.
#include <gtest/gtest.h>

#include "sandbox_cli.hpp"

using zelvorn::e2e::contains;
using zelvorn::e2e::json;
using zelvorn::e2e::PROJECT;
using zelvorn::e2e::SandboxCli;

namespace {

// Runs the variable, value, profile and limit commands against the sandbox API, then checks either
// the objects the server now holds or the requests it received. `server.list` and `server.get`
// show the stored state, `calls` and `last_body` the traffic. Later commands in a test use objects
// made by earlier ones, so their order matters.
constexpr const char* VARIABLES = "/v1/vs/variables/";
// The closing slash lets the same text serve as a collection path and as the prefix of a link that
// ends in a UUID.
constexpr const char* VALUES = "/v1/vs/values/";

using ValueStore = SandboxCli;

TEST_F(ValueStore, VvSetCreatesThenUpdatesAVariable) {
  // This run must fail without creating anything: the list read after the next run holds exactly
  // one variable.
  auto r = zelvorn({"vv", "set", "db_port", "5432"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out + r.err, "Unable to create variable: project id is not set."));

  ASSERT_OK(zelvorn({"vv", "set", "db_port", "5432", "-p", PROJECT}));
  auto variables = server.list(VARIABLES);
  ASSERT_EQ(variables.size(), 1u);
  EXPECT_EQ(variables[0]["name"], "db_port");
  EXPECT_EQ(variables[0]["setter"], (json{{"kind", "selector"}, {"selector_strategy", "latest"}}));
  const std::string link = std::string(VARIABLES) + variables[0]["uuid"].get<std::string>();
  auto values = server.list(VALUES);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]["name"], "db_port_value");
  // The argument is read as JSON where it can be, so "5432" is stored as a number and "[1, 2]"
  // below as an array.
  EXPECT_EQ(values[0]["value"], 5432);
  EXPECT_EQ(values[0]["variable"], link);
  EXPECT_EQ(values[0]["project_id"], PROJECT);

  // The project may also come from the root command's scope.
  ASSERT_OK(zelvorn({"-P", PROJECT, "vs", "v", "set", "db_port", "5433"}));
  // The same name in the same project finds the existing variable, so only a value is added.
  // `--rotate` below then leaves just the new value of what would be three.
  EXPECT_EQ(server.list(VARIABLES).size(), 1u);
  EXPECT_EQ(server.list(VALUES).size(), 2u);

  ASSERT_OK(zelvorn({"vv", "set", "db_port", "[1, 2]", "--rotate"}));
  values = server.list(VALUES);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]["value"], json::array({1, 2}));

  // A UUID that does not exist yet names the new variable.
  const std::string uuid = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  ASSERT_OK(zelvorn({"vv", "set", uuid, "x", "-p", PROJECT}));
  auto created = server.get(VARIABLES, uuid);
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["name"], uuid);
}

TEST_F(ValueStore, ProfilesValuesAndSelect) {
  ASSERT_OK(zelvorn({"vs", "profiles", "a", "-p", PROJECT, "-t", "CUSTOM"}));
  EXPECT_EQ(last_body()["profile_type"], "CUSTOM");
  ASSERT_OK(zelvorn({"vs", "profiles", "activate", "profile"}));
  EXPECT_TRUE(contains(calls("POST").back().path, "/actions/activate/invoke"));
  auto r = zelvorn({"vs", "profiles", "activate", "nobody"});
  EXPECT_TRUE(contains(r.out + r.err, "Profile with name nobody not found"));

  ASSERT_OK(zelvorn({"vv", "add", "-p", PROJECT, "-n", "v1"}));
  EXPECT_EQ(last_body()["setter"]["kind"], "profile");
  // Kept now, because the next command replaces the last body.
  const std::string var = last_body()["uuid"];
  ASSERT_OK(zelvorn({"vs", "values", "add", "-p", PROJECT, "--var", var, "-V", "1e3"}));
  auto value = last_body();
  EXPECT_EQ(value["variable"], std::string(VARIABLES) + var);
  // Exponent notation counts as a number too: "1e3" arrives as 1000.0, not as text.
  EXPECT_EQ(value["value"], 1000.0);
  ASSERT_OK(zelvorn({"vs", "values", "u", value["uuid"], "-V", "true", "-v", var}));
  // An update sends only the fields given. The variable goes out as the bare UUID here, while
  // `add` above sent it as a link.
  EXPECT_EQ(last_body("PUT"), (json{{"value", true}, {"variable", var}}));
  ASSERT_OK(zelvorn({"vv", "select", "v1", "-v", value["uuid"]}));
  EXPECT_EQ(calls("POST").back().path, std::string(VARIABLES) + var + "/actions/select_value/invoke");
  EXPECT_EQ(last_body(), (json{{"value", value["uuid"]}}));
}

TEST_F(ValueStore, QuotaChange) {
  ASSERT_OK(zelvorn({"q", "add", "-p", PROJECT, "-r", "nodes", "-l", "5"}));
  auto limit = last_body();
  // An option that was not given is left out of the body entirely, not sent as null.
  EXPECT_FALSE(limit.contains("field_name"));
  EXPECT_EQ(limit["limit"], 5);
  ASSERT_OK(zelvorn({"limits", "u", limit["uuid"], "-l", "10"}));
  EXPECT_EQ(last_body("PUT"), (json{{"limit", 10}}));
  auto r = zelvorn({"limits", "list", "-f", "resource_name=nodes", "-o", "json"});
  ASSERT_OK(r);
  auto rows = json::parse(r.out);
  ASSERT_EQ(rows.size(), 1u);
  // Listings render cells as text even in JSON, so the limit sent as the number 10 comes back as a
  // string.
  EXPECT_EQ(rows[0]["limit"], "10");
}

}  // namespace
