// The integrity manifest of a backup run: "<run>/manifest.json", written
// last, one entry per file the run wrote, with the SHA-256 of its plain
// data (and, for an encrypted file, of the bytes stored). Restore,
// backup-decrypt and backup-verify check every file against it before
// using it. A run without one (made by an older version) is not verified.
//
// {"format": "zelvorn-backup-manifest", "version": 1, "files": [
//   {"path": "vm1/disk.qcow2", "size": 1048576, "sha256": "<hex>"},
//   {"path": "vm1/domain.xml.encrypted", "size": 812, "sha256": "<hex of the plain XML>",
//    "encrypted": true, "stored_sha256": "<hex of the file as stored>"},
//   {"path": "vm1/disk.qcow2.incr", …, "kind": "incremental", "parent": "2025-03-01-04-00-00",
//    "checkpoint": "backup-2025-03-01-04-00-00"}]}
//
// `kind` is "full" unless given; `parent` and `checkpoint` belong to
// incremental copies only. Members this version does not know are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup/creds.hpp"

namespace zelvorn::backup {

inline constexpr const char* MANIFEST_NAME = "manifest.json";

struct ManifestEntry {
  std::string path;            // relative to the run, '/'-separated, the name as stored
  std::uint64_t size = 0;      // bytes of the plain data (= of the stored file)
  std::string sha256;          // of the plain data
  bool encrypted = false;
  std::string stored_sha256;   // encrypted: of the stored bytes
  std::string kind = "full";   // "full" or "incremental"
  std::string parent;          // incremental: the run whose copy it changes
  std::string checkpoint;      // incremental: the checkpoint its changes start at
};

class Manifest {
 public:
  // Adds an entry, replacing one of the same path.
  void add(ManifestEntry entry);
  // Drops the entries under "<dir>/" (what a failed domain wrote).
  void remove_under(const std::string& dir);
  const ManifestEntry* find(const std::string& path) const;
  const std::vector<ManifestEntry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  std::string to_text() const;
  // Throws std::runtime_error naming `where` for text that is no manifest
  // (bad JSON, missing or malformed members, a path that is not a plain
  // relative path, a path listed twice).
  static Manifest parse(const std::string& text, const std::string& where);
  // Writes "<run_dir>/manifest.json" atomically and durably.
  void write(const std::string& run_dir) const;
  // The manifest of a run directory; nullopt when it has none. Throws
  // std::runtime_error when it cannot be read or parsed.
  static std::optional<Manifest> load(const std::string& run_dir);

 private:
  std::vector<ManifestEntry> entries_;
};

// What reading a file of a run found: its size and digests.
struct ObservedFile {
  std::uint64_t size = 0;
  std::string stored_sha256;                // of the bytes as stored
  std::optional<std::string> plain_sha256;  // of the deciphered bytes, when they were deciphered
};

// The digests of a stored file; with `decryption` and a name ending in
// ".encrypted" also of its deciphered content (nothing is written).
ObservedFile observe_file(const std::string& path, const std::optional<EncryptionCreds>& decryption);

// The verdict on one file.
struct FileCheck {
  std::string path;
  bool ok = false;
  std::string problem;  // empty when ok
};

// Compares what was read (keyed by path relative to the run; the manifest
// itself left out) with the manifest: one check per listed or read file, in
// path order. A listed file not read is "missing", a read file not listed
// "not in the manifest"; a deciphered file whose plain digest differs
// suggests a wrong key.
std::vector<FileCheck> check_against(const Manifest& manifest, const std::map<std::string, ObservedFile>& observed);

// The manifest of a run directory's files as they are now (digested by
// observe_file; an "*.encrypted" file counts as encrypted when
// `decryption` deciphers it): for runs made by hand or by older versions.
Manifest manifest_of(const std::string& run_dir, const std::optional<EncryptionCreds>& decryption);

// The regular files of a run directory relative to it ('/'-separated,
// sorted), the manifest left out. Throws for entries that are neither
// regular files nor directories (a symbolic link has no place in a run).
std::vector<std::string> run_files(const std::string& run_dir);

}  // namespace zelvorn::backup
