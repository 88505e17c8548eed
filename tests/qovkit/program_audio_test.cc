// The program plays the sample title's own sound: its main thread registers a render client
// through the kernel's audio exports, "Audio Worker" calls the title's callback, which renders a
// known pattern and submits each frame, and SDL's disk driver writes what the device played to a
// file of the run (read back here, and measured by sox). The title's XMA context runs on the
// real decoder thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "common/sox_stat.h"
#include "program_run.h"
#include "render_pattern.h"

namespace qov::testing {
namespace {

TEST(ProgramAudioTest, TheTitlesOwnSoundReachesTheOutputAndItsXmaContextRuns) {
  ProgramOptions options;
  options.env["SDL_AUDIODRIVER"] = "disk";
  options.env["SDL_DISKAUDIOFILE"] = "{run}/audio.raw";
  options.settings_file = "log_level = \"debug\"\n";
  ProgramRun run(options);
  ASSERT_EQ(run.Wait(std::chrono::seconds(90)), 0) << run.Output();
  const std::string out = run.Output();

  EXPECT_TRUE(OutputHasInOrder(
      out, {"XAudioRegisterRenderDriverClient called!",
            "OutputDebugStringA: sample: audio 00000000 41550000\n",
            // create, init, read offset 32, both inputs valid, the kick, the write offset, both
            // inputs used up by the decoder, disable, release.
            "OutputDebugStringA: sample: xmactx 00000000 00000000 00000020 00000001 00000001 "
            "00000000 00000000 00000000 00000000 00000000 00000000\n",
            "Execution complete"}))
      << out;

  // The callback ran on "Audio Worker" with r3 at the argument cell (not the argument, the
  // title's block at 8200C000).
  std::smatch match;
  const bool dispatched = std::regex_search(
      out, match,
      std::regex(
          R"(AudioWorker: dispatching callback 82251C00 with arg ([0-9A-F]{8}) for client 0)"));
#if defined(QOV_SANITIZER_THREAD) || defined(QOV_SANITIZER_ADDRESS)
  // The title waits up to 10 s for the callback's first frame, then plays for 200 ms; under the
  // sanitizers the device may still not have asked for a frame, and then there is no callback or
  // sound to check.
  if (!dispatched)
    GTEST_SKIP() << "the device asked for no frame while the title played";
#endif
  ASSERT_TRUE(dispatched) << out;
  EXPECT_NE(match[1].str(), "8200C000");

  // The file: silent chunks until the first frame, then the title's frames in order.
  const std::vector<float> samples = ReadFloatFile(run.folder() / "audio.raw");
  ASSERT_EQ(samples.size() % (6 * 256), 0u) << "whole chunks only";
  float worst = 0.0f;
  EXPECT_TRUE(WithinFullScale(samples, &worst)) << "a sample of " << worst << " clips";
  uint32_t next = 0;
  // The level the file must have: the pattern's own over the frames played, silence elsewhere.
  double squares = 0;
  for (size_t chunk = 0; chunk < samples.size() / (6 * 256); ++chunk) {
    const float* s = &samples[chunk * 6 * 256];
    if (std::all_of(s, s + 6 * 256, [](float v) { return v == 0.0f; }))
      continue;
    for (uint32_t i = 0; i < 256; ++i) {
      for (uint32_t k = 0; k < 6; ++k) {
        const double v = RenderPatternSample(next, k, i);
        squares += v * v;
      }
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (uint32_t k = 0; k < 6; ++k) {
        ASSERT_EQ(s[i * 6 + k], RenderPatternSample(next, k, i))
            << "chunk " << chunk << " frame " << next << " sample " << i << " channel " << k;
      }
    }
    ++next;
  }
  // The title plays 200 ms after the first frame (37 frames at 48 kHz); the device plays what it
  // asked for of them, at least the queue the registration primes (eight frames), except under
  // the sanitizers, which slow the device's thread down.
#if defined(QOV_SANITIZER_THREAD) || defined(QOV_SANITIZER_ADDRESS)
  EXPECT_GE(next, 1u);
#else
  EXPECT_GE(next, 8u);
#endif

  ASSERT_TRUE(std::system("command -v sox >/dev/null 2>&1") == 0) << "sox is not installed";
  const double rms = std::sqrt(squares / static_cast<double>(samples.size()));
  EXPECT_GT(rms, 0.0);
  EXPECT_NEAR(test::SoxStatValue(run.folder() / "audio.raw", 6, "RMS amplitude"), rms, 1e-5);
}

}  // namespace
}  // namespace qov::testing
