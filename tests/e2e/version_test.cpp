// `version`, `latest`, the automatic release check and colour on terminals.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/process.hpp"

using zelvorn::testing::Cli;
using zelvorn::testing::read_file;
using zelvorn::testing::write_file;

namespace {

// A release feed on loopback that answers <feed>/latest with a tag.
class Feed {
 public:
  // Binds first, so port_ is known before the thread starts, and returns only when the server is
  // running; env() can then hand out an address that already answers.
  explicit Feed(std::string tag) : tag_(std::move(tag)) {
    server_.Get("/releases/latest", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("{\"tag_name\": \"" + tag_ + "\", \"name\": \"release\"}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind() return, which lets join() finish. Without the join the
  // std::thread would be destroyed while joinable, and that ends the process.
  ~Feed() {
    server_.stop();
    thread_.join();
  }
  std::map<std::string, std::string> env() const {
    return {{"ZELVORN_RELEASE_FEED_URL", "http://127.0.0.1:" + std::to_string(port_) + "/releases"},
            {"ZELVORN_DOWNLOAD_URL", "https://get.example"}};
  }
  // Counted on the server thread and read by the tests, hence atomic.
  std::atomic<int> hits{0};

 private:
  std::string tag_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Seconds since the epoch with a fraction, the unit of the time stamp file.
double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

TEST(Version, PrintsTheVersionWithoutNotice) {
  Cli cli;
  auto r = cli.run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "3.1.24\n");
  EXPECT_EQ(r.err, "");
}

TEST(Latest, ComparesWithTheFeed) {
  // `expected` is compared as a prefix, so the failure case need not spell out the reason.
  // 3.1.24rc1 is a pre-release of 3.1.24 and sorts before it, so it is no update.
  struct Case {
    std::string tag;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"v3.2.0", "New version available: v3.2.0 (current: 3.1.24) Update by:\ncurl -fsSL https://get.example/install.sh | sh\n"},
      {"3.1.24rc1", "You are using the latest version: 3.1.24\n"},
      {"3.1.24", "You are using the latest version: 3.1.24\n"},
      {"not-a-version", "Failed to check for the latest version on GitHub: "},
  };
  for (auto& c : cases) {
    Feed feed(c.tag);
    Cli cli;
    auto r = cli.run({"latest"}, {.env = feed.env()});
    EXPECT_EQ(r.status, 0) << c.tag;
    EXPECT_EQ(r.out.rfind(c.expected, 0), 0u) << c.tag << ": " << r.out;
    EXPECT_EQ(feed.hits, 1);
  }
  // A dead feed is reported in red text and still ends with status 0.
  Cli cli;
  auto r = cli.run({"latest"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Failed to check for the latest version on GitHub: ", 0), 0u) << r.out;
}

TEST(UpdateCheck, RunsOncePerIntervalAndRecordsTheTime) {
  Feed feed("v9.0.0");
  Cli cli;
  cli.env = feed.env();
  std::string stamp = cli.home() + "/.zelvorn/zelvornctl.last_version_check";

  // Off by default.
  cli.run({"version"});
  EXPECT_EQ(feed.hits, 0);

  // Checked recently: no request.
  write_file(stamp, std::to_string(now() - 3500));
  // The stamps here and in the next step are 3500 and 3700 seconds old, which brackets the
  // interval to within 100 seconds either side of an hour.
  auto r = cli.run({"--check-updates", "version"});
  EXPECT_EQ(feed.hits, 0);
  EXPECT_EQ(r.out, "3.1.24\n");

  // Due: a request, the notice, and a new time stamp.
  write_file(stamp, std::to_string(now() - 3700));
  r = cli.run({"--check-updates", "version"});
  EXPECT_EQ(feed.hits, 1);
  EXPECT_EQ(r.out.rfind("New version available: v9.0.0", 0), 0u);
  double written = std::stod(read_file(stamp));
  EXPECT_NEAR(written, now(), 60);
  // The stamp is a bare number. stod() would ignore a line feed behind it, so that needs its own
  // check.
  EXPECT_EQ(read_file(stamp).find('\n'), std::string::npos);

  // `latest` in the same run checks again (need_update is true).
  write_file(stamp, "");
  r = cli.run({"--check-updates", "latest"});
  // An empty stamp counts as due: the automatic check is request 2 and the command's own is
  // request 3.
  EXPECT_EQ(feed.hits, 3);

  // A realm that turns checking on; --no-check-updates wins over it.
  cli.write_settings("current-realm: r\nrealms:\n  r:\n    check_updates: true\n");
  write_file(stamp, "   \n");
  cli.run({"--no-check-updates", "version"});
  EXPECT_EQ(feed.hits, 3);
  // Same realm without the flag: request 4 shows that a check was due with the blank stamp, so the
  // flag alone held back the previous run.
  cli.run({"version"});
  EXPECT_EQ(feed.hits, 4);

  // A stamp that is not a decimal number turns automatic checks off.
  for (const char* stamp_text : {"garbage", "0x10", "inf", "nan", "1e999"}) {
    // strtod() would read 0x10, inf and nan as numbers, and 1e999 overflows a double; all of them
    // have to be turned down. The realm still asks for checks as well, so only the stamp can stop
    // the request.
    SCOPED_TRACE(stamp_text);
    write_file(stamp, stamp_text);
    cli.run({"--check-updates", "version"});
    EXPECT_EQ(feed.hits, 4);
    EXPECT_EQ(read_file(stamp), stamp_text) << "left as it was";
  }
}

TEST(Colour, OnlyOnATerminalAndNotWithNoColor) {
  Cli cli;
  // No feed is given, so `latest` prints its failure text, the one that is red on a terminal.
  auto piped = cli.run({"latest"});
  EXPECT_EQ(piped.out.find("\033["), std::string::npos);
  auto tty = cli.run({"latest"}, {.tty = true});
  EXPECT_NE(tty.out.find("\033[31mFailed to check"), std::string::npos) << tty.out;
  auto no_color = cli.run({"latest"}, {.env = {{"NO_COLOR", "1"}}, .tty = true});
  EXPECT_EQ(no_color.out.find("\033["), std::string::npos) << no_color.out;
}

TEST(Help, RootAndUnknownCommands) {
  Cli cli;
  // The broken settings stay in place for all three runs: neither help nor a usage error may fail
  // on them.
  cli.write_settings(": : : broken");
  auto r = cli.run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: zelvorn [OPTIONS] COMMAND [ARGS]..."), std::string::npos);
  EXPECT_NE(r.out.find("  -vvv, --verbose"), std::string::npos);
  EXPECT_NE(r.out.find("--check-updates / --no-check-updates"), std::string::npos);
  r = cli.run({"no-such-thing"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Error: No such command 'no-such-thing'."), std::string::npos);
  r = cli.run({"-vvv", "--help"});
  EXPECT_EQ(r.status, 0);
}

TEST(StartUp, HeavyLibrariesAreNotLoadedForShortRuns) {
  Cli cli;
  // LD_DEBUG=files makes the glibc loader report on stderr the libraries it loads, those opened at
  // run time included.
  auto r = cli.run({"version"}, {.env = {{"LD_DEBUG", "files"}}});
  ASSERT_EQ(r.status, 0);
  // Without this check an empty trace would pass all the searches below.
  EXPECT_NE(r.err.find("libc.so"), std::string::npos) << "the loader trace is missing";
  for (const char* heavy : {"libcurl", "libgit2", "libssh2", "libnghttp2", "libldap", "libcrypto", "libqrencode",
                            "libyaml-cpp", "libpcre2", "libstdc++", "libspdlog", "libfmt", "libarchive", "libmd4c",
                            "libedit", "libtinfo", "libbsd"}) {
    EXPECT_EQ(r.err.find(heavy), std::string::npos) << heavy << " was loaded at start-up";
  }
  // They are still there when a command needs them.
  r = cli.run({"get-version", ZELVORN_SOURCE_DIR_PATH}, {.env = {{"LD_DEBUG", "files"}}});
  EXPECT_NE(r.err.find("libgit2"), std::string::npos);
}
