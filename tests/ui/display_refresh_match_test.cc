// Refresh matching's chooser on mode lists, and the SDL window's fullscreen on a real X server:
// refresh matching over a fake display back end (Xvfb's one mode has no usable rate), covering
// the display with and without a window manager, and the windowed size coming back.

#include "ui/display_refresh_match.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/cvar.h"
#include "display_lock.h"
#include "presenter_stand_in.h"
#include "ui/sdl_app_context.h"
#include "ui/sdl_window.h"
#include "window_test_helpers.h"

// Checks the mode chooser as a plain function over tables, then real SDL windows entering and
// leaving fullscreen. In most window tests a fake display replaces the back end; it, the presenter
// and the closing listener append short words to one shared trace, so the order of calls across
// them can be compared. Log lines show which mode was chosen and why. The window tests need an X
// display and are skipped without one, and they hold the display lock while their window exists.
QOV_DECLARE_BOOL(display_refresh_match);

namespace qov::ui {
namespace {

// Sets the fifth field to 0 for each mode built here, so comparing two modes comes down to the
// four arguments.
DisplayMode Mode(uint32_t width, uint32_t height, uint32_t bits, uint32_t rate) {
  return {width, height, bits, rate, 0};
}

TEST(RefreshMatchChooser, Table) {
  // 120 Hz is the only right answer for a 144 Hz original: both 240 Hz modes differ in depth or
  // size, 60 is lower, 144 and 90 are no multiples of 60. The 0 entry matters because 0 divides
  // evenly by 60 and still must not count.
  const std::vector<DisplayMode> offered = {
      Mode(2560, 1440, 32, 144), Mode(2560, 1440, 32, 60),  Mode(2560, 1440, 32, 120),
      Mode(2560, 1440, 16, 240), Mode(1920, 1080, 32, 240), Mode(2560, 1440, 32, 0),
      Mode(2560, 1440, 32, 90),
  };
  // Each mode fails on one point alone: rate, bit depth, size, and an unknown rate.
  const std::vector<DisplayMode> none_qualifying = {
      Mode(2560, 1440, 32, 144), Mode(2560, 1440, 16, 120), Mode(1920, 1080, 32, 120),
      Mode(2560, 1440, 32, 0)};
  // The 60 Hz row is refused although 120 Hz is on offer: a rate that already fits is left alone,
  // not raised. Whole-number rates cut 59.94 to 59 and 119.88 to 119, hence those two rows.
  const struct Case {
    const char* what;
    uint32_t rate;
    const std::vector<DisplayMode>* modes;
    bool enabled;
    bool active;
    uint32_t chosen_rate;  // 0: none
    const char* reason;
  } kCases[] = {
      {"144 Hz picks the highest same-size multiple", 144, &offered, true, false, 120, ""},
      {"nothing qualifying", 144, &none_qualifying, true, false, 0,
       "no supported 60 Hz multiple at the same resolution and bit depth"},
      {"60 Hz", 60, &offered, true, false, 0, "original refresh is already a multiple of 60"},
      {"120 Hz", 120, &offered, true, false, 0, "original refresh is already a multiple of 60"},
      {"59 Hz", 59, &offered, true, false, 0,
       "original refresh is a 59.94 Hz-style multiple of 60"},
      {"119 Hz", 119, &offered, true, false, 0,
       "original refresh is a 59.94 Hz-style multiple of 60"},
      {"rate unknown", 0, &offered, true, false, 0, "original refresh rate unavailable"},
      {"setting off", 144, &offered, false, false, 0, "display_refresh_match=false"},
      {"change already active", 144, &offered, true, true, 0,
       "a display mode change is already active"},
  };
  for (const Case& c : kCases) {
    // Only the rate varies; size and depth stay those that the mode lists are built around.
    const DisplayMode current = Mode(2560, 1440, 32, c.rate);
    const RefreshMatchChoice choice =
        ChooseRefreshMatchMode(&current, *c.modes, c.enabled, c.active);
    if (c.chosen_rate == 0) {
      EXPECT_FALSE(choice.mode.has_value()) << c.what;
      EXPECT_EQ(choice.reason, c.reason) << c.what;
    } else {
      // Fatal, unlike the checks around it, because the next line dereferences the optional.
      ASSERT_TRUE(choice.mode.has_value()) << c.what;
      EXPECT_EQ(*choice.mode, Mode(2560, 1440, 32, c.chosen_rate)) << c.what;
    }
  }
  // A null current mode is valid input and gives a reason of its own, apart from the unknown rate
  // of 0.
  EXPECT_EQ(ChooseRefreshMatchMode(nullptr, offered, true, false).reason,
            "original mode unavailable");
  EXPECT_EQ(FormatDisplayMode(Mode(2560, 1440, 32, 120)), "2560x1440x32 @ 120 Hz");
}

// A display at 144 Hz offering 120 Hz; it records its calls in the shared trace and fails the
// calls the test asks it to.
class FakeDisplay final : public DisplayModeBackend {
 public:
  // The trace is borrowed and must outlive the window, which owns this object and may still
  // restore from its destructor.
  explicit FakeDisplay(std::vector<std::string>* trace) : trace_(trace) {}
  // Counts down: this many of the coming restores fail, then they succeed again. apply_result, in
  // contrast, is returned until a test changes it, and restores counts failed attempts too.
  int restore_failures = 0;
  int apply_result = 0;
  int restores = 0;

