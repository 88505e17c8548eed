#pragma once

// The custom music player: plays the user's own music files (MP3, FLAC, WAV, Ogg Vorbis) in place
// of the console's custom soundtracks, mixed into the first two channels of every audio output.
//
// The music-player system app chooses a song, stores the volume, calls Play, Stop, Pause and
// Continue, and polls GetPlaybackStatus to learn when a song has ended. A worker thread decodes
// each requested file ahead of playback into interleaved stereo floats at the output rate
// (music_track.h), a long one piece by piece while it plays; every output driver calls MixFrames
// for each chunk it hands to its device. One player per process (Get). Log lines go to the "core"
// category.
//
// States: 0 idle (nothing plays: at start, after Stop, after a failed decode of the current
// request), 1 playing, 2 paused, 3 decoding (the worker decodes the latest request; an installed
// track is not mixed meanwhile), 4 finished (the track reached its end while mixed).
//
// A long song is decoded in pieces (music_track.h): the worker installs its first piece and, while
// it plays, keeps the next one decoded ahead; the mix moves from piece to piece without
// allocating.
//
// Requests carry a generation, raised by every Play and Stop: a decode result is installed only
// when no newer request or Stop came while it decoded. Play does not change the state: a song
// that plays goes on until the worker takes up the request. Between an accepted Play and that
// moment the state alone still reads as before (idle, say); the pending-request flag, read under
// the same lock as the state (GetPlaybackStatus), tells a queued request from an ended song.
//
// Locking: one mutex guards the requests, the generation, the track, the position, the titles and
// the state changes; the decode runs without it. MixFrames takes it while an output driver holds
// its own queue lock: the driver's lock first, never the other way round. State, volume and the
// two rates are single atomic words, also read and written outside the mutex.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/music_track.h"

namespace qov::audio {

class CustomMusicPlayer {
 public:
  enum State : int32_t {
    kIdle = 0,
    kPlaying = 1,
    kPaused = 2,
    kDecoding = 3,
    kFinished = 4,
  };

  // The state and whether a request waits for the worker, read together under the mutex.
  struct PlaybackStatus {
    int32_t state = kIdle;
    bool request_pending = false;
    // The song counts as ended: no request waits and the state is idle or finished.
    bool ended() const { return !request_pending && (state == kIdle || state == kFinished); }
  };

  using Decoder = std::function<std::unique_ptr<CustomMusicTrack>(const std::filesystem::path&,
                                                                  uint32_t, std::string&)>;

  // The one player, made on first use (thread-safe). It is never destroyed (an output driver may
  // still mix while the process ends); Shutdown runs at process exit.
  static CustomMusicPlayer& Get();

  // Queues `path` (a host file) to be decoded and played under `title`; the newest request wins.
  // Starts the worker on the first call. False once the player is shutting down, or when the
  // worker cannot be started.
  bool Play(std::filesystem::path path, std::string title);
  // Discards any request and the installed track; idle.
  void Stop();
  // Playing to paused, paused to playing; otherwise nothing, except that a pause while a
  // requested song decodes (or waits for the worker) makes that song start paused, and a
  // Continue, Play or Stop after it takes that back.
  void Pause();
  void Continue();

  // Adds the playing song, scaled by the volume, to channels 0 and 1 of `frame_count` interleaved
  // frames of `channels` floats (sums in floats, unclipped), advancing the one position. `rate`
  // (0: unchanged) becomes the output rate of later decodes. Nothing is mixed into a buffer of
  // fewer than two channels. When the song ends inside the buffer, the rest gets no music, the
  // state becomes finished and "custom music: '<title>' finished" is logged. Never allocates or
  // blocks on anything but the mutex.
  void MixFrames(float* buffer, uint32_t frame_count, uint32_t rate, uint32_t channels);
  // Advances the playing song by `frame_count` frames without mixing them, ending it as MixFrames
  // does: the output's stand-in while its device takes no samples.
  void SkipFrames(uint32_t frame_count);

  // The system app stores the volume already clamped to 0.0 to 1.0 (1.0 at start).
  float volume() const { return volume_.load(std::memory_order_relaxed); }
  void set_volume(float volume) { volume_.store(volume, std::memory_order_relaxed); }
  int32_t state() const { return state_.load(std::memory_order_acquire); }
  PlaybackStatus GetPlaybackStatus() const;
  // Sample rate of the installed song's file (0 until the first song), the rate of later decodes.
  uint32_t source_rate() const { return source_rate_.load(std::memory_order_relaxed); }
  uint32_t output_rate() const { return output_rate_.load(std::memory_order_relaxed); }
  // The next stereo frame of the track to mix, and the installed song's title.
  uint64_t position() const;
  std::string title() const;

  // Ends the worker, waiting for a decode in progress; refuses requests from then on. Runs once,
  // at process exit.
  void Shutdown();

  // Replaces the decoder of later requests (empty: DecodeTrack), for tests.
  void SetDecoderForTesting(Decoder decoder);

 private:
  CustomMusicPlayer() = default;
  ~CustomMusicPlayer() = default;
  void WorkerMain();
  // The song reached its end (mutex held).
  void FinishLocked();
  // Mixes (or, with a null buffer, skips) `frame_count` frames of the installed track, moving on
  // to the next piece where one ends (mutex held).
  void AdvanceLocked(float* buffer, uint32_t frame_count, uint32_t channels, float volume);
  // A new track, or none: position 0, no piece queued (mutex held).
  void ResetPiecesLocked();
  // The worker: decodes the installed track's next piece, with `lock` released meanwhile, when
  // none is queued and the stream has more. True when it did (or tried).
  bool RefillLocked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::thread worker_thread_;
  bool worker_started_ = false;
  std::atomic<int32_t> state_{kIdle};
  std::filesystem::path pending_path_;
  std::string pending_title_;
  bool request_pending_ = false;
  // A Pause came before the requested song was installed.
  bool pause_pending_ = false;
  uint64_t generation_ = 0;
  std::shared_ptr<CustomMusicTrack> track_;
  // The next frame to play, counted from the song's start; the track's samples hold the piece
  // that begins at frame piece_start_.
  uint64_t position_ = 0;
  uint64_t piece_start_ = 0;
  // The piece after the current one, decoded ahead by the worker; and a buffer for the one
  // after, to decode into.
  std::vector<float> next_piece_;
  std::vector<float> spare_piece_;
  bool next_ready_ = false;
  bool stream_done_ = false;
  bool underrun_logged_ = false;
  std::atomic<float> volume_{1.0f};
  std::atomic<uint32_t> source_rate_{0};
  std::atomic<uint32_t> output_rate_{48000};
  std::string title_;
  bool shutting_down_ = false;
  Decoder decoder_;
};

}  // namespace qov::audio
