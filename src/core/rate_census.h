#pragma once

// The rate census: how often, and for how long, the display and GPU road works. Code all over the
// runtime calls the counting operations below at the moment an event happens (vertical blanks,
// graphics interrupts, guest swaps and host presents, the command processor's busy, wait and
// per-phase time, WAIT_REG_MEM polls, waits on the global critical region, the submission
// worker's load, descriptor-set reuse). Once a second the "Rate Census" thread turns the counts
// into one block of eight "[rate-census...]" lines on the core logger.
//
// Everything is off unless the environment variable BRENMOOR_RATE_CENSUS is exactly "1" when the
// first Start of the process runs. While off, every counting operation costs one relaxed read of
// the enabled flag, inline at the call site, and nothing else.
//
// Threads: counters are atomics and may be bumped from any thread. Each span group has one writer:
// GPU busy and GPU wait and the phase stack belong to the command processor's thread, the worker
// span to the submission worker. The two tables have a mutex each.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qov::diagnostics::rate_census {

// Command-processor phases: the numbers are part of the interface, the report names them.
enum Phase : uint32_t {
  kPhaseWaitRegMem = 0,
  kPhaseDraw = 1,
  kPhaseCopy = 2,
  kPhaseSwap = 3,
  kPhaseSubmit = 4,
  kPhaseSubmitDrain = 5,
};
inline constexpr uint32_t kPhaseCount = 6;
inline constexpr uint32_t kPhaseStackDepth = 8;
inline constexpr size_t kMaxLockWaitEntries = 256;
inline constexpr size_t kMaxWaitTargets = 64;
// Bit 31 of a wait-target key: a memory target (else a register).
inline constexpr uint32_t kWaitTargetMemoryBit = 0x80000000u;

struct LockWaitEntry {
  uint32_t thread_id;  // host id of the waiting thread
  uint32_t lock_id;    // 0: the global critical region
  uint64_t total_ns;
  uint64_t count;
};

struct WaitRegMemTargetStats {
  uint32_t key;
  uint64_t duration_total_ns;
  uint64_t waits;
  uint64_t iterations_total;
  uint64_t payload_total;
  uint64_t payload_sum_total;
  uint64_t payload_max;
  uint64_t payload_sum_max;
  uint64_t duration_max_ns;
};

// One reading of every counter, in the record's order (the sampler's and the tests' view).
struct CounterReadings {
  uint64_t vblank;
  uint64_t irq0;
  uint64_t irq1;
  uint64_t vdswap;
  uint64_t present;
  uint64_t gpu_busy_ns;
  uint64_t gpu_wait_ns;
  uint64_t gpu_wait_count;
  uint64_t swap_wait_ns;
  uint64_t worker_busy_ns;
  uint64_t worker_jobs;
  uint32_t vdswap_thread_id;
  uint64_t last_swap_ns;
  uint64_t phase_ns[kPhaseCount];
  uint64_t phase_entries[kPhaseCount];
  uint64_t wait_reg_mem_count;
  uint64_t present_interval[4];  // intervals 0, 1, 2, and 3 or more
  uint64_t descriptor_sets[4];   // vertex written, pixel written, vertex reused, pixel reused
  bool operator==(const CounterReadings&) const = default;
};

// The span state of the three span groups and the phase stack (the sampler's and the tests' view
// of what the counting side keeps between a begin and its end).
struct SpanReadings {
  bool gpu_busy_active;
  uint64_t gpu_busy_start;
  bool gpu_wait_busy_paused;
  bool gpu_wait_active;
  uint64_t gpu_wait_start;
  bool worker_busy_active;
  uint32_t phase_depth;
  uint64_t phase_last_transition;
};

class RateCensus;

namespace detail {
// The census record's fields. Only the counting operations and the sampler touch them (through
// Fields()); everyone else reads the ReadCounters and ReadSpans views.
struct CensusFields {
  // Counters.
  std::atomic<uint64_t> vblank{0};
  std::atomic<uint64_t> irq0{0};
  std::atomic<uint64_t> irq1{0};
  std::atomic<uint64_t> vdswap{0};
  std::atomic<uint64_t> present{0};
  std::atomic<uint64_t> gpu_busy_ns{0};
  std::atomic<uint64_t> gpu_wait_ns{0};
  std::atomic<uint64_t> gpu_wait_count{0};
  std::atomic<uint64_t> swap_wait_ns{0};
  std::atomic<uint64_t> worker_busy_ns{0};
  std::atomic<uint64_t> worker_jobs{0};
  std::atomic<uint32_t> vdswap_thread_id{0};
  std::atomic<uint64_t> last_swap_ns{0};
  std::atomic<uint64_t> phase_ns[kPhaseCount] = {};
  std::atomic<uint64_t> phase_entries[kPhaseCount] = {};
  std::atomic<uint64_t> wait_reg_mem_count{0};
  std::atomic<uint64_t> present_interval[4] = {};
  std::atomic<uint64_t> descriptor_sets[4] = {};

