/*
 * Builds a guest environment around each test and takes it down again. SetUp makes a temporary
 * game folder, starts the runtime over it, then gives the test's own thread a guest stack, a
 * control region and a bound ThreadState. The helpers work through that runtime, so they need a
 * SetUp that succeeded. TearDown undoes the steps in reverse and also copes with a SetUp that
 * stopped halfway.
 */
#include "kernel_harness.h"

#include <unistd.h>

#include <cstring>
#include <random>

#include "core/threading.h"
#include "sample_title.h"
#include "system/function_dispatcher.h"
#include "system/memory.h"
#include "system/thread_state.h"

namespace qov::test {

namespace {
constexpr uint32_t kTestStackSize = 0x10000;
}

void KernelHarness::StateDeleter::operator()(runtime::ThreadState* state) const {
  runtime::ThreadState::Unbind(state);
  delete state;
}

void KernelHarness::SetUp() {
  std::random_device random;
  // The process id and a random number keep test processes running side by side out of each
  // other's folders.
  temp_root_ = std::filesystem::temp_directory_path() /
               ("qov_kernel_" + std::to_string(getpid()) + "_" + std::to_string(random()));
  game_folder_ = temp_root_ / "game";
  std::filesystem::create_directories(game_folder_);

  runtime_ = std::make_unique<Runtime>(game_folder_, temp_root_ / "user", "");
  RuntimeSetup setup;
  setup.tool_mode = true;
  // Must precede Setup, which is handed the record by move.
  PrepareSetup(setup);
  ASSERT_EQ(runtime_->Setup(sample::kImageLayout, std::move(setup)), X_STATUS_SUCCESS);

  // The test thread's own guest context: a stack in the guest stack range and a control region.
  memory::BaseHeap* heap = memory()->HeapForAddress(system::XThread::kStackLow);
  ASSERT_TRUE(heap->AllocRange(
      system::XThread::kStackLow, system::XThread::kStackHigh, kTestStackSize, heap->page_size(),
      memory::kGuestAllocReserve | memory::kGuestAllocCommit,
      memory::kGuestProtectRead | memory::kGuestProtectWrite, true, &stack_address_));
  pcr_address_ = memory()->SystemHeapAlloc(system::XThread::kPcrSize);
  ASSERT_NE(pcr_address_, 0u);
  // The initial stack pointer sits 0x100 below the top, so 0xFF00 bytes lie beneath it.
  thread_state_.reset(new runtime::ThreadState(0xFFFFFFFF, stack_address_ + kTestStackSize - 0x100,
                                               pcr_address_, memory()));
  thread_state_->context()->kernel_state = kernel_state();
  runtime::ThreadState::Bind(thread_state_.get());
}

void KernelHarness::TearDown() {
  // gtest runs TearDown even after a fatal failure in SetUp, so either pointer may be null here.
  if (runtime_ && runtime_->kernel_state())
    runtime_->kernel_state()->TerminateTitle();
  // Goes before the runtime, whose memory it was built on.
  thread_state_.reset();
  runtime_.reset();
  std::error_code ec;
  std::filesystem::remove_all(temp_root_, ec);
}

uint32_t KernelHarness::BindFunction(PPCFunc* function) {
  return dispatcher()->AllocateThunk(function);
}

system::object_ref<system::XThread> KernelHarness::CreateThread(uint32_t start_address,
                                                                uint32_t start_context,
                                                                uint32_t flags, uint32_t startup,
                                                                uint32_t stack_size) {
  system::object_ref<system::XThread> thread(new system::XThread(
      kernel_state(), stack_size, startup, start_address, start_context, flags, true));
  // A failed Create marks the test failed but still returns the object.
  EXPECT_EQ(thread->Create(), X_STATUS_SUCCESS);
  return thread;
}

bool KernelHarness::WaitForExit(system::XThread* thread, uint32_t timeout_ms) {
  // A null thread, or one without a host thread, counts as not ended, as does a timeout.
  if (!thread || !thread->thread())
    return false;
  return thread::Wait(thread->thread(), false, timeout_ms) == thread::WaitResult::kSuccess;
}

uint8_t* KernelHarness::Host(uint32_t guest_address) const {
  return memory()->GuestToHost(guest_address);
}

uint32_t KernelHarness::LoadBE32(uint32_t guest_address) const {
  uint32_t v;
  // memcpy allows unaligned addresses; guest bytes 12 34 56 78 load as 0x78563412 on a
  // little-endian host and swap to 0x12345678.
  std::memcpy(&v, Host(guest_address), 4);
  return __builtin_bswap32(v);
}

}  // namespace qov::test
