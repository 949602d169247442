// The generated entity groups, run in-process against the sandbox: clear,
// nested collections with several parents, extra options and the post-fetch
// handler, and the choice of generated commands.
#include "api/entity_group.hpp"

#include <unistd.h>

#include <iostream>
#include <sstream>

#include "cli/context.hpp"
#include "sandbox_fixture.hpp"

namespace zelvorn::api::testing {
namespace {

constexpr const char* THINGS = "/v1/test/things/";

class EntityGroupTest : public SandboxTest {
 protected:
  // Only text sent through std::cout lands in `out`; a test that needs stderr or C stdio output
  // won't find it here.
  struct Run {
    int status;
    std::string out;
  };

  // Runs `zelvorn <args>` with `group` as the only top-level command and
  // `input` on standard input.
  Run run(const cli::CommandPtr& group, const std::vector<std::string>& args, const std::string& input = "") {
    auto root = cli::make_group("zelvorn", "test root");
    // The root handler hands the sandbox credentials to the command through the context. The init
    // capture keeps its own copy of them for as long as the root lives.
    root->handler = [auth = admin_auth()](cli::Params& p) {
      auto context = std::make_shared<cli::ContextObject>();
      context->auth_data = auth;
      p.set_ctx(context);
    };
    root->add(group);
    // All input goes into the pipe before the command starts, so it must fit the pipe's buffer or
    // the write would block with nobody reading. Closing the write end then gives the command end
    // of input after the last answer.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    // Descriptor 0 is duplicated first so that it can be put back after the run; otherwise later
    // runs in this process would read from the drained pipe.
    int saved_stdin = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    std::ostringstream out;
    // The old buffer has to return to std::cout before `out` goes out of scope, or the stream
    // would point at a destroyed buffer.
    auto* saved_out = std::cout.rdbuf(out.rdbuf());
    int status = cli::run(*root, args);
    std::cout.rdbuf(saved_out);
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    return {status, out.str()};
  }

