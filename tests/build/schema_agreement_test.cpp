// The build-configuration schema and the reader of element entries accept
// exactly the same entries: whatever passes validation also builds, and
// whatever the reader refuses the schema refuses too.
#include <gtest/gtest.h>

#include "build/element.hpp"
#include "cli/utils.hpp"
#include "cli/yaml.hpp"
#include "jsonschema/validator.hpp"

namespace zelvorn::build {
namespace {

using json = nlohmann::ordered_json;

// Each row is tried on both sides against one expected flag, so a row that just one of them takes
// fails on that side's check alone. A key added to the reader or to the schema needs a row here
// and the same change on the other side.
TEST(BuildConfigSchema, AcceptsExactlyWhatTheReaderAccepts) {
  const jsonschema::Validator schema(cli::load_spec());
  struct Case {
    const char* element;
    bool valid;
  } cases[] = {
      {"{manifest: m.yaml}", true},
      {"{}", true},
      {"{manifest: null, images: null, artifacts: null, configs: null}", true},
      {"{images: [{script: s.sh}]}", true},
      {"{images: [{script: s, name: n, profile: p, profile_version: v, format: 'qcow2, gz', envs: [A=1], "
       "override: {a: 1}}]}",
       true},
      {"{images: [{script: s, name: null, profile: null, format: null, envs: null, override: null}]}", true},
      {"{images: [{script: s, format: VTR_IMG_FORMAT=raw}]}", true},
      {"{images: [{script: s, format: ' raw , zst '}]}", true},
      {"{artifacts: [a.txt, {path: b}, {script: s, artifacts: [x], work_dir: w, flatten: true}]}", true},
      {"{artifacts: [{script: s, artifacts: [x], work_dir: null, flatten: null}]}", true},
      {"{configs: [{path: c}]}", true},
      {"{artifacts: [{path: a, mode: 644}]}", false},
      {"{artifacts: [{path: a, work_dir: b}]}", false},
      {"{artifacts: [{path: a, flatten: false}]}", false},
      {"{artifacts: [{path: a, script: b, artifacts: [x]}]}", false},
      {"{artifacts: [{path: null, script: b, artifacts: [x]}]}", false},
      {"{artifacts: [{script: s}]}", false},
      {"{artifacts: [{script: s, artifacts: []}]}", false},
      {"{artifacts: [{script: s, artifacts: [x], mode: 644}]}", false},
      {"{artifacts: [{script: s, artifacts: [x], flatten: yes please}]}", false},
      {"{artifacts: [{script: null, path: a}]}", false},
      {"{artifacts: [{work_dir: b}]}", false},
      {"{artifacts: [42]}", false},
      {"{artifacts: [null]}", false},
      {"{artifacts: {path: a}}", false},
      {"{configs: [{path: c, mode: 644}]}", false},
      {"{configs: [{path: null}]}", false},
      {"{configs: [c]}", false},
      {"{images: [{name: n}]}", false},
      {"{images: [{script: null}]}", false},
      {"{images: [{script: s, extra: 1}]}", false},
      {"{images: [{script: s, format: foo}]}", false},
      {"{images: [{script: s, format: 'raw,'}]}", false},
      {"{images: [{script: s, format: 5}]}", false},
      {"{images: [{script: s, format: true}]}", false},
      {"{images: [{script: s, name: 5}]}", false},
      {"{images: [{script: s, envs: [1]}]}", false},
      {"{images: [{script: s, envs: A=1}]}", false},
      {"{images: [{script: s, override: [1]}]}", false},
      {"{manifest: 5}", false},
      {"{unknown: 1}", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    // Parsing from YAML text gives the values the types a user's file would have: 644 is a number,
    // null a null, and "yes please" a plain string, which flatten refuses.
    json element = cli::parse_yaml(c.element);
    // The reader reports a refusal by throwing, so read stays true unless the catch below clears
    // it; the built element itself is dropped.
    bool read = true;
    std::string why;
    try {
      Element::from_config(element, ".");
    } catch (const std::exception& e) {
      // Any std::exception counts as a refusal, whatever its type; its text is kept to explain a
      // mismatch.
      read = false;
      why = e.what();
    }
    // The schema describes a whole configuration, so the element goes in as the one entry of
    // build.elements. json::array is spelled out because nlohmann can read a bare brace list as
    // something other than a list.
    json config = {{"build", {{"elements", json::array({element})}}}};
    bool valid = schema.is_valid(config);
    // Both checks are EXPECT, so one bad row hides neither the other check nor the rows after it.
    EXPECT_EQ(read, c.valid) << c.element << ": " << why;
    EXPECT_EQ(valid, c.valid) << c.element;
  }
}

}  // namespace
}  // namespace zelvorn::build
