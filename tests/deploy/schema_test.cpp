// The generic schema check and the two installed schemas: the build
// configuration's and the base manifest schema.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "element/schema.hpp"
#include "deploy/validation_support.hpp"

namespace zelvorn::deploy {
namespace {

using ::testing::StartsWith;

using deploytest::failure;
using deploytest::yaml;

// The installed schemas of this source tree.
class InstalledSchemas : public ::testing::Test {
 protected:
  // The constructor of this member sets ZELVORN_DATA_DIR to the data directory of the source tree
  // and its destructor unsets it. gtest builds a new fixture object for each test, so the variable
  // is set for the whole test body and gone after it.
  deploytest::SourceDataDir data;
};

// ---- validate_yaml ---------------------------------------------------------------------

struct Case {
  // Data and schema stay YAML text here and are parsed in the loop, so a failing row can print the
  // text it was written with.
  std::string data;
  std::string schema;
  std::string message;  // "" when valid
};

// Messages are compared in full, path included. In `items: [x, 2]` the string x passes at index 0
// and the number 2 fails at index 1, which gives `$.items[1]`. Two rows share the schema
// `{required: [name]}`: the empty mapping passes, while `a: 1` is reported, so the required check
// applies once the data holds something.
TEST(ValidateYaml, ReportsTheMostRelevantViolationWithItsPath) {
  const std::vector<Case> cases = {
      {"a: 1", "{type: object, properties: {a: {type: string}}}", "1 is not of type 'string' in $.a"},
      {"items: [x, 2]", "{properties: {items: {type: array, items: {type: string}}}}",
       "2 is not of type 'string' in $.items[1]"},
      {"{}", "{required: [name]}", ""},             // empty data: nothing to check
      {"", "{type: string}", ""},                   // null data
      {"a: 1", "{}", ""},                           // empty schema
      {"a: 1", "{required: [name]}", "'name' is a required property in $"},
      {"a: null", "{properties: {a: {type: string, nullable: true}}}", ""},  // OpenAPI 3.0 dialect
  };
  // failure() turns a SchemaValidationError into its text and no error into "", so valid and
  // invalid rows share one comparison. An exception of another type passes through it and ends the
  // test at that row.
  for (const auto& c : cases)
    EXPECT_EQ(failure([&] { validate_yaml(yaml(c.data), yaml(c.schema)); }), c.message) << c.data << " / " << c.schema;
}

// These rows have non-empty data, since empty data is accepted without a check. In the first one,
// A consists of nothing but a reference to A, so following it never reaches a schema. The
// comparison covers the start of the message and leaves open what follows, such as details about
// the bad regular expression.
TEST(ValidateYaml, UnusableSchemasFailWithAClearMessage) {
  const std::vector<Case> cases = {
      {"a: 1", R"({properties: {a: {$ref: '#/components/schemas/A'}}, components: {schemas: {A: {$ref: '#/components/schemas/A'}}}})",
       "Invalid schema: $ref cycle"},
      {"a: 1", R"({properties: {a: {$ref: '#/components/schemas/Missing'}}})",
       "Invalid schema: unresolvable $ref '#/components/schemas/Missing'"},
      {"a: x", R"({properties: {a: {pattern: '(unclosed'}}})", "Invalid schema: invalid regular expression '(unclosed'"},
      {"a: 1", R"({type: strin})", "Invalid schema: invalid schema at #: 'type' names an unknown type 'strin'"},
  };
  for (const auto& c : cases)
    EXPECT_THAT(failure([&] { validate_yaml(yaml(c.data), yaml(c.schema)); }), StartsWith(c.message)) << c.schema;
}

// ---- the build configuration schema ----------------------------------------------------

TEST_F(InstalledSchemas, BuildConfigurationWithEveryKeyIsAccepted) {
  // The text puts the accepted forms of a key side by side: an artifact as a string, a path
  // mapping or a script mapping, and a format as a list, a variable with a default or a list with
  // extra spaces. Taking one of these forms out of the schema makes this test fail.
  const std::string config = R"(
build:
  deps:
    - {path: {src: ../common}, dst: /opt/app/common, exclude: ['.git', '*.tmp']}
    - {path: {env: APP_BUNDLE}, dst: /opt/app/bundle.tar, optional: true}
    - {http: {src: 'http://127.0.0.1/tool.tgz'}, dst: /opt/app/tool.tgz}
    - {git: {src: 'https://example.invalid/tool.git', branch: stable}, dst: /opt/app/src}
  elements:
    - manifest: manifests/app.yaml.j2
      images:
        - script: images/build.sh
          name: app
          profile: ubuntu_24
          profile_version: latest
          format: qcow2, raw
          envs: [A=1, B=2]
          override: {disk_size: 10G, cpus: 2}
        - {script: images/other.sh, format: VTR_IMG_FORMAT=qcow2}
        - {script: images/spaced.sh, format: ' qcow2 , zst '}
      artifacts:
        - dist/app.tar
        - {path: dist/other.tar}
        - {script: build.sh, work_dir: out, artifacts: ['*.tar', docs], flatten: true}
      configs:
        - {path: configs/app.conf}
    - images: [{script: base.sh, name: base}]
build-images:
  elements: [{manifest: other.yaml}]
builds: {}
push:
  prod: {driver: nginx, url: 'http://127.0.0.1/r', auth: [user, secret]}
  local: {driver: fs_repo, path: /srv/repo}
project: {free: form}
)";
  EXPECT_EQ(failure([&] { validate_zelvorn_config(yaml(config)); }), "");
  // A schema without rules accepts data too, as the `{}` row of ValidateYaml shows, so acceptance
  // alone proves little. This checks that load_spec() returns one with a top-level type.
  EXPECT_EQ(load_spec()["type"], "object");
}

// A row holds one mistake, so the expected path is unambiguous. The `build2` row is refused for
// the type of its `elements`, not as an unknown key: the rules for a build section reach beyond
// the key `build` itself.
TEST_F(InstalledSchemas, BuildConfigurationRefusesUnknownKeysAndBadShapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"build: {elements: [{manifest: m.yaml, image: []}]}",
       "Additional properties are not allowed ('image' was unexpected) in $.build.elements[0]"},
      {"build: {elements: [{images: [{script: s.sh, size: 10}]}]}",
       "Additional properties are not allowed ('size' was unexpected) in $.build.elements[0].images[0]"},
      {"build: {elements: [{images: [{name: app}]}]}", "'script' is a required property in $.build.elements[0].images[0]"},
      {"build: {elements: [{images: [{script: s.sh, envs: [1]}]}]}",
       "1 is not of type 'string' in $.build.elements[0].images[0].envs[0]"},
      {"build: {elements: [{configs: [{name: c}]}]}", "'path' is a required property in $.build.elements[0].configs[0]"},
      {"build2: {elements: x}", "'x' is not of type 'array' in $.build2.elements"},
      {"build: [a]", "['a'] is not of type 'object' in $.build"},
      {"- build", "['build'] is not of type 'object' in $"},
      {"push: {prod: {driver: 3}}", "3 is not of type 'string' in $.push.prod.driver"},
  };
  // The lambda captures `config`, a structured binding, which standard C++ allows from C++20 on.
  for (const auto& [config, message] : cases)
    EXPECT_EQ(failure([&] { validate_zelvorn_config(yaml(config)); }), message) << config;
}

