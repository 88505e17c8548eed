// The rate census: the counting side on the process's one record (phases, spans, swap waits, the
// two bounded tables, the off state), the census clock, and the sampling thread's report, which
// runs in child processes because the switch is read once per process.

#include "core/rate_census.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <time.h>

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "core/cvar.h"
#include "core/freeze_logger.h"
#include "core/logging.h"
#include "qov/ppc/critical_region.h"

// Checks the rate census from two sides. Tests of plain counting run in the shared test process,
// where the global record outlives each test, so they compare readings taken before and after the
// calls instead of absolute totals. Tests that need empty tables, a first clock calibration or the
// environment switch run in a fresh child, which collects failures in a ChildChecks and returns
// them as text. The report tests drive the counters, wait for the sampling thread's log lines and
// match them against patterns. Polling loops that wait on that thread have a 30-second limit, so a
// missing report fails instead of hanging.
QOV_DECLARE_STRING(log_file);

namespace qov::diagnostics::rate_census {
namespace {

using qov::testing::ChildChecks;
using qov::testing::ExpectInFreshProcess;
using std::chrono::milliseconds;

// The tests' own reference clock, read straight from the system so that it does not depend on the
// census clock being checked. The seconds are widened to 64 bits before the multiplication, so 5 s
// and 7 ns give 5000000007.
uint64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000 + uint64_t(ts.tv_nsec);
}

// Counting switched on for one test without the environment switch or the sampler.
class Counting {
 public:
  // The destructor switches counting off whatever it was before, so these objects must not be
  // nested. Because it is a destructor, it also runs when a fatal assertion leaves the test early,
  // and the next test still starts with counting off.
  Counting() { testing::SetEnabled(true); }
  ~Counting() { testing::SetEnabled(false); }
};

// ---- Phase stack

struct PhaseStep {
  bool enter;
  uint32_t phase;  // for an entry
  // Nanoseconds chosen by the test and handed to the phase calls, so the expected charges are
  // exact and need no sleeping.
  uint64_t now;
};

// Runs scripted entries and exits through the phase stack and compares the growth of each phase's
// time and entry count with hand-worked figures. The rule behind every figure is that a transition
// charges the time since the previous transition to the phase that was on top until then.
TEST(RateCensusPhaseTest, StackChargesEachPhaseItsOwnTime) {
  auto enter = [](uint32_t phase, uint64_t now) { return PhaseStep{true, phase, now}; };
  auto exit = [](uint64_t now) { return PhaseStep{false, 0, now}; };
  struct Case {
    const char* what;
    std::vector<PhaseStep> steps;
    // Both arrays are indexed by phase number: wait-reg-mem is 0, draw 1, copy 2, swap 3 and
    // submit 4, as the expected values below show.
    uint64_t phase_ns[kPhaseCount];
    uint64_t entries[kPhaseCount];
  };
  std::vector<PhaseStep> nine_deep;
  // Entries fall at 1000, 1010 and so on to 1080.
  for (uint64_t i = 0; i < 9; ++i)
    nine_deep.push_back(enter(kPhaseDraw, 1000 + 10 * i));
  // Exits fall at 1090 to 1170. The entries charge 80 ns up to 1080 and the exits 80 ns from 1090
  // on, which makes the expected 160; the ninth entry is still counted although its time is not.
  for (uint64_t i = 0; i < 9; ++i)
    nine_deep.push_back(exit(1090 + 10 * i));
  const Case cases[] = {
      // 10 ns before the nested draw, 15 after it; the draw's own 15 ns.
      {"nested phase pauses the enclosing one",
       {enter(kPhaseWaitRegMem, 100), enter(kPhaseDraw, 110), exit(125), exit(140)},
       {25, 15, 0, 0, 0, 0},
       {1, 1, 0, 0, 0, 0}},
      // Each of eight levels charges 10 ns on the way in and 10 on the way out; the 10 ns at
      // the ninth level (1080 to 1090) go to no phase.
      {"nine nested entries", nine_deep, {0, 160, 0, 0, 0, 0}, {0, 9, 0, 0, 0, 0}},
      // Phase 7 takes a slot: the copy's time stops while it is open.
      {"phase above 5",
       {enter(kPhaseCopy, 0), enter(7, 10), exit(20), exit(30)},
       {0, 0, 20, 0, 0, 0},
       {0, 0, 1, 0, 0, 0}},
      {"time that runs backwards charges nothing",
       {enter(kPhaseSwap, 500), enter(kPhaseSubmit, 400), exit(300), exit(200)},
       {0, 0, 0, 0, 0, 0},
       {0, 0, 0, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A phase left open by an earlier case would receive this case's first interval, so the test
    // stops here instead of reporting misleading differences.
    ASSERT_EQ(g_census.ReadSpans().phase_depth, 0u);
    const CounterReadings before = g_census.ReadCounters();
    for (const PhaseStep& step : c.steps) {
      // No Counting object exists in this test: phase time is charged without counting having been
      // switched on.
      if (step.enter)
        EnterCommandProcessorPhase(step.phase, step.now);
      else
        ExitCommandProcessorPhase(step.now);
    }
    const CounterReadings after = g_census.ReadCounters();
    EXPECT_EQ(g_census.ReadSpans().phase_depth, 0u);
    for (uint32_t p = 0; p < kPhaseCount; ++p) {
      EXPECT_EQ(after.phase_ns[p] - before.phase_ns[p], c.phase_ns[p]) << "phase " << p;
      EXPECT_EQ(after.phase_entries[p] - before.phase_entries[p], c.entries[p]) << "phase " << p;
    }
  }
  // Leaving at depth 0 changes nothing, not even the last transition time.
  const uint64_t last = g_census.ReadSpans().phase_last_transition;
  // The time passed lies beyond the stored one, so an exit that wrongly recorded its transition
  // would show up in the last check.
  ExitCommandProcessorPhase(last + 12345);
  EXPECT_EQ(g_census.ReadSpans().phase_depth, 0u);
  EXPECT_EQ(g_census.ReadSpans().phase_last_transition, last);
}

// ---- Spans

TEST(RateCensusSpanTest, FenceWaitInsideABusySpanSplitsIt) {
  // Sleeps last at least as long as asked, so the lower bounds hold on a loaded machine. The upper
  // bound is a measured outer interval instead of a constant, because a sleep may run far over.
  Counting counting;
  const CounterReadings before = g_census.ReadCounters();
  // Taken before the span opens, and its counterpart after the span closes, so the interval
  // encloses everything the census may charge.
  const uint64_t outer_start = MonotonicNs();
  BeginGpuBusy();
  std::this_thread::sleep_for(milliseconds(5));
  BeginGpuWait();
  const uint64_t wait_start = g_census.ReadSpans().gpu_wait_start;
  BeginGpuWait();  // already waiting: no second wait, no new start
  EXPECT_EQ(g_census.ReadSpans().gpu_wait_start, wait_start);
  std::this_thread::sleep_for(milliseconds(20));
  EndGpuWait();
  EXPECT_TRUE(g_census.ReadSpans().gpu_busy_active);  // resumed
  std::this_thread::sleep_for(milliseconds(5));
  EndGpuBusy();
  const uint64_t outer = MonotonicNs() - outer_start;
  const CounterReadings after = g_census.ReadCounters();
  const uint64_t busy = after.gpu_busy_ns - before.gpu_busy_ns;
  const uint64_t wait = after.gpu_wait_ns - before.gpu_wait_ns;
  EXPECT_EQ(after.gpu_wait_count - before.gpu_wait_count, 1u);
  EXPECT_GE(wait, 20'000'000u);
  EXPECT_GE(busy, 10'000'000u);   // before and after the wait
  // With about 5 ms busy, 20 ms waiting and 5 ms busy, the outer interval is about 30 ms. Charging
  // the wait to both counters would make the sum about 50 ms and break this bound.
  EXPECT_LE(busy + wait, outer);  // the wait was not also counted as busy
  EXPECT_FALSE(g_census.ReadSpans().gpu_busy_active);
}

// Sets the switch by hand instead of through a Counting object, because it must change while spans
// are open. An End call has to finish a span that is already open even with counting off, or the
// span would stay active and charge a huge interval when counting came back.
TEST(RateCensusSpanTest, EndsCloseSpansOpenedBeforeCountingStopped) {
  const CounterReadings before = g_census.ReadCounters();
  testing::SetEnabled(true);
  BeginGpuBusy();
  BeginSubmissionWorkerBusy();
  CountSubmissionJob();
  BeginGpuWait();  // pauses the busy span
  std::this_thread::sleep_for(milliseconds(2));
  testing::SetEnabled(false);
  EndGpuWait();  // counting is off: the paused busy span does not resume
  EndSubmissionWorkerBusy();
  EXPECT_FALSE(g_census.ReadSpans().gpu_wait_active);
  EXPECT_FALSE(g_census.ReadSpans().gpu_busy_active);
  // The pause mark must be cleared as well as the busy span left closed; a stale mark could make a
  // later wait resume a span that nobody opened.
  EXPECT_FALSE(g_census.ReadSpans().gpu_wait_busy_paused);
  EXPECT_FALSE(g_census.ReadSpans().worker_busy_active);
  const CounterReadings after = g_census.ReadCounters();
  EXPECT_GE(after.gpu_wait_ns - before.gpu_wait_ns, 2'000'000u);
  EXPECT_GE(after.worker_busy_ns - before.worker_busy_ns, 2'000'000u);
  EXPECT_EQ(after.worker_jobs - before.worker_jobs, 1u);
  // Off: a new span does not open.
  BeginGpuBusy();
  EXPECT_FALSE(g_census.ReadSpans().gpu_busy_active);
}

// Each swap overwrites the remembered swap time, and a present charges the time since it and sets
// it back to zero. That zero is how a present tells that no swap is waiting.
TEST(RateCensusSpanTest, SwapWaitRunsFromTheLatestSwapToTheNextPresent) {
  Counting counting;
  CounterReadings before = g_census.ReadCounters();
  CountPresent();  // no swap before it: counted, no swap wait
  CounterReadings after = g_census.ReadCounters();
  EXPECT_EQ(after.present - before.present, 1u);
  EXPECT_EQ(after.swap_wait_ns, before.swap_wait_ns);

  CountVdSwap();
  // Much longer than the 1 ms after the second swap, so measuring from the first swap would give
  // at least 31 ms and exceed the upper bound below.
  std::this_thread::sleep_for(milliseconds(30));
  const uint64_t second_swap = MonotonicNs();
  CountVdSwap();
  std::this_thread::sleep_for(milliseconds(1));
  CountPresent();
  const uint64_t since_second = MonotonicNs() - second_swap;
  CountPresent();  // matched already: no more swap wait
  after = g_census.ReadCounters();
  const uint64_t swap_wait = after.swap_wait_ns - before.swap_wait_ns;
  EXPECT_GE(swap_wait, 1'000'000u);
  EXPECT_LE(swap_wait, since_second);  // measured from the second swap, not the first
  EXPECT_EQ(after.vdswap - before.vdswap, 2u);
  EXPECT_EQ(after.present - before.present, 3u);
  // Zero means the present has used up the swap, which is why the extra present above added to the
  // count but not to the wait.
  EXPECT_EQ(after.last_swap_ns, 0u);
  EXPECT_NE(after.vdswap_thread_id, 0u);
}

TEST(RateCensusSpanTest, BucketsAndSources) {
  Counting counting;
  const CounterReadings before = g_census.ReadCounters();
  CountInterrupt(0);
  CountInterrupt(1);
  CountInterrupt(2);  // not a counted source
  // Intervals 0, 1 and 2 have a bucket each and larger values share the fourth. Here 0 goes to the
  // first, 2 to the third, and 3, 7 and the largest 32-bit value to the last, giving 1, 0, 1, 3.
  for (uint32_t interval : {0u, 2u, 3u, 7u, 0xFFFFFFFFu})
    CountPresentInterval(interval);
  // The four entries run vertex written, vertex reused, pixel written, pixel reused; the first
  // argument selects vertex and the second reused.
  CountDescriptorSetUpdate(false, true);  // pixel reused: the fourth entry
  CountDescriptorSetUpdate(true, false);
  const CounterReadings after = g_census.ReadCounters();
  EXPECT_EQ(after.irq0 - before.irq0, 1u);
  EXPECT_EQ(after.irq1 - before.irq1, 1u);
  const uint64_t intervals[4] = {1, 0, 1, 3};
  const uint64_t sets[4] = {1, 0, 0, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(after.present_interval[i] - before.present_interval[i], intervals[i]) << i;
    EXPECT_EQ(after.descriptor_sets[i] - before.descriptor_sets[i], sets[i]) << i;
  }
}

// ---- Tables (fresh processes: they start empty)

TEST(RateCensusTableTest, WaitTargetsKeepSixtyFourKeysAndCountEveryWait) {
  // The keys go in as one memory target, one register and 62 more registers, which fills the table
  // at exactly 64. The snapshot keeps the order of insertion, so the checks below can address the
  // first two by position.
  ExpectInFreshProcess([] {
    ChildChecks checks;
    testing::SetEnabled(true);
    // A memory target keeps its low 31 bits under the memory bit; a register its index.
    RecordWaitRegMem(true, 0x9A2B3C40, 3'000'000, 2, 5, 10);
    // Differs from the address above only in the top bit. Keeping the low 31 bits gives 1A2B3C40
    // for both, and the memory bit makes both 9A2B3C40, so the two calls share one entry.
    RecordWaitRegMem(true, 0x1A2B3C40, 1'000'000, 4, 1, 4);
    RecordWaitRegMem(false, 0x1C5, 500, 0, 1, 0);
    for (uint32_t i = 0; i < 62; ++i)
      RecordWaitRegMem(false, 0x2000 + i, 1, 0, 1, 0);
    // Read after the table is full, so the difference covers just the next two calls: one dropped
    // from the table and one merged into it, both counted.
    const CounterReadings before = g_census.ReadCounters();
    RecordWaitRegMem(false, 0x3000, 1, 0, 1, 0);   // the 65th key
    RecordWaitRegMem(false, 0x1C5, 700, 1, 2, 2);  // a known key still updates
    const std::vector<WaitRegMemTargetStats> targets = SnapshotWaitTargets();
    checks.Check(g_census.ReadCounters().wait_reg_mem_count - before.wait_reg_mem_count == 2,
                 "every wait counted");
    checks.Check(targets.size() == 64, "64 keys, got " + std::to_string(targets.size()));
    bool found_65th = false;
    for (const auto& t : targets)
      found_65th |= t.key == 0x3000;
    checks.Check(!found_65th, "65th key dropped");
    if (targets.size() >= 3) {
      const WaitRegMemTargetStats& mem = targets[0];
      checks.Check(mem.key == 0x9A2B3C40, "memory key");
      // Durations of 3 and 1 ms give a total of 4 and a maximum of 3; payloads 2 and 4 give 6 and
      // 4; iterations 5 and 1 give 6; payload sums 10 and 4 give 14 and 10.
      checks.Check(mem.waits == 2 && mem.duration_total_ns == 4'000'000 &&
                       mem.duration_max_ns == 3'000'000 && mem.iterations_total == 6 &&
                       mem.payload_total == 6 && mem.payload_max == 4 &&
                       mem.payload_sum_total == 14 && mem.payload_sum_max == 10,
                   "memory totals and maxima");
      const WaitRegMemTargetStats& reg = targets[1];
      checks.Check(reg.key == 0x1C5 && reg.waits == 2 && reg.duration_max_ns == 700,
                   "register key");
    }
    // Off: nothing is recorded.
    testing::SetEnabled(false);
    RecordWaitRegMem(false, 0x1C5, 1, 0, 1, 0);
    // Two is the count from before the switch went off. The entry also survived the earlier
    // snapshot, so taking a snapshot does not empty the table.
    checks.Check(SnapshotWaitTargets()[1].waits == 2, "off records nothing");
    return checks.failures();
  });
}

TEST(RateCensusTableTest, LockWaitTableDropsThe257thPair) {
  ExpectInFreshProcess([] {
    ChildChecks checks;
    // Recorded whether counting is on or not.
    for (uint32_t lock = 0; lock <= 256; ++lock)
      RecordLockWait(lock, 100 + lock);
    // Lock 0 already has an entry of 100 ns, so a full table still accepts this one: two waits and
    // 150 ns.
    RecordLockWait(0, 50);
    const std::vector<LockWaitEntry> waits = SnapshotLockWaits();
    checks.Check(waits.size() == 256, "256 entries, got " + std::to_string(waits.size()));
    checks.Check(waits.back().lock_id == 255, "the 257th pair dropped");
    checks.Check(waits[0].lock_id == 0 && waits[0].count == 2 && waits[0].total_ns == 150,
                 "a known pair adds up");
    checks.Check(waits[0].thread_id == uint32_t(RegionMutex::CurrentThreadId()), "thread id");
    return checks.failures();
  });
}

// ---- The census off

TEST(RateCensusOffTest, CountingChangesNothingButTheFreezeLoggerHearsSwapsAndPresents) {
  ExpectInFreshProcess([] {
    ChildChecks checks;
    test::TempFolder folder("census-off");
    // The log file setting is made before the freeze logger starts, and its exit report is looked
    // for in the same folder afterwards.
    cvars::log_file.set((folder / "game.log").string());
    freeze_logger::Start();
    // Nothing has switched counting on in this child, so the whole sequence below must leave the
    // record equal to this reading, while the freeze logger still notes the swaps and presents.
    const CounterReadings before = g_census.ReadCounters();
    CountVblank();
    CountInterrupt(0);
    CountInterrupt(1);
    CountVdSwap();
    CountVdSwap();
    CountPresentInterval(1);
    CountPresent();
    CountPresent();
    CountPresent();
    BeginGpuBusy();
    BeginGpuWait();
    EndGpuWait();
    EndGpuBusy();
    BeginSubmissionWorkerBusy();
    CountSubmissionJob();
    EndSubmissionWorkerBusy();
    CountDescriptorSetUpdate(true, true);
    RecordWaitRegMem(true, 0x1000, 1, 1, 1, 1);
    // Compares the complete set of readings, so a counter that moves by mistake is caught without
    // being named here.
    checks.Check(g_census.ReadCounters() == before, "counters unchanged");
    checks.Check(!g_census.ReadSpans().gpu_busy_active && !g_census.ReadSpans().gpu_wait_active &&
                     !g_census.ReadSpans().worker_busy_active &&
                     g_census.ReadSpans().gpu_busy_start == 0,
                 "no span opened");
    checks.Check(SnapshotWaitTargets().empty(), "no wait target");
    freeze_logger::WriteExitSnapshot();
    freeze_logger::Stop();
    std::string report;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      if (entry.path().filename().string().rfind("brenmoor-exit-", 0) == 0)
        report = test::ReadWholeFile(entry.path());
    }
    // The space after the digit is part of the match, so a total of 30 would not pass for 3. Three
    // presents against two swaps also reveals the two being mixed up.
    checks.Check(report.find("present: total=3 ") != std::string::npos, "three presents noted");
    checks.Check(report.find("vdswap: total=2 ") != std::string::npos, "two swaps noted");
    return checks.failures();
  });
}

// ---- The census clock

TEST(RateCensusClockTest, CalibratedClockTracksTheMonotonicClock) {
  ExpectInFreshProcess([] {
    ChildChecks checks;
    const uint64_t first_start = MonotonicNs();
    const uint64_t census_start = NowNanoseconds();
    const uint64_t mono_start = MonotonicNs();
    // The first reading of the census clock has to take at least 20 ms because it calibrates
    // itself. Bracketing it with the system clock shows that cost, and the timed interval starts
    // only after it.
    checks.Check(mono_start - first_start >= 20'000'000, "the first call calibrates");
    std::this_thread::sleep_for(milliseconds(1000));
    // The census clock is read before the system clock at both ends, so the small delay between
    // the two reads largely cancels out. Over one second the 0.5 % tolerance allows about 5 ms of
    // drift.
    const uint64_t census_end = NowNanoseconds();
    const uint64_t mono_end = MonotonicNs();
    const double ratio = double(census_end - census_start) / double(mono_end - mono_start);
    checks.Check(ratio > 0.995 && ratio < 1.005, "within 0.5 %: " + std::to_string(ratio));
    return checks.failures();
  });
}

// ---- Start, Stop and the report

// Whether a thread of this process carries the name.
bool HasThreadNamed(const std::string& name) {
  // Relies on the Linux proc file system, where each thread of the process is a directory under
  // task whose comm file holds its name. If the directory cannot be opened the answer is false,
  // the same as for a missing thread.
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr)
    return false;
  bool found = false;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.')
      continue;
    // A thread may end between the listing and this open. The read then fails, the text stays
    // empty and simply does not match.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    // Reading a line strips the newline that ends the comm file, which would otherwise defeat the
    // exact comparison. Linux cuts thread names to 15 characters, so a longer name could not be
    // found here.
    std::getline(comm, text);
    found |= text == name;
  }
  closedir(tasks);
  return found;
}

