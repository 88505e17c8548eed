// The custom music player with a scripted decoder (tracks made on the spot, decodes held at a
// gate) and once with real files: requests and generations, the pending-request query, the
// states, mixing (end of song, volume, channel counts, two drivers at once) and every log line.

#include "audio/custom_music_player.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "music_fixture.h"

namespace qov::audio {
namespace {

using std::chrono::milliseconds;

// Polls `done` on the calling thread with a 1 ms sleep between tries, so `timeout_ms` counts
// sleeps, and a loaded machine may wait longer in real time.
template <typename F>
bool Eventually(F done, int timeout_ms = 10000) {
  for (int i = 0; i < timeout_ms; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  // One last look, so that a condition met during the final sleep still counts.
  return done();
}

// Tracks by file name: a ramp of `frames` frames (left = j, right = -j). A name starting with
// "hold" decodes only once released; one starting with "fail" fails, "throw" throws.
class ScriptedDecoder {
 public:
  // Records the name before the gate and again after it. The lock is held to the end apart from
  // the wait, so WaitFinished can return only once Decode is leaving. The player may not have
  // acted on the result by then, which is why tests follow up with WaitState, Eventually or a
  // short sleep.
  std::unique_ptr<CustomMusicTrack> Decode(const std::filesystem::path& path, uint32_t rate,
                                           std::string& error) {
    const std::string name = path.filename().string();
    std::unique_lock lock(mutex_);
    decoding_.push_back(name);
    rates_.push_back(rate);
    cond_.notify_all();
    // `rfind` from position 0 can match only at index 0, which makes it a prefix test. The wait
    // frees the mutex, so Release and the getters still work while a decode is held.
    if (name.rfind("hold", 0) == 0)
      cond_.wait(lock, [&] { return released_.count(name) != 0; });
    // Recorded before the failing and throwing branches, so WaitFinished works for those names
    // too.
    finished_.push_back(name);
    cond_.notify_all();
    if (name.rfind("fail", 0) == 0) {
      error = "scripted failure";
      return nullptr;
    }
    if (name.rfind("throw", 0) == 0)
      throw std::runtime_error("scripted exception");
    auto track = std::make_unique<CustomMusicTrack>();
    // 1000 frames unless SetFrames gave another length. At 48000 Hz the duration below is 1000 *
    // 1000 / 48000 = 20 ms after truncation, the figure the log test expects.
    const uint64_t frames = frames_.count(name) ? frames_[name] : 1000;
    for (uint64_t j = 0; j < frames; ++j) {
      // Each sample tells its own frame number. A float holds whole numbers exactly up to 2^24,
      // far above the longest scripted song here (102,400 frames), so tests may compare with ==.
      track->samples.push_back(static_cast<float>(j));
      track->samples.push_back(-static_cast<float>(j));
    }
    track->source_rate = 44100;
    track->source_channels = 2;
    track->duration = frames * 1000 / rate;
    track->decoder = "scripted";
    return track;
  }
  // Takes effect only for decodes that read it later, so call it before Play.
  void SetFrames(const std::string& name, uint64_t frames) {
    std::lock_guard lock(mutex_);
    frames_[name] = frames;
  }
  // A release is remembered by name: given before the decode arrives, it opens the gate in
  // advance, and that name is never held again in the same test.
  void Release(const std::string& name) {
    std::lock_guard lock(mutex_);
    released_[name] = true;
    cond_.notify_all();
  }
  // Looks at the whole history of the test, so a name used twice would match its first decode.
  // After 10 seconds it returns false instead of hanging the run.
  bool WaitDecoding(const std::string& name) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return std::count(decoding_.begin(), decoding_.end(), name) > 0; });
  }
  bool WaitFinished(const std::string& name) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return std::count(finished_.begin(), finished_.end(), name) > 0; });
  }
  std::vector<std::string> decoded() {
    std::lock_guard lock(mutex_);
    return decoding_;
  }
  std::vector<uint32_t> rates() {
    std::lock_guard lock(mutex_);
    return rates_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::string> decoding_;
  std::vector<std::string> finished_;
  std::vector<uint32_t> rates_;
  std::map<std::string, bool> released_;
  std::map<std::string, uint64_t> frames_;
};

