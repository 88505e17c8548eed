#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/fiber.h"
#include "core/logging.h"
#include "core/threading.h"

#if QOV_SANITIZER_ADDRESS
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if QOV_SANITIZER_THREAD
#include <sanitizer/tsan_interface.h>
#endif

// Saves the callee-saved integer registers and the stack pointer of the running context into
// `*save_sp` and resumes the context whose stack pointer is `load_sp`. Only what the calling
// convention says survives a call is switched: the MXCSR and x87 control word stay as they are (they
// belong to the thread, see fiber.h), and ucontext's signal-mask system call is avoided.
extern "C" void qov_fiber_switch(void** save_sp, void* load_sp);
asm(R"(
  .text
  .globl qov_fiber_switch
  .hidden qov_fiber_switch
  .type qov_fiber_switch, @function
  .p2align 4
qov_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size qov_fiber_switch, .-qov_fiber_switch
)");

namespace qov::thread {

namespace {

constexpr size_t kDefaultStackSize = 1024 * 1024;
// Stacks are reserved in the host's allocation granularity of the original platform at least.
constexpr size_t kMinimumStackSize = 64 * 1024;

struct NativeFiber {
  void* sp = nullptr;  // saved stack pointer while the fiber is not running
  void* mapping = nullptr;
  size_t mapping_size = 0;
  void* stack_bottom = nullptr;  // lowest usable address
  size_t stack_size = 0;
  Fiber::StartRoutine routine = nullptr;
  void* parameter = nullptr;
  bool finished = false;  // the start routine has returned (the context cannot be resumed)
#if QOV_SANITIZER_ADDRESS
  void* fake_stack = nullptr;
#endif
#if QOV_SANITIZER_THREAD
  void* tsan_fiber = nullptr;
#endif
};

struct ThreadFibers {
  NativeFiber own;  // the thread's own stack, valid once `own_ready`
  bool own_ready = false;
  Fiber* converted = nullptr;      // the object made by CreateFromThread, while it exists
  NativeFiber* running = nullptr;  // null: a plain thread on its own stack
  // Left behind by a fiber that ended the thread; released by the context resumed next.
  NativeFiber* to_release = nullptr;
  void* object_to_free = nullptr;
  bool exit_pending = false;
  int32_t exit_code = 0;
};

thread_local ThreadFibers t_fibers;

// A fiber may come back on another thread than the one it left: every access after a switch goes
// through this call, so no thread-local address is kept across one.
[[gnu::noinline]] ThreadFibers& CurrentThreadFibers() {
  asm volatile("" ::: "memory");
  return t_fibers;
}

NativeFiber* EnsureOwnContext(ThreadFibers& t) {
  if (!t.own_ready) {
    t.own_ready = true;
#if QOV_SANITIZER_ADDRESS
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &t.own.stack_bottom, &t.own.stack_size);
      pthread_attr_destroy(&attr);
    }
#endif
#if QOV_SANITIZER_THREAD
    t.own.tsan_fiber = __tsan_get_current_fiber();
#endif
  }
  return &t.own;
}

void ReleaseNative(NativeFiber* fiber) {
#if QOV_SANITIZER_THREAD
  if (fiber->tsan_fiber) __tsan_destroy_fiber(fiber->tsan_fiber);
#endif
  if (fiber->mapping) munmap(fiber->mapping, fiber->mapping_size);
  delete fiber;
}

// Runs first in every context that was just resumed.
void AfterSwitchIn(NativeFiber* self) {
#if QOV_SANITIZER_ADDRESS
  __sanitizer_finish_switch_fiber(self->fake_stack, nullptr, nullptr);
#endif
  ThreadFibers& t = CurrentThreadFibers();
  if (t.to_release) {
    ReleaseNative(t.to_release);
    t.to_release = nullptr;
  }
  if (t.object_to_free) {
    ::operator delete(t.object_to_free);
    t.object_to_free = nullptr;
  }
  if (t.exit_pending && self == &t.own) {
    t.exit_pending = false;
    Thread::Exit(t.exit_code);
  }
}

// `from_ends`: the calling context is never resumed (its fake stack goes with it).
void SwitchNative(NativeFiber* from, NativeFiber* to, bool from_ends) {
  CurrentThreadFibers().running = to;
#if QOV_SANITIZER_ADDRESS
  __sanitizer_start_switch_fiber(from_ends ? nullptr : &from->fake_stack, to->stack_bottom,
                                 to->stack_size);
#endif
#if QOV_SANITIZER_THREAD
  __tsan_switch_to_fiber(to->tsan_fiber, 0);
#endif
  qov_fiber_switch(&from->sp, to->sp);
  AfterSwitchIn(from);
}

// Ends the thread from a fiber other than its own context: the own context resumes and exits from
// its own stack, where the thread's entry can catch the exit.
[[noreturn]] void EndThreadFromFiber(NativeFiber* self, int32_t exit_code, bool release_self,
                                     void* object_to_free) {
  ThreadFibers& t = CurrentThreadFibers();
  t.exit_pending = true;
  t.exit_code = exit_code;
  if (release_self) t.to_release = self;
  t.object_to_free = object_to_free;
  GetThreadLocalState().current_fiber = t.converted;
  SwitchNative(self, EnsureOwnContext(t), true);
  __builtin_unreachable();
}

