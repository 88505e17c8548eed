#include "audio/sdl/sdl_audio_driver.h"

#include <SDL2/SDL.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/audio_frame.h"
#include "audio/custom_music_player.h"
#include "audio/frame_probe.h"
#include "audio/log_limiter.h"
#include "core/cvar.h"
#include "core/logging.h"
#include "core/threading.h"
#include "system/memory.h"

QOV_DECLARE_BOOL(audio_mute);

namespace qov::audio::sdl {

namespace {

constexpr auto kPullingPollInterval = std::chrono::milliseconds(20);
// The watchdog restarts its schedule instead of catching up when it falls this far behind.
constexpr int64_t kScheduleRestartNs = 50'000'000;

LogLimiter g_silence_log{10, 10000};
LogLimiter g_submission_log{10, 10000};
std::atomic<int> g_forced_obtained_channels{0};

// The probe of SubmitFrame, shared by every driver (several guest threads may submit).
std::atomic<uint64_t> g_probe_calls{0};
std::atomic<uint64_t> g_probe_zero_frames{0};
ProbeWindow g_probe_window;

}  // namespace

// The frames submitted and not yet consumed, oldest first: a ring of pointers that only ever
// grows (so that the device callback never allocates or frees).
class SDLAudioDriver::FrameQueue {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  void push(uint8_t* frame) {
    if (count_ == slots_.size()) {
      std::vector<uint8_t*> grown(std::max<size_t>(16, slots_.size() * 2));
      for (size_t i = 0; i < count_; ++i)
        grown[i] = slots_[(head_ + i) % slots_.size()];
      slots_ = std::move(grown);
      head_ = 0;
    }
    slots_[(head_ + count_) % slots_.size()] = frame;
    ++count_;
  }
  uint8_t* pop() {
    uint8_t* frame = slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return frame;
  }

 private:
  std::vector<uint8_t*> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

SDLAudioDriver::SDLAudioDriver(memory::Memory* memory, thread::Semaphore* semaphore)
    : AudioDriver(memory), semaphore_(semaphore), frame_queue_(std::make_unique<FrameQueue>()) {}

SDLAudioDriver::~SDLAudioDriver() {
  Shutdown();
}

std::string SDLAudioDriver::CurrentAudioDriverName() {
  const char* name = SDL_GetCurrentAudioDriver();
  return name != nullptr ? name : "";
}

void SDLAudioDriver::SetObtainedChannelsForTesting(int channels) {
  g_forced_obtained_channels.store(channels, std::memory_order_relaxed);
}

bool SDLAudioDriver::Initialize() {
  // Process-wide; every driver sets them again.
  SDL_SetHintWithPriority(SDL_HINT_TIMER_RESOLUTION, "0", SDL_HINT_OVERRIDE);
  SDL_SetHint(SDL_HINT_AUDIO_CATEGORY, "playback");
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "qovkit");

  bool opened = false;
  for (uint32_t attempt = 1; attempt <= kOpenAttempts && !opened; ++attempt) {
    opened = OpenOutput();
    if (!opened) {
      CloseOutput();
      QOV_LOG_WARN(kLogApu, "Audio output not available (attempt {} of {}); retrying", attempt,
                   kOpenAttempts);
      SDL_Delay(kOpenRetryDelayMs);
    }
  }
  if (!opened) {
    CloseOutput();
    QOV_LOG_WARN(kLogApu,
                 "No audio output could be opened; continuing without sound (silent real-time "
                 "output)");
    // SDL2's disk driver takes its output file only from the environment, which cannot be set
    // safely while other threads run; the dummy driver pulls at the same real-time rate and
    // writes nothing. The choice stays for the rest of the process.
    SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "dummy", SDL_HINT_OVERRIDE);
    if (!OpenOutput()) {
      CloseOutput();
      return false;
    }
  }

