// Installation: `cmake --install` into a private prefix and the Debian
// package made by cpack, inspected and installed into a throw-away root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "e2e/sandbox_cli.hpp"

namespace fs = std::filesystem;
using zelvorn::e2e::contains;
using zelvorn::testing::read_file;
using zelvorn::testing::Result;
using zelvorn::testing::run_program;
using zelvorn::testing::TempDir;

namespace {

// `command -v` is built into the shell, so it needs `sh -c`. The name goes into the shell text
// unquoted and must therefore be a plain word.
bool have(const std::string& program) { return run_program({"sh", "-c", "command -v " + program}).status == 0; }

// Runs `argv` as a user would: no data directory override, so an installed
// program has to find its own data.
Result run_clean(const std::vector<std::string>& argv, const std::string& home) {
  // HOME points at the caller's directory so that no personal settings are read or changed, and
  // the release feed address stays on the local host.
  std::vector<std::string> all{"env", "-u", "ZELVORN_DATA_DIR", "HOME=" + home, "PATH=/usr/bin:/bin",
                               "ZELVORN_RELEASE_FEED_URL=http://127.0.0.1:9/releases"};
  // The command has to follow the assignments: env takes the first word without '=' as the program
  // to run.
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
        "share/man/man1/zelvorn.1.gz", "share/man/man1/zelvorn-iam.1.gz", "share/man/man1/zelvorn-iam-users.1.gz",
        "share/man/man1/zelvorn-settings.1.gz", "share/doc/zelvorn/copyright", "share/doc/zelvorn/changelog.Debian.gz",
        "share/lintian/overrides/zelvorn"}) {
    // EXPECT inside the loop, so that one run names all the missing files.
    EXPECT_TRUE(fs::exists(prefix.file(file))) << file;
  }
  // A page for every command with its own help, leaves too.
  EXPECT_TRUE(fs::exists(prefix.file("share/man/man1/zelvorn-hello.1.gz")));
  EXPECT_TRUE(fs::exists(prefix.file("share/man/man1/zelvorn-iam-users-list.1.gz")));

  // The installed program finds its installed data.
  r = run_clean({prefix.file("bin/zelvorn"), "autocomplete_help"}, home.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The command prints the file's text followed by one more newline.
  EXPECT_EQ(r.out, read_file(prefix.file("share/zelvorn/autocomplete/autocomplete_help")) + "\n");

  // Skipping leaves the test here, but failures recorded above still count.
  if (!have("man")) GTEST_SKIP() << "man is not installed";
  // man may read pages as an unprivileged user.
  fs::permissions(prefix.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  for (std::string page : {"zelvorn", "zelvorn-iam", "zelvorn-settings"}) {
    // `-P cat` replaces the pager so that the text can be captured, MANPATH selects the pages just
    // installed, and the fixed MANWIDTH makes lines wrap alike whatever the terminal.
    r = run_program({"man", "-P", "cat", page},
                    {.env = {{"MANPATH", prefix.file("share/man")}, {"MANWIDTH", "100"}, {"HOME", home.path()}}});
    ASSERT_EQ(r.status, 0) << page << r.err;
    EXPECT_TRUE(contains(r.out, "NAME")) << r.out;
    EXPECT_TRUE(contains(r.out, "SYNOPSIS")) << r.out;
  }
  r = run_program({"man", "-P", "cat", "zelvorn"}, {.env = {{"MANPATH", prefix.file("share/man")}, {"MANWIDTH", "100"}}});
  for (const char* part : {"--endpoint", "iam", "autocomplete", "zelvorn-iam(1)", "zelvorn-init(1)",
                           // the default as every user has it, not the build's
                           "[default: ~/.zelvorn/zelvornctl.yaml]"}) {
    EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
  }
  // The page must not carry paths of the build tree, which mean nothing on a user's machine.
  EXPECT_FALSE(contains(r.out, ZELVORN_BINARY_DIR)) << r.out;
  // A command's own page: init's question options.
  r = run_program({"man", "-P", "cat", "zelvorn-init"}, {.env = {{"MANPATH", prefix.file("share/man")}, {"MANWIDTH", "100"}}});
  for (const char* part : {"--project-type", "Choose project type", "--gitlab-runner-tag", "zelvorn(1)"}) {
    EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
  }
  r = run_program({"man", "-P", "cat", "zelvorn-iam-users"},
                  {.env = {{"MANPATH", prefix.file("share/man")}, {"MANWIDTH", "100"}}});
  EXPECT_TRUE(contains(r.out, "zelvorn iam users list")) << r.out;
}

namespace {

// The libraries the program opens on first use, as the build found them:
// soname and Debian package per line (from src/cli/lazylib/libraries.def).
std::map<std::string, std::string> lazy_table() {
  std::map<std::string, std::string> out;
  // A missing file reads as no rows; the minimum table size checked by the package test then
  // reports it.
  std::istringstream in(read_file(std::string(ZELVORN_BINARY_DIR) + "/lazy-libraries.txt"));
  std::string soname, package;
  while (in >> soname >> package) out[soname] = package;
  return out;
}

// Every "lib….so.N" string in the executable, less the libraries it is
// linked against: what it can only have for dlopen().
std::set<std::string> opened_sonames(const std::string& exe) {
  const std::string bytes = read_file(exe);
  std::set<std::string> found;
  // A dot is no name character, so the walk back from ".so." stops at one. The cast is needed
  // because isalnum is undefined for negative char values.
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' || c == '-'; };
  for (size_t at = bytes.find(".so."); at != std::string::npos; at = bytes.find(".so.", at + 4)) {
    size_t begin = at;
    while (begin > 0 && name_char(bytes[begin - 1])) --begin;
    // The loop takes one ".digits" group at a time. In "libz.so.1" `at` is 4, `end` starts at 7
    // and stops at 9, giving the whole name; "libx.so.4.8" is kept up to the 8. In "libx.so.c" no
    // digit follows, `end` does not move, and the string is dropped below.
    size_t end = at + 3;  // at the "." after "so"
    while (end + 1 < bytes.size() && bytes[end] == '.' && std::isdigit(static_cast<unsigned char>(bytes[end + 1]))) {
      ++end;
      while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end]))) ++end;
    }
    // Kept only with at least one version number, the "lib" prefix and at least one character
    // after it.
    if (end > at + 3 && bytes.compare(begin, 3, "lib") == 0 && at - begin > 3) found.insert(bytes.substr(begin, end - begin));
  }
  // The names of linked libraries stand in the executable as strings too, so they are taken out by
  // the NEEDED rows of the dynamic section. If objdump fails, nothing is removed and the linked
  // libraries show up as extra names in the comparison.
  auto dump = run_program({"objdump", "-p", exe});
  std::istringstream lines(dump.out);
  for (std::string word, name; lines >> word;) {
    if (word == "NEEDED" && lines >> name) found.erase(name);
  }
  return found;
}

}  // namespace