// The first code of a created fiber; reached through the first switch to it.
[[noreturn]] void FiberMain() {
  NativeFiber* self = CurrentThreadFibers().running;
  AfterSwitchIn(self);
  int32_t exit_code = 0;
  try {
    self->routine(self->parameter);
  } catch (const ThreadExit& exit) {
    exit_code = exit.exit_code;
  }
  self->finished = true;
  EndThreadFromFiber(self, exit_code, false, nullptr);
}

}  // namespace

std::unique_ptr<Fiber> Fiber::CreateFromThread() {
  ThreadFibers& t = CurrentThreadFibers();
  NativeFiber* own = EnsureOwnContext(t);
  // Already converted, or running a created fiber: the thread is a fiber already.
  if (t.converted || (t.running != nullptr && t.running != own)) return nullptr;
  t.running = own;
  std::unique_ptr<Fiber> fiber(new Fiber(own, true));
  t.converted = fiber.get();
  GetThreadLocalState().current_fiber = fiber.get();
  return fiber;
}

std::unique_ptr<Fiber> Fiber::Create(size_t stack_size, StartRoutine routine, void* parameter) {
  if (routine == nullptr) {
    QOV_LOG_ERROR(kLogCore, "Fiber creation refused: no start routine");
    return nullptr;
  }
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  size_t size = stack_size == 0 ? kDefaultStackSize : stack_size;
  if (size < kMinimumStackSize) size = kMinimumStackSize;
  if (size > (SIZE_MAX >> 1)) {
    QOV_LOG_ERROR(kLogCore, "Fiber creation refused: stack size {} bytes", stack_size);
    return nullptr;
  }
  size = (size + page - 1) & ~(page - 1);
  // One guard page below the stack.
  const size_t mapping_size = size + page;
  void* mapping = mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) {
    QOV_LOG_ERROR(kLogCore, "Fiber stack of {} bytes could not be mapped: {}", size,
                  std::strerror(errno));
    return nullptr;
  }
  if (mprotect(mapping, page, PROT_NONE) != 0) {
    QOV_LOG_ERROR(kLogCore, "Fiber stack guard page could not be set: {}", std::strerror(errno));
    munmap(mapping, mapping_size);
    return nullptr;
  }

  auto* native = new NativeFiber();
  native->mapping = mapping;
  native->mapping_size = mapping_size;
  native->stack_bottom = static_cast<char*>(mapping) + page;
  native->stack_size = size;
  native->routine = routine;
  native->parameter = parameter;
#if QOV_SANITIZER_ADDRESS
  // The range may have held the stack of a fiber deleted in the middle of its calls, whose frame
  // poisoning outlives the unmapping.
  __asan_unpoison_memory_region(native->stack_bottom, size);
#endif
#if QOV_SANITIZER_THREAD
  native->tsan_fiber = __tsan_create_fiber(0);
#endif
  // The first switch pops six zeroed registers (rbp 0 ends frame-pointer chains) and "returns" to
  // FiberMain, which then sees the stack as if it had been called: its return address slot (0)
  // sits at a 16-byte boundary + 8.
  void** sp = reinterpret_cast<void**>(static_cast<char*>(mapping) + mapping_size);
  *--sp = nullptr;
  *--sp = reinterpret_cast<void*>(&FiberMain);
  for (int i = 0; i < 6; ++i) *--sp = nullptr;
  native->sp = sp;
  return std::unique_ptr<Fiber>(new Fiber(native, false));
}

Fiber::~Fiber() {
  auto* native = static_cast<NativeFiber*>(native_fiber_);
  ThreadFibers& t = CurrentThreadFibers();
  if (converted_from_thread_) {
    if (t.converted == this) t.converted = nullptr;
    if (t.running == native) t.running = nullptr;
    GetThreadLocalState().current_fiber = nullptr;
    return;
  }
  if (native == t.running) {
    // Deleting the running fiber ends the thread; its stack and this object are released once the
    // thread's own context runs again.
    EndThreadFromFiber(native, 1, true, this);
  }
  ReleaseNative(native);
}

void Fiber::SwitchTo() {
  auto* to = static_cast<NativeFiber*>(native_fiber_);
  ThreadFibers& t = CurrentThreadFibers();
  if (to->finished) {
    QOV_LOG_ERROR(kLogCore, "Switch to a fiber whose start routine has returned refused");
    return;
  }
  NativeFiber* from = t.running ? t.running : EnsureOwnContext(t);
  GetThreadLocalState().current_fiber = this;
  if (to == from) return;
  SwitchNative(from, to, false);
}

Fiber* Fiber::GetCurrent() { return GetThreadLocalState().current_fiber; }

bool Fiber::can_resume() const { return !static_cast<const NativeFiber*>(native_fiber_)->finished; }

}  // namespace qov::thread
