// `hello`, `introduction`, `autocomplete_help`, `autocomplete`, `ready_api`,
// the hidden `openapi` and `dumphelp`.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/sandbox_cli.hpp"

namespace fs = std::filesystem;
using zelvorn::e2e::contains;
using zelvorn::testing::Cli;
using zelvorn::testing::read_file;
using zelvorn::testing::TempDir;
using zelvorn::testing::write_file;

namespace {

// The data directory of the source tree. Tests read the expected texts from it, and the
// process-tree test also hands it to the program as its data directory.
const std::string DATA = std::string(ZELVORN_SOURCE_DIR) + "/data";

// Counts matches that do not overlap, since each search resumes behind the last match: "aa" in
// "aaaa" gives 2. `part` must not be empty, or the position would never advance and the loop would
// not end.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

// An HTTP server on loopback for `openapi --url`.
class SpecServer {
 public:
  SpecServer() {
    server_.Get("/openapi.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"openapi": "3.0.3", "info": {"title": "T", "version": "1"},
                          "tags": [{"name": "a"}, {"name": "b"}], "paths": {}})",
                      "application/json");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such document", "text/plain");
    });
    // Binding happens here, before the thread starts, so `port_` is already set when a test calls
    // url().
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The lambda holds `this`, so the object must stay where it was built. The wait below lets a
    // test send its request at once, and means the destructor's stop() meets a server that is
    // already running.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SpecServer() {
    // stop() makes listen_after_bind() return, which is what lets the thread end. Joining first
    // would block forever, and destroying the thread without a join would terminate the test
    // program.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port that accepts connections and never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which asks the kernel to pick a free one; getsockname() below reads
    // back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Nothing ever calls accept(). The kernel completes connections into this backlog by itself,
    // so a client connects normally and then waits for an answer that does not come.
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

TEST(Hello, PrintsTheBannerWithoutSettings) {
  Cli cli;
  auto r = cli.run({"hello"});
  ASSERT_OK(r);
  EXPECT_EQ(r.err, "");
  // An empty line, three banner lines of block characters, an empty line.
  ASSERT_EQ(count(r.out, "\n"), 5u) << r.out;
  EXPECT_EQ(r.out.substr(0, 1), "\n");
  // The first of these two newlines ends the last banner line, the second is the closing empty
  // line. With the leading one and those of the other two banner lines that makes the five counted
  // above.
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
  // Each block character takes several bytes in UTF-8, so they are searched for as strings, not as
  // single chars.
  for (const char* block : {"▄", "▌", "▙", "▛", "▚", "▞"}) EXPECT_TRUE(contains(r.out, block)) << block;
}

TEST(Introduction, RendersTheGuide) {
  Cli cli;
  auto r = cli.run({"introduction"});
  ASSERT_OK(r);
  EXPECT_EQ(r.err, "");
  // Each part is looked for on its own, so the order of the parts and the text between them are
  // left open.
  for (const char* part :
       {"Welcome to Zelvorn CLI!", "Zelvorn CLI is now installed and ready to use. Next steps:", "Development",
        "  zelvorn init", "  zelvorn build",
        "  zelvorn bootstrap -i latest -m core --ssh-public-key /path/to/your/public/key",
        "Learn more: https://docs.zelvorn.io/zelvorn_core/app-developer-guide/init/",
        "Install dependencies", "(https://docs.zelvorn.io/zelvorn_core/usage/local_deployment/#dependencies)",
        "• Documentation: https://docs.zelvorn.io/zelvorn_core/",
        "Use zelvorn autocomplete to enable autocomplete for your shell.",
        "Use zelvorn --help to see all available commands."}) {
    EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
  }
  // Markdown syntax does not leak into the output.
  EXPECT_FALSE(contains(r.out, "```")) << r.out;
  EXPECT_FALSE(contains(r.out, "**")) << r.out;
  // "](" is the middle of a Markdown link. The guide must show the target in plain parentheses, as
  // in the dependencies link above.
  EXPECT_FALSE(contains(r.out, "](")) << r.out;
}

