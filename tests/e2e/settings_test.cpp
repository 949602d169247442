// The settings file and the settings commands, through the built executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/process.hpp"

using zelvorn::testing::Cli;
using zelvorn::testing::read_file;
using zelvorn::testing::Result;

namespace {

// Runs the built executable on a settings file in a home directory owned by a Cli object, then
// compares that file, the two output streams and the exit status with exact expectations. Commands
// run through the same Cli share the file, so their order matters: later checks rest on what
// earlier commands saved. A test or case that needs a clean start makes another Cli. A failed
// ASSERT_EQ in expect_ok returns from the helper alone, so the calling test carries on after the
// failure is reported.
void expect_ok(const Result& r) { ASSERT_EQ(r.status, 0) << r.out << r.err; }

}  // namespace

TEST(Settings, RealmsAndContextsRoundTrip) {
  Cli cli;
  // The spaces around the equals sign in the metadata are trimmed, as the saved cidr line shows.
  expect_ok(cli.run({"settings", "set-realm", "dev", "-e", "http://10.0.0.1/api/core", "-m", "cidr = 10.0.0.0/24"}));
  std::string file = read_file(cli.settings_path());
  // The whole file is compared, which fixes the defaults written for a new realm, the sorted key
  // order and the fact that the first realm becomes current.
  EXPECT_EQ(file,
            "current-realm: dev\n"
            "realms:\n"
            "  dev:\n"
            "    check_updates: true\n"
            "    contexts: {}\n"
            "    endpoint: http://10.0.0.1/api/core\n"
            "    local: false\n"
            "    meta:\n"
            "      cidr: 10.0.0.0/24\n"
            "    skip_tls_verify: true\n");
  struct stat st {};
  ASSERT_EQ(stat(cli.settings_path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The file can hold passwords and
  // tokens, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A user without a password is half a login, and the command refuses it.
  auto r = cli.run({"settings", "set-context", "dev", "-n", "admin", "-u", "admin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Either user/password or tokens must be provided"), std::string::npos);

  expect_ok(cli.run({"settings", "set-context", "dev", "-n", "admin", "-u", "admin", "-p", "s3cret"}));
  expect_ok(cli.run({"settings", "set-context", "dev", "-n", "ci", "-a", "AT", "-t", "RT"}));
  // The second context does not become current without --current.
  r = cli.run({"settings", "view", "--raw"});
  // admin was the first context of the realm and became current without being asked to.
  EXPECT_NE(r.out.find("current-context: admin"), std::string::npos);
  EXPECT_NE(r.out.find("password: s3cret"), std::string::npos);

  r = cli.run({"settings", "view"});
  expect_ok(r);
  // The plain view hides what --raw has just shown.
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(r.out.find("AT"), std::string::npos);

  r = cli.run({"settings", "list-realms", "-o", "JSON"});
  expect_ok(r);
  auto realms = nlohmann::json::parse(r.out);
  // ci was given tokens alone, yet its user and password also show as a star, so the listing does
  // not reveal which kind of login a context holds.
  EXPECT_EQ(realms["dev"]["contexts"]["ci"]["user"], "*");
  EXPECT_EQ(realms["dev"]["contexts"]["ci"]["password"], "*");
  EXPECT_EQ(realms["dev"]["contexts"]["ci"]["access_token"], "*");

  // Setting the realm again keeps contexts and metadata, merging new keys.
  expect_ok(cli.run({"settings", "set-realm", "dev", "-e", "http://new", "-m", "zone=a"}));
  r = cli.run({"settings", "view", "--raw"});
  EXPECT_NE(r.out.find("cidr: 10.0.0.0/24"), std::string::npos);
  EXPECT_NE(r.out.find("zone: a"), std::string::npos);
  EXPECT_NE(r.out.find("current-context: admin"), std::string::npos);

  // Renaming the current context has to move current-context along, or the realm would point to a
  // name that no longer exists.
  expect_ok(cli.run({"settings", "rename-context", "admin", "root", "-r", "dev"}));
  r = cli.run({"settings", "view", "--raw"});
  EXPECT_NE(r.out.find("current-context: root"), std::string::npos);

  r = cli.run({"settings", "use-context", "nobody", "-r", "dev"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Context 'nobody' not found"), std::string::npos);
}

TEST(Settings, DeleteContextWithoutRealmNeedsItEverywhere) {
  Cli cli;
  cli.write_settings(
      "realms:\n  a:\n    contexts:\n      admin: {user: u, password: p}\n  b:\n    contexts:\n      other: {user: u, "
      "password: p}\n");
  // Without -r the context must exist in every realm. Realm b has no admin, so the command fails
  // as a whole; comparing the file with this copy shows that realm a was not changed first.
  auto before = read_file(cli.settings_path());
  auto r = cli.run({"settings", "delete-context", "admin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Context 'admin' not found"), std::string::npos);
  EXPECT_EQ(read_file(cli.settings_path()), before);
  expect_ok(cli.run({"settings", "delete-context", "admin", "-r", "a"}));
  EXPECT_EQ(read_file(cli.settings_path()).find("admin"), std::string::npos);
}

TEST(Settings, TopLevelValuesAndRepositories) {
  Cli cli;
  expect_ok(cli.run({"settings", "set", "check_updates", "false"}));
  // The stored text "false" counts as true, so this run checks for updates.
  auto r = cli.run({"settings", "get", "check_updates"});
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // check.
  EXPECT_EQ(r.out.rfind("Failed to check for the latest version on GitHub: ", 0), 0u) << r.out;
  // The notice takes up the first line; what follows it is the stored value.
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "false\n");
  r = cli.run({"settings", "get", "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Key 'missing' not found in config"), std::string::npos);
  // Unset before the repo commands, whose output is compared exactly and must not have the update
  // notice in front of it.
  expect_ok(cli.run({"settings", "unset", "check_updates"}));
  expect_ok(cli.run({"settings", "repo", "add", "main", "-d", "nginx", "-u", "http://repo", "--username", "bob",
                     "--password", "pw"}));
  r = cli.run({"settings", "repo", "list"});
  // The user name and password are stored as a two-item list, and both are masked unless
  // --show-sensitive is given.
  EXPECT_EQ(r.out, "main:\n  auth:\n  - '*'\n  - '*'\n  driver: nginx\n  url: http://repo\n");
  r = cli.run({"settings", "repo", "list", "--show-sensitive", "-o", "json"});
  EXPECT_EQ(nlohmann::json::parse(r.out)["main"]["auth"][1], "pw");
  expect_ok(cli.run({"settings", "repo", "delete", "main"}));
  // Deleting the same repository again is an error, not a silent success.
  r = cli.run({"settings", "repo", "delete", "main"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("repo 'main' not found"), std::string::npos);
}

TEST(Settings, SavingSortsKeysAndKeepsPrivacy) {
  Cli cli;
  cli.write_settings("zeta: 1\nalpha: {z: 1, a: 2}\n");
  // The file is opened up to other users on purpose, to show that the next save brings it back to
  // 0600.
  chmod(cli.settings_path().c_str(), 0644);
  expect_ok(cli.run({"settings", "set", "middle", "x"}));
  // Sorting reaches into nested mappings, and the inline mapping is written back in block form.
  EXPECT_EQ(read_file(cli.settings_path()), "alpha:\n  a: 2\n  z: 1\nmiddle: x\nzeta: 1\n");
  struct stat st {};
  stat(cli.settings_path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(Settings, ConfigThatNamesADirectoryIsAUsageError) {
  Cli cli;
  // A directory given through --config is refused as a usage error with status 2, while a
  // directory at the default path fails later, on reading, with status 1.
  auto r = cli.run({"--config", cli.home(), "settings", "set", "a", "b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is a directory"), std::string::npos);
}

TEST(Settings, UnreadableFilesEndWithOneMessage) {
  struct Case {
    const char* name;
    std::string content;
  };
  // 3000 brackets opened and closed again: valid nesting, but deep enough to strain a parser that
  // recurses.
  std::string deep = std::string(3000, '[') + std::string(3000, ']');
  std::string bomb = "a: &a [x,x,x,x,x,x,x,x,x,x]\n";
  // Each letter from b to i lists the one before it ten times. With ten items in a, b stands for
  // 100 and i for 10^9, so a file of a few lines must be refused before its aliases are expanded.
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string p(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + p + ",*" + p + ",*" + p + ",*" + p + ",*" + p + ",*" + p + ",*" +
            p + ",*" + p + ",*" + p + ",*" + p + "]\n";
  }
  // The binary content is given with its length, 7, because it begins with a NUL byte that would
  // otherwise end the string at once.
  std::vector<Case> cases = {
      {"syntax", "realms: [unclosed\n"},
      {"not a mapping", "- a\n- b\n"},
      {"scalar", "just text\n"},
      {"binary", std::string("\x00\xff\xfe\x01\x02{{", 7)},
      {"deep", deep},
      {"alias bomb", bomb},
  };
  for (auto& c : cases) {
    Cli cli;
    cli.write_settings(c.content);
    // Even a command that is not about settings reads the file first, so version must fail with
    // the one message and print nothing on stdout.
    auto r = cli.run({"version"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err.rfind("Error: Error reading settings: ", 0), 0u) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST(Settings, InitAsksAndReasksOnEmptyAnswers) {
  Cli cli;
  // create? realm, endpoint, updates, tls, context, tokens?, user (empty, then bob), password
  auto r = cli.run({"settings", "init"}, {.input = std::string("y\nlab\n\nn\n\n\nn\n\nbob\npw\n")});
  expect_ok(r);
  EXPECT_NE(r.err.find("Value cannot be empty. Please try again."), std::string::npos);
  EXPECT_NE(r.out.find("Config saved to '" + cli.settings_path() + "'"), std::string::npos);
  EXPECT_EQ(read_file(cli.settings_path()),
            "current-realm: lab\n"
            "realms:\n"
            "  lab:\n"
            "    check_updates: false\n"
            "    contexts:\n"
            "      default:\n"
            "        password: pw\n"
            "        user: bob\n"
            "    current-context: default\n"
            "    endpoint: http://localhost:11010\n"
            "    skip_tls_verify: false\n"
            "schema_version: 1\n");
  // The file exists by now, and a blank answer to the first question means no: the run stops
  // there, which counts as success.
  r = cli.run({"settings", "init"}, {.input = std::string("\n")});
  expect_ok(r);
  EXPECT_NE(r.out.find("Config initialization cancelled"), std::string::npos);
  r = cli.run({"settings", "init"}, {.input = std::string("y\n")});
  EXPECT_EQ(r.status, 1);  // end of input, and no terminal to ask on: the run says what it lacked
  EXPECT_NE(r.err.find("Error: an answer to \"Realm name\" is required"), std::string::npos) << r.err;
}

TEST(Settings, InterruptAtAPromptAborts) {
  Cli cli;
  // Ctrl-C typed on the terminal while the first question waits.
  auto r = cli.run({"settings", "init"}, {.input = std::string("\x03"), .tty = true, .input_after = "Create config file"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Aborted!"), std::string::npos) << r.out;
  // Nothing may be saved when the questions are broken off.
  EXPECT_FALSE(std::filesystem::exists(cli.settings_path()));
}

TEST(Settings, EmptyConfigPathWritesNothing) {
  Cli cli;
  cli.write_settings("a: '1'\n");
  for (auto args : std::vector<std::vector<std::string>>{{"settings", "set", "b", "2"},
                                                         {"settings", "set-realm", "dev", "-e", "http://x"},
                                                         {"settings", "repo", "add", "r", "-d", "fs", "-u", "/tmp/r"}}) {
    // The option has to come before the command, which moves the other arguments up by two;
    // args[3] in the message below is therefore the settings command under test, such as set.
    args.insert(args.begin(), {"--config", ""});
    auto r = cli.run(args);
    EXPECT_EQ(r.status, 1) << args[3];
    EXPECT_NE(r.err.find("Error writing settings: no settings file is in use (--config is empty)"), std::string::npos)
        << r.err;
  }
  // The default file exists and must stay as it was: these commands do not fall back to it when
  // --config is empty.
  EXPECT_EQ(read_file(cli.settings_path()), "a: '1'\n");
}

// Sixteen writers at once, three rounds: every key survives.
TEST(Settings, ParallelWritersLoseNothing) {
  Cli cli;
  // The & starts the sixteen commands of a round side by side, and wait holds the next round back
  // until they have ended. Each one changes its own key in the shared file, so a save based on an
  // outdated read would drop a key another writer had just added.
  std::string script = "for round in 1 2 3; do for i in $(seq 1 16); do \"$ZELVORN\" settings set k$round-$i v$i "
                       ">/dev/null & done; wait; done";
  // HOME is the Cli's home, so the writers and the view below use the same file.
  auto r = zelvorn::testing::run_program(
      {"/bin/bash", "-c", script},
      {.env = {{"HOME", cli.home()}, {"ZELVORN", ZELVORN_EXE}, {"PATH", "/usr/bin:/bin"},
               {"ZELVORN_RELEASE_FEED_URL", "http://127.0.0.1:9/releases"}},
       .timeout_seconds = 120});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto view = cli.run({"settings", "view", "--raw"});
  expect_ok(view);
  // Looks for 3 x 16 = 48 keys. The line break at the end keeps v1 from matching the start of v16.
  for (int round = 1; round <= 3; ++round)
    for (int i = 1; i <= 16; ++i)
      EXPECT_NE(view.out.find("k" + std::to_string(round) + "-" + std::to_string(i) + ": v" + std::to_string(i) + "\n"),
                std::string::npos)
          << round << "-" << i;
}

TEST(Settings, WhatIsNoSettingsFileIsRefusedOnReading) {
  Cli cli;
  // Puts a directory where the settings file should be.
  std::filesystem::create_directories(cli.settings_path());
  auto r = cli.run({"settings", "view"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error reading settings: [Errno 21] Is a directory"), std::string::npos) << r.out << r.err;

  // This device never reaches an end, so only a limit on the size read lets the command finish.
  r = cli.run({"--config", "/dev/zero", "settings", "view"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error reading settings: '/dev/zero' is larger than 16 MiB"), std::string::npos) << r.err;
}

TEST(Settings, NewSettingsDirectoryIsPrivateAndAnExistingOneKeepsItsMode) {
  Cli cli;
  expect_ok(cli.run({"settings", "set", "a", "b"}));
  struct stat st {};
  // The first save has to create the directory, and 0700 keeps other users out of it.
  ASSERT_EQ(stat((cli.home() + "/.zelvorn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  Cli other;
  std::filesystem::create_directories(other.home() + "/.zelvorn");
  // A directory that was there before belongs to the user's own set-up: saving adds the file but
  // must not tighten or loosen 0750.
  chmod((other.home() + "/.zelvorn").c_str(), 0750);
  expect_ok(other.run({"settings", "set", "a", "b"}));
  ASSERT_EQ(stat((other.home() + "/.zelvorn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750);
}

// Texts the settings writer once left plain although YAML reads them as
// numbers, times or infinities: they come back as the same texts.
TEST(Settings, NumberLikeTextsKeepTheirValue) {
  Cli cli;
  expect_ok(cli.run({"settings", "set-realm", "dev", "-e", "http://x", "-m", "zone=017"}));
  // Read as YAML 1.1, 017 would be the octal number 15, 12:30 the base-60 number 750 and yes a
  // boolean. The same context is overwritten in each round, so one realm serves the whole list.
  for (std::string password : {"01234", "017", "00", "0b101", "+0x1F", "-0x10", "0x_1", "12:30", "1:2",
                               "190:20:30.15", "+.Inf", "2001-12-14", "yes"}) {
    expect_ok(cli.run({"settings", "set-context", "dev", "-n", "a", "-u", "bob", "-p", password}));
    auto r = cli.run({"settings", "list-realms", "--show-sensitive", "-o", "json"});
    expect_ok(r);
    auto realms = nlohmann::json::parse(r.out);
    // JSON keeps text and numbers apart, so a password that came back as a number would not equal
    // the string even if its digits looked the same.
    EXPECT_EQ(realms["dev"]["contexts"]["a"]["password"], password);
    EXPECT_EQ(realms["dev"]["meta"]["zone"], "017");
  }
}

// Names over the 1024 characters of an implicit YAML key: what is written
// reads back, and a file an earlier version wrote with such a name can be
// repaired with the settings commands.
TEST(Settings, NamesLongerThanAYamlKeyRoundTrip) {
  // Both names are past the limit, and they sit at different depths: the realm is a key inside
  // realms, the other a key at the top level.
  const std::string realm(1100, 'r');
  const std::string key(2000, 'k');
  Cli cli;
  expect_ok(cli.run({"settings", "set-realm", realm, "-e", "http://x"}));
  expect_ok(cli.run({"settings", "set", key, "v"}));
  expect_ok(cli.run({"settings", "set-context", realm, "-n", "c", "-u", "u", "-p", "p"}));
  auto got = cli.run({"settings", "get", key});
  expect_ok(got);
  EXPECT_EQ(got.out, "v\n");
  auto view = cli.run({"settings", "list-realms", "-o", "json"});
  expect_ok(view);
  EXPECT_NE(view.out.find("\"" + realm + "\""), std::string::npos);
  // A command outside the settings group must be able to load such a file as well.
  expect_ok(cli.run({"version"}));
  expect_ok(cli.run({"settings", "delete-realm", realm}));
  auto none = cli.run({"settings", "list-realms", "-o", "json"});
  expect_ok(none);
  EXPECT_EQ(none.out, "{}\n");

  // The form an earlier version wrote: the long name as an implicit key.
  Cli old;
  // Written by hand, since the commands above no longer produce this form. The long name appears
  // both as the current realm and as a key, and the second realm shows that the deletion leaves
  // its neighbour alone.
  old.write_settings("current-realm: " + realm + "\nrealms:\n  " + realm + ":\n    endpoint: http://x\n  ok:\n    endpoint: http://y\n");
  expect_ok(old.run({"settings", "delete-realm", realm}));
  auto left = old.run({"settings", "list-realms"});
  expect_ok(left);
  EXPECT_EQ(left.out, "ok:\n  endpoint: http://y\n");
}

// A settings file that does not read: the other settings commands say so,
// `settings init` replaces it.
TEST(Settings, InitReplacesAFileThatDoesNotRead) {
  Cli cli;
  cli.write_settings("realms: [unclosed\n");
  // Confirms that the file is really unreadable before init is tried on it.
  auto view = cli.run({"settings", "view"});
  EXPECT_EQ(view.status, 1);
  EXPECT_NE(view.err.find("Error reading settings: "), std::string::npos) << view.err;
  // overwrite? realm, endpoint, updates, tls, context, tokens?, user, password
  auto r = cli.run({"settings", "init"}, {.input = std::string("y\nlab\n\n\n\n\n\nbob\npw\n")});
  expect_ok(r);
  EXPECT_NE(r.err.find("already exists. Overwrite it?"), std::string::npos) << r.err;
  // Reading works again, so init replaced the broken content and did not try to merge with it.
  expect_ok(cli.run({"settings", "view"}));
  EXPECT_NE(read_file(cli.settings_path()).find("current-realm: lab\n"), std::string::npos);
}

// `settings init --config ''` writes the default settings file.
TEST(Settings, InitWithAnEmptyConfigUsesTheDefaultFile) {
  Cli cli;
  // Here an empty --config falls back to the file in the home directory, while set, set-realm and
  // repo add refuse to write in the same situation.
  auto r = cli.run({"--config", "", "settings", "init"}, {.input = std::string("y\nlab\n\n\n\n\n\nbob\npw\n")});
  expect_ok(r);
  EXPECT_NE(r.out.find("Config saved to '" + cli.settings_path() + "'"), std::string::npos) << r.out;
  EXPECT_NE(read_file(cli.settings_path()).find("user: bob\n"), std::string::npos);
}
