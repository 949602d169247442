// The root command in-process: value resolution, realm and context
// selection, and the exit statuses of the failure kinds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "app/app.hpp"
#include "cli/command.hpp"
#include "cli/context.hpp"
#include "cli/errors.hpp"
#include "support/process.hpp"

using namespace zelvorn;
using json = nlohmann::ordered_json;

namespace {

// Captures std::cout and std::cerr for the duration of a run.
struct Capture {
  std::stringstream out, err;
  std::streambuf* old_out;
  std::streambuf* old_err;
  Capture() : old_out(std::cout.rdbuf(out.rdbuf())), old_err(std::cerr.rdbuf(err.rdbuf())) {}
  ~Capture() {
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
  }
};

struct Probe {
  std::shared_ptr<cli::ContextObject> seen;
  int status = -1;
  std::string out, err;
};

class RootTest : public ::testing::Test {
 protected:
  zelvorn::testing::TempDir home;
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    setenv("ZELVORN_RELEASE_FEED_URL", "http://127.0.0.1:9/releases", 1);
  }
  void settings(const std::string& yaml) { zelvorn::testing::write_file(home.path() + "/.zelvorn/zelvornctl.yaml", yaml); }

  Probe run(std::vector<std::string> args, std::function<void(cli::Params&)> body = {}) {
    Probe probe;
    std::vector<app::TopLevel> table{
        {"probe", {"pr"}, "Probe the context", false, false, [&probe, body] {
           return cli::make_command("probe", "Probe the context", [&probe, body](cli::Params& p) {
             probe.seen = std::make_shared<cli::ContextObject>(p.ctx());
             if (body) body(p);
           });
         }}};
    auto root = app::make_root(table);
    Capture capture;
    probe.status = cli::run(*root, args);
    probe.out = capture.out.str();
    probe.err = capture.err.str();
    return probe;
  }
};

const char* kTwoRealms = R"(
endpoint: http://top:1
user: top-user
password: top-pass
project_id: top-project
current-realm: dev
realms:
  dev:
    endpoint: http://dev:2
    current-context: admin
    contexts:
      admin:
        user: admin
        password: null
      reader:
        access_token: at
        refresh_token: rt
  bare:
    check_updates: false
)";

}  // namespace

TEST_F(RootTest, ResolutionOrderCommandLineSectionTopLevelDefault) {
  settings(kTwoRealms);
  auto p = run({"probe"});
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  const auto& a = p.seen->auth_data;
  EXPECT_EQ(a.endpoint, "http://dev:2");  // realm section
  EXPECT_EQ(a.username, "admin");         // context section
  EXPECT_FALSE(a.password.has_value());   // null in the section does not fall back
  EXPECT_EQ(a.scope, "project:top-project");  // top level
  EXPECT_EQ(a.realm, "dev");
  ASSERT_TRUE(a.password_prompt);  // user without password or tokens
  EXPECT_FALSE(p.seen->need_update.has_value());

  // An explicit value equal to the default still wins over the realm.
  p = run({"-e", "http://localhost:11010", "probe"});
  EXPECT_EQ(p.seen->auth_data.endpoint, "http://localhost:11010");

  // Another context of the realm; tokens mean no password prompt.
  p = run({"-c", "reader", "probe"});
  EXPECT_EQ(p.seen->auth_data.access_token, "at");
  EXPECT_EQ(p.seen->auth_data.username, "top-user");
  EXPECT_FALSE(p.seen->auth_data.password_prompt);

  // A realm without contexts ignores -c; values come from the top level.
  p = run({"-r", "bare", "-c", "whatever", "probe"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.seen->auth_data.endpoint, "http://top:1");
  EXPECT_EQ(p.seen->auth_data.password, "top-pass");

  // A realm that does not exist selects nothing but is still carried.
  p = run({"-r", "ghost", "probe"});
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.seen->auth_data.realm, "ghost");
  EXPECT_EQ(p.seen->auth_data.endpoint, "http://top:1");
}

TEST_F(RootTest, DefaultsWithoutSettingsFile) {
  auto p = run({"probe"});
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.seen->auth_data.endpoint, "http://localhost:11010");
  EXPECT_NE(p.out.find("You don't have a configuration file"), std::string::npos);
  EXPECT_FALSE(p.seen->auth_data.realm.has_value());
  EXPECT_FALSE(p.seen->auth_data.password_prompt);
  // Endpoint and user on the command line: no notice.
  p = run({"-e", "http://x", "-u", "bob", "probe"});
  EXPECT_EQ(p.out.find("You don't have"), std::string::npos);
  ASSERT_TRUE(p.seen->auth_data.password_prompt);
  // --silent: no notice either.
  p = run({"-s", "probe"});
  EXPECT_EQ(p.out.find("You don't have"), std::string::npos);
}

