#pragma once

// One opened music file, as DecodeTrack reads it (music_track.h). Private to the track decoding.

#include <cstdint>
#include <filesystem>
#include <memory>

namespace qov::audio {

class TrackReader {
 public:
  // Releases the decoder and its file, once.
  virtual ~TrackReader() = default;
  virtual uint32_t GetChannels() = 0;
  // Hz.
  virtual uint32_t GetSampleRate() = 0;
  // The frames the file says it holds; 0 when it does not say.
  virtual uint64_t GetFrameCount() = 0;
  // Up to `max_frames` frames, interleaved by channel, into `buffer`; the frames written, 0 at the
  // end of the file (or at the first error).
  virtual uint64_t ReadFrames(float* buffer, uint64_t max_frames) = 0;
};

// The readers by format; null when the file cannot be opened or its content is not that format
// (libsndfile knows a file by its content: a WAV file named .mp3 is refused by the MP3 reader).
std::unique_ptr<TrackReader> OpenMp3Reader(const std::filesystem::path& path);
std::unique_ptr<TrackReader> OpenFlacReader(const std::filesystem::path& path);
std::unique_ptr<TrackReader> OpenWavReader(const std::filesystem::path& path);
// `error` gets stb_vorbis's error code, or 0 when the file itself cannot be opened.
std::unique_ptr<TrackReader> OpenVorbisReader(const std::filesystem::path& path, int& error);

}  // namespace qov::audio
