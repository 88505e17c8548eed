// Host threads on Linux: thread objects, their creation and their host attributes.
//
// Design: a small dispatcher in the manner of a kernel's, not one POSIX stand-in per call. The
// layer's units:
// - threading_wait_posix.cc: dispatcher objects (events, semaphores, mutants), the one wait, user
//   callbacks and a thread's end in the dispatcher;
// - threading_suspend_posix.cc: suspension by a real-time signal whose handler parks the thread;
// - threading_timer_posix.cc: waitable timers on one internal timer thread;
// - this file: `Thread` objects, thread entry and per-thread state, names, priorities, affinity.
// Termination is cooperative: a request is noted on the record, wakes the target's wait (and
// releases it when suspended), and the target throws `ThreadExit` from its next wait, sleep,
// yield or `TestForTermination`, which unwinds to the thread entry.

#include <errno.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>

#include "core/exception_handler.h"
#include "core/freeze_logger.h"
#include "core/logging.h"
#include "core/threading_internal.h"

namespace qov::thread {

namespace internal {
namespace {

std::string HostThreadName(const std::string& name) {
  // The host keeps 15 bytes; cut at a character boundary.
  if (name.size() <= 15)
    return name;
  size_t cut = 15;
  while (cut > 0 && (uint8_t(name[cut]) & 0xC0) == 0x80)
    --cut;
  return name.substr(0, cut);
}

int NiceForPriority(int32_t level) {
  if (level <= -15)
    return 19;
  if (level >= 15)
    return -20;
  return std::clamp(-level * 5, -20, 19);
}

uint64_t MaskFromCpuSet(const cpu_set_t& set) {
  uint64_t mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu) {
    if (CPU_ISSET(cpu, &set))
      mask |= uint64_t(1) << cpu;
  }
  return mask;
}

cpu_set_t CpuSetFromMask(uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < 64; ++cpu) {
    if (mask & (uint64_t(1) << cpu))
      CPU_SET(cpu, &set);
  }
  return set;
}

// Whether this process may bring a thread back to nice 0 once it has lowered it: with
// CAP_SYS_NICE, or an RLIMIT_NICE that allows nice 0. Checked once.
bool CanRestoreNormalPriority() {
  static const bool can = [] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) == 0 &&
        (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0) {
      return true;
    }
    rlimit limit;
    if (getrlimit(RLIMIT_NICE, &limit) != 0)
      return false;
    // The limit allows nice values down to 20 - limit.
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 20;
  }();
  return can;
}

}  // namespace

void StoreNameCopy(ThreadRecord* record, const std::string& name) {
  const size_t length = std::min(name.size(), ThreadRecord::kNameCopySize - 1);
  for (size_t i = 0; i < length; ++i) {
    record->name_copy[i].store(name[i], std::memory_order_relaxed);
  }
  record->name_copy[length].store('\0', std::memory_order_release);
}

void ApplyNameLocked(ThreadRecord* record) {
  std::string host_name = HostThreadName(record->name);
  int err = pthread_setname_np(record->handle, host_name.c_str());
  if (err != 0) {
    QOV_LOG_DEBUG(kLogCore, "pthread_setname_np(\"{}\") failed: {}", host_name, err);
  }
}

void ApplyPriorityLocked(ThreadRecord* record) {
  int nice = NiceForPriority(record->priority);
  if (nice > 0 && !CanRestoreNormalPriority()) {
    // A lowered priority could never be raised again without privilege: stay at normal.
    static std::once_flag logged;
    std::call_once(logged, [] {
      QOV_LOG_INFO(kLogCore,
                   "Below-normal thread priorities are not applied: this process could not "
                   "restore normal priority afterwards");
    });
    nice = 0;
  }
  if (setpriority(PRIO_PROCESS, id_t(record->tid), nice) != 0) {
    QOV_LOG_DEBUG(kLogCore, "Thread {} priority {} not applied by the host: errno {}", record->tid,
                  record->priority, errno);
  }
}

namespace {

class PosixThread final : public Thread {
 public:
  explicit PosixThread(ThreadRecord* record) : record_(record) { record_->Ref(); }
  ~PosixThread() override { record_->Unref(); }

  void* NativeHandle() const override { return &record_->object; }
  ThreadRecord* record() const { return record_; }

  uint32_t ThreadId() const override { return uint32_t(record_->tid); }

