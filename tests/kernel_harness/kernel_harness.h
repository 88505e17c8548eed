#pragma once

// The guest test harness for kernel and system-library tests (library qov_kernel_harness).
//
// Each test gets:
//   - a real runtime set up in tool mode (no graphics, empty factories) over a temporary game
//     folder, with the sample title's function rows bound (guest memory, dispatcher, file system
//     and kernel state all real);
//   - its own thread adopted as a guest thread: `test_thread()` is an XThread with its guest
//     records (X_KTHREAD, stack, TLS, X_KPCR), a handle and a place in the thread map, and
//     `XThread::GetCurrentThread()` answers it, so kernel code that needs "the calling thread"
//     (mutant owners, TLS, timers, APCs, last error, the 0xFFFFFFFE handle) runs inline in the
//     test body;
//   - guest threads that run a C++ body (`RunOnGuestThread`, `StartOnGuestThread`) or translated
//     sample functions and bound thunks (`CreateThread`, `BindFunction`) on real host threads;
//   - shared helpers (`Eventually`, `MakeEvent`, big-endian guest words) and the log lines of
//     every category for assertions (`log()`);
//   - calls of emulated exports as translated code makes them (CallExport), run-time binding of
//     an ordinal as a module asks for it (BindOrdinal, then ExecuteGuest on the thunk), and one
//     check for a family of stubs (ExpectStubs). A fixture that needs the kernel modules adds
//     them to the set-up record in PrepareSetup (kernel tests: RegisterSystemModules);
//   - a title executable of the test's own making (LoadTitleImage: TLS header, default stack).
// TearDown fails the test when an export ran on a host thread without a guest context (found the
// kernel state only through the shared fallback) and the test did not take the count
// (TakeContextlessCalls), ends the title (TerminateTitle, which ends every other guest thread),
// then releases the test thread (it goes on as a plain host thread) and deletes the runtime.
//
// Whatever ends the calling guest thread (`XThread::Exit`, `KernelState::TerminateTitle`) throws
// `thread::ThreadExit`. On a guest thread of the harness the thread's entry catches it; in the
// test body itself wrap the call in `CatchThreadExit`.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "log_levels.h"
#include "qov/ppc/context.h"
#include "system/kernel_state.h"
#include "system/runtime.h"
#include "system/xevent.h"
#include "system/xthread.h"

namespace qov::memory {
class Memory;
}
namespace qov::tools {
struct XexWriteOptions;
}
namespace qov::runtime {
class FunctionDispatcher;
class ThreadState;
}  // namespace qov::runtime

namespace qov::test {

// Timing is asserted only outside the sanitizer builds.
#if defined(QOV_SANITIZER_THREAD) || defined(QOV_SANITIZER_ADDRESS)
inline constexpr bool kTimingChecks = false;
#else
inline constexpr bool kTimingChecks = true;
#endif

class KernelHarness : public ::testing::Test {
 public:
  using GuestBody = std::function<void(PPCContext&)>;

 protected:
  void SetUp() override;
  void TearDown() override;

  Runtime* runtime() const { return runtime_.get(); }
  system::KernelState* kernel_state() const { return runtime_->kernel_state(); }
  memory::Memory* memory() const { return runtime_->memory(); }
  runtime::FunctionDispatcher* dispatcher() const { return runtime_->function_dispatcher(); }
  const std::filesystem::path& game_folder() const { return game_folder_; }
  // The test's own thread as a guest thread, and its guest context.
  system::XThread* test_thread() const { return test_thread_.get(); }
  runtime::ThreadState* test_thread_state() const;
  LogCapture& log() { return log_; }
  // For a test that calls an export on a host thread without a guest context on purpose: how
  // many such calls the kernel state counted since set-up (or since the last call), which
  // TearDown then accepts.
  uint64_t TakeContextlessCalls();

  // Runs `body` on a new guest thread (an XThread whose start routine calls it; r3 at its end is
  // the exit code, 0 unless the body sets it) and waits for the thread to end. False when it
  // could not be created or did not end within `timeout_ms`. At most 16 bodies are pending at
  // once (not yet started).
  bool RunOnGuestThread(GuestBody body, uint32_t timeout_ms = 10000);
  // The same without waiting: the thread, created and started (unless `flags` holds
  // XThread::kCreateSuspended); null after a failed creation.
  system::object_ref<system::XThread> StartOnGuestThread(GuestBody body, uint32_t flags = 0,
                                                         uint32_t stack_size = 0x10000);
  // Runs `body` on the calling thread; the exit code when something ended the calling guest
  // thread (thread::ThreadExit), nullopt when it returned.
  static std::optional<int32_t> CatchThreadExit(const std::function<void()>& body);