TEST(Introduction, LinksToTheDocumentationSiteOfTheEnvironment) {
  Cli cli;
  auto r = cli.run({"introduction"}, {.env = {{"ZELVORN_DOCS_URL", "http://127.0.0.1:9/docs"}}});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Learn more: http://127.0.0.1:9/docs/zelvorn_core/app-developer-guide/init/")) << r.out;
  // The check above covers one link; this one catches any other link that still names the default
  // site.
  EXPECT_FALSE(contains(r.out, "docs.zelvorn.io")) << r.out;
}

TEST(AutocompleteHelp, PrintsTheDataFile) {
  Cli cli;
  auto r = cli.run({"autocomplete_help"});
  ASSERT_OK(r);
  EXPECT_EQ(r.out, read_file(DATA + "/autocomplete/autocomplete_help") + "\n");
}

TEST(Autocomplete, InstallsTheScriptAndAppendsTheSnippetOnce) {
  for (std::string shell : {"bash", "zsh"}) {
    Cli cli;
    std::string rc = cli.home() + "/." + shell + "rc";
    write_file(rc, "# mine\nexport A=1\n");
    // The second run must report the same success as the first and yet add nothing to the startup
    // file.
    for (int run = 0; run < 2; ++run) {
      auto r = cli.run({"autocomplete", "--shell", shell});
      ASSERT_OK(r);
      EXPECT_EQ(r.out, "autocomplete updated. Restart your shell\n");
    }
    std::string snippet = read_file(DATA + "/autocomplete/" + shell + "rc-complete");
    // Comparing the whole file proves two things at once: the user's own lines are kept in front,
    // and the snippet follows exactly once after two runs.
    EXPECT_EQ(read_file(rc), "# mine\nexport A=1\n" + snippet) << shell;
    EXPECT_EQ(read_file(cli.home() + "/.zelvorn/.zelvorn-complete." + shell),
              read_file(DATA + "/autocomplete/zelvorn-complete." + shell));
  }
}

