/*
 * Turns the parsed YAML of a build configuration's element entries into typed records and refuses
 * malformed input with ConfigError. Element::from_config checks its own keys, then hands each list
 * item to the reader for images, configs or artifacts; these share helpers that check key sets,
 * look up members and test value types. The lookup helper treats absent and null members alike.
 * Relative paths are resolved against the configuration directory passed down to each reader.
 * Reading an element does not open the files it names; Element::name loads the manifest when it is
 * called.
 */
#include "build/element.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>

#include "build/errors.hpp"
#include "cli/yaml.hpp"
#include "cli/utils.hpp"

namespace fs = std::filesystem;

namespace zelvorn::build {

namespace {

// What JSON calls the type of a value, in the words of a YAML author.
std::string kind_of(const json& value) {
  switch (value.type()) {
    case json::value_t::object: return "a mapping";
    case json::value_t::array: return "a list";
    case json::value_t::string: return "text";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::null: return "null";
    // Signed, unsigned and floating-point values are separate types in the JSON library and share
    // this answer.
    default: return "a number";
  }
}

// Checks one entry of the configuration: it must be a mapping holding only
// `allowed` keys. `what` names the entry in messages ("element entry").
void check_mapping(const json& entry, const std::string& what,
                   std::initializer_list<const char*> allowed) {
  // Must come before the key loop: items() on a list yields the indexes as keys, so a list would
  // be reported as having an unknown key '0'.
  if (!entry.is_object())
    throw ConfigError("Invalid " + what + ": expected a mapping, got " + kind_of(entry));
  for (const auto& item : entry.items()) {
    bool known = std::any_of(allowed.begin(), allowed.end(),
                             [&](const char* key) { return item.key() == key; });
    if (known) continue;
    std::string names;
    for (const char* key : allowed) names += (names.empty() ? "" : ", ") + std::string(key);
    throw ConfigError("Invalid " + what + ": unknown key '" + item.key() + "' (allowed: " + names +
                      ")");
  }
}

// The value of `key`, or nullptr when it is absent or null (both mean "use
// the default").
const json* member(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return nullptr;
  // Points into `entry`, so the result is usable only while that value lives unchanged.
  return &*it;
}

// Only builds the exception; the callers throw it, which keeps the end of the control flow visible
// at each call.
ConfigError wrong_type(const std::string& what, const char* key, const char* expected,
                       const json& value) {
  return ConfigError("Invalid " + what + ": '" + key + "' must be " + expected + ", got " +
                     kind_of(value));
}

// Keeps missing apart from mistyped: an absent or null key gives nullopt, while a value such as 5
// throws instead of being converted. An empty string counts as present.
std::optional<std::string> optional_text(const json& entry, const std::string& what,
                                         const char* key) {
  const json* value = member(entry, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw wrong_type(what, key, "text", *value);
  return value->get<std::string>();
}

std::string required_text(const json& entry, const std::string& what, const char* key) {
  auto value = optional_text(entry, what, key);
  if (!value) throw ConfigError("Invalid " + what + ": '" + key + "' is required");
  return *value;
}

// One bad item rejects the whole list, and the message names that item's type: ["a", 5] fails with
// "must be a list of text, got a number".
std::vector<std::string> text_list(const json& value, const std::string& what, const char* key) {
  if (!value.is_array()) throw wrong_type(what, key, "a list of text", value);
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) throw wrong_type(what, key, "a list of text", item);
    out.push_back(item.get<std::string>());
  }
  return out;
}

const json& list_member(const json& entry, const std::string& what, const char* key) {
  // Static because the function returns a reference, which must outlive the call when the key is
  // missing. Otherwise the reference points into `entry`.
  static const json empty = json::array();
  const json* value = member(entry, key);
  if (!value) return empty;
  if (!value->is_array()) throw wrong_type(what, key, "a list", *value);
  return *value;
}

// Absolute and lexically normalised, without a trailing separator.
std::string absolute_normal(const std::string& path) {
  // Works on the text alone, so symbolic links are not resolved. Normalising "/cfg/." gives
  // "/cfg/", and the loop below then cuts it to "/cfg"; the size test keeps the root "/" intact.
  std::string out = fs::absolute(fs::path(path)).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

// Leaves ".." segments in place: "/cfg" and "../a.sh" give "/cfg/../a.sh". Callers that need a
// normalised path pass the result through absolute_normal().
std::string join_config_path(const std::string& dir, const std::string& path) {
  return (fs::path(dir) / fs::path(path)).string();
}

// ---- Image ----------------------------------------------------------------

const std::vector<std::string>& Image::image_formats() {
  static const std::vector<std::string> formats{"raw", "qcow2", "gz", "zst"};
  return formats;
}

// Works in two stages: an environment reference is first replaced by its text, then that text is
// split, stripped of duplicates and checked. The environment value and the fallback may therefore
// each be a whole list.
std::vector<std::string> Image::resolve_formats(const std::string& format) {
  std::string text = cli::trim(format);
  const std::string prefix = ENV_IMG_PREFIX;
  if (text.compare(0, prefix.size(), prefix) == 0) {
    std::string variable = text;
    std::optional<std::string> fallback;
    // Splits at the first '=': "VTR_IMG_FORMAT_A=qcow2,gz" reads the variable VTR_IMG_FORMAT_A and
    // falls back to "qcow2,gz". Without '=', the whole text is the variable's name.
    if (auto eq = text.find('='); eq != std::string::npos) {
      variable = text.substr(0, eq);
      fallback = text.substr(eq + 1);
    }
    // A variable that is set wins over the fallback, even when its value is empty. The value is
    // taken literally, so a reference inside it is not looked up again.
    if (const char* value = std::getenv(variable.c_str())) {
      text = value;
    } else if (fallback && !fallback->empty()) {
      text = *fallback;
    } else {
      throw ConfigError("Image format " + text +
                        " is not found in the environment and no default value is provided");
    }
  }

  std::vector<std::string> formats;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // Without a further comma the piece runs to the end of the text. Empty pieces are kept, so
    // "raw," yields "raw" and "", and the check below refuses the second.
    std::string piece = cli::trim(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                            : comma - start));
    // Drops repeats but keeps the order of first appearance: "gz, raw,gz" becomes gz, raw. This
    // keeps names() from listing one file twice.
    if (std::find(formats.begin(), formats.end(), piece) == formats.end()) formats.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  for (const auto& piece : formats) {
    const auto& known = image_formats();
    if (std::find(known.begin(), known.end(), piece) == known.end())
      throw ConfigError("Invalid image format: " + piece +
                        ", expected one of ('raw', 'qcow2', 'gz', 'zst')");
  }
  return formats;
}

// Converts scalars instead of refusing them here, so that resolve_formats() reports them as
// written: a format of 5 ends in "Invalid image format: 5".
std::string Image::format_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Capitalised by hand, since dump() would give "true" and "false".
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number()) return value.dump();
  throw wrong_type("image entry", "format", "text", value);
}

