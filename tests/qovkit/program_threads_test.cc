// The program on the sample title's threads: workers made by the thread exports count under a
// kernel spin lock, keep TLS values and take an APC, and the main thread reports what it saw; then
// a worker's fibers switch 1,000 times, keeping their registers and stacks.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "program_run.h"

namespace qov::testing {
namespace {

TEST(ProgramThreadsTest, SampleThreadsReportTheirResults) {
  ProgramOptions options;
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0) << run.Output();
  // The exact count of both workers' 100,000 rounds, each worker's own TLS value, the APC's
  // context plus its arguments, the processor read from worker 2's thread block, the
  // synchronisation threads' checks (events, semaphore, mutant, waits, timer, lock, list; a thread
  // that ended waited on and closed through its handle, and an event made after it still usable),
  // and the fibers' switch count with no mark lost.
  EXPECT_TRUE(OutputHasInOrder(
      run.Output(), {"OutputDebugStringA: sample: counter 00030D40\n",
                     "OutputDebugStringA: sample: tls1 is 715A0001\n",
                     "OutputDebugStringA: sample: tls2 is 715A0002\n",
                     "OutputDebugStringA: sample: apc ran A0000C01\n",
                     "OutputDebugStringA: sample: cpu2 is 00000002\n",
                     "OutputDebugStringA: sample: join is 00000000\n",
                     "OutputDebugStringA: sample: sync is 00000000\n",
                     "OutputDebugStringA: sample: fibers: 000003E8\n",
                     "OutputDebugStringA: sample: checks 00000000\n", "Execution complete"}));
}

}  // namespace
}  // namespace qov::testing