  // Control.
  std::atomic<bool> enabled{false};
  std::atomic<bool> running{false};
  std::mutex start_stop_mutex;
  bool started = false;
  std::optional<std::thread> sampler;
  uint64_t vblank_interval_ticks = 0;
  double refresh_rate_hz = 0.0;

  // Span state (one writing thread per group, see above).
  bool gpu_busy_active = false;
  uint64_t gpu_busy_start = 0;
  bool gpu_wait_busy_paused = false;
  bool gpu_wait_active = false;
  uint64_t gpu_wait_start = 0;
  bool worker_busy_active = false;
  uint64_t worker_busy_start = 0;
  uint32_t phase_stack[kPhaseStackDepth] = {};
  uint32_t phase_depth = 0;
  uint64_t phase_last_transition = 0;

  // The sampler's previous present-interval readings.
  uint64_t previous_present_interval[4] = {};

  // Lock-wait table.
  std::mutex lock_waits_mutex;
  LockWaitEntry lock_waits[kMaxLockWaitEntries] = {};
  size_t lock_wait_count = 0;

  // Wait-target table (at most 64 keys, searched in place).
  std::mutex wait_targets_mutex;
  WaitRegMemTargetStats wait_targets[kMaxWaitTargets] = {};
  size_t wait_target_count = 0;
};
// The one record's fields, for the counting operations.
CensusFields& Fields();
}  // namespace detail

// The one process-wide census record. Counters only grow (they wrap at 2^64); the sampler works
// with differences. Fixed-size tables, so the counting side never allocates and a late caller on
// a thread that outlives main touches no freed memory.
class RateCensus : private detail::CensusFields {
 public:
  constexpr RateCensus() = default;
  // Stops and joins a sampling thread that still runs.
  ~RateCensus();
  RateCensus(const RateCensus&) = delete;
  RateCensus& operator=(const RateCensus&) = delete;

  // The body of the sampling thread.
  void Run();

  CounterReadings ReadCounters() const;
  // The span state, read without a lock: exact only when its writers are idle (as in tests).
  SpanReadings ReadSpans() const;
  bool enabled_now() const { return enabled.load(std::memory_order_relaxed); }

 private:
  friend detail::CensusFields& detail::Fields();
};

// The record. Constant-initialised: usable from any static initialiser or thread.
extern RateCensus g_census;

inline detail::CensusFields& detail::Fields() {
  return g_census;
}

// ---- Start and stop

// The first call of the process calibrates the census clock (about 20 ms, whatever the switch
// says) and reads the switch; with it on, keeps the vertical-blank interval (guest ticks) and the
// refresh rate, profiles every acquisition of the global critical region from now on, enables
// counting and starts the "Rate Census" thread. Later calls change nothing, also after a Stop.
// Throws std::system_error when the thread cannot be created.
void Start(uint64_t vblank_interval_ticks, double refresh_rate_hz);
// Ends and joins the sampling thread (up to about a second), then disables counting; lock
// profiling stays on. Throws std::system_error (resource deadlock) on the sampling thread itself.
void Stop();

inline bool IsEnabled() {
  return g_census.enabled_now();
}

// ---- Counting

namespace detail {
void CountVdSwapEnabled();
void CountPresentEnabled();
void BeginGpuBusyEnabled();
void BeginGpuWaitEnabled();
void BeginSubmissionWorkerBusyEnabled();
void RecordWaitRegMemEnabled(bool is_memory, uint32_t target, uint64_t duration_ns,
                             uint64_t payload, uint64_t iterations, uint64_t payload_sum);
}  // namespace detail

inline void CountVblank() {
  if (IsEnabled()) [[unlikely]]
    detail::Fields().vblank.fetch_add(1, std::memory_order_relaxed);
}

