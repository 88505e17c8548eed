#pragma once

// Fixtures of the audio system's tests (audio_tests and audio_sdl_tests):
//   - FakeDriver and TestAudioSystem: an audio system whose drivers record the frames they get
//     and release the client's semaphore only when the test consumes frames;
//   - SampleRenderClient: the sample title's render callback (sample::kAudioRenderCallback) as a
//     client of any audio system, with its argument block in guest memory and the thunk through
//     which it submits.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "audio/audio_driver.h"
#include "audio/audio_system.h"
#include "system/xtypes.h"

namespace qov::memory {
class BaseHeap;
class Memory;
}  // namespace qov::memory
namespace qov::runtime {
class FunctionDispatcher;
}

namespace qov::audio::system_fixture {

// Reserves every free page of [low, high] in `heap` (reserve only); the regions taken, for
// ReleaseRegions. Makes the next allocation in that range fail for real.
std::vector<uint32_t> ExhaustRange(memory::BaseHeap* heap, uint32_t low, uint32_t high);
void ReleaseRegions(memory::BaseHeap* heap, const std::vector<uint32_t>& regions);

class FakeDriver final : public AudioDriver {
 public:
  FakeDriver(memory::Memory* memory, thread::Semaphore* semaphore)
      : AudioDriver(memory), semaphore_(semaphore) {}

  void SubmitFrame(uint32_t frame_ptr) override;

  // Consumes up to `count` of the queued frames, releasing the semaphore once for each; the
  // number consumed.
  uint32_t Consume(uint32_t count);
  // Frames submitted so far (their guest addresses) and copies of their bytes.
  std::vector<uint32_t> frames() const;
  std::vector<std::vector<uint8_t>> frame_bytes() const;
  size_t submitted() const;
  size_t queued() const;

 private:
  thread::Semaphore* semaphore_;
  mutable std::mutex mutex_;
  std::vector<uint32_t> frames_;
  std::vector<std::vector<uint8_t>> bytes_;
  size_t consumed_ = 0;
};

class TestAudioSystem final : public AudioSystem {
 public:
  explicit TestAudioSystem(runtime::FunctionDispatcher* dispatcher) : AudioSystem(dispatcher) {}
  ~TestAudioSystem() override { Shutdown(); }

  // The driver of slot `index` (null when none).
  FakeDriver* driver(size_t index);
  // The next CreateDriver answers this status instead of creating a driver (0: create).
  void FailNextCreate(X_STATUS status) { fail_next_create_ = status; }
  int created() const { return created_.load(); }
  int destroyed() const { return destroyed_.load(); }
  int worker_starts() const { return worker_starts_.load(); }

 protected:
  void OnWorkerThreadStart() override { worker_starts_.fetch_add(1); }
  X_STATUS CreateDriver(size_t index, thread::Semaphore* semaphore,
                        AudioDriver** out_driver) override;
  void DestroyDriver(AudioDriver* driver) override;

 private:
  std::mutex mutex_;
  std::map<size_t, FakeDriver*> drivers_;
  X_STATUS fail_next_create_ = 0;
  std::atomic<int> created_{0};
  std::atomic<int> destroyed_{0};
  std::atomic<int> worker_starts_{0};
};

class SampleRenderClient {
 public:
  // Sizes of the callback's argument block and the offsets the tests read.
  static constexpr uint32_t kBlockSize = 48;
  static constexpr uint32_t kFramesRenderedOffset = 8;

  // The block and the frame in guest memory; the submit thunk bound to `system`'s SubmitFrame.
  // One client (one system) at a time per process.
  SampleRenderClient(memory::Memory* memory, runtime::FunctionDispatcher* dispatcher,
                     AudioSystem* system);
  ~SampleRenderClient();
  SampleRenderClient(const SampleRenderClient&) = delete;
  SampleRenderClient& operator=(const SampleRenderClient&) = delete;

  // Plane k sample i of frame n: base[k] + scale x ((n x 256 + i) mod 65,536).
  void SetPattern(float scale, const std::array<float, 6>& bases);
  float Sample(uint32_t frame, uint32_t plane, uint32_t sample) const {
    return PatternSample(scale_, bases_, frame, plane, sample);
  }
  // The value as the guest computes it: the product and the sum each rounded to a float.
  static float PatternSample(float scale, const std::array<float, 6>& bases, uint32_t frame,
                             uint32_t plane, uint32_t sample);
  // Registers the callback with the block as its argument and stores the slot index in the block.
  X_STATUS Register();

  uint32_t block() const { return block_; }
  uint32_t frame() const { return frame_; }
  size_t index() const { return index_; }
  // Frames the callback has rendered and submitted so far (counted host-side, by the thunk).
  uint32_t frames_rendered() const;

 private:
  memory::Memory* memory_;
  AudioSystem* system_;
  uint32_t block_ = 0;
  uint32_t frame_ = 0;
  size_t index_ = 0;
  float scale_ = 0.0f;
  std::array<float, 6> bases_ = {};
};

}  // namespace qov::audio::system_fixture
