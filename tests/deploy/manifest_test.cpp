// Manifest validation: extending the schema from API descriptions, reading
// references, preparing a manifest, and the whole validation against a
// repository served by a real web server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "cli/console.hpp"
#include "element/manifest.hpp"
#include "support/repo_servers.hpp"
#include "deploy/validation_support.hpp"

namespace zelvorn::deploy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace repotest;

using deploytest::failure;
using deploytest::yaml;

// An API description with one creatable collection per (path, model) pair.
const char* const kApi = R"(
openapi: 3.0.0
paths:
  /v1/shop/orders/:
    get: {operationId: List_v1_orders}
    post:
      operationId: Create_v1_orders
      requestBody: {content: {application/json: {schema: {$ref: '#/components/schemas/Order'}}}}
  /v1/shop/orders/{order_uuid}/items/:
    post:
      operationId: Create_v1_order_items
      requestBody: {content: {application/json: {schema: {$ref: '#/components/schemas/Item'}}}}
  /v1/shop/orders/{order_uuid}/:
    post:
      operationId: Update_v1_orders
      requestBody: {content: {application/json: {schema: {$ref: '#/components/schemas/Order'}}}}
  /v1/shop/ghosts/:
    post:
      operationId: Create_v1_ghosts
      requestBody: {content: {application/json: {schema: {$ref: '#/components/schemas/Ghost'}}}}
  /v1/shop/odd/:
    post: {operationId: Create_v1_odd}
components:
  schemas:
    Order:
      type: object
      properties:
        total: {type: integer, example: 42}
        address:
          oneOf:
            - {type: string}
            - {$ref: '#/components/schemas/Item'}
            - type: object
              properties:
                city: {type: string, example: Paris}
    Item:
      type: object
      properties:
        sku: {type: string, example: SKU-1}
)";

// ---- extending the schema ----------------------------------------------------------------

TEST(UpdateManifestSchema, AddsTheModelsOfCreateOperations) {
  // The base has empty resources and schemas, so whatever shows up below was added from the
  // description.
  json base = yaml("{type: object, properties: {resources: {type: object, properties: {}}}, components: {schemas: {}}}");
  json schema = update_manifest_schema(base, yaml(kApi));
  const auto& types = schema["properties"]["resources"]["properties"];
  std::vector<std::string> names;
  for (const auto& [name, entry] : types.items()) names.push_back(name);
  // The type name is the path without its version and its parameters:
  // /v1/shop/orders/{order_uuid}/items/ becomes $core.shop.orders.items. The update operation, the
  // create operation whose model is not defined and the one without a request body add no type.
  EXPECT_THAT(names, ElementsAre("$core.shop.orders", "$core.shop.orders.items"));
  EXPECT_EQ(types["$core.shop.orders"],
            yaml("{type: object, additionalProperties: {$ref: '#/components/schemas/Order'}}"));
  // Each added model also records the path of its create operation. Order is used by an update
  // operation on /v1/shop/orders/{order_uuid}/ too, and that path must not replace this one.
  EXPECT_EQ(schema["components"]["schemas"]["Order"]["path"], "/v1/shop/orders/");
  EXPECT_EQ(schema["components"]["schemas"]["Item"]["path"], "/v1/shop/orders/{order_uuid}/items/");
  EXPECT_FALSE(schema["components"]["schemas"].contains("Ghost"));  // no such model
  EXPECT_EQ(base["components"]["schemas"], json::object());          // the argument is a copy
}

// The operation is a POST with a defined model, so its operationId, Update_ rather than Create_,
// is what keeps it out.
TEST(UpdateManifestSchema, OnlyUpdateOperationsAddNothing) {
  json base = yaml("{properties: {resources: {properties: {}}}, components: {schemas: {}}}");
  json api = yaml(R"(
paths:
  /v1/shop/orders/:
    post:
      operationId: Update_v1_orders
      requestBody: {content: {application/json: {schema: {$ref: '#/components/schemas/Order'}}}}
components: {schemas: {Order: {type: object}}}
)");
  EXPECT_EQ(update_manifest_schema(base, api), base);
  EXPECT_EQ(update_manifest_schema(base, json::object()), base);
  // A list for paths and a number for components are tolerated like a missing description: the
  // base comes back unchanged and nothing is thrown.
  EXPECT_EQ(update_manifest_schema(base, yaml("{paths: [1, 2], components: 3}")), base);
}