// The player is one object for the whole process, so volume, output rate, decoder and song would
// leak from test to test. SetUp puts all four into a known state, and TearDown detaches the player
// from the fixture before the fixture is destroyed.
class CustomMusicPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    player().Stop();
    player().set_volume(1.0f);
    // The output rate of earlier tests' mixes.
    std::vector<float> none(2);
    // The player keeps the rate of the latest mix and hands it to the next decode, so mixing one
    // frame is how the tests set 48 kHz. Nothing plays after the Stop above, so no song moves.
    player().MixFrames(none.data(), 1, 48000, 2);
    player().SetDecoderForTesting(
        [this](const std::filesystem::path& path, uint32_t rate, std::string& error) {
          return decoder_.Decode(path, rate, error);
        });
    // Drops what the resets above logged, such as the stop line of a song left over.
    capture_.Clear();
  }
  void TearDown() override {
    // Nothing may wait at a gate any more; then back to the real decoder.
    for (const std::string& name : decoder_.decoded())
      decoder_.Release(name);
    // The installed lambda holds `this` and uses `decoder_`, so the wait for a running decode has
    // to come before the swap, and both before the fixture's members go away.
    player().Stop();
    Eventually([] { return player().state() != CustomMusicPlayer::kDecoding; });
    player().SetDecoderForTesting({});
  }
  static CustomMusicPlayer& player() { return CustomMusicPlayer::Get(); }
  // Returns at once if the state already holds, so an earlier song in the same state would satisfy
  // it. Tests that reuse the player stop it first or check the title as well.
  bool WaitState(int32_t state) {
    return Eventually([&] { return player().state() == state; });
  }
  // Plays `name` and waits until it is installed.
  void PlayInstalled(const std::string& name) {
    ASSERT_TRUE(player().Play(name, name));
    ASSERT_TRUE(WaitState(CustomMusicPlayer::kPlaying));
    ASSERT_EQ(player().title(), name);
  }

  ScriptedDecoder decoder_;
  test::LogCapture capture_{spdlog::level::debug};
};

// The gate keeps A decoding while B is requested, which fixes the order. A's decode still runs to
// its end, but its track is dropped: B is the one installed and no play line for A appears.
TEST_F(CustomMusicPlayerTest, ANewerRequestWinsOverADecodeInProgress) {
  ASSERT_TRUE(player().Play("hold-A", "A"));
  ASSERT_TRUE(decoder_.WaitDecoding("hold-A"));
  EXPECT_EQ(player().state(), CustomMusicPlayer::kDecoding);
  ASSERT_TRUE(player().Play("B", "B"));
  decoder_.Release("hold-A");
  ASSERT_TRUE(WaitState(CustomMusicPlayer::kPlaying));
  EXPECT_EQ(player().title(), "B");
  // A finished decoding first and B was taken up after it; neither was skipped or decoded twice.
  EXPECT_EQ(decoder_.decoded(), (std::vector<std::string>{"hold-A", "B"}));
  EXPECT_EQ(capture_.Count("custom music: play 'B' path=B decoder=scripted source_rate=44100Hz "
                           "duration=20ms"),
            1u)
      << ::testing::PrintToString(capture_.Lines());
  EXPECT_FALSE(capture_.Has("custom music: play 'A'"));
}

TEST_F(CustomMusicPlayerTest, StopDuringADecodeDiscardsItsResult) {
  PlayInstalled("first");
  ASSERT_TRUE(player().Play("hold-second", "second"));
  ASSERT_TRUE(decoder_.WaitDecoding("hold-second"));
  // Pause does nothing while decoding; the stop line names the last song installed.
  player().Pause();
  EXPECT_EQ(player().state(), CustomMusicPlayer::kDecoding);
  // The second song was never installed, so the stop line carries the title of the first.
  player().Stop();
  EXPECT_TRUE(capture_.Has("[info] [core] custom music: stop 'first'"));
  EXPECT_EQ(player().state(), CustomMusicPlayer::kIdle);
  decoder_.Release("hold-second");
  ASSERT_TRUE(decoder_.WaitFinished("hold-second"));
  // That nothing happens can't be polled for. The sleep gives the worker time to install the stale
  // track, if it were going to, before the state is read again.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(player().state(), CustomMusicPlayer::kIdle);
  EXPECT_FALSE(capture_.Has("play 'second'"));
  // Idle without a track: Stop says nothing.
  capture_.Clear();
  player().Stop();
  EXPECT_FALSE(capture_.Has("custom music: stop"));
}

