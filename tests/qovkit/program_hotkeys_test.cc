// The program's hotkeys end to end: with the overlays' debug settings on, F9 on the game window
// captures the next guest frame as a GPU trace, and replaying that trace gives the sample's
// picture again.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/temp_folder.h"
#include "program_run.h"
#include "program_window.h"
#include "sample_picture.h"
#include "sample_picture_ppm.h"
#include "ui/display_lock.h"
#include "ui/window_test_helpers.h"

namespace qov::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kRunLimit{90};

// The first frame trace under `folder`, or an empty path.
std::filesystem::path FindFrameTrace(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("6E1F0C37_", 0) == 0 && entry.path().extension() == ".xtr" &&
        name != "6E1F0C37_stream.xtr") {
      return entry.path();
    }
  }
  return {};
}

TEST(ProgramHotkeysTest, F9WritesAFrameTraceThatReplaysToThePicture) {
  std::filesystem::path trace;
  test::TempFolder kept("qov-frame-trace");
  {
    ui::test::DisplayLock display_lock;
    ProgramOptions options;
    options.game_files["data/run.txt"] = "0\n";
    options.on_caller_display = true;
    options.args = {"--debug_ui", "--trace_gpu_prefix={run}/traces/",
                    "--vulkan_validation_enabled=true"};
    ProgramRun run(options);
    std::filesystem::create_directories(run.folder() / "traces");
    unsigned long window = 0;
    std::optional<uint32_t> mismatches;
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (std::chrono::steady_clock::now() < deadline && mismatches != 0u) {
      if (window == 0)
        window = FindProgramWindow(run.ProgramPid());
      if (window != 0)
        mismatches = SamplePictureMismatches(window);
      std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_EQ(mismatches, 0u) << run.Output();
    ASSERT_EQ(ui::test::RunCommand("xdotool search --name '^Tolvane$' | head -1"),
              std::to_string(window));

    ui::test::FocusWithXdotool(std::to_string(window));
    ui::test::RunCommand("xdotool key F9");
    EXPECT_TRUE(run.WaitForOutput("GPU frame trace requested", seconds(30))) << run.Output();
    const auto trace_deadline = std::chrono::steady_clock::now() + seconds(60);
    while (std::chrono::steady_clock::now() < trace_deadline &&
           (trace = FindFrameTrace(run.folder() / "traces")).empty()) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_FALSE(trace.empty()) << run.Output();
    // Written once the traced frame ends: wait until the program is done with it.
    EXPECT_TRUE(RequestProgramWindowClose(window));
    EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
    const std::string out = run.Output();
    EXPECT_EQ(out.find("Vulkan Warning ("), std::string::npos) << out;
    EXPECT_EQ(out.find("Vulkan Error ("), std::string::npos) << out;

    // The trace outlives the run's folder.
    const std::filesystem::path copy = kept.path() / trace.filename();
    std::filesystem::copy_file(trace, copy);
    trace = copy;
  }

  ProgramOptions replay;
  replay.args = {"--replay_trace=" + trace.string(), "--replay_trace_out={run}/frame.ppm",
                 "--vulkan_validation_enabled=true"};
  ProgramRun run(replay);
  EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
  EXPECT_EQ(ReadWholeFile(run.folder() / "frame.ppm"),
            PicturePpm(sample::kPictureWidth, sample::kPictureHeight));
}

}  // namespace
}  // namespace qov::testing