TEST(SearchParameterExample, ModelPropertyThenOneOfAlternatives) {
  json base = yaml("{properties: {resources: {properties: {}}}, components: {schemas: {}}}");
  json schema = update_manifest_schema(base, yaml(kApi));
  EXPECT_EQ(search_parameter_example(schema, "$core.shop.orders", "total"), json(42));
  // Order has no city of its own. The example is found in the inline object among the oneOf
  // alternatives of address. The Item alternative there is a $ref and is not followed, which is
  // why sku gives nothing for orders although it does for orders.items.
  EXPECT_EQ(search_parameter_example(schema, "$core.shop.orders", "city"), json("Paris"));
  EXPECT_EQ(search_parameter_example(schema, "$core.shop.orders.items", "sku"), json("SKU-1"));
  EXPECT_EQ(search_parameter_example(schema, "$core.shop.orders", "sku"), std::nullopt);  // $ref alternative
  // No parameter name, an unknown type and an empty schema all end in nullopt, so callers need no
  // check of their own beforehand.
  EXPECT_EQ(search_parameter_example(schema, "$core.shop.orders", std::nullopt), std::nullopt);
  EXPECT_EQ(search_parameter_example(schema, "$core.unknown", "total"), std::nullopt);
  EXPECT_EQ(search_parameter_example(json::object(), "$core.shop.orders", "total"), std::nullopt);
}

// ---- references ------------------------------------------------------------------------

struct ParseCase {
  // One reference and the fields parse_variable() must return for it. An optional given as {} is
  // nullopt and is compared like any other value, so a case also fails when a field is set that
  // should be empty.
  std::string reference;
  bool valid;
  std::optional<std::string> error;
  std::optional<std::string> resource_type;
  std::optional<std::string> element_name;
  std::optional<std::vector<std::string>> resource_paths;
  std::optional<std::string> resource_name;
  std::optional<std::string> value;
  // variable, resource, resource type, imported
  std::array<bool, 4> kinds;
};

using Paths = std::vector<std::string>;

// Compares every expected field without stopping at the first mismatch, so one run shows all the
// differences of a case.
void check(const Parsed& p, const ParseCase& c) {
  EXPECT_EQ(p.input_string, c.reference);
  EXPECT_EQ(p.valid, c.valid);
  EXPECT_EQ(p.error, c.error);
  EXPECT_EQ(p.resource_type, c.resource_type);
  EXPECT_EQ(p.element_name, c.element_name);
  EXPECT_EQ(p.resource_paths, c.resource_paths);
  EXPECT_EQ(p.resource_name, c.resource_name);
  EXPECT_EQ(p.value, c.value);
  // The flags are compared as one array, in the order used by ParseCase::kinds. The outer
  // parentheses are needed because the macro would otherwise split its arguments at the commas
  // inside the braces.
  EXPECT_EQ((std::array<bool, 4>{p.is_variable, p.is_resource, p.is_resource_type, p.is_imported}), c.kinds);
}