  last_callback_time_.store(SteadyNowNanoseconds());
  watchdog_running_.store(true);
  watchdog_thread_ =
      thread::Thread::Create({.name = "Audio Watchdog"}, [this] { StallWatchdog(); });
  if (!watchdog_thread_) {
    // The output plays on; only a silent device would go unnoticed.
    QOV_LOG_ERROR(kLogApu, "SDLAudioDriver: the stall watchdog could not start");
    watchdog_running_.store(false);
  }
  return true;
}

bool SDLAudioDriver::OpenOutput() {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    QOV_LOG_ERROR(kLogApu, "SDL_InitSubSystem(SDL_INIT_AUDIO) failed: {}", SDL_GetError());
    return false;
  }
  audio_started_ = true;

  SDL_AudioSpec desired = {};
  desired.freq = kAudioOutputRate;
  desired.format = AUDIO_F32SYS;
  desired.channels = kAudioFrameChannels;
  desired.samples = kDeviceBufferFrames;
  desired.callback = &SDLAudioDriver::SDLCallback;
  desired.userdata = this;
  SDL_AudioSpec obtained = {};
  // Only the channel count may differ from what is asked; SDL converts format and rate.
  device_ = SDL_OpenAudioDevice(nullptr, 0, &desired, &obtained, SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
  if (device_ == 0) {
    QOV_LOG_ERROR(kLogApu, "SDL_OpenAudioDevice() failed: {}", SDL_GetError());
    return false;
  }
  uint32_t channels = kAudioFrameChannels;
  int device_channels = obtained.channels;
  if (const int forced = g_forced_obtained_channels.load(std::memory_order_relaxed); forced > 0)
    device_channels = forced;
  // A stereo device gets the driver's own down-mix; any other count keeps six channels, which the
  // stream converts.
  if (device_channels == 2) {
    SDL_CloseAudioDevice(device_);
    device_ = 0;
    channels = 2;
    desired.channels = 2;
    obtained = {};
    device_ = SDL_OpenAudioDevice(nullptr, 0, &desired, &obtained, SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (device_ == 0) {
      QOV_LOG_ERROR(kLogApu, "SDL_OpenAudioDevice() stereo fallback failed: {}", SDL_GetError());
      return false;
    }
  }
  stream_ = SDL_NewAudioStream(AUDIO_F32SYS, static_cast<Uint8>(channels), kAudioOutputRate,
                               obtained.format, obtained.channels, obtained.freq);
  if (stream_ == nullptr) {
    QOV_LOG_ERROR(kLogApu, "SDL_NewAudioStream() failed: {}", SDL_GetError());
    return false;
  }
  device_silence_ = obtained.silence;
  device_frame_bytes_ = SDL_AUDIO_BITSIZE(obtained.format) / 8 * obtained.channels;
  channel_count_.store(channels, std::memory_order_relaxed);
  // Devices open paused: the callback runs from here on.
  SDL_PauseAudioDevice(device_, 0);
  return true;
}

void SDLAudioDriver::CloseOutput() {
  // Closing the device joins SDL's audio thread, which a device that stopped taking samples holds
  // inside its write for good: the close runs on a helper thread and is waited for with a bound.
  // An abandoned device keeps its thread, the stream and this driver (its callback's user data),
  // and the audio subsystem stays initialised, since quitting it would close the device again.
  if (device_abandoned_)
    return;
  if (device_ != 0) {
    const uint32_t device = device_;
    device_ = 0;
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    bool in_time = false;
    try {
      std::thread closer([device, closed, done] {
        SDL_CloseAudioDevice(device);
        std::lock_guard lock(done->first);
        closed->store(true);
        done->second.notify_all();
      });
      {
        std::unique_lock lock(done->first);
        in_time = done->second.wait_for(lock, std::chrono::milliseconds(kCloseWaitMs),
                                        [&] { return closed->load(); });
      }
      if (in_time)
        closer.join();
      else
        closer.detach();
    } catch (const std::system_error&) {
      // No helper thread: close in place, as before.
      SDL_CloseAudioDevice(device);
      in_time = true;
    }
    if (!in_time) {
      QOV_LOG_WARN(kLogApu,
                   "Audio device {} ({}) did not close within {} ms: it stalled; abandoned", device,
                   CurrentAudioDriverName(), kCloseWaitMs);
      device_abandoned_ = true;
      channel_count_.store(0, std::memory_order_relaxed);
      return;
    }
  }
  if (stream_ != nullptr) {
    SDL_FreeAudioStream(stream_);
    stream_ = nullptr;
  }
  channel_count_.store(0, std::memory_order_relaxed);
  if (audio_started_) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    audio_started_ = false;
  }
}

