// Helpers of the build and repository tests: temporary directories, files
// and real git repositories.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zelvorn::buildtest {

namespace fs = std::filesystem;

// Owns one new directory under the system's temporary directory and removes it with its contents
// when the object goes out of scope. Copying is deleted because two owners of the same path would
// each remove the tree, the first one under the other's feet.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the six X's in place, so it needs a writable string; afterwards `pattern`
    // holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "zelvorn-build-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // Joins by the rules of fs::path, so an absolute `rel` would replace the scratch path instead of
  // being appended to it.
  std::string operator/(const std::string& rel) const { return (fs::path(path_) / rel).string(); }

 private:
  std::string path_;
};

// Creates the parent directories first and replaces the content of an existing file. Binary mode
// writes the bytes unchanged.
inline void write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Wraps text in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line; returns its standard output, throws on failure.
inline std::string sh(const std::string& command) {
  // Error output is merged into the captured text so that the exception below can show it. In a
  // line such as `cd d && git x` the redirection belongs to the last command.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  // pclose gives the wait status, not the bare exit code; it is nonzero for a failing exit as well
  // as for death by a signal.
  int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A git repository in a scratch directory, with a fixed identity and
// commit dates chosen by the test.
class GitProject {
 public:
  // Identity and signing are set in the repository itself, so commits and tags need no global git
  // settings and ask for no signing key.
  explicit GitProject(const std::string& branch = "main") {
    git("init -q -b " + branch);
    git("config user.email dev@example.com");
    git("config user.name Dev");
    git("config commit.gpgsign false");
    git("config tag.gpgsign false");
  }
  const std::string& path() const { return dir_.path(); }
  std::string git(const std::string& args, const std::string& env = "") const {
    // GIT_DIR and GIT_WORK_TREE are dropped because they would point git at another repository,
    // for example when the tests run from a hook. `env` and `args` go into the line unquoted, so
    // callers quote their own values.
    return sh("cd " + shell_quote(dir_.path()) + " && env -u GIT_DIR -u GIT_WORK_TREE " + env +
              " git " + args);
  }
  // An empty commit at `date` (ISO 8601 with an offset); returns its hash.
  std::string commit(const std::string& message, const std::string& date = "2025-03-01T09:30:00+00:00") const {
    // The hash covers both dates, so both are fixed.
    std::string env = "GIT_COMMITTER_DATE=" + shell_quote(date) + " GIT_AUTHOR_DATE=" + shell_quote(date);
    // Changes staged before the call are committed too; --allow-empty only permits a commit
    // without them.
    git("commit -q --allow-empty -m " + shell_quote(message), env);
    return git("rev-parse HEAD");
  }
  void tag(const std::string& name, bool annotated = false) const {
    // The message is given with -m so that an annotated tag does not open an editor.
    git(annotated ? "tag -a -m release " + shell_quote(name) : "tag " + shell_quote(name));
  }

 private:
  ScratchDir dir_;
};

}  // namespace zelvorn::buildtest
