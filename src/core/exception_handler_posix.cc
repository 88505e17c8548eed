#include "core/exception_handler.h"

#include <cpuid.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace qov {
namespace {

struct Slot {
  std::atomic<ExceptionHandler::Handler> handler{nullptr};
  std::atomic<void*> data{nullptr};
};

Slot g_slots[ExceptionHandler::kMaxHandlers];
std::atomic<bool> g_hooked{false};
std::mutex g_install_mutex;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL};
struct sigaction g_previous[3];

int SignalIndex(int sig) {
  switch (sig) {
    case SIGSEGV:
      return 0;
    case SIGBUS:
      return 1;
    default:
      return 2;
  }
}

// Page-fault error code bits the kernel reports in REG_ERR.
constexpr uint64_t kPageFaultWrite = 0x2;
constexpr uint64_t kPageFaultFetch = 0x10;

// The host's register numbers in our register order.
constexpr int kRegisterMap[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                  REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                  REG_R12, REG_R13, REG_R14, REG_R15};

// Hands the signal on to what handled it before us. With the default action (or an ignored
// synchronous fault, which would spin forever) the default action is restored: a fault raised by
// the processor happens again when the handler returns, and a sent signal is raised again, so the
// process ends the way it would have without us.
void PassOn(int sig, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous[SignalIndex(sig)];
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(sig, info, context);
      return;
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  if (info->si_code <= 0) raise(sig);
}

// Offset of the upper YMM halves (XSAVE component 2) in the standard XSAVE layout, from CPUID; 0
// when the processor has none.
uint32_t YmmUpperOffset() {
  static const uint32_t offset = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0, nullptr) < 0xD) return 0u;
    __cpuid_count(0xD, 2, eax, ebx, ecx, edx);
    return eax >= 256 ? ebx : 0u;
  }();
  return offset;
}

// The signal frame keeps the XSAVE image behind the legacy FXSAVE area (in the standard layout):
// the software bytes at 464 carry a magic number when the extended state is present, and the
// XSAVE header at 512 says which components hold live values. With component 2 in its initial
// state every upper half is zero already.
void ZeroUpperYmm(fpregset_t fpregs, uint16_t mask) {
  constexpr uint64_t kYmmComponent = 1u << 2;
  auto* bytes = reinterpret_cast<uint8_t*>(fpregs);
  struct _fpx_sw_bytes sw;
  std::memcpy(&sw, bytes + 464, sizeof(sw));
  const uint32_t offset = YmmUpperOffset();
  if (sw.magic1 != FP_XSTATE_MAGIC1 || (sw.xstate_bv & kYmmComponent) == 0 || offset == 0 ||
      sw.xstate_size < offset + 256) {
    return;
  }
  uint64_t live = 0;
  std::memcpy(&live, bytes + 512, 8);
  if ((live & kYmmComponent) == 0) return;
  for (int i = 0; i < 16; ++i) {
    if ((mask & (1u << i)) != 0) std::memset(bytes + offset + 16 * i, 0, 16);
  }
}

// The interrupted code's errno, put back on every way out of the handler: the callbacks change
// protections and log, and the interrupted code must not see an errno it never caused.
struct SavedErrno {
  int value = errno;
  ~SavedErrno() { errno = value; }
};

void Dispatch(int sig, siginfo_t* info, void* context) {
  const SavedErrno saved_errno;
  // si_code <= 0: sent by kill, raise or sigqueue, not a processor exception.
  if (info->si_code <= 0) {
    PassOn(sig, info, context);
    return;
  }
  auto* uc = static_cast<ucontext_t*>(context);
  greg_t* gregs = uc->uc_mcontext.gregs;
  fpregset_t fpregs = uc->uc_mcontext.fpregs;

  HostThreadContext thread_context;
  thread_context.rip = static_cast<uint64_t>(gregs[REG_RIP]);
  thread_context.eflags = static_cast<uint32_t>(gregs[REG_EFL]);
  for (int i = 0; i < 16; ++i) {
    thread_context.int_registers[i] = static_cast<uint64_t>(gregs[kRegisterMap[i]]);
  }
  for (int i = 0; i < 16; ++i) {
    if (fpregs != nullptr) {
      std::memcpy(&thread_context.xmm_registers[i], &fpregs->_xmm[i], 16);
    } else {
      thread_context.xmm_registers[i] = _mm_setzero_si128();
    }
  }

  ExceptionHandler::Exception ex;
  ex.thread_context = &thread_context;
  ex.modified_int_registers = 0;
  ex.modified_xmm_registers = 0;
  ex.zero_upper_ymm_registers = 0;
  ex.fault_address = 0;
  ex.access = ExceptionHandler::AccessViolationOperation::kOther;
  if (sig == SIGILL) {
    ex.code = ExceptionHandler::Code::kIllegalInstruction;
  } else {
    ex.code = ExceptionHandler::Code::kAccessViolation;
    ex.fault_address = reinterpret_cast<uint64_t>(info->si_addr);
    uint64_t err = static_cast<uint64_t>(gregs[REG_ERR]);
    if ((err & kPageFaultFetch) != 0) {
      ex.access = ExceptionHandler::AccessViolationOperation::kOther;
    } else if ((err & kPageFaultWrite) != 0) {
      ex.access = ExceptionHandler::AccessViolationOperation::kWrite;
    } else {
      ex.access = ExceptionHandler::AccessViolationOperation::kRead;
    }
  }

  for (Slot& slot : g_slots) {
    ExceptionHandler::Handler handler = slot.handler.load(std::memory_order_acquire);
    if (handler == nullptr) break;
    if (!handler(&ex, slot.data.load(std::memory_order_relaxed))) continue;
    gregs[REG_RIP] = static_cast<greg_t>(thread_context.rip);
    gregs[REG_EFL] = static_cast<greg_t>(thread_context.eflags);
    for (int i = 0; i < 16; ++i) {
      if ((ex.modified_int_registers & (1u << i)) != 0) {
        gregs[kRegisterMap[i]] = static_cast<greg_t>(thread_context.int_registers[i]);
      }
    }
    if (fpregs != nullptr) {
      for (int i = 0; i < 16; ++i) {
        if ((ex.modified_xmm_registers & (1u << i)) != 0) {
          std::memcpy(&fpregs->_xmm[i], &thread_context.xmm_registers[i], 16);
        }
      }
      if (ex.zero_upper_ymm_registers != 0) ZeroUpperYmm(fpregs, ex.zero_upper_ymm_registers);
    }
    return;
  }
  PassOn(sig, info, context);
}