// Waits (generously) for a thread to take the name; false at the time-out.
bool WaitForThreadNamed(const std::string& name) {
  // Polling is needed because a new thread carries its creator's name until its own is set, so the
  // sampler can be running and not yet be found.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!HasThreadNamed(name)) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

TEST(RateCensusStartTest, AnyValueButOneLeavesTheCensusOff) {
  // The cast lets the list hold a null pointer beside the strings; null stands for a variable that
  // is not set. The values 1 with a trailing space and 01 show that the text must match exactly
  // and is not parsed as a number.
  for (const char* value : {static_cast<const char*>(nullptr), "", "1 ", "01", "true"}) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    ExpectInFreshProcess([&] {
      if (value == nullptr)
        unsetenv("BRENMOOR_RATE_CENSUS");
      else
        setenv("BRENMOOR_RATE_CENSUS", value, 1);
      ChildChecks checks;
      test::LogCapture log(spdlog::level::info);
      // Cleared first, so that the later check for zero can only fail if Start turned lock
      // profiling on.
      GlobalCriticalRegion::ProfilingEnabled.store(0);
      const uint64_t before = MonotonicNs();
      Start(1000, 60.0);
      checks.Check(MonotonicNs() - before >= 20'000'000, "Start calibrates all the same");
      checks.Check(!IsEnabled(), "not enabled");
      checks.Check(!HasThreadNamed("Rate Census"), "no sampling thread");
      checks.Check(GlobalCriticalRegion::ProfilingEnabled.load() == 0, "no lock profiling");
      CountVblank();
      checks.Check(g_census.ReadCounters().vblank == 0, "nothing counted");
      checks.Check(log.Count("[rate-census") == 0, "no lines");
      return checks.failures();
    });
  }
}

