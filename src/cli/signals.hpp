// The one interrupt model of the program. SIGINT, SIGTERM and SIGHUP, sent
// to the process alone or to its process group, all end a run the same way:
// the handlers installed at start only note the signal and pass SIGTERM on
// to the process groups of the programs this process runs (each runs in its
// own group, see runner.hpp). Whatever is waiting notices the note (a
// polling loop, the runner when its program has ended, an HTTP transfer on
// its next progress tick) and throws Abort; the stack unwinds through the
// undo lists and temporary directories, and the top-level handler prints
// "Aborted!" and exits with stop_exit_status().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>

namespace zelvorn::cli {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP (once; later calls do
// nothing). A signal interrupts blocking system calls (no SA_RESTART).
void install_stop_handlers();

// The first stop signal that arrived, 0 before any.
int stop_signal();
inline bool stop_requested() { return stop_signal() != 0; }
// Throws Abort when a stop signal arrived.
void check_stop();

// The exit status of a run ended by `signal`: 1 for SIGINT (the abort of an
// interrupted command), 128 + the signal otherwise (143 for SIGTERM, 129 for
// SIGHUP), 1 when no signal arrived (an abort at a prompt).
int stop_exit_status(int signal);

// How long a program that was asked to stop (SIGTERM to its process group)
// is given before its group is killed with SIGKILL.
constexpr std::chrono::milliseconds STOP_GRACE{3000};

// The process groups that a stop signal is passed on to. A group is added
// right after its leader was started; when a stop signal is already noted,
// the group is asked to stop at once.
void add_child_group(pid_t group);
void remove_child_group(pid_t group);

// Forgets a noted signal. Only for tests that raise one in their own process.
void clear_stop_for_testing();

// A view of the stop note for polling loops (the handlers are process-wide;
// a guard only makes sure they are installed).
class StopSignals {
 public:
  StopSignals() { install_stop_handlers(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool stopped() const { return stop_requested(); }
  // The signal that arrived first; 0 before any.
  int signal() const { return stop_signal(); }
  // Throws Abort when a signal arrived.
  void check() const { check_stop(); }
  // Sleeps for `duration` in short naps, returning early on a signal.
  void sleep(std::chrono::steady_clock::duration duration) const;
};

// A stop signal ended a run after it had cleaned up after itself and has
// more to say than "Aborted!": reported as a red "Error: <message>", then
// "Aborted!", with stop_exit_status() of the signal.
class Interrupted : public std::runtime_error {
 public:
  Interrupted(int signal, const std::string& message) : std::runtime_error(message), signal_(signal) {}
  int signal() const { return signal_; }
  int status() const { return stop_exit_status(signal_); }

 private:
  int signal_;
};

}  // namespace zelvorn::cli