  // Reports 144 Hz even after ApplyMode, so each entry into fullscreen starts from the same
  // original mode.
  bool GetCurrentMode(int, DisplayMode& mode_out) override {
    mode_out = Mode(1920, 1200, 24, 144);
    return true;
  }
  // Both 120 and 60 would do, so "apply 120" in the trace also shows that the higher one is taken.
  std::vector<DisplayMode> GetModes(int) override {
    return {Mode(1920, 1200, 24, 144), Mode(1920, 1200, 24, 120), Mode(1920, 1200, 24, 60)};
  }
  int ApplyMode(int, const DisplayMode& mode) override {
    // Recorded before the result is known, so a refused change leaves an entry as well.
    trace_->push_back("apply " + std::to_string(mode.refresh_rate));
    return apply_result;
  }
  int RestoreMode(int) override {
    ++restores;
    trace_->push_back("restore");
    if (restore_failures > 0) {
      --restore_failures;
      return -1;
    }
    return 0;
  }

 private:
  std::vector<std::string>* trace_;
};

// Records monitor updates and the close notification in the same trace as the display.
class TracingPresenter final : public test::PresenterStandIn {
 public:
  // Only the first fullscreen test attaches this presenter; the traces of the others hold no
  // "monitor" entries.
  explicit TracingPresenter(std::vector<std::string>* trace) : trace_(trace) {}
  void OnSurfaceMonitorUpdateFromUIThread(bool) override { trace_->push_back("monitor"); }