TEST_F(RootTest, ProjectIdIsCanonicalAndTtlKeepsItsType) {
  auto p = run({"-P", "6FA459EAEE8A3CA4894EDB77E160355E", "--ttl", "600", "probe"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.seen->auth_data.scope, "project:6fa459ea-ee8a-3ca4-894e-db77e160355e");
  ASSERT_TRUE(p.seen->auth_data.ttl.is_number_float());
  EXPECT_EQ(p.seen->auth_data.ttl.get<double>(), 600.0);
  EXPECT_TRUE(p.seen->auth_data.refresh_ttl.is_null());

  p = run({"-P", "my-project", "probe"});
  EXPECT_EQ(p.status, 2);
  EXPECT_NE(p.err.find("my-project"), std::string::npos);
}

TEST_F(RootTest, ContextSelectionFailures) {
  settings("current-realm: dev\nrealms:\n  dev:\n    contexts:\n      a: {user: u}\n");
  auto p = run({"probe"});
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.err.find("No current context"), std::string::npos);
  p = run({"-c", "b", "probe"});
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.err.find("context 'b' not found for realm 'dev'"), std::string::npos);
}

TEST_F(RootTest, FailureKindsMapToStatusesAndStreams) {
  struct Case {
    std::function<void()> raise;
    int status;
    std::string out;
    std::string err;
  };
  std::vector<Case> cases = {
      {[] { throw HttpError(403, "{\"detail\":\"no\"}"); }, 1, "Error: [403] {\"detail\":\"no\"}\n", ""},
      {[] { throw NotFound("gone"); }, 1, "Error: [404] gone\n", ""},
      {[] { throw TransportError("Connection refused"); }, 1, "Error: Connection refused\n", ""},
      {[] { throw TransportError("bad gateway", 502, "upstream"); }, 1, "Error: [502] upstream\n", ""},
      {[] { throw RunException("Command failed"); }, 1, "Error: Command failed\n", ""},
      {[] { throw InvalidValue("bad value"); }, 1, "Error: bad value\n", ""},
      {[] { throw FileNotFound("no file"); }, 1, "Error: no file\n", ""},
      {[] { throw CommandError("failed"); }, 1, "", "Error: failed\n"},
      {[] { throw Abort(); }, 1, "", "\nAborted!\n"},
  };
  for (auto& c : cases) {
    auto p = run({"-s", "probe"}, [&](cli::Params&) { c.raise(); });
    EXPECT_EQ(p.status, c.status) << c.out << c.err;
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.err, c.err);
  }
  auto p = run({"-s", "probe"}, [](cli::Params&) { throw UsageError("nope"); });
  EXPECT_EQ(p.status, 2);
  EXPECT_NE(p.err.find("Error: nope"), std::string::npos);
}

TEST_F(RootTest, AliasesAndUnknownWords) {
  auto p = run({"-s", "pr"});
  EXPECT_EQ(p.status, 0);
  ASSERT_TRUE(p.seen);
  p = run({"-s", "nothing"});
  EXPECT_EQ(p.status, 2);
  EXPECT_NE(p.err.find("No such command 'nothing'."), std::string::npos);
  p = run({"--bogus"});
  EXPECT_EQ(p.status, 2);
}

TEST_F(RootTest, NoSubcommandPrintsHelpWithoutReadingSettings) {
  settings("{{{{ not yaml");
  auto p = run({});
  EXPECT_EQ(p.status, 0);
  EXPECT_NE(p.out.find("Provides all the necessary tools for work with Zelvorn Platform"), std::string::npos);
  EXPECT_NE(p.out.find("probe (pr)"), std::string::npos);
  p = run({"probe"});
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.err.find("Error reading settings: "), std::string::npos);
}

TEST(CommandLayer, CommandsSectionSortsAliasesAndSkipsHidden) {
  auto group = cli::make_group("things", "Things");
  group->add(cli::make_command("show", "Show one thing. More words here."), {"get", "g"});
  group->add(cli::make_command("list", "List things"), {"l"});
  auto secret = cli::make_command("secret", "Hidden");
  secret->hidden = true;
  group->add(secret, {"s"});
  group->add(cli::make_command("plain", ""));
  std::string help = cli::help_text(*group, "zelvorn things");
  EXPECT_NE(help.find("\nCommands:\n  list (l)      List things\n  plain\n  show (g,get)  Show one thing.\n"),
            std::string::npos)
      << help;
  EXPECT_EQ(help.find("secret"), std::string::npos);
  // Hidden commands still resolve through their aliases.
  EXPECT_NE(group->find("s"), nullptr);
  // An alias is looked up before names.
  group->add(cli::make_command("g", "A command named like an alias"));
  EXPECT_EQ(group->find("g")->name, "show");
  EXPECT_THROW(group->add(cli::make_command("", ""), {"x"}), std::logic_error);
}