// A sink that calls Stop from the thread that writes the first report line: the sampler itself.
class StopFromTheSampler final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<bool> tried{false};
  // Stays zero if Stop returns without throwing, which the test then reports as a missing refusal.
  std::atomic<int> error{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The closing bracket and space in the prefix leave out the block's other lines, such as the
    // one for locks. The tried flag limits this to one attempt, so later report lines are ignored.
    if (std::string_view(msg.payload.data(), msg.payload.size()).rfind("[rate-census] ", 0) != 0 ||
        tried.load())
      return;
    try {
      // Called on the thread that is writing the line. Stop joins the sampler, and a thread that
      // joins itself gets a system error with the deadlock code instead of waiting forever.
      Stop();
    } catch (const std::system_error& failure) {
      error = failure.code().value();
    }
    // Set after the error is stored, because the test reads the error as soon as it sees this
    // flag.
    tried = true;
  }
  void flush_() override {}
};

TEST(RateCensusStartTest, StopOnTheSamplingThreadIsRefused) {
  ExpectInFreshProcess([] {
    setenv("BRENMOOR_RATE_CENSUS", "1", 1);
    ChildChecks checks;
    auto sink = std::make_shared<StopFromTheSampler>();
    // Attached before Start, so that the first report line cannot be missed.
    AddLogSink(sink);
    Start(833333, 60.0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!sink->tried && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(5));
    checks.Check(sink->tried, "a report line");
    checks.Check(sink->error == EDEADLK, "refused: " + std::to_string(sink->error.load()));
    // The refused Stop must leave the census running; otherwise the proper Stop below would have
    // nothing left to end.
    checks.Check(IsEnabled(), "still counting until the join");
    Stop();  // from another thread: joins
    // Removed after the join, when the sampler can no longer be writing to it.
    RemoveLogSink(sink);
    checks.Check(!IsEnabled() && !HasThreadNamed("Rate Census"), "stopped and joined");
    return checks.failures();
  });
}

