// The rate census's GPU counters: they count only while the census runs, and it runs only when
// its environment switch says exactly "1".

#include "core/rate_census.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fresh_process.h"
#include "qov/ppc/critical_region.h"

namespace qov::diagnostics::rate_census {
namespace {

TEST(RateCensusTest, GpuCountersCountOnlyWhileEnabled) {
  ResetGpuCounts();
  SetEnabled(false);
  CountVblank();
  CountInterrupt(0);
  EXPECT_EQ(SnapshotGpuCounts().vblanks, 0u);

  SetEnabled(true);
  CountVblank();
  CountInterrupt(0);
  CountInterrupt(1);
  CountInterrupt(5);  // no such source
  BeginGpuBusy();
  EndGpuBusy();
  EnterCommandProcessorPhase(0, 1000);
  ExitCommandProcessorPhase(1500);
  RecordWaitRegMem(true, 0x1000, 250, 2, 3, 6);
  SetEnabled(false);
  const GpuCounts counts = SnapshotGpuCounts();
  EXPECT_EQ(counts.vblanks, 1u);
  EXPECT_EQ(counts.interrupts[0], 1u);
  EXPECT_EQ(counts.interrupts[1], 1u);
  EXPECT_EQ(counts.gpu_batches, 1u);
  EXPECT_EQ(counts.phase_ns[0], 500u);
  EXPECT_EQ(counts.wait_reg_mem_waits, 1u);
  EXPECT_EQ(counts.wait_reg_mem_ns, 250u);
  EXPECT_EQ(counts.wait_reg_mem_passes, 3u);
}

// The switch is read once per process, so each value is tried in a fresh one: anything but "1"
// leaves the census (and lock profiling) off.
TEST(RateCensusTest, StartNeedsTheSwitch) {
  for (const char* value : {"", "0", "true", "1 "}) {
    qov::testing::ExpectInFreshProcess([&] {
      setenv("BRENMOOR_RATE_CENSUS", value, 1);
      GlobalCriticalRegion::ProfilingEnabled.store(0);
      Start(1000, 60.0);
      qov::testing::ChildChecks checks;
      checks.Check(!IsEnabled(), "not enabled");
      checks.Check(GlobalCriticalRegion::ProfilingEnabled.load() == 0, "no lock profiling");
      return checks.failures();
    });
  }
  qov::testing::ExpectInFreshProcess([&] {
    setenv("BRENMOOR_RATE_CENSUS", "1", 1);
    Start(1000, 60.0);
    qov::testing::ChildChecks checks;
    checks.Check(IsEnabled(), "enabled");
    checks.Check(SnapshotGpuCounts().vblank_interval_ticks == 1000, "interval kept");
    Stop();
    checks.Check(!IsEnabled(), "stopped");
    return checks.failures();
  });
}

}  // namespace
}  // namespace qov::diagnostics::rate_census
