// A fake `packer` first on PATH: `packer build` cannot run here (it needs
// plug-ins from the network and KVM). It records its arguments and working
// directory, reads output_directory and the source instance's name from the
// generated files, and writes "<name>.raw" (plus a stray file and a hidden
// one) there. FAKE_PACKER_FAIL=<init|build> makes that step fail,
// FAKE_PACKER_ZEROS sets the zeros at the end of the image (300000 bytes),
// FAKE_PACKER_RANDOM_MB=<n> makes the image n MiB larger,
// FAKE_PACKER_SUBDIR=<name> leaves a directory of that name beside it,
// `packer --version` answers FAKE_PACKER_VERSION (1.9.2).
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "build_support.hpp"
#include "cli/console.hpp"

namespace zelvorn::buildtest {

class FakePacker {
 public:
  FakePacker() {
    write_file(bin_ / "packer", R"SH(#!/bin/bash
log="$(dirname "$0")/calls.log"
echo "$PWD|$*" >> "$log"
step="$1"
dir="${@: -1}"
if [ "$FAKE_PACKER_FAIL" = "$step" ]; then echo "fake packer: $step failed" >&2; exit 3; fi
[ "$step" = --version ] && { echo "${FAKE_PACKER_VERSION:-1.9.2}"; exit 0; }
[ "$step" = build ] || exit 0
out=$(sed -n 's/^  default = "\(.*\)"$/\1/p' "$dir/main.pkr.hcl" | head -1)
name=$(sed -n 's/^    name = "\(.*\)"$/\1/p' "$dir/main.pkr.hcl" | head -1)
mkdir -p "$out"
cp "$dir/main.pkr.hcl" "$(dirname "$0")/last-main.pkr.hcl"
cp "$dir/overrides.auto.pkrvars.hcl" "$(dirname "$0")/last-vars.hcl"
rm -f "$(dirname "$0")/last-keys"
[ -f "$dir/__dev_keys" ] && cp "$dir/__dev_keys" "$(dirname "$0")/last-keys"
# A small disk: some text, some zeros (and FAKE_PACKER_RANDOM_MB MiB of noise).
{ for i in $(seq 1 2000); do echo "block $i of $name"; done; head -c "${FAKE_PACKER_ZEROS:-300000}" /dev/zero;
  [ -n "$FAKE_PACKER_RANDOM_MB" ] && head -c "${FAKE_PACKER_RANDOM_MB}M" /dev/urandom; } > "$out/$name.raw"
echo "log of $name" > "$out/$name.log"
echo hidden > "$out/.hidden"
[ -n "$FAKE_PACKER_SUBDIR" ] && mkdir -p "$out/$FAKE_PACKER_SUBDIR" && echo x > "$out/$FAKE_PACKER_SUBDIR/x"
exit 0
)SH");
    ::chmod((bin_ / "packer").c_str(), 0755);
  }
  // PATH with the fake first.
  std::string path_env() const {
    const char* path = std::getenv("PATH");
    return bin_.path() + ":" + (path ? path : "/usr/bin:/bin");
  }
  std::string calls() const {
    return fs::exists(bin_ / "calls.log") ? read_file(bin_ / "calls.log") : "";
  }
  std::string last_main() const { return read_file(bin_ / "last-main.pkr.hcl"); }
  std::string last_keys() const { return fs::exists(bin_ / "last-keys") ? read_file(bin_ / "last-keys") : ""; }
  const std::string& dir() const { return bin_.path(); }

 private:
  ScratchDir bin_;
};

// Messages of the builder, by kind.
class RecordingLogger : public zelvorn::cli::AbstractLogger {
 public:
  void error(const std::string& m) override { lines.push_back("error: " + m); }
  void warning(const std::string& m) override { lines.push_back("warning: " + m); }
  void info(const std::string& m) override { lines.push_back("info: " + m); }
  void important(const std::string& m) override { lines.push_back("important: " + m); }
  std::string text() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::vector<std::string> lines;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Whether Debian's packer (for `validate -syntax-only`) is installed; the
// fake is never on PATH while this is asked.
inline bool have_real_packer() { return std::system("packer version >/dev/null 2>&1") == 0; }

// `packer validate -syntax-only` on a copy of `dir` without plugins.pkr.hcl
// (Debian's 1.6.6 predates required_plugins); "" when valid, else the output.
inline std::string packer_syntax_errors(const std::string& dir) {
  ScratchDir copy;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name == "plugins.pkr.hcl" || !entry.is_regular_file()) continue;
    fs::copy_file(entry.path(), copy / name);
  }
  try {
    sh("cd " + shell_quote(copy.path()) + " && packer validate -syntax-only .");
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace zelvorn::buildtest
