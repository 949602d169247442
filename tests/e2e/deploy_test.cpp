// Push, the repo commands and deploy through the built executable: the
// sandbox plays the platform (its refresh really reads the repository over
// HTTP), a real nginx plays the repository server.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "build/build_support.hpp"
#include "support/net.hpp"
#include "support/nginx.hpp"
#include "sandbox_cli.hpp"

using zelvorn::e2e::contains;
using zelvorn::e2e::json;
using zelvorn::e2e::PROJECT;
using zelvorn::e2e::SandboxCli;
using zelvorn::e2e::Session;
namespace buildtest = zelvorn::buildtest;
namespace fs = std::filesystem;

namespace {

// These paths end in a slash because they serve in three ways: as the collection handed to
// server.list, as the text count() looks for in a request path, and as a prefix to which a uuid is
// appended directly, as in REPOSITORIES + uuid + "/actions/refresh/invoke".
constexpr const char* REPOSITORIES = "/v1/repo/repositories/";
constexpr const char* REPO_ELEMENTS = "/v1/repo/elements/";
constexpr const char* EM_ELEMENTS = "/v1/em/elements/";

// A build output written by hand: each element with a manifest and an
// artifact, the version inventories and the repository inventory.
void write_output(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& elements) {
  // The same inventory object goes into the version's own directory and into this repository-wide
  // one, keyed by name and then version, so the two agree. An empty element list still writes a
  // valid repository inventory with an empty "elements" object.
  json repository{{"elements", json::object()}};
  for (const auto& [name, version] : elements) {
    const std::string base = dir + "/zelvorn-elements/" + name + "/" + version;
    // The manifest depends on name and version alone, so writing the same pair again gives
    // identical bytes. LocalModeInstallsTheNextElementOfTheSameOutput relies on that when it
    // rewrites its output with one more element.
    buildtest::write_file(base + "/manifests/" + name + ".yaml", "name: " + name + "\nversion: " + version + "\n");
    buildtest::write_file(base + "/artifacts/notes.txt", "artifact of " + name + " " + version + "\n");
    json inventory{{"name", name},         {"version", version},
                   {"index", json::object()}, {"images", json::array()},
                   {"manifests", {name + ".yaml"}}, {"configs", json::array()},
                   {"templates", json::array()},    {"artifacts", {"notes.txt"}}};
    buildtest::write_file(base + "/inventory.json", inventory.dump(2));
    repository["elements"][name][version] = inventory;
  }
  buildtest::write_file(dir + "/zelvorn-elements/inventory.json", repository.dump(2));
}

// Fixture for deploy runs against the sandbox platform. A test writes a build output below `work`,
// runs the command with deploy() or session(), then looks at the platform's side through
// installed() and count(). Sandbox state and recorded requests carry over between the runs of one
// test, so later steps build on earlier ones.
class Deploy : public SandboxCli {
 protected:
  // The base class sets up first, since the lines below change its `cli`. The empty settings("")
  // gives a test that asks for nothing else the realm `lab` as its current one.
  void SetUp() override {
    SandboxCli::SetUp();
    cli.env["ZELVORN_POLL_INTERVAL"] = "0.01";
    settings("");
  }
  // Settings with a local realm on loopback (current) plus `extra` lines.
  void settings(const std::string& extra) {
    // `extra` lands right after the `remote` realm, so its indentation decides where it belongs:
    // text starting with two spaces adds another realm, as "  loose:" does, while text at column
    // zero, such as "repositories:", opens a new top-level section. Realms must therefore come
    // before any such section.
    cli.write_settings("current-realm: lab\nrealms:\n  lab:\n    local: true\n    meta:\n      cidr: 127.0.0.0/8\n"
                       "  remote:\n    local: false\n" +
                       extra);
  }
  std::string out_dir() const { return work.path() + "/output"; }
  // Runs against the current realm unless `extra` names one with -r. The result is handed back
  // unchecked because many callers expect a failure.
  zelvorn::testing::Result deploy(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"deploy", "-e", out_dir(), "-p", PROJECT};
    args.insert(args.end(), extra.begin(), extra.end());
    return zelvorn(args);
  }
  // An entry without a name compares as the empty string and is passed over instead of throwing.
  // The result may be empty; callers that need an entry use at(0), which throws and so fails the
  // test rather than reading past the end.
  std::vector<json> installed(const std::string& name) const {
    std::vector<json> out;
    for (auto& e : server.list(EM_ELEMENTS)) {
      if (e.value("name", "") == name) out.push_back(e);
    }
    return out;
  }
  // Matches part of the path among the requests recorded since the last clear_requests(). The
  // leading slash in "/actions/install/invoke" matters: without it, "install/invoke" would also
  // match the uninstall calls.
  int count(const std::string& method, const std::string& path_part) const {
    int n = 0;
    for (auto& r : calls(method)) n += contains(r.path, path_part) ? 1 : 0;
    return n;
  }

