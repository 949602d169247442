// The root command in-process: value resolution, realm and context
// selection, and the exit statuses of the failure kinds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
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
  // Declared ahead of the saved buffers: members are initialised in this order, so both streams
  // exist when the constructor hands their buffers to std::cout and std::cerr.
  std::stringstream out, err;
  // The original buffers, put back by the destructor. Without that, std::cout and std::cerr would
  // go on writing into string buffers that no longer exist.
  std::streambuf* old_out;
  std::streambuf* old_err;
  Capture() : old_out(std::cout.rdbuf(out.rdbuf())), old_err(std::cerr.rdbuf(err.rdbuf())) {}
  ~Capture() {
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
  }
};

// What one run leaves for the assertions. The pointer stays null when the command's body is not
// reached, as with a usage error, so a test checks the status before it reads through it.
struct Probe {
  std::shared_ptr<cli::ContextObject> seen;
  int status = -1;
  std::string out, err;
};

// Runs the root command inside the test process. GoogleTest builds a new fixture for each test, so
// a settings file written by one test is gone for the next.
class RootTest : public ::testing::Test {
 protected:
  zelvorn::testing::TempDir home;
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    // A loopback address, so that a release check started by a run stays on this machine. One test
    // below replaces it with a server of its own.
    setenv("ZELVORN_RELEASE_FEED_URL", "http://127.0.0.1:9/releases", 1);
  }
  // A test that does not call this runs without a settings file, which makes the root command
  // print its notice unless the run is silent or names endpoint and user.
  void settings(const std::string& yaml) { zelvorn::testing::write_file(home.path() + "/.zelvorn/zelvornctl.yaml", yaml); }

  // Builds a root with the single command "probe", runs it with the given words and returns what
  // came out. The command stores its context first and calls the body afterwards, so a body that
  // throws still leaves the context in the result.
  Probe run(std::vector<std::string> args, std::function<void(cli::Params&)> body = {}) {
    Probe probe;
    std::vector<app::TopLevel> table{
        {"probe", {"pr"}, "Probe the context", false, false, [&probe, body] {
           return cli::make_command("probe", "Probe the context", [&probe, body](cli::Params& p) {
             // A copy on the heap, since the context has to be readable after the root and its
             // commands are destroyed at the end of this function.
             probe.seen = std::make_shared<cli::ContextObject>(p.ctx());
             if (body) body(p);
           });
         }}};
    auto root = app::make_root(table);
    // Redirects output for the run alone. The text has to be fetched while this object lives,
    // because its streams go away with it.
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
  // Refers into the object held by p.seen. The next assignment to p releases that object, so the
  // later checks go through p again.
  const auto& a = p.seen->auth_data;
  EXPECT_EQ(a.endpoint, "http://dev:2");  // realm section
  EXPECT_EQ(a.username, "admin");         // context section
  EXPECT_FALSE(a.password.has_value());   // null in the section does not fall back
  // A project id from the settings is taken as written, although "top-project" is no UUID. The -P
  // option is stricter, as a later test shows.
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
  // The reader context names no user, so the lookup goes on past the realm to the top level.
  EXPECT_EQ(p.seen->auth_data.username, "top-user");
  EXPECT_FALSE(p.seen->auth_data.password_prompt);

  // A realm without contexts ignores -c; values come from the top level.
  p = run({"-r", "bare", "-c", "whatever", "probe"});
  // Has to be an ASSERT: after a failed run p.seen may be null, and the next line would read
  // through it.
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
  // Neither a user nor a password is known here, so there is nobody to ask a password for. The
  // next run adds a user and the prompt appears.
  EXPECT_FALSE(p.seen->auth_data.password_prompt);
  // Endpoint and user on the command line: no notice.
  p = run({"-e", "http://x", "-u", "bob", "probe"});
  EXPECT_EQ(p.out.find("You don't have"), std::string::npos);
  ASSERT_TRUE(p.seen->auth_data.password_prompt);
  // --silent: no notice either.
  p = run({"-s", "probe"});
  EXPECT_EQ(p.out.find("You don't have"), std::string::npos);
}

