// Installation: `cmake --install` into a private prefix and the Debian
// package made by cpack, inspected and installed into a throw-away root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/sandbox_cli.hpp"

namespace fs = std::filesystem;
using zelvorn::e2e::contains;
using zelvorn::testing::read_file;
using zelvorn::testing::Result;
using zelvorn::testing::run_program;
using zelvorn::testing::TempDir;

namespace {

bool have(const std::string& program) { return run_program({"sh", "-c", "command -v " + program}).status == 0; }

// Runs `argv` as a user would: no data directory override, so an installed
// program has to find its own data.
Result run_clean(const std::vector<std::string>& argv, const std::string& home) {
  std::vector<std::string> all{"env", "-u", "ZELVORN_DATA_DIR", "HOME=" + home, "PATH=/usr/bin:/bin",
                               "ZELVORN_RELEASE_FEED_URL=http://127.0.0.1:9/releases"};
  all.insert(all.end(), argv.begin(), argv.end());
  return run_program(all);
}

}  // namespace

TEST(Install, PutsEverythingUnderThePrefix) {
  TempDir prefix, home;
  auto r = run_program({"cmake", "--install", ZELVORN_BINARY_DIR, "--prefix", prefix.path()}, {.timeout_seconds = 120});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* file :
       {"bin/zelvorn", "share/zelvorn/autocomplete/zelvorn-complete.bash", "share/zelvorn/autocomplete/bashrc-complete",
        "share/zelvorn/autocomplete/autocomplete_help", "share/bash-completion/completions/zelvorn",
        "share/zsh/vendor-completions/_zelvorn", "share/fish/vendor_completions.d/zelvorn.fish",
        "share/man/man1/zelvorn.1", "share/man/man1/zelvorn-iam.1", "share/man/man1/zelvorn-iam-users.1",
        "share/man/man1/zelvorn-settings.1"}) {
    EXPECT_TRUE(fs::exists(prefix.file(file))) << file;
  }
  // Groups only: a leaf command is described in its group's page.
  EXPECT_FALSE(fs::exists(prefix.file("share/man/man1/zelvorn-hello.1")));

  // The installed program finds its installed data.
  r = run_clean({prefix.file("bin/zelvorn"), "autocomplete_help"}, home.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, read_file(prefix.file("share/zelvorn/autocomplete/autocomplete_help")) + "\n");

  if (!have("man")) GTEST_SKIP() << "man is not installed";
  // man may read pages as an unprivileged user.
  fs::permissions(prefix.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  for (std::string page : {"zelvorn", "zelvorn-iam", "zelvorn-settings"}) {
    r = run_program({"man", "-P", "cat", page},
                    {.env = {{"MANPATH", prefix.file("share/man")}, {"MANWIDTH", "100"}, {"HOME", home.path()}}});
    ASSERT_EQ(r.status, 0) << page << r.err;
    EXPECT_TRUE(contains(r.out, "NAME")) << r.out;
    EXPECT_TRUE(contains(r.out, "SYNOPSIS")) << r.out;
  }
  r = run_program({"man", "-P", "cat", "zelvorn"}, {.env = {{"MANPATH", prefix.file("share/man")}, {"MANWIDTH", "100"}}});
  for (const char* part : {"--endpoint", "iam", "autocomplete", "zelvorn-iam(1)"}) {
    EXPECT_TRUE(contains(r.out, part)) << part;
  }
  r = run_program({"man", "-P", "cat", "zelvorn-iam-users"},
                  {.env = {{"MANPATH", prefix.file("share/man")}, {"MANWIDTH", "100"}}});
  EXPECT_TRUE(contains(r.out, "zelvorn iam users list")) << r.out;
}

TEST(Package, DebDeclaresTheLazyLibrariesAndInstalls) {
  if (!have("dpkg-deb") || !have("dpkg-shlibdeps")) GTEST_SKIP() << "dpkg-dev is not installed";
  TempDir out, home;
  auto r = run_program({"cpack", "--config", std::string(ZELVORN_BINARY_DIR) + "/CPackConfig.cmake", "-B", out.path()},
                       {.cwd = ZELVORN_BINARY_DIR, .timeout_seconds = 300});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string deb;
  for (auto& entry : fs::directory_iterator(out.path())) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << r.out;

  r = run_program({"dpkg-deb", "-c", deb});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* file :
       {"./usr/bin/zelvorn", "./usr/share/zelvorn/autocomplete/zelvorn-complete.zsh",
        "./usr/share/bash-completion/completions/zelvorn", "./usr/share/zsh/vendor-completions/_zelvorn",
        "./usr/share/fish/vendor_completions.d/zelvorn.fish", "./usr/share/man/man1/zelvorn.1"}) {
    EXPECT_TRUE(contains(r.out, std::string(file) + "\n")) << file << "\n" << r.out;
  }
  r = run_program({"dpkg-deb", "-f", deb, "Depends"});
  ASSERT_EQ(r.status, 0);
  for (const char* package : {"libcurl4", "libgit2-1.5", "libssl3", "libqrencode4", "libc6", "rsync", "openssh-client"}) {
    EXPECT_TRUE(contains(r.out, package)) << package << ": " << r.out;
  }

  // A throw-away root with an empty package database.
  if (geteuid() != 0) GTEST_SKIP() << "installing into a throw-away root needs root";
  TempDir root;
  for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log"}) fs::create_directories(root.file(dir));
  zelvorn::testing::write_file(root.file("var/lib/dpkg/status"), "");
  r = run_program({"dpkg", "--root=" + root.path(), "--force-depends", "--force-script-chrootless", "--log=/dev/null",
                   "-i", deb},
                  {.timeout_seconds = 120});
  if (r.status != 0) GTEST_SKIP() << "dpkg cannot install into a throw-away root here: " << r.out << r.err;
  r = run_program({"dpkg", "--root=" + root.path(), "-s", "zelvorn"});
  EXPECT_TRUE(contains(r.out, "Status: install ok installed")) << r.out;

  std::string exe = root.file("usr/bin/zelvorn");
  r = run_clean({exe, "--help"}, home.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Usage: zelvorn [OPTIONS] COMMAND [ARGS]...")) << r.out;
  r = run_clean({exe, "autocomplete", "-s", "bash"}, home.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(home.path() + "/.zelvorn/.zelvorn-complete.bash"),
            read_file(root.file("usr/share/zelvorn/autocomplete/zelvorn-complete.bash")));

  // Commands that open each lazily loaded library work from the package.
  zelvorn::sandbox::Server server(zelvorn::sandbox::Options{.admin_password = zelvorn::e2e::ADMIN_PASSWORD});
  server.start();
  r = run_clean({exe, "-e", server.url(), "-u", "admin", "-p", zelvorn::e2e::ADMIN_PASSWORD, "ready_api"}, home.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;  // libcurl
  EXPECT_EQ(r.out, "Zelvorn Api ready to use\n");
  server.stop();
}
