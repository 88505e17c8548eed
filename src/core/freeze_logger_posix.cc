// The freeze logger's host services on Linux: thread CPU clocks, the read that cannot fault, the
// capture of another thread's stacks and the local time of report names.
//
// A thread cannot be suspended and read from outside here, so a capture asks the thread itself:
// the reporter sends it a signal of its own, and the handler, running on the target, reads the
// instruction and frame pointers from its interrupted context, walks the frame chain, asks the
// guest stack walker for the guest return addresses, stores them in the record and posts a
// semaphore. A thread that does not answer within the time-out (one that blocks the signal, or
// never gets to run) keeps its old capture. The handler allocates nothing, takes no lock and reads
// memory only through `ReadMemoryNoFault`.

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/freeze_logger_internal.h"
#include "core/logging.h"

namespace qov::diagnostics::freeze_logger {

namespace {

// The calling thread's stack, [low, high): read with plain loads when the kernel's checked copy
// is denied. Set by the thread itself; read only by its own signal handlers.
thread_local uintptr_t t_stack_low = 0;
thread_local uintptr_t t_stack_high = 0;

}  // namespace

void NoteCurrentThreadStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0)
    return;
  void* base = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0 && base != nullptr) {
    t_stack_low = reinterpret_cast<uintptr_t>(base);
    t_stack_high = t_stack_low + size;
  }
  pthread_attr_destroy(&attr);
}

bool ReadMemoryNoFault(void* destination, const void* source, size_t size) {
  if (size == 0)
    return true;
  const int saved_errno = errno;
  // The kernel copies between the two ranges of this process and answers EFAULT for a page that
  // is not mapped or not readable, where a plain load would fault.
  iovec local{destination, size};
  iovec remote{const_cast<void*>(source), size};
  const ssize_t copied = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  const int error = errno;
  errno = saved_errno;
  if (copied == static_cast<ssize_t>(size))
    return true;
  if (copied >= 0 || (error != EPERM && error != ENOSYS))
    return false;
  // A sandbox denies the call (a seccomp filter of debugging calls): the calling thread's own
  // stack is mapped and readable throughout, so a range inside it is read directly. Anything else
  // stays unreadable here.
  const uintptr_t start = reinterpret_cast<uintptr_t>(source);
  if (t_stack_low == 0 || start < t_stack_low || start >= t_stack_high ||
      size > t_stack_high - start) {
    return false;
  }
  std::memcpy(destination, source, size);
  return true;
}

namespace internal {

int64_t CurrentThreadCpuClock() {
  clockid_t clock;
  if (pthread_getcpuclockid(pthread_self(), &clock) != 0)
    return -1;
  return static_cast<int64_t>(clock);
}

bool ReadThreadCpuNs(int64_t cpu_clock, uint64_t* cpu_ns) {
  if (cpu_clock == -1)
    return false;
  timespec time{};
  if (clock_gettime(static_cast<clockid_t>(cpu_clock), &time) != 0)
    return false;
  *cpu_ns =
      static_cast<uint64_t>(time.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(time.tv_nsec);
  return true;
}

namespace {

// Not the thread suspension's signal (SIGRTMIN + 2).
int CaptureSignal() {
  return SIGRTMIN + 3;
}

// The one capture in flight: reports run one at a time, and a report captures one thread at a
// time. The handler answers only a request for its own thread id.
std::atomic<ThreadRecord*> g_request_record{nullptr};
std::atomic<uint32_t> g_request_tid{0};
std::atomic<bool> g_request_sampling{false};
std::atomic<uint64_t> g_request_generation{0};
std::atomic<uint64_t> g_answered_generation{0};
sem_t g_answered;

void CaptureSignalHandler(int, siginfo_t*, void* raw_context) {
  const int saved_errno = errno;
  const uint64_t generation = g_request_generation.load(std::memory_order_acquire);
  ThreadRecord* record = g_request_record.load(std::memory_order_acquire);
  const uint32_t self = static_cast<uint32_t>(syscall(SYS_gettid));
  if (record == nullptr || g_request_tid.load(std::memory_order_acquire) != self) {
    errno = saved_errno;
    return;
  }
  const auto* context = static_cast<const ucontext_t*>(raw_context);
  const uint64_t pc = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
  uint64_t frame = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RBP]);

  if (g_request_sampling.load(std::memory_order_relaxed)) {
    const uint32_t i = record->spin_sample_count.fetch_add(1, std::memory_order_relaxed);
    if (i < kSpinSamples) {
      record->spin_pcs[i].store(pc, std::memory_order_relaxed);
      const PPCContext* guest = record->guest_context.load(std::memory_order_acquire);
      GuestStackWalker walker = GetGuestStackWalker();
      if (guest != nullptr && walker != nullptr) {
        uint32_t words[kGuestStackWords] = {};
        uint32_t count = walker(guest, words, kGuestStackWords);
        if (count > kGuestStackWords)
          count = kGuestStackWords;
        for (uint32_t w = 0; w < count; ++w)
          record->guest_stacks[i][w].store(words[w], std::memory_order_relaxed);
      }
    }
  }

  // The frame chain: each frame holds the caller's frame pointer, then the return address.
  uint32_t count = 0;
  record->host_pcs[count++].store(pc, std::memory_order_relaxed);
  while (count < kHostPcs) {
    uint64_t pair[2];
    if (!ReadMemoryNoFault(pair, reinterpret_cast<const void*>(frame), sizeof(pair)))
      break;
    if (pair[1] == 0)
      break;
    record->host_pcs[count++].store(pair[1], std::memory_order_relaxed);
    if (pair[0] <= frame)
      break;
    frame = pair[0];
  }
  record->capture_count.store(count, std::memory_order_relaxed);

  g_answered_generation.store(generation, std::memory_order_release);
  sem_post(&g_answered);
  errno = saved_errno;
}

bool InstallCaptureHandler() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    if (sem_init(&g_answered, 0, 0) != 0)
      return;
    struct sigaction action {};
    action.sa_sigaction = CaptureSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(CaptureSignal(), &action, nullptr) != 0) {
      QOV_LOG_WARN(kLogCore, "[freeze-logger] cannot install the capture signal handler");
      return;
    }
    installed = true;
  });
  return installed;
}

