// The program on the sample title: the title asks for the video mode, the video capabilities
// (through an import thunk of its image), a voice object and the party's users, and reports each
// answer through the debug output.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "program_run.h"

namespace qov::testing {
namespace {

// At the program's default settings: 1280 x 720, widescreen, high definition, 60 Hz (0x42700000).
// The import trace shows the capabilities' call coming from the title's indirect call through the
// thunk, with the guest's r3 before and the answer after.
TEST(ProgramDevicesTest, SampleReportsVideoVoiceAndPartyAnswers) {
  ProgramOptions options;
  options.env["QOV_IMPORT_TRACE"] = "1";
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(std::chrono::seconds(90)), 0) << run.Output();
  const std::string out = run.Output();
  EXPECT_TRUE(OutputHasInOrder(
      out, {"OutputDebugStringA: sample: xvmode 00000500 000002D0 00000000 00000001 00000001 "
            "42700000\n",
            "XGetVideoCapabilities lr=822574A4 (FFFFFFFF, ",
            "OutputDebugStringA: sample: xvcaps  00000000\n",
            "OutputDebugStringA: sample: voice   00000005\n",
            "OutputDebugStringA: sample: vobject 00000000\n",
            "OutputDebugStringA: sample: party   807D0003\n",
            "OutputDebugStringA: sample: devices 00000000\n",
            "OutputDebugStringA: sample: checks 00000000\n"}))
      << out;
}

}  // namespace
}  // namespace qov::testing
