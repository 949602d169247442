// The stop note: SIGINT, SIGTERM and SIGHUP end a run as an abort, never
// the process by the default action.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "cli/errors.hpp"
#include "cli/signals.hpp"

using namespace std::chrono_literals;
namespace cli = zelvorn::cli;

TEST(StopSignals, EachStopSignalEndsTheWaitAsAnAbortWithItsStatus) {
  struct Case {
    int signal;
    int status;
  };
  for (const auto& c : {Case{SIGINT, 1}, Case{SIGTERM, 143}, Case{SIGHUP, 129}}) {
    SCOPED_TRACE(c.signal);
    cli::StopSignals signals;
    EXPECT_FALSE(signals.stopped());
    EXPECT_NO_THROW(signals.check());
    std::raise(c.signal);  // would end the process without the handlers
    auto started = std::chrono::steady_clock::now();
    signals.sleep(5s);  // returns at once
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(signals.stopped());
    EXPECT_EQ(signals.signal(), c.signal);
    EXPECT_THROW(signals.check(), zelvorn::Abort);
    // A second signal does not replace the first.
    std::raise(c.signal == SIGINT ? SIGTERM : SIGINT);
    EXPECT_EQ(cli::stop_signal(), c.signal);
    EXPECT_EQ(cli::stop_exit_status(cli::stop_signal()), c.status);
    EXPECT_EQ(cli::Interrupted(c.signal, "x").status(), c.status);
    cli::clear_stop_for_testing();
  }
  EXPECT_EQ(cli::stop_exit_status(0), 1);  // an abort at a prompt
}