// Long enough for a thread on a busy machine to be scheduled; short enough that a report with a
// thread that never answers still ends quickly.
constexpr int64_t kCaptureTimeoutNs = 250'000'000;

}  // namespace

bool CaptureThread(ThreadRecord* record, bool sampling_phase) {
  const uint32_t tid = record->host_thread_id.load(std::memory_order_relaxed);
  if (tid == 0 || !InstallCaptureHandler())
    return false;
  while (sem_trywait(&g_answered) == 0) {
  }
  g_request_record.store(record, std::memory_order_relaxed);
  g_request_tid.store(tid, std::memory_order_relaxed);
  g_request_sampling.store(sampling_phase, std::memory_order_relaxed);
  const uint64_t generation = g_request_generation.load(std::memory_order_relaxed) + 1;
  g_request_generation.store(generation, std::memory_order_release);

  bool answered = false;
  if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(tid), CaptureSignal()) == 0) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += kCaptureTimeoutNs;
    deadline.tv_sec += deadline.tv_nsec / 1'000'000'000;
    deadline.tv_nsec %= 1'000'000'000;
    while (!answered) {
      if (g_answered_generation.load(std::memory_order_acquire) == generation) {
        answered = true;
        break;
      }
      if (sem_clockwait(&g_answered, CLOCK_MONOTONIC, &deadline) != 0 && errno != EINTR)
        break;
    }
    answered = answered || g_answered_generation.load(std::memory_order_acquire) == generation;
  }
  // A late answer finds no request for its thread and changes nothing.
  g_request_tid.store(0, std::memory_order_release);
  g_request_record.store(nullptr, std::memory_order_release);
  return answered;
}

std::string LocalTimeText() {
  const time_t now = time(nullptr);
  tm local{};
  char text[32] = {};
  if (localtime_r(&now, &local) == nullptr ||
      strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &local) == 0)
    return "00000000-000000";
  return text;
}

std::string HostSymbol(uint64_t address) {
  // The program's own image is the first object the loader lists.
  struct Range {
    uintptr_t base = 0;
    uintptr_t end = 0;
  };
  static const Range program = [] {
    Range range;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          auto* found = static_cast<Range*>(data);
          found->base = info->dlpi_addr;
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& header = info->dlpi_phdr[i];
            if (header.p_type == PT_LOAD)
              found->end = std::max<uintptr_t>(found->end,
                                               info->dlpi_addr + header.p_vaddr + header.p_memsz);
          }
          return 1;
        },
        &range);
    return range;
  }();
  char text[320];
  if (address >= program.base && address < program.end) {
    std::snprintf(text, sizeof(text), "exe+0x%llX",
                  static_cast<unsigned long long>(address - program.base));
    return text;
  }
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fbase != nullptr) {
    const char* module = info.dli_fname;
    if (const char* slash = std::strrchr(module, '/'))
      module = slash + 1;
    std::snprintf(
        text, sizeof(text), "%s+0x%llX", module,
        static_cast<unsigned long long>(address - reinterpret_cast<uintptr_t>(info.dli_fbase)));
    return text;
  }
  return "?";
}

void NameCurrentThread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

void SleepForever() {
  for (;;)
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace internal
}  // namespace qov::diagnostics::freeze_logger
