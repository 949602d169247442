/*
 * Builds an image with Packer by generating an HCL build file and a variables file, then running
 * the packer program over them. run drives the work: pre_build fills the working directory and
 * runs "packer init", build runs "packer build", and the results move up from a per-image
 * subdirectory into the output directory. The quoting helpers at the top turn strings and JSON
 * values into HCL, and both generated files rely on them. cache_inputs feeds the same generators
 * with placeholder paths, so the text it returns changes with the image's definition and not with
 * where a run happens.
 */
#include "build/packer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "build/errors.hpp"
#include "build/process.hpp"
#include "build/text.hpp"
#include "cli/errors.hpp"
#include "cli/paths.hpp"
#include "cli/programs.hpp"
#include "cli/runner.hpp"
#include "cli/utils.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// POSIX leaves the declaration of this variable to the program; env_lines walks it to expand
// entries ending in "*".
extern char** environ;

namespace zelvorn::build {

namespace {

std::string dashed(std::string profile) {
  for (char& c : profile)
    if (c == '_') c = '-';
  return profile;
}

// Closing before the check matters: buffered data is flushed by close, so a full disk may show up
// only there, and the throw then covers open, write and flush failures alike.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw ZelvornException("Unable to write " + path.string());
}

// The variables file's mapping: the image's overrides with img_format set
// to raw and, when the profile declares it, profile_version.
json packer_variables(const Image& image, const std::string& profile_dir) {
  // Works on a copy, and a missing or non-object override becomes an empty object. The two
  // assignments come after the copy, so they win over values the image gives for the same names.
  json overrides = image.override && image.override->is_object() ? *image.override : json::object();
  overrides["img_format"] = "raw";
  if (PackerBuilder::profile_declares(profile_dir, "profile_version")) overrides["profile_version"] = image.profile_version;
  return overrides;
}

// A dependency as the build file names it, with a fixed text in place of
// the per-run path it was fetched to.
class StandInDependency : public AbstractDependency {
 public:
  // Copies what it needs from the real dependency and keeps no reference to it. A path is set
  // exactly when the real one has a path, so main_file skips the same entries; the second
  // dependency, for example, becomes "<dependency 1>".
  StandInDependency(const AbstractDependency& real, size_t position)
      : img_dest_(real.img_dest()) {
    if (real.local_path()) local_path_ = "<dependency " + std::to_string(position) + ">";
  }
  std::string img_dest() const override { return img_dest_; }
  std::optional<std::string> local_path() const override { return local_path_; }
  void fetch(const std::string&) override {}
  std::string str() const override { return img_dest_; }

 private:
  std::string img_dest_;
  std::optional<std::string> local_path_;
};

}  // namespace

