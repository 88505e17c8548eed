#pragma once

// The freeze logger: when the picture stops, a file that says why. While the game runs it keeps a
// record of every guest thread (who it is, whether it sits in a kernel wait and on what), a ring
// of the last 4096 synchronisation events of the kernel, the time of the last host present and
// of the last guest VdSwap, and counts of guest-memory fault recoveries. A monitor thread wakes
// once a second, samples the CPU time of every guest thread and, when no frame has been presented
// for 10 seconds, writes a freeze report next to the log file and logs a one-line diagnosis. At
// window close the application asks for an exit snapshot, the same report with another header.
//
// Everything here is a free function with process-wide state. The logger is off until `Start`;
// recording operations do nothing while it is off (the two setters still store their functions
// and `RecordMemoryRecovery` still counts). Recording never locks and never allocates.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct PPCContext;

namespace qov::diagnostics::freeze_logger {

// ---- Life cycle

// Once per process: reads the environment switches ("BRENMOOR_FREEZE_LOG" exactly "0" or
// "QOV_FREEZE_LOG_DISABLE" exactly "1" keep the logger off for good), enables recording, starts
// the monitor thread and arranges for `Stop` at process exit.
void Start();
// Stops the monitor (no more freeze reports); recording goes on and exit snapshots still work.
void Stop();
// When enabled, at least one frame was presented and no report is pending: writes the exit
// snapshot on the calling thread.
void WriteExitSnapshot();
bool IsEnabled();

// A condition under which the title is expected not to present, such as a system dialog waiting
// for the player: while it holds, the monitor does not count time toward a freeze (the gap runs
// from the last tick at which it held). Called on the monitor thread once a second; it must be
// cheap and must not block. Null removes it. The system library installs it, so this layer needs
// nothing of it.
using PauseCondition = bool (*)();
void SetPauseCondition(PauseCondition condition);

// ---- Guest state and stacks

// Writes the guest-state section of a report into `file`; `now_ns` is the report's time.
using GuestStateProvider = void (*)(std::FILE* file, uint64_t now_ns);
// Stores the provider in the one process-wide slot (a later call replaces it, null clears it).
void SetGuestStateProvider(GuestStateProvider provider);
GuestStateProvider GetGuestStateProvider();
// Calls the stored provider, or writes "(no guest-state provider registered)\n" when none is.
void WriteGuestState(std::FILE* file, uint64_t now_ns);

// Writes return addresses of a guest context's call stack into `words` (at most `capacity`) and
// answers the count. Installed by the kernel when its first guest thread starts. It is called
// from a signal handler on the walked thread, so it must only read memory through
// `ReadMemoryNoFault` and must not allocate or lock.
using GuestStackWalker = uint32_t (*)(const PPCContext* context, uint32_t* words,
                                      uint32_t capacity);
void SetGuestStackWalker(GuestStackWalker walker);
GuestStackWalker GetGuestStackWalker();

// Copies `size` bytes at `source` into `destination` when all of them are mapped and readable;
// false (destination unspecified) when any is not. Never faults; async-signal-safe. The check is
// the kernel's (a copy between two ranges of this process); where a sandbox denies that call, only
// ranges inside the calling thread's own stack (as NoteCurrentThreadStack recorded it) are read,
// which is what the stack walks of the crash report and of the captures need.
bool ReadMemoryNoFault(void* destination, const void* source, size_t size);
// Records the calling thread's stack bounds for ReadMemoryNoFault. The thread layer calls it at
// the start of every thread it makes; the crash handler for the thread that installs it.
void NoteCurrentThreadStack();

// ---- Memory recoveries

// Kinds of memory recovery: stale guest-virtual protection, released guest-physical page, stale
// physical protection.
inline constexpr uint32_t kMemoryRecoveryKinds = 3;

// Counts one recovery of `kind` and keeps it as the kind's last event. A kind above 2 is ignored.
// Counts even before `Start`. Lock-free.
void RecordMemoryRecovery(uint32_t kind, uint32_t guest_address, uint32_t protect);

struct MemoryRecoveryStats {
  uint64_t count;
  uint32_t last_guest_address;
  uint32_t last_protect;
  uint64_t last_time_ns;
};
// A snapshot of one kind's counters (all zero for an unknown kind).
MemoryRecoveryStats GetMemoryRecoveryStats(uint32_t kind);

// ---- Guest threads

// 64 records; a thread beyond them stays untracked (its waits still reach the ring).
inline constexpr uint32_t kThreadSlots = 64;

// Claims the lowest free record for the calling host thread (when enabled; a thread registered
// while the logger is off is never tracked). `name` keeps at most 47 characters.
void RegisterThread(uint32_t guest_thread_id, std::string_view name);
// Frees the calling thread's record.
void UnregisterThread();
// The calling thread's guest context, read by reports while the thread runs (null clears it).
void SetCurrentThreadGuestContext(const PPCContext* context);

struct RegisteredThread {
  uint32_t slot;
  uint32_t host_thread_id;
  uint32_t guest_thread_id;
  std::string name;
  const PPCContext* context;
};
// A snapshot of the records in use, in slot order.
std::vector<RegisteredThread> GetRegisteredThreads();

// ---- Synchronisation events

// Kinds of ring entry; the report prints the names in the comments.
enum SyncEventKind : uint16_t {
  kSyncUnknown = 0,           // "unknown"
  kSyncCreateEvent = 1,       // "create"
  kSyncSetEvent = 2,          // "set"
  kSyncClearEvent = 3,        // "reset"
  kSyncPulseEvent = 4,        // "pulse"
  kSyncReleaseSemaphore = 5,  // "sem-release"
  kSyncWaitBegin = 6,         // "wait-begin"
  kSyncWaitEnd = 7,           // "wait-end"
  kSyncThreadCreate = 8,      // "thread-create"
  kSyncThreadExit = 9,        // "thread-exit"
};

// One ring entry's payload.
struct SyncEvent {
  uint16_t kind;
  uint16_t type;  // kernel object type, 0 when none
  uint32_t host_thread_id;
  uint32_t guest_thread_id;  // 0 for an untracked thread
  uint32_t handle;
  uint64_t time_ns;
  char name[32];  // the first 31 bytes of the object's or thread's name, zero-terminated
};
inline constexpr size_t kSyncRingCapacity = 4096;

// Pushes one ring entry of `kind` (1 to 5 from the event and semaphore exports).
void RecordSyncEvent(uint16_t kind, uint32_t handle, uint16_t type, const char* name);
// Marks the calling thread as waiting on the object and pushes a wait-begin entry. The stall
// positive control may hold the caller here for good.
void RecordWaitBegin(uint32_t handle, uint32_t type, const char* name, uint64_t guest_lr);
// Clears the calling thread's wait and pushes a wait-end entry.
void RecordWaitEnd(uint32_t handle);

// The ring's complete entries, oldest first (at most kSyncRingCapacity), and the push count.
std::vector<SyncEvent> GetSyncEvents();
uint64_t GetSyncEventsWritten();

// What the calling thread's record says it waits on (`waiting` false without a record).
struct WaitState {
  bool waiting;
  uint32_t handle;
  uint32_t type;
  uint64_t guest_lr;
  uint64_t start_ns;
  char name[48];  // the first 47 bytes
};
WaitState GetCurrentThreadWaitState();

// ---- Frames

// A host present: rearms freeze detection.
void NotePresent();
// A guest VdSwap; hosts the block and spin positive controls.
void NoteVdSwap();

// ---- Reports

// The folder reports go to: the folder of the `log_file` setting, else the executable's.
std::filesystem::path ReportFolder();
// The logger's clock: monotonic nanoseconds.
uint64_t NowNs();

// ---- Test seams

namespace testing {
// Turns recording on or off without the monitor and without reading the environment.
void SetEnabled(bool enabled);
// Sees every entry before the ring does, with the guest LR of a wait-begin (0 otherwise). Null
// removes it. The hook runs on the recording thread.
using SyncEventHook = void (*)(const SyncEvent& event, uint64_t guest_lr);
void SetSyncEventHook(SyncEventHook hook);
// Writes a report now, as the monitor (`exit_snapshot` false) or the window close would, without
// claiming the report flag (one report at a time still).
void GenerateReport(uint64_t now_ns, uint64_t last_present_ns, bool exit_snapshot);
// One freeze test of the monitor at `now_ns` (the pause condition, the gap, the report flag): true
// when it wrote a freeze report.
bool MonitorTick(uint64_t now_ns);
// Pushes a filled payload into the ring as every recording operation does after filling it (the
// push alone, for its benchmark); works whether or not the logger is enabled.
void PushEntry(const SyncEvent& event);
// The positive controls' delay for a switch's text: whole decimal seconds of at least 1, else 60.
int64_t ParseControlDelaySeconds(const char* text);
// The last `max_lines` lines of a text file (all of it when it holds fewer), as a report copies.
std::string ReadLogTail(const std::filesystem::path& path, int max_lines);
}  // namespace testing

}  // namespace qov::diagnostics::freeze_logger
