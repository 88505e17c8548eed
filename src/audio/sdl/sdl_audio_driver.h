#pragma once

// The SDL output driver: plays one guest audio client on the host's default playback device.
//
// The driver queues the frames the client submits. SDL's audio thread pulls them through the
// device callback, which turns each queued frame into one chunk of 256 interleaved host float
// frames (six channels, or two when the device plays stereo: the driver's own down-mix), mixes
// the custom music in (custom_music_player.h), hands the chunk to an SDL audio stream and
// releases the client's semaphore once. The stream sits between the chunks and the device's
// buffer: the callback adds whole chunks until the stream holds what the device asked for, and
// converts six channels to any other channel count the device plays. With nothing queued the
// callback produces silence (still with the music). A watchdog thread notices when the device
// stops pulling (no callback for 250 ms) and then consumes queued frames at the real-time rate in
// its place, so the game keeps its pace; when no device can be opened at all, SDL's "dummy"
// driver stands in and pulls at the real-time rate.
//
// All SDL specifics live in this driver. Log lines go to the "apu" category.
//
// Threads: the submitting thread (normally "Audio Worker" inside a guest callback, with the
// global critical region held), SDL's audio thread, the watchdog, and the owner's thread for
// Initialize and Shutdown. The queue mutex is the driver's only lock: SubmitFrame holds it twice
// briefly and copies the frame without it; the device callback holds it for a whole chunk, from
// the dequeue to the semaphore release, including the music mix, which takes the player's mutex
// after it (never the other order).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_driver.h"

struct _SDL_AudioStream;

namespace qov::thread {
class Semaphore;
class Thread;
}  // namespace qov::thread

namespace qov::audio::sdl {

class SDLAudioDriver final : public AudioDriver {
 public:
  // No callback for this long means the device has stopped pulling.
  static constexpr int64_t kStallThresholdNs = 250'000'000;
  static constexpr uint32_t kOpenAttempts = 4;
  static constexpr uint32_t kOpenRetryDelayMs = 500;
  // Sample frames of the device's own buffer.
  static constexpr uint16_t kDeviceBufferFrames = 512;
  // How long closing the device may take before it counts as stalled and is abandoned.
  static constexpr uint32_t kCloseWaitMs = 1000;

  // Stores both; opens nothing. `semaphore` (not owned) is released once per finished frame.
  SDLAudioDriver(memory::Memory* memory, thread::Semaphore* semaphore);
  // Runs Shutdown if the owner has not.
  ~SDLAudioDriver() override;

  // Opens the output (four attempts 500 ms apart; after them the silent real-time output of SDL's
  // "dummy" driver, which stays chosen for the rest of the process) and starts the watchdog.
  // False when even that fails; the owner then calls Shutdown and destroys the driver.
  bool Initialize();
  // Stops the watchdog, closes the output (no callback runs after it) and frees every buffer;
  // queued frames are dropped without releasing the semaphore. Idempotent. A device whose close
  // does not end within kCloseWaitMs (one that stopped taking samples) is abandoned with one
  // warning: the driver must then stay alive (device_abandoned()), its buffers with it.
  void Shutdown();
  // True once Shutdown abandoned a stalled device: SDL's audio thread may still call back into
  // this driver, which must never be freed.
  bool device_abandoned() const { return device_abandoned_; }

  // Queues a copy of the guest frame at `frame_ptr`.
  void SubmitFrame(uint32_t frame_ptr) override;

  // SDL's device callback (user data: the driver): fills `length` bytes of the device's buffer.
  static void SDLCallback(void* userdata, uint8_t* out, int length);

  // Takes the oldest queued frame back to the spare buffers and releases the semaphore once: the
  // watchdog's step while the device is silent. False when nothing was queued.
  bool DiscardOldestFrame();

  // 6, or 2 after the stereo reopen; 0 while no output is open.
  uint32_t channel_count() const { return channel_count_.load(std::memory_order_relaxed); }
  size_t queued_frame_count() const;
  // Frame buffers allocated so far (queued plus spare): the most ever outstanding at once.
  size_t buffer_count() const;
  bool stalled() const { return stalled_.load(std::memory_order_relaxed); }
  // Bytes the stream holds that the device has not taken yet.
  int stream_available_bytes() const;
  // Name of the SDL audio driver in use (empty while audio is not started).
  static std::string CurrentAudioDriverName();

  // Stops / restarts the device's pulling (SDL's device pause), as a silent device does.
  void SetDevicePausedForTesting(bool paused);
  // Replaces the channel count the device reports after each open by `channels` (0: the
  // device's own again): SDL's disk and dummy drivers grant whatever is asked for.
  static void SetObtainedChannelsForTesting(int channels);

 private:
  class FrameQueue;

  bool OpenOutput();
  void CloseOutput();
  void StallWatchdog();
  // The device callback's work (user data checked).
  void Pull(uint8_t* out, int length);
  // One chunk into the stream under the queue mutex: a queued frame, or silence. False when the
  // stream refused it (the callback then returns).
  bool PutChunkLocked(float* chunk, uint32_t chunk_bytes);
  void CountDriverSubmitFrame(const uint8_t* frame);
  void ProbeChunk(const float* chunk, uint32_t samples, bool queued, bool guest_nonzero);

  thread::Semaphore* semaphore_;
  _SDL_AudioStream* stream_ = nullptr;
  uint32_t device_ = 0;
  uint8_t device_silence_ = 0;
  // Bytes of one sample frame in the device's format.
  int device_frame_bytes_ = 0;
  bool audio_started_ = false;
  bool device_abandoned_ = false;
  std::atomic<uint32_t> channel_count_{0};

  mutable std::mutex queue_mutex_;
  // Oldest first.
  std::unique_ptr<FrameQueue> frame_queue_;
  // Most recently returned last: reused first.
  std::vector<uint8_t*> spare_buffers_;
  size_t buffer_count_ = 0;

  std::unique_ptr<thread::Thread> watchdog_thread_;
  std::atomic<bool> watchdog_running_{false};
  std::atomic<int64_t> last_callback_time_{0};
  std::atomic<bool> stalled_{false};

  // The device callback's probe (SDL's audio thread of this driver only).
  struct CallbackProbe {
    int64_t window_start = 0;
    uint64_t chunks = 0;
    uint64_t queued = 0;
    uint64_t empty = 0;
    uint64_t guest_nonzero = 0;
    uint64_t output_nonzero = 0;
    uint64_t output_samples = 0;
    double sum_of_squares = 0.0;
    float peak = 0.0f;
  };
  CallbackProbe probe_;
};

}  // namespace qov::audio::sdl
