/*
 * Reads the project configuration through the cli helper and turns its failures into two distinct
 * exception types.
 */
#include "build/config.hpp"

#include <filesystem>

#include "build/errors.hpp"
#include "cli/errors.hpp"
#include "cli/utils.hpp"

namespace zelvorn::build {

std::string ZelvornConfig::dir() const { return std::filesystem::path(path).parent_path().string(); }

ZelvornConfig get_zelvorn_config(const std::string& project_dir, const std::string& file_name) {
  try {
    auto [data, path] = cli::get_zelvorn_config(project_dir, file_name);
    return ZelvornConfig{std::move(data), std::move(path)};
  } catch (const FileNotFound&) {
    // Passed on unchanged because run_build catches this type to name the project directory; other
    // exceptions become ConfigError.
    throw;
  } catch (const std::exception& e) {
    throw ConfigError(std::string("Unable to read the build configuration: ") + e.what());
  }
}

}  // namespace zelvorn::build
