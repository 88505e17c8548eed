#pragma once

// The audio system's SDL back end: one SDLAudioDriver (sdl_audio_driver.h) per client.

#include <memory>

#include "audio/audio_system.h"

namespace qov::audio::sdl {

class SDLAudioSystem final : public AudioSystem {
 public:
  // The runtime's audio factory.
  static std::unique_ptr<system::IAudioSystem> Create(runtime::FunctionDispatcher* dispatcher);

  explicit SDLAudioSystem(runtime::FunctionDispatcher* dispatcher);
  // Runs Shutdown (a no-op after the runtime's).
  ~SDLAudioSystem() override;

 protected:
  // A driver on the client's semaphore (the index is not used), initialised; 0xC0000001 when it
  // cannot open any output (it is shut down and deleted then).
  X_STATUS CreateDriver(size_t index, thread::Semaphore* semaphore,
                        AudioDriver** out_driver) override;
  void DestroyDriver(AudioDriver* driver) override;
};

}  // namespace qov::audio::sdl
