/*
 * Runs a shell script with "up", "run" and "down" to manage one libvirtd per process, passing its
 * directory in LVSB_ROOT. get() checks the requirements, writes a sudo wrapper, starts the daemon
 * and then changes this process's PATH. The file-level pointer links get() to the GoogleTest
 * environment that tears the daemon down at the end; it stays null after a failed start.
 */
#include "support/libvirt_sandbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace zelvorn::testing {

namespace {

std::string script() { return std::string(ZELVORN_SOURCE_DIR_PATH) + "/tests/support/libvirt_sandbox.sh"; }

// A name with a slash is checked as it stands; others are looked up in PATH plus the sbin
// directories, which an ordinary PATH may lack.
bool on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  p += ":/usr/sbin:/sbin";
  std::size_t pos = 0;
  while (pos <= p.size()) {
    auto end = p.find(':', pos);
    // The last entry has no colon after it. For "/a:/b" the entries end at 2 and 5, then pos
    // becomes 6, past the size of 5, and the loop stops.
    if (end == std::string::npos) end = p.size();
    const std::string candidate = p.substr(pos, end - pos) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    pos = end + 1;
  }
  return false;
}

LibvirtSandbox* instance = nullptr;

// Tears the daemon down when the test program ends.
class Teardown : public ::testing::Environment {
 public:
  void TearDown() override {
    if (instance) instance->down();
  }
};

}  // namespace

std::string LibvirtSandbox::path_env() const {
  const char* path = std::getenv("PATH");
  return path ? std::string(path) : bin_dir() + ":/usr/sbin:/usr/bin:/sbin:/bin";
}

Result LibvirtSandbox::run(const std::vector<std::string>& argv, int timeout_seconds) const {
  std::vector<std::string> full{script(), "run"};
  full.insert(full.end(), argv.begin(), argv.end());
  RunOptions options;
  options.env = {{"LVSB_ROOT", root_}, {"PATH", path_env()}};
  options.timeout_seconds = timeout_seconds;
  return run_program(full, options);
}

Result LibvirtSandbox::virsh(const std::vector<std::string>& args, int timeout_seconds) const {
  std::vector<std::string> argv{"virsh", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, timeout_seconds);
}

void LibvirtSandbox::down() {
  if (!up_) return;
  // Cleared first, so a repeated call, such as an explicit down() followed by the teardown, does
  // nothing.
  up_ = false;
  RunOptions options;
  // A fixed PATH without bin_dir() keeps the script from picking up the sudo wrapper, which needs
  // the namespaces to exist.
  options.env = {{"LVSB_ROOT", root_}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  options.timeout_seconds = 60;
  run_program({script(), "down"}, options);
  // The error_code form keeps a failed removal from throwing during teardown.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

LibvirtSandbox* LibvirtSandbox::get(std::string* why) {
  static std::once_flag once;
  static std::string reason;
  // Runs once even after a failure; the static reason then answers later callers without another
  // attempt.
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      reason = "needs root (namespaces and bind mounts)";
      return;
    }
    for (const char* program : {"unshare", "nsenter", "/usr/sbin/libvirtd", "virsh", "qemu-system-x86_64",
                                "qemu-img", "dnsmasq", "sudo", "/usr/share/OVMF/OVMF_CODE_4M.fd"}) {
      if (!on_path(program)) {
        reason = std::string("missing ") + program + " (install the packages of scripts/install-deps.sh)";
        return;
      }
    }
    char tmpl[] = "/tmp/zelvorn-libvirt-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      reason = "cannot create a temporary directory";
      return;
    }
    auto* box = new LibvirtSandbox(tmpl);
    // The sudo wrapper: the real sudo, run inside the sandbox's namespaces.
    std::filesystem::create_directories(box->bin_dir());
    const std::string wrapper = box->bin_dir() + "/sudo";
    {
      std::ofstream out(wrapper);
      // The holder's pid is read at each call, and its mount and network namespaces are entered.
      // The absolute /usr/bin/sudo keeps the wrapper from calling itself, and --wd keeps the
      // caller's directory.
      out << "#!/bin/sh\nexec nsenter -m -n -t \"$(cat '" << box->root_ << "/holder.pid')\" --wd=\"$PWD\" "
          << "/usr/bin/sudo \"$@\"\n";
    }
    ::chmod(wrapper.c_str(), 0755);
    RunOptions options;
    options.env = {{"LVSB_ROOT", box->root_}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    options.timeout_seconds = 60;
    // Set before the start is tried, because down() returns early without it and a half-started
    // daemon would keep its directory.
    box->up_ = true;
    ::testing::AddGlobalTestEnvironment(new Teardown);
    instance = box;
    const Result up = run_program({script(), "up"}, options);
    if (up.status != 0 || up.out.find("qemu:///system") == std::string::npos) {
      reason = "libvirtd did not start: " + up.err + up.out;
      box->down();
      instance = nullptr;
      return;
    }
    const char* path = std::getenv("PATH");
    // Changed only after a successful start, so a failed one leaves the environment of the other
    // tests alone.
    const std::string new_path = box->bin_dir() + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    ::setenv("PATH", new_path.c_str(), 1);
    ::setenv("ZELVORN_DOMAIN_TYPE", "qemu", 1);
  });
  if (!instance && why) *why = reason;
  return instance;
}

}  // namespace zelvorn::testing
