// The presenter's platform-independent half with a fake window, a fake back end and a display
// whose vertical blanks the tests release: paint duty, surface link, pacing, UI drawers, the guest
// output mailbox, paint geometry and the settings.

#include "ui/presenter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cvar.h"
#include "fake_app_context.h"
#include "fake_presenter.h"
#include "fake_window.h"
#include "ui/presenter_settings.h"

namespace qov::ui {
namespace {

using test::FakeDisplays;
using test::FakePresenter;
using test::FakeVBlankSource;
using test::FakeWindow;
using PaintDuty = Presenter::PaintDuty;
using PaintOutcome = Presenter::PaintOutcome;
using SurfaceLinkResult = Presenter::SurfaceLinkResult;
using SurfaceLinkState = Presenter::SurfaceLinkState;

// Test names and failure messages show a table's case by its name.
template <typename Case>
requires requires(const Case& c) {
  // Any type here with a readable member called name qualifies, so one printer serves all the case
  // tables, and types without such a member keep GoogleTest's own printing.
  c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}
// GoogleTest appends this string to the test's name, so the names within one table have to be
// unique and made of letters, digits and underscores.
constexpr auto CaseName = [](const auto& info) { return std::string(info.param.name); };

// Reports success without touching the image, so that the refresh goes on to be published. It
// suits tests that care about threads and requests but not about pixels.
bool WriteNothing(Presenter::GuestOutputRefreshContext&) {
  return true;
}

// Resets the presenter's settings that a test changes.
class PresenterSettingsGuard {
 public:
  // Runs in a destructor so that a test left early by a failed ASSERT still leaves these
  // process-wide settings as the next test expects them. The values are the defaults that
  // PresenterSettingsTest checks; a test that changes another setting needs a line here.
  ~PresenterSettingsGuard() {
    cvars::host_present_from_non_ui_thread = true;
    cvars::present_letterbox = true;
    cvars::present_safe_area_x = 90;
    cvars::present_safe_area_y = 90;
    cvars::present_dither = false;
    cvars::present_allow_overscan_cutoff = false;
  }
};

// Draws by appending its name to a trace; its first draw may run an action.
class TraceDrawer final : public UIDrawer {
 public:
  // The trace is borrowed and has to outlive the drawer. Several drawers share one trace, which is
  // how their relative order shows.
  TraceDrawer(std::string name, std::vector<std::string>* trace)
      : name_(std::move(name)), trace_(trace) {}
  std::function<void()> on_first_draw;

  void Draw(UIDrawContext& context) override {
    // Recorded before the action runs, so a drawer that removes or moves itself while drawing
    // still appears in the trace for this cycle.
    trace_->push_back(name_);
    if (on_first_draw) {
      // Moved to a local and cleared before the call, so the action runs once even if it leads to
      // another draw. The explicit null is needed because a moved-from std::function has an
      // unspecified value.
      auto action = std::move(on_first_draw);
      on_first_draw = nullptr;
      action();
    }
  }

 private:
  std::string name_;
  std::vector<std::string>* trace_;
};

// Holds the fake window, displays and vertical-blank source around one presenter. A test attaches
// the window, drives it through Paint, Resize or a refresh on a producer thread, and then reads
// what the fakes recorded. The test's own thread plays the UI thread.
class PresenterTest : public ::testing::Test {
 protected:
  PresenterTest() {
    auto displays = std::make_unique<FakeDisplays>();
    // The raw pointer is taken before ownership moves into the presenter, so that a test can still
    // change the display or its source afterwards.
    displays_ = displays.get();
    presenter_ = std::make_unique<FakePresenter>(
        [this](bool caused_here, bool on_ui_thread) {
          // May run on a producer thread. There is no lock: RefreshOnProducer joins its thread
          // before the test looks at the list.
          losses_.emplace_back(caused_here, on_ui_thread);
        },
        std::move(displays));
    // A second owner of the source. It stays usable after a test sets displays_->source to null or
    // destroys the presenter, and the fixture's destructor relies on that.
    source_ = displays_->source;
    presenter_->paced_by = source_;
    EXPECT_TRUE(presenter_->InitializeBase());
  }
  // A vertical-blank thread still inside a wait gets out of it.
  ~PresenterTest() override { source_->FreeRun(); }

  // Opens the window with the presenter attached: its 1280x720 surface gets connected.
  void Attach() {
    // The presenter is set while the window is still closed, so opening the window is what offers
    // it the surface. A failed ASSERT in here leaves this helper but not the calling test.
    window_.SetPresenter(presenter_.get());
    ASSERT_TRUE(window_.Open());
  }
  // One refresh on a producer thread of its own.
  bool RefreshOnProducer() {
    // Joining before the return makes the captured reference valid for the thread's whole life. It
    // also lets the caller read paints, requests and losses as settled values.
    bool result = false;
    std::thread producer(
        [&] { result = presenter_->RefreshGuestOutput(1280, 720, 1280, 720, WriteNothing); });
    producer.join();
    return result;
  }
  // A paint forced on the UI thread while a helper releases one vertical blank a little later,
  // so that a paint that waits for it sees the blank and one that does not, does not.
  void ForcedPaintWithALateVBlank() {
    // Example: with no blank pending, a paint that waits blocks for about 30 ms and records one
    // more blank than before. A paint that does not wait is over before the release and records
    // the old count. The delay has to be well above the time a fake paint takes.
    std::thread releaser([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      source_->Release();
    });
    window_.Paint(true);
    // The blank has been released by the time this returns, whether or not the paint used it, so a
    // later paint may find it pending.
    releaser.join();
  }
  PaintDuty duty() const { return presenter_->paint_duty(); }
  SurfaceLinkState link() const { return presenter_->surface_link_state(); }
  int requests() const { return window_.paint_requests.load(); }
  FakePresenter::Paint last_paint() const {
    auto paints = presenter_->paints();
    // With no paint recorded this gives a default Paint and no failure, so a test that depends on
    // a paint having happened checks the number of paints as well.
    return paints.empty() ? FakePresenter::Paint{} : paints.back();
  }

