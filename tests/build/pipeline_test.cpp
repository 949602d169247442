// The element pipeline with a test image builder: conversions read back by
// the real tools, artifacts and archives, manifests, names from files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "build/errors.hpp"
#include "element/inventory.hpp"
#include "build/pipeline.hpp"
#include "build_support.hpp"
#include "cli/yaml.hpp"

using namespace zelvorn::buildtest;
using namespace zelvorn::build;
using json = nlohmann::ordered_json;

namespace {

// Writes "<name>.raw" (text, then zeros) into the output directory.
class TestImageBuilder : public DummyImageBuilder {
 public:
  // Stands in for a real image build: no script is run, so the s.sh named in the sections needs no
  // file behind it. The raw file it leaves in output_dir is what the pipeline then converts to the
  // other formats.
  void run(const std::string& image_dir, const Image& image, const Dependencies&,
           const std::optional<std::string>& keys, const std::string& output_dir) override {
    // Only the path is kept, so that a test can check after the build that the directory is gone.
    work_dirs.push_back(image_dir);
    std::string content;
    // The image name goes into every line, so two images never have the same content and a mix-up
    // between them would show in a comparison.
    for (int i = 0; i < 3000; ++i) content += "sector " + std::to_string(i) + " of " + *image.name + "\n";
    content.append(1 << 20, '\0');
    write_file(output_dir + "/" + *image.name + ".raw", content);
    // Without keys the string keeps its old value, which is empty for a builder that has never
    // been given any.
    if (keys) seen_keys = *keys;
  }
  std::vector<std::string> work_dirs;
  std::string seen_keys;
};

json yaml(const std::string& text) { return zelvorn::cli::parse_yaml(text); }

// The mode has to be set separately: a script written with write_file alone is refused as not
// executable, which ScriptFailuresAreReported relies on.
void executable(const std::string& path, const std::string& text) {
  write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// A newline at the end adds no empty item, so "a\nb\n" and "a\nb" both give two lines, while an
// empty line in the middle is kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One scratch project for a test. The image builder is held by shared pointer because the pipeline
// gets the same object, and the test reads work_dirs and seen_keys from it afterwards.
struct Project {
  ScratchDir dir;
  std::shared_ptr<TestImageBuilder> images = std::make_shared<TestImageBuilder>();
  std::string out() const { return dir / "output"; }
  // The fixed project version 1.2.3 is the reason why the expected paths and image references in
  // the pipeline tests contain 1.2.3.
  SimpleBuilder builder(const std::string& section) const {
    return SimpleBuilder::from_config(dir.path(), yaml(section), images, out(), "1.2.3");
  }
};

}  // namespace

TEST(ImageReferences, KeysFollowTheFileNames) {
  // Expected values are put together from the real index entry function, so the test fixes the
  // keys, the prefix and the chosen file, but not the layout of the entry.
  auto key = [](const std::string& name, const std::string& file) {
    return "urn:images:" + ElementInventory::compute_index_entry("images", name, "1.0.0", file);
  };
  Image my_app = Image::from_config(yaml("{script: s, name: my-app, format: 'qcow2, zst'}"), ".");
  // Only the key is rewritten: my-app becomes my_app while the file name keeps its dash. With
  // 'qcow2, zst' there are two files, and the short key my_app goes to the .zst one.
  json map = image_reference_map({my_app}, "app", "1.0.0");
  EXPECT_EQ(map, json({{"my_app_qcow2", key("app", "my-app.qcow2")},
                       {"my_app_raw_zst", key("app", "my-app.raw.zst")},
                       {"my_app", key("app", "my-app.raw.zst")}}));
  // No format means one raw file. A single file gets the short key too, although it is not
  // compressed, and the key is in lower case while the file stays Core.raw.
  Image core = Image::from_config(yaml("{script: s, name: Core}"), ".");
  EXPECT_EQ(image_reference_map({core}, "app", "1.0.0"),
            json({{"core_raw", key("app", "Core.raw")}, {"core", key("app", "Core.raw")}}));
  // Several names and none ends in .zst: no key without extension.
  Image two = Image::from_config(yaml("{script: s, name: a.b, format: 'raw, gz'}"), ".");
  // Dots become underscores in the keys as well, both those in the name and those in the
  // extension: a.b.raw.gz gives a_b_raw_gz.
  EXPECT_EQ(image_reference_map({two}, "app", "1.0.0"),
            json({{"a_b_raw", key("app", "a.b.raw")}, {"a_b_raw_gz", key("app", "a.b.raw.gz")}}));
}

TEST(Conversion, EveryFormatIsReadBackByTheRealTools) {
  Project p;
  // The first image asks for raw as well as three conversions, so the raw file stays and serves as
  // the reference below. The second asks for qcow2 alone, which makes the raw file a mere
  // intermediate step.
  auto builder = p.builder(R"(
elements:
  - manifest: app.yaml
    images:
      - {script: s.sh, name: disk, format: 'raw, qcow2, gz, zst'}
      - {script: s.sh, name: small, format: qcow2}
)");
  write_file(p.dir / "app.yaml", "name: app\n");
  builder.build(std::string("ssh-ed25519 K\n"), json::object(), false);
  std::string images = p.out() + "/zelvorn-elements/app/1.2.3/images/";
  EXPECT_EQ(p.images->seen_keys, "ssh-ed25519 K\n");
  for (const auto& dir : p.images->work_dirs) EXPECT_FALSE(fs::exists(dir)) << "work directory left: " << dir;
  std::string raw = images + "disk.raw";
  sh("qemu-img info " + shell_quote(images + "disk.qcow2") + " | grep -q 'file format: qcow2'");
  // Compares the disk contents, not the files, since qcow2 has its own layout. Both formats are
  // stated so that qemu-img does not have to probe the raw file.
  EXPECT_EQ(sh("qemu-img compare -f raw -F qcow2 " + shell_quote(raw) + " " + shell_quote(images + "disk.qcow2")),
            "Images are identical.");
  sh("gzip -t " + shell_quote(images + "disk.raw.gz"));
  EXPECT_NE(sh("gzip -lN " + shell_quote(images + "disk.raw.gz")).find("disk.raw"), std::string::npos);
  // cmp prints nothing when the streams are equal, so the whole output is the "ok" of the echo;
  // any difference stops the chain before it.
  EXPECT_EQ(sh("gzip -dc " + shell_quote(images + "disk.raw.gz") + " | cmp - " + shell_quote(raw) + " && echo ok"), "ok");
  sh("zstd -t -q " + shell_quote(images + "disk.raw.zst"));
  EXPECT_EQ(sh("zstd -dc -q " + shell_quote(images + "disk.raw.zst") + " | cmp - " + shell_quote(raw) + " && echo ok"), "ok");
  // qcow2 only: no raw file is left, the inventory lists the one file.
  EXPECT_TRUE(fs::exists(images + "small.qcow2"));
  EXPECT_FALSE(fs::exists(images + "small.raw"));
  auto inventory = ElementInventory::load(p.out() + "/zelvorn-elements/app/1.2.3");
  // The order is that of the section: images as listed, and formats as listed within each image.
  // Sorted names would put disk.qcow2 in front of disk.raw.
  EXPECT_EQ(inventory.all_paths().images,
            (std::vector<std::string>{"disk.raw", "disk.qcow2", "disk.raw.gz", "disk.raw.zst", "small.qcow2"}));

  ScratchDir dir;
  // The source file exists, so the failure below can only come from the unknown format and not
  // from a missing input.
  write_file(dir / "x.raw", "x");
  zelvorn::cli::DummyLogger quiet;
  try {
    convert_image(dir.path(), "x", "vmdk", quiet);
    // FAIL does not throw, so the handler below cannot swallow it: it records the failure and
    // returns from the test.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unsupported image format: vmdk");
  }
}

TEST(Artifacts, ScriptOutputsAreCopiedAndArchived) {
  ScratchDir dir, out;
  // The script is run several times in the same directory, which mkdir -p and ln -sf allow. It
  // leaves a nested file, an empty hidden directory and a symbolic link for the archive checks,
  // and writes down its working directory.
  executable(dir / "gen.sh", R"(#!/bin/sh
mkdir -p dist/sub dist/.hidden-dir
echo a > dist/a.txt; echo b > dist/sub/b.txt; ln -sf a.txt dist/link
echo r > report.txt; echo r2 > report2.txt; echo h > .hidden.txt
pwd > where
)");
  zelvorn::cli::DummyLogger quiet;
  // The last field chooses the archive layout: false keeps the directory name in front of each
  // entry, true (used for flat below) leaves it out.
  GeneratedArtifact plain{dir / "gen.sh", dir.path(), {"dist", "report*.txt", "*.hidden.txt"}, false};
  // One pattern without a match is enough to fail the whole artifact, although the other two do
  // match.
  EXPECT_THROW(produce_generated_artifact(plain, out / "a", quiet), std::exception);  // `*` does not match ".hidden.txt"
  plain.patterns = {"dist", "report*.txt", ".hidden.txt"};
  auto names = produce_generated_artifact(plain, out / "a", quiet);
  // Names come in the order of the patterns, and sorted within one pattern: report.txt is before
  // report2.txt because '.' is less than '2'. A matched directory becomes one archive, a matched
  // file is copied under its own name.
  EXPECT_EQ(names, (std::vector<std::string>{"dist.tar.zst", "report.txt", "report2.txt", ".hidden.txt"}));
  EXPECT_EQ(read_file(dir / "where"), dir.path() + "\n");
  sh("zstd -t -q " + shell_quote(out / "a/dist.tar.zst"));
  // The entries are in sorted order, and the empty hidden directory has one of its own, so nothing
  // is lost when the archive is unpacked.
  EXPECT_EQ(lines(sh("zstd -dc -q " + shell_quote(out / "a/dist.tar.zst") + " | tar -t")),
            (std::vector<std::string>{"dist/", "dist/.hidden-dir/", "dist/a.txt", "dist/link", "dist/sub/", "dist/sub/b.txt"}));
  // The two listings are equal only if the entry for link is a symbolic link to a.txt. Had the
  // file behind it been stored instead, the second grep would find nothing.
  EXPECT_EQ(sh("zstd -dc -q " + shell_quote(out / "a/dist.tar.zst") + " | tar -tv | grep link"),
            sh("zstd -dc -q " + shell_quote(out / "a/dist.tar.zst") + " | tar -tv | grep 'link -> a.txt'"));

  GeneratedArtifact flat{dir / "gen.sh", dir.path(), {"dist"}, true};
  produce_generated_artifact(flat, out / "b", quiet);
  // Same tree as before, but without "dist/" in front and without an entry for the top directory
  // itself.
  EXPECT_EQ(lines(sh("zstd -dc -q " + shell_quote(out / "b/dist.tar.zst") + " | tar -t")),
            (std::vector<std::string>{".hidden-dir/", "a.txt", "link", "sub/", "sub/b.txt"}));
}

TEST(Artifacts, ScriptFailuresAreReported) {
  ScratchDir dir, out;
  zelvorn::cli::DummyLogger quiet;
  write_file(dir / "plain.sh", "#!/bin/sh\n");
  // Gives the failure text, or a marker that equals none of the expected messages when nothing was
  // thrown.
  auto message = [&](const GeneratedArtifact& a) {
    try {
      produce_generated_artifact(a, out / "x", quiet);
      return std::string("no failure");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(message({dir / "plain.sh", dir.path(), {"*"}, false}), "Artifact script is not executable: " + dir / "plain.sh");
  executable(dir / "fail.sh", "#!/bin/sh\nexit 4\n");
  EXPECT_NE(message({dir / "fail.sh", dir.path(), {"*"}, false}).find("Command failed"), std::string::npos);
  executable(dir / "ok.sh", "#!/bin/sh\n");
  // The script succeeds here, so the failure comes from the pattern step after it.
  EXPECT_EQ(message({dir / "ok.sh", dir.path(), {"*.none"}, false}),
            "No files matched artifact pattern '*.none' in " + dir.path());
}

TEST(Pipeline, ElementsAreRenderedCopiedAndInventoried) {
  Project p;
  // The values are quoted in the template, so the rendered manifest holds strings: replicas 3
  // gives "4", not the number 4.
  write_file(p.dir / "app.yaml.j2",
             "name: app\nversion: '{{ version }}'\nmanifest: '{{ manifests[0] }}'\nreplicas: '{{ replicas + 1 }}'\n"
             "disk: '{{ images.disk }}'\n");
  write_file(p.dir / "files/readme.md", "readme");
  // A second file of the same name that the section does not list; it must not end up in
  // artifacts/readme.md.
  write_file(p.dir / "files/other/readme.md", "second");
  write_file(p.dir / "conf/app.conf", "conf");
  auto builder = p.builder(R"(
elements:
  - manifest: app.yaml.j2
    images: [{script: s.sh, name: disk, format: zst}]
    artifacts: [files/readme.md]
    configs: [{path: conf/app.conf}]
)");
  // The caller's version 9.9.9 loses against the project version, as the manifest check below
  // shows, while replicas is passed on to the template.
  builder.build(std::nullopt, json({{"version", "9.9.9"}, {"replicas", 3}}), false);
  std::string element = p.out() + "/zelvorn-elements/app/1.2.3/";
  json manifest = zelvorn::cli::load_yaml_file(element + "manifests/app.yaml");
  EXPECT_EQ(manifest["version"], "1.2.3");
  EXPECT_EQ(manifest["replicas"], "4");
  // The template sees the manifest name as written in the section, with .j2, although the rendered
  // file is saved without that ending.
  EXPECT_EQ(manifest["manifest"], "app.yaml.j2");
  EXPECT_EQ(manifest["disk"], "urn:images:" + ElementInventory::compute_index_entry("images", "app", "1.2.3", "disk.raw.zst"));
  EXPECT_EQ(read_file(element + "artifacts/readme.md"), "readme");
  EXPECT_EQ(read_file(element + "configs/app.conf"), "conf");
  EXPECT_TRUE(fs::exists(p.out() + "/zelvorn-repo-meta.json"));
  json repo = json::parse(read_file(p.out() + "/zelvorn-elements/inventory.json"));
  EXPECT_EQ(repo["elements"]["app"]["1.2.3"]["images"], json::array({"disk.raw.zst"}));

  // The same repository cannot be made twice.
  Project q;
  // The elements directory alone, even empty, marks the output as already used.
  fs::create_directories(q.out() + "/zelvorn-elements");
  write_file(q.dir / "a.yaml", "name: a\n");
  auto again = q.builder("elements: [{manifest: a.yaml}]");
  try {
    again.build(std::nullopt, json::object(), false);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Repo " + q.out() + " already initialized.");
  }
}

TEST(Pipeline, FailuresOfTheSection) {
  struct Case {
    std::string section;
    std::map<std::string, std::string> files;
    json vars;
    std::string message;
  };
  // Each case is the section, the project files, the variables and the full message. In the last
  // one the name variable takes precedence over the valid name in the manifest, so it has to pass
  // the same check.
  std::vector<Case> cases{
      {"deps: [{svn: {src: x}, dst: /x}]\nelements: [{manifest: a.yaml}]", {}, {},
       "Unable to handle dependency: {'svn': {'src': 'x'}, 'dst': '/x'}. Unknown type."},
      {"deps: []", {}, {}, "No elements found in configuration"},
      {"elements: [{manifest: a.yaml}]", {{"a.yaml", "kind: x\n"}}, {}, "Element name is not provided"},
      {"elements: [{manifest: a.yaml}]", {{"a.yaml", "name: '{{ name }}'\n"}}, {},
       "Specify manifest name using --manifest-var name=value"},
      {"elements: [{manifest: a.yaml, artifacts: [x/f.txt, y/f.txt]}]",
       {{"a.yaml", "name: a\n"}, {"x/f.txt", "1"}, {"y/f.txt", "2"}}, {}, "Duplicate artifact name: f.txt"},
      // Names taken from files never leave the element directory.
      {"elements: [{manifest: a.yaml, images: [{script: s, name: ../escape}]}]", {{"a.yaml", "name: a\n"}}, {},
       "Invalid image name: '../escape'"},
      {"elements: [{manifest: a.yaml, artifacts: [x/..]}]", {{"a.yaml", "name: a\n"}}, {}, "Invalid artifact name: '..'"},
      {"elements: [{manifest: a.yaml, configs: [{path: '/'}]}]", {{"a.yaml", "name: a\n"}}, {},
       "Invalid config file name: ''"},
      {"elements: [{manifest: a.yaml}]", {{"a.yaml", "name: a\n"}}, {{"name", "../../x"}}, "Invalid element name: '../../x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    Project p;
    for (const auto& [name, content] : c.files) write_file(p.dir / name, content);
    try {
      // Reading the section and building are both inside the try, because a case may fail in
      // either step.
      auto builder = p.builder(c.section);
      // An empty initializer leaves vars null, and build gets an empty object in its place.
      builder.build(std::nullopt, c.vars.is_null() ? json::object() : c.vars, false);
      FAIL() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(fs::exists(p.dir.path() + "/../escape"));
    EXPECT_FALSE(fs::exists(p.out() + "/x"));
  }
}

TEST(Pipeline, ImageOnlySectionsWriteStraightIntoTheOutput) {
  Project p;
  // Without a manifest there is no element to file the images under, so they go directly into the
  // output directory, and neither an inventory nor repository data is made.
  auto builder = p.builder("elements: [{images: [{script: s.sh, name: base, format: 'raw, gz'}]}]");
  builder.build(std::nullopt, json::object(), false);
  EXPECT_TRUE(fs::exists(p.out() + "/base.raw"));
  EXPECT_TRUE(fs::exists(p.out() + "/base.raw.gz"));
  EXPECT_FALSE(fs::exists(p.out() + "/zelvorn-elements"));
  EXPECT_FALSE(fs::exists(p.out() + "/zelvorn-repo-meta.json"));
  EXPECT_TRUE(builder.inventories().empty());
}

TEST(Pipeline, SelectElementMatchesManifestNames) {
  Project p;
  // The blanks around the name are there on purpose: the selection below still finds it as "app".
  write_file(p.dir / "a.yaml", "name: ' app '\n");
  write_file(p.dir / "b.yaml", "name: other\n");
  auto builder = p.builder("elements: [{manifest: a.yaml}, {manifest: b.yaml}, {images: []}]");
  // A match returns true and also drops the other elements from the builder, including the one
  // that has no manifest.
  EXPECT_TRUE(builder.select_element("app", json::object()));
  EXPECT_EQ(builder.elements().size(), 1u);
  auto named = p.builder("elements: [{manifest: a.yaml}, {manifest: b.yaml}]");
  // The name variable applies to every manifest, so both elements are called "given" and both
  // stay.
  EXPECT_TRUE(named.select_element("given", json({{"name", "given"}})));
  EXPECT_EQ(named.elements().size(), 2u);
  EXPECT_FALSE(p.builder("elements: [{manifest: a.yaml}]").select_element("nope", json::object()));
}
