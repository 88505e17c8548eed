#pragma once

// Decoding of the user's own music files for the custom music player (custom_music_player.h).
//
// A TrackStream turns one host music file into interleaved stereo 32-bit floats at the output
// rate, piece by piece: the player decodes a song in pieces of kTrackPieceFrames while it plays,
// so that a long song costs a few pieces of memory, not the whole song. OpenTrack gives the first
// piece with the stream of the rest (none when the song fits in one piece); DecodeTrack the whole
// song at once. The format is chosen by the file's extension alone (.mp3, .flac, .wav, .ogg, in
// any case); MP3, FLAC and WAV are read through libsndfile (MP3 by its libmpg123 support), Ogg
// Vorbis through stb_vorbis. The samples are resampled by linear interpolation and folded to two
// channels as they are read.
//
// Files are arbitrary user data: every failure ends with an error text and no track. A sample
// rate outside kMinSampleRate to kMaxSampleRate is refused; the length of a song is bounded by
// its file's size (kMaxFramesPerFileByte output frames per byte, at least kMinBoundSeconds) and
// by kMaxTrackSeconds, and a song cut by a bound logs one line ("core").
//
// Runs on the player's worker thread without any lock; each stream has its own reader, so
// streams on different threads share nothing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qov::audio {

class TrackReader;
class TrackStream;

struct CustomMusicTrack {
  CustomMusicTrack();
  ~CustomMusicTrack();
  CustomMusicTrack(CustomMusicTrack&&) noexcept;
  CustomMusicTrack& operator=(CustomMusicTrack&&) noexcept;

  // Interleaved stereo frames (left, right) at the output rate: the whole song, or its first
  // piece when `stream` holds the rest.
  std::vector<float> samples;
  // The rest of the song, decoded on demand (null: `samples` is the whole song).
  std::unique_ptr<TrackStream> stream;
  // Sample rate (Hz) and channel count of the file.
  uint32_t source_rate = 0;
  uint32_t source_channels = 0;
  // (stereo frames x 1,000) / output rate, in whole milliseconds (of the whole song; from the
  // file's own frame count while the rest is still to be decoded).
  uint64_t duration = 0;
  // The library that decoded the file: "libsndfile" or "stb_vorbis".
  std::string decoder;

  uint64_t frame_count() const { return samples.size() / 2; }
};

// Sample rates a file may state: anything else is a corrupt or hostile header.
inline constexpr uint32_t kMinSampleRate = 8000;
inline constexpr uint32_t kMaxSampleRate = 384000;
// The bounds of a song's length in output frames: this many per byte of its file, but at least
// kMinBoundSeconds, and never more than kMaxTrackSeconds.
inline constexpr uint64_t kMaxFramesPerFileByte = 1024;
inline constexpr uint64_t kMinBoundSeconds = 60;
inline constexpr uint64_t kMaxTrackSeconds = 4 * 3600;
// Output frames of one piece (about 11 s at 48 kHz, 4 MiB).
inline constexpr uint64_t kTrackPieceFrames = uint64_t{1} << 19;
// At most this many output frames come out of ResampleToStereo by default.
inline constexpr uint64_t kMaxTrackFrames = uint64_t{1} << 27;
// Frames asked of a reader per read.
inline constexpr uint64_t kTrackReadFrames = 16384;

// An opened music file, read out as stereo frames at the output rate.
class TrackStream {
 public:
  TrackStream(std::unique_ptr<TrackReader> reader, std::filesystem::path path, uint32_t rate,
              uint32_t channels, uint32_t output_rate, uint64_t max_frames);
  ~TrackStream();
  // Up to `max_frames` stereo frames into `out` (2 floats each); 0 at the end of the song. The
  // frames are those ResampleToStereo makes of the whole file, in order.
  uint64_t Read(float* out, uint64_t max_frames);
  // The song's output frames as the file states them (0 when it does not), within the bounds.
  uint64_t expected_frames() const;
  // Output frames read so far.
  uint64_t frames_read() const { return next_; }

 private:
  // Reads the next block of source frames into the window; false at the end of the file.
  bool Fill();

  std::unique_ptr<TrackReader> reader_;
  std::filesystem::path path_;
  uint32_t rate_;
  uint32_t channels_;
  uint32_t output_rate_;
  double ratio_;
  uint64_t max_frames_;
  uint64_t stated_frames_ = 0;
  // Source frames [window_start_, window_start_ + window_.size() / channels_) of the file.
  std::vector<float> window_;
  std::vector<float> block_;
  uint64_t window_start_ = 0;
  bool source_ended_ = false;
  // The output frame count once the file's end is known.
  uint64_t limit_ = 0;
  uint64_t next_ = 0;
  bool cut_logged_ = false;
};

// "mp3", "flac", "wav", "ogg" or "unknown" from the path's extension (its last dot and what
// follows, lower-cased for A to Z only). No extension, or any other (.mpeg, .oga, .wave), gives
// "unknown".
std::string FormatFromExtension(const std::filesystem::path& path);

// The song at `output_rate` Hz (not 0) as a stream, or null with `error` set to one of the texts
// of DecodeTrack.
std::unique_ptr<TrackStream> OpenTrackStream(const std::filesystem::path& path,
                                             uint32_t output_rate, std::string& error,
                                             CustomMusicTrack* info);

// The first piece of the song with the stream of the rest, or null with `error` as DecodeTrack.
std::unique_ptr<CustomMusicTrack> OpenTrack(const std::filesystem::path& path, uint32_t output_rate,
                                            std::string& error);

// The decoded song at `output_rate` Hz (not 0), or null with `error` set to one of:
//   "unsupported extension unknown"
//   "dr_mp3 failed to open", "dr_flac failed to open", "dr_wav failed to open": the file cannot be
//     opened, or its content is not of the format its extension names
//   "stb_vorbis failed to open (<code>)": stb_vorbis's error code, 0 when the file cannot be opened
//   "decoder reported zero channels or sample rate"
//   "implausible sample rate <rate> Hz": outside kMinSampleRate to kMaxSampleRate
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