  PresenterSettingsGuard settings_guard_;
  test::FakeAppContext context_;
  FakeWindow window_{context_};
  // Dangles once presenter_ is reset. A test that destroys the presenter copies the shared source
  // first or uses source_.
  FakeDisplays* displays_ = nullptr;  // owned by the presenter
  std::shared_ptr<FakeVBlankSource> source_;
  std::vector<std::pair<bool, bool>> losses_;  // caused here, on the UI thread
  std::vector<std::string> trace_;
  // Declared last and so destroyed first: the window, the loss list, the trace and the source all
  // still exist while its destructor runs.
  std::unique_ptr<FakePresenter> presenter_;
};

// ---------------------------------------------------------------------------------------------
// Paint duty and the surface link.

TEST_F(PresenterTest, ProducerPaintsWithoutDrawersAndTheUIThreadWithThem) {
  Attach();
  EXPECT_EQ(link(), SurfaceLinkState::kLinkReady);
  EXPECT_EQ(duty(), PaintDuty::kPaintOnProducerThread);
  EXPECT_EQ(requests(), 1);  // the new link asks for a first paint
  // Without an argument the fake window answers a request that is outstanding. Paint(true) paints
  // without one.
  window_.Paint();
  ASSERT_EQ(presenter_->paints().size(), 1u);
  EXPECT_TRUE(last_paint().on_ui_thread);
  // The link's first paint runs on the UI thread although the duty is the producer's, and it
  // leaves that duty as it was.
  EXPECT_EQ(duty(), PaintDuty::kPaintOnProducerThread);

  // A refresh paints at once on the producer, without drawers, and asks the window for nothing.
  ASSERT_TRUE(RefreshOnProducer());
  ASSERT_EQ(presenter_->paints().size(), 2u);
  EXPECT_FALSE(last_paint().on_ui_thread);
  EXPECT_FALSE(last_paint().with_ui_drawers);
  EXPECT_EQ(requests(), 1);
  // Counts presents from both threads: one from the window's paint and one from the refresh.
  EXPECT_EQ(presenter_->present_count(), 2u);

  // The first drawer moves painting to the UI thread and asks for a paint.
  TraceDrawer drawer("d", &trace_);
  presenter_->AddUIDrawerFromUIThread(&drawer, 0);
  EXPECT_EQ(duty(), PaintDuty::kPaintOnUIThread);
  EXPECT_EQ(requests(), 2);
  // Refreshes now only ask the UI thread, at most one request outstanding.
  ASSERT_TRUE(RefreshOnProducer());
  ASSERT_TRUE(RefreshOnProducer());
  EXPECT_EQ(presenter_->paints().size(), 2u);
  // The request made when the drawer was added is still unanswered, so the two refreshes add none
  // and the count stays at 2.
  EXPECT_EQ(requests(), 2);
  window_.Paint();
  EXPECT_TRUE(last_paint().on_ui_thread);
  EXPECT_TRUE(last_paint().with_ui_drawers);
  EXPECT_EQ(trace_, std::vector<std::string>{"d"});
  ASSERT_TRUE(RefreshOnProducer());
  // The paint above answered the outstanding request, so this refresh may ask again and the count
  // goes from 2 to 3.
  EXPECT_EQ(requests(), 3);
  window_.Paint();
  EXPECT_EQ(presenter_->paints().size(), 4u);

  // Removing the last one moves it back.
  presenter_->RemoveUIDrawerFromUIThread(&drawer);
  EXPECT_EQ(duty(), PaintDuty::kPaintOnProducerThread);
  // Giving up the UI thread's duty still asks for one last paint there, which takes the count from
  // 3 to 4.
  EXPECT_EQ(requests(), 4);
  // None of these paints waited for a vertical blank: every one was asked to skip the wait.
  for (const auto& paint : presenter_->paints()) {
    // The test releases no blank, so a count of 0 shows that no paint here had one released before
    // it.
    EXPECT_EQ(paint.vblanks_at_paint, 0);
  }
}

// One combination of the three inputs that decide who paints, with the duty expected once a
// surface is linked. The producer gets it in just one case: the setting allows it, presentation
// does not pace itself and there is no drawer.
struct DutyCase {
  const char* name;
  bool host_present_from_non_ui_thread;
  bool presents_paced;
  bool with_drawer;
  PaintDuty expected;
};

class PaintDutyTest : public PresenterTest, public ::testing::WithParamInterface<DutyCase> {};

TEST_P(PaintDutyTest, FollowsTheRule) {
  const DutyCase& c = GetParam();
  // The inputs are set before the window is attached, so the duty read after Attach was chosen
  // with them in place.
  cvars::host_present_from_non_ui_thread = c.host_present_from_non_ui_thread;
  presenter_->presents_paced = c.presents_paced;
  TraceDrawer drawer("d", &trace_);
  if (c.with_drawer) {
    presenter_->AddUIDrawerFromUIThread(&drawer, 0);
    EXPECT_EQ(duty(), PaintDuty::kPaintNowhere);  // nothing to paint to yet
  }
  Attach();
  EXPECT_EQ(duty(), c.expected);
  ASSERT_TRUE(RefreshOnProducer());
  auto paints = presenter_->paints();
  // The window is never painted here, so a recorded paint can have come from the refresh alone.
  // Under the UI thread's duty the refresh succeeds but paints nothing itself.
  EXPECT_EQ(paints.size(), c.expected == PaintDuty::kPaintOnProducerThread ? 1u : 0u);
}

// clang-format off
const DutyCase kPaintDutyCases[] = {
    {"ProducerWhenAllowedUnpacedAndWithoutDrawers", true, false, false,
     PaintDuty::kPaintOnProducerThread},
    {"UIThreadWithADrawer", true, false, true, PaintDuty::kPaintOnUIThread},
    {"UIThreadWhenTheSettingIsOff", false, false, false, PaintDuty::kPaintOnUIThread},
    {"UIThreadWhenPresentationIsSelfPaced", true, true, false, PaintDuty::kPaintOnUIThread},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Cases, PaintDutyTest, ::testing::ValuesIn(kPaintDutyCases), CaseName);

// Follows one link through connect, disconnect at size 0x0 and reconnect. The paint that follows a
// reconnect must show at once, while the ones after it go back to being paced.
TEST_F(PresenterTest, ZeroSizeSurfaceDisconnectsAndItsRestoreRepaintsWithoutWaiting) {
  Attach();
  TraceDrawer drawer("d", &trace_);
  presenter_->AddUIDrawerFromUIThread(&drawer, 0);
  window_.Paint();      // the drawer's paint, which skips the wait
  window_.Paint(true);  // the display's first vertical blank is already there
  ASSERT_EQ(presenter_->paints().size(), 2u);

  window_.Resize(0, 0);
  // An empty surface has nothing to present to, so the back end is told to let go of it and the
  // recorded connected size drops to zero.
  EXPECT_EQ(presenter_->unlinks, 1);
  EXPECT_EQ(link(), SurfaceLinkState::kLinkNone);
  EXPECT_EQ(duty(), PaintDuty::kPaintNowhere);
  EXPECT_EQ(presenter_->connected_width(), 0u);
  window_.Paint(true);
  // The refresh still succeeds because publishing a frame does not depend on a surface. Neither it
  // nor the forced paint before it adds to the two paints.
  ASSERT_TRUE(RefreshOnProducer());
  EXPECT_EQ(presenter_->paints().size(), 2u);

  int before = requests();
  window_.Resize(1600, 900);
  ASSERT_EQ(presenter_->connects.size(), 2u);
  EXPECT_EQ(presenter_->connects.back().width, 1600u);
  // The back end has to be told that no earlier connection exists, since the zero size ended it; a
  // true here would have it build on something already released.
  EXPECT_FALSE(presenter_->connects.back().was_connected);
  EXPECT_EQ(link(), SurfaceLinkState::kLinkReady);
  EXPECT_EQ(duty(), PaintDuty::kPaintOnUIThread);
  EXPECT_EQ(requests(), before + 1);
  // No vertical blank is released: the requested paint must not wait for one.
  window_.Paint();
  ASSERT_EQ(presenter_->paints().size(), 3u);
  EXPECT_EQ(last_paint().vblanks_at_paint, 0);
  // An ordinary paint now does.
  ForcedPaintWithALateVBlank();
  EXPECT_EQ(last_paint().vblanks_at_paint, 1);
}

// Two paints in a row on one link and whether the second outdates it. A kShownSuboptimal does so
// only after the link has had a kShown. A surface that is suboptimal from the start keeps its
// link, since reconnecting at each paint would gain nothing.
struct StaleCase {
  const char* name;
  bool on_producer;
  PaintOutcome first;  // of the link's first paint, on the UI thread
  // Outcome of the second paint, which runs on the thread that on_producer picks.
  PaintOutcome then;
  bool becomes_stale;
};

class StaleLinkTest : public PresenterTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleLinkTest, ReconnectsBeforeTheNextPaint) {
  const StaleCase& c = GetParam();
  Attach();
  // The two paints take these in order, so the window's first paint must come before the refresh
  // or the forced paint.
  presenter_->paint_outcomes = {c.first, c.then};
  window_.Paint();
  // Read after the first paint, so the request that came with the link is already answered and any
  // increase belongs to the second paint.
  int before = requests();
  if (c.on_producer) {
    // The return value is ignored: the case is about what the paint's outcome does to the link,
    // not about whether the frame was published.
    RefreshOnProducer();
  } else {
    window_.Paint(true);
  }
  EXPECT_EQ(link(), c.becomes_stale ? SurfaceLinkState::kLinkStale : SurfaceLinkState::kLinkReady);
  // An outdated link asks the UI thread for the paint that reconnects.
  EXPECT_EQ(requests(), before + (c.becomes_stale ? 1 : 0));
  size_t paints = presenter_->paints().size();
  // Not forced, so in the stale cases it is the request just counted that leads to this paint.
  window_.Paint();
  if (c.becomes_stale) {
    ASSERT_EQ(presenter_->connects.size(), 2u);
    // A stale link is rebuilt from scratch and not resized, so the back end hears that it was not
    // connected, as after a zero-size surface.
    EXPECT_FALSE(presenter_->connects.back().was_connected);
    EXPECT_EQ(presenter_->paints().size(), paints + 1);
    // The surface can be connected on the UI thread only, so the paint that reconnects happens
    // there even though the duty is the producer's.
    EXPECT_TRUE(presenter_->paints().back().on_ui_thread);
  } else {
    EXPECT_EQ(presenter_->connects.size(), 1u);
  }
  EXPECT_EQ(link(), SurfaceLinkState::kLinkReady);
}

// clang-format off
const StaleCase kStaleLinkCases[] = {
    {"StaleOutcomeOnTheUIThread", false, PaintOutcome::kShown, PaintOutcome::kNotShownSurfaceStale,
     true},
    {"SuboptimalAfterAPresentOnTheUIThread", false, PaintOutcome::kShown,
     PaintOutcome::kShownSuboptimal, true},
    {"SuboptimalWithoutAPresentKeepsTheLink", false, PaintOutcome::kShownSuboptimal,
     PaintOutcome::kShownSuboptimal, false},
    {"StaleOutcomeOnTheProducer", true, PaintOutcome::kShown, PaintOutcome::kNotShownSurfaceStale,
     true},
    {"SuboptimalAfterAPresentOnTheProducer", true, PaintOutcome::kShown,
     PaintOutcome::kShownSuboptimal, true},
    {"SuboptimalWithoutAPresentOnTheProducer", true, PaintOutcome::kShownSuboptimal,
     PaintOutcome::kShownSuboptimal, false},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Cases, StaleLinkTest, ::testing::ValuesIn(kStaleLinkCases), CaseName);

// The outcome tells who caused the loss and the painting thread tells where it was noticed. The
// callback gets both: kGpuLostHere on a producer gives {true, false}.
struct LossCase {
  const char* name;
  bool on_producer;
  PaintOutcome outcome;
  std::pair<bool, bool> expected;  // caused here, on the UI thread
};

class GpuLossTest : public PresenterTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(GpuLossTest, CallsTheCallbackOnceAndKeepsTheState) {
  const LossCase& c = GetParam();
  Attach();
  // Answers the link's first request while no outcome is queued, so that the outcome queued next
  // goes to the paint under test.
  window_.Paint();
  presenter_->paint_outcomes.push_back(c.outcome);
  if (c.on_producer) {
    RefreshOnProducer();
  } else {
    window_.Paint(true);
  }
  // Asserted before the element is read, and exact, so a loss reported twice for one paint fails
  // too.
  ASSERT_EQ(losses_.size(), 1u);
  EXPECT_EQ(losses_[0], c.expected);
  // A lost GPU is left to the callback. The link does not turn stale, so no reconnect is attempted
  // on a device that is gone.
  EXPECT_EQ(link(), SurfaceLinkState::kLinkReady);
}

// clang-format off
const LossCase kGpuLossCases[] = {
    {"ElsewhereOnTheUIThread", false, PaintOutcome::kGpuLostElsewhere, {false, true}},
    {"HereOnTheUIThread", false, PaintOutcome::kGpuLostHere, {true, true}},
    {"ElsewhereOnTheProducer", true, PaintOutcome::kGpuLostElsewhere, {false, false}},
    {"HereOnTheProducer", true, PaintOutcome::kGpuLostHere, {true, false}},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Cases, GpuLossTest, ::testing::ValuesIn(kGpuLossCases), CaseName);

TEST_F(PresenterTest, ReportedGpuLossGoesToTheCallbackOrEndsTheProcess) {
  presenter_->ReportHostGpuLoss();
  // A loss reported from outside a paint counts as caused here and not on the UI thread, although
  // the test calls it on its own thread.
  EXPECT_EQ(losses_, (std::vector<std::pair<bool, bool>>{{true, false}}));

  // This style runs the test binary anew for the child instead of going on from a bare fork, which
  // suits a program with threads. The child goes through the test from its start, so the lines
  // above run there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With no callback to hand the loss to, the process ends with code 1. The text is a regular
  // expression matched against standard error, hence the escaped parentheses.
  EXPECT_EXIT(
      {
        FakePresenter without_callback;
        without_callback.ReportHostGpuLoss();
      },
      ::testing::ExitedWithCode(1),
      "FATAL ERROR: Graphics device lost \\(probably due to an internal error\\)");
}

// The back end's answers at two moments and the link each one leaves. Retry-later leaves no link,
// so the resize asks again; an unusable surface is refused and the resize does not ask, which is
// why that case counts one connect and not two.
struct LinkCase {
  const char* name;
  SurfaceLinkResult first;   // at attachment
  SurfaceLinkResult second;  // at the resize, when the back end is asked again
  SurfaceLinkState after_first;
  SurfaceLinkState after_resize;
  size_t connects;      // after the resize
  // A link made for the first time asks for a paint. One that was ready and is reconnected does so
  // only when the back end answers kLinkOkRepaint.
  int resize_requests;  // paints asked for by the resize
};

class SurfaceLinkTest : public PresenterTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(SurfaceLinkTest, AppliesTheBackEndsAnswer) {
  const LinkCase& c = GetParam();
  // One answer is used per connect. In the refused case the second stays in the queue, and the
  // connect count shows that it was not asked for.
  presenter_->link_results = {c.first, c.second};
  Attach();
  EXPECT_EQ(link(), c.after_first);
  // Answers the request that a successful first link made, so the difference measured below comes
  // from the resize alone.
  window_.Paint();
  int before = requests();
  window_.Resize(1600, 900);
  EXPECT_EQ(link(), c.after_resize);
  EXPECT_EQ(presenter_->connects.size(), c.connects);
  EXPECT_EQ(requests(), before + c.resize_requests);
  // The duty follows the link: without a ready one nobody paints, and with one the producer does,
  // as there are no drawers and the settings are the defaults.
  EXPECT_EQ(duty(), c.after_resize == SurfaceLinkState::kLinkReady
                        ? PaintDuty::kPaintOnProducerThread
                        : PaintDuty::kPaintNowhere);
}

// clang-format off
const LinkCase kSurfaceLinkCases[] = {
    {"ReconnectedAtTheNewSizeWithoutARepaint", SurfaceLinkResult::kLinkOk,
     SurfaceLinkResult::kLinkOk, SurfaceLinkState::kLinkReady, SurfaceLinkState::kLinkReady, 2, 0},
    {"RepaintAskedForByTheBackEnd", SurfaceLinkResult::kLinkOk, SurfaceLinkResult::kLinkOkRepaint,
     SurfaceLinkState::kLinkReady, SurfaceLinkState::kLinkReady, 2, 1},
    {"RetriedAtTheNextResize", SurfaceLinkResult::kLinkRetryLater, SurfaceLinkResult::kLinkOk,
     SurfaceLinkState::kLinkNone, SurfaceLinkState::kLinkReady, 2, 1},
    {"RefusedForGood", SurfaceLinkResult::kLinkSurfaceUnusable, SurfaceLinkResult::kLinkOk,
     SurfaceLinkState::kLinkRefused, SurfaceLinkState::kLinkRefused, 1, 0},
    {"UnknownAnswerKeepsTheState", SurfaceLinkResult::kLinkOk, static_cast<SurfaceLinkResult>(7),
     SurfaceLinkState::kLinkReady, SurfaceLinkState::kLinkReady, 2, 0},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Cases, SurfaceLinkTest, ::testing::ValuesIn(kSurfaceLinkCases), CaseName);

TEST_F(PresenterTest, ARefusedSurfaceIsTriedAgainWhenReplaced) {
  // A single queued answer. The connect for the second window surface is left to the fake's
  // default, which links.
  presenter_->link_results = {SurfaceLinkResult::kLinkSurfaceUnusable};
  Attach();
  EXPECT_EQ(link(), SurfaceLinkState::kLinkRefused);
  // The refusal belongs to the surface and not to the presenter, so closing and opening the
  // window, which brings a new surface, clears it. A resize of the same surface does not.
  window_.RequestClose();
  ASSERT_TRUE(window_.Open());
  EXPECT_EQ(presenter_->connects.size(), 2u);
  EXPECT_EQ(link(), SurfaceLinkState::kLinkReady);
}

// A paint asked for a surface that went before it was painted must not hold back the request of
// the next surface: the window made for it never answers the old one.
TEST_F(PresenterTest, ARequestForAClosedSurfaceDoesNotHoldBackTheNextOne) {
  Attach();
  EXPECT_EQ(requests(), 1);  // not painted before the window closes
  // Closes with request 1 still outstanding. If the presenter went on treating it as pending, the
  // new surface's request would be swallowed and the window would stay unpainted.
  window_.RequestClose();
  ASSERT_TRUE(window_.Open());
  EXPECT_EQ(requests(), 2);
  window_.Paint();
  // Two requests but one paint: the request for the closed surface never turned into one.
  EXPECT_EQ(presenter_->paints().size(), 1u);
}

TEST_F(PresenterTest, DetachesFromAWindowItLeavesAndWhenDestroyed) {
  Attach();
  FakeWindow other(context_);
  // Opened before it has a presenter, so here the surface is linked by SetPresenter and not by
  // Open, the reverse of the order in Attach.
  ASSERT_TRUE(other.Open());
  other.SetPresenter(presenter_.get());
  // A presenter serves one window at a time. Taking it over clears the first window's pointers and
  // unlinks its surface before the new one is linked.
  EXPECT_EQ(window_.presenter(), nullptr);
  EXPECT_EQ(window_.presenter_surface(), nullptr);
  EXPECT_EQ(presenter_->unlinks, 1);
  EXPECT_EQ(link(), SurfaceLinkState::kLinkReady);  // now linked to the other window's surface

  // The window outlives the presenter here, so the presenter's destructor has to clear the
  // window's pointers or they would dangle.
  presenter_.reset();
  EXPECT_EQ(other.presenter(), nullptr);
  EXPECT_EQ(other.presenter_surface(), nullptr);
}

TEST_F(PresenterTest, AWindowOnNoDisplayIsNeverPaintedAndHasNoVBlanks) {
  // Set before the window opens, so the lookup made for the new surface already finds no display.
  displays_->display = DisplayVBlankSourceProvider::kNoDisplay;
  Attach();
  window_.Paint(true);
  EXPECT_TRUE(presenter_->paints().empty());
  EXPECT_EQ(presenter_->GetSurfaceMonitorRefreshRate(), 0u);
  // Returns at once with false. With no display there is no blank to wait for, and a caller has to
  // be able to tell that from a blank that came.
  EXPECT_FALSE(presenter_->WaitForSurfaceMonitorVBlank());

  // The window moves onto a display.
  displays_->display = 0;
  // False is enough because the display has changed from none to 0, which is reason for a new
  // lookup. With an unchanged display only true brings one.
  window_.MonitorUpdate(false);
  EXPECT_EQ(presenter_->GetSurfaceMonitorRefreshRate(), 60u);
  displays_->source->Release();
  EXPECT_TRUE(presenter_->WaitForSurfaceMonitorVBlank());
  window_.Paint(true);
  EXPECT_EQ(presenter_->paints().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Vertical-blank pacing.

struct PacingCase {
  const char* name;
  bool with_drawer;
  bool presents_paced;
  bool waits;
};

class PacingTest : public PresenterTest, public ::testing::WithParamInterface<PacingCase> {};

// Two paints are spent first so that neither the link's free paint nor the pending first blank can
// pass for an answer. The third has nothing left to use and shows whether it waits.
TEST_P(PacingTest, UIPaintsWaitForAVBlankOnlyWhenPacingIsTheirs) {
  const PacingCase& c = GetParam();
  presenter_->presents_paced = c.presents_paced;
  TraceDrawer drawer("d", &trace_);
  if (c.with_drawer) {
    presenter_->AddUIDrawerFromUIThread(&drawer, 0);
  }
  Attach();
  window_.Paint();      // the link's first paint skips the wait
  window_.Paint(true);  // the display's first vertical blank is already there
  EXPECT_EQ(last_paint().vblanks_at_paint, 0);
  ForcedPaintWithALateVBlank();
  EXPECT_EQ(last_paint().vblanks_at_paint, c.waits ? 1 : 0);
}

// clang-format off
const PacingCase kPacingCases[] = {
    {"WithDrawers", true, false, true},
    {"WithoutDrawers", false, false, false},
    {"SelfPacedPresentation", true, true, false},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Cases, PacingTest, ::testing::ValuesIn(kPacingCases), CaseName);

TEST_F(PresenterTest, AFailedVBlankWaitDropsTheDisplayUntilTheNextMonitorUpdate) {
  Attach();
  TraceDrawer drawer("d", &trace_);
  presenter_->AddUIDrawerFromUIThread(&drawer, 0);
  EXPECT_EQ(presenter_->GetSurfaceMonitorRefreshRate(), 60u);
  // The failure takes effect when the wait ends, so a blank is released to end the wait that the
  // drawer brought about.
  displays_->source->set_wait_result(false);
  displays_->source->Release();
  displays_->source->AwaitCompleted(1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // AwaitCompleted tells that the source's wait has returned, not that the presenter has acted on
  // it. The drop happens a little later on another thread, so it is polled for. The limit of ten
  // seconds turns a missing drop into a failed check below instead of an endless loop.
  while (presenter_->GetSurfaceMonitorRefreshRate() != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(presenter_->GetSurfaceMonitorRefreshRate(), 0u);
  EXPECT_FALSE(presenter_->WaitForSurfaceMonitorVBlank());
  // Painting goes on unpaced.
  window_.Paint(true);
  window_.Paint(true);
  EXPECT_EQ(presenter_->paints().size(), 2u);

  int lookups = displays_->lookups;
  window_.MonitorUpdate(false);  // same display: nothing is looked up
  EXPECT_EQ(displays_->lookups, lookups);
  EXPECT_EQ(presenter_->GetSurfaceMonitorRefreshRate(), 0u);
  // True asks for a new lookup even though the display is the same, which is how a display dropped
  // after a failure comes back.
  window_.MonitorUpdate(true);
  EXPECT_EQ(displays_->lookups, lookups + 1);
  EXPECT_EQ(presenter_->GetSurfaceMonitorRefreshRate(), 60u);
}

// A hang of the destructor fails these by the test's time-out; no time is asserted.
TEST_F(PresenterTest, DestructionJoinsAParkedVBlankThread) {
  // No drawer is added, so nothing needs blanks and the thread is idle in the presenter instead of
  // inside the source's wait. The destructor has to wake it by itself.
  Attach();
  presenter_.reset();
  SUCCEED();
}

TEST_F(PresenterTest, DestructionJoinsAVBlankThreadThatWaitsForATick) {
  Attach();
  TraceDrawer drawer("d", &trace_);
  presenter_->AddUIDrawerFromUIThread(&drawer, 0);
  // The displays go away with the presenter, so both the helper and the last check need their own
  // share of the source.
  auto source = displays_->source;
  // Returns once a thread is inside the source's wait. Without it the presenter might be destroyed
  // before that wait began, and the test would repeat the one above.
  source->AwaitWaiter();
  // The destructor blocks on the join while the thread is inside a wait that it cannot interrupt,
  // so the blank has to come from another thread.
  std::thread releaser([source] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    source->Release();
  });
  presenter_.reset();
  releaser.join();
  // Exactly one: after the released blank the thread sees that it should stop and does not enter
  // another wait.
  EXPECT_EQ(source->completed(), 1);
}

// ---------------------------------------------------------------------------------------------
// UI drawers.

struct DrawerCase {
  const char* name;
  std::vector<std::pair<const char*, uint64_t>> drawers;  // added in this order
  // Which drawer acts during its first draw, and what it does with the presenter and the drawers.
  const char* actor;
  // The map holds all four drawers, also the ones not yet added, so an action can add one that the
  // case did not start with.
  std::function<void(Presenter&, std::map<std::string, TraceDrawer*>&)> action;
  std::vector<std::string> first_cycle;
  // Shows the order the set settles into, once the action is spent. A drawer added below the
  // current one, or one that moved itself, first appears in its new place here.
  std::vector<std::string> second_cycle;
};

class UIDrawerTest : public PresenterTest, public ::testing::WithParamInterface<DrawerCase> {};

TEST_P(UIDrawerTest, DrawsInZOrderWhileTheSetChanges) {
  const DrawerCase& c = GetParam();
  displays_->source = nullptr;  // unpaced: these paints never wait
  Attach();
  // Two maps because the first owns the drawers while the actions take plain pointers, as the
  // presenter does.
  std::map<std::string, std::unique_ptr<TraceDrawer>> owned;
  std::map<std::string, TraceDrawer*> drawers;
  for (const char* name : {"a", "b", "c", "d"}) {
    owned[name] = std::make_unique<TraceDrawer>(name, &trace_);
    drawers[name] = owned[name].get();
  }
  for (const auto& [name, z_order] : c.drawers) {
    presenter_->AddUIDrawerFromUIThread(drawers[name], z_order);
  }
  if (c.actor) {
    // Captures locals by reference, which holds because the action runs inside the first Paint
    // below, and clears itself there.
    drawers[c.actor]->on_first_draw = [&] { c.action(*presenter_, drawers); };
  }
  window_.Paint(true);
  EXPECT_EQ(trace_, c.first_cycle);
  trace_.clear();
  // Forced, because in most cases nothing has asked for another paint after the first cycle.
  window_.Paint(true);
  EXPECT_EQ(trace_, c.second_cycle);
}

using Drawers = std::map<std::string, TraceDrawer*>;
// clang-format off
const DrawerCase kUIDrawerCases[] = {
    {"EqualZOrdersInInsertionOrder", {{"a", 1}, {"b", 1}, {"c", 0}, {"d", 1}}, nullptr, nullptr,
     {"c", "a", "b", "d"}, {"c", "a", "b", "d"}},
    {"AddedAboveDuringDrawingIsDrawnInTheSameCycle", {{"a", 1}, {"b", 3}}, "a",
     [](Presenter& p, Drawers& d) {p.AddUIDrawerFromUIThread(d["c"], 2);}, {"a", "c", "b"},
     {"a", "c", "b"}},
    {"AddedAtTheSameZOrderDuringDrawingComesNext", {{"a", 1}, {"b", 2}}, "a",
     [](Presenter& p, Drawers& d) {p.AddUIDrawerFromUIThread(d["c"], 1);}, {"a", "c", "b"},
     {"a", "c", "b"}},
    {"AddedBelowDuringDrawingWaitsForTheNextCycle", {{"a", 0}, {"b", 2}}, "b",
     [](Presenter& p, Drawers& d) {p.AddUIDrawerFromUIThread(d["c"], 1);}, {"a", "b"},
     {"a", "c", "b"}},
    {"RemovedDuringDrawingIsNotDrawn", {{"a", 0}, {"b", 1}, {"c", 2}}, "a",
     [](Presenter& p, Drawers& d) {p.RemoveUIDrawerFromUIThread(d["b"]);}, {"a", "c"}, {"a", "c"}},
    {"RemovingItselfDuringItsDraw", {{"a", 0}, {"b", 1}}, "a",
     [](Presenter& p, Drawers& d) {p.RemoveUIDrawerFromUIThread(d["a"]);}, {"a", "b"}, {"b"}},
    {"MovedAboveDuringItsDrawIsNotDrawnTwice", {{"a", 0}, {"b", 1}}, "a",
     [](Presenter& p, Drawers& d) {p.AddUIDrawerFromUIThread(d["a"], 5);}, {"a", "b"}, {"b", "a"}},
    {"NextDrawerMovedFurtherUpIsDrawnOnce", {{"a", 0}, {"b", 1}, {"c", 2}}, "a",
     [](Presenter& p, Drawers& d) {p.AddUIDrawerFromUIThread(d["b"], 3);}, {"a", "c", "b"},
     {"a", "c", "b"}},
    {"ReaddedAtTheSameZOrderKeepsItsPlace", {{"a", 0}, {"b", 0}}, "b",
     [](Presenter& p, Drawers& d) {p.AddUIDrawerFromUIThread(d["a"], 0);}, {"a", "b"}, {"a", "b"}},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Cases, UIDrawerTest, ::testing::ValuesIn(kUIDrawerCases), CaseName);

TEST_F(PresenterTest, UIPaintRequestsNeedDrawersAndWaitForTheEndOfAPaint) {
  // Without a source the paints below return at once, so the test can count requests without
  // releasing blanks.
  displays_->source = nullptr;
  Attach();
  // Answers the link's own request, so that the counting starts with none outstanding.
  window_.Paint();
  int before = requests();
  presenter_->RequestUIPaintFromUIThread();  // no drawers: nothing to repaint for
  EXPECT_EQ(requests(), before);

  TraceDrawer drawer("d", &trace_);
  presenter_->AddUIDrawerFromUIThread(&drawer, 0);
  window_.Paint();
  before = requests();
  presenter_->RequestUIPaintFromUIThread();
  presenter_->RequestUIPaintFromUIThread();  // one request outstanding at a time
  EXPECT_EQ(requests(), before + 1);
  window_.Paint();

  // Asked during a paint: one request once the paint is over.
  before = requests();
  presenter_->during_ui_paint = [&] {
    presenter_->RequestUIPaintFromUIThread();
    // Checked from inside the paint: the request is held back until the paint is over, since the
    // window is still busy with the one it would repeat.
    EXPECT_EQ(requests(), before);
  };
  window_.Paint();
  EXPECT_EQ(requests(), before + 1);

  // The last drawer removed during a paint: one more paint, on the producer's duty.
  presenter_->during_ui_paint = [&] { presenter_->RemoveUIDrawerFromUIThread(&drawer); };
  // Answers the held-back request. Inside it the last drawer goes, and the change of duty and its
  // request come at the end of the paint, as before + 2 shows.
  window_.Paint();
  EXPECT_EQ(duty(), PaintDuty::kPaintOnProducerThread);
  EXPECT_EQ(requests(), before + 2);
}

// ---------------------------------------------------------------------------------------------
// The guest output mailbox.

class MailboxTest : public ::testing::Test {
 protected:
  // The front buffer and the display get the same size. refresher_result false stands for a guest
  // that could not deliver its image.
  bool Refresh(uint32_t width = 1280, uint32_t height = 720, bool refresher_result = true,
               bool eight_bit = false) {
    return presenter_.RefreshGuestOutput(width, height, width, height,
                                         [=](Presenter::GuestOutputRefreshContext& context) {
                                           context.SetEightBitChannels(eight_bit);
                                           return refresher_result;
                                         });
  }
  int32_t Take(Presenter::GuestFrameInfo* info = nullptr) {
    // A value that the call is not expected to give, so an index left unwritten does not pass for
    // -1, which means no output.
    int32_t index = -2;
    // The lock that the call returns is dropped at the end of this statement. The consumer still
    // owns the slot until a later call finds something newer.
    presenter_.TakeNewestGuestOutput(nullptr, info, index);
    return index;
  }

  PresenterSettingsGuard settings_guard_;
  FakePresenter presenter_;
};

TEST_F(MailboxTest, PublicationsWithoutAConsumerAlternateBetweenTheFreeSlots) {
  Presenter::GuestFrameInfo info;
  // Filled with a non-zero value so that the 0 expected below proves the call resets the record
  // when there is no output.
  info.source_width = 7;
  EXPECT_EQ(Take(&info), -1);  // nothing published yet
  EXPECT_EQ(info.source_width, 0u);
  EXPECT_EQ(presenter_.guest_output_consumption_count(), 0u);

  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Refresh(640 + i, 480, true, i == 4));
  }
  // Three slots: the consumer starts with 0 and the producer with 1. Each publication swaps the
  // slot just written for the one in the mailbox, so the producer goes 1, 2, 1, 2, 1 and never
  // gets 0.
  EXPECT_EQ(presenter_.writes, (std::vector<size_t>{1, 2, 1, 2, 1}));
  EXPECT_EQ(Take(&info), 1);
  // The last of the five, 640 + 4. The four older ones were overwritten unseen, and just one
  // consumption is counted.
  EXPECT_EQ(info.source_width, 644u);
  EXPECT_EQ(info.display_height, 480u);
  EXPECT_TRUE(info.eight_bit_channels);
  EXPECT_EQ(presenter_.guest_output_consumption_count(), 1u);

  // Now the consumer holds slot 1.
  presenter_.writes.clear();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(Refresh(800 + i, 600));
  }
  // Taking slot 1 put slot 0 into the mailbox and left the producer with 2. The next writes
  // therefore go 2, 0, 2, 0, the newest is in 0, and the consumer's slot 1 stays untouched.
  EXPECT_EQ(presenter_.writes, (std::vector<size_t>{2, 0, 2, 0}));
  EXPECT_EQ(Take(&info), 0);
  EXPECT_EQ(info.source_width, 803u);
  EXPECT_FALSE(info.eight_bit_channels);
}

TEST_F(MailboxTest, ConsumingTwiceWithoutAPublicationKeepsTheIndexAndTheCount) {
  ASSERT_TRUE(Refresh());
  EXPECT_EQ(Take(), 1);
  EXPECT_EQ(Take(), 1);
  // Counts publications taken over, not calls, so a repaint of the same frame does not add to it.
  EXPECT_EQ(presenter_.guest_output_consumption_count(), 1u);
}

TEST_F(MailboxTest, ZeroSizeAfterAValidRefreshPublishesNoOutputOnce) {
  ASSERT_TRUE(Refresh());
  EXPECT_EQ(Take(), 1);
  // False means that there is no image, yet the emptiness itself is published, so that the
  // consumer stops showing the previous frame.
  EXPECT_FALSE(Refresh(0, 720));
  Presenter::GuestFrameInfo info;
  EXPECT_EQ(Take(&info), -1);
  EXPECT_EQ(info.source_width, 0u);
  // The record carries the size as it was passed in. One zero dimension is enough to make the
  // output empty.
  EXPECT_EQ(info.source_height, 720u);
  EXPECT_EQ(presenter_.guest_output_consumption_count(), 2u);
  // The mailbox already says that there is no output, so a second empty refresh publishes nothing
  // and the consumption count stays at 2.
  EXPECT_FALSE(Refresh(1280, 0));
  EXPECT_EQ(Take(), -1);
  EXPECT_EQ(presenter_.guest_output_consumption_count(), 2u);  // nothing new published
  EXPECT_EQ(presenter_.writes.size(), 1u);  // zero sizes never reach the back end
  ASSERT_TRUE(Refresh());
  // Any slot will do; which one it is depends on how the empty publication moved the slots around.
  EXPECT_GE(Take(), 0);
}

TEST_F(MailboxTest, AFailedRefreshKeepsThePreviousOutput) {
  ASSERT_TRUE(Refresh(640, 480));
  EXPECT_EQ(Take(), 1);
  EXPECT_FALSE(Refresh(1280, 720, false));
  // From here the back end's write fails even though the refresher succeeds. Together with the
  // refresh above this covers both ways to fail, and in neither does the unfinished slot reach the
  // mailbox.
  presenter_.write_result = false;
  EXPECT_FALSE(Refresh(1280, 720, true));
  Presenter::GuestFrameInfo info;
  EXPECT_EQ(Take(&info), 1);
  // Still the size of the first refresh: the record belongs to the slot and is not updated by a
  // write that failed.
  EXPECT_EQ(info.source_width, 640u);
  EXPECT_EQ(presenter_.guest_output_consumption_count(), 1u);
}

TEST_F(MailboxTest, PaintOptionsComeFromTheSettingsAtInitialisation) {
  cvars::present_dither = true;
  cvars::present_allow_overscan_cutoff = true;
  // These settings are read here and not at each paint, so they have to be set first. That agrees
  // with their kRequiresRestart lifecycle.
  ASSERT_TRUE(presenter_.InitializeBase());
  Presenter::GuestFramePaintOptions options;
  int32_t index = 0;
  // Nothing has been published, so this also shows that the options are filled in without an
  // output.
  presenter_.TakeNewestGuestOutput(&options, nullptr, index);
  EXPECT_TRUE(options.dither_allowed);
  EXPECT_TRUE(options.overscan_cutoff_allowed);
  EXPECT_EQ(options.effect, Presenter::GuestFrameEffect::kEffectBilinear);
}

// The producer stamps a sequence number at both ends of the slot it fills; the consumer checks
// that the slot it holds is whole and never goes back in time. A slot written while a consumer
// can read it shows a torn stamp here and a race under ThreadSanitizer.
TEST_F(MailboxTest, TheConsumerNeverReadsASlotBeingWritten) {
  // Plain memory, not atomics, so the mailbox's own hand-over is the sole thing that orders the
  // accesses. A repeated stamp across the slot makes a partial write visible.
  struct Slot {
    uint64_t begin = 0;
    uint64_t middle[6] = {};
    uint64_t end = 0;
  };
  Slot slots[3];
  constexpr uint64_t kPublications = 1000000;
  std::atomic<bool> torn{false};
  std::atomic<bool> backwards{false};
  std::thread consumer([&] {
    uint64_t last = 0;
    // Ends when the last stamp is seen. Intermediate ones may be skipped, but the newest has to
    // arrive, so a lost final publication would show as a hang.
    while (last < kPublications) {
      int32_t index = -1;
      // Kept in a named variable so that it is held until the slot has been read; a temporary
      // would be gone before the checks.
      auto lock = presenter_.TakeNewestGuestOutput(nullptr, nullptr, index);
      if (index < 0) {
        continue;
      }
      const Slot& slot = slots[index];
      uint64_t seen = slot.begin;
      for (uint64_t value : slot.middle) {
        torn = torn || value != seen;
      }
      torn = torn || slot.end != seen;
      // Strictly less: without a new publication the same slot comes back, and seeing a stamp
      // twice is allowed.
      backwards = backwards || seen < last;
      last = seen;
    }
  });
  for (uint64_t sequence = 1; sequence <= kPublications; ++sequence) {
    presenter_.RefreshGuestOutput(
        1280, 720, 1280, 720, [&](Presenter::GuestOutputRefreshContext& context) {
          // The cast relies on the fake back end passing its own context type, which tells which
          // of the three slots this refresh fills.
          Slot& slot = slots[static_cast<FakePresenter::RefreshContext&>(context).index];
          slot.begin = sequence;
          for (uint64_t& value : slot.middle) {
            value = sequence;
          }
          slot.end = sequence;
          return true;
        });
    // The fake records each write, which would grow to a million entries. Clearing it here is fine
    // because the consumer thread does not touch it.
    presenter_.writes.clear();
  }
  consumer.join();
  EXPECT_FALSE(torn);
  EXPECT_FALSE(backwards);
}

// ---------------------------------------------------------------------------------------------
// Paint geometry.

struct FlowCase {
  const char* name;
  uint32_t screen_width, screen_height;    // the guest's display; the front buffer is as large
  uint32_t surface_width, surface_height;  // the connected surface
  uint32_t target_width, target_height;
  bool letterbox;
  bool cutoff_allowed;
  // Percent of the picture that has to stay visible on each axis. With 90 and a 1920 wide surface
  // it may grow to 1920 * 100 / 90 = 2133 wide and 1200 high, which leaves origin x at (1920 -
  // 2133) / 2 = -106. Both 0 and 100 cut nothing.
  int32_t safe_area_x, safe_area_y;
  // Expected: no pass when width is 0.
  uint32_t width, height;
  // Signed because a picture wider than the target starts left of it.
  int32_t x, y;
  // Each is x, y, width and height in target pixels, in the order in which they are returned.
  std::vector<std::array<uint32_t, 4>> bars;
};

class PaintFlowTest : public ::testing::TestWithParam<FlowCase> {};

TEST_P(PaintFlowTest, PlacesThePictureAndClearsTheRest) {
  const FlowCase& c = GetParam();
  Presenter::GuestFrameInfo info{c.screen_width, c.screen_height, c.screen_width, c.screen_height,
                                 false};
  Presenter::GuestFramePaintOptions options;
  options.overscan_cutoff_allowed = c.cutoff_allowed;
  Presenter::PaintFlowSettings settings{c.letterbox, c.safe_area_x, c.safe_area_y};
  Presenter::PaintFlowResult flow = Presenter::ComputeGuestOutputPaintFlow(
      info, c.surface_width, c.surface_height, c.target_width, c.target_height, options, settings);
  if (c.width == 0) {
    // Size, origin and effect are not looked at here: with no pass they mean nothing.
    EXPECT_EQ(flow.pass_count, 0u);
  } else {
    ASSERT_EQ(flow.pass_count, 1u);
    EXPECT_EQ(flow.pass_sizes[0], std::make_pair(c.width, c.height));
    EXPECT_EQ(flow.origin_x, c.x);
    EXPECT_EQ(flow.origin_y, c.y);
    EXPECT_EQ(flow.pass_effects[0], Presenter::GuestFrameEffect::kEffectBilinear);
    EXPECT_EQ(flow.frame_info.display_width, c.screen_width);
  }
  std::vector<std::array<uint32_t, 4>> bars;
  // The number of bars used is separate from the array, so entries past it are not compared. This
  // runs for the cases without a pass as well, where a single bar covers the whole target.
  for (size_t i = 0; i < flow.bar_count; ++i) {
    bars.push_back({flow.bars[i].x, flow.bars[i].y, flow.bars[i].width, flow.bars[i].height});
  }
  EXPECT_EQ(bars, c.bars);
}

// The worked examples first. Columns: screen (the front buffer is as large), surface, target,
// letterbox, cut-off allowed, safe areas x and y; the expected pass (none when its width is 0),
// its origin, and the bars.
// clang-format off
const FlowCase kPaintFlowCases[] = {
    {"LetterboxIn1920x1200", 1280, 720, 1920, 1200, 1920, 1200, true, false, 90, 90, 1920, 1080, 0,
     60, {{0, 0, 1920, 60}, {0, 1140, 1920, 60}}},
    {"OverscanCutOffBySafeAreaX90In1920x1440", 1280, 720, 1920, 1440, 1920, 1440, true, true, 90,
     90, 2133, 1200, -106, 120, {{0, 0, 1920, 120}, {0, 1320, 1920, 120}}},
    {"LetterboxIn1600x1200", 1280, 720, 1600, 1200, 1600, 1200, true, false, 90, 90, 1600, 900, 0,
     150, {{0, 0, 1600, 150}, {0, 1050, 1600, 150}}},
    {"PillarboxIn2560x1080", 1280, 720, 2560, 1080, 2560, 1080, true, false, 90, 90, 1920, 1080,
     320, 0, {{0, 0, 320, 1080}, {2240, 0, 320, 1080}}},
    {"StretchedIn2560x1080WithoutLetterbox", 1280, 720, 2560, 1080, 2560, 1080, false, false, 90,
     90, 2560, 1080, 0, 0, {}},
    {"SafeArea100CutsNothing", 1280, 720, 1920, 1440, 1920, 1440, true, true, 100, 100, 1920, 1080,
     0, 180, {{0, 0, 1920, 180}, {0, 1260, 1920, 180}}},
    {"SafeArea0CutsNothing", 1280, 720, 1920, 1440, 1920, 1440, true, true, 0, 0, 1920, 1080, 0,
     180, {{0, 0, 1920, 180}, {0, 1260, 1920, 180}}},
    {"SafeAreaIgnoredWithoutCutOff", 1280, 720, 1920, 1440, 1920, 1440, true, false, 90, 90, 1920,
     1080, 0, 180, {{0, 0, 1920, 180}, {0, 1260, 1920, 180}}},
    {"CutOffWithinTheSafeAreaFillsTheSurface", 1280, 720, 1920, 1150, 1920, 1150, true, true, 90,
     90, 2044, 1150, -62, 0, {}},
    {"PillarboxedFourByThree", 640, 480, 1920, 1080, 1920, 1080, true, false, 90, 90, 1440, 1080,
     240, 0, {{0, 0, 240, 1080}, {1680, 0, 240, 1080}}},
    {"ScaledToASmallerTarget", 1280, 720, 1920, 1200, 960, 600, true, false, 90, 90, 960, 540, 0,
     30, {{0, 0, 960, 30}, {0, 570, 960, 30}}},
    {"CutOffScaledToASmallerTargetRoundsAwayFromZero", 1280, 720, 1920, 1440, 960, 720, true, true,
     90, 90, 1067, 600, -53, 60, {{0, 0, 960, 60}, {0, 660, 960, 60}}},
    {"ZeroScreenWidth", 0, 720, 1920, 1080, 1920, 1080, true, false, 90, 90, 0, 0, 0, 0,
     {{0, 0, 1920, 1080}}},
    {"ZeroSurface", 1280, 720, 0, 0, 1920, 1080, true, false, 90, 90, 0, 0, 0, 0,
     {{0, 0, 1920, 1080}}},
    {"ZeroTargetHeight", 1280, 720, 1920, 1080, 1920, 0, true, false, 90, 90, 0, 0, 0, 0,
     {{0, 0, 1920, 0}}},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Cases, PaintFlowTest, ::testing::ValuesIn(kPaintFlowCases), CaseName);

// Dithering has to be allowed and also needed: either the image has more than eight bits per
// channel or scaling creates values in between.
struct DitherCase {
  const char* name;
  bool dither_allowed;
  bool eight_bit_channels;
  uint32_t target_width;  // 1280 is the image's own size
  Presenter::GuestFrameEffect expected;
};

class DitherRuleTest : public ::testing::TestWithParam<DitherCase> {};

TEST_P(DitherRuleTest, SkipsOnlyAnEightBitImageAtItsOwnSize) {
  const DitherCase& c = GetParam();
  Presenter::GuestFrameInfo info{1280, 720, 1280, 720, c.eight_bit_channels};
  Presenter::GuestFramePaintOptions options;
  options.dither_allowed = c.dither_allowed;
  // Keeps 16:9, so 1280 gives 720 and 1920 gives 1080. The picture fills the target exactly, and
  // the width alone decides whether it is scaled.
  uint32_t height = c.target_width * 9 / 16;
  Presenter::PaintFlowResult flow = Presenter::ComputeGuestOutputPaintFlow(
      info, c.target_width, height, c.target_width, height, options, {});
  ASSERT_EQ(flow.pass_count, 1u);
  EXPECT_EQ(flow.pass_effects[0], c.expected);
}

// clang-format off
const DitherCase kDitherRuleCases[] = {
    {"EightBitAtItsOwnSize", true, true, 1280, Presenter::GuestFrameEffect::kEffectBilinear},
    {"EightBitScaled", true, true, 1920, Presenter::GuestFrameEffect::kEffectBilinearDither},
    {"DeeperChannelsAtTheirOwnSize", true, false, 1280,
     Presenter::GuestFrameEffect::kEffectBilinearDither},
    {"NotAllowed", false, false, 1920, Presenter::GuestFrameEffect::kEffectBilinear},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Cases, DitherRuleTest, ::testing::ValuesIn(kDitherRuleCases), CaseName);

TEST_F(PresenterTest, PaintFlowUsesTheConnectedSurfaceAndTheLiveSettings) {
  // Set before the window opens, so the link is made at this size. The calls below pass only the
  // target's size; the surface's size comes from the link.
  window_.SetSurfaceSize(2560, 1080);
  Attach();
  Presenter::GuestFrameInfo info{1280, 720, 1280, 720, false};
  Presenter::PaintFlowResult flow = presenter_->GetGuestOutputPaintFlow(info, 2560, 1080, {});
  // Letterboxed: the height of 1080 limits the picture, and 1080 * 16 / 9 = 1920.
  EXPECT_EQ(flow.pass_sizes[0], std::make_pair(1920u, 1080u));
  // Changed after initialisation and link, and seen by the very next call, unlike the dither and
  // cut-off settings.
  cvars::present_letterbox = false;
  flow = presenter_->GetGuestOutputPaintFlow(info, 2560, 1080, {});
  EXPECT_EQ(flow.pass_sizes[0], std::make_pair(2560u, 1080u));
  EXPECT_EQ(flow.bar_count, 0u);
}

// ---------------------------------------------------------------------------------------------
// Settings.

TEST(PresenterSettingsTest, AreRegisteredWithTheirDefaultsAndLimits) {
  struct Expected {
    const char* name;
    const char* default_value;
    cvar::FlagLifecycle lifecycle;
    // Empty means that the setting has no limit on that side.
    std::optional<double> min, max;
  };
  const Expected expected[] = {
      {"host_present_from_non_ui_thread", "true", cvar::FlagLifecycle::kLive, {}, {}},
      {"present_letterbox", "true", cvar::FlagLifecycle::kLive, {}, {}},
      {"present_safe_area_x", "90", cvar::FlagLifecycle::kLive, 0.0, 100.0},
      {"present_safe_area_y", "90", cvar::FlagLifecycle::kLive, 0.0, 100.0},
      {"present_effect", "bilinear", cvar::FlagLifecycle::kRequiresRestart, {}, {}},
      {"present_dither", "false", cvar::FlagLifecycle::kRequiresRestart, {}, {}},
      {"present_allow_overscan_cutoff", "false", cvar::FlagLifecycle::kRequiresRestart, {}, {}},
  };
  for (const Expected& e : expected) {
    // Names the setting in each failure message, since the checks share the same lines for every
    // row.
    SCOPED_TRACE(e.name);
    cvar::FlagInfo* flag = cvar::FindFlag(e.name);
    // An ASSERT, because the checks that follow go through the pointer.
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->category, "UI/Presenter");
    // Compared as text, the form in which the registry keeps defaults, whatever the setting's
    // type.
    EXPECT_EQ(flag->default_value, e.default_value);
    EXPECT_EQ(flag->lifecycle, e.lifecycle);
    EXPECT_EQ(flag->constraints.min, e.min);
    EXPECT_EQ(flag->constraints.max, e.max);
  }
  // The pointer is not checked again: present_effect is in the table above, and a missing flag
  // would have ended the test there.
  EXPECT_EQ(cvar::FindFlag("present_effect")->constraints.allowed_values,
            std::vector<std::string>{"bilinear"});
}

