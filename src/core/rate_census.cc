/*
 * Counts swaps, presents, GPU waits, command processor phases and lock waits, and logs once a
 * second how they moved since the last report. The counting functions add to one shared set of
 * fields: running totals are relaxed atomics that the reports subtract from each other, while the
 * lock and wait-target tables sit behind mutexes and are emptied by each report. Start reads an
 * environment switch and, when it is set, turns counting on and launches the thread that executes
 * RateCensus::Run. Stop ends that thread first and turns counting off afterwards. Span and phase
 * calls work as begin and end pairs, because the begin leaves state that the end consumes.
 */
#include "core/rate_census.h"

#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/freeze_logger.h"
#include "core/logging.h"
#include "core/threading.h"
#include "qov/ppc/critical_region.h"

namespace qov::diagnostics::rate_census {

// Constant initialisation makes the counters usable from code that runs before this file's dynamic
// initialisers. The destructor runs at exit and stops the sampling thread.
constinit RateCensus g_census;

namespace {

// The host's monotonic clock in nanoseconds: the time base of the busy, wait and swap spans.
uint64_t SteadyNanoseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint32_t CurrentHostThreadId() {
  return static_cast<uint32_t>(RegionMutex::CurrentThreadId());
}

// ---- The census clock

struct Calibration {
  // The two base values name the same moment on both clocks, so a later counter reading converts
  // to the steady clock's time line.
  uint64_t base_tsc = 0;
  uint64_t base_ns = 0;
  double ns_per_tick = 0.0;  // 0: no calibration held, the steady clock is used
};
constinit Calibration g_calibration;
// Guards the plain struct above: it is set with release after the struct is written and read with
// acquire, so a thread that sees true also sees the finished calibration.
constinit std::atomic<bool> g_calibrated{false};
constinit std::once_flag g_calibration_once;

void Calibrate() {
  g_calibration = {};
  const uint64_t t0 = SteadyNanoseconds();
  const uint64_t c0 = __rdtsc();
  // The ratio is averaged over this sleep, so the first caller pays at least 20 ms. For example,
  // 60,000,000 ticks in 20,000,000 ns give about 0.333 ns per tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t t1 = SteadyNanoseconds();
  const uint64_t c1 = __rdtsc();
  // If either clock failed to advance, ns_per_tick stays 0 and NowNanoseconds falls back to the
  // steady clock.
  if (c1 > c0 && t1 > t0) {
    g_calibration.base_tsc = c1;
    g_calibration.base_ns = t1;
    g_calibration.ns_per_tick = static_cast<double>(t1 - t0) / static_cast<double>(c1 - c0);
  }
  // Set after a failed measurement too, so the fallback is final and no later call sleeps again.
  g_calibrated.store(true, std::memory_order_release);
}

void EnsureCalibrated() {
  // The flag keeps later calls down to one load; threads that arrive during the measurement wait
  // in call_once until it is done.
  if (!g_calibrated.load(std::memory_order_acquire)) [[unlikely]] {
    std::call_once(g_calibration_once, Calibrate);
  }
}

// ---- The switch

bool ReadSwitch() {
  const char* value = std::getenv("BRENMOOR_RATE_CENSUS");
  // Only the exact string "1" switches the census on; an unset variable or a value such as "true"
  // leaves it off.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Adds the time since `start` when it moved forward, and closes the span.
void CloseSpan(bool& active, uint64_t& start, std::atomic<uint64_t>& total, uint64_t now) {
  // The test keeps the unsigned difference from wrapping to a huge total. A span that did not move
  // forward adds nothing but is still closed.
  if (now > start)
    total.fetch_add(now - start, std::memory_order_relaxed);
  active = false;
  start = 0;
}

// Opens a span starting now unless one is open.
void OpenSpan(bool& active, uint64_t& start) {
  // A repeated begin keeps the first start, so the span runs from the earliest begin to the first
  // end.
  if (!active) {
    active = true;
    start = SteadyNanoseconds();
  }
}

// Closes an open span now (whether or not counting is still on).
void EndSpan(bool& active, uint64_t& start, std::atomic<uint64_t>& total) {
  // An end without an open span does nothing, so callers may end unconditionally.
  if (active)
    CloseSpan(active, start, total, SteadyNanoseconds());
}

}  // namespace

uint64_t NowNanoseconds() {
  EnsureCalibrated();
  if (g_calibration.ns_per_tick > 0.0) [[likely]] {
    const uint64_t ticks = __rdtsc() - g_calibration.base_tsc;
    // Only the ticks since calibration pass through the double; the large base is added as an
    // integer, which keeps its nanoseconds exact.
    return g_calibration.base_ns +
           static_cast<uint64_t>(static_cast<double>(ticks) * g_calibration.ns_per_tick);
  }
  return SteadyNanoseconds();
}

// ---- Counting

void CountVdSwap() {
  // The freeze logger hears of each swap whether or not the census is on, so this call must stay
  // outside the IsEnabled test.
  freeze_logger::NoteVdSwap();
  if (IsEnabled()) [[unlikely]]
    detail::CountVdSwapEnabled();
}

void CountPresent() {
  freeze_logger::NotePresent();
  if (IsEnabled()) [[unlikely]]
    detail::CountPresentEnabled();
}

void detail::CountVdSwapEnabled() {
  detail::Fields().vdswap.fetch_add(1, std::memory_order_relaxed);
  uint32_t none = 0;
  // The exchange succeeds only while the stored id is 0, so the first swapping thread is kept and
  // later ones leave it unchanged. That id is what the reports print as vdswap_tid.
  detail::Fields().vdswap_thread_id.compare_exchange_strong(none, CurrentHostThreadId(),
                                                            std::memory_order_relaxed);
  // Leaves the start time that the next present takes; it must come from the same clock that
  // CountPresentEnabled reads.
  detail::Fields().last_swap_ns.store(SteadyNanoseconds(), std::memory_order_relaxed);
}

void detail::CountPresentEnabled() {
  detail::Fields().present.fetch_add(1, std::memory_order_relaxed);
  // Only the first present after a swap measures; a later swap restarts the measurement.
  const uint64_t swapped = detail::Fields().last_swap_ns.exchange(0, std::memory_order_relaxed);
  const uint64_t now = SteadyNanoseconds();
  // Zero means no swap is pending. With a swap at 5,000,000 ns and presents at 12,000,000 and
  // 20,000,000 ns, the first present adds 7,000,000 and the second finds 0 and adds nothing.
  if (swapped != 0 && now > swapped)
    detail::Fields().swap_wait_ns.fetch_add(now - swapped, std::memory_order_relaxed);
}

// The open flag and start time are plain variables and only the total is atomic, so the begin and
// end calls of one span must not run at the same time on different threads.
void detail::BeginGpuBusyEnabled() {
  OpenSpan(detail::Fields().gpu_busy_active, detail::Fields().gpu_busy_start);
}

void EndGpuBusy() {
  EndSpan(detail::Fields().gpu_busy_active, detail::Fields().gpu_busy_start,
          detail::Fields().gpu_busy_ns);
}

// Busy and wait time never overlap here. With busy begun at 0 ns, a wait from 300 to 800 and busy
// ended at 1000, the wait gets 500 and busy gets 300 + 200 = 500.
void detail::BeginGpuWaitEnabled() {
  detail::CensusFields& c = detail::Fields();
  if (c.gpu_wait_active)
    return;
  // One reading both ends the busy span and starts the wait, so no time is lost or counted twice
  // between them.
  const uint64_t now = SteadyNanoseconds();
  c.gpu_wait_active = true;
  c.gpu_wait_start = now;
  c.gpu_wait_count.fetch_add(1, std::memory_order_relaxed);
  // The fence wait is wait time, not busy time: the busy span pauses for it.
  if (c.gpu_busy_active) {
    CloseSpan(c.gpu_busy_active, c.gpu_busy_start, c.gpu_busy_ns, now);
    // Remembers that a busy span was interrupted; without it EndGpuWait could not tell a pause
    // from a wait that began while idle.
    c.gpu_wait_busy_paused = true;
  }
}

void EndGpuWait() {
  detail::CensusFields& c = detail::Fields();
  if (!c.gpu_wait_active)
    return;
  const uint64_t now = SteadyNanoseconds();
  // Closed even when counting has been switched off meanwhile, so the wait does not stay open.
  CloseSpan(c.gpu_wait_active, c.gpu_wait_start, c.gpu_wait_ns, now);
  // The busy span resumes only if this wait paused it and counting is still on, since resuming
  // opens a new span.
  if (c.gpu_wait_busy_paused && IsEnabled()) {
    c.gpu_busy_active = true;
    c.gpu_busy_start = now;
  }
  c.gpu_wait_busy_paused = false;
}

void detail::BeginSubmissionWorkerBusyEnabled() {
  OpenSpan(detail::Fields().worker_busy_active, detail::Fields().worker_busy_start);
}

void EndSubmissionWorkerBusy() {
  EndSpan(detail::Fields().worker_busy_active, detail::Fields().worker_busy_start,
          detail::Fields().worker_busy_ns);
}

// Each phase collects its own time only: entering a nested phase closes the enclosing phase's
// running interval, leaving it restarts that interval.
void EnterCommandProcessorPhase(uint32_t phase, uint64_t now_ns) {
  // Example: entering A at 100, B at 250, leaving B at 400 and A at 450 gives B 150 and A 150 + 50
  // = 200. The caller supplies now_ns, and all calls must use the same clock because each interval
  // is the difference of two of them.
  detail::CensusFields& c = detail::Fields();
  const uint32_t depth = c.phase_depth;
  if (depth == 0) {
    // Nothing encloses the outermost phase, so no time is charged; its interval starts with the
    // transition stored at the end.
    c.phase_stack[0] = phase;
  } else if (depth <= kPhaseStackDepth) {
    const uint32_t enclosing = c.phase_stack[depth - 1];
    // The phase number is checked before it indexes the totals, so an out-of-range phase still
    // nests correctly but collects nothing.
    if (now_ns > c.phase_last_transition && enclosing < kPhaseCount) {
      c.phase_ns[enclosing].fetch_add(now_ns - c.phase_last_transition, std::memory_order_relaxed);
    }
    // At the depth limit the enclosing phase is still charged up to now, but the new phase has no
    // slot to be stored in.
    if (depth < kPhaseStackDepth)
      c.phase_stack[depth] = phase;
  }
  if (phase < kPhaseCount)
    c.phase_entries[phase].fetch_add(1, std::memory_order_relaxed);
  // Depth keeps counting beyond the stack so that each exit still pairs with its entry. Time spent
  // in the phases that did not fit is charged to none.
  c.phase_depth = depth + 1;
  c.phase_last_transition = now_ns;
}

void ExitCommandProcessorPhase(uint64_t now_ns) {
  detail::CensusFields& c = detail::Fields();
  const uint32_t depth = c.phase_depth;
  // An exit without an entry is ignored; subtracting from 0 would wrap the unsigned depth.
  if (depth == 0)
    return;
  if (depth <= kPhaseStackDepth) {
    const uint32_t current = c.phase_stack[depth - 1];
    if (now_ns > c.phase_last_transition && current < kPhaseCount) {
      c.phase_ns[current].fetch_add(now_ns - c.phase_last_transition, std::memory_order_relaxed);
    }
  }
  c.phase_depth = depth - 1;
  // Moving the transition restarts the enclosing phase's interval here, which keeps the inner
  // phase's time out of it.
  c.phase_last_transition = now_ns;
}

void RecordLockWait(uint32_t lock_id, uint64_t wait_ns) {
  const uint32_t thread_id = CurrentHostThreadId();
  detail::CensusFields& c = detail::Fields();
  std::lock_guard lock(c.lock_waits_mutex);
  // Waits are merged per pair of thread and lock, so two threads waiting on one lock keep separate
  // entries.
  for (size_t i = 0; i < c.lock_wait_count; ++i) {
    LockWaitEntry& entry = c.lock_waits[i];
    if (entry.thread_id == thread_id && entry.lock_id == lock_id) {
      entry.total_ns += wait_ns;
      entry.count += 1;
      return;
    }
  }
  // When the table is full, new pairs are dropped while known pairs keep adding up. Room returns
  // when the sampling thread empties the table.
  if (c.lock_wait_count < kMaxLockWaitEntries)
    c.lock_waits[c.lock_wait_count++] = {thread_id, lock_id, wait_ns, 1};
}

void detail::RecordWaitRegMemEnabled(bool is_memory, uint32_t target, uint64_t duration_ns,
                                     uint64_t payload, uint64_t iterations, uint64_t payload_sum) {
  detail::CensusFields& c = detail::Fields();
  // Counted before the table lookup, so the count includes waits whose target finds no free entry.
  c.wait_reg_mem_count.fetch_add(1, std::memory_order_relaxed);
  // The memory bit is masked out of the target before it is set from is_memory, so a register and
  // a memory address with the same number get different keys, and a stray bit in a register number
  // cannot make it look like memory.
  const uint32_t key = (is_memory ? kWaitTargetMemoryBit : 0) | (target & ~kWaitTargetMemoryBit);
  std::lock_guard lock(c.wait_targets_mutex);
  WaitRegMemTargetStats* stats = nullptr;
  for (size_t i = 0; i < c.wait_target_count; ++i) {
    if (c.wait_targets[i].key == key) {
      stats = &c.wait_targets[i];
      break;
    }
  }
  if (stats == nullptr) {
    if (c.wait_target_count == kMaxWaitTargets)
      return;
    // Clearing the table only resets its count, so a reused slot still holds old sums and maxima
    // and has to be zeroed before use.
    stats = &c.wait_targets[c.wait_target_count++];
    *stats = {};
    stats->key = key;
  }
  stats->duration_total_ns += duration_ns;
  stats->waits += 1;
  stats->iterations_total += iterations;
  stats->payload_total += payload;
  stats->payload_sum_total += payload_sum;
  stats->payload_max = std::max(stats->payload_max, payload);
  stats->payload_sum_max = std::max(stats->payload_sum_max, payload_sum);
  stats->duration_max_ns = std::max(stats->duration_max_ns, duration_ns);
}

namespace {

std::vector<LockWaitEntry> TakeLockWaits(detail::CensusFields& c, bool clear) {
  std::lock_guard lock(c.lock_waits_mutex);
  std::vector<LockWaitEntry> entries(c.lock_waits, c.lock_waits + c.lock_wait_count);
  // The reset happens under the same lock as the copy; a wait recorded between two separate steps
  // would otherwise be lost. Callers sort and format the returned copy without holding up the
  // recording threads.
  if (clear)
    c.lock_wait_count = 0;
  return entries;
}

std::vector<WaitRegMemTargetStats> TakeWaitTargets(detail::CensusFields& c, bool clear) {
  std::lock_guard lock(c.wait_targets_mutex);
  std::vector<WaitRegMemTargetStats> targets(c.wait_targets, c.wait_targets + c.wait_target_count);
  if (clear)
    c.wait_target_count = 0;
  return targets;
}

}  // namespace

// Leaves the table as it is, so calling this does not take entries away from the next report.
std::vector<LockWaitEntry> SnapshotLockWaits() {
  return TakeLockWaits(detail::Fields(), false);
}

std::vector<WaitRegMemTargetStats> SnapshotWaitTargets() {
  return TakeWaitTargets(detail::Fields(), false);
}

// Flips the counting flag alone; it neither starts the sampling thread nor resets a counter.
void testing::SetEnabled(bool enabled) {
  detail::Fields().enabled.store(enabled, std::memory_order_relaxed);
}

// Each field is loaded separately, so the result is not a picture of one instant: an event may
// show in one counter and not yet in a related one. The totals are not reset, and users subtract
// two readings.
CounterReadings RateCensus::ReadCounters() const {
  CounterReadings r{};
  constexpr auto relaxed = std::memory_order_relaxed;
  r.vblank = vblank.load(relaxed);
  r.irq0 = irq0.load(relaxed);
  r.irq1 = irq1.load(relaxed);
  r.vdswap = vdswap.load(relaxed);
  r.present = present.load(relaxed);
  r.gpu_busy_ns = gpu_busy_ns.load(relaxed);
  r.gpu_wait_ns = gpu_wait_ns.load(relaxed);
  r.gpu_wait_count = gpu_wait_count.load(relaxed);
  r.swap_wait_ns = swap_wait_ns.load(relaxed);
  r.worker_busy_ns = worker_busy_ns.load(relaxed);
  r.worker_jobs = worker_jobs.load(relaxed);
  r.vdswap_thread_id = vdswap_thread_id.load(relaxed);
  r.last_swap_ns = last_swap_ns.load(relaxed);
  for (uint32_t i = 0; i < kPhaseCount; ++i) {
    r.phase_ns[i] = phase_ns[i].load(relaxed);
    r.phase_entries[i] = phase_entries[i].load(relaxed);
  }
  r.wait_reg_mem_count = wait_reg_mem_count.load(relaxed);
  for (int i = 0; i < 4; ++i) {
    r.present_interval[i] = present_interval[i].load(relaxed);
    r.descriptor_sets[i] = descriptor_sets[i].load(relaxed);
  }
  return r;
}

SpanReadings RateCensus::ReadSpans() const {
  // The values are positional and must follow the member order of SpanReadings. The span flags and
  // starts are plain variables, so no begin or end call may run during this read.
  return {gpu_busy_active, gpu_busy_start,     gpu_wait_busy_paused, gpu_wait_active,
          gpu_wait_start,  worker_busy_active, phase_depth,          phase_last_transition};
}

// ---- Start and stop

void Start(uint64_t vblank_interval_ticks, double refresh_rate_hz) {
  // Done even with the switch off and before taking the lock, so the calibration sleep falls here
  // and not in a later NowNanoseconds call.
  EnsureCalibrated();
  detail::CensusFields& c = detail::Fields();
  std::lock_guard lock(c.start_stop_mutex);
  if (c.started)
    return;
  // Set before the switch is read and not cleared by Stop, so only the first Start can have an
  // effect, even after a Stop.
  c.started = true;
  if (!ReadSwitch())
    return;
  // Both values are written before the thread is created, which makes them visible to Run without
  // atomics.
  c.vblank_interval_ticks = vblank_interval_ticks;
  c.refresh_rate_hz = refresh_rate_hz;
  GlobalCriticalRegion::ProfilingEnabled.store(1, std::memory_order_relaxed);
  c.enabled.store(true, std::memory_order_relaxed);
  // Must precede the thread's creation: Run tests this flag first and would return at once if it
  // were false.
  c.running.store(true, std::memory_order_relaxed);
  try {
    c.sampler.emplace([] { g_census.Run(); });
  } catch (...) {
    // If the thread cannot be created, counting is turned off again, since no report would ever
    // empty the tables, and the caller gets the exception.
    c.running.store(false, std::memory_order_relaxed);
    c.enabled.store(false, std::memory_order_relaxed);
    throw;
  }
}

void Stop() {
  detail::CensusFields& c = detail::Fields();
  // The thread is moved out under the lock and joined without it. Of two simultaneous Stop calls
  // only one obtains the thread, so it is joined once.
  std::optional<std::thread> sampler;
  {
    std::lock_guard lock(c.start_stop_mutex);
    if (!c.started)
      return;
    // Run looks at this flag only between sleeps, so the join below can take about a second, or
    // longer while a report is being written.
    c.running.store(false, std::memory_order_relaxed);
    sampler.swap(c.sampler);
  }
  if (sampler) {
    if (sampler->get_id() == std::this_thread::get_id()) {
      // Put it back: the thread still runs and someone else must join it.
      std::lock_guard lock(c.start_stop_mutex);
      // Without the swap back, the throw would destroy a local std::thread that is still joinable,
      // which ends the process through std::terminate.
      c.sampler.swap(sampler);
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                              "rate census: Stop on its own sampling thread");
    }
    sampler->join();
  }
  // Counting continues until the sampler has ended.
  c.enabled.store(false, std::memory_order_relaxed);
}

// The thread reads this object's members, so it is joined before they are destroyed. The exception
// is caught because one leaving a destructor terminates the process.
RateCensus::~RateCensus() {
  try {
    Stop();
  } catch (...) {
    // Exit on the sampling thread itself: nothing can join it.
    if (sampler)
      sampler->detach();
  }
}

// ---- The sampling thread

namespace {

struct Previous {
  uint64_t host_ms;
  uint64_t guest_ticks;
  // Kept in 32 bits; the report subtracts in 32 bits as well, so a wrap does no harm: from
  // 4294967290 to 704 gives 710.
  uint32_t guest_ms;
  CounterReadings counters;
};

Previous ReadPrevious(const RateCensus& c) {
  // Braced initialisers are evaluated left to right, so the clocks are read just before the
  // counters they are paired with.
  return {Clock::QueryHostUptimeMillis(), Clock::QueryGuestTickCount(),
          static_cast<uint32_t>(Clock::QueryGuestUptimeMillis()), c.ReadCounters()};
}

// Shows the first four targets, so the caller must sort by total time first, and elapsed_ms must
// not be 0. A register target 0x5C8 with 50,000,000 ns in 3 waits over 2000 ms prints as
// "reg5C8:25.000:3", the middle figure being milliseconds per second.
std::string WaitTargetSummary(const std::vector<WaitRegMemTargetStats>& targets,
                              double elapsed_ms) {
  if (targets.empty())
    return "none";
  std::string text;
  const size_t shown = std::min<size_t>(targets.size(), 4);
  for (size_t i = 0; i < shown; ++i) {
    const WaitRegMemTargetStats& t = targets[i];
    if (i != 0)
      text += '|';
    fmt::format_to(std::back_inserter(text), "{}{:X}:{:.3f}:{}",
                   (t.key & kWaitTargetMemoryBit) ? "mem" : "reg", t.key & ~kWaitTargetMemoryBit,
                   static_cast<double>(t.duration_total_ns) / 1e6 * 1000.0 / elapsed_ms, t.waits);
  }
  return text;
}

// Unlike the summary, this prints all targets, and its durations are per wait, not per second: 4
// waits totalling 10,000,000 ns show dur_ms_mean=2.500. The empty case keeps the same field names
// for whoever parses the log.
std::string WaitTargetDetails(const std::vector<WaitRegMemTargetStats>& targets) {
  if (targets.empty()) {
    return "addr=none waits=0 iter_total=0 payload_ms_mean=0 payload_ms_max=0 "
           "payload_ms_sum_mean=0 payload_ms_sum_max=0 dur_ms_mean=0 dur_ms_max=0";
  }
  std::string text;
  for (size_t i = 0; i < targets.size(); ++i) {
    const WaitRegMemTargetStats& t = targets[i];
    if (i != 0)
      text += '|';
    const uint32_t index = t.key & ~kWaitTargetMemoryBit;
    const std::string addr = (t.key & kWaitTargetMemoryBit) ? fmt::format("{:08X}", index)
                                                            : fmt::format("reg{:X}", index);
    const double waits = static_cast<double>(t.waits);
    auto mean = [&](double total) { return t.waits == 0 ? 0.0 : total / waits; };
    fmt::format_to(std::back_inserter(text),
                   "addr={} waits={} iter_total={} payload_ms_mean={:.3f} payload_ms_max={} "
                   "payload_ms_sum_mean={:.3f} payload_ms_sum_max={} dur_ms_mean={:.3f} "
                   "dur_ms_max={:.3f}",
                   addr, t.waits, t.iterations_total, mean(static_cast<double>(t.payload_total)),
                   t.payload_max, mean(static_cast<double>(t.payload_sum_total)), t.payload_sum_max,
                   mean(static_cast<double>(t.duration_total_ns) / 1e6),
                   static_cast<double>(t.duration_max_ns) / 1e6);
  }
  return text;
}

// The thread id is not printed, so one lock can appear several times, once per waiting thread.
// Lock 7 with 3,000,000 ns in 12 waits over 1000 ms prints as "?<-?(7):3.000:12".
std::string LockWaitText(const std::vector<LockWaitEntry>& waits, double elapsed_ms) {
  if (waits.empty())
    return "none";
  std::string text;
  for (size_t i = 0; i < waits.size(); ++i) {
    const LockWaitEntry& w = waits[i];
    if (i != 0)
      text += '|';
    // The waiter and the holder are not sampled: both read "?".
    fmt::format_to(std::back_inserter(text), "?<-?({}):{:.3f}:{}", w.lock_id,
                   static_cast<double>(w.total_ns) / 1e6 * 1000.0 / elapsed_ms, w.count);
  }
  return text;
}

}  // namespace

void RateCensus::Run() {
  thread::SetCurrentThreadName("Rate Census");
  // The baseline is taken before the first sleep, so the first report covers only time since the
  // thread started.
  Previous previous = ReadPrevious(*this);
  uint64_t tick_base = SteadyNanoseconds();
  constexpr uint64_t kTickNs = 1'000'000'000;
  constexpr uint64_t kMaxSleepMs = 86'400'000;
  for (;;) {
    if (!running.load(std::memory_order_relaxed))
      return;
    // One-second grid from the thread's start: a slow report does not shift later ticks.
    const uint64_t target = tick_base + kTickNs;
    for (uint64_t now = SteadyNanoseconds(); now < target; now = SteadyNanoseconds()) {
      // Rounded up to whole milliseconds: 1,200,001 ns left becomes 2 ms, and 300 ns becomes 1 ms
      // where rounding down would spin on zero-length sleeps.
      const uint64_t remaining_ms = std::min((target - now + 999'999) / 1'000'000, kMaxSleepMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(remaining_ms));
    }
    // Advances by exactly one second, not to the present time. If a report overruns by several
    // seconds, the missed ticks follow without sleeping until the grid has caught up.
    tick_base = target;
    // Stop may have been called during the sleep; the last partial interval is then not reported.
    if (!running.load(std::memory_order_relaxed))
      return;
    const Previous current = ReadPrevious(*this);
    const uint64_t elapsed =
        current.host_ms > previous.host_ms ? current.host_ms - previous.host_ms : 0;
    if (elapsed == 0)
      continue;  // no report; the counts carry over to the next tick
    const double elapsed_ms = static_cast<double>(elapsed);
    const CounterReadings& now = current.counters;
    const CounterReadings& before = previous.counters;
    // Scales by the measured interval, since ticks are not exactly a second apart: 61 events in
    // 1017 ms are 59.980 per second.
    auto rate = [&](uint64_t delta) { return static_cast<double>(delta) * 1000.0 / elapsed_ms; };
    auto ms_per_s = [&](uint64_t delta_ns) {
      return static_cast<double>(delta_ns) / 1e6 * 1000.0 / elapsed_ms;
    };

    // Taken after the zero-interval check, so a skipped tick leaves the tables to the next report.
    // They are emptied even if nothing is logged below, which keeps each report to its own
    // interval.
    std::vector<WaitRegMemTargetStats> targets = TakeWaitTargets(*this, true);
    std::sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) {
      return a.duration_total_ns > b.duration_total_ns;
    });
    const std::string summary = WaitTargetSummary(targets, elapsed_ms);

    std::vector<LockWaitEntry> waits = TakeLockWaits(*this, true);
    std::sort(waits.begin(), waits.end(),
              [](const auto& a, const auto& b) { return a.total_ns > b.total_ns; });
    // Only the six longest waits are kept, which relies on the sort above.
    if (waits.size() > 6)
      waits.resize(6);

    uint64_t interval_delta[4];
    for (int i = 0; i < 4; ++i) {
      // These differences have their own baseline, a member that moves on with every report,
      // instead of the local previous readings.
      interval_delta[i] = now.present_interval[i] - previous_present_interval[i];
      previous_present_interval[i] = now.present_interval[i];
    }
    const uint64_t* desc_now = now.descriptor_sets;
    const uint64_t* desc_before = before.descriptor_sets;
    const uint64_t steady_ns = SteadyNanoseconds();

    spdlog::logger* logger = GetLogger(kLogCore);
    // Checked once up front, so the long texts below are not built when info messages are filtered
    // out.
    if (logger != nullptr && logger->should_log(spdlog::level::info)) {
      const uint64_t t_ms = current.host_ms;
      const uint32_t tid = now.vdswap_thread_id;
      QOV_LOG_INFO(
          kLogCore,
          "[rate-census] steady_ns={} t_ms={} vblank={:.3f} irq0={:.3f} irq1={:.3f} "
          "vdswap={:.3f} present={:.3f} guest_ticks_per_s={:.3f} guest_ms_per_s={:.3f} "
          "vblank_interval_ticks={} refresh_hz={:.3f} gpu_busy_ms={:.3f} gpu_wait_ms={:.3f} "
          "gpu_wait_count={} swap_wait_ms={:.3f} vdswap_tid={} vdswap_thread_cpu_pct={:.3f}",
          steady_ns, t_ms, rate(now.vblank - before.vblank), rate(now.irq0 - before.irq0),
          rate(now.irq1 - before.irq1), rate(now.vdswap - before.vdswap),
          rate(now.present - before.present), rate(current.guest_ticks - previous.guest_ticks),
          rate(static_cast<uint32_t>(current.guest_ms - previous.guest_ms)), vblank_interval_ticks,
          refresh_rate_hz, ms_per_s(now.gpu_busy_ns - before.gpu_busy_ns),
          ms_per_s(now.gpu_wait_ns - before.gpu_wait_ns),
          now.gpu_wait_count - before.gpu_wait_count,
          ms_per_s(now.swap_wait_ns - before.swap_wait_ns), tid, 0.0);
      QOV_LOG_INFO(kLogCore,
                   "[rate-census-submit] t_ms={} worker_busy_ms={:.3f} "
                   "worker_jobs_per_s={:.3f}",
                   t_ms, ms_per_s(now.worker_busy_ns - before.worker_busy_ns),
                   rate(now.worker_jobs - before.worker_jobs));
      // No per-thread CPU samples are kept: these fields are fixed.
      QOV_LOG_INFO(kLogCore,
                   "[rate-census-cpu] t_ms={} vdswap_tid={} vdswap_thread={} "
                   "vdswap_thread_cpu_pct={:.3f} top={}",
                   t_ms, tid, "unknown", 0.0, "none");
      auto phase_ms = [&](uint32_t p) { return ms_per_s(now.phase_ns[p] - before.phase_ns[p]); };
      // Plain differences, not rates: 90 draws in an interval of 1500 ms print as 90, while the
      // phase times beside them are scaled to one second.
      auto entries = [&](uint32_t p) { return now.phase_entries[p] - before.phase_entries[p]; };
      QOV_LOG_INFO(kLogCore,
                   "[rate-census-cp] t_ms={} wait_reg_mem_ms={:.3f} draw_ms={:.3f} "
                   "copy_ms={:.3f} swap_ms={:.3f} submit_ms={:.3f} submit_drain_ms={:.3f} "
                   "wait_reg_mem_count={} draws={} copies={} swaps={} submits={} "
                   "submit_drains={} wait_targets={}",
                   t_ms, phase_ms(kPhaseWaitRegMem), phase_ms(kPhaseDraw), phase_ms(kPhaseCopy),
                   phase_ms(kPhaseSwap), phase_ms(kPhaseSubmit), phase_ms(kPhaseSubmitDrain),
                   now.wait_reg_mem_count - before.wait_reg_mem_count, entries(kPhaseDraw),
                   entries(kPhaseCopy), entries(kPhaseSwap), entries(kPhaseSubmit),
                   entries(kPhaseSubmitDrain), summary);
      QOV_LOG_INFO(kLogCore, "[rate-census-wait] t_ms={} {}", t_ms, WaitTargetDetails(targets));
      QOV_LOG_INFO(kLogCore, "[rate-census-lock] t_ms={} waits={}", t_ms,
                   LockWaitText(waits, elapsed_ms));
      QOV_LOG_INFO(kLogCore,
                   "[rate-census-swap] t_ms={} present_interval0={} interval1={} interval2={} "
                   "other={}",
                   t_ms, interval_delta[0], interval_delta[1], interval_delta[2],
                   interval_delta[3]);
      // The report's order, not the record's: vertex written, vertex reused, pixel written,
      // pixel reused.
      QOV_LOG_INFO(kLogCore,
                   "[rate-census-desc] t_ms={} vertex_written={} vertex_reused={} "
                   "pixel_written={} pixel_reused={}",
                   t_ms, desc_now[0] - desc_before[0], desc_now[2] - desc_before[2],
                   desc_now[1] - desc_before[1], desc_now[3] - desc_before[3]);
    }
    // Has to come last: before and desc_before refer into previous, so assigning earlier would
    // turn the counter differences into 0.
    previous = current;
  }
}

}  // namespace qov::diagnostics::rate_census