  buildtest::ScratchDir work;
};

// Four runs on one sandbox, each starting from what the last one left: nothing installed, then
// 1.2.0 installed, then 1.3.0 installed for both the refused and the forced run.
TEST_F(Deploy, LocalModeInstallsThenUpgradesThenForceReinstalls) {
  write_output(out_dir(), {{"app", "1.2.0"}});
  auto r = deploy();
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Element app (1.2.0) was deployed successfully")) << r.out;
  auto repos = server.list(REPOSITORIES);
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0]["name"], "zelvorn-dev-repo");
  EXPECT_EQ(repos[0]["sync_mode"], "copy");
  EXPECT_EQ(repos[0]["priority"], 4096);
  const std::string url = repos[0]["driver_spec"]["url"];
  EXPECT_TRUE(url.rfind("http://127.", 0) == 0 && contains(url, "/zelvorn-elements/")) << url;
  auto apps = installed("app");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["status"], "ACTIVE");
  EXPECT_EQ(count("POST", "/actions/install/invoke"), 1);
  // The local server is gone with the command.
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  EXPECT_FALSE(zelvorn::testing::port_accepts(port));

  // A new version upgrades the installed element, in the same repository.
  fs::remove_all(out_dir());
  // The old output is removed first because write_output only adds and overwrites files; otherwise
  // the 1.2.0 directory would stay beside 1.3.0.
  write_output(out_dir(), {{"app", "1.3.0"}});
  r = deploy();
  ASSERT_OK(r);
  EXPECT_EQ(server.list(REPOSITORIES).size(), 1u);
  EXPECT_EQ(count("POST", "/actions/upgrade/invoke"), 1);
  EXPECT_EQ(installed("app").at(0)["version"], "1.3.0");
  EXPECT_EQ(last_body()["target"].is_string(), true);

  // The same version again: refused, then replaced with --force.
  r = deploy();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err + r.out, "Element 'app' (1.3.0) already exists in repository. Use --force to reinstall."));
  // The earlier runs already recorded an install. Forgetting them here lets the counts below speak
  // for the forced run alone; without this the install count would be 2.
  server.clear_requests();
  r = deploy({"--force"});
  ASSERT_OK(r);
  // A forced reinstall uninstalls the element, deletes its catalog entry, refreshes the repository
  // to bring the entry back, and installs again, once each. The counts prove the number of calls,
  // not their order.
  EXPECT_EQ(count("POST", "/actions/uninstall/invoke"), 1);
  EXPECT_EQ(count("DELETE", REPO_ELEMENTS), 1);
  EXPECT_EQ(count("POST", "/actions/refresh/invoke"), 1);
  EXPECT_EQ(count("POST", "/actions/install/invoke"), 1);
  EXPECT_EQ(installed("app").at(0)["status"], "ACTIVE");
}

