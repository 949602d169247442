// Reading the archive of a backup run: the tar stream of every gzip member
// to the true end of the file, each member's CRC and length checked, so that
// a damaged or cut archive is an error and never a short success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "backup/creds.hpp"
#include "backup/format.hpp"
#include "backup/manifest.hpp"

namespace zelvorn::backup {

// Where the data of one regular member goes: `data` gets its bytes in
// order (the block is valid only during the call), `end` is called once
// the member is complete. An empty `data` skips the member.
struct MemberSink {
  std::function<void(const unsigned char* data, std::size_t size)> data;
  std::function<void()> end;
};
// Called for each member, in archive order, with its name relative to the
// run ('/'-separated, no leading "./", no trailing '/'): a directory gets
// nothing back (`directory` true), a regular file returns its sink.
using MemberVisitor = std::function<MemberSink(const std::string& name, bool directory)>;

// Reads the gzip-compressed tar `archive` to its end. Throws
// std::runtime_error for a file that is not gzip, not tar, damaged (a CRC,
// a length or the deflate data wrong), cut short or followed by other data,
// and for a member whose name is not a plain relative path or that is
// neither a directory nor a regular file. `hook` sees the bytes of the
// archive file read since its last call.
void read_run_archive(const std::string& archive, const MemberVisitor& visit, const ChunkHook& hook = {});

// What an unpacked archive held: the digests of each regular file as
// stored (keyed by member name, the manifest left out; with `decryption`
// also of the deciphered content of each "*.encrypted" member) and whether
// a manifest came with it.
struct UnpackedRun {
  std::map<std::string, ObservedFile> files;
  std::optional<Manifest> manifest;
};

// Unpacks a run archive into the existing, empty directory `dest`
// (directories and regular files only, never outside it). With
// `decryption`, each "*.encrypted" member is deciphered while it is
// unpacked and written under its plain name. The archive is read to its end
// before this returns; see read_run_archive for the errors.
UnpackedRun unpack_run_archive(const std::string& archive, const std::string& dest,
                               const std::optional<EncryptionCreds>& decryption, const ChunkHook& hook = {});

// Reads a run archive to its end without writing anything: the digests of
// its files as unpack_run_archive computes them.
UnpackedRun scan_run_archive(const std::string& archive, const std::optional<EncryptionCreds>& decryption,
                             const ChunkHook& hook = {});

}  // namespace zelvorn::backup