  void SetName(std::string name) override {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record_->host_mutex);
    record_->name = std::move(name);
    StoreNameCopy(record_, record_->name);
    if (record_->host_alive)
      ApplyNameLocked(record_);
  }
  std::string name() const override {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record_->host_mutex);
    return record_->name;
  }

  int32_t Priority() override {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record_->host_mutex);
    return record_->priority;
  }
  void SetPriority(int32_t level) override {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record_->host_mutex);
    record_->priority = level;
    if (record_->host_alive)
      ApplyPriorityLocked(record_);
  }

  uint64_t AffinityMask() override {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record_->host_mutex);
    if (!record_->host_alive)
      return 0;
    cpu_set_t set;
    if (pthread_getaffinity_np(record_->handle, sizeof(set), &set) != 0)
      return 0;
    return MaskFromCpuSet(set);
  }
  uint64_t SetAffinityMask(uint64_t mask) override {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record_->host_mutex);
    if (!record_->host_alive || mask == 0)
      return 0;
    cpu_set_t old_set;
    if (pthread_getaffinity_np(record_->handle, sizeof(old_set), &old_set) != 0)
      return 0;
    cpu_set_t set = CpuSetFromMask(mask);
    if (pthread_setaffinity_np(record_->handle, sizeof(set), &set) != 0)
      return 0;
    return MaskFromCpuSet(old_set);
  }

  bool QueueUserCallback(std::function<void()> callback) override {
    // Allocated before the lock is taken and, when refused, freed after it is released.
    auto* record = new FunctionCallback(std::move(callback));
    bool queued = false;
    {
      WakeList wakes;
      DispatcherLock lock;
      if (!record_->ended) {
        QueueCallbackLocked(record_, record, wakes);
        queued = true;
      }
      lock.unlock();
    }
    if (!queued)
      delete record;
    return queued;
  }

  bool Resume(uint32_t* out_previous_count) override {
    return ResumeRecord(record_, out_previous_count);
  }
  bool Suspend(uint32_t* out_previous_count) override {
    return SuspendRecord(record_, out_previous_count);
  }

  bool Terminate(int32_t exit_code) override {
    if (record_ == t_record)
      Exit(exit_code);
    if (!record_->created_here) {
      QOV_LOG_WARN(kLogCore, "Thread {} was not created by the thread layer and cannot be ended",
                   record_->tid);
      return false;
    }
    {
      WakeList wakes;
      DispatcherLock lock;
      if (record_->ended)
        return true;
      if (!record_->terminate_requested) {
        record_->terminate_requested = true;
        record_->terminate_code = exit_code;
      }
      record_->terminating.store(true);
      if (record_->wait_state == WaitState::kWaiting) {
        CompleteWaitLocked(record_, WaitState::kTerminating, WaitResult::kFailed, 0, wakes);
      }
      lock.unlock();
    }
    // A parked thread is released so that it can reach its end.
    FutexWake(&record_->suspend_count, INT_MAX);
    return true;
  }

  std::optional<int32_t> ExitCode() const override {
    DispatcherLock lock;
    if (!record_->ended)
      return std::nullopt;
    return record_->exit_code;
  }

 private:
  ThreadRecord* record_;
};

// ---------------------------------------------------------------------------------------------
// Per-thread state.

struct ThreadLocalRecord {
  ThreadLocalState state;
  std::unique_ptr<PosixThread> current;
  ~ThreadLocalRecord() {
    if (current) {
      // A thread not created here ends: its mutants are abandoned and its object signalled.
      FinishThread(current->record(), 0);
      t_record = nullptr;
      current.reset();
    }
  }
};

thread_local ThreadLocalRecord t_local;

struct StartData {
  ThreadRecord* record;
  Thread::CreationParameters params;
  std::function<void()> start;
  std::atomic<uint32_t> started{0};
};

void* ThreadEntry(void* arg) {
  auto* data = static_cast<StartData*>(arg);
  ThreadRecord* record = data->record;
  record->Ref();
  t_record = record;
  t_local.current = std::make_unique<PosixThread>(record);
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  // Faults of this thread (device-register accesses and write watches of guest code, stack
  // overflows) are handled on an alternate signal stack of its own.
  ExceptionHandler::PrepareThread();
  // The stack walks of the crash report and the freeze captures read this stack.
  diagnostics::freeze_logger::NoteCurrentThreadStack();
  {
    CriticalScope critical;
    std::lock_guard<std::mutex> lock(record->host_mutex);
    record->handle = pthread_self();
    record->tid = CurrentTid();
    if (!record->name.empty())
      ApplyNameLocked(record);
    if (record->priority != 0)
      ApplyPriorityLocked(record);
    if (data->params.affinity_mask != 0) {
      cpu_set_t set = CpuSetFromMask(data->params.affinity_mask);
      pthread_setaffinity_np(record->handle, sizeof(set), &set);
    }
  }
  std::function<void()> start = std::move(data->start);
  data->started.store(1, std::memory_order_release);
  FutexWake(&data->started, 1);  // `data` belongs to the creator from here on

  if (record->suspend_count.load() > 0)
    ParkSelf(record);
  int32_t exit_code = 0;
  try {
    TestForTermination();
    start();
    start = nullptr;
  } catch (const ThreadExit& exit) {
    exit_code = exit.exit_code;
  } catch (const std::exception& e) {
    QOV_LOG_CRITICAL(kLogCore, "Thread {} \"{}\" ended by an uncaught exception: {}", record->tid,
                     t_local.current->name(), e.what());
    throw;
  }
  start = nullptr;
  FinishThread(record, exit_code);
  t_local.current.reset();
  t_record = nullptr;
  record->Unref();
  return nullptr;
}

}  // namespace

