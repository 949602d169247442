// The zelvorn-sandbox program: start, announce, serve, stop on a signal.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Owns the child process and the read end of its standard output. The destructor kills and reaps a
// child that is still running, so a failed assertion leaves no process behind. A pid of -1 means
// there is none, and the check matters because kill with -1 would signal every process it may
// reach.
struct Running {
  pid_t pid = -1;
  FILE* out = nullptr;
  ~Running() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out) std::fclose(out);
  }
  // Blocks until the child writes a line or closes its output. The end of the stream gives an
  // empty string.
  std::string line() {
    char buffer[512];
    if (!std::fgets(buffer, sizeof buffer, out)) return "";
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Clearing pid keeps the destructor from signalling a process that is already reaped. A child
  // killed by the signal itself gives -1, so 0 shows that the program caught it and exited
  // normally.
  int stop(int signal) {
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

void start(Running& running, std::vector<std::string> args) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  running.pid = ::fork();
  ASSERT_GE(running.pid, 0);
  if (running.pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    args.insert(args.begin(), ZELVORN_SANDBOX_EXE);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so they are collected after the insert, which
    // moves the strings.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  running.out = ::fdopen(fds[0], "r");
}

}  // namespace

TEST(SandboxExecutable, AnnouncesPortAndGeneratedPasswordThenServes) {
  Running sandbox;
  start(sandbox, {"--host", "127.0.0.1", "--port", "0", "--seed-users", "5", "--access-ttl", "60"});
  std::string port_line = sandbox.line();
  ASSERT_EQ(port_line.rfind("port ", 0), 0u) << port_line;
  std::string password_line = sandbox.line();
  ASSERT_EQ(password_line.rfind("admin password ", 0), 0u) << password_line;
  // "admin password " is 15 characters long and "port " is 5, which gives the two offsets.
  std::string password = password_line.substr(15);
  int port = std::stoi(port_line.substr(5));

  httplib::Client cli("127.0.0.1", port);
  auto token = cli.Post("/v1/iam/clients/default/actions/get_token/invoke",
                        httplib::Params{{"grant_type", "password"}, {"username", "admin"}, {"password", password}});
  ASSERT_TRUE(token);
  ASSERT_EQ(token->status, 200) << token->body;
  auto pair = nlohmann::json::parse(token->body);
  EXPECT_EQ(pair["expires_in"], 60);
  auto users = cli.Get("/v1/iam/users/", {{"Authorization", "Bearer " + pair["access_token"].get<std::string>()}});
  ASSERT_TRUE(users);
  // Five seeded users plus the admin.
  EXPECT_EQ(nlohmann::json::parse(users->body).size(), 6u);

  EXPECT_EQ(sandbox.stop(SIGTERM), 0);
}

TEST(SandboxExecutable, StopsOnASignalRightAfterStarting) {
  // Repeated because the signal follows the first output line directly, when a handler installed
  // too late would show up only now and then.
  for (int i = 0; i < 20; ++i) {
    Running sandbox;
    start(sandbox, {"--port", "0", "--admin-password", "pw"});
    ASSERT_EQ(sandbox.line().rfind("port ", 0), 0u);
    EXPECT_EQ(sandbox.stop(SIGTERM), 0);
  }
}

TEST(SandboxExecutable, GivenPasswordIsNotPrinted) {
  Running sandbox;
  start(sandbox, {"--port", "0", "--admin-user", "root", "--admin-password", "given-pw"});
  std::string port_line = sandbox.line();
  ASSERT_EQ(port_line.rfind("port ", 0), 0u) << port_line;
  int port = std::stoi(port_line.substr(5));
  httplib::Client cli("127.0.0.1", port);
  auto token = cli.Post("/v1/iam/clients/default/actions/get_token/invoke",
                        httplib::Params{{"grant_type", "password"}, {"username", "root"}, {"password", "given-pw"}});
  ASSERT_TRUE(token);
  EXPECT_EQ(token->status, 200);
  EXPECT_EQ(sandbox.stop(SIGINT), 0);
  EXPECT_EQ(sandbox.line(), "");  // nothing more was printed
}
