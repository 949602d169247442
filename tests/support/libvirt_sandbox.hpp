// A real libvirt daemon for tests: libvirt_sandbox.sh starts a throw-away
// libvirtd (qemu:///system) in private mount and network namespaces, with a
// "default" dir storage pool. One daemon serves a whole test program: it is
// started on first use and torn down when the program ends (also after
// failed tests). Code under test reaches it through `sudo`: the sandbox puts
// a directory first on PATH whose `sudo` enters the namespaces and runs the
// real sudo there, so the program's own `sudo virsh …` lines keep real state.
//
// Under CTest every test case is its own process and so starts its own
// daemon. Test suites that use one must be named RealLibvirt…: CTest then
// gives them the resource lock `libvirt` (cmake/zelvorn.cmake), so that
// daemons are not started side by side under `ctest -j` on a loaded machine.
#pragma once

#include <string>
#include <vector>

#include "support/process.hpp"

namespace zelvorn::testing {

class LibvirtSandbox {
 public:
  // The program's sandbox, started on the first call; nullptr when it cannot
  // run here (`why` then says what is missing: root, a program, a failed
  // start). Puts the `sudo` wrapper first on this process's PATH and sets
  // ZELVORN_DOMAIN_TYPE=qemu.
  static LibvirtSandbox* get(std::string* why);

  const std::string& root() const { return root_; }
  // The directory holding the `sudo` wrapper (for PATH of child programs).
  std::string bin_dir() const { return root_ + "/bin"; }
  // PATH with the wrapper directory first.
  std::string path_env() const;
  // Runs `virsh -q <args>` inside the sandbox.
  Result virsh(const std::vector<std::string>& args, int timeout_seconds = 60) const;
  // Runs any program inside the sandbox.
  Result run(const std::vector<std::string>& argv, int timeout_seconds = 60) const;

  void down();

 private:
  explicit LibvirtSandbox(std::string root) : root_(std::move(root)) {}
  std::string root_;
  bool up_ = false;
};

}  // namespace zelvorn::testing

// Skips the current test with a clear message when no sandbox can run here.
#define ZELVORN_LIBVIRT_SANDBOX_OR_SKIP(var)                                  \
  std::string var##_why;                                                      \
  auto* var = ::zelvorn::testing::LibvirtSandbox::get(&var##_why);            \
  if (!var) GTEST_SKIP() << "libvirt sandbox unavailable: " << var##_why