void SDLAudioDriver::Shutdown() {
  if (watchdog_running_.exchange(false) && watchdog_thread_) {
    thread::DeferTermination defer;
    thread::Wait(watchdog_thread_.get(), false);
  }
  watchdog_thread_.reset();
  CloseOutput();
  if (device_abandoned_)
    return;
  std::lock_guard lock(queue_mutex_);
  while (!frame_queue_->empty())
    delete[] frame_queue_->pop();
  for (uint8_t* buffer : spare_buffers_)
    delete[] buffer;
  spare_buffers_.clear();
  buffer_count_ = 0;
}

void SDLAudioDriver::SetDevicePausedForTesting(bool paused) {
  if (device_ != 0)
    SDL_PauseAudioDevice(device_, paused ? 1 : 0);
}

size_t SDLAudioDriver::queued_frame_count() const {
  std::lock_guard lock(queue_mutex_);
  return frame_queue_->size();
}

size_t SDLAudioDriver::buffer_count() const {
  std::lock_guard lock(queue_mutex_);
  return buffer_count_;
}

int SDLAudioDriver::stream_available_bytes() const {
  return stream_ != nullptr ? SDL_AudioStreamAvailable(stream_) : 0;
}

void SDLAudioDriver::SubmitFrame(uint32_t frame_ptr) {
  const uint8_t* frame = memory()->GuestToHost(frame_ptr);
  if (AudioFrameProbeEnabled())
    CountDriverSubmitFrame(frame);
  uint8_t* buffer = nullptr;
  {
    std::lock_guard lock(queue_mutex_);
    if (!spare_buffers_.empty()) {
      buffer = spare_buffers_.back();
      spare_buffers_.pop_back();
    }
  }
  if (buffer == nullptr) {
    buffer = new (std::nothrow) uint8_t[kAudioFrameSize];
    if (buffer == nullptr) {
      QOV_LOG_ERROR(kLogApu, "SDLAudioDriver::SubmitFrame: no memory for a frame; dropped");
      semaphore_->Release(1, nullptr);
      return;
    }
    std::lock_guard lock(queue_mutex_);
    ++buffer_count_;
  }
  // Outside the lock: the device callback waits only for the two queue operations.
  std::memcpy(buffer, frame, kAudioFrameSize);
  size_t queued = 0;
  {
    std::lock_guard lock(queue_mutex_);
    queued = frame_queue_->size() + 1;
    frame_queue_->push(buffer);
  }
  if (const uint64_t n = g_submission_log.Next()) {
    QOV_LOG_DEBUG(kLogApu, "SDLAudioDriver::SubmitFrame: frame_ptr={:08X} queued_count={}{}",
                  frame_ptr, queued, g_submission_log.Suffix(n));
  }
}

void SDLAudioDriver::CountDriverSubmitFrame(const uint8_t* frame) {
  g_probe_calls.fetch_add(1, std::memory_order_relaxed);
  if (IsSilentFrame(frame))
    g_probe_zero_frames.fetch_add(1, std::memory_order_relaxed);
  if (std::optional<int64_t> elapsed = g_probe_window.Close(SteadyNowNanoseconds())) {
    const uint64_t calls = g_probe_calls.exchange(0, std::memory_order_relaxed);
    const uint64_t zero = g_probe_zero_frames.exchange(0, std::memory_order_relaxed);
    const double seconds = static_cast<double>(*elapsed) / 1e9;
    QOV_LOG_INFO(kLogApu,
                 "[audio-frame-probe] SDLAudioDriver::SubmitFrame calls={} rate={:.1f}/s "
                 "zero={} nonzero={} interval={:.0f}ms",
                 calls, static_cast<double>(calls) / seconds, zero, calls - zero, seconds * 1000.0);
  }
}

