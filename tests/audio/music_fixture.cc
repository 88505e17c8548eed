/*
 * Makes test sounds in memory, writes them to files and reads them back through libsndfile, and
 * runs shell commands for the tests. Samples are interleaved floats, so a sound holds frames *
 * channels values. Failures come back as false or as an empty Sound, not as exceptions from here.
 */
#include "music_fixture.h"

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <random>

namespace qov::audio::music_fixture {

// The same seed gives the same samples on every run, and the range stays within full scale.
Sound Noise(uint32_t rate, uint32_t channels, uint64_t frames, uint32_t seed) {
  Sound sound{rate, channels, std::vector<float>(frames * channels)};
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-0.9f, 0.9f);
  for (float& v : sound.samples)
    v = value(random);
  return sound;
}

Sound Sine(uint32_t rate, uint32_t channels, uint64_t frames, double frequency, float amplitude) {
  Sound sound{rate, channels, std::vector<float>(frames * channels)};
  for (uint64_t i = 0; i < frames; ++i) {
    // The product is a double before `i` and `rate` come in, so no integer division occurs. All
    // channels get the same value.
    const float v = amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequency * i / rate));
    for (uint32_t k = 0; k < channels; ++k)
      sound.samples[i * channels + k] = v;
  }
  return sound;
}

bool WriteSound(const std::filesystem::path& path, int format, const Sound& sound) {
  SF_INFO info = {};
  info.samplerate = static_cast<int>(sound.rate);
  info.channels = static_cast<int>(sound.channels);
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr)
    return false;
  const sf_count_t frames = static_cast<sf_count_t>(sound.frames());
  const bool ok = sf_writef_float(file, sound.samples.data(), frames) == frames;
  // Closing comes first so that the file is closed even after a short write; its result counts
  // because data may be written out only then.
  return sf_close(file) == 0 && ok;
}

// `major_format` is the container alone, as the 16-bit subtype is added here. `channels` must not
// be 0.
bool WritePcm16(const std::filesystem::path& path, int major_format, uint32_t rate,
                uint32_t channels, const std::vector<int16_t>& samples) {
  SF_INFO info = {};
  info.samplerate = static_cast<int>(rate);
  info.channels = static_cast<int>(channels);
  info.format = major_format | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr)
    return false;
  // An incomplete last frame is dropped: 7 samples in stereo make 3 frames.
  const sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels);
  const bool ok = sf_writef_short(file, samples.data(), frames) == frames;
  return sf_close(file) == 0 && ok;
}

Sound ReadSound(const std::filesystem::path& path) {
  SF_INFO info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr)
    return {};
  Sound sound{static_cast<uint32_t>(info.samplerate), static_cast<uint32_t>(info.channels), {}};
  std::vector<float> buffer(4096 * sound.channels);
  for (;;) {
    const sf_count_t got = sf_readf_float(file, buffer.data(), 4096);
    if (got <= 0)
      break;
    // The last read is usually short, so only the `got` frames are copied, not the whole buffer.
    sound.samples.insert(sound.samples.end(), buffer.begin(),
                         buffer.begin() + got * sound.channels);
  }
  sf_close(file);
  return sound;
}

// True only if the shell ran and the command exited with 0. The shell parses the string, so
// callers quote paths themselves.
bool Run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// `command -v` finds a tool without running it.
bool HaveTool(const std::string& tool) {
  return Run("command -v " + tool + " >/dev/null 2>&1");
}

}  // namespace qov::audio::music_fixture
