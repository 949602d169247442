/*
 * Finds the user's and the program's directories, asking the environment first, then the system,
 * then values fixed at build time. config_dir() and expand_user() build on home_dir(), and
 * data_dir() builds on executable_dir(). Nothing is cached, so a changed variable counts at the
 * next call.
 */
#include "cli/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#ifndef ZELVORN_SOURCE_DATA_DIR
#define ZELVORN_SOURCE_DATA_DIR ""
#endif
#ifndef ZELVORN_INSTALL_DATA_DIR
#define ZELVORN_INSTALL_DATA_DIR ""
#endif

namespace fs = std::filesystem;

namespace zelvorn::cli {

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string config_dir() { return home_dir() + "/.zelvorn"; }

std::string expand_user(const std::string& path) {
  if (path == "~") return home_dir();
  // With the home "/home/u", "~/a" becomes "/home/u/a", since substr(1) keeps the slash. A form
  // like "~name/a" is returned unchanged.
  if (path.rfind("~/", 0) == 0) return home_dir() + path.substr(1);
  return path;
}

std::string executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

std::string data_dir() {
  if (const char* env = std::getenv("ZELVORN_DATA_DIR"); env && *env) return env;
  std::error_code ec;
  // Installed layout: <prefix>/bin/zelvorn and <prefix>/share/zelvorn.
  auto installed = fs::path(executable_dir()) / ".." / "share" / "zelvorn";
  // Canonicalising removes the "bin/.." step, so "/usr/bin/../share/zelvorn" becomes
  // "/usr/share/zelvorn".
  if (fs::is_directory(installed, ec)) return fs::weakly_canonical(installed, ec).string();
  if (*ZELVORN_INSTALL_DATA_DIR && fs::is_directory(ZELVORN_INSTALL_DATA_DIR, ec)) return ZELVORN_INSTALL_DATA_DIR;
  return ZELVORN_SOURCE_DATA_DIR;
}

}  // namespace zelvorn::cli
