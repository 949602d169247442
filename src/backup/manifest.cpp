/*
 * Keeps a list of files with their sizes and SHA-256 digests, and compares it with what is on
 * disk. Going out, run_files lists a directory, observe_file digests each file and manifest_of
 * turns the results into entries, which to_text and write store as JSON. Coming in, load reads
 * that JSON and parse checks an entry's fields before keeping it. check_against joins entries and
 * observed files by relative path, so both sides must spell paths alike. Paths stay unique within
 * a Manifest: add replaces, and parse refuses a repeat.
 */
#include "backup/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/digest.hpp"
#include "backup/format.hpp"
#include "backup/names.hpp"
#include "cli/files.hpp"

namespace zelvorn::backup {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* FORMAT = "zelvorn-backup-manifest";
constexpr int VERSION = 1;
// 16 * 1048576 = 16777216 bytes, the limit load passes when it reads a manifest.
constexpr std::size_t MANIFEST_LIMIT = 16u << 20;

// Upper-case digits are refused because check_against compares digests as plain strings.
bool is_sha256_hex(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void Manifest::add(ManifestEntry entry) {
  for (auto& e : entries_) {
    if (e.path == entry.path) {
      // The new entry takes the old one's place in the list, so replacing does not change the
      // order to_text writes.
      e = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

void Manifest::remove_under(const std::string& dir) {
  // The slash keeps sibling names apart: "vm1" drops "vm1/disk.qcow2" but leaves
  // "vm10/disk.qcow2".
  const std::string prefix = dir + "/";
  std::erase_if(entries_, [&](const ManifestEntry& e) { return e.path.starts_with(prefix); });
}

// The pointer leads into entries_, so a later add or remove_under may invalidate it; nullptr means
// the path is not listed.
const ManifestEntry* Manifest::find(const std::string& path) const {
  for (const auto& e : entries_) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

std::string Manifest::to_text() const {
  json files = json::array();
  for (const auto& e : entries_) {
    json item = {{"path", e.path}, {"size", e.size}, {"sha256", e.sha256}};
    if (e.encrypted) {
      item["encrypted"] = true;
      item["stored_sha256"] = e.stored_sha256;
    }
    // A full copy leaves these members out, and parse then falls back to the default kind "full".
    if (e.kind != "full") {
      item["kind"] = e.kind;
      item["parent"] = e.parent;
      item["checkpoint"] = e.checkpoint;
    }
    files.push_back(std::move(item));
  }
  json doc = {{"format", FORMAT}, {"version", VERSION}, {"files", std::move(files)}};
  return doc.dump(1) + "\n";
}

Manifest Manifest::parse(const std::string& text, const std::string& where) {
  auto bad = [&](const std::string& why) {
    return std::runtime_error(fmt::format("{} is not a backup manifest: {}", where, why));
  };
  // With exceptions turned off, bad JSON comes back as a discarded value, so it is reported
  // through bad() with the file's name like the other errors.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw bad("not a JSON object");
  if (doc.value("format", "") != FORMAT) throw bad("no \"format\": \"" + std::string(FORMAT) + "\"");
  if (!doc.contains("version") || !doc["version"].is_number_integer()) throw bad("no version");
  if (doc["version"].get<long long>() > VERSION) {
    throw bad(fmt::format("version {} is newer than this program reads ({})", doc["version"].get<long long>(), VERSION));
  }
  if (!doc.contains("files") || !doc["files"].is_array()) throw bad("no list of files");
  Manifest manifest;
  std::set<std::string> seen;
  for (const auto& item : doc["files"]) {
    if (!item.is_object()) throw bad("an entry is not an object");
    auto text_of = [&](const char* key) -> std::string {
      if (!item.contains(key) || !item[key].is_string()) throw bad(fmt::format("an entry has no \"{}\"", key));
      return item[key].get<std::string>();
    };
    ManifestEntry e;
    e.path = text_of("path");
    // The path check has its own exception and wording; wrapping it in bad() adds which manifest
    // the path came from.
    try {
      check_relative_path("The listed file", e.path);
    } catch (const std::exception& err) {
      throw bad(err.what());
    }
    if (!seen.insert(e.path).second) throw bad("the file " + shown_name(e.path) + " is listed twice");
    // The JSON parser stores non-negative whole numbers as unsigned, so -5 and 1.5 are both
    // refused here.
    if (!item.contains("size") || !item["size"].is_number_unsigned()) throw bad("no size for " + e.path);
    e.size = item["size"].get<std::uint64_t>();
    e.sha256 = text_of("sha256");
    if (!is_sha256_hex(e.sha256)) throw bad("a malformed sha256 for " + e.path);
    // Anything but a literal true reads as not encrypted; sha256 is then the digest expected of
    // the stored bytes.
    e.encrypted = item.contains("encrypted") && item["encrypted"].is_boolean() && item["encrypted"].get<bool>();
    if (e.encrypted) {
      e.stored_sha256 = text_of("stored_sha256");
      if (!is_sha256_hex(e.stored_sha256)) throw bad("a malformed stored_sha256 for " + e.path);
    }
    if (item.contains("kind")) {
      e.kind = text_of("kind");
      if (e.kind != "full" && e.kind != "incremental") throw bad("an unknown kind '" + e.kind + "' for " + e.path);
      if (e.kind == "incremental") {
        e.parent = text_of("parent");
        e.checkpoint = text_of("checkpoint");
      }
    }
    manifest.entries_.push_back(std::move(e));
  }
  return manifest;
}

void Manifest::write(const std::string& run_dir) const {
  cli::write_file_atomically((fs::path(run_dir) / MANIFEST_NAME).string(), to_text(), 0644);
}

std::optional<Manifest> Manifest::load(const std::string& run_dir) {
  const std::string path = (fs::path(run_dir) / MANIFEST_NAME).string();
  std::error_code ec;
  // The link itself is examined, not its target, so a symbolic link named manifest.json is refused
  // below instead of being followed.
  const auto status = fs::symlink_status(path, ec);
  if (!fs::exists(status)) return std::nullopt;
  if (!fs::is_regular_file(status)) throw std::runtime_error(fmt::format("{} is not a regular file", path));
  auto text = cli::try_read_file(path, MANIFEST_LIMIT);
  if (!text) throw std::runtime_error(fmt::format("Cannot read {}", path));
  return parse(*text, path);
}

ObservedFile observe_file(const std::string& path, const std::optional<EncryptionCreds>& decryption) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw std::runtime_error(fmt::format("Cannot open {}: {}", path, std::strerror(errno)));
  // Closes the descriptor on the normal return and also when a read error throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Both the key pair and the name ending are needed; otherwise only the stored bytes are digested
  // and plain_sha256 stays empty.
  const bool decipher = decryption && path.ends_with(ENCRYPTED_EXTENSION);
  std::optional<CfbCipher> cipher;
  if (decipher) cipher.emplace(decryption->key, decryption->iv, false);
  BackgroundSha256 stored, plain;
  constexpr std::size_t chunk = 1 << 20;
  std::vector<unsigned char> in[2] = {std::vector<unsigned char>(chunk), std::vector<unsigned char>(chunk)};
  std::vector<unsigned char> out[2];
  if (decipher) out[0].resize(chunk), out[1].resize(chunk);
  ObservedFile seen;
  for (int turn = 0;; turn ^= 1) {
    const ssize_t got = ::read(fd, in[turn].data(), chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(fmt::format("Cannot read {}: {}", path, std::strerror(errno)));
    }
    if (got == 0) break;
    // The previous block of this buffer pair was digested before submit()
    // returned for the block after it.
    stored.submit(in[turn].data(), static_cast<std::size_t>(got));
    if (cipher) {
      // Deciphering yields as many bytes as it is given, so an out buffer of one chunk is enough
      // and one size serves both forms.
      cipher->update(in[turn].data(), static_cast<std::size_t>(got), out[turn].data());
      plain.submit(out[turn].data(), static_cast<std::size_t>(got));
    }
    seen.size += static_cast<std::uint64_t>(got);
  }
  seen.stored_sha256 = stored.finish();
  if (cipher) seen.plain_sha256 = plain.finish();
  return seen;
}

std::vector<FileCheck> check_against(const Manifest& manifest, const std::map<std::string, ObservedFile>& observed) {
  std::map<std::string, FileCheck> checks;
  for (const auto& entry : manifest.entries()) {
    FileCheck check{entry.path, false, ""};
    auto it = observed.find(entry.path);
    if (it == observed.end()) {
      check.problem = "missing";
    } else {
      const ObservedFile& seen = it->second;
      // What was read from disk is the stored form: for an encrypted entry that is stored_sha256,
      // while sha256 describes the deciphered data.
      const std::string& expected_stored = entry.encrypted ? entry.stored_sha256 : entry.sha256;
      if (seen.size != entry.size) {
        check.problem = fmt::format("size {} instead of {}", seen.size, entry.size);
      } else if (seen.stored_sha256 != expected_stored) {
        check.problem = "content differs (SHA-256 mismatch)";
      } else if (entry.encrypted && seen.plain_sha256 && *seen.plain_sha256 != entry.sha256) {
        check.problem = "deciphered content differs (wrong VTR_DEV_BACKUP_KEY or VTR_DEV_BACKUP_IV?)";
      } else {
        check.ok = true;
      }
    }
    checks[entry.path] = std::move(check);
  }
  for (const auto& [path, seen] : observed) {
    // Listed paths already have a verdict, so only unlisted files are added; the map also gives
    // the result its path order.
    if (!checks.count(path)) checks[path] = FileCheck{path, false, "not in the manifest"};
  }
  std::vector<FileCheck> out;
  for (auto& [path, check] : checks) out.push_back(std::move(check));
  return out;
}

std::vector<std::string> run_files(const std::string& run_dir) {
  std::vector<std::string> files;
  const fs::path root(run_dir);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // A link to a directory counts as a link here, so it reaches the error below instead of being
    // passed over as a directory.
    const auto status = entry.symlink_status();
    if (fs::is_directory(status)) continue;
    const std::string rel = entry.path().lexically_relative(root).generic_string();
    if (!fs::is_regular_file(status)) {
      throw std::runtime_error(fmt::format("{} is not a regular file", entry.path().string()));
    }
    // Only the manifest at the top is left out; "vm1/manifest.json" has a different relative path
    // and is listed.
    if (rel == MANIFEST_NAME) continue;
    files.push_back(rel);
  }
  // Directory iteration has no defined order; sorting makes manifest_of produce its entries in the
  // same order each time.
  std::sort(files.begin(), files.end());
  return files;
}

Manifest manifest_of(const std::string& run_dir, const std::optional<EncryptionCreds>& decryption) {
  Manifest manifest;
  for (const auto& file : run_files(run_dir)) {
    const ObservedFile seen = observe_file((fs::path(run_dir) / file).string(), decryption);
    ManifestEntry entry;
    entry.path = file;
    entry.size = seen.size;
    // An "*.encrypted" file read without a key pair is therefore recorded as unencrypted, with the
    // digest of its stored bytes as sha256.
    entry.encrypted = seen.plain_sha256.has_value();
    entry.sha256 = entry.encrypted ? *seen.plain_sha256 : seen.stored_sha256;
    if (entry.encrypted) entry.stored_sha256 = seen.stored_sha256;
    manifest.add(std::move(entry));
  }
  return manifest;
}

}  // namespace zelvorn::backup