// Covers two conversions: 32 upper-case hex digits become the lower-case form with dashes in
// groups of 8-4-4-4-12, and the whole number "600" becomes the JSON real 600.0. An option not
// given stays a JSON null.
TEST_F(RootTest, ProjectIdIsCanonicalAndTtlKeepsItsType) {
  auto p = run({"-P", "6FA459EAEE8A3CA4894EDB77E160355E", "--ttl", "600", "probe"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.seen->auth_data.scope, "project:6fa459ea-ee8a-3ca4-894e-db77e160355e");
  ASSERT_TRUE(p.seen->auth_data.ttl.is_number_float());
  EXPECT_EQ(p.seen->auth_data.ttl.get<double>(), 600.0);
  EXPECT_TRUE(p.seen->auth_data.refresh_ttl.is_null());

  p = run({"-P", "my-project", "probe"});
  // Text that is no UUID is a usage error, status 2, and the message repeats the rejected value.
  EXPECT_EQ(p.status, 2);
  EXPECT_NE(p.err.find("my-project"), std::string::npos);
}

// The realm has a context "a" but no current-context, so a run without -c has nothing to select.
// Naming the absent "b" fails too, unlike -c in a realm without contexts, where it is ignored.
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
  // Both streams are compared in full, so a message that is right but printed on the wrong stream
  // fails the case.
  struct Case {
    std::function<void()> raise;
    int status;
    std::string out;
    std::string err;
  };
  // The failures of requests, runs and values print on stdout, CommandError and Abort on stderr. A
  // TransportError with a status prints that status and its third argument, so "bad gateway" is
  // not shown; without one it prints the message alone.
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
    // The -s is needed: there is no settings file, and the notice about it on stdout would break
    // the exact comparison of the output.
    auto p = run({"-s", "probe"}, [&](cli::Params&) { c.raise(); });
    EXPECT_EQ(p.status, c.status) << c.out << c.err;
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.err, c.err);
  }
  // Kept out of the table because its status is 2 and its stderr is searched for the message, not
  // compared as a whole.
  auto p = run({"-s", "probe"}, [](cli::Params&) { throw UsageError("nope"); });
  EXPECT_EQ(p.status, 2);
  EXPECT_NE(p.err.find("Error: nope"), std::string::npos);
}

TEST_F(RootTest, AliasesAndUnknownWords) {
  auto p = run({"-s", "pr"});
  EXPECT_EQ(p.status, 0);
  // The pointer is set by the body of "probe", so this proves that the alias "pr" reached that
  // command.
  ASSERT_TRUE(p.seen);
  p = run({"-s", "nothing"});
  EXPECT_EQ(p.status, 2);
  EXPECT_NE(p.err.find("No such command 'nothing'."), std::string::npos);
  p = run({"--bogus"});
  EXPECT_EQ(p.status, 2);
}

// The same broken file serves both halves. Without a subcommand the help appears with status 0, so
// the settings were not parsed; with "probe" the parse error comes out with status 1, which proves
// that the file is broken.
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
  // Commands added as show, list, plain come out sorted, and the aliases get, g as "g,get". The
  // description ends at its first sentence. The longest label, "show (g,get)", has 12 characters,
  // so the texts start 14 characters after the indent; an empty description adds no padding.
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

