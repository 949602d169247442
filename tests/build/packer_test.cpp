// The Packer image builder: generated files (checked by Debian's packer where
// it is installed), HCL escaping, envs, variables, and the run with a fake
// `packer` on PATH.
#include <gtest/gtest.h>

#include "build/dependencies.hpp"
#include "build/errors.hpp"
#include "build/packer.hpp"
#include "build_support.hpp"
#include "fake_packer.hpp"

using namespace zelvorn::buildtest;
using namespace zelvorn::build;
using json = nlohmann::ordered_json;

namespace {

// These names use underscores, while the template files and the Packer sources inside them use
// dashes.
const std::vector<std::string> kProfiles{"debian_12",    "ubuntu_24",           "ubuntu_26", "ubuntu_26_minimal",
                                         "zelvorn_base", "zelvorn_base_minimal", "zelvorn_custom"};

// Makes the builder read the profiles of the source tree. The setting is a member, so it is in
// place before the test body starts and lasts until the test ends.
class DataDir : public ::testing::Test {
 protected:
  ScopedEnv data_{"ZELVORN_DATA_DIR", std::string(ZELVORN_SOURCE_DIR) + "/data"};
};

// Relative paths in the configuration start at /proj, which is why scripts/setup.sh turns up as
// /proj/scripts/setup.sh in the generated template.
Image image_from(const std::string& yaml_like_json) { return Image::from_config(json::parse(yaml_like_json), "/proj"); }

// Fetches at once because pre_build uploads from the fetched copy, not from the source: src/common
// fetched into deps/fetched is uploaded from deps/fetched/common.
std::shared_ptr<AbstractDependency> fetched(const std::string& src, const std::string& dst, const std::string& dir) {
  auto dep = std::make_shared<LocalPathDependency>(src, dst);
  dep->fetch(dir);
  return dep;
}

// The directories pre_build writes to, with a `packer` that does nothing
// first on PATH.
struct PreBuildWorld {
  PreBuildWorld() {
    write_file(bin / "packer", "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / "packer", fs::perms::owner_all);
    // The old PATH stays behind the fake directory, so the shell and its tools are still found.
    path.emplace("PATH", bin.path() + ":" + std::getenv("PATH"));
  }
  ScratchDir work, out, bin, deps;
  // Optional because PATH may change only after the fake is written. Declared last, it is
  // destroyed first, before the directory it points to.
  std::optional<ScopedEnv> path;
};

}  // namespace

TEST(Hcl, EveryValueIsAnEscapedLiteral) {
  EXPECT_EQ(hcl_string("plain"), "\"plain\"");
  EXPECT_EQ(hcl_string("a\"b\\c\nd\te\r"), R"("a\"b\\c\nd\te\r")");
  EXPECT_EQ(hcl_string("${var.x} and %{ if true }"), R"("$${var.x} and %%{ if true }")");
  EXPECT_EQ(hcl_string("cost $5 at 100%"), R"("cost $5 at 100%")");
  EXPECT_EQ(hcl_string(std::string("bell\x07")), R"("bell\u0007")");
  EXPECT_EQ(hcl_value(4), "4");
  EXPECT_EQ(hcl_value(2.5), "2.5");
  EXPECT_EQ(hcl_value(true), "true");
  EXPECT_EQ(hcl_value(json::parse(R"(["a", 1, false])")), R"(["a", 1, false])");
  // Lists and maps are rendered recursively. Keys inside a map are quoted even when they would be
  // valid identifiers.
  EXPECT_EQ(hcl_value(json::parse(R"({"k": "v", "n": {"x": 1}})")), R"({ "k" = "v", "n" = { "x" = 1 } })");
  EXPECT_EQ(hcl_value(json::object()), "{}");
  // A name that is a valid identifier stays bare, and any other is quoted and escaped like a
  // string.
  EXPECT_EQ(hcl_key("cpus"), "cpus");
  EXPECT_EQ(hcl_key("bad key\""), R"("bad key\"")");
}

TEST(Hcl, VariablesFileRendersOverridesInOrder) {
  // ordered_json keeps the order of insertion, so the lines come out in the order of the
  // configuration. They are joined by newlines with none at the end, and an empty object gives an
  // empty text.
  json overrides = json::parse(R"({"img_format": "raw", "cpus": 4, "headless": true, "tags": ["a"], "m": {"k": 1}})");
  EXPECT_EQ(PackerVariable::variable_file_content(overrides),
            "img_format = \"raw\"\ncpus = 4\nheadless = true\ntags = [\"a\"]\nm = { \"k\" = 1 }");
  EXPECT_EQ(PackerVariable::variable_file_content(json::object()), "");
}

TEST(PackerEnvs, PrefixDefaultsAndBareNames) {
  // Passing nullopt makes sure that BUILD_ID is unset, whatever the machine running the test has.
  ScopedEnv a("APP_A", "1"), mode("MODE", "dev"), build_id("BUILD_ID", std::nullopt), inj("INJ", "x\"y${z}");
  Image image = image_from(R"({"script": "s.sh", "name": "web", "envs": ["APP_*", "MODE=prod", " BUILD_ID ", "OTHER = dflt ", "INJ"]})");
  auto lines = PackerBuilder::env_lines(image);
  // APP_* takes the host variables with that prefix. MODE is set on the host, so "dev" wins over
  // the default "prod", while OTHER is not and falls back to "dflt", with the blanks around name
  // and value removed. BUILD_ID has neither a value nor a default and becomes an empty string.
  // Host values are escaped like any other, as INJ shows.
  std::vector<std::string> expected{"VTR_IMAGE_PROFILE = \"ubuntu_24\"", "APP_A=\"1\"", "MODE=\"dev\"",
                                    "BUILD_ID=\"\"", "OTHER=\"dflt\"", R"(INJ="x\"y$${z}")"};
  EXPECT_EQ(lines, expected);
  // A second "=" is an error; "b=c" is not taken as the default.
  Image bad = image_from(R"({"script": "s.sh", "name": "web", "envs": ["A=b=c"]})");
  EXPECT_THROW(PackerBuilder::env_lines(bad), ConfigError);
}

TEST_F(DataDir, ShippedProfilesDeclareWhatTheBuilderReads) {
  for (const auto& profile : kProfiles) {
    SCOPED_TRACE(profile);
    std::string dir = PackerBuilder::profile_dir(profile);
    std::string dashed = profile;
    // Turns debian_12 into debian-12, the form used for the file and the source label.
    for (char& c : dashed) c = c == '_' ? '-' : c;
    // ASSERT instead of EXPECT, because the code below reads this file.
    ASSERT_TRUE(fs::exists(dir + "/" + dashed + ".pkr.hcl"));
    ASSERT_TRUE(fs::exists(dir + "/plugins.pkr.hcl"));
    std::string text = read_file(dir + "/" + dashed + ".pkr.hcl");
    // The generated main file refers to the source by this label, for example qemu.ubuntu-24, so
    // the profile has to define exactly that name.
    EXPECT_NE(text.find("source \"qemu\" \"" + dashed + "\""), std::string::npos);
    EXPECT_TRUE(PackerBuilder::profile_declares(dir, "img_format"));
    // The generated main file declares output_directory itself, and a second declaration in the
    // profile would clash with it. The profile must still use the variable, which is checked at
    // the end of the loop.
    EXPECT_FALSE(PackerBuilder::profile_declares(dir, "output_directory"));
    // The builder sets profile_version just for profiles that declare it, and zelvorn_custom is
    // the one here that does not.
    EXPECT_EQ(PackerBuilder::profile_declares(dir, "profile_version"), profile != "zelvorn_custom");
    EXPECT_NE(text.find("output_directory = var.output_directory"), std::string::npos);
  }
  // Both an unknown profile and a name that leads out of the profile directory are configuration
  // errors.
  EXPECT_THROW(PackerBuilder::profile_dir("no_such_profile"), ConfigError);
  EXPECT_THROW(PackerBuilder::profile_dir("../spec"), ConfigError);
}

TEST_F(DataDir, ShippedProfilesPassPackerValidate) {
  if (!have_real_packer()) GTEST_SKIP() << "packer is not installed (Debian package packer)";
  for (const auto& profile : kProfiles) {
    ScratchDir dir;
    // The profiles use var.output_directory without declaring it, so this small file takes the
    // place of the main file the builder would generate.
    write_file(dir / "main.pkr.hcl", "variable \"output_directory\" {\n  type = string\n  default = \"out\"\n}\n");
    for (const auto& entry : fs::directory_iterator(PackerBuilder::profile_dir(profile)))
      fs::copy_file(entry.path(), dir / entry.path().filename().string());
    EXPECT_EQ(packer_syntax_errors(dir.path()), "") << profile;
  }
}

TEST_F(DataDir, PreparedDirectoryIsLaidOutAndValid) {
  // Asked before the fake goes on PATH, where it could be taken for the real one.
  bool real_packer = have_real_packer();
  ScratchDir deps, work, out, bin;
  write_file(deps / "src/common/a.txt", "a");
  write_file(deps / "src/tool.tgz", "t");
  auto first = fetched(deps / "src/common", "/opt/app/common", deps / "fetched");
  // Placed between two fetched dependencies to show that the number in a temporary name is the
  // position in the list, not a count of uploads: the third one goes to /tmp/tool.tgz_2, and there
  // is no _1.
  auto skipped = std::make_shared<LocalEnvPathDependency>("NO_SUCH_VARIABLE_X", "/", "/opt/app/skipped", true);
  auto third = fetched(deps / "src/tool.tgz", "/opt/app/tool.tgz", deps / "fetched");
  // `packer init` runs in pre_build: a no-op fake answers it.
  write_file(bin / "packer", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/calls\"\n");
  fs::permissions(bin / "packer", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.path() + ":" + std::getenv("PATH"));

  auto logger = std::make_shared<RecordingLogger>();
  PackerBuilder builder(logger);
  // Asks for qcow2 although the builder works in raw, so the request must be replaced in the
  // variables file and reported by a warning.
  Image image = image_from(R"({"script": "scripts/setup.sh", "name": "web", "profile": "ubuntu_24",
      "override": {"img_format": "qcow2", "cpus": 4, "disk_size": "20G"}})");
  builder.pre_build(work.path(), image, {first, skipped, third}, std::string("ssh-ed25519 AAAA dev\n"), out / "web");

