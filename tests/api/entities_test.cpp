#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sandbox_fixture.hpp"

namespace zelvorn::api {
namespace {

using testing::SandboxTest;
using testing::ADMIN_PASSWORD;

namespace fs = std::filesystem;
using testing::TempDir;

const std::string USERS = "/v1/iam/users/";

class EntityOps : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    client.emplace(get_user_api_client(admin_auth()));
    client->me();  // authenticated before the counted calls
    bob = server.create(USERS, {{"username", "bob"}, {"name", "bob"}});
    // Must come after the login and the creation of bob; otherwise their requests would appear in
    // calls() and spoil the exact comparisons.
    server.clear_requests();
  }

  // Runs the call and compares the whole message of its CommandError. A missing error is recorded
  // without ending the test, while an exception of another type passes through and fails it.
  template <typename F>
  void expect_command_error(F&& call, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "no error, expected: " << message;
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }

  // Optional because the client can be built only after the base SetUp has run, not when the
  // fixture is constructed.
  std::optional<CollectionBaseClient> client;
  json bob;
};

TEST_F(EntityOps, ReferencesByUuidOrName) {
  std::string uuid = bob["uuid"];
  EXPECT_EQ(get_entity(*client, USERS, uuid)["name"], "bob");
  // A UUID goes straight into the path: one request and no search by name.
  EXPECT_EQ(calls(), std::vector<std::string>{"GET " + USERS + uuid});

  server.clear_requests();
  auto listed = get_entity(*client, USERS, "bob");  // one call: the listing
  EXPECT_EQ(listed["uuid"], uuid);
  EXPECT_EQ(calls(), std::vector<std::string>{"GET " + USERS});
  EXPECT_EQ(server.requests().at(0).query, "name=bob");
  EXPECT_EQ(get_entity_uuid(*client, USERS, "bob"), uuid);

  // 32 hexadecimal digits count as a UUID and are sent as typed
  std::string bare;
  // Dropping the four hyphens turns the 36 characters into 32 hexadecimal digits.
  for (char c : uuid)
    if (c != '-') bare += c;
  server.clear_requests();
  // Text that looks like a UUID is returned without asking the server, so this says nothing about
  // whether the entity exists. The get_entity call below finds that out and gets NotFound.
  EXPECT_EQ(get_entity_uuid(*client, USERS, bare), bare);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_THROW(get_entity(*client, USERS, bare), NotFound);
  EXPECT_EQ(server.requests().at(0).path, USERS + bare);

  // The user names differ but the names are equal. A lookup by name must then fail rather than
  // pick one of the two.
  server.insert(USERS, {{"username", "twin1"}, {"name", "twin"}});
  server.insert(USERS, {{"username", "twin2"}, {"name", "twin"}});
  expect_command_error([&] { get_entity(*client, USERS, "twin"); },
                       "Multiple entities (/v1/iam/users/) with name twin found");
  expect_command_error([&] { get_entity_uuid(*client, USERS, "nobody"); },
                       "entity (/v1/iam/users/) with name nobody not found");
}

TEST_F(EntityOps, ListUpdateDelete) {
  auto all = list_entities(*client, USERS);
  // The sandbox holds other users besides bob, so only a lower bound is checked.
  EXPECT_GE(all.size(), 2u);
  // The field list is part of the address and the name filter is added to it; the record comes
  // back with the name alone.
  auto only = list_entities(*client, add_fields_to_url(USERS, {"name"}), {{"name", "bob"}});
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0], json({{"name", "bob"}}));

  auto updated = update_entity(*client, USERS, "bob", {{"description", "builder"}});
  EXPECT_EQ(updated["description"], "builder");
  // Looks into the sandbox's own store, which shows that the change was saved and not merely
  // echoed in the answer.
  EXPECT_EQ(server.get(USERS, bob["uuid"])->at("description"), "builder");

  delete_entity(*client, USERS, "bob");
  EXPECT_FALSE(server.get(USERS, bob["uuid"]));
  // The name was resolved first: the DELETE itself carries the UUID.
  EXPECT_EQ(calls().back(), "DELETE " + USERS + bob["uuid"].get<std::string>());
}

TEST_F(EntityOps, ConflictOnCreateIsReadableAndMasked) {
  json body = {{"username", "bob"}, {"name", "bob"}, {"password", "Hunter2!"}, {"client_secret", "s"}};
  expect_command_error([&] { add_entity(*client, USERS, body); },
                       "Already exists: {'username': 'bob', 'name': 'bob', 'password': '*', 'client_secret': '*'}");
  // With false as the last argument the Conflict reaches the caller untranslated, so its type and
  // answer stay available.
  EXPECT_THROW(add_entity(*client, USERS, body, false), Conflict);
  auto created = add_entity(*client, USERS, {{"username", "eve"}, {"name", "eve"}});
  EXPECT_EQ(created["name"], "eve");
}

