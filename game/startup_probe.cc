/*
 * Puts a logging probe around a fixed set of translated guest functions. The wrappers generated at
 * the end take a call either straight to the translation or through Enter_ and Probe, which runs
 * the translation and logs its arguments, its result and some guest memory. The choice rests on
 * environment variables read once, and a wrapper with the probe off remembers it in its route.
 * Slots hold the call counts that Probe raises and a background thread reports every two seconds.
 * The translation runs exactly once per call on either path, and the probe only reads guest
 * memory.
 */
#include "game/startup_probe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/logging.h"
#include "system/guest_range.h"

namespace qov::game::startup_probe {

namespace {

// kState calls have one 32-byte entry of a guest table read before and after the translation, so
// that a change shows in the log. kPlain calls skip this and log extra words picked by label
// instead.
enum class Kind { kState, kPlain };

constexpr int32_t kSlotCount = 40;
constexpr int32_t kNoSlot = -1;

// One wrapped function's counters. label stays null until the slot is claimed and its release
// store publishes it. calls is raised by whichever thread makes the call, while reported is
// changed by the summary thread alone.
struct Slot {
  std::atomic<const char*> label{nullptr};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> reported{0};
  uint32_t last_r4 = 0;      // under g_table_mutex
  uint32_t last_result = 0;  // under g_table_mutex
};

Slot g_slots[kSlotCount];
std::atomic<int32_t> g_slot_count{0};
std::mutex g_table_mutex;

// 0 not decided yet, 1 off, 2 on.
std::atomic<uint8_t> g_switch{0};

// Unset, empty, "01" and "true" all count as off.
bool IsExactlyOne(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

bool DecideSwitch() {
  // The static is initialised once even when several threads arrive together, so they all store
  // the same answer. Changing the environment after the first query has no effect.
  static const bool on =
      IsExactlyOne("TOLVANE_STARTUP_PROBE") || IsExactlyOne("BRENMOOR_STARTUP_PROBE");
  g_switch.store(on ? 2 : 1, std::memory_order_release);
  return on;
}

inline bool ProbeOn() {
  const uint8_t state = g_switch.load(std::memory_order_acquire);
  return state == 0 ? DecideSwitch() : state == 2;
}

// Accepts 0x40000000-0x7FFFFFFF and, through the top three bits, 0xA0000000-0xBFFFFFFF. This is a
// test of the number only; ReadWord still checks that the memory can be read.
bool IsHeapLike(uint32_t value) {
  return (value >= 0x40000000 && value <= 0x7FFFFFFF) || (value & 0xE0000000) == 0xA0000000;
}

// The big-endian word at a guest address when it lies in committed guest memory, else 0: the
// probe follows guest pointers that only look like heap addresses.
uint32_t ReadWord(uint8_t* base, uint32_t address) {
  // A 0 in a log line can therefore mean either a stored zero or an unreadable address.
  return runtime::IsGuestRangeReadable(address, 4) ? PPCLoadU32(base, address) : 0;
}

// Groups the words in eights: k = 7 gets a space before it, k = 8 gets " | ", and k = 0 gets
// nothing.
void AppendWord(std::string& list, size_t k, uint32_t value) {
  if (k != 0) {
    list += k % 8 == 0 ? " | " : " ";
  }
  fmt::format_to(std::back_inserter(list), "{:08X}", value);
}

std::string SeqBlock(uint8_t* base, uint32_t r3) {
  if (!IsHeapLike(r3)) {
    return {};
  }
  // seq is itself a guest pointer, so it must pass the range test before anything is read through
  // it.
  const uint32_t seq = ReadWord(base, r3 + 0x40);
  const uint32_t idx = ReadWord(base, 0x8292474C);
  uint32_t vt = 0, upd = 0, chk = 0;
  std::string words;
  if (IsHeapLike(seq)) {
    vt = ReadWord(base, seq);
    // Accepts 0x82000000-0x83FFFFFF. For other values upd and chk stay 0, though the words of seq
    // are still listed.
    if ((vt & 0xFE000000) == 0x82000000) {
      upd = ReadWord(base, vt + 0x24);
      chk = ReadWord(base, vt + 0x30);
    }
    for (uint32_t k = 0; k < 64; ++k) {
      AppendWord(words, k, ReadWord(base, seq + k * 4));
    }
  }
  return fmt::format(" seq={:08X} vt={:08X} upd={:08X} chk={:08X} idx={} words=[{}]", seq, vt, upd,
                     chk, idx, words);
}

std::string GBlock(uint8_t* base) {
  const uint32_t g = ReadWord(base, 0x83924794);
  uint32_t sub = 0, subvt = 0, subfn24 = 0;
  std::string list;
  if (IsHeapLike(g)) {
    for (uint32_t k = 0; k < 32; ++k) {
      AppendWord(list, k, ReadWord(base, g + k * 4));
    }
    // Offset 0x54 is word 21 of the list above (0x54 / 4), so sub appears twice in the line: there
    // and under its own name.
    sub = ReadWord(base, g + 0x54);
    if (IsHeapLike(sub)) {
      subvt = ReadWord(base, sub);
      if ((subvt & 0xFE000000) == 0x82000000) {
        subfn24 = ReadWord(base, subvt + 0x60);
      }
      list += " || sub:";
      for (uint32_t k = 0; k < 24; ++k) {
        fmt::format_to(std::back_inserter(list), " {:08X}", ReadWord(base, sub + k * 4));
      }
    }
  }
  return fmt::format(" G={:08X} sub={:08X} subvt={:08X} subfn24={:08X} [{}]", g, sub, subvt,
                     subfn24, list);
}

std::string LgalBlock(uint8_t* base, uint32_t r3) {
  if (!IsHeapLike(r3)) {
    return {};
  }
  const uint32_t p84 = ReadWord(base, r3 + 0x84);
  const uint32_t x590 = IsHeapLike(p84) ? ReadWord(base, p84 + 0x590) : 0;
  const uint32_t p80 = ReadWord(base, r3 + 0x80);
  const uint32_t x3c = IsHeapLike(p80) ? ReadWord(base, p80 + 0x3C) : 0;
  return fmt::format(" lgal+78={:X} +7C={:X} +80={:08X}(+3C={:X}) +84={:08X}(+590={:X})",
                     ReadWord(base, r3 + 0x78), ReadWord(base, r3 + 0x7C), p80, x3c, p84, x590);
}

// Offset 0x860 is where Probe's table entries begin, so these are the first six of the eight words
// of entry 0.
std::string Block860(uint8_t* base, uint32_t r3) {
  if (!IsHeapLike(r3)) {
    return {};
  }
  return fmt::format(" f860..874={:08X} {:08X} {:08X} {:08X} {:08X} {:08X}",
                     ReadWord(base, r3 + 0x860), ReadWord(base, r3 + 0x864),
                     ReadWord(base, r3 + 0x868), ReadWord(base, r3 + 0x86C),
                     ReadWord(base, r3 + 0x870), ReadWord(base, r3 + 0x874));
}

bool LabelIs(const char* label, const char* other) {
  return std::strcmp(label, other) == 0;
}

// Picks the extra words for a call that has no table entry. The labels must match the text the
// wrapper macro builds, "sub_" plus the address as written there; any other label gets Block860.
// The memory is read after the translation has run, but through the r3 it was called with.
std::string ExtraText(const char* label, uint8_t* base, uint32_t r3) {
  if (LabelIs(label, "sub_827DEAB8")) {
    return SeqBlock(base, r3);
  }
  if (LabelIs(label, "sub_827E74D0") || LabelIs(label, "sub_827E7F90")) {
    return GBlock(base);
  }
  if (LabelIs(label, "sub_82804D78")) {
    return GBlock(base) + LgalBlock(base, r3);
  }
  return Block860(base, r3);
}

// Logs every 2 seconds how often each probed function was called since the last line. The
// thread ends with the process: its owner is made at the probe's first call, after logging is up,
// so it is destroyed (and the thread joined) before the logging library's own state at exit; a
// detached thread could write a line into that state while it is being torn down.
class SummaryThread {
 public:
  SummaryThread() : thread_([this] { Run(); }) {}
  ~SummaryThread() {
    {
      // Setting the flag under the mutex keeps the wake-up from falling between the thread's test
      // of stop_ and its sleep.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::seconds(2), [this] { return stop_; })) {
      // The mutex is free while the line is written. A stop set meanwhile is not lost, since
      // wait_for tests the flag before it sleeps.
      lock.unlock();
      LogSummary();
      lock.lock();
    }
  }

  static void LogSummary() {
    std::string text;
    // The count keeps rising when claims fail, so it can pass the array's size and must be capped.
    const int32_t claimed = std::min(g_slot_count.load(std::memory_order_acquire), kSlotCount);
    for (int32_t i = 0; i < claimed; ++i) {
      Slot& slot = g_slots[i];
      const char* label = slot.label.load(std::memory_order_acquire);
      if (label == nullptr) {
        continue;  // claimed a moment ago, its label not stored yet
      }
      const uint64_t calls = slot.calls.load(std::memory_order_relaxed);
      // Storing the new total while fetching the old one gives the calls of this interval: 130 now
      // after 100 last time prints "+30".
      const uint64_t previous = slot.reported.exchange(calls, std::memory_order_relaxed);
      if (calls != previous) {
        fmt::format_to(std::back_inserter(text), " {}+{}", label, calls - previous);
      }
    }
    QOV_LOG_INFO(kLogCore, "[startup-probe] 2s calls:{}", text.empty() ? " (none)" : text);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the members above exist
};

void EnsureSummaryThread() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until the summary thread exists.
  std::call_once(once, [] {
    QOV_LOG_INFO(kLogCore, "[startup-probe] active");
    static SummaryThread summary;
  });
}

int32_t ClaimSlot(const char* label) {
  // Each caller gets a different index without a lock. Index 40 and above have no slot, and their
  // functions run unprobed.
  const int32_t index = g_slot_count.fetch_add(1, std::memory_order_acq_rel);
  if (index >= kSlotCount) {
    return kNoSlot;
  }
  g_slots[index].label.store(label, std::memory_order_release);
  return index;
}

// A wrapper's route once its first call has decided it: straight to the translation (probe off,
// or no slot), else through Probe.
constexpr int32_t kUndecided = 0;
// Stored only by Probe. With the probe on, or with no translation, the route stays kUndecided and
// every call goes through Enter_.
constexpr int32_t kPassThrough = 1;

template <Kind kKind>
void Probe(std::atomic<int32_t>& route, int32_t slot_index, const char* label, PPCContext& ctx,
           uint8_t* base, PPCFunc* translation, bool has_translation) {
  if (slot_index == kNoSlot || !ProbeOn()) {
    if (has_translation) {
      // The fast route calls the weak symbol directly, so it may be taken only when that symbol
      // exists.
      route.store(kPassThrough, std::memory_order_relaxed);
    }
    translation(ctx, base);
    return;
  }
  EnsureSummaryThread();
  // The arguments are copied first because the translation works on the same context and leaves
  // its result in r3.
  const uint32_t r3 = ctx.r3.u32;
  const uint32_t r4 = ctx.r4.u32;
  const uint32_t r5 = ctx.r5.u32;
  const uint32_t r6 = ctx.r6.u32;
  uint32_t entry = 0;
  uint32_t before = 0;
  if constexpr (kKind == Kind::kState) {
    // With r4 = 2 the entry is r3 + 0x40 + 0x860 = r3 + 0x8A0. Otherwise entry stays 0, and the
    // call is logged in the plain form.
    if (IsHeapLike(r3) && r4 < 64) {
      entry = r3 + r4 * 32 + 0x860;
      before = ReadWord(base, entry);
    }
  }
  translation(ctx, base);
  const uint32_t result = ctx.r3.u32;
  Slot& slot = g_slots[slot_index];
  // Counted once the translation has returned, so nested calls of the same function get the lower
  // numbers.
  const uint64_t n = slot.calls.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint32_t after = entry != 0 ? ReadWord(base, entry) : 0;
  {
    std::lock_guard lock(g_table_mutex);
    // The first three calls and every 120th are logged regardless. Others are logged only when r4
    // or the result differs from the previous call's, or the entry's first word changed.
    const bool quiet = n > 3 && r4 == slot.last_r4 && n % 120 != 0 && result == slot.last_result &&
                       before == after;
    slot.last_r4 = r4;
    slot.last_result = result;
    if (quiet) {
      return;
    }
  }
  const uint32_t lr = ctx.lr.u32;
  if (entry != 0) {
    QOV_LOG_INFO(kLogCore,
                 "[startup-probe] {} n={} r3={:08X} r4={:X} r5={:X} r6={:X} -> {:X} slot[{:08X}] "
                 "state {} -> {} obj1c={:08X} lr={:08X}",
                 label, n, r3, r4, r5, r6, result, entry, before, after,
                 ReadWord(base, entry + 0x1C), lr);
    return;
  }
  QOV_LOG_INFO(kLogCore,
               "[startup-probe] {} n={} r3={:08X} r4={:X} r5={:X} r6={:X} -> {:X} lr={:08X}{}",
               label, n, r3, r4, r5, r6, result, lr, ExtraText(label, base, r3));
}

// A wrapped function whose translation is missing (a translation folder without it) returns.
void NoTranslation(PPCContext&, uint8_t*) {}

}  // namespace

// May itself be the query that settles the switch; it starts no thread.
bool IsEnabled() {
  return ProbeOn();
}

}  // namespace qov::game::startup_probe

// Each wrapper: its route, its slot (claimed at its first call, whether the probe is on or not),
// its label and its translation, reached under its second name (weak, so that a translation folder
// without it still links). With the probe off, every call after the first is the route test and
// the call.
#define QOV_STARTUP_PROBE_WRAPPER(address, kind)                                        \
  extern "C" void sub_##address##_translated(PPCContext& ctx, uint8_t* base)            \
      __attribute__((weak));                                                            \
  namespace qov::game::startup_probe {                                                  \
  namespace {                                                                           \
  std::atomic<int32_t> g_route_##address{kUndecided};                                   \
  [[gnu::noinline]] void Enter_##address(PPCContext& ctx, uint8_t* base) {              \
    static const int32_t slot = ClaimSlot("sub_" #address);                             \
    const bool has_translation = sub_##address##_translated != nullptr;                 \
    Probe<Kind::kind>(g_route_##address, slot, "sub_" #address, ctx, base,              \
                      has_translation ? sub_##address##_translated : NoTranslation,     \
                      has_translation);                                                 \
  }                                                                                     \
  }                                                                                     \
  }                                                                                     \
  extern "C" void StartupProbe_sub_##address(PPCContext& ctx, uint8_t* base) {          \
    using namespace qov::game::startup_probe;                                           \
    if (g_route_##address.load(std::memory_order_relaxed) == kPassThrough) [[likely]] { \
      sub_##address##_translated(ctx, base);                                            \
      return;                                                                           \
    }                                                                                   \
    Enter_##address(ctx, base);                                                         \
  }