// The release check gets one second to connect and one for the answer: a
// feed that takes 1.5 s to answer counts as failed, after about a second.
TEST_F(RootTest, ReleaseCheckGivesTheAnswerOneSecond) {
  // The address is zeroed, so bind is asked for port 0 and the system picks a free one.
  // getsockname then reads back which port it was.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Serves one connection: it takes the request, waits past the client's limit and then sends a
  // valid answer. If accept fails the thread ends at once, so the join below still returns.
  std::thread server([listener] {
    int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    char buf[4096];
    (void)::read(conn, buf, sizeof buf);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string body = R"({"tag_name": "v9.9.9"})";
    // By now the client has given up. MSG_NOSIGNAL turns a write to the closed connection into an
    // error return, where SIGPIPE would end the whole test program.
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(conn);
  });
  // Replaces the address from SetUp, and can only come after getsockname has filled in the port.
  // ntohs is needed because the port is kept in network byte order.
  setenv("ZELVORN_RELEASE_FEED_URL", ("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str(), 1);
  Capture capture;
  auto started = std::chrono::steady_clock::now();
  bool no_newer = app::check_latest_version();
  // Taken before the join, so that the rest of the server's 1.5 s sleep is not counted.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string out = capture.out.str();
  server.join();
  ::close(listener);
  // A failed check gives the same result as having no newer release, so the caller carries on; the
  // printed message is the sign of the failure.
  EXPECT_TRUE(no_newer);
  EXPECT_NE(out.find("Failed to check for the latest version on GitHub: Read timed out."), std::string::npos) << out;
  EXPECT_GE(seconds, 0.9);
  // Below the 1.5 s the server takes, so a check that waited for the answer fails here. The lower
  // bound shows that it did wait about a second.
  EXPECT_LT(seconds, 1.4);
}

// Real numbers too large for a double are usage errors naming the option;
// a tiny one is a number like any other.
TEST_F(RootTest, OutOfRangeNumbersAreUsageErrors) {
  // The largest double is about 1.8e308, so each of these values overflows, the second one on the
  // negative side.
  for (const char* value : {"1e400", "-2e308", "1e99999"}) {
    auto p = run({"--ttl", value, "probe"});
    EXPECT_EQ(p.status, 2) << value << p.err;
    EXPECT_NE(p.err.find("--ttl"), std::string::npos) << p.err;
    EXPECT_EQ(p.err.find("unexpected failure"), std::string::npos) << p.err;
  }
  // 1e-320 lies below the smallest normal double, about 2.2e-308, and is held as a subnormal. A
  // conversion that treats each range error alike would reject it, so the checks below ask for a
  // value above zero.
  auto p = run({"--ttl", "1e-320", "--refresh-ttl", "2.5e1", "probe"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_GT(p.seen->auth_data.ttl.get<double>(), 0.0);
  EXPECT_LT(p.seen->auth_data.ttl.get<double>(), 1e-300);
  EXPECT_EQ(p.seen->auth_data.refresh_ttl.get<double>(), 25.0);
}

TEST_F(RootTest, ParserDetails) {
  // Extra arguments are listed as they were typed.
  auto p = run({"probe", "a", "b", "c"});
  EXPECT_EQ(p.status, 2);
  EXPECT_NE(p.err.find("The following arguments were not expected: a b c\n"), std::string::npos) << p.err;

  // A cluster of short flags may end in an option that takes the next word.
  p = run({"-sr", "dev", "probe"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.seen->auth_data.realm, std::optional<std::string>("dev"));

  // An error in a root option shows the root's usage line.
  p = run({"--ttl", "soon", "probe"});
  EXPECT_EQ(p.status, 2);
  EXPECT_NE(p.err.find("Usage: zelvorn [OPTIONS] COMMAND [ARGS]...\n"), std::string::npos) << p.err;

  // Flags and switches take no value.
  for (const char* word : {"--check-updates=yes", "--no-check-updates=1", "--silent=1"}) {
    p = run({word, "probe"});
    EXPECT_EQ(p.status, 2) << word << p.err;
  }
}

// The process holds passwords and tokens: no core file, memory closed to
// other processes of the user; programs it runs (sudo among them) still run.
TEST(CoreDumps, OffForTheProcessAndProgramsStillRun) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    app::no_core_dumps();
    struct rlimit limit {};
    if (getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0) _exit(10);
    if (prctl(PR_GET_DUMPABLE) != 0) _exit(11);
    // A program started from here is dumpable again and runs as usual.
    int status = std::system("test \"$(cat /proc/self/limits | grep -c 'Max core file size *0 ')\" = 1");
    if (status != 0) _exit(12);
    if (std::system("command -v sudo >/dev/null") == 0 && geteuid() == 0 && std::system("sudo -n true") != 0) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: limit, 11: dumpable, 12: child limit, 13: sudo";
}
