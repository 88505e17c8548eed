#pragma once

// What the kernel benchmarks share: the call loop of a host function, and the runtime they bind
// ordinals in.

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <utility>

#include "core/logging.h"
#include "kernel/xam/system_modules.h"
#include "qov/ppc/context.h"
#include "system/memory.h"
#include "system/runtime.h"
#include "system/thread_state.h"
#include "system/xthread.h"

namespace qov::bench {

// Calls `*function` once per iteration with one context and no guest memory. The pointer is read
// each time (it is volatile), so every call is a real indirect call.
inline void CallInLoop(benchmark::State& state, PPCFunc* volatile const& function) {
  alignas(64) static PPCContext ctx{};
  for (auto _ : state) {
    function(ctx, nullptr);
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}

// The audio system the benchmark runtime gets: none, unless a benchmark unit sets a factory from
// its static initialiser (before the runtime is made).
inline std::function<std::unique_ptr<system::IAudioSystem>(Runtime*)>& BenchAudioFactory() {
  static std::function<std::unique_ptr<system::IAudioSystem>(Runtime*)> factory;
  return factory;
}

// One runtime per process, with the system modules, set up as the program sets it up (tool mode,
// no function rows).
inline Runtime* BenchRuntime() {
  static Runtime* runtime = [] {
    auto* created = new Runtime("/tmp", "/tmp", "");
    RuntimeSetup setup;
    setup.tool_mode = true;
    setup.register_modules = kernel::RegisterSystemModules;
    setup.audio_system_factory = BenchAudioFactory();
    if (created->Setup(0x82250000, 0x01376AF4, 0x82000000, 0x01A60000, nullptr, std::move(setup)) !=
        0) {
      return static_cast<Runtime*>(nullptr);
    }
    // The binder's info line per new thunk is not what is measured.
    GetLogger(kLogSys)->set_level(spdlog::level::warn);
    return created;
  }();
  return runtime;
}

// The calling benchmark thread as a guest thread of the benchmark runtime while it lives.
class GuestThreadScope {
 public:
  GuestThreadScope() {
    Runtime* runtime = BenchRuntime();
    if (!runtime)
      return;
    thread_ = system::object_ref<system::XThread>(
        new system::XThread(runtime->kernel_state(), 0x10000, 0, 0, 0, 0, true));
    if (thread_->AdoptCurrentThread() != 0) {
      thread_.reset();
      return;
    }
    ctx_ = thread_->thread_state()->context();
    base_ = runtime->memory()->virtual_membase();
  }
  ~GuestThreadScope() {
    if (thread_)
      thread_->ReleaseAdoptedThread();
  }
  GuestThreadScope(const GuestThreadScope&) = delete;
  GuestThreadScope& operator=(const GuestThreadScope&) = delete;

  bool ok() const { return ctx_ != nullptr; }
  PPCContext& ctx() const { return *ctx_; }
  uint8_t* base() const { return base_; }

 private:
  system::object_ref<system::XThread> thread_;
  PPCContext* ctx_ = nullptr;
  uint8_t* base_ = nullptr;
};

}  // namespace qov::bench
