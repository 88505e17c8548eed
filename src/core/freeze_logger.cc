/*
 * Notices when a running title has stopped showing frames and writes a text report of what its
 * registered threads were doing. Threads keep their current wait in fixed atomic records and push
 * sync events into a ring, while presents and swaps stamp their times. A monitor thread wakes
 * about once a second, samples CPU times and compares the last present with the allowed gap.
 * GenerateReportNow captures the threads, sorts them into classes and writes the file; the exit
 * snapshot takes the same path, and both hold ReportMutex. Threads have to register after Start,
 * because registration does nothing while the logger is disabled.
 */
#include "core/freeze_logger.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/cvar.h"
#include "core/filesystem.h"
#include "core/freeze_logger_internal.h"
#include "core/logging.h"
#include "core/threading.h"

QOV_DECLARE_STRING(log_file);

namespace qov::diagnostics::freeze_logger {

using internal::kGuestStackWords;
using internal::kHostPcs;
using internal::kSpinSamples;
using internal::ThreadRecord;

namespace {

// The nanosecond value decides and the seconds value is what the report and the log print, so the
// two have to change together. The same holds for the exit pair below.
constexpr uint64_t kPresentGapNs = 10'000'000'000ull;
constexpr int kPresentGapSeconds = 10;
constexpr uint64_t kExitBlockedNs = 15'000'000'000ull;
constexpr int kExitBlockedSeconds = 15;
// With one sample a second, eight samples span about 7 s. That is shorter than the 10 s present
// gap, so a thread that has spun since the last frame is judged on spinning time alone.
constexpr uint32_t kCpuSamples = 8;
constexpr int kLogTailLines = 200;
// NoteVdSwap records its test wait under this name, and the diagnosis at the end of a report
// compares against it to pick that thread before any longer wait.
constexpr const char* kFreezeTestWaitName = "brenmoor-freeze-test";

// ---- Process-wide state

std::atomic<bool> g_enabled{false};
// Kept apart from g_enabled: Stop clears this flag alone, so events are still recorded and an exit
// snapshot can still be written once the monitor has ended.
std::atomic<bool> g_running{false};
std::atomic<uint64_t> g_start_ns{0};

// Zero means that no frame has been presented yet. Neither the monitor nor the exit snapshot
// writes a report in that state, so a long load before the first frame is not taken for a freeze.
std::atomic<uint64_t> g_last_present_ns{0};
std::atomic<uint64_t> g_present_count{0};
std::atomic<uint32_t> g_present_thread{0};
std::atomic<uint64_t> g_last_vdswap_ns{0};
std::atomic<uint64_t> g_vdswap_count{0};
std::atomic<uint32_t> g_vdswap_thread{0};
// 0 while a report is due, 1 once one has been claimed. The claim is a compare-exchange from 0 to
// 1 and NotePresent sets it back, which gives one report for each stretch without a frame.
std::atomic<uint32_t> g_report_written{0};

// The time the monitor last found the pause condition holding (a system dialog shown): a title
// that waits for the player presents nothing, and that wait is no freeze.
std::atomic<PauseCondition> g_pause_condition{nullptr};
std::atomic<uint64_t> g_paused_ns{0};

std::atomic<GuestStateProvider> g_provider{nullptr};
std::atomic<GuestStackWalker> g_stack_walker{nullptr};
std::atomic<testing::SyncEventHook> g_sync_hook{nullptr};

// Start, Stop and the monitor's wake-up; kept until process exit (Stop runs from atexit).
struct MonitorControl {
  std::mutex start_stop;
  // Set by the first Start and never cleared, so a later Start does nothing, whether the first one
  // was turned off by the environment or has been stopped since.
  bool started = false;
  std::thread monitor;
  std::mutex wake_mutex;
  std::condition_variable wake;
};
// The object is never deleted, so no destructor can run on a std::thread that is still joinable,
// which would terminate the process.
MonitorControl& Control() {
  static MonitorControl* const control = new MonitorControl();
  return *control;
}

// Held for the whole of a report. The report-written flag says whether a report is due, and a
// present clears it at any time, also while a report is being written; this lock keeps a second
// report (the exit snapshot at window close) from running beside the first one, where both would
// share the capture request of the platform layer and the records' spin samples.
std::mutex& ReportMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

// ---- Thread records

ThreadRecord g_records[kThreadSlots];
// One bit for each slot of g_records, set while the slot is claimed. A set bit does not yet mean a
// filled record; that is what in_use says. The code relies on kThreadSlots being 64: the test for
// a full table compares all 64 bits, and the lowest clear bit is used as an index unchecked.
std::atomic<uint64_t> g_occupancy{0};
// Null on a thread that has not registered or found no free slot. Such a thread still pushes ring
// events, with guest id 0, but has no wait state and no section in a report.
thread_local ThreadRecord* t_record = nullptr;
thread_local uint32_t t_host_thread_id = 0;

uint32_t HostThreadId() {
  if (t_host_thread_id == 0)
    t_host_thread_id = thread::GetCurrentThreadSystemId();
  return t_host_thread_id;
}

// The thread id is stored with each sample because a slot can pass to another thread. CpuShare
// skips samples whose id is not the present owner's, so CPU times of two threads are never
// subtracted from each other.
struct CpuSample {
  std::atomic<uint32_t> host_thread_id;
  std::atomic<uint64_t> cpu_ns;
  std::atomic<uint64_t> time_ns;
};
// Written by the monitor thread and read by CpuShare. next runs from 0 to 7 and wraps, count grows
// to 8 and stays there, and from then on each new sample replaces the oldest.
struct CpuHistory {
  CpuSample samples[kCpuSamples];
  std::atomic<uint32_t> next;
  std::atomic<uint32_t> count;
};
CpuHistory g_cpu[kThreadSlots];

// ---- Ring

static_assert(sizeof(SyncEvent) == 56);
constexpr uint32_t kPayloadWords = sizeof(SyncEvent) / 8;

// The payload is copied in and out as relaxed atomic words between the sequence stores. A push
// that a later one overtook (4096 pushes while it was preempted mid-copy) may still land words
// into the entry after the later push completed; the check word, a hash of the push number and
// the payload written last, lets a reader reject such a mix.
struct RingEntry {
  // Holds 2n+1 while push n is being copied in and 2n+2 once it is complete. With 4096 entries,
  // push 5000 lands in entry 904 and ends with 10002, which a reader can tell from the 1810 that
  // push 904 left there.
  std::atomic<uint64_t> sequence;
  std::atomic<uint64_t> words[kPayloadWords];
  std::atomic<uint64_t> check;
};
RingEntry g_ring[kSyncRingCapacity];
std::atomic<uint64_t> g_ring_written{0};
// Counts completed pushes, whereas g_ring_written counts claimed push numbers. The two differ by
// the pushes still being copied.
std::atomic<uint64_t> g_ring_recorded{0};

// Each word rotated by its own amount, so words swapped or mixed from another push change it;
// independent operations, so the push hardly pays for it.
uint64_t PayloadCheck(uint64_t n, const uint64_t* words) {
  // The push number goes into the hash, so the same payload left by another push does not pass.
  // The seven words are rotated by 1, 8, 15 and so on up to 43 bits, all different and all below
  // 64.
  uint64_t h = n * 0x9E3779B97F4A7C15ull;
  for (uint32_t i = 0; i < kPayloadWords; ++i)
    h ^= std::rotl(words[i], static_cast<int>(7 * i + 1));
  return h;
}

// Cuts the name to capacity - 1 bytes and fills the rest with zeros: capacity 4 turns "abcdef"
// into "abc" and a terminator. A null name gives all zeros. The fill matters because the whole
// event is copied and hashed as words, so no byte of the name field may be left unset.
void CopyName(char* out, size_t capacity, const char* name) {
  size_t n = 0;
  if (name) {
    while (n + 1 < capacity && name[n]) {
      out[n] = name[n];
      ++n;
    }
  }
  std::memset(out + n, 0, capacity - n);
}

// Claims a push number first, so concurrent pushers get different entries until the ring has
// wrapped around. No lock is taken and a pusher never waits for another one or for a reader.
void PushPayload(const SyncEvent& event) {
  uint64_t words[kPayloadWords];
  std::memcpy(words, &event, sizeof(words));
  const uint64_t n = g_ring_written.fetch_add(1, std::memory_order_relaxed);
  RingEntry& entry = g_ring[n % kSyncRingCapacity];
  entry.sequence.store(2 * n + 1, std::memory_order_relaxed);
  // Keeps the odd sequence number ahead of the payload words. A reader that picked up one of the
  // new words then finds the sequence changed at its second look and drops the entry.
  std::atomic_thread_fence(std::memory_order_release);
  for (uint32_t i = 0; i < kPayloadWords; ++i)
    entry.words[i].store(words[i], std::memory_order_relaxed);
  entry.check.store(PayloadCheck(n, words), std::memory_order_relaxed);
  // The release store pairs with the acquire load in ReadEntry: a reader that sees the even number
  // also sees the words and the check stored before it.
  entry.sequence.store(2 * n + 2, std::memory_order_release);
  g_ring_recorded.fetch_add(1, std::memory_order_relaxed);
}

// Reads push number `n` when its entry still holds it, complete.
bool ReadEntry(uint64_t n, SyncEvent* event) {
  const RingEntry& entry = g_ring[n % kSyncRingCapacity];
  if (entry.sequence.load(std::memory_order_acquire) != 2 * n + 2)
    return false;
  uint64_t words[kPayloadWords];
  for (uint32_t i = 0; i < kPayloadWords; ++i)
    words[i] = entry.words[i].load(std::memory_order_relaxed);
  const uint64_t check = entry.check.load(std::memory_order_relaxed);
  // Holds the word loads before the second look at the sequence. Without the fence that look could
  // be done early and miss a push that began during the copy.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (entry.sequence.load(std::memory_order_relaxed) != 2 * n + 2 ||
      check != PayloadCheck(n, words))
    return false;
  std::memcpy(event, words, sizeof(words));
  return true;
}

// The hook runs before the event enters the ring, on the thread that pushes. guest_lr is handed to
// the hook but has no field in the event, so the ring does not keep it; for a registered thread
// the wait record does.
void Push(uint16_t kind, uint32_t handle, uint16_t type, const char* name, uint64_t guest_lr) {
  SyncEvent event;
  event.kind = kind;
  event.type = type;
  event.host_thread_id = HostThreadId();
  event.guest_thread_id = t_record ? t_record->guest_thread_id.load(std::memory_order_relaxed) : 0;
  event.handle = handle;
  event.time_ns = NowNs();
  CopyName(event.name, sizeof(event.name), name);
  if (testing::SyncEventHook hook = g_sync_hook.load(std::memory_order_acquire))
    hook(event, guest_lr);
  PushPayload(event);
}

// ---- Memory recoveries

// The last event is packed into one word (address, protection) plus its time, so a report reads
// a consistent pair without a lock; the time may belong to a neighbouring event.
struct RecoveryKind {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> last_event{0};
  std::atomic<uint64_t> last_time_ns{0};
};
RecoveryKind g_recoveries[kMemoryRecoveryKinds];

// ---- Positive controls

// A switch that is set and not empty arms its control; the delay is read with it.
struct PositiveControl {
  bool armed = false;
  int64_t delay_s = 60;
};
// What arms the control is that the value is not empty, so "0" arms it too, with the 60 s delay
// that the parser gives for anything below 1.
PositiveControl ReadControl(const char* variable) {
  PositiveControl control;
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] != '\0') {
    control.armed = true;
    control.delay_s = testing::ParseControlDelaySeconds(value);
  }
  return control;
}