// The shell is found as the program's parent: interactive bash and zsh
// run it directly; through a launcher (`sh -c`) the shell above it counts;
// any other parent is named as it is.
TEST(Autocomplete, DetectsTheShellFromTheProcessTree) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;  // "@" is replaced by the command line
    std::string out;
    std::string rc;  // the startup file that must hold the snippet afterwards ("" for none)
  };
  TempDir bin;
  // A link named fish to the system's sh gives a parent process of that name without fish being
  // installed.
  fs::create_symlink("/bin/sh", bin.file("fish"));
  // The trailing `true` keeps the shell from replacing itself with its last command, which would
  // take it out of the process tree under test. It also makes the shell end with 0 whatever
  // autocomplete returns, so the cases are judged by output and files.
  const std::string run = std::string("'") + ZELVORN_EXE + "' autocomplete; true";
  const std::string updated = "autocomplete updated. Restart your shell\n";
  // After `-c` and a script, the next argument becomes `$0`. In the "zsh, then sh -c" case zsh
  // therefore receives the command line as `$0` and passes it to `sh -c`, giving the chain zsh,
  // sh, zelvorn; the sh is skipped and .zshrc is updated.
  std::vector<Case> cases = {
      {"bash -ic", {"bash", "-ic", "@"}, updated, ".bashrc"},
      {"zsh -ic", {"zsh", "-ic", "@"}, updated, ".zshrc"},
      {"zsh, then sh -c", {"zsh", "-c", "sh -c \"$0\"; true", "@"}, updated, ".zshrc"},
      {"fish", {bin.file("fish"), "-c", "@"}, "autocomplete not supported for this shell fish\n", ""},
      // A bash launcher started from fish changes nothing of bash's.
      {"fish, then bash -c", {bin.file("fish"), "-c", "bash -c \"$0\"; true", "@"},
       "autocomplete not supported for this shell fish\n", ""},
      {"bash, then a bash script", {"bash", "-ic", "bash -c \"$0\"; true", "@"}, updated, ".bashrc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bare names are looked up in the two usual directories. The fish link has an absolute path,
    // so it is exempt from the lookup.
    if (!fs::exists("/usr/bin/" + c.argv[0]) && !fs::exists("/bin/" + c.argv[0]) && c.argv[0][0] != '/') {
      GTEST_SKIP() << c.argv[0] << " is not installed";
    }
    Cli cli;
    // zsh reads its own startup file: an empty one keeps it from offering
    // its set-up for new users.
    write_file(cli.home() + "/.zshrc", "");
    std::vector<std::string> argv = c.argv;
    for (auto& a : argv) {
      if (a == "@") a = run;
    }
    // A shell has to be the program's parent here, so the shell is started directly instead of
    // through cli.run(). HOME still points into the fresh home of `cli`, which is where the
    // startup files are checked.
    auto r = zelvorn::testing::run_program(
        argv, {.env = {{"HOME", cli.home()}, {"ZELVORN_DATA_DIR", DATA},
                       {"ZELVORN_RELEASE_FEED_URL", "http://127.0.0.1:9/releases"}}});
    ASSERT_OK(r);
    // Only the end of the output is compared, so anything a shell prints earlier does not matter.
    // The size check must come first: the subtraction is unsigned and would wrap on shorter
    // output.
    EXPECT_TRUE(r.out.size() >= c.out.size() && r.out.substr(r.out.size() - c.out.size()) == c.out) << r.out;
    for (std::string rc : {".bashrc", ".zshrc"}) {
      std::string snippet = read_file(DATA + "/autocomplete/" + rc.substr(1) + "-complete");
      std::string text = fs::exists(cli.home() + "/" + rc) ? read_file(cli.home() + "/" + rc) : "";
      // Both files are checked in every case. With `rc` ".zshrc" the snippet must be in .zshrc and
      // absent from .bashrc; with an empty `rc` it must be in neither.
      EXPECT_EQ(text.find(snippet) != std::string::npos, c.rc == rc) << rc << ": " << text;
    }
  }
}

TEST(Autocomplete, MissingDataFileFailsBeforeTouchingAnything) {
  Cli cli;
  TempDir data;
  // The script is there, the snippet is not.
  write_file(data.file("autocomplete/zelvorn-complete.bash"), "complete -F _x zelvorn\n");
  auto r = cli.run({"autocomplete", "-s", "bash"}, {.env = {{"ZELVORN_DATA_DIR", data.path()}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "Error: No such file or directory: '" + data.path() + "/autocomplete/bashrc-complete'"))
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(cli.home() + "/.bashrc"));
  // The script's source does exist, so its absence here shows that the missing snippet is noticed
  // before the script is installed.
  EXPECT_FALSE(fs::exists(cli.home() + "/.zelvorn/.zelvorn-complete.bash"));
}

TEST(Autocomplete, RefusesAnotherShellOnTheCommandLine) {
  Cli cli;
  auto r = cli.run({"autocomplete", "--shell", "fish"});
  // Naming an unsupported shell is a usage error with status 2, unlike a detected one, for which
  // the program prints that it is not supported.
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "fish")) << r.err;
}

// Adds nothing to the sandbox fixture; it only gives these tests their own suite name.
class ReadyApi : public zelvorn::e2e::SandboxCli {};

TEST_F(ReadyApi, AnswersReadyWithAWorkingLogin) {
  auto r = zelvorn({"ready_api"});
  ASSERT_OK(r);
  EXPECT_EQ(r.out, "Zelvorn Api ready to use\n");
  auto sent = calls("GET");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/");
  EXPECT_TRUE(sent[0].headers.count("Authorization")) << "the base path is asked with the token";
}