 private:
  std::vector<std::string>* trace_;
};

// The trace pointer has no default, so it must be set before the listener is added to a window.
struct ClosingTracer : public WindowListener {
  std::vector<std::string>* trace;
  void OnClosing(UIEvent&) override { trace->push_back("closing"); }
};

// Owns the SDL context, the lock and at most one window at a time. Tests get the window as a
// reference, which is valid until window_ is reset.
class SdlFullscreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) {
      GTEST_SKIP() << "no X display";
    }
    // Taken before SDL starts, so that no window of this test appears while another process is
    // using the display.
    display_lock_ = std::make_unique<test::DisplayLock>();
    ASSERT_TRUE(context_.Initialize());
    if (!context_.has_video()) {
      GTEST_SKIP() << "SDL video unavailable";
    }
    // Set for each test, since the first one leaves it switched off.
    cvars::display_refresh_match = true;
  }
  void TearDown() override {
    // googletest runs TearDown after a skipped SetUp too, so there may be no window here.
    if (window_) {
      window_->SetPresenter(nullptr);
      // The window goes while trace_, closing_ and presenter_ are still alive. Left to the
      // members' own destruction it would outlive them, since they are declared after it, and a
      // restore at that point would write to a dead trace.
      window_.reset();
    }
    window_manager_.reset();
    // Released last of the three, so the next process gets the display without this window or its
    // window manager.
    display_lock_.reset();
  }

  // A window not yet open, with a DPI the test can change.
  SdlWindow& MakeWindow() {
    auto window = Window::Create(context_, "qov-fullscreen-test", 1280, 720);
    EXPECT_NE(window, nullptr);
    // Create returns the base type. The cast relies on context_ being the SDL one, and release
    // hands the ownership over to window_.
    window_.reset(static_cast<SdlWindow*>(window.release()));
    // Reads dpi_ at each query, so a test changes the window's DPI by assigning that member.
    window_->SetDpiQueryForTesting([this](int) { return dpi_; });
    return *window_;
  }
  SdlWindow& MakeWindowOnFakeDisplay(FakeDisplay** display_out) {
    SdlWindow& window = MakeWindow();
    // Installed before the window opens, so a mode change made during Open also reaches the fake.
    // The window owns it, and the pointer handed out dies with the window.
    auto display = std::make_unique<FakeDisplay>(&trace_);
    *display_out = display.get();
    window.SetDisplayModeBackendForTesting(std::move(display));
    closing_.trace = &trace_;
    window.AddListener(&closing_);
    return window;
  }
  void StartWindowManager() {
    window_manager_ = std::make_unique<test::ScopedWindowManager>();
    ASSERT_TRUE(window_manager_->ready()) << "openbox did not come up";
  }

  // The X server and the window manager act on requests later, so sizes and positions are waited
  // for while events are pumped, not read once.
  bool PumpUntil(const std::function<bool()>& condition, int seconds = 10) {
    return test::PumpUntil(context_, condition, seconds);
  }
  static bool ClientSizeIs(SdlWindow& window, int width, int height) {
    int w = 0;
    int h = 0;
    SDL_GetWindowSizeInPixels(window.sdl_window(), &w, &h);
    return w == width && h == height;
  }
  bool CoversDisplay(SdlWindow& window) {
    SDL_Rect bounds{};
    // SDL returns nonzero on failure. That counts as not covering yet, so a caller that polls
    // simply tries again.
    if (SDL_GetDisplayBounds(SDL_GetWindowDisplayIndex(window.sdl_window()), &bounds) != 0) {
      return false;
    }
    int x = -1;
    int y = -1;
    SDL_GetWindowPosition(window.sdl_window(), &x, &y);
    // Needs SDL's size, the position and the window's own recorded size to agree. The position is
    // compared with the display's origin, which need not be 0, 0.
    return ClientSizeIs(window, bounds.w, bounds.h) && x == bounds.x && y == bounds.y &&
           window.actual_physical_width() == static_cast<uint32_t>(bounds.w) &&
           window.actual_physical_height() == static_cast<uint32_t>(bounds.h);
  }

  // Declared first and so destroyed last, after the window created from it.
  SdlWindowedAppContext context_;
  std::unique_ptr<test::DisplayLock> display_lock_;
  std::unique_ptr<test::ScopedWindowManager> window_manager_;
  std::unique_ptr<SdlWindow> window_;
  uint32_t dpi_ = 96;
  std::vector<std::string> trace_;
  ClosingTracer closing_;
  TracingPresenter presenter_{&trace_};
};

