// The audio output's costs, as ratios within one run:
//   - the 6-channel conversion and the stereo down-mix of one 6,144-byte guest frame against
//     memcpy of the same bytes; goal: within 3x;
//   - the track decoding's resampling of 5 minutes of 44.1 kHz stereo to 48 kHz against memcpy of
//     the output's size; goal: within 10x, and well under a second (the output's allocation
//     alone is measured too);
//   - AudioSystem::SubmitFrame into an SDL output driver (SDL's dummy driver, device paused):
//     its time is the time it holds the global critical region, nearly all of it (the range check
//     and the driver's queueing of its copy).

#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "../kernel/kernel_bench.h"
#include "audio/audio_frame.h"
#include "audio/audio_system.h"
#include "audio/music_track.h"
#include "audio/sdl/sdl_audio_driver.h"
#include "core/threading.h"
#include "system/memory.h"

namespace {

using namespace qov;
using namespace qov::audio;

// A guest frame of varied, finite samples (big-endian floats).
std::vector<uint8_t> GuestFrame() {
  std::vector<uint8_t> frame(kAudioFrameSize);
  for (uint32_t i = 0; i < kAudioFrameSize / 4; ++i) {
    const float v = static_cast<float>(static_cast<int32_t>(i * 2654435761u) >> 8) / 8388608.0f;
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    bits = __builtin_bswap32(bits);
    std::memcpy(frame.data() + i * 4, &bits, 4);
  }
  return frame;
}

void BM_MemcpyGuestFrame(benchmark::State& state) {
  const std::vector<uint8_t> frame = GuestFrame();
  std::vector<uint8_t> out(kAudioFrameSize);
  for (auto _ : state) {
    std::memcpy(out.data(), frame.data(), kAudioFrameSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kAudioFrameSize);
}
BENCHMARK(BM_MemcpyGuestFrame);

void BM_ConvertFrameToSixChannels(benchmark::State& state) {
  const std::vector<uint8_t> frame = GuestFrame();
  std::vector<float> out(kAudioFrameChannels * kAudioFrameSamples);
  for (auto _ : state) {
    ConvertFrameToSixChannels(frame.data(), out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kAudioFrameSize);
}
BENCHMARK(BM_ConvertFrameToSixChannels);

void BM_DownmixFrameToStereo(benchmark::State& state) {
  const std::vector<uint8_t> frame = GuestFrame();
  std::vector<float> out(2 * kAudioFrameSamples);
  for (auto _ : state) {
    DownmixFrameToStereo(frame.data(), out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kAudioFrameSize);
}
BENCHMARK(BM_DownmixFrameToStereo);

constexpr uint64_t kTrackSourceFrames = 5 * 60 * 44100;
constexpr uint64_t kTrackOutputFrames = 5 * 60 * 48000;

const std::vector<float>& TrackSource() {
  static const std::vector<float> source = [] {
    std::vector<float> samples(2 * kTrackSourceFrames);
    for (uint64_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<float>(static_cast<int32_t>(i * 2654435761u) >> 8) / 8388608.0f;
    return samples;
  }();
  return source;
}

void BM_MemcpyResampledTrack(benchmark::State& state) {
  const std::vector<float>& source = TrackSource();
  std::vector<float> out(2 * kTrackOutputFrames);
  // The source is shorter than the output: it is copied twice over the front and the back.
  const size_t half = out.size() / 2;
  for (auto _ : state) {
    std::memcpy(out.data(), source.data(), half * sizeof(float));
    std::memcpy(out.data() + half, source.data(), (out.size() - half) * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size() * sizeof(float)));
}
BENCHMARK(BM_MemcpyResampledTrack)->Unit(benchmark::kMillisecond);

// The part of the resampling that is the output's allocation: 115 MB, zero-filled and first
// touched (page faults) on every decode.
void BM_AllocateResampledTrack(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<float> out(2 * kTrackOutputFrames);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AllocateResampledTrack)->Unit(benchmark::kMillisecond);

void BM_ResampleFiveMinutesTo48k(benchmark::State& state) {
  const std::vector<float>& source = TrackSource();
  for (auto _ : state) {
    std::vector<float> out =
        ResampleToStereo(source.data(), kTrackSourceFrames, 2, 44100, kAudioOutputRate);
    benchmark::DoNotOptimize(out.data());
    if (out.size() != 2 * kTrackOutputFrames)
      state.SkipWithError("unexpected output length");
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * 2 * kTrackOutputFrames * sizeof(float)));
}
BENCHMARK(BM_ResampleFiveMinutesTo48k)->Unit(benchmark::kMillisecond);

// An audio system whose clients play through SDL output drivers, with each driver reachable.
class BenchAudioSystem final : public AudioSystem {
 public:
  explicit BenchAudioSystem(runtime::FunctionDispatcher* dispatcher) : AudioSystem(dispatcher) {}
  ~BenchAudioSystem() override { Shutdown(); }
  sdl::SDLAudioDriver* driver() const { return driver_; }

 protected:
  X_STATUS CreateDriver(size_t, thread::Semaphore* semaphore, AudioDriver** out_driver) override {
    auto* driver = new sdl::SDLAudioDriver(memory(), semaphore);
    if (!driver->Initialize()) {
      delete driver;
      return X_STATUS_UNSUCCESSFUL;
    }
    driver_ = driver;
    *out_driver = driver;
    return X_STATUS_SUCCESS;
  }
  void DestroyDriver(AudioDriver* driver) override {
    delete static_cast<sdl::SDLAudioDriver*>(driver);
    driver_ = nullptr;
  }

 private:
  sdl::SDLAudioDriver* driver_ = nullptr;
};

void BM_AudioSystemSubmitFrame(benchmark::State& state) {
  Runtime* runtime = bench::BenchRuntime();
  if (runtime == nullptr) {
    state.SkipWithError("the runtime could not be set up");
    return;
  }
  SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "dummy", SDL_HINT_OVERRIDE);
  GetLogger(kLogApu)->set_level(spdlog::level::warn);
  BenchAudioSystem system(runtime->function_dispatcher());
  size_t index = 0;
  // Not set up: no worker dispatches the callback, the benchmark submits in its place.
  if (system.RegisterClient(0, 0, &index) != X_STATUS_SUCCESS || !system.driver()) {
    state.SkipWithError("no SDL output driver");
    return;
  }
  // The device pulls nothing; the benchmark takes the frames back itself.
  system.driver()->SetDevicePausedForTesting(true);
  memory::Memory* memory = runtime->memory();
  const uint32_t frame = memory->SystemHeapAlloc(kAudioFrameSize, 32, 1);
  const std::vector<uint8_t> bytes = GuestFrame();
  std::memcpy(memory->GuestToHost(frame), bytes.data(), kAudioFrameSize);
  constexpr int kBatch = 32;
  int queued = 0;
  for (auto _ : state) {
    system.SubmitFrame(index, frame);
    if (++queued == kBatch) {
      state.PauseTiming();
      while (system.driver()->DiscardOldestFrame()) {
      }
      queued = 0;
      state.ResumeTiming();
    }
  }
  system.UnregisterClient(index);
  memory->SystemHeapFree(frame);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kAudioFrameSize);
}
BENCHMARK(BM_AudioSystemSubmitFrame);

}  // namespace
