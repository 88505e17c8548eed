// The API-independent immediate drawer: the coordinate space of Begin, the presenter switch and
// the conversion of a draw's scissor to render-target pixels.

#include "ui/immediate_drawer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fake_presenter.h"

namespace qov::ui {
namespace {

// Stands in for a graphics backend: the drawing overrides do nothing, so only the base class's own
// logic is under test. The using declarations make the base members the tests read callable from
// outside.
class RecordingDrawer final : public ImmediateDrawer {
 public:
  std::unique_ptr<ImmediateTexture> CreateTexture(uint32_t, uint32_t, ImmediateTextureFilter, bool,
                                                  const uint8_t*) override {
    return nullptr;
  }
  void BeginDrawBatch(const UIDrawBatch&) override {}
  void Draw(const UIDrawCommand&) override {}
  void EndDrawBatch() override {}

  using ImmediateDrawer::coordinate_space_height;
  using ImmediateDrawer::coordinate_space_width;
  using ImmediateDrawer::draw_context;
  using ImmediateDrawer::ScissorToRenderTarget;

  // One entry per presenter hook, in call order. The digit is whether presenter() was non-null
  // while the hook ran, since std::to_string turns the bool into "1" or "0".
  std::vector<std::string> calls;

 protected:
  void OnLeavePresenter() override {
    calls.push_back("leave " + std::to_string(presenter() != nullptr));
  }
  void OnEnterPresenter() override {
    calls.push_back("enter " + std::to_string(presenter() != nullptr));
  }
};

// One non-positive dimension discards both: a 0 x 720 space on a 1920 x 1080 target becomes 1920 x
// 1080, not 1920 x 720.
TEST(ImmediateDrawer, BeginTakesTheTargetSizeForANonPositiveCoordinateSpace) {
  test::FakePresenter presenter;
  UIDrawContext context(presenter, 1920, 1080);
  RecordingDrawer drawer;
  struct Case {
    float width, height, expected_width, expected_height;
  };
  const Case kCases[] = {
      {1280, 720, 1280, 720}, {0, 720, 1920, 1080}, {1280, -1, 1920, 1080}, {0, 0, 1920, 1080}};
  for (const Case& c : kCases) {
    drawer.Begin(context, c.width, c.height);
    EXPECT_EQ(drawer.draw_context(), &context);
    EXPECT_EQ(drawer.coordinate_space_width(), c.expected_width);
    EXPECT_EQ(drawer.coordinate_space_height(), c.expected_height);
    drawer.End();
    // End must drop the context, which Begin holds by address.
    EXPECT_EQ(drawer.draw_context(), nullptr);
  }
}

TEST(ImmediateDrawer, SetPresenterLeavesTheOldOneBeforeEnteringTheNew) {
  test::FakePresenter first;
  test::FakePresenter second;
  RecordingDrawer drawer;
  drawer.SetPresenter(&first);
  drawer.SetPresenter(&first);  // the same: nothing
  drawer.SetPresenter(&second);
  // Going to no presenter gives a "leave" with no "enter" after it, just as the first call gave an
  // "enter" alone; the repeated null then adds nothing.
  drawer.SetPresenter(nullptr);
  drawer.SetPresenter(nullptr);
  // "leave" sees the old presenter still set; "enter" sees the new one set.
  EXPECT_EQ(drawer.calls, (std::vector<std::string>{"enter 1", "leave 1", "enter 1", "leave 1"}));
  EXPECT_EQ(drawer.presenter(), nullptr);
}

TEST(ImmediateDrawer, ScissorToRenderTarget) {
  test::FakePresenter presenter;
  RecordingDrawer drawer;
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  // The last four fields are checked even when expected is false, so an empty scissor must still
  // produce a defined rectangle.
  struct Case {
    const char* name;
    uint32_t target_width, target_height;
    float space_width, space_height;
    bool scissor;
    float left, top, right, bottom;
    bool expected;
    int32_t x, y, width, height;
  };
  // Edges are scaled, rounded and clamped before the size is taken. With a 1280 target over a 640
  // space the factor is 2, so 10..110 becomes x 20, width 200. Rounding each edge separately turns
  // 10.49..20.51 into 10..21, height 11, while 10.1..10.2 collapses to 10..10, width 0. In the
  // tiny space, 1 and 2 both scale far beyond the target and clamp to 100, leaving nothing.
  const Case kCases[] = {
      {"no scissor: the whole target", 1280, 720, 640, 360, false, 5, 5, 6, 6, true, 0, 0, 1280,
       720},
      {"no scissor on an empty target", 0, 720, 640, 360, false, 0, 0, 0, 0, false, 0, 0, 0, 720},
      {"scaled by target / space", 1280, 720, 640, 360, true, 10, 20, 110, 220, true, 20, 40, 200,
       400},
      {"clamped to the target", 1280, 720, 1280, 720, true, -50, -10, 5000, 900, true, 0, 0, 1280,
       720},
      {"exactly half a pixel rounds down, more rounds up", 100, 100, 100, 100, true, 10.5f, 10.49f,
       20.5f, 20.51f, true, 10, 10, 10, 11},
      {"right before left: empty", 100, 100, 100, 100, true, 50, 10, 40, 20, false, 50, 10, 0, 10},
      {"thinner than half a pixel: empty", 100, 100, 100, 100, true, 10.1f, 10, 10.2f, 20, false,
       10, 10, 0, 10},
      {"left beyond the target: empty", 100, 100, 100, 100, true, 150, 0, 160, 10, false, 100, 0, 0,
       10},
      {"NaN edges: empty", 100, 100, 100, 100, true, kNaN, 0, kNaN, 10, false, 0, 0, 0, 10},
      {"huge edges clamp to the target", 100, 100, 100, 100, true, -1e30f, -1e30f, 1e30f, 1e30f,
       true, 0, 0, 100, 100},
      {"a tiny coordinate space scales past the fixed-point range", 100, 100, 1e-30f, 1e-30f, true,
       1, 1, 2, 2, false, 100, 100, 0, 0},
  };
  for (const Case& c : kCases) {
    // The context lives for one iteration, so End has to run before the next case replaces it.
    UIDrawContext context(presenter, c.target_width, c.target_height);
    drawer.Begin(context, c.space_width, c.space_height);
    UIDrawCommand draw;
    draw.scissor = c.scissor;
    draw.scissor_left = c.left;
    draw.scissor_top = c.top;
    draw.scissor_right = c.right;
    draw.scissor_bottom = c.bottom;
    // No case expects -1, so an output left unwritten fails its check.
    int32_t x = -1, y = -1, width = -1, height = -1;
    EXPECT_EQ(drawer.ScissorToRenderTarget(draw, x, y, width, height), c.expected) << c.name;
    EXPECT_EQ(x, c.x) << c.name;
    EXPECT_EQ(y, c.y) << c.name;
    EXPECT_EQ(width, c.width) << c.name;
    EXPECT_EQ(height, c.height) << c.name;
    drawer.End();
  }
}

}  // namespace
}  // namespace qov::ui