TEST_F(SdlFullscreenTest, MatchedModeIsSetOnEntryAndRestoredOnExitEachWithAMonitorUpdate) {
  FakeDisplay* display = nullptr;
  SdlWindow& window = MakeWindowOnFakeDisplay(&display);
  window.SetPresenter(&presenter_);
  ASSERT_TRUE(window.Open());
  // Drops whatever opening the window recorded, so that index 0 is the first effect of going
  // fullscreen.
  trace_.clear();

  qov::test::LogCapture log;
  window.SetFullscreen(true);
  EXPECT_TRUE(log.Has("[display-refresh-match] original mode: 1920x1200x24 @ 144 Hz"));
  EXPECT_TRUE(log.Has("[display-refresh-match] chosen mode: 1920x1200x24 @ 120 Hz"));
  EXPECT_TRUE(log.Has("[display-refresh-match] apply result: 0"));
  EXPECT_TRUE(window.display_mode_changed());
  // The in-progress mark is already gone when SetFullscreen returns; only the changed mark stays
  // until the restore.
  EXPECT_FALSE(window.display_mode_change_in_progress());
  // More monitor updates may follow, so just the first two entries are fixed: the change itself,
  // then the update that tells the presenter of it.
  ASSERT_GE(trace_.size(), 2u);
  EXPECT_EQ(trace_[0], "apply 120");
  EXPECT_EQ(trace_[1], "monitor");

  trace_.clear();
  window.SetFullscreen(false);
  EXPECT_TRUE(log.Has("[display-refresh-match] restore result: 0"));
  EXPECT_FALSE(window.display_mode_changed());
  ASSERT_GE(trace_.size(), 2u);
  EXPECT_EQ(trace_[0], "restore");
  EXPECT_EQ(trace_[1], "monitor");

  // Switched off, fullscreen changes no mode.
  cvars::display_refresh_match = false;
  trace_.clear();
  window.SetFullscreen(true);
  EXPECT_TRUE(log.Has("[display-refresh-match] chosen mode: none (display_refresh_match=false)"));
  EXPECT_TRUE(log.Has("[display-refresh-match] apply result: not attempted"));
  EXPECT_FALSE(window.display_mode_changed());
  window.SetFullscreen(false);
  // Monitor updates are allowed here; an "apply" or "restore" entry would mean that the display
  // was touched.
  for (const std::string& entry : trace_) {
    EXPECT_EQ(entry, "monitor");
  }
  // The one restore is from the first exit; leaving with the setting off added none.
  EXPECT_EQ(display->restores, 1);
}

TEST_F(SdlFullscreenTest, FailedChangeAndFailedRestore) {
  FakeDisplay* display = nullptr;
  SdlWindow& window = MakeWindowOnFakeDisplay(&display);
  ASSERT_TRUE(window.Open());

  // A change the display refuses leaves nothing to restore.
  display->apply_result = -1;
  qov::test::LogCapture log;
  window.SetFullscreen(true);
  EXPECT_TRUE(log.Has("[display-refresh-match] apply result: -1"));
  EXPECT_FALSE(window.display_mode_changed());
  window.SetFullscreen(false);
  // Not even an attempt: the count would include a failed one.
  EXPECT_EQ(display->restores, 0);

  // A restore that fails keeps the mode marked as changed: the next entry changes nothing, and
  // the next exit tries again.
  display->apply_result = 0;
  // One failure only. The first exit uses it up and the second succeeds, which gives the restore
  // counts 1 and 2 below.
  display->restore_failures = 1;
  window.SetFullscreen(true);
  window.SetFullscreen(false);
  EXPECT_TRUE(log.Has("[display-refresh-match] restore result: -1"));
  EXPECT_TRUE(window.display_mode_changed());
  EXPECT_FALSE(window.display_mode_change_in_progress());
  window.SetFullscreen(true);
  EXPECT_TRUE(log.Has(
      "[display-refresh-match] chosen mode: none (a display mode change is already active)"));
  // Still 1 after the new entry: it neither retried the restore nor set a mode.
  EXPECT_EQ(display->restores, 1);
  window.SetFullscreen(false);
  EXPECT_EQ(display->restores, 2);
  EXPECT_FALSE(window.display_mode_changed());
}

TEST_F(SdlFullscreenTest, ClosingWhileFullscreenRestoresBeforeTheClosingNotification) {
  FakeDisplay* display = nullptr;
  SdlWindow& window = MakeWindowOnFakeDisplay(&display);
  // The window is not open yet, so the mode change happens within Open.
  window.SetFullscreen(true);  // Entered while opening.
  ASSERT_TRUE(window.Open());
  EXPECT_TRUE(window.display_mode_changed());
  // Removes the "apply 120" of the opening, so that front() is the first act of closing.
  trace_.clear();
  window.RequestClose();
  ASSERT_GE(trace_.size(), 2u);
  EXPECT_EQ(trace_.front(), "restore");
  EXPECT_EQ(trace_.back(), "closing");
  EXPECT_FALSE(window.display_mode_changed());

  // The destructor restores too (without notifications), also after a failed restore at close.
  FakeDisplay* second = nullptr;
  // Destroys the first window together with its fake; window and display must not be used from
  // here on.
  window_.reset();
  SdlWindow& again = MakeWindowOnFakeDisplay(&second);
  again.SetFullscreen(true);
  ASSERT_TRUE(again.Open());
  // Uses up the failure at close, so the mode is still marked as changed when the destructor runs.
  second->restore_failures = 1;
  again.RequestClose();
  EXPECT_EQ(second->restores, 1);
  trace_.clear();
  window_.reset();
  // Compares the whole trace: one more restore and no second "closing". The vector belongs to the
  // fixture, so it can be read after the window and its display are gone.
  EXPECT_EQ(trace_, std::vector<std::string>{"restore"});
}

