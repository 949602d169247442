// `zelvorn build` end to end: a project with every kind of dependency,
// artifact and config, built with a fake `packer` (packer build needs KVM and
// plug-ins) and read back by the real tools; the command's option rules and
// its failures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "build/build_support.hpp"
#include "build/fake_packer.hpp"
#include "support/repo_servers.hpp"
#include "support/process.hpp"

using zelvorn::buildtest::FakePacker;
using zelvorn::buildtest::GitProject;
using zelvorn::buildtest::read_file;
using zelvorn::buildtest::ScratchDir;
using zelvorn::buildtest::sh;
using zelvorn::buildtest::shell_quote;
using zelvorn::buildtest::write_file;
using zelvorn::testing::Cli;
using zelvorn::testing::Result;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Artifact scripts must have the execute bit or the build refuses them. The "script not
// executable" case therefore writes its plain.sh with write_file instead of this helper.
void executable(const std::string& path, const std::string& text) {
  write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// Names are relative to `root`, which is not listed itself, and a directory ends in "/", so a file
// can't pass for a directory of the same name and empty directories show up too. A `root` that
// doesn't exist makes the iterator throw.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    out.insert(entry.path().lexically_relative(root).string() + (entry.is_directory() ? "/" : ""));
  return out;
}

// A tagged git project with a build configuration; the fake packer and a
// private temporary directory for every run.
class BuildProject {
 public:
  // These variables apply to the runs made through `cli`. TMPDIR points at a directory of this
  // object alone, which is what lets tmp_is_empty() tell whether a run left something behind.
  BuildProject() {
    cli.env["PATH"] = packer.path_env();
    cli.env["TMPDIR"] = tmp.path();
    cli.env["ZELVORN_DATA_DIR"] = std::string(ZELVORN_SOURCE_DIR_PATH) + "/data";
    cli.env["ZELVORN_ELEMENT_REPO_URL"] =
        "http://127.0.0.1:" + std::to_string(zelvorn::repotest::free_port()) + "/zelvorn-elements";
    // An empty mapping is the default here; the case with a bad developer key path overwrites it
    // with settings of its own.
    cli.write_settings("{}\n");
  }
  std::string dir() const { return project.path(); }
  std::string file(const std::string& rel) const { return project.path() + "/" + rel; }
  // Call it once the project files are written, because it stages everything present. The tag
  // becomes the element version: after "1.4.0" the element `app` is written to
  // zelvorn-elements/app/1.4.0.
  void commit_and_tag(const std::string& tag = "1.4.0") {
    project.git("add -A");
    project.commit("project");
    project.tag(tag);
  }
  // `options` is taken by value so that an empty cwd can be filled in with the project directory;
  // a test that needs another one passes it. The word "build" always comes first here, so runs
  // with an option before the command, such as --verbose, go through cli.run instead.
  Result build(std::vector<std::string> args, zelvorn::testing::RunOptions options = {}) {
    std::vector<std::string> all{"build"};
    all.insert(all.end(), args.begin(), args.end());
    if (options.cwd.empty()) options.cwd = project.path();
    return cli.run(all, options);
  }
  bool tmp_is_empty() const { return fs::is_empty(tmp.path()); }
  // Whether run_on_small_fs can run here (it needs root and unshare).
  static bool can_mount() {
    // This shows that unshare is installed, not that a mount will succeed. If the mount itself
    // fails, run_on_small_fs reports it as exit status 99.
    return geteuid() == 0 && zelvorn::testing::run_program({"unshare", "--version"}).status == 0;
  }
  // Runs zelvorn with `args` in a mount namespace of its own, in which
  // `mount_point` is a tmpfs of `size` (as mount's size= takes it); then
  // prints "left: " and the names the run left there.
  Result run_on_small_fs(const std::string& mount_point, const std::string& size, const std::vector<std::string>& args,
                         bool tty = false) {
    // mount needs an existing directory. It is created outside the namespace, so after the run the
    // test sees this plain directory and not the contents of the tmpfs.
    fs::create_directories(mount_point);
    zelvorn::testing::RunOptions options{.tty = tty, .cwd = project.path()};
    options.env = cli.env;
    // The program is started with run_program directly and not through cli.run, so the home
    // directory and both URLs have to be added to the environment here.
    options.env["HOME"] = cli.home();
    options.env["ZELVORN_RELEASE_FEED_URL"] = "http://127.0.0.1:9/releases";
    options.env["ZELVORN_DOWNLOAD_URL"] = "http://127.0.0.1:9/get";
    // The tmpfs goes away with the namespace, so the shell must list it before it exits. "sh"
    // fills $0, the mount point is $1, and after the shift "$@" is the program with its arguments.
    // The status is saved before the listing, which would overwrite $?. An empty file system gives
    // "left: " and nothing after it, one holding a file x gives "left: x ". Private propagation
    // keeps the mount from spreading to the rest of the system.
    std::vector<std::string> argv{"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                  "mount -t tmpfs -o size=" + size + " none \"$1\" || exit 99; at=$1; shift; \"$@\"; "
                                  "status=$?; echo \"left: $(ls -A \"$at\" | tr '\\n' ' ')\"; exit $status", "sh",
                                  mount_point, ZELVORN_EXE};
    // The arguments go after ZELVORN_EXE, so the shell hands them on to the program unchanged and
    // without another round of quoting.
    argv.insert(argv.end(), args.begin(), args.end());
    return zelvorn::testing::run_program(argv, options);
  }

  GitProject project;
  FakePacker packer;
  ScratchDir tmp;
  Cli cli;
};

}  // namespace