std::atomic<bool> g_block_fired{false};
std::atomic<bool> g_spin_fired{false};
std::atomic<bool> g_stall_fired{false};

// Fires `control` once, at the first call at least its delay after start.
bool ControlFires(const PositiveControl& control, std::atomic<bool>& fired) {
  if (!control.armed || fired.load(std::memory_order_relaxed))
    return false;
  const uint64_t start = g_start_ns.load(std::memory_order_relaxed);
  const uint64_t now = NowNs();
  // The first test keeps the unsigned difference from wrapping. The parser admits at most
  // 1,000,000,000 s, which makes 10^18 ns and fits in 64 bits.
  if (now < start || now - start < static_cast<uint64_t>(control.delay_s) * 1'000'000'000ull)
    return false;
  // Several threads can pass the delay at the same moment. The compare-exchange lets one of them
  // fire, and the flag is never reset, so the control fires once in the life of the process.
  bool expected = false;
  return fired.compare_exchange_strong(expected, true);
}

// The switch and the name filter are read once, at the first call. An empty filter accepts any
// wait, also one without a name; otherwise the wait's name has to contain the filter text.
bool StallFires(const char* wait_name) {
  static const PositiveControl control = ReadControl("BRENMOOR_FREEZE_TEST_STALL");
  if (!control.armed)
    return false;
  static const std::string stall_on = [] {
    const char* value = std::getenv("BRENMOOR_FREEZE_TEST_STALL_ON");
    return std::string(value ? value : "");
  }();
  if (!stall_on.empty() &&
      (wait_name == nullptr || wait_name[0] == '\0' || !std::strstr(wait_name, stall_on.c_str())))
    return false;
  // The threads that last swapped or presented are passed over. ControlFires comes after all the
  // filters because it uses up the single shot: asked earlier, it could spend it on a wait that is
  // then turned down.
  const uint32_t self = HostThreadId();
  if (self == g_vdswap_thread.load(std::memory_order_relaxed) ||
      self == g_present_thread.load(std::memory_order_relaxed))
    return false;
  return ControlFires(control, g_stall_fired);
}

// The spin control's loop, kept out of line so that a report's samples name it.
[[noreturn, gnu::noinline]] void SpinForever() {
  // The empty asm statement counts as a side effect. A loop without one may be assumed to end, and
  // the compiler could then remove it.
  for (;;)
    asm volatile("" ::: "memory");
}

// The caller must hold ReportMutex; the function does not take it itself.
void GenerateReportNow(uint64_t now, uint64_t last_present, bool exit_snapshot);

// The monitor's freeze test at `now`: a report when no frame was presented for the gap, not
// counting the time up to the last tick at which the pause condition held.
bool CheckForFreeze(uint64_t now) {
  if (PauseCondition paused = g_pause_condition.load(std::memory_order_acquire);
      paused != nullptr && paused()) {
    // Noted at each tick that finds the title paused, so the gap starts anew when the pause ends.
    // With the last present at 80 s and the last paused tick at 100 s, a report becomes due at 110
    // s and not at 90 s.
    g_paused_ns.store(now, std::memory_order_relaxed);
    return false;
  }
  const uint64_t last_present = g_last_present_ns.load(std::memory_order_acquire);
  if (last_present == 0)
    return false;
  const uint64_t since = std::max(last_present, g_paused_ns.load(std::memory_order_relaxed));
  // A present on another thread can be later than the now that the caller took; the first test
  // stops the unsigned subtraction from turning that into a huge gap.
  if (now < since || now - since < kPresentGapNs)
    return false;
  // The lock comes before the claim on the flag. If the exit snapshot is being written, this waits
  // for it and then finds the flag already taken.
  std::lock_guard lock(ReportMutex());
  uint32_t expected = 0;
  if (!g_report_written.compare_exchange_strong(expected, 1))
    return false;
  GenerateReportNow(now, last_present, false);
  return true;
}

// Each round waits, samples CPU times and runs the freeze test. A freeze report is written on this
// same thread, so no CPU samples are added meanwhile and its shares describe the time before the
// report began.
void MonitorLoop() {
  internal::NameCurrentThread("Freeze Logger");
  MonitorControl& control = Control();
  while (g_running.load(std::memory_order_acquire)) {
    {
      std::unique_lock lock(control.wake_mutex);
      control.wake.wait_for(lock, std::chrono::seconds(1),
                            [] { return !g_running.load(std::memory_order_acquire); });
    }
    if (!g_running.load(std::memory_order_acquire))
      break;
    const uint64_t occupancy = g_occupancy.load(std::memory_order_acquire);
    for (uint32_t slot = 0; slot < kThreadSlots; ++slot) {
      ThreadRecord& record = g_records[slot];
      // Both tests are needed: a thread that is registering has its bit set before its record is
      // filled, and in_use turns true once the fields can be read.
      if (!(occupancy & (1ull << slot)) || !record.in_use.load(std::memory_order_acquire))
        continue;
      const uint32_t tid = record.host_thread_id.load(std::memory_order_relaxed);
      uint64_t cpu_ns = 0;
      if (tid == 0 ||
          !internal::ReadThreadCpuNs(record.cpu_clock.load(std::memory_order_relaxed), &cpu_ns))
        continue;
      CpuHistory& history = g_cpu[slot];
      const uint32_t next = history.next.load(std::memory_order_relaxed);
      history.samples[next].host_thread_id.store(tid, std::memory_order_relaxed);
      history.samples[next].cpu_ns.store(cpu_ns, std::memory_order_relaxed);
      history.samples[next].time_ns.store(NowNs(), std::memory_order_relaxed);
      history.next.store((next + 1) % kCpuSamples, std::memory_order_relaxed);
      // The count goes up after the sample's fields are stored, and with release, so CpuShare does
      // not take in a slot of the history that has never been filled.
      const uint32_t count = history.count.load(std::memory_order_relaxed);
      if (count < kCpuSamples)
        history.count.store(count + 1, std::memory_order_release);
    }
    CheckForFreeze(NowNs());
  }
}

}  // namespace

