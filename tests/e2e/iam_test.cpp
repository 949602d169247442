// The generated entity groups and the `iam` family, through the built
// executable against the sandbox realm.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "sandbox_cli.hpp"

using zelvorn::e2e::contains;
using zelvorn::e2e::json;
using zelvorn::e2e::query_pairs;
using zelvorn::e2e::SandboxCli;
using zelvorn::testing::Result;

namespace {

// Collection paths end in a slash because the tests append a UUID or "<uuid>/members/" to them
// directly. The same strings prefix the references that bodies carry, such as
// "/v1/iam/users/<uuid>".
constexpr const char* ROLES = "/v1/iam/roles/";
constexpr const char* USERS = "/v1/iam/users/";
constexpr const char* ORGS = "/v1/iam/organizations/";
// UPPER_UUID and LOWER_UUID are one UUID in two spellings. Tests pass the first and expect the
// second, which shows that the program sends the canonical lower-case form; keep the two in step.
constexpr const char* UPPER_UUID = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
constexpr const char* LOWER_UUID = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* OTHER_UUID = "11111111-2222-4333-8444-555555555555";

// The non-fatal form, so a test goes on after a failure. The argument is evaluated again for the
// failure message, so pass a stored result: a zelvorn(...) call in its place would run the command
// again.
#define EXPECT_OK(r) EXPECT_EQ((r).status, 0) << (r).out << (r).err
// Seeds the sandbox through `server`, without running the program, and hands back the new record's
// UUID for use in arguments and expectations. Tests that count requests clear the record of them
// after seeding, so that only the run under test is counted.
class Iam : public SandboxCli {
 protected:
  std::string role(const std::string& name) { return server.create(ROLES, {{"name", name}})["uuid"]; }
  std::string org(const std::string& name) { return server.create(ORGS, {{"name", name}})["uuid"]; }
  std::string member(const std::string& org_uuid, const std::string& user) {
    // The user is stored as a reference path, not as a bare UUID, in the same shape that `om add`
    // sends; tests that look for a user's memberships depend on that.
    return server.create(std::string(ORGS) + org_uuid + "/members/",
                         {{"user", std::string(USERS) + user}, {"role", "MEMBER"}})["uuid"];
  }
  std::vector<std::pair<std::string, std::string>> sorted_query(const zelvorn::sandbox::RecordedRequest& r) const {
    // Sorting lets a case state its pairs without regard to the order sent. Repeated keys stay
    // separate pairs: fields=uuid and fields=email become email, then uuid.
    auto pairs = query_pairs(r.query);
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  }
  // The value column of `show -o json` output as a mapping.
  static json fields_of(const std::string& out) {
    json record = json::object();
    // Each row is {"field": ..., "value": ...}. The values are cell texts, so a true boolean reads
    // as "True" here. If a field came twice, the later row would win.
    for (auto& row : json::parse(out)) record[row["field"].get<std::string>()] = row["value"];
    return record;
  }
};

// ---- list -------------------------------------------------------------------------------

TEST_F(Iam, ListSendsFiltersAsQueryParameters) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> query;  // sorted
  };
  // The cases fix how a filter is read: it splits at the first "=", so `a=b=c` gives a the value
  // "b=c"; `true` goes out as "True" while 5 stays "5"; a repeated filter key keeps its last
  // value, but repeated --fields are all sent. Expected pairs must be written in sorted order to
  // match sorted_query().
  const Case cases[] = {
      {{"-f", "status=ACTIVE", "--fields", "username"}, {{"fields", "username"}, {"status", "ACTIVE"}}},
      {{"-f", "enabled=true"}, {{"enabled", "True"}}},
      {{"-f", "count=5"}, {{"count", "5"}}},
      {{"-f", "a=b=c"}, {{"a", "b=c"}}},
      {{"-f", "a=1", "--filters", "a=2"}, {{"a", "2"}}},
      {{"--fields", "uuid", "--fields", "email"}, {{"fields", "email"}, {"fields", "uuid"}}},
  };
  for (const auto& c : cases) {
    // Without this, the GET of the previous case would still be counted and the check for exactly
    // one request would fail from the second case on.
    server.clear_requests();
    std::vector<std::string> args{"iam", "users", "list"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = zelvorn(args);
    EXPECT_OK(r);
    auto sent = calls("GET");
    // Fatal, because sent[0] is read next and would be out of range if nothing had been sent.
    ASSERT_EQ(sent.size(), 1u) << c.options[1];
    EXPECT_EQ(sent[0].path, USERS);
    EXPECT_EQ(sorted_query(sent[0]), c.query) << sent[0].query;
  }
}

