// The dns and network families, and malformed input of every small language
// of the resource families, through the built executable and the sandbox.
#include <gtest/gtest.h>

#include "sandbox_cli.hpp"

using zelvorn::e2e::contains;
using zelvorn::e2e::json;
using zelvorn::e2e::PROJECT;
using zelvorn::e2e::SandboxCli;

namespace {

// The trailing slash lets a uuid be appended directly to form the path of a single border.
constexpr const char* BORDERS = "/v1/network/border/";

using Network = SandboxCli;

// The uuid returned for the added domain feeds the list, update and record steps, so these run in
// sequence on one domain.
TEST_F(Network, DomainsAndRecords) {
  ASSERT_OK(zelvorn({"dns", "domains", "add", "-p", PROJECT, "-n", "example.org"}));
  auto domain = last_body();
  EXPECT_EQ(domain["name"], "example.org");
  EXPECT_EQ(domain["sync_to_ecosystem"], false);
  const std::string uuid = domain["uuid"];

  // The short forms "d" and "l" must reach the same command as "domains" and "list". Parsing the
  // JSON output shows that the name filter leaves exactly one row.
  auto r = zelvorn({"dns", "d", "l", "-f", "name=example.org", "-o", "json"});
  ASSERT_OK(r);
  auto rows = json::parse(r.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["uuid"], uuid);

  ASSERT_OK(zelvorn({"dns", "domains", "u", uuid, "-n", "example.net"}));
  // Comparing the whole body also catches extra fields. The flag is expected here although the
  // command line named only the new name.
  EXPECT_EQ(last_body("PUT"), (json{{"name", "example.net"}, {"sync_to_ecosystem", false}}));

  // The type is given in lower case and expected back as "TXT". Record pairs are typed by their
  // value: "value=abc" stays a string while "weight=3600" becomes a number, and "kind" is added
  // from the record type. No ttl or priority is passed, so 3600 and null are what the command
  // fills in.
  ASSERT_OK(zelvorn({"dns", "r", "a", "-p", PROJECT, "-d", uuid, "--record-type", "txt", "--record", "value=abc",
                     "--record", "weight=3600"}));
  auto record = last_body();
  EXPECT_EQ(calls("POST").back().path, "/v1/dns/domains/" + uuid + "/records/");
  EXPECT_EQ(record["type"], "TXT");
  EXPECT_EQ(record["ttl"], 3600);
  EXPECT_TRUE(record["prio"].is_null());
  EXPECT_EQ(record["record"], (json{{"value", "abc"}, {"weight", 3600}, {"kind", "TXT"}}));

  // An update carries the changed ttl plus "disabled", and must not resend the type or the record
  // content.
  ASSERT_OK(zelvorn({"dns", "records", "update", record["uuid"], "-d", uuid, "--ttl", "60"}));
  EXPECT_EQ(last_body("PUT"), (json{{"ttl", 60}, {"disabled", false}}));
  // The records group needs its domain.
  EXPECT_EQ(zelvorn({"dns", "records", "list"}).status, 2);
}

// The edits build on one another: the forwards go from two to three and back to two, and the last
// deletion fails because an earlier step already removed its target.
TEST_F(Network, BorderRuleEdits) {
  // The border is created directly on the server, so the starting rules don't depend on the add
  // command. Both forwards listen on port 53 and differ in protocol, which forces a deletion to
  // match protocol and port together.
  json border = server.create(
      BORDERS, {{"name", "edge"},
                {"snat_rules", json::array({{{"source_cidr", "10.0.0.0/24"}, {"mode", "masquerade"}, {"snat_to", nullptr}},
                                            {{"source_cidr", "10.0.1.0/24"}, {"mode", "masquerade"}, {"snat_to", nullptr}}})},
                {"forwards", json::array({{{"proto", "udp"}, {"listen_port", 53}, {"to_host", "ns"}, {"to_port", 53}},
                                          {{"proto", "tcp"}, {"listen_port", 53}, {"to_host", "ns"}, {"to_port", 53}}})}});
  const std::string path = std::string(BORDERS) + border["uuid"].get<std::string>();

  ASSERT_OK(zelvorn({"network", "bo", "snat-add", "edge", "10.0.0.0/24=203.0.113.1"}));
  auto put = last_body("PUT");
  EXPECT_EQ(calls("PUT").back().path, path);
  // One key means that the edit sends the SNAT list alone and leaves the forwards out of the body.
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put["snat_rules"], json::parse(R"([{"source_cidr":"10.0.1.0/24","mode":"masquerade","snat_to":null},
                                               {"source_cidr":"10.0.0.0/24","mode":"snat","snat_to":"203.0.113.1"}])"));

  ASSERT_OK(zelvorn({"network", "borders", "forward-add", "edge", "tcp:80:10.0.0.5:8080@203.0.113.7+nat"}));
  put = last_body("PUT");
  ASSERT_EQ(put["forwards"].size(), 3u);
  EXPECT_EQ(put["forwards"][2], json::parse(R"({"proto":"tcp","public_ip":"203.0.113.7","listen_port":80,
                                                "to_host":"10.0.0.5","to_port":8080,"full_nat":true})"));

