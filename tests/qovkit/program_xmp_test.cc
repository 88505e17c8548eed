// The program plays the user's own music: a music folder of WAV files written by libsndfile, the
// sample title lists them through the music player's song enumerator and asks for the second,
// and SDL's disk driver writes what the device played to a file of the run. The title's render
// client keeps the driver open and renders a known pattern on all six channels; the music is
// added to channels 0 and 1 only.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio/music_fixture.h"
#include "common/temp_folder.h"
#include "program_run.h"
#include "render_pattern.h"

namespace qov::testing {
namespace {

namespace music = audio::music_fixture;

// A stereo song at the output rate holding one value per channel.
music::Sound Constant(uint64_t frames, float left, float right) {
  music::Sound sound;
  sound.rate = 48000;
  sound.channels = 2;
  for (uint64_t i = 0; i < frames; ++i) {
    sound.samples.push_back(left);
    sound.samples.push_back(right);
  }
  return sound;
}

TEST(ProgramXmpTest, TheSecondCustomSongPlaysIntoTheOutputUntilItEnds) {
  // 0.4 s: the second song (in name order) is the one the title asks for.
  constexpr uint64_t kSongFrames = 19200;
  constexpr float kLeft = 0.25f, kRight = -0.125f;
  test::TempFolder songs("qov-xmp-music");
  ASSERT_TRUE(music::WriteSound(songs / "Alpha.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                Constant(kSongFrames, 0.75f, 0.75f)));
  ASSERT_TRUE(music::WriteSound(songs / "beta.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                Constant(kSongFrames, kLeft, kRight)));

  ProgramOptions options;
  options.env["SDL_AUDIODRIVER"] = "disk";
  options.env["SDL_DISKAUDIOFILE"] = "{run}/audio.raw";
  options.env["QOV_XMP_MUSIC_DIR"] = songs.path().string();
  // The game layer reports every playback client as the system's unless its variable is set,
  // whatever the settings file says.
  options.unset_env.push_back("QOV_XMP_REPORT_TITLE_CONTROLLER");
  options.settings_file = "xmp_report_title_controller = true\n";
  ProgramRun run(options);
  ASSERT_EQ(run.Wait(std::chrono::seconds(120)), 0) << run.Output();
  const std::string out = run.Output();

  EXPECT_TRUE(OutputHasInOrder(
      out, {"custom music folder " + songs.path().string() + ": 2 songs",
            "OutputDebugStringA: sample: songsync00000000\n",
            "OutputDebugStringA: sample: enums ok00000000\n",
            "OutputDebugStringA: sample: xmpctrl 00000000\n",
            "OutputDebugStringA: sample: xmpsongs00000002\n",
            "XMP play request: beta (" + (songs / "beta.wav").string() + ") handle=00000002",
            "OutputDebugStringA: sample: xmpplay 00000000\n",
            // Right after the request the song is queued: playing, never idle.
            "OutputDebugStringA: sample: xmpstat 00000001\n", "custom music: 'beta' finished",
            "XMP custom song 'beta' ended", "OutputDebugStringA: sample: xmpended00000000\n",
            "OutputDebugStringA: sample: audio 00000000 41550000\n", "Execution complete"}))
      << out;
  EXPECT_NE(out.find("custom music: play 'beta' path=" + (songs / "beta.wav").string()),
            std::string::npos)
      << out;

  // The file: six-channel chunks of 256 frames. Where the title's pattern plays, channels 2 to 5
  // are the pattern alone and channels 0 and 1 the pattern plus the song; where no frame was
  // queued, the song alone. Every frame of the song is played once.
  const std::vector<float> samples = ReadFloatFile(run.folder() / "audio.raw");
  ASSERT_EQ(samples.size() % (6 * 256), 0u) << "whole chunks only";
  float worst = 0.0f;
  EXPECT_TRUE(WithinFullScale(samples, &worst)) << "the mix reaches " << worst << " and clips";
  uint32_t next = 0;
  uint64_t song_frames = 0;
  for (size_t chunk = 0; chunk < samples.size() / (6 * 256); ++chunk) {
    const float* s = &samples[chunk * 6 * 256];
    const bool pattern = s[2] != 0.0f;
    for (uint32_t i = 0; i < 256; ++i) {
      const float* frame = s + 6 * i;
      for (uint32_t k = 2; k < 6; ++k) {
        ASSERT_EQ(frame[k], pattern ? RenderPatternSample(next, k, i) : 0.0f)
            << "chunk " << chunk << " sample " << i << " channel " << k;
      }
      const float left = frame[0] - (pattern ? RenderPatternSample(next, 0, i) : 0.0f);
      const float right = frame[1] - (pattern ? RenderPatternSample(next, 1, i) : 0.0f);
      if (std::fabs(left) < 1e-6f && std::fabs(right) < 1e-6f)
        continue;
      ASSERT_NEAR(left, kLeft, 1e-6f) << "chunk " << chunk << " sample " << i;
      ASSERT_NEAR(right, kRight, 1e-6f) << "chunk " << chunk << " sample " << i;
      ++song_frames;
    }
    if (pattern)
      ++next;
  }
  EXPECT_EQ(song_frames, kSongFrames);
}

// The program with its output on a pipe nobody reads: SDL's audio thread blocks in the device
// for good. The title still runs to its end (its frames consumed at the real-time rate, the song
// advanced as if heard, so that it ends on time), the stalled device is abandoned with one warning
// that names it, and the program exits 0. From the moment the program sees the stall, the rest of
// the title (the song, the device's close at the unregistration) and the exit take no longer than
// a window close grants the shutdown (close_exit_timeout_seconds, given here) and 3 s: the stalled
// close costs its own bound, not the stall.
TEST(ProgramXmpTest, AStalledOutputDeviceStopsNeitherTheTitleNorItsExit) {
  constexpr uint64_t kSongFrames = 19200;
  test::TempFolder songs("qov-xmp-music");
  ASSERT_TRUE(music::WriteSound(songs / "Alpha.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                Constant(kSongFrames, 0.5f, 0.5f)));
  ASSERT_TRUE(music::WriteSound(songs / "beta.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                Constant(kSongFrames, 0.25f, -0.125f)));
  test::TempFolder pipe_folder("qov-xmp-stalled");
  const std::filesystem::path fifo = pipe_folder / "stalled";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A reader that never reads: the program's open succeeds and its writes block once the pipe is
  // full.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  ProgramOptions options;
  options.env["SDL_AUDIODRIVER"] = "disk";
  options.env["SDL_DISKAUDIOFILE"] = fifo.string();
  options.env["QOV_XMP_MUSIC_DIR"] = songs.path().string();
  options.unset_env.push_back("QOV_XMP_REPORT_TITLE_CONTROLLER");
  options.settings_file = "xmp_report_title_controller = true\n";
  constexpr int kCloseExitTimeoutSeconds = 3;
  options.env["QOV_CLOSE_EXIT_TIMEOUT_SECONDS"] = std::to_string(kCloseExitTimeoutSeconds);
  ProgramRun run(options);
  const bool seen =
      run.WaitForOutput("Audio output stopped requesting samples", std::chrono::seconds(60));
  const auto stall = std::chrono::steady_clock::now();
  const std::optional<int> code = run.Wait(std::chrono::seconds(90));
  const auto stall_to_exit = std::chrono::steady_clock::now() - stall;
  close(reader);
  ASSERT_TRUE(seen) << "the program never saw the stall: " << run.Output();
  const std::string out = run.Output();
  ASSERT_EQ(code, std::optional<int>(0)) << out;
  EXPECT_TRUE(OutputHasInOrder(
      out, {"custom music: 'beta' finished", "OutputDebugStringA: sample: xmpended00000000\n",
            "OutputDebugStringA: sample: audio 00000000 41550000\n", "Execution complete"}))
      << out;
  const std::string warning = "did not close within 1000 ms: it stalled; abandoned";
  const size_t first = out.find(warning);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(warning, first + 1), std::string::npos) << "one warning only";
  EXPECT_NE(out.find("(disk) " + warning), std::string::npos) << "the warning names the device";
  // Nothing but the program's own shutdown ended it.
  EXPECT_EQ(out.find("exiting now"), std::string::npos) << out;
#if !defined(QOV_SANITIZER_THREAD) && !defined(QOV_SANITIZER_ADDRESS)
  EXPECT_LT(stall_to_exit, std::chrono::seconds(kCloseExitTimeoutSeconds + 3))
      << "the title or its exit waited on the stalled device";
#else
  // A sanitizer build takes longer over the title and an orderly teardown.
  EXPECT_LT(stall_to_exit, std::chrono::seconds(60))
      << "the title or its exit waited on the stalled device";
#endif
}

}  // namespace
}  // namespace qov::testing