// The first deploy of a build output synchronises all its elements; the
// next element of the same output is installed from what is there. A
// version whose manifest differs from the build's is still refused.
TEST_F(Deploy, LocalModeInstallsTheNextElementOfTheSameOutput) {
  write_output(out_dir(), {{"app", "1.0.0"}, {"web", "1.0.0"}});
  auto r = deploy({"--element", "app"});
  ASSERT_OK(r);
  ASSERT_EQ(server.list(REPO_ELEMENTS).size(), 2u);  // both synchronised
  r = deploy({"--element", "web"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Element web (1.0.0) was deployed successfully")) << r.out << r.err;
  EXPECT_EQ(installed("web").at(0)["status"], "ACTIVE");
  // Still two entries: the second deploy used the one already in the catalog and added no
  // duplicate.
  EXPECT_EQ(server.list(REPO_ELEMENTS).size(), 2u);

  // Installed already: that is what --force is for.
  r = deploy({"--element", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err + r.out, "Element 'web' (1.0.0) already exists in repository. Use --force to reinstall."))
      << r.out << r.err;

  // Rebuilt at the same version with another manifest: not the same build.
  fs::remove_all(out_dir());
  // app and web come out with the same manifests as before and api is new, so this deploy must
  // succeed even though the repository already holds two of the three elements.
  write_output(out_dir(), {{"app", "1.0.0"}, {"web", "1.0.0"}, {"api", "2.0.0"}});
  r = deploy({"--element", "api"});
  ASSERT_OK(r);
  // Only the manifest file changes; both inventories still describe app 1.0.0 as before. The
  // difference can thus be noticed only from the manifest's contents.
  buildtest::write_file(out_dir() + "/zelvorn-elements/app/1.0.0/manifests/app.yaml",
                        "name: app\nversion: 1.0.0\nresources: {}\n");
  server.clear_requests();
  // Takes app back to the state web was in when it was installed above: in the catalog as
  // AVAILABLE, but not installed. The changed manifest is then the one thing left that can cause
  // the refusal.
  for (auto& e : server.list(EM_ELEMENTS))
    if (e.value("name", "") == "app") server.remove(EM_ELEMENTS, e["uuid"]);
  for (auto& e : server.list(REPO_ELEMENTS))
    if (e.value("name", "") == "app") server.update(REPO_ELEMENTS, e["uuid"], {{"status", "AVAILABLE"}});
  r = deploy({"--element", "app"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err + r.out, "Element 'app' (1.0.0) already exists in repository. Use --force to reinstall."))
      << r.out << r.err;
  EXPECT_EQ(count("POST", "/actions/install/invoke"), 0);
}

TEST_F(Deploy, PushModeThroughNginx) {
  // Writes need the password but reads do not, so the platform can refresh from this server
  // without credentials. PushModeReportsARefreshThatFailed covers the case where reads need them
  // too.
  const zelvorn::testing::NginxOptions webdav{
      .autoindex = true, .dav = true, .write_auth = std::make_pair(std::string("pusher"), std::string("s3cret-pa55"))};
  if (!zelvorn::testing::Nginx::available(webdav)) GTEST_SKIP() << "nginx or openssl is not installed";
  zelvorn::testing::Nginx nginx(webdav);
  settings("repositories:\n  shop:\n    driver: nginx\n    url: " + nginx.url() + "/" +
           "\n    auth: [pusher, s3cret-pa55]\n  disk:\n    driver: fs\n    path: " + work.path() + "/disk\n");
  write_output(out_dir(), {{"flappy-shop", "2.0.0"}});
  auto r = deploy({"-t", "shop", "-r", "remote"});
  ASSERT_OK(r);
  EXPECT_TRUE(fs::exists(nginx.root() + "/zelvorn-elements/flappy-shop/2.0.0/inventory.json"));
  auto repos = server.list(REPOSITORIES);
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0]["name"], "shop");
  EXPECT_EQ(repos[0]["sync_mode"], "lazy");
  // The platform is given the address of the elements directory, with the slash at the end of the
  // configured url not doubled. The pushing user's name and password are not passed on to it.
  EXPECT_EQ(repos[0]["driver_spec"], (json{{"kind", "nginx"}, {"url", nginx.url() + "/zelvorn-elements/"}}));
  // The element flaps between ACTIVE and IN_PROGRESS before it settles: ten
  // ACTIVE answers in a row are awaited.
  EXPECT_GE(count("GET", EM_ELEMENTS), 22);
  EXPECT_EQ(installed("flappy-shop").at(0)["status"], "ACTIVE");

  // `push` on its own: already there is not a failure.
  r = zelvorn({"push", "-t", "shop", "-e", out_dir(), work.path()});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Element flappy-shop version 2.0.0 already exists.")) << r.out;
  // The same repository again, this time described wholly on the command line instead of by its
  // name in the settings. `auth` is given as the text of a JSON array, and -f lets the push go
  // ahead although the version is there.
  r = zelvorn({"repo", "push", "-d", "nginx", "--driver-params", "url=" + nginx.url() + "/", "--driver-params",
               "auth=[\"pusher\",\"s3cret-pa55\"]", "-e", out_dir(), "-f", work.path()});
  ASSERT_OK(r);

  // A file-system target is pushed, then refused for deploy.
  r = deploy({"-t", "disk"});
  EXPECT_EQ(r.status, 1);
  // The files are there although the run failed: the push is done before the target is found unfit
  // for deploy.
  EXPECT_TRUE(fs::exists(work.path() + "/disk/zelvorn-elements/flappy-shop/2.0.0/inventory.json"));
  EXPECT_TRUE(contains(r.err + r.out, "Push target 'disk' isn't network-reachable (" + work.path() +
                                          "/disk/zelvorn-elements/). `zelvorn deploy` push mode requires"))
      << r.err << r.out;

  // A wrong password: a clear error and nothing written.
  settings("repositories:\n  shop:\n    driver: nginx\n    url: " + nginx.url() + "/\n    auth: [pusher, wrong]\n");
  // A new element name gives the last check its meaning. flappy-shop is already on the server from
  // the pushes above, while a directory `other` could come only from this run.
  fs::remove_all(out_dir());
  write_output(out_dir(), {{"other", "1.0.0"}});
  r = deploy({"-t", "shop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out + r.err, "refused the credentials (HTTP 401)")) << r.out << r.err;
  EXPECT_FALSE(fs::exists(nginx.root() + "/zelvorn-elements/other"));
}

// A repository the platform cannot read (WebDAV behind basic
// authentication for reads too: the pushing user has the password, the
// platform has none) fails the refresh; deploy says so at once, with the
// repository's status, instead of waiting out its timeout.
TEST_F(Deploy, PushModeReportsARefreshThatFailed) {
  const zelvorn::testing::NginxOptions webdav{.autoindex = true,
                                              .dav = true,
                                              .write_auth = std::make_pair(std::string("pusher"), std::string("pa55")),
                                              .auth_reads = true};
  if (!zelvorn::testing::Nginx::available(webdav)) GTEST_SKIP() << "nginx or openssl is not installed";
  zelvorn::testing::Nginx nginx(webdav);
  settings("repositories:\n  private:\n    driver: nginx\n    url: " + nginx.url() + "/\n    auth: [pusher, pa55]\n");
  write_output(out_dir(), {{"app", "1.0.0"}});
  // The long timeout separates the two ways to fail: a run that ignored the repository's status
  // would wait for up to 300 seconds and then report "Timed out", which is ruled out below.
  auto r = deploy({"-t", "private", "-r", "remote", "--timeout", "300"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(fs::exists(nginx.root() + "/zelvorn-elements/app/1.0.0/inventory.json"));  // pushed
  EXPECT_TRUE(contains(r.out + r.err, "Repository 'private' failed to sync (status ERROR): ")) << r.out << r.err;
  EXPECT_TRUE(contains(r.out + r.err, "HTTP 401")) << r.out << r.err;
  EXPECT_FALSE(contains(r.out + r.err, "Timed out")) << r.out << r.err;
  EXPECT_FALSE(contains(r.out + r.err, "✓ Waiting for app (1.0.0) to sync")) << r.out << r.err;
  EXPECT_TRUE(installed("app").empty());
}

TEST_F(Deploy, FailuresAndTheirMessages) {
  write_output(out_dir(), {{"app", "1.0.0"}, {"broken-app", "1.0.0"}});
  settings(
      "  loose:\n    local: true\n  hostbits:\n    local: true\n    meta:\n      cidr: 10.20.0.1/22\n"
      "repositories:\n  nodriver: {url: 'http://127.0.0.1:9/'}\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The realm names in the message are sorted, not in file order, which is lab, remote, loose,
  // hostbits. Most cases name an element because the output holds two, and deploy would otherwise
  // ask which one.
  const std::vector<Case> cases{
      {{"deploy", "-e", work.path() + "/none"},
       "No build output found at '" + work.path() + "/none'. Run `zelvorn build` first."},
      {{"deploy", "-e", out_dir(), "-r", "nowhere"},
       "Realm 'nowhere' not found in configuration. Available: hostbits, lab, loose, remote"},
      {{"deploy", "-e", out_dir(), "--element", "web"},
       "Element 'web' not found in build inventory. Available: app, broken-app"},
      {{"deploy", "-e", out_dir(), "--element", "app", "-r", "remote"},
       "No repository specified and not a local realm. Cannot deploy without a repository."},
      {{"deploy", "-e", out_dir(), "--element", "app", "-r", "hostbits"},
       "No repository specified and not a local realm. Cannot deploy without a repository."},
      {{"deploy", "-e", out_dir(), "--element", "app", "-r", "loose"},
       "Unable to determine a local IP address reachable from the realm. Ensure the current realm has a valid "
       "'meta.cidr' set and this machine has an interface in that network."},
      {{"deploy", "-e", out_dir(), "--element", "app", "-t", "missing"}, "Repository missing not found in settings"},
      {{"deploy", "-e", out_dir(), "--element", "app", "-t", "nodriver"}, "Driver not specified for repository nodriver"},
      {{"deploy", "-e", out_dir(), "--element", "broken-app"}, "Element 'broken-app' failed to install (status ERROR)"},
  };
  for (const auto& c : cases) {
    auto r = zelvorn(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_TRUE(contains(r.out + r.err, c.message)) << c.message << "\n" << r.out << r.err;
  }

  // A repository that never syncs (a fresh one: the one above already
  // holds app 1.0.0).
  server.set_action_handler(REPOSITORIES, "refresh", [](zelvorn::sandbox::Server&, zelvorn::sandbox::ActionCall&) {
    // Takes the place of the sandbox's own refresh: it answers with a default reply and changes
    // nothing, so app does not reach the catalog and the wait runs into its one-second timeout.
    return zelvorn::sandbox::Reply{};
  });
  auto r = zelvorn({"deploy", "-e", out_dir(), "--element", "app", "--timeout", "1", "--dev-repo-name", "never-syncs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out + r.err, "Timed out waiting for element 'app' (1.0.0) to become {'AVAILABLE'} in the "
                                      "repository catalog. Check `zelvorn repo show "))
      << r.out << r.err;
}

// A wait that times out is no step done: no check mark for it, on a
// terminal or off one; the steps that did succeed keep theirs.
TEST_F(Deploy, ATimedOutStepHasNoCheckMark) {
  write_output(out_dir(), {{"app", "1.0.0"}});
  // Something must be installed first, or --force would have nothing to uninstall. Both runs below
  // meet this same element, since neither gets past the uninstall.
  ASSERT_OK(deploy());
  // The platform takes the uninstall and never finishes it.
  server.set_action_handler(REPO_ELEMENTS, "uninstall", [](zelvorn::sandbox::Server&, zelvorn::sandbox::ActionCall&) {
    return zelvorn::sandbox::Reply{};
  });
  for (bool tty : {false, true}) {
    SCOPED_TRACE(tty ? "terminal" : "pipe");
    zelvorn::testing::RunOptions options;
    options.tty = tty;
    // The arguments are spelled out because the deploy() helper takes no run options, and the
    // terminal setting is needed here.
    auto r = zelvorn({"deploy", "-e", out_dir(), "-p", PROJECT, "--force", "--timeout", "0.3"}, options);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, "Timed out waiting for element 'app' (1.0.0)")) << r.out << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "✓ Cleaning up")) << r.out << r.err;
    // Stricter than the line before: the cleanup comes ahead of every step that could finish, so
    // no check mark at all may appear.
    EXPECT_FALSE(contains(r.out + r.err, "✓")) << r.out << r.err;
  }
}

TEST_F(Deploy, SeveralElementsAskWhichOne) {
  // Written with web first to show that the menu sorts the names itself. The cursor starts on app,
  // so one press of the down key reaches web.
  write_output(out_dir(), {{"web", "1.0.0"}, {"app", "1.0.0"}});
  auto asked = session({"deploy", "-e", out_dir(), "-p", PROJECT});
  ASSERT_TRUE(asked->expect("Select element to deploy")) << asked->output();
  // Waits until the last entry is drawn before sending keys, so that they reach a menu that is
  // ready for them.
  ASSERT_TRUE(asked->expect("web")) << asked->output();
  asked->send("\x1b[B");  // down to "web" (names sorted: app, web)
  asked->send("\r");
  EXPECT_EQ(asked->wait(30), 0) << asked->output();
  EXPECT_TRUE(contains(asked->output(), "web (1.0.0)\x1b[0m was deployed successfully")) << asked->output();
  EXPECT_FALSE(contains(asked->output(), "Element \x1b[32mapp")) << asked->output();

  auto cancelled = session({"deploy", "-e", out_dir(), "-p", PROJECT});
  ASSERT_TRUE(cancelled->expect("web")) << cancelled->output();
  cancelled->send("q");
  // Leaving the menu with q is a choice, not a failure, so the exit status is 0.
  EXPECT_EQ(cancelled->wait(10), 0) << cancelled->output();
  EXPECT_TRUE(contains(cancelled->output(), "No element selected, aborting")) << cancelled->output();
}

// A push to a file-system target that dies mid-copy (the file size limit
// kills it with SIGXFSZ) leaves no version behind: the next plain push
// writes it whole.
TEST_F(Deploy, AnInterruptedPushToAFileSystemTargetIsRepeated) {
  const std::string base = out_dir() + "/zelvorn-elements/disk-app/1.0.0";
  // Four MiB, well above the limit set below whether the shell counts `ulimit -f` in blocks of 512
  // bytes (512 KiB) or 1024 bytes (1 MiB). The copy is therefore cut off partway.
  std::string image(4 << 20, '\0');
  // A varied pattern instead of zeros, so that a hole or a misplaced block in the copy shows when
  // it is compared at the end. The first bytes are 0, 187 and 119.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2654435761u) >> 13);
  buildtest::write_file(base + "/images/disk.raw", image);
  // Put together by hand because write_output creates no images, and the test needs one large
  // file.
  json inventory{{"name", "disk-app"},      {"version", "1.0.0"},       {"index", json::object()},
                 {"images", {"disk.raw"}},  {"manifests", json::array()}, {"configs", json::array()},
                 {"templates", json::array()}, {"artifacts", json::array()}};
  buildtest::write_file(base + "/inventory.json", inventory.dump(2));
  buildtest::write_file(out_dir() + "/zelvorn-elements/inventory.json",
                        json{{"elements", {{"disk-app", {{"1.0.0", inventory}}}}}}.dump(2));
  // As `settings repo add disk -d fs -u file://…` writes it.
  ASSERT_OK(cli.run({"settings", "repo", "add", "disk", "-d", "fs", "-u", "file://" + work.path() + "/disk"}));
  const std::string pushed = work.path() + "/disk/zelvorn-elements/disk-app/1.0.0";

  // The argument after the script becomes $0 and the rest "$@", so the shell sets the limit and
  // then turns into the program itself. The limit does not touch the test process, and the signal
  // kills the program directly instead of a child of the shell. HOME points at the sandbox's home
  // so that the `disk` repository is found in its settings.
  auto killed = zelvorn::testing::run_program(
      {"/bin/sh", "-c", "ulimit -f 1024; exec \"$0\" \"$@\"", ZELVORN_EXE, "push", "-t", "disk", "-e", out_dir(),
       work.path()},
      {.env = {{"HOME", cli.home()}, {"ZELVORN_RELEASE_FEED_URL", "http://127.0.0.1:9/releases"}}});
  // Death by a signal is reported as 128 plus its number: 153 on x86 Linux, where SIGXFSZ is 25.
  ASSERT_EQ(killed.status, 128 + SIGXFSZ) << killed.out << killed.err;
  EXPECT_FALSE(fs::exists(pushed + "/images/disk.raw")) << "a part under the final name";
  EXPECT_FALSE(fs::exists(pushed + "/inventory.json"));

  auto r = zelvorn({"push", "-t", "disk", "-e", out_dir(), work.path()});
  ASSERT_OK(r);
  EXPECT_FALSE(contains(r.out, "already exists")) << r.out;
  EXPECT_EQ(buildtest::read_file(pushed + "/images/disk.raw"), image);
  EXPECT_TRUE(fs::exists(pushed + "/inventory.json"));
  // The full listing shows that the killed push left no partial file under another name. It is
  // sorted because directory iteration has no fixed order; the `images` directory counts as an
  // entry.
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(pushed)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"disk.raw", "images", "inventory.json"}));
  // Now it is there; a plain path in `url` names the same repository.
  ASSERT_OK(cli.run({"settings", "repo", "add", "disk", "-d", "fs", "-u", work.path() + "/disk"}));
  r = zelvorn({"push", "-t", "disk", "-e", out_dir(), work.path()});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Element disk-app version 1.0.0 already exists.")) << r.out;
}

