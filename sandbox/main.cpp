// zelvorn-sandbox: serves an in-memory realm API on loopback until SIGINT or
// SIGTERM. Prints "port <N>" (and "admin password <pw>" when the password was
// generated) on its first lines.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "sandbox/sandbox.hpp"

int main(int argc, char** argv) {
  zelvorn::sandbox::Options options;
  int seed_users = 0;
  CLI::App app{"In-memory realm API for tests and benchmarks", "zelvorn-sandbox"};
  app.add_option("--host", options.host, "Address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "Port to listen on (0 picks a free one)")->capture_default_str();
  app.add_option("--admin-user", options.admin_user, "Name of the admin user")->capture_default_str();
  app.add_option("--admin-password", options.admin_password, "Password of the admin user (generated when absent)");
  app.add_option("--access-ttl", options.access_ttl, "Longest access-token lifetime, seconds")->capture_default_str();
  app.add_option("--refresh-ttl", options.refresh_ttl, "Longest refresh-token lifetime, seconds")->capture_default_str();
  app.add_option("--seed-users", seed_users, "Number of users to create at start")->check(CLI::NonNegativeNumber);
  CLI11_PARSE(app, argc, argv);

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  bool generated = options.admin_password.empty();
  try {
    zelvorn::sandbox::Server server(options);
    if (seed_users > 0) server.seed_users(seed_users);
    server.start();
    std::printf("port %d\n", server.port());
    if (generated) std::printf("admin password %s\n", server.options().admin_password.c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelvorn-sandbox: %s\n", e.what());
    return 1;
  }
  return 0;
}