TEST(ParseVariable, ReadsEveryFormOfReference) {
  // Only db links to a resource. The link of bad is no reference, loop links to itself, and ping
  // and pong link to each other, so following them without a check would never end.
  const json manifest = yaml(R"(
imports:
  db: {link: '$core.compute.nodes.$database'}
  bad: {link: 'no reference'}
  loop: {link: '$app.imports.$loop'}
  ping: {link: '$app.imports.$pong'}
  pong: {link: '$app.imports.$ping'}
)");
  const std::vector<ParseCase> cases = {
      {"$core.compute.nodes.$web:ipv4", true, {}, "$core.compute.nodes", "core", Paths{"compute", "nodes"}, "web",
       "ipv4", {true, true, false, false}},
      {"$core.compute.nodes.$web", true, {}, "$core.compute.nodes", "core", Paths{"compute", "nodes"}, "web", {},
       {false, true, false, false}},
      {"$core.compute.nodes", true, {}, {}, "core", Paths{"compute", "nodes"}, {}, {}, {false, false, true, false}},
      {"$core.compute", true, {}, {}, "core", Paths{"compute"}, {}, {}, {false, false, true, false}},
      {"$core.compute.nodes:ipv4", true, {}, {}, "core", Paths{"compute", "nodes"}, {}, {},
       {false, false, true, false}},
      {"$core.compute.nodes.all:ipv4", false, "Not found resource", {}, "core", {}, {}, "ipv4",
       {false, false, false, false}},
      {"$core.compute.nodes.all", true, {}, {}, "core", Paths{"compute", "nodes", "all"}, {}, {},
       {false, false, true, false}},
      {"$core.vs.$token", true, {}, "$core.vs", "core", Paths{"vs"}, "token", {}, {false, true, false, false}},
      {"http://$core.em.services.$api:url", true, {}, "$core.em.services", "core", Paths{"em", "services"}, "api",
       "url", {true, true, false, false}},
      {"$core.a.b.$c:", true, {}, "$core.a.b", "core", Paths{"a", "b"}, "c:", {}, {false, true, false, false}},
      {"$app.imports.$db", true, {}, "$core.compute.nodes", "app", Paths{"imports"}, "db", {},
       {true, true, false, true}},
      {"$app.imports.$nope", false, "Resource nope not found in imports", {}, "app", Paths{"imports"}, "nope", {},
       {false, true, false, true}},
      {"$app.imports.$bad", false, "Invalid format", {}, "app", Paths{"imports"}, "bad", {},
       {false, true, false, true}},
      {"$app.imports.$loop", false, "Import loop links back to itself", {}, "app", Paths{"imports"}, "loop", {},
       {false, true, false, true}},
      {"$app.imports.$ping", false, "Import ping links back to itself", {}, "app", Paths{"imports"}, "ping", {},
       {false, true, false, true}},
      {"plain text", false, "Invalid format", {}, {}, {}, {}, {}, {false, false, false, false}},
      {"$core", false, "Invalid format", {}, {}, {}, {}, {}, {false, false, false, false}},
      {"$core:ipv4", false, "Invalid format", {}, {}, {}, {}, {}, {false, false, false, false}},
  };
  for (const auto& c : cases) {
    // All cases fail at the same lines of check(), so the trace is what tells which reference was
    // being parsed.
    SCOPED_TRACE(c.reference);
    Parsed p = parse_variable(c.reference, manifest);
    check(p, c);
  }
}

TEST(ParseVariable, LongImportChainsEndWithAnError) {
  json manifest = {{"imports", json::object()}};
  // Builds a chain in which i0 links to i1, i1 to i2 and so on up to i1999, which links to i2000.
  // There is no cycle, so cycle detection alone would not end it early.
  for (int i = 0; i < 2000; ++i)
    manifest["imports"]["i" + std::to_string(i)] = {{"link", "$app.imports.$i" + std::to_string(i + 1)}};
  manifest["imports"]["i2000"] = {{"link", "$core.compute.nodes.$web"}};
  Parsed far = parse_variable("$app.imports.$i0", manifest);
  EXPECT_FALSE(far.valid);
  // The imports i0 to i63 make up the 64 that may be followed; i64 is the first beyond the limit
  // and is the one named.
  EXPECT_EQ(far.error, "Import i64 is linked through more than 64 imports");
  // From i1990 the chain passes eleven imports, i1990 to i2000, before it reaches the node. The
  // limit therefore applies to the links followed and not to the number of imports in the
  // manifest.
  Parsed near = parse_variable("$app.imports.$i1990", manifest);
  EXPECT_TRUE(near.valid);
  EXPECT_EQ(near.resource_type, "$core.compute.nodes");
}


// ---- preparing a manifest ----------------------------------------------------------------

