// What to tell a user whose host lacks a program a command runs: its name
// and how to get it (the table is programs.def), and the Packer release
// the image builder needs.
#pragma once

#include <optional>
#include <string>

#include "cli/errors.hpp"

namespace zelvorn::cli {

// The oldest Packer with `packer init` and the plug-in requirements the
// image profiles declare.
inline constexpr const char* PACKER_MINIMUM_VERSION = "1.7.0";

// How to get `program` (a name or a path, judged by its last component):
// "it is in the Debian package P: sudo apt install P" for a program of the
// table with a package, the Packer ways for packer, "" for any other.
std::string how_to_get(const std::string& program);

// The failure for a program that is not on the search path:
// "Program 'qemu-img' not found: it is in the Debian package qemu-utils: sudo apt install qemu-utils".
FileNotFound program_not_found(const std::string& program);

// The version that `packer --version` printed ("1.9.2", "Packer v1.9.2"),
// as "X.Y.Z"; nullopt when it holds none.
std::optional<std::string> packer_version_of(const std::string& output);

// Throws RunException, with the ways to get a newer one, when the output
// of `packer --version` names a release older than PACKER_MINIMUM_VERSION
// or no release at all.
void require_packer_version(const std::string& version_output);

}  // namespace zelvorn::cli
