// Programs that take over the terminal: a text editor on a temporary file,
// an interactive ssh session.
#pragma once

#include <string>
#include <vector>

namespace zelvorn::deploy {

// Runs `argv` (looked up on PATH) with the program's own standard streams
// and waits for it; returns its exit code. FileNotFound when it cannot be
// started.
int run_attached(const std::vector<std::string>& argv);

// A new private temporary file whose name ends in ".yaml", removed when the
// object goes away.
class TempYamlFile {
 public:
  TempYamlFile();
  ~TempYamlFile();
  TempYamlFile(const TempYamlFile&) = delete;
  TempYamlFile& operator=(const TempYamlFile&) = delete;
  const std::string& path() const { return path_; }
  void write(const std::string& content) const;
  std::string read() const;

 private:
  std::string path_;
};

}  // namespace zelvorn::deploy
