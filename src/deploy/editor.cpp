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

extern char** environ;

namespace zelvorn::deploy {

int run_attached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) throw FileNotFound(argv[0] + ": " + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw ZelvornException(argv[0] + ": " + std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

TempYamlFile::TempYamlFile() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelvorn-XXXXXX.yaml").string();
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