TEST(RemoveMiddleParts, DropsResourcePartsAfterTheFirst) {
  // The leading element part stays and later parts with a $ are dropped, so $core.$a.b.$c.d loses
  // $a and $c and becomes $core.b.d. $core.$x is kept as it is, since dropping $x would leave the
  // element without any type path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$core.em.$web.services", "$core.em.services"},
      {"$core.compute", "$core.compute"},
      {"$core.compute.nodes", "$core.compute.nodes"},
      {"$core.$a.b.$c.d", "$core.b.d"},
      {"$core.compute.$x", "$core.compute"},
      {"$core.$x", "$core.$x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(remove_middle_parts(in), out) << in;
}

TEST(MutateResourceTypes, RenamedTypesMoveAfterTheOthersAndReplace) {
  json manifest = yaml(R"(
resources:
  $core.em.$web.services: {a: {}}
  $core.compute.nodes: {web: {}}
  $core.em.services: {old: {}}
  $core.vs.variables: {v: {}}
)");
  mutate_resource_types(manifest);
  std::vector<std::string> types;
  for (const auto& [type, body] : manifest["resources"].items()) types.push_back(type);
  // The renamed type is appended at the end, and the $core.em.services that stood between the
  // others is gone. The order can be checked because this json type keeps keys in insertion order;
  // sorted keys would put em before vs.
  EXPECT_THAT(types, ElementsAre("$core.compute.nodes", "$core.vs.variables", "$core.em.services"));
  // The renamed body replaces the existing one and is not merged with it, so old is lost.
  EXPECT_EQ(manifest["resources"]["$core.em.services"], yaml("{a: {}}"));
  // A manifest without resources must pass through unchanged, without gaining an empty resources
  // key.
  json no_resources = yaml("{name: x}");
  mutate_resource_types(no_resources);
  EXPECT_EQ(no_resources, yaml("{name: x}"));
}

// An API description that creates nodes (/v1/compute/nodes/) and services
// (/v1/em/services/) with the given models (YAML flow mappings).
std::string compute_api(const std::string& node, const std::string& service = "{type: object}") {
  // Both models are inserted right behind their key on the same line, so they have to be flow
  // mappings; a block mapping would break the indentation of the document.
  return R"(
openapi: 3.0.0
paths:
  /v1/compute/nodes/:
    post:
      operationId: Create_v1_nodes
      requestBody: {content: {application/json: {schema: {$ref: '#/components/schemas/Node'}}}}
  /v1/em/services/:
    post:
      operationId: Create_v1_services
      requestBody: {content: {application/json: {schema: {$ref: '#/components/schemas/Service'}}}}
components:
  schemas:
    Node: )" + node + "\n    Service: " + service + "\n";
}