// The three cases fail at different stages: the login is rejected, the connection is refused, or
// it is made and no answer follows. All must end in the same message, naming the endpoint that was
// asked.
TEST_F(ReadyApi, EveryFailureIsNotReady) {
  SilentPort silent;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string endpoint;
  };
  std::vector<Case> cases{
      {"bad password", {"-e", server.url(), "-u", "admin", "-p", "wrong", "ready_api"}, server.url()},
      {"refused", {"-e", "http://127.0.0.1:9", "-u", "admin", "-p", "x", "ready_api"}, "http://127.0.0.1:9"},
      {"silent", {"-e", silent.url(), "-u", "admin", "-p", "x", "ready_api"}, silent.url()},
  };
  for (auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = cli.run(c.args);
    // The time covers the whole run of the program, start-up included, so the bound below leaves
    // room above the request limits.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(contains(r.err, "Error: Zelvorn Api (" + c.endpoint + ") not ready to use")) << c.name << r.out << r.err;
    // One attempt with one-second limits.
    EXPECT_LT(seconds, 4.0) << c.name;
  }
}

class OpenApi : public zelvorn::e2e::SandboxCli {};

TEST_F(OpenApi, WritesTheDocumentFromAUrlAsListingYaml) {
  SpecServer spec;
  std::string path = cli.home() + "/out/spec.yaml";
  fs::create_directories(cli.home() + "/out");
  auto r = cli.run({"openapi", "--url", spec.url("/openapi.json"), path});
  ASSERT_OK(r);
  // No settings file and no credentials on the command line: the run says so first.
  EXPECT_EQ(r.out, "You don't have a configuration file " + cli.home() +
                       "/.zelvorn/zelvornctl.yaml. Please, read the docs https://docs.zelvorn.io/cli/configuration\n"
                       "OpenAPI spec written to " + path + "\n");
  // Keys keep the order of the JSON document. The version "1" is a string and needs quotes, or
  // YAML would read it as a number; 3.0.3 cannot be read as one and stays plain.
  EXPECT_EQ(read_file(path),
            "openapi: 3.0.3\n"
            "info:\n"
            "  title: T\n"
            "  version: '1'\n"
            "tags:\n"
            "  - name: a\n"
            "  - name: b\n"
            "paths: {}\n");
}

TEST_F(OpenApi, ANotFoundUrlWritesNothing) {
  SpecServer spec;
  auto r = cli.run({"openapi", "-u", spec.url("/missing")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "404")) << r.out << r.err;
  // No path was given, so this is the default target. The body of the 404 answer must not end up
  // in it.
  EXPECT_FALSE(fs::exists(cli.home() + "/.openapi.yaml"));
}

TEST_F(OpenApi, AsksTheApiForItsDescriptionByDefault) {
  // The endpoint given to the command replaces the run's one.
  auto r = cli.run({"-e", "http://127.0.0.1:9", "-u", "admin", "-p", zelvorn::e2e::ADMIN_PASSWORD, "openapi", "-e",
                    server.url()});
  ASSERT_OK(r);
  std::string path = cli.home() + "/.openapi.yaml";
  EXPECT_EQ(r.out, "OpenAPI spec written to " + path + "\n");
  std::string text = read_file(path);
  EXPECT_TRUE(contains(text, "openapi: 3.0.3\n")) << text;
  EXPECT_TRUE(contains(text, "  title: Zelvorn sandbox API\n")) << text;
  auto sent = calls("GET");
  // The run's own endpoint is another address, so a request recorded by the sandbox proves that
  // the command's `-e` was used.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/specifications/3.0.3");
}

TEST(OpenApiPath, RefusesADirectory) {
  Cli cli;
  auto r = cli.run({"openapi", "-u", "http://127.0.0.1:9/x", cli.home()});
  // Status 2 marks a rejected argument. A failed download would give 1, as in the 404 case.
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "is a directory")) << r.err;
}

