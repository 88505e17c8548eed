#pragma once

// The freeze logger's entry points that the guest memory code uses: the guest-state section of a
// freeze report and the count of memory recoveries. The monitor thread and the reports themselves
// build on these.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

struct PPCContext;

namespace qov::diagnostics::freeze_logger {

// Writes the guest-state section of a report into `file`; `now_ns` is the report's steady time.
using GuestStateProvider = void (*)(std::FILE* file, uint64_t now_ns);

// Stores the provider in the one process-wide slot (atomic store; a later call replaces it, null
// clears it). Cannot fail.
void SetGuestStateProvider(GuestStateProvider provider);
GuestStateProvider GetGuestStateProvider();
// Calls the stored provider, or writes "(no guest state provider)\n" when none is stored.
void WriteGuestState(std::FILE* file, uint64_t now_ns);

// Kinds of memory recovery: stale guest-virtual protection, released guest-physical page, stale
// physical protection.
inline constexpr uint32_t kMemoryRecoveryKinds = 3;

// Counts one recovery of `kind` and keeps it as the kind's last event. A kind above 2 is ignored.
// Lock-free.
void RecordMemoryRecovery(uint32_t kind, uint32_t guest_address, uint32_t protect);

struct MemoryRecoveryStats {
  uint64_t count;
  uint32_t last_guest_address;
  uint32_t last_protect;
  uint64_t last_time_ns;
};
// A snapshot of one kind's counters (all zero for an unknown kind).
MemoryRecoveryStats GetMemoryRecoveryStats(uint32_t kind);

// Guest threads a report names. Each guest thread registers itself (keyed by its host thread id)
// before it runs guest code and unregisters when the guest code is done.
void RegisterThread(uint32_t guest_thread_id, std::string_view name);
void UnregisterThread();
// The calling thread's guest context (read by reports while the thread runs; null clears it).
void SetCurrentThreadGuestContext(const PPCContext* context);

struct RegisteredThread {
  uint32_t host_thread_id;
  uint32_t guest_thread_id;
  std::string name;
  const PPCContext* context;
};
std::vector<RegisteredThread> GetRegisteredThreads();

// Writes return addresses of a guest context's call stack into `words` (at most `capacity`) and
// answers the count. Installed by the kernel when its first guest thread starts.
using GuestStackWalker = uint32_t (*)(const PPCContext* context, uint32_t* words,
                                      uint32_t capacity);
void SetGuestStackWalker(GuestStackWalker walker);
GuestStackWalker GetGuestStackWalker();

}  // namespace qov::diagnostics::freeze_logger
