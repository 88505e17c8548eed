/*
 * Reports guest allocation failures without flooding the log, can make chosen allocations fail on
 * purpose, and defines the memory settings. NoteAllocFailure passes each failure through three
 * limits: a summary per time window, a fixed budget of full messages, and a throttled detail line
 * per heap. ShouldInjectAllocFailure decides from two of the settings and a running count. Both
 * work on one process-wide state, whose counters are relaxed atomics and whose throttle slots are
 * guarded by a mutex.
 */
#include "system/memory_diagnostics.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/logging.h"
#include "system/base_heap.h"
#include "system/thread_state.h"

QOV_DEFINE_BOOL(protect_zero, true, "Protect the zero page from reads and writes", "Memory");
QOV_CVAR_LIFECYCLE(protect_zero, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_BOOL(protect_on_release, false, "Protect released memory to prevent accesses",
                "Memory");
QOV_DEFINE_UINT32(log_heap_summary_seconds, 0,
                  "Log the free / largest-free-block numbers of every guest heap every N seconds "
                  "(0 = off)",
                  "Memory");
QOV_CVAR_LIFECYCLE(log_heap_summary_seconds, qov::cvar::FlagLifecycle::kRequiresRestart);

// The description names hexadecimal addresses, so the text may be given in that form too.
namespace cvars {
uint32_t debug_fail_alloc_at = 0;
}
static ::qov::cvar::Registrar qov_cvar_registrar_debug_fail_alloc_at([] {
  qov::cvar::FlagInfo info = qov::cvar::MakeFlag(
      "debug_fail_alloc_at", "Memory",
      "Fault injection: guest allocations whose heap base or search-range start equals this "
      "address fail once debug_fail_alloc_nth of them have been made (0 = off). 0x70000000 = "
      "thread stacks, 0x30000000 = system heap",
      &cvars::debug_fail_alloc_at);
  info.setter = [](std::string_view text) {
    uint32_t value = 0;
    // Text that does not parse is rejected before the assignment, so the setting keeps its earlier
    // value.
    if (!qov::memory::ParseGuestAddressText(text, &value)) return false;
    cvars::debug_fail_alloc_at = value;
    return true;
  };
  return info;
}());
QOV_CVAR_LIFECYCLE(debug_fail_alloc_at, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_UINT32(debug_fail_alloc_nth, 1,
                  "Fault injection: number of matching allocations that succeed before "
                  "debug_fail_alloc_at allocations start failing",
                  "Memory");
QOV_CVAR_LIFECYCLE(debug_fail_alloc_nth, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_BOOL(scribble_heap, false, "Scribble 0xCD into all allocated heap memory", "Memory");

namespace qov::memory {
namespace {

constexpr uint32_t kFullLogLimit = 32;
constexpr int kThrottleSlots = 16;
constexpr uint32_t kDetailBurst = 6;
constexpr uint64_t kDetailQuietNs = 5'000'000'000ull;
constexpr uint64_t kSummaryWindowNs = 1'000'000'000ull;

// A slot belongs to one heap from its first failure until the state is reset. The key is the base
// plus one so that a heap based at guest 0 differs from an empty slot.
struct ThrottleSlot {
  uint32_t heap_key;  // heap base + 1; 0 = empty
  uint32_t details_logged;
  uint64_t last_detail_ns;
};

// The window counters are updated independently of each other, so a failure racing with the end of
// a window may be counted in either one; the sums serve logging only. `slots` is read and written
// only under `throttle_mutex`.
struct FailureState {
  std::atomic<uint64_t> window_start_ns{0};
  std::atomic<uint64_t> window_failures{0};
  std::atomic<uint64_t> window_search_ns{0};
  std::atomic<uint32_t> full_logged{0};
  std::mutex throttle_mutex;
  ThrottleSlot slots[kThrottleSlots] = {};
  std::atomic<uint32_t> injection_count{0};
};

FailureState& State() {
  static FailureState* state = new FailureState();  // used by threads that outlive main
  return *state;
}

uint64_t SteadyNanoseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether this failure may have a detail line (the throttle), under the throttle's mutex.
bool TakeDetailSlot(FailureState& s, uint32_t heap_base, uint64_t now) {
  std::lock_guard lock(s.throttle_mutex);
  uint32_t key = heap_base + 1;
  for (ThrottleSlot& slot : s.slots) {
    // Slots fill from the front and are not emptied singly, so a heap's own slot is met before any
    // empty one. Once all 16 are taken, a further heap gets no detail lines.
    if (slot.heap_key != key && slot.heap_key != 0) continue;
    slot.heap_key = key;
    // The first six lines for a heap pass at once; after that one passes when five seconds have
    // gone by since the last line logged. Refused failures leave the time alone, so a steady
    // stream of them cannot postpone the next line.
    if (slot.details_logged >= kDetailBurst && now - slot.last_detail_ns < kDetailQuietNs) {
      return false;
    }
    slot.details_logged += 1;
    slot.last_detail_ns = now;
    return true;
  }
  return false;
}

}  // namespace

// Parsing stops at the first character that is not a digit and ignores the rest: "12ab" gives 12,
// while "0x" alone fails for want of digits. `out_value` is written only on success.
bool ParseGuestAddressText(std::string_view text, uint32_t* out_value) {
  uint64_t value = 0;
  size_t digits = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (size_t i = 2; i < text.size(); ++i) {
      int d = HexDigit(text[i]);
      if (d < 0) break;
      value = value * 16 + static_cast<uint64_t>(d);
      // Checking after every digit keeps the 64-bit accumulator far from wrapping, however long
      // the text is.
      if (value > 0xFFFFFFFFull) return false;
      ++digits;
    }
  } else {
    for (char c : text) {
      if (c < '0' || c > '9') break;
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > 0xFFFFFFFFull) return false;
      ++digits;
    }
  }
  if (digits == 0) return false;
  *out_value = static_cast<uint32_t>(value);
  return true;
}

bool ShouldInjectAllocFailure(uint32_t heap_base, uint32_t range_low) {
  uint32_t at = cvars::debug_fail_alloc_at;
  if (at == 0 || (at != heap_base && at != range_low)) return false;
  // Matches on the heap base and on the range start share this count. With debug_fail_alloc_nth at
  // 1, the first match reads 0 and succeeds, the second reads 1 and fails, as do those after it;
  // with 0 the first one already fails.
  uint32_t previous = State().injection_count.fetch_add(1, std::memory_order_relaxed);
  return previous >= cvars::debug_fail_alloc_nth;
}

void NoteAllocFailure(std::string_view message, uint64_t search_ns, BaseHeap* heap,
                      uint32_t range_low, uint32_t range_high, uint64_t requested_size) {
  FailureState& s = State();
  uint64_t now = SteadyNanoseconds();

  uint64_t start = s.window_start_ns.load(std::memory_order_relaxed);
  if (start == 0) {
    // Zero means no window is open yet, so the first failure only starts one.
    s.window_start_ns.compare_exchange_strong(start, now, std::memory_order_relaxed);
  } else if (now - start >= kSummaryWindowNs &&
             s.window_start_ns.compare_exchange_strong(start, now, std::memory_order_relaxed)) {
    uint64_t count = s.window_failures.exchange(0, std::memory_order_relaxed);
    uint64_t spent = s.window_search_ns.exchange(0, std::memory_order_relaxed);
    if (count != 0) {
      QOV_LOG_WARN(kLogSys,
                   "[alloc-fail] {} guest allocation failures in the last {:.1f} s, {:.1f} ms in "
                   "failed page-table searches (only the first {} are logged in full)",
                   count, static_cast<double>(now - start) / 1e9,
                   static_cast<double>(spent) / 1e6, kFullLogLimit);
    }
  }
  // Added after the summary, so the failure that closes a window counts towards the new one.
  s.window_failures.fetch_add(1, std::memory_order_relaxed);
  s.window_search_ns.fetch_add(search_ns, std::memory_order_relaxed);

  if (s.full_logged.fetch_add(1, std::memory_order_relaxed) < kFullLogLimit) {
    QOV_LOG_ERROR(kLogSys, "{}", message);
  }

  // The slot is claimed before the range statistics are gathered, so throttled failures skip that
  // work, and the throttle mutex is already released when the heap is queried.
  if (heap == nullptr || !TakeDetailSlot(s, heap->heap_base(), now)) return;
  RangeStats stats = heap->GetRangeStats(range_low, range_high);
  // Stays 0 when the failing thread has no guest thread state or context.
  uint32_t guest_lr = 0;
  if (runtime::ThreadState* state = runtime::ThreadState::Get()) {
    if (PPCContext* context = state->context()) guest_lr = context->lr.u32;
  }
  QOV_LOG_ERROR(kLogSys,
                "[alloc-fail-detail] heap={:08X}-{:08X} page={:#x} range={:08X}-{:08X} "
                "requested={:#x} free={:#x} of {:#x} largest_free={:#x} guest_lr={:08X}",
                heap->heap_base(), heap->heap_base() + heap->heap_size() - 1, heap->page_size(),
                range_low, range_high, requested_size, stats.free_bytes, stats.total_bytes,
                stats.largest_free_bytes, guest_lr);
}

// Also restarts the injection count, so the configured number of matching allocations succeed
// again; the settings themselves are untouched.
void ResetAllocFailureStateForTesting() {
  FailureState& s = State();
  s.window_start_ns.store(0);
  s.window_failures.store(0);
  s.window_search_ns.store(0);
  s.full_logged.store(0);
  s.injection_count.store(0);
  std::lock_guard lock(s.throttle_mutex);
  for (ThrottleSlot& slot : s.slots) slot = ThrottleSlot{};
}

}  // namespace qov::memory
