// SIGINT, SIGTERM and SIGHUP, to the process alone or to its process group,
// end every command the same way: the programs it runs are stopped and
// waited for, its temporary files are removed, "Aborted!" is printed and the
// status is 1 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "build/build_support.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

using namespace zelvorn::testing;
using zelvorn::buildtest::GitProject;
using zelvorn::buildtest::ScratchDir;
namespace fs = std::filesystem;

namespace {

struct Signal {
  const char* name;
  int number;
  int status;
};
const Signal SIGNALS[] = {{"SIGINT", SIGINT, 1}, {"SIGTERM", SIGTERM, 143}, {"SIGHUP", SIGHUP, 129}};

// The process ids in `path` once it exists (written whole by a rename).
std::vector<pid_t> wait_for_pids(const std::string& path, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::vector<pid_t> pids;
    pid_t pid = 0;
    while (in >> pid) pids.push_back(pid);
    if (!pids.empty()) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// Runs zelvorn; once `ready` holds, sends the signal to it (or to its
// process group) from another thread.
Result run_and_signal(const Cli& cli, const std::vector<std::string>& args, RunOptions options, const Signal& sig,
                      bool group, const std::function<bool()>& ready, const std::string& scratch) {
  options.pid_file = scratch + "/zelvorn.pid";
  options.own_group = true;
  std::atomic<bool> sent{false};
  std::thread signaller([&] {
    const auto pids = wait_for_pids(options.pid_file);
    if (pids.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(group ? -pids[0] : pids[0], sig.number);
    sent = true;
  });
  Result r = cli.run(args, options);
  signaller.join();
  EXPECT_TRUE(sent);
  return r;
}

void executable(const std::string& path, const std::string& text) {
  zelvorn::buildtest::write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// A stand-in packer that writes slowly into the output directory and runs a
// child of its own; it records both process ids. With STUBBORN set both
// ignore SIGTERM (only SIGKILL ends them).
const char* SLOW_PACKER = R"SH(#!/bin/bash
[ "$1" = --version ] && { echo 1.9.2; exit 0; }
[ "$1" = build ] || exit 0
dir="${@: -1}"
out=$(sed -n 's/^  default = "\(.*\)"$/\1/p' "$dir/main.pkr.hcl" | head -1)
mkdir -p "$out"
[ -n "$STUBBORN" ] && trap '' TERM
sleep 600 &
echo "$$ $!" > "$PIDS.tmp"; mv "$PIDS.tmp" "$PIDS"
while :; do head -c 65536 /dev/zero >> "$out/slow.raw"; sleep 0.05; done
)SH";

}  // namespace

TEST(StopSignals, BuildStopsPackerAndRemovesItsFiles) {
  struct Case {
    Signal sig;
    bool group;
    bool stubborn;
  };
  std::vector<Case> cases;
  for (const auto& sig : SIGNALS)
    for (bool group : {false, true}) cases.push_back({sig, group, false});
  cases.push_back({SIGNALS[1], false, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sig.name) + (c.group ? " to the group" : " to the process") +
                 (c.stubborn ? ", packer ignoring SIGTERM" : ""));
    GitProject project;
    ScratchDir bin, tmp, scratch;
    executable(bin.path() + "/packer", SLOW_PACKER);
    zelvorn::buildtest::write_file(project.path() + "/zelvorn.yaml",
               "build:\n  elements: [{manifest: a.yaml, images: [{script: s.sh, name: disk}]}]\n");
    zelvorn::buildtest::write_file(project.path() + "/a.yaml", "name: a\nversion: '1'\n");
    executable(project.path() + "/s.sh", "#!/bin/sh\n");
    project.git("add -A");
    project.commit("project");
    project.tag("1.0.0");
    Cli cli;
    cli.write_settings("{}\n");
    const std::string pids_file = scratch.path() + "/packer.pids";
    RunOptions options;
    options.cwd = project.path();
    options.env = {{"PATH", bin.path() + ":" + std::string(std::getenv("PATH"))},
                   {"TMPDIR", tmp.path()},
                   {"PIDS", pids_file},
                   {"ZELVORN_DATA_DIR", std::string(ZELVORN_SOURCE_DIR_PATH) + "/data"}};
    if (c.stubborn) options.env["STUBBORN"] = "1";
    auto r = run_and_signal(
        cli, {"build"}, options, c.sig, c.group, [&] { return fs::exists(pids_file); }, scratch.path());
    EXPECT_EQ(r.status, c.sig.status) << r.out << r.err;
    EXPECT_NE(r.err.find("Aborted!"), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("unexpected failure"), std::string::npos) << r.out << r.err;
    // The stand-in and its own child were waited for: gone when we return.
    const auto pids = wait_for_pids(pids_file, 1);
    ASSERT_EQ(pids.size(), 2u);
    for (pid_t pid : pids) EXPECT_TRUE(process_gone_soon(pid)) << pid;
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "temporary files left";
    std::vector<std::string> images;
    if (fs::exists(project.path() + "/output"))
      for (const auto& entry : fs::recursive_directory_iterator(project.path() + "/output"))
        if (entry.path().extension() == ".raw") images.push_back(entry.path().string());
    EXPECT_TRUE(images.empty()) << images.front();
  }
}

// During one HTTP request to a server that accepts and never answers.
TEST(StopSignals, HttpRequestToASilentServerEndsAsAnAbort) {
  int port = 0;
  const int listener = listen_loopback(port);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  std::atomic<int> accepted{0};
  std::vector<int> connections;
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      connections.push_back(c);  // held open, never answered
      ++accepted;
    }
  });
  for (const auto& sig : SIGNALS) {
    SCOPED_TRACE(sig.name);
    ScratchDir scratch;
    Cli cli;
    cli.write_settings("{}\n");
    const int before = accepted;
    auto r = run_and_signal(
        cli, {"-e", endpoint, "-u", "admin", "-p", "secret", "iam", "users", "list"}, {}, sig, false,
        [&] { return accepted > before; }, scratch.path());
    EXPECT_EQ(r.status, sig.status) << r.out << r.err;
    EXPECT_NE(r.err.find("Aborted!"), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("timed out"), std::string::npos) << r.out << r.err;
  }
  stop = true;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  acceptor.join();
  for (int c : connections) ::close(c);
}
