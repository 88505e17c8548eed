// The sample title's save data across two runs of the program on one user data folder: the first
// run creates its save package and writes its slot file, the second finds the package and reads
// the bytes back.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/temp_folder.h"
#include "program_run.h"

namespace qov::testing {
namespace {

TEST(ProgramContentTest, SaveDataWrittenByOneRunIsReadByTheNext) {
  test::TempFolder user_data("qov-content-user");
  ProgramOptions options;
  options.env["QOV_USER_DATA_ROOT"] = user_data.path().string();

  {
    ProgramRun first(options);
    EXPECT_EQ(first.Wait(std::chrono::seconds(60)), 0) << first.Output();
    EXPECT_TRUE(
        OutputHasInOrder(first.Output(), {"OutputDebugStringA: sample: devstat 00000000\n",
                                          "OutputDebugStringA: sample: devtype 00000001\n",
                                          "OutputDebugStringA: sample: create  000003E5\n",
                                          "OutputDebugStringA: sample: saveres 00000000\n",
                                          "OutputDebugStringA: sample: savedsp 00000001\n",
                                          "OutputDebugStringA: sample: slotwr  00000008\n",
                                          "OutputDebugStringA: sample: close   00000000\n",
                                          "OutputDebugStringA: sample: enum    00000000\n",
                                          "OutputDebugStringA: sample: enumsz  00000134\n",
                                          "OutputDebugStringA: sample: aggr    00000000\n",
                                          "OutputDebugStringA: sample: checks 00000000\n"}));
    EXPECT_EQ(first.Output().find("sample: slotrd"), std::string::npos);
  }
  // The slot file on the host, in the user's package folder of the sample's title.
  EXPECT_EQ(user_data.Read("content/B13EBABEBABEBABE/6E1F0C37/00000001/slot0/slot0.bin"),
            "QOVSAVE1");

  ProgramRun second(options);
  EXPECT_EQ(second.Wait(std::chrono::seconds(60)), 0) << second.Output();
  EXPECT_TRUE(OutputHasInOrder(second.Output(), {"OutputDebugStringA: sample: create  000003E5\n",
                                                 "OutputDebugStringA: sample: saveres 00000000\n",
                                                 "OutputDebugStringA: sample: savedsp 00000002\n",
                                                 "OutputDebugStringA: sample: slotrd  00000008\n",
                                                 "OutputDebugStringA: sample: slotw0  514F5653\n",
                                                 "OutputDebugStringA: sample: slotw1  41564531\n",
                                                 "OutputDebugStringA: sample: slotwr  00000008\n",
                                                 "OutputDebugStringA: sample: checks 00000000\n"}));
}

}  // namespace
}  // namespace qov::testing
