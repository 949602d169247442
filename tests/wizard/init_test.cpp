// `zelvorn init` run as a program: unattended runs for every project type,
// the files they write and what those files must pass (the build
// configuration schema, the manifest validation after the build's own
// rendering, bash -n and shellcheck), conflicts, --force and the errors.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <set>

#include "element/manifest.hpp"
#include "element/schema.hpp"
#include "cli/yaml.hpp"
#include "jinja/engine.hpp"
#include "support/process.hpp"
#include "wizard/template_engine.hpp"

namespace fs = std::filesystem;
using zelvorn::testing::Cli;
using zelvorn::testing::Result;
using zelvorn::testing::RunOptions;
using zelvorn::testing::TempDir;
using zelvorn::testing::read_file;
using json = nlohmann::ordered_json;

namespace {

// Paths are relative to dir and directories are left out, so a test can compare the whole output
// with a literal set. An empty directory therefore does not show up in it.
std::set<std::string> files_under(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

// The name goes into the shell text unquoted, so pass a plain program name.
bool have(const std::string& program) {
  return zelvorn::testing::run_program({"sh", "-c", "command -v " + program}).status == 0;
}

// Each Project has its own directory, in which init runs. Calling init again on the same Project
// meets the files of the earlier run, which the test of the second run builds on.
struct Project {
  Cli cli;
  TempDir dir;
  Result init(std::vector<std::string> args) {
    args.insert(args.begin(), "init");
    RunOptions o;
    o.cwd = dir.path();
    // Empty standard input means no question can be answered by hand, so the options have to
    // supply the answers.
    o.input = "";
    return cli.run(args, o);
  }
};

// The answers that do not depend on the project type. Those of the type, the database and the CI
// choice are left to the caller. A test may append an option from here once more to replace it, as
// the later one wins.
std::vector<std::string> common_answers(const std::string& type, const std::string& name) {
  return {"--project-type", type, "--project-name", name, "--author-name", "A", "--author-email", "a@example.com",
          "--project-url", "https://example.com/" + name, "--manifest-description", "Shop: the front end",
          "--repository", "http://127.0.0.1:9/zelvorn-elements"};
}

// The manifest template as the build renders it, then the project's
// manifest validation (base schema; requirements fail to resolve on the
// dead loopback repository, which ends the validation successfully).
void check_manifest(const std::string& path, const std::string& project) {
  std::string text = read_file(path);
  std::string key = project;
  std::replace(key.begin(), key.end(), '-', '_');  // the build's image keys: "shop-1" -> shop_1_raw, shop_1
  // The image is offered under both keys, with and without _raw, so either reference in the
  // manifest resolves to the same URN. For "shop-1" these are shop_1_raw and shop_1.
  json context = {{"name", project}, {"version", "1.2.3"}, {"manifests", {fs::path(path).filename().string()}},
                  {"images", {{key + "_raw", "urn:images:abc"}, {key, "urn:images:abc"}}}};
  std::string rendered = zelvorn::jinja::render(text, context);
  json manifest = zelvorn::cli::parse_yaml(rendered);
  EXPECT_EQ(manifest["name"], project);
  EXPECT_EQ(manifest["version"], "1.2.3");
  EXPECT_EQ(manifest["resources"]["$core.compute.sets"][project]["image"], "urn:images:abc") << rendered;
  json copy = manifest;
  EXPECT_NO_THROW(zelvorn::deploy::validate_manifest(copy, "http://127.0.0.1:9/zelvorn-elements")) << rendered;
}

void check_scripts(const std::string& dir) {
  for (auto script : {"install.sh", "bootstrap.sh"}) {
    std::string path = dir + "/vintrel/images/" + script;
    auto syntax = zelvorn::testing::run_program({"/bin/bash", "-n", path});
    EXPECT_EQ(syntax.status, 0) << path << syntax.err;
    if (have("shellcheck")) {
      auto lint = zelvorn::testing::run_program({"/usr/bin/shellcheck", "-s", "bash", path});
      // shellcheck exits with a non-zero status for any finding, even a style hint, so the
      // generated scripts have to be free of them all.
      EXPECT_EQ(lint.status, 0) << read_file(path) << lint.out << lint.err;
    }
  }
}

}  // namespace

TEST(InitCommand, UnattendedRunsWriteEveryProjectType) {
  struct Case {
    std::string type;
    std::vector<std::string> extra;
    bool gitlab;
  };
  // The usage mode is passed as the full menu line here and as the bare communal or own_cluster
  // elsewhere; both forms have to be accepted.
  const std::vector<std::string> pg_own{"--enable-pgsql", "--pgsql-usage-mode", "own_cluster - Create your own PG cluster",
                                        "--pgsql-database-name", "shopdb", "--pgsql-username", "shopuser"};
  // The list ends with a comma, which leaves an empty item. It must not become a job, as the check
  // for "deploy-" further down makes sure.
  const std::vector<std::string> gitlab{"--ci-cd", "gitlab", "--gitlab-zelvorn-installations", "stage, prod,",
                                        "--gitlab-runner-tag", "runner-7", "--gitlab-deploy-mode", "on_success",
                                        "--gitlab-templates-repo", "group/ci"};
  // The order matters, because some checks below pick out a case by its position. An option ending
  // in = is an empty text and means no, while "x" and "yes" mean yes like other non-empty text.
  std::vector<Case> cases = {
      {"generic_project", {"--enable-pgsql=", "--ci-cd", "none"}, false},
      {"python", {"--project-systemd-services", "web.service, worker.service", "--project-python-package-manager", "uv",
                  "--enable-pgsql", "--pgsql-usage-mode", "communal", "--pgsql-database-name", "d", "--pgsql-username", "u"}, true},
      {"python", {"--project-systemd-services", "", "--project-python-package-manager", "pip", "--enable-pgsql=",
                  "--ci-cd", "github+gitlab"}, false},
      {"node20", {"--project-node-install-redis", "true", "--project-node-install-nginx", "", "--project-node-install-pm2",
                  "yes", "--project-node-packages", "typescript, pm2-logrotate", "--project-node-user", "app"}, true},
      {"node22", {"--project-node-install-redis=", "--project-node-install-nginx", "x", "--project-node-install-pm2=",
                  "--project-node-packages=", "--project-node-user", "node"}, false},
      {"node24", {"--project-node-install-redis=", "--project-node-install-nginx=", "--project-node-install-pm2=",
                  "--project-node-packages", "a", "--project-node-user", "ubuntu"}, true},
  };
  // Raised when the name is built, so afterwards it is the case's position counted from one, while
  // the name keeps the count from zero: node20 is shop-3 and is checked with n == 4.
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.type + " #" + std::to_string(n));
    Project p;
    std::string name = "shop-" + std::to_string(n++);
    auto args = common_answers(c.type, name);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Only the bare option turns the database on here; "--enable-pgsql=" is a different string and
    // counts as off.
    bool pg = std::find(c.extra.begin(), c.extra.end(), "--enable-pgsql") != c.extra.end();
    if (c.type.rfind("node", 0) == 0 || c.type == "generic_project") {
      // Node cases that say nothing about the database get the own-cluster answers, and pg has to
      // follow so that the manifest checks expect a cluster. generic_project passes the empty
      // option and stays without.
      if (!pg && std::find(c.extra.begin(), c.extra.end(), "--enable-pgsql=") == c.extra.end()) {
        args.insert(args.end(), pg_own.begin(), pg_own.end());
        pg = true;
      }
    }
    if (c.gitlab) args.insert(args.end(), gitlab.begin(), gitlab.end());
    // A case without a CI choice of its own gets none, because the unattended run would otherwise
    // stop with a missing answer. The github+gitlab case already has one and is left alone.
    if (!c.gitlab && std::find(args.begin(), args.end(), "--ci-cd") == args.end()) {
      args.insert(args.end(), {"--ci-cd", "none"});
    }
    Result r = p.init(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Compared as a whole set, so a missing file and an extra one both fail. The github+gitlab
    // case has its gitlab flag off and so must not write .gitlab-ci.yml.
    std::set<std::string> expected{"vintrel/vintrel.yaml", "vintrel/images/install.sh", "vintrel/images/bootstrap.sh",
                                   "vintrel/manifests/" + name + ".yaml.j2"};
    if (c.gitlab) expected.insert(".gitlab-ci.yml");
    EXPECT_EQ(files_under(p.dir.path()), expected);

    // The build configuration passes the build's schema and names the files.
    json config = zelvorn::cli::parse_yaml(read_file(p.dir.file("vintrel/vintrel.yaml")));
    EXPECT_NO_THROW(zelvorn::deploy::validate_zelvorn_config(config));
    auto& element = config["build"]["elements"][0];
    EXPECT_EQ(element["manifest"], "manifests/" + name + ".yaml.j2");
    EXPECT_EQ(element["images"][0]["script"], "images/install.sh");
    EXPECT_EQ(element["images"][0]["name"], name);

    std::string manifest = read_file(p.dir.file("vintrel/manifests/" + name + ".yaml.j2"));
    check_manifest(p.dir.file("vintrel/manifests/" + name + ".yaml.j2"), name);
    EXPECT_NE(manifest.find("description: \"Shop: the front end\""), std::string::npos) << manifest;
    bool communal = std::find(c.extra.begin(), c.extra.end(), "communal") != c.extra.end();
    // Comparing the search result with the condition checks both directions: a clusters section
    // for an own cluster, pg_communal for the communal mode, and neither without a database.
    EXPECT_EQ(manifest.find("pgsql.clusters:") != std::string::npos, pg && !communal) << manifest;
    EXPECT_EQ(manifest.find("pg_communal") != std::string::npos, pg && communal) << manifest;
    if (pg && !communal) {
      EXPECT_NE(manifest.find("\"shopdb\""), std::string::npos) << manifest;
    }
    check_scripts(p.dir.path());

    std::string install = read_file(p.dir.file("vintrel/images/install.sh"));
    std::string bootstrap = read_file(p.dir.file("vintrel/images/bootstrap.sh"));
    if (c.type.rfind("node", 0) == 0) {
      EXPECT_NE(install.find("NODE_MAJOR=" + c.type.substr(4)), std::string::npos);
      // Position 4 is node20 with redis "true" and pm2 "yes", position 5 is node22 with nginx "x".
      // Where a node case leaves one of these options empty, the matching install text must be
      // absent.
      EXPECT_EQ(install.find("redis-server") != std::string::npos, n == 4) << install;  // "true" given
      EXPECT_EQ(install.find("apt-get install -y -q --no-install-recommends nginx") != std::string::npos, n == 5);
      EXPECT_EQ(install.find("npm install --global pm2") != std::string::npos, n == 4);
      if (n == 4) {
        EXPECT_NE(install.find("npm install --global 'typescript' 'pm2-logrotate'\n"), std::string::npos) << install;
        EXPECT_NE(install.find("PROJECT_USER='app'"), std::string::npos);
      }
    }
    if (c.type == "python") {
      // Position 2 is the run with uv; the other Python run chooses pip and must not install uv.
      EXPECT_EQ(install.find("pip install --no-cache-dir uv") != std::string::npos, n == 2) << install;
      if (n == 2) {
        EXPECT_NE(bootstrap.find("SERVICES=('web.service' 'worker.service')"), std::string::npos) << bootstrap;
      }
    }
    if (c.gitlab) {
      std::string ci = read_file(p.dir.file(".gitlab-ci.yml"));
      json pipeline = zelvorn::cli::parse_yaml(ci);
      EXPECT_EQ(pipeline["include"][0]["project"], "group/ci");
      EXPECT_EQ(pipeline["default"]["tags"][0], "runner-7");
      EXPECT_EQ(pipeline["deploy-stage"]["when"], "on_success");
      EXPECT_EQ(pipeline["deploy-prod"]["environment"]["name"], "prod");
      EXPECT_FALSE(pipeline.contains("deploy-"));
    }
  }
}