TEST_F(Iam, FieldsNarrowTheAnswerAndTheColumns) {
  auto r = zelvorn({"iam", "u", "l", "-f", "status=ACTIVE", "--fields", "username", "-o", "json"});
  ASSERT_OK(r);
  // Comparing the whole answer shows both that one user matched and that no column besides the
  // requested one was printed.
  EXPECT_EQ(json::parse(r.out), json::parse(R"([{"username": "admin"}])"));

  r = zelvorn({"iam", "u", "l", "-f", "status=ACTIVE", "--fields", "username"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Username"));
  EXPECT_TRUE(contains(r.out, "admin"));
  for (const char* absent : {"UUID", "First Name", "Email", "Status"}) EXPECT_FALSE(contains(r.out, absent)) << absent;
}

TEST_F(Iam, BadListOptionsAreUsageErrors) {
  // The first element spells out its type because the element type of the braced list cannot be
  // deduced from nested braces; the others convert to it. An interval of 0.05 is refused, while
  // the watch tests below run with 0.1.
  for (std::vector<std::string> options : {std::vector<std::string>{"-f", "novalue"}, {"-o", "xml"},
                                           {"--interval", "0.05"}, {"--interval", "soon"}}) {
    std::vector<std::string> args{"iam", "users", "list"};
    args.insert(args.end(), options.begin(), options.end());
    auto r = zelvorn(args);
    // Status 2 marks a command line that was refused; failures met while carrying out a valid
    // command give 1, as the show and delete tests check.
    EXPECT_EQ(r.status, 2) << options[1] << r.out << r.err;
  }
  auto r = zelvorn({"iam", "users", "list", "-f", "novalue"});
  EXPECT_TRUE(contains(r.err, "Invalid variable format: 'novalue'. Expected 'key=value'.")) << r.err;
  // Covers all five runs above: the options are refused before the list is requested.
  EXPECT_TRUE(calls("GET").empty());
}

TEST_F(Iam, ListAndShowInEveryOutputFormat) {
  server.create(USERS, {{"username", "ünï"}, {"email", "u@x"}});
  auto r = zelvorn({"iam", "users", "list", "-o", "JSON"});
  ASSERT_OK(r);
  json rows = json::parse(r.out);
  // One row is the admin user already in the sandbox, the other the user just created. The checks
  // on rows[1] rely on the new user being listed second.
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [key, value] : rows[1].items()) {
    keys.push_back(key);
    // Cells are text even in JSON output, so a script reading it gets strings and not typed
    // values.
    EXPECT_TRUE(value.is_string()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "username", "first name", "last name", "email", "status"}));
  EXPECT_EQ(rows[1]["username"], "ünï");
  EXPECT_EQ(rows[1]["first name"], "");  // an absent name is an empty cell
  EXPECT_TRUE(contains(r.out, "ünï"));   // written unescaped

  r = zelvorn({"iam", "users", "list", "-o", "yaml"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "username: admin")) << r.out;
  EXPECT_TRUE(contains(r.out, "first name: Admin")) << r.out;

  // The wide COLUMNS setting leaves room for the e-mail address on one line, where the search
  // below can find it unbroken.
  r = zelvorn({"iam", "users", "list", "-o", "html"}, {.env = {{"COLUMNS", "200"}}});
  ASSERT_OK(r);
  // rfind with position 0 can match only at the start, so this is a starts-with test: nothing may
  // be printed before the document.
  EXPECT_EQ(r.out.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_TRUE(contains(r.out, "admin@sandbox.invalid"));

  // The format name is accepted in either case, as with `JSON` above.
  for (const char* format : {"table", "Table"}) {
    r = zelvorn({"iam", "users", "list", "-o", format});
    ASSERT_OK(r);
    EXPECT_TRUE(contains(r.out, "┃ UUID")) << r.out;
    EXPECT_TRUE(contains(r.out, "admin")) << r.out;
  }

  r = zelvorn({"iam", "users", "show", "admin", "-o", "json"});
  ASSERT_OK(r);
  json shown = fields_of(r.out);
  EXPECT_EQ(shown["username"], "admin");
  EXPECT_EQ(shown["email_verified"], "True");
  r = zelvorn({"iam", "users", "get", "admin", "-o", "yaml"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "field: username")) << r.out;
  r = zelvorn({"iam", "users", "g", "admin"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Field") && contains(r.out, "admin@sandbox.invalid")) << r.out;
  r = zelvorn({"iam", "users", "g", "admin", "-o", "html"});
  EXPECT_TRUE(contains(r.out, "<html>"));
}

TEST_F(Iam, EmptyListInEveryFormat) {
  auto r = zelvorn({"iam", "roles", "list", "-o", "json"});
  ASSERT_OK(r);
  // An exact comparison: an empty list is still a valid document in JSON and in YAML, not empty
  // output or a message.
  EXPECT_EQ(r.out, "[]\n");
  r = zelvorn({"iam", "roles", "list", "-o", "yaml"});
  ASSERT_OK(r);
  EXPECT_EQ(r.out, "[]\n");
  r = zelvorn({"iam", "roles", "list"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "UUID") && contains(r.out, "Name") && contains(r.out, "Status")) << r.out;
  // Four line ends leave no room for a body row or for a note that the list is empty.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;  // top, headers, rule, bottom
}

// ---- show -------------------------------------------------------------------------------

TEST_F(Iam, ShowByNameTakesOneCallAndRefusesAmbiguity) {
  std::string uuid = role("viewer");
  server.clear_requests();
  auto r = zelvorn({"iam", "r", "show", "viewer", "-o", "json"});
  ASSERT_OK(r);
  EXPECT_EQ(fields_of(r.out)["uuid"], uuid);
  auto sent = calls();
  ASSERT_EQ(sent.size(), 1u);
  // The name goes out as a filter and the record in the answer is shown as it is; a second GET by
  // UUID would break the count of one.
  EXPECT_EQ(sent[0].method + " " + sent[0].path + "?" + sent[0].query, "GET /v1/iam/roles/?name=viewer");

  server.clear_requests();
  r = zelvorn({"iam", "r", "show", uuid});
  ASSERT_OK(r);
  sent = calls();
  ASSERT_EQ(sent.size(), 1u);
  // A reference that is a UUID goes straight to the record's own path, with no search by name.
  EXPECT_EQ(sent[0].path, ROLES + uuid);

  // Two records with one name make the reference ambiguous. The command must fail and not pick one
  // of them, and its message differs from that for a name with no match.
  server.insert(ROLES, {{"name", "twin"}});
  server.insert(ROLES, {{"name", "twin"}});
  r = zelvorn({"iam", "r", "show", "twin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Multiple entities (/v1/iam/roles/) with name twin found")) << r.err;
  r = zelvorn({"iam", "r", "show", "nobody"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "entity (/v1/iam/roles/) with name nobody not found")) << r.err;
}

// ---- delete -----------------------------------------------------------------------------

TEST_F(Iam, DeleteWithYesDeletesEveryReferenceInOrder) {
  role("a");
  role("b");
  std::string third = role("c");
  auto r = zelvorn({"iam", "roles", "d", "a", "b", third, "-y"});
  ASSERT_OK(r);
  // The message repeats each reference as it was typed: the third role is named "c" but is
  // reported by its UUID. Comparing the whole text also fixes the order of the deletions reported.
  EXPECT_EQ(r.out, "role a deleted\nrole b deleted\nrole " + third + " deleted\n");
  EXPECT_EQ(calls("DELETE").size(), 3u);
  EXPECT_TRUE(server.list(ROLES).empty());
}

TEST_F(Iam, DeleteAsksPerReference) {
  role("keep");
  role("drop");
  role("fallback");
  // "n" keeps the first, "y" drops the second, an empty answer takes the default (yes).
  auto r = zelvorn({"iam", "roles", "delete", "keep", "drop", "fallback"}, {.input = "n\ny\n\n"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.err, "Delete role keep? [Y/n]: ")) << r.err;
  EXPECT_FALSE(contains(r.out, "role keep deleted"));
  EXPECT_TRUE(contains(r.out, "role drop deleted"));
  EXPECT_TRUE(contains(r.out, "role fallback deleted"));
  ASSERT_EQ(server.list(ROLES).size(), 1u);
  EXPECT_EQ(server.list(ROLES)[0]["name"], "keep");

  // With nobody to ask (input at its end, no terminal), nothing is deleted
  // and the run says how to answer.
  r = zelvorn({"iam", "roles", "delete", "keep"}, {.input = ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "pass -y to say yes")) << r.err;
  EXPECT_FALSE(contains(r.out, "deleted"));
  EXPECT_EQ(server.list(ROLES).size(), 1u);
}

TEST_F(Iam, DeleteStopsAtTheFirstFailure) {
  role("first");
  role("last");
  auto r = zelvorn({"iam", "roles", "delete", "-y", "first", "missing", "last"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "role first deleted"));
  EXPECT_TRUE(contains(r.err, "entity (/v1/iam/roles/) with name missing not found")) << r.err;
  // There is no rollback and no carrying on: "first" stays deleted, "missing" ends the run, and
  // "last" is not reached even though it exists. A change that checked all references up front
  // would break this test.
  ASSERT_EQ(server.list(ROLES).size(), 1u);
  EXPECT_EQ(server.list(ROLES)[0]["name"], "last");
}

// ---- nested collections ----------------------------------------------------------------

TEST_F(Iam, OrganizationMembersNeedTheirOrganization) {
  // Three runs leave out the parent's UUID and the fourth gives one that does not parse. Each must
  // name the option in its error, so the user can see which value is at fault.
  for (std::vector<std::string> args : {std::vector<std::string>{"iam", "om", "list"},
                                        {"iam", "om", "show", OTHER_UUID},
                                        {"iam", "om", "delete", "-y", OTHER_UUID},
                                        {"iam", "om", "list", "--organization-uuid", "not-a-uuid"}}) {
    auto r = zelvorn(args);
    EXPECT_EQ(r.status, 2) << args[2] << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "--organization-uuid")) << r.err;
  }
  // Without a valid organization there is no members path to call, so all four runs end before any
  // request.
  EXPECT_TRUE(calls().empty());

  std::string o = org("acme");
  std::string u = user_uuid("admin");
  // In `om add`, -o is the organization. In `om list` and `om show` below, -o is the output
  // format, so the organization has to be given by its long option there.
  auto r = zelvorn({"iam", "om", "add", "-o", o, "--user", u, "-r", "owner"});
  ASSERT_OK(r);
  // back() takes the latest POST, so earlier ones in the record do not matter.
  auto posted = calls("POST").back();
  EXPECT_EQ(posted.path, std::string(ORGS) + o + "/members/");
  json body = json::parse(posted.body);
  std::string m = body["uuid"];
  // The UUID differs from run to run, so it is kept in m for the later steps and removed before
  // the comparison. Comparing dumps also checks the order of the keys.
  body.erase("uuid");
  EXPECT_EQ(body.dump(), json({{"user", std::string(USERS) + u}, {"role", "OWNER"}}).dump());

  r = zelvorn({"iam", "om", "l", "--organization-uuid", o, "-o", "json"});
  ASSERT_OK(r);
  EXPECT_EQ(calls("GET").back().path, std::string(ORGS) + o + "/members/");
  json rows = json::parse(r.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["role"], "OWNER");
  EXPECT_EQ(rows[0]["user"], std::string(USERS) + u);

  r = zelvorn({"iam", "om", "g", m, "--organization-uuid", o, "-o", "json"});
  ASSERT_OK(r);
  EXPECT_EQ(fields_of(r.out)["uuid"], m);
  r = zelvorn({"iam", "om", "d", m, "--organization-uuid", o, "-y"});
  ASSERT_OK(r);
  // The member's path is nested under its organization; the DELETE must go there and not to a
  // top-level collection.
  EXPECT_EQ(calls("DELETE").back().path, std::string(ORGS) + o + "/members/" + m);
}

// ---- add --------------------------------------------------------------------------------

TEST_F(Iam, AddSendsItsBodyInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string collection;
    json body;  // without "uuid", in the order sent
  };
  // P is also what UPPER_UUID must turn into: cases that pass the upper-case form expect P in the
  // body.
  const std::string P = LOWER_UUID, C = OTHER_UUID;
  // Each body lists the defaults that are sent even when not given, such as "test_role" and an
  // empty description. Other options leave no key when absent: a role gets project_id only with
  // -p. Related entities are sent as paths, as in "/v1/iam/clients/" + C, whereas project_id is a
  // bare UUID. An algorithm is upper-cased and wrapped as {"kind": "RS256"}, with HS256 as the
  // default. The callback is parsed as JSON, so `7` becomes a number.
  const Case cases[] = {
      {{"o", "a"}, ORGS, {{"name", "test_name"}, {"description", ""}}},
      {{"o", "add", "-n", "acme", "-D", "the firm"}, ORGS, {{"name", "acme"}, {"description", "the firm"}}},
      {{"pr", "add", "-o", UPPER_UUID},
       "/v1/iam/projects/",
       {{"name", "test-project"}, {"description", ""}, {"organization", std::string(ORGS) + P}}},
      {{"c", "a", "-p", UPPER_UUID, "--client-id", "cid", "--secret", "s", "-s", "rs256"},
       "/v1/iam/clients/",
       {{"name", "test_client"},
        {"description", ""},
        {"project_id", P},
        {"client_id", "cid"},
        {"secret", "s"},
        {"signature_algorithm", {{"kind", "RS256"}}}}},
      {{"c", "a", "-n", "second", "-p", P, "--client-id", "cid2", "--secret", "s"},
       "/v1/iam/clients/",
       {{"name", "second"},
        {"description", ""},
        {"project_id", P},
        {"client_id", "cid2"},
        {"secret", "s"},
        {"signature_algorithm", {{"kind", "HS256"}}}}},
      {{"i", "a", "-p", P, "-i", C, "--callback", R"({"url": "http://cb", "n": [1]})", "--scope", "openid"},
       "/v1/iam/idp/",
       {{"name", "test_idp"},
        {"description", ""},
        {"project_id", P},
        {"iam_client", "/v1/iam/clients/" + C},
        {"nonce_required", true},
        {"callback", {{"url", "http://cb"}, {"n", {1}}}},
        {"scope", "openid"}}},
      {{"i", "a", "-n", "idp2", "-p", P, "-i", C, "--callback", "7", "--nonce_required"},
       "/v1/iam/idp/",
       {{"name", "idp2"},
        {"description", ""},
        {"project_id", P},
        {"iam_client", "/v1/iam/clients/" + C},
        {"nonce_required", true},
        {"callback", 7}}},
      {{"p", "a"}, "/v1/iam/permissions/", {{"name", "test_permission"}, {"description", ""}}},
      {{"r", "a"}, ROLES, {{"name", "test_role"}, {"description", ""}}},
      {{"r", "a", "-n", "scoped", "-p", P}, ROLES, {{"name", "scoped"}, {"description", ""}, {"project_id", P}}},
      {{"pb", "a", "-p", P, "--role", C, "--permission", P},
       "/v1/iam/permission_bindings/",
       {{"project_id", P}, {"role", ROLES + C}, {"permission", "/v1/iam/permissions/" + P}}},
      {{"rb", "add", "--user", C, "--role", P}, "/v1/iam/role_bindings/", {{"role", ROLES + P}, {"user", USERS + C}}},
      {{"rb", "add", "--user", P, "--role", P, "-p", C},
       "/v1/iam/role_bindings/",
       {{"role", ROLES + P}, {"user", USERS + P}, {"project", "/v1/iam/projects/" + C}}},
      {{"u", "a", "-n", "bob", "-p", "pw", "--email", "b@x"},
       USERS,
       {{"username", "bob"},
        {"password", "pw"},
        {"description", ""},
        {"email", "b@x"},
        {"email_verified", false},
        {"otp_enabled", false}}},
      {{"u", "a", "-n", "eve", "-p", "pw", "--email", "e@x", "--otp_secret", "S", "--first_name", "Eve",
        "--email_verified", "--phone", "+1", "--otp_enabled", "--confirmation_code", "42", "-D", "d"},
       USERS,
       {{"username", "eve"},
        {"password", "pw"},
        {"description", "d"},
        {"email", "e@x"},
        {"email_verified", true},
        {"otp_enabled", true},
        {"first_name", "Eve"},
        {"phone", "+1"},
        {"confirmation_code", "42"},
        {"otp_secret", "S"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"iam"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = zelvorn(args);
    ASSERT_OK(r);
    auto posted = calls("POST").back();
    EXPECT_EQ(posted.path, c.collection);
    json body = json::parse(posted.body);
    // The expected bodies leave the UUID out, so its place as the first key is checked here,
    // before it is erased. This must hold for the conversion to a string below to make sense,
    // hence the fatal check.
    ASSERT_EQ(body.begin().key(), "uuid");
    std::string uuid = body["uuid"];
    EXPECT_EQ(uuid.size(), 36u);
    // Index 14 is the first digit of the third group: 8 digits, a dash, 4 digits and a dash come
    // before it.
    EXPECT_EQ(uuid[14], '4');  // a version-4 UUID
    body.erase("uuid");
    // The dumps are compared as text, so a key in another place fails just as a wrong value does.
    // Build expected bodies in the order sent, not in the order of the options.
    EXPECT_EQ(body.dump(), c.body.dump()) << c.args[0] << " " << c.args[1];
    // The created record is shown.
    EXPECT_TRUE(contains(r.out, "Field") && contains(r.out, uuid)) << r.out;
    EXPECT_FALSE(contains(r.out, "pw ")) << r.out;  // the platform keeps passwords to itself
  }
}

TEST_F(Iam, AddTakesTheGivenUuidInCanonicalForm) {
  auto r = zelvorn({"iam", "roles", "add", "-u", UPPER_UUID});
  ASSERT_OK(r);
  EXPECT_EQ(last_body()["uuid"], LOWER_UUID);
  // The sandbox finds the record under the lower-case form, so the conversion reached the stored
  // record and not just the output.
  EXPECT_TRUE(server.get(ROLES, LOWER_UUID).has_value());
  r = zelvorn({"iam", "roles", "add", "-u", "xyz"});
  EXPECT_EQ(r.status, 2);
}

TEST_F(Iam, AddRefusesWhatItCannotSend) {
  // Both checks for an empty call list below depend on this: anything recorded earlier would make
  // them fail.
  server.clear_requests();
  // Text that is not JSON is reported and nothing is sent.
  auto r = zelvorn({"iam", "idps", "add", "-p", LOWER_UUID, "-i", OTHER_UUID, "--callback", "{bad"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: Invalid JSON string: '{bad'")) << r.err;
  EXPECT_TRUE(calls().empty());
  // Required options are usage errors; the secret is never asked for.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"iam", "c", "a", "-p", LOWER_UUID, "--client-id", "x"},
        {"iam", "pr", "add"},
        {"iam", "pb", "a", "-p", LOWER_UUID, "--role", LOWER_UUID},
        {"iam", "u", "a", "-p", "pw"},
        {"iam", "om", "a", "-o", LOWER_UUID, "--user", LOWER_UUID, "-r", "boss"},
        {"iam", "c", "a", "-p", LOWER_UUID, "--client-id", "x", "--secret", "s", "-s", "none"}}) {
    // Input is waiting, so a prompt for the missing secret would be answered and the run would go
    // on. Status 2 shows that no prompt took it. The last two cases give every option but use a
    // value outside the accepted choices: the role "boss" and the algorithm "none".
    r = zelvorn(args, {.input = "typed\n"});
    EXPECT_EQ(r.status, 2) << args[1] << " " << args[2] << r.out << r.err;
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(Iam, UserConflictIsReportedWithThePasswordMasked) {
  // The UUID is fixed so that running the same arguments twice collides; with a generated one the
  // second run would send a different record.
  std::vector<std::string> args{"iam", "u", "a", "-u", LOWER_UUID, "-n", "bob", "-p", "Very-s3cret", "--email", "b@x"};
  ASSERT_OK(zelvorn(args));
  auto r = zelvorn(args);
  EXPECT_EQ(r.status, 1);
  // The error repeats the refused body with the password's value replaced by "*". The other fields
  // stay readable, so the user can tell which record clashed.
  EXPECT_TRUE(contains(r.err, std::string("Error: Already exists: {'uuid': '") + LOWER_UUID +
                                  "', 'username': 'bob', 'password': '*', 'description': ''"))
      << r.err;
  // Both streams are searched, since a leak on either would show the password.
  EXPECT_FALSE(contains(r.out + r.err, "Very-s3cret"));
}

TEST_F(Iam, UserAddAsksForThePasswordWithHiddenInput) {
  // This needs a terminal session and not piped input: hiding what is typed means turning off a
  // terminal's echo, which a pipe does not have.
  auto s = session({"iam", "u", "a", "-n", "carol", "--email", "c@x"});
  ASSERT_TRUE(s->expect("Enter password for user carol: ")) << s->output();
  s->drain(0.3);  // the terminal's echo is off once the question waits
  s->send("typed-pw\n");
  EXPECT_EQ(s->wait(), 0) << s->output();
  // Checks that the hidden text still reached the body, without the line end that closed the
  // answer.
  EXPECT_EQ(last_body()["password"], "typed-pw");
  EXPECT_FALSE(contains(s->output(), "typed-pw")) << s->output();
  // A cancelled question sends no password at all.
  auto r = zelvorn({"iam", "u", "a", "-n", "dan", "--email", "d@x"}, {.input = ""});
  ASSERT_OK(r);
  EXPECT_TRUE(last_body()["password"].is_null());
}

// ---- update -----------------------------------------------------------------------------

TEST_F(Iam, UpdateSendsTheGivenFieldsOnly) {
  std::string u = server.create(USERS, {{"username", "frank"}, {"email", "f@x"}})["uuid"];
  server.clear_requests();
  auto r = zelvorn({"iam", "u", "update", u});
  ASSERT_OK(r);
  EXPECT_EQ(r.out, "No data to update\n");
  // The user was given by UUID, so there is no name to look up either, and the run makes no
  // request whatever.
  EXPECT_TRUE(calls().empty());

  r = zelvorn({"iam", "u", "u", "frank", "--phone", "+7", "-n", "franky", "--first-name", "F"});
  ASSERT_OK(r);
  // The order of the body is fixed and does not follow the command line: --phone came first there
  // but is sent last. Fields that were not given have no key, so the stored ones, such as the
  // e-mail, are not mentioned.
  EXPECT_EQ(last_body("PUT").dump(), json({{"username", "franky"}, {"first_name", "F"}, {"phone", "+7"}}).dump());
  // The name "frank" was turned into the UUID before the PUT; the path carries the UUID even
  // though this update changes the name.
  EXPECT_EQ(calls("PUT").back().path, USERS + u);
  EXPECT_TRUE(contains(r.out, "franky"));

  std::string rl = role("editor");
  r = zelvorn({"iam", "r", "u", rl});
  ASSERT_OK(r);
  // Roles differ from users here: with no options a PUT with an empty object is still sent, where
  // the user command prints "No data to update" and stops.
  EXPECT_EQ(last_body("PUT"), json::object());
  r = zelvorn({"iam", "roles", "update", "editor", "-D", "edits", "-p", UPPER_UUID});
  ASSERT_OK(r);
  // Again a fixed order: project_id comes before the description although -D was typed first, and
  // the UUID is sent in lower case.
  EXPECT_EQ(last_body("PUT").dump(), json({{"project_id", LOWER_UUID}, {"description", "edits"}}).dump());
  EXPECT_EQ(server.get(ROLES, rl)->at("description"), "edits");
}

// ---- user actions -----------------------------------------------------------------------

TEST_F(Iam, PasswordAndEmailActions) {
  std::string u = server.create(USERS, {{"username", "gina"}, {"email", "g@x"}, {"password", "old-pw"}})["uuid"];
  const std::string actions = std::string(USERS) + u + "/actions/";

  auto r = zelvorn({"iam", "u", "change_password", u, "-o", "old-pw", "-n", "new-pw"});
  ASSERT_OK(r);
  EXPECT_EQ(r.out, "Password changed for user " + u + "\n");
  EXPECT_EQ(calls("POST").back().path, actions + "change_password/invoke");
  EXPECT_EQ(last_body().dump(), json({{"old_password", "old-pw"}, {"new_password", "new-pw"}}).dump());

  r = zelvorn({"iam", "u", "reset_password", u, "-n", "reset-pw", "-c", "1234"});
  ASSERT_OK(r);
  EXPECT_EQ(r.out, "Password reset for user " + u + "\n");
  EXPECT_EQ(calls("POST").back().path, actions + "reset_password/invoke");
  EXPECT_EQ(last_body().dump(), json({{"new_password", "reset-pw"}, {"code", "1234"}}).dump());

  r = zelvorn({"iam", "u", "reset_password", u}, {.input = "asked-pw\n"});
  ASSERT_OK(r);
  EXPECT_EQ(last_body().dump(), json({{"new_password", "asked-pw"}}).dump());

  // Cancelled questions: reset sends nothing, change sends a null password.
  server.clear_requests();
  r = zelvorn({"iam", "u", "reset_password", u}, {.input = ""});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Password not provided"));
  EXPECT_TRUE(calls("POST").empty());
  r = zelvorn({"iam", "u", "change_password", u, "-o", "asked-pw"}, {.input = ""});
  EXPECT_TRUE(contains(r.err, "Enter new_password for user " + u)) << r.err;
  EXPECT_TRUE(last_body()["new_password"].is_null());

  r = zelvorn({"iam", "u", "confirm_email", u});
  ASSERT_OK(r);
  EXPECT_EQ(r.out, "Email  confirmed for user " + u + "\n");
  EXPECT_EQ(calls("POST").back().path, actions + "confirm_email/invoke");
  EXPECT_EQ(last_body(), json::object());
  r = zelvorn({"iam", "u", "confirm_email", "-f", u});
  ASSERT_OK(r);
  EXPECT_EQ(r.out, "Email force confirmed for user " + u + "\n");
  EXPECT_EQ(calls("POST").back().path, actions + "force_confirm_email/invoke");

  r = zelvorn({"iam", "u", "confirm_email", OTHER_UUID});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, std::string("UUID ") + OTHER_UUID + " not found")) << r.err;
  r = zelvorn({"iam", "u", "confirm_email", "gina"});
  EXPECT_EQ(r.status, 2);  // the actions take a UUID, not a name
}

// ---- info, permissions of a role, introspect ---------------------------------------------

TEST_F(Iam, UserInfoWithoutOrganizations) {
  auto r = zelvorn({"iam", "u", "info", "admin", "-o", "json"});
  ASSERT_OK(r);
  json rows = json::parse(r.out);
  std::vector<std::string> keys;
  for (auto& row : rows) keys.push_back(row["field"]);
  // The rows come in this fixed order, and each section is present even when it has nothing to
  // show.
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "orgs", "projects", "role_bindings", "roles", "org_members"}));
  json info = fields_of(r.out);
  // An empty section is the text "[]", not a JSON array, because the value column holds strings.
  for (const char* empty : {"orgs", "projects", "role_bindings", "roles", "org_members"}) EXPECT_EQ(info[empty], "[]");
  // The nested record is printed with single quotes, so it is not JSON and cannot be parsed as
  // such; the tests compare or search its text. The empty last name still appears, as ''.
  EXPECT_EQ(info["user"], "{'uuid': '" + user_uuid("admin") +
                              "', 'username': 'admin', 'email': 'admin@sandbox.invalid', 'first_name': 'Admin', "
                              "'last_name': '', 'status': 'ACTIVE'}");
}

TEST_F(Iam, UserInfoCollectsOrganizationsProjectsAndRoles) {
  std::string u = server.create(USERS, {{"username", "hana"}, {"email", "h@x"}})["uuid"];
  // Each kind of record has a counterpart that must not show up: hana belongs to "mine" only, p2
  // sits in "other", and the role "unbound" has no binding. Without these, a command that listed
  // everything would pass.
  std::string mine = org("mine"), other = org("other");
  std::string m = member(mine, u);
  member(other, user_uuid("admin"));
  std::string p1 = server.create("/v1/iam/projects/", {{"name", "p1"}, {"organization", std::string(ORGS) + mine}})["uuid"];
  server.create("/v1/iam/projects/", {{"name", "p2"}, {"organization", std::string(ORGS) + other}});
  std::string bound = role("bound");
  role("unbound");
  std::string rb = server.create("/v1/iam/role_bindings/", {{"user", USERS + u}, {"role", ROLES + bound}})["uuid"];

  auto r = zelvorn({"iam", "u", "info", "hana", "-o", "json"});
  ASSERT_OK(r);
  json info = fields_of(r.out);
  EXPECT_EQ(info["orgs"], "[{'uuid': '" + mine + "', 'name': 'mine'}]");
  // An exact match, so p2 in the other organization would fail it. The project is found through
  // the organization, as hana has no direct link to it.
  EXPECT_EQ(info["projects"], "[{'uuid': '" + p1 + "', 'name': 'p1', 'organization': '/v1/iam/organizations/" + mine + "'}]");
  EXPECT_TRUE(contains(info["role_bindings"], "'uuid': '" + rb + "'"));
  // The quotes around the name matter: a bare search for "bound" would also match "unbound".
  EXPECT_TRUE(contains(info["roles"], "'name': 'bound'"));
  EXPECT_FALSE(contains(info["roles"], "unbound"));
  EXPECT_TRUE(contains(info["org_members"], "'uuid': '" + m + "'"));
  EXPECT_FALSE(contains(info["org_members"], other));
}

TEST_F(Iam, PermissionsOfARoleSortedByName) {
  std::string r1 = role("auditor");
  // Created in reverse alphabetical order, so the sorted output cannot be mistaken for the order
  // of creation.
  for (const char* name : {"zeta.read", "alpha.read"}) {
    std::string perm = server.create("/v1/iam/permissions/", {{"name", name}})["uuid"];
    // The binding is what links the role to the permission, both given as paths; the permission
    // record alone does not name a role.
    server.create("/v1/iam/permission_bindings/",
                  {{"role", ROLES + r1}, {"permission", "/v1/iam/permissions/" + perm}, {"project_id", LOWER_UUID}});
  }
  auto r = zelvorn({"iam", "p", "r", "auditor", "-o", "json"});
  ASSERT_OK(r);
  json rows = json::parse(r.out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "alpha.read");
  EXPECT_EQ(rows[1]["name"], "zeta.read");
  EXPECT_EQ(rows[0].size(), 3u);  // the permissions columns

  role("idle");
  r = zelvorn({"iam", "permissions", "role", "idle", "-o", "json"});
  ASSERT_OK(r);
  // A role without bindings is a normal, empty answer with status 0, while a role that does not
  // exist is an error with status 1.
  EXPECT_EQ(r.out, "[]\n");
  r = zelvorn({"iam", "permissions", "role", "ghost"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "entity (/v1/iam/roles/) with name ghost not found")) << r.err;
}

TEST_F(Iam, Introspect) {
  auto r = zelvorn({"iam", "intro"});
  ASSERT_OK(r);
  EXPECT_EQ(r.out, "Project: None\n1: *.*.*\n");
  // -P is an option of the whole program, so it stands before the `iam` group and not after
  // `introspect`.
  r = zelvorn({"-P", LOWER_UUID, "iam", "introspect"});
  ASSERT_OK(r);
  EXPECT_EQ(r.out.rfind(std::string("Project: ") + LOWER_UUID + "\n", 0), 0u) << r.out;
}

// ---- every generated group --------------------------------------------------------------

TEST_F(Iam, EveryGeneratedGroupHasTheGenericCommandsAndOptions) {
  struct Group {
    std::string name, alias, entity;
    std::vector<std::string> parents;
  };
  // The singular name feeds the help texts, which add an "s" for the plural, so entity must be the
  // exact word used there. Parents are the extra options a nested group needs; they are expected
  // in the help of list, show and delete.
  const Group groups[] = {
      {"organizations", "o", "organization", {}},
      {"organization_members", "om", "organization_member", {"--organization-uuid"}},
      {"projects", "pr", "project", {}},
      {"clients", "c", "client", {}},
      {"idps", "i", "idp", {}},
      {"permissions", "p", "permission", {}},
      {"roles", "r", "role", {}},
      {"permission_bindings", "pb", "permission_binding", {}},
      {"users", "u", "user", {}},
      {"role_bindings", "rb", "role_binding", {}},
  };
  auto iam = zelvorn({"iam", "--help"});
  ASSERT_OK(iam);
  EXPECT_TRUE(contains(iam.out, "introspect (intro)"));
  for (const auto& g : groups) {
    // Puts the group's name into each failure message below; otherwise a failed check would not
    // tell which of the groups it came from.
    SCOPED_TRACE(g.name);
    EXPECT_TRUE(contains(iam.out, g.name + " (" + g.alias + ")"));

    auto alone = zelvorn({"iam", g.alias});
    // A group called without a command succeeds and prints nothing on either stream, so its help
    // appears only on request.
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.out + alone.err, "");

    auto help = zelvorn({"iam", g.alias, "--help"});
    ASSERT_OK(help);
    EXPECT_TRUE(contains(help.out, "Manage " + g.entity + "s in the Zelvorn installation"));
    for (const char* row : {"list (l)", "show (g,get)", "delete (d)"}) EXPECT_TRUE(contains(help.out, row)) << row;
    EXPECT_FALSE(contains(help.out, "clear"));
    EXPECT_TRUE(contains(help.out, "add")) << help.out;

    auto list = zelvorn({"iam", g.alias, "l", "--help"});
    ASSERT_OK(list);
    // Each element is made a std::string because a braced list needs one element type; mixing in
    // bare literals would not compile.
    for (std::string text : {"List " + g.entity + "s", std::string("-f, --filters TEXT"), std::string("--fields TEXT"),
                             std::string("-o, --output [json|html|table|yaml]"),
                             std::string("the output format, defaults to table"), std::string("-w, --watch"),
                             "Watch the list of " + g.entity + "s", std::string("--interval FLOAT"),
                             std::string("Refresh interval in seconds.")}) {
      EXPECT_TRUE(contains(list.out, text)) << text << "\n" << list.out;
    }
    auto show = zelvorn({"iam", g.alias, "get", "--help"});
    ASSERT_OK(show);
    // Help is asked for through the aliases, yet the usage line must show the full names: `iam r
    // get --help` prints "zelvorn iam roles show".
    EXPECT_TRUE(contains(show.out, "Usage: zelvorn iam " + g.name + " show [OPTIONS] ENTITY"));
    EXPECT_TRUE(contains(show.out, "Show " + g.entity));
    EXPECT_TRUE(contains(show.out, "-o, --output"));
    auto del = zelvorn({"iam", g.alias, "d", "--help"});
    ASSERT_OK(del);
    EXPECT_TRUE(contains(del.out, "Usage: zelvorn iam " + g.name + " delete [OPTIONS] ENTITIES..."));
    EXPECT_TRUE(contains(del.out, "Delete " + g.entity));
    EXPECT_TRUE(contains(del.out, "-y, --yes"));
    EXPECT_TRUE(contains(del.out, "Automatically answer yes for all questions"));
    for (const auto* page : {&list, &show, &del}) {
      for (const auto& parent : g.parents) EXPECT_TRUE(contains(page->out, parent + " UUID")) << page->out;
      // A group without a parent must not offer one. The search for "-uuid" catches an option of
      // this kind for any parent, not just for organizations.
      if (g.parents.empty()) {
        EXPECT_FALSE(contains(page->out, "-uuid")) << page->out;
      }
    }
  }
}

