/*
 * Reads the project's configuration and checks parts of it by hand ahead of the schema. The reader
 * turns failures other than a missing file into ConfigError. The checker passes over anything of
 * the wrong shape, leaving that to the schema.
 */
#include "build/config.hpp"

#include <filesystem>

#include "build/element.hpp"
#include "build/errors.hpp"
#include "cli/errors.hpp"
#include "cli/utils.hpp"

namespace zelvorn::build {

// For "proj/zelvorn.yaml" this is "proj"; for a bare file name it is empty.
std::string ZelvornConfig::dir() const { return std::filesystem::path(path).parent_path().string(); }

ZelvornConfig get_zelvorn_config(const std::string& project_dir, const std::string& file_name) {
  try {
    auto [data, path] = cli::get_zelvorn_config(project_dir, file_name);
    return ZelvornConfig{std::move(data), std::move(path)};
  } catch (const FileNotFound&) {
    // Passed on unchanged, because the build command catches this type to give its own message.
    throw;
  } catch (const std::exception& e) {
    throw ConfigError(std::string("Unable to read the build configuration: ") + e.what());
  }
}

namespace {

// The list under `key` of a mapping, or an empty list (the schema reports
// anything else).
const json& list_in(const json& mapping, const char* key) {
  // Static, so the returned reference stays valid after the call.
  static const json none = json::array();
  if (!mapping.is_object()) return none;
  auto it = mapping.find(key);
  return it != mapping.end() && it->is_array() ? *it : none;
}

}  // namespace

void check_build_config(const json& config) {
  if (!config.is_object()) return;
  for (const auto& section : config.items()) {
    if (section.key().rfind("build", 0) != 0) continue;
    for (const auto& element : list_in(section.value(), "elements")) {
      for (const auto& image : list_in(element, "images")) {
        if (!image.is_object()) continue;
        auto format = image.find("format");
        if (format == image.end() || !format->is_primitive() || format->is_null()) continue;
        const std::string text = Image::format_text(*format);
        // The resolved formats are dropped: the call is made for the exception it throws on a bad
        // format.
        if (cli::trim(text).rfind(Image::ENV_IMG_PREFIX, 0) != 0) Image::resolve_formats(text);
      }
      for (const auto& artifact : list_in(element, "artifacts"))
        if (artifact.is_object() && artifact.contains("script") && !artifact["script"].is_null())
          GeneratedArtifact::check_form(artifact);
    }
  }
}

}  // namespace zelvorn::build
