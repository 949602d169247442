// The element manager's element commands (`ee`, `em ee`) and manifests,
// through the built executable and the sandbox; ssh and the editors are
// fakes on PATH, selections run on a pseudo-terminal.
#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>

#include <filesystem>

#include "fake_tools.hpp"
#include "sandbox_cli.hpp"

using zelvorn::e2e::contains;
using zelvorn::e2e::json;
using zelvorn::e2e::PROJECT;
using zelvorn::e2e::SandboxCli;

namespace {

// The collection paths end in a slash, so a record's path is the constant plus a UUID. References
// between records, such as an element's repository or manifest, are stored in that form. The
// constants are plain char pointers, so one side of a + must be a std::string.
constexpr const char* REPOS = "/v1/repo/repositories/";
constexpr const char* REPO_ELEMENTS = "/v1/repo/elements/";
constexpr const char* EM_ELEMENTS = "/v1/em/elements/";
constexpr const char* NODES = "/v1/compute/nodes/";
constexpr const char* SSH_KEYS = "/v1/secret/ssh_keys/";
// Fixed UUIDs let a test name a repository without looking it up first. SetUp stores both records
// before the test body runs.
constexpr const char* REPO_A = "0a000000-0000-4000-8000-00000000000a";
constexpr const char* REPO_B = "0b000000-0000-4000-8000-00000000000b";
// A development build: in semantic versioning the part after the hyphen makes it a pre-release of
// 1.1.0. It ranks above 1.0.0, yet install passes it over unless -v names it.
constexpr const char* DEV = "1.1.0-dev+20250301093000.a1b2c3d4";

// GoogleTest builds a new fixture object for each test and calls SetUp on it, so a test starts
// with the two repositories below and adds the elements it needs.
class Elements : public SandboxCli {
 protected:
  // The base SetUp comes first, before cli and server are used here. The two intervals are set low
  // so that commands which wait for a status poll again quickly and the tests stay short.
  void SetUp() override {
    SandboxCli::SetUp();
    cli.env["ZELVORN_SSH_KEY_INTERVAL"] = "0.05";
    cli.env["ZELVORN_POLL_INTERVAL"] = "0.05";
    // The larger number wins: an element in repository a (10) is taken before one in b (5),
    // whatever their versions. Several tests rest on this order, so changing either number changes
    // which element they expect.
    server.create(REPOS, {{"uuid", REPO_A}, {"name", "a"}, {"priority", 10}});
    server.create(REPOS, {{"uuid", REPO_B}, {"name", "b"}, {"priority", 5}});
  }
  // A repository element of `repo`; returns its UUID.
  std::string repo_element(const std::string& name, const std::string& version, const char* repo,
                           const std::string& status = "AVAILABLE") {
    // The repository is stored as a path, not a bare UUID. The status decides what the commands
    // see: ACTIVE and IN_PROGRESS elements count as installed, AVAILABLE ones are candidates for
    // install and update. The json value converts to std::string on return.
    return server.insert(REPO_ELEMENTS, {{"name", name},
                                         {"version", version},
                                         {"repository", std::string(REPOS) + repo},
                                         {"status", status}})["uuid"];
  }
  // Paths of the actions invoked, "<uuid>/<action>".
  std::vector<std::string> actions() const {
    // The result keeps the order of the recorded requests and holds the UUID without its
    // collection, so an action on a manifest looks the same here as one on an element. An empty
    // result means that no action was posted.
    std::vector<std::string> out;
    for (auto& r : calls("POST")) {
      auto at = r.path.find("/actions/");
      // For "/v1/repo/elements/<uuid>/actions/install/invoke" with a 36 character UUID, at is 54.
      // The first part runs from the last slash before it, giving the UUID. The second skips the 9
      // characters of "/actions/" and drops the 7 of "/invoke": 77 - 54 - 9 - 7 = 7, "install".
      // The path must end in "/invoke" for this to hold.
      if (at != std::string::npos) out.push_back(r.path.substr(0, at).substr(r.path.rfind('/', at - 1) + 1) + "/" +
                                                 r.path.substr(at + 9, r.path.size() - at - 9 - 7));
    }
    return out;
  }
  // An installed element with one node resource at `ip`, installed from a
  // repository element with a manifest.
  std::string installed_with_node(const std::string& ip) {
    // The records form a chain: the installed element points to this repository element through
    // its manifest, and its resource list points to the node. Commands that edit the manifest work
    // on this end of the chain, those that need an address on the other.
    std::string from = server.insert(REPO_ELEMENTS, {{"name", "app"},
                                                    {"version", "1.0.0"},
                                                    {"status", "ACTIVE"},
                                                    {"manifest", {{"name", "app"}, {"version", "1.0.0"}}}})["uuid"];
    std::string uuid = server.create(EM_ELEMENTS, {{"name", "app"}, {"version", "1.0.0"},
                                                   {"manifest", std::string(REPO_ELEMENTS) + from}})["uuid"];
    // The address is stored in the node record alone. The resource entry below carries just the
    // node's UUID, name and kind, so a command has to follow the UUID to find the address.
    std::string node = server.create(NODES, {{"name", "web"}, {"project_id", PROJECT}, {"status", "ACTIVE"},
                                             {"default_network", {{"ipv4", ip}}}})["uuid"];
    server.create(std::string(EM_ELEMENTS) + uuid + "/resources/",
                  {{"uuid", node}, {"name", "web"}, {"kind", "em_core_compute_nodes"}});
    // This is the repository element's UUID, not the installed element's, because the edit action
    // is posted to the repository element. A test that needs the other one reads it from
    // EM_ELEMENTS.
    return from;
  }
};

TEST_F(Elements, InstallTakesRepositoryPriorityBeforeVersion) {
  std::string old = repo_element("web", "1.0.0", REPO_A);
  repo_element("web", "1.1.0", REPO_B);
  repo_element("web", DEV, REPO_A);
  auto r = zelvorn({"ee", "install", "web"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Element web (1.0.0) was installed successfully")) << r.out;
  // Comparing the whole list also proves that no second action was sent.
  EXPECT_EQ(actions(), std::vector<std::string>{old + "/install"});
}

// The manifest the sandbox records for an element it installed itself is
// shown like any other: same UUID as the installed element, its sections,
// its resources; upgrade moves it along, uninstall removes it.
TEST_F(Elements, ManifestOfAnInstalledElementIsShown) {
  json manifest = json::parse(R"({"name": "web", "resources": {"$core.compute.nodes": {"n1": {"cores": 1}}}})");
  // Inserted directly because repo_element takes no manifest. The manifest itself has no version,
  // so the version belongs to the element record around it.
  const std::string from = server.insert(REPO_ELEMENTS, {{"name", "web"},
                                                         {"version", "1.0.0"},
                                                         {"repository", std::string(REPOS) + REPO_A},
                                                         {"status", "AVAILABLE"},
                                                         {"manifest", manifest}})["uuid"];
  ASSERT_OK(zelvorn({"ee", "install", "web"}));
  auto installed = server.list(EM_ELEMENTS);
  ASSERT_EQ(installed.size(), 1u);
  auto manifests = server.list("/v1/em/manifests/");
  // Stops the test here if the count is wrong, since the next line indexes the first entry. The
  // same check after the update shows that the old manifest was replaced and not joined by a
  // second one.
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0]["uuid"], installed[0]["uuid"]);
  auto r = zelvorn({"em", "m", "show", "web"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Resources json:\n{\n    \"$core.compute.nodes\"")) << r.out;
  EXPECT_TRUE(contains(r.out, "Resources:\n")) << r.out;

  // This element is stored without a manifest of its own, yet the recorded manifest must still
  // move to 1.1.0 and remain readable by show.
  const std::string next = repo_element("web", "1.1.0", REPO_A);
  ASSERT_OK(zelvorn({"ee", "update", "web", "-y"}));
  manifests = server.list("/v1/em/manifests/");
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0]["version"], "1.1.0");
  ASSERT_OK(zelvorn({"em", "m", "show", "web"}));
  // After the upgrade the target is the installed element, so its UUID is the one to uninstall,
  // not that of the 1.0.0 element.
  ASSERT_OK(zelvorn({"ee", "uninstall", next, "-y"}));
  EXPECT_TRUE(server.list("/v1/em/manifests/").empty());
  (void)from;
}

