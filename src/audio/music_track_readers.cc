// The track readers: MP3, FLAC and WAV through libsndfile, Ogg Vorbis through stb_vorbis.

#include <sndfile.h>

#include <algorithm>
#include <cstdio>

#include "audio/music_track_reader.h"

// Debian's stb_vorbis.h holds the implementation unless told otherwise; the library (libstb)
// has it compiled once.
#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

namespace qov::audio {

namespace {

// A file libsndfile opened and found to be of an accepted major format.
class SndfileReader final : public TrackReader {
 public:
  SndfileReader(SNDFILE* file, const SF_INFO& info) : file_(file), info_(info) {}
  ~SndfileReader() override { sf_close(file_); }

  uint32_t GetChannels() override { return info_.channels > 0 ? info_.channels : 0; }
  uint32_t GetSampleRate() override { return info_.samplerate > 0 ? info_.samplerate : 0; }
  uint64_t GetFrameCount() override { return info_.frames > 0 ? info_.frames : 0; }
  uint64_t ReadFrames(float* buffer, uint64_t max_frames) override {
    const sf_count_t read = sf_readf_float(file_, buffer, static_cast<sf_count_t>(max_frames));
    return read > 0 ? static_cast<uint64_t>(read) : 0;
  }

 private:
  SNDFILE* file_;
  SF_INFO info_;
};

template <typename Accept>
std::unique_ptr<TrackReader> OpenSndfile(const std::filesystem::path& path, Accept accept) {
  SF_INFO info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr)
    return nullptr;
  if (!accept(info.format & SF_FORMAT_TYPEMASK)) {
    sf_close(file);
    return nullptr;
  }
  return std::make_unique<SndfileReader>(file, info);
}

class VorbisReader final : public TrackReader {
 public:
  // `memory` holds all of the decoder's memory, the handle included.
  VorbisReader(stb_vorbis* handle, std::unique_ptr<char[]> memory)
      : handle_(handle), info_(stb_vorbis_get_info(handle)), memory_(std::move(memory)) {}
  // Closes the file too: it was handed over with close-on-free.
  ~VorbisReader() override { stb_vorbis_close(handle_); }

  uint32_t GetChannels() override { return info_.channels > 0 ? info_.channels : 0; }
  uint32_t GetSampleRate() override { return info_.sample_rate; }
  uint64_t GetFrameCount() override { return stb_vorbis_stream_length_in_samples(handle_); }
  uint64_t ReadFrames(float* buffer, uint64_t max_frames) override {
    const uint32_t channels = GetChannels();
    if (channels == 0)
      return 0;
    uint64_t done = 0;
    while (done < max_frames) {
      const int n = static_cast<int>(std::min<uint64_t>(max_frames - done, 1u << 20));
      const int got = stb_vorbis_get_samples_float_interleaved(handle_, static_cast<int>(channels),
                                                               buffer + done * channels,
                                                               static_cast<int>(channels) * n);
      if (got < 1)
        break;
      done += static_cast<uint64_t>(got);
      if (got < n)
        break;
    }
    return done;
  }

 private:
  stb_vorbis* handle_;
  stb_vorbis_info info_;
  std::unique_ptr<char[]> memory_;
};

// stb_vorbis gives up on some damaged files without freeing all it allocated for them; from a
// buffer of our own nothing can stay behind. Ordinary files need well under the first size; a file
// that needs more is opened again with twice the room.
constexpr int kVorbisFirstBufferBytes = 1 << 20;
constexpr int kVorbisLastBufferBytes = 64 << 20;

}  // namespace

std::unique_ptr<TrackReader> OpenMp3Reader(const std::filesystem::path& path) {
  return OpenSndfile(path, [](int major) { return major == SF_FORMAT_MPEG; });
}

std::unique_ptr<TrackReader> OpenFlacReader(const std::filesystem::path& path) {
  return OpenSndfile(path, [](int major) { return major == SF_FORMAT_FLAC; });
}

std::unique_ptr<TrackReader> OpenWavReader(const std::filesystem::path& path) {
  // The RIFF family: plain and extensible WAV, Sony Wave64 and RF64.
  return OpenSndfile(path, [](int major) {
    return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_W64 ||
           major == SF_FORMAT_RF64;
  });
}

std::unique_ptr<TrackReader> OpenVorbisReader(const std::filesystem::path& path, int& error) {
  for (int size = kVorbisFirstBufferBytes;; size *= 2) {
    error = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
      return nullptr;
    auto memory = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
    const stb_vorbis_alloc alloc = {memory.get(), size};
    // From here the file belongs to stb_vorbis, which closes it itself when it refuses the stream.
    stb_vorbis* handle = stb_vorbis_open_file(file, 1, &error, &alloc);
    if (handle != nullptr)
      return std::make_unique<VorbisReader>(handle, std::move(memory));
    if (error != VORBIS_outofmem || size >= kVorbisLastBufferBytes)
      return nullptr;
  }
}

}  // namespace qov::audio
