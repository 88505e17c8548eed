// The overlay drawer and its dialogs without a GPU: a real Dear ImGui context drawing into a
// recording immediate drawer, the test window and the presenter over its fake back end. Frames
// (display size, frame time), the dialog loop with dialogs closing and registering during it,
// attachment to the window and the presenter, input, fonts, and the fences of waiting threads.

#include "ui/imgui_drawer.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "core/clock.h"
#include "fake_app_context.h"
#include "fake_presenter.h"
#include "fake_window.h"
#include "ui/imgui_dialog.h"

namespace qov::ui {
namespace {

using test::FakeWindow;
using KeyAction = FakeWindow::KeyAction;
using MouseAction = FakeWindow::MouseAction;
using Button = MouseEvent::Button;

class RecordingTexture final : public ImmediateTexture {
 public:
  RecordingTexture(uint32_t width, uint32_t height, ImmediateTextureFilter filter, bool repeat,
                   int* live)
      : ImmediateTexture(width, height), filter(filter), repeat(repeat), live_(live) {
    ++*live_;
  }
  ~RecordingTexture() override { --*live_; }
  const ImmediateTextureFilter filter;
  const bool repeat;

 private:
  int* live_;
};

// Records what the overlay hands the immediate drawer.
class RecordingImmediateDrawer final : public ImmediateDrawer {
 public:
  struct Batch {
    uint32_t vertex_count;
    uint32_t index_count;
    std::vector<UIDrawCommand> draws;
  };
  int live_textures = 0;
  int textures_made = 0;
  int begins = 0;
  float space_width = 0;
  float space_height = 0;
  std::vector<Batch> batches;  // of the last Begin

  std::unique_ptr<ImmediateTexture> CreateTexture(uint32_t width, uint32_t height,
                                                  ImmediateTextureFilter filter, bool repeat,
                                                  const uint8_t* data) override {
    ++textures_made;
    return std::make_unique<RecordingTexture>(width, height, filter, repeat, &live_textures);
  }
  void Begin(UIDrawContext& context, float width, float height) override {
    ImmediateDrawer::Begin(context, width, height);
    ++begins;
    space_width = coordinate_space_width();
    space_height = coordinate_space_height();
    batches.clear();
  }
  void BeginDrawBatch(const UIDrawBatch& batch) override {
    batches.push_back({batch.vertex_count, batch.index_count, {}});
  }
  void Draw(const UIDrawCommand& draw) override { batches.back().draws.push_back(draw); }
  void EndDrawBatch() override {}
};

// A dialog whose frames run a test function; counts its frames and closes.
class TestDialog : public ImGuiDialog {
 public:
  TestDialog(ImGuiDrawer* drawer, std::string name, std::vector<std::string>* trace)
      : ImGuiDialog(drawer), name_(std::move(name)), trace_(trace) {}
  std::function<void(TestDialog&)> on_draw;
  std::function<void()> on_close;

 protected:
  void OnDraw(ImGuiIO&) override {
    trace_->push_back(name_);
    if (on_draw) {
      on_draw(*this);
    }
  }
  void OnClose() override {
    trace_->push_back(name_ + " closed");
    if (on_close) {
      on_close();
    }
  }

 private:
  std::string name_;
  std::vector<std::string>* trace_;
};

class ImGuiDrawerTest : public ::testing::Test {
 public:  // the table cases below drive the fixture
  ImGuiDrawerTest() {
    auto displays = std::make_unique<test::FakeDisplays>();
    vblank_ = displays->source;
    presenter_ = std::make_unique<test::FakePresenter>(nullptr, std::move(displays));
    EXPECT_TRUE(presenter_->InitializeBase());
    window_.SetPresenter(presenter_.get());
    EXPECT_TRUE(window_.Open());
    drawer_ = std::make_unique<ImGuiDrawer>(&window_, 64);
    drawer_->SetPresenter(presenter_.get());
    drawer_->SetImmediateDrawer(&immediate_);
  }
  ~ImGuiDrawerTest() override {
    drawer_.reset();
    window_.SetPresenter(nullptr);
    vblank_->FreeRun();  // the presenter's vertical-blank thread ends without waiting
  }

