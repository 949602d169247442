// Running a program of the build with the console as its output.
#pragma once

#include <string>
#include <vector>

namespace zelvorn::build {

// Runs `argv` (looked up on PATH) in `cwd` (the current directory when
// empty) with the process's standard output and error, and waits for it.
// Throws FileNotFound when the program cannot be started and RunException
// "Command failed: [...]" (exit status or signal) when it fails.
void run_streaming(const std::vector<std::string>& argv, const std::string& cwd = {});

}  // namespace zelvorn::build
