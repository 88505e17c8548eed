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
//   - the log lines of every category for assertions (`log()`).
// Teardown ends the title (TerminateTitle) and deletes the runtime.
//
// Test host functions are plain `PPCFunc` (captureless lambdas with `+`); they hand results back
// through globals or guest memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>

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
