// Converts "<dir>/<name>.raw" to one image format exactly as the build does:
//   bench_build_convert <dir> <name> <gz|zst|qcow2>
#include <cstdio>
#include <exception>

#include "build/pipeline.hpp"
#include "cli/console.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DIR NAME FORMAT\n", argv[0]);
    return 2;
  }
  try {
    zelvorn::cli::DummyLogger quiet;
    zelvorn::build::convert_image(argv[1], argv[2], argv[3], quiet);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