  std::string main = read_file(work / "main.pkr.hcl");
  // The whole file is compared, since order matters: dependencies come before the setup script,
  // which may need them, and the keys last. Each dependency takes two steps, an upload to /tmp and
  // then a move with sudo, because the upload itself has no root rights. In these expressions "/"
  // binds tighter than "+", so each path is joined before it is added to the text.
  std::string expected = "variable \"output_directory\" {\n  type    = string\n  default = \"" + out / "web" +
                         "\"\n}\n\nbuild {\n  source \"qemu.ubuntu-24\" {\n    name = \"web\"\n  }\n\n"
                         "  provisioner \"file\" {\n    source      = \"" + deps / "fetched/common" +
                         "\"\n    destination = \"/tmp/common_0\"\n  }\n\n"
                         "  provisioner \"shell\" {\n    inline = [\"sudo mkdir -p /opt/app\", \"sudo mv /tmp/common_0 /opt/app/common\"]\n  }\n\n"
                         "  provisioner \"file\" {\n    source      = \"" + deps / "fetched/tool.tgz" +
                         "\"\n    destination = \"/tmp/tool.tgz_2\"\n  }\n\n"
                         "  provisioner \"shell\" {\n    inline = [\"sudo mkdir -p /opt/app\", \"sudo mv /tmp/tool.tgz_2 /opt/app/tool.tgz\"]\n  }\n\n"
                         "  provisioner \"shell\" {\n    execute_command = \"sudo -S env {{ .Vars }} {{ .Path }}\"\n"
                         "    script          = \"/proj/scripts/setup.sh\"\n    env = {\n      VTR_IMAGE_PROFILE = \"ubuntu_24\"\n    }\n  }\n\n"
                         "  provisioner \"file\" {\n    source      = \"" + work / "__dev_keys" +
                         "\"\n    destination = \"/tmp/__dev_keys\"\n  }\n}\n";
  EXPECT_EQ(main, expected);
  EXPECT_EQ(read_file(work / "__dev_keys"), "ssh-ed25519 AAAA dev\n");
  // Overrides keep their order, with img_format changed from qcow2 to raw in its place.
  // profile_version is added at the end because ubuntu_24 declares it.
  EXPECT_EQ(read_file(work / "overrides.auto.pkrvars.hcl"),
            "img_format = \"raw\"\ncpus = 4\ndisk_size = \"20G\"\nprofile_version = \"latest\"");
  EXPECT_TRUE(fs::exists(work / "ubuntu-24.pkr.hcl"));
  EXPECT_TRUE(fs::exists(work / "plugins.pkr.hcl"));
  // The fake notes its arguments in a file beside itself, so this proves that init ran exactly
  // once, on the work directory.
  EXPECT_EQ(read_file(bin / "calls"), "init " + work.path() + "\n");
  std::string log = logger->text();
  EXPECT_NE(log.find("warning: Dependency /opt/app/skipped has no local path and will be skipped"), std::string::npos);
  EXPECT_NE(log.find("warning: Packer uses only 'raw' format. The output will be converted to the specified format."),
            std::string::npos);
  if (real_packer) {
    EXPECT_EQ(packer_syntax_errors(work.path()), "");
  }