  // Binds `function` at a fresh thunk address and returns that address.
  uint32_t BindFunction(PPCFunc* function);
  // A guest thread made and started (unless `flags` holds 0x1) through XThread::Create.
  system::object_ref<system::XThread> CreateThread(uint32_t start_address, uint32_t start_context,
                                                   uint32_t flags = 0, uint32_t startup = 0,
                                                   uint32_t stack_size = 0x10000);
  // True when the thread's host thread ended within `timeout_ms`.
  static bool WaitForExit(system::XThread* thread, uint32_t timeout_ms = 10000);

  // A kernel event (not in the handle table unless the test adds it).
  system::object_ref<system::XEvent> MakeEvent(bool manual_reset, bool initial_state = false);

  // Polls `done` every millisecond until it holds or `timeout_ms` passed; its last answer.
  template <typename F>
  static bool Eventually(F done, uint32_t timeout_ms = 10000) {
    for (uint32_t i = 0; i < timeout_ms; ++i) {
      if (done())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  // Host address of a guest address; big-endian guest values of 8 to 64 bits (any alignment).
  uint8_t* Host(uint32_t guest_address) const;
  uint8_t Load8(uint32_t guest_address) const;
  uint16_t LoadBE16(uint32_t guest_address) const;
  uint32_t LoadBE32(uint32_t guest_address) const;
  uint64_t LoadBE64(uint32_t guest_address) const;
  void Store8(uint32_t guest_address, uint8_t value) const;
  void StoreBE16(uint32_t guest_address, uint16_t value) const;
  void StoreBE32(uint32_t guest_address, uint32_t value) const;
  void StoreBE64(uint32_t guest_address, uint64_t value) const;
  // Guest text of big-endian UTF-16 units: read up to its zero unit (at most `max_units` units
  // without one), written with a zero unit after it.
  std::u16string ReadUtf16(uint32_t guest_address, size_t max_units = 0x10000) const;
  void WriteUtf16(uint32_t guest_address, std::u16string_view text) const;

  // Ends the title, destroys the runtime and sets a new one up over the same game and user data
  // folders, as a second run of the program would find them (one runtime exists per process).
  // The test thread is adopted again; thunks and objects of the old runtime are gone.
  void Restart();
  // Destroys the runtime as the program does at its end, without ending the title first: the
  // kernel state's teardown ends the guest threads that still run. The test thread is released
  // first (it goes on as a plain host thread); afterwards runtime() is null and TearDown has
  // nothing left to end.
  void DestroyRuntimeWithTitleRunning();

  // Fills the runtime's set-up record before Runtime::Setup runs (tool mode is already set). The
  // record starts empty: a test that needs an input system sets `input_system_factory` here (the
  // input exports' tests give an input::InputSystem over drivers of their own).
  virtual void PrepareSetup(RuntimeSetup& setup) {}

  // Makes the title's executable module from an image of our own: tools::WriteXex with `options`
  // (its TLS header, default stack size, imports...) over a 64 KiB image that begins with "MZ",
  // written into the game folder as "default.xex" and loaded through Runtime::LoadXexImage. Its
  // TLS header and default stack size then apply to the threads created afterwards (the test
  // thread keeps the records it was adopted with). Answers the load's status.
  X_STATUS LoadTitleImage(const tools::XexWriteOptions& options);

  // The return address CallExport stores in LR unless given another.
  static constexpr uint32_t kCallerLr = 0x82250F00;
  // Calls the export registered under `import_name` on the calling guest thread (the test thread
  // in the test body, a body's own thread inside RunOnGuestThread) as translated code calls it:
  // arguments 1 to 8 into r3..r10 (registers not given keep their values), arguments 9 to 12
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

  // Checks a family of stubs: each name is registered exactly once; a call with every register
  // of the context random (upper halves included) and r3..r10 pointing into a guest page of
  // scratch changes no register and no byte of the page; with the "krnl" logger at warning it
  // writes exactly one line, "<import name> STUB" at warning, whose record names `source_file`
  // and the function `function_prefix` + import name; an announcing stub writes "<export name>
  // called" at info before it when info passes; with the logger at error nothing is written.
  void ExpectStubs(std::span<const std::string_view> import_names, std::string_view source_file,
                   std::string_view function_prefix = "", bool announcing = false);
  void ExpectStubs(std::initializer_list<std::string_view> import_names,
                   std::string_view source_file, std::string_view function_prefix = "",
                   bool announcing = false) {
    ExpectStubs(std::span<const std::string_view>(import_names.begin(), import_names.size()),
                source_file, function_prefix, announcing);
  }

 private:
  // The runtime and the adopted test thread over the test's folders, and their end.
  void StartRuntime();
  void StopRuntime();

  std::filesystem::path temp_root_;
  std::filesystem::path game_folder_;
  std::unique_ptr<Runtime> runtime_;
  system::object_ref<system::XThread> test_thread_;
  uint32_t body_thunks_[16] = {};
  uint64_t contextless_calls_at_start_ = 0;
  LogCapture log_;
};

}  // namespace qov::test