TEST(MutateManifest, ReplacesVariablesByExamples) {
  // The base has no resources property here, only an empty schemas object, and the examples must
  // be found all the same.
  json schema = update_manifest_schema(
      yaml("{components: {schemas: {}}}"),
      yaml(compute_api("{type: object, properties: {ipv4: {type: string, example: 10.0.0.1}, "
                       "cores: {type: integer, example: 2}}}",
                       "{type: object, properties: {token: {type: string, example: tok-123}, "
                       "port: {type: integer, example: 8080}}}")));
  // The nodes referred to, such as $web and $a, are not declared in this manifest. Replacement
  // needs only the type and the value name, not the resource itself.
  json manifest = yaml(R"(
imports:
  db: {link: '$core.compute.nodes.$database'}
resources:
  $core.em.$web.services:
    api:
      target: '$core.compute.nodes.$web:ipv4'
      cores: '$core.compute.nodes.$web:cores'
      unknown: '$core.compute.nodes.$web:disk'
      token: '$core.vs.variables.$secret:value'
      port: '$app.imports.$db'
      plain: $core.compute.nodes
      nested: {list: ['$core.compute.nodes.$web:ipv4', token, 3, '$core.vs.variables.$s:v'], deep: [{x: '$core.compute.nodes.$a:cores'}]}
)");
  mutate_manifest(manifest, schema);
  // ipv4 and cores are replaced by the examples of the Node model, and 2 stays an integer. Nothing
  // describes $core.vs.variables, so token gets tok-123, the example of the Service property it
  // fills. With no example on either side, as for disk, the text stays. The import in port stays
  // too, although port has an example. Replacement also reaches into nested lists and objects, and
  // the resource type has lost its $web part.
  EXPECT_EQ(manifest["resources"]["$core.em.services"]["api"], yaml(R"(
target: 10.0.0.1
cores: 2
unknown: '$core.compute.nodes.$web:disk'
token: tok-123
port: '$app.imports.$db'
plain: $core.compute.nodes
nested: {list: [10.0.0.1, token, 3, '$core.vs.variables.$s:v'], deep: [{x: 2}]}
)"));
}

// ---- the whole validation ----------------------------------------------------------------

class RecordingLogger : public cli::AbstractLogger {
 public:
  // Only errors are kept, in the order they were logged; warnings and infos are dropped, so tests
  // can state nothing about those.
  std::vector<std::string> errors;
  void error(const std::string& m) override { errors.push_back(m); }
  void warning(const std::string&) override {}
  void info(const std::string&) override {}
};

// The core element's API; `cores_type` differs between its versions.
std::string core_api(const std::string& cores_type) {
  return compute_api("{type: object, additionalProperties: false, properties: {cores: {type: " + cores_type +
                         ", example: 2}, ipv4: {type: string, readOnly: true, example: 10.0.0.1}}}",
                     "{type: object, properties: {target: {type: string, pattern: '^[0-9.]+$'}}}");
}

// Elements with API descriptions, served once for the whole program.
class ApiRepository {
 public:
  // The local static is built on the first call and then shared, so the repository is filled and
  // the web server started only once, and not at all if no test asks for it.
  static ApiRepository& get() {
    static ApiRepository instance;
    return instance;
  }
  // Empty when no web server program was found; error() then holds the reason. Otherwise error()
  // is the empty one.
  const std::string& url() const { return url_; }
  const std::string& error() const { return error_; }

 private:
  ApiRepository() {
    open_for_reading(root_.path());
    repo::FSRepoDriver driver(root_.path(), "fs_repo", std::make_shared<cli::DummyLogger>());
    // The repository has to be initialised before the first version is pushed into it.
    driver.init_repo();
    auto element = [&](const std::string& name, const std::string& version, const std::string& api) {
      std::vector<std::pair<std::string, std::string>> files = {
          {"manifests/" + name + ".yaml", "name: " + name + "\nversion: " + version + "\n"}};
      // An empty description leaves the artifact out altogether, which is a different case from
      // one that exists but cannot be parsed.
      if (!api.empty()) files.emplace_back("artifacts/openapi.yaml", api);
      push_version(driver, sources_.path(), name, version, files);
    };
    // The two versions disagree on the type of cores, so a validation result reveals which of them
    // was chosen.
    element("core", "1.0.0", core_api("integer"));
    element("core", "2.0.0", core_api("string"));
    element("plain", "1.0.0", "");
    // The list is never closed, so the artifact downloads well but fails to parse as YAML.
    element("broken", "1.0.0", "paths: [unclosed");
    // These descriptions are readable YAML; it is the Node schema in them that cannot be used, so
    // they get past the download and fail later.
    auto hostile = [&](const std::string& name, const std::string& node) {
      element(name, "1.0.0", compute_api(node));
    };
    hostile("cycle", "{$ref: '#/components/schemas/Node'}");
    hostile("dangling", "{properties: {cores: {$ref: '#/components/schemas/Cores'}}}");
    hostile("badregex", "{properties: {cores: {type: string, pattern: '(['}}}");
    // nginx is preferred and Python is the fallback. With neither, url_ stays empty and the tests
    // that need the repository are skipped.
    if (NginxServer::available()) server_ = std::make_unique<NginxServer>(root_.path());
    else if (PythonServer::program()) server_ = std::make_unique<PythonServer>(root_.path());
    else error_ = "neither nginx nor python3 is installed";
    if (server_) url_ = server_->url() + "/zelvorn-elements";
  }
  // Members are destroyed in reverse order, so the server, declared after both directories, goes
  // away before the files it serves.
  ScratchDir root_;
  ScratchDir sources_;
  std::unique_ptr<StaticServer> server_;
  std::string url_;
  std::string error_;
};

class ValidateManifest : public ::testing::Test {
 protected:
  // The logger is shared by the whole process, so the previous one is kept and put back in
  // TearDown(); otherwise later tests would log into this fixture's recorder.
  void SetUp() override { previous = cli::ClickLogger::exchange(log); }
  void TearDown() override { cli::ClickLogger::exchange(previous); }
  // Returns the error message, or an empty string when validation succeeds. The manifest is parsed
  // into a local, so changes made to it during validation are not visible to the caller.
  std::string validate(const std::string& manifest_yaml, const std::string& url) {
    json manifest = yaml(manifest_yaml);
    return failure([&] { validate_manifest(manifest, url); });
  }

  deploytest::SourceDataDir data;
  // GoogleTest creates a new fixture object for each test, so the list of errors starts out empty.
  // Tests with several cases have to clear it themselves.
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::shared_ptr<cli::AbstractLogger> previous;
};

// REQUIREMENT and CORES are placeholders filled in by web(). The services type carries a $web
// part, so it has to be renamed before it matches a type of the extended schema.
const char* const kWeb = R"(
name: web
version: 1.0.0
requirements:
  core: REQUIREMENT
resources:
  $core.compute.nodes:
    web: {cores: CORES}
  $core.em.$web.services:
    front: {target: '$core.compute.nodes.$web:ipv4'}
)";

