#include "cli/signals.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "cli/errors.hpp"

namespace zelvorn::cli {

namespace {

std::atomic<int> g_stop{0};
constexpr int kMaxGroups = 64;
std::atomic<pid_t> g_groups[kMaxGroups];
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Async-signal-safe: atomics and kill(2) only.
extern "C" void on_stop_signal(int sig) {
  int none = 0;
  g_stop.compare_exchange_strong(none, sig);
  for (auto& slot : g_groups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGTERM);
  }
}

}  // namespace

void install_stop_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // interrupt blocking calls
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old {};
      ::sigaction(sig, nullptr, &old);
      // A signal ignored by whoever started us (nohup, a background job of
      // a shell without job control) stays ignored.
      if (old.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

int stop_signal() { return g_stop.load(); }

void check_stop() {
  if (stop_requested()) throw Abort();
}

int stop_exit_status(int signal) {
  if (signal == 0 || signal == SIGINT) return 1;
  return 128 + signal;
}

void add_child_group(pid_t group) {
  if (group <= 0) return;
  for (auto& slot : g_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, group)) break;
  }
  // A signal that came just before the group was listed still reaches it.
  if (stop_requested()) ::kill(-group, SIGTERM);
}

void remove_child_group(pid_t group) {
  for (auto& slot : g_groups) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) break;
  }
}

void clear_stop_for_testing() { g_stop.store(0); }

void StopSignals::sleep(std::chrono::steady_clock::duration duration) const {
  using Clock = std::chrono::steady_clock;
  const auto wake = Clock::now() + duration;
  while (Clock::now() < wake && !stopped()) {
    // Naps of at most 20 ms bound how long a signal waits to be noticed.
    std::this_thread::sleep_for(std::min<Clock::duration>(wake - Clock::now(), std::chrono::milliseconds(20)));
  }
}

}  // namespace zelvorn::cli