TEST(DumpHelp, WritesOnePagePerCommand) {
  Cli cli;
  TempDir root;
  fs::create_directories(root.file("share/zelvorn"));
  auto r = cli.run({"dumphelp"}, {.env = {{"ZELVORN_DATA_DIR", root.file("share/zelvorn")}}});
  ASSERT_OK(r);
  // The pages go to docs/cli beside the data directory: share/zelvorn leads to share/docs/cli. The
  // test creates only the former, so the command has to make the rest.
  std::string dir = root.file("share/docs/cli/");
  ASSERT_TRUE(fs::is_directory(dir));

  std::string page = read_file(dir + "zelvorn.md");
  // Everything before the options is compared exactly. Were the heading missing, find() would
  // return npos, the whole page would be taken and the comparison would fail.
  EXPECT_EQ(page.substr(0, page.find("## Options")),
            "\n# zelvorn\n\nProvides all the necessary tools for work with Zelvorn Platform\n\n## Usage\n\n"
            "```console\nUsage: zelvorn [OPTIONS] COMMAND [ARGS]...\n```\n\n");
  EXPECT_TRUE(contains(page, "## Options\n* `config`: \n  * Type: path \n")) << page;
  EXPECT_TRUE(contains(page, "* `verbose`: \n  * Type: boolean \n  * Default: `false`\n  * Usage: `-vvv\n--verbose`\n\n"
                             "  Verbose logs\n\n"))
      << page;
  EXPECT_TRUE(contains(page, "\n## CLI Help\n\n```console\nUsage: zelvorn [OPTIONS] COMMAND [ARGS]...\n")) << page;
  // Six characters: a newline, three backticks and two newlines, so the help block is closed and
  // one empty line follows.
  EXPECT_EQ(page.substr(page.size() - 6), "\n```\n\n");

  // Top-level commands name the root as their parent; hidden ones are dumped too.
  std::string openapi = read_file(dir + "zelvorn_openapi.md");
  EXPECT_TRUE(contains(openapi, "* `url`: \n  * Type: text \n  * Default: `none`\n  * Usage: `-u\n--url`\n\n  openapi url\n\n\n"
                                "* `endpoint`: ")) << openapi;
  EXPECT_TRUE(contains(openapi, "* `path`: \n  * Type: path \n")) << openapi;
  // The help option is the last one listed, as the next heading follows it directly.
  EXPECT_TRUE(contains(openapi, "* `help`: \n  * Type: boolean \n  * Default: `false`\n  * Usage: `--help`\n\n"
                                "  Show this message and exit.\n\n\n## CLI Help")) << openapi;
  EXPECT_TRUE(fs::exists(dir + "zelvorn_dumphelp.md"));
  EXPECT_TRUE(fs::exists(dir + "zelvorn_autocomplete_help.md"));
  // An optional argument with a default.
  std::string sync = read_file(dir + "zelvorn_sync.md");
  EXPECT_TRUE(contains(sync, "```console\nUsage: zelvorn sync [OPTIONS] [PROJECT_DIR]\n```")) << sync;
  // An argument has no flags, so its usage is simply its name.
  EXPECT_TRUE(contains(sync, "* `project_dir`: \n  * Type: path \n  * Default: `.`\n  * Usage: `project_dir`\n")) << sync;
  // Deeper commands name only their immediate parent.
  EXPECT_TRUE(fs::exists(dir + "iam_users.md"));
  EXPECT_TRUE(fs::exists(dir + "users_list.md"));
  // The file name is short, but the usage line inside still spells out the full chain of commands.
  EXPECT_TRUE(contains(read_file(dir + "users_list.md"), "Usage: zelvorn iam users list [OPTIONS]"));
  // Internal commands are not documented.
  for (auto& entry : fs::directory_iterator(dir)) {
    // File names join parent and command with one underscore, so a command whose own name starts
    // with one would show up as a double underscore.
    EXPECT_FALSE(contains(entry.path().filename().string(), "__")) << entry.path();
  }
}