namespace {

// A quoted HCL string; with `literal_braces`, "{{" is written as the Go
// template action {{"{{"}}, which Packer's template pass turns back into
// "{{", so the value reaches the image as it was given.
std::string quoted(const std::string& text, bool literal_braces) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes of 0x80 and above do not compare as less than 0x20 and UTF-8 text
    // passes through unchanged.
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool opens_template = i + 1 < text.size() && text[i + 1] == '{';
    if (literal_braces && c == '{' && opens_template) {
      out += "{{\\\"{{\\\"}}";
      // Both braces are consumed here. For "a{{b" the output holds a{{\"{{\"}}b, and HCL
      // unescaping leaves a{{"{{"}}b for the template pass.
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // HCL starts an interpolation at "${" and a directive at "%{"; doubling the sign makes them
      // literal. "${x}" becomes "$${x}", while "$5" stays as it is.
      case '$': out += opens_template ? "$$" : "$"; break;
      case '%': out += opens_template ? "%%" : "%"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

// For values: "{{" is kept literal, so text that Packer itself must expand as a template cannot go
// through here.
std::string hcl_string(const std::string& text) { return quoted(text, true); }

std::string hcl_key(const std::string& name) {
  // The whole name has to match: "disk_size" stays bare, while "a.b" or "1st" is quoted. Keys are
  // quoted without the template escape.
  static const std::regex identifier("[A-Za-z_][A-Za-z0-9_-]*");
  return std::regex_match(name, identifier) ? name : quoted(name, false);
}

// Recurses through arrays and objects, escaping strings at every depth. ["a", 1] gives ["a", 1],
// and an object with a = 1 and b = true gives { "a" = 1, "b" = true }.
std::string hcl_value(const json& value) {
  switch (value.type()) {
    case json::value_t::string: return hcl_string(value.get<std::string>());
    case json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case json::value_t::null: return "null";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return value.dump();
    case json::value_t::array: {
      std::string out = "[";
      // A size above 1 means something already follows the opening bracket, so a comma is due;
      // empty arrays come out as "[]".
      for (const auto& item : value) out += (out.size() > 1 ? ", " : "") + hcl_value(item);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      for (const auto& item : value.items())
        out += (out.size() > 1 ? ", " : " ") + quoted(item.key(), false) + " = " + hcl_value(item.value());
      return out + (out.size() > 1 ? " }" : "}");
    }
    default: return hcl_string(value.dump());
  }
}

std::string PackerVariable::render() const {
  // The variable name is written as the template "{name} = {value}" says; a
  // name that is not an identifier is quoted so it cannot break the file.
  return hcl_key(name) + " = " + hcl_value(value);
}

// One assignment per line in the order the JSON object holds its keys, without a trailing newline.
// Anything but an object gives empty text.
std::string PackerVariable::variable_file_content(const json& overrides) {
  std::string out;
  if (!overrides.is_object()) return out;
  for (const auto& item : overrides.items()) {
    if (!out.empty()) out += "\n";
    out += PackerVariable{item.key(), item.value()}.render();
  }
  return out;
}

// Used both as the source name in the build file and as the subdirectory name in run. Without an
// explicit name, a profile "my_vm" gives "my-vm", the same dashed form main_file uses in the
// source reference.
std::string image_source_name(const Image& image) { return image.name ? *image.name : dashed(image.profile); }

PackerBuilder::PackerBuilder(std::shared_ptr<cli::AbstractLogger> logger) : logger_(std::move(logger)) {
  // Guarantees that log() always has an object to dereference.
  if (!logger_) logger_ = std::make_shared<cli::DummyLogger>();
}

cli::AbstractLogger& PackerBuilder::log() const { return *logger_; }

std::string PackerBuilder::profile_dir(const std::string& profile) {
  // The name becomes a single path component under "packer". An empty name or "." would denote
  // that directory itself, and ".." or a slash would lead outside it.
  if (profile.empty() || profile.find('/') != std::string::npos || profile == "." || profile == "..")
    throw ConfigError("Invalid image profile: '" + profile + "'");
  fs::path dir = fs::path(cli::data_dir()) / "packer" / profile;
  if (!fs::is_directory(dir)) throw ConfigError("Image profile " + profile + " not found: no directory " + dir.string());
  return dir.string();
}

bool PackerBuilder::profile_declares(const std::string& profile_dir, const std::string& name) {
  std::error_code ec;
  // Special characters in the name are escaped, so it is matched literally. The search runs line
  // by line, so the keyword, the name and the opening brace must share a line, as in: variable
  // "profile_version" {
  std::regex declaration("^\\s*variable\\s+[\"']?" + std::regex_replace(name, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                         "[\"']?\\s*\\{");
  // With the error code, a directory that cannot be opened yields no entries, and the answer is
  // false instead of an exception.
  for (const auto& entry : fs::directory_iterator(profile_dir, ec)) {
    std::string path = entry.path().string();
    std::string file = entry.path().filename().string();
    if (file.size() < 8 || file.compare(file.size() - 8, 8, ".pkr.hcl") != 0) continue;
    if (path.find("plugins") != std::string::npos) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line))
      if (std::regex_search(line, declaration)) return true;
  }
  return false;
}

// Each entry takes one of three forms: "PREFIX*" copies every matching host variable,
// "NAME=default" falls back to the default, and "NAME" falls back to an empty string. With
// LC_ALL=C on the host, "LC_*" adds LC_ALL="C". Both main_file and cache_inputs call this, so host
// values end up in the build file and in the cache inputs.
std::vector<std::string> PackerBuilder::env_lines(const Image& image) {
  std::vector<std::string> lines{"VTR_IMAGE_PROFILE = " + hcl_string(image.profile)};
  if (!image.envs) return lines;
  for (const auto& entry : *image.envs) {
    if (!entry.empty() && entry.back() == '*') {
      std::string prefix = entry.substr(0, entry.size() - 1);
      for (char** env = environ; env && *env; ++env) {
        std::string item = *env;
        // Splits at the first "=" only, since a host value may itself contain the sign.
        size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        std::string name = item.substr(0, eq);
        if (name.compare(0, prefix.size(), prefix) == 0)
          lines.push_back(hcl_key(name) + "=" + hcl_string(item.substr(eq + 1)));
      }
    } else if (size_t eq = entry.find('='); eq != std::string::npos) {
      if (entry.find('=', eq + 1) != std::string::npos)
        throw ConfigError("Invalid envs entry '" + entry + "': expected NAME or NAME=default");
      std::string name = cli::trim(entry.substr(0, eq));
      const char* host = std::getenv(name.c_str());
      // A host variable that is set but empty still wins over the default, because only a null
      // result from getenv means unset.
      lines.push_back(hcl_key(name) + "=" + hcl_string(host ? host : cli::trim(entry.substr(eq + 1))));
    } else {
      std::string name = cli::trim(entry);
      const char* host = std::getenv(name.c_str());
      lines.push_back(hcl_key(name) + "=" + hcl_string(host ? host : ""));
    }
  }
  return lines;
}

// Produces text only and writes nothing, which lets cache_inputs call it with placeholder paths.
// with_keys adds a step whose source is the keys file under image_dir, so pre_build writes that
// file when it passes true.
std::string PackerBuilder::main_file(const std::string& image_dir, const Image& image, const Dependencies& deps,
                                     bool with_keys, const std::string& output_dir) const {
  std::ostringstream out;
  out << "variable \"output_directory\" {\n"
      << "  type    = string\n"
      << "  default = " << hcl_string(output_dir) << "\n"
      << "}\n\n"
      << "build {\n"
      << "  source \"qemu." << dashed(image.profile) << "\" {\n"
      << "    name = " << hcl_string(image_source_name(image)) << "\n"
      << "  }\n";
  for (size_t i = 0; i < deps.size(); ++i) {
    auto local = deps[i]->local_path();
    if (!local) continue;
    std::string destination = deps[i]->img_dest();
    fs::path dest(destination);
    // The index keeps equal file names apart: /etc/a.conf at 0 and /opt/a.conf at 1 upload as
    // /tmp/a.conf_0 and /tmp/a.conf_1. The upload goes to /tmp first because the file provisioner
    // writes as the login user; the shell step then moves it with sudo.
    std::string temporary = "/tmp/" + dest.filename().string() + "_" + std::to_string(i);
    out << "\n  provisioner \"file\" {\n"
        << "    source      = " << hcl_string(*local) << "\n"
        << "    destination = " << hcl_string(temporary) << "\n"
        << "  }\n\n"
        << "  provisioner \"shell\" {\n"
        << "    inline = [" << hcl_string("sudo mkdir -p " + dest.parent_path().string()) << ", "
        << hcl_string("sudo mv " + temporary + " " + destination) << "]\n"
        << "  }\n";
  }
  // The braces are written raw, not through hcl_string, because Packer has to replace .Vars and
  // .Path with the environment and the uploaded script's path.
  out << "\n  provisioner \"shell\" {\n"
      << "    execute_command = \"sudo -S env {{ .Vars }} {{ .Path }}\"\n"
      << "    script          = " << hcl_string(image.script) << "\n"
      << "    env = {\n";
  for (const auto& line : env_lines(image)) out << "      " << line << "\n";
  out << "    }\n"
      << "  }\n";
  if (with_keys) {
    out << "\n  provisioner \"file\" {\n"
        << "    source      = " << hcl_string((fs::path(image_dir) / DEV_KEYS_FILE).string()) << "\n"
        << "    destination = \"/tmp/__dev_keys\"\n"
        << "  }\n";
  }
  out << "}\n";
  return out.str();
}

void PackerBuilder::pre_build(const std::string& image_dir, const Image& image, const Dependencies& deps,
                              const std::optional<std::string>& developer_keys, const std::string& output_dir) {
  // Resolved first, so an invalid or absent profile throws before anything is written to
  // image_dir.
  std::string profile = profile_dir(image.profile);
  for (const auto& warning : warnings(image, deps)) log().warning(warning);
  bool with_keys = developer_keys && !developer_keys->empty();
  if (with_keys) write_text(fs::path(image_dir) / DEV_KEYS_FILE, *developer_keys);
  write_text(fs::path(image_dir) / MAIN_FILE, main_file(image_dir, image, deps, with_keys, output_dir));
  for (const auto& entry : fs::directory_iterator(profile))
    if (entry.is_regular_file())
      fs::copy_file(entry.path(), fs::path(image_dir) / entry.path().filename(), fs::copy_options::overwrite_existing);

  // Written after the profile's files are copied, so a profile file of the same name cannot
  // replace the generated variables. "packer init" comes last because it reads the finished
  // directory.
  write_text(fs::path(image_dir) / VARS_FILE, PackerVariable::variable_file_content(packer_variables(image, profile)));
  run_streaming({"packer", "init", image_dir});
}

std::vector<std::string> PackerBuilder::warnings(const Image& image, const Dependencies& deps) const {
  std::vector<std::string> out;
  for (const auto& dep : deps)
    if (!dep->local_path()) out.push_back("Dependency " + dep->img_dest() + " has no local path and will be skipped");
  if (image.override && image.override->is_object())
    if (auto it = image.override->find("img_format"); it != image.override->end() && *it != "raw")
      out.push_back("Packer uses only 'raw' format. The output will be converted to the specified format.");
  return out;
}

void PackerBuilder::build(const std::string& image_dir, const Image& image, const std::optional<std::string>&) {
  log().important("Build image: " + image_source_name(image));
  // Limits Packer to one build at a time.
  run_streaming({"packer", "build", "-parallel-builds=1", image_dir});
}

std::vector<BuildInput> PackerBuilder::cache_inputs(const Image& image, const Dependencies& deps,
                                                   const std::optional<std::string>& developer_keys) {
  std::string profile = profile_dir(image.profile);
  std::vector<BuildInput> inputs;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(profile))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // Directory iteration has no defined order; sorting gives the same inputs for the same profile
  // on every run.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ZelvornException("Unable to read " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    inputs.emplace_back("profile " + image.profile + "/" + file.filename().string(), text.str());
  }
  Dependencies stand_ins;
  for (size_t i = 0; i < deps.size(); ++i) stand_ins.push_back(std::make_shared<StandInDependency>(*deps[i], i));
  bool with_keys = developer_keys && !developer_keys->empty();
  // Fixed texts stand where pre_build passes real directories, so two runs in different places
  // yield the same input. Only the presence of developer keys shows here, not their content.
  inputs.emplace_back(MAIN_FILE, main_file("<working directory>", image, stand_ins, with_keys, "<output directory>"));
  inputs.emplace_back(VARS_FILE, PackerVariable::variable_file_content(packer_variables(image, profile)));
  std::string environment;
  for (const auto& line : env_lines(image)) environment += line + "\n";
  inputs.emplace_back("environment", environment);
  // The override goes in as given, since the variables text hides a requested format: "qcow2" and
  // "raw" for img_format both render there as "raw", but differ in this dump.
  inputs.emplace_back("override", image.override ? image.override->dump() : "");
  inputs.emplace_back("packer --version", version_output());
  return inputs;
}