// A pause that comes while the requested song decodes is kept: the song starts paused (and
// mixes nothing) unless a Continue came after it.
TEST_F(CustomMusicPlayerTest, APauseWhileTheSongDecodesHoldsItAtItsStartUntilContinued) {
  for (const bool continued : {false, true}) {
    SCOPED_TRACE(continued ? "continued before the end of the decode" : "paused");
    // In the second round the player is still playing the first round's song. Without this Stop,
    // WaitState(kPlaying) could pass on the old song.
    player().Stop();
    const std::string name = continued ? "hold-continued" : "hold-paused";
    ASSERT_TRUE(player().Play(name, name));
    player().Pause();  // before the worker took the request up
    ASSERT_TRUE(decoder_.WaitDecoding(name));
    player().Pause();  // while it decodes
    // The latest of the calls decides: Pause, Pause, Continue starts the song playing, while
    // Pause, Pause leaves it paused at frame 0.
    if (continued)
      player().Continue();
    decoder_.Release(name);
    ASSERT_TRUE(decoder_.WaitFinished(name));
    const int32_t expected = continued ? CustomMusicPlayer::kPlaying : CustomMusicPlayer::kPaused;
    ASSERT_TRUE(WaitState(expected));
    std::vector<float> chunk(2 * 16, 0.0f);
    // A rate of 0 keeps the output rate already set. The 16 frames move the position only if the
    // song is playing.
    player().MixFrames(chunk.data(), 16, 0, 2);
    EXPECT_EQ(player().position(), continued ? 16u : 0u);
    if (!continued) {
      player().Continue();
      EXPECT_EQ(player().state(), CustomMusicPlayer::kPlaying);
    }
  }
}

// The output's stand-in while its device takes nothing: the song moves on and ends on time.
TEST_F(CustomMusicPlayerTest, SkippedFramesAdvanceTheSongAndEndIt) {
  // The song is exactly 1000 frames long: 600 + 400 brings the position to its end with the state
  // still kPlaying, and only a request for one frame more finishes it.
  decoder_.SetFrames("skipped", 1000);
  PlayInstalled("skipped");
  player().SkipFrames(600);
  EXPECT_EQ(player().position(), 600u);
  player().SkipFrames(400);
  EXPECT_EQ(player().state(), CustomMusicPlayer::kPlaying) << "at its end, not past it";
  player().SkipFrames(1);
  EXPECT_EQ(player().state(), CustomMusicPlayer::kFinished);
  EXPECT_EQ(capture_.Count("custom music: 'skipped' finished"), 1u);
  // Skipping on a finished song must not log the end a second time.
  player().SkipFrames(256);
  EXPECT_EQ(capture_.Count("finished"), 1u);
}