  // Without keys: no file, no provisioner; a profile without profile_version gets none.
  ScratchDir work2;
  Image custom = image_from(R"({"script": "s.sh", "name": "c", "profile": "zelvorn_custom",
      "override": {"base_image_url": "http://127.0.0.1/x.img", "base_image_checksum": "none"}})");
  // The keys are an empty string here, not nullopt, and must still count as no keys.
  builder.pre_build(work2.path(), custom, {}, std::string(""), out / "c");
  EXPECT_FALSE(fs::exists(work2 / "__dev_keys"));
  EXPECT_EQ(read_file(work2 / "main.pkr.hcl").find("__dev_keys"), std::string::npos);
  EXPECT_EQ(read_file(work2 / "overrides.auto.pkrvars.hcl").find("profile_version"), std::string::npos);
  if (real_packer) {
    EXPECT_EQ(packer_syntax_errors(work2.path()), "");
  }
}

TEST_F(DataDir, HostileValuesCannotBreakOrInjectHcl) {
  PreBuildWorld world;
  ScratchDir &work = world.work, &out = world.out, &deps = world.deps;
  // The value tries to close its string and its block and then to declare a variable of its own.
  // Written without escapes, it would change the structure of the template.
  ScopedEnv host("HOSTILE_VALUE", "\"\n}\nvariable \"x\" { default = \"${file(\"/etc/passwd\")}\" }\n#");
  // Brings the same special characters in through a directory name, which ends up in the source of
  // the file provisioner.
  write_file(deps / "src/we\"ird\\dir$%{x}/f", "f");
  auto dep = fetched(deps / "src/we\"ird\\dir$%{x}", "/opt/a\"b/${c}", deps / "fetched");
  PackerBuilder builder;
  Image image = image_from(R"({"script": "scripts/x\"y\n${z}.sh", "name": "web\"${x}", "envs": ["HOSTILE_VALUE", "D=%{ if true }x"],
      "override": {"note": "a\"b\\c\n${d}%{e}", "list": ["${x}", 1.5, true], "map": {"k\"ey": "${v}"}, "n": null}})");
  builder.pre_build(work.path(), image, {dep}, std::nullopt, out.path() + "/o\"ut${x}");
  std::string main = read_file(work / "main.pkr.hcl");
  std::string vars = read_file(work / "overrides.auto.pkrvars.hcl");
  // No interpolation or template directive survives unescaped, and no value
  // opens a line of its own.
  for (const std::string& text : {main, vars}) {
    // Each "${" must follow another "$", which makes it literal. On failure the message shows the
    // text around the spot, starting up to 20 characters before it.
    for (size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at + 1))
      EXPECT_TRUE(at > 0 && text[at - 1] == '$') << text.substr(at > 20 ? at - 20 : 0, 60);
    for (size_t at = text.find("%{"); at != std::string::npos; at = text.find("%{", at + 1))
      EXPECT_TRUE(at > 0 && text[at - 1] == '%') << text.substr(at > 20 ? at - 20 : 0, 60);
    // Line breaks in values must be written as \n, so the injected declaration cannot start a
    // line.
    EXPECT_EQ(text.find("\nvariable \"x\""), std::string::npos);
  }
  // The loops above would also pass if a value were dropped, so these checks make sure that each
  // one arrives in its escaped form.
  EXPECT_NE(main.find(R"(name = "web\"$${x}")"), std::string::npos) << main;
  EXPECT_NE(main.find(R"(HOSTILE_VALUE="\"\n}\nvariable \"x\" { default = \"$${file(\"/etc/passwd\")}\" }\n#")"),
            std::string::npos)
      << main;
  EXPECT_NE(main.find(R"(D="%%{ if true }x")"), std::string::npos);
  EXPECT_NE(vars.find(R"(note = "a\"b\\c\n$${d}%%{e}")"), std::string::npos) << vars;
  EXPECT_NE(vars.find(R"(list = ["$${x}", 1.5, true])"), std::string::npos) << vars;
  EXPECT_NE(vars.find(R"(map = { "k\"ey" = "$${v}" })"), std::string::npos) << vars;
  // A null override is written as the bare word null, not as a string or an empty value.
  EXPECT_NE(vars.find("n = null"), std::string::npos);
  // By its own path: the world above puts a stand-in packer first on PATH.
  if (!fs::exists("/usr/bin/packer")) GTEST_SKIP() << "packer is not installed: the text checks above ran, validate did not";
  EXPECT_EQ(packer_syntax_errors(work.path()), "");
}

// Packer runs provisioner and source strings through its template engine,
// so "{{" in a value is written as {{"{{"}} and reaches the image as given;
// only the builder's own execute_command is a template.
TEST_F(DataDir, TemplateBracesInValuesStayLiteral) {
  // Two layers meet here: HCL turns \" back into a quote, and the template engine then evaluates
  // {{"{{"}} to plain "{{".
  EXPECT_EQ(hcl_string("a {{ .Path }} b"), R"("a {{\"{{\"}} .Path }} b")");
  // Of three braces the first two form the opener and are replaced, and the third follows
  // unchanged.
  EXPECT_EQ(hcl_string("{{{"), R"("{{\"{{\"}}{")");
  // Both rules apply to the same brace: "$" is doubled because of "${", and "{{" is replaced as
  // well.
  EXPECT_EQ(hcl_string("${{x"), R"("$${{\"{{\"}}x")");
  // Single braces and "}}" need no escape, since only "{{" starts a template.
  EXPECT_EQ(hcl_string("{ {} }}"), R"("{ {} }}")");

  PreBuildWorld world;
  ScratchDir &work = world.work, &out = world.out, &deps = world.deps;
  ScopedEnv host("BRACED_VALUE", "{{ user `x` }}");
  write_file(deps / "src/f", "f");
  auto dep = fetched(deps / "src", "/opt/{{ .Name }}/dst", deps / "fetched");
  PackerBuilder builder;
  Image image = image_from(R"({"script": "scripts/{{ .Path }}.sh", "name": "web", "envs": ["BRACED_VALUE", "D={{ env `HOME` }}"],
      "override": {"note": "{{ timestamp }}", "list": ["{{ uuid }}"]}})");
  builder.pre_build(work.path(), image, {dep}, std::nullopt, out.path());
  const std::string main = read_file(work / "main.pkr.hcl");
  const std::string vars = read_file(work / "overrides.auto.pkrvars.hcl");
  EXPECT_NE(main.find(R"(sudo mv /tmp/dst_0 /opt/{{\"{{\"}} .Name }}/dst")"), std::string::npos) << main;
  EXPECT_NE(main.find(R"(sudo mkdir -p /opt/{{\"{{\"}} .Name }}")"), std::string::npos) << main;
  EXPECT_NE(main.find(R"(script          = "/proj/scripts/{{\"{{\"}} .Path }}.sh")"), std::string::npos) << main;
  EXPECT_NE(main.find(R"(BRACED_VALUE="{{\"{{\"}} user `x` }}")"), std::string::npos) << main;
  EXPECT_NE(main.find(R"(D="{{\"{{\"}} env `HOME` }}")"), std::string::npos) << main;
  EXPECT_NE(main.find(R"(execute_command = "sudo -S env {{ .Vars }} {{ .Path }}")"), std::string::npos) << main;
  EXPECT_NE(vars.find(R"(note = "{{\"{{\"}} timestamp }}")"), std::string::npos) << vars;
  EXPECT_NE(vars.find(R"(list = ["{{\"{{\"}} uuid }}"])"), std::string::npos) << vars;
  // Every "{{" outside execute_command is the escape itself.
  const std::string rest = main.substr(0, main.find("execute_command")) + main.substr(main.find("script "));
  for (const std::string& text : {rest, vars}) {
    for (size_t at = text.find("{{"); at != std::string::npos; at = text.find("{{", at + 1)) {
      EXPECT_EQ(text.compare(at, 10, R"({{\"{{\"}})"), 0) << text.substr(at, 30);
      // The escape is ten characters long and holds a second "{{" at offset 4. Adding 9 here and 1
      // in the loop header resumes the search behind it; otherwise that inner pair would be
      // reported as unescaped.
      at += 9;
    }
  }

  // Debian's packer reads the escape back as the literal text: a file
  // provisioner whose source exists only under its literal name validates,
  // the unescaped name does not.
  // By its own path: the world above puts a stand-in packer first on PATH.
  if (!fs::exists("/usr/bin/packer")) GTEST_SKIP() << "packer is not installed: the text checks above ran, validate did not";
  ScratchDir check;
  const std::string source = check / "{{ nosuchfunc }}.txt";
  write_file(source, "literal");
  // Takes the source as finished HCL text, so that an escaped and an unescaped form can both be
  // tried. The null source needs no machine. Returns an empty string when the template validates
  // and the error text otherwise.
  auto template_with = [&](const std::string& quoted) {
    ScratchDir dir;
    write_file(dir / "t.pkr.hcl", "source \"null\" \"x\" {\n  communicator = \"none\"\n}\nbuild {\n"
                                  "  sources = [\"source.null.x\"]\n  provisioner \"file\" {\n    source = " +
                                      quoted + "\n    destination = \"/tmp/x\"\n  }\n}\n");
    try {
      // Error output is joined to standard output so that it becomes part of the exception text
      // examined below. CHECKPOINT_DISABLE keeps Packer from looking for new versions over the
      // network.
      sh("cd " + shell_quote(dir.path()) + " && CHECKPOINT_DISABLE=1 /usr/bin/packer validate . 2>&1");
      return std::string();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(template_with(hcl_string(source)), "");
  // Without the escape Packer evaluates the braces and fails on nosuchfunc, although the file is
  // there.
  const std::string unescaped = template_with("\"" + source + "\"");
  EXPECT_NE(unescaped, "");
  fs::remove(source);  // the check above was of the file under its literal name
  // With the file gone, the error has to name the literal path, which proves that Packer looked
  // for exactly that name.
  const std::string missing = template_with(hcl_string(source));
  EXPECT_NE(missing.find("{{ nosuchfunc }}.txt: no such file"), std::string::npos) << missing << "\n" << hcl_string(source);
}

TEST_F(DataDir, RunLeavesTheImageAndAlwaysRemovesThePerImageDirectory) {
  FakePacker packer;
  ScopedEnv path("PATH", packer.path_env());
  ScratchDir work, out;
  auto logger = std::make_shared<RecordingLogger>();
  PackerBuilder builder(logger);
  Image image = image_from(R"({"script": "s.sh", "name": "web"})");
  // The output directory is passed without the image name: run lets Packer write into a directory
  // below it and then moves the results up.
  builder.run(work.path(), image, {}, std::nullopt, out.path());
  EXPECT_TRUE(fs::exists(out / "web.raw"));
  EXPECT_TRUE(fs::exists(out / "web.log"));        // other files move along
  EXPECT_FALSE(fs::exists(out / ".hidden"));       // hidden ones do not
  EXPECT_FALSE(fs::exists(out / "web"));           // the per-image directory is gone
  std::string calls = packer.calls();
  EXPECT_NE(calls.find("|init " + work.path() + "\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("|build -parallel-builds=1 " + work.path() + "\n"), std::string::npos) << calls;
  EXPECT_NE(logger->text().find("important: Build image: web"), std::string::npos);

  // Fails each step in turn. The exception must reach the caller, and nothing may be left behind
  // in the output directory, whether the failure came before or during the build.
  for (const char* step : {"init", "build"}) {
    ScopedEnv fail("FAKE_PACKER_FAIL", step);
    ScratchDir work2, out2;
    EXPECT_THROW(builder.run(work2.path(), image, {}, std::nullopt, out2.path()), zelvorn::RunException) << step;
    EXPECT_TRUE(fs::is_empty(out2.path())) << step;
  }
}
