// Finding and reading a project's build configuration.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zelvorn::build {

struct ZelvornConfig {
  nlohmann::ordered_json data;  // the parsed YAML document
  std::string path;             // the file that was read
  // The configuration directory: the directory holding `path`, relative when
  // the project directory was given relative. Every relative path inside the
  // configuration is joined to it.
  std::string dir() const;
};

// Reads the first of "<project_dir>/<file_name>", "<project_dir>/zelvorn/<file_name>"
// and "<project_dir>/vintrel/vintrel.yaml" that exists. Throws FileNotFound
// "zelvorn configuration file not found" when none does, and ConfigError when
// the file is not valid YAML.
ZelvornConfig get_zelvorn_config(const std::string& project_dir,
                                 const std::string& file_name = "zelvorn.yaml");

// The checks of a build configuration whose own messages say more than the
// schema's, run before the schema check: the image formats named in the
// file (a non-text `format` in its text form; one taken from the
// environment is resolved when the image is read), and the form of script
// artifacts. Throws ConfigError with the message the build shows.
void check_build_config(const nlohmann::ordered_json& config);

}  // namespace zelvorn::build