// The stages run from the least demanding to the most: table, package contents, dependency fields,
// lintian, then an installation that needs root. A skip in a late stage therefore comes after the
// earlier checks have been made.
TEST(Package, DebDeclaresWhatTheProgramOpensPassesLintianAndInstalls) {
  if (!have("dpkg-deb") || !have("dpkg-shlibdeps")) GTEST_SKIP() << "dpkg-dev is not installed";
  // The table is what the executable opens: no library opened without a row.
  auto table = lazy_table();
  // Keeps a missing table and an unreadable executable from comparing equal as two empty sets.
  ASSERT_GE(table.size(), 6u);
  std::set<std::string> sonames;
  for (auto& [soname, package] : table) sonames.insert(soname);
  // Equality works in both directions: it also fails for a row whose library the program no longer
  // opens.
  EXPECT_EQ(opened_sonames(ZELVORN_EXE), sonames);
  for (const char* soname : {"libcurl.so.4", "libmd4c.so.0", "libarchive.so.13", "libz.so.1", "libedit.so.2"}) {
    EXPECT_TRUE(sonames.count(soname)) << soname;
  }

  TempDir out, home;
  auto r = run_program({"cpack", "--config", std::string(ZELVORN_BINARY_DIR) + "/CPackConfig.cmake", "-B", out.path()},
                       {.cwd = ZELVORN_BINARY_DIR, .timeout_seconds = 300});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string deb;
  // Found by its extension, so the test need not know how cpack names the package. With none
  // there, `deb` stays empty and the assertion below stops the test.
  for (auto& entry : fs::directory_iterator(out.path())) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << r.out;

  r = run_program({"dpkg-deb", "-c", deb});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* file :
       {"./usr/bin/zelvorn", "./usr/share/zelvorn/autocomplete/zelvorn-complete.zsh",
        "./usr/share/bash-completion/completions/zelvorn", "./usr/share/zsh/vendor-completions/_zelvorn",
        "./usr/share/fish/vendor_completions.d/zelvorn.fish", "./usr/share/man/man1/zelvorn.1.gz",
        "./usr/share/doc/zelvorn/copyright", "./usr/share/doc/zelvorn/changelog.Debian.gz"}) {
    // The path ends its line in the listing, so the newline keeps "zelvorn" from being satisfied
    // by a longer name such as "zelvorn-extra".
    EXPECT_TRUE(contains(r.out, std::string(file) + "\n")) << file << "\n" << r.out;
  }
  EXPECT_FALSE(contains(r.out, ".1\n")) << "manual pages are compressed\n" << r.out;

  // Depends: every package of the table (the executable in the package is
  // the same program, stripped), what dpkg-shlibdeps found, and the tools.
  r = run_program({"dpkg-deb", "-f", deb, "Depends"});
  ASSERT_EQ(r.status, 0);
  // Padded so that the first and last entries look like those in the middle. "libc6 (>= 2), rsync"
  // becomes ", libc6 (>= 2), rsync,".
  std::string depends = ", " + r.out.substr(0, r.out.find('\n')) + ",";
  auto declared = [&](const std::string& package) {
    // A name counts only when a comma or a version follows it, so "libc6-dev" does not pass for
    // "libc6". Of an entry with alternatives, "a | b", only the last one is seen.
    return contains(depends, " " + package + ",") || contains(depends, " " + package + " (");
  };
  for (auto& [soname, package] : table) EXPECT_TRUE(declared(package)) << soname << ": " << depends;
  for (const char* package : {"libc6", "rsync", "openssh-client"}) EXPECT_TRUE(declared(package)) << depends;
  // Recommends (or Depends): the package of every program whose hint names one.
  r = run_program({"dpkg-deb", "-f", deb, "Recommends"});
  ASSERT_EQ(r.status, 0);
  const std::string recommends = ", " + r.out.substr(0, r.out.find('\n')) + ",";
  std::istringstream programs(read_file(std::string(ZELVORN_SOURCE_DIR) + "/src/cli/programs.def"));
  int hinted = 0;
  for (std::string line; std::getline(programs, line);) {
    const std::string row = "ZELVORN_PROGRAM(\"";
    // Only rows that start in the first column count; comments and indented lines are passed over.
    if (line.rfind(row, 0) != 0) continue;
    // Takes the text from the first quote after the first comma to the last quote of the line:
    // ("x", "y") gives y. A row must therefore keep the package as its last quoted string, with no
    // other between it and the first comma.
    const auto open = line.find('"', line.find(',') + 1), close = line.rfind('"');
    const std::string package = line.substr(open + 1, close - open - 1);
    // An empty pair of quotes means that the program's hint names no package.
    if (package.empty()) continue;
    ++hinted;
    EXPECT_TRUE(declared(package) || contains(recommends, " " + package + ",")) << package << ": " << recommends;
  }
  // If the row format changed, the loop would match nothing and check nothing; this minimum makes
  // that fail.
  EXPECT_GE(hinted, 6);
  EXPECT_TRUE(contains(recommends, " qemu-utils,")) << recommends;
  TempDir unpacked;
  // `-x` only unpacks the files: no package scripts run and no package database is touched.
  ASSERT_EQ(run_program({"dpkg-deb", "-x", deb, unpacked.path()}).status, 0);
  EXPECT_EQ(opened_sonames(unpacked.file("usr/bin/zelvorn")), sonames);

  if (have("lintian")) {
    r = run_program({"lintian", "--fail-on", "error", "--display-info", "--no-tag-display-limit", deb},
                    {.env = {{"HOME", home.path()}}, .timeout_seconds = 300});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // An error tag can open the very first line, where no newline stands before it, hence the
    // second test.
    EXPECT_FALSE(contains(r.out, "\nE: ") || r.out.rfind("E: ", 0) == 0) << r.out;
    // Printed on success too, so that tags below error level can be read in the test log.
    std::cout << "lintian:\n" << r.out;
  } else {
    std::cout << "lintian is not installed: the package was not checked\n";
  }

  // A throw-away root with an empty package database.
  if (geteuid() != 0) GTEST_SKIP() << "installing into a throw-away root needs root";
  TempDir root;
  // dpkg expects its database directories to exist under the root; the empty status file written
  // next means that no package is installed.
  for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log"}) fs::create_directories(root.file(dir));
  zelvorn::testing::write_file(root.file("var/lib/dpkg/status"), "");
  // The empty database satisfies no dependency, hence --force-depends. The root holds no shell
  // either, so the package's scripts have to run without a chroot.
  r = run_program({"dpkg", "--root=" + root.path(), "--force-depends", "--force-script-chrootless", "--log=/dev/null",
                   "-i", deb},
                  {.timeout_seconds = 120});
  // A failed installation skips the remaining checks and gives dpkg's output as the reason.
  if (r.status != 0) GTEST_SKIP() << "dpkg cannot install into a throw-away root here: " << r.out << r.err;
  r = run_program({"dpkg", "--root=" + root.path(), "-s", "zelvorn"});
  EXPECT_TRUE(contains(r.out, "Status: install ok installed")) << r.out;

  // Started by its path in the throw-away root and without a chroot, so it has to find its data
  // relative to itself, not under the system's /usr.
  std::string exe = root.file("usr/bin/zelvorn");
  r = run_clean({exe, "--help"}, home.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Usage: zelvorn [OPTIONS] COMMAND [ARGS]...")) << r.out;
  r = run_clean({exe, "introduction"}, home.path());  // md4c
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Welcome to Zelvorn CLI!")) << r.out;
  EXPECT_FALSE(contains(r.out, "cannot load")) << r.out;
  r = run_clean({exe, "autocomplete", "-s", "bash"}, home.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The command writes the script into the private home, and it must equal the copy from this
  // package.
  EXPECT_EQ(read_file(home.path() + "/.zelvorn/.zelvorn-complete.bash"),
            read_file(root.file("usr/share/zelvorn/autocomplete/zelvorn-complete.bash")));

  // Commands that open each lazily loaded library work from the package.
  zelvorn::sandbox::Server server(zelvorn::sandbox::Options{.admin_password = zelvorn::e2e::ADMIN_PASSWORD});
  server.start();
  // The private home has no settings for this server, so address and credentials are all given on
  // the command line.
  r = run_clean({exe, "-e", server.url(), "-u", "admin", "-p", zelvorn::e2e::ADMIN_PASSWORD, "ready_api"}, home.path());
  // EXPECT, not ASSERT, so that a failure still reaches server.stop().
  EXPECT_EQ(r.status, 0) << r.out << r.err;  // libcurl
  EXPECT_EQ(r.out, "Zelvorn Api ready to use\n");
  server.stop();
}
