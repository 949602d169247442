/*
 * Turns SIGINT and SIGTERM into a process-wide flag: the handler only stores the signal number,
 * and the guard's methods look at it later in the normal flow.
 */
#include "cli/signals.hpp"

#include <algorithm>
#include <thread>

#include "cli/errors.hpp"

namespace zelvorn::cli {

namespace {

volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_stop_signal(int sig) { g_stop = sig; }
int g_depth = 0;  // StopSignals alive, outermost first

}  // namespace

StopSignals::StopSignals() {
  // A guard inside another keeps a signal the outer one has already taken.
  if (g_depth++ == 0) g_stop = 0;
  // The flags stay zero, without SA_RESTART, so a blocking read can end with EINTR when a signal
  // arrives.
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &saved_int_);
  sigaction(SIGTERM, &sa, &saved_term_);
}

StopSignals::~StopSignals() {
  --g_depth;
  sigaction(SIGINT, &saved_int_, nullptr);
  sigaction(SIGTERM, &saved_term_, nullptr);
}

bool StopSignals::stopped() const { return g_stop != 0; }

int StopSignals::signal() const { return g_stop; }

void StopSignals::check() const {
  if (stopped()) throw Abort();
}

void StopSignals::sleep(std::chrono::steady_clock::duration duration) const {
  using Clock = std::chrono::steady_clock;
  const auto wake = Clock::now() + duration;
  while (Clock::now() < wake && !stopped()) {
    // Naps of at most 20 ms bound how long a signal waits to be noticed.
    std::this_thread::sleep_for(std::min<Clock::duration>(wake - Clock::now(), std::chrono::milliseconds(20)));
  }
}

}  // namespace zelvorn::cli
