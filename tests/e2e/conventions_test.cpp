// The habits users bring from other command-line tools: questions never in
// the output, -h, --version and `help`, usage lines and messages as the help
// pages name things, "did you mean", help that fits the terminal, ASCII in
// a locale without UTF-8, and manual pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "e2e/sandbox_cli.hpp"

namespace fs = std::filesystem;
using zelvorn::e2e::ADMIN_PASSWORD;
using zelvorn::e2e::contains;
using zelvorn::e2e::json;
using zelvorn::e2e::SandboxCli;
using zelvorn::testing::Cli;
using zelvorn::testing::Result;
using zelvorn::testing::RunOptions;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Columns of a line: code points, escape sequences left out.
size_t columns(const std::string& line) {
  size_t n = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\033') {
      while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
      continue;
    }
    n += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
  }
  return n;
}

bool ascii_only(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

// -h, --version and `help` answer as --help and `version` do.
TEST(Conventions, HelpAndVersionHabits) {
  Cli cli;
  struct Case {
    std::vector<std::string> args, same_as;
  };
  std::vector<Case> cases = {
      {{"-h"}, {"--help"}},
      {{"iam", "users", "list", "-h"}, {"iam", "users", "list", "--help"}},
      {{"help"}, {"--help"}},
      {{"help", "iam", "users", "list"}, {"iam", "users", "list", "--help"}},
      {{"help", "iam", "u", "l"}, {"iam", "users", "list", "--help"}},
      {{"help", "build"}, {"build", "--help"}},
      {{"--version"}, {"version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result got = cli.run(c.args), expected = cli.run(c.same_as);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(expected.status, 0) << expected.err;
    EXPECT_EQ(got.out, expected.out);
    EXPECT_FALSE(got.out.empty());
  }
  auto root = cli.run({"--help"});
  EXPECT_TRUE(contains(root.out, "-h, --help")) << root.out;
  EXPECT_TRUE(contains(root.out, "--version")) << root.out;
  EXPECT_TRUE(contains(root.out, "  help ")) << "the help word is listed among the commands";
}

// A usage error shows the usage line of --help and names things as the
// help does; a slip of the keyboard gets a suggestion from the command table.
TEST(Conventions, UsageErrors) {
  Cli cli;
  struct Case {
    std::vector<std::string> args;
    std::string usage;    // the first line of standard error
    std::string message;  // the "Error: " line
  };
  const std::string root_usage = "Usage: zelvorn [OPTIONS] COMMAND [ARGS]...";
  std::vector<Case> cases = {
      {{"iamm"}, root_usage, "Error: No such command 'iamm'. Did you mean 'iam'?"},
      {{"xyzzy"}, root_usage, "Error: No such command 'xyzzy'."},
      {{"iam", "usres"}, "Usage: zelvorn iam [OPTIONS] COMMAND [ARGS]...",
       "Error: No such command 'usres'. Did you mean 'users'?"},
      {{"iam", "users", "lst"}, "Usage: zelvorn iam users [OPTIONS] COMMAND [ARGS]...",
       "Error: No such command 'lst'. Did you mean 'list'?"},
      {{"help", "iamm"}, root_usage, "Error: No such command 'iamm'. Did you mean 'iam'?"},
      {{"--verbos", "version"}, root_usage, "Error: No such option: --verbos. Did you mean '--verbose'?"},
      {{"build", "--forse"}, "Usage: zelvorn build [OPTIONS] [PROJECT_DIR]",
       "Error: No such option: --forse. Did you mean '--force'?"},
      {{"backup-restore"}, "Usage: zelvorn backup-restore [OPTIONS] PATH", "Error: Missing argument 'PATH'."},
      {{"settings", "use-realm"}, "Usage: zelvorn settings use-realm [OPTIONS] REALM",
       "Error: Missing argument 'REALM'."},
      {{"settings", "set-realm", "dev"}, "Usage: zelvorn settings set-realm [OPTIONS] REALM",
       "Error: Missing option '-e' / '--endpoint'."},
      {{"repo", "update", "x", "--status", "BOGUS"}, "Usage: zelvorn repo update [OPTIONS] UUID",
       "Error: Invalid value for '--status': 'BOGUS' is not one of 'NEW', 'ACTIVE', 'IN_PROGRESS', 'DISABLED', "
       "'ERROR'."},
      {{"autocomplete", "--shell", "fsh"}, "Usage: zelvorn autocomplete [OPTIONS]",
       "Error: Invalid value for '--shell': 'fsh' is not one of 'bash', 'zsh'."},
      {{"--ttl", "abc", "version"}, root_usage, "Error: Invalid value for '--ttl': 'abc' is not a valid float."},
      {{"version", "--ttl"}, "Usage: zelvorn version [OPTIONS]", "Error: No such option: --ttl."},
      {{"--ttl"}, root_usage, "Error: Option '--ttl' requires an argument."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result r = cli.run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    auto lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.usage) << r.err;
    EXPECT_EQ(lines.back(), c.message) << r.err;
    // The usage line is the one --help shows.
    auto path = c.usage.substr(7, c.usage.find(" [OPTIONS]") - 7);
    std::vector<std::string> help_args;
    std::istringstream words(path);
    for (std::string w; words >> w;) help_args.push_back(w);
    help_args.erase(help_args.begin());
    help_args.push_back("--help");
    EXPECT_EQ(lines_of(cli.run(help_args).out).front(), c.usage);
  }
}

// Help wraps to the terminal's width; off a terminal to at most 80 columns.
TEST(Conventions, HelpFitsTheTerminal) {
  Cli cli;
  const std::vector<std::vector<std::string>> pages = {
      {}, {"build"}, {"sync"}, {"deploy"}, {"bootstrap"}, {"iam", "users", "add"}, {"compute", "hypervisors", "init"}};
  struct Width {
    bool tty;
    std::string columns;
    size_t most;
  };
  for (const Width& w : std::vector<Width>{{true, "40", 40}, {true, "60", 60}, {false, "200", 80}, {false, "", 80}}) {
    for (auto args : pages) {
      args.push_back("--help");
      SCOPED_TRACE(::testing::PrintToString(args) + " at " + w.columns);
      RunOptions options{.tty = w.tty};
      if (!w.columns.empty()) options.env["COLUMNS"] = w.columns;
      Result r = cli.run(args, options);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      for (const auto& line : lines_of(r.out)) EXPECT_LE(columns(line), w.most) << line;
    }
  }
  // A wide terminal gets wide help: the deploy page's text runs past 80.
  Result wide = cli.run({"deploy", "--help"}, {.env = {{"COLUMNS", "200"}}, .tty = true});
  size_t longest = 0;
  for (const auto& line : lines_of(wide.out)) longest = std::max(longest, columns(line));
  EXPECT_GT(longest, 80u) << wide.out;
  EXPECT_LE(longest, 200u);
}

class Prompts : public SandboxCli {};

// Questions go to the terminal (here: standard error, as there is none),
// never into the output; with nothing to answer them, the error says what
// is missing and how to give it.
TEST_F(Prompts, NeverInTheOutput) {
  const std::vector<std::string> list{"-e", server.url(), "-u", "admin", "iam", "users", "list", "-o", "json"};
  // Answered on standard input: the output is the JSON alone.
  Result r = cli.run(list, {.input = std::string(ADMIN_PASSWORD) + "\n"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NO_THROW(static_cast<void>(json::parse(r.out).size())) << r.out;
  EXPECT_TRUE(contains(r.err, "Password: ")) << r.err;
  EXPECT_FALSE(contains(r.out, "Password"));

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::string u = user_uuid("admin");
  std::vector<Case> cases = {
      {"password", list, "Error: a password is required: pass -p/--password or set it in the context"},
      {"yes/no", with_login({"iam", "users", "delete", u}), "pass -y to say yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result no_input = cli.run(c.args);
    EXPECT_EQ(no_input.status, 1) << no_input.out << no_input.err;
    EXPECT_TRUE(contains(no_input.err, c.message)) << no_input.err;
    EXPECT_FALSE(contains(no_input.err, "Aborted!")) << no_input.err;
    EXPECT_EQ(no_input.out, "");
  }
  EXPECT_FALSE(user_uuid("admin").empty()) << "nothing was deleted without an answer";

  // On a terminal the question shows there.
  Result tty = cli.run(list, {.input = std::string(ADMIN_PASSWORD) + "\n", .tty = true, .input_after = "Password: "});
  EXPECT_EQ(tty.status, 0) << tty.out;
  EXPECT_TRUE(contains(tty.out, "Password: ")) << tty.out;
}

// Without UTF-8 in the locale, what the program draws is ASCII.
TEST_F(Prompts, AsciiWithoutUtf8) {
  server.create("/v1/iam/users/", {{"username", "zoë"}, {"email", "z@x"}});
  for (const char* locale : {"C", "POSIX"}) {
    SCOPED_TRACE(locale);
    Result table = zelvorn({"iam", "users", "list"}, {.env = {{"LC_ALL", locale}}});
    ASSERT_EQ(table.status, 0) << table.out << table.err;
    EXPECT_TRUE(ascii_only(table.out)) << table.out;
    EXPECT_TRUE(contains(table.out, "+====")) << table.out;
    EXPECT_TRUE(contains(table.out, "| admin")) << table.out;
    EXPECT_TRUE(contains(table.out, "| zo? ")) << "shown as the locale can";
    // Data formats keep the data as it is.
    Result json_out = zelvorn({"iam", "users", "list", "-o", "json"}, {.env = {{"LC_ALL", locale}}});
    EXPECT_TRUE(contains(json_out.out, "zoë")) << json_out.out;
    Result hello = cli.run({"hello"}, {.env = {{"LC_ALL", locale}}});
    EXPECT_TRUE(ascii_only(hello.out)) << hello.out;
    Result tty = zelvorn({"iam", "users", "list"}, {.env = {{"LC_ALL", locale}}, .tty = true});
    EXPECT_TRUE(ascii_only(tty.out)) << tty.out;
  }
  Result utf8 = zelvorn({"iam", "users", "list"}, {.env = {{"LC_ALL", "C.UTF-8"}}});
  EXPECT_TRUE(contains(utf8.out, "┏")) << utf8.out;
}

// `-o html` carries its styles inline: the header row is bold.
TEST_F(Prompts, HtmlWithInlineStyles) {
  Result r = zelvorn({"iam", "users", "list", "-o", "html"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "<span style=\"font-weight: bold\">Username")) << r.out;
  EXPECT_FALSE(contains(r.out, "class=")) << r.out;
  EXPECT_FALSE(contains(r.out, ".r1")) << r.out;
  EXPECT_FALSE(contains(r.out, "\033")) << r.out;
}

// A manual page for every command that has its own help, all reachable
// from zelvorn(1).
TEST(Conventions, ManualPages) {
  const fs::path dir = fs::path(ZELVORN_BINARY_DIR) / "man";
  if (!fs::exists(dir / "zelvorn.1.gz")) GTEST_SKIP() << "the manual pages were not generated in " << dir;
  auto page = [&](const std::string& name) {
    auto r = zelvorn::testing::run_program({"gzip", "-dc", (dir / (name + ".1.gz")).string()});
    return r.status == 0 ? r.out : std::string();
  };
  for (const char* name : {"zelvorn", "zelvorn-build", "zelvorn-iam", "zelvorn-iam-users", "zelvorn-iam-users-list",
                           "zelvorn-settings-set-realm", "zelvorn-compute-hypervisors-init", "zelvorn-deploy"}) {
    SCOPED_TRACE(name);
    std::string text = page(name);
    EXPECT_TRUE(contains(text, ".SH SYNOPSIS")) << text.substr(0, 200);
  }
  std::string root = page("zelvorn");
  EXPECT_TRUE(contains(root, "\\fBzelvorn\\-build\\fR(1)")) << "linked from zelvorn(1)";
  EXPECT_TRUE(contains(root, "\\fBzelvorn\\-iam\\fR(1)"));
  EXPECT_TRUE(contains(page("zelvorn-iam-users"), "\\fBzelvorn\\-iam\\-users\\-list\\fR(1)"));
  EXPECT_TRUE(contains(page("zelvorn-iam-users-list"), "\\fBzelvorn\\-iam\\-users\\fR(1)")) << "and back up";
  EXPECT_FALSE(fs::exists(dir / "zelvorn-dumphelp.1.gz")) << "hidden commands have none";
}

// The running program holds credentials: it allows itself no core file.
TEST(Conventions, NoCoreFileOfTheRunningProgram) {
  Cli cli;
  zelvorn::e2e::Session s({"settings", "init"}, cli.home());
  ASSERT_TRUE(s.expect("Create config file")) << s.output();
  std::string limits = zelvorn::testing::read_file("/proc/" + std::to_string(s.pid()) + "/limits");
  auto at = limits.find("Max core file size");
  ASSERT_NE(at, std::string::npos) << limits;
  std::istringstream line(limits.substr(at + std::string("Max core file size").size()));
  std::string soft;
  line >> soft;
  EXPECT_EQ(soft, "0") << limits;
}
