/*
 * Checks how YAML entries become Image, Artifact, GeneratedArtifact, Config and Element objects,
 * and the exact messages for wrong entries. The tests parse short YAML texts with yaml(), pass
 * them to the readers with a configuration directory and compare the resulting fields. error_of()
 * turns a ConfigError into its text so that messages can be compared directly. Image formats can
 * also come from environment variables, which EnvVar sets for one scope and then restores. Only
 * the element name tests need real files, since they read the manifest.
 */
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "build/element.hpp"
#include "build/errors.hpp"
#include "build_support.hpp"
#include "cli/yaml.hpp"

namespace zelvorn::build {
namespace {

namespace fs = std::filesystem;

// Gives the readers the same JSON form that they take for a parsed configuration.
json yaml(const std::string& text) { return cli::parse_yaml(text); }

// Sets (or unsets, with nullopt) an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied at once, because the pointer from getenv may become invalid when the
    // environment is changed.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // Tells a variable that was unset from one that was empty, and restores either state exactly.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty when the variable did not exist before.
  std::optional<std::string> old_;
};

// Returns the message of the ConfigError thrown by `body`. Exceptions of other types pass through
// and fail the test.
std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const ConfigError& e) {
    return e.what();
  }
  // A marker that matches none of the expected messages, so a call that does not throw shows up as
  // a readable difference.
  return "<no ConfigError>";
}

// ---- formats ----------------------------------------------------------------

struct FormatCase {
  // The value of the `format` key: a comma-separated list, or a variable name with an optional
  // default after "=".
  std::string format;
  std::optional<std::string> env;  // VTR_IMG_FORMAT; nullopt = unset
  std::vector<std::string> formats;
  std::vector<std::string> names;
};

class ImageFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ImageFormats, ResolveToFormatsAndNames) {
  const auto& c = GetParam();
  EnvVar env("VTR_IMG_FORMAT", c.env);
  // The format is quoted in the YAML so that its leading and trailing blanks reach the code under
  // test.
  Image image = Image::from_config(yaml("script: s.sh\nname: app\nformat: \"" + c.format + "\"\n"), "cfg");
  EXPECT_EQ(image.formats, c.formats);
  EXPECT_EQ(image.names(), c.names);
}

// Duplicates are dropped and the first position is kept: "qcow2, raw, qcow2" gives qcow2, raw. The
// compressed formats extend the raw name, as in app.raw.gz. A set variable replaces the whole
// default and may itself hold a list. In "VTR_IMG_FORMAT = qcow2" the blank before "=" keeps the
// set variable from being found, so the default applies.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageFormats,
    ::testing::Values(
        FormatCase{"raw", std::nullopt, {"raw"}, {"app.raw"}},
        FormatCase{"qcow2, raw, qcow2", std::nullopt, {"qcow2", "raw"}, {"app.qcow2", "app.raw"}},
        FormatCase{"zst", std::nullopt, {"zst"}, {"app.raw.zst"}},
        FormatCase{"gz", std::nullopt, {"gz"}, {"app.raw.gz"}},
        FormatCase{"  gz ,zst,raw  ", std::nullopt, {"gz", "zst", "raw"}, {"app.raw.gz", "app.raw.zst", "app.raw"}},
        FormatCase{"VTR_IMG_FORMAT=qcow2", std::nullopt, {"qcow2"}, {"app.qcow2"}},
        FormatCase{"VTR_IMG_FORMAT=qcow2", "zst,gz", {"zst", "gz"}, {"app.raw.zst", "app.raw.gz"}},
        FormatCase{"VTR_IMG_FORMAT = qcow2", "raw", {"qcow2"}, {"app.qcow2"}},
        FormatCase{"VTR_IMG_FORMAT", "raw", {"raw"}, {"app.raw"}}));

TEST(ImageFormatsEnv, LongerVariableNameWithThePrefixQualifies) {
  EnvVar env("VTR_IMG_FORMAT_CI", "qcow2");
  // The variable is looked up under its full name, so its value qcow2 wins over the default raw.
  EXPECT_EQ(Image::resolve_formats("VTR_IMG_FORMAT_CI=raw"), std::vector<std::string>{"qcow2"});
}

TEST(ImageFormatsEnv, UnsetVariableWithoutDefaultFails) {
  // Makes sure that a value from the caller's environment cannot satisfy the lookup.
  EnvVar env("VTR_IMG_FORMAT", std::nullopt);
  EXPECT_EQ(error_of([] { Image::resolve_formats("  VTR_IMG_FORMAT "); }),
            "Image format VTR_IMG_FORMAT is not found in the environment and no default value is provided");
  // Nothing after "=" counts as no default at all, and the message repeats the text as it was
  // written.
  EXPECT_EQ(error_of([] { Image::resolve_formats("VTR_IMG_FORMAT="); }),
            "Image format VTR_IMG_FORMAT= is not found in the environment and no default value is provided");
}

