#pragma once

// The audio exports' fixtures: the system modules with the runtime's real audio system (the SDL
// back end on SDL's dummy driver, set for this executable), so the exports reach "Audio Worker"
// and the real "XMA Decoder" thread; the same audio system with drivers that play nothing, for
// tests of many clients (SDL's dummy driver opens one device at a time); or a runtime whose audio
// is disabled.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "audio/audio_driver.h"
#include "audio/audio_system.h"
#include "audio/sdl/sdl_audio_system.h"
#include "audio/xma_decoder.h"
#include "video_fixture.h"

namespace qov::test {

// Drops every frame without handing it back, so "Audio Worker" calls a client's callback only as
// often as the queue depth allows.
class DroppingDriver final : public audio::AudioDriver {
 public:
  using AudioDriver::AudioDriver;
  void SubmitFrame(uint32_t) override {}
};

class SilentAudioSystem final : public audio::AudioSystem {
 public:
  explicit SilentAudioSystem(runtime::FunctionDispatcher* dispatcher) : AudioSystem(dispatcher) {}
  ~SilentAudioSystem() override { Shutdown(); }

 protected:
  X_STATUS CreateDriver(size_t, thread::Semaphore*, audio::AudioDriver** out_driver) override {
    *out_driver = new DroppingDriver(memory());
    return X_STATUS_SUCCESS;
  }
  void DestroyDriver(audio::AudioDriver* driver) override { delete driver; }
};

class AudioExportsTest : public VideoFixture {
 protected:
  void PrepareSetup(RuntimeSetup& setup) override {
    VideoFixture::PrepareSetup(setup);
    if (silent_audio_) {
      setup.audio_system_factory = [](Runtime* runtime) {
        return std::make_unique<SilentAudioSystem>(runtime->function_dispatcher());
      };
    } else if (with_audio_) {
      setup.audio_system_factory = [](Runtime* runtime) {
        return audio::sdl::SDLAudioSystem::Create(runtime->function_dispatcher());
      };
    }
  }
  void TearDown() override {
    if (audio() != nullptr)
      decoder()->set_register_write_hook(nullptr);
    VideoFixture::TearDown();
  }

  audio::AudioSystem* audio() const {
    return static_cast<audio::AudioSystem*>(runtime()->audio_system());
  }
  audio::XmaDecoder* decoder() const { return audio()->xma_decoder(); }

  uint32_t Call(std::string_view import_name, std::initializer_list<uint64_t> args = {}) {
    return static_cast<uint32_t>(CallExport(import_name, args));
  }

  // A block of the physical system heap (4 KiB pages), filled with `fill`.
  uint32_t AllocPhysical(uint32_t size, uint8_t fill = 0) {
    const uint32_t address = memory()->SystemHeapAlloc(size, 0x100, 2);
    EXPECT_NE(address, 0u);
    if (address != 0)
      std::memset(Host(address), fill, size);
    return address;
  }

  bool with_audio_ = true;
  bool silent_audio_ = false;
};

class SilentAudioExportsTest : public AudioExportsTest {
 protected:
  SilentAudioExportsTest() { silent_audio_ = true; }
};

class NoAudioExportsTest : public AudioExportsTest {
 protected:
  NoAudioExportsTest() { with_audio_ = false; }
};

}  // namespace qov::test
