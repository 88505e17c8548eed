// The input exports against the input system they call: XamInputGetState through its host
// function (trampoline, glue, checks, the kernel state's way to the input system, the merge of a
// connected pad and the no-op driver) against InputSystem::GetState called directly over the same
// drivers; XamInputGetKeystrokeEx with the keystroke-poll diagnostic off and on against
// InputSystem::GetKeystroke called directly (no key waiting: both drivers are asked).
#include <benchmark/benchmark.h>

#include <memory>
#include <utility>
#include <vector>

#include "core/cvar.h"
#include "core/import_trace.h"
#include "core/logging.h"
#include "input/input_system.h"
#include "input/nop_input_driver.h"
#include "qov/ppc/context.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/runtime.h"
#include "system/thread_state.h"
#include "system/xtypes.h"

QOV_DECLARE_BOOL(debug_keystroke_poll_log);

extern "C" void __imp__XamInputGetState(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__XamInputGetKeystrokeEx(PPCContext& ctx, uint8_t* base);

namespace {

using qov::X_RESULT;
using qov::X_STATUS;
using qov::X_STATUS_SUCCESS;

PPCFunc* volatile g_get_state = &__imp__XamInputGetState;
PPCFunc* volatile g_get_keystroke_ex = &__imp__XamInputGetKeystrokeEx;

// A connected pad for user 0 with a moving stick and no keys waiting; it keeps no state, so the
// figures are those of the calls around it.
class PadDriver final : public qov::input::InputDriver {
 public:
  PadDriver() : InputDriver(nullptr, 0) {}
  X_STATUS Setup() override { return X_STATUS_SUCCESS; }
  X_RESULT GetCapabilities(uint32_t user_index, uint32_t flags,
                           qov::input::X_INPUT_CAPABILITIES* out) override {
    return qov::X_ERROR_DEVICE_NOT_CONNECTED;
  }
  X_RESULT GetState(uint32_t user_index, qov::input::X_INPUT_STATE* out) override {
    if (user_index != 0)
      return qov::X_ERROR_DEVICE_NOT_CONNECTED;
    out->packet_number = 7;
    out->gamepad.buttons = qov::input::kButtonA;
    out->gamepad.thumb_lx = -1200;
    return qov::X_ERROR_SUCCESS;
  }
  X_RESULT SetState(uint32_t user_index, qov::input::X_INPUT_VIBRATION* vibration) override {
    return qov::X_ERROR_DEVICE_NOT_CONNECTED;
  }
  X_RESULT GetKeystroke(uint32_t user_index, uint32_t flags,
                        qov::input::X_INPUT_KEYSTROKE* out) override {
    return user_index == 0 ? qov::X_ERROR_EMPTY : qov::X_ERROR_DEVICE_NOT_CONNECTED;
  }
};

// A runtime whose input system holds the pad and the no-op driver, a guest thread state on the
// benchmark's thread that reaches it, and guest records: a state record, a keystroke record and a
// user word.
class InputBench {
 public:
  static InputBench* Get() {
    static InputBench* bench = [] {
      auto* made = new InputBench;
      return made->ok_ ? made : nullptr;
    }();
    return bench;
  }

  qov::input::InputSystem* input() const {
    return runtime_->input();
  }
  uint8_t* base() const { return runtime_->memory()->virtual_membase(); }
  uint8_t* Host(uint32_t guest) const { return runtime_->memory()->GuestToHost(guest); }
  uint32_t state_record() const { return block_; }
  uint32_t keystroke_record() const { return block_ + 0x20; }
  uint32_t user_word() const { return block_ + 0x40; }

  // Binds a thread state of the runtime to the calling thread for its scope.
  class Bound {
   public:
    explicit Bound(InputBench& bench) : state_(0xFFFFFFFF, 0, 0, bench.runtime_->memory()) {
      state_.context()->kernel_state = bench.runtime_->kernel_state();
      qov::runtime::ThreadState::Bind(&state_);
    }
    ~Bound() { qov::runtime::ThreadState::Unbind(&state_); }
    PPCContext& ctx() { return *state_.context(); }

   private:
    qov::runtime::ThreadState state_;
  };

 private:
  InputBench() {
    runtime_ = std::make_unique<qov::Runtime>("/tmp", "/tmp", "");
    qov::RuntimeSetup setup;
    setup.tool_mode = true;
    setup.input_system_factory = [](qov::Runtime*) -> std::unique_ptr<qov::system::IInputSystem> {
      std::vector<std::unique_ptr<qov::input::InputDriver>> drivers;
      drivers.push_back(std::make_unique<PadDriver>());
      drivers.push_back(std::make_unique<qov::input::nop::NopInputDriver>());
      return std::make_unique<qov::input::InputSystem>(std::move(drivers));
    };
    if (runtime_->Setup(0x82250000, 0x01376AF4, 0x82000000, 0x01A60000, nullptr,
                        std::move(setup)) != 0 ||
        runtime_->input_system() == nullptr) {
      return;
    }
    block_ = runtime_->memory()->SystemHeapAlloc(0x100);
    ok_ = block_ != 0;
  }

  std::unique_ptr<qov::Runtime> runtime_;
  uint32_t block_ = 0;
  bool ok_ = false;
};

bool Ready(benchmark::State& state, InputBench* bench) {
  if (!bench) {
    state.SkipWithError("runtime set-up failed");
    return false;
  }
  if (qov::detail::import_trace_enabled) {
    state.SkipWithError("QOV_IMPORT_TRACE is set");
    return false;
  }
  return true;
}

void BM_XamInputGetState(benchmark::State& state) {
  InputBench* bench = InputBench::Get();
  if (!Ready(state, bench))
    return;
  InputBench::Bound bound(*bench);
  PPCContext& ctx = bound.ctx();
  uint8_t* base = bench->base();
  // The first five calls of the process write trace lines; they are not what is measured.
  for (int i = 0; i < 5; ++i) {
    ctx.r3.u64 = 0;
    ctx.r4.u64 = 0;
    ctx.r5.u64 = bench->state_record();
    g_get_state(ctx, base);
  }
  for (auto _ : state) {
    ctx.r3.u64 = 0;
    ctx.r4.u64 = 0;
    ctx.r5.u64 = bench->state_record();
    g_get_state(ctx, base);
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
  if (ctx.r3.u64 != 0)
    state.SkipWithError("the state query failed");
}
BENCHMARK(BM_XamInputGetState);

void BM_InputSystemGetState(benchmark::State& state) {
  InputBench* bench = InputBench::Get();
  if (!Ready(state, bench))
    return;
  qov::input::InputSystem* input = bench->input();
  auto* record = reinterpret_cast<qov::input::X_INPUT_STATE*>(bench->Host(bench->state_record()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(record);
    X_RESULT result = input->GetState(0, record);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_InputSystemGetState);

void KeystrokeExLoop(benchmark::State& state, bool diagnostic) {
  InputBench* bench = InputBench::Get();
  if (!Ready(state, bench))
    return;
  // With the diagnostic on, its line (once a second) is filtered: the counting, the clock read
  // and the window's compare-and-swap are measured, not the writing.
  spdlog::logger* krnl = qov::GetLogger(qov::kLogKrnl);
  const spdlog::level::level_enum saved_level = krnl->level();
  krnl->set_level(spdlog::level::warn);
  qov::cvar::StoreLive(cvars::debug_keystroke_poll_log, diagnostic);
  InputBench::Bound bound(*bench);
  PPCContext& ctx = bound.ctx();
  uint8_t* base = bench->base();
  qov::StoreBE32(bench->Host(bench->user_word()), 0xFF);
  for (auto _ : state) {
    // The word stays 0xFF: no key is waiting.
    ctx.r3.u64 = bench->user_word();
    ctx.r4.u64 = 1;
    ctx.r5.u64 = bench->keystroke_record();
    g_get_keystroke_ex(ctx, base);
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
  qov::cvar::StoreLive(cvars::debug_keystroke_poll_log, false);
  krnl->set_level(saved_level);
  if (ctx.r3.u64 != qov::X_ERROR_EMPTY)
    state.SkipWithError("the keystroke query did not answer 4306");
}

void BM_XamInputGetKeystrokeExDiagnosticOff(benchmark::State& state) {
  KeystrokeExLoop(state, false);
}
BENCHMARK(BM_XamInputGetKeystrokeExDiagnosticOff);

void BM_XamInputGetKeystrokeExDiagnosticOn(benchmark::State& state) {
  KeystrokeExLoop(state, true);
}
BENCHMARK(BM_XamInputGetKeystrokeExDiagnosticOn);

void BM_InputSystemGetKeystroke(benchmark::State& state) {
  InputBench* bench = InputBench::Get();
  if (!Ready(state, bench))
    return;
  qov::input::InputSystem* input = bench->input();
  auto* record =
      reinterpret_cast<qov::input::X_INPUT_KEYSTROKE*>(bench->Host(bench->keystroke_record()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(record);
    X_RESULT result = input->GetKeystroke(0, 1, record);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_InputSystemGetKeystroke);

}  // namespace