// Ctrl-C while deploy waits ends the run as an abort and takes the local
// file server down with it.
TEST_F(Deploy, InterruptDuringTheWaitAborts) {
  write_output(out_dir(), {{"app", "1.0.0"}});
  // A refresh that does nothing keeps deploy waiting, so that the interrupt is sure to arrive
  // during the wait.
  server.set_action_handler(REPOSITORIES, "refresh", [](zelvorn::sandbox::Server&, zelvorn::sandbox::ActionCall&) {
    return zelvorn::sandbox::Reply{};
  });
  auto run = session({"deploy", "-e", out_dir(), "-p", PROJECT});
  // By the time this text shows, the repository is registered and its url points at the local file
  // server, which the checks at the end need.
  ASSERT_TRUE(run->expect("to sync...")) << run->output();
  // The byte of Ctrl-C, which the terminal turns into SIGINT for the program.
  run->send("\x03");
  EXPECT_EQ(run->wait(10), 1) << run->output();
  EXPECT_TRUE(contains(run->output(), "Aborted!")) << run->output();
  // The repository entry outlives the aborted run; its url is how the test learns which port the
  // file server had.
  auto repos = server.list(REPOSITORIES);
  ASSERT_EQ(repos.size(), 1u);
  const std::string url = repos[0]["driver_spec"]["url"];
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  EXPECT_FALSE(zelvorn::testing::port_accepts(port));
}

