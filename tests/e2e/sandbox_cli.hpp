// End-to-end runs of the built executable against an in-process sandbox
// realm: a fixture that logs in as the admin user, helpers to read what the
// sandbox received, and an interactive session on a pseudo-terminal for
// commands that draw live or ask questions.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/sandbox.hpp"
#include "support/process.hpp"

namespace zelvorn::e2e {

using json = nlohmann::ordered_json;
inline constexpr const char* ADMIN_PASSWORD = "Adm1n-e2e-pa55";
inline constexpr const char* TOKEN_PATH = "/v1/iam/clients/default/actions/get_token/invoke";
// The project the resource tests work in.
inline constexpr const char* PROJECT = "11111111-2222-4333-8444-555555555555";

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::string url_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "a=1&b=2" as decoded pairs, in order.
inline std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos < query.size()) {
    auto amp = query.find('&', pos);
    auto part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = part.find('=');
    out.emplace_back(url_decode(part.substr(0, eq)), eq == std::string::npos ? "" : url_decode(part.substr(eq + 1)));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// A running `zelvorn` on a pseudo-terminal (100 x 40) that a test talks to.
class Session {
 public:
  Session(std::vector<std::string> args, const std::string& home,
          const std::map<std::string, std::string>& extra_env = {}) {
    args.insert(args.begin(), ZELVORN_EXE);
    std::vector<std::string> env{"HOME=" + home, "ZELVORN_RELEASE_FEED_URL=http://127.0.0.1:9/releases",
                                 "TERM=xterm"};
    for (const auto& [name, value] : extra_env) env.push_back(name + "=" + value);
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    struct winsize ws {};
    ws.ws_col = 100;
    ws.ws_row = 40;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      for (int fd = 3; fd < 256; ++fd) close(fd);
      signal(SIGINT, SIG_DFL);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Session() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads until the output from `from` on holds `text`; false on time-out or end.
  pid_t pid() const { return pid_; }

  bool expect(const std::string& text, double seconds = 10, std::size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (out_.find(text, from) == std::string::npos) {
      if (eof_ || std::chrono::steady_clock::now() > deadline) return false;
      read_some(50);
    }
    return true;
  }
  // Reads whatever arrives during `seconds`.
  void drain(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline && !eof_) read_some(20);
  }
  void send(const std::string& text) {
    if (::write(master_, text.data(), text.size()) < 0) throw std::runtime_error("write to the terminal failed");
  }
  // Exit status once the program has ended (reading its last output), or -1.
  int wait(double seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!eof_ && std::chrono::steady_clock::now() < deadline) read_some(50);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }
  const std::string& output() const { return out_; }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool eof_ = false;
  std::string out_;
};

class SandboxCli : public ::testing::Test {
 protected:
  SandboxCli() : server(sandbox::Options{.admin_password = ADMIN_PASSWORD}) {}
  void SetUp() override { server.start(); }
  void TearDown() override { server.stop(); }

  std::vector<std::string> with_login(std::vector<std::string> args) const {
    std::vector<std::string> all{"-e", server.url(), "-u", "admin", "-p", ADMIN_PASSWORD};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // Runs zelvorn logged in as the admin user.
  testing::Result zelvorn(std::vector<std::string> args, testing::RunOptions options = {}) const {
    return cli.run(with_login(std::move(args)), std::move(options));
  }
  std::unique_ptr<Session> session(std::vector<std::string> args) const {
    return std::make_unique<Session>(with_login(std::move(args)), cli.home(), cli.env);
  }

  // The calls the sandbox received, token grants left out.
  std::vector<sandbox::RecordedRequest> calls(const std::string& method = "") const {
    std::vector<sandbox::RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (r.path == TOKEN_PATH || (!method.empty() && r.method != method)) continue;
      out.push_back(r);
    }
    return out;
  }
  json last_body(const std::string& method = "POST") const {
    auto sent = calls(method);
    if (sent.empty()) return nullptr;
    return json::parse(sent.back().body);
  }
  std::string user_uuid(const std::string& username) const {
    for (auto& user : server.list("/v1/iam/users/")) {
      if (user.value("username", "") == username) return user["uuid"];
    }
    return "";
  }

  sandbox::Server server;
  testing::Cli cli;
};

}  // namespace zelvorn::e2e

// A run that must succeed, with its output shown when it does not.
#define ASSERT_OK(r) ASSERT_EQ((r).status, 0) << (r).out << (r).err
