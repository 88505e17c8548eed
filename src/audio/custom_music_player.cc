#include "audio/custom_music_player.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "core/filesystem.h"
#include "core/logging.h"

namespace qov::audio {

namespace {

constexpr auto kWorkerPollInterval = std::chrono::milliseconds(2);

// Ends the worker at process exit while the player itself stays (see Get).
struct ShutdownAtExit {
  ~ShutdownAtExit() { CustomMusicPlayer::Get().Shutdown(); }
};

}  // namespace

CustomMusicPlayer& CustomMusicPlayer::Get() {
  // Never destroyed: an output driver's audio thread may still mix while statics go.
  static CustomMusicPlayer* const player = new CustomMusicPlayer();
  static ShutdownAtExit shutdown_at_exit;
  return *player;
}

bool CustomMusicPlayer::Play(std::filesystem::path path, std::string title) {
  std::lock_guard lock(mutex_);
  if (shutting_down_)
    return false;
  pending_path_ = std::move(path);
  pending_title_ = std::move(title);
  request_pending_ = true;
  pause_pending_ = false;
  ++generation_;
  if (worker_started_)
    return true;
  // Started under the mutex (its first step waits for it), so that Shutdown always finds the
  // thread it has to join.
  try {
    worker_thread_ = std::thread(&CustomMusicPlayer::WorkerMain, this);
  } catch (const std::system_error& e) {
    QOV_LOG_ERROR(kLogCore, "custom music: the decoder thread could not start: {}", e.what());
    request_pending_ = false;
    return false;
  }
  worker_started_ = true;
  return true;
}

void CustomMusicPlayer::WorkerMain() {
  for (;;) {
    std::unique_lock lock(mutex_);
    while (!shutting_down_ && !request_pending_) {
      if (RefillLocked(lock))
        continue;
      lock.unlock();
      std::this_thread::sleep_for(kWorkerPollInterval);
      lock.lock();
    }
    if (shutting_down_)
      return;
    const std::filesystem::path path = pending_path_;
    const std::string title = pending_title_;
    const uint64_t generation = generation_;
    const Decoder decoder = decoder_;
    request_pending_ = false;
    state_.store(kDecoding, std::memory_order_release);
    lock.unlock();

    std::string error;
    std::unique_ptr<CustomMusicTrack> track;
    try {
      const uint32_t rate = output_rate_.load(std::memory_order_relaxed);
      track = decoder ? decoder(path, rate, error) : OpenTrack(path, rate, error);
    } catch (const std::exception& e) {
      track.reset();
      error = std::string("exception: ") + e.what();
    }

    if (track) {
      lock.lock();
      if (shutting_down_)
        return;
      // A newer request or a Stop came while this one decoded: it wins.
      if (request_pending_ || generation_ != generation)
        continue;
      title_ = title;
      source_rate_.store(track->source_rate, std::memory_order_relaxed);
      QOV_LOG_INFO(kLogCore,
                   "custom music: play '{}' path={} decoder={} source_rate={}Hz duration={}ms",
                   title_, filesystem::PathToUtf8(path), track->decoder, track->source_rate,
                   track->duration);
      track_ = std::move(track);
      ResetPiecesLocked();
      // A pause that came while the song decoded holds it at its start.
      state_.store(pause_pending_ ? kPaused : kPlaying, std::memory_order_release);
      if (pause_pending_)
        QOV_LOG_INFO(kLogCore, "custom music: pause '{}'", title_);
      pause_pending_ = false;
      continue;
    }
    QOV_LOG_ERROR(kLogCore, "custom music: failed to decode '{}': {}", filesystem::PathToUtf8(path),
                  error);
    lock.lock();
    // The previous track, if any, stays installed but is not mixed.
    if (!request_pending_ && generation_ == generation)
      state_.store(kIdle, std::memory_order_release);
  }
}

void CustomMusicPlayer::Stop() {
  std::lock_guard lock(mutex_);
  if (state_.load(std::memory_order_relaxed) != kIdle || track_) {
    QOV_LOG_INFO(kLogCore, "custom music: stop '{}'", title_);
  }
  ++generation_;
  track_.reset();
  ResetPiecesLocked();
  state_.store(kIdle, std::memory_order_release);
  request_pending_ = false;
  pause_pending_ = false;
}

void CustomMusicPlayer::Pause() {
  std::lock_guard lock(mutex_);
  const int32_t state = state_.load(std::memory_order_relaxed);
  if (request_pending_ || state == kDecoding) {
    // The requested song is not installed yet: it starts paused.
    pause_pending_ = true;
    return;
  }
  if (state != kPlaying)
    return;
  QOV_LOG_INFO(kLogCore, "custom music: pause '{}'", title_);
  state_.store(kPaused, std::memory_order_release);
}

void CustomMusicPlayer::Continue() {
  std::lock_guard lock(mutex_);
  pause_pending_ = false;
  if (state_.load(std::memory_order_relaxed) != kPaused)
    return;
  QOV_LOG_INFO(kLogCore, "custom music: continue '{}'", title_);
  state_.store(kPlaying, std::memory_order_release);
}

void CustomMusicPlayer::MixFrames(float* buffer, uint32_t frame_count, uint32_t rate,
                                  uint32_t channels) {
  if (frame_count == 0 || buffer == nullptr || channels < 2)
    return;
  if (rate != 0)
    output_rate_.store(rate, std::memory_order_relaxed);
  // The early exits read the atomic words without the mutex; the volume read here serves the
  // whole call.
  const float volume = volume_.load(std::memory_order_relaxed);
  if (state_.load(std::memory_order_acquire) != kPlaying ||
      source_rate_.load(std::memory_order_relaxed) == 0 || !(volume > 0.0f)) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!track_ || state_.load(std::memory_order_relaxed) != kPlaying)
    return;
  AdvanceLocked(buffer, frame_count, channels, volume);
}