// ---- Clock

uint64_t NowNs() {
  // The steady clock does not jump when the wall clock is set, so differences between these times
  // are real durations. Zero serves throughout as the mark for no time recorded.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// ---- Provider, walker, recoveries

void SetGuestStateProvider(GuestStateProvider provider) {
  // Release here and acquire in the getter make what the registering thread prepared beforehand
  // visible to the thread that later calls the provider.
  g_provider.store(provider, std::memory_order_release);
}

GuestStateProvider GetGuestStateProvider() {
  return g_provider.load(std::memory_order_acquire);
}

// In a report the provider runs on the reporting thread with ReportMutex held. It must not ask for
// another report, and if it waits for a lock that a frozen thread holds, the report waits with it.
void WriteGuestState(std::FILE* file, uint64_t now_ns) {
  if (GuestStateProvider provider = GetGuestStateProvider()) {
    provider(file, now_ns);
  } else {
    std::fputs("(no guest-state provider registered)\n", file);
  }
}

void SetGuestStackWalker(GuestStackWalker walker) {
  g_stack_walker.store(walker, std::memory_order_release);
}
GuestStackWalker GetGuestStackWalker() {
  return g_stack_walker.load(std::memory_order_acquire);
}

// Counts whether or not the logger is enabled; a kind outside the table is ignored.
void RecordMemoryRecovery(uint32_t kind, uint32_t guest_address, uint32_t protect) {
  if (kind >= kMemoryRecoveryKinds)
    return;
  RecoveryKind& k = g_recoveries[kind];
  k.count.fetch_add(1, std::memory_order_relaxed);
  // The address takes the upper half and the protection the lower: address 0x82001000 with
  // protection 4 is stored as 0x8200100000000004. GetMemoryRecoveryStats splits it the same way.
  k.last_event.store((uint64_t{guest_address} << 32) | protect, std::memory_order_relaxed);
  k.last_time_ns.store(NowNs(), std::memory_order_relaxed);
}

MemoryRecoveryStats GetMemoryRecoveryStats(uint32_t kind) {
  if (kind >= kMemoryRecoveryKinds)
    return {};
  const RecoveryKind& k = g_recoveries[kind];
  uint64_t event = k.last_event.load(std::memory_order_relaxed);
  return {k.count.load(std::memory_order_relaxed), static_cast<uint32_t>(event >> 32),
          static_cast<uint32_t>(event), k.last_time_ns.load(std::memory_order_relaxed)};
}

// ---- Threads

void RegisterThread(uint32_t guest_thread_id, std::string_view name) {
  if (!IsEnabled())
    return;
  uint64_t occupancy = g_occupancy.load(std::memory_order_acquire);
  uint32_t slot;
  for (;;) {
    // This test has to come before the search, because counting trailing zeros of 0 is undefined.
    if (occupancy == ~0ull)
      return;  // all slots taken: the thread stays untracked
    // Takes the lowest clear bit: with slots 0, 1 and 3 claimed the result is 2. When the exchange
    // fails it reloads occupancy, so the next round searches the current bits.
    slot = static_cast<uint32_t>(__builtin_ctzll(~occupancy));
    if (g_occupancy.compare_exchange_weak(occupancy, occupancy | (1ull << slot),
                                          std::memory_order_acq_rel))
      break;
  }
  // A thread the thread layer did not start (an adopted one) has not noted its stack yet.
  NoteCurrentThreadStack();
  ThreadRecord& record = g_records[slot];
  record.guest_thread_id.store(guest_thread_id, std::memory_order_relaxed);
  record.host_thread_id.store(HostThreadId(), std::memory_order_relaxed);
  // Clears what the slot's previous thread left behind; a stale wait start would make the new
  // thread look blocked.
  record.wait_start_ns.store(0, std::memory_order_relaxed);
  record.capture_count.store(0, std::memory_order_relaxed);
  record.name.Store(name.data(), name.size());
  record.guest_context.store(nullptr, std::memory_order_relaxed);
  record.cpu_clock.store(internal::CurrentThreadCpuClock(), std::memory_order_relaxed);
  // Stored last and with release, so a reader that sees in_use also sees the fields written above.
  record.in_use.store(true, std::memory_order_release);
  t_record = &record;
  char short_name[32];
  // The view need not end in a terminator, so a string is made from its first 31 characters. The
  // event is pushed after t_record is set and therefore carries the new thread's guest id.
  CopyName(short_name, sizeof(short_name), std::string(name.substr(0, 31)).c_str());
  Push(kSyncThreadCreate, 0, 0, short_name, 0);
}

void UnregisterThread() {
  // Taking the pointer out first makes a second call on the same thread return without effect.
  ThreadRecord* record = std::exchange(t_record, nullptr);
  if (record == nullptr || !IsEnabled())
    return;
  const std::string name = record->name.Load();
  t_record = record;  // the exit entry still carries the thread's guest id
  Push(kSyncThreadExit, 0, 0, name.c_str(), 0);
  t_record = nullptr;
  record->wait_start_ns.store(0, std::memory_order_relaxed);
  // The record is closed before its bit is freed. In the other order a new thread could claim the
  // slot and fill it, and this store would then mark the new thread's record as unused.
  record->in_use.store(false, std::memory_order_release);
  const uint32_t slot = static_cast<uint32_t>(record - g_records);
  g_occupancy.fetch_and(~(1ull << slot), std::memory_order_acq_rel);
}

// The record keeps the bare pointer, and GetRegisteredThreads hands it on to other threads, so the
// context has to stay alive for as long as they may use it. On an unregistered thread the call
// does nothing.
void SetCurrentThreadGuestContext(const PPCContext* context) {
  if (t_record)
    t_record->guest_context.store(context, std::memory_order_release);
}

// Reads the slots one after another without a lock. Threads may come and go meanwhile, so the list
// is not a picture of one single moment.
std::vector<RegisteredThread> GetRegisteredThreads() {
  std::vector<RegisteredThread> result;
  for (uint32_t slot = 0; slot < kThreadSlots; ++slot) {
    const ThreadRecord& record = g_records[slot];
    if (!record.in_use.load(std::memory_order_acquire))
      continue;
    result.push_back({slot, record.host_thread_id.load(std::memory_order_relaxed),
                      record.guest_thread_id.load(std::memory_order_relaxed), record.name.Load(),
                      record.guest_context.load(std::memory_order_acquire)});
  }
  return result;
}

// ---- Events and waits

bool IsEnabled() {
  return g_enabled.load(std::memory_order_relaxed);
}

void RecordSyncEvent(uint16_t kind, uint32_t handle, uint16_t type, const char* name) {
  if (!IsEnabled()) [[likely]]
    return;
  Push(kind, handle, type, name, 0);
}

void RecordWaitBegin(uint32_t handle, uint32_t type, const char* name, uint64_t guest_lr) {
  if (!IsEnabled()) [[likely]]
    return;
  ThreadRecord* record = t_record;
  if (record == nullptr) {
    Push(kSyncWaitBegin, handle, static_cast<uint16_t>(type), name, guest_lr);
    return;
  }
  record->wait_handle.store(handle, std::memory_order_relaxed);
  record->wait_type.store(type, std::memory_order_relaxed);
  record->wait_guest_lr.store(guest_lr, std::memory_order_relaxed);
  record->wait_name.Store(name ? name : "", name ? std::strlen(name) : 0);
  // The start time goes in after the other wait fields, with release. A reader that loads a start
  // other than 0 with acquire therefore finds the handle, type and name of that wait in place.
  record->wait_start_ns.store(NowNs(), std::memory_order_release);
  Push(kSyncWaitBegin, handle, static_cast<uint16_t>(type), name, guest_lr);
  // Stalling comes after the wait has been recorded and pushed, so a report shows the thread as
  // blocked in it. SleepForever does not return, so the matching RecordWaitEnd is not reached.
  if (StallFires(name)) {
    QOV_LOG_WARN(kLogCore,
                 "[freeze-logger] positive control: stalling guest thread tid={} name={} in its "
                 "wait on \"{}\" handle=0x{:08X}",
                 HostThreadId(), record->name.Load(), record->wait_name.Load(), handle);
    internal::SleepForever();
  }
}

void RecordWaitEnd(uint32_t handle) {
  if (!IsEnabled()) [[likely]]
    return;
  // Clearing the start time is enough to end the wait. The handle, type and name stay as they
  // were, so readers have to look at the start time first. A record holds one wait, and its end is
  // taken without comparing the handle.
  if (t_record)
    t_record->wait_start_ns.store(0, std::memory_order_relaxed);
  Push(kSyncWaitEnd, handle, 0, nullptr, 0);
}

// Starts at the oldest push the ring can still hold: with 4096 entries and 5000 pushes, at number
// 904. Entries overtaken or not yet complete are left out, so the result can be shorter than the
// range.
std::vector<SyncEvent> GetSyncEvents() {
  const uint64_t total = g_ring_written.load(std::memory_order_acquire);
  const uint64_t first = total > kSyncRingCapacity ? total - kSyncRingCapacity : 0;
  std::vector<SyncEvent> result;
  result.reserve(total - first);
  for (uint64_t n = first; n < total; ++n) {
    SyncEvent event;
    if (ReadEntry(n, &event))
      result.push_back(event);
  }
  return result;
}

uint64_t GetSyncEventsWritten() {
  return g_ring_written.load(std::memory_order_acquire);
}

// Reads the caller's own record, which no other thread changes through these functions. When
// waiting is false, the handle, type and name are those of the last wait.
WaitState GetCurrentThreadWaitState() {
  WaitState state{};
  const ThreadRecord* record = t_record;
  if (record == nullptr)
    return state;
  state.start_ns = record->wait_start_ns.load(std::memory_order_acquire);
  state.waiting = state.start_ns != 0;
  state.handle = record->wait_handle.load(std::memory_order_relaxed);
  state.type = record->wait_type.load(std::memory_order_relaxed);
  state.guest_lr = record->wait_guest_lr.load(std::memory_order_relaxed);
  CopyName(state.name, sizeof(state.name), record->wait_name.Load().c_str());
  return state;
}

// ---- Frames

void NotePresent() {
  if (!IsEnabled())
    return;
  g_last_present_ns.store(NowNs(), std::memory_order_release);
  g_present_count.fetch_add(1, std::memory_order_relaxed);
  g_present_thread.store(HostThreadId(), std::memory_order_relaxed);
  // The new time is stored before the flag is cleared. The other way round, the monitor could find
  // a report due while the old time still stood and write a second one for a freeze that had just
  // ended.
  g_report_written.store(0, std::memory_order_release);
}

void NoteVdSwap() {
  if (!IsEnabled())
    return;
  const uint32_t self = HostThreadId();
  // Noted before the controls run, because a thread that one of them holds here does not get
  // further and the diagnosis looks for it by this id.
  g_vdswap_thread.store(self, std::memory_order_relaxed);
  static const PositiveControl block = ReadControl("BRENMOOR_FREEZE_TEST_BLOCK");
  static const PositiveControl spin = ReadControl("BRENMOOR_FREEZE_TEST_SPIN");
  if (ControlFires(block, g_block_fired)) {
    // Makes the block look like an ordinary wait on an event (type 2 in TypeName). It cannot set
    // off the stall control as well, since StallFires passes over the swap thread. The spin
    // control below records no wait, so the CPU share has to reveal it.
    RecordWaitBegin(0, 2, kFreezeTestWaitName, 0);
    QOV_LOG_WARN(kLogCore,
                 "[freeze-logger] positive control: blocking guest VdSwap thread tid={} on "
                 "brenmoor-freeze-test",
                 self);
    internal::SleepForever();
  }
  if (ControlFires(spin, g_spin_fired)) {
    QOV_LOG_WARN(kLogCore, "[freeze-logger] positive control: spinning guest VdSwap thread tid={}",
                 self);
    SpinForever();
  }
  g_last_vdswap_ns.store(NowNs(), std::memory_order_relaxed);
  g_vdswap_count.fetch_add(1, std::memory_order_relaxed);
}

// ---- Life cycle

std::filesystem::path ReportFolder() {
  // A log file given as a bare name such as "game.log" has an empty parent path, and the reports
  // then go to the executable's folder.
  const std::string log_file = cvars::log_file.get();
  if (!log_file.empty()) {
    std::filesystem::path folder = filesystem::PathFromUtf8(log_file).parent_path();
    if (!folder.empty())
      return folder;
  }
  return filesystem::GetExecutableFolder();
}

void Start() {
  MonitorControl& control = Control();
  std::lock_guard lock(control.start_stop);
  if (control.started)
    return;
  control.started = true;
  const char* log = std::getenv("BRENMOOR_FREEZE_LOG");
  const char* disable = std::getenv("QOV_FREEZE_LOG_DISABLE");
  // Only the exact values "0" for the first variable and "1" for the second turn the logger off;
  // anything else leaves it on.
  if ((log != nullptr && std::strcmp(log, "0") == 0) ||
      (disable != nullptr && std::strcmp(disable, "1") == 0)) {
    QOV_LOG_INFO(kLogCore, "[freeze-logger] disabled by environment");
    return;
  }
  g_start_ns.store(NowNs(), std::memory_order_relaxed);
  g_enabled.store(true, std::memory_order_release);
  // Has to be true before the thread starts, or MonitorLoop would find it false and return at
  // once.
  g_running.store(true, std::memory_order_release);
  control.monitor = std::thread(MonitorLoop);
  std::atexit([] { Stop(); });
  QOV_LOG_INFO(kLogCore, "[freeze-logger] enabled: present-gap={} s report_dir={}",
               kPresentGapSeconds, filesystem::PathToUtf8(ReportFolder()));

  const char* bench = std::getenv("QOV_FREEZE_LOG_BENCH");
  if (bench != nullptr && std::strcmp(bench, "1") == 0) {
    // The pushes go through the normal path, so the benchmark fills the ring with its own events
    // and adds a million to the totals that reports print.
    constexpr uint64_t kPushes = 1'000'000;
    const uint64_t begin = NowNs();
    for (uint64_t i = 0; i < kPushes; ++i)
      RecordSyncEvent(kSyncSetEvent, 0xF8000000, 2, "bench");
    const uint64_t elapsed = NowNs() - begin;
    QOV_LOG_INFO(kLogCore, "[freeze-logger] bench: {} pushes in {} ns = {:.1f} ns/push", kPushes,
                 elapsed, static_cast<double>(elapsed) / static_cast<double>(kPushes));
  }
}

void Stop() {
  MonitorControl& control = Control();
  std::lock_guard lock(control.start_stop);
  {
    // The flag changes under the mutex that the monitor holds while it tests the flag and goes to
    // sleep. The wake-up thus cannot fall between test and sleep, which would delay the end by up
    // to a second.
    std::lock_guard wake_lock(control.wake_mutex);
    g_running.store(false, std::memory_order_release);
  }
  control.wake.notify_all();
  // Not joinable means never started or already joined, so Stop can be called again. A thread
  // cannot join itself, hence the id test for an exit that runs on the monitor thread. The join
  // also waits for a report that the monitor is still writing.
  if (control.monitor.joinable() && control.monitor.get_id() != std::this_thread::get_id())
    control.monitor.join();
}

void WriteExitSnapshot() {
  if (!IsEnabled())
    return;
  // A freeze report being written is finished first (a second or two); the snapshot then sees
  // whether a present came since.
  std::lock_guard lock(ReportMutex());
  const uint64_t last_present = g_last_present_ns.load(std::memory_order_acquire);
  if (last_present == 0)
    return;
  // A flag still at 1 means that the current stretch without a frame already has its report, and
  // no snapshot is added to it.
  uint32_t expected = 0;
  if (!g_report_written.compare_exchange_strong(expected, 1))
    return;
  GenerateReportNow(NowNs(), last_present, true);
}

// The monitor thread calls the condition on each tick, about once a second, so it must allow being
// called from there. A null pointer removes it.
void SetPauseCondition(PauseCondition condition) {
  g_pause_condition.store(condition, std::memory_order_release);
}

// ---- Reports

namespace {

// The type number is the index into the table, so the order of the names is the mapping: 2 gives
// "Event". KindName works the same way for event kinds.
const char* TypeName(uint32_t type) {
  static constexpr const char* kNames[] = {
      "Undefined", "Enumerator", "Event",   "File",   "IOCompletion", "Module", "Mutant",
      "Notify",    "Semaphore",  "Session", "Socket", "SymLink",      "Thread", "Timer"};
  return type < std::size(kNames) ? kNames[type] : "?";
}

const char* KindName(uint32_t kind) {
  static constexpr const char* kNames[] = {"unknown",       "create",      "set",        "reset",
                                           "pulse",         "sem-release", "wait-begin", "wait-end",
                                           "thread-create", "thread-exit"};
  return kind < std::size(kNames) ? kNames[kind] : "?";
}

// Both times become floating point before the subtraction, so a later time that is in fact the
// smaller one gives a small negative number instead of a wrapped huge one.
double Seconds(uint64_t later, uint64_t earlier) {
  return (static_cast<double>(later) - static_cast<double>(earlier)) / 1e9;
}

// The CPU share of the slot's thread over its sampled history, when two samples of it exist.
bool CpuShare(uint32_t slot, uint32_t host_thread_id, double* share) {
  const CpuHistory& history = g_cpu[slot];
  const uint32_t count = history.count.load(std::memory_order_acquire);
  if (host_thread_id == 0 || count < 2)
    return false;
  int newest = -1;
  int oldest = -1;
  uint64_t newest_time = 0;
  uint64_t oldest_time = 0;
  uint64_t newest_cpu = 0;
  uint64_t oldest_cpu = 0;
  // The newest and the oldest sample are found by their times, so it does not matter where the
  // ring of samples currently begins.
  for (uint32_t i = 0; i < count && i < kCpuSamples; ++i) {
    const CpuSample& sample = history.samples[i];
    if (sample.host_thread_id.load(std::memory_order_relaxed) != host_thread_id)
      continue;
    const uint64_t time = sample.time_ns.load(std::memory_order_relaxed);
    const uint64_t cpu = sample.cpu_ns.load(std::memory_order_relaxed);
    if (newest < 0 || time > newest_time) {
      newest = static_cast<int>(i);
      newest_time = time;
      newest_cpu = cpu;
    }
    if (oldest < 0 || time < oldest_time) {
      oldest = static_cast<int>(i);
      oldest_time = time;
      oldest_cpu = cpu;
    }
  }
  // Two samples with different times are required, and CPU time that has not run backwards;
  // otherwise share is left untouched. With 3.5 s of CPU time over 7 s the result is 50, which is
  // just enough for the spin class.
  if (newest < 0 || oldest < 0 || oldest_time >= newest_time || newest_cpu < oldest_cpu)
    return false;
  *share = 100.0 * static_cast<double>(newest_cpu - oldest_cpu) /
           static_cast<double>(newest_time - oldest_time);
  return true;
}

// Keeps the two newest earlier exit snapshots of the folder. Only regular files whose names
// begin with the snapshot prefix are touched; a folder that cannot be listed is left alone.
void PruneExitSnapshots(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error)
    return;
  std::vector<std::filesystem::path> snapshots;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error)
      return;
    const std::string name = it->path().filename().string();
    // Searching backwards from position 0 can match at the very start only, so this is a test for
    // the prefix.
    if (name.rfind("brenmoor-exit-", 0) != 0)
      continue;
    // The entry itself, not what a link names: a link named like a snapshot is not one.
    std::error_code type_error;
    const std::filesystem::file_status status = it->symlink_status(type_error);
    if (type_error || !std::filesystem::is_regular_file(status))
      continue;
    snapshots.push_back(folder / it->path().filename());
  }
  // A failed increment also moves the iterator to the end, so the loop can finish with the error
  // set. Nothing is removed then, because the list may be incomplete.
  if (error || snapshots.size() < 3)
    return;
  // Sorting by name stands in for sorting by age and relies on the time text in the names sorting
  // in time order. Of five snapshots the first three go; the one about to be written then makes
  // three in the folder.
  std::sort(snapshots.begin(), snapshots.end());
  for (size_t i = 0; i + 2 < snapshots.size(); ++i)
    std::filesystem::remove(snapshots[i], error);
}