TEST(ImageFormatsEnv, EmptyVariableIsAnEmptyFormat) {
  // Set but empty is not the same as unset: the default raw is not used, and the empty text is
  // then refused as a format.
  EnvVar env("VTR_IMG_FORMAT", "");
  EXPECT_EQ(error_of([] { Image::resolve_formats("VTR_IMG_FORMAT=raw"); }),
            "Invalid image format: , expected one of ('raw', 'qcow2', 'gz', 'zst')");
}

TEST(ImageFormatsEnv, UnknownFormatNamed) {
  // Only the first "=" separates name and default, so the default here is "qcow2=raw". The
  // variable must not be set where the test runs.
  EXPECT_EQ(error_of([] { Image::resolve_formats("VTR_IMG_FORMAT_UNSET_X=qcow2=raw"); }),
            "Invalid image format: qcow2=raw, expected one of ('raw', 'qcow2', 'gz', 'zst')");
  // Checking stops at the first unknown format, so iso is not mentioned.
  EXPECT_EQ(error_of([] { Image::resolve_formats("raw, vmdk, iso"); }),
            "Invalid image format: vmdk, expected one of ('raw', 'qcow2', 'gz', 'zst')");
  // A bare number is taken as text and refused as a format, not as a wrong type.
  EXPECT_EQ(error_of([] { Image::from_config(yaml("script: s\nformat: 12\n"), "."); }),
            "Invalid image format: 12, expected one of ('raw', 'qcow2', 'gz', 'zst')");
}

// ---- images -------------------------------------------------------------------

TEST(ImageFromConfig, Defaults) {
  Image image = Image::from_config(yaml("script: scripts/setup.sh\n"), "proj/zelvorn");
  // A relative script is joined to the configuration directory as it was given, so the result
  // stays relative.
  EXPECT_EQ(image.script, "proj/zelvorn/scripts/setup.sh");
  EXPECT_EQ(image.profile, "ubuntu_24");
  EXPECT_EQ(image.profile_version, "latest");
  EXPECT_EQ(image.formats, std::vector<std::string>{"raw"});
  // Optional keys that are absent stay unset and do not become empty values.
  EXPECT_FALSE(image.name);
  EXPECT_FALSE(image.envs);
  EXPECT_FALSE(image.override);
  // A raw format alone gives no file name; without an image name there is nothing to build it
  // from.
  EXPECT_TRUE(image.names().empty());
}

TEST(ImageFromConfig, AllKeys) {
  Image image = Image::from_config(yaml(R"(
script: /abs/../setup.sh
name: my-app
profile: debian_12
profile_version: "2"
format: qcow2
envs: [A=1, B=2]
override: {disk_size: 20G}
)"),
                                   "cfg");
  EXPECT_EQ(image.script, "/abs/../setup.sh");  // absolute, not normalised
  EXPECT_EQ(image.name, "my-app");
  EXPECT_EQ(image.profile, "debian_12");
  // The version is quoted in the YAML, which makes it text and not a number.
  EXPECT_EQ(image.profile_version, "2");
  EXPECT_EQ(image.envs, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ((*image.override)["disk_size"], "20G");
}

TEST(ImageFromConfig, BadEntries) {
  // Pairs a YAML entry with the complete message expected for it. The wording is part of the
  // check, including the list of allowed keys and the name of the type that was found.
  struct Case {
    std::string entry;
    std::string message;
  } cases[] = {
      {"script: s\nformats: raw\n",
       "Invalid image entry: unknown key 'formats' (allowed: script, name, profile, profile_version, "
       "format, envs, override)"},
      {"name: app\n", "Invalid image entry: 'script' is required"},
      {"script: [a]\n", "Invalid image entry: 'script' must be text, got a list"},
      {"script: s\nenvs: A=1\n", "Invalid image entry: 'envs' must be a list of text, got text"},
      {"script: s\nenvs: [1]\n", "Invalid image entry: 'envs' must be a list of text, got a number"},
      {"script: s\noverride: [1]\n", "Invalid image entry: 'override' must be a mapping, got a list"},
      {"script: s\nformat: [raw]\n", "Invalid image entry: 'format' must be text, got a list"},
      {"- script: s\n", "Invalid image entry: expected a mapping, got a list"},
  };
  for (const auto& c : cases) {
    // The entry is printed on a mismatch, because the line number is the same for the whole table.
    EXPECT_EQ(error_of([&] { Image::from_config(yaml(c.entry), "."); }), c.message) << c.entry;
  }
}

// ---- artifacts and configs ------------------------------------------------------

TEST(ArtifactFromConfig, StringIsShorthandForPath) {
  // read_artifact returns a variant; std::get throws if the entry was read as the other kind,
  // which fails the test.
  auto a = std::get<Artifact>(read_artifact(yaml("dist/app.tar"), "proj/zelvorn"));
  auto b = std::get<Artifact>(read_artifact(yaml("{path: dist/app.tar}"), "proj/zelvorn"));
  EXPECT_EQ(a.path, "dist/app.tar");
  // `path` keeps the text of the entry, while abs_path adds the configuration directory and is
  // still relative when that directory is.
  EXPECT_EQ(a.abs_path, "proj/zelvorn/dist/app.tar");
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.abs_path, b.abs_path);
  auto absolute = std::get<Artifact>(read_artifact(yaml("/srv/app.tar"), "proj"));
  EXPECT_EQ(absolute.abs_path, "/srv/app.tar");
}

