// The four dependency kinds with real files, a real git and nginx on loopback.
#include <gtest/gtest.h>

#include "build/dependencies.hpp"
#include "build/errors.hpp"
#include "build_support.hpp"
#include "support/repo_servers.hpp"
#include "fake_packer.hpp"
#include "support/range_server.hpp"

using namespace zelvorn::buildtest;
using namespace zelvorn::build;
using json = nlohmann::ordered_json;

namespace {

// Lists everything under root as sorted relative paths. The sort matters because directory
// iteration has no fixed order, and the trailing slash on directories lets an expected list tell
// an empty directory from a file.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    out.push_back(entry.path().lexically_relative(root).string() + (entry.is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// Parses one config entry and looks up its kind, giving null when no kind accepts it. Registering
// here as well lets each test run on its own or in any order. The default config_dir is just text
// for building paths, so tests that never fetch don't need it to exist.
std::shared_ptr<AbstractDependency> from(const std::string& entry, const std::string& config_dir = "/proj/zelvorn") {
  register_builtin_dependencies();
  return find_dependency(json::parse(entry), config_dir);
}

}  // namespace

TEST(Dependencies, KindsAreRecognisedInRegistryOrder) {
  register_builtin_dependencies();
  std::vector<std::string> names;
  for (const auto& kind : dependencies_store()) names.push_back(kind.name);
  // Compares the last four names, so kinds registered ahead of the built-in ones do not matter.
  // The store must hold at least four entries, or the iterator would point before the beginning.
  std::vector<std::string> builtin(names.end() - 4, names.end());
  EXPECT_EQ(builtin, (std::vector<std::string>{"LocalPathDependency", "LocalEnvPathDependency", "HttpDependency",
                                               "GitDependency"}));
  // A relative src is joined to config_dir: "data" under /proj/zelvorn becomes /proj/zelvorn/data.
  // These checks fetch nothing, so neither the paths nor the URLs have to exist.
  EXPECT_EQ(from(R"({"path": {"src": "data"}, "dst": "/srv/data"})")->str(), "Local path -> /proj/zelvorn/data");
  EXPECT_EQ(from(R"({"path": {"env": "APP_BUNDLE"}, "dst": "/b", "optional": true})")->str(),
            "Local path from env -> APP_BUNDLE");
  EXPECT_EQ(from(R"({"http": {"src": "http://127.0.0.1:1/t.tgz"}, "dst": "/t"})")->str(), "URL -> http://127.0.0.1:1/t.tgz");
  EXPECT_EQ(from(R"({"git": {"src": "/r/tool.git"}, "dst": "/s"})")->str(), "Git repo -> git clone /r/tool.git");
  EXPECT_EQ(from(R"({"git": {"src": "/r/tool", "branch": "stable"}, "dst": "/s"})")->str(),
            "Git repo -> git clone -b stable /r/tool");
  // Both sources: the local path kind is tried first.
  EXPECT_EQ(from(R"({"path": {"src": "a"}, "http": {"src": "http://x/y"}, "dst": "/d"})")->str(),
            "Local path -> /proj/zelvorn/a");
  // In turn: no dst, no source, an unknown kind, JSON that is not an object, and a path that is a
  // string instead of an object. Each must give null rather than throw.
  for (const char* rejected : {R"({"path": {"src": "a"}})", R"({"dst": "/d"})", R"({"svn": {"src": "x"}, "dst": "/d"})",
                               R"("text")", R"({"path": "a", "dst": "/d"})"})
    EXPECT_EQ(from(rejected), nullptr) << rejected;
  EXPECT_EQ(from(R"({"path": {"src": "data"}, "dst": "/d"})")->img_dest(), "/d");
  // Before a fetch there is no local copy to point at, so the path is empty.
  EXPECT_EQ(from(R"({"path": {"src": "data"}, "dst": "/d"})")->local_path(), std::nullopt);
}

TEST(Dependencies, LocalPathCopiesWithExclusions) {
  ScratchDir proj, deps;
  // Each file contains its own relative path, so reading a copy back shows which source it came
  // from.
  for (const char* file : {"data/build/out.o", "data/src/build/keep.c", "data/a.log", "data/sub/deep/b.log",
                           "data/.git/HEAD", "data/sub/.git/keep", "data/x.txt", "data/cache/y"})
    write_file(proj / (std::string("zelvorn/") + file), file);
  // A leading slash ties a pattern to the top of the copied tree: "/build" drops data/build but
  // keeps data/src/build. "*.log" matches at any depth, so b.log goes and its directory sub/deep
  // stays behind empty. ".git" drops the top one, while sub/.git is expected to survive.
  auto dep = from(R"({"path": {"src": "data"}, "dst": "/srv/data", "exclude": ["/build", "*.log", ".git", "/cache"]})",
                  proj / "zelvorn");
  dep->fetch(deps.path());
  EXPECT_EQ(dep->local_path(), deps / "data");
  EXPECT_EQ(tree(deps / "data"), (std::vector<std::string>{"src/", "src/build/", "src/build/keep.c", "sub/", "sub/.git/",
                                                           "sub/.git/keep", "sub/deep/", "x.txt"}));
  // A second fetch into the same directory does not overwrite it.
  EXPECT_THROW(dep->fetch(deps.path()), std::exception);
  // A single file is copied under its own name, replacing an older copy.
  write_file(deps / "x.txt", "old");
  auto file = from(R"({"path": {"src": "data/x.txt"}, "dst": "/x"})", proj / "zelvorn");
  file->fetch(deps.path());
  EXPECT_EQ(read_file(deps / "x.txt"), "data/x.txt");
  EXPECT_EQ(file->local_path(), deps / "x.txt");
}

TEST(Dependencies, EnvPathIsOptionalOrFailsAtFetchTime) {
  ScratchDir proj, deps;
  write_file(proj / "conf/bundle/inner.txt", "in");
  // Both objects are built once, before the variable is touched, and reused in the scopes below.
  // Their results differ from scope to scope because the variable is read during fetch.
  auto required = from(R"({"path": {"env": "ZV_TEST_BUNDLE"}, "dst": "/b"})", proj / "conf");
  auto optional = from(R"({"path": {"env": "ZV_TEST_BUNDLE"}, "dst": "/b", "optional": true})", proj / "conf");
  ASSERT_NE(required, nullptr);
  {
    ScopedEnv unset("ZV_TEST_BUNDLE", std::nullopt);
    optional->fetch(deps.path());
    // An empty path after a successful fetch is how an optional dependency reports that there is
    // nothing to copy.
    EXPECT_EQ(optional->local_path(), std::nullopt);
    try {
      required->fetch(deps.path());
      FAIL() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Environment variable ZV_TEST_BUNDLE not found");
    }
  }
  {
    // A variable that is set but empty counts as a failure too, rather than as a path to the
    // config directory.
    ScopedEnv empty("ZV_TEST_BUNDLE", "");
    EXPECT_THROW(required->fetch(deps.path()), std::exception);
  }
  {
    ScopedEnv set("ZV_TEST_BUNDLE", proj / "conf/bundle");
    required->fetch(deps.path());
    // The copy is named after the last component of the variable's value, here "bundle", not after
    // dst.
    EXPECT_EQ(required->local_path(), deps / "bundle");
    EXPECT_EQ(read_file(deps / "bundle/inner.txt"), "in");
  }
}

TEST(Dependencies, HttpStreamsToTheFileAndReportsErrors) {
  if (!zelvorn::repotest::NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  ScratchDir site, deps, home;
  ScopedEnv home_env("HOME", home.path());  // parts of downloads wait under ~/.cache
  std::string body(300000, 'x');
  write_file(site / "files/tool.tgz", body);
  zelvorn::repotest::open_for_reading(site.path());
  zelvorn::repotest::open_for_reading(site / "files");
  zelvorn::repotest::NginxServer server(site.path());
  // Unlike a copied directory, a downloaded file replaces what already has its name.
  write_file(deps / "tool.tgz", "stale");
  // The raw string is split around server.url(), which is known only at run time. The quotes that
  // open and close the JSON string sit inside the two literal pieces.
  auto dep = from(R"({"http": {"src": ")" + server.url() + R"(/files/tool.tgz"}, "dst": "/opt/tool.tgz"})");
  dep->fetch(deps.path());
  EXPECT_EQ(read_file(deps / "tool.tgz"), body);
  EXPECT_EQ(dep->local_path(), deps / "tool.tgz");

  auto missing = from(R"({"http": {"src": ")" + server.url() + R"(/files/none.tgz"}, "dst": "/x"})");
  EXPECT_THROW(missing->fetch(deps.path()), std::exception);
  // An error response must not be saved as if it were the requested file.
  EXPECT_FALSE(fs::exists(deps / "none.tgz"));
  // No server is started on this port, so the connection itself fails, unlike the case above where
  // nginx answers with an error.
  auto refused = from(R"({"http": {"src": "http://127.0.0.1:)" + std::to_string(zelvorn::repotest::free_port()) +
                      R"(/a.tgz"}, "dst": "/x"})");
  EXPECT_THROW(refused->fetch(deps.path()), std::exception);
  // A URL ending in a slash has no last component to name the file after, which is reported as a
  // configuration mistake.
  auto no_name = from(R"({"http": {"src": ")" + server.url() + R"(/files/"}, "dst": "/x"})");
  EXPECT_THROW(no_name->fetch(deps.path()), ConfigError);
}

// A download cut at half is a transport failure that names the bytes
// received and expected and leaves nothing under the final name; the next
// fetch asks for the rest only.
TEST(Dependencies, HttpCutDownloadFailsAndTheNextFetchResumes) {
  ScratchDir home, deps;
  ScopedEnv home_env("HOME", home.path());
  std::string body(1 << 20, '\0');
  // The pattern repeats every 253 bytes, which does not divide the cut point: 524288 % 253 is 72.
  // A resumed half that started again from byte 0 would therefore differ from the expected body.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 253);
  zelvorn::testing::RangeServer server({"", body, body.size() / 2});
  auto dep = from(R"({"http": {"src": ")" + server.url() + R"(/files/tool.bin"}, "dst": "/opt/tool.bin"})");
  try {
    dep->fetch(deps.path());
    ADD_FAILURE() << "no failure";
  } catch (const zelvorn::TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("ended after 524288 of 1048576 bytes ("), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("remaining to read"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(deps / "tool.bin"));
  // Parts of other downloads: one a week untouched goes, a recent one stays.
  const std::string parts = home.path() + "/.cache/zelvorn/downloads/";
  write_file(parts + "00000000000000000000000000000000.part", "old");
  write_file(parts + "11111111111111111111111111111111.part", "recent");
  // Set after writing, since writing the file would make it recent again. Eight days is 192 hours,
  // past the week of 168.
  fs::last_write_time(parts + "00000000000000000000000000000000.part",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  dep->fetch(deps.path());
  EXPECT_FALSE(fs::exists(parts + "00000000000000000000000000000000.part"));
  EXPECT_TRUE(fs::exists(parts + "11111111111111111111111111111111.part"));
  // A plain comparison keeps a mebibyte of binary data out of the failure message.
  EXPECT_TRUE(read_file(deps / "tool.bin") == body);
  // The first request has no range. Offsets count from 0, so after 524288 received bytes the first
  // missing one is 524288.
  EXPECT_EQ(server.ranges(), (std::vector<std::string>{"", "bytes=524288-"}));
  // Two halves of 524288 add up to 1048576, so no byte was sent twice.
  EXPECT_EQ(server.body_bytes_sent(), body.size());
}

// A link inside the copied tree stays a link; one that leaves it would
// point at nothing in the image and is refused, naming it, before anything
// is copied.
TEST(Dependencies, LocalPathLinksStayInsideTheTree) {
  ScratchDir proj, deps;
  write_file(proj / "data/x.txt", "x");
  write_file(proj / "data/sub/y.txt", "y");
  write_file(proj / "secret.txt", "s");
  fs::create_symlink("x.txt", proj / "data/to-x");
  // The target is resolved from the link's own directory: from data/sub, "../x.txt" is data/x.txt,
  // still inside the tree.
  fs::create_symlink("../x.txt", proj / "data/sub/up");
  fs::create_symlink("sub", proj / "data/to-sub");
  auto dep = from(R"({"path": {"src": "data"}, "dst": "/srv/data"})", proj.path());
  dep->fetch(deps / "ok");
  EXPECT_EQ(fs::read_symlink(deps / "ok/data/to-x"), "x.txt");
  EXPECT_EQ(fs::read_symlink(deps / "ok/data/sub/up"), "../x.txt");
  EXPECT_EQ(read_file(deps / "ok/data/to-sub/y.txt"), "y");

  struct Case {
    std::string link;
    std::string target;
  };
  // From data/sub, two steps up reach the project directory, outside data. The absolute link is
  // refused although its target lies inside the tree, because it would still name the original
  // location. The last case first passes through to-sub into data/sub, then climbs out the same
  // way.
  for (const Case& c : std::vector<Case>{{"sub/escape", "../../secret.txt"},
                                         {"absolute", proj / "data/x.txt"},
                                         {"system", "/etc/hostname"},
                                         {"via-link", "to-sub/../../secret.txt"}}) {
    SCOPED_TRACE(c.link);
    fs::create_symlink(c.target, proj / ("data/" + c.link));
    try {
      // Each case gets its own destination, so a refusal cannot come from a directory left by an
      // earlier fetch.
      dep->fetch(deps / c.link);
      ADD_FAILURE() << "copied";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(proj / ("data/" + c.link)), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(deps / (c.link + "/data")));
    // A link left here would make the next case fail for the wrong link.
    fs::remove(proj / ("data/" + c.link));
  }
  // Excluded links are not looked at.
  fs::create_symlink("/etc/hostname", proj / "data/skipped");
  auto excluding = from(R"({"path": {"src": "data"}, "dst": "/srv/data", "exclude": ["skipped"]})", proj.path());
  excluding->fetch(deps / "excluding");
  // symlink_status looks at the link itself. A plain exists would follow it and answer for
  // /etc/hostname instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(deps / "excluding/data/skipped")));
}

TEST(Dependencies, GitClonesBranchesWithRealGit) {
  GitProject origin;
  write_file(origin.path() + "/README", "main");
  origin.git("add README");
  origin.commit("first");
  origin.git("checkout -q -b stable");
  write_file(origin.path() + "/README", "stable");
  origin.git("commit -q -am stable");
  // Leaves main checked out, so a clone that names no branch gets the README saying "main".
  origin.git("checkout -q main");
  ScratchDir deps, links;
  // Gives the repository a name ending in ".git", to show that the clone directory drops the
  // suffix.
  fs::create_symlink(origin.path(), links / "tool.git");

  // The / binds tighter than +, so the path is joined before the JSON text is put together.
  auto plain = from(R"({"git": {"src": ")" + links / "tool.git" + R"("}, "dst": "/src"})");
  plain->fetch(deps / "a");
  EXPECT_EQ(plain->local_path(), deps / "a/tool");
  EXPECT_EQ(read_file(deps / "a/tool/README"), "main");

  auto branch = from(R"({"git": {"src": ")" + origin.path() + R"(", "branch": "stable"}, "dst": "/src"})");
  branch->fetch(deps / "b");
  std::string name = fs::path(origin.path()).filename().string();
  EXPECT_EQ(read_file(deps / ("b/" + name + "/README")), "stable");

  // ".../tool/.git" is the repository "tool", not ".git".
  auto dot_git = from(R"({"git": {"src": ")" + origin.path() + R"(/.git"}, "dst": "/src"})");
  dot_git->fetch(deps / "d");
  EXPECT_EQ(dot_git->local_path(), deps / ("d/" + name));
  EXPECT_EQ(read_file(deps / ("d/" + name + "/README")), "main");

  auto missing = from(R"({"git": {"src": ")" + origin.path() + R"(", "branch": "nope"}, "dst": "/src"})");
  // A fresh destination makes the unknown branch the cause of the failure, not an existing
  // directory.
  EXPECT_THROW(missing->fetch(deps / "c"), zelvorn::RunException);
  // Cloning onto an existing directory fails.
  EXPECT_THROW(plain->fetch(deps / "a"), zelvorn::RunException);
}