// Watches the status from another thread all the way from the request to the playing song. The
// pending flag and the state come in one snapshot, since two separate reads could fall on either
// side of the worker taking the request and look like an ended song.
TEST_F(CustomMusicPlayerTest, StateAndPendingRequestReadTogetherNeverShowAnEndedSong) {
  std::atomic<bool> played{false};
  std::atomic<bool> saw_ended{false};
  std::atomic<bool> saw_decoding{false};
  std::atomic<bool> done{false};
  std::vector<int32_t> states;
  std::thread watcher([&] {
    for (;;) {
      // Read before the status: once the test is done, this last status is the final one.
      const bool finishing = done.load();
      // Holds the watcher back until Play has returned; the player's idle state before the request
      // would otherwise be taken for an ended song. `finishing` lets it out if Play failed and
      // `played` was never set.
      if (!played.load() && !finishing)
        continue;
      const CustomMusicPlayer::PlaybackStatus status = player().GetPlaybackStatus();
      if (status.ended())
        saw_ended.store(true);
      // Stores changes only, as this loop spins without sleeping. The vector has no lock: the test
      // reads it only after joining the watcher.
      if (states.empty() || states.back() != status.state)
        states.push_back(status.state);
      if (status.state == CustomMusicPlayer::kDecoding)
        saw_decoding.store(true);
      if (status.state == CustomMusicPlayer::kPlaying || finishing)
        break;
    }
  });
  // A failed assertion below still ends the watcher.
  struct Joiner {
    // An ASSERT returns from the test at once, and destroying a std::thread that is still joinable
    // terminates the process. `joiner` is declared after `watcher`, so it is destroyed first and
    // joins in time.
    std::atomic<bool>& done;
    std::thread& thread;
    ~Joiner() {
      done.store(true);
      if (thread.joinable())
        thread.join();
    }
  } joiner{done, watcher};
  ASSERT_TRUE(player().Play("hold-song", "song"));
  played.store(true);
  // The worker may or may not have taken the request up yet, so either answer is right. The gate
  // rules out a song that is already playing.
  const CustomMusicPlayer::PlaybackStatus right_after = player().GetPlaybackStatus();
  EXPECT_TRUE(right_after.request_pending || right_after.state == CustomMusicPlayer::kDecoding);
  ASSERT_TRUE(decoder_.WaitDecoding("hold-song"));
  // The decode goes on until the watcher has seen it.
  EXPECT_TRUE(Eventually([&] { return saw_decoding.load(); }));
  // Opened only after the watcher saw kDecoding, or that state could pass between two of its reads
  // and the search for it in `states` would fail at random.
  decoder_.Release("hold-song");
  ASSERT_TRUE(WaitState(CustomMusicPlayer::kPlaying));
  done.store(true);
  watcher.join();
  EXPECT_FALSE(saw_ended.load());
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), CustomMusicPlayer::kPlaying);
  EXPECT_NE(std::find(states.begin(), states.end(), CustomMusicPlayer::kDecoding), states.end());
  // A failed decode of the current request does end it.
  ASSERT_TRUE(player().Play("fail-next", "next"));
  ASSERT_TRUE(decoder_.WaitFinished("fail-next"));
  // Polled, because the status changes a little after the decoder has returned. The log is then
  // read just once, so the error line must be written before the status shows the end.
  EXPECT_TRUE(Eventually([] { return player().GetPlaybackStatus().ended(); }));
  EXPECT_TRUE(
      capture_.Has("[error] [core] custom music: failed to decode 'fail-next': scripted "
                   "failure"));
}

// A song of 100 frames meets a chunk of 256: frames 0 to 99 carry the ramp, 100 to 255 keep the
// buffer's zeros, and the state is kFinished when that same call returns.
TEST_F(CustomMusicPlayerTest, ASongEndingInsideAChunkFillsItUpToTheEndAndFinishesOnce) {
  decoder_.SetFrames("short", 100);
  PlayInstalled("short");
  std::vector<float> buffer(256 * 2, 0.0f);
  player().MixFrames(buffer.data(), 256, 48000, 2);
  for (uint32_t j = 0; j < 256; ++j) {
    ASSERT_EQ(buffer[2 * j], j < 100 ? static_cast<float>(j) : 0.0f) << j;
    ASSERT_EQ(buffer[2 * j + 1], j < 100 ? -static_cast<float>(j) : 0.0f) << j;
  }
  EXPECT_EQ(player().state(), CustomMusicPlayer::kFinished);
  EXPECT_TRUE(player().GetPlaybackStatus().ended());
  std::vector<float> more(256 * 2, 0.0f);
  // Another mix after the end leaves the buffer alone and adds no second finished line.
  player().MixFrames(more.data(), 256, 48000, 2);
  EXPECT_EQ(more, std::vector<float>(512, 0.0f));
  EXPECT_EQ(capture_.Count("[info] [core] custom music: 'short' finished"), 1u);
}

// Mixing adds to what the buffer holds, so it starts at 0.25 to show this. At volume 0 the call
// changes neither the buffer nor the position, and the song later goes on from frame 0.
TEST_F(CustomMusicPlayerTest, VolumeScalesTheMixAndZeroKeepsThePosition) {
  PlayInstalled("song");
  player().set_volume(0.0f);
  std::vector<float> buffer(64 * 2, 0.25f);
  player().MixFrames(buffer.data(), 64, 48000, 2);
  EXPECT_EQ(buffer, std::vector<float>(128, 0.25f));
  EXPECT_EQ(player().position(), 0u);
  player().set_volume(0.5f);
  player().MixFrames(buffer.data(), 64, 48000, 2);
  for (uint32_t j = 0; j < 64; ++j) {
    // Frame 3 gives 0.25 + 0.5 * 3 = 1.75 on the left and 0.25 - 1.5 = -1.25 on the right. These
    // values are exact in binary, so == is sound.
    ASSERT_EQ(buffer[2 * j], 0.25f + 0.5f * static_cast<float>(j));
    ASSERT_EQ(buffer[2 * j + 1], 0.25f - 0.5f * static_cast<float>(j));
  }
  EXPECT_EQ(player().position(), 64u);
}

