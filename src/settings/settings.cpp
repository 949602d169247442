/*
 * Reads, edits and saves the YAML settings mapping and looks up realms, contexts and repositories
 * in it. A load goes from file text through parse_settings to a JSON object; a save goes the other
 * way and replaces the file in one step. load_config and save_config take no lock themselves, so a
 * caller that reads, changes and saves has to go through update_config, which holds the lock
 * across all three steps. The get_ functions work on a mapping already in memory and return
 * copies, so changing their result does not change the settings.
 */
#include "settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "cli/console.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/paths.hpp"
#include "cli/yaml.hpp"

#ifndef ZELVORN_DOCS_CONFIG_URL
#define ZELVORN_DOCS_CONFIG_URL ""
#endif

namespace fs = std::filesystem;

namespace zelvorn::settings {

std::string config_file() { return cli::config_dir() + "/zelvornctl.yaml"; }

namespace {

// Settings files are a few kilobytes; anything past this is not one.
constexpr size_t kMaxSettingsSize = 16u << 20;

std::string errno_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

// The file's text; refuses directories and files larger than the limit
// (devices such as /dev/zero included: they are read up to it).
std::string read_settings_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(errno_text(errno, path));
  // The zeroed struct matters when fstat fails: S_ISDIR below then reads a mode of 0, and errno is
  // reported instead of EISDIR.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // A successful fstat on a directory sets no errno, so EISDIR is supplied by hand. The code is
    // kept in err because close may change errno.
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    throw std::runtime_error(errno_text(err, path));
  }
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw std::runtime_error(errno_text(err, path));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The size is checked after each chunk, so at most one buffer beyond the limit is held in
    // memory. Exactly 16 MiB still passes.
    if (text.size() > kMaxSettingsSize) {
      ::close(fd);
      throw std::runtime_error("'" + path + "' is larger than " + std::to_string(kMaxSettingsSize >> 20) +
                               " MiB, which no settings file is");
    }
  }
  ::close(fd);
  return text;
}

// Where the key of a mapping line ends (the position of its ':'), or npos
// when the line is not "<key>:" or "<key>: <value>".
size_t key_end(const std::string& line, size_t start) {
  // For "  name: x" with start 2 the result is 6. The line must have a character at start, since
  // line[i] is read next.
  if (start >= line.size()) return std::string::npos;
  size_t i = start;
  if (line[i] == '"' || line[i] == '\'') {
    const char quote = line[i];
    for (++i; i < line.size(); ++i) {
      // A backslash hides the next character in a double-quoted key, while a single-quoted key
      // writes its quote as two. Both are stepped over so that they do not end the key.
      if (quote == '"' && line[i] == '\\') {
        ++i;
      } else if (line[i] == quote) {
        if (quote == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
          ++i;
        } else {
          break;
        }
      }
    }
    // An unclosed quote leaves i at or past the end of the line. Otherwise i is on the closing
    // quote, and the colon has to follow at once.
    if (i >= line.size() || i + 1 >= line.size() || line[i + 1] != ':') return std::string::npos;
    i += 1;
  } else {
    // The first ": " ends a plain key, so "a: b: c" gives 1. A key with no value on its line is
    // found by its final colon.
    i = line.find(": ", start);
    if (i == std::string::npos && !line.empty() && line.back() == ':') i = line.size() - 1;
    if (i == std::string::npos) return std::string::npos;
  }
  if (i + 1 < line.size() && line[i + 1] != ' ') return std::string::npos;
  return i;
}

// Earlier versions wrote keys longer than a reader takes (1024 characters)
// as implicit keys, so that such a file no longer read. The same text with
// those keys made explicit ("? key" then ": value") reads as it was meant.
std::string with_explicit_long_keys(const std::string& text) {
  constexpr size_t kLongestImplicitKey = 1000;  // as the writer: below the limit
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t indent = line.find_first_not_of(' ');
    // The npos test comes first because compare would throw for a start past the end of a blank
    // line.
    size_t end = indent == std::string::npos || line.compare(indent, 2, "- ") == 0 || line[indent] == '#'
                     ? std::string::npos
                     : key_end(line, indent);
    if (end != std::string::npos && end - indent > kLongestImplicitKey) {
      // The second part starts at the colon itself, so with indent 2 the output is "  ? key" and
      // then "  : value", both at the old indent.
      out += line.substr(0, indent) + "? " + line.substr(indent, end - indent) + "\n" + line.substr(0, indent) +
             line.substr(end) + "\n";
    } else {
      out += line + "\n";
    }
  }
  return out;
}