// One project goes through three builds: a full one whose results are read back, one that finds
// the output in place, and one with -f. The later steps use the output of the first, so their
// order matters.
TEST(BuildCommand, WholeProjectWithEveryKindOfInput) {
  if (!zelvorn::repotest::NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  // The HTTP dependency is served by nginx, the git one cloned from a local repository.
  ScratchDir site;
  write_file(site / "tool.tgz", "tool archive");
  zelvorn::repotest::open_for_reading(site.path());
  zelvorn::repotest::NginxServer nginx(site.path());
  // lib.txt reads "main" in the first commit and "stable" on the branch, so the content of the
  // fetched copy tells which of the two was checked out.
  GitProject origin;
  write_file(origin.path() + "/lib.txt", "main");
  origin.git("add lib.txt");
  origin.commit("lib");
  origin.git("checkout -q -b stable");
  write_file(origin.path() + "/lib.txt", "stable");
  origin.git("commit -q -am stable");

  BuildProject p;
  // The raw string is cut in two places because the server URL and the path of the origin are
  // known at run time only. The order of the dependencies matters: their positions 0 to 3 come
  // back in the provisioner names checked further down.
  write_file(p.file("zelvorn.yaml"), R"(
build:
  deps:
    - {path: {src: common}, dst: /opt/common, exclude: ['*.tmp']}
    - {path: {env: E2E_BUNDLE_UNSET}, dst: /opt/bundle, optional: true}
    - {http: {src: ')" + nginx.url() + R"(/tool.tgz'}, dst: /opt/tool.tgz}
    - {git: {src: ')" + origin.path() + R"(', branch: stable}, dst: /opt/lib}
  elements:
    - manifest: app.yaml.j2
      images:
        - {script: scripts/setup.sh, name: app-disk, format: 'raw, qcow2, gz'}
        - {script: scripts/setup.sh, name: data, profile: debian_12, format: zst, override: {cpus: 4}}
      artifacts:
        - files/readme.md
        - {script: gen.sh, work_dir: gen, artifacts: [dist, '*.bin'], flatten: true}
      configs:
        - {path: conf/app.conf}
    - manifest: db.yaml
      configs: [{path: conf/db.conf}]
)");
  write_file(p.file("common/a.txt"), "a");
  write_file(p.file("common/skip.tmp"), "x");
  // `version` is also passed on the command line as 9.9.9, but the tag's 1.4.0 is expected: the
  // built-in value wins. `replicas + 1` with replicas=3 must give 4, so the variable has to arrive
  // as a number. Image app-disk is referred to as app_disk plus its format, while `data`, which
  // has a single format, goes by its name alone.
  write_file(p.file("app.yaml.j2"),
             "name: app\nversion: '{{ version }}'\ndescription: '{{ greeting }} {{ replicas + 1 }}'\n"
             "resources:\n  $core.compute.sets:\n    disk:\n      image: '{{ images.app_disk_qcow2 }}'\n      data: '{{ images.data }}'\n");
  // This manifest has no .j2 ending and is expected back byte for byte. Its own version '0' stays
  // as it is, although the element is stored under 1.4.0.
  write_file(p.file("db.yaml"), "name: db\nversion: '0'\n");
  write_file(p.file("files/readme.md"), "readme");
  write_file(p.file("conf/app.conf"), "app conf");
  write_file(p.file("conf/db.conf"), "db conf");
  write_file(p.file("scripts/setup.sh"), "#!/bin/sh\n");
  // The script writes relative to its working directory, which `work_dir: gen` sets. The directory
  // dist is packed into dist.tar.zst, while fw.bin matches '*.bin' and is copied as it is.
  executable(p.file("gen.sh"), "#!/bin/sh\nmkdir -p dist/www && echo i > dist/www/index.html && echo b > fw.bin\n");
  fs::create_directories(p.file("gen"));
  // git doesn't record empty directories, so `gen` needs a file to be part of the commit.
  write_file(p.file("gen/.keep"), "");
  // The trailing spaces and the blank line are there to be removed: the keys are expected later as
  // one trimmed line each, in the order of the -i options.
  write_file(p.file("key1.pub"), "ssh-ed25519 AAAA1 one  \n\n");
  write_file(p.file("key2.pub"), "ssh-ed25519 AAAA2 two\n");
  p.commit_and_tag("1.4.0");

  auto r = p.build({"-i", "key1.pub", "-i", "key2.pub", "--deps-dir", "deps", "--manifest-var", "greeting=hi",
                    "--manifest-var", "replicas=3", "--manifest-var", "version=9.9.9"},
                   {.env = {{"VTR_DEV_KEYS", "ignored when -i is given"}}});
  // The conversions below can't be checked if the build failed, so the test stops here and prints
  // both streams.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line : {"Fetching dependencies", "Fetching dependency: Local path -> ./common",
                           "Fetching dependency: Local path from env -> E2E_BUNDLE_UNSET",
                           "Fetching dependency: Git repo -> git clone -b stable ", "Building elements",
                           "Building element: <Element manifest=app.yaml.j2>", "Build image: app-disk",
                           "Running artifact script: ", "Converting app-disk to qcow2",
                           "Compressing app-disk to app-disk.raw.gz", "Compressing data to data.raw.zst",
                           "Dependency /opt/bundle has no local path and will be skipped"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

  std::string out = p.file("output");
  // The whole set is compared, so a file too many fails the test just as a lost one does. app-disk
  // asks for raw, qcow2 and gz and gets three files; data asks for zst alone, so no data.raw may
  // remain. Each of the two images also has a log.
  std::set<std::string> expected{
      "zelvorn-repo-meta.json", "zelvorn-elements/", "zelvorn-elements/inventory.json",
      "zelvorn-elements/app/", "zelvorn-elements/app/1.4.0/", "zelvorn-elements/app/1.4.0/inventory.json",
      "zelvorn-elements/app/1.4.0/manifests/", "zelvorn-elements/app/1.4.0/manifests/app.yaml",
      "zelvorn-elements/app/1.4.0/artifacts/", "zelvorn-elements/app/1.4.0/artifacts/readme.md",
      "zelvorn-elements/app/1.4.0/artifacts/dist.tar.zst", "zelvorn-elements/app/1.4.0/artifacts/fw.bin",
      "zelvorn-elements/app/1.4.0/configs/", "zelvorn-elements/app/1.4.0/configs/app.conf",
      "zelvorn-elements/app/1.4.0/images/", "zelvorn-elements/app/1.4.0/images/app-disk.raw",
      "zelvorn-elements/app/1.4.0/images/app-disk.qcow2", "zelvorn-elements/app/1.4.0/images/app-disk.raw.gz",
      "zelvorn-elements/app/1.4.0/images/app-disk.log", "zelvorn-elements/app/1.4.0/images/data.raw.zst",
      "zelvorn-elements/app/1.4.0/images/data.log", "zelvorn-elements/db/", "zelvorn-elements/db/1.4.0/",
      "zelvorn-elements/db/1.4.0/inventory.json", "zelvorn-elements/db/1.4.0/manifests/",
      "zelvorn-elements/db/1.4.0/manifests/db.yaml", "zelvorn-elements/db/1.4.0/configs/",
      "zelvorn-elements/db/1.4.0/configs/db.conf"};
  EXPECT_EQ(tree(out), expected);

  std::string app = out + "/zelvorn-elements/app/1.4.0/";
  json inventory = json::parse(read_file(app + "inventory.json"));
  EXPECT_EQ(inventory["name"], "app");
  EXPECT_EQ(inventory["version"], "1.4.0");
  // The order counts: images in the order of the configuration and, within an image, its formats
  // as listed. The logs lie in the same directory but are not part of the inventory.
  EXPECT_EQ(inventory["images"], json({"app-disk.raw", "app-disk.qcow2", "app-disk.raw.gz", "data.raw.zst"}));
  EXPECT_EQ(inventory["artifacts"], json({"readme.md", "dist.tar.zst", "fw.bin"}));
  EXPECT_EQ(inventory["configs"], json({"app.conf"}));
  EXPECT_EQ(inventory["manifests"], json({"app.yaml"}));
  EXPECT_EQ(inventory["templates"], json::array());
  // The index maps a key to a file name. The loop below uses these keys to find the URNs the
  // template must have received.
  EXPECT_EQ(inventory["index"]["images"].size(), 4u);
  json repo = json::parse(read_file(out + "/zelvorn-elements/inventory.json"));
  // The repository inventory holds the whole inventory of an element under its name and version,
  // so the two copies must be equal.
  EXPECT_EQ(repo["elements"]["app"]["1.4.0"], inventory);
  EXPECT_EQ(repo["elements"]["db"]["1.4.0"]["configs"], json({"db.conf"}));
  EXPECT_EQ(repo["elements"].size(), 2u);

  std::string manifest = read_file(app + "manifests/app.yaml");
  EXPECT_NE(manifest.find("version: '1.4.0'"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("description: 'hi 4'"), std::string::npos) << manifest;
  // The expectations in the loop run only for a file name that matches. Without this count the
  // test would pass if neither name were in the index; 2 means that both were found and looked up.
  int referenced = 0;
  for (const auto& [key, file] : inventory["index"]["images"].items()) {
    if (file == "app-disk.qcow2") {
      EXPECT_NE(manifest.find("image: 'urn:images:" + key + "'"), std::string::npos) << manifest;
      ++referenced;
    }
    if (file == "data.raw.zst") {
      EXPECT_NE(manifest.find("data: 'urn:images:" + key + "'"), std::string::npos) << manifest;
      ++referenced;
    }
  }
  EXPECT_EQ(referenced, 2);
  EXPECT_EQ(read_file(out + "/zelvorn-elements/db/1.4.0/manifests/db.yaml"), "name: db\nversion: '0'\n");

  // The images, read back.
  sh("gzip -t " + shell_quote(app + "images/app-disk.raw.gz"));
  EXPECT_NE(sh("gzip -lN " + shell_quote(app + "images/app-disk.raw.gz")).find("app-disk.raw"), std::string::npos);
  // The two files differ byte by byte, so qemu-img compares the disk contents they stand for. -f
  // and -F state the formats of the first and the second file.
  EXPECT_EQ(sh("qemu-img compare -f raw -F qcow2 " + shell_quote(app + "images/app-disk.raw") + " " +
               shell_quote(app + "images/app-disk.qcow2")),
            "Images are identical.");
  sh("zstd -t -q " + shell_quote(app + "images/data.raw.zst"));
  // The listing starts at www/ and not at dist/: the archive holds the contents of the directory,
  // without the directory itself.
  EXPECT_EQ(sh("zstd -dc -q " + shell_quote(app + "artifacts/dist.tar.zst") + " | tar -t"), "www/\nwww/index.html");

  // Dependencies stay in --deps-dir; the provisioners copy them in.
  EXPECT_EQ(tree(p.file("deps")).count("common/a.txt"), 1u);
  // common/skip.tmp is in the source directory, but the dependency excludes '*.tmp'.
  EXPECT_EQ(tree(p.file("deps")).count("common/skip.tmp"), 0u);
  EXPECT_EQ(read_file(p.file("deps/tool.tgz")), "tool archive");
  // The clone is stored under the last component of the origin's path, which for a scratch
  // repository is known only at run time.
  EXPECT_EQ(read_file(p.file("deps/" + fs::path(origin.path()).filename().string() + "/lib.txt")), "stable");
  // The images are built in order, so the last template belongs to `data`, the second one. Its
  // profile debian_12 appears as debian-12 in the source name.
  std::string main = p.packer.last_main();
  EXPECT_NE(main.find("source \"qemu.debian-12\" {\n    name = \"data\""), std::string::npos) << main;
  // The number at the end is the position in the deps list: common is 0, tool.tgz is 2 and lib is
  // 3.
  EXPECT_NE(main.find("destination = \"/tmp/common_0\""), std::string::npos);
  EXPECT_NE(main.find("destination = \"/tmp/tool.tgz_2\""), std::string::npos);
  EXPECT_NE(main.find("destination = \"/tmp/lib_3\""), std::string::npos);
  // Position 1 is the optional bundle, whose variable is unset. It is skipped, and the
  // dependencies after it keep their numbers, so nothing may end in _1.
  EXPECT_EQ(main.find("_1\""), std::string::npos);
  EXPECT_EQ(p.packer.last_keys(), "ssh-ed25519 AAAA1 one\nssh-ed25519 AAAA2 two\n");
  std::string calls = p.packer.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 5) << calls;  // --version, then init and build per image
  EXPECT_TRUE(p.tmp_is_empty());

  // An existing output is left alone without --force and rebuilt with it.
  r = p.build({});
  // Finding an output directory is no failure: the command prints its hint and ends with 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("The 'output' directory already exists. Use '--force' flag to remove current artifacts and "
                       "new build."),
            std::string::npos);
  EXPECT_EQ(tree(out), expected);
  // The stray file shows whether -f removes the old directory or merely writes over it.
  write_file(out + "/stray", "x");
  // This run leaves out what the first one had: without -i the keys come from VTR_DEV_KEYS, and
  // without `greeting` the template still renders. The key is expected exactly as the variable
  // holds it, with no newline added.
  r = p.build({"-f", "--no-validate", "--manifest-var", "replicas=1"}, {.env = {{"VTR_DEV_KEYS", "ssh-ed25519 FROMENV"}}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(out + "/stray"));
  EXPECT_FALSE(fs::exists(p.file("output/../deps-gone")));
  EXPECT_EQ(p.packer.last_keys(), "ssh-ed25519 FROMENV");
  EXPECT_TRUE(p.tmp_is_empty());
}

