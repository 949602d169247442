// render-template TEMPLATE [CONTEXT.json] [options]
//
// Prints the rendering of TEMPLATE with the JSON object in CONTEXT.json (an
// empty context when omitted). Templates named by include, import and
// extends are read from the template's directory (or --search DIR).
//
//   --trim-blocks, --lstrip-blocks, --keep-trailing-newline   engine options
//   --search DIR     directory for included templates
//   --bench N        render N times and print the median and fastest render time (CPU and wall)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "jinja/engine.hpp"
#include "jinja/json_load.hpp"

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
      context = zelvorn::jinja::load_json(text);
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
      // Render time as CPU time of this thread (robust on a busy machine) and as wall time.
      auto cpu_ms = [] {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
      };
      std::vector<double> cpu, wall;
      size_t size = 0;
      std::string out;  // reused, so that its growth is paid once
      for (long i = 0; i < bench; ++i) {
        out.clear();
        double c0 = cpu_ms();
        auto t0 = std::chrono::steady_clock::now();
        tmpl.render_to(out, context);
        auto t1 = std::chrono::steady_clock::now();
        cpu.push_back(cpu_ms() - c0);
        size = out.size();
        wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      std::sort(cpu.begin(), cpu.end());
      std::sort(wall.begin(), wall.end());
      std::printf("render_median_ms %.3f\nrender_wall_median_ms %.3f\nrender_min_ms %.3f\nrender_wall_min_ms %.3f\n"
                  "output_bytes %zu\n",
                  cpu[cpu.size() / 2], wall[wall.size() / 2], cpu.front(), wall.front(), size);
      return 0;
    }
    // Large outputs are written as they are rendered (the engine hands them
    // over in chunks of 64 KiB); a failure after that leaves the text written
    // so far and exits 1.
    tmpl.render(context, [](std::string_view chunk) { std::fwrite(chunk.data(), 1, chunk.size(), stdout); });
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
