#pragma once

// Music files written at test time: by libsndfile (WAV, FLAC, Ogg Vorbis) and by the encoders
// `lame` (MP3) and `oggenc` (Ogg Vorbis), and read back by libsndfile as a reference decoder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qov::audio::music_fixture {

// Interleaved frames of `channels` floats.
struct Sound {
  uint32_t rate = 48000;
  uint32_t channels = 2;
  std::vector<float> samples;
  uint64_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Deterministic noise in [-0.9, 0.9].
Sound Noise(uint32_t rate, uint32_t channels, uint64_t frames, uint32_t seed);
// A sine of `frequency` Hz and `amplitude` on every channel.
Sound Sine(uint32_t rate, uint32_t channels, uint64_t frames, double frequency, float amplitude);

// Writes through libsndfile in `format` (SF_FORMAT_* major | subtype); false on failure. Floats
// go to integer subtypes as libsndfile converts them.
bool WriteSound(const std::filesystem::path& path, int format, const Sound& sound);
// 16-bit samples as they are (so that a reader's float is exactly sample / 32768).
bool WritePcm16(const std::filesystem::path& path, int major_format, uint32_t rate,
                uint32_t channels, const std::vector<int16_t>& samples);
// Reads a whole file through libsndfile (empty on failure).
Sound ReadSound(const std::filesystem::path& path);

// Runs a command line; true when it exits with 0. Its output goes to the test's log.
bool Run(const std::string& command);
// Whether `tool` is on the PATH.
bool HaveTool(const std::string& tool);

}  // namespace qov::audio::music_fixture
