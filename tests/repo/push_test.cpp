/*
 * Checks how a repository driver is picked, how a build output is pushed, and how the helper
 * routines behave against an in-process server. The driver tests write YAML into scratch
 * directories and tell the winning source by the driver's root path or by the exact error text.
 * The push test runs one driver against one target directory several times, so each step depends
 * on what the step before left on disk. The remaining tests talk to a sandbox server through an
 * API client, planting records directly in the server and then reading back its collections or its
 * request log.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "cli/errors.hpp"
#include "element/errors.hpp"
#include "element/fs_driver.hpp"
#include "repo/push.hpp"
#include "repo/repositories.hpp"
#include "repo/repo_support.hpp"

namespace zelvorn::repo {
namespace {

using namespace repotest;
using buildtest::ScratchDir;
using buildtest::write_file;

// ---- choosing the driver ----------------------------------------------------------

std::string fs_path_of(const std::shared_ptr<AbstractRepoDriver>& driver) {
  // The cast gives null for any other driver kind, and the empty string then fails the path
  // comparison instead of crashing the test.
  auto* fs_driver = dynamic_cast<FSRepoDriver*>(driver.get());
  return fs_driver ? fs_driver->root() : "";
}

TEST(LoadRepoDriver, FromSettingsFailuresAndSuccess) {
  // The settings path is only named at first. Nothing is written there until the case loop, so the
  // first call meets a missing file.
  ScratchDir dir;
  const std::string settings = dir / "zelvornctl.yaml";
  EXPECT_THROW(
      {
        try {
          // The message is checked inside the inner try and the exception is rethrown, because
          // EXPECT_THROW sees only the type. A call that does not throw still fails there.
          load_repo_driver_from_settings(settings, "prod");
        } catch (const UnableLoadDriverError& e) {
          EXPECT_EQ(e.what(), "Settings file " + settings + " not found");
          throw;
        }
      },
      UnableLoadDriverError);

  struct Case {
    std::string yaml;
    std::optional<std::string> target;
    std::string message;
  };
  // The cases go one step further each time: no content, no entries, an entry without a driver, no
  // target given (which the message prints as None), and a driver name that resolves to nothing.
  const std::vector<Case> cases{
      {"", "prod", "Repository prod not found in settings"},
      {"repositories: {}\n", "prod", "Repository prod not found in settings"},
      {"repositories:\n  prod: {url: http://127.0.0.1:9/}\n", "prod", "Driver not specified for repository prod"},
      {"repositories:\n  prod: {driver: fs, path: /x}\n", std::nullopt, "Repository None not found in settings"},
      {"repositories:\n  prod: {driver: nosuch}\n", "prod", "No class 'nosuch' found in entry points zelvorn.repo.drivers"},
  };
  for (const auto& c : cases) {
    write_file(settings, c.yaml);
    try {
      load_repo_driver_from_settings(settings, c.target);
      // Reached only when loading succeeded, so a case that stops failing cannot pass silently.
      ADD_FAILURE() << "no failure for " << c.yaml;
    } catch (const UnableLoadDriverError& e) {
      EXPECT_EQ(e.what(), c.message) << c.yaml;
    }
  }

  // The driver takes its name from the key under repositories and its root from path. The repo
  // directory is not created beforehand, so loading must not depend on it.
  write_file(settings, "repositories:\n  local: {driver: fs, path: " + (dir / "repo") + "}\n");
  auto driver = load_repo_driver_from_settings(settings, "local");
  EXPECT_EQ(driver->name(), "local");
  EXPECT_EQ(fs_path_of(driver), dir / "repo");
}

TEST(LoadRepoDriver, Precedence) {
  // The two directories keep the sources apart: a root under home can only come from the settings
  // file, a root under project only from the command-line options. The steps run in order, since
  // project has no zelvorn.yaml until the second one.
  ScratchDir project, home;
  const std::string settings = home / "zelvornctl.yaml";
  write_file(settings, "repositories:\n  shared: {driver: fs, path: " + (home / "shared") + "}\n");

  // No build configuration: the settings file.
  EXPECT_EQ(fs_path_of(load_repo_driver("zelvorn.yaml", "shared", project.path(), settings, std::nullopt, {})),
            home / "shared");

  // A driver kind on the command line wins over everything.
  write_file(project / "zelvorn.yaml", "push:\n  prod: {driver: fs, path: /nowhere}\n");
  // The configuration written just before names /nowhere, so getting the direct path shows that
  // its push target was not used.
  auto direct = load_repo_driver("zelvorn.yaml", std::nullopt, project.path(), settings, "fs",
                                 {"path=" + (project / "direct")});
  EXPECT_EQ(fs_path_of(direct), project / "direct");

  // One push target is taken without --target, with its name.
  auto only = load_repo_driver("zelvorn.yaml", std::nullopt, project.path(), settings, std::nullopt, {});
  EXPECT_EQ(only->name(), "prod");
  EXPECT_EQ(fs_path_of(only), "/nowhere");

  struct Case {
    std::string config;
    std::optional<std::string> target;
    std::string message;
  };
  // Targets are listed in file order, staging before prod, so sorting them would break the first
  // message. In the last case the sole target is chosen first and only then found to lack a
  // driver.
  const std::vector<Case> cases{
      {"push:\n  staging: {driver: fs, path: /a}\n  prod: {driver: fs, path: /b}\n", std::nullopt,
       "Multiple push targets found (['staging', 'prod']) in the configuration. Please specify target."},
      {"push:\n  prod: {driver: fs, path: /b}\n", "dev", "Target dev not found in the configuration"},
      {"push:\n  prod: {path: /b}\n", std::nullopt, "No driver specified in the configuration"},
  };
  for (const auto& c : cases) {
    write_file(project / "zelvorn.yaml", c.config);
    try {
      load_repo_driver("zelvorn.yaml", c.target, project.path(), settings, std::nullopt, {});
      ADD_FAILURE() << "no failure for " << c.config;
    } catch (const UnableLoadDriverError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }

  // An empty push section falls back to the settings file.
  write_file(project / "zelvorn.yaml", "push: {}\n");
  EXPECT_EQ(fs_path_of(load_repo_driver("zelvorn.yaml", "shared", project.path(), settings, std::nullopt, {})),
            home / "shared");
}

// ---- pushing a build output -------------------------------------------------------

TEST(DoPush, AlreadyExistingVersionIsReportedOrReplaced) {
  ScratchDir output, target;
  // Both elements carry the sample data.bin of 70000 'x' bytes, which the forced push is compared
  // with at the end.
  write_build_output(output.path(), {sample_element("app", "1.2.0"), sample_element("web", "0.1.0")});
  auto log = std::make_shared<RecordingLogger>();
  FSRepoDriver driver(target.path(), "fs", log);
  driver.init_repo();

  // The third argument is force. The latest copy is checked only after this call, the one that
  // passes true as the fourth argument.
  do_push(driver, output.path(), false, true);
  EXPECT_TRUE(fs::exists(target / "zelvorn-elements/app/1.2.0/artifacts/data.bin"));
  EXPECT_TRUE(fs::exists(target / "zelvorn-elements/app/latest/inventory.json"));
  EXPECT_TRUE(fs::exists(target / "zelvorn-elements/web/0.1.0/manifests/web.yaml"));

  // Again without force: the existing version stays, the other is pushed, no failure.
  write_file(target / "zelvorn-elements/app/1.2.0/artifacts/data.bin", "changed in the repository");
  // Removing web while app carries altered content makes both outcomes visible: web must come
  // back, and app must keep the altered bytes.
  fs::remove_all(target / "zelvorn-elements/web");
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(do_push(driver, output.path(), false, false));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Element app version 1.2.0 already exists."), std::string::npos) << out;
  EXPECT_EQ(buildtest::read_file(target / "zelvorn-elements/app/1.2.0/artifacts/data.bin"), "changed in the repository");
  EXPECT_TRUE(fs::exists(target / "zelvorn-elements/web/0.1.0/inventory.json"));

  // With force: removed and pushed again.
  do_push(driver, output.path(), true, false);
  // The altered text is gone and the sample bytes are back, so force replaced the version rather
  // than skipping it.
  EXPECT_EQ(buildtest::read_file(target / "zelvorn-elements/app/1.2.0/artifacts/data.bin"), std::string(70000, 'x'));

  // The target is already filled here, so the error comes from the source directory, which holds
  // no build output.
  ScratchDir empty;
  EXPECT_THROW(do_push(driver, empty.path(), false, false), FileNotFound);
}

// ---- platform routines --------------------------------------------------------------

TEST(ExtractRepositoryUuid, Forms) {
  // The result is the last path segment: a trailing slash is ignored and a bare value is returned
  // as it is. A number, a missing key and a null document give an empty string instead of an
  // exception.
  EXPECT_EQ(extract_repository_uuid(json{{"repository", "/v1/repo/repositories/abc"}}), "abc");
  EXPECT_EQ(extract_repository_uuid(json{{"repository", "/v1/repo/repositories/abc/"}}), "abc");
  EXPECT_EQ(extract_repository_uuid(json{{"repository", "abc"}}), "abc");
  EXPECT_EQ(extract_repository_uuid(json{{"repository", 7}}), "");
  EXPECT_EQ(extract_repository_uuid(json{{"name", "x"}}), "");
  EXPECT_EQ(extract_repository_uuid(json()), "");
}

// GoogleTest builds a new fixture for each test, so each one gets its own server and HOME. The
// exact record and request counts below rely on that.
class Routines : public SandboxTest {};

TEST_F(Routines, EnsureRepositoryCreatesOnceThenRepoints) {
  auto c = client();
  const std::string project = "11111111-2222-4333-8444-555555555555";
  json created = ensure_repository(c, "dev-repo", json{{"kind", "nginx"}, {"url", "http://127.0.0.1:1/a/"}}, project,
                                   4096, "copy");
  EXPECT_EQ(created["description"], "Managed by `zelvorn deploy`");
  EXPECT_EQ(created["refresh_rate"], 31536000);
  EXPECT_EQ(created["project_id"], project);
  // Same name and project, but a new URL, priority and sync mode. The unchanged uuid and the
  // single listed record show an update in place, not a second creation.
  json again = ensure_repository(c, "dev-repo", json{{"kind", "nginx"}, {"url", "http://127.0.0.1:1/b/"}}, project,
                                 100, "lazy");
  EXPECT_EQ(again["uuid"], created["uuid"]);
  EXPECT_EQ(again["driver_spec"]["url"], "http://127.0.0.1:1/b/");
  EXPECT_EQ(again["priority"], 100);
  EXPECT_EQ(again["sync_mode"], "lazy");
  EXPECT_EQ(server.list(REPOSITORIES).size(), 1u);
  EXPECT_FALSE(find_repository(c, "other").has_value());

  // Inserting straight into the server bypasses the lookup in ensure_repository and so produces
  // two records of one name. The search must then fail rather than pick one.
  server.insert(REPOSITORIES, json{{"name", "dev-repo"}});
  try {
    find_repository(c, "dev-repo");
    ADD_FAILURE();
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Multiple repositories found with name 'dev-repo'. Please clean them up manually (`zelvorn repo "
              "list` / `zelvorn repo delete`) before deploying.");
  }
}

TEST_F(Routines, WaitForRepoElementMatchesRepositoryAndStatus) {
  auto c = client();
  // This record differs from the wanted one only in its repository, so name, version and status
  // alone must not count as a match.
  server.insert(REPO_ELEMENTS, json{{"name", "app"}, {"version", "1.0.0"},
                                    {"repository", "/v1/repo/repositories/other"}, {"status", "AVAILABLE"}});
  try {
    wait_for_repo_element(c, "mine", "app", "1.0.0", {"AVAILABLE"}, 0);
    ADD_FAILURE();
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Timed out waiting for element 'app' (1.0.0) to become {'AVAILABLE'} in the repository catalog. "
              "Check `zelvorn repo show mine` for sync errors.");
  }
  EXPECT_EQ(count_requests("GET", REPO_ELEMENTS), 1);  // one query even without time

  // Nothing in the test changes the NEW status afterwards; the sandbox moves it on while the
  // routine polls. The uuid check rules out the other repository's record, which is AVAILABLE all
  // along.
  json mine = server.insert(REPO_ELEMENTS, json{{"name", "app"}, {"version", "1.0.0"},
                                                {"repository", "/v1/repo/repositories/mine"}, {"status", "NEW"}});
  json found = wait_for_repo_element(c, "mine", "app", "1.0.0", {"AVAILABLE"}, 5);
  EXPECT_EQ(found["uuid"], mine["uuid"]);
  EXPECT_EQ(found["status"], "AVAILABLE");
}

TEST_F(Routines, WaitForElementActiveNeedsConsecutiveActivePolls) {
  auto c = client();
  server.insert(EM_ELEMENTS, json{{"name", "flappy"}, {"version", "1.0.0"}, {"status", "IN_PROGRESS"}});
  // Clears the log so that the count below covers only the polling.
  server.clear_requests();
  // Each drop restarts the run: after the one on read 12, reads 13 to 22 are the ten in a row. An
  // exact 22 also shows one GET per poll and no polling after success.
  wait_for_element_active(c, "flappy", "1.0.0", 30, STABLE_CHECKS);
  // The sandbox drops it back on reads 3, 6, 9 and 12: ten ACTIVE answers in
  // a row come on read 22 at the earliest.
  EXPECT_EQ(count_requests("GET", EM_ELEMENTS), 22);

  // Inserted just like flappy except for the name, which decides how the sandbox treats it. ERROR
  // must end the wait with its own message, not the timeout one.
  server.insert(EM_ELEMENTS, json{{"name", "broken-app"}, {"version", "1.0.0"}, {"status", "IN_PROGRESS"}});
  try {
    wait_for_element_active(c, "broken-app", "1.0.0", 30, STABLE_CHECKS);
    ADD_FAILURE();
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), "Element 'broken-app' failed to install (status ERROR)");
  }
  try {
    // This element was never inserted. Absence counts as not active yet, so the routine runs into
    // its short limit instead of failing at once.
    wait_for_element_active(c, "missing", "1.0.0", 0.05, 1);
    ADD_FAILURE();
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), "Timed out waiting for element 'missing' to become ACTIVE");
  }
}

TEST_F(Routines, UploadSendsTheManifestToTheNamedRepository) {
  auto c = client();
  ScratchDir dir;
  json repository = server.create(REPOSITORIES, json{{"name", "uploads"}, {"driver_spec", {{"kind", "database"}}}});
  const std::string manifest = dir / "app.yaml";
  // The manifest has no description, which must arrive as an empty string, and its empty resources
  // map must stay an object rather than become null.
  write_file(manifest, "name: app\nversion: 1.0.0\nresources: {}\n");
  ::testing::internal::CaptureStdout();
  do_upload(c, "uploads", manifest);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Element app:1.0.0 was uploaded successfully to repository uploads"), std::string::npos) << out;
  auto elements = server.list(REPO_ELEMENTS);
  // An ASSERT, because the checks after it index the first element.
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(extract_repository_uuid(elements[0]), repository["uuid"]);
  EXPECT_EQ(elements[0]["manifest"]["resources"], json::object());
  EXPECT_EQ(elements[0]["description"], "");

  struct Case {
    std::string content;  // nothing written when empty
    std::string message;
  };
  // An empty version is reported like a missing one. The repository exists in all four cases, so
  // each error is about the manifest.
  const std::vector<Case> cases{
      {"", "Manifest file " + (dir / "none.yaml") + " does not exist"},
      {"- a\n- b\n", "Manifest file must be a valid YAML dictionary"},
      {"version: 1.0.0\n", "Manifest must contain 'name' field"},
      {"name: app\nversion: ''\n", "Manifest must contain 'version' field"},
  };
  for (const auto& c2 : cases) {
    // This path is never written, so it stands for the missing file; cases with content switch to
    // bad.yaml.
    std::string path = dir / "none.yaml";
    if (!c2.content.empty()) {
      path = dir / "bad.yaml";
      write_file(path, c2.content);
    }
    try {
      do_upload(c, "uploads", path);
      ADD_FAILURE() << c2.message;
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), c2.message);
    }
  }
}

}  // namespace
}  // namespace zelvorn::repo
