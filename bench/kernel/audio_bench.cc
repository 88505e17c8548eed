// The audio exports: XMAEnableContext from the kick to its return with the decoder idle (the
// decoder thread wakes, scans its 320 contexts, steps the kicked one and signals it) against a
// ping-pong of two host events between two threads, the least a cross-thread round trip costs;
// and XAudioSubmitRenderDriverFrame on one steady client, whose whole call bounds the time it
// holds the global critical region (the SDL driver's copy of the 6,144-byte frame happens inside
// it). The benchmark runtime gets the SDL audio system on SDL's dummy driver.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "audio/audio_system.h"
#include "audio/sdl/sdl_audio_driver.h"
#include "audio/sdl/sdl_audio_system.h"
#include "core/threading.h"
#include "kernel_bench.h"
#include "system/function_dispatcher.h"
#include "system/memory.h"

extern "C" void __imp__XMACreateContext(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__XMAReleaseContext(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__XMAEnableContext(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__XAudioRegisterRenderDriverClient(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__XAudioUnregisterRenderDriverClient(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__XAudioSubmitRenderDriverFrame(PPCContext& ctx, uint8_t* base);

namespace {

using qov::bench::GuestThreadScope;

// The runtime's audio system: SDL's, without a sound card.
const bool g_audio_factory_set = [] {
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  qov::bench::BenchAudioFactory() = [](qov::Runtime* runtime) {
    return qov::audio::sdl::SDLAudioSystem::Create(runtime->function_dispatcher());
  };
  return true;
}();

uint32_t GuestCell(uint32_t size) {
  qov::Runtime* runtime = qov::bench::BenchRuntime();
  return runtime ? runtime->memory()->SystemHeapAlloc(size, 64) : 0u;
}

void BM_XMAEnableContextIdleDecoder(benchmark::State& state) {
  GuestThreadScope guest;
  const uint32_t cell = GuestCell(4);
  if (!guest.ok() || cell == 0 || qov::bench::BenchRuntime()->audio_system() == nullptr) {
    state.SkipWithError("no guest thread or no audio system");
    return;
  }
  PPCContext& ctx = guest.ctx();
  ctx.r3.u64 = cell;
  __imp__XMACreateContext(ctx, guest.base());
  const uint32_t context = qov::LoadBE32(guest.base() + cell);
  if (ctx.r3.u32 != 0 || context == 0) {
    state.SkipWithError("no context");
    return;
  }
  for (auto _ : state) {
    ctx.r3.u64 = context;
    __imp__XMAEnableContext(ctx, guest.base());
  }
  ctx.r3.u64 = context;
  __imp__XMAReleaseContext(ctx, guest.base());
}
BENCHMARK(BM_XMAEnableContextIdleDecoder)->UseRealTime();

// One round trip: set the partner's event, wait for the answer on our own.
void BM_EventPingPong(benchmark::State& state) {
  auto ping = qov::thread::Event::CreateAutoResetEvent(false);
  auto pong = qov::thread::Event::CreateAutoResetEvent(false);
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      qov::thread::Wait(ping.get(), false);
      if (stop.load(std::memory_order_acquire))
        return;
      pong->Set();
    }
  });
  for (auto _ : state) {
    ping->Set();
    qov::thread::Wait(pong.get(), false);
  }
  stop.store(true, std::memory_order_release);
  ping->Set();
  partner.join();
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

void IdleCallback(PPCContext& ctx, uint8_t*) {
  ctx.r3.u64 = 0;
}

void BM_XAudioSubmitRenderDriverFrame(benchmark::State& state) {
  GuestThreadScope guest;
  qov::Runtime* runtime = qov::bench::BenchRuntime();
  const uint32_t record = GuestCell(16);
  const uint32_t frame = GuestCell(6144);
  if (!guest.ok() || record == 0 || frame == 0 || runtime->audio_system() == nullptr) {
    state.SkipWithError("no guest thread or no audio system");
    return;
  }
  PPCContext& ctx = guest.ctx();
  uint8_t* base = guest.base();
  qov::StoreBE32(base + record, runtime->function_dispatcher()->AllocateThunk(&IdleCallback));
  qov::StoreBE32(base + record + 4, 0);
  auto register_client = [&] {
    ctx.r3.u64 = record;
    ctx.r4.u64 = record + 8;
    __imp__XAudioRegisterRenderDriverClient(ctx, base);
    return ctx.r3.u32 == 0 ? qov::LoadBE32(base + record + 8) : 0u;
  };
  auto unregister_client = [&](uint32_t handle) {
    ctx.r3.u64 = handle;
    __imp__XAudioUnregisterRenderDriverClient(ctx, base);
  };
  uint32_t handle = register_client();
  if (handle == 0) {
    state.SkipWithError("no render client");
    return;
  }
  auto* driver = static_cast<qov::audio::sdl::SDLAudioDriver*>(
      runtime->audio_system() != nullptr
          ? static_cast<qov::audio::AudioSystem*>(runtime->audio_system())
                ->client_driver(handle & 0xFFFF)
          : nullptr);
  if (driver == nullptr) {
    state.SkipWithError("no driver");
    unregister_client(handle);
    return;
  }
  // The driver keeps every frame until its device plays it: every 256 frames the bench takes
  // them back itself (untimed), so one steady client submits into a short queue of buffers it
  // reuses, as a title's does.
  uint32_t submitted = 0;
  for (auto _ : state) {
    ctx.r3.u64 = handle;
    ctx.r4.u64 = frame;
    __imp__XAudioSubmitRenderDriverFrame(ctx, base);
    if (++submitted % 256 == 0) {
      state.PauseTiming();
      while (driver->DiscardOldestFrame()) {
      }
      state.ResumeTiming();
    }
  }
  unregister_client(handle);
}
BENCHMARK(BM_XAudioSubmitRenderDriverFrame)->UseRealTime();

}  // namespace
