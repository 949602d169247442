// Helpers of the schema and manifest validation tests.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>

#include "cli/yaml.hpp"
#include "element/schema.hpp"

namespace zelvorn::deploytest {

using json = nlohmann::ordered_json;

inline json yaml(const std::string& text) { return cli::parse_yaml(text); }

// The message of the SchemaValidationError that `f` throws ("" for none).
inline std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const deploy::SchemaValidationError& e) {
    return e.what();
  }
  return "";
}

// Points the program at the installed data of this source tree while it lives.
class SourceDataDir {
 public:
  SourceDataDir() { ::setenv("ZELVORN_DATA_DIR", ZELVORN_SOURCE_DIR "/data", 1); }
  ~SourceDataDir() { ::unsetenv("ZELVORN_DATA_DIR"); }
  SourceDataDir(const SourceDataDir&) = delete;
  SourceDataDir& operator=(const SourceDataDir&) = delete;
};

}  // namespace zelvorn::deploytest
