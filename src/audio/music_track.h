#pragma once

// Decoding of the user's own music files for the custom music player (custom_music_player.h).
//
// DecodeTrack turns one host music file into a CustomMusicTrack: the whole song as interleaved
// stereo 32-bit floats at the output rate, ready to be mixed without further work. The format is
// chosen by the file's extension alone (.mp3, .flac, .wav, .ogg, in any case); MP3, FLAC and WAV
// are read through libsndfile (MP3 by its libmpg123 support), Ogg Vorbis through stb_vorbis. The
// whole file is read into memory first, then resampled by linear interpolation and folded to two
// channels in one pass.
//
// Files are arbitrary user data: every failure ends with an error text and no track, and the
// sizes a corrupt header could ask for are capped (kMaxSourceSamples, kMaxTrackFrames).
//
// Runs on the player's worker thread without any lock; each call makes its own reader, so calls
// on different threads share nothing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qov::audio {

struct CustomMusicTrack {
  // Interleaved stereo frames (left, right) at the output rate.
  std::vector<float> samples;
  // Sample rate (Hz) and channel count of the file.
  uint32_t source_rate = 0;
  uint32_t source_channels = 0;
  // (stereo frames x 1,000) / output rate, in whole milliseconds.
  uint64_t duration = 0;
  // The library that decoded the file: "libsndfile" or "stb_vorbis".
  std::string decoder;

  uint64_t frame_count() const { return samples.size() / 2; }
};

// At most this many source samples (all channels) are read from one file: 1 GiB of floats. A
// longer file is played up to there.
inline constexpr uint64_t kMaxSourceSamples = uint64_t{1} << 28;
// At most this many output frames (1 GiB of stereo floats, about 46 minutes at 48 kHz): a longer
// result, or one a corrupt sample rate inflates, is cut there.
inline constexpr uint64_t kMaxTrackFrames = uint64_t{1} << 27;
// Frames asked of a reader per read.
inline constexpr uint64_t kTrackReadFrames = 16384;

// "mp3", "flac", "wav", "ogg" or "unknown" from the path's extension (its last dot and what
// follows, lower-cased for A to Z only). No extension, or any other (.mpeg, .oga, .wave), gives
// "unknown".
std::string FormatFromExtension(const std::filesystem::path& path);

// The decoded song at `output_rate` Hz (not 0), or null with `error` set to one of:
//   "unsupported extension unknown"
//   "dr_mp3 failed to open", "dr_flac failed to open", "dr_wav failed to open": the file cannot be
//     opened, or its content is not of the format its extension names
//   "stb_vorbis failed to open (<code>)": stb_vorbis's error code, 0 when the file cannot be opened
//   "decoder reported zero channels or sample rate"
//   "decoded zero samples"
// `error` is written only on failure. Allocation failures propagate as std::bad_alloc.
std::unique_ptr<CustomMusicTrack> DecodeTrack(const std::filesystem::path& path,
                                              uint32_t output_rate, std::string& error);

// The resampling and fold of DecodeTrack on `frames` interleaved frames of `channels` channels at
// `rate` Hz: N = max(frames x output_rate / rate, 1) output frames (truncated), frame j
// interpolated linearly at source position j x rate / output_rate (the position in double
// precision, the interpolation in floats), then folded: mono gives (v0, 0), more channels (v0 + 0.5
// v2 + 0.5 v3 + ..., v1 + 0.5 v2 + 0.5 v3 + ...), added in channel order, unclipped. Empty when
// `frames`, `channels`, `rate` or `output_rate` is 0. At most `max_frames` frames come out.
std::vector<float> ResampleToStereo(const float* source, uint64_t frames, uint32_t channels,
                                    uint32_t rate, uint32_t output_rate,
                                    uint64_t max_frames = kMaxTrackFrames);

}  // namespace qov::audio