std::string web(const std::string& requirement, const std::string& cores) {
  std::string text = kWeb;
  // 11 and 5 are the lengths of the placeholders. The search is case-sensitive, so it does not
  // stop at the requirements key, and it runs for CORES after the requirement is in, so that text
  // must not contain CORES itself.
  text.replace(text.find("REQUIREMENT"), 11, requirement);
  text.replace(text.find("CORES"), 5, cores);
  return text;
}

TEST_F(ValidateManifest, WithoutRequirementsOnlyTheBaseSchemaAndNoRequest) {
  ScriptedServer server;
  server.start();
  // $core.x.y exists in no description, yet it passes: without requirements there is nothing to
  // check resource types against.
  EXPECT_EQ(validate("{name: app, version: 1.0.0, resources: {$core.x.y: {a: {b: 1}}}}", server.url()), "");
  // A requirement alone causes no download as long as the manifest has no resources.
  EXPECT_EQ(validate("{name: app, version: 1.0.0, requirements: {core: {}}}", server.url()), "");
  // The base schema is checked even when requirements are given, and its errors reach the caller.
  EXPECT_EQ(validate("{name: app, requirements: {core: {}}}", server.url()), "'version' is a required property in $");
  EXPECT_THAT(server.paths(), IsEmpty());
  EXPECT_THAT(log->errors, IsEmpty());
}

// With the repository of API descriptions on a real web server.
class ValidateWithRepository : public ValidateManifest {
 protected:
  void SetUp() override {
    // The base SetUp() comes first because TearDown() runs for a skipped test as well and would
    // otherwise put back a null logger.
    ValidateManifest::SetUp();
    url = ApiRepository::get().url();
    // GTEST_SKIP() returns from SetUp() and keeps the test body from running, so no test here sees
    // an empty url.
    if (url.empty()) GTEST_SKIP() << ApiRepository::get().error();
  }
  std::string url;
};

TEST_F(ValidateWithRepository, ExtendedSchemaOfTheChosenVersion) {
  // 1.0.0 (cores: integer) is the only version up to 1.5.
  EXPECT_EQ(validate(web("{to_version: '1.5'}", "2"), url), "");
  // Each version is tried with both an accepted and a rejected value. A number that passes and a
  // word that fails can only come from 1.0.0, and the results below are the other way round.
  EXPECT_EQ(validate(web("{to_version: '1.5'}", "two"), url),
            "'two' is not of type 'integer' in $.resources.$core.compute.nodes.web.cores");
  // Without bounds the last listed stable version, 2.0.0 (cores: string).
  EXPECT_EQ(validate(web("{}", "two"), url), "");
  EXPECT_EQ(validate(web("{}", "2"), url), "2 is not of type 'string' in $.resources.$core.compute.nodes.web.cores");
  EXPECT_THAT(log->errors, IsEmpty());
}