void HookLocked() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = Dispatch;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
  g_hooked.store(true, std::memory_order_release);
}

void UnhookLocked() {
  for (int i = 0; i < 3; ++i) {
    struct sigaction current;
    sigaction(kSignals[i], nullptr, &current);
    // Leave a handler that someone installed after us in place.
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == Dispatch) {
      sigaction(kSignals[i], &g_previous[i], nullptr);
    }
  }
  g_hooked.store(false, std::memory_order_release);
}

// The calling thread's alternate signal stack, with a guard page below it.
struct SignalStack {
  void* mapping = nullptr;
  size_t length = 0;

  void Prepare() {
    if (mapping != nullptr) return;
    size_t page = 4096;
    length = ExceptionHandler::kSignalStackSize + page;
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    mprotect(p, page, PROT_NONE);
    stack_t ss;
    ss.ss_sp = static_cast<char*>(p) + page;
    ss.ss_size = ExceptionHandler::kSignalStackSize;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(p, length);
      return;
    }
    mapping = p;
  }

  ~SignalStack() {
    if (mapping == nullptr) return;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 &&
        current.ss_sp == static_cast<char*>(mapping) + 4096) {
      stack_t off;
      std::memset(&off, 0, sizeof(off));
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(mapping, length);
  }
};

thread_local SignalStack t_signal_stack;

}  // namespace

void ExceptionHandler::PrepareThread() { t_signal_stack.Prepare(); }

void ExceptionHandler::Install(Handler handler, void* data) {
  std::lock_guard lock(g_install_mutex);
  PrepareThread();
  for (Slot& slot : g_slots) {
    if (slot.handler.load(std::memory_order_relaxed) != nullptr) continue;
    if (!g_hooked.load(std::memory_order_relaxed)) HookLocked();
    slot.data.store(data, std::memory_order_relaxed);
    slot.handler.store(handler, std::memory_order_release);
    return;
  }
}

void ExceptionHandler::Uninstall(Handler handler, void* data) {
  std::lock_guard lock(g_install_mutex);
  int found = -1;
  for (int i = 0; i < kMaxHandlers; ++i) {
    if (g_slots[i].handler.load(std::memory_order_relaxed) == handler &&
        g_slots[i].data.load(std::memory_order_relaxed) == data) {
      found = i;
      break;
    }
  }
  if (found < 0) return;
  for (int i = found; i < kMaxHandlers - 1; ++i) {
    g_slots[i].data.store(g_slots[i + 1].data.load(std::memory_order_relaxed),
                          std::memory_order_relaxed);
    g_slots[i].handler.store(g_slots[i + 1].handler.load(std::memory_order_relaxed),
                             std::memory_order_release);
  }
  g_slots[kMaxHandlers - 1].handler.store(nullptr, std::memory_order_release);
  g_slots[kMaxHandlers - 1].data.store(nullptr, std::memory_order_relaxed);
  if (g_slots[0].handler.load(std::memory_order_relaxed) == nullptr &&
      g_hooked.load(std::memory_order_relaxed)) {
    UnhookLocked();
  }
}

bool ExceptionHandler::SetPassOnAction(int sig, const struct sigaction& action,
                                       struct sigaction* previous) {
  std::lock_guard lock(g_install_mutex);
  if (!g_hooked.load(std::memory_order_relaxed) ||
      (sig != SIGSEGV && sig != SIGBUS && sig != SIGILL)) {
    return false;
  }
  struct sigaction& slot = g_previous[SignalIndex(sig)];
  if (previous != nullptr) *previous = slot;
  slot = action;
  return true;
}

int ExceptionHandler::HandlerCount() {
  int n = 0;
  while (n < kMaxHandlers && g_slots[n].handler.load(std::memory_order_acquire) != nullptr) ++n;
  return n;
}

bool ExceptionHandler::IsHooked() { return g_hooked.load(std::memory_order_acquire); }

}  // namespace qov