const std::string& PackerBuilder::version_output() {
  // Packer is asked once per builder; check_version and cache_inputs share the stored answer.
  if (!packer_version_) packer_version_ = cli::run_command({"packer", "--version"}).out;
  return *packer_version_;
}

void PackerBuilder::check_version() { cli::require_packer_version(version_output()); }

void PackerBuilder::run(const std::string& image_dir, const Image& image, const Dependencies& deps,
                        const std::optional<std::string>& developer_keys, const std::string& output_dir) {
  // Made absolute because it is written into the build file, where a relative path would depend on
  // the directory Packer resolves it from.
  fs::path image_output = fs::absolute(fs::path(output_dir) / image_source_name(image));
  // Declared before the first step, so the subdirectory is removed on success and also when a step
  // throws. The error code keeps the destructor from throwing during unwinding.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{image_output};
  pre_build(image_dir, image, deps, developer_keys, image_output.string());
  build(image_dir, image, developer_keys);
  // Runs while the results are still in the subdirectory, before the move below.
  post_build(image_dir, image);
  std::error_code ec;
  if (!fs::is_directory(image_output, ec)) return;
  for (const auto& entry : fs::directory_iterator(image_output)) {
    std::string name = entry.path().filename().string();
    // Hidden entries are not moved and disappear with the subdirectory.
    if (name.empty() || name[0] == '.') continue;
    fs::path target = fs::path(output_dir) / name;
    // symlink_status looks at the link itself, so a dangling link also counts as present;
    // remove_all deletes the link, not what it points to. Clearing the target matters because
    // rename cannot replace a non-empty directory.
    if (fs::exists(fs::symlink_status(target))) fs::remove_all(target);
    fs::rename(entry.path(), target);
  }
}

}  // namespace zelvorn::build