TEST_F(CustomMusicPlayerTest, OnlyTheFirstTwoChannelsGetTheSongAndOneChannelGetsNothing) {
  PlayInstalled("song");
  std::vector<float> mono(16, 0.0f);
  // With one channel the call does not consume the song either: the position stays at 0, and the
  // six-channel mix below begins with the first frame.
  player().MixFrames(mono.data(), 16, 48000, 1);
  EXPECT_EQ(mono, std::vector<float>(16, 0.0f));
  EXPECT_EQ(player().position(), 0u);
  std::vector<float> six(16 * 6, 1.0f);
  player().MixFrames(six.data(), 16, 48000, 6);
  // Samples are interleaved by frame: frame 2 starts at index 12, where 12 becomes 3, 13 becomes
  // -1, and 14 to 17 keep their 1.
  for (uint32_t j = 0; j < 16; ++j) {
    EXPECT_EQ(six[6 * j], 1.0f + static_cast<float>(j));
    EXPECT_EQ(six[6 * j + 1], 1.0f - static_cast<float>(j));
    for (uint32_t k = 2; k < 6; ++k)
      ASSERT_EQ(six[6 * j + k], 1.0f);
  }
  EXPECT_EQ(player().position(), 16u);
}

// Two threads pull chunks from one song at the same time. Its length is exactly what they ask for
// together, 2 * 200 * 256 = 102,400 frames, so no call comes up short and each value from 0 to
// 102,399 has to turn up once.
TEST_F(CustomMusicPlayerTest, TwoDriversMixingAtOnceShareOnePosition) {
  constexpr int kChunks = 200;
  decoder_.SetFrames("long", 2 * kChunks * 256);
  PlayInstalled("long");
  std::vector<float> seen[2];
  std::thread drivers[2];
  for (int d = 0; d < 2; ++d) {
    // `d` is captured by value because the loop goes on changing it. Each thread appends only to
    // its own `seen[d]`, so the vectors need no lock.
    drivers[d] = std::thread([&, d] {
      std::vector<float> chunk(256 * 6);
      for (int c = 0; c < kChunks; ++c) {
        // MixFrames adds to the buffer, so the last chunk's samples have to be cleared first.
        std::fill(chunk.begin(), chunk.end(), 0.0f);
        player().MixFrames(chunk.data(), 256, 48000, 6);
        for (uint32_t j = 0; j < 256; ++j)
          seen[d].push_back(chunk[6 * j]);
      }
    });
  }
  for (std::thread& t : drivers)
    t.join();
  // Every frame of the song went to exactly one of the two.
  std::vector<float> all = seen[0];
  all.insert(all.end(), seen[1].begin(), seen[1].end());
  // Which thread got which chunk is up to the scheduler. After sorting, a frame handed out twice
  // or lost shows up as an index that differs from its value.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{2 * kChunks * 256});
  for (size_t j = 0; j < all.size(); ++j)
    ASSERT_EQ(all[j], static_cast<float>(j));
  EXPECT_EQ(player().position(), uint64_t{2 * kChunks * 256});
}

TEST_F(CustomMusicPlayerTest, PauseAndContinueChangeOnlyTheirStatesAndLogTheLastTitle) {
  PlayInstalled("song");
  player().Continue();  // playing: nothing
  EXPECT_FALSE(capture_.Has("custom music: continue"));
  player().Pause();
  EXPECT_EQ(player().state(), CustomMusicPlayer::kPaused);
  std::vector<float> buffer(32, 0.0f);
  player().MixFrames(buffer.data(), 16, 48000, 2);
  EXPECT_EQ(buffer, std::vector<float>(32, 0.0f));
  player().Pause();  // paused: nothing
  player().Continue();
  EXPECT_EQ(player().state(), CustomMusicPlayer::kPlaying);
  // A count of one shows that the second Pause, on a song already paused, logged nothing.
  EXPECT_EQ(capture_.Count("[info] [core] custom music: pause 'song'"), 1u);
  EXPECT_EQ(capture_.Count("[info] [core] custom music: continue 'song'"), 1u);
}

