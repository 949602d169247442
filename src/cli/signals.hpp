// Interrupts during a polling loop: Ctrl-C (SIGINT) and SIGTERM end the loop
// as an abort instead of killing the process mid-line.
#pragma once

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>

namespace zelvorn::cli {

// Takes SIGINT and SIGTERM for its lifetime: they set a flag that the loop
// polls, so the run ends through Abort ("Aborted!", status 1) with the
// terminal restored. The previous handlers come back on destruction. One
// may be nested in another (taken before a spinner shows, so that no Ctrl-C
// falls between the two): the inner one keeps what the outer one caught.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool stopped() const;
  // The signal that arrived last (SIGINT or SIGTERM); 0 before any.
  int signal() const;
  // Throws Abort when a signal arrived.
  void check() const;
  // Sleeps for `duration` in short naps, returning early on a signal.
  void sleep(std::chrono::steady_clock::duration duration) const;

 private:
  struct sigaction saved_int_ {};
  struct sigaction saved_term_ {};
};

// SIGINT or SIGTERM stopped a run after it had cleaned up after itself:
// reported as a red "Error: <message>", the status 128 + the signal.
class Interrupted : public std::runtime_error {
 public:
  Interrupted(int signal, const std::string& message) : std::runtime_error(message), signal_(signal) {}
  int status() const { return 128 + signal_; }

 private:
  int signal_;
};

}  // namespace zelvorn::cli
