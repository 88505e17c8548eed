// The program started fullscreen under a window manager: the window covers the display, the
// presenter follows it to the new size, and the sample's picture is shown where the paint flow
// puts it for that size (scaled, so it is checked at points inside flat areas of the picture).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "program_window.h"
#include "sample_picture.h"
#include "ui/display_lock.h"
#include "ui/presenter.h"
#include "ui/window_test_helpers.h"

namespace qov::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The Xvfb screen of the test runs (scripts/env.sh, scripts/private_display.sh).
constexpr uint32_t kDisplayWidth = 1920;
constexpr uint32_t kDisplayHeight = 1200;

struct Probe {
  uint32_t x;
  uint32_t y;
  uint32_t rgb;  // 0xRRGGBB
};

// Points of the scaled picture well inside its 8x8 blocks and its 16-wide diagonal bands, where
// scaling leaves the texel's value unchanged, and points of the bars around it.
std::vector<Probe> PictureProbes(const ui::Presenter::PaintFlowResult& flow) {
  std::vector<Probe> probes;
  const auto [width, height] = flow.pass_sizes[0];
  for (uint32_t by = 0; by < sample::kPictureHeight / 8; by += 7) {
    for (uint32_t bx = by % 2; bx < sample::kPictureWidth / 8; bx += 10) {
      // Block parities alike: the centre is mid-band on the diagonal too.
      const uint32_t sx = bx * 8 + 4;
      const uint32_t sy = by * 8 + 4;
      const uint32_t texel = sample::PictureTexel(sx, sy);
      const uint32_t rgb = ((texel & 0xFF) << 16) | (texel & 0xFF00) | ((texel >> 16) & 0xFF);
      probes.push_back({static_cast<uint32_t>(flow.origin_x) + sx * width / sample::kPictureWidth,
                        static_cast<uint32_t>(flow.origin_y) + sy * height / sample::kPictureHeight,
                        rgb});
    }
  }
  for (size_t i = 0; i < flow.bar_count; ++i) {
    const auto& bar = flow.bars[i];
    probes.push_back({bar.x + bar.width / 2, bar.y + bar.height / 2, 0});
  }
  return probes;
}

bool Near(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 24; shift += 8) {
    const int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
    if (d > 2 || d < -2)
      return false;
  }
  return true;
}

// The probes that the window's pixels miss, or none when it is not the display's size.
std::optional<size_t> ProbeMisses(unsigned long window, const std::vector<Probe>& probes) {
  std::vector<uint32_t> pixels;
  uint32_t width = 0, height = 0;
  if (!ReadProgramWindow(window, pixels, width, height) || width != kDisplayWidth ||
      height != kDisplayHeight) {
    return std::nullopt;
  }
  size_t misses = 0;
  for (const Probe& p : probes) {
    misses += !Near(pixels[size_t(p.y) * width + p.x], p.rgb);
  }
  return misses;
}

TEST(ProgramFullscreenTest, FullscreenShowsThePictureScaledToTheDisplay) {
  ui::test::DisplayLock display_lock;
  ui::test::ScopedWindowManager window_manager;
  ASSERT_TRUE(window_manager.ready()) << "openbox did not come up";

  ui::Presenter::GuestFrameInfo frame{sample::kPictureWidth, sample::kPictureHeight,
                                      sample::kPictureWidth, sample::kPictureHeight, true};
  const ui::Presenter::PaintFlowResult flow = ui::Presenter::ComputeGuestOutputPaintFlow(
      frame, kDisplayWidth, kDisplayHeight, kDisplayWidth, kDisplayHeight, {}, {});
  ASSERT_EQ(flow.pass_count, 1u);
  const std::vector<Probe> probes = PictureProbes(flow);
  ASSERT_GT(probes.size(), 100u);

  ProgramOptions options;
  options.game_files["data/run.txt"] = "0\n";
  options.on_caller_display = true;
  options.args = {"--fullscreen", "--vulkan_validation_enabled=true"};
  ProgramRun run(options);
  unsigned long window = 0;
  std::optional<size_t> misses;
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (std::chrono::steady_clock::now() < deadline && misses != 0u) {
    // Below the window manager's frame: searched for by its title.
    if (window == 0 && run.ProgramPid() != 0) {
      const std::string found =
          ui::test::RunCommand("xdotool search --name '^Tolvane$' 2>/dev/null | head -1");
      window = found.empty() ? 0 : std::stoul(found);
    }
    if (window != 0)
      misses = ProbeMisses(window, probes);
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_NE(window, 0u) << run.Output();
  EXPECT_EQ(misses, 0u) << run.Output();
  EXPECT_TRUE(RequestProgramWindowClose(window));
  EXPECT_EQ(run.Wait(seconds(90)), 0) << run.Output();
  const std::string out = run.Output();
  EXPECT_NE(out.find("[display-refresh-match] apply result: not attempted"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Vulkan Warning ("), std::string::npos) << out;
  EXPECT_EQ(out.find("Vulkan Error ("), std::string::npos) << out;
}

}  // namespace
}  // namespace qov::testing