TEST_F(ValidateWithRepository, ReferencesAreReplacedBeforeTheFullValidation) {
  // The target reference only matches the pattern once replaced by the example.
  json manifest = yaml(web("{to_version: '1.5'}", "2"));
  // Called directly and not through validate(), because the test has to look at the manifest after
  // it was changed in place.
  validate_manifest(manifest, url);
  EXPECT_EQ(manifest["resources"]["$core.em.services"]["front"]["target"], "10.0.0.1");
  // A variable without an example stays and is validated as written.
  EXPECT_EQ(validate(R"(
name: web
version: 1.0.0
requirements: {core: {}}
resources:
  $core.em.services:
    front: {target: '$core.compute.nodes.$web:disk'}
)", url),
            "'$core.compute.nodes.$web:disk' does not match '^[0-9.]+$' in $.resources.$core.em.services.front.target");
}

TEST_F(ValidateWithRepository, UnreadableApiDescriptionsEndTheValidationSuccessfully) {
  // Resources that break the core schema pass once a requirement fails.
  struct Case {
    // The required element whose description cannot be read, and the start of the message logged
    // for it.
    std::string requirement;
    std::string error;
  };
  // The first requirement fails at the lookup of the element, the second only when its artifact is
  // parsed. The latter message ends in the parser's own text, so only the beginning is compared.
  const std::vector<Case> cases = {
      {"missing", "Error getting user api spec for missing: Element not found at " + url +
                      "/missing/: 404 Client Error: Not Found for url: " + url + "/missing/"},
      {"broken", "Error getting user api spec for broken: Failed to download or parse artifact at " + url +
                     "/broken/1.0.0/artifacts/openapi.yaml: openapi.yaml: "},
  };
  for (const auto& c : cases) {
    log->errors.clear();
    // The description of core is readable and would reject this node twice, for the list in cores
    // and for the unknown key extra. That the result is still empty shows that one failed
    // requirement ends the full validation for all.
    std::string manifest = "{name: web, version: 1.0.0, requirements: {core: {}, " + c.requirement +
                           ": {}}, resources: {$core.compute.nodes: {web: {cores: [1], extra: x}}}}";
    EXPECT_EQ(validate(manifest, url), "") << c.requirement;
    // Must be an ASSERT, since the next line reads the first entry and would go out of bounds on
    // an empty list.
    ASSERT_EQ(log->errors.size(), 1u);
    EXPECT_THAT(log->errors[0], StartsWith(c.error));
  }
  // A dead repository the same way.
  log->errors.clear();
  // Nothing answers at this port, so the connection fails instead of returning a 404. The message
  // still begins with "Element not found", and the invalid cores value again goes unreported.
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_port()) + "/zelvorn-elements";
  EXPECT_EQ(validate(web("{}", "[1]"), dead), "");
  ASSERT_EQ(log->errors.size(), 1u);
  EXPECT_THAT(log->errors[0], StartsWith("Error getting user api spec for core: Element not found at " + dead + "/core/: "));
}

TEST_F(ValidateWithRepository, ElementsWithoutApiDescriptionNeedNoFullValidation) {
  // The list in cores would break the Node model of core, but core is not required here and plain
  // brings no description. Unlike an unreadable description, a missing one is not logged as an
  // error.
  EXPECT_EQ(validate("{name: web, version: 1.0.0, requirements: {plain: {}}, resources: {$core.compute.nodes: {web: {cores: [1]}}}}",
                     url),
            "");
  EXPECT_THAT(log->errors, IsEmpty());
}

TEST_F(ValidateWithRepository, HostileApiDescriptionsFailWithAClearMessage) {
  // Here the schema is at fault and not the manifest. Unlike a failed download, this is not just
  // logged but ends validate_manifest() with an error. In the first case Node refers to itself, so
  // resolving it would never end without a check for cycles.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cycle", "Invalid schema: $ref cycle"},
      {"dangling", "Invalid schema: unresolvable $ref '#/components/schemas/Cores'"},
      {"badregex", "Invalid schema: invalid regular expression '(['"},
  };
  for (const auto& [element, message] : cases) {
    // The value of cores hardly matters: the node is there so that the Node schema gets applied,
    // and the error must be about that schema.
    std::string manifest = "{name: web, version: 1.0.0, requirements: {" + element +
                           ": {}}, resources: {$core.compute.nodes: {web: {cores: x}}}}";
    EXPECT_THAT(validate(manifest, url), StartsWith(message)) << element;
  }
}

}  // namespace
}  // namespace zelvorn::deploy