// Source 0 counts as irq0, source 1 as irq1; other sources are not counted.
inline void CountInterrupt(uint32_t source) {
  if (IsEnabled()) [[unlikely]] {
    if (source == 0)
      detail::Fields().irq0.fetch_add(1, std::memory_order_relaxed);
    else if (source == 1)
      detail::Fields().irq1.fetch_add(1, std::memory_order_relaxed);
  }
}

// Every guest swap. The freeze logger hears of it first, whether the census runs or not; counting
// remembers the first swapping thread and the swap's time for the swap-wait measurement.
void CountVdSwap();

// The presentation interval the guest asked for, in buckets 0, 1, 2, and 3 or more.
inline void CountPresentInterval(uint32_t interval) {
  if (IsEnabled()) [[unlikely]]
    detail::Fields().present_interval[interval < 3 ? interval : 3].fetch_add(
        1, std::memory_order_relaxed);
}

// Every host present. The freeze logger hears of it first; counting adds the time since the last
// unmatched swap to the swap wait.
void CountPresent();

// Around the execution of ring packets. The end closes an open span even once counting stopped.
inline void BeginGpuBusy() {
  if (IsEnabled()) [[unlikely]]
    detail::BeginGpuBusyEnabled();
}
void EndGpuBusy();
// Around the CPU's wait for a submission fence: the wait pauses an open busy span, whose time
// then resumes after it.
inline void BeginGpuWait() {
  if (IsEnabled()) [[unlikely]]
    detail::BeginGpuWaitEnabled();
}
void EndGpuWait();

// The asynchronous submission worker, per job: begin, count, submit, end.
inline void BeginSubmissionWorkerBusy() {
  if (IsEnabled()) [[unlikely]]
    detail::BeginSubmissionWorkerBusyEnabled();
}
void EndSubmissionWorkerBusy();
inline void CountSubmissionJob() {
  if (IsEnabled()) [[unlikely]]
    detail::Fields().worker_jobs.fetch_add(1, std::memory_order_relaxed);
}

// A guest-shader descriptor set written (reused false) or bound again (reused true).
inline void CountDescriptorSetUpdate(bool vertex, bool reused) {
  if (IsEnabled()) [[unlikely]]
    detail::Fields().descriptor_sets[(reused ? 2 : 0) + (vertex ? 0 : 1)].fetch_add(
        1, std::memory_order_relaxed);
}

// The census clock: the time-stamp counter scaled to nanoseconds (calibrated once per process
// against the monotonic clock; the monotonic clock itself when the counter cannot be used).
uint64_t NowNanoseconds();

// The command processor's phase stack (8 deep; deeper levels count entries but charge their time
// to no phase; phases above 5 take a slot and are neither timed nor counted). Callers enter a
// phase only when IsEnabled was true on entry; these two do not test it.
void EnterCommandProcessorPhase(uint32_t phase, uint64_t now_ns);
void ExitCommandProcessorPhase(uint64_t now_ns);

// A profiled lock found held by another thread. Does nothing; a place to hook a probe.
inline void OnGlobalLockContended(uint32_t) {}

// One wait of the calling thread on a lock (0: the global critical region). Records whether or not
// counting is enabled; a 257th (thread, lock) pair within one second is dropped.
void RecordLockWait(uint32_t lock_id, uint64_t wait_ns);

// One WAIT_REG_MEM wait that did not hold at its first poll: memory or register, the poll target
// as the packet holds it, its duration, the requested wait between polls in ms, the number of
// unsatisfied polls and the sum of the wait over them. A 65th target within one second is counted
// but gets no table entry.
inline void RecordWaitRegMem(bool is_memory, uint32_t target, uint64_t duration_ns,
                             uint64_t payload, uint64_t iterations, uint64_t payload_sum) {
  if (IsEnabled()) [[unlikely]]
    detail::RecordWaitRegMemEnabled(is_memory, target, duration_ns, payload, iterations,
                                    payload_sum);
}

// Copies of the two tables as they stand (the sampler empties them each second).
std::vector<LockWaitEntry> SnapshotLockWaits();
std::vector<WaitRegMemTargetStats> SnapshotWaitTargets();

namespace testing {
// Turns counting on or off without the switch, the thread or lock profiling.
void SetEnabled(bool enabled);
}  // namespace testing

}  // namespace qov::diagnostics::rate_census