// kSpin has the value 0, so the zeroed class array of a report reads as spinning for slots that
// were not classified. Look at a slot's class only after checking that it was in use.
enum class ThreadClass { kSpin, kBlocked, kIdle, kUnknown };
const char* ClassName(ThreadClass c) {
  switch (c) {
    case ThreadClass::kSpin:
      return "spin";
    case ThreadClass::kBlocked:
      return "blocked";
    case ThreadClass::kIdle:
      return "idle";
    case ThreadClass::kUnknown:
      break;
  }
  return "unknown";
}

// The class and the share were fixed earlier, but the wait is read from the live record here. A
// thread that has moved on since can show a wait line that does not fit its class.
void WriteThreadSection(std::FILE* file, uint32_t slot, const ThreadClass* classes,
                        const double* shares, const bool* has_share, uint64_t sample_end) {
  const ThreadRecord& record = g_records[slot];
  const std::string name = record.name.Load();
  const uint32_t guest_id = record.guest_thread_id.load(std::memory_order_relaxed);
  const uint32_t host_tid = record.host_thread_id.load(std::memory_order_relaxed);
  if (has_share[slot]) {
    std::fprintf(file,
                 "slot=%d name=%s guest_id=%u host_tid=%u host_state=%s cpu=%.1f%% class=%s\n",
                 static_cast<int>(slot), name.c_str(), guest_id, host_tid, "?", shares[slot],
                 ClassName(classes[slot]));
  } else {
    std::fprintf(file, "slot=%d name=%s guest_id=%u host_tid=%u host_state=%s cpu=? class=%s\n",
                 static_cast<int>(slot), name.c_str(), guest_id, host_tid, "?",
                 ClassName(classes[slot]));
  }
  const uint64_t wait_start = record.wait_start_ns.load(std::memory_order_acquire);
  if (wait_start != 0) {
    // A wait that began after the sampling ended is shown as 0.0 s, since the unsigned times must
    // not be taken as a long wait.
    const double waited = sample_end > wait_start ? Seconds(sample_end, wait_start) : 0.0;
    std::fprintf(
        file, "  waiting_on: handle=0x%08X type=%s name=\"%s\" for %.1f s guest_lr=0x%llX\n",
        record.wait_handle.load(std::memory_order_relaxed),
        TypeName(record.wait_type.load(std::memory_order_relaxed)), record.wait_name.Load().c_str(),
        waited,
        static_cast<unsigned long long>(record.wait_guest_lr.load(std::memory_order_relaxed)));
  } else {
    std::fputs("  waiting_on: (not blocked in a kernel wait)\n", file);
  }
  if (classes[slot] == ThreadClass::kSpin) {
    const uint32_t samples =
        std::min(record.spin_sample_count.load(std::memory_order_relaxed), kSpinSamples);
    std::fprintf(file, "  spin_samples=%u\n", samples);
    for (uint32_t i = 0; i < samples; ++i) {
      // The slots were cleared before sampling, so 0 marks a round in which no sample was stored.
      const uint64_t pc = record.spin_pcs[i].load(std::memory_order_relaxed);
      if (pc == 0)
        continue;
      std::fprintf(file, "    spin_pc[%u]=0x%llx sym=%s\n", i, static_cast<unsigned long long>(pc),
                   internal::HostSymbol(pc).c_str());
      uint32_t words[kGuestStackWords];
      for (uint32_t w = 0; w < kGuestStackWords; ++w)
        words[w] = record.guest_stacks[i][w].load(std::memory_order_relaxed);
      if (words[0] == 0)
        continue;
      std::fprintf(file, "      guest_stack: 0x%08X", words[0]);
      // A zero between two return addresses is printed; two zeros in a row end the list.
      for (uint32_t w = 1; w < kGuestStackWords; ++w) {
        // For the words A, 0, B, 0, 0 the first zero is printed because B follows it, and the
        // second ends the list: A, 0, B.
        const bool next_nonzero = w + 1 < kGuestStackWords && words[w + 1] != 0;
        if (words[w] == 0 && !next_nonzero)
          break;
        std::fprintf(file, " 0x%08X", words[w]);
      }
      std::fputc('\n', file);
    }
  }
  const uint32_t captured = record.capture_count.load(std::memory_order_acquire);
  if (captured != 0) {
    const uint32_t count = std::min(captured, kHostPcs);
    std::fprintf(file, "  capture: host_pc_count=%u\n", count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t pc = record.host_pcs[i].load(std::memory_order_relaxed);
      std::fprintf(file, "    pc[%u]=0x%llx sym=%s\n", i, static_cast<unsigned long long>(pc),
                   internal::HostSymbol(pc).c_str());
    }
  } else {
    std::fputs("  capture: none (thread blocked and did not run)\n", file);
  }
}