// The text is parsed as it stands first, and the repaired copy is tried only after a failure. The
// repair stays in memory; the file is not touched.
json parse_settings(const std::string& text, const std::string& path) {
  try {
    return cli::parse_yaml(text, path);
  } catch (const std::exception&) {
    std::string mended = with_explicit_long_keys(text);
    if (mended != text) {
      try {
        return cli::parse_yaml(mended, path);
      } catch (const std::exception&) {
      }
    }
    // The inner handler has ended by now, so this rethrows the first error, which speaks of the
    // file's real text and not of the repaired copy.
    throw;
  }
}

}  // namespace

json load_config(const std::string& path, bool quiet) {
  try {
    std::error_code ec;
    if (!path.empty() && fs::exists(path, ec)) {
      json cfg = parse_settings(read_settings_text(path), path);
      // A null document counts as an empty mapping, while a list or scalar is refused, so callers
      // can rely on getting an object.
      if (cfg.is_null()) return json::object();
      if (!cfg.is_object()) throw std::runtime_error("the top level of the settings file is not a mapping");
      return cfg;
    }
  } catch (const std::exception& e) {
    throw CommandError(std::string("Error reading settings: ") + e.what());
  }
  if (!quiet) {
    cli::echo("You don't have a configuration file " + path + ". Please, read the docs " + ZELVORN_DOCS_CONFIG_URL);
  }
  return json::object();
}

void save_config(const json& cfg, const std::string& path) {
  try {
    if (path.empty()) throw std::runtime_error("no settings file is in use (--config is empty)");
    // A bare file name has an empty parent path, which stands for the current directory here.
    cli::create_private_dir(fs::path(path).parent_path().empty() ? "." : fs::path(path).parent_path().string());
    std::string text = cli::dump_yaml(cfg, cli::kSettingsStyle);
    if (cfg.is_object() && cfg.empty()) text = "{}\n";
    // The mode keeps other users out, since realm contexts in this file carry passwords.
    cli::write_file_atomically(path, text, 0600);
  } catch (const std::exception& e) {
    throw CommandError(std::string("Error writing settings: ") + e.what());
  }
}

namespace {

std::unique_ptr<cli::FileLock> lock_settings(const std::string& path) {
  try {
    if (path.empty()) throw std::runtime_error("no settings file is in use (--config is empty)");
    return std::make_unique<cli::FileLock>(path);
  } catch (const std::exception& e) {
    throw CommandError(std::string("Error writing settings: ") + e.what());
  }
}

}  // namespace

json update_config(const std::string& path, const std::function<void(json&)>& change) {
  // The lock is taken before the read and held until return. Reading first would let another run
  // save in between and have its change overwritten.
  auto lock = lock_settings(path);
  json cfg = load_config(path, true);
  change(cfg);
  save_config(cfg, path);
  return cfg;
}

void replace_config(const json& cfg, const std::string& path) {
  auto lock = lock_settings(path);
  save_config(cfg, path);
}

// An empty text is returned as it is; only a missing or null value gives nullopt.
std::optional<std::string> get_current_realm(const json& cfg) {
  if (!cfg.is_object() || !cfg.contains("current-realm")) return std::nullopt;
  const json& v = cfg["current-realm"];
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : cli::value_text(v);
}

json get_realm(const json& cfg, const std::optional<std::string>& name) {
  // A given name wins over the current realm. Anything missing or of the wrong type on the way
  // gives an empty object, not an error.
  std::optional<std::string> realm = name ? name : get_current_realm(cfg);
  if (!realm || !cfg.is_object() || !cfg.contains("realms") || !cfg["realms"].is_object()) return json::object();
  const json& realms = cfg["realms"];
  if (!realms.contains(*realm) || !realms[*realm].is_object()) return json::object();
  return realms[*realm];
}

json get_context(const json& realm, const std::optional<std::string>& name, const std::string& realm_name) {
  if (!realm.is_object() || !realm.contains("contexts") || !realm["contexts"].is_object() ||
      realm["contexts"].empty()) {
    return json::object();
  }
  std::optional<std::string> context = name;
  // The realm's current context is used only when no name was given; an empty name is refused
  // below and not replaced. Unlike the other lookups, this one throws when contexts exist but none
  // is selected or the selected one is unknown.
  if (!context && realm.contains("current-context") && realm["current-context"].is_string()) {
    context = realm["current-context"].get<std::string>();
  }
  if (!context || context->empty()) throw CommandError("No current context");
  const json& contexts = realm["contexts"];
  if (!contexts.contains(*context)) {
    throw CommandError("context '" + *context + "' not found for realm '" + realm_name + "'");
  }
  const json& entry = contexts[*context];
  return entry.is_object() ? entry : json::object();
}

json get_repo(const json& cfg, const std::string& name) {
  if (!cfg.is_object() || !cfg.contains("repositories") || !cfg["repositories"].is_object()) return json::object();
  const json& repos = cfg["repositories"];
  if (!repos.contains(name) || !repos[name].is_object()) return json::object();
  return repos[name];
}

}  // namespace zelvorn::settings
