#include "core/freeze_logger.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "core/threading.h"

namespace qov::diagnostics::freeze_logger {
namespace {

std::atomic<GuestStateProvider> g_provider{nullptr};

// The last event is packed into one word (address, protection) plus its time, so a report reads
// a consistent pair without a lock; the time may belong to a neighbouring event.
struct RecoveryKind {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> last_event{0};
  std::atomic<uint64_t> last_time_ns{0};
};
RecoveryKind g_recoveries[kMemoryRecoveryKinds];

}  // namespace

void SetGuestStateProvider(GuestStateProvider provider) {
  g_provider.store(provider, std::memory_order_release);
}

GuestStateProvider GetGuestStateProvider() { return g_provider.load(std::memory_order_acquire); }

void WriteGuestState(std::FILE* file, uint64_t now_ns) {
  if (GuestStateProvider provider = GetGuestStateProvider()) {
    provider(file, now_ns);
  } else {
    std::fputs("(no guest state provider)\n", file);
  }
}

void RecordMemoryRecovery(uint32_t kind, uint32_t guest_address, uint32_t protect) {
  if (kind >= kMemoryRecoveryKinds) return;
  RecoveryKind& k = g_recoveries[kind];
  k.count.fetch_add(1, std::memory_order_relaxed);
  k.last_event.store((uint64_t{guest_address} << 32) | protect, std::memory_order_relaxed);
  k.last_time_ns.store(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::steady_clock::now().time_since_epoch())
                                                 .count()),
                       std::memory_order_relaxed);
}

MemoryRecoveryStats GetMemoryRecoveryStats(uint32_t kind) {
  if (kind >= kMemoryRecoveryKinds) return {};
  const RecoveryKind& k = g_recoveries[kind];
  uint64_t event = k.last_event.load(std::memory_order_relaxed);
  return {k.count.load(std::memory_order_relaxed), static_cast<uint32_t>(event >> 32),
          static_cast<uint32_t>(event), k.last_time_ns.load(std::memory_order_relaxed)};
}

namespace {

std::atomic<GuestStackWalker> g_stack_walker{nullptr};

struct ThreadRegistry {
  std::mutex mutex;
  std::map<uint32_t, RegisteredThread> threads;  // by host thread id
};
ThreadRegistry& Registry() {
  static ThreadRegistry* const registry = new ThreadRegistry();  // used until process exit
  return *registry;
}

}  // namespace

namespace {
thread_local uint32_t t_registered_guest_id = 0;
}

void RegisterThread(uint32_t guest_thread_id, std::string_view name) {
  t_registered_guest_id = guest_thread_id;
  const uint32_t host_id = thread::GetCurrentThreadSystemId();
  ThreadRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.threads[host_id] = RegisteredThread{host_id, guest_thread_id, std::string(name), nullptr};
}

void UnregisterThread() {
  t_registered_guest_id = 0;
  ThreadRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.threads.erase(thread::GetCurrentThreadSystemId());
}

void SetCurrentThreadGuestContext(const PPCContext* context) {
  ThreadRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.threads.find(thread::GetCurrentThreadSystemId());
  if (it != registry.threads.end()) it->second.context = context;
}

std::vector<RegisteredThread> GetRegisteredThreads() {
  ThreadRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  std::vector<RegisteredThread> result;
  result.reserve(registry.threads.size());
  for (const auto& [id, thread] : registry.threads) result.push_back(thread);
  return result;
}

void SetGuestStackWalker(GuestStackWalker walker) { g_stack_walker.store(walker); }
GuestStackWalker GetGuestStackWalker() { return g_stack_walker.load(); }

namespace {

std::atomic<bool> g_enabled{false};
std::atomic<SyncRecordHook> g_sync_hook{nullptr};

// The ring is written only while the logger is on; a mutex keeps a report's copy consistent.
struct SyncRing {
  std::mutex mutex;
  SyncRecord records[kSyncRingCapacity];
  uint64_t written = 0;
};
SyncRing& Ring() {
  static SyncRing* const ring = new SyncRing();  // used until process exit
  return *ring;
}

thread_local WaitState t_wait_state{};

uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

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

void Push(uint32_t kind, uint32_t handle, uint32_t type, const char* name, uint32_t guest_lr) {
  SyncRecord record;
  record.kind = kind;
  record.handle = handle;
  record.type = type;
  record.host_thread_id = thread::GetCurrentThreadSystemId();
  record.guest_thread_id = t_registered_guest_id;
  record.guest_lr = guest_lr;
  record.time_ns = NowNs();
  CopyName(record.name, sizeof(record.name), name);
  if (SyncRecordHook hook = g_sync_hook.load(std::memory_order_acquire))
    hook(record);
  SyncRing& ring = Ring();
  std::lock_guard lock(ring.mutex);
  ring.records[ring.written % kSyncRingCapacity] = record;
  ++ring.written;
}

}  // namespace

void SetEnabled(bool enabled) {
  g_enabled.store(enabled, std::memory_order_release);
}
bool IsEnabled() {
  return g_enabled.load(std::memory_order_relaxed);
}

void RecordSyncEvent(uint32_t kind, uint32_t handle, uint32_t type, const char* name) {
  if (!IsEnabled()) [[likely]]
    return;
  Push(kind, handle, type, name, 0);
}

void RecordWaitBegin(uint32_t handle, uint32_t type, const char* name, uint32_t guest_lr) {
  if (!IsEnabled()) [[likely]]
    return;
  WaitState& state = t_wait_state;
  state.handle = handle;
  state.type = type;
  state.guest_lr = guest_lr;
  state.start_ns = NowNs();
  CopyName(state.name, sizeof(state.name), name);
  state.waiting = true;
  Push(kSyncWaitBegin, handle, type, name, guest_lr);
}

void RecordWaitEnd(uint32_t handle) {
  if (!IsEnabled()) [[likely]]
    return;
  t_wait_state.waiting = false;
  Push(kSyncWaitEnd, handle, 0, nullptr, 0);
}

std::vector<SyncRecord> GetSyncRecords() {
  SyncRing& ring = Ring();
  std::lock_guard lock(ring.mutex);
  const uint64_t count = ring.written < kSyncRingCapacity ? ring.written : kSyncRingCapacity;
  std::vector<SyncRecord> result;
  result.reserve(count);
  for (uint64_t i = ring.written - count; i < ring.written; ++i)
    result.push_back(ring.records[i % kSyncRingCapacity]);
  return result;
}

WaitState GetCurrentThreadWaitState() {
  return t_wait_state;
}

void SetSyncRecordHook(SyncRecordHook hook) {
  g_sync_hook.store(hook, std::memory_order_release);
}

}  // namespace qov::diagnostics::freeze_logger
