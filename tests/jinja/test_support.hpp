// Helpers shared by the template engine tests.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include "jinja/engine.hpp"

namespace zelvorn::jinja {

// Binary mode keeps line endings as they are, which byte-for-byte comparisons need. A file that
// cannot be opened gives an empty string, not an error.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command and returns its standard output; `status` gets the exit status.
inline std::string run_command(const std::string& command, int& status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  std::array<char, 65536> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // Called only after the pipe is read to its end, so the child cannot block on a full pipe. A
  // child that a signal ended has no exit status and is reported as -1.
  int rc = pclose(p);
  status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// The options, loader and extensions oracle.py gives the reference engine.
inline void configure_corpus_env(Environment& env, const Json& options, const std::filesystem::path& lib) {
  env.trim_blocks = options.value("trim_blocks", false);
  env.lstrip_blocks = options.value("lstrip_blocks", false);
  env.keep_trailing_newline = options.value("keep_trailing_newline", false);
  // `lib` is captured by value because the loader outlives this call, and the caller passes a
  // temporary path.
  env.loader = [lib](const std::string& name) -> std::optional<std::string> {
    auto p = lib / name;
    if (!std::filesystem::is_regular_file(p)) return std::nullopt;
    return read_text(p);
  };
  // The keyword argument wins over the positional one: 'ab' gives "AB!" by default and "AB?" with
  // mark='?'.
  env.add_filter("shout", [](const Value& v, const Args& a) {
    std::string mark = a.positional.empty() ? "!" : a.positional[0].str();
    if (const Value* m = a.keyword("mark")) mark = m->str();
    std::string s = v.str();
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return Value(s + mark);
  });
  env.add_test("positive", [](const Value& v, const Args&) { return v.is_number() && v.as_float() > 0; });
  env.add_global("double", Value::function("double", [](const Args& a) {
                   const Value& x = a.positional.at(0);
                   // Integers are tested before numbers in general so they stay integers: 2 gives
                   // 4, 1.5 gives 3.0 and 'ab' gives 'abab'.
                   if (x.is_int()) return Value(x.as_int() * 2);
                   if (x.is_number()) return Value(x.as_float() * 2);
                   return Value(x.str() + x.str());
                 }));
}

}  // namespace zelvorn::jinja
