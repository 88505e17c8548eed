#pragma once

// The process-wide dispatcher of host hardware exceptions (access faults and illegal
// instructions). Up to eight callbacks are offered each exception in installation order; the first
// that returns true handles it, and the registers it marked as modified are written back into the
// faulting thread before it resumes. An exception nobody takes goes on to whatever handled it before
// (another library's handler or the default action: a crash stays a crash).
//
// On Linux the dispatcher is a SIGSEGV / SIGBUS / SIGILL handler running on an alternate signal
// stack. Signals that were sent (kill, raise) rather than raised by the processor are passed on
// without offering them to the callbacks.

#include <immintrin.h>
#include <signal.h>

#include <cstdint>

namespace qov {

// A copy of the faulting thread's registers. Integer registers are in the order rax, rcx, rdx, rbx,
// rsp, rbp, rsi, rdi, r8 ... r15.
struct HostThreadContext {
  uint64_t rip;
  uint32_t eflags;
  uint64_t int_registers[16];
  __m128i xmm_registers[16];
};

class ExceptionHandler {
 public:
  enum class Code : uint32_t {
    kInvalidException = 0,
    kAccessViolation = 1,
    kIllegalInstruction = 2,
  };
  enum class AccessViolationOperation : uint32_t {
    kOther = 0,  // execution
    kRead = 1,
    kWrite = 2,
  };

  struct Exception {
    Code code;
    HostThreadContext* thread_context;
    // Bit n: integer register n of the copy is to be written back.
    uint16_t modified_int_registers;
    // Bit n: XMM register n of the copy is to be written back.
    uint16_t modified_xmm_registers;
    // Bit n: the upper half of YMM register n is to be cleared on write-back (what a VEX.128
    // load into XMM register n does).
    uint16_t zero_upper_ymm_registers;
    uint64_t fault_address;  // access violations only
    AccessViolationOperation access;
  };

  // Runs on the faulting thread inside the signal handler: it may take locks that the faulting
  // code cannot hold, and must not allocate while the fault may come from the allocator.
  using Handler = bool (*)(Exception* ex, void* data);

  static constexpr int kMaxHandlers = 8;

  // Adds a callback in the first free slot, hooking the host signals on the first install. With all
  // eight slots used the request is ignored.
  static void Install(Handler handler, void* data);
  // Removes the pair (later slots move down, keeping their order); unhooks the host signals when
  // the last pair goes. A pair that is not installed changes nothing.
  static void Uninstall(Handler handler, void* data);

  // Gives the calling thread an alternate signal stack of its own (once per thread), so that a
  // fault on an exhausted stack still reaches the callbacks. `Install` does this for its caller;
  // threads that run guest code call it when they start.
  static void PrepareThread();

  // What a declined fault of `sig` (SIGSEGV, SIGBUS or SIGILL) goes on to. The dispatcher hooks
  // at its first Install and hands declined faults (and sent signals) to the action it replaced
  // there; a crash reporter installed before that is found that way. One installed later calls
  // this instead of replacing the dispatcher: `action` becomes the hand-on action and the one it
  // replaces is stored in `previous` (when not null). False, changing nothing, while the signals
  // are not hooked or for another signal: the caller then installs its action itself.
  static bool SetPassOnAction(int sig, const struct sigaction& action, struct sigaction* previous);

  // Number of installed pairs (for diagnostics and tests).
  static int HandlerCount();
  // True while the host signals are hooked.
  static bool IsHooked();

  // Size of each thread's alternate signal stack: the callbacks (device-register decoding, access
  // recovery, logging) run on it.
  static constexpr size_t kSignalStackSize = 256 * 1024;
};

}  // namespace qov
