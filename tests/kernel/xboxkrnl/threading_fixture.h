#pragma once

// The threading exports' fixture: the harness with the system modules, guest cells for the
// exports' out-values, and threads made the way the guest makes them (ExCreateThread).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <initializer_list>
#include <string_view>

#include "core/cvar.h"
#include "system/import_registry.h"
#include "system/memory.h"
#include "system/object_table.h"
#include "system/thread_state.h"
#include "system/xthread.h"
#include "system_modules_fixture.h"

QOV_DECLARE_BOOL(ignore_thread_affinities);
QOV_DECLARE_BOOL(ignore_thread_priorities);

namespace qov::test {

// Sets a boolean setting for a test's scope.
class ScopedBoolSetting {
 public:
  ScopedBoolSetting(bool& setting, bool value) : setting_(setting), saved_(setting) {
    setting_ = value;
  }
  ~ScopedBoolSetting() { setting_ = saved_; }
  ScopedBoolSetting(const ScopedBoolSetting&) = delete;
  ScopedBoolSetting& operator=(const ScopedBoolSetting&) = delete;

 private:
  bool& setting_;
  bool saved_;
};

// An export looked up once by import name and called, as translated code calls it, on the
// calling guest thread (for loops that call it often).
class GuestExport {
 public:
  explicit GuestExport(std::string_view import_name) {
    const kernel::ImportRegistration* pair = kernel::GetImportRegistry().Find(import_name);
    EXPECT_NE(pair, nullptr) << "nothing registered under " << import_name;
    function_ = pair ? pair->function : nullptr;
  }
  // Arguments 1 to 8 into r3..r10; answers r3 afterwards.
  uint64_t operator()(std::initializer_list<uint64_t> args = {}) const {
    runtime::ThreadState* state = runtime::ThreadState::Get();
    PPCContext& ctx = *state->context();
    unsigned r = 3;
    for (uint64_t value : args)
      ctx.gpr(r++).u64 = value;
    function_(ctx, state->memory()->virtual_membase());
    return ctx.r3.u64;
  }

 private:
  PPCFunc* function_ = nullptr;
};

class ThreadingTest : public SystemModulesTest {
 protected:
  static constexpr uint32_t kFill = 0xAAAAAAAA;

  // A guest block of `size` bytes from the system heap, every word `kFill`.
  uint32_t Cells(uint32_t size = 64) {
    const uint32_t address = memory()->SystemHeapAlloc(size);
    EXPECT_NE(address, 0u);
    std::memset(Host(address), 0xAA, size);
    return address;
  }

  // The thread a handle names, retained (null when none).
  system::object_ref<system::XThread> ThreadOf(uint32_t handle) {
    return kernel_state()->object_table()->LookupObject<system::XThread>(handle);
  }

  struct Created {
    uint32_t status = 0;
    uint32_t handle = 0;  // or the thread block's address with flag 0x80
    uint32_t thread_id = 0;
    system::object_ref<system::XThread> thread;  // held from creation on
  };
  // ExCreateThread from the calling guest thread, with cells for both out-values; the thread is
  // held through its id so that it can be looked at after it ended.
  Created CreateGuestThread(uint32_t start, uint32_t context, uint32_t flags = 0,
                            uint32_t stack_size = 0x10000, uint32_t startup = 0) {
    const uint32_t cells = Cells(8);
    Created created;
    created.status = static_cast<uint32_t>(CallExport(
        "__imp__ExCreateThread", {cells, stack_size, cells + 4, startup, start, context, flags}));
    created.handle = LoadBE32(cells);
    created.thread_id = LoadBE32(cells + 4);
    if (created.status == 0)
      created.thread = kernel_state()->GetThreadByID(created.thread_id);
    return created;
  }
};

}  // namespace qov::test
