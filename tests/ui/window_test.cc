/*
 * Drives a fake window through opening, resizing, key input and closing, and compares what its
 * listeners and presenter were told with an expected list of strings. The recording classes append
 * to one trace vector held by the fixture, so the order across several receivers is checked along
 * with the events. A listener's on_event hook acts on the window in the middle of a delivery;
 * removal, addition, closing and deletion at that point are tested through it. The remaining tests
 * set the process-wide size settings and check the start-up width chosen from them.
 */
#include "ui/window.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "fake_app_context.h"
#include "fake_window.h"
#include "presenter_stand_in.h"
#include "ui/presenter.h"

// The video settings belong to the video exports; registered here as their owner does.
QOV_DEFINE_INT32(video_mode_width, 1280, "Guest video mode width", "GPU");
QOV_DEFINE_INT32(video_mode_height, 720, "Guest video mode height", "GPU");
QOV_DEFINE_STRING(resolution, "", "Resolution preset or WxH", "GPU");
QOV_DECLARE_INT32(window_width);
QOV_DECLARE_INT32(window_height);

namespace qov::ui {
namespace {

using test::FakeWindow;

// Records every event as text: "<name>:<event>", with "!" for initial setup events.
class RecordingListener : public WindowListener, public WindowInputListener {
 public:
  RecordingListener(std::string name, std::vector<std::string>* trace)
      : name_(std::move(name)), trace_(trace) {}
  // Runs during the next recorded event, after that event is in the trace, and is taken out before
  // it runs.
  std::function<void()> on_event;
  bool handle_keys = false;

  void OnOpened(UISetupEvent& e) override { Record("opened", e.is_initial_setup()); }
  void OnClosing(UIEvent& e) override { Record("closing", false); }
  void OnDpiChanged(UISetupEvent& e) override { Record("dpi", e.is_initial_setup()); }
  void OnResized(UISetupEvent& e) override { Record("resized", e.is_initial_setup()); }
  void OnGotFocus(UISetupEvent& e) override { Record("focus", e.is_initial_setup()); }
  void OnLostFocus(UISetupEvent& e) override { Record("unfocus", e.is_initial_setup()); }
  void OnKeyDown(KeyEvent& e) override {
    Record("key", false);
    if (handle_keys) {
      e.set_handled(true);
    }
  }

