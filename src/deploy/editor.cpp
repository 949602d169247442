#include "deploy/editor.hpp"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/errors.hpp"
#include "cli/programs.hpp"
#include "cli/runner.hpp"

extern char** environ;

namespace zelvorn::deploy {

int run_attached(const std::vector<std::string>& argv) {
  const cli::ForegroundExit run = cli::run_foreground(argv, {.terminal = true});
  if (run.spawn_error == ENOENT) throw cli::program_not_found(argv[0]);
  if (run.spawn_error) throw FileNotFound(argv[0] + ": " + std::strerror(run.spawn_error));
  return run.signal ? 128 + run.signal : run.exit_code;
}

TempYamlFile::TempYamlFile() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelvorn-XXXXXX.yaml").string();
  // The 5 is the length of ".yaml", which mkstemps keeps behind the replaced X's.
  int fd = mkstemps(pattern.data(), 5);
  if (fd < 0) throw ZelvornException(std::string("Cannot create a temporary file: ") + std::strerror(errno));
  ::close(fd);
  path_ = pattern;
}

TempYamlFile::~TempYamlFile() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void TempYamlFile::write(const std::string& content) const {
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) throw ZelvornException("Cannot write " + path_);
}

std::string TempYamlFile::read() const {
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace zelvorn::deploy
