#include <gtest/gtest.h>

#include <signal.h>

#include "core/exception_handler.h"
#include "core/threading.h"

namespace qov::thread {
namespace {

// Threads of the layer run guest code, whose device-register and write-watch faults are handled
// on an alternate signal stack: each gets one when it starts.
TEST(ThreadSignalStack, CreatedThreadsHaveAnAlternateSignalStack) {
  stack_t seen{};
  auto thread = Thread::Create({}, [&] { sigaltstack(nullptr, &seen); });
  ASSERT_TRUE(thread);
  ASSERT_EQ(Wait(thread.get(), false), WaitResult::kSuccess);
  EXPECT_FALSE(seen.ss_flags & SS_DISABLE);
  EXPECT_GE(seen.ss_size, qov::ExceptionHandler::kSignalStackSize);
}

}  // namespace
}  // namespace qov::thread
