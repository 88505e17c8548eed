/*
 * Builds and tears down one SDL driver per client: CreateDriver passes an initialised driver out
 * as a raw pointer, and DestroyDriver takes it back and shuts it down before any delete.
 */
#include "audio/sdl/sdl_audio_system.h"

#include "audio/sdl/sdl_audio_driver.h"

namespace qov::audio::sdl {

std::unique_ptr<system::IAudioSystem> SDLAudioSystem::Create(
    runtime::FunctionDispatcher* dispatcher) {
  return std::make_unique<SDLAudioSystem>(dispatcher);
}

SDLAudioSystem::SDLAudioSystem(runtime::FunctionDispatcher* dispatcher) : AudioSystem(dispatcher) {}

SDLAudioSystem::~SDLAudioSystem() {
  // Runs while the object is still an SDLAudioSystem; from the base destructor, virtual calls
  // would no longer reach this class's DestroyDriver.
  Shutdown();
}

X_STATUS SDLAudioSystem::CreateDriver(size_t index, thread::Semaphore* semaphore,
                                      AudioDriver** out_driver) {
  auto driver = std::make_unique<SDLAudioDriver>(memory(), semaphore);
  if (!driver->Initialize()) {
    driver->Shutdown();
    // `*out_driver` stays unwritten on failure.
    return X_STATUS_UNSUCCESSFUL;
  }
  *out_driver = driver.release();
  return X_STATUS_SUCCESS;
}

void SDLAudioSystem::DestroyDriver(AudioDriver* driver) {
  auto* sdl_driver = static_cast<SDLAudioDriver*>(driver);
  sdl_driver->Shutdown();
  // A stalled device that was abandoned may still call back into its driver: it stays.
  if (!sdl_driver->device_abandoned())
    delete sdl_driver;
}

}  // namespace qov::audio::sdl
