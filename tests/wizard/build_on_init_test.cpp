// What `init` writes is a project that `zelvorn build` accepts as it is
// (with the fake packer of the build tests first on PATH).
#include <gtest/gtest.h>

#include <filesystem>

#include "build/fake_packer.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

// Each round starts from a fresh git project, fake packer and HOME, so what one type wrote cannot
// help the other pass. The files go from `init` through a commit and a tag into `build`, and the
// rendered manifest is checked at the end.
TEST(InitThenBuild, BuildAcceptsWhatInitWrote) {
  for (std::string type : {"python", "node22"}) {
    SCOPED_TRACE(type);
    zelvorn::buildtest::GitProject project;
    zelvorn::buildtest::FakePacker packer;
    zelvorn::testing::TempDir tmp;
    zelvorn::testing::Cli cli;
    cli.env["PATH"] = packer.path_env();
    cli.env["TMPDIR"] = tmp.path();
    cli.env["ZELVORN_ELEMENT_REPO_URL"] = "http://127.0.0.1:9/zelvorn-elements";
    cli.write_settings("{}\n");
    zelvorn::testing::RunOptions o;
    o.cwd = project.path();
    o.input = "";
    // Both types get the options of the other one as well, and the zero status below shows that
    // `init` accepts keys its chosen scenario has no question for.
    std::vector<std::string> args{"init", "--project-type", type, "--project-name", "shop", "--author-name", "A",
                                  "--author-email", "a@example.com", "--project-url", "", "--manifest-description",
                                  "d", "--repository", "http://127.0.0.1:9/zelvorn-elements", "--enable-pgsql",
                                  "--pgsql-usage-mode", "own_cluster", "--pgsql-database-name", "db",
                                  "--pgsql-username", "u", "--ci-cd", "none",
                                  // python
                                  "--project-systemd-services", "web.service", "--project-python-package-manager", "pip",
                                  // node
                                  "--project-node-install-redis=", "--project-node-install-nginx=",
                                  "--project-node-install-pm2=", "--project-node-packages=", "--project-node-user", "app"};
    auto r = cli.run(args, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The tag has to come last, since it marks the commit holding the generated files; its name is
    // the version the manifest must show.
    project.git("add -A");
    project.commit("init");
    project.tag("1.0.0");
    r = cli.run({"build"}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(packer.calls().find("build"), std::string::npos);
    bool manifest_found = false;
    for (auto& e : fs::recursive_directory_iterator(project.path() + "/output")) {
      if (e.path().filename() == "shop.yaml") {
        // Without this flag an output directory holding no manifest would pass, as the checks
        // below sit inside the loop.
        manifest_found = true;
        std::string text = zelvorn::testing::read_file(e.path().string());
        EXPECT_NE(text.find("urn:images:"), std::string::npos) << text;
        EXPECT_NE(text.find("version: \"1.0.0\""), std::string::npos) << text;
      }
    }
    EXPECT_TRUE(manifest_found);
  }
}