// ---- the base manifest schema ----------------------------------------------------------

TEST_F(InstalledSchemas, BaseManifestSchemaHasTheStructureTheExtensionNeeds) {
  // The copy is not const on purpose of the lookups below: operator[] on a mutable json value adds
  // null for an absent key, so a lost level makes is_object() false and fails the assertion. On a
  // const value an absent key would be undefined behaviour.
  json schema = load_base_manifest_schema();
  ASSERT_TRUE(schema["components"]["schemas"].is_object());
  ASSERT_TRUE(schema["properties"]["resources"]["properties"].is_object());
}

// Null is accepted for a requirement (`other:`) and for a resource (`empty:`), while the number 3
// as a resource is not. A version bound may be text such as 1.0.0 or the number 2, but not a list.
// Paths join keys with dots and don't escape dots inside a key, as in
// `$.resources.$core.compute.nodes.web`.
TEST_F(InstalledSchemas, BaseManifestSchemaChecksTheCommonMembers) {
  const json schema = load_base_manifest_schema();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(
name: app
version: 1.0.0
description: An application
requirements:
  core: {from_version: 1.0.0, to_version: 2}
  other:
resources:
  $core.compute.nodes:
    web: {cores: 2}
    empty:
imports:
  db: {link: '$core.compute.nodes.$db'}
exports:
  web: {link: '$core.compute.nodes.$web'}
)", ""},
      {"version: 1.0.0", "'name' is a required property in $"},
      {"name: app", "'version' is a required property in $"},
      {"{name: app, version: 1.0.0, resources: {$core.compute.nodes: [web]}}",
       "['web'] is not of type 'object' in $.resources.$core.compute.nodes"},
      {"{name: app, version: 1.0.0, resources: {$core.compute.nodes: {web: 3}}}",
       "3 is not of type 'object' in $.resources.$core.compute.nodes.web"},
      {"{name: app, version: 1.0.0, requirements: {core: {from_version: [1]}}}",
       "[1] is not valid under any of the given schemas in $.requirements.core.from_version"},
      {"{name: app, version: 1.0.0, imports: {db: {kind: x}}}", "'link' is a required property in $.imports.db"},
  };
  for (const auto& [manifest, message] : cases)
    EXPECT_EQ(failure([&] { validate_yaml(yaml(manifest), schema); }), message) << manifest;
}

}  // namespace
}  // namespace zelvorn::deploy