// Waits until the capture holds `count` lines with the fragment.
bool WaitForLines(const test::LogCapture& log, const char* fragment, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Callers pass the tag of a block's last line, so when this returns true the whole block has
  // been captured.
  while (log.Count(fragment) < count) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// The i-th captured line that holds the fragment, or "".
std::string NthLine(const test::LogCapture& log, const char* fragment, size_t index) {
  size_t seen = 0;
  for (const std::string& line : log.Lines()) {
    // The counter advances only on lines that hold the fragment, because the search is tested
    // first. Index 1 therefore means the second matching line, wherever it stands in the log.
    if (line.find(fragment) != std::string::npos && seen++ == index)
      return line;
  }
  return "";
}

// Two threads on the global critical region: the second waits for the first.
void ContendGlobalRegion() {
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    auto lock = GlobalCriticalRegion::Acquire();
    held = true;
    while (!release)
      std::this_thread::yield();
  });
  // The waiter may start only once the holder owns the region; otherwise it could get in first and
  // no wait would be recorded.
  while (!held)
    std::this_thread::yield();
  std::thread waiter([] { auto lock = GlobalCriticalRegion::Acquire(); });
  // Gives the waiter time to reach the region and block before the holder lets go. The report test
  // depends on this producing exactly one contended wait.
  std::this_thread::sleep_for(milliseconds(5));
  release = true;
  holder.join();
  waiter.join();
}

