// The records read from a build configuration's element entries: Element,
// Image, Config, Artifact and GeneratedArtifact.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvorn::build {

using json = nlohmann::ordered_json;

// One VM image of an element.
struct Image {
  static constexpr const char* ENV_IMG_PREFIX = "VTR_IMG_FORMAT";
  static constexpr const char* DEF_IMG_FORMAT = "raw";
  static constexpr const char* DEF_PROFILE = "ubuntu_24";
  static constexpr const char* DEF_PROFILE_VERSION = "latest";
  // The image formats, in the order used by messages.
  static const std::vector<std::string>& image_formats();

  std::string script;  // joined to the configuration directory, not normalised
  std::string profile = DEF_PROFILE;
  std::string profile_version = DEF_PROFILE_VERSION;
  std::vector<std::string> formats{DEF_IMG_FORMAT};  // non-empty, no duplicates
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> envs;
  std::optional<json> override;  // a mapping

  // File names of the built image, one per format ("<name>.raw.gz" for gz,
  // "<name>.raw.zst" for zst, "<name>.<format>" otherwise); empty without a name.
  std::vector<std::string> names() const;

  // Resolves a `format` text: "VTR_IMG_FORMAT[…][=default]" reads the
  // environment; then a comma-separated list of format names. Throws
  // ConfigError with the messages the build shows.
  static std::vector<std::string> resolve_formats(const std::string& text);
  // The text form of a scalar `format` value ("5", "True"); ConfigError for
  // a list or a mapping.
  static std::string format_text(const json& value);

  static Image from_config(const json& entry, const std::string& config_dir);
};

// A file shipped with the element, or a config file.
struct Artifact {
  std::string path;      // as written in the configuration
  std::string abs_path;  // `path` joined to the configuration directory

  static Artifact from_config(const json& entry, const std::string& config_dir);
};

struct Config {
  std::string path;
  std::string abs_path;

  static Config from_config(const json& entry, const std::string& config_dir);
};

// Files produced at build time by running `script` in `work_dir`.
struct GeneratedArtifact {
  std::string script;    // absolute, normalised
  std::string work_dir;  // absolute, normalised
  std::vector<std::string> patterns;  // glob patterns matched in work_dir
  bool flatten = false;

  // The rules of a script artifact entry that come before its keys are
  // read: "Artifact configuration cannot have both 'path' and 'script'", and
  // "'artifacts' patterns are required for a script artifact" when the
  // patterns are missing or an empty list.
  static void check_form(const json& entry);
  static GeneratedArtifact from_config(const json& entry, const std::string& config_dir);
};

using AnyArtifact = std::variant<Artifact, GeneratedArtifact>;

// Reads one artifact entry: a string (shorthand for {path: <string>}), a
// mapping with `script` (a GeneratedArtifact) or a mapping with `path`.
AnyArtifact read_artifact(const json& entry, const std::string& config_dir);

struct Element {
  std::optional<std::string> manifest;  // relative to the configuration directory
  std::vector<Image> images;
  std::vector<AnyArtifact> artifacts;  // in file order
  std::vector<Config> configs;

  // "<Element manifest=<path>>" or "<Element images=<profiles joined by ', '>>".
  std::string str() const;

  // The manifest's own top-level `name` (the manifest is read as plain YAML,
  // unrendered); nullopt without a manifest or without a name.
  std::optional<std::string> name(const std::string& config_dir) const;

  static Element from_config(const json& entry, const std::string& config_dir);
};

// Joins `path` to `dir` the way every configuration path is resolved: an
// absolute `path` stays unchanged.
std::string join_config_path(const std::string& dir, const std::string& path);

}  // namespace zelvorn::build