// ---------------------------------------------------------------------------------------------
// The monotonic ticker.

TEST(MonotonicVBlankTickerTest, WakesAtTheNextTickOfItsRate) {
  // Ticks lie at the multiples of the period, so the result depends on the time and the period
  // alone. Time 999 gives 1000, while 1000 is itself a tick and gives the one after it, so that a
  // caller woken exactly on a tick does not get it twice.
  EXPECT_EQ(MonotonicVBlankTicker::NextTickAfter(0, 1000), 1000u);
  EXPECT_EQ(MonotonicVBlankTicker::NextTickAfter(999, 1000), 1000u);
  EXPECT_EQ(MonotonicVBlankTicker::NextTickAfter(1000, 1000), 2000u);  // strictly after
  // A rate of 1000 per second makes a period of 1000000 ns, the value used for the due time in the
  // loop.
  MonotonicVBlankTicker ticker(1000);
  EXPECT_EQ(ticker.GetRefreshRate(), 1000u);
  uint64_t previous_tick = 0;
  for (int i = 0; i < 5; ++i) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Worked out from a clock reading taken before the wait. The ticker reads the clock later, so
    // the tick it waits for is this one or a later one, never an earlier one.
    uint64_t due = MonotonicVBlankTicker::NextTickAfter(
        uint64_t(now.tv_sec) * 1000000000 + uint64_t(now.tv_nsec), 1000000);
    ASSERT_TRUE(ticker.WaitForVBlank());
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Only a lower bound: a busy machine may wake the thread late, and an upper bound would make
    // the test fail at random.
    EXPECT_GE(uint64_t(now.tv_sec) * 1000000000 + uint64_t(now.tv_nsec), due);
    // The previous round ended at or after its due time and the next tick is strictly after now,
    // so the due times have to rise.
    EXPECT_GT(due, previous_tick);
    previous_tick = due;
  }
}

}  // namespace
}  // namespace qov::ui