TEST_F(EntityOps, ActionsAndMissingResources) {
  std::string uuid = bob["uuid"];
  auto answer = action_entity(*client, USERS, "custom_thing", uuid);
  ASSERT_TRUE(answer);
  auto last = server.requests().back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.path, USERS + uuid + "/actions/custom_thing/invoke");
  EXPECT_EQ(json::parse(last.body), json::object());

  // A well-formed UUID that matches no record. It skips the lookup by name, so the error comes
  // from the action request itself.
  std::string missing = "00000000-0000-4000-8000-00000000dead";
  expect_command_error([&] { action_entity(*client, USERS, "custom_thing", missing); },
                       "UUID " + missing + " not found");
}

// ---- root-owned files -----------------------------------------------------------

// A fake "sudo" (and optionally a failing "install") first on PATH; TMPDIR
// points at a directory of its own.
class FakeSudo {
 public:
  explicit FakeSudo(bool failing_install = false) {
    // The script logs its arguments as one line and then becomes the command itself. "$@" keeps
    // each argument whole, so a path with a space is not split, although the log line, written
    // with $*, no longer shows the borders.
    write_tool("sudo", "#!/bin/sh\necho \"$*\" >> \"" + log_path() + "\"\nexec \"$@\"\n");
    if (failing_install) write_tool("install", "#!/bin/sh\necho 'install: refused' >&2\nexit 1\n");
    // The old PATH stays behind the new directory, so the shell tools and, unless replaced, the
    // real install are still found.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // An optional keeps "not set" apart from "set to empty", so the destructor can restore either
    // state.
    if (const char* t = std::getenv("TMPDIR")) old_tmp_ = t;
    ::setenv("PATH", (bin_.str() + ":" + old_path_).c_str(), 1);
    ::setenv("TMPDIR", tmp_.str().c_str(), 1);
  }
  // The body runs before the members are destroyed, so PATH and TMPDIR no longer name the two
  // directories when these are removed.
  ~FakeSudo() {
    ::setenv("PATH", old_path_.c_str(), 1);
    if (old_tmp_) ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  std::string log_path() const { return (bin_.path() / "sudo.log").string(); }
  std::string log() const { return testing::read_file(log_path()); }
  bool tmp_empty() const { return fs::is_empty(tmp_.path()); }

 private:
  void write_tool(const std::string& name, const std::string& script) {
    auto path = bin_.path() / name;
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms::owner_all);
  }
  TempDir bin_, tmp_;
  std::string old_path_;
  std::optional<std::string> old_tmp_;
};

// Masks out the file type, which stat returns in the same number: a regular file with 0100640
// gives 0640.
mode_t file_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(RootOwnedFile, InstallsThroughSudoWithArgumentLists) {
  // Must be created before FakeSudo. TempDir follows TMPDIR, so a later one would lie inside the
  // watched directory and tmp_empty() would be false.
  TempDir target;
  FakeSudo sudo;
  auto dest = target.path() / "etc dir" / "-key";
  write_root_owned_file("secret key\n", dest.string(), "640");
  EXPECT_EQ(testing::read_file(dest), "secret key\n");
  EXPECT_EQ(file_mode(dest), 0640u);
  auto log = sudo.log();
  // rfind with start 0 tests for a prefix, so mkdir has to be the first logged command; install
  // needs the directory to exist.
  EXPECT_EQ(log.rfind("mkdir -p -- " + (target.path() / "etc dir").string() + "\n", 0), 0u) << log;
  EXPECT_NE(log.find("install -m 640 -- "), std::string::npos) << log;
  EXPECT_TRUE(sudo.tmp_empty());
}

TEST(RootOwnedFile, TemporaryFileIsRemovedWhenInstallFails) {
  TempDir target;
  FakeSudo sudo(true);
  try {
    write_root_owned_file("x", (target.path() / "key").string());
    FAIL() << "no error";
  } catch (const RunException& e) {
    // No mode was passed, so the command shows the default, 600.
    EXPECT_NE(std::string(e.what()).find("Command failed: ['sudo', 'install', '-m', '600', '--'"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(sudo.tmp_empty());
  EXPECT_FALSE(fs::exists(target.path() / "key"));
}

TEST_F(EntityOps, RegisterAgentWritesItsKey) {
  TempDir target;
  FakeSudo sudo;
  std::string node = "5f0c2a8e-0000-4000-8000-000000000001";
  auto key_path = (target.path() / "agent" / "key").string();
  register_agent_and_write_key(*client, node, key_path, std::nullopt, {"exec"});
  auto agent = server.get(AGENT_COLLECTION, node);
  ASSERT_TRUE(agent);
  // The name ends in the first eight characters of the node's UUID, here 5f0c2a8e.
  EXPECT_EQ((*agent)["name"], "universal_agent_5f0c2a8e");
  EXPECT_EQ((*agent)["node"], node);
  EXPECT_EQ((*agent)["capabilities"], json({{"capabilities", {"exec"}}}));
  EXPECT_EQ((*agent)["facts"], json({{"facts", json::array()}}));
  auto key = testing::read_file(key_path);
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(file_mode(key_path), 0600u);

  // registered again: the conflict is ignored and a key is issued once more
  register_agent_and_write_key(*client, node, key_path);
  EXPECT_FALSE(testing::read_file(key_path).empty());
  EXPECT_EQ(calls().back(), "POST " + std::string(AGENT_COLLECTION) + node + "/actions/issue_key/invoke");
}

}  // namespace
}  // namespace zelvorn::api