TEST_F(CustomMusicPlayerTest, TheOutputRateOfTheMixesIsTheRateOfTheNextDecode) {
  std::vector<float> buffer(2);
  // No song is playing here, yet the mix still records its rate; the next decode then receives it
  // as its target.
  player().MixFrames(buffer.data(), 1, 44100, 2);
  player().MixFrames(buffer.data(), 1, 0, 2);  // 0 keeps it
  EXPECT_EQ(player().output_rate(), 44100u);
  PlayInstalled("song");
  EXPECT_EQ(decoder_.rates().back(), 44100u);
  player().MixFrames(buffer.data(), 1, 48000, 2);
}

// The throw happens inside the player's call to the decoder. It has to end there as an ordinary
// failure, with the exception's text in the log line and the player back at kIdle.
TEST_F(CustomMusicPlayerTest, ADecoderExceptionIsAFailedDecode) {
  ASSERT_TRUE(player().Play("throw-it", "it"));
  ASSERT_TRUE(decoder_.WaitFinished("throw-it"));
  ASSERT_TRUE(Eventually([&] {
    return capture_.Has("custom music: failed to decode 'throw-it': exception: scripted exception");
  }));
  EXPECT_TRUE(WaitState(CustomMusicPlayer::kIdle));
}

TEST_F(CustomMusicPlayerTest, RealFilesPlayThroughTrackDecoding) {
  // An empty function selects the real decoder.
  player().SetDecoderForTesting({});
  test::TempFolder folder("qov-player");
  const std::filesystem::path path = folder / "Tone.wav";
  ASSERT_TRUE(music_fixture::WriteSound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                                        music_fixture::Sine(44100, 2, 44100, 440.0, 0.5f)));
  ASSERT_TRUE(player().Play(path, "Tone"));
  ASSERT_TRUE(WaitState(CustomMusicPlayer::kPlaying));
  EXPECT_TRUE(capture_.Has("custom music: play 'Tone' path=" + path.string() +
                           " decoder=libsndfile source_rate=44100Hz duration=1000ms"))
      << ::testing::PrintToString(capture_.Lines());
  // Still the file's own rate, although the decode was asked for 48000 Hz.
  EXPECT_EQ(player().source_rate(), 44100u);

  const std::filesystem::path missing = folder / "gone.wav";
  ASSERT_TRUE(player().Play(missing, "Gone"));
  // The tone was playing until this request, so kIdle can only come from the failed decode.
  ASSERT_TRUE(WaitState(CustomMusicPlayer::kIdle));
  EXPECT_TRUE(capture_.Has("custom music: failed to decode '" + missing.string() +
                           "': dr_wav failed to open"));
}

// A song longer than a piece plays through the pieces without a gap: the mix is the whole
// song's frames in order, and the song ends at its last frame.
TEST_F(CustomMusicPlayerTest, ALongSongPlaysThroughItsPiecesInOrder) {
  player().SetDecoderForTesting({});
  test::TempFolder folder("qov-player");
  const std::filesystem::path path = folder / "Long.wav";
  // Two full pieces and 1000 frames make the song cross two piece boundaries. The source already
  // has the output's 48 kHz and is stored as floats, so neither resampling nor rounding alters a
  // sample and the comparison at the end can be exact.
  const music_fixture::Sound sound =
      music_fixture::Noise(48000, 2, 2 * kTrackPieceFrames + 1000, 11);
  ASSERT_TRUE(music_fixture::WriteSound(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, sound));
  ASSERT_TRUE(player().Play(path, "Long"));
  ASSERT_TRUE(WaitState(CustomMusicPlayer::kPlaying));
  std::vector<float> mixed;
  std::vector<float> chunk(2 * 4096);
  // The cap on calls ends the loop if the song gets stuck; the state check after it then fails.
  for (int calls = 0; player().state() == CustomMusicPlayer::kPlaying && calls < 100000; ++calls) {
    const uint64_t before = player().position();
    std::fill(chunk.begin(), chunk.end(), 0.0f);
    player().MixFrames(chunk.data(), 4096, 0, 2);
    // The change in position tells how many frames were really mixed. Only those are kept, so
    // silence from a piece not yet decoded doesn't end up in `mixed` as a false gap.
    const uint64_t played = player().position() - before;
    mixed.insert(mixed.end(), chunk.begin(), chunk.begin() + 2 * played);
    if (played == 0)
      std::this_thread::sleep_for(milliseconds(1));  // the next piece is still decoding
  }
  EXPECT_EQ(player().state(), CustomMusicPlayer::kFinished);
  ASSERT_EQ(mixed.size(), sound.samples.size());
  EXPECT_TRUE(mixed == sound.samples);
}