void CustomMusicPlayer::SkipFrames(uint32_t frame_count) {
  if (frame_count == 0 || state_.load(std::memory_order_acquire) != kPlaying)
    return;
  std::lock_guard lock(mutex_);
  if (!track_ || state_.load(std::memory_order_relaxed) != kPlaying)
    return;
  AdvanceLocked(nullptr, frame_count, 0, 0.0f);
}

void CustomMusicPlayer::AdvanceLocked(float* buffer, uint32_t frame_count, uint32_t channels,
                                      float volume) {
  for (uint32_t i = 0; i < frame_count;) {
    const uint64_t piece_frames = track_->frame_count();
    const uint64_t local = position_ - piece_start_;
    if (local >= piece_frames) {
      if (next_ready_) {
        // The worker's next piece takes the place of the one played out; the spent buffer goes
        // back to the worker, so nothing is allocated or freed here.
        track_->samples.swap(next_piece_);
        piece_start_ += piece_frames;
        next_ready_ = false;
        continue;
      }
      if (!track_->stream || stream_done_) {
        FinishLocked();
        return;
      }
      // The decode fell behind: no music for the rest of this buffer, the song waits.
      if (!underrun_logged_) {
        underrun_logged_ = true;
        QOV_LOG_WARN(kLogCore, "custom music: '{}' is decoded slower than it plays", title_);
      }
      return;
    }
    const uint32_t run =
        static_cast<uint32_t>(std::min<uint64_t>(piece_frames - local, frame_count - i));
    if (buffer != nullptr) {
      const float* samples = track_->samples.data() + 2 * local;
      for (uint32_t k = 0; k < run; ++k, buffer += channels) {
        buffer[0] = buffer[0] + volume * samples[2 * k];
        buffer[1] = buffer[1] + volume * samples[2 * k + 1];
      }
    }
    position_ += run;
    i += run;
  }
  // A song whose last frame was just played ends with the next call, as it always has; one that
  // has no more to come ends here only once asked for a frame past its end.
}

void CustomMusicPlayer::ResetPiecesLocked() {
  position_ = 0;
  piece_start_ = 0;
  next_ready_ = false;
  stream_done_ = false;
  underrun_logged_ = false;
}

bool CustomMusicPlayer::RefillLocked(std::unique_lock<std::mutex>& lock) {
  if (!track_ || !track_->stream || next_ready_ || stream_done_)
    return false;
  // The installed track and its stream stay alive through this reference while the lock is
  // released; a Stop or a newer song meanwhile makes the piece go unused.
  const std::shared_ptr<CustomMusicTrack> track = track_;
  std::vector<float> piece = std::move(spare_piece_);
  lock.unlock();
  uint64_t got = 0;
  try {
    piece.resize(2 * kTrackPieceFrames);
    got = track->stream->Read(piece.data(), kTrackPieceFrames);
    piece.resize(2 * got);
  } catch (const std::exception& e) {
    QOV_LOG_ERROR(kLogCore, "custom music: the rest of the song could not be decoded: {}",
                  e.what());
    got = 0;
  }
  lock.lock();
  if (track_ != track)
    return true;
  if (got == 0) {
    stream_done_ = true;
  } else {
    next_piece_.swap(piece);
    next_ready_ = true;
  }
  spare_piece_ = std::move(piece);
  return true;
}

void CustomMusicPlayer::FinishLocked() {
  state_.store(kFinished, std::memory_order_release);
  QOV_LOG_INFO(kLogCore, "custom music: '{}' finished", title_);
}

CustomMusicPlayer::PlaybackStatus CustomMusicPlayer::GetPlaybackStatus() const {
  std::lock_guard lock(mutex_);
  return {state_.load(std::memory_order_relaxed), request_pending_};
}

uint64_t CustomMusicPlayer::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

std::string CustomMusicPlayer::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

void CustomMusicPlayer::Shutdown() {
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    if (!worker_started_)
      return;
    shutting_down_ = true;
    worker = std::move(worker_thread_);
  }
  // A decode in progress is not interrupted: this waits for it.
  if (worker.joinable())
    worker.join();
  std::lock_guard lock(mutex_);
  worker_started_ = false;
  track_.reset();
  ResetPiecesLocked();
}

void CustomMusicPlayer::SetDecoderForTesting(Decoder decoder) {
  std::lock_guard lock(mutex_);
  decoder_ = std::move(decoder);
}

}  // namespace qov::audio