// Every answer that lands in a generated YAML file reads back as the same
// text, whatever it holds; the manifest template also after the build has
// rendered it once more.
TEST(InitCommand, HostileAnswersStayValidYaml) {
  struct Case {
    std::string name;    // the project name (no "/", "..", control characters)
    std::string answer;  // every other free answer
  };
  // The texts would be read as comments, anchors, aliases, list items, nulls or template tags if
  // written without quoting. The name also becomes part of a file name, which is why it is more
  // restricted than an answer.
  const std::vector<Case> cases = {
      {"a: b", "key: value # not a comment"},
      {"x #y", "line one\nline two"},
      {"\"double\" 'single'", "it's \"quoted\"\\"},
      {"*star", "&anchor"},
      {"&anchor", "*alias"},
      {"- dash", "- item"},
      {"{{ version }} {% x %}", "{{ images }} {# c #}"},
      {"? key", "[flow] {map}"},
      {"yes", "null"},
      {"名前 ü", "\t tab and trailing space "},
      {"@at `tick` %pct !tag |pipe >gt", "~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    // --enable-pgsql is followed by another option and so counts as true. One answer fills all the
    // free fields, so the places where such text is written are tried with it in a single run.
    std::vector<std::string> args{"--project-type", "generic_project", "--project-name", c.name,
                                  "--author-name", c.answer, "--author-email", c.answer, "--project-url", c.answer,
                                  "--manifest-description", c.answer, "--repository", c.answer, "--enable-pgsql",
                                  "--pgsql-usage-mode", "own_cluster", "--pgsql-database-name", c.answer,
                                  "--pgsql-username", c.answer, "--ci-cd", "gitlab",
                                  "--gitlab-zelvorn-installations", c.answer, "--gitlab-runner-tag", c.answer,
                                  "--gitlab-deploy-mode", c.answer, "--gitlab-templates-repo", c.answer};
    Result r = p.init(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::string config_text = read_file(p.dir.file("vintrel/vintrel.yaml"));
    json config = zelvorn::cli::parse_yaml(config_text);
    auto& element = config["build"]["elements"][0];
    EXPECT_EQ(element["manifest"], "manifests/" + c.name + ".yaml.j2");
    EXPECT_EQ(element["images"][0]["name"], c.name);
    // The author comment is one line holding the text as written, its line
    // breaks folded into spaces.
    auto at = config_text.find("# Author: ");
    ASSERT_NE(at, std::string::npos) << config_text;
    std::string comment = config_text.substr(at + 10, config_text.find('\n', at) - at - 10);
    std::string folded = c.answer + " <" + c.answer + ">, " + c.answer;
    // Replacing breaks one for one matches the folding only while no answer has two breaks in a
    // row; a run of them gives a single space in the generated comment, so such a case would need
    // a different expectation.
    std::replace(folded.begin(), folded.end(), '\n', ' ');
    EXPECT_EQ(comment, folded);
    std::string first_line = config_text.substr(0, config_text.find('\n'));
    std::string name_folded = c.name;
    std::replace(name_folded.begin(), name_folded.end(), '\n', ' ');
    EXPECT_EQ(first_line, "# Build configuration of " + name_folded + ", read by `zelvorn build`.");

    std::string ci_text = read_file(p.dir.file(".gitlab-ci.yml"));
    json ci = zelvorn::cli::parse_yaml(ci_text);
    EXPECT_EQ(ci["include"][0]["project"], c.answer) << ci_text;
    EXPECT_EQ(ci["default"]["tags"][0], c.answer);
    EXPECT_EQ(ci["variables"]["ELEMENT_REPOSITORY"], c.answer);
    // The job is named after the first item that csv_list gives, not after the raw answer, so the
    // answer with outer spaces and a tab is trimmed here. at(0) throws when there is no item, so
    // each answer in the table has to yield one.
    std::string installation = zelvorn::wizard::csv_list(zelvorn::jinja::Value(c.answer)).at(0);
    ASSERT_TRUE(ci.contains("deploy-" + installation)) << ci_text;
    auto& job = ci["deploy-" + installation];
    EXPECT_EQ(job["when"], c.answer);
    EXPECT_EQ(job["environment"]["name"], installation);
    // The script line is a shell command with the installation as one word.
    auto sh = zelvorn::testing::run_program(
        {"bash", "-c", "set -- " + job["script"][0].get<std::string>().substr(std::string("zelvorn").size()) +
                           "; printf '%s' \"$2\""});
    // The leading program name was cut off and the rest became positional parameters, the
    // installation being the second. Without proper quoting it would be split at spaces, or its #
    // or & taken by the shell, and $2 would differ.
    EXPECT_EQ(sh.out, installation);

    // The manifest template: valid YAML as written, and after the build's
    // own rendering (which must find no template syntax in the answers).
    std::string path = p.dir.file("vintrel/manifests/" + c.name + ".yaml.j2");
    std::string manifest_text = read_file(path);
    json written = zelvorn::cli::parse_yaml(manifest_text);
    EXPECT_EQ(written["name"], c.name) << manifest_text;
    EXPECT_EQ(written["description"], c.answer);
    std::string key = c.name;
    // Builds the image key: hyphens and dots become underscores and letters lower case, so "-
    // dash" gives "_ dash". The cast is needed because the bytes of 名前 are negative where char is
    // signed, and tolower is undefined for such values.
    for (char& ch : key) {
      if (ch == '-' || ch == '.') ch = '_';
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    json context = {{"name", c.name}, {"version", "1.2.3"}, {"images", {{key + "_raw", "urn:images:abc"}}}};
    const std::string built_text = zelvorn::jinja::render(manifest_text, context);
    // The guarded name in the comment is turned back by this rendering, so {{ version }} inside a
    // name must come out as written and not as 1.2.3.
    EXPECT_NE(built_text.find("# Manifest of " + name_folded), std::string::npos) << built_text;
    json built = zelvorn::cli::parse_yaml(built_text);
    EXPECT_EQ(built["name"], c.name);
    EXPECT_EQ(built["version"], "1.2.3");
    EXPECT_EQ(built["description"], c.answer);
    // The name serves as a map key here, and the answer as both key and value in the next check,
    // so the quoting of keys is covered too.
    EXPECT_EQ(built["resources"]["$core.compute.sets"][c.name]["image"], "urn:images:abc") << manifest_text;
    EXPECT_EQ(built["resources"]["$core.dbaas.pgsql.databases"][c.answer]["owner"], c.answer) << manifest_text;
  }
}

TEST(InitCommand, PresetsShowBoxesAndSecondRunNeedsForce) {
  Project p;
  std::vector<std::string> args{"--project-type", "python", "--project-name", "shop", "--author-name", "A",
                                "--author-email", "x", "--project-url", "u", "--project-systemd-services", "s",
                                "--project-python-package-manager", "uv", "--manifest-description", "d",
                                "--repository", "r", "--enable-pgsql=", "--ci-cd", "none"};
  p.cli.env["COLUMNS"] = "200";  // panels half as wide: the lines below stay whole
  Result r = p.init(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Choose a platformizer for your project!"), std::string::npos);
  EXPECT_NE(r.out.find("│  shop"), std::string::npos) << r.out;  // the preset drawn in its box
  EXPECT_NE(r.out.find("Manifest for shop -> vintrel/manifests/shop.yaml.j2"), std::string::npos) << r.out;
  EXPECT_EQ(files_under(p.dir.path()),
            (std::set<std::string>{"vintrel/vintrel.yaml", "vintrel/images/install.sh", "vintrel/images/bootstrap.sh",
                                   "vintrel/manifests/shop.yaml.j2"}));
  auto before = read_file(p.dir.file("vintrel/vintrel.yaml"));
  // A marker that shows whether the file was touched: it has to survive the run without --force
  // and be replaced by the earlier content in the run with it.
  zelvorn::testing::write_file(p.dir.file("vintrel/vintrel.yaml"), "mine\n");

  Result again = p.init(args);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Error: Some files already exist. Use --force to overwrite."), std::string::npos) << again.err;
  EXPECT_EQ(read_file(p.dir.file("vintrel/vintrel.yaml")), "mine\n");
  args.push_back("--force");
  Result forced = p.init(args);
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_EQ(read_file(p.dir.file("vintrel/vintrel.yaml")), before);
}

TEST(InitCommand, FailuresWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // Picks the stream that is searched for the message. In these cases refused option values and
    // the list of missing answers go to standard error, the unknown scenario and the bad target to
    // standard output.
    bool on_stderr;
    int status = 1;
  };
  // One Project serves all the cases, because each must leave the directory as it was, with
  // plain-file alone.
  Project p;
  zelvorn::testing::write_file(p.dir.file("plain-file"), "");
  // Starts from a complete set of answers, so that only the option under test can fail. The extra
  // options come last and win: a second --project-name replaces "shop".
  auto full = [](std::vector<std::string> extra) {
    auto a = common_answers("generic_project", "shop");
    a.insert(a.end(), {"--enable-pgsql=", "--ci-cd", "none"});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // The list of missing answers has --enable-pgsql but none of its follow-up options, which are
  // asked only after a yes. The gitlab options are in it because that choice was made on the
  // command line.
  std::vector<Case> cases = {
      {{"--project-type", "rust"}, "Error: Scenario 'rust' not found in choices", false},
      {{"--project-type", "python", "--ci-cd", "gitlab"},
       "Pass the missing answers as options: --project-name, --author-name, --author-email, --project-url, "
       "--project-systemd-services, --project-python-package-manager, --manifest-description, --repository, "
       "--enable-pgsql, --gitlab-zelvorn-installations, --gitlab-runner-tag, --gitlab-deploy-mode, "
       "--gitlab-templates-repo",
       true},
      {full({"--project-dir", p.dir.file("plain-file")}),
       "Error: Target path must be a directory, not a file `" + p.dir.file("plain-file") + "`", false},
      // The project name is checked before anything is asked or written.
      {full({"--project-name", "../../../../../../../../../../tmp/zelvorn-escape"}),
       "Error: Invalid value for '--project-name': the project name must not contain \"/\"", true, 2},
      {full({"--project-name", "a/b"}), "Invalid value for '--project-name': the project name must not contain \"/\"",
       true, 2},
      {full({"--project-name="}), "Invalid value for '--project-name': the project name must not be empty", true, 2},
      {full({"--project-name", "a..b"}), "Invalid value for '--project-name': the project name must not contain \"..\"",
       true, 2},
      {full({"--project-name", "a\tb"}),
       "Invalid value for '--project-name': the project name must not contain control characters", true, 2},
  };
  for (auto& c : cases) {
    Result r = p.init(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((c.on_stderr ? r.err : r.out).find(c.message), std::string::npos) << r.out << r.err;
    EXPECT_EQ(files_under(p.dir.path()), std::set<std::string>{"plain-file"});
  }
  // A manifest is named after the project with .yaml.j2 added, so this is the file the climbing
  // name would have led to.
  EXPECT_FALSE(fs::exists("/tmp/zelvorn-escape.yaml.j2"));
}

// --force overwrites files, but a file where a directory must go (or the
// reverse) ends the run with the red error line before anything is written.
TEST(InitCommand, ForceStopsAtAFileWhereADirectoryGoes) {
  auto args = common_answers("generic_project", "shop");
  args.insert(args.end(), {"--enable-pgsql=", "--ci-cd", "none", "--force"});
  {
    Project p;
    // A regular file takes the name of a directory that the output needs. Even with --force it has
    // to stay.
    zelvorn::testing::write_file(p.dir.file("vintrel"), "a file\n");
    Result r = p.init(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Error: Cannot create the directory " + p.dir.file("vintrel") + ": a file is in the way"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.err.find("unexpected"), std::string::npos) << r.err;
    EXPECT_EQ(files_under(p.dir.path()), std::set<std::string>{"vintrel"});
  }
  {
    Project p;
    fs::create_directories(p.dir.file("vintrel/images/install.sh"));
    Result r = p.init(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Error: Cannot write " + p.dir.file("vintrel/images/install.sh") + ": a directory is in the way"),
              std::string::npos)
        << r.out << r.err;
    // files_under does not list directories, so install.sh, a directory here, is not in the set.
    // An empty set means that not even vintrel.yaml was written before the obstacle was found.
    EXPECT_EQ(files_under(p.dir.path()), std::set<std::string>{});
  }
}

TEST(InitCommand, HelpHasTheDynamicSection) {
  Cli cli;
  Result r = cli.run({"init", "--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Platformize the project"), std::string::npos);
  EXPECT_NE(r.out.find("--project-dir PATH"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\nDynamic options (derived from scenario actions):\n\n  --author-email: Author email\n"),
            std::string::npos)
      << r.out;
  // The last entry, wrapped at 88 columns, then one final line break.
  EXPECT_NE(r.out.find("\n  --repository: Repository. Choose the repository where the elements will be stored. It\n"
                       "    can be a local or remote repository. The public repository is used by default.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.back(), '\n');
}
