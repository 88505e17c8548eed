// The SDL output driver on SDL's "dummy" device, which pulls at the real-time rate: opening and
// the channel choice, the device callback driven by hand while the device is paused (whole
// chunks, conversions, mute, the music mix, silence), the stall watchdog, the open retries and
// the silent fallback, and shutdown.

#include "audio/sdl/sdl_audio_driver.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "audio/audio_frame.h"
#include "audio/custom_music_player.h"
#include "common/log_capture.h"
#include "core/cvar.h"
#include "core/threading.h"
#include "kernel_harness.h"
#include "system/memory.h"

QOV_DECLARE_BOOL(audio_mute);

namespace qov::audio::sdl {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kSixChannelChunk = 6 * 256 * 4;
constexpr int kStereoChunk = 2 * 256 * 4;

class SDLAudioDriverTest : public test::KernelHarness {
 protected:
  void SetUp() override {
    KernelHarness::SetUp();
    if (HasFatalFailure())
      return;
    semaphore_ = thread::Semaphore::Create(0, 100000);
    frame_ = memory()->SystemHeapAlloc(kAudioFrameSize, 32, 1);
    ASSERT_NE(frame_, 0u);
  }
  void TearDown() override {
    if (driver_)
      driver_->Shutdown();
    driver_.reset();
    SDLAudioDriver::SetObtainedChannelsForTesting(0);
    cvars::audio_mute = false;
    CustomMusicPlayer::Get().Stop();
    CustomMusicPlayer::Get().SetDecoderForTesting({});
    KernelHarness::TearDown();
  }

  void Open() {
    driver_ = std::make_unique<SDLAudioDriver>(memory(), semaphore_.get());
    ASSERT_TRUE(driver_->Initialize());
  }
  // The guest frame with plane k sample i = base[k] + i / 1024.
  void FillFrame(const float (&bases)[6]) {
    for (uint32_t k = 0; k < 6; ++k) {
      for (uint32_t i = 0; i < 256; ++i) {
        const float v = bases[k] + static_cast<float>(i) / 1024.0f;
        StoreBE32(frame_ + (k * 256 + i) * 4, std::bit_cast<uint32_t>(v));
      }
    }
  }
  float FrameValue(uint32_t plane, uint32_t sample) const {
    return std::bit_cast<float>(LoadBE32(frame_ + (plane * 256 + sample) * 4));
  }
  // Counts of the semaphore taken so far (each a frame the driver finished with).
  int TakeReleases() {
    int n = 0;
    while (thread::Wait(semaphore_.get(), false, 0) == thread::WaitResult::kSuccess)
      ++n;
    releases_ += n;
    return releases_;
  }
  std::vector<uint8_t> Pull(int length) {
    std::vector<uint8_t> out(static_cast<size_t>(length) + 1, 0xEE);
    SDLAudioDriver::SDLCallback(driver_.get(), out.data(), length);
    EXPECT_EQ(out.back(), 0xEE) << "the callback wrote past its buffer";
    out.pop_back();
    return out;
  }
  static float FloatAt(const std::vector<uint8_t>& bytes, size_t index) {
    float v;
    std::memcpy(&v, bytes.data() + index * 4, 4);
    return v;
  }