// Xvfb's display reports no refresh rate: SDL's own back end takes the "unavailable" road.
TEST_F(SdlFullscreenTest, XvfbDisplayHasNoUsableRate) {
  // Made without the fake, so the mode comes from SDL itself.
  SdlWindow& window = MakeWindow();
  ASSERT_TRUE(window.Open());
  SDL_DisplayMode mode{};
  ASSERT_EQ(SDL_GetCurrentDisplayMode(SDL_GetWindowDisplayIndex(window.sdl_window()), &mode), 0);
  // SDL gives 0 for an unknown rate. A server that reports a real one cannot show this case, so
  // the test is skipped there.
  if (mode.refresh_rate != 0) {
    GTEST_SKIP() << "this X server reports " << mode.refresh_rate << " Hz";
  }
  qov::test::LogCapture log;
  window.SetFullscreen(true);
  EXPECT_TRUE(
      log.Has("[display-refresh-match] chosen mode: none (original refresh rate "
              "unavailable)"));
  EXPECT_TRUE(log.Has("[display-refresh-match] apply result: not attempted"));
  EXPECT_FALSE(window.display_mode_changed());
}

// Under a window manager SDL's desktop fullscreen covers the display; without one nobody acts on
// that request, and the window covers the display by itself. Either way leaving brings back the
// windowed size, rescaled when the DPI changed meanwhile (checked without a window manager, which
// would be free to place the window otherwise).
class SdlFullscreenCoverTest : public SdlFullscreenTest,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(SdlFullscreenCoverTest, CoversTheDisplayAndComesBack) {
  const bool with_window_manager = GetParam();
  if (with_window_manager) {
    // Started before the window opens, so the window is managed from the moment it appears.
    StartWindowManager();
  }
  SdlWindow& window = MakeWindow();
  ASSERT_TRUE(window.Open());
  // Stops a run that would take the wrong path, for instance when a window manager is already on
  // the display in the "None" case.
  ASSERT_EQ(SdlWindowManagerPresent(window.sdl_window()), with_window_manager);
  // The windowed size has to settle first, since it is what leaving fullscreen must bring back.
  ASSERT_TRUE(PumpUntil([&] { return ClientSizeIs(window, 1280, 720); }));
  window.SetFullscreen(true);
  ASSERT_TRUE(window.IsFullscreen());
  EXPECT_TRUE(PumpUntil([&] { return CoversDisplay(window); }));

  window.SetFullscreen(false);
  // Waits for SDL's size and the window's own record, which may not change at the same moment.
  EXPECT_TRUE(PumpUntil(
      [&] { return ClientSizeIs(window, 1280, 720) && window.actual_physical_width() == 1280; }));
  // At 96 DPI logical and physical sizes are equal, so the fullscreen size must not have leaked
  // into the logical one.
  EXPECT_EQ(window.logical_width(), 1280u);
  EXPECT_EQ(window.logical_height(), 720u);
  if (with_window_manager) {
    return;
  }

  // 97 / 96 of 1280 x 720 is 1293.3 x 727.5: both round up.
  window.SetFullscreen(true);
  EXPECT_TRUE(PumpUntil([&] { return CoversDisplay(window); }));
  // Changed only once the window covers the display, so the new DPI can show its effect on the way
  // back alone.
  dpi_ = 97;
  window.SetFullscreen(false);
  EXPECT_TRUE(PumpUntil([&] { return ClientSizeIs(window, 1294, 728); }));
  EXPECT_EQ(window.GetDpi(), 97u);
}

// Names the two runs in the test's full name in place of an index. googletest requires such names
// to be unique and made of letters, digits and underscores.
std::string WindowManagerName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Openbox" : "None";
}
INSTANTIATE_TEST_SUITE_P(WindowManager, SdlFullscreenCoverTest, ::testing::Values(false, true),
                         WindowManagerName);

}  // namespace
}  // namespace qov::ui
