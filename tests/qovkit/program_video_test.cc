// The program on the sample title: its video mode, GPU clock, swap block and configuration values
// as the guest sees them, from the defaults, a command line and a settings file.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "program_run.h"

namespace qov::testing {
namespace {

// Runs the program and checks that its output holds `lines` in this order.
void ExpectReport(const ProgramOptions& options, const std::vector<std::string>& lines) {
  ProgramRun run(options);
  ASSERT_EQ(run.Wait(std::chrono::seconds(60)), 0) << run.Output();
  const std::string out = run.Output();
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = found;
  }
}

TEST(ProgramVideoTest, SampleReportsItsVideoSetUpWithTheDefaults) {
  ExpectReport({}, {"OutputDebugStringA: sample: mode 1280 x 720\n",
                    "OutputDebugStringA: sample: refresh 42700000\n",
                    "OutputDebugStringA: sample: flags 00000003\n",
                    "OutputDebugStringA: sample: display 1280 x 720\n",
                    "OutputDebugStringA: sample: gamma 00000002 400E38E4\n",
                    "OutputDebugStringA: sample: gpu clock 500\n",
                    // The front buffer at 0xA1000000 is physical 0x01000000.
                    "OutputDebugStringA: sample: swap 01000000\n",
                    "OutputDebugStringA: sample: swap size 1280 x 720\n",
                    "OutputDebugStringA: sample: language 00000001\n",
                    "OutputDebugStringA: sample: country 00000067\n",
                    "OutputDebugStringA: sample: video checks 00000000\n", "Execution complete"});
}

TEST(ProgramVideoTest, ResolutionFromTheCommandLine) {
  ProgramOptions options;
  options.args = {"--resolution", "1080p"};
  ExpectReport(options, {"sample: mode 1920 x 1080\n", "sample: flags 00000007\n",
                         "sample: display 1920 x 1080\n", "sample: swap size 1920 x 1080\n",
                         "sample: video checks 00000000\n"});
}

TEST(ProgramVideoTest, VideoSettingsFromTheSettingsFile) {
  // The width from its own setting, the height from the resolution, the refresh rate 50 Hz.
  ProgramOptions options;
  options.settings_file =
      "resolution = \"640x480\"\n[video_mode]\nwidth = 1600\nrefresh_rate = 50.0\n";
  ExpectReport(options, {"sample: mode 1600 x 480\n", "sample: refresh 42480000\n",
                         "sample: flags 00000003\n", "sample: video checks 00000000\n"});
}

}  // namespace
}  // namespace qov::testing
