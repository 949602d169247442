// A private temporary directory that is removed with its contents when the
// object goes away.
#pragma once

#include <filesystem>
#include <string>

#include "cli/files.hpp"

namespace zelvorn::stand {

// A new directory "<system temp>/<prefix>XXXXXX", mode 0700.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zelvorn-") : path_(cli::make_private_temp_dir(prefix)) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zelvorn::stand