TEST_F(Elements, InstallTakesStableVersionsUnlessOneIsNamed) {
  std::string dev = repo_element("web", DEV, REPO_A);
  // The single letters reach the same install command as the long spelling used further down. With
  // the development version as the sole candidate, the command must refuse and not fall back to
  // it.
  auto r = zelvorn({"e", "e", "i", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "No stable versions found for element 'web'. Use --version to install a development version."))
      << r.out << r.err;
  r = zelvorn({"em", "elements", "install", "web", "-v", DEV});
  ASSERT_OK(r);
  // One entry after two commands: the refused install posted nothing.
  EXPECT_EQ(actions(), std::vector<std::string>{dev + "/install"});
}

TEST_F(Elements, BadInput) {
  // web has one installed element and no other version, so an update finds no candidate. db has
  // two that count as installed, ACTIVE and IN_PROGRESS, so its name alone is ambiguous.
  repo_element("web", "1.0.0", REPO_A, "ACTIVE");
  repo_element("db", "1.0.0", REPO_A, "ACTIVE");
  repo_element("db", "1.1.0", REPO_B, "IN_PROGRESS");
  // An installed element with neither a manifest reference nor resources, which makes ips, edit
  // and ssh each stop at their own message.
  server.create(EM_ELEMENTS, {{"name", "bare"}, {"version", "1.0.0"}});
  // Each case needs at least three arguments, because the failure text below reads args[1] and
  // args[2]. The last case passes a UUID that no record has: it is looked up as a UUID and gives
  // the server's 404, not the message for an unknown name.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"ee", "install", "nothing"}, "No elements found with name 'nothing'"},
      {{"ee", "install", "web", "-v", "9.9.9"}, "No elements found with name 'web' and version '9.9.9'"},
      {{"ee", "update", "nothing", "-y"},
       "No installed element found with name 'nothing'. Use install command to install the element first."},
      {{"ee", "update", "db", "-y"},
       "Multiple installed elements found with name 'db'. Please specify the UUID of the element to update."},
      {{"ee", "update", "web", "-y"}, "No elements found with name 'web'"},  // only the installed one exists
      {{"ee", "uninstall", "db", "-y"}, "Multiple installed elements found with name 'db'."},
      {{"ee", "ips", "bare"}, "No nodes found for element bare"},
      {{"ee", "edit", "bare"}, "Element bare has no manifest reference"},
      {{"ee", "ssh", "bare", "-y"}, "No nodes and sets found for element bare"},
      {{"ee", "show", "ghost"}, "entity (/v1/em/elements/) with name ghost not found"},
      {{"ee", "install", "cccccccc-0000-4000-8000-000000000000"}, "[404]"},
  };
  for (const auto& c : cases) {
    auto r = zelvorn(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1] << " " << c.args[2];
    // Both streams are searched together, so a case does not depend on which of them carries the
    // message.
    EXPECT_TRUE(contains(r.out + r.err, c.message)) << c.message << "\n" << r.out << r.err;
  }
  // Checked once after the loop: none of the failing commands may have posted an action before it
  // stopped.
  EXPECT_TRUE(actions().empty());
}