  std::string thing(const json& body) { return server.create(THINGS, body)["uuid"]; }
};

cli::CommandPtr things_group() {
  return create_entity_group({.entity_name = "thing",
                              .entity_collection = THINGS,
                              .fields_map = {{"UUID", "uuid"}, {"Name", "name"}},
                              .add_clear_command = true});
}

TEST_F(EntityGroupTest, ClearDeletesEveryRecordWithoutQuestionsWithY) {
  // Creation order matters: the expected output lists a before b.
  std::string a = thing({{"name", "a"}}), b = thing({{"name", "b"}});
  auto r = run(things_group(), {"things", "c", "-y"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "thing " + a + " deleted\nthing " + b + " deleted\n");
  EXPECT_TRUE(server.list(THINGS).empty());
  // The second run meets an empty collection, which counts as success and prints nothing. It also
  // covers the long spellings of the command and of its option.
  r = run(things_group(), {"things", "clear", "--y"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(EntityGroupTest, ClearAsksPerRecord) {
  std::string a = thing({{"name", "a"}}), b = thing({{"name", "b"}}), unnamed = thing(json::object());
  // "n" keeps a, "y" deletes b; the input ends before the third answer and
  // there is no terminal to ask on: the run ends and keeps it.
  auto r = run(things_group(), {"things", "clear"}, "n\ny\n");
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("Delete thing"), std::string::npos) << "questions stay out of the output: " << r.out;
  EXPECT_NE(r.out.find("thing " + b + " deleted"), std::string::npos);
  EXPECT_EQ(r.out.find("thing " + a + " deleted"), std::string::npos);
  EXPECT_EQ(server.list(THINGS).size(), 2u);
  // DELETE by UUID, no name lookups.
  int deletes = 0;
  // rfind with position 0 is a prefix test. Of the three records only b was confirmed, so one
  // DELETE is expected.
  for (const auto& call : calls()) deletes += call.rfind("DELETE", 0) == 0;
  EXPECT_EQ(deletes, 1);
}

TEST_F(EntityGroupTest, NestedCollectionWithExtraOptionsAndPostFetchHandler) {
  std::string lb = server.create("/v1/network/lb/", {{"name", "lb"}})["uuid"];
  std::string vhost = server.create("/v1/network/lb/" + lb + "/vhosts/", {{"name", "vh"}})["uuid"];
  const std::string routes = "/v1/network/lb/" + lb + "/vhosts/" + vhost + "/routes/";
  for (const char* name : {"r1", "r2", "r3"}) server.create(routes, {{"name", name}, {"enabled", true}});

  // Declared before the group because the handler writes to it by reference.
  json seen;
  auto group = create_entity_group(
      {.entity_name = "route",
       .entity_collection = "/v1/network/lb/{lb_uuid}/vhosts/{vhost_uuid}/routes/",
       .fields_map = {{"Name", "name"}, {"Enabled", "enabled"}, {"Twice", [](const json& r) {
                         // A column may be computed from the record instead of naming a key: r1
                         // gives "r1r1".
                         return r.value("name", "") + r.value("name", "");
                       }}},
       .parents = {"lb", "vhost"},
       .post_fetch_handler =
           [&seen](json records, const OptionValues& values) {
             seen = values;
             json kept = json::array();
             for (auto& record : records)
               if (record["name"] != values["skip"]) kept.push_back(record);
             return kept;
           },
       .extra_options = {text_option("--skip", "", "Name to leave out")}});

  auto r = run(group, {"routes", "list", "--lb-uuid", lb, "--vhost-uuid", vhost, "--skip", "r2", "-o", "json"});
  ASSERT_EQ(r.status, 0);
  // Column titles become lower-case keys and the boolean arrives as the text "True". The handler
  // has removed r2.
  EXPECT_EQ(json::parse(r.out), json::parse(R"([{"name": "r1", "enabled": "True", "twice": "r1r1"},
                                                {"name": "r3", "enabled": "True", "twice": "r3r3"}])"));
  // Parent "lb" reaches the handler as "lb_uuid", the same name as the placeholder in the path,
  // and "--skip" as "skip".
  EXPECT_EQ(seen, json({{"lb_uuid", lb}, {"vhost_uuid", vhost}, {"skip", "r2"}}));
  // Checked before the next runs, since their requests would replace the last entry.
  EXPECT_EQ(calls().back(), "GET " + routes);

  // The parents are required everywhere; the extra option belongs to list only.
  EXPECT_EQ(run(group, {"routes", "list", "--lb-uuid", lb}).status, 2);
  EXPECT_EQ(run(group, {"routes", "show", "r1", "--lb-uuid", lb}).status, 2);
  // Both parents are given here, so the status 2 can only come from --skip.
  EXPECT_EQ(run(group, {"routes", "show", "r1", "--lb-uuid", lb, "--vhost-uuid", vhost, "--skip", "x"}).status, 2);
  r = run(group, {"routes", "show", "r1", "--lb-uuid", lb, "--vhost-uuid", vhost, "-o", "json"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"r1\""), std::string::npos);
  r = run(group, {"routes", "delete", "r3", "--lb-uuid", lb, "--vhost-uuid", vhost, "-y"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "route r3 deleted\n");
  // r1 and r2 remain: the handler only filtered what list showed.
  EXPECT_EQ(server.list(routes).size(), 2u);
}

TEST_F(EntityGroupTest, OnlyTheChosenCommandsUnderTheChosenName) {
  auto group = create_entity_group({.entity_name = "element",
                                    .entity_collection = "/v1/em/elements/",
                                    .fields_map = {{"UUID", "uuid"}},
                                    .group_name = "ee",
                                    .add_show_command = false,
                                    .add_delete_command = false});
  EXPECT_EQ(group->name, "ee");
  // The help text is built from the entity name, not from the group name "ee".
  EXPECT_EQ(group->help, "Manage elements in the Zelvorn installation");
  // Clear is absent without being switched off, because it has to be requested.
  ASSERT_EQ(group->children.size(), 1u);
  EXPECT_EQ(group->children[0].name, "list");
  EXPECT_EQ(group->children[0].aliases, std::vector<std::string>{"l"});
  EXPECT_TRUE(group->invoke_without_command);

  auto full = things_group();
  std::vector<std::string> names;
  for (auto& child : full->children) names.push_back(child.name);
  // The order counts too, as children[3] is taken as clear below.
  EXPECT_EQ(names, (std::vector<std::string>{"list", "show", "delete", "clear"}));
  auto help = cli::help_text(*full->children[3].command, "zelvorn things clear");
  EXPECT_NE(help.find("-y, --y"), std::string::npos) << help;
  EXPECT_NE(help.find("Delete all things"), std::string::npos);
}

TEST(FillCollection, PlaceholdersTakeOnePathSegmentEach) {
  EXPECT_EQ(fill_collection("/v1/a/{x_uuid}/b/{y_uuid}/", json{{"x_uuid", "1"}, {"y_uuid", "2"}}), "/v1/a/1/b/2/");
  EXPECT_EQ(fill_collection("/v1/a/{x}/b/{x}/", json{{"x", "7"}}), "/v1/a/7/b/7/");
  // Slash, question mark and equals sign are encoded, so a value can neither add a path segment
  // nor start a query.
  EXPECT_EQ(fill_collection("/v1/a/{x}/", json{{"x", "../admin?q=1"}}), "/v1/a/..%2Fadmin%3Fq%3D1/");
  // A value that is just ".." has its dots encoded as well, since it would otherwise mean the
  // parent directory.
  EXPECT_EQ(fill_collection("/v1/a/{x}/", json{{"x", ".."}}), "/v1/a/%2E%2E/");
  // A null value leaves its placeholder standing, and a key without a placeholder is ignored.
  EXPECT_EQ(fill_collection("/v1/a/{x}/", json{{"x", nullptr}, {"flag", true}}), "/v1/a/{x}/");
  EXPECT_EQ(fill_collection("/v1/a/", json::object()), "/v1/a/");
}

TEST(Columns, TextOrEmptyStaysWhenTheFirstRecordLacksTheKey) {
  cli::FieldsMap map{{"Name", "name"}, {"First", text_or_empty("first")}, {"Last", "last"}};
  auto table = cli::fill_table(json::parse(R"([{"name": "a"}, {"name": "b", "first": "B", "last": "L"}])"), map);
  // "Last" is dropped because the first record lacks that key, although the second has it. "First"
  // stays through text_or_empty, which gives an empty cell for the first row.
  EXPECT_EQ(table.headers, (std::vector<std::string>{"Name", "First"}));
  EXPECT_EQ(table.rows, (std::vector<std::vector<std::string>>{{"a", ""}, {"b", "B"}}));
}

}  // namespace
}  // namespace zelvorn::api::testing
