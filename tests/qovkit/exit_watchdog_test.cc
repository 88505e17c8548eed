// The exit watchdog against a normal exit already under way: the process's own exit (its exit
// handlers and static destructors, the loggers' among them) is left to finish with its own code.

#include "qovkit/exit_watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qov {
namespace {

// A static whose destructor takes longer than the watchdog's delay.
struct SlowTeardown {
  ~SlowTeardown() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }
};

TEST(ExitWatchdogTest, ANormalExitUnderWayEndsWithItsOwnCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Made before the watchdog starts, so destroyed after its exit mark.
        static SlowTeardown slow;
        if (!StartExitWatchdog(1))
          _exit(9);
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace qov