TEST_F(Elements, UpdateNeverTakesTheInstalledElement) {
  // The installed element has the higher version but lies in the repository with the lower
  // priority. Update leaves it out of the candidates, and 1.5.0 is what remains, so an update can
  // also move to a lower version.
  std::string current = repo_element("web", "2.0.0", REPO_B, "ACTIVE");
  std::string target = repo_element("web", "1.5.0", REPO_A);
  server.create(EM_ELEMENTS, {{"name", "web"}, {"version", "2.0.0"}, {"manifest", std::string(REPO_ELEMENTS) + current}});
  auto r = zelvorn({"ee", "u", "web", "-y"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Element web (2.0.0 -> 1.5.0) was updated successfully")) << r.out;
  // The upgrade is posted to the element being replaced, and the new one travels in the body as
  // its target. Swapping the two would upgrade the wrong record.
  EXPECT_EQ(actions(), std::vector<std::string>{current + "/upgrade"});
  EXPECT_EQ(last_body()["target"], target);

  // Answering no sends nothing.
  r = zelvorn({"ee", "update", current}, {.input = "n\n"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.err, "Update web (2.0.0 -> 1.5.0)? [Y/n]")) << r.err;
  // The one action is the upgrade from the first command. Declining is no error, so the status is
  // 0.
  EXPECT_EQ(actions().size(), 1u);
}

TEST_F(Elements, InstallAndUpdateFromAManifestFile) {
  zelvorn::testing::TempDir dir;
  zelvorn::testing::write_file(dir.file("app.yaml"), "name: app\nversion: 1.0.0\n");
  // These options are passed with each run that uploads a file, because both commands then wait
  // for the uploaded element to become AVAILABLE.
  zelvorn::testing::RunOptions fast{.env = {{"ZELVORN_POLL_INTERVAL", "0.05"}}};
  auto r = zelvorn({"ee", "install", dir.file("app.yaml"), "-p", PROJECT}, fast);
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Waiting for app (1.0.0) to become AVAILABLE...")) << r.out;
  EXPECT_TRUE(contains(r.out, "Element app (1.0.0) was installed successfully"));
  // A default json is null, so it still is null after the loop if no repository has that name, and
  // the assertion below stops before any field is read.
  json upload_repo;
  for (auto& repo : server.list(REPOS))
    if (repo["name"] == "zelvorn-upload-repo") upload_repo = repo;
  ASSERT_FALSE(upload_repo.is_null());
  // The parentheses are needed: the preprocessor splits macro arguments at commas inside braces,
  // but not at those inside parentheses.
  EXPECT_EQ(upload_repo["driver_spec"], (json{{"kind", "database"}}));
  // Far above the 10 and 5 of the fixture's repositories, so an uploaded element is preferred to
  // one of the same name in either of them.
  EXPECT_EQ(upload_repo["priority"], 4096);
  EXPECT_EQ(upload_repo["sync_mode"], "copy");
  EXPECT_EQ(upload_repo["project_id"], PROJECT);
  ASSERT_EQ(server.list(EM_ELEMENTS).size(), 1u);

  // The same file now carries a new version. Update reads name and version from it, uploads the
  // element and moves the installed one from 1.0.0 to 1.1.0.
  zelvorn::testing::write_file(dir.file("app.yaml"), "name: app\nversion: 1.1.0\n");
  r = zelvorn({"ee", "update", dir.file("app.yaml"), "-y"}, fast);
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Element app (1.0.0 -> 1.1.0) was updated successfully")) << r.out << r.err;
  EXPECT_EQ(server.list(EM_ELEMENTS)[0]["version"], "1.1.0");
}

TEST_F(Elements, UninstallAsksFirst) {
  std::string current = repo_element("web", "2.0.0", REPO_B, "ACTIVE");
  auto r = zelvorn({"ee", "delete", "web"}, {.input = "n\n"});
  ASSERT_OK(r);
  EXPECT_TRUE(actions().empty());
  // An empty line takes the default, shown by the capital in [Y/n], so here it confirms. In the
  // clear command the default is no and the same input declines.
  r = zelvorn({"ee", "d", "web"}, {.input = "\n"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.err, "Delete element web? [Y/n]"));
  EXPECT_TRUE(contains(r.out, "Element web was uninstalled successfully"));
  EXPECT_EQ(actions(), std::vector<std::string>{current + "/uninstall"});
}

TEST_F(Elements, ListShowAndIps) {
  std::string from = installed_with_node("10.0.0.7");
  auto r = zelvorn({"ee", "list", "-o", "json"});
  ASSERT_OK(r);
  auto rows = json::parse(r.out);
  ASSERT_EQ(rows.size(), 1u);
  // The stored manifest is a path, but the list shows just the UUID at its end.
  EXPECT_EQ(rows[0]["manifest"], from);
  EXPECT_EQ(rows[0]["version"], "1.0.0");

  r = zelvorn({"ee", "ips", "app"});
  ASSERT_OK(r);
  // With a single node the address stands alone, which suits use in scripts. Once there are two
  // nodes, as below, each line also carries the node's name.
  EXPECT_EQ(r.out, "10.0.0.7\n");

  std::string element = server.list(EM_ELEMENTS)[0]["uuid"];
  std::string node = server.create(NODES, {{"name", "db"}, {"status", "ACTIVE"}, {"default_network", {{"ipv4", "10.0.0.8"}}}})["uuid"];
  server.create(std::string(EM_ELEMENTS) + element + "/resources/", {{"uuid", node}, {"name", "db"}, {"kind", "em_core_compute_nodes"}});
  server.create(std::string(EM_ELEMENTS) + element + "/imports/", {{"name", "dns"}, {"kind", "resource"}, {"link", "$core.dns"}});
  r = zelvorn({"ee", "ips", element});
  ASSERT_OK(r);
  EXPECT_EQ(r.out, "Name: web, IP: 10.0.0.7\nName: db, IP: 10.0.0.8\n");

  r = zelvorn({"ee", "g", "app"});
  ASSERT_OK(r);
  auto resources = r.out.find("Resources:"), imports = r.out.find("Imports:"), exports = r.out.find("Exports:");
  // Each position must be checked before the order is compared. A missing heading gives npos, the
  // largest size_t, so a lost "Exports:" would still pass the less-than test.
  ASSERT_NE(resources, std::string::npos) << r.out;
  ASSERT_NE(imports, std::string::npos);
  ASSERT_NE(exports, std::string::npos);
  EXPECT_LT(resources, imports);
  EXPECT_LT(imports, exports);
  // Cutting the output at the headings proves that the text stands in its own section and not
  // merely somewhere in the output.
  EXPECT_TRUE(contains(r.out.substr(resources, imports - resources), "em_core_compute_nodes"));
  EXPECT_TRUE(contains(r.out.substr(imports, exports - imports), "$core.dns"));
}

TEST_F(Elements, ClearUninstallsAllButTheBaseElementsInBoundedAttempts) {
  // core and ecosystem_realm are the base elements that clear leaves alone. old is AVAILABLE, so
  // it is not installed and is not counted either. That leaves sticky and web, the 2 elements of
  // the first attempt.
  repo_element("core", "1.0.0", REPO_A, "ACTIVE");
  repo_element("ecosystem_realm", "1.0.0", REPO_A, "ACTIVE");
  std::string sticky = repo_element("sticky", "1.0.0", REPO_A, "ACTIVE");
  std::string web = repo_element("web", "1.0.0", REPO_A, "IN_PROGRESS");
  repo_element("old", "1.0.0", REPO_A, "AVAILABLE");
  // Replaces the sandbox's own uninstall. Each call is accepted, but sticky keeps its ACTIVE
  // status, so the command must look at the elements again and not trust the reply.
  server.set_action_handler(REPO_ELEMENTS, "uninstall", [](zelvorn::sandbox::Server&, zelvorn::sandbox::ActionCall& call) {
    if (call.record && (*call.record)["name"] != "sticky") (*call.record)["status"] = "AVAILABLE";
    return zelvorn::sandbox::Reply{};
  });
  // An empty line means no here, because the prompt shows [y/N]. Nothing is removed and the status
  // is 0.
  auto r = zelvorn({"ee", "clear"}, {.input = "\n"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.err, "Do you want to uninstall all non-base elements? [y/N]"));
  EXPECT_TRUE(actions().empty());

  r = zelvorn({"ee", "clear", "-y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "Uninstall attempt 1/3: 2 element(s) remaining")) << r.out;
  EXPECT_TRUE(contains(r.out, "  Uninstalling element web (1.0.0)"));
  EXPECT_TRUE(contains(r.out, "Uninstall attempt 2/3: 1 element(s) remaining"));
  EXPECT_TRUE(contains(r.out, "Uninstall attempt 3/3: 1 element(s) remaining"));
  EXPECT_TRUE(contains(r.err, "Failed to uninstall all elements. Remaining: sticky")) << r.err;
  // Attempt 1 posts for sticky and web, attempts 2 and 3 for sticky alone, which makes four
  // actions. After the third the command gives up with status 1 and names what is left.
  EXPECT_EQ(actions(), (std::vector<std::string>{sticky + "/uninstall", web + "/uninstall", sticky + "/uninstall",
                                                 sticky + "/uninstall"}));

  server.update(REPO_ELEMENTS, sticky, {{"name", "sticky2"}});
  // This handler takes the place of the first and releases whatever it is called for, so the next
  // clear succeeds.
  server.set_action_handler(REPO_ELEMENTS, "uninstall", [](zelvorn::sandbox::Server&, zelvorn::sandbox::ActionCall& call) {
    (*call.record)["status"] = "AVAILABLE";
    return zelvorn::sandbox::Reply{};
  });
  r = zelvorn({"ee", "clear", "--y"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "All non-base elements were successfully uninstalled"));
}

TEST_F(Elements, EditSendsWhatTheEditorLeftAndRemovesTheFile) {
  zelvorn::e2e::FakeTools tools;
  std::string from = installed_with_node("10.0.0.7");
  // Without -e the editor is nano, found through the PATH that points to the fakes.
  auto r = zelvorn({"ee", "edit", "app"}, {.env = {{"PATH", tools.path()}}});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Element app was successfully edited"));
  // The fake records its arguments one to a line, so the first line is the temporary file. The
  // name has to come from here, because the file is already gone when the command returns.
  auto args = tools.args("nano");
  ASSERT_TRUE(contains(args, ".yaml\n")) << args;
  std::string file = args.substr(0, args.find('\n'));
  EXPECT_FALSE(std::filesystem::exists(file)) << file;
  EXPECT_EQ(actions(), std::vector<std::string>{from + "/edit"});
  // The edited_by key is added by the fake editor. Finding it in the body proves that the text was
  // read back after the edit and not sent from the copy made before it.
  EXPECT_EQ(last_body(), (json{{"manifest", {{"name", "app"}, {"version", "1.0.0"}, {"edited_by", "nano"}}}}));

  // An editor that fails changes nothing.
  zelvorn::testing::write_file(tools.dir() + "/vim", "#!/bin/sh\nexit 3\n");
  // The editor's exit status 3 becomes status 1 of the command, and the action count stays at the
  // one from the successful edit above.
  r = zelvorn({"ee", "edit", "app", "-e", "VIM"}, {.env = {{"PATH", tools.path()}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(actions().size(), 1u);
}

// Text the editor leaves that is no manifest is not lost: the editor opens
// again with the error as a comment at the top; quitting it unchanged keeps
// the text in a file under ~/.zelvorn.
TEST_F(Elements, EditReopensOnInvalidYamlAndKeepsTheText) {
  zelvorn::e2e::FakeTools tools;
  // The empty for loop leaves the last argument, the file, in f. Each run raises the number in
  // count and copies the file as it was opened to seen<n>.yaml. MODE and the number then select
  // the edit: fix1 and keep1 write an unclosed bracket, fix2 writes a valid manifest, and keep2
  // matches no case, so the file stays as it is.
  zelvorn::testing::write_file(tools.dir() + "/nano",
                               "#!/bin/sh\nfor f in \"$@\"; do :; done\nD=" + tools.dir() +
                                   "\nn=$(cat \"$D/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$D/count\"\n"
                                   "cp \"$f\" \"$D/seen$n.yaml\"\n"
                                   "case \"$MODE$n\" in\n"
                                   "  fix1|keep1) printf 'name: app\\nversion: [1.0.0\\n' > \"$f\";;\n"
                                   "  fix2) printf 'name: app\\nversion: 1.0.1\\n' > \"$f\";;\n"
                                   "esac\n");
  ::chmod((tools.dir() + "/nano").c_str(), 0755);
  std::string from = installed_with_node("10.0.0.7");

  // Run 1 leaves broken YAML, the command reopens the file, and run 2 writes version 1.0.1. A
  // single edit is sent, with the repaired text.
  auto r = zelvorn({"ee", "edit", "app"}, {.env = {{"PATH", tools.path()}, {"MODE", "fix"}}});
  ASSERT_OK(r);
  const std::string reopened = zelvorn::testing::read_file(tools.dir() + "/seen2.yaml");
  // rfind with position 0 can match only at the start, so this tests that the comment is the very
  // first text in the file.
  EXPECT_EQ(reopened.rfind("# The manifest below could not be read", 0), 0u) << reopened;
  EXPECT_TRUE(contains(reopened, "name: app\nversion: [1.0.0\n")) << reopened;
  EXPECT_EQ(last_body(), (json{{"manifest", {{"name", "app"}, {"version", "1.0.1"}}}}));
  EXPECT_EQ(actions(), std::vector<std::string>{from + "/edit"});

  // Restarts the script's numbering. With the old count of 2 the next run would be number 3, and
  // "keep3" would leave the valid manifest untouched.
  std::filesystem::remove(tools.dir() + "/count");
  r = zelvorn({"ee", "edit", "app"}, {.env = {{"PATH", tools.path()}, {"MODE", "keep"}}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Error: ")) << r.out << r.err;
  EXPECT_FALSE(contains(r.out + r.err, "unexpected failure"));
  EXPECT_EQ(actions().size(), 1u);
  std::vector<std::string> kept;
  // The rest of the saved file's name is not known to the test, so the directory is searched by
  // prefix. The count of one checked below also shows that the first, repaired edit left no such
  // file.
  for (const auto& entry : std::filesystem::directory_iterator(cli.home() + "/.zelvorn"))
    if (entry.path().filename().string().rfind("edit-app-", 0) == 0) kept.push_back(entry.path().string());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(contains(r.out, kept[0])) << r.out;
  // The saved text is just what the editor left in run 1, without the error comment that was put
  // on top for the reopening.
  EXPECT_EQ(zelvorn::testing::read_file(kept[0]), "name: app\nversion: [1.0.0\n");
  struct stat st {};
  ASSERT_EQ(::stat(kept[0].c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An editor that keeps leaving the same text that does not parse is opened
// three more times, then the command stops and keeps the text.
TEST_F(Elements, EditGivesUpAfterThreeReopeningsOnTheSameError) {
  zelvorn::e2e::FakeTools tools;
  // Each run adds a line to runs and writes the broken text afresh. That removes the error
  // comment, so the file does differ from what was opened, and the command stops because of its
  // limit and not because the text was left unchanged.
  zelvorn::testing::write_file(tools.dir() + "/nano",
                               "#!/bin/sh\nfor f in \"$@\"; do :; done\nD=" + tools.dir() +
                                   "\necho x >> \"$D/runs\"\nprintf 'name: app\\nversion: [1.0.0\\n' > \"$f\"\n");
  ::chmod((tools.dir() + "/nano").c_str(), 0755);
  installed_with_node("10.0.0.7");
  auto r = zelvorn({"ee", "edit", "app"}, {.env = {{"PATH", tools.path()}}, .timeout_seconds = 30});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(zelvorn::testing::read_file(tools.dir() + "/runs"), "x\nx\nx\nx\n");  // the first run and three reopenings
  EXPECT_TRUE(contains(r.out, "Your text was saved to")) << r.out;
  EXPECT_TRUE(actions().empty());
}

// A stop signal during the editor stops the editor with the command: no
// edit is sent, the temporary file is removed, the status is the signal's.
TEST_F(Elements, EditStoppedBySignalStopsTheEditorAndSendsNothing) {
  // TERM and HUP follow the shell's rule of 128 plus the signal number: 128 + 15 = 143 and 128 + 1
  // = 129. INT is the exception and gives 1.
  struct Case {
    const char* name;
    int status;
  };
  installed_with_node("10.0.0.7");
  for (const auto& c : {Case{"INT", 1}, Case{"TERM", 143}, Case{"HUP", 129}}) {
    SCOPED_TRACE(c.name);
    // Made anew for each signal, so the editor file read below comes from this pass and not from
    // the one before.
    zelvorn::e2e::FakeTools tools;
    // The script notes its own process id and its file before it signals its parent, since it may
    // be stopped right after that. The parent must be the command itself for the signal to reach
    // it. The long sleep keeps the editor alive unless the command ends it.
    zelvorn::testing::write_file(tools.dir() + "/nano",
                                 "#!/bin/sh\nfor f in \"$@\"; do :; done\nD=" + tools.dir() +
                                     "\necho \"$$ $f\" > \"$D/editor\"\nkill -" + c.name + " $PPID\nsleep 600\n");
    ::chmod((tools.dir() + "/nano").c_str(), 0755);
    // The limit of 30 seconds is far below the script's sleep of 600, so a command that merely
    // waited for the editor would fail the test.
    auto r = zelvorn({"ee", "edit", "app"}, {.env = {{"PATH", tools.path()}}, .timeout_seconds = 30});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Aborted!")) << r.err;
    EXPECT_FALSE(contains(r.out, "successfully edited"));
    std::istringstream editor(zelvorn::testing::read_file(tools.dir() + "/editor"));
    pid_t pid = 0;
    std::string file;
    editor >> pid >> file;
    // pid stays 0 if the script never wrote its line, and the checks below would then say nothing
    // about the editor.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(zelvorn::testing::process_gone(pid)) << pid;  // waited for
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
    EXPECT_TRUE(actions().empty());
  }
}

// Key files that do not exist are usage errors, found before any request.
TEST_F(Elements, SshKeyFilesAreCheckedFirst) {
  for (const auto& option : {"-i", "-p"}) {
    SCOPED_TRACE(option);
    // Forgets earlier requests, those of the previous pass included, so that an empty list speaks
    // for this command alone. No element named app exists in this test, so a lookup made before
    // the file check would also show up here.
    server.clear_requests();
    auto r = zelvorn({"ee", "ssh", "app", option, "/nonexistent/key.pub"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "/nonexistent/key.pub")) << r.err;
    EXPECT_TRUE(calls().empty());
  }
}

TEST_F(Elements, DefineOpensTheEditorAtTheNewResource) {
  zelvorn::e2e::FakeTools tools;
  std::string from = installed_with_node("10.0.0.7");
  auto r = zelvorn({"ee", "define", "app", "-e", "vim", "--resource-type", "$core.compute.nodes", "--resource-name",
                    "worker"},
                   {.env = {{"PATH", tools.path()}}});
  ASSERT_OK(r);
  auto body = last_body();
  // The resource starts with these default values, which the user is meant to complete in the
  // editor. The fake editor leaves them as they are.
  json expected{{"name", "worker"}, {"description", ""}, {"cores", 2}, {"ram", 2048}, {"image", ""}};
  EXPECT_EQ(body["manifest"]["resources"]["$core.compute.nodes"]["worker"], expected) << body.dump();
  EXPECT_EQ(body["manifest"]["edited_by"], "vim");
  // Opened at the first line that names the resource.
  auto args = tools.args("vim");
  auto edited = tools.edited();
  // Counts lines from 1, as the editor does. line stays 0 until a match is found and so also ends
  // the loop at the first one. The last line may lack a newline: substr then simply stops at the
  // end of the text.
  int line = 0, number = 0;
  std::size_t start = 0;
  while (start < edited.size() && !line) {
    ++number;
    auto end = edited.find('\n', start);
    if (edited.substr(start, end - start).find("worker") != std::string::npos) line = number;
    start = end + 1;
  }
  // vim takes +N as the line at which to open the file.
  EXPECT_EQ(args.substr(0, args.find('\n')), "+" + std::to_string(line)) << args << edited;

  r = zelvorn({"ee", "define", "app", "--resource-type", "$core.nothing"}, {.env = {{"PATH", tools.path()}}});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Resource type $core.nothing not found"));
  // Stores the manifest that was just sent in the repository element, so that the next define
  // finds worker already there.
  server.update(REPO_ELEMENTS, from, {{"manifest", body["manifest"]}});
  r = zelvorn({"ee", "define", "app", "--resource-type", "$core.compute.nodes", "--resource-name", "worker"},
              {.env = {{"PATH", tools.path()}}});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Resource worker with type $core.compute.nodes already exists"));
  // Still the one edit from the first define: the unknown type and the existing name are both
  // reported with status 0 and without an edit.
  EXPECT_EQ(actions().size(), 1u);

  // A name of blanks, given or typed at the question, is no name: nothing is edited.
  for (const auto& [args, input] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--resource-name", "  "}, ""}, {{}, "   \n"}}) {
    // The first case gives two blanks through the option. The second leaves the option out, so the
    // name is asked for and the blanks are typed. Both must end in the same message.
    std::vector<std::string> argv{"ee", "define", "app", "--resource-type", "$core.compute.nodes"};
    argv.insert(argv.end(), args.begin(), args.end());
    r = zelvorn(argv, {.env = {{"PATH", tools.path()}}, .input = input});
    ASSERT_OK(r);
    EXPECT_TRUE(contains(r.out, "No resource name selected, aborting")) << r.out << r.err;
    EXPECT_EQ(actions().size(), 1u);
  }
}

TEST_F(Elements, SshRegistersAKeyAndConnectsOnlyToValidAddresses) {
  zelvorn::e2e::FakeTools tools;
  installed_with_node("10.0.0.7");
  auto r = zelvorn({"ee", "ssh", "app", "-y"}, {.env = {{"PATH", tools.path()}}});
  ASSERT_OK(r);
  auto keys = server.list(SSH_KEYS);
  ASSERT_EQ(keys.size(), 1u);
  std::string key_name = keys[0]["name"];
  // "_for_web" has 8 characters. The size is tested first because size() is unsigned and the
  // subtraction would wrap around for a shorter name. The part before the suffix is the file name
  // of the key pair in ~/.ssh.
  ASSERT_TRUE(key_name.size() > 8 && key_name.substr(key_name.size() - 8) == "_for_web") << key_name;
  std::string pair = key_name.substr(0, key_name.size() - 8);
  EXPECT_EQ(pair.rfind("id_ssh_", 0), 0u);
  EXPECT_EQ(keys[0]["user"], "ubuntu");
  EXPECT_EQ(keys[0]["project_id"], PROJECT);
  EXPECT_EQ(keys[0]["target"]["kind"], "node");
  EXPECT_EQ(keys[0]["status"], "ACTIVE");  // waited for
  std::string private_key = cli.home() + "/.ssh/" + pair;
  struct stat st {};
  ASSERT_EQ(::stat(private_key.c_str(), &st), 0);
  // ssh refuses a private key that others can read, so the mode must be exactly this.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(keys[0]["target_public_key"], zelvorn::testing::read_file(private_key + ".pub"));
  EXPECT_TRUE(contains(r.out, "Your private key is " + private_key)) << r.out;
  // The whole call is compared. The -- ends the options, so what follows can only be read as the
  // destination. The last line is the fake's mark for the end of one call.
  EXPECT_EQ(tools.args("ssh"), "-t\n-i\n" + private_key + "\n--\nubuntu@10.0.0.7\n--- call\n");

  // A given public key: its name, and the private key beside it.
  zelvorn::testing::write_file(cli.home() + "/mine.pub", "ssh-rsa AAAA mine\n");
  zelvorn::testing::write_file(cli.home() + "/mine", "private");
  r = zelvorn({"ee", "ssh", "app", "--user", "ops", "-i", cli.home() + "/mine.pub"},
              {.env = {{"PATH", tools.path()}}, .input = "\ny\n"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.err, "Do you want ssh to 10.0.0.7? [y/n]")) << r.err;
  keys = server.list(SSH_KEYS);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1]["name"], "mine_for_web");
  EXPECT_EQ(keys[1]["user"], "ops");
  // The file ends with a newline, but the registered key does not: it is trimmed before it is
  // sent.
  EXPECT_EQ(keys[1]["target_public_key"], "ssh-rsa AAAA mine");
  EXPECT_TRUE(contains(tools.args("ssh"), "-t\n-i\n" + cli.home() + "/mine\n--\nops@10.0.0.7\n"));
}

TEST_F(Elements, SshSkipsAddressesThatAreNoIpAndOffersAChoiceOfTargets) {
  zelvorn::e2e::FakeTools tools;
  std::string element = server.create(EM_ELEMENTS, {{"name", "pool"}, {"version", "1.0.0"}})["uuid"];
  // One address begins with a dash and would look like an option to ssh, one is null, and one is
  // valid. The first two must be skipped with a message, and the third must still be reached.
  std::string set = server.create("/v1/compute/sets/", {{"name", "pool"}, {"project_id", PROJECT}, {"status", "ACTIVE"},
                                                        {"nodes", {{"n1", {{"ipv4", "-oProxyCommand=touch x"}}},
                                                                   {"n0", {{"ipv4", nullptr}}},
                                                                   {"n2", {{"ipv4", "10.0.0.9"}}}}}})["uuid"];
  server.create(std::string(EM_ELEMENTS) + element + "/resources/",
                {{"uuid", set}, {"name", "pool"}, {"kind", "em_core_compute_sets"}});
  auto r = zelvorn({"ee", "ssh", "pool", "-y"}, {.env = {{"PATH", tools.path()}}});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Skipping -oProxyCommand=touch x: not an IP address")) << r.out;
  EXPECT_TRUE(contains(r.out, "Skipping an empty address: not an IP address")) << r.out;
  auto args = tools.args("ssh");
  EXPECT_FALSE(contains(args, "ProxyCommand")) << args;
  EXPECT_TRUE(contains(args, "--\nubuntu@10.0.0.9\n"));

  // Two targets: the choice on the terminal, cancelled with Escape.
  std::string node = server.create(NODES, {{"name", "web"}, {"status", "ACTIVE"}, {"default_network", {{"ipv4", "10.0.0.7"}}}})["uuid"];
  server.create(std::string(EM_ELEMENTS) + element + "/resources/",
                {{"uuid", node}, {"name", "web"}, {"kind", "em_core_compute_nodes"}});
  // The first part of the test already registered a key, so the count is taken before the session
  // and compared after it, not checked against zero.
  const auto keys = server.list(SSH_KEYS).size();
  auto s = session({"ee", "ssh", "pool", "-y"});
  ASSERT_TRUE(s->expect("Select target uuid for ssh")) << s->output();
  // Waiting until the UUID is on the screen makes sure that the choice is drawn before the key is
  // sent.
  ASSERT_TRUE(s->expect(set));
  s->send("\x1b");
  EXPECT_EQ(s->wait(), 0) << s->output();
  EXPECT_EQ(server.list(SSH_KEYS).size(), keys);
}

TEST_F(Elements, InstallWithoutAnArgumentOffersTheNames) {
  std::string web = repo_element("web", "1.0.0", REPO_A);
  repo_element("api", "1.0.0", REPO_A);
  // A second web in another repository. The choice lists names, so web should appear there once,
  // and the install afterwards prefers the one in repository a.
  repo_element("web", "0.9.0", REPO_B);
  auto s = session({"ee", "install"});
  ASSERT_TRUE(s->expect("Select element to install"));
  ASSERT_TRUE(s->expect("web"));
  s->send("q");
  EXPECT_EQ(s->wait(), 0);
  EXPECT_TRUE(contains(s->output(), "No element selected, aborting"));
  EXPECT_TRUE(actions().empty());

  s = session({"ee", "install"});
  ASSERT_TRUE(s->expect("web"));
  s->send("\x1b[B");  // down to "web" (names sorted: api, web)
  s->send("\r");
  EXPECT_EQ(s->wait(), 0) << s->output();
  EXPECT_TRUE(contains(s->output(), "was installed successfully")) << s->output();
  // Only the second session acted. The chosen name goes through the usual selection, which takes
  // 1.0.0 from repository a over 0.9.0 from b.
  EXPECT_EQ(actions(), std::vector<std::string>{web + "/install"});
}

TEST_F(Elements, ManifestsShowValidateAndUninstall) {
  const std::string manifest_uuid = "d0000000-0000-4000-8000-00000000000d";
  server.create("/v1/em/manifests/", {{"uuid", manifest_uuid},
                                      {"name", "app"},
                                      {"version", "1.2.0"},
                                      {"resources", {{"$core.compute.nodes", {{"web", {{"cores", 1}}}}}}},
                                      {"requirements", json::object()}});
  // The element has the same UUID as the manifest. That is what links the two, and through it show
  // finds the resources listed under the element.
  server.create(EM_ELEMENTS, {{"uuid", manifest_uuid}, {"name", "app"}});
  server.create(std::string(EM_ELEMENTS) + manifest_uuid + "/resources/",
                {{"name", "web"}, {"kind", "em_core_compute_nodes"}, {"full_hash", 42}, {"created_at", "2025-01-01"}});
  auto r = zelvorn({"em", "m", "show", "app"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Resources json:\n{\n    \"$core.compute.nodes\": {\n        \"web\": {")) << r.out;
  // requirements is present but empty, and an empty section is left out of the output altogether.
  EXPECT_FALSE(contains(r.out, "Requirements json:"));
  EXPECT_TRUE(contains(r.out, "Resources:\n"));
  EXPECT_TRUE(contains(r.out, "2025-01-01"));

  r = zelvorn({"em", "manifests", "uninstall", "app"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Manifest app (1.2.0) was uninstalled successfully"));
  // The full path is compared because actions() drops the collection, and here it matters that the
  // request went to the manifest and not to the element.
  EXPECT_EQ(calls("POST").back().path, std::string("/v1/em/manifests/") + manifest_uuid + "/actions/uninstall/invoke");

  // Validation needs no account: no endpoint, no credentials, no settings.
  zelvorn::testing::TempDir dir;
  zelvorn::testing::write_file(dir.file("app.yaml"), "name: app\nversion: 1.0.0\n");
  // Run through cli directly and not through the zelvorn helper that the other commands here use.
  auto v = cli.run({"em", "manifests", "validate", dir.file("app.yaml"), "-r", "http://127.0.0.1:9/"});
  ASSERT_OK(v);
  EXPECT_TRUE(contains(v.out, "Manifest app (1.0.0) validated successfully")) << v.out;
  // The name is a list where a string is expected. The message must give the path of the faulty
  // value, "$.name", so that it can be found in a larger file.
  zelvorn::testing::write_file(dir.file("bad.yaml"), "name: [1]\nversion: 1.0.0\n");
  v = cli.run({"em", "manifests", "validate", dir.file("bad.yaml"), "-r", "http://127.0.0.1:9/"});
  EXPECT_EQ(v.status, 1);
  EXPECT_TRUE(contains(v.out + v.err, "$.name")) << v.out << v.err;
  // An empty file, or one of comments only, is no manifest.
  for (const char* text : {"", "# nothing yet\n"}) {
    zelvorn::testing::write_file(dir.file("empty.yaml"), text);
    v = cli.run({"em", "manifests", "validate", dir.file("empty.yaml"), "-r", "http://127.0.0.1:9/"});
    EXPECT_EQ(v.status, 1) << v.out;
    EXPECT_TRUE(contains(v.out, "Error: Manifest file " + dir.file("empty.yaml") + " is empty")) << v.out << v.err;
    EXPECT_FALSE(contains(v.out, "validated successfully")) << v.out;
  }
  // A list is valid YAML and not empty, so it gets past both earlier checks and needs its own
  // message.
  zelvorn::testing::write_file(dir.file("list.yaml"), "- name: app\n");
  v = cli.run({"em", "manifests", "validate", dir.file("list.yaml"), "-r", "http://127.0.0.1:9/"});
  EXPECT_EQ(v.status, 1) << v.out;
  EXPECT_TRUE(contains(v.out, "Error: The manifest is not a mapping")) << v.out << v.err;
}

}  // namespace