void GenerateReportNow(uint64_t now, uint64_t last_present, bool exit_snapshot) {
  // 1. A capture of every thread in use.
  const uint64_t last_vdswap = g_last_vdswap_ns.load(std::memory_order_relaxed);
  // The set of threads is fixed here once, so the captures, classes, sections and counts of one
  // report all speak of the same slots, even when threads end in the meantime.
  bool in_use[kThreadSlots];
  for (uint32_t slot = 0; slot < kThreadSlots; ++slot) {
    in_use[slot] = g_records[slot].in_use.load(std::memory_order_acquire);
    if (in_use[slot])
      g_records[slot].capture_count.store(0, std::memory_order_relaxed);
  }
  for (uint32_t slot = 0; slot < kThreadSlots; ++slot) {
    if (in_use[slot])
      internal::CaptureThread(&g_records[slot], false);
  }
  // Leaves the captures time to arrive. A record whose capture_count is still 0 when its section
  // is written is reported as having no capture.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));

  // 2. Classes: spinning (half a core or more), blocked in a wait, idle, or not yet measured.
  ThreadClass classes[kThreadSlots] = {};
  double shares[kThreadSlots] = {};
  bool has_share[kThreadSlots] = {};
  std::vector<uint32_t> spinners;
  int top_spinner = -1;
  for (uint32_t slot = 0; slot < kThreadSlots; ++slot) {
    if (!in_use[slot])
      continue;
    const ThreadRecord& record = g_records[slot];
    has_share[slot] =
        CpuShare(slot, record.host_thread_id.load(std::memory_order_relaxed), &shares[slot]);
    // The CPU share is tested before the wait state, so a thread that keeps entering short waits
    // while using half a core or more counts as spinning, not as blocked.
    if (has_share[slot] && shares[slot] >= 50.0) {
      classes[slot] = ThreadClass::kSpin;
      spinners.push_back(slot);
      if (top_spinner < 0 || shares[slot] > shares[top_spinner])
        top_spinner = static_cast<int>(slot);
    } else if (record.wait_start_ns.load(std::memory_order_acquire) != 0) {
      classes[slot] = ThreadClass::kBlocked;
    } else if (!has_share[slot]) {
      classes[slot] = ThreadClass::kUnknown;
    } else {
      classes[slot] = ThreadClass::kIdle;
    }
  }

  // 3. Where the spinners spend their time: 20 samples 50 ms apart.
  if (!spinners.empty()) {
    for (uint32_t slot : spinners) {
      ThreadRecord& record = g_records[slot];
      record.spin_sample_count.store(0, std::memory_order_relaxed);
      for (uint32_t i = 0; i < kSpinSamples; ++i) {
        record.spin_pcs[i].store(0, std::memory_order_relaxed);
        for (uint32_t w = 0; w < kGuestStackWords; ++w)
          record.guest_stacks[i][w].store(0, std::memory_order_relaxed);
      }
    }
    // Each round samples all spinners and then sleeps once, so this step takes about a second
    // however many there are.
    for (uint32_t round = 0; round < kSpinSamples; ++round) {
      for (uint32_t slot : spinners)
        internal::CaptureThread(&g_records[slot], true);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // 4. The file.
  const uint64_t sample_end = NowNs();
  const std::string generated = internal::LocalTimeText();
  const std::filesystem::path folder = ReportFolder();
  const std::string stem = (exit_snapshot ? "brenmoor-exit-" : "brenmoor-freeze-") + generated;

  // 5. Old exit snapshots go, but the two newest.
  if (exit_snapshot)
    PruneExitSnapshots(folder);

  // 6. Create it, under a name of its own: a report never replaces an earlier one of the same
  // second ("_02" and on sort after the plain name, as the pruning's order needs).
  std::filesystem::path path = folder / (stem + ".txt");
  std::FILE* file = nullptr;
  int open_error = 0;
  for (int n = 2; n <= 99; ++n) {
    // The "x" makes the creation fail with EEXIST when the name is taken, so testing and creating
    // are one step. Only that error leads to another name; any other ends the loop.
    file = filesystem::OpenFile(path, "wbx");
    // Copied at once, because the calls made before the warning may change errno.
    open_error = errno;
    if (file != nullptr || open_error != EEXIST)
      break;
    char suffix[8];
    std::snprintf(suffix, sizeof(suffix), "_%02d", n);
    path = folder / (stem + suffix + ".txt");
  }
  const std::string path_text = filesystem::PathToUtf8(path);
  if (file == nullptr) {
    QOV_LOG_WARN(kLogCore, "[freeze-logger] freeze detected but cannot write {} ({})", path_text,
                 std::strerror(open_error));
    // The claimed flag stays set, so the monitor does not try again at each tick; the next present
    // makes a report possible again.
    return;
  }

  // 7. The sections.
  std::fputs(exit_snapshot ? "Brenmoor exit snapshot\n" : "Brenmoor freeze report\n", file);
  std::fprintf(file, "generated: %s  uptime_s=%.1f\n", generated.c_str(),
               Seconds(now, g_start_ns.load(std::memory_order_relaxed)));
  if (exit_snapshot) {
    std::fputs(
        "trigger: window closed by the player (if the picture was frozen, look for threads "
        "blocked for a long time below)\n",
        file);
  } else {
    std::fprintf(file, "trigger: no frame presented for %.1f s (threshold %d s)\n",
                 Seconds(now, last_present), kPresentGapSeconds);
  }
  std::fprintf(file, "present: total=%llu last=%.1f s ago\n",
               static_cast<unsigned long long>(g_present_count.load(std::memory_order_relaxed)),
               Seconds(now, last_present));
  // An age of -1.0 stands for never. The memory recovery lines below use the same mark.
  std::fprintf(file, "vdswap: total=%llu last=%.1f s ago\n",
               static_cast<unsigned long long>(g_vdswap_count.load(std::memory_order_relaxed)),
               last_vdswap != 0 ? Seconds(now, last_vdswap) : -1.0);
  const uint64_t recorded = g_ring_recorded.load(std::memory_order_relaxed);
  std::fprintf(file, "sync_events_recorded=%llu\n", static_cast<unsigned long long>(recorded));

  std::fprintf(file, "\n=== guest threads (%d slots) ===\n", static_cast<int>(kThreadSlots));
  uint32_t taken = 0;
  for (uint32_t slot = 0; slot < kThreadSlots; ++slot) {
    if (!in_use[slot])
      continue;
    ++taken;
    WriteThreadSection(file, slot, classes, shares, has_share, sample_end);
  }

  std::fputs("\n=== memory recoveries ===\n", file);
  // Indexed by recovery kind, so a new kind needs a name here; with fewer names than
  // kMemoryRecoveryKinds the loop would read past the table.
  static constexpr const char* kRecoveryNames[] = {
      "guest-virtual-stale-protection", "released-guest-physical", "stale-guest-physical-write"};
  for (uint32_t kind = 0; kind < kMemoryRecoveryKinds; ++kind) {
    const MemoryRecoveryStats stats = GetMemoryRecoveryStats(kind);
    std::fprintf(file, "%s: count=%llu last_guest=0x%08X last_protect=0x%08X last_age_s=%.1f\n",
                 kRecoveryNames[kind], static_cast<unsigned long long>(stats.count),
                 stats.last_guest_address, stats.last_protect,
                 stats.last_time_ns != 0 ? Seconds(now, stats.last_time_ns) : -1.0);
  }

  std::fputs("\n=== guest state ===\n", file);
  WriteGuestState(file, now);

  const uint64_t total = g_ring_written.load(std::memory_order_acquire);
  std::fprintf(file, "\n=== sync ring (oldest..newest; %llu total) ===\n",
               static_cast<unsigned long long>(total));
  std::fputs("seq kind host_tid guest_id t_ms handle type name\n", file);
  // The first column is the push number itself, so a gap in it shows where an entry was
  // overwritten or incomplete while the report was being written.
  for (uint64_t n = total > kSyncRingCapacity ? total - kSyncRingCapacity : 0; n < total; ++n) {
    SyncEvent event;
    if (!ReadEntry(n, &event))
      continue;
    // PushEntry stores an event as the caller built it, possibly without a terminator, and the
    // name is printed as a C string.
    event.name[sizeof(event.name) - 1] = '\0';
    std::fprintf(file, "%llu %s %u %u %.1f 0x%08X %s %s\n", static_cast<unsigned long long>(n),
                 KindName(event.kind), event.host_thread_id, event.guest_thread_id,
                 static_cast<double>(event.time_ns) / 1e6, event.handle, TypeName(event.type),
                 event.name);
  }

  const std::string log_file = cvars::log_file.get();
  std::fprintf(file, "\n=== last %d game log lines (%s) ===\n", kLogTailLines,
               log_file.empty() ? "(no --log_file)" : log_file.c_str());
  if (!log_file.empty()) {
    // Writes out what the logger still holds, so that the tail read next contains the newest
    // lines.
    FlushLogs();
    const std::string tail =
        testing::ReadLogTail(filesystem::PathFromUtf8(log_file), kLogTailLines);
    std::fwrite(tail.data(), 1, tail.size(), file);
  }
  // A full disk fails the writes, not the creation: the report is complete only when every write
  // and the close succeeded.
  int write_error = 0;
  // Cleared so that an error number left by an earlier call is not given as the cause. When the
  // stream reports an error but errno is still 0, EIO stands in for it.
  errno = 0;
  if (std::fflush(file) != 0 || std::ferror(file) != 0)
    write_error = errno != 0 ? errno : EIO;
  // The file is closed in any case, and an error found before the close is kept as the first
  // cause.
  if (std::fclose(file) != 0 && write_error == 0)
    write_error = errno != 0 ? errno : EIO;
  if (write_error != 0) {
    QOV_LOG_WARN(kLogCore,
                 "[freeze-logger] freeze detected but cannot write {} ({}); the report there is "
                 "incomplete",
                 path_text, std::strerror(write_error));
  }

  // 8. The summary, and for a freeze the diagnosis.
  if (exit_snapshot) {
    uint32_t blocked = 0;
    for (uint32_t slot = 0; slot < kThreadSlots; ++slot) {
      if (!in_use[slot])
        continue;
      const uint64_t wait_start = g_records[slot].wait_start_ns.load(std::memory_order_acquire);
      if (wait_start != 0 && sample_end >= wait_start && sample_end - wait_start >= kExitBlockedNs)
        ++blocked;
    }
    if (write_error == 0) {
      QOV_LOG_INFO(kLogCore,
                   "[freeze-logger] wrote exit snapshot {} ({} threads, {} blocked >= {} s)",
                   path_text, taken, blocked, kExitBlockedSeconds);
    }
    return;
  }
  if (write_error == 0) {
    QOV_LOG_WARN(kLogCore,
                 "[freeze-logger] no frame presented for {:.1f} s; wrote freeze report {} ({} "
                 "threads, {} ring events)",
                 Seconds(now, last_present), path_text, taken, recorded);
  }

  // The diagnosis looks first at the thread that last swapped, because that is where frames come
  // from. If that id is unknown or belongs to no slot in use, the busiest spinner takes its place.
  int candidate = -1;
  const uint32_t vdswap_thread = g_vdswap_thread.load(std::memory_order_relaxed);
  for (uint32_t slot = 0; slot < kThreadSlots && vdswap_thread != 0; ++slot) {
    if (in_use[slot] &&
        g_records[slot].host_thread_id.load(std::memory_order_relaxed) == vdswap_thread) {
      candidate = static_cast<int>(slot);
      break;
    }
  }
  if (candidate < 0)
    candidate = top_spinner;
  if (candidate >= 0) {
    // An idle or unmeasured swap thread explains nothing, so the busiest spinner is preferred. A
    // blocked one is kept, which skips the spin message and leads to the search for the longest
    // wait below.
    if (classes[candidate] != ThreadClass::kSpin && classes[candidate] != ThreadClass::kBlocked &&
        top_spinner >= 0)
      candidate = top_spinner;
    if (classes[candidate] == ThreadClass::kSpin) {
      const ThreadRecord& record = g_records[candidate];
      QOV_LOG_WARN(
          kLogCore, "[freeze-logger] class=spin tid={} name={} leaf={} cpu={:.1f}% samples={}",
          record.host_thread_id.load(std::memory_order_relaxed), record.name.Load(), "?",
          shares[candidate],
          std::min(record.spin_sample_count.load(std::memory_order_relaxed), kSpinSamples));
      QOV_LOG_WARN(kLogCore, "[freeze-logger] report path: {}", path_text);
      return;
    }
  }
  int chosen = -1;
  uint32_t blocked_threads = 0;
  uint64_t earliest = 0;
  for (uint32_t slot = 0; slot < kThreadSlots; ++slot) {
    if (!in_use[slot])
      continue;
    const uint64_t wait_start = g_records[slot].wait_start_ns.load(std::memory_order_acquire);
    if (wait_start == 0)
      continue;
    ++blocked_threads;
    // The test wait is chosen even when others began earlier. The search stops there, so the
    // number of blocked threads then covers the slots up to this one.
    if (g_records[slot].wait_name.Load() == kFreezeTestWaitName) {
      chosen = static_cast<int>(slot);
      break;
    }
    // The smallest start time belongs to the thread that has waited longest, which is the
    // likeliest origin of the freeze.
    if (chosen < 0 || wait_start < earliest) {
      chosen = static_cast<int>(slot);
      earliest = wait_start;
    }
  }
  if (chosen >= 0) {
    const ThreadRecord& record = g_records[chosen];
    QOV_LOG_WARN(kLogCore,
                 "[freeze-logger] class=blocked tid={} name={} waiting_on=\"{}\" handle=0x{:08X} "
                 "blocked_threads={}",
                 record.host_thread_id.load(std::memory_order_relaxed), record.name.Load(),
                 record.wait_name.Load(), record.wait_handle.load(std::memory_order_relaxed),
                 blocked_threads);
  } else {
    QOV_LOG_WARN(kLogCore, "[freeze-logger] class=no-spin-or-block (see report {})", path_text);
  }
  QOV_LOG_WARN(kLogCore, "[freeze-logger] report path: {}", path_text);
}

}  // namespace

// ---- Test seams

namespace testing {

// Switches recording on or off without starting the monitor thread or setting the start time.
void SetEnabled(bool enabled) {
  g_enabled.store(enabled, std::memory_order_release);
}

void SetSyncEventHook(SyncEventHook hook) {
  g_sync_hook.store(hook, std::memory_order_release);
}

// Neither tests nor sets the report-written flag, so each call writes a report.
void GenerateReport(uint64_t now_ns, uint64_t last_present_ns, bool exit_snapshot) {
  std::lock_guard lock(ReportMutex());
  GenerateReportNow(now_ns, last_present_ns, exit_snapshot);
}

// Runs the freeze test for a given time without the CPU sampling that the monitor does before it.
bool MonitorTick(uint64_t now_ns) {
  return CheckForFreeze(now_ns);
}

// Puts the event into the ring unchanged: the thread ids and the time stay the caller's, no hook
// runs, and the enabled flag is not consulted.
void PushEntry(const SyncEvent& event) {
  PushPayload(event);
}

// Accepts plain digits from 1 to 1,000,000,000 and answers 60 for the rest: "90" gives 90, while
// "5s", "-3" and "0" give 60. The limit is tested after each digit, so the value cannot overflow
// on a long text.
int64_t ParseControlDelaySeconds(const char* text) {
  if (text == nullptr || text[0] == '\0')
    return 60;
  int64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9')
      return 60;
    value = value * 10 + (*p - '0');
    if (value > 1'000'000'000)
      return 60;
  }
  return value >= 1 ? value : 60;
}

// Reads the file backwards in pieces of 64 KiB, so a long log is not loaded whole. With max_lines
// 2, "a\nb\nc\n" gives "b\nc\n". A last line without a line feed comes in addition to the
// max_lines finished ones.
std::string ReadLogTail(const std::filesystem::path& path, int max_lines) {
  std::FILE* file = filesystem::OpenFile(path, "rb");
  if (file == nullptr)
    return {};
  std::string text;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    long size = std::ftell(file);
    constexpr long kChunk = 65536;
    long position = size < 0 ? 0 : size;
    int line_feeds = 0;
    // One line feed more than max_lines is needed, because the one that ends the line before the
    // tail marks where the tail begins.
    while (position > 0 && line_feeds <= max_lines) {
      const long chunk = std::min(kChunk, position);
      position -= chunk;
      std::string part(static_cast<size_t>(chunk), '\0');
      if (std::fseek(file, position, SEEK_SET) != 0 ||
          std::fread(part.data(), 1, part.size(), file) != part.size()) {
        // A piece that cannot be read in full would leave a hole in the text, so nothing is
        // returned instead.
        text.clear();
        break;
      }
      line_feeds += static_cast<int>(std::count(part.begin(), part.end(), '\n'));
      text.insert(0, part);
    }
  }
  std::fclose(file);
  // Everything after the (max_lines + 1)-th line feed from the end.
  int seen = 0;
  // i is one past the character being looked at, so the unsigned counter can stop at 0 without
  // wrapping and is already the start of the text after the line feed.
  for (size_t i = text.size(); i > 0; --i) {
    if (text[i - 1] == '\n' && ++seen == max_lines + 1)
      return text.substr(i);
  }
  return text;
}

}  // namespace testing

}  // namespace qov::diagnostics::freeze_logger
