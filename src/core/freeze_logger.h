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

// Synchronisation records: what the event, semaphore and wait exports report, so that a report can
// show which object a stuck thread waits on and what was signalled last. Nothing is recorded
// while the logger is off (the default).
void SetEnabled(bool enabled);
bool IsEnabled();

// Kinds of synchronisation event.
enum SyncEventKind : uint32_t {
  kSyncCreateEvent = 1,
  kSyncSetEvent = 2,
  kSyncClearEvent = 3,
  kSyncPulseEvent = 4,
  kSyncReleaseSemaphore = 5,
  kSyncWaitBegin = 6,
  kSyncWaitEnd = 7,
};

// One record of the ring.
struct SyncRecord {
  uint32_t kind;
  uint32_t handle;
  uint32_t type;
  uint32_t host_thread_id;
  uint32_t guest_thread_id;
  uint32_t guest_lr;  // wait-begin records only
  uint64_t time_ns;
  char name[32];  // the first 31 bytes of the object's name, zero-terminated
};
inline constexpr size_t kSyncRingCapacity = 4096;

// When enabled: pushes a record of `kind` (1 to 5) for the object.
void RecordSyncEvent(uint32_t kind, uint32_t handle, uint32_t type, const char* name);
// When enabled: marks the calling thread as waiting on the object and pushes a wait-begin record.
void RecordWaitBegin(uint32_t handle, uint32_t type, const char* name, uint32_t guest_lr);
// When enabled: clears the calling thread's waiting state and pushes a wait-end record.
void RecordWaitEnd(uint32_t handle);

// The newest records, oldest first (at most kSyncRingCapacity).
std::vector<SyncRecord> GetSyncRecords();

// What the calling thread waits on (valid only while `waiting`).
struct WaitState {
  bool waiting;
  uint32_t handle;
  uint32_t type;
  uint32_t guest_lr;
  uint64_t start_ns;
  char name[48];  // the first 47 bytes
};
WaitState GetCurrentThreadWaitState();

// A double that sees every record while the logger is enabled, before the ring does (tests).
// Null removes it. The hook runs on the recording thread.
using SyncRecordHook = void (*)(const SyncRecord& record);
void SetSyncRecordHook(SyncRecordHook hook);

}  // namespace qov::diagnostics::freeze_logger