  std::unique_ptr<thread::Semaphore> semaphore_;
  std::unique_ptr<SDLAudioDriver> driver_;
  uint32_t frame_ = 0;
  int releases_ = 0;
};

TEST_F(SDLAudioDriverTest, TheDummyDeviceConsumesSubmittedFramesAtItsOwnPace) {
  Open();
  EXPECT_EQ(driver_->channel_count(), 6u);
  EXPECT_EQ(SDLAudioDriver::CurrentAudioDriverName(), "dummy");
  const float bases[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  FillFrame(bases);
  for (int i = 0; i < 20; ++i)
    driver_->SubmitFrame(frame_);
  EXPECT_TRUE(Eventually([&] { return TakeReleases() == 20; }, 5000)) << releases_;
  EXPECT_EQ(driver_->queued_frame_count(), 0u);
  // The buffers circulate: never more than were outstanding at once.
  EXPECT_LE(driver_->buffer_count(), 20u);
  EXPECT_FALSE(driver_->stalled());
}

TEST_F(SDLAudioDriverTest, OnlyADeviceOfTwoChannelsGetsTheStereoStream) {
  struct Case {
    int reported;
    uint32_t channels;
  };
  for (const Case c : {Case{6, 6}, Case{1, 6}, Case{4, 6}, Case{8, 6}, Case{2, 2}}) {
    SDLAudioDriver::SetObtainedChannelsForTesting(c.reported);
    Open();
    EXPECT_EQ(driver_->channel_count(), c.channels) << c.reported;
    driver_->Shutdown();
    EXPECT_EQ(driver_->channel_count(), 0u);
    driver_.reset();
  }
}

TEST_F(SDLAudioDriverTest, EachPullTakesWholeChunksUntilTheStreamHoldsWhatWasAsked) {
  Open();
  driver_->SetDevicePausedForTesting(true);
  const float bases[6] = {1, 2, 3, 4, 5, 6};
  FillFrame(bases);
  driver_->SubmitFrame(frame_);
  driver_->SubmitFrame(frame_);
  driver_->SubmitFrame(frame_);

  // 100 bytes: one whole chunk is converted; the four whole sample frames of the request come
  // from it and the partial fifth is silence (the stream hands out whole sample frames only).
  std::vector<uint8_t> out = Pull(100);
  EXPECT_EQ(TakeReleases(), 1);
  EXPECT_EQ(driver_->queued_frame_count(), 2u);
  EXPECT_EQ(driver_->stream_available_bytes(), kSixChannelChunk - 96);
  for (size_t i = 0; i < 24; ++i)
    EXPECT_EQ(FloatAt(out, i), FrameValue(i % 6, i / 6)) << i;
  EXPECT_EQ(FloatAt(out, 24), 0.0f);
  // The rest of that chunk covers the next request.
  Pull(kSixChannelChunk - 96 - 120);
  EXPECT_EQ(TakeReleases(), 1);
  EXPECT_EQ(driver_->stream_available_bytes(), 120);
  // 0 bytes: nothing.
  Pull(0);
  EXPECT_EQ(TakeReleases(), 1);
  EXPECT_EQ(driver_->stream_available_bytes(), 120);
  // Two chunks' worth: the 120 bytes left and two more chunks, 120 bytes of them left over.
  out = Pull(2 * kSixChannelChunk);
  EXPECT_EQ(TakeReleases(), 3);
  EXPECT_EQ(driver_->queued_frame_count(), 0u);
  EXPECT_EQ(driver_->stream_available_bytes(), 120);
  // The first chunk's last 120 bytes, then the second frame in full.
  const size_t second = 120 / 4;
  for (size_t i = 0; i < 6 * 256; ++i)
    ASSERT_EQ(FloatAt(out, second + i), FrameValue(i % 6, i / 6)) << i;
}

TEST_F(SDLAudioDriverTest, PullsOfNothingKeepTheWatchdogAwayAndConsumeNothing) {
  Open();
  driver_->SetDevicePausedForTesting(true);
  driver_->SubmitFrame(frame_);
  for (int i = 0; i < 12; ++i) {
    Pull(0);
    std::this_thread::sleep_for(milliseconds(50));
  }
  if (test::kTimingChecks) {
    EXPECT_FALSE(driver_->stalled());
    EXPECT_EQ(TakeReleases(), 0);
  }
  EXPECT_EQ(driver_->stream_available_bytes(), 0);
}

TEST_F(SDLAudioDriverTest, StereoDeviceGetsTheDriversDownMix) {
  SDLAudioDriver::SetObtainedChannelsForTesting(2);
  Open();
  ASSERT_EQ(driver_->channel_count(), 2u);
  driver_->SetDevicePausedForTesting(true);
  const float bases[6] = {1, 1, 1, 5, 1, 1};
  FillFrame(bases);
  driver_->SubmitFrame(frame_);
  const std::vector<uint8_t> out = Pull(kStereoChunk);
  EXPECT_EQ(TakeReleases(), 1);
  std::vector<float> expected(512);
  std::vector<uint8_t> guest(Host(frame_), Host(frame_) + kAudioFrameSize);
  DownmixFrameToStereo(guest.data(), expected.data());
  for (size_t i = 0; i < 512; ++i)
    ASSERT_EQ(FloatAt(out, i), expected[i]) << i;
  // Plane 3 (5.0) never reaches the output: frame 0 is (1 + 1 + 0.5) x 0.4 on both sides.
  EXPECT_EQ(FloatAt(out, 0), 1.0f);
  EXPECT_EQ(FloatAt(out, 1), 1.0f);
}

TEST_F(SDLAudioDriverTest, MuteConsumesFramesAndLeavesOnlyTheMusic) {
  // A song of constant samples (0.25, -0.5).
  CustomMusicPlayer& player = CustomMusicPlayer::Get();
  player.SetDecoderForTesting([](const std::filesystem::path&, uint32_t, std::string&) {
    auto track = std::make_unique<CustomMusicTrack>();
    for (int j = 0; j < 48000; ++j) {
      track->samples.push_back(0.25f);
      track->samples.push_back(-0.5f);
    }
    track->source_rate = 48000;
    track->decoder = "scripted";
    return track;
  });
  Open();
  driver_->SetDevicePausedForTesting(true);
  ASSERT_TRUE(player.Play("song", "song"));
  ASSERT_TRUE(Eventually([&] { return player.state() == CustomMusicPlayer::kPlaying; }));

  const float bases[6] = {1, 2, 3, 4, 5, 6};
  FillFrame(bases);
  cvars::audio_mute = true;
  driver_->SubmitFrame(frame_);
  std::vector<uint8_t> out = Pull(kSixChannelChunk);
  EXPECT_EQ(TakeReleases(), 1);
  for (size_t i = 0; i < 6 * 256; ++i) {
    const float expected = i % 6 == 0 ? 0.25f : i % 6 == 1 ? -0.5f : 0.0f;
    ASSERT_EQ(FloatAt(out, i), expected) << i;
  }
  // Unmuted, the music adds to the guest's channels 0 and 1.
  cvars::audio_mute = false;
  driver_->SubmitFrame(frame_);
  out = Pull(kSixChannelChunk);
  EXPECT_EQ(TakeReleases(), 2);
  for (size_t i = 0; i < 6 * 256; ++i) {
    const float guest = FrameValue(i % 6, i / 6);
    const float expected = i % 6 == 0 ? guest + 0.25f : i % 6 == 1 ? guest + -0.5f : guest;
    ASSERT_EQ(FloatAt(out, i), expected) << i;
  }
  // Nothing queued: silence with the music, and no release.
  out = Pull(kSixChannelChunk);
  EXPECT_EQ(TakeReleases(), 2);
  EXPECT_EQ(FloatAt(out, 0), 0.25f);
  EXPECT_EQ(FloatAt(out, 1), -0.5f);
  EXPECT_EQ(FloatAt(out, 2), 0.0f);
  EXPECT_EQ(player.position(), 3u * 256u);
}

TEST_F(SDLAudioDriverTest, WatchdogConsumesAtTheFrameRateWhileTheDeviceIsSilent) {
  test::LogCapture capture;
  const auto opened = Clock::now();  // no later than the driver's first "last pull"
  Open();
  driver_->SetDevicePausedForTesting(true);
  for (int i = 0; i < 400; ++i)
    driver_->SubmitFrame(frame_);
  const char* warning =
      "[warning] [apu] Audio output stopped requesting samples for 250 ms; consuming guest "
      "frames silently";
  const char* recovery = "[info] [apu] Audio output is pulling again; watchdog stood down";
  if (test::kTimingChecks) {
    std::this_thread::sleep_for(milliseconds(150));
    const int released = TakeReleases();
    // Checked only when the sleep did not overrun past the 250 ms, as it can on a loaded machine.
    if (Clock::now() - opened < milliseconds(250))
      EXPECT_EQ(released, 0) << "the watchdog waits 250 ms";
  }
  ASSERT_TRUE(Eventually([&] { return capture.Has(warning); }, 5000));
  EXPECT_TRUE(driver_->stalled());
  const auto start = Clock::now();
  const int before = TakeReleases();
  std::this_thread::sleep_for(milliseconds(400));
  const int after = TakeReleases();
  const double elapsed_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  // An upper bound only: one frame per 5,333,333 ns step (a loaded machine consumes fewer). A
  // watchdog held up before the window catches up on its schedule inside it, by at most the
  // 50 ms after which it restarts the schedule instead.
  constexpr double kCatchUpNs = 50'000'000;
  EXPECT_LE(after - before,
            static_cast<int>((elapsed_ns + kCatchUpNs) / kAudioFrameNanoseconds) + 2);
  EXPECT_GT(after, before);

  driver_->SetDevicePausedForTesting(false);
  ASSERT_TRUE(Eventually([&] { return capture.Has(recovery); }, 5000));
  EXPECT_FALSE(driver_->stalled());
  EXPECT_EQ(capture.Count(warning), 1u);
  EXPECT_EQ(capture.Count(recovery), 1u);
  // A second stall warns again.
  driver_->SetDevicePausedForTesting(true);
  ASSERT_TRUE(Eventually([&] { return capture.Count(warning) == 2; }, 5000));
  EXPECT_EQ(capture.Count(recovery), 1u);
}

TEST_F(SDLAudioDriverTest, NoOpenableOutputFallsBackToTheSilentDummyDriverAfterFourTries) {
  test::LogCapture capture;
  SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "no-such-audio-driver", SDL_HINT_OVERRIDE);
  // Each retry's time, as seen by a watcher of the log.
  std::atomic<bool> watching{true};
  std::vector<Clock::time_point> retries;
  std::thread watcher([&] {
    size_t seen = 0;
    while (watching.load()) {
      const size_t now = capture.Count("Audio output not available (attempt ");
      while (seen < now) {
        retries.push_back(Clock::now());
        ++seen;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  const auto start = Clock::now();
  Open();
  const auto took = Clock::now() - start;
  watching.store(false);
  watcher.join();

  EXPECT_GE(took, milliseconds(4 * 500));
  ASSERT_EQ(retries.size(), 4u);
  // Seen by a polling watcher, so each gap is only about the 500 ms the driver waits.
  for (size_t i = 1; test::kTimingChecks && i < retries.size(); ++i)
    EXPECT_GE(retries[i] - retries[i - 1], milliseconds(400)) << i;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    EXPECT_TRUE(capture.Has("[warning] [apu] Audio output not available (attempt " +
                            std::to_string(attempt) + " of 4); retrying"));
  }
  EXPECT_EQ(capture.Count("[error] [apu] SDL_InitSubSystem(SDL_INIT_AUDIO) failed: "), 4u);
  EXPECT_TRUE(
      capture.Has("[warning] [apu] No audio output could be opened; continuing without "
                  "sound (silent real-time output)"));
  EXPECT_EQ(SDLAudioDriver::CurrentAudioDriverName(), "dummy");
  EXPECT_EQ(driver_->channel_count(), 6u);
  // The silent output pulls as a device does.
  driver_->SubmitFrame(frame_);
  driver_->SubmitFrame(frame_);
  EXPECT_TRUE(Eventually([&] { return TakeReleases() == 2; }, 5000));
}

TEST_F(SDLAudioDriverTest, ShutdownFreesQueuedFramesWithoutReleasingThem) {
  Open();
  driver_->SetDevicePausedForTesting(true);
  for (int i = 0; i < 5; ++i)
    driver_->SubmitFrame(frame_);
  EXPECT_EQ(driver_->buffer_count(), 5u);
  driver_->Shutdown();
  EXPECT_EQ(driver_->queued_frame_count(), 0u);
  EXPECT_EQ(driver_->buffer_count(), 0u);
  if (test::kTimingChecks) {
    EXPECT_EQ(TakeReleases(), 0);
  }
  driver_->Shutdown();  // again: nothing
}

TEST_F(SDLAudioDriverTest, ACallbackWithoutADriverReportsItAndPlaysSilence) {
  test::LogCapture capture;
  std::vector<uint8_t> out(64, 0xAB);
  SDLAudioDriver::SDLCallback(nullptr, out.data(), static_cast<int>(out.size()));
  EXPECT_EQ(out, std::vector<uint8_t>(64, 0));
  // A driver whose output is not open has no stream either.
  SDLAudioDriver closed(memory(), semaphore_.get());
  SDLAudioDriver::SDLCallback(&closed, out.data(), static_cast<int>(out.size()));
  EXPECT_EQ(capture.Count("[error] [apu] SDLAudioDriver::SDLCallback called with nullptr."), 2u);
}

}  // namespace
}  // namespace qov::audio::sdl
