#include "kernel_harness.h"

#include <unistd.h>

#include <mutex>
#include <random>
#include <utility>

#include "core/threading.h"
#include "sample_title.h"
#include "system/function_dispatcher.h"
#include "system/memory.h"
#include "system/thread_state.h"
#include "system/xtypes.h"

namespace qov::test {

namespace {

// Guest functions are plain function pointers, so a body reaches its guest thread through a
// small table: one thunk per slot, each calling the body stored in its slot.
constexpr int kBodySlots = 16;

struct BodySlots {
  std::mutex mutex;
  KernelHarness::GuestBody bodies[kBodySlots];
  bool busy[kBodySlots] = {};
};

BodySlots& Slots() {
  static BodySlots slots;
  return slots;
}

template <int I>
void BodyThunk(PPCContext& ctx, uint8_t*) {
  KernelHarness::GuestBody body;
  {
    BodySlots& slots = Slots();
    std::lock_guard lock(slots.mutex);
    body = std::move(slots.bodies[I]);
    slots.bodies[I] = nullptr;
    slots.busy[I] = false;
  }
  ctx.r3.u64 = 0;
  // A new thread's r1 is its stack's top, with the guard page right above it. The body stands
  // for a guest function with a frame of its own: the calls it makes pass arguments 9 to 12 in
  // that frame above r1, as the test thread's do.
  const uint64_t entry_r1 = ctx.r1.u64;
  ctx.r1.u64 -= 0x100;
  if (body)
    body(ctx);
  ctx.r1.u64 = entry_r1;
}

template <int... I>
constexpr std::array<PPCFunc*, sizeof...(I)> MakeThunks(std::integer_sequence<int, I...>) {
  return {&BodyThunk<I>...};
}
constexpr auto kBodyThunks = MakeThunks(std::make_integer_sequence<int, kBodySlots>());

}  // namespace

void KernelHarness::SetUp() {
  contextless_calls_at_start_ = system::KernelState::contextless_calls();
  std::random_device random;
  temp_root_ = std::filesystem::temp_directory_path() /
               ("qov_kernel_" + std::to_string(getpid()) + "_" + std::to_string(random()));
  game_folder_ = temp_root_ / "game";
  std::filesystem::create_directories(game_folder_);
  StartRuntime();
}

void KernelHarness::StartRuntime() {
  runtime_ = std::make_unique<Runtime>(game_folder_, temp_root_ / "user", "");
  RuntimeSetup setup;
  setup.tool_mode = true;
  PrepareSetup(setup);
  ASSERT_EQ(runtime_->Setup(sample::kImageLayout, std::move(setup)), X_STATUS_SUCCESS);

  {
    BodySlots& slots = Slots();
    std::lock_guard lock(slots.mutex);
    for (int i = 0; i < kBodySlots; ++i) {
      slots.bodies[i] = nullptr;
      slots.busy[i] = false;
      body_thunks_[i] = dispatcher()->AllocateThunk(kBodyThunks[i]);
    }
  }

  // The test's own thread becomes a guest thread.
  test_thread_ = system::object_ref<system::XThread>(
      new system::XThread(kernel_state(), 0x10000, 0, 0, 0, 0, true));
  ASSERT_EQ(test_thread_->AdoptCurrentThread(), X_STATUS_SUCCESS);
  // Calls made from the test body as a guest caller would make them pass arguments 9 to 12 in
  // the caller's frame above r1: leave it room below the stack base.
  test_thread_state()->context()->r1.u64 -= 0x100;
  test_thread_->SetName("Test thread");
}

uint64_t KernelHarness::TakeContextlessCalls() {
  const uint64_t now = system::KernelState::contextless_calls();
  return now - std::exchange(contextless_calls_at_start_, now);
}

void KernelHarness::TearDown() {
  // An export that ran on a thread without a guest context found the kernel state only by
  // falling back to the shared one: a fault of the test or of the code that called it.
  EXPECT_EQ(system::KernelState::contextless_calls(), contextless_calls_at_start_)
      << "an export ran on a host thread without a guest context";
  StopRuntime();
  std::error_code ec;
  std::filesystem::remove_all(temp_root_, ec);
}

void KernelHarness::Restart() {
  StopRuntime();
  StartRuntime();
}

void KernelHarness::DestroyRuntimeWithTitleRunning() {
  if (test_thread_) {
    test_thread_->ReleaseAdoptedThread();
    test_thread_.reset();
  }
  runtime_.reset();
}

void KernelHarness::StopRuntime() {
  if (runtime_ && runtime_->kernel_state()) {
    // Ends every other guest thread, then this one (it throws to here).
    CatchThreadExit([this] { runtime_->kernel_state()->TerminateTitle(); });
  }
  if (test_thread_) {
    test_thread_->ReleaseAdoptedThread();
    test_thread_.reset();
  }
  {
    BodySlots& slots = Slots();
    std::lock_guard lock(slots.mutex);
    for (int i = 0; i < kBodySlots; ++i) {
      slots.bodies[i] = nullptr;
      slots.busy[i] = false;
    }
  }
  runtime_.reset();
}

runtime::ThreadState* KernelHarness::test_thread_state() const {
  return test_thread_ ? test_thread_->thread_state() : nullptr;
}

system::object_ref<system::XThread> KernelHarness::StartOnGuestThread(GuestBody body,
                                                                      uint32_t flags,
                                                                      uint32_t stack_size) {
  int slot = -1;
  {
    BodySlots& slots = Slots();
    std::lock_guard lock(slots.mutex);
    for (int i = 0; i < kBodySlots && slot < 0; ++i) {
      if (!slots.busy[i])
        slot = i;
    }
    if (slot < 0) {
      ADD_FAILURE() << "More than " << kBodySlots << " guest bodies pending";
      return nullptr;
    }
    slots.busy[slot] = true;
    slots.bodies[slot] = std::move(body);
  }
  system::object_ref<system::XThread> thread(
      new system::XThread(kernel_state(), stack_size, 0, body_thunks_[slot], 0, flags, true));
  if (thread->Create() != X_STATUS_SUCCESS) {
    BodySlots& slots = Slots();
    std::lock_guard lock(slots.mutex);
    slots.bodies[slot] = nullptr;
    slots.busy[slot] = false;
    return nullptr;
  }
  return thread;
}

bool KernelHarness::RunOnGuestThread(GuestBody body, uint32_t timeout_ms) {
  system::object_ref<system::XThread> thread = StartOnGuestThread(std::move(body));
  return thread && WaitForExit(thread.get(), timeout_ms);
}

std::optional<int32_t> KernelHarness::CatchThreadExit(const std::function<void()>& body) {
  try {
    body();
  } catch (const thread::ThreadExit& exit) {
    return exit.exit_code;
  }
  return std::nullopt;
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
  EXPECT_EQ(thread->Create(), X_STATUS_SUCCESS);
  return thread;
}

bool KernelHarness::WaitForExit(system::XThread* thread, uint32_t timeout_ms) {
  if (!thread || !thread->thread())
    return false;
  return thread::Wait(thread->thread(), false, timeout_ms) == thread::WaitResult::kSuccess;
}

system::object_ref<system::XEvent> KernelHarness::MakeEvent(bool manual_reset, bool initial_state) {
  system::object_ref<system::XEvent> event(new system::XEvent(kernel_state()));
  event->Initialize(manual_reset, initial_state);
  return event;
}

uint8_t* KernelHarness::Host(uint32_t guest_address) const {
  return memory()->GuestToHost(guest_address);
}

uint8_t KernelHarness::Load8(uint32_t guest_address) const {
  return *Host(guest_address);
}

uint16_t KernelHarness::LoadBE16(uint32_t guest_address) const {
  return qov::LoadBE16(Host(guest_address));
}

uint32_t KernelHarness::LoadBE32(uint32_t guest_address) const {
  return qov::LoadBE32(Host(guest_address));
}

uint64_t KernelHarness::LoadBE64(uint32_t guest_address) const {
  return (uint64_t{LoadBE32(guest_address)} << 32) | LoadBE32(guest_address + 4);
}

void KernelHarness::Store8(uint32_t guest_address, uint8_t value) const {
  *Host(guest_address) = value;
}

void KernelHarness::StoreBE16(uint32_t guest_address, uint16_t value) const {
  qov::StoreBE16(Host(guest_address), value);
}

void KernelHarness::StoreBE32(uint32_t guest_address, uint32_t value) const {
  qov::StoreBE32(Host(guest_address), value);
}

void KernelHarness::StoreBE64(uint32_t guest_address, uint64_t value) const {
  StoreBE32(guest_address, static_cast<uint32_t>(value >> 32));
  StoreBE32(guest_address + 4, static_cast<uint32_t>(value));
}

std::u16string KernelHarness::ReadUtf16(uint32_t guest_address, size_t max_units) const {
  std::u16string text;
  for (uint32_t address = guest_address; text.size() < max_units; address += 2) {
    const char16_t unit = static_cast<char16_t>(LoadBE16(address));
    if (unit == 0)
      break;
    text.push_back(unit);
  }
  return text;
}

void KernelHarness::WriteUtf16(uint32_t guest_address, std::u16string_view text) const {
  uint32_t address = guest_address;
  for (char16_t unit : text) {
    StoreBE16(address, static_cast<uint16_t>(unit));
    address += 2;
  }
  StoreBE16(address, 0);
}

}  // namespace qov::test