// Follows the order of `formats`: the name "disk" with raw and gz gives "disk.raw" and
// "disk.raw.gz".
std::vector<std::string> Image::names() const {
  std::vector<std::string> out;
  if (!name) return out;
  for (const auto& format : formats) {
    if (format == "gz" || format == "zst") {
      out.push_back(*name + ".raw." + format);
    } else {
      out.push_back(*name + "." + format);
    }
  }
  return out;
}

Image Image::from_config(const json& entry, const std::string& config_dir) {
  const std::string what = "image entry";
  check_mapping(entry, what,
                {"script", "name", "profile", "profile_version", "format", "envs", "override"});
  Image image;
  image.script = join_config_path(config_dir, required_text(entry, what, "script"));
  image.name = optional_text(entry, what, "name");
  // Assigned only when given, so that a missing or null key leaves the default set in the struct.
  if (auto profile = optional_text(entry, what, "profile")) image.profile = *profile;
  if (auto version = optional_text(entry, what, "profile_version")) image.profile_version = *version;
  if (const json* envs = member(entry, "envs")) image.envs = text_list(*envs, what, "envs");
  if (const json* override_values = member(entry, "override")) {
    if (!override_values->is_object()) throw wrong_type(what, "override", "a mapping", *override_values);
    image.override = *override_values;
  }
  const json* format = member(entry, "format");
  // The default takes the same route as a written value, so `formats` always comes out of
  // resolve_formats() checked and non-empty.
  image.formats = resolve_formats(format ? format_text(*format) : std::string(DEF_IMG_FORMAT));
  return image;
}

// ---- Artifacts and configs ------------------------------------------------

Artifact Artifact::from_config(const json& entry, const std::string& config_dir) {
  // Rewrites the shorthand as a mapping, so "a.txt" and {path: a.txt} go through the same checks
  // below.
  json mapping = entry.is_string() ? json{{"path", entry}} : entry;
  const std::string what = "artifact entry";
  // This test and the one for 'path' run before the key check, so that a misplaced script or a
  // missing path gets its own message instead of "unknown key".
  if (member(mapping, "script"))
    throw ConfigError("Invalid artifact entry: 'script' makes it a script artifact");
  Artifact artifact;
  auto path = optional_text(mapping, what, "path");
  if (!path) throw ConfigError("Artifact configuration must have either 'path' or 'script'");
  // A file artifact is its path alone; the other keys belong to script artifacts.
  check_mapping(mapping, what, {"path"});
  artifact.path = *path;
  artifact.abs_path = join_config_path(config_dir, artifact.path);
  return artifact;
}