bool SDLAudioDriver::DiscardOldestFrame() {
  bool taken = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (!frame_queue_->empty()) {
      spare_buffers_.push_back(frame_queue_->pop());
      taken = true;
    }
  }
  if (taken)
    semaphore_->Release(1, nullptr);
  return taken;
}

void SDLAudioDriver::SDLCallback(void* userdata, uint8_t* out, int length) {
  auto* driver = static_cast<SDLAudioDriver*>(userdata);
  if (driver == nullptr || driver->stream_ == nullptr) {
    QOV_LOG_ERROR(kLogApu, "SDLAudioDriver::SDLCallback called with nullptr.");
    if (out != nullptr && length > 0)
      std::memset(out, 0, static_cast<size_t>(length));
    return;
  }
  driver->Pull(out, length);
}

void SDLAudioDriver::Pull(uint8_t* out, int length) {
  // First of all: the watchdog reads it to tell a pulling device from a silent one.
  last_callback_time_.exchange(SteadyNowNanoseconds());
  const uint32_t channels = std::max<uint32_t>(channel_count(), 1);
  const uint32_t chunk_bytes = channels * kAudioFrameSamples * 4;
  alignas(16) float chunk[kAudioFrameChannels * kAudioFrameSamples];
  // Whole chunks until the stream holds what the device asked for. Each chunk adds at least 256
  // frames of one channel to the stream, which bounds the passes.
  const int max_passes = length / static_cast<int>(kAudioFrameSamples * 4) + 2;
  for (int pass = 0; length > 0 && pass < max_passes; ++pass) {
    if (SDL_AudioStreamAvailable(stream_) >= length)
      break;
    std::lock_guard lock(queue_mutex_);
    if (!PutChunkLocked(chunk, chunk_bytes))
      break;
  }
  if (length <= 0)
    return;
  // The stream hands out whole sample frames only; a partial one at the end of the request is
  // silence.
  const int whole = length - length % std::max(device_frame_bytes_, 1);
  int got = whole > 0 ? SDL_AudioStreamGet(stream_, out, whole) : 0;
  if (got < 0)
    got = 0;
  if (got < length)
    std::memset(out + got, device_silence_, static_cast<size_t>(length - got));
}

bool SDLAudioDriver::PutChunkLocked(float* chunk, uint32_t chunk_bytes) {
  const uint32_t channels = chunk_bytes / (kAudioFrameSamples * 4);
  const bool probe = AudioFrameProbeEnabled();
  if (!frame_queue_->empty()) {
    uint8_t* frame = frame_queue_->pop();
    if (cvars::audio_mute) {
      std::memset(chunk, 0, chunk_bytes);
    } else if (channels == kAudioFrameChannels) {
      ConvertFrameToSixChannels(frame, chunk);
    } else {
      DownmixFrameToStereo(frame, chunk);
    }
    bool guest_nonzero = false;
    if (probe) {
      for (uint32_t i = 0; i < channels * kAudioFrameSamples && !guest_nonzero; ++i)
        guest_nonzero = !(chunk[i] == 0.0f);
    }
    CustomMusicPlayer::Get().MixFrames(chunk, kAudioFrameSamples, kAudioOutputRate, channels);
    spare_buffers_.push_back(frame);
    if (SDL_AudioStreamPut(stream_, chunk, static_cast<int>(chunk_bytes)) != 0) {
      QOV_LOG_ERROR(kLogApu, "SDL_AudioStreamPut() failed: {}", SDL_GetError());
      return false;
    }
    semaphore_->Release(1, nullptr);
    if (probe)
      ProbeChunk(chunk, channels * kAudioFrameSamples, true, guest_nonzero);
    return true;
  }
  if (const uint64_t n = g_silence_log.Next())
    QOV_LOG_DEBUG(kLogApu, "SDLCallback: no frames queued (silence){}", g_silence_log.Suffix(n));
  std::memset(chunk, 0, chunk_bytes);
  CustomMusicPlayer::Get().MixFrames(chunk, kAudioFrameSamples, kAudioOutputRate, channels);
  if (SDL_AudioStreamPut(stream_, chunk, static_cast<int>(chunk_bytes)) != 0) {
    QOV_LOG_ERROR(kLogApu, "SDL_AudioStreamPut() failed while filling silence: {}", SDL_GetError());
    return false;
  }
  if (probe)
    ProbeChunk(chunk, channels * kAudioFrameSamples, false, false);
  return true;
}

