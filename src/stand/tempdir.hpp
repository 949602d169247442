// A private temporary directory that is removed with its contents when the
// object goes away.
#pragma once

#include <filesystem>
#include <string>

namespace zelvorn::stand {

// A new directory "<system temp>/<prefix>XXXXXX", mode 0700.
std::filesystem::path make_private_temp_dir(const std::string& prefix = "zelvorn-");

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zelvorn-") : path_(make_private_temp_dir(prefix)) {}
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