// ---- watch ------------------------------------------------------------------------------

TEST_F(Iam, WatchRedrawsInPlaceUntilInterrupted) {
  // Run in a terminal session because the in-place redraw and its cursor sequences belong to
  // terminal output; the test on a pipe below covers the other case.
  auto s = session({"iam", "u", "l", "-w", "--interval", "0.1"});
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->expect("admin@sandbox.invalid")) << s->output();
  EXPECT_TRUE(contains(s->output(), "\033[?1049h"));  // alternate screen
  EXPECT_TRUE(contains(s->output(), "\033[?25l"));    // cursor hidden

  // The search for the new user starts at this offset, so earlier output cannot satisfy it. The
  // user is created while the program runs, which shows that the list is fetched again.
  std::size_t mark = s->output().size();
  server.create(USERS, {{"username", "newcomer"}, {"email", "n@x"}});
  EXPECT_TRUE(s->expect("newcomer", 5, mark)) << s->output();
  // Lets more frames and requests build up, so that the minimum counts below can be met.
  s->drain(1.5);
  s->send("\x03");  // Ctrl-C
  int status = s->wait();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(status, 1);

  const std::string& out = s->output();
  // The interrupt must still leave the alternate screen and show the cursor again, or the user's
  // terminal would stay altered after the program ends. This position is then used to require that
  // "Aborted!" comes later, on the normal screen.
  auto restored = out.find("\033[?1049l");
  ASSERT_NE(restored, std::string::npos);
  EXPECT_NE(out.find("\033[?25h"), std::string::npos);
  EXPECT_NE(out.find("Aborted!", restored), std::string::npos) << "the message follows the restored screen";
  // Frames start at the home position; at most four a second.
  std::size_t frames = 0;
  for (auto at = out.find("\033[H"); at != std::string::npos; at = out.find("\033[H", at + 1)) ++frames;
  EXPECT_GE(frames, 4u);
  // The limit follows the measured time: a run of 2 seconds may draw 2 * 4 + 2 = 10 frames, the 2
  // allowing for frames at either end.
  EXPECT_LE(frames, static_cast<std::size_t>(seconds * 4) + 2) << seconds;
  // Fetching is not tied to drawing: an interval of 0.1 s allows up to ten lists a second, and
  // half of that is demanded to leave room for start-up and slow machines. For 2 seconds that
  // means at least 10 requests.
  EXPECT_GE(server.requests().size(), static_cast<std::size_t>(seconds * 5)) << "lists every 0.1 s";
}

TEST_F(Iam, WatchOnAPipeWritesEachTable) {
  // Without a terminal there are no cursor sequences; the run ends at the time-out.
  auto r = zelvorn({"iam", "u", "l", "-w", "--interval", "0.1"}, {.env = {{"COLUMNS", "200"}}, .timeout_seconds = 2});
  EXPECT_TRUE(contains(r.out, "admin@sandbox.invalid"));
  EXPECT_FALSE(contains(r.out, "\033["));
  // With one user a table takes five lines, the four of an empty one plus a row, so ten line ends
  // mean about two tables. The exit status is not checked, as the run is cut off by the time-out.
  EXPECT_GE(std::count(r.out.begin(), r.out.end(), '\n'), 10) << "several tables";
}

}  // namespace