// An hour-long song costs a few pieces of memory, not the hour (1.4 GB of floats at 48 kHz), and
// plays to its end. Measured in a fresh process: its peak resident size is the song's alone.
TEST_F(CustomMusicPlayerTest, AnHourLongSongPlaysToItsEndInBoundedMemory) {
  test::TempFolder folder("qov-player");
  const std::filesystem::path path = folder / "Hour.ogg";
  {
    // The file is written before the fresh process starts, so the encoder adds nothing to the peak
    // measured there. Low rate, one channel and lowest quality keep the file small.
    SF_INFO info = {};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    double quality = 0.0;
    sf_command(file, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof(quality));
    // One second holds 440 whole periods, so writing the same buffer 3600 times gives a continuous
    // tone.
    const music_fixture::Sound second = music_fixture::Sine(8000, 1, 8000, 440.0, 0.25f);
    for (int s = 0; s < 3600; ++s)
      ASSERT_EQ(sf_writef_float(file, second.samples.data(), 8000), 8000);
    ASSERT_EQ(sf_close(file), 0);
  }
  testing::ExpectInFreshProcess([&] {
    testing::ChildChecks checks;
    CustomMusicPlayer& music = CustomMusicPlayer::Get();
    music.SetDecoderForTesting({});
    std::vector<float> chunk(2 * 48000);
    // Sets the output rate to 48000 before Play, so each source frame at 8000 Hz becomes six. The
    // mixes in the loop pass 0 and keep it.
    music.MixFrames(chunk.data(), 1, 48000, 2);
    if (!music.Play(path, "Hour"))
      return std::string("Play refused\n");
    if (!Eventually([&] { return music.state() == CustomMusicPlayer::kPlaying; }, 60000))
      return std::string("never played\n");
    uint64_t played = 0;
    // `idle` is not reset when the song moves on, so it limits the waiting over the whole song to
    // 60,000 sleeps of about 1 ms. The chunk isn't cleared because only positions matter here.
    for (int idle = 0; music.state() == CustomMusicPlayer::kPlaying && idle < 60000;) {
      const uint64_t before = music.position();
      music.MixFrames(chunk.data(), 48000, 0, 2);
      const uint64_t now = music.position();
      played += now - before;
      if (now == before) {
        ++idle;
        std::this_thread::sleep_for(milliseconds(1));
      }
    }
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports `ru_maxrss` in KiB, so dividing by 1024 gives MiB.
    const uint64_t peak_mib = static_cast<uint64_t>(usage.ru_maxrss) / 1024;
    checks.Check(music.state() == CustomMusicPlayer::kFinished, "the song did not end");
    // 3,600 s at 48 kHz, give or take the resampler's last frame.
    checks.Check(played + 48000 >= uint64_t{3600} * 48000,
                 "played " + std::to_string(played) + " frames of an hour");
    checks.Check(peak_mib < 400, "peak resident size " + std::to_string(peak_mib) + " MiB");
    return checks.failures();
  });
}

// Shutdown lasts for the rest of the process and the player is shared, so running this in the test
// process would make later tests' Play calls fail.
TEST(CustomMusicPlayerShutdownTest, RequestsAfterShutdownAreRefused) {
  testing::ExpectInFreshProcess([] {
    testing::ChildChecks checks;
    CustomMusicPlayer& player = CustomMusicPlayer::Get();
    player.SetDecoderForTesting([](const std::filesystem::path&, uint32_t, std::string& error) {
      error = "none";
      return std::unique_ptr<CustomMusicTrack>();
    });
    checks.Check(player.Play("a", "a"), "Play before Shutdown");
    player.Shutdown();
    checks.Check(!player.Play("b", "b"), "Play after Shutdown is refused");
    return checks.failures();
  });
}

}  // namespace
}  // namespace qov::audio
