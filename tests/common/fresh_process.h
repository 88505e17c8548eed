#pragma once

// Runs a check in a fresh copy of the test program, for behaviour whose state is process-wide
// and one-way (once-flags, counters, libraries that stay mapped). The body runs in a re-executed
// child; it returns an empty text when every check held, otherwise a description of what failed,
// which the parent reports.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qov::testing {

template <typename Body>
void ExpectInFreshProcess(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string failure = body();
        if (!failure.empty()) {
          std::fputs(failure.c_str(), stderr);
          std::fflush(stderr);
          _exit(1);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Collects failures in a child's body: Check(condition, "what should hold").
class ChildChecks {
 public:
  void Check(bool condition, const std::string& what) {
    if (!condition) {
      failures_ += what + "\n";
    }
  }
  const std::string& failures() const { return failures_; }

 private:
  std::string failures_;
};

}  // namespace qov::testing
