// Interrupts during a polling loop end it as an abort, not the process.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "cli/errors.hpp"
#include "cli/signals.hpp"

using namespace std::chrono_literals;

TEST(StopSignals, InterruptEndsTheWaitAsAnAbort) {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  {
    zelvorn::cli::StopSignals signals;
    EXPECT_FALSE(signals.stopped());
    EXPECT_NO_THROW(signals.check());
    std::raise(SIGINT);  // would end the process without the guard
    auto started = std::chrono::steady_clock::now();
    signals.sleep(5s);  // returns at once
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(signals.stopped());
    EXPECT_THROW(signals.check(), zelvorn::Abort);
  }
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);  // the previous handler is back
  zelvorn::cli::StopSignals again;
  EXPECT_FALSE(again.stopped());  // a new guard starts afresh
}
