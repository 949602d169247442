// The Packer image builder: assembles a Packer working directory from an
// installed image profile, a generated build file and variables file, runs
// `packer init` and `packer build`, and leaves "<image name>.raw" in the
// output directory.
//
// Every value written into the generated files is an HCL literal: text is
// quoted and escaped ("\"", "\\", "\n", "$${", "%%{"), numbers and booleans
// are bare, lists and maps of overrides are HCL tuples and objects.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build/image_builder.hpp"
#include "cli/console.hpp"

namespace zelvorn::build {

// A quoted HCL string literal holding `text` exactly, also after Packer's
// template pass over provisioner and source strings ("{{" is escaped).
std::string hcl_string(const std::string& text);
// An HCL expression for a value: string, number, boolean, null, tuple, object.
std::string hcl_value(const nlohmann::ordered_json& value);
// A name usable as an attribute or object key: bare when it is an HCL
// identifier, else a quoted string.
std::string hcl_key(const std::string& name);

struct PackerVariable {
  static constexpr const char* var_tmpl = "{name} = {value}";
  std::string name;
  nlohmann::ordered_json value = "";

  std::string render() const;
  // One line per entry of `overrides`, in order, joined by line breaks.
  static std::string variable_file_content(const nlohmann::ordered_json& overrides);
};

class PackerBuilder : public DummyImageBuilder {
 public:
  static constexpr const char* MAIN_FILE = "main.pkr.hcl";
  static constexpr const char* VARS_FILE = "overrides.auto.pkrvars.hcl";
  static constexpr const char* DEV_KEYS_FILE = "__dev_keys";

  explicit PackerBuilder(std::shared_ptr<cli::AbstractLogger> logger = nullptr);

  void pre_build(const std::string& image_dir, const Image& image, const Dependencies& deps,
                 const std::optional<std::string>& developer_keys, const std::string& output_dir) override;
  void build(const std::string& image_dir, const Image& image,
             const std::optional<std::string>& developer_keys) override;

  // "Dependency … has no local path and will be skipped" for each skipped
  // dependency, and the warning of an `img_format` override other than raw.
  std::vector<std::string> warnings(const Image& image, const Dependencies& deps) const override;

  // The profile's files, the build and variables files (with fixed texts
  // for the working, output and dependency paths), the environment lines,
  // the override mapping and the output of `packer --version` (asked once).
  std::vector<BuildInput> cache_inputs(const Image& image, const Dependencies& deps,
                                       const std::optional<std::string>& developer_keys) override;

  // Asks `packer --version` (once, the answer is also a cache input) and
  // refuses a release older than the image build needs, saying how to get
  // a newer one; a missing packer fails the same way.
  void check_version();

  // The whole build of one image into "<output_dir>/<image name>/", whose
  // entries are then moved into `output_dir`; that directory is always removed.
  void run(const std::string& image_dir, const Image& image, const Dependencies& deps,
           const std::optional<std::string>& developer_keys, const std::string& output_dir = "output") override;

  // "<data dir>/packer/<profile>"; throws ConfigError when it is missing.
  static std::string profile_dir(const std::string& profile);
  // Whether a template of the profile directory declares `variable "<name>"`.
  static bool profile_declares(const std::string& profile_dir, const std::string& name);
  // The environment lines of the provisioning script's `env` map.
  static std::vector<std::string> env_lines(const Image& image);
  // The text of main.pkr.hcl.
  std::string main_file(const std::string& image_dir, const Image& image, const Dependencies& deps,
                        bool with_keys, const std::string& output_dir) const;

 private:
  cli::AbstractLogger& log() const;
  const std::string& version_output();  // of `packer --version`, asked once
  std::shared_ptr<cli::AbstractLogger> logger_;
  std::optional<std::string> packer_version_;
};

// The name of an image for its files; the profile with "-" for "_" when the
// image has none.
std::string image_source_name(const Image& image);

}  // namespace zelvorn::build
