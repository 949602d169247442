// The run journal as a file: written before each object is made, left by a
// killed run for the next one, removed when a run ends, never touched while
// its run lives, and never acted on when it names anything but plain names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/errors.hpp"
#include "stand/journal.hpp"
#include "support/process.hpp"

namespace zelvorn::stand {
namespace {

namespace fs = std::filesystem;
using zelvorn::testing::TempDir;
using Kind = JournalEntry::Kind;

const JournalEntry NETWORK{.kind = Kind::Network, .name = "dev-net"};
const JournalEntry VOLUME{.kind = Kind::Volume, .name = "0b8e4c1a-6f7d-5d3e-9a41-2f1c9e0d7b55.qcow2", .pool = "default"};
const JournalEntry DOMAIN{.kind = Kind::Domain, .name = "vm-5e000000-dev-bootstrap",
                          .uuid = "5e000000-0000-4000-8000-000000000000"};
const JournalEntry DRIVE{.kind = Kind::ConfigDrive,
                         .path = "/var/lib/zelvorn/config-drives/vm-5e000000-dev-bootstrap-config-drive.iso"};

std::string slurp(const std::string& path) { return zelvorn::testing::read_file(path); }

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RunJournal, EachObjectIsWrittenDownBeforeItIsMadeAndTheEndRemovesTheJournal) {
  TempDir tmp;
  const std::string dir = tmp.file("runs");
  RunJournal run("bootstrap", "dev", dir);
  EXPECT_EQ(run.path(), dir + "/bootstrap-dev.json");
  ASSERT_TRUE(run.try_lock());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_FALSE(fs::exists(run.path()));  // nothing made, nothing written

  RunJournal reader("bootstrap", "dev", dir);
  std::vector<JournalEntry> expected;
  for (const auto& entry : {NETWORK, VOLUME, DRIVE, DOMAIN}) {
    run.record(entry);
    expected.push_back(entry);
    EXPECT_EQ(mode_of(run.path()), 0600u);
    const auto listed = reader.read();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, expected);
  }
  EXPECT_EQ(run.entries(), expected);
  // Atomic replacement: nothing but the journal and its lock in the directory.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bootstrap-dev.json", "bootstrap-dev.json.lock"}));

  run.finish();
  EXPECT_FALSE(fs::exists(run.path()));
  EXPECT_FALSE(reader.read().has_value());
}

TEST(RunJournal, ARunThatEndsWithoutFinishingRemovesItsOwnJournalOnly) {
  TempDir tmp;
  const std::string dir = tmp.file("runs");
  {
    RunJournal run("bootstrap", "dev", dir);
    ASSERT_TRUE(run.try_lock());
    run.record(NETWORK);
  }  // an exception on the way out: the undo list ran before this
  EXPECT_FALSE(fs::exists(dir + "/bootstrap-dev.json"));
  EXPECT_FALSE(fs::exists(dir + "/bootstrap-dev.json.lock"));

  // A journal this run found but did not write is left for clearing.
  std::ofstream(dir + "/bootstrap-dev.json") << R"({"command": "bootstrap", "stand": "dev", "objects": []})";
  {
    RunJournal run("bootstrap", "dev", dir);
    ASSERT_TRUE(run.try_lock());
  }
  EXPECT_TRUE(fs::exists(dir + "/bootstrap-dev.json"));
}

TEST(RunJournal, AKilledRunLeavesWhatItWroteDownForTheNextRun) {
  TempDir tmp;
  const std::string dir = tmp.file("runs");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RunJournal run("bootstrap", "dev", dir);
    if (!run.try_lock()) ::_exit(2);
    run.record(NETWORK);
    run.record(VOLUME);
    ::raise(SIGKILL);  // no destructor, no clean-up
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  RunJournal next("bootstrap", "dev", dir);
  ASSERT_TRUE(next.try_lock());  // the dead run's lock went with it
  const auto listed = next.read();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<JournalEntry>{NETWORK, VOLUME}));
}