// These 36 wrappers fit the 40 slots. Going past 40 needs a larger kSlotCount, or the functions
// called last for the first time go unprobed.
QOV_STARTUP_PROBE_WRAPPER(827E18B0, kState)
QOV_STARTUP_PROBE_WRAPPER(827E18E0, kState)
QOV_STARTUP_PROBE_WRAPPER(827E1950, kState)
QOV_STARTUP_PROBE_WRAPPER(827E19F0, kState)
QOV_STARTUP_PROBE_WRAPPER(827E1A58, kState)
QOV_STARTUP_PROBE_WRAPPER(827E1AC0, kState)
QOV_STARTUP_PROBE_WRAPPER(827E1B30, kState)
QOV_STARTUP_PROBE_WRAPPER(827DEAB8, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E74D0, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E7F90, kPlain)
QOV_STARTUP_PROBE_WRAPPER(82804D78, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E0F28, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E0FA0, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E0FD8, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E1030, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E1210, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E12D0, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E1440, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E1588, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E15E0, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E16D8, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E16F0, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E1B80, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E1D20, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E1E20, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E2200, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E2310, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E2430, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E2610, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E27B0, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E29E0, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E5578, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E55E0, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E58B0, kPlain)
QOV_STARTUP_PROBE_WRAPPER(827E5988, kPlain)
QOV_STARTUP_PROBE_WRAPPER(82804E98, kPlain)