TEST(ArtifactFromConfig, ScriptArtifactIsAbsoluteAndNormalised) {
  // Unlike a plain path, a script's path is made absolute and cleaned: ./tools/../make.sh becomes
  // make.sh under proj/zelvorn. The test does not create these files, so reading the entry does
  // not need them.
  auto g = std::get<GeneratedArtifact>(
      read_artifact(yaml("{script: ./tools/../make.sh, artifacts: ['*.tar', out], flatten: true}"), "proj/zelvorn"));
  auto cwd = fs::current_path().string();
  EXPECT_EQ(g.script, cwd + "/proj/zelvorn/make.sh");
  // Without `work_dir` the result is proj/zelvorn, here both the configuration directory and the
  // directory of the cleaned script path.
  EXPECT_EQ(g.work_dir, cwd + "/proj/zelvorn");
  EXPECT_EQ(g.patterns, (std::vector<std::string>{"*.tar", "out"}));
  EXPECT_TRUE(g.flatten);

  auto w = std::get<GeneratedArtifact>(read_artifact(yaml("{script: /bin/make.sh, work_dir: build/, artifacts: [x]}"), "p"));
  EXPECT_EQ(w.script, "/bin/make.sh");
  // A given `work_dir` is joined to the configuration directory, not to that of the script, and
  // loses its trailing slash.
  EXPECT_EQ(w.work_dir, cwd + "/p/build");
  EXPECT_FALSE(w.flatten);
}