// Drives the census through two report blocks, checks the format of sixteen lines, then checks the
// figures. The first block must show empty tables, and the second exactly what was added between
// the two.
TEST(RateCensusReportTest, TwoBlocksOfEightLinesInTheirFormats) {
  ExpectInFreshProcess([] {
    setenv("BRENMOOR_RATE_CENSUS", "1", 1);
    ChildChecks checks;
    test::LogCapture log(spdlog::level::info);
    Start(833333, 60.0);
    checks.Check(IsEnabled(), "enabled");
    checks.Check(WaitForThreadNamed("Rate Census"), "the sampling thread runs");
    checks.Check((GlobalCriticalRegion::ProfilingEnabled.load() & 1) == 1, "lock profiling");

    // Second one: some of everything, no table entries.
    std::atomic<bool> driving{true};
    std::thread driver([&] {
      while (driving) {
        CountVblank();
        CountInterrupt(0);
        CountVdSwap();
        CountPresent();
        const uint64_t now = NowNanoseconds();
        EnterCommandProcessorPhase(kPhaseDraw, now);
        // The exit time is made up, so each pass charges 1000 ns to the draw phase without having
        // to spend it.
        ExitCommandProcessorPhase(now + 1000);
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
    if (!WaitForLines(log, "[rate-census-desc]", 1)) {
      // The driver has to be stopped and joined before this early return, since destroying a
      // thread that is still joinable ends the process.
      driving = false;
      driver.join();
      return std::string("no first block\n");
    }
    // Second two: the tables and the buckets, added at once just after the first block.
    RecordWaitRegMem(true, 0x8A2B3C00, 5'000'000, 2, 3, 6);
    RecordWaitRegMem(false, 0x1C5, 1'000'000, 1, 1, 1);
    ContendGlobalRegion();
    // The buckets receive 1, 2, 3 and 4 entries, all different, so two columns printed in the
    // wrong order would be noticed. The descriptor sets below follow the same plan.
    for (auto [interval, times] : {std::pair{0u, 1}, {1u, 2}, {2u, 3}, {7u, 4}}) {
      for (int i = 0; i < times; ++i)
        CountPresentInterval(interval);
    }
    for (auto [vertex, reused, times] :
         {std::tuple{true, false, 1}, {true, true, 2}, {false, false, 3}, {false, true, 4}}) {
      for (int i = 0; i < times; ++i)
        CountDescriptorSetUpdate(vertex, reused);
    }
    const bool second = WaitForLines(log, "[rate-census-desc]", 2);
    driving = false;
    driver.join();
    // Stop joins the sampler, so the captured lines no longer change while they are checked.
    Stop();
    checks.Check(second, "a second block");
    checks.Check(!IsEnabled() && !HasThreadNamed("Rate Census"), "stopped and joined");
    Start(1, 1.0);  // once per process
    checks.Check(!IsEnabled() && !HasThreadNamed("Rate Census"), "no restart");

    const std::string f = R"(\d+\.\d{3})";
    const std::string u = R"(\d+)";
    // The means accept any digits and points because the empty form prints a bare 0 while a real
    // entry prints three decimals.
    const std::string details =
        "addr=(none|[0-9A-F]{8}|reg[0-9A-F]+) waits=" + u + " iter_total=" + u +
        " payload_ms_mean=[0-9.]+ payload_ms_max=" + u + " payload_ms_sum_mean=[0-9.]+" +
        " payload_ms_sum_max=" + u + " dur_ms_mean=[0-9.]+ dur_ms_max=[0-9.]+";
    // Listed in the order in which a block prints its lines, because the loop below picks the
    // pattern by position. A new or moved report line needs the same change here.
    const std::pair<const char*, std::string> formats[] = {
        {"[rate-census] ",
         "steady_ns=" + u + " t_ms=" + u + " vblank=" + f + " irq0=" + f + " irq1=" + f +
             " vdswap=" + f + " present=" + f + " guest_ticks_per_s=" + f + " guest_ms_per_s=" + f +
             " vblank_interval_ticks=833333 refresh_hz=60\\.000 gpu_busy_ms=" + f +
             " gpu_wait_ms=" + f + " gpu_wait_count=" + u + " swap_wait_ms=" + f +
             " vdswap_tid=[1-9]\\d* " + "vdswap_thread_cpu_pct=0\\.000"},
        {"[rate-census-submit] ", "t_ms=" + u + " worker_busy_ms=" + f + " worker_jobs_per_s=" + f},
        {"[rate-census-cpu] ", "t_ms=" + u +
                                   " vdswap_tid=[1-9]\\d* vdswap_thread=unknown "
                                   "vdswap_thread_cpu_pct=0\\.000 top=none"},
        {"[rate-census-cp] ", "t_ms=" + u + " wait_reg_mem_ms=" + f + " draw_ms=" + f +
                                  " copy_ms=" + f + " swap_ms=" + f + " submit_ms=" + f +
                                  " submit_drain_ms=" + f + " wait_reg_mem_count=" + u +
                                  " draws=[1-9]\\d* copies=0 swaps=0 submits=0 submit_drains=0 "
                                  "wait_targets=(none|[a-z]{3}[0-9A-F]+:" +
                                  f + ":" + u + "(\\|[a-z]{3}[0-9A-F]+:" + f + ":" + u + ")*)"},
        {"[rate-census-wait] ", "t_ms=" + u + " " + details + "(\\|" + details + ")*"},
        {"[rate-census-lock] ", "t_ms=" + u + " waits=(none|\\?<-\\?\\(0\\):" + f + ":" + u + ")"},
        {"[rate-census-swap] ", "t_ms=" + u + " present_interval0=" + u + " interval1=" + u +
                                    " interval2=" + u + " other=" + u},
        {"[rate-census-desc] ", "t_ms=" + u + " vertex_written=" + u + " vertex_reused=" + u +
                                    " pixel_written=" + u + " pixel_reused=" + u},
    };
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
      if (line.find("[rate-census") != std::string::npos)
        lines.push_back(line);
    }
    checks.Check(lines.size() >= 16, "two blocks");
    // Looks at two blocks at most, as the sampler may have begun a third before Stop. With fewer
    // than sixteen lines the check above has failed already, and this loop stays within the list.
    for (size_t i = 0; i < lines.size() && i < 16; ++i) {
      const auto& [key, body] = formats[i % 8];
      // The square brackets in the tag would form a character class in a regular expression, so
      // each gets a backslash first. The whole line has to match, so extra text at either end
      // fails too.
      const std::regex pattern("\\[info\\] \\[core\\] " +
                               std::regex_replace(key, std::regex(R"([\[\]])"), R"(\$&)") + body);
      checks.Check(std::regex_match(lines[i], pattern), "format of: " + lines[i]);
    }
    // The first block: nothing in the tables.
    checks.Check(
        NthLine(log, "[rate-census-cp]", 0).find(" wait_targets=none") != std::string::npos,
        "no targets first");
    checks.Check(
        NthLine(log, "[rate-census-wait]", 0)
                .find(" addr=none waits=0 iter_total=0 payload_ms_mean=0 payload_ms_max=0 "
                      "payload_ms_sum_mean=0 payload_ms_sum_max=0 dur_ms_mean=0 dur_ms_max=0") !=
            std::string::npos,
        "fixed empty details");
    checks.Check(NthLine(log, "[rate-census-lock]", 0).ends_with(" waits=none"), "no lock waits");
    // The second: the memory target unpadded in the summary and as eight digits in the details,
    // the register as reg1C5 in both, the largest duration first.
    const std::string cp = NthLine(log, "[rate-census-cp]", 1);
    // The 5 ms memory wait must come before the 1 ms register wait. The address 8A2B3C00 loses its
    // top bit and is printed as A2B3C00 here, but as 0A2B3C00 in the details.
    checks.Check(
        std::regex_search(cp, std::regex(" wait_reg_mem_count=2 .* wait_targets=memA2B3C00:" + f +
                                         ":1\\|reg1C5:" + f + ":1$")),
        "summary: " + cp);
    const std::string wait = NthLine(log, "[rate-census-wait]", 1);
    // With a single wait, means equal maxima: payload 2, payload sum 6 and 5000000 ns printed as
    // 5.000 ms.
    checks.Check(
        wait.find(" addr=0A2B3C00 waits=1 iter_total=3 payload_ms_mean=2.000 "
                  "payload_ms_max=2 payload_ms_sum_mean=6.000 payload_ms_sum_max=6 "
                  "dur_ms_mean=5.000 dur_ms_max=5.000|addr=reg1C5 waits=1 ") != std::string::npos,
        "details: " + wait);
    const std::string lock = NthLine(log, "[rate-census-lock]", 1);
    checks.Check(std::regex_search(lock, std::regex(" waits=\\?<-\\?\\(0\\):" + f + ":1$")),
                 "one contended wait: " + lock);
    checks.Check(NthLine(log, "[rate-census-swap]", 1)
                     .ends_with(" present_interval0=1 interval1=2 interval2=3 other=4"),
                 "intervals");
    checks.Check(NthLine(log, "[rate-census-desc]", 1)
                     .ends_with(" vertex_written=1 vertex_reused=2 pixel_written=3 pixel_reused=4"),
                 "descriptor sets in the report's order");
    return checks.failures();
  });
}

// With the logger at warning level the report lines do not appear, yet the sampler must still
// clear both tables every round. Otherwise they would fill up and refuse new keys.
TEST(RateCensusReportTest, QuietLoggerStillEmptiesTheTables) {
  ExpectInFreshProcess([] {
    setenv("BRENMOOR_RATE_CENSUS", "1", 1);
    ChildChecks checks;
    test::LogCapture log(spdlog::level::warn);
    Start(833333, 60.0);
    RecordWaitRegMem(true, 0x1000, 1, 1, 1, 1);
    RecordLockWait(0, 10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Taking snapshots does not empty the tables, so repeated polling here cannot bring about the
    // result it waits for.
    while (!(SnapshotWaitTargets().empty() && SnapshotLockWaits().empty()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    Stop();
    // Checked again because the loop also ends at its time limit, with the tables possibly still
    // filled.
    checks.Check(SnapshotWaitTargets().empty() && SnapshotLockWaits().empty(), "tables emptied");
    checks.Check(log.Count("[rate-census") == 0, "no lines");
    return checks.failures();
  });
}

}  // namespace
}  // namespace qov::diagnostics::rate_census
