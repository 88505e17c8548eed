#include "core/freeze_logger.h"

#include <atomic>
#include <chrono>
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

void RegisterThread(uint32_t guest_thread_id, std::string_view name) {
  const uint32_t host_id = thread::GetCurrentThreadSystemId();
  ThreadRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.threads[host_id] = RegisteredThread{host_id, guest_thread_id, std::string(name), nullptr};
}

void UnregisterThread() {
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

}  // namespace qov::diagnostics::freeze_logger
