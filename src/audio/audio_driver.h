#pragma once

// An audio output driver: plays the frames of one guest audio client (audio_frame.h).
//
// The audio system creates one driver per registered client and hands it the client's host
// semaphore. The driver must release that semaphore by one for every frame it has finished with
// (played, consumed or discarded): each release lets the audio worker call the client's guest
// callback once more, so the releases pace the game's audio. A driver never bounds its queue
// itself; the semaphore's priming (the queue depth) does.

#include <cstdint>

namespace qov::memory {
class Memory;
}

namespace qov::audio {

class AudioDriver {
 public:
  explicit AudioDriver(memory::Memory* memory) : memory_(memory) {}
  virtual ~AudioDriver() = default;
  AudioDriver(const AudioDriver&) = delete;
  AudioDriver& operator=(const AudioDriver&) = delete;

  // Queues the guest audio frame at `frame_ptr` (a guest virtual address whose 6,144 bytes the
  // audio system has checked to be readable guest memory). Called with the global critical
  // region held; the driver copies the frame before it returns.
  virtual void SubmitFrame(uint32_t frame_ptr) = 0;

 protected:
  memory::Memory* memory() const { return memory_; }

 private:
  memory::Memory* memory_;
};

}  // namespace qov::audio