 private:
  void Record(const char* what, bool initial) {
    trace_->push_back(name_ + ":" + what + (initial ? "!" : ""));
    if (on_event) {
      // Moving the action into a local first lets it assign a new on_event, or cause further
      // events on this listener, without destroying or re-entering the function that is running.
      auto action = std::move(on_event);
      action();
    }
  }
  std::string name_;
  std::vector<std::string>* trace_;
};

class WindowTest : public ::testing::Test {
 protected:
  test::FakeAppContext context_;
  std::vector<std::string> trace_;
};

TEST_F(WindowTest, OpenDeliversInitialSetupEventsInOrder) {
  FakeWindow window(context_);
  RecordingListener a("a", &trace_);
  window.AddListener(&a);
  // Adding the same listener again has no effect; otherwise each event below would appear twice.
  window.AddListener(&a);
  // Without this flag the fake opens unfocused and the fourth event, "a:focus!", would not be
  // sent.
  window.focused_on_open = true;
  ASSERT_TRUE(window.Open());
  EXPECT_EQ(window.phase(), Window::Phase::kOpen);
  EXPECT_EQ(trace_, (std::vector<std::string>{"a:opened!", "a:dpi!", "a:resized!", "a:focus!"}));
  EXPECT_TRUE(window.Open());  // already open: nothing
  EXPECT_EQ(trace_.size(), 4u);
}

TEST_F(WindowTest, FailedOpenReturnsToClosed) {
  FakeWindow window(context_);
  window.open_result = false;
  EXPECT_FALSE(window.Open());
  EXPECT_EQ(window.phase(), Window::Phase::kClosed);
}

// One table for deliveries that change the listener set while they run: a listener removes
// itself or another, or adds one. No remaining listener may miss the event or get it twice.
struct DeliveryCase {
  const char* name;
  bool input;                         // input listeners (z-ordered) rather than window listeners
  std::vector<uint64_t> z_orders;     // listeners a, b, c, ... (z-order used for input only)
  char actor;                         // listener that acts while receiving the event
  // Adding an input listener that is already registered, with another z-order, moves it instead of
  // entering it twice; the last row of the table uses this on the acting listener itself.
  char action;                        // 'r' remove target, 'a' add target
  char target;                        // listener acted on ('d' is an extra one)
  uint64_t target_z;                  // z-order for an added input listener
  std::vector<std::string> expected;  // who got the event, in order
};
// Test names and failure messages show the case by its name.
void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }

class ListenerDeliveryTest : public WindowTest,
                             public ::testing::WithParamInterface<DeliveryCase> {};

// Registers the row's listeners, lets one of them change the set while it receives a single event,
// and compares the names in the trace with the expected order. Window listeners are tested with a
// resize and input listeners with a key.
TEST_P(ListenerDeliveryTest, NoRemainingListenerMissesOrRepeats) {
  const DeliveryCase& c = GetParam();
  FakeWindow window(context_);
  std::vector<std::unique_ptr<RecordingListener>> listeners;
  for (size_t i = 0; i < c.z_orders.size(); ++i) {
    listeners.push_back(
        std::make_unique<RecordingListener>(std::string(1, char('a' + i)), &trace_));
  }
  RecordingListener extra_listener("d", &trace_);
  RecordingListener* extra = &extra_listener;
  // Maps a letter to its listener: 'a' is index 0 and 'c' is index 2. 'd' exists in every case but
  // is registered only if the action adds it.
  auto by_name = [&](char n) { return n == 'd' ? extra : listeners[n - 'a'].get(); };
  for (size_t i = 0; i < c.z_orders.size(); ++i) {
    if (c.input) {
      window.AddInputListener(listeners[i].get(), c.z_orders[i]);
    } else {
      window.AddListener(listeners[i].get());
    }
  }
  ASSERT_TRUE(window.Open());
  trace_.clear();
  RecordingListener* target = by_name(c.target);
  // Set after Open, because a window listener would otherwise spend its action on an opening
  // event.
  by_name(c.actor)->on_event = [&] {
    if (c.input) {
      // Removing a listener that was never registered does nothing; the row about z-order relies
      // on it, with 'd' as a harmless target.
      c.action == 'r' ? window.RemoveInputListener(target)
                      : window.AddInputListener(target, c.target_z);
    } else {
      c.action == 'r' ? window.RemoveListener(target) : window.AddListener(target);
    }
  };
  if (c.input) {
    window.Key(0x41);
  } else {
    window.Resize(800, 600);
  }
  std::vector<std::string> expected;
  for (const std::string& who : c.expected) {
    expected.push_back(who + (c.input ? ":key" : ":resized"));
  }
  EXPECT_EQ(trace_, expected);
}

// Each row moves the position of a running delivery in a different way. When b removes a, which
// was already called, the entries behind it move up, and c must still be reached. With z-orders 0,
// 10, 10 the order is c, b, a, since the later of two equals goes first. For the same reason d,
// added by b at b's own 20, lands ahead of b and is passed over, while d at 5 is still to come.
// When a moves itself from 30 to 5 it lands behind b and hears the key a second time.
const DeliveryCase kDeliveryCases[] = {
    {"WindowListenerRemovesItself", false, {0, 0, 0}, 'a', 'r', 'a', 0, {"a", "b", "c"}},
    {"WindowListenerRemovesOneAlreadyCalled", false, {0, 0, 0}, 'b', 'r', 'a', 0, {"a", "b", "c"}},
    {"WindowListenerRemovesOneNotYetReached", false, {0, 0, 0}, 'a', 'r', 'c', 0, {"a", "b"}},
    {"WindowListenerAddsOneThatGetsTheSameEvent", false, {0, 0}, 'a', 'a', 'd', 0,
     {"a", "b", "d"}},
    {"InputListenersGoFromHighZToLowAndLaterFirstAmongEqual", true, {0, 10, 10}, 'b', 'r', 'd',
     0, {"c", "b", "a"}},
    {"InputListenerRemovesItself", true, {30, 20, 10}, 'b', 'r', 'b', 0, {"a", "b", "c"}},
    {"InputListenerRemovesOneAlreadyCalled", true, {30, 20, 10}, 'b', 'r', 'a', 0,
     {"a", "b", "c"}},
    {"InputListenerRemovesOneNotYetReached", true, {30, 20, 10}, 'a', 'r', 'b', 0, {"a", "c"}},
    {"InputListenerAddsOneBelowThatIsReached", true, {30, 20}, 'a', 'a', 'd', 5,
     {"a", "b", "d"}},
    {"InputListenerAddsOneAtItsOwnZThatIsNotReached", true, {30, 20}, 'b', 'a', 'd', 20,
     {"a", "b"}},
    {"InputListenerMovingItselfBelowIsReachedAgain", true, {30, 20}, 'a', 'a', 'a', 5,
     {"a", "b", "a"}},
};

// googletest accepts only letters, digits and underscores in these names and requires them to be
// unique, which limits what a row may be called.
INSTANTIATE_TEST_SUITE_P(Table, ListenerDeliveryTest, ::testing::ValuesIn(kDeliveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, HandledInputEventStopsAtHigherZOrder) {
  FakeWindow window(context_);
  RecordingListener low("low", &trace_);
  RecordingListener high("high", &trace_);
  // high marks the key as handled, which ends the delivery before low is reached.
  high.handle_keys = true;
  window.AddInputListener(&low, 0);
  window.AddInputListener(&high, 10);
  window.AddInputListener(&high, 10);  // same z-order: unchanged
  ASSERT_TRUE(window.Open());
  window.Key(0x41);
  EXPECT_EQ(trace_, (std::vector<std::string>{"high:key"}));
  trace_.clear();
  window.AddInputListener(&high, 0);  // moved below low's entry of equal z-order: low is older
  // Both are now at 0, and among equals the later entry is called first, so high still receives
  // the key ahead of low and stops it.
  window.Key(0x41);
  EXPECT_EQ(trace_, (std::vector<std::string>{"high:key"}));
  trace_.clear();
  window.RemoveInputListener(&high);
  window.Key(0x41);
  EXPECT_EQ(trace_, (std::vector<std::string>{"low:key"}));
}

TEST_F(WindowTest, ListenerDeletingWindowInClosingStopsTheCloseSequence) {
  auto window = std::make_unique<FakeWindow>(context_);
  RecordingListener a("a", &trace_);
  RecordingListener b("b", &trace_);
  window->AddListener(&a);
  window->AddListener(&b);
  // The window must have focus so that closing starts with a focus loss; the two-stage hook below
  // counts on that first event.
  window->focused_on_open = true;
  ASSERT_TRUE(window->Open());
  trace_.clear();
  bool closing_seen = false;
  a.on_event = [&] {
    // First event is the focus loss; on closing, delete the window.
    a.on_event = [&] {
      closing_seen = true;
      // This destroys the window while its own RequestClose is still on the call stack. The close
      // sequence must notice and touch no member afterwards, so b, next in line, gets no closing
      // event.
      window.reset();
    };
  };
  window->RequestClose();
  EXPECT_TRUE(closing_seen);
  EXPECT_EQ(window, nullptr);
  EXPECT_EQ(trace_, (std::vector<std::string>{"a:unfocus", "b:unfocus", "a:closing"}));
}

TEST_F(WindowTest, CloseSequenceEndsClosedAndWindowCanReopen) {
  FakeWindow window(context_);
  RecordingListener a("a", &trace_);
  window.AddListener(&a);
  ASSERT_TRUE(window.Open());
  trace_.clear();
  window.RequestClose();
  EXPECT_EQ(window.phase(), Window::Phase::kClosed);
  // There is no "a:unfocus" here, because this window was opened without focus.
  EXPECT_EQ(trace_, (std::vector<std::string>{"a:closing"}));
  window.Resize(10, 10);  // closed: nobody is told
  EXPECT_EQ(trace_.size(), 1u);
  EXPECT_TRUE(window.Open());
}

// A close requested inside a resize delivery sends its closing events at once, nested in that
// delivery. The window then stays in an intermediate phase until the outer delivery has returned,
// and only then becomes kClosed.
TEST_F(WindowTest, ClosingDuringADeliveryWaitsForItsEnd) {
  FakeWindow window(context_);
  RecordingListener a("a", &trace_);
  RecordingListener b("b", &trace_);
  window.AddListener(&a);
  window.AddListener(&b);
  ASSERT_TRUE(window.Open());
  trace_.clear();
  Window::Phase phase_inside = Window::Phase::kOpen;
  a.on_event = [&] {
    // The nested closing event reaches a as well. Record has already taken this action out of
    // on_event, so it does not request a second close.
    window.RequestClose();
    phase_inside = window.phase();
  };
  window.Resize(10, 10);
  EXPECT_EQ(phase_inside, Window::Phase::kClosedWithDeliveryInProgress);
  EXPECT_EQ(window.phase(), Window::Phase::kClosed);
  // b never hears the resize: the window closed first.
  EXPECT_EQ(trace_, (std::vector<std::string>{"a:resized", "a:closing", "b:closing"}));
}

TEST_F(WindowTest, MouseCaptureIsCountedAndFullscreenWaitsForOpen) {
  FakeWindow window(context_);
  // A release without a capture is ignored; the count is unsigned and must not wrap below zero.
  window.ReleaseMouse();
  EXPECT_EQ(window.mouse_capture_count(), 0u);
  // Before Open the request is only remembered: IsFullscreen answers true, but nothing is applied
  // to the platform window. Opening does not go through the counted apply call either, so the
  // counter is still 0 further down.
  window.SetFullscreen(true);
  EXPECT_TRUE(window.IsFullscreen());
  EXPECT_EQ(window.fullscreen_applies, 0);
  ASSERT_TRUE(window.Open());
  for (int i = 0; i < 3; ++i) {
    window.CaptureMouse();
  }
  // Every capture reaches the platform, but only the release that brings the count from 3 to 0
  // does. The fourth release finds the count at zero and changes nothing.
  EXPECT_EQ(window.capture_impls, 3);
  window.ReleaseMouse();
  window.ReleaseMouse();
  EXPECT_EQ(window.release_impls, 0);
  window.ReleaseMouse();
  EXPECT_EQ(window.release_impls, 1);
  window.ReleaseMouse();
  EXPECT_EQ(window.release_impls, 1);
  // Asking for the state the window already has applies nothing; the change to false is the first
  // one counted.
  window.SetFullscreen(true);
  EXPECT_EQ(window.fullscreen_applies, 0);
  window.SetFullscreen(false);
  EXPECT_EQ(window.fullscreen_applies, 1);
}

class RecordingPresenter final : public test::PresenterStandIn {
 public:
  explicit RecordingPresenter(std::vector<std::string>* trace) : trace_(trace) {}
  void SetWindowSurfaceFromUIThread(Window* window, Surface* surface) override {
    // Records only whether each pointer is null, since the addresses differ from run to run. "set
    // window null" means attached without a surface, and "set null null" means detached.
    trace_->push_back(std::string("set ") + (window ? "window" : "null") + " " +
                      (surface ? "surface" : "null"));
  }
  void OnSurfaceMonitorUpdateFromUIThread(bool) override { trace_->push_back("monitor"); }
  void OnSurfaceResizeFromUIThread() override { trace_->push_back("resize"); }
  // No test expects a paint or monitor entry, so an unexpected call shows up as a difference in
  // the trace.
  void PaintFromUIThread(bool) override { trace_->push_back("paint"); }

 private:
  std::vector<std::string>* trace_;
};

TEST_F(WindowTest, PresenterGetsASurfaceOnlyWhileOpen) {
  RecordingPresenter presenter(&trace_);
  {
    // The inner scope destroys the window before the trace is compared, because its destructor
    // sends the final "set null null". The presenter is declared outside so that it is still alive
    // for that call.
    FakeWindow window(context_);
    window.SetPresenter(&presenter);
    EXPECT_EQ(window.presenter_surface(), nullptr);
    ASSERT_TRUE(window.Open());
    EXPECT_NE(window.presenter_surface(), nullptr);
    window.Resize(640, 480);
    window.RequestClose();
    EXPECT_EQ(window.presenter_surface(), nullptr);
  }
  EXPECT_EQ(trace_, (std::vector<std::string>{"set window null", "set window surface", "resize",
                                              "set window null", "set null null"}));
}

struct SizeCase {
  const char* name;
  int32_t window_width;
  const char* video_mode_width;  // text for the setting, or null for its default
  const char* resolution;
  uint32_t expected_width;
};
// Test names and failure messages show the case by its name.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class StartupSizeTest : public ::testing::TestWithParam<SizeCase> {
 protected:
  // The settings are globals shared by the whole process. Putting the default values back keeps
  // one row from affecting the next, and WindowSettingsTest also expects to find window_width at
  // 0.
  void TearDown() override {
    cvars::window_width = 0;
    cvars::window_height = 0;
    cvars::video_mode_width = 1280;
    cvars::resolution = "";
  }
};

TEST_P(StartupSizeTest, ChoosesFromSettingsInOrder) {
  const SizeCase& c = GetParam();
  // Written directly, without the range check that SetFlagByName makes, so that values such as
  // 9000 and -5 reach ResolveStartupSize.
  cvars::window_width = c.window_width;
  if (c.video_mode_width) {
    cvar::FindFlag("video_mode_width")->setter(c.video_mode_width);
  }
  cvars::resolution = c.resolution;
  uint32_t width = 0;
  uint32_t height = 0;
  // 1280 x 720 is the requested size, used when no setting gives one. Only the width is checked.
  Window::ResolveStartupSize(1280, 720, width, height);
  EXPECT_EQ(width, c.expected_width);
}

// A positive window_width wins and is limited to 8192, so 9000 becomes 8192. A negative one goes
// straight to the requested 1280, even with a video mode and a resolution set. At 0 a non-default
// video mode width comes next, then the resolution: "1080p" gives 1920, "10000x10" is cut to 8192,
// and text that cannot be parsed falls back to 1280.
const SizeCase kSizeCases[] = {
    {"NothingSetUsesRequested", 0, nullptr, "", 1280},
    {"VideoModeBeatsResolution", 0, "1920", "900p", 1920},
    {"ResolutionWhenVideoModeIsDefault", 0, nullptr, "1080p", 1920},
    {"UnparsableResolutionUsesRequested", 0, nullptr, "huge", 1280},
    {"WindowWidthBeatsEverything", 1000, "1920", "1080p", 1000},
    {"CommandLineWindowWidthIsClampedTo8192", 9000, nullptr, "", 8192},
    {"NegativeWindowWidthFromCommandLineUsesRequested", -5, "1920", "1080p", 1280},
    {"VideoModeIsClampedTo8192", 0, "4095", "", 4095},
    {"ResolutionIsClampedTo8192", 0, nullptr, "10000x10", 8192},
};

INSTANTIATE_TEST_SUITE_P(Table, StartupSizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowSettingsTest, WindowWidthFromTheSettingsFileIsRangeChecked) {
  // Setting by name refuses an out-of-range value and leaves the old one in place, unlike the
  // direct write in the table above, where 9000 is clamped later.
  EXPECT_FALSE(cvar::SetFlagByName("window_width", "9000"));
  EXPECT_EQ(cvars::window_width, 0);
  const cvar::FlagInfo* flag = cvar::FindFlag("window_width");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->category, "UI/Window");
  EXPECT_EQ(flag->lifecycle, cvar::FlagLifecycle::kRequiresRestart);
}

}  // namespace
}  // namespace qov::ui
