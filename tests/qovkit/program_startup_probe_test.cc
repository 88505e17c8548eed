// The game layer's bindings in the real program over the sample title: the replaced
// presentation-interval setter logs the sample's requests, and with TOLVANE_STARTUP_PROBE=1 the
// probe logs the sample's start-up calls and two-second summaries.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "program_run.h"

namespace qov::testing {
namespace {

using std::chrono::seconds;

constexpr seconds kRunLimit{90};

TEST(ProgramStartupProbeTest, LogsTheStartUpCallsSummariesAndTheIntervalLine) {
  ProgramOptions options;
  // About five seconds of frames: two summaries at least.
  options.game_files["data/run.txt"] = "300\n";
  options.env["TOLVANE_STARTUP_PROBE"] = "1";
  ProgramRun run(options);
  EXPECT_TRUE(run.WaitForOutput("[startup-probe] 2s calls: (none)", kRunLimit)) << run.Output();
  ASSERT_EQ(run.Wait(kRunLimit), 0) << run.Output();
  const std::string out = run.Output();
  EXPECT_TRUE(OutputHasInOrder(
      out, {"[tolvane-interval] game requested 2 -> set 1",
            "[tolvane-interval] game requested 1 -> set 1", "[startup-probe] active",
            // A state function watching its entry (r3 + 3 x 32 + 0x860).
            "[startup-probe] sub_827E18B0 n=1 r3=A440C000 r4=3 r5=0 r6=",
            " -> 0 slot[A440C8C0] state 0 -> 0 obj1c=00000000 lr=82257E64",
            // The sequence object's block, its words in eights.
            "[startup-probe] sub_827DEAB8 n=1 r3=A440C000 r4=0 ",
            " seq=A440D000 vt=83763200 upd=00000024 chk=00000030 idx=0 words=[83763200 "
            "5E000001",
            " 5E000007 | 5E000008 ",
            // The lgal block of the object's pointers.
            "[startup-probe] sub_82804D78 n=1 ",
            " lgal+78=78 +7C=7C +80=A440D800(+3C=3C) +84=A440E000(+590=590)",
            "[startup-probe] sub_827E0F28 n=1 ",
            "f860..874=00000860 00000864 00000868 0000086C "
            "00000870 00000874",
            // The tight loop: 240 more calls of one function, logged at n = 2, 3, 120 and 240.
            "[startup-probe] sub_827E0F28 n=2 ", "[startup-probe] sub_827E0F28 n=3 ",
            "[startup-probe] sub_827E0F28 n=120 ", "[startup-probe] sub_827E0F28 n=240 ",
            "[startup-probe] 2s calls: sub_827E18B0+1 ", " sub_827E0F28+241 ",
            "[startup-probe] 2s calls: (none)"}));
  EXPECT_EQ(out.find("[startup-probe] sub_827E0F28 n=4 "), std::string::npos);
  EXPECT_EQ(out.find("[tolvane-interval] game requested 2 -> set 1",
                     out.find("[tolvane-interval] game requested 2 -> set 1") + 1),
            std::string::npos)
      << "the repeated request was logged again";
}

// Without the switch the wrappers stay silent; the interval line is there all the same.
TEST(ProgramStartupProbeTest, WithoutTheSwitchOnlyTheIntervalLine) {
  ProgramOptions options;
  options.unset_env = {"TOLVANE_STARTUP_PROBE", "BRENMOOR_STARTUP_PROBE"};
  ProgramRun run(options);
  ASSERT_EQ(run.Wait(kRunLimit), 0) << run.Output();
  const std::string out = run.Output();
  EXPECT_NE(out.find("[tolvane-interval] game requested 2 -> set 1"), std::string::npos) << out;
  EXPECT_EQ(out.find("[startup-probe]"), std::string::npos) << out;
}

}  // namespace
}  // namespace qov::testing