  // One overlay frame, as the presenter's UI paint runs it.
  void Frame() {
    UIDrawContext context(*presenter_, 1280, 720);
    drawer_->Draw(context);
  }
  // Whether the drawer is among the window's input listeners: only it handles characters.
  bool ListensToWindow() { return window_.SendKey(KeyAction::kChar, 'x'); }
  // Whether the presenter paints UI drawers, the drawer being the only one.
  bool PaintedByPresenter() {
    window_.Paint(true);
    auto paints = presenter_->paints();
    return !paints.empty() && paints.back().with_ui_drawers;
  }
  ImGuiIO& io() { return drawer_->CurrentIO(); }

  test::FakeAppContext context_;
  FakeWindow window_{context_};
  std::shared_ptr<test::FakeVBlankSource> vblank_;
  std::unique_ptr<test::FakePresenter> presenter_;
  RecordingImmediateDrawer immediate_;
  std::unique_ptr<ImGuiDrawer> drawer_;
  std::vector<std::string> trace_;
};

// ---------------------------------------------------------------------------------------------
// Fonts, attachment and frames.

TEST_F(ImGuiDrawerTest, BuildsTheFontTextureForEachImmediateDrawer) {
  ASSERT_EQ(immediate_.live_textures, 1);
  const auto* font = static_cast<const RecordingTexture*>(drawer_->font_texture());
  EXPECT_EQ(font->filter, ImmediateTextureFilter::kLinear);
  EXPECT_TRUE(font->repeat);
  EXPECT_EQ(io().Fonts->TexID, static_cast<ImTextureID>(const_cast<RecordingTexture*>(font)));
  // The embedded font covers Latin-1; the IPA Gothic merge adds the kana.
  ImFont* overlay_font = io().Fonts->Fonts[0];
  EXPECT_NE(overlay_font->FindGlyphNoFallback(0x00E9), nullptr);
  EXPECT_NE(overlay_font->FindGlyphNoFallback(0x3042), nullptr);

  RecordingImmediateDrawer other;
  drawer_->SetImmediateDrawer(&other);
  EXPECT_EQ(immediate_.live_textures, 0);
  EXPECT_EQ(other.live_textures, 1);
  EXPECT_EQ(io().Fonts->TexID,
            static_cast<ImTextureID>(const_cast<ImmediateTexture*>(drawer_->font_texture())));
  drawer_->SetImmediateDrawer(nullptr);
  EXPECT_EQ(other.live_textures, 0);
  EXPECT_EQ(io().Fonts->TexID, nullptr);
  // Without an immediate drawer nothing is drawn, dialogs or not.
  TestDialog dialog(drawer_.get(), "a", &trace_);
  Frame();
  EXPECT_TRUE(trace_.empty());
}

TEST(ImGuiDrawerFonts, AJapaneseFontThatCannotBeReachedOnlyLeavesItsGlyphsOut) {
  test::FakeAppContext context;
  FakeWindow window(context);
  // Absent, and a path the file system refuses to look up at all.
  const std::filesystem::path kPaths[] = {"/nonexistent/ipag.ttf",
                                          "/" + std::string(5000, 'x') + "/ipag.ttf"};
  for (const auto& path : kPaths) {
    qov::test::LogCapture log;
    ImGuiDrawer::SetJapaneseFontPathForTesting(path);
    ImGuiDrawer drawer(&window, 64);
    ImGuiDrawer::SetJapaneseFontPathForTesting({});
    EXPECT_TRUE(log.Has("Unable to load Japanese font; JP characters will be boxes"));
    RecordingImmediateDrawer immediate;
    drawer.SetImmediateDrawer(&immediate);
    ImFont* font = drawer.CurrentIO().Fonts->Fonts[0];
    EXPECT_NE(font->FindGlyphNoFallback('A'), nullptr);
    EXPECT_EQ(font->FindGlyphNoFallback(0x3042), nullptr);
    drawer.SetImmediateDrawer(nullptr);
  }
}

TEST_F(ImGuiDrawerTest, AttachesToTheWindowAndThePresenterExactlyWhileDialogsExist) {
  EXPECT_FALSE(ListensToWindow());
  EXPECT_FALSE(PaintedByPresenter());
  auto dialog = std::make_unique<TestDialog>(drawer_.get(), "a", &trace_);
  EXPECT_TRUE(ListensToWindow());
  EXPECT_TRUE(PaintedByPresenter());
  // Registering twice keeps one entry; unregistering a stranger does nothing.
  drawer_->RegisterDialog(dialog.get());
  EXPECT_EQ(drawer_->dialog_count(), 1u);
  drawer_->UnregisterDialog(reinterpret_cast<ImGuiDialog*>(&trace_));
  EXPECT_EQ(drawer_->dialog_count(), 1u);

  // A presenter switch moves the drawer along while dialogs exist.
  test::FakePresenter other;
  drawer_->SetPresenter(&other);
  EXPECT_FALSE(PaintedByPresenter());
  drawer_->SetPresenter(presenter_.get());
  EXPECT_TRUE(PaintedByPresenter());

  // Each overlay frame of a paint asks for the next while a dialog remains.
  int requests = window_.paint_requests.load();
  EXPECT_TRUE(PaintedByPresenter());
  EXPECT_GT(window_.paint_requests.load(), requests);

  dialog.reset();
  EXPECT_FALSE(ListensToWindow());
  requests = window_.paint_requests.load();
  EXPECT_FALSE(PaintedByPresenter());
  EXPECT_EQ(window_.paint_requests.load(), requests);
}

TEST_F(ImGuiDrawerTest, DisplaySizeIsTheClientAreaIn96DpiUnits) {
  struct Case {
    uint32_t dpi, width, height;
    float expected_width, expected_height;
  };
  const Case kCases[] = {{144, 1920, 1080, 1280, 720},
                         {96, 1280, 720, 1280, 720},
                         {0, 800, 600, 800, 600},
                         {192, 1281, 721, 640.5f, 360.5f}};
  TestDialog dialog(drawer_.get(), "a", &trace_);
  for (const Case& c : kCases) {
    window_.dpi = c.dpi;
    window_.Resize(c.width, c.height);
    Frame();
    EXPECT_EQ(io().DisplaySize.x, c.expected_width) << c.dpi;
    EXPECT_EQ(io().DisplaySize.y, c.expected_height) << c.dpi;
    // The immediate drawer stretches ImGui's units over the render target.
    EXPECT_EQ(immediate_.space_width, c.expected_width);
    EXPECT_EQ(immediate_.space_height, c.expected_height);
  }
}

// A client area shrunk to a sliver runs no overlay frame: ImGui would move the windows into it
// and keep them there (the old code handed it a 1x1 display, and the windows stayed in the
// corner once the window was large again).
TEST_F(ImGuiDrawerTest, AWindowShrunkToASliverLeavesTheOverlayWindowsWhereTheyWere) {
  TestDialog dialog(drawer_.get(), "a", &trace_);
  dialog.on_draw = [](TestDialog&) {
    ImGui::SetNextWindowPos(ImVec2(900, 500), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(300, 150), ImGuiCond_FirstUseEver);
    ImGui::Begin("Corner##qov");
    ImGui::Text("Placed");
    ImGui::End();
  };
  window_.Resize(1280, 720);
  Frame();
  Frame();
  for (auto [width, height] : {std::pair{1u, 1u}, {100u, 720u}, {1280u, 20u}, {0u, 0u}}) {
    window_.Resize(width, height);
    trace_.clear();
    Frame();
    Frame();
    EXPECT_TRUE(trace_.empty()) << width << "x" << height;
  }
  window_.Resize(1280, 720);
  Frame();
  Frame();
  EXPECT_FALSE(trace_.empty());
  ImGuiWindow* corner = ImGui::FindWindowByName("Corner##qov");
  ASSERT_NE(corner, nullptr);
  EXPECT_EQ(corner->Pos.x, 900.0f);
  EXPECT_EQ(corner->Pos.y, 500.0f);
}

uint64_t g_ticks = 0;
uint64_t FakeTicks() {
  return g_ticks;
}

TEST(ImGuiDrawerClock, FrameTimeIsASixtiethWhenTheClockStallsOrGoesBack) {
  g_ticks = 1'000'000;
  Clock::SetHostSourcesForTesting(FakeTicks, 1'000'000, nullptr);
  {
    test::FakeAppContext context;
    FakeWindow window(context);
    ASSERT_TRUE(window.Open());
    RecordingImmediateDrawer immediate;
    test::FakePresenter presenter;
    ImGuiDrawer drawer(&window, 64);
    drawer.SetImmediateDrawer(&immediate);
    std::vector<std::string> trace;
    TestDialog dialog(&drawer, "a", &trace);
    struct Step {
      int64_t advance;
      float expected;
    };
    const Step kSteps[] = {{50'000, 0.05f}, {0, 1.0f / 60}, {-30'000, 1.0f / 60}, {20'000, 0.02f}};
    for (const Step& step : kSteps) {
      g_ticks += step.advance;
      UIDrawContext draw_context(presenter, 1280, 720);
      drawer.Draw(draw_context);
      EXPECT_FLOAT_EQ(drawer.CurrentIO().DeltaTime, step.expected) << step.advance;
    }
  }
  Clock::SetHostSourcesForTesting(nullptr, 0, nullptr);
}

TEST_F(ImGuiDrawerTest, SubmitsEveryDrawListWithTheFontTextureAndClipRectangles) {
  TestDialog dialog(drawer_.get(), "a", &trace_);
  dialog.on_draw = [](TestDialog&) {
    ImGui::SetNextWindowPos(ImVec2(10, 20));
    ImGui::Begin("Test##qov");
    ImGui::TextUnformatted("Hello");
    ImGui::End();
  };
  Frame();  // a new window shows from its second frame on
  Frame();
  ASSERT_FALSE(immediate_.batches.empty());
  size_t indices = 0;
  for (const auto& batch : immediate_.batches) {
    uint32_t used = 0;
    for (const UIDrawCommand& draw : batch.draws) {
      EXPECT_EQ(draw.primitive, UIPrimitive::kTriangleList);
      EXPECT_EQ(draw.index_offset, used);
      EXPECT_EQ(draw.base_vertex, 0u);
      EXPECT_EQ(draw.texture, drawer_->font_texture());
      EXPECT_TRUE(draw.scissor);
      EXPECT_LE(draw.scissor_left, draw.scissor_right);
      used += draw.count;
    }
    EXPECT_EQ(used, batch.index_count);
    indices += used;
  }
  EXPECT_GT(indices, 0u);
}

// ---------------------------------------------------------------------------------------------
// The dialog loop.

TEST_F(ImGuiDrawerTest, ADialogClosingItselfLetsTheNextDrawInTheSameFrame) {
  auto* a = new TestDialog(drawer_.get(), "a", &trace_);
  auto b = std::make_unique<TestDialog>(drawer_.get(), "b", &trace_);
  a->on_draw = [](TestDialog& self) { self.Close(); };
  Frame();
  EXPECT_EQ(trace_, (std::vector<std::string>{"a", "a closed", "b"}));
  trace_.clear();
  Frame();
  EXPECT_EQ(trace_, (std::vector<std::string>{"b"}));

  // Closed from outside a frame: one more OnDraw, then the close. The last dialog gone, the
  // drawer detaches after the frame.
  b->Close();
  trace_.clear();
  Frame();
  b.release();  // destroyed by its close
  EXPECT_EQ(trace_, (std::vector<std::string>{"b", "b closed"}));
  EXPECT_EQ(drawer_->dialog_count(), 0u);
  EXPECT_FALSE(ListensToWindow());
  EXPECT_FALSE(PaintedByPresenter());
}

TEST_F(ImGuiDrawerTest, ADialogMadeDuringTheLoopIsDrawnInTheSameFrame) {
  // The only dialog closes and its close opens a follow-up: the list is empty for a moment in
  // the middle of the loop, which must neither detach nor attach the drawer.
  auto* first = new TestDialog(drawer_.get(), "first", &trace_);
  TestDialog* follow_up = nullptr;
  first->on_draw = [](TestDialog& self) { self.Close(); };
  first->on_close = [&] { follow_up = new TestDialog(drawer_.get(), "follow-up", &trace_); };
  Frame();
  EXPECT_EQ(trace_, (std::vector<std::string>{"first", "first closed", "follow-up"}));
  EXPECT_EQ(drawer_->dialog_count(), 1u);
  EXPECT_TRUE(ListensToWindow());
  EXPECT_TRUE(PaintedByPresenter());
  // And one dialog removing another that is already drawn in this frame skips nothing.
  auto* third = new TestDialog(drawer_.get(), "third", &trace_);
  third->on_draw = [&](TestDialog&) {
    if (follow_up) {
      delete follow_up;
      follow_up = nullptr;
    }
  };
  auto fourth = std::make_unique<TestDialog>(drawer_.get(), "fourth", &trace_);
  trace_.clear();
  Frame();
  EXPECT_EQ(trace_, (std::vector<std::string>{"follow-up", "third", "fourth"}));
  delete third;
  fourth.reset();
  EXPECT_FALSE(ListensToWindow());
}

// ---------------------------------------------------------------------------------------------
// Input.

TEST_F(ImGuiDrawerTest, OnlyNonZeroCharactersAreHandled) {
  TestDialog dialog(drawer_.get(), "a", &trace_);
  // A focused text field: ImGui wants text, and still no key event is taken from the game.
  char text[32] = "";
  dialog.on_draw = [&](TestDialog&) {
    ImGui::Begin("Edit##qov");
    ImGui::SetKeyboardFocusHere();
    ImGui::InputText("##v", text, sizeof(text));
    ImGui::End();
  };
  Frame();
  Frame();
  Frame();
  ASSERT_TRUE(io().WantTextInput);
  EXPECT_FALSE(window_.SendKey(KeyAction::kDown, 'A'));
  EXPECT_FALSE(window_.SendKey(KeyAction::kUp, 'A'));
  EXPECT_FALSE(window_.SendKey(KeyAction::kChar, 0));
  EXPECT_TRUE(window_.SendKey(KeyAction::kChar, 'h'));
  EXPECT_TRUE(window_.SendKey(KeyAction::kChar, 0x00E9));  // é, a UTF-16 code unit
  Frame();
  EXPECT_STREQ(text, "h\xC3\xA9");
}

TEST_F(ImGuiDrawerTest, KeysReachTheirSlotsAndDetachingReleasesThem) {
  auto dialog = std::make_unique<TestDialog>(drawer_.get(), "a", &trace_);
  struct Case {
    uint16_t virtual_key;
    bool mapped;
  };
  const Case kCases[] = {{'A', true},   {'0', true},   {0x7B, true},  {0x69, true},
                         {0xDE, true},  {0x6F, true},  {0x10, true},  {0x5B, false},
                         {0xA0, false}, {0x6C, false}, {0x7C, false}, {0x5D, false}};
  for (const Case& c : kCases) {
    EXPECT_EQ(ImGuiDrawer::MapVirtualKeyToImGuiKey(c.virtual_key) >= 0, c.mapped)
        << std::hex << c.virtual_key;
  }
  window_.SendKey(KeyAction::kDown, 'A');
  window_.SendKey(KeyAction::kDown, 0x10);  // shift
  window_.SendKey(KeyAction::kDown, 0x5B);  // the Windows key: only the modifier flag
  EXPECT_TRUE(io().KeysDown['A']);
  EXPECT_TRUE(io().KeyShift);
  EXPECT_TRUE(io().KeySuper);
  EXPECT_FALSE(io().KeysDown[0x5B]);
  // ImGui's own keys read the slots of their virtual keys.
  window_.SendKey(KeyAction::kDown, 0x0D);
  Frame();
  EXPECT_TRUE(ImGui::IsKeyDown(ImGui::GetKeyIndex(ImGuiKey_Enter)));
  window_.SendKey(KeyAction::kUp, 0x10);
  EXPECT_FALSE(io().KeyShift);

  // Pressed, never released: detaching leaves no key and no button down.
  window_.SendMouse(MouseAction::kDown, Button::kLeft, 5, 5);
  EXPECT_EQ(window_.mouse_capture_count(), 1u);
  dialog.reset();
  EXPECT_FALSE(io().KeysDown['A']);
  EXPECT_FALSE(io().KeysDown[0x0D]);
  EXPECT_FALSE(io().MouseDown[0]);
  EXPECT_EQ(io().MousePos.x, -FLT_MAX);
  EXPECT_EQ(window_.mouse_capture_count(), 0u);
}

TEST_F(ImGuiDrawerTest, LeftAndRightButtonsCaptureTheMouseOthersNeverReachImGui) {
  TestDialog dialog(drawer_.get(), "a", &trace_);
  window_.dpi = 192;  // positions scale to 96-DPI units
  EXPECT_FALSE(window_.SendMouse(MouseAction::kDown, Button::kMiddle, 100, 50));
  window_.SendMouse(MouseAction::kDown, Button::kX1, 100, 50);
  for (bool down : io().MouseDown) {
    EXPECT_FALSE(down);
  }
  EXPECT_EQ(window_.mouse_capture_count(), 0u);
  EXPECT_EQ(io().MousePos.x, 50.0f);
  EXPECT_EQ(io().MousePos.y, 25.0f);

  EXPECT_FALSE(window_.SendMouse(MouseAction::kDown, Button::kLeft, 10, 10));
  window_.SendMouse(MouseAction::kDown, Button::kLeft, 10, 10);  // already down: nothing
  window_.SendMouse(MouseAction::kDown, Button::kRight, 10, 10);
  EXPECT_TRUE(io().MouseDown[0]);
  EXPECT_TRUE(io().MouseDown[1]);
  EXPECT_EQ(window_.mouse_capture_count(), 1u);
  window_.SendMouse(MouseAction::kUp, Button::kLeft, 10, 10);
  EXPECT_EQ(window_.mouse_capture_count(), 1u);
  window_.SendMouse(MouseAction::kUp, Button::kRight, 10, 10);
  window_.SendMouse(MouseAction::kUp, Button::kRight, 10, 10);  // already up: nothing
  EXPECT_EQ(window_.mouse_capture_count(), 0u);

  EXPECT_FALSE(window_.SendMouse(MouseAction::kWheel, Button::kNone, 0, 0, -240));
  EXPECT_EQ(io().MouseWheel, -2.0f);
  window_.SendMouse(MouseAction::kWheel, Button::kNone, 0, 0, 60);
  EXPECT_EQ(io().MouseWheel, -1.5f);
}

TEST_F(ImGuiDrawerTest, ATouchDrivesTheLeftButtonAndHidesThePointerWhenItEnds) {
  TestDialog dialog(drawer_.get(), "a", &trace_);
  window_.SendMouse(MouseAction::kDown, Button::kLeft, 10, 10);
  // A touch takes over from a pressed mouse: the capture goes.
  window_.SendTouch(7, TouchEvent::Action::kDown, 40, 30);
  EXPECT_EQ(window_.mouse_capture_count(), 0u);
  // The mouse's press, its release and the touch's press are each seen by a frame of their own.
  Frame();
  EXPECT_TRUE(io().MouseDown[0]);
  Frame();
  EXPECT_FALSE(io().MouseDown[0]);
  Frame();
  EXPECT_TRUE(io().MouseDown[0]);
  window_.SendTouch(8, TouchEvent::Action::kMove, 99, 99);  // another pointer: ignored
  EXPECT_EQ(io().MousePos.x, 40.0f);
  window_.SendTouch(7, TouchEvent::Action::kUp, 41, 31);
  EXPECT_FALSE(io().MouseDown[0]);
  EXPECT_EQ(io().MousePos.x, 41.0f);
  Frame();
  EXPECT_EQ(io().MousePos.x, -FLT_MAX);
}

// A press and a release that both arrive between two frames (a quick tap, a touchpad's
// tap-to-click, a fast typist's Enter): ImGui reads the states once per frame, so the press is
// kept for one frame and the release comes with the next.
TEST_F(ImGuiDrawerTest, APressShorterThanAFrameStillReachesAButtonAndAnEnterField) {
  TestDialog dialog(drawer_.get(), "a", &trace_);
  int clicks = 0;
  int entered = 0;
  char text[32] = "";
  bool focus = true;
  ImVec2 button_centre;
  dialog.on_draw = [&](TestDialog&) {
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::Begin("Quick##qov", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
    if (ImGui::Button("Press me", ImVec2(120, 40))) {
      ++clicks;
    }
    button_centre = ImVec2(ImGui::GetItemRectMin().x + 60, ImGui::GetItemRectMin().y + 20);
    if (focus) {
      ImGui::SetKeyboardFocusHere();
      focus = false;
    }
    if (ImGui::InputText("##line", text, sizeof(text), ImGuiInputTextFlags_EnterReturnsTrue)) {
      ++entered;
      focus = true;  // the console keeps its field focused after each line
    }
    ImGui::End();
  };
  for (int i = 0; i < 3; ++i) {
    Frame();
  }
  ASSERT_TRUE(io().WantTextInput);
  for (int round = 1; round <= 5; ++round) {
    window_.SendKey(KeyAction::kDown, 0x0D);
    window_.SendKey(KeyAction::kUp, 0x0D);
    Frame();
    Frame();
    Frame();
    EXPECT_EQ(entered, round);
  }
  for (int round = 1; round <= 5; ++round) {
    const int32_t x = int32_t(button_centre.x);
    const int32_t y = int32_t(button_centre.y);
    window_.SendMouse(MouseAction::kMove, Button::kNone, x, y);
    Frame();
    window_.SendMouse(MouseAction::kDown, Button::kLeft, x, y);
    window_.SendMouse(MouseAction::kUp, Button::kLeft, x, y);
    Frame();
    Frame();
    EXPECT_EQ(clicks, round);
  }
  // Three taps between two frames: three clicks, one every other frame.
  const int32_t x = int32_t(button_centre.x);
  const int32_t y = int32_t(button_centre.y);
  for (int tap = 0; tap < 3; ++tap) {
    window_.SendMouse(MouseAction::kDown, Button::kLeft, x, y);
    window_.SendMouse(MouseAction::kUp, Button::kLeft, x, y);
  }
  EXPECT_EQ(window_.mouse_capture_count(), 0u);
  for (int i = 0; i < 8; ++i) {
    Frame();
  }
  EXPECT_EQ(clicks, 8);
  // Two taps, each followed by more pointer moves than the queue holds (a mouse that reports at
  // a high rate while no frame runs): the moves must not push both changes of a tap into one
  // frame, where the press would never be seen.
  for (int tap = 0; tap < 2; ++tap) {
    window_.SendMouse(MouseAction::kDown, Button::kLeft, x, y);
    window_.SendMouse(MouseAction::kUp, Button::kLeft, x, y);
    for (int move = 0; move < 600; ++move) {
      window_.SendMouse(MouseAction::kMove, Button::kNone, x + move % 2, y);
    }
  }
  for (int i = 0; i < 8; ++i) {
    Frame();
  }
  EXPECT_EQ(clicks, 10);
}

// ---------------------------------------------------------------------------------------------
// Message boxes and waiting threads.

// Clicks at ImGui position (x, y), a frame for each step as a user's click spans frames.
void Click(FakeWindow& window, const std::function<void()>& frame, float x, float y) {
  window.SendMouse(MouseAction::kMove, Button::kNone, int32_t(x), int32_t(y));
  frame();
  window.SendMouse(MouseAction::kDown, Button::kLeft, int32_t(x), int32_t(y));
  frame();
  window.SendMouse(MouseAction::kUp, Button::kLeft, int32_t(x), int32_t(y));
  frame();
}

// Where the message box's popup window is, once drawn.
ImGuiWindow* PopupWindow(ImGuiDrawer& drawer, const char* title) {
  drawer.CurrentIO();
  return ImGui::FindWindowByName(title);
}

TEST_F(ImGuiDrawerTest, AMessageBoxClosesOnOkAndWakesItsWaiterAfterTheClose) {
  thread::Fence fence;
  MessageBoxDialog* box = MessageBoxDialog::Open(drawer_.get(), "Notice", "Disk full");
  box->AddWaitingFence(&fence);
  std::promise<size_t> woke;
  std::thread waiter([&] {
    fence.Wait();
    woke.set_value(drawer_->dialog_count());  // seen by the waiter: the box is gone
  });
  std::future<size_t> woken = woke.get_future();
  Frame();
  Frame();
  ImGuiWindow* popup = PopupWindow(*drawer_, "Notice");
  ASSERT_NE(popup, nullptr);
  EXPECT_TRUE(popup->Active);
  EXPECT_EQ(woken.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // A modal popup wants the mouse everywhere: the game's input is held neutral meanwhile.
  std::shared_ptr<const std::atomic<bool>> wants_mouse = drawer_->want_capture_mouse();
  window_.SendMouse(MouseAction::kMove, Button::kNone, 1, 1);
  Frame();
  EXPECT_TRUE(wants_mouse->load());
  // The "OK" button is the last row, at the popup's left padding.
  const ImGuiStyle& style = ImGui::GetStyle();
  float x = popup->Pos.x + style.WindowPadding.x + 4;
  float y = popup->Pos.y + popup->Size.y - style.WindowPadding.y - 4;
  Click(
      window_, [&] { Frame(); }, x, y);
  ASSERT_EQ(woken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(woken.get(), 0u);
  waiter.join();
  EXPECT_FALSE(ListensToWindow());
  EXPECT_FALSE(wants_mouse->load());
}

TEST_F(ImGuiDrawerTest, AMessageBoxFieldKeepsTheWholeBodyWhileActive) {
  const std::string kBody = "Line one\nLast";
  MessageBoxDialog::Open(drawer_.get(), "Body", kBody);
  Frame();
  Frame();
  ImGuiWindow* popup = PopupWindow(*drawer_, "Body");
  ASSERT_NE(popup, nullptr);
  const ImGuiStyle& style = ImGui::GetStyle();
  float x = popup->Pos.x + style.WindowPadding.x + 20;
  float y = popup->Pos.y + popup->TitleBarHeight() + style.WindowPadding.y + 4;
  Click(
      window_, [&] { Frame(); }, x, y);
  ImGuiID field = ImGui::GetActiveID();
  ASSERT_NE(field, 0u) << "the text field is active";
  ImGuiInputTextState* state = ImGui::GetInputTextState(field);
  ASSERT_NE(state, nullptr);
  // The field's own copy of the text (ASCII here, one code unit a character).
  std::string shown(state->TextW.Data, state->TextW.Data + state->CurLenW);
  EXPECT_EQ(shown, kBody);
  // The drawer's end destroys the box it still holds.
}

TEST_F(ImGuiDrawerTest, WaitersWakeOnceTheirDialogIsDestroyed) {
  struct Case {
    const char* name;
    std::function<void(ImGuiDrawerTest&, thread::Fence&, thread::Fence&)> run;
    const char* expected_trace;
  };
  const Case kCases[] = {
      {"closed: OnClose first, then the fences in the order added",
       [](ImGuiDrawerTest& t, thread::Fence& first, thread::Fence& second) {
         auto* dialog = new TestDialog(t.drawer_.get(), "a", &t.trace_);
         dialog->AddWaitingFence(&first);
         dialog->AddWaitingFence(&second);
         dialog->AddWaitingFence(&first);
         dialog->on_draw = [](TestDialog& self) { self.Close(); };
         t.Frame();
       },
       "a,a closed"},
      {"deleted by its owner: no OnClose",
       [](ImGuiDrawerTest& t, thread::Fence& first, thread::Fence& second) {
         auto dialog = std::make_unique<TestDialog>(t.drawer_.get(), "a", &t.trace_);
         dialog->AddWaitingFence(&first);
         dialog->AddWaitingFence(&second);
       },
       ""},
      {"a message box left at the drawer's end",
       [](ImGuiDrawerTest& t, thread::Fence& first, thread::Fence& second) {
         MessageBoxDialog* box = MessageBoxDialog::Open(t.drawer_.get(), "Left", "behind");
         box->AddWaitingFence(&first);
         box->AddWaitingFence(&second);
         t.Frame();
         t.drawer_.reset();
       },
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!drawer_) {
      drawer_ = std::make_unique<ImGuiDrawer>(&window_, 64);
      drawer_->SetImmediateDrawer(&immediate_);
    }
    trace_.clear();
    thread::Fence first;
    thread::Fence second;
    std::promise<void> first_woke;
    std::promise<void> second_woke;
    std::thread first_waiter([&] {
      first.Wait();
      first_woke.set_value();
    });
    std::thread second_waiter([&] {
      second.Wait();
      second_woke.set_value();
    });
    c.run(*this, first, second);
    bool woke =
        first_woke.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
        second_woke.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(woke);
    if (!woke) {
      first.Signal();  // let the threads end
      second.Signal();
    }
    first_waiter.join();
    second_waiter.join();
    std::string trace;
    for (const std::string& entry : trace_) {
      trace += (trace.empty() ? "" : ",") + entry;
    }
    EXPECT_EQ(trace, c.expected_trace);
  }
}

}  // namespace
}  // namespace qov::ui
