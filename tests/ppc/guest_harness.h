#pragma once

// Shared fixtures of the translated-code tests: a plain 4 GiB guest reservation that the guest
// address rule can be applied to, and a guest thread stand-in (a host thread with a bound
// ThreadState and the guest floating-point set-up). Their log lines go through the one log
// capture of the tests (common/log_capture.h, included here).

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "core/logging.h"
#include "qov/ppc/context.h"
#include "system/thread_state.h"

namespace qov::test {

// A 4 GiB (+ 4 KiB for the 0xE0000000 window) reservation with no access; Commit opens ranges
// read-write. Enough for translated code that needs a stack and a function table, without the
// guest address space proper.
class PlainGuestBase {
 public:
  static constexpr uint64_t kSize = (uint64_t{1} << 32) + 0x10000;
  PlainGuestBase() {
    void* p = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~PlainGuestBase() {
    if (base_)
      munmap(base_, kSize);
  }
  uint8_t* base() const { return base_; }
  // Opens [address, address + size) read-write (zero-filled), by the guest address rule.
  bool Commit(uint32_t address, uint32_t size) {
    uint8_t* first = PPCGuestToHost(base_, address);
    uintptr_t begin = reinterpret_cast<uintptr_t>(first) & ~uintptr_t{0xFFF};
    uintptr_t end = (reinterpret_cast<uintptr_t>(first) + size + 0xFFF) & ~uintptr_t{0xFFF};
    return mprotect(reinterpret_cast<void*>(begin), end - begin, PROT_READ | PROT_WRITE) == 0;
  }
  // Writes a function table entry as the runtime does: one aligned 8-byte store.
  void SetTableEntry(uint32_t table, uint32_t code_base, uint32_t guest, PPCFunc* f) {
    auto* entry = reinterpret_cast<uint64_t*>(base_ + table + 2 * uint64_t{guest - code_base});
    __atomic_store_n(entry, reinterpret_cast<uint64_t>(f), __ATOMIC_RELAXED);
  }

 private:
  uint8_t* base_ = nullptr;
};

struct ThreadStateDeleter {
  void operator()(runtime::ThreadState* s) const { delete s; }
};
using ThreadStatePtr = std::unique_ptr<runtime::ThreadState, ThreadStateDeleter>;

inline ThreadStatePtr MakeThreadState(uint32_t stack_pointer, uint32_t pcr,
                                      memory::Memory* memory = nullptr, uint32_t id = 1) {
  return ThreadStatePtr(new runtime::ThreadState(id, stack_pointer, pcr, memory));
}

// Runs body on a new host thread that has `state` bound and the guest FP mode set, as a guest
// thread's entry does before any translated code runs; joins it.
inline void RunOnGuestThread(runtime::ThreadState* state,
                             const std::function<void(PPCContext&)>& body) {
  std::thread thread([&] {
    runtime::ThreadState::Bind(state);
    runtime::EnterGuestFpMode(*state->context());
    body(*state->context());
    runtime::ThreadState::Unbind(state);
  });
  thread.join();
}

}  // namespace qov::test