  ASSERT_OK(zelvorn({"network", "borders", "forward-del", "edge", "udp:53"}));
  put = last_body("PUT");
  ASSERT_EQ(put["forwards"].size(), 2u);
  EXPECT_EQ(put["forwards"][0]["proto"], "tcp");
  EXPECT_EQ(put["forwards"][0]["listen_port"], 53);

  // Counting the PUTs first lets the end of the test prove that neither failed deletion sent an
  // update.
  const auto before = calls("PUT").size();
  auto r = zelvorn({"network", "borders", "snat-del", "edge", "192.168.0.0/16"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out + r.err, "No SNAT rule for 192.168.0.0/16"));
  r = zelvorn({"network", "borders", "forward-del", "edge", "udp:53"});
  EXPECT_TRUE(contains(r.out + r.err, "No forward on udp:53"));
  EXPECT_EQ(calls("PUT").size(), before);
}

TEST_F(Network, BorderAddBody) {
  ASSERT_OK(zelvorn({"network", "borders", "add", "-p", PROJECT, "-k", "core", "--ram", "1024", "-s", "10.0.0.0/24",
                     "-f", "udp:53:10.0.0.2:53"}));
  auto body = last_body();
  // CPU count and disk size are not on the command line, so 1 and 10 are the values the command
  // supplies itself.
  EXPECT_EQ(body["type"], (json{{"kind", "core"}, {"cpu", 1}, {"ram", 1024}, {"disk_size", 10}}));
  // A source without "=address" means masquerade, whereas the form with an address gives "snat".
  EXPECT_EQ(body["snat_rules"][0]["mode"], "masquerade");
  // The optional parts differ when left out: a missing public address is sent as null, but a
  // missing "+nat" or node drops its key altogether.
  EXPECT_TRUE(body["forwards"][0]["public_ip"].is_null());
  EXPECT_FALSE(body["forwards"][0].contains("full_nat"));
  EXPECT_FALSE(body.contains("node"));
}

// Malformed specs, keys, pairs and UUIDs end the run before anything is sent.
TEST_F(Network, MalformedInputSendsNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Errors in the shape of a forward spec end with this hint; a bad port has its own message
  // without it.
  const std::string forward_help = "(expected <tcp|udp>:<listen_port>:<to_host>:<to_port>[@<public_ip>][+nat])";
  // No border "b" or domain "D" is created in this test, so a command that looked its target up
  // before parsing would leave a request behind and fail the last check of the loop.
  const Case cases[] = {
      {{"network", "borders", "snat-add", "b", "=203.0.113.1"}, 1, "Invalid SNAT spec: '=203.0.113.1'"},
      {{"network", "borders", "snat-add", "b", "10.0.0.0/24="}, 1, "Invalid SNAT spec: '10.0.0.0/24='"},
      {{"network", "borders", "add", "-p", PROJECT, "-s", "="}, 1, "Invalid SNAT spec: '='"},
      {{"network", "borders", "forward-add", "b", "tcp:80:10.0.0.5:8080@"}, 1,
       "Invalid forward spec: 'tcp:80:10.0.0.5:8080@' " + forward_help},
      {{"network", "borders", "forward-add", "b", "icmp:80:h:80"}, 1, "Invalid forward spec: 'icmp:80:h:80' " + forward_help},
      {{"network", "borders", "forward-add", "b", "tcp:80:h"}, 1, "Invalid forward spec: 'tcp:80:h' " + forward_help},
      {{"network", "borders", "add", "-p", PROJECT, "-f", "tcp:80:h:web"}, 1, "Invalid port in forward spec: 'tcp:80:h:web'"},
      {{"network", "borders", "forward-add", "b", "tcp:-1:h:80+nat"}, 1, "Invalid port in forward spec: 'tcp:-1:h:80+nat'"},
      {{"network", "borders", "forward-del", "b", "udp:dns"}, 1,
       "Invalid forward key: 'udp:dns' (expected <tcp|udp>:<listen_port>)"},
      {{"network", "borders", "forward-del", "b", "udp"}, 1, "Invalid forward key: 'udp' (expected <tcp|udp>:<listen_port>)"},
      {{"dns", "records", "add", "-p", PROJECT, "-d", "D", "--record-type", "A", "--record", "novalue"}, 2,
       "Invalid variable format: 'novalue'. Expected 'key=value'."},
      {{"vs", "values", "add", "-p", PROJECT, "--var", "not-a-uuid"}, 1, "Variable not-a-uuid is not a valid UUID"},
      {{"limits", "update", PROJECT}, 2, "At least one option to update must be provided."},
      {{"cn", "add", "-p", "not-a-uuid", "-i", "img"}, 2, ""},
      {{"network", "borders", "add", "-p", PROJECT, "--node", "nope"}, 2, ""},
  };
  for (const auto& c : cases) {
    // Clearing per case ties the empty request list to this run alone.
    server.clear_requests();
    auto r = zelvorn(c.args);
    // The failure text reads args[2], so a row needs at least three arguments.
    EXPECT_EQ(r.status, c.status) << c.args[2] << " " << c.args.back() << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, c.message)) << c.message << "\n" << r.out << r.err;
    EXPECT_TRUE(server.requests().empty()) << c.message;
  }
}

}  // namespace