ThreadRecord* CurrentRecord() {
  if (t_record != nullptr)
    return t_record;
  Thread::GetCurrentThread();
  return t_record;
}

}  // namespace internal

using namespace internal;

// ---------------------------------------------------------------------------------------------
// Public interface.

DeferTermination::DeferTermination() {
  CurrentRecord()->defer_termination.fetch_add(1, std::memory_order_relaxed);
}
DeferTermination::~DeferTermination() {
  CurrentRecord()->defer_termination.fetch_sub(1, std::memory_order_relaxed);
}

void Thread::SetName(std::string name) {
  name_ = std::move(name);
}

std::unique_ptr<Thread> Thread::Create(CreationParameters params, std::function<void()> start) {
  if (!start) {
    QOV_LOG_ERROR(kLogCore, "Win32 Error 0x{:08X} in {}(...)", uint32_t(EINVAL),
                  "static qov::thread::Thread::Create");
    return nullptr;
  }
  InstallSuspendHandler();
  auto* record = new ThreadRecord();
  record->created_here = true;
  record->priority = params.initial_priority;
  record->name = params.name;
  if (!params.name.empty())
    StoreNameCopy(record, params.name);
  record->suspend_count.store(params.create_suspended ? 1 : 0);
  auto thread = std::make_unique<PosixThread>(record);
  record->Unref();  // the object holds it now

  StartData data{record, params, std::move(start)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int err = 0;
  if (params.stack_size != 0) {
    long page = sysconf(_SC_PAGESIZE);
    uint64_t size = std::max<uint64_t>(params.stack_size, PTHREAD_STACK_MIN);
    size = (size + page - 1) / page * page;
    err = pthread_attr_setstacksize(&attr, size);
  }
  pthread_t handle;
  if (err == 0)
    err = pthread_create(&handle, &attr, ThreadEntry, &data);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    QOV_LOG_ERROR(kLogCore, "Win32 Error 0x{:08X} in {}(...)", uint32_t(err),
                  "static qov::thread::Thread::Create");
    return nullptr;
  }
  while (data.started.load(std::memory_order_acquire) == 0) {
    FutexWait(&data.started, 0, kNoDeadline);
  }
  return thread;
}

Thread* Thread::GetCurrentThread() {
  if (!t_local.current) {
    InstallSuspendHandler();
    auto* record = new ThreadRecord();
    record->handle = pthread_self();
    record->tid = CurrentTid();
    t_record = record;
    t_local.current = std::make_unique<PosixThread>(record);
    record->Unref();
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    char host_name[16] = {};
    if (pthread_getname_np(pthread_self(), host_name, sizeof(host_name)) == 0) {
      record->name = host_name;
    }
  }
  return t_local.current.get();
}

void Thread::Exit(int32_t exit_code) {
  ThreadRecord* self = CurrentRecord();
  if (self->created_here)
    throw ThreadExit{exit_code};
  FinishThread(self, exit_code);
  pthread_exit(nullptr);
}

size_t CopyCurrentThreadName(char* out, size_t capacity) {
  if (capacity == 0)
    return 0;
  out[0] = '\0';
  const ThreadRecord* record = t_record;
  if (record == nullptr)
    return 0;
  size_t length = 0;
  while (length + 1 < capacity && length < ThreadRecord::kNameCopySize) {
    const char c = record->name_copy[length].load(std::memory_order_acquire);
    if (c == '\0')
      break;
    out[length++] = c;
  }
  out[length] = '\0';
  return length;
}

void SetCurrentThreadName(const std::string& name) {
  Thread::GetCurrentThread()->SetName(name);
}

void EnableAllProcessorAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long count = sysconf(_SC_NPROCESSORS_CONF);
  for (long cpu = 0; cpu < count && cpu < CPU_SETSIZE; ++cpu)
    CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof(set), &set) != 0) {
    QOV_LOG_WARN(kLogCore, "Widening the processor affinity failed: errno {}", errno);
  }
}

ThreadLocalState& GetThreadLocalState() {
  return t_local.state;
}

}  // namespace qov::thread