void SDLAudioDriver::ProbeChunk(const float* chunk, uint32_t samples, bool queued,
                                bool guest_nonzero) {
  CallbackProbe& p = probe_;
  const int64_t now = SteadyNowNanoseconds();
  if (p.window_start == 0)
    p.window_start = now;
  ++p.chunks;
  p.queued += queued ? 1 : 0;
  p.empty += queued ? 0 : 1;
  p.guest_nonzero += guest_nonzero ? 1 : 0;
  bool nonzero = false;
  for (uint32_t i = 0; i < samples; ++i) {
    const float v = chunk[i];
    p.sum_of_squares += static_cast<double>(v) * static_cast<double>(v);
    p.peak = std::max(p.peak, std::fabs(v));
    nonzero = nonzero || !(v == 0.0f);
  }
  p.output_samples += samples;
  p.output_nonzero += nonzero ? 1 : 0;
  const int64_t elapsed = now - p.window_start;
  if (elapsed < 1'000'000'000)
    return;
  const double seconds = static_cast<double>(elapsed) / 1e9;
  const double rms = p.output_samples != 0
                         ? std::sqrt(p.sum_of_squares / static_cast<double>(p.output_samples))
                         : 0.0;
  QOV_LOG_INFO(kLogApu,
               "[audio-frame-probe] SDLCallback chunks={} rate={:.1f}/s queued={} empty={} "
               "guest_nonzero={} output_nonzero={} output_rms={:.6f} peak={:.6f} interval={:.0f}ms",
               p.chunks, static_cast<double>(p.chunks) / seconds, p.queued, p.empty,
               p.guest_nonzero, p.output_nonzero, rms, p.peak, seconds * 1000.0);
  p = CallbackProbe{};
  p.window_start = now;
}

void SDLAudioDriver::StallWatchdog() {
  // Paces in 5.3 ms steps: without this the host's timer slack adds about 50 us to every sleep.
  prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
  using Clock = std::chrono::steady_clock;
  int64_t schedule = SteadyNowNanoseconds();
  while (watchdog_running_.load(std::memory_order_acquire)) {
    const int64_t now = SteadyNowNanoseconds();
    if (now - last_callback_time_.load(std::memory_order_relaxed) <= kStallThresholdNs) {
      if (stalled_.exchange(false))
        QOV_LOG_INFO(kLogApu, "Audio output is pulling again; watchdog stood down");
      schedule = now;
      std::this_thread::sleep_for(kPullingPollInterval);
      continue;
    }
    if (!stalled_.exchange(true)) {
      QOV_LOG_WARN(kLogApu,
                   "Audio output stopped requesting samples for {} ms; consuming guest frames "
                   "silently",
                   kStallThresholdNs / 1'000'000);
    }
    DiscardOldestFrame();
    // The device would have mixed the music into this frame's chunk: it moves on as if heard,
    // so that a song still ends on time.
    CustomMusicPlayer::Get().SkipFrames(kAudioFrameSamples);
    // One frame per step of the schedule; after falling more than 50 ms behind it restarts from
    // now instead of catching up.
    schedule += kAudioFrameNanoseconds;
    std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(schedule)));
    if (SteadyNowNanoseconds() - schedule > kScheduleRestartNs)
      schedule = SteadyNowNanoseconds();
  }
}

}  // namespace qov::audio::sdl
