// render-template TEMPLATE [CONTEXT.json] [options]
//
// Prints the rendering of TEMPLATE with the JSON object in CONTEXT.json (an
// empty context when omitted). Templates named by include, import and
// extends are read from the template's directory (or --search DIR).
//
//   --trim-blocks, --lstrip-blocks, --keep-trailing-newline   engine options
//   --search DIR     directory for included templates
//   --bench N        render N times and print the median render time
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "jinja/engine.hpp"

namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

int usage() {
  std::cerr << "usage: render-template TEMPLATE [CONTEXT.json] [--trim-blocks] [--lstrip-blocks]\n"
               "                       [--keep-trailing-newline] [--search DIR] [--bench N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using zelvorn::jinja::Environment;
  using zelvorn::jinja::Json;

  std::vector<std::string> positional;
  Environment env;
  std::string search;
  long bench = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--trim-blocks") {
      env.trim_blocks = true;
    } else if (a == "--lstrip-blocks") {
      env.lstrip_blocks = true;
    } else if (a == "--keep-trailing-newline") {
      env.keep_trailing_newline = true;
    } else if (a == "--search" && i + 1 < argc) {
      search = argv[++i];
    } else if (a == "--bench" && i + 1 < argc) {
      bench = std::strtol(argv[++i], nullptr, 10);
      if (bench <= 0) return usage();
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage();
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty() || positional.size() > 2) return usage();

  std::string source;
  if (!read_file(positional[0], source)) {
    std::cerr << "Error: cannot read " << positional[0] << "\n";
    return 1;
  }
  Json context = Json::object();
  if (positional.size() == 2) {
    std::string text;
    if (!read_file(positional[1], text)) {
      std::cerr << "Error: cannot read " << positional[1] << "\n";
      return 1;
    }
    try {
      context = Json::parse(text);
    } catch (const std::exception& e) {
      std::cerr << "Error: " << positional[1] << ": " << e.what() << "\n";
      return 1;
    }
  }
  fs::path base = search.empty() ? fs::path(positional[0]).parent_path() : fs::path(search);
  env.loader = [base](const std::string& name) -> std::optional<std::string> {
    // Names are relative paths below the search directory, as with a file loader.
    fs::path rel(name);
    if (rel.is_absolute()) return std::nullopt;
    for (auto& part : rel)
      if (part == "..") return std::nullopt;
    std::string text;
    if (!read_file((base / rel).string(), text)) return std::nullopt;
    return text;
  };

  try {
    auto tmpl = env.parse(source, fs::path(positional[0]).filename().string());
    if (bench > 0) {
      std::vector<double> times;
      size_t size = 0;
      for (long i = 0; i < bench; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        std::string out = tmpl.render(context);
        auto t1 = std::chrono::steady_clock::now();
        size = out.size();
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      std::sort(times.begin(), times.end());
      std::printf("render_median_ms %.3f\noutput_bytes %zu\n", times[times.size() / 2], size);
      return 0;
    }
    std::string out = tmpl.render(context);
    std::fwrite(out.data(), 1, out.size(), stdout);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
