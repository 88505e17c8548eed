#pragma once

// What the kernel benchmarks share: the call loop of a host function, and the runtime they bind
// ordinals in.

#include <benchmark/benchmark.h>

#include <utility>

#include "core/logging.h"
#include "kernel/xam/system_modules.h"
#include "qov/ppc/context.h"
#include "system/runtime.h"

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

// One runtime per process, with the system modules, set up as the program sets it up (tool mode,
// no function rows).
inline Runtime* BenchRuntime() {
  static Runtime* runtime = [] {
    auto* created = new Runtime("/tmp", "/tmp", "");
    RuntimeSetup setup;
    setup.tool_mode = true;
    setup.register_modules = kernel::RegisterSystemModules;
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

}  // namespace qov::bench