// The configuration lies in the zelvorn subdirectory and no option names it, so these runs also
// show that it is found there and that the manifest path is taken relative to it.
TEST(BuildCommand, ElementSelectionAndImageOnlySections) {
  BuildProject p;
  write_file(p.file("zelvorn/zelvorn.yaml"), R"(
build:
  elements:
    - manifest: app.yaml
build-images:
  elements:
    - images: [{script: s.sh, name: base, format: 'raw, gz'}]
)");
  write_file(p.file("zelvorn/app.yaml"), "name: app\nversion: '1'\n");
  p.commit_and_tag("2.0.0");
  fs::create_directories(p.file("output"));
  // This file is the witness for the next runs: it must survive the two without -f.
  write_file(p.file("output/keep"), "k");
  // A misspelt element fails before the existing output is looked at.
  auto r = p.build({"-e", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Element 'nope' not found in the configuration"), std::string::npos) << r.out << r.err;
  r = p.build({"-e", "app"});
  // The element exists this time, so the run gets as far as the output check, which stops it with
  // status 0 and leaves the files alone.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("The 'output' directory already exists."), std::string::npos);
  EXPECT_TRUE(fs::exists(p.file("output/keep")));
  r = p.build({"-e", "app", "-f"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tree(p.file("output")).count("zelvorn-elements/app/2.0.0/manifests/app.yaml"), 1u);
  EXPECT_FALSE(fs::exists(p.file("output/base.raw")));  // the image-only section was not selected

  // Without -e the image-only section writes straight into the output directory.
  write_file(p.file("zelvorn/zelvorn.yaml"), R"(
build:
  elements:
    - images: [{script: s.sh, name: base, format: 'raw, gz'}]
)");
  r = p.build({"-f", "-o", "images-out"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The exact set shows what a section without a manifest leaves out: no zelvorn-elements tree, no
  // inventory and no repository metadata, just the two formats and the log.
  EXPECT_EQ(tree(p.file("images-out")), (std::set<std::string>{"base.raw", "base.raw.gz", "base.log"}));
  EXPECT_TRUE(p.tmp_is_empty());
}

// A row is a configuration and arguments with the status and message they must end in. After a row
// the temporary directory must be empty, so cleaning up is checked on the failure paths as well.
TEST(BuildCommand, FailuresEndWithTheirMessageAndLeaveNoTemporaryFiles) {
  struct Case {
    std::string name;
    std::string config;  // "" = no configuration file
    std::vector<std::string> args;
    // 2 is for mistakes on the command line, such as a malformed variable or an unusable key file,
    // and 1 for failures in the configuration or the build. Having nothing to build counts as
    // success, 0.
    int status;
    // It is looked up as a part of both output streams together. Several texts stop early, because
    // a path that differs from run to run follows.
    std::string message;
    std::map<std::string, std::string> env = {};
  };
  // The rows rely on files the loop below creates. fail.sh ends with a status other than 0, ok.sh
  // succeeds but creates nothing, so '*.none' has no match, and a.yaml and sub/a.yaml clash
  // because artifacts are stored by file name alone.
  std::vector<Case> cases{
      {"no configuration", "", {}, 1, "Zelvorn configuration file not found in ."},
      {"schema violation", "build:\n  elements: 5\n", {}, 1, "in $.build.elements"},
      {"variable without =", "build:\n  elements: [{manifest: a.yaml}]\n", {"--manifest-var", "novalue"}, 2,
       "Invalid variable format: 'novalue'. Expected 'key=value'."},
      {"unknown dependency", "build:\n  deps: [{svn: {src: x}, dst: /x}]\n  elements: [{manifest: a.yaml}]\n", {}, 1,
       "Unable to handle dependency: {'svn': {'src': 'x'}, 'dst': '/x'}. Unknown type."},
      {"missing variable", "build:\n  deps: [{path: {env: E2E_MISSING_VAR}, dst: /x}]\n  elements: [{manifest: a.yaml}]\n",
       {}, 1, "Environment variable E2E_MISSING_VAR not found"},
      {"missing branch", "build:\n  deps: [{git: {src: ./origin, branch: nope}, dst: /x}]\n  elements: [{manifest: a.yaml}]\n",
       {}, 1, "Command failed: ['git', 'clone', '-b', 'nope'"},
      {"refused connection", "build:\n  deps: [{http: {src: 'http://127.0.0.1:PORT/none.tgz'}, dst: /x}]\n  elements: [{manifest: a.yaml}]\n",
       {}, 1, "Error"},
      {"no elements", "build:\n  deps: []\n", {}, 1, "No elements found in configuration"},
      {"missing element", "build:\n  elements: [{manifest: a.yaml}]\n", {"-e", "zzz"}, 1,
       "Element 'zzz' not found in the configuration"},
      {"script not executable",
       "build:\n  elements: [{manifest: a.yaml, artifacts: [{script: plain.sh, artifacts: ['*']}]}]\n", {}, 1,
       "Artifact script is not executable: "},
      {"script fails", "build:\n  elements: [{manifest: a.yaml, artifacts: [{script: fail.sh, artifacts: ['*']}]}]\n",
       {}, 1, "Command failed: ['"},
      {"pattern without match",
       "build:\n  elements: [{manifest: a.yaml, artifacts: [{script: ok.sh, artifacts: ['*.none']}]}]\n", {}, 1,
       "No files matched artifact pattern '*.none' in "},
      {"duplicate artifact", "build:\n  elements: [{manifest: a.yaml, artifacts: [a.yaml, sub/a.yaml]}]\n", {}, 1,
       "Duplicate artifact name: a.yaml"},
      // A format named in the file is checked by the schema; one from the
      // environment only when the image is read.
      {"unsupported format", "build:\n  elements: [{manifest: a.yaml, images: [{script: s, name: x, format: vmdk}]}]\n",
       {}, 1, "Error: Invalid image format: vmdk, expected one of ('raw', 'qcow2', 'gz', 'zst')"},
      {"unsupported format in a list",
       "build:\n  elements: [{manifest: a.yaml, images: [{script: s, name: x, format: 'raw, iso'}]}]\n", {}, 1,
       "Error: Invalid image format: iso, expected one of ('raw', 'qcow2', 'gz', 'zst')"},
      // The configuration's own messages, not the schema's, for these.
      {"non-text format", "build:\n  elements: [{manifest: a.yaml, images: [{script: s, name: x, format: 5}]}]\n",
       {}, 1, "Error: Invalid image format: 5, expected one of ('raw', 'qcow2', 'gz', 'zst')"},
      {"artifact with path and script",
       "build:\n  elements: [{manifest: a.yaml, artifacts: [{path: a.yaml, script: ok.sh, artifacts: ['*']}]}]\n", {},
       1, "Error: Artifact configuration cannot have both 'path' and 'script'"},
      {"script artifact without patterns",
       "build:\n  elements: [{manifest: a.yaml, artifacts: [{script: ok.sh, artifacts: []}]}]\n", {}, 1,
       "Error: 'artifacts' patterns are required for a script artifact"},
      {"script artifact with no pattern list", "build:\n  elements: [{manifest: a.yaml, artifacts: [{script: ok.sh}]}]\n",
       {}, 1, "Error: 'artifacts' patterns are required for a script artifact"},
      {"rendered manifest is not YAML", "build:\n  elements: [{manifest: bad.yaml.j2}]\n", {}, 1,
       "Error: "},
      {"unsupported format from the environment",
       "build:\n  elements: [{manifest: a.yaml, images: [{script: s, name: x, format: VTR_IMG_FORMAT}]}]\n", {}, 1,
       "Invalid image format: vmdk, expected one of ('raw', 'qcow2', 'gz', 'zst')", {{"VTR_IMG_FORMAT", "vmdk"}}},
      {"packer fails", "build:\n  elements: [{manifest: a.yaml, images: [{script: s, name: x}]}]\n", {}, 1,
       "Command failed: ['packer', 'build'", {{"FAKE_PACKER_FAIL", "build"}}},
      {"image name leaves the directory", "build:\n  elements: [{manifest: a.yaml, images: [{script: s, name: ../../x}]}]\n",
       {}, 1, "Invalid image name: '../../x'"},
      {"bad developer key path", "build:\n  elements: [{manifest: a.yaml}]\n", {}, 1,
       "Invalid path to the developer keys: /nonexistent/key.pub"},
      {"missing key file", "build:\n  elements: [{manifest: a.yaml}]\n", {"-i", "none.pub"}, 2, "none.pub"},
      // An empty key file is no reason to take the keys from elsewhere.
      {"empty key file", "build:\n  elements: [{manifest: a.yaml}]\n", {"-i", "empty.pub"}, 2,
       "File 'empty.pub' is empty.", {{"VTR_DEV_KEYS", "ssh-ed25519 FROMENV"}}},
      {"no builds", "other: 1\n", {}, 0, "No builds found in the configuration"},
  };
  // A port that was free a moment ago has no listener, so connecting to it is refused. Its number
  // takes the place of the word PORT in the row that needs it.
  int dead_port = zelvorn::repotest::free_port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new project per row keeps them apart. With a shared one, an output directory from an
    // earlier row could end a later run with the "already exists" hint instead of the failure it
    // is meant to reach.
    BuildProject p;
    // An empty text means that no file is written at all, which is not the same as an empty
    // configuration file.
    if (!c.config.empty()) {
      std::string config = c.config;
      // 4 is the length of "PORT".
      if (auto at = config.find("PORT"); at != std::string::npos) config.replace(at, 4, std::to_string(dead_port));
      write_file(p.file("zelvorn.yaml"), config);
    }
    write_file(p.file("a.yaml"), "name: a\nversion: '1'\n");
    // The template itself is valid, so rendering succeeds and the error arises when the result is
    // read: the indented `broken: [` is not YAML.
    write_file(p.file("bad.yaml.j2"), "name: a\nversion: '{{ version }}'\n  broken: [\n");
    // A space and a newline: a key file with nothing but white space counts as empty.
    write_file(p.file("empty.pub"), " \n");
    write_file(p.file("sub/a.yaml"), "other");
    write_file(p.file("plain.sh"), "#!/bin/sh\n");
    executable(p.file("fail.sh"), "#!/bin/sh\nexit 5\n");
    executable(p.file("ok.sh"), "#!/bin/sh\n");
    GitProject origin;
    origin.commit("x");
    // The origin's directory has a name chosen at run time. The link gives it the fixed path
    // ./origin, which the table can name.
    fs::create_symlink(origin.path(), p.file("origin"));
    p.commit_and_tag("1.0.0");
    auto env = c.env;
    // This case needs settings as well, which the table has no field for, so it is picked by its
    // name; renaming the row means changing it here too. With VTR_DEV_KEYS empty, the key path of
    // the settings is used.
    if (c.name == "bad developer key path") {
      env["VTR_DEV_KEYS"] = "";
      p.cli.write_settings("developer_key_path: /nonexistent/key.pub\n");
    }
    auto r = p.build(c.args, {.env = env});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    // The failure has to be one the program expects and words itself, not one that ends in the
    // general report for unforeseen errors.
    EXPECT_EQ((r.out + r.err).find("unexpected failure"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(p.tmp_is_empty()) << "temporary files left";
  }
}

// `-f` deletes the output directory, so one that holds the project, the
// working directory, the home directory or the root is refused before
// anything is touched, however it is named.
TEST(BuildCommand, ForceNeverDeletesTheProject) {
  // One project serves all rows, so the checks after each run matter: had a row deleted something,
  // the rows after it would start from a damaged project.
  BuildProject p;
  write_file(p.file("zelvorn.yaml"), "build:\n  elements: [{manifest: a.yaml}]\n");
  write_file(p.file("a.yaml"), "name: a\nversion: '1'\n");
  p.commit_and_tag("1.0.0");
  // Written after the commit, so git holds no copy. If the directory were deleted and made again,
  // this text could not come back.
  write_file(p.file("uncommitted.txt"), "work in progress");
  fs::create_directories(p.file("sub"));
  // The links live outside the project. The directory also serves as a working directory that has
  // nothing to do with the project.
  ScratchDir links;
  fs::create_directory_symlink(p.dir(), links / "project-link");
  fs::create_directory_symlink(fs::path(p.dir()).parent_path(), links / "parent-link");
  const std::string parent = fs::path(p.dir()).parent_path().string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // A relative -o is resolved against this directory. With cwd in `sub`, `-o ..` names the
    // project, which is passed as an argument of its own.
    std::string cwd;
  };
  std::vector<Case> cases{
      {"the working directory", {"-f", "-o", "."}, p.dir()},
      {"its parent", {"-f", "-o", ".."}, p.dir()},
      {"the project by absolute path", {"-f", "-o", p.dir()}, p.dir()},
      {"the project through a symlink", {"-f", "-o", links / "project-link"}, p.dir()},
      {"a symlink to its parent", {"-f", "-o", links / "parent-link"}, p.dir()},
      {"the project, run from elsewhere", {"-f", "-o", p.dir(), p.dir()}, links.path()},
      {"the working directory, project elsewhere", {"-f", "-o", "..", p.dir()}, p.file("sub")},
      {"the home directory", {"-f", "-o", p.cli.home()}, p.dir()},
      {"the root", {"-f", "-o", "/"}, p.dir()},
      {"one element", {"-f", "-e", "a", "-o", "."}, p.dir()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = p.build(c.args, {.cwd = c.cwd});
    // The refusal is treated as a command-line mistake and has to name the option at fault.
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("--output-dir"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(p.file("uncommitted.txt")), "work in progress");
    EXPECT_TRUE(fs::exists(p.file(".git/HEAD")));
    EXPECT_TRUE(fs::exists(parent));
  }
  // Any other directory is deleted and rebuilt as before.
  fs::create_directories(p.file("out"));
  write_file(p.file("out/stray"), "x");
  // `out` lies inside the project and is accepted: what is refused is a directory that contains
  // the project, not one within it.
  auto r = p.build({"-f", "-o", "out"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(p.file("out/stray")));
  EXPECT_TRUE(fs::exists(p.file("out/zelvorn-elements/a/1.0.0/inventory.json")));
}

// The runs build on one another, and the packer count adds up across them: 1 after the first
// build, still 1 on a hit, 2 after the damage, 3 with --no-cache, 4 with the cache off, 5 in a new
// cache directory and 6 when no cache can be made. A step put in between shifts the numbers after
// it.
TEST(BuildCommand, ImageCacheAcrossRuns) {
  BuildProject p;
  write_file(p.file("zelvorn.yaml"), R"(
build:
  elements:
    - images: [{script: s.sh, name: base, format: 'raw, gz'}]
)");
  write_file(p.file("s.sh"), "#!/bin/sh\necho base\n");
  p.commit_and_tag("1.0.0");
  // It counts "|build " in the log of the fake packer, so calls of init or --version don't add to
  // it. The ++at steps past the start of a match; without it the search would find the same one
  // forever.
  auto packer_builds = [&] {
    std::string calls = p.packer.calls();
    size_t n = 0;
    for (size_t at = 0; (at = calls.find("|build ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // Entries are directories named by a key of 64 characters, the length of a SHA-256 digest in
  // hexadecimal; names of another length are passed over. With the error code, a directory that
  // doesn't exist gives an empty set instead of an exception.
  auto entries = [](const std::string& dir) {
    std::set<std::string> keys;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
      if (entry.path().filename().string().size() == 64) keys.insert(entry.path().filename().string());
    return keys;
  };
  std::string cache = p.cli.home() + "/.cache/zelvorn/images";

  auto r = p.build({});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(packer_builds(), 1u);
  ASSERT_EQ(entries(cache).size(), 1u);
  // The comparison is exact: the owner has full access, and group and others have none.
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);  // images hold keys
  std::string key = *entries(cache).begin();
  // Kept to compare with the next run, whose compressed image must have the same bytes.
  std::string gz = read_file(p.file("output/base.raw.gz"));

  // Served from the cache, each input's digest in the diagnostic log.
  r = p.cli.run({"--verbose", "build", "-f"}, {.cwd = p.dir()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The count hasn't moved, so the image came from the cache and packer did not build again.
  EXPECT_EQ(packer_builds(), 1u);
  EXPECT_NE(r.out.find("Using cached image base (" + key.substr(0, 12) + ", built just now)"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Build image: base"), std::string::npos) << r.out;
  // sha256sum works out the digest independently of the program. It prints the digest first, so
  // the leading 64 characters are the part to look for in the log.
  std::string script_digest = sh("sha256sum " + shell_quote(p.file("s.sh"))).substr(0, 64);
  EXPECT_NE(r.err.find("input script: " + script_digest), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(key), std::string::npos) << r.err;
  EXPECT_EQ(read_file(p.file("output/base.raw.gz")), gz);

  // The hit line tells the entry's age.
  const std::string record_path = cache + "/" + key + "/record.json";
  json record = json::parse(read_file(record_path));
  // The additional hour puts the age at 73 hours, clear of the boundary at 72, so it still reads
  // as 3 days however long the run takes. The edit touches the record and not the image, and the
  // entry must still count as intact.
  record["built"] = sh("date -u -d '3 days ago 1 hour ago' +%Y-%m-%dT%H:%M:%S.000000Z");
  write_file(record_path, record.dump(2));
  r = p.build({"-f"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Using cached image base (" + key.substr(0, 12) + ", built 3 days ago)"), std::string::npos)
      << r.out;

  // An entry damaged in place (its size kept) is found, removed and built again.
  {
    // Opening for both reading and writing keeps the file's contents; writing alone would cut it
    // to nothing. Nine bytes are replaced from offset 1000, so the size doesn't change and can't
    // give the damage away. The block closes the stream, which writes the bytes out before the
    // next run reads them.
    std::fstream raw(cache + "/" + key + "/base.raw", std::ios::in | std::ios::out | std::ios::binary);
    raw.seekp(1000);
    raw.write("XXXXXXXXX", 9);
  }
  r = p.build({"-f"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(packer_builds(), 2u);
  EXPECT_NE(r.out.find("Cached image base (" + key.substr(0, 12) + ") is damaged; rebuilding"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Using cached image"), std::string::npos) << r.out;
  // The output and the entry must agree after the rebuild, and the next check shows that neither
  // has the damaged bytes.
  EXPECT_EQ(read_file(p.file("output/base.raw")), read_file(cache + "/" + key + "/base.raw"));
  EXPECT_EQ(read_file(p.file("output/base.raw")).substr(1000, 9).find('X'), std::string::npos);

  // --no-cache builds and refreshes the entry.
  r = p.build({"-f", "--no-cache"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(packer_builds(), 3u);
  EXPECT_EQ(r.out.find("Using cached image"), std::string::npos) << r.out;
  // The key is unchanged, so the new image replaced the old entry instead of adding a second one.
  EXPECT_EQ(entries(cache), std::set<std::string>{key});

  // ZELVORN_IMAGE_CACHE=0 leaves the cache alone.
  ScratchDir elsewhere;
  // The directory is not created here, so its existence later tells whether a run used it. With
  // the cache switched off it must not appear, even though the variable names it.
  std::string moved = elsewhere.path() + "/images";
  r = p.build({"-f"}, {.env = {{"ZELVORN_IMAGE_CACHE", "0"}, {"ZELVORN_IMAGE_CACHE_DIR", moved}}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(packer_builds(), 4u);
  EXPECT_FALSE(fs::exists(moved));

  // ZELVORN_IMAGE_CACHE_DIR moves it; ZELVORN_IMAGE_CACHE_SIZE bounds it after the build.
  r = p.build({"-f"}, {.env = {{"ZELVORN_IMAGE_CACHE_DIR", moved}}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(packer_builds(), 5u);
  // The new directory starts empty, hence the additional build, but the key is the same: it
  // doesn't depend on where the cache lies.
  EXPECT_EQ(entries(moved), std::set<std::string>{key});
  r = p.build({"-f"}, {.env = {{"ZELVORN_IMAGE_CACHE_DIR", moved}, {"ZELVORN_IMAGE_CACHE_SIZE", "1K"}}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The count stays at 5 because the entry is used first and the limit applied afterwards. The
  // image is larger than 1K, so the entry is then dropped and the cache ends up empty.
  EXPECT_EQ(packer_builds(), 5u);
  EXPECT_TRUE(entries(moved).empty());
  EXPECT_NE(r.out.find("Using cached image base"), std::string::npos) << r.out;

  // A size that is no size stops the build before the output is touched.
  r = p.build({"-f"}, {.env = {{"ZELVORN_IMAGE_CACHE_SIZE", "lots"}}});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("Invalid ZELVORN_IMAGE_CACHE_SIZE: 'lots'"), std::string::npos) << r.out << r.err;
  // The run had -f, so an output that still exists shows that the size is read before anything is
  // deleted.
  EXPECT_TRUE(fs::exists(p.file("output/base.raw.gz")));

  // A cache that cannot be made: the build goes on without it and says so.
  r = p.build({"-f"}, {.env = {{"ZELVORN_IMAGE_CACHE_DIR", p.file("s.sh") + "/cache"}}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The cache path leads through s.sh, a regular file, so no directory can be made there, not even
  // by root. A directory without write permission would not stop root.
  EXPECT_EQ(packer_builds(), 6u);
  EXPECT_NE(r.out.find("Image base not cached: "), std::string::npos) << r.out;
  EXPECT_EQ(read_file(p.file("output/base.raw.gz")).size(), gz.size());
}

// A cache without room for the image: the build succeeds with its image, one
// warning says why nothing was stored, and the cache keeps no partial entry.
TEST(BuildCommand, ImageCacheWithoutSpaceWarnsAndTheBuildSucceeds) {
  if (!BuildProject::can_mount()) GTEST_SKIP() << "needs root and unshare to mount a small file system";
  BuildProject p;
  // The image gets 4 MB of data while the cache is a file system of 1 MB, so storing it must run
  // out of space.
  p.cli.env["FAKE_PACKER_RANDOM_MB"] = "4";
  write_file(p.file("zelvorn.yaml"), "build:\n  elements:\n    - images: [{script: s.sh, name: disk, format: raw}]\n");
  p.commit_and_tag("1.0.0");
  const std::string cache = p.file("cache");
  p.cli.env["ZELVORN_IMAGE_CACHE_DIR"] = cache;
  auto r = p.run_on_small_fs(cache, "1m", {"build"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string warning = "Image disk not cached: Unable to ";
  ASSERT_NE(r.out.find(warning), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(warning, r.out.find(warning) + 1), std::string::npos) << r.out;  // once
  EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
  // 4u << 20 is 4194304 bytes. The image has to be complete in the output although the cache could
  // not take it.
  EXPECT_GT(fs::file_size(p.file("output/disk.raw")), 4u << 20);
  EXPECT_NE(r.out.find("\nleft: \n"), std::string::npos) << r.out;  // no partial entry, no lock
  EXPECT_TRUE(p.tmp_is_empty());
}

TEST(BuildCommand, HelpListsEveryOption) {
  Cli cli;
  auto r = cli.run({"build", "--help"});
  ASSERT_EQ(r.status, 0);
  for (const char* text : {"Usage: zelvorn build [OPTIONS] [PROJECT_DIR]", "-c, --zelvorn-cfg-file", "--deps-dir",
                           "-o, --output-dir", "-i, --ssh-public-key", "-f, --force", "-e, --element",
                           "--manifest-var", "--validate / --no-validate", "--no-cache", "- {{ version }}: version of the element",
                           "Rebuild if the output already exists"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

// ---- progress on a terminal and off it -------------------------------------------

namespace {

// It removes escape sequences such as "\033[2K" or colours and keeps carriage returns, which
// visible_lines needs to tell one drawing of a line from the next.
std::string plain(const std::string& text) {
  return std::regex_replace(text, std::regex("\033\\[[0-9;]*[A-Za-z]"), "");
}

// The lines as a terminal shows them: escapes removed, and of a line
// redrawn after a carriage return only its last drawing.
std::vector<std::string> visible_lines(const std::string& out) {
  std::vector<std::string> lines;
  const std::string text = plain(out);
  std::size_t at = 0;
  // The `<=` also takes the text after the last newline, so an unfinished last line is not lost.
  // Text that ends in a newline gives an empty line at the end.
  while (at <= text.size()) {
    std::size_t next = text.find('\n', at);
    if (next == std::string::npos) next = text.size();
    std::string line = text.substr(at, next - at);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // A terminal ends lines with "\r\n", so the trailing returns had to go first; otherwise the
    // text after the last return would be empty. "a 1\ra 2\r" thus becomes "a 2".
    if (auto cr = line.rfind('\r'); cr != std::string::npos) line = line.substr(cr + 1);
    lines.push_back(line);
    at = next + 1;
  }
  return lines;
}

// The finished line of `item` ("✓ <item> …" or "✗ <item> …").
std::string finished_line(const std::string& out, const std::string& mark, const std::string& item) {
  // The item must be followed by a space or the end of the line, so a search for disk.raw doesn't
  // find disk.raw.gz.
  for (const auto& line : visible_lines(out))
    if (line.rfind(mark + " " + item + " ", 0) == 0 || line == mark + " " + item) return line;
  return "";
}

// The figures "<done>/<total>" of a line; empty texts when it has none.
std::pair<std::string, std::string> figures_of(const std::string& line) {
  std::smatch m;
  // For a line with "12.5 MB/24.0 MB " the pair is "12.5 MB" and "24.0 MB". The pattern wants a
  // space after the second figure.
  if (!std::regex_search(line, m, std::regex("([0-9.]+ [KMG]?B)/([0-9.]+ [KMG]?B) "))) return {};
  return {m[1], m[2]};
}

}  // namespace

TEST(BuildCommand, ProgressIsRedrawnOnATerminalAndPlainElsewhere) {
  BuildProject p;
  // The image is made this large so that the progress figures reach megabytes, which the checks
  // for "MB" below rely on.
  p.cli.env["FAKE_PACKER_RANDOM_MB"] = "24";
  write_file(p.file("zelvorn.yaml"), R"(
build:
  elements:
    - manifest: app.yaml
      images: [{script: s.sh, name: disk, format: 'gz, qcow2'}]
)");
  write_file(p.file("app.yaml"), "name: app\nversion: '1'\n");
  p.commit_and_tag("3.1.0");

  // On a terminal, with diagnostics on: the gz line is redrawn up to the
  // full size, and no log line starts on a progress line.
  auto r = p.cli.run({"--verbose", "build"}, {.tty = true, .cwd = p.dir()});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string gz = finished_line(r.out, "✓", "disk.raw.gz");
  auto [done, total] = figures_of(gz);
  // Two empty texts are equal as well, so this alone would pass for a line without figures. The
  // check for "MB" in `total` rules that out.
  EXPECT_EQ(done, total) << r.out;
  EXPECT_NE(total.find("MB"), std::string::npos) << r.out;
  // This is searched in the raw output, since plain() would remove the escape: back to the start
  // of the line, then erase all of it.
  EXPECT_NE(r.out.find("\r\033[2K"), std::string::npos) << r.out;
  // At least one live line before the finished one: drawn when the item
  // starts, so it shows however fast the conversion is (its bar may be empty).
  EXPECT_TRUE(std::regex_search(plain(r.out), std::regex("\r(⠋|⠙|⠹|⠸|⠼|⠴|⠦|⠧|⠇|⠏) disk\\.raw\\.gz (━|─)")))
      << r.out;
  EXPECT_FALSE(finished_line(r.out, "✓", "disk.qcow2").empty()) << r.out;
  // The loop checks just the lines that mention qemu-img. This flag makes the test fail if there
  // were none, in which case the loop would have proved nothing.
  bool logged = false;
  for (const auto& line : visible_lines(r.out)) {
    const auto at = line.find("Running ['qemu-img'");
    if (at == std::string::npos) continue;
    logged = true;
    // The message starts its line: a date, never the rest of a progress line.
    EXPECT_TRUE(std::regex_search(line, std::regex("^20[0-9][0-9]-[0-9][0-9]-[0-9][0-9] "))) << line;
  }
  EXPECT_TRUE(logged) << r.out;

  // Off a terminal the same build prints finished lines only (built again,
  // not taken from the image cache, so that the conversion runs).
  r = p.build({"-f", "--no-cache"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  // done and total are the names bound above; std::tie assigns the figures of this run to them.
  std::tie(done, total) = figures_of(finished_line(r.out, "✓", "disk.raw.gz"));
  EXPECT_EQ(done, total) << r.out;
  EXPECT_NE(total.find("MB"), std::string::npos) << r.out;

  // A push to a file-system target: one line per file, up to its size.
  const std::string target = p.file("repo");
  // The same push runs twice, on a terminal and off it. For push, -e is given the directory the
  // build wrote.
  const std::vector<std::string> push{"push", "-d", "fs", "--driver-params", "path=" + target, "-e", "output", p.dir()};
  r = p.cli.run(push, {.tty = true, .cwd = p.dir()});
  ASSERT_EQ(r.status, 0) << r.out;
  std::tie(done, total) = figures_of(finished_line(r.out, "✓", "disk.raw.gz"));
  EXPECT_EQ(done, total) << r.out;
  EXPECT_NE(total.find("MB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\033[2K"), std::string::npos) << r.out;
  EXPECT_FALSE(finished_line(r.out, "✓", "Push the element to the repo...").empty()) << r.out;
  // The second push starts without a target, as the first did, so it has the files to copy again.
  fs::remove_all(target);
  r = p.cli.run(push, {.cwd = p.dir()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  EXPECT_FALSE(finished_line(r.out, "✓", "disk.raw.gz").empty()) << r.out;
}

TEST(BuildCommand, APushThatFailsMidwayEndsItsLineWithACross) {
  if (!BuildProject::can_mount()) GTEST_SKIP() << "needs root and unshare to mount a small file system";
  BuildProject p;
  // Random data hardly shrinks under gzip, so the .gz stays near 8 MB and fills the 2 MiB target
  // while it is being copied.
  p.cli.env["FAKE_PACKER_RANDOM_MB"] = "8";
  write_file(p.file("zelvorn.yaml"), "build:\n  elements:\n    - manifest: app.yaml\n"
                                     "      images: [{script: s.sh, name: disk, format: gz}]\n");
  write_file(p.file("app.yaml"), "name: app\nversion: '1'\n");
  p.commit_and_tag("3.2.0");
  // The build runs normally, outside the small file system, so that the push alone can fail for
  // lack of space.
  ASSERT_EQ(p.build({}).status, 0);

  // The target is a 2 MiB file system in the run's own mount namespace.
  const std::string target = p.file("small");
  auto r = p.run_on_small_fs(target, "2m",
                             {"push", "-d", "fs", "--driver-params", "path=" + target, "-e", "output", p.dir()}, true);
  EXPECT_EQ(r.status, 1) << r.out;
  const auto lines = visible_lines(r.out);
  const auto cross = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& line) { return line.rfind("✗ disk.raw.gz ", 0) == 0; });
  // `cross` is dereferenced below, so the test has to stop if no such line exists. The next
  // assertion does the same for the line after it.
  ASSERT_NE(cross, lines.end()) << r.out;
  // The error follows on a line of its own.
  ASSERT_NE(cross + 1, lines.end()) << r.out;
  // cross[1] is the line that directly follows the one with the cross.
  EXPECT_EQ(cross[1].rfind("Error: ", 0), 0u) << r.out;
  EXPECT_NE(cross[1].find("No space left on device"), std::string::npos) << r.out;
  EXPECT_EQ(plain(r.out).find("✓ Push the element"), std::string::npos) << r.out;
}

// The image build needs `packer init` and plug-in requirements: an older
// packer (Debian's 1.6.6) or none at all is refused, with the ways to get a
// recent one, before any image work; a build without images needs none.
TEST(BuildCommand, PackerTooOldOrMissingIsRefusedBeforeAnyImageWork) {
  const std::string images = "build:\n  elements: [{manifest: a.yaml, images: [{script: s.sh, name: disk}]}]\n";
  const std::string hint = "zelvorn compute hypervisors init --packer";
  // The blocks below use a BuildProject of their own, so the call logs and outputs of one don't
  // reach the next; this fills one in.
  auto project = [](BuildProject& p, const std::string& config) {
    write_file(p.file("zelvorn.yaml"), config);
    write_file(p.file("a.yaml"), "name: a\nversion: '1'\n");
    executable(p.file("s.sh"), "#!/bin/sh\n");
    p.commit_and_tag("1.0.0");
  };
  {
    BuildProject p;
    project(p, images);
    // The fake packer is told to report this version, which is below the required 1.7.0.
    auto r = p.build({}, {.env = {{"FAKE_PACKER_VERSION", "1.6.6"}}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Error: packer 1.6.6 is too old: the image build needs Packer 1.7.0 or later"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find(hint), std::string::npos) << r.out;
    const std::string calls = p.packer.calls();
    // Asking for the version is the one call allowed before the refusal: neither init nor build
    // may be in the log.
    EXPECT_EQ(calls.find("|init"), std::string::npos) << calls;
    EXPECT_NE(calls.find("|--version"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("|build"), std::string::npos) << calls;
    EXPECT_FALSE(fs::exists(p.file("output/zelvorn-elements/a")));
    EXPECT_TRUE(p.tmp_is_empty());
  }
  {
    BuildProject p;
    project(p, images);
    // An empty directory as PATH hides the fake packer along with any real one.
    zelvorn::testing::TempDir empty;
    auto r = p.build({}, {.env = {{"PATH", empty.path()}}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Error: Program 'packer' not found: install Packer 1.7.0 or later with `" + hint + "`"),
              std::string::npos)
        << r.out << r.err;
  }
  if (fs::exists("/usr/bin/packer")) {  // Debian's own, the real program
    BuildProject p;
    project(p, images);
    auto version = zelvorn::testing::run_program({"/usr/bin/packer", "--version"});
    // This PATH leaves out the fake packer, so the installed program is the one found.
    auto r = p.build({}, {.env = {{"PATH", "/usr/bin:/bin"}}});
    // Which version is installed depends on the machine. The refusal is expected of 1.6 releases;
    // for another version this block checks nothing.
    if (version.out.rfind("1.6.", 0) == 0) {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("is too old: the image build needs Packer 1.7.0 or later"), std::string::npos) << r.out;
    }
  }
  {
    BuildProject p;
    project(p, "build:\n  elements: [{manifest: a.yaml}]\n");
    zelvorn::testing::TempDir empty;
    // No program can be found through this PATH, and the build must still succeed, because the
    // element has no images.
    auto r = p.build({}, {.env = {{"PATH", empty.path()}}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}