// The allowed keys depend on the kind: `flatten` is refused next to `path` but accepted next to
// `script`. An empty `artifacts` list is treated like an absent one.
TEST(ArtifactFromConfig, BadEntries) {
  struct Case {
    std::string entry;
    std::string message;
  } cases[] = {
      {"{path: a, script: b, artifacts: [x]}", "Artifact configuration cannot have both 'path' and 'script'"},
      {"{script: b}", "'artifacts' patterns are required for a script artifact"},
      {"{script: b, artifacts: []}", "'artifacts' patterns are required for a script artifact"},
      {"{script: b, artifacts: [x], flatten: yes please}", "Invalid artifact entry: 'flatten' must be a boolean, got text"},
      {"{work_dir: b}", "Artifact configuration must have either 'path' or 'script'"},
      {"{path: a, mode: 644}", "Invalid artifact entry: unknown key 'mode' (allowed: path)"},
      {"{path: a, flatten: true}", "Invalid artifact entry: unknown key 'flatten' (allowed: path)"},
      {"{script: b, artifacts: [x], mode: 644}",
       "Invalid artifact entry: unknown key 'mode' (allowed: script, work_dir, artifacts, flatten)"},
      {"42", "Invalid artifact entry: expected text or a mapping, got a number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { read_artifact(yaml(c.entry), "."); }), c.message) << c.entry;
  }
}

TEST(ConfigFromConfig, PathJoinedToConfigDirectory) {
  Config c = Config::from_config(yaml("{path: etc/app.conf}"), "proj");
  EXPECT_EQ(c.path, "etc/app.conf");
  EXPECT_EQ(c.abs_path, "proj/etc/app.conf");
  // The short form with a bare text exists for artifacts only; a config entry must be a mapping.
  EXPECT_EQ(error_of([] { Config::from_config(yaml("etc/app.conf"), "."); }),
            "Invalid config entry: expected a mapping, got text");
  EXPECT_EQ(error_of([] { Config::from_config(yaml("{}"), "."); }), "Invalid config entry: 'path' is required");
}

// ---- elements -----------------------------------------------------------------

TEST(ElementFromConfig, ReadsEverythingInFileOrder) {
  Element e = Element::from_config(yaml(R"(
manifest: manifests/app.yaml.j2
images:
  - {script: a.sh, name: one, profile: p1}
  - {script: b.sh, name: two}
artifacts:
  - dist/a.tar
  - {script: gen.sh, artifacts: ['*.bin']}
  - {path: dist/b.tar}
configs:
  - {path: app.conf}
)"),
                                   "cfg");
  EXPECT_EQ(e.manifest, "manifests/app.yaml.j2");
  ASSERT_EQ(e.images.size(), 2u);
  EXPECT_EQ(e.images[1].name, "two");
  ASSERT_EQ(e.artifacts.size(), 3u);
  // The two artifact kinds share one list, so the order in the file is kept across kinds.
  EXPECT_TRUE(std::holds_alternative<Artifact>(e.artifacts[0]));
  EXPECT_TRUE(std::holds_alternative<GeneratedArtifact>(e.artifacts[1]));
  EXPECT_EQ(std::get<Artifact>(e.artifacts[2]).path, "dist/b.tar");
  ASSERT_EQ(e.configs.size(), 1u);
  EXPECT_EQ(e.str(), "<Element manifest=manifests/app.yaml.j2>");
}

TEST(ElementFromConfig, ImageOnlyElementText) {
  // The second image names no profile, so the text shows its default, ubuntu_24.
  Element e = Element::from_config(yaml("images: [{script: a, profile: p1}, {script: b}]"), ".");
  EXPECT_FALSE(e.manifest);
  EXPECT_EQ(e.str(), "<Element images=p1, ubuntu_24>");
  // An empty element is accepted, and its text simply has no profiles.
  EXPECT_EQ(Element::from_config(yaml("{}"), ".").str(), "<Element images=>");
}

TEST(ElementFromConfig, ErrorsSurfaceInReadingOrder) {
  // images before configs before artifacts before manifest
  EXPECT_EQ(error_of([] {
              // Several sections are wrong at once, and only the first one read is reported. The
              // following checks each drop the section that failed before, which uncovers the next
              // error.
              Element::from_config(yaml("{manifest: 1, artifacts: [1], configs: [1], images: [{}]}"), ".");
            }),
            "Invalid image entry: 'script' is required");
  EXPECT_EQ(error_of([] { Element::from_config(yaml("{manifest: 1, artifacts: [1], configs: [1]}"), "."); }),
            "Invalid config entry: expected a mapping, got a number");
  EXPECT_EQ(error_of([] { Element::from_config(yaml("{manifest: 1, artifacts: [1]}"), "."); }),
            "Invalid artifact entry: expected text or a mapping, got a number");
  EXPECT_EQ(error_of([] { Element::from_config(yaml("{manifest: 1}"), "."); }),
            "Invalid element entry: 'manifest' must be text, got a number");
  EXPECT_EQ(error_of([] { Element::from_config(yaml("{images: {script: a}}"), "."); }),
            "Invalid element entry: 'images' must be a list, got a mapping");
  // The valid manifest does not hide the misspelled key `image`; an unknown key is an error and is
  // not ignored.
  EXPECT_EQ(error_of([] { Element::from_config(yaml("{manifest: m.yaml, image: []}"), "."); }),
            "Invalid element entry: unknown key 'image' (allowed: manifest, images, artifacts, configs)");
}

TEST(ElementName, ReadsTheManifestUnrendered) {
  buildtest::ScratchDir dir;
  // The template expression is quoted, so the file is valid YAML even before it is rendered.
  buildtest::write_file(dir / "app.yaml.j2", "name: my-app\nversion: \"{{ version }}\"\n");
  buildtest::write_file(dir / "noname.yaml", "version: 1\n");
  buildtest::write_file(dir / "badname.yaml", "name: [a]\n");
  EXPECT_EQ(Element::from_config(yaml("{manifest: app.yaml.j2}"), dir.path()).name(dir.path()), "my-app");
  // No name is a normal result, both for a manifest without the key and for an element without a
  // manifest.
  EXPECT_FALSE(Element::from_config(yaml("{manifest: noname.yaml}"), dir.path()).name(dir.path()));
  EXPECT_FALSE(Element::from_config(yaml("{images: []}"), dir.path()).name(dir.path()));
  // A name that is present but not text is an error, in contrast to an absent one.
  EXPECT_THROW(Element::from_config(yaml("{manifest: badname.yaml}"), dir.path()).name(dir.path()), ConfigError);
}

}  // namespace
}  // namespace zelvorn::build
