#pragma once

// The guest test harness for kernel and system-library tests. Each test gets:
//   - a real runtime set up in tool mode (no graphics, empty factories) over a temporary game
//     folder, with the sample title's function rows bound (guest memory, dispatcher, file system
//     and kernel state all real);
//   - a ThreadState bound to the test's own thread (its own guest stack and control region), so
//     host code under test can run as if called from guest code;
//   - helpers that bind a test host function as a guest function (a thunk address that the
//     function table and the dispatcher both know), create guest threads that run translated
//     sample functions or such thunks on real host threads, and wait for them to end;
//   - the log lines of every category for assertions (`log()`);
//   - calls of emulated exports as translated code makes them (CallExport), run-time binding of
//     an ordinal as a module asks for it (BindOrdinal, then ExecuteGuest on the thunk), and one
//     check for a family of stubs (ExpectStubs). A fixture that needs the kernel modules adds
//     them to the set-up record in PrepareSetup (kernel tests: RegisterSystemModules).
// Teardown ends the title (TerminateTitle) and deletes the runtime.
//
// Test host functions are plain `PPCFunc` (captureless lambdas with `+`); they hand results back
// through globals or guest memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "log_lines.h"
#include "qov/ppc/context.h"
#include "system/kernel_state.h"
#include "system/runtime.h"
#include "system/xthread.h"

namespace qov::memory {
class Memory;
}
namespace qov::runtime {
class FunctionDispatcher;
class ThreadState;
}  // namespace qov::runtime

namespace qov::test {

class KernelHarness : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Runtime* runtime() const { return runtime_.get(); }
  system::KernelState* kernel_state() const { return runtime_->kernel_state(); }
  memory::Memory* memory() const { return runtime_->memory(); }
  runtime::FunctionDispatcher* dispatcher() const { return runtime_->function_dispatcher(); }
  const std::filesystem::path& game_folder() const { return game_folder_; }
  runtime::ThreadState* test_thread_state() const { return thread_state_.get(); }
  LogLines& log() { return log_; }

  // Binds `function` at a fresh thunk address and returns that address.
  uint32_t BindFunction(PPCFunc* function);
  // A guest thread made and started (unless `flags` holds 0x1) through XThread::Create.
  system::object_ref<system::XThread> CreateThread(uint32_t start_address, uint32_t start_context,
                                                   uint32_t flags = 0, uint32_t startup = 0,
                                                   uint32_t stack_size = 0x10000);
  // True when the thread's host thread ended within `timeout_ms`.
  static bool WaitForExit(system::XThread* thread, uint32_t timeout_ms = 10000);

  // Host address of a guest address.
  uint8_t* Host(uint32_t guest_address) const;
  uint32_t LoadBE32(uint32_t guest_address) const;

  // Fills the runtime's set-up record before Runtime::Setup runs (tool mode is already set).
  virtual void PrepareSetup(RuntimeSetup& setup) {}

  // The return address CallExport stores in LR unless given another.
  static constexpr uint32_t kCallerLr = 0x82250F00;
  // Calls the export registered under `import_name` on the test thread as translated code calls
  // it: arguments 1 to 8 into r3..r10 (registers not given keep their values), arguments 9 to 12
  // as big-endian words at r1 + 0x54, 0x5C, 0x64, 0x6C, LR = `lr`. Answers r3 after the call.
  // Fails the test (answering 0) when nothing is registered under the name.
  uint64_t CallExport(std::string_view import_name, std::initializer_list<uint64_t> args = {},
                      uint32_t lr = kCallerLr);
  // The host function registered under `import_name`, or null.
  static PPCFunc* FindExport(std::string_view import_name);
  // The guest address the kernel module of `library` ("xam.xex") answers for `ordinal`, as the
  // guest's procedure look-up gets it (0 when the module or the binding is missing).
  uint32_t BindOrdinal(std::string_view library, uint16_t ordinal);
  // Runs the guest function (or thunk) at `address` on the test thread through
  // FunctionDispatcher::Execute with r3.. = `args`; answers r3 (0xDEADBABE when nothing is bound).
  uint64_t ExecuteGuest(uint32_t address, std::initializer_list<uint64_t> args = {});

  // Checks a family of stubs: each name is registered exactly once; a call with r3..r10 pointing
  // into a guest scratch block changes no register of the context and no byte of the block; with
  // the "krnl" logger at warning it writes exactly one line, "<import name> STUB" at warning,
  // whose record names `source_file` and the function `function_prefix` + import name; an
  // announcing stub writes "<export name> called" at info before it when info passes; with the
  // logger at error nothing is written.
  void ExpectStubs(std::initializer_list<std::string_view> import_names,
                   std::string_view source_file, std::string_view function_prefix = "",
                   bool announcing = false);

 private:
  std::filesystem::path temp_root_;
  std::filesystem::path game_folder_;
  std::unique_ptr<Runtime> runtime_;
  struct StateDeleter {
    void operator()(runtime::ThreadState* state) const;
  };
  std::unique_ptr<runtime::ThreadState, StateDeleter> thread_state_;
  uint32_t stack_address_ = 0;
  uint32_t pcr_address_ = 0;
  LogLines log_;
};

}  // namespace qov::test
