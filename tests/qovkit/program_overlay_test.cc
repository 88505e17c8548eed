// The developer overlays end to end: the program with --debug_ui on the sample folder, its
// window on the caller's X server (read back pixel by pixel), driven with xdotool: the console
// over the bottom of the picture and its commands, the statistics window with the watermark, the
// settings editor's "Save to config", and a clean close. Keys and the button are tapped, the press
// and the release sent together, so that both arrive between two overlay frames. The saved file
// then meets a later run whose command line says otherwise.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "program_window.h"
#include "sample_picture.h"
#include "ui/display_lock.h"
#include "ui/window_test_helpers.h"
#include "window_steps.h"

namespace qov::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kRunLimit{90};

// Pixels of the rectangle [x0, x1) x [y0, y1) that differ from the sample's picture; none when
// the window cannot be read.
std::optional<uint32_t> Mismatches(unsigned long window, uint32_t x0, uint32_t y0, uint32_t x1,
                                   uint32_t y1) {
  std::vector<uint32_t> pixels;
  uint32_t width = 0, height = 0;
  if (!ReadProgramWindow(window, pixels, width, height) || width != sample::kPictureWidth ||
      height != sample::kPictureHeight) {
    return std::nullopt;
  }
  uint32_t mismatches = 0;
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) {
      const uint32_t texel = sample::PictureTexel(x, y);
      const uint32_t expected = ((texel & 0xFF) << 16) | (texel & 0xFF00) | ((texel >> 16) & 0xFF);
      mismatches += pixels[size_t(y) * width + x] != expected;
    }
  }
  return mismatches;
}

// The first button pressed and released in one xdotool call, like a touchpad's tap.
void TapClick() {
  Xdotool("mousedown 1 mouseup 1");
}

TEST(ProgramOverlayTest, ConsoleStatisticsAndSettingsOverTheRunningPicture) {
  ui::test::DisplayLock display_lock;
  ProgramOptions options;
  options.game_files["data/run.txt"] = "0\n";
  options.on_caller_display = true;
  options.args = {"--debug_ui", "--vulkan_validation_enabled=true"};
  ProgramRun run(options);

  unsigned long window = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        if (window == 0)
          window = FindProgramWindow(run.ProgramPid());
        return window != 0 && Mismatches(window, 0, 0, 1280, 720) == 0u;
      },
      seconds(60)))
      << run.Output();
  const std::string id = std::to_string(window);
  ui::test::FocusWithXdotool(id);

  // The console: over the bottom 45 % (from y = 396), the picture untouched above it.
  Xdotool("key grave");
  ASSERT_TRUE(Eventually([&] { return Mismatches(window, 0, 400, 1280, 720) > 200000u; }))
      << run.Output();
  EXPECT_EQ(Mismatches(window, 0, 0, 1280, 390), 0u);

  // Its replies stay in the panel; the registry's refusal reaches the program's output. The
  // command line takes the focus a frame or two after the panel opens and again after each
  // Enter, so typing waits for it; the toggle key's own character, had it arrived once the line
  // had the focus, is taken back.
  std::this_thread::sleep_for(milliseconds(700));
  TapKey("BackSpace");
  Xdotool("type --delay 30 'close_exit_timeout_seconds 601'");
  TapKey("Return");
  EXPECT_TRUE(run.WaitForOutput("Flag 'close_exit_timeout_seconds': value 601 exceeds max (600)",
                                seconds(30)))
      << run.Output();
  std::this_thread::sleep_for(milliseconds(700));
  Xdotool("type --delay 30 'vsync false'");
  TapKey("Return");
  Xdotool("key grave");
  ASSERT_TRUE(Eventually([&] { return Mismatches(window, 0, 0, 1280, 720) == 0u; }))
      << run.Output();

  // The statistics window at the top left and the watermark centred near the bottom.
  Xdotool("key F3");
  EXPECT_TRUE(Eventually([&] {
    return Mismatches(window, 10, 10, 230, 70) > 2000u &&
           Mismatches(window, 400, 660, 880, 700) > 100u;
  })) << run.Output();
  EXPECT_EQ(Mismatches(window, 300, 100, 1280, 600), 0u);

  // The settings editor opens at its first-use place, (60, 60) and 620 by 480; its footer
  // button sits below the panes, which leave the last 30 pixels of the content (window padding
  // 8) to a separator and the button (10-pixel font, frame padding 3).
  Xdotool("key F4");
  ASSERT_TRUE(Eventually([&] { return Mismatches(window, 60, 60, 680, 540) > 100000u; }))
      << run.Output();
  Xdotool("mousemove --window " + id + " 100 519");
  std::this_thread::sleep_for(milliseconds(400));
  TapClick();
  const std::filesystem::path settings = run.folder() / "bin" / "tolvane.toml";
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(settings); })) << run.Output();
  EXPECT_TRUE(run.WaitForOutput("Saved config to", seconds(30))) << run.Output();
  // Only the one setting changed in this run is saved: not the refused value, nor what the
  // environment (QOV_HEADLESS=true), the command line (--debug_ui, the validation layer) or the
  // game layer gave this run.
  const std::string saved = ReadWholeFile(settings);
  EXPECT_EQ(saved, "# Auto-generated cvar configuration\nvsync = false\n");

  EXPECT_TRUE(RequestProgramWindowClose(window));
  EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Output();
  const std::string out = run.Output();
  EXPECT_EQ(out.find("Vulkan Warning ("), std::string::npos) << out;
  EXPECT_EQ(out.find("Vulkan Error ("), std::string::npos) << out;

  // A later run with that file saying "headless = true" (what a save that kept the environment's
  // value wrote; the line replaces any it has, a key given twice would make the file unreadable),
  // started with --no-headless and no QOV_HEADLESS: the command line wins over the file, so the
  // sample's message box waits in the overlay over the picture (the modal dimming changes most
  // pixels) instead of answering itself.
  std::string later_file;
  for (size_t at = 0; at < saved.size();) {
    const size_t end = std::min(saved.find('\n', at), saved.size() - 1) + 1;
    const std::string line = saved.substr(at, end - at);
    if (!line.starts_with("headless ="))
      later_file += line;
    at = end;
  }
  later_file += "headless = true\n";
  ProgramOptions later;
  later.game_files["data/run.txt"] = "30\n";
  later.on_caller_display = true;
  later.args = {"--no-headless"};
  later.unset_env = {"QOV_HEADLESS"};
  later.settings_file = later_file;
  ProgramRun second(later);
  ASSERT_TRUE(second.WaitForOutput("OutputDebugStringA: sample: msgbox  000003E5", seconds(60)))
      << second.Output();
  unsigned long second_window = 0;
  EXPECT_TRUE(Eventually([&] {
    if (second_window == 0)
      second_window = FindProgramWindow(second.ProgramPid());
    return second_window != 0 && SamplePictureMismatches(second_window).value_or(0) > 100000u;
  })) << second.Output();
  EXPECT_TRUE(OutputHasInOrder(
      second.Output(), {"Config: headless = true not applied: the command line set it for this run",
                        "OutputDebugStringA: sample: msgbox  000003E5\n"}))
      << second.Output();
  EXPECT_EQ(second.Output().find("OutputDebugStringA: sample: boxres"), std::string::npos)
      << "the box answered itself: " << second.Output();
  EXPECT_TRUE(RequestProgramWindowClose(second_window));
  EXPECT_EQ(second.Wait(kRunLimit), 0) << second.Output();
}

}  // namespace
}  // namespace qov::testing