Config Config::from_config(const json& entry, const std::string& config_dir) {
  const std::string what = "config entry";
  check_mapping(entry, what, {"path"});
  Config config;
  config.path = required_text(entry, what, "path");
  config.abs_path = join_config_path(config_dir, config.path);
  return config;
}

// Lets anything but a mapping pass, since check_mapping() in from_config() refuses it afterwards
// with a message about its type.
void GeneratedArtifact::check_form(const json& entry) {
  if (!entry.is_object()) return;
  // Tests for the key itself, so even a null `path` beside a script is refused.
  if (entry.contains("path")) throw ConfigError("Artifact configuration cannot have both 'path' and 'script'");
  const json* patterns = member(entry, "artifacts");
  // A value that is present but not a list passes here; text_list() rejects it later with a type
  // message.
  if (!patterns || (patterns->is_array() && patterns->empty()))
    throw ConfigError("'artifacts' patterns are required for a script artifact");
}

GeneratedArtifact GeneratedArtifact::from_config(const json& entry, const std::string& config_dir) {
  const std::string what = "artifact entry";
  // Has to precede the key check, which would otherwise report `path` as an unknown key, and it
  // guarantees the patterns that are dereferenced below.
  check_form(entry);
  check_mapping(entry, what, {"script", "work_dir", "artifacts", "flatten"});
  GeneratedArtifact artifact;
  artifact.script = absolute_normal(join_config_path(config_dir, required_text(entry, what, "script")));
  // Defaults to the configuration directory itself, not to the directory of the script.
  std::string work_dir = optional_text(entry, what, "work_dir").value_or(".");
  artifact.work_dir = absolute_normal(join_config_path(config_dir, work_dir));
  // The dereference relies on check_form() having refused a missing or null `artifacts`.
  artifact.patterns = text_list(*member(entry, "artifacts"), what, "artifacts");
  if (const json* flatten = member(entry, "flatten")) {
    if (!flatten->is_boolean()) throw wrong_type(what, "flatten", "a boolean", *flatten);
    artifact.flatten = flatten->get<bool>();
  }
  return artifact;
}

AnyArtifact read_artifact(const json& entry, const std::string& config_dir) {
  // A null `script` does not count as one: such an entry goes on to Artifact::from_config().
  if (entry.is_object() && member(entry, "script"))
    return GeneratedArtifact::from_config(entry, config_dir);
  if (!entry.is_string() && !entry.is_object())
    throw ConfigError("Invalid artifact entry: expected text or a mapping, got " + kind_of(entry));
  return Artifact::from_config(entry, config_dir);
}

// ---- Element --------------------------------------------------------------

Element Element::from_config(const json& entry, const std::string& config_dir) {
  const std::string what = "element entry";
  check_mapping(entry, what, {"manifest", "images", "artifacts", "configs"});
  Element element;
  // Images are read first, then configs, then artifacts, so with several bad entries the first in
  // this order is the one reported.
  for (const auto& image : list_member(entry, what, "images"))
    element.images.push_back(Image::from_config(image, config_dir));
  for (const auto& config : list_member(entry, what, "configs"))
    element.configs.push_back(Config::from_config(config, config_dir));
  for (const auto& artifact : list_member(entry, what, "artifacts"))
    element.artifacts.push_back(read_artifact(artifact, config_dir));
  element.manifest = optional_text(entry, what, "manifest");
  return element;
}

std::string Element::str() const {
  if (manifest) return "<Element manifest=" + *manifest + ">";
  std::string profiles;
  for (const auto& image : images) profiles += (profiles.empty() ? "" : ", ") + image.profile;
  return "<Element images=" + profiles + ">";
}

// Reads the manifest again on each call, since nothing is cached; failures while loading it reach
// the caller.
std::optional<std::string> Element::name(const std::string& config_dir) const {
  if (!manifest) return std::nullopt;
  std::string path = join_config_path(config_dir, *manifest);
  json document = cli::load_yaml_file(path);
  // A manifest that is not a mapping counts as having no name, whereas a name of another type,
  // such as 5, throws.
  if (!document.is_object()) return std::nullopt;
  auto it = document.find("name");
  if (it == document.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  throw ConfigError("Invalid manifest " + path + ": 'name' must be text, got " + kind_of(*it));
}

}  // namespace zelvorn::build
