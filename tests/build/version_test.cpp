/*
 * Checks how a project version is derived from git history and how version texts are recognised
 * and compared. The git tests build real repositories with fixed commit dates, so the time in a
 * derived version is known beforehand and only the hash has to be taken from the commit. A tag on
 * HEAD is used as it stands. Otherwise the expected text is the nearest tag with its patch number
 * raised by one, then rc or dev depending on the branch, the commit time and eight characters of
 * the hash.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "element/git.hpp"
#include "element/version.hpp"
#include "build_support.hpp"
#include "cli/errors.hpp"

namespace zelvorn::build {
namespace {

using buildtest::GitProject;
using buildtest::ScratchDir;

// Catches only the expected type E. An exception of another type leaves the function and fails the
// test, so a right message from a wrong class does not pass.
template <typename E>
std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

// ---- tags on HEAD -------------------------------------------------------------

TEST(ProjectVersion, GreatestTagOnHead) {
  // Tags that are versions are compared by number, so 1.10.0 beats 1.2.0, and they win over plain
  // words such as "release". Words alone are compared as text, and 1.0.0 beats its own candidate
  // 1.0.0rc1. The form is not checked for a tag on HEAD: v1.2.0 comes back unchanged.
  struct Case {
    std::vector<std::string> tags;
    std::string expected;
  } cases[] = {
      {{"1.2.0", "1.10.0"}, "1.10.0"},
      {{"release", "0.9.0"}, "0.9.0"},
      {{"release"}, "release"},
      {{"beta", "alpha"}, "beta"},
      {{"v1.2.0"}, "v1.2.0"},
      {{"1.0.0rc1", "1.0.0", "0.99"}, "1.0.0"},
  };
  for (const auto& c : cases) {
    // A new repository for each case, since tags of an earlier case would otherwise take part in
    // the choice.
    GitProject project;
    project.commit("one");
    for (const auto& t : c.tags) project.tag(t);
    EXPECT_EQ(get_project_version(project.path()), c.expected);
  }
}

TEST(ProjectVersion, AnnotatedTagOnHead) {
  GitProject project;
  project.commit("one");
  // An annotated tag is an object of its own that refers to the commit, so its reference does not
  // hold the hash of HEAD directly and has to be followed one step further.
  project.tag("2.0.0", true);
  EXPECT_EQ(get_project_version(project.path()), "2.0.0");
}

// ---- derived versions -----------------------------------------------------------

TEST(ProjectVersion, DerivedFromNearestTagOnMainBranches) {
  for (std::string branch : {"main", "master"}) {
    GitProject project(branch);
    project.commit("one", "2025-02-01T00:00:00+00:00");
    project.tag("1.2.0");
    // An untagged commit between the tag and HEAD, so that the search has to go further than the
    // parent.
    project.commit("two", "2025-02-15T00:00:00+00:00");
    std::string head = project.commit("three", "2025-03-01T09:30:00+00:00");
    // 1.2.0 gives 1.2.1, and the stamp is the commit time of HEAD, 2025-03-01 09:30:00, without
    // separators. The date of the tagged commit plays no part.
    EXPECT_EQ(get_project_version(project.path()), "1.2.1-rc+20250301093000." + head.substr(0, 8)) << branch;
  }
}

TEST(ProjectVersion, CommitterTimeIsTakenInUtc) {
  GitProject project;
  // 11:30 at +02:00 is 09:30 in UTC, which gives 093000 in the stamp.
  std::string head = project.commit("one", "2025-03-01T11:30:00+02:00");
  EXPECT_EQ(get_project_version(project.path()), "0.0.1-rc+20250301093000." + head.substr(0, 8));
}

TEST(ProjectVersion, FeatureBranchAndDetachedHeadAreDev) {
  GitProject project;
  project.commit("one", "2025-02-01T00:00:00+00:00");
  project.tag("3.4.5");
  std::string head = project.commit("two", "2025-03-01T09:30:00+00:00");
  // The name ends in "main" but is a different branch, so a comparison of the last path part alone
  // would wrongly give rc here.
  project.git("checkout -q -b feature/main");
  EXPECT_EQ(get_project_version(project.path()), "3.4.6-dev+20250301093000." + head.substr(0, 8));
  // The same commit as main, but HEAD names no branch, so it counts as dev.
  project.git("checkout -q --detach main");
  EXPECT_EQ(get_project_version(project.path()), "3.4.6-dev+20250301093000." + head.substr(0, 8));
  // A custom list of release-candidate branches.
  project.git("checkout -q -b release");
  // The list given by the caller replaces the default one, and the branch that was no candidate
  // branch before now gives rc.
  EXPECT_EQ(get_project_version(project.path(), {"release"}), "3.4.6-rc+20250301093000." + head.substr(0, 8));
}

TEST(ProjectVersion, NoTagStartsFromStartVersion) {
  GitProject project;
  std::string head = project.commit("one");
  EXPECT_EQ(get_project_version(project.path()), "0.0.1-rc+20250301093000." + head.substr(0, 8));
  // The start version is treated like a tag: its patch number is raised as a number, 9 to 10, with
  // no carry into the minor number.
  EXPECT_EQ(get_project_version(project.path(), RC_BRANCHES, {2, 5, 9}),
            "2.5.10-rc+20250301093000." + head.substr(0, 8));
}

TEST(ProjectVersion, NearestTagWinsOverOlderOnes) {
  GitProject project;
  project.commit("one", "2025-01-01T00:00:00+00:00");
  project.tag("1.0.0");
  project.commit("two", "2025-01-02T00:00:00+00:00");
  project.tag("1.1.9");
  project.tag("1.1.10");  // same commit: the first by reference name ("1.1.10" < "1.1.9")
  std::string head = project.commit("three", "2025-01-03T00:00:00+00:00");
  // 1.1.10 gives 1.1.11. Had 1.1.9 been picked from the same commit, the result would be 1.1.10.
  EXPECT_EQ(get_project_version(project.path()), "1.1.11-rc+20250103000000." + head.substr(0, 8));
}

TEST(ProjectVersion, NearestTagOfWrongForm) {
  // The same tags would be accepted on HEAD itself. One commit later a patch number has to be
  // raised, which needs exactly three numbers.
  for (std::string tag : {"v1.2.0", "1.2", "1.2.0.1", "release"}) {
    GitProject project;
    project.commit("one", "2025-01-01T00:00:00+00:00");
    project.tag(tag);
    project.commit("two", "2025-01-02T00:00:00+00:00");
    EXPECT_EQ(error_of<InvalidValue>([&] { get_project_version(project.path()); }),
              "Invalid format for tag " + tag + ", expected major.minor.patch version format");
  }
}

// Builds `count` commits in one go, one minute apart, and tags the commit
// `tag_depth` steps below the last one.
void long_history(const GitProject& project, int count, int tag_depth) {
  // The history is written as one stream for git fast-import, which avoids starting git once for
  // each commit.
  std::string stream;
  for (int i = 0; i < count; ++i) {
    long long when = 1740000000LL + i * 60;
    std::string message = "c" + std::to_string(i);
    // Marks start at 1, so commit i has mark i + 1. The data line has to give the exact length of
    // the message in bytes, or the import would read on into the next command.
    stream += "commit refs/heads/main\nmark :" + std::to_string(i + 1) + "\ncommitter Dev <dev@example.com> " +
              std::to_string(when) + " +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\n";
    // Mark i is the commit before this one. The first commit gets no parent and becomes the root.
    if (i > 0) stream += "from :" + std::to_string(i) + "\n";
    stream += "\n";
    // With count 130 and tag_depth 99 this is i = 30, and HEAD is i = 129, 99 steps above it.
    if (i == count - 1 - tag_depth) {
      stream += "reset refs/tags/4.5.6\nfrom :" + std::to_string(i + 1) + "\n\n";
    }
  }
  buildtest::write_file(project.path() + "/.git/stream", stream);
  project.git("fast-import --quiet < .git/stream");
  // The import writes objects and references only; the reset brings the index and the working tree
  // in line with the new main.
  project.git("reset -q --hard main");
}

TEST(ProjectVersion, NearestTagSearchStopsAfterOneHundredCommits) {
  GitProject within;
  long_history(within, 130, 99);  // the 100th commit counting HEAD as the first
  // Only the first nine characters are compared, because the rest depends on the time and hash of
  // the commit.
  EXPECT_EQ(get_project_version(within.path()).substr(0, 9), "4.5.7-rc+");

  GitProject beyond;
  long_history(beyond, 130, 100);
  // The tag is now on the 101st commit and is not found, so the result is the same as in a
  // repository without tags.
  EXPECT_EQ(get_project_version(beyond.path()).substr(0, 9), "0.0.1-rc+");
}

// ---- failures -------------------------------------------------------------------

TEST(ProjectVersion, PathFailures) {
  ScratchDir dir;
  buildtest::write_file(dir / "file", "x");
  EXPECT_EQ(error_of<FileNotFound>([&] { get_project_version(dir / "missing"); }),
            "File " + (dir / "missing") + " not found");
  EXPECT_EQ(error_of<InvalidValue>([&] { get_project_version(dir / "file"); }),
            "Path " + (dir / "file") + " is not a directory");
  // An existing directory that is no repository fails in git and not in the path checks above.
  EXPECT_THROW(get_project_version(dir.path()), GitError);

  GitProject empty;
  // A repository without commits has no HEAD commit to take a time or hash from.
  EXPECT_THROW(get_project_version(empty.path()), GitError);

  GitProject project;
  project.commit("one");
  std::filesystem::create_directories(project.path() + "/sub");
  // The path must be the repository itself: the parent directories are not searched for one, as
  // git would do. The .git directory is accepted in the next check.
  EXPECT_THROW(get_project_version(project.path() + "/sub"), GitError);
  EXPECT_NO_THROW(get_project_version(project.path() + "/.git"));
}

// ---- version texts ----------------------------------------------------------------

TEST(IsVersion, Pattern) {
  // Blanks and newlines around the text are ignored. The match is case-sensitive and needs all
  // three numbers, so "1.2" and "Latest" fail.
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"latest", true},
      {"1.2.3", true},
      {"  1.2.3\n", true},
      {"1.2.3-dev+20250301093000.a1b2c3d4", true},
      {"1.2.3-rc+20250301093000.a1b2c3d4", true},
      {"1.2.3-anything", true},  // only the start is anchored
      {"latest-and-greatest", true},
      {"v1.2.3", false},
      {"1.2", false},
      {"", false},
      {"Latest", false},
      {"x1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_version(c.text), c.expected) << c.text;
}

TEST(IsStableVersion, ReleaseAndPostOnly) {
  // Wider than is_version in form, since v2.0 and two numbers are accepted, but narrower in kind.
  // A local part such as +local does not matter, while a dev part makes even a post release
  // unstable. "latest" is a version there and not a stable one here.
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"1.2.3", true},         {"1.2.3.post1", true},
      {"v2.0", true},          {"1.0+local", true},
      {"1.2.3-rc+20250301093000.a1b2c3d4", false},
      {"1.2.3-dev+20250301093000.a1b2c3d4", false},
      {"1.2.3a1", false},      {"1.0.post1.dev2", false},
      {"latest", false},       {"not a version", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stable_version(c.text), c.expected) << c.text;
}

TEST(TargetVersion, PicksWithinBounds) {
  // The last item is not the greatest on purpose: 1.5.0 as a result of an open or unmet
  // requirement shows that the last item is the fallback, not the highest version.
  const std::vector<std::string> versions{"1.0.0", "2.0.0", "1.5.0"};
  struct Case {
    nlohmann::ordered_json requirement;
    std::string expected;
  } cases[] = {
      {{{"from_version", "1.1"}}, "2.0.0"},
      {{{"to_version", "1.9"}}, "1.5.0"},
      {nlohmann::ordered_json::object(), "1.5.0"},
      {{{"from_version", "3.0"}}, "1.5.0"},
      {{{"from_version", "1.0"}, {"to_version", "1.5"}}, "1.5.0"},
      {{{"from_version", "1.0.0"}, {"to_version", "1.0.0"}}, "1.0.0"},
      {{{"from_version", "not a version"}}, "1.5.0"},
      {{{"to_version", 1.9}}, "1.5.0"},
  };
  // The requirement is printed on a mismatch, because several cases expect the same 1.5.0.
  for (const auto& c : cases) EXPECT_EQ(get_target_version(versions, c.requirement), c.expected) << c.requirement;

  EXPECT_EQ(get_target_version({}, {{"from_version", "1"}}), "");
  // A dev version sorts below its release, so 1.0.1-dev fits under the bound 1.0.1, and it is
  // still greater than v1.0.
  EXPECT_EQ(get_target_version({"v1.0", "junk", "1.0.1-dev+20250301093000.a1b2c3d4"}, {{"to_version", "1.0.1"}}),
            "1.0.1-dev+20250301093000.a1b2c3d4");
  // Text that is no version is passed over, although "junk" is the last item, and the match is
  // returned as it was written, with its "v".
  EXPECT_EQ(get_target_version({"v1.0", "junk"}, {{"from_version", "0.1"}}), "v1.0");
}

}  // namespace
}  // namespace zelvorn::build

namespace zelvorn::build {
namespace {

// Commits made in one second (a scripted history, a rebase): the walk goes
// from each commit to its parent, so the nearest tag is the parent's.
TEST(ProjectVersion, NearestTagFollowsParentageWhenTimesAreEqual) {
  GitProject project;
  const std::string second = "2025-03-01T09:30:00+00:00";
  project.commit("one", second);
  project.tag("1.10.0");
  project.commit("two", second);
  project.tag("v2.0.0");
  project.commit("three", second);
  // Git's own answer confirms that the history has the intended shape; if it does not, the test
  // stops here.
  ASSERT_EQ(project.git("describe --tags --abbrev=0"), "v2.0.0");
  // The error proves which tag was found: 1.10.0 would have given a valid 1.10.1.
  EXPECT_EQ(error_of<InvalidValue>([&] { get_project_version(project.path()); }),
            "Invalid format for tag v2.0.0, expected major.minor.patch version format");

  // A longer chain in one second, with a side branch merged back.
  GitProject merged;
  merged.commit("base", second);
  merged.tag("1.0.0");
  merged.git("checkout -q -b side");
  merged.commit("side", second);
  merged.git("checkout -q main");
  merged.commit("main one", second);
  merged.tag("1.4.0");
  // The merge needs the committer date as well, or it would carry the current time and the commits
  // would no longer all be of one second. --no-ff makes sure that there is a merge commit.
  merged.git("merge -q --no-ff -m merge side", "GIT_COMMITTER_DATE=" + std::string(second));
  std::string head = merged.commit("after merge", second);
  ASSERT_EQ(merged.git("describe --tags --abbrev=0"), "1.4.0");
  EXPECT_EQ(get_project_version(merged.path()), "1.4.1-rc+20250301093000." + head.substr(0, 8));
}

// A shallow clone (the usual CI checkout) holds the history from HEAD down to
// its boundary; the walk stops there.
TEST(ProjectVersion, ShallowClonesWalkTheHistoryTheyHave) {
  GitProject origin;
  std::string head;
  // Eight commits on eight days, with 1.0.0 on the first and 1.2.0 on the fourth.
  for (int i = 1; i <= 8; ++i) {
    head = origin.commit("c" + std::to_string(i), "2025-03-0" + std::to_string(i) + "T09:30:00+00:00");
    if (i == 1) origin.tag("1.0.0");
    if (i == 4) origin.tag("1.2.0");
  }
  const std::string stamp = "20250308093000." + head.substr(0, 8);
  struct Case {
    int depth;
    // Depth 3 holds commits 8 to 6 and no tag, so the start version applies. Depth 5 reaches down
    // to commit 4 and finds 1.2.0.
    std::string expected;
  } cases[] = {{1, "0.0.1-rc+" + stamp}, {3, "0.0.1-rc+" + stamp}, {5, "1.2.1-rc+" + stamp}, {8, "1.2.1-rc+" + stamp}};
  for (const auto& c : cases) {
    ScratchDir dir;
    buildtest::sh("git clone -q --depth " + std::to_string(c.depth) + " " +
                  buildtest::shell_quote("file://" + origin.path()) + " " + buildtest::shell_quote(dir / "clone"));
    EXPECT_EQ(get_project_version(dir / "clone"), c.expected) << "--depth " << c.depth;
  }
}

}  // namespace
}  // namespace zelvorn::build