using RepoCommands = SandboxCli;

// One long scenario: the repository `main` created first is updated, listed, refreshed and
// uploaded to, and its uuid is reused to check paths and to attach elements.
TEST_F(RepoCommands, AddUpdateListRefreshUploadAndElements) {
  auto r = zelvorn({"repo", "add", "-p", PROJECT, "-n", "main", "--repo-url", "http://127.0.0.1:9/zelvorn-elements/",
                    "--repo-user", "u", "--repo-password", "pw"});
  ASSERT_OK(r);
  json body = last_body();
  EXPECT_EQ(body["driver_spec"], (json{{"kind", "nginx"}, {"url", "http://127.0.0.1:9/zelvorn-elements/"},
                                        {"username", "u"}, {"password", "pw"}}));
  // These three were not given on the command line, so they are the defaults of `repo add`.
  EXPECT_EQ(body["priority"], 2048);
  EXPECT_EQ(body["refresh_rate"], 3600);
  EXPECT_EQ(body["sync_mode"], "lazy");
  // The uuid is already part of the request, so the client chooses it and the test needs no look
  // at the platform's answer.
  const std::string uuid = body["uuid"];

  ASSERT_OK(zelvorn({"repo", "update", "main", "--repo-user", "v", "--priority", "7"}));
  // An update sends just the changed fields. --repo-user without --repo-url adds no driver_spec to
  // the request.
  EXPECT_EQ(last_body("PUT"), (json{{"priority", 7}}));
  ASSERT_OK(zelvorn({"repo", "u", uuid, "--repo-url", "http://127.0.0.1:9/other/", "--status", "disabled"}));
  // With a url the driver_spec is sent again, its kind filled in, and the lower-case status is
  // turned into the platform's upper-case form. The uuid is accepted in place of the name.
  EXPECT_EQ(last_body("PUT"), (json{{"status", "DISABLED"}, {"driver_spec", {{"kind", "nginx"}, {"url", "http://127.0.0.1:9/other/"}}}}));

  r = zelvorn({"repo", "list", "-o", "json"});
  ASSERT_OK(r);
  json listed = json::parse(r.out);
  ASSERT_EQ(listed.size(), 1u);
  std::vector<std::string> columns;
  // The keys are gathered as they come in the output, so the comparison checks the order of the
  // columns as well. It works because `json` here keeps the order of the text; sorted keys would
  // put "name" first.
  for (auto& [key, value] : listed[0].items()) columns.push_back(key);
  // JSON rows are keyed by the lower-cased column headers.
  EXPECT_EQ(columns, (std::vector<std::string>{"uuid", "project", "name", "priority", "refresh rate", "sync mode",
                                               "uri", "status"}));
  EXPECT_EQ(listed[0]["uri"], "http://127.0.0.1:9/other/");

  r = zelvorn({"repo", "refresh", "main"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Repository main was refreshed successfully"));
  // The command was given the name; the request carries the uuid it was resolved to.
  EXPECT_EQ(calls("POST").back().path, std::string(REPOSITORIES) + uuid + "/actions/refresh/invoke");

  buildtest::ScratchDir dir;
  buildtest::write_file(dir.path() + "/m.yaml", "name: tool\nversion: 1.0.0\ndescription: a tool\n");
  r = zelvorn({"repo", "upload", dir.path() + "/m.yaml", "-r", "main"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Element tool:1.0.0 was uploaded successfully to repository main")) << r.out;

  // An element refers to its repository by full path, while the listing shows the bare uuid.
  const std::string ref = std::string(REPOSITORIES) + uuid;
  for (auto [version, status] : std::vector<std::pair<std::string, std::string>>{
           {"1.10.0", "AVAILABLE"}, {"1.9.0", "AVAILABLE"}, {"1.2.4-dev+20250301093000.a1b2c3d4", "AVAILABLE"},
           {"1.2.5-dev+20250301093000.a1b2c3d4", "ACTIVE"}}) {
    // Placed straight into the sandbox, with 1.10.0 ahead of 1.9.0 so that the order shown below
    // cannot be the order of insertion.
    server.insert(REPO_ELEMENTS, {{"name", "app"}, {"version", version}, {"repository", ref}, {"status", status}});
  }
  r = zelvorn({"repo", "elements", "list", "-o", "json"});
  ASSERT_OK(r);
  std::vector<std::string> shown;
  for (auto& e : json::parse(r.out)) {
    shown.push_back(e["name"].get<std::string>() + " " + e["version"].get<std::string>());
    EXPECT_EQ(e["repository"], uuid);
  }
  // Versions are ordered by number: 1.9.0 comes before 1.10.0, which sorting as text would
  // reverse. Of the two development versions the ACTIVE one is shown and the merely AVAILABLE
  // 1.2.4 is left out.
  EXPECT_EQ(shown, (std::vector<std::string>{"app 1.2.5-dev+20250301093000.a1b2c3d4", "app 1.9.0", "app 1.10.0",
                                             "tool 1.0.0"}));
  r = zelvorn({"repo", "e", "l", "--dev", "-o", "json"});
  ASSERT_OK(r);
  // With --dev the hidden version appears too: four of app and one of tool.
  EXPECT_EQ(json::parse(r.out).size(), 5u);
}

}  // namespace

namespace {

// `push` and `repo push` must both show the defaults of their two flags.
TEST(PushHelp, ShowsTheFlagDefaults) {
  zelvorn::testing::Cli cli;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"push", "--help"}, {"repo", "push", "--help"}}) {
    auto r = cli.run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::size_t defaults = 0;
    // The search resumes one character past the start of each match, so each occurrence is counted
    // once and the loop ends when find returns npos.
    for (auto at = r.out.find("default: false"); at != std::string::npos; at = r.out.find("default: false", at + 1))
      ++defaults;
    EXPECT_EQ(defaults, 2u) << r.out;
  }
}

}  // namespace