TEST(RunJournal, ALiveRunsJournalIsLeftAlone) {
  TempDir tmp;
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", tmp.path().c_str(), 1);

  // No journal: nothing to do, and nothing made on the way.
  EXPECT_FALSE(clear_interrupted_bootstrap("dev"));
  EXPECT_FALSE(fs::exists(tmp.file(".zelvorn")));

  RunJournal live("bootstrap", "dev");
  EXPECT_EQ(live.path(), tmp.path() + "/.zelvorn/runs/bootstrap-dev.json");
  ASSERT_TRUE(live.try_lock());
  live.record(NETWORK);
  live.record(VOLUME);
  const std::string before = slurp(live.path());

  RunJournal second("bootstrap", "dev");
  EXPECT_FALSE(second.try_lock());
  EXPECT_THROW(second.record(DOMAIN), ZelvornException);  // no lock, no writing
  EXPECT_FALSE(clear_interrupted_bootstrap("dev"));       // no virsh asked, nothing removed
  EXPECT_EQ(slurp(live.path()), before);
  { RunJournal other("bootstrap", "dev"); }  // one that never locked removes nothing
  EXPECT_EQ(slurp(live.path()), before);
  EXPECT_EQ(live.entries().size(), 2u);

  if (old_home)
    ::setenv("HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST(RunJournal, AnyStandNameGivesOnePlainFileName) {
  TempDir tmp;
  for (const auto& [stand, file] : std::vector<std::pair<std::string, std::string>>{
           {"zelvorn-core", "bootstrap-zelvorn-core.json"},
           {"../up", "bootstrap-..%2Fup.json"},
           {"a b/c", "bootstrap-a%20b%2Fc.json"},
           {"%", "bootstrap-%25.json"}}) {
    RunJournal run("bootstrap", stand, tmp.path());
    EXPECT_EQ(run.path(), tmp.path() + "/" + file) << stand;
    ASSERT_TRUE(run.try_lock()) << stand;
    run.record(NETWORK);
    EXPECT_TRUE(fs::exists(tmp.path() + "/" + file)) << stand;
    EXPECT_EQ(run.read()->size(), 1u);  // the stand name inside is the one asked for
  }
}

TEST(RunJournal, AJournalNamingAnythingButPlainNamesIsNotActedOn) {
  TempDir tmp;
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"not json", "parse error"},
      {"[]", "not a JSON object"},
      {R"({"command": "bootstrap", "stand": "other", "objects": []})", "the journal of another run"},
      {R"({"command": "bootstrap", "stand": "dev"})", "no list of objects"},
      {R"({"command": "bootstrap", "stand": "dev", "objects": [{"kind": "file", "name": "x"}]})",
       "unknown kind 'file'"},
      {R"({"command": "bootstrap", "stand": "dev", "objects": [{"kind": "network"}]})", "without a text 'name'"},
      {R"({"command": "bootstrap", "stand": "dev", "objects": [{"kind": "network", "name": "--all"}]})",
       "not a plain name"},
      {R"({"command": "bootstrap", "stand": "dev", "objects": [{"kind": "volume", "name": "v", "pool": "a/b"}]})",
       "not a plain name"},
      {R"({"command": "bootstrap", "stand": "dev", "objects": [{"kind": "domain", "name": "d", "uuid": "x y"}]})",
       "not plain"},
      {R"({"command": "bootstrap", "stand": "dev", "objects": [{"kind": "config-drive", "path": "/etc/passwd"}]})",
       "outside /var/lib/zelvorn/config-drives"},
      {R"({"command": "bootstrap", "stand": "dev", "objects": [{"kind": "config-drive",
           "path": "/var/lib/zelvorn/config-drives/../../../etc/x-config-drive.iso"}]})",
       "outside"},
  };
  RunJournal journal("bootstrap", "dev", tmp.path());
  ASSERT_TRUE(journal.try_lock());
  for (const auto& c : cases) {
    std::ofstream(journal.path(), std::ios::trunc) << c.text;
    try {
      journal.read();
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ZelvornException& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(journal.path()), std::string::npos) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << c.reason << "\n" << message;
    }
    // Not removed either: it is evidence of something that is not ours to judge.
    EXPECT_TRUE(fs::exists(journal.path()));
  }

  // Nor is such an entry written down (the object is then not made).
  fs::remove(journal.path());
  EXPECT_THROW(journal.record({.kind = Kind::Network, .name = "-x"}), InvalidValue);
  EXPECT_THROW(journal.record({.kind = Kind::ConfigDrive, .path = "/tmp/x-config-drive.iso"}), InvalidValue);
  EXPECT_FALSE(fs::exists(journal.path()));
}

}  // namespace
}  // namespace zelvorn::stand
