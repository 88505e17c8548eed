// The user-interface exports (xam_ui): the `headless` setting; the system dialogs' frames in the
// overlay drawer; the dispatch's XN_SYS_UI framing, overlapped records and UI-active count; the
// exports' answers, checks and faults; the registration and the stubs. The test thread plays the
// UI thread: requests run on guest threads (or on "Kernel Dispatch" with a record) while the test
// pumps the UI thread's calls and the overlay's frames.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/fresh_process.h"
#include "core/cvar.h"
#include "kernel/xam/xam_module.h"
#include "kernel/xam/xam_ui.h"
#include "system/memory.h"
#include "system/object_table.h"
#include "system/xnotify_listener.h"
#include "system_modules_fixture.h"
#include "ui/overlay_fixture.h"
#include "ui/virtual_key.h"

namespace qov::test {
namespace {

using kernel::xam::KeyboardInputDialog;
using kernel::xam::XamDialog;
using Pair = std::pair<uint32_t, uint32_t>;
using Clock = std::chrono::steady_clock;
using XamMessageBox = kernel::xam::MessageBoxDialog;

// Key codes in the form the fake window's SendKey takes; the tests send them as key-down and
// key-up, while typed characters go through a separate character action.
constexpr uint16_t kReturn = 0x0D;
constexpr uint16_t kEscape = 0x1B;
// Fill pattern for words a call might write. No answer expected in these tests equals it, so a
// word that still holds it was left alone; 16-bit buffers use its half, 0xCDCD, in the same way.
constexpr uint32_t kCdcd = 0xCDCDCDCD;
// Guest memory that is never committed.
constexpr uint32_t kUnmapped = 0x00001000;

// Pins the setting's registered metadata and how its text is read. The accepted spellings are
// matched exactly, so "true" turns it on while "TRUE" and "on" do not.
TEST(XamUiSettingTest, HeadlessIsALiveKernelSettingParsedLeniently) {
  cvar::FlagInfo* flag = cvar::FindFlag("headless");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->type, cvar::FlagType::kBool);
  EXPECT_EQ(flag->category, std::string("Kernel"));
  EXPECT_EQ(flag->description,
            std::string("Don't display any UI, using defaults for prompts as needed"));
  EXPECT_EQ(flag->lifecycle, cvar::FlagLifecycle::kLive);
  EXPECT_EQ(flag->default_value, "false");
  // The flag is shared by the whole process. The checks in the loop are EXPECTs rather than
  // ASSERTs, so a failed case still reaches the restore at the end.
  const std::string saved = cvar::GetFlagByName("headless");
  struct Case {
    const char* text;
    const char* reads;
  };
  // Unknown text is not refused: the setter still returns true and the flag becomes false. The
  // order shows this, because "on" follows "true": had the text merely been ignored, the flag
  // would still read "true" at that point.
  for (const Case& c : {Case{"1", "true"}, Case{"yes", "true"}, Case{"true", "true"},
                        Case{"on", "false"}, Case{"TRUE", "false"}, Case{"", "false"}}) {
    EXPECT_TRUE(flag->setter(c.text)) << c.text;
    EXPECT_EQ(cvar::GetFlagByName("headless"), c.reads) << c.text;
  }
  EXPECT_TRUE(flag->setter(saved));
}

// ---------------------------------------------------------------------------------------------
// Frames of the dialogs in a real overlay drawer (Dear ImGui 1.86), driven with keys.

// What a dialog answered: copied by its close callback, since the drawer destroys it right after.
struct Answer {
  bool closed = false;
  // Starts at the fill pattern because 0 is a real answer, the first button; a callback that never
  // ran cannot pass for a press.
  uint32_t chosen = kCdcd;
  bool cancelled = false;
  std::string text;
};

// Closes every open popup from within a frame: the popup stops being open without a press.
class PopupCloser final : public ui::ImGuiDialog {
 public:
  // The tests make no registration call for this helper: constructing it with the drawer is enough
  // for its OnDraw to run in later frames.
  explicit PopupCloser(ui::ImGuiDrawer* drawer) : ImGuiDialog(drawer) {}
  bool armed = false;

 protected:
  void OnDraw(ImGuiIO&) override {
    // Waits until a popup is really open, so it can be armed at any moment, and disarms itself
    // after one close, so later popups are left alone. Level 0 drops the whole popup stack, and
    // false asks Dear ImGui not to move the focus back to the window beneath.
    if (armed && ImGui::GetCurrentContext()->OpenPopupStack.Size > 0) {
      ImGui::ClosePopupToLevel(0, false);
      armed = false;
    }
  }
};

// Draws dialogs straight in the base fixture's drawer, with no dispatch, record or guest memory
// involved. GoogleTest builds a new fixture object for every test, so answer_ starts empty unless
// one test shows several dialogs.
class XamDialogFrameTest : public ui::test::OverlayTest {
 protected:
  // Registers the box (as the dispatch does on the UI thread) and keeps its answer.
  void Show(std::unique_ptr<XamMessageBox> box) {
    // Ownership passes to the drawer, so the unique_ptr has to let go before registration. The
    // callback keeps the bare pointer, which is good only while the callback runs; whatever a test
    // wants to check must be copied into answer_ there.
    XamMessageBox* raw = box.release();
    raw->SetCloseCallback([this, raw] {
      answer_.closed = true;
      answer_.chosen = raw->chosen_button();
    });
    raw->RegisterOnUIThread(nullptr);
  }
  void Show(std::unique_ptr<KeyboardInputDialog> keyboard) {
    // Same hand-over as for the box. The text is copied into a string of answer_'s own, since the
    // dialog's buffer goes away with the dialog.
    KeyboardInputDialog* raw = keyboard.release();
    raw->SetCloseCallback([this, raw] {
      answer_.closed = true;
      answer_.cancelled = raw->cancelled();
      answer_.text = raw->text();
    });
    raw->RegisterOnUIThread(nullptr);
  }
  std::unique_ptr<XamMessageBox> Box(std::vector<std::string> buttons, uint32_t active,
                                     std::string title = "t") {
    // The active button is passed on unchecked, which lets tests use an index that no button has.
    return std::make_unique<XamMessageBox>(&drawer_, std::move(title), "text", std::move(buttons),
                                           active);
  }
  std::unique_ptr<KeyboardInputDialog> Keyboard(std::string default_text, uint64_t capacity) {
    return std::make_unique<KeyboardInputDialog>(&drawer_, "title", "", std::move(default_text),
                                                 capacity);
  }

  Answer answer_;
};

// Upper-casing touches ASCII letters only: the UTF-8 bytes of "ä" and "é" come through unchanged.
// Dear ImGui computes a window's ID from "###" onwards, so dialogs with different visible titles
// still have one identity.
TEST_F(XamDialogFrameTest, TitlesAreUpperCasedAsciiWithTheSharedIdentity) {
  EXPECT_EQ(XamDialog::MakeWindowTitle("save failed: ä/é"), "SAVE FAILED: ä/é###xam_system_dialog");
  // An empty box title falls back to NOTICE.
  EXPECT_EQ(Box({"OK"}, 0, "")->title(), "NOTICE###xam_system_dialog");
  struct Case {
    const char* title;
    const char* description;
    const char* shown_title;
    const char* shown_description;
  };
  // An empty keyboard title borrows the description, and the description is then blanked so the
  // same words are not shown twice. With both empty, a fixed prompt stands in; with both given,
  // each keeps its place.
  for (const Case& c : {Case{"", "", "ENTER TEXT", ""}, Case{"", "Your name", "YOUR NAME", ""},
                        Case{"Name", "Your name", "NAME", "Your name"}}) {
    KeyboardInputDialog keyboard(&drawer_, c.title, c.description, "", 8);
    EXPECT_EQ(keyboard.title(), std::string(c.shown_title) + "###xam_system_dialog");
    EXPECT_EQ(keyboard.description(), c.shown_description);
  }
  // Never registered: destroyed here without touching the drawer.
  EXPECT_EQ(drawer_.dialog_count(), 0u);
}

// The active button is 2 here, yet Enter answers 0: the initial focus goes to the first button and
// does not follow the active index. The frame before the press is the one that opens the popup and
// sets that focus.
TEST_F(XamDialogFrameTest, EnterPressesTheFirstButtonFocusedOnTheFirstFrame) {
  Show(Box({"Yes", "No", "Later"}, 2));
  Frame();
  Press(kReturn);
  ASSERT_TRUE(answer_.closed);
  EXPECT_EQ(answer_.chosen, 0u);
  EXPECT_EQ(drawer_.dialog_count(), 0u);
}

// The substitute OK button has no index of its own, so pressing it reports the active button as
// given. 7 comes back although there is no list to index, which means callers cannot assume the
// answer is below the button count.
TEST_F(XamDialogFrameTest, ABoxWithoutButtonsShowsOkWhichAnswersTheActiveButton) {
  Show(Box({}, 7));
  Frame();
  Press(kReturn);
  ASSERT_TRUE(answer_.closed);
  EXPECT_EQ(answer_.chosen, 7u);
}

TEST_F(XamDialogFrameTest, APopupThatStopsBeingOpenAnswersTheActiveButton) {
  // Held by the test, not handed over like the box, hence the delete at the end. That delete comes
  // while drawer_, a fixture member, is still alive.
  auto* closer = new PopupCloser(&drawer_);
  Show(Box({"A", "B"}, 5));
  // First shows that the box stays open by itself over two frames, so the close that follows can
  // be put down to the closer.
  Frame(2);
  EXPECT_FALSE(answer_.closed);
  closer->armed = true;
  // Two frames are enough whichever of the two dialogs is drawn first: if the box is drawn before
  // the closer, it notices the missing popup in the second frame.
  Frame(2);
  ASSERT_TRUE(answer_.closed);
  EXPECT_EQ(answer_.chosen, 5u) << "no press: the active button, also when not below the count";
  delete closer;
}

// An accepted answer is the full edit buffer with its zero padding, as many bytes as the capacity:
// "abc" with capacity 8 gives 3 letters and 5 zeros. The literal writes four of the zeros and its
// own terminator is the fifth. A cancelled answer is empty, even when something was typed.
TEST_F(XamDialogFrameTest, KeyboardAcceptsAndCancels) {
  struct Case {
    const char* name;
    std::vector<uint16_t> keys;  // pressed together in one frame
    std::string typed;
    bool cancelled;
    std::string text;
  };
  const Case cases[] = {
      {"Enter accepts the default text", {kReturn}, "", false, std::string("abc\0\0\0\0", 8)},
      // The field opens with its text selected: typing replaces it.
      {"typed text replaces the default", {kReturn}, "de", false, std::string("de\0\0\0\0\0\0", 8)},
      {"Escape cancels", {kEscape}, "x", true, ""},
      {"Enter and Escape in one frame cancel", {kReturn, kEscape}, "", true, ""},
  };
  for (const Case& c : cases) {
    // All cases run in one fixture, so the answer of the previous dialog must be cleared or it
    // would satisfy the check for closed.
    answer_ = {};
    Show(Keyboard("abc", 8));
    Frame(2);  // the field takes the keyboard in the frame after the popup opened
    if (!c.typed.empty())
      Type(c.typed);
    // All keys go down before a single frame is drawn, so Enter and Escape arrive together. Press
    // would not do here, as it handles one key at a time. Cancelling wins over accepting.
    for (uint16_t key : c.keys)
      window_.SendKey(ui::test::FakeWindow::KeyAction::kDown, key);
    Frame();
    // The releases get a frame as well, so the next case's key-down counts as a new press and not
    // as a key still held.
    for (uint16_t key : c.keys)
      window_.SendKey(ui::test::FakeWindow::KeyAction::kUp, key);
    Frame();
    // Stops the test at once: a dialog left open would take the keys meant for the next case.
    ASSERT_TRUE(answer_.closed) << c.name;
    EXPECT_EQ(answer_.cancelled, c.cancelled) << c.name;
    EXPECT_EQ(answer_.text, c.text) << c.name;
  }
}

// Capacity counts bytes including the terminating zero, so at most capacity - 1 bytes of text are
// kept.
TEST_F(XamDialogFrameTest, KeyboardCapacityAndTheCutOfTheDefaultText) {
  // Capacity 1: no room for a character.
  Show(Keyboard("", 1));
  // The field can take nothing, so "abc" is dropped, but Enter still accepts: the answer is not
  // cancelled and consists of the one zero byte.
  Frame();
  Type("abc");
  Press(kReturn);
  ASSERT_TRUE(answer_.closed);
  EXPECT_FALSE(answer_.cancelled);
  EXPECT_EQ(answer_.text, std::string(1, '\0'));

  // "aé€" is 61 C3A9 E282AC: each byte cut that falls inside a character ends before it.
  struct Case {
    uint64_t capacity;
    std::string kept;
  };
  // Capacity 3 leaves 2 bytes, 61 C3, which split "é", so "a" remains. Capacity 4 leaves 61 C3 A9
  // and keeps it whole. Capacity 6 leaves 5 bytes, ending in E2 82, so "€" is dropped; 7 has room
  // for all 6 bytes.
  for (const Case& c : {Case{2, "a"}, Case{3, "a"}, Case{4, "aé"}, Case{5, "aé"}, Case{6, "aé"},
                        Case{7, "aé€"}, Case{1ull << 40, "aé€"}}) {
    KeyboardInputDialog keyboard(&drawer_, "t", "", "aé€", c.capacity);
    EXPECT_EQ(keyboard.default_text(), c.kept) << c.capacity;
    // Before any frame, text() is the bare default without padding; the zeros seen in accepted
    // answers are not there yet.
    EXPECT_EQ(keyboard.text(), c.kept) << c.capacity;
    // A huge request such as 1 << 40 is limited to kMaxCapacity, while smaller ones are kept
    // exactly.
    EXPECT_EQ(keyboard.capacity(),
              std::min<uint64_t>(c.capacity, KeyboardInputDialog::kMaxCapacity));
  }
}

// ---------------------------------------------------------------------------------------------
// The dispatch and the exports, with the runtime's app context and overlay drawer.

// A dialog the test closes itself (through `close`), for requests whose answers it controls.
class TestDialog final : public XamDialog {
 public:
  // The flag is borrowed, so it must outlive the dialog; tests keep it in a local that stays in
  // scope until the requesting threads have exited.
  explicit TestDialog(ui::ImGuiDrawer* drawer, std::atomic<bool>* close)
      : XamDialog(drawer), close_(close) {}

 protected:
  void OnDraw(ImGuiIO&) override {
    // The flag is polled in each drawn frame, so setting it has no effect until the test pumps
    // again. The dialog opens no popup, so key presses cannot answer it.
    if (close_->load())
      Close();
  }

 private:
  std::atomic<bool>* close_;
};

// Runs the real exports against guest memory. The test thread doubles as the UI thread, so it must
// not block on a request that needs a dialog: such a request is given a record or made on a guest
// thread while the test pumps.
class XamUiTest : public SystemModulesTest {
 protected:
  void SetUp() override {
    system::KernelState::ResetStartupNotificationsForTesting();
    SystemModulesTest::SetUp();
    // Every test starts with the setting off, whatever the process had before; TearDown puts the
    // old value back.
    saved_headless_ = cvar::GetFlagByName("headless");
    ASSERT_TRUE(cvar::SetFlagByName("headless", "false"));
    // All guest data of a test lives in this block at fixed offsets: records at 0x100 and 0x140,
    // result words from 0x200, the text buffer at 0x300, strings and label arrays from 0x400. A
    // record takes 28 bytes (0x1C), so the two do not overlap.
    scratch_ = memory()->SystemHeapAlloc(0x2000);
    ASSERT_NE(scratch_, 0u);
    listener_ = static_cast<uint32_t>(CallExport("__imp__XamNotifyCreateListener", {1, 0}));
    // Tests compare the complete list of notifications, so the queue has to be empty before the
    // first request.
    Drain();  // the start-up notifications
    ASSERT_TRUE(window_.Open());
    // The drawer is built here but not given to the runtime. Until AttachUI runs, a request finds
    // no overlay and is answered as if headless.
    drawer_ = std::make_unique<ui::ImGuiDrawer>(&window_, 64);
    drawer_->SetImmediateDrawer(&immediate_);
  }
  void TearDown() override {
    // The event references are dropped while the kernel state is still up, before the base fixture
    // tears down.
    record_events_.clear();
    // The runtime holds plain pointers to the context and the drawer, so both are cleared before
    // the drawer is destroyed.
    runtime()->set_app_context(nullptr);
    runtime()->set_imgui_drawer(nullptr);
    // The drawer may already be gone, since one test destroys it while a box is open.
    if (drawer_)
      drawer_->SetImmediateDrawer(nullptr);
    drawer_.reset();
    EXPECT_TRUE(cvar::SetFlagByName("headless", saved_headless_));
    SystemModulesTest::TearDown();
  }

  // With false, the runtime has an overlay but no UI thread to show a dialog on, a state in which
  // a box request ends as cancelled instead of falling back to the headless answer.
  void AttachUI(bool with_context = true) {
    if (with_context)
      runtime()->set_app_context(&context_);
    runtime()->set_imgui_drawer(drawer_.get());
  }
  // The UI thread's part: its queued calls, then one overlay frame.
  void Pump() {
    // Queued calls come first, so a dialog registered by one of them is already drawn in the frame
    // that follows. The drawer check keeps this usable after a test has destroyed the overlay.
    context_.ExecutePendingFunctionsFromUIThread();
    if (drawer_) {
      ui::UIDrawContext context(presenter_, 1280, 720);
      drawer_->Draw(context);
    }
  }
  // Pumps until `done` holds (generous limit).
  template <typename F>
  bool PumpUntil(F done) {
    // The condition is tested before pumping, so one that already holds costs no frame. Running
    // out of time gives false rather than a failure, so callers have to check the result.
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (Clock::now() > end)
        return false;
      Pump();
      // Gives the guest threads and the dispatch thread time to run between frames.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Press and release each get a pump of their own, so the dialog sees the key go down in one
  // frame and up in a later one.
  void PressKey(uint16_t key) {
    window_.SendKey(ui::test::FakeWindow::KeyAction::kDown, key);
    Pump();
    window_.SendKey(ui::test::FakeWindow::KeyAction::kUp, key);
    Pump();
  }

  std::vector<Pair> Drain() {
    // Empties the queue as it reads, so what one call returns is missing from the next. If the
    // handle no longer resolves, the list is simply empty.
    auto listener =
        kernel_state()->object_table()->LookupObject<system::XNotifyListener>(listener_);
    std::vector<Pair> pairs;
    uint32_t id, data;
    while (listener && listener->DequeueNotification(&id, &data))
      pairs.emplace_back(id, data);
    return pairs;
  }
  // A record at scratch + `offset` with its words set to 0xCDCDCDCD but for its event (+12; a
  // manual-reset event of the test's) and no routine. The test reads the record only after the
  // event is set: the dispatch thread writes it before setting the event.
  uint32_t Record(uint32_t offset) {
    const uint32_t address = scratch_ + offset;
    // Guest words are big-endian, hence the StoreBE32 helpers. Seven words are filled, so a field
    // the dispatch failed to write shows up as the pattern and not as a plausible 0.
    for (uint32_t i = 0; i < 28; i += 4)
      StoreBE32(address + i, kCdcd);
    // Being manual-reset, the event stays set after a successful wait, so a record can be polled
    // with Done and waited for again with the same result.
    auto event = MakeEvent(true);
    StoreBE32(address + 12, event->handle());
    StoreBE32(address + 16, 0);
    // Holds the event for the rest of the test and lets Done find it by record address. Preparing
    // a record at the same address again replaces the event, so a loop can reuse one offset.
    record_events_[address] = event;
    return address;
  }
  // With the default timeout of 0 this merely polls, which makes it fit for use as a PumpUntil
  // condition.
  bool Done(uint32_t record, uint32_t timeout_ms = 0) {
    return thread::Wait(record_events_.at(record)->GetWaitHandle(), false, timeout_ms) ==
           thread::WaitResult::kSuccess;
  }
  // Blocks for up to 20 seconds without pumping, so it suits requests answered without a dialog; a
  // request waiting for the UI thread would not get anywhere meanwhile.
  bool Completed(uint32_t record) { return Done(record, 20000); }
  // Writes 16-bit units and returns the guest address, ready to pass as an argument. Offsets need
  // room for two bytes per unit: the ten letters placed at 0x500 take 20 bytes and stay clear of
  // 0x540.
  uint32_t Guest(uint32_t offset, std::u16string_view text) {
    WriteUtf16(scratch_ + offset, text);
    return scratch_ + offset;
  }
  // An ASCII string in guest memory.
  uint32_t Str(uint32_t offset, std::u16string_view text) { return Guest(offset, text); }

  uint32_t scratch_ = 0;
  uint32_t listener_ = 0;
  std::string saved_headless_;
  ui::test::FakeAppContext context_;
  // The window takes the context in its initialiser, so context_ must be declared above it.
  // Members are destroyed in reverse order, so the drawer, declared further down, goes before the
  // window and the immediate drawer it uses.
  ui::test::FakeWindow window_{context_};
  ui::test::PresenterStandIn presenter_;
  ui::test::NullImmediateDrawer immediate_;
  std::unique_ptr<ui::ImGuiDrawer> drawer_;
  std::map<uint32_t, system::object_ref<system::XEvent>> record_events_;
};

// Notification 9 is the system-UI one; its data is 1 when the interface opens and 0 when it
// closes.
const std::vector<Pair> kSysUiOn{{9, 1}};
const std::vector<Pair> kSysUiOff{{9, 0}};

TEST_F(XamUiTest, HeadlessAnswersAreFramedBySysUiWithAndWithoutARecord) {
  Clock::time_point answered;
  std::vector<Pair> seen_by_callback;
  uint32_t active_in_callback = kCdcd;
  // With record 0 the callback runs inside the call and its result is returned directly. Draining
  // inside the callback shows the order: the "on" notification is out before the answer is made,
  // and "off" is not sent yet.
  const X_RESULT result = kernel::xam::qovXamDispatchHeadless(
      [&] {
        seen_by_callback = Drain();
        active_in_callback = static_cast<uint32_t>(CallExport("__imp__XamIsUIActive"));
        answered = Clock::now();
        return X_RESULT{1234};
      },
      0);
  EXPECT_EQ(result, 1234u);
  // The pause after the answer is part of the call: it does not return until at least 100 ms after
  // the callback took its time stamp.
  EXPECT_GE(Clock::now() - answered, std::chrono::milliseconds(100));
  EXPECT_EQ(seen_by_callback, kSysUiOn);
  EXPECT_EQ(active_in_callback, 0u) << "a headless answer is no UI";
  EXPECT_EQ(Drain(), kSysUiOff);

  // With a record the dispatch thread answers; the callback waits until the pending word has
  // been seen, so the check does not depend on the 100 ms pause.
  const uint32_t record = Record(0x100);
  std::atomic<bool> pending_seen{false};
  // This callback runs on the dispatch thread and writes the locals above by reference, so they
  // must live until the record completes. The test reads them only after the event is set.
  const X_RESULT pending = kernel::xam::qovXamDispatchHeadless(
      [&] {
        seen_by_callback = Drain();
        Eventually([&] { return pending_seen.load(); });
        answered = Clock::now();
        return X_RESULT{1234};
      },
      record);
  // 997 appears twice while the request is open: as the return value and in the record's first
  // word. A guest may look at either.
  EXPECT_EQ(pending, 997u);
  EXPECT_EQ(LoadBE32(record), 997u);
  pending_seen = true;
  ASSERT_TRUE(Completed(record));
  EXPECT_EQ(LoadBE32(record + 0), 1234u);
  EXPECT_EQ(LoadBE32(record + 24), 1234u) << "extended error";
  EXPECT_EQ(LoadBE32(record + 4), 0u) << "length";
  EXPECT_EQ(seen_by_callback, kSysUiOn);
  // The "off" notification may come after the record's event, so it is polled for. Drain empties
  // the queue on every try, so the results are gathered in `after` and none gets lost between
  // tries.
  std::vector<Pair> after;
  ASSERT_TRUE(Eventually([&] {
    for (const Pair& p : Drain())
      after.push_back(p);
    return !after.empty();
  }));
  EXPECT_GE(Clock::now() - answered, std::chrono::milliseconds(100));
  EXPECT_EQ(after, kSysUiOff);
}

// The headless answers of the exports, and the guest addresses they refuse.
TEST_F(XamUiTest, ExportAnswersAndRefusals) {
  const uint32_t word = scratch_ + 0x200;
  const uint32_t buffer = scratch_ + 0x300;
  const uint32_t label = Str(0x400, u"Yes");
  const uint32_t buttons = scratch_ + 0x480;
  StoreBE32(buttons, label);
  StoreBE32(buttons + 4, label);
  // The second label is 0, to show that every entry within the count is checked and not just the
  // array's address.
  const uint32_t null_entry = scratch_ + 0x490;
  StoreBE32(null_entry, label);
  StoreBE32(null_entry + 4, 0);
  const uint32_t long_default = Str(0x500, u"abcdefghij");
  // One row is one call. The number of arguments selects the call form below. In the box rows the
  // active button is argument 5, the result word 7 and the record 8; in the keyboard rows the
  // default text is argument 2, the buffer 5 and the length in units 6.
  struct Case {
    const char* name;
    bool headless;
    const char* export_name;
    std::vector<uint64_t> args;
    X_RESULT answer;
    bool notified;
    std::vector<uint16_t> buffer_after;  // the first units at `buffer` (0xCDCD: untouched)
    uint32_t word_after;
  };
  // Five units, one more than the longest accepted length of 4. For length 4 and "abcdefghij" the
  // buffer becomes a, b, c, 0 and the fifth unit keeps 0xCDCD, which proves nothing is written
  // past the end.
  const std::vector<uint16_t> untouched{0xCDCD, 0xCDCD, 0xCDCD, 0xCDCD, 0xCDCD};
  // clang-format off
  const Case cases[] = {
      {"box: active button", true, "XamShowMessageBoxUI",
       {0, 0, 0, 2, buttons, 1, 0, word, 0}, 0, true, untouched, 1},
      {"box: no overlay answers headless", false, "XamShowMessageBoxUI",
       {0, 0, 0, 2, buttons, 9, 0, word, 0}, 0, true, untouched, 9},
      {"box: result word 0", true, "XamShowMessageBoxUI",
       {0, 0, 0, 2, buttons, 1, 0, 0, 0}, 87, false, untouched, kCdcd},
      {"box: result word unmapped", true, "XamShowMessageBoxUI",
       {0, 0, 0, 2, buttons, 1, 0, kUnmapped, 0}, 87, false, untouched, kCdcd},
      {"box: button array 0", true, "XamShowMessageBoxUI",
       {0, 0, 0, 2, 0, 1, 0, word, 0}, 87, false, untouched, kCdcd},
      {"box: a null label", true, "XamShowMessageBoxUI",
       {0, 0, 0, 2, null_entry, 1, 0, word, 0}, 87, false, untouched, kCdcd},
      {"box: button count past memory", true, "XamShowMessageBoxUI",
       {0, 0, 0, 0xFFFFFFFF, buttons, 1, 0, word, 0}, 87, false, untouched, kCdcd},
      {"keyboard: buffer 0", true, "XamShowKeyboardUI",
       {0, 0, long_default, 0, 0, 0, 5, 0}, 87, false, untouched, kCdcd},
      {"keyboard: buffer 0, not headless", false, "XamShowKeyboardUI",
       {0, 0, long_default, 0, 0, 0, 5, 0}, 87, false, untouched, kCdcd},
      {"keyboard: length past memory", true, "XamShowKeyboardUI",
       {0, 0, long_default, 0, 0, buffer, 0xFFFFFFFF, 0}, 87, false, untouched, kCdcd},
      {"keyboard: long default cut to length - 1", true, "XamShowKeyboardUI",
       {0, 0, long_default, 0, 0, buffer, 4, 0}, 0, true, {'a', 'b', 'c', 0, 0xCDCD}, kCdcd},
      {"keyboard: no default zeroes the buffer", true, "XamShowKeyboardUI",
       {0, 0, 0, 0, 0, buffer, 4, 0}, 0, true, {0, 0, 0, 0, 0xCDCD}, kCdcd},
      {"keyboard: length 0 writes nothing", true, "XamShowKeyboardUI",
       {0, 0, long_default, 0, 0, buffer, 0, 0}, 0, true, untouched, kCdcd},
      {"device selector: device 1 with an overlay", false, "XamShowDeviceSelectorUI",
       {0, 0, 0, 0x100000, word, 0}, 0, true, untouched, 1},
      {"device selector: word 0", true, "XamShowDeviceSelectorUI",
       {0, 0, 0, 0, 0, 0}, 87, false, untouched, kCdcd},
      {"party", false, "XamShowPartyUI", {0}, 1627, false, untouched, kCdcd},
      {"community sessions", false, "XamShowCommunitySessionsUI", {5}, 1627, false, untouched,
       kCdcd},
  };
  // clang-format on

  for (const Case& c : cases) {
    // The overlay is attached just for the device selector, which answers device 1 without showing
    // anything even then. The other rows run without one, so the box row with headless off takes
    // the headless answer and returns its active button 9, though there are two labels.
    const bool overlay = std::string_view(c.export_name) == "XamShowDeviceSelectorUI";
    runtime()->set_imgui_drawer(overlay ? drawer_.get() : nullptr);
    ASSERT_TRUE(cvar::SetFlagByName("headless", c.headless ? "true" : "false"));
    // The word and the buffer are filled again for every row, so a value written by an earlier row
    // cannot satisfy a later one.
    StoreBE32(word, kCdcd);
    for (uint32_t i = 0; i < 16; i += 2)
      StoreBE16(buffer + i, 0xCDCD);
    std::vector<uint64_t> args = c.args;
    uint64_t answer = 0;
    // The arguments are spelled out in a braced list for each length. A row with a new argument
    // count needs a case of its own, as otherwise no export is called and the answer stays 0.
    switch (args.size()) {
      case 1:
        answer = CallExport(std::string("__imp__") + c.export_name, {args[0]});
        break;
      case 6:
        answer = CallExport(std::string("__imp__") + c.export_name,
                            {args[0], args[1], args[2], args[3], args[4], args[5]});
        break;
      case 8:
        answer =
            CallExport(std::string("__imp__") + c.export_name,
                       {args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7]});
        break;
      case 9:
        answer = CallExport(
            std::string("__imp__") + c.export_name,
            {args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8]});
        break;
    }
    EXPECT_EQ(answer, c.answer) << c.name;
    // These rows use no record, so the whole pair of notifications is already queued when the call
    // returns and can be compared without waiting.
    const std::vector<Pair> framed{{9, 1}, {9, 0}};
    EXPECT_EQ(Drain(), c.notified ? framed : std::vector<Pair>()) << c.name;
    std::vector<uint16_t> units;
    for (uint32_t i = 0; i < c.buffer_after.size(); ++i)
      units.push_back(LoadBE16(buffer + 2 * i));
    EXPECT_EQ(units, c.buffer_after) << c.name;
    EXPECT_EQ(LoadBE32(word), c.word_after) << c.name;
  }
}

TEST_F(XamUiTest, MessageBoxUIExAnswersZeroAndWarnsOnce) {
  // The warning is once per process: a fresh one makes the first call.
  qov::testing::ExpectInFreshProcess([&] {
    // The lambda's body runs in another process, so its failures are collected in this object and
    // handed back as its result.
    qov::testing::ChildChecks checks;
    // The count below must cover these three calls alone, so earlier log lines are dropped first.
    log().Clear();
    for (int i = 0; i < 3; ++i)
      checks.Check(CallExport("__imp__XamShowMessageBoxUIEx", {1, 2, 3}) == 0, "answers 0");
    checks.Check(log().Count("[STUB] XamShowMessageBoxUIEx - not implemented") == 1,
                 "exactly one warning for three calls");
    checks.Check(Drain().empty(), "no notification");
    return checks.failures();
  });
}

TEST_F(XamUiTest, ACancelledKeyboardWithARecordLeavesTheBuffer) {
  AttachUI();
  const uint32_t buffer = scratch_ + 0x300;
  for (uint32_t i = 0; i < 16; i += 2)
    StoreBE16(buffer + i, 0xCDCD);
  const uint32_t record = Record(0x100);
  // With a record the call returns at once, so the test thread can make it itself and then go on
  // to pump the dialog.
  EXPECT_EQ(CallExport("__imp__XamShowKeyboardUI",
                       {0, 0, Str(0x500, u"abc"), Str(0x540, u"Name"), 0, buffer, 4, record}),
            997u);
  ASSERT_TRUE(PumpUntil([&] { return kernel::xam::qovXamIsUIActive(); }));
  EXPECT_EQ(drawer_->dialog_count(), 1u);
  EXPECT_EQ(CallExport("__imp__XamIsUIActive"), 1u);
  PressKey(kEscape);
  ASSERT_TRUE(PumpUntil([&] { return Done(record); }));
  // Cancelling is not a failed request: the result word is 0 and only the extended error says
  // 1223. A dialog that was never properly closed reports 1223 in both words.
  EXPECT_EQ(LoadBE32(record + 0), 0u);
  EXPECT_EQ(LoadBE32(record + 24), 1223u) << "extended error: cancelled";
  EXPECT_EQ(LoadBE32(record + 4), 0u);
  EXPECT_EQ(LoadBE16(buffer), 0xCDCDu);
  // The active count may drop a little after the record's event is set, so it is polled for
  // instead of being read once.
  EXPECT_TRUE(Eventually([] { return !kernel::xam::qovXamIsUIActive(); }));
}

// An accepted keyboard writes the edit buffer; a guest string with an unpaired surrogate reaches
// the dialog as U+FFFD instead of throwing.
TEST_F(XamUiTest, AnAcceptedKeyboardWritesTheTextAndUnpairedSurrogatesBecomeReplacements) {
  AttachUI();
  const uint32_t buffer = scratch_ + 0x300;
  for (uint32_t i = 0; i < 16; i += 2)
    StoreBE16(buffer + i, 0xCDCD);
  // 0xD800 is the first half of a surrogate pair, and "b" cannot be its second half, so the string
  // is not valid UTF-16. It is used both as default text and as title, so both conversions are
  // exercised.
  const std::u16string broken{u'a', char16_t(0xD800), u'b'};
  const uint32_t record = Record(0x100);
  EXPECT_EQ(CallExport("__imp__XamShowKeyboardUI",
                       {0, 0, Guest(0x500, broken), Guest(0x540, broken), 0, buffer, 6, record}),
            997u);
  ASSERT_TRUE(PumpUntil([&] { return drawer_->dialog_count() == 1; }));
  // The text field takes the keyboard one frame after its popup opened, so another pump is needed
  // before Enter.
  Pump();
  PressKey(kReturn);
  ASSERT_TRUE(PumpUntil([&] { return Done(record); }));
  EXPECT_EQ(LoadBE32(record + 0), 0u);
  EXPECT_EQ(LoadBE32(record + 24), 0u);
  // The length is 6 units and all 6 are written: three of text, then zeros to the end. The seventh
  // lies outside the guest's buffer and must keep the fill pattern.
  const std::vector<uint16_t> expected{'a', 0xFFFD, 'b', 0, 0, 0, 0xCDCD};
  std::vector<uint16_t> units;
  for (uint32_t i = 0; i < expected.size(); ++i)
    units.push_back(LoadBE16(buffer + 2 * i));
  EXPECT_EQ(units, expected) << "5 units of the edit buffer and the zero";
}

// The field is as long as the guest's buffer in characters of any script, not in bytes: more
// characters than fit are typed, and the answer is cut to the guest's units.
TEST_F(XamUiTest, TheKeyboardFieldHoldsTheGuestsUnitsInAnyScript) {
  AttachUI();
  constexpr uint32_t kUnits = 4;
  const uint32_t buffer = scratch_ + 0x300;
  // One character from each UTF-8 size: 1, 2 and 3 bytes. Were the field sized as 4 bytes, U+540D
  // would fit just once beside the terminator, and the expected three characters could not come
  // back.
  for (char16_t c : {u'a', u'\u00E9', u'\u540D'}) {
    SCOPED_TRACE(static_cast<int>(c));
    for (uint32_t i = 0; i < 16; i += 2)
      StoreBE16(buffer + i, 0xCDCD);
    const uint32_t record = Record(0x100);
    EXPECT_EQ(CallExport("__imp__XamShowKeyboardUI",
                         {0, 0, 0, Str(0x540, u"Name"), 0, buffer, kUnits, record}),
              997u);
    ASSERT_TRUE(PumpUntil([&] { return drawer_->dialog_count() == 1; }));
    Pump();
    // Sends five characters, two more than the answer can hold, so the cut is exercised in each
    // script.
    for (uint32_t i = 0; i <= kUnits; ++i)
      window_.SendKey(ui::test::FakeWindow::KeyAction::kChar, c);
    Pump();
    PressKey(kReturn);
    ASSERT_TRUE(PumpUntil([&] { return Done(record); }));
    // The guest's 4 units hold 3 characters and the zero.
    std::vector<uint16_t> units;
    // Reads one unit beyond the guest's four; it must still be 0xCDCD.
    for (uint32_t i = 0; i <= kUnits; ++i)
      units.push_back(LoadBE16(buffer + 2 * i));
    EXPECT_EQ(units, (std::vector<uint16_t>{c, c, c, 0, 0xCDCD}));
    // Lets the request finish completely before the next pass reuses the same record and buffer.
    ASSERT_TRUE(PumpUntil([] { return !kernel::xam::qovXamIsUIActive(); }));
  }
}

TEST_F(XamUiTest, TheUIActiveCountStaysUpUntilBothOfTwoDialogsClosed) {
  AttachUI();
  std::atomic<bool> close_first{false}, close_second{false};
  std::atomic<int> returned{0};
  // The flag pointer and the answer are captured by value because they are parameters of this
  // helper, gone by the time the guest thread runs. The rest is captured by reference and lives
  // until both threads have been waited for.
  auto request = [&](std::atomic<bool>* close, X_RESULT answer) {
    return StartOnGuestThread([&, close, answer](PPCContext&) {
      auto dialog = std::make_unique<TestDialog>(drawer_.get(), close);
      // Without a record the dispatch holds its guest thread until the dialog closes and then
      // returns what the second callback makes of it.
      EXPECT_EQ(kernel::xam::qovXamDispatchDialog<TestDialog>(
                    std::move(dialog), [answer](TestDialog*) { return answer; }, 0),
                answer);
      returned.fetch_add(1);
    });
  };
  auto first = request(&close_first, 5);
  auto second = request(&close_second, 6);
  // Both dialogs have to be up before either is closed; otherwise the count might go from 1 to 0
  // and back to 1, and the test would show nothing.
  ASSERT_TRUE(PumpUntil([] { return kernel::xam::shown_dialog_count.load() == 2; }));
  EXPECT_EQ(CallExport("__imp__XamIsUIActive"), 1u);
  close_first = true;
  ASSERT_TRUE(PumpUntil([] { return kernel::xam::shown_dialog_count.load() == 1; }));
  EXPECT_EQ(CallExport("__imp__XamIsUIActive"), 1u);
  close_second = true;
  // The requesters can finish only while the UI side is pumped, so the test pumps until both have
  // returned and waits for thread exit afterwards.
  ASSERT_TRUE(PumpUntil([&] { return returned.load() == 2; }));
  EXPECT_EQ(CallExport("__imp__XamIsUIActive"), 0u);
  EXPECT_TRUE(WaitForExit(first.get()));
  EXPECT_TRUE(WaitForExit(second.get()));
}

// Two real message boxes open at once share the popup identity: one key press answers the older
// one only, and the younger one shows once the older has gone, taking its own answer.
TEST_F(XamUiTest, TwoOpenMessageBoxesTakeOneAnswerEach) {
  AttachUI();
  const uint32_t labels = scratch_ + 0x480;
  StoreBE32(labels, Str(0x400, u"Yes"));
  StoreBE32(labels + 4, Str(0x440, u"No"));
  // Each box has its own result word, so an answer going to the wrong box would be visible.
  const uint32_t words[] = {scratch_ + 0x200, scratch_ + 0x204};
  std::vector<system::object_ref<system::XThread>> threads;
  for (int i = 0; i < 2; ++i) {
    StoreBE32(words[i], kCdcd);
    // Active button 1: a box closed without a press would answer 1.
    threads.push_back(StartOnGuestThread([&, i](PPCContext&) {
      EXPECT_EQ(CallExport("__imp__XamShowMessageBoxUI",
                           {0, 0, 0, 2, labels, 1, 0, words[i], 0}),
                0u);
    }));
    // The first box must be on screen before the second thread starts. This fixes which box is the
    // older one and thus that words[0] belongs to it.
    ASSERT_TRUE(PumpUntil([i] { return kernel::xam::shown_dialog_count.load() == i + 1; }));
  }
  Pump();
  PressKey(kReturn);
  // The guest thread writes the word after its box has closed, so the test keeps pumping until the
  // pattern is gone rather than reading straight after the key.
  ASSERT_TRUE(PumpUntil([&] { return LoadBE32(words[0]) != kCdcd; }));
  EXPECT_EQ(LoadBE32(words[0]), 0u) << "Enter presses the first box's focused first button";
  // The first requester wakes once its box is gone; frames go on meanwhile.
  ASSERT_TRUE(PumpUntil([] { return kernel::xam::shown_dialog_count.load() == 1; }));
  // Ten more frames give the second box every chance to take over the old key press or to see its
  // popup as closed. Either would replace the fill pattern: with 0 for a press, or with 1, its
  // active button.
  for (int i = 0; i < 10; ++i)
    Pump();
  EXPECT_EQ(LoadBE32(words[1]), kCdcd) << "the second box was answered without a press";
  EXPECT_EQ(kernel::xam::shown_dialog_count.load(), 1);
  PressKey(kReturn);
  ASSERT_TRUE(PumpUntil([&] { return LoadBE32(words[1]) != kCdcd; }));
  EXPECT_EQ(LoadBE32(words[1]), 0u);
  // The guest threads use the labels and words by reference, so they must end before this test's
  // locals do.
  for (auto& thread : threads)
    EXPECT_TRUE(WaitForExit(thread.get()));
}

// A dialog that is never shown, or whose overlay goes while it is open, answers 1223 and writes
// nothing; the dispatch thread goes on to its next item.
TEST_F(XamUiTest, DialogsNotShownOrNotClosedAnswerCancelled) {
  const uint32_t word = scratch_ + 0x200;
  const uint32_t label = Str(0x400, u"OK");
  const uint32_t buttons = scratch_ + 0x480;
  StoreBE32(buttons, label);

  // An overlay but no app context.
  AttachUI(false);
  StoreBE32(word, kCdcd);
  EXPECT_EQ(CallExport("__imp__XamShowMessageBoxUI", {0, 0, 0, 1, buttons, 0, 0, word, 0}), 1223u);
  EXPECT_EQ(LoadBE32(word), kCdcd);
  EXPECT_EQ(Drain(), (std::vector<Pair>{{9, 1}, {9, 0}}));

  // The overlay destroyed under an open box with a record, then a headless request behind it.
  AttachUI();
  const uint32_t record = Record(0x100);
  EXPECT_EQ(CallExport("__imp__XamShowMessageBoxUI", {0, 0, 0, 1, buttons, 0, 0, word, record}),
            997u);
  ASSERT_TRUE(PumpUntil([] { return kernel::xam::qovXamIsUIActive(); }));
  const uint32_t next = Record(0x140);
  // The dispatch thread is held by the open box, so this request waits in the queue. It answers
  // without a dialog and writes to word + 4, apart from the box's own word.
  EXPECT_EQ(CallExport("__imp__XamShowDeviceSelectorUI", {0, 0, 0, 0, word + 4, next}), 997u);
  // The runtime lets go of its pointer before the drawer is destroyed, so no later request can
  // pick up a dead overlay.
  runtime()->set_imgui_drawer(nullptr);
  drawer_->SetImmediateDrawer(nullptr);
  drawer_.reset();
  // Pumping goes on without a drawer; the queued UI calls alone have to bring the box's request to
  // its end.
  ASSERT_TRUE(PumpUntil([&] { return Done(record); }));
  EXPECT_EQ(LoadBE32(record + 0), 1223u);
  EXPECT_EQ(LoadBE32(record + 24), 1223u);
  EXPECT_EQ(LoadBE32(word), kCdcd);
  // A plain wait is enough here, as the device selector needs nothing from the UI thread. Its
  // completion shows that the dispatch thread got past the lost box.
  ASSERT_TRUE(Completed(next));
  EXPECT_EQ(LoadBE32(next), 0u);
  EXPECT_EQ(LoadBE32(word + 4), 1u);
  EXPECT_FALSE(kernel::xam::qovXamIsUIActive());
}

// `headless` is read when a request starts: switching it affects the next request only.
TEST_F(XamUiTest, SwitchingHeadlessAffectsTheNextRequest) {
  AttachUI();
  const uint32_t word = scratch_ + 0x200;
  const uint32_t label = Str(0x400, u"OK");
  const uint32_t buttons = scratch_ + 0x480;
  StoreBE32(buttons, label);
  StoreBE32(buttons + 4, label);
  // Set before the request and switched off right after it was queued. The answer is still the
  // headless one: active button 1, and no dialog in the drawer.
  ASSERT_TRUE(cvar::SetFlagByName("headless", "true"));
  const uint32_t record = Record(0x100);
  StoreBE32(word, kCdcd);
  EXPECT_EQ(CallExport("__imp__XamShowMessageBoxUI", {0, 0, 0, 2, buttons, 1, 0, word, record}),
            997u);
  ASSERT_TRUE(cvar::SetFlagByName("headless", "false"));
  ASSERT_TRUE(PumpUntil([&] { return Done(record); }));
  EXPECT_EQ(LoadBE32(word), 1u);
  EXPECT_EQ(drawer_->dialog_count(), 0u);

  // The word is not refilled: it still holds 1 from the headless answer, so the 0 checked at the
  // end can only come from the pressed button of this second request.
  const uint32_t second = Record(0x140);
  EXPECT_EQ(CallExport("__imp__XamShowMessageBoxUI", {0, 0, 0, 2, buttons, 1, 0, word, second}),
            997u);
  ASSERT_TRUE(PumpUntil([&] { return drawer_->dialog_count() == 1; }));
  Pump();
  PressKey(kReturn);  // the first button has the focus
  ASSERT_TRUE(PumpUntil([&] { return Done(second); }));
  EXPECT_EQ(LoadBE32(second), 0u);
  EXPECT_EQ(LoadBE32(word), 0u);
}

// The disc error never returns: the five lines without an overlay, the box until OK with one;
// either way the process ends with 1. (Death tests run in a fresh process: the fixture's threads.)
TEST_F(XamUiTest, DirtyDiscErrorEndsTheProcessWithOne) {
  // In this style GoogleTest starts the test program anew for each death test rather than carrying
  // on in a bare fork, in which the fixture's other threads would not exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The log's console lines go to standard output; the matcher reads standard error.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        CallExport("__imp__XamShowDirtyDiscErrorUI", {3});
      },
      ::testing::ExitedWithCode(1),
      "XamShowDirtyDiscErrorUI called! user_index=3(.|\n)*"
      "===========================================(.|\n)*"
      "FATAL: Disc Read Error \\(no UI to display\\)(.|\n)*"
      "Missing files or bad mounts cause this error");
  // With the overlay attached the box has to be answered first. The child's exit codes tell the
  // failures apart: 2 if the box never appeared, 4 if the process was still alive 20 seconds after
  // OK. The condition that is never true just keeps frames and queued calls going until the export
  // ends the process with 1.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        AttachUI();
        auto thread = StartOnGuestThread(
            [this](PPCContext&) { CallExport("__imp__XamShowDirtyDiscErrorUI", {0}); });
        // Shown, and its requester waiting.
        if (!PumpUntil([] { return kernel::xam::shown_dialog_count.load() == 1; }))
          std::_Exit(2);
        Pump();
        PressKey(kReturn);  // OK
        PumpUntil([] { return false; });
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "XamShowDirtyDiscErrorUI called! user_index=0");
}

// Lists everything the unit registers, the implemented exports first and then the stubs.
// XamShowMessageBoxUIEx belongs to the first group although it logs a stub line, because it has
// its own function that answers 0.
TEST_F(XamUiTest, RegistrationOrderAndStubs) {
  const std::vector<std::string_view> stubs = {"XamIsGuideDisabled",
                                               "XamIsMessageBoxActive",
                                               "XamIsNuiUIActive",
                                               "XamIsSysUiInvokedByTitle",
                                               "XamIsSysUiInvokedByXenonButton",
                                               "XamIsUIThread",
                                               "XamNavigate",
                                               "XamNavigateBack",
                                               "XamOverrideHudOpenType",
                                               "XamShowAchievementDetailsUI",
                                               "XamShowAchievementsUI",
                                               "XamShowAchievementsUIEx",
                                               "XamShowAndWaitForMessageBoxEx",
                                               "XamShowAvatarAwardGamesUI",
                                               "XamShowAvatarAwardsUI",
                                               "XamShowAvatarMiniCreatorUI",
                                               "XamShowBadDiscErrorUI",
                                               "XamShowBeaconsUI",
                                               "XamShowBrandedKeyboardUI",
                                               "XamShowChangeGamerTileUI",
                                               "XamShowComplaintUI",
                                               "XamShowCreateProfileUI",
                                               "XamShowCreateProfileUIEx",
                                               "XamShowCsvTransitionUI",
                                               "XamShowCustomMessageComposeUI",
                                               "XamShowCustomPlayerListUI",
                                               "XamShowDirectAcquireUI",
                                               "XamShowEditProfileUI",
                                               "XamShowFirstRunWelcomeUI",
                                               "XamShowFitnessBodyProfileUI",
                                               "XamShowFitnessClearUI",
                                               "XamShowFitnessWarnAboutPrivacyUI",
                                               "XamShowFitnessWarnAboutTimeUI",
                                               "XamShowFofUI",
                                               "XamShowForcedNameChangeUI",
                                               "XamShowFriendRequestUI",
                                               "XamShowFriendsUI",
                                               "XamShowFriendsUIp",
                                               "XamShowGameInviteUI",
                                               "XamShowGameVoiceChannelUI",
                                               "XamShowGamerCardUI",
                                               "XamShowGamerCardUIForXUID",
                                               "XamShowGamerCardUIForXUIDp",
                                               "XamShowGamesUI",
                                               "XamShowGenericOnlineAppUI",
                                               "XamShowGoldUpgradeUI",
                                               "XamShowGraduateUserUI",
                                               "XamShowGuideUI",
                                               "XamShowJoinPartyUI",
                                               "XamShowJoinSessionByIdInProgressUI",
                                               "XamShowJoinSessionInProgressUI",
                                               "XamShowKeyboardUIMessenger",
                                               "XamShowLiveSignupUI",
                                               "XamShowLiveUpsellUI",
                                               "XamShowLiveUpsellUIEx",
                                               "XamShowMarketplaceDownloadItemsUI",
                                               "XamShowMarketplaceGetOrderReceipts",
                                               "XamShowMarketplacePurchaseOrderUI",
                                               "XamShowMarketplacePurchaseOrderUIEx",
                                               "XamShowMarketplaceUI",
                                               "XamShowMarketplaceUIEx",
                                               "XamShowMessageBox",
                                               "XamShowMessageComposeUI",
                                               "XamShowMessagesUI",
                                               "XamShowMessagesUIEx",
                                               "XamShowMessengerUI",
                                               "XamShowMultiplayerUpgradeUI",
                                               "XamShowNetworkStorageSyncUI",
                                               "XamShowNuiAchievementsUI",
                                               "XamShowNuiCommunitySessionsUI",
                                               "XamShowNuiControllerRequiredUI",
                                               "XamShowNuiDeviceSelectorUI",
                                               "XamShowNuiDirtyDiscErrorUI",
                                               "XamShowNuiFriendRequestUI",
                                               "XamShowNuiFriendsUI",
                                               "XamShowNuiGameInviteUI",
                                               "XamShowNuiGamerCardUIForXUID",
                                               "XamShowNuiGamesUI",
                                               "XamShowNuiGuideUI",
                                               "XamShowNuiHardwareRequiredUI",
                                               "XamShowNuiJoinSessionInProgressUI",
                                               "XamShowNuiMarketplaceDownloadItemsUI",
                                               "XamShowNuiMarketplaceUI",
                                               "XamShowNuiMessageBoxUI",
                                               "XamShowNuiMessagesUI",
                                               "XamShowNuiPartyUI",
                                               "XamShowNuiSigninUI",
                                               "XamShowNuiVideoRichPresenceUI",
                                               "XamShowOptionalMediaUpdateRequiredUI",
                                               "XamShowOptionalMediaUpdateRequiredUIEx",
                                               "XamShowOptionsUI",
                                               "XamShowPamUI",
                                               "XamShowPartyInviteUI",
                                               "XamShowPartyJoinInProgressUI",
                                               "XamShowPasscodeVerifyUI",
                                               "XamShowPasscodeVerifyUIEx",
                                               "XamShowPaymentOptionsUI",
                                               "XamShowPersonalizationUI",
                                               "XamShowPlayerReviewUI",
                                               "XamShowPlayersUI",
                                               "XamShowPrivateChatInviteUI",
                                               "XamShowQuickChatUI",
                                               "XamShowQuickChatUIp",
                                               "XamShowQuickLaunchUI",
                                               "XamShowRecentMessageUI",
                                               "XamShowRecentMessageUIEx",
                                               "XamShowReputationUI",
                                               "XamShowSigninUIEx",
                                               "XamShowSigninUIp",
                                               "XamShowSignupCreditCardUI",
                                               "XamShowSocialPostUI",
                                               "XamShowStorePickerUI",
                                               "XamShowTFAUI",
                                               "XamShowTermsOfUseUI",
                                               "XamShowUpdaterUI",
                                               "XamShowVideoChatInviteUI",
                                               "XamShowVideoRichPresenceUI",
                                               "XamShowVoiceMailUI",
                                               "XamShowVoiceSettingsUI",
                                               "XamShowWhatsOnUI",
                                               "XamShowWordRegisterUI",
                                               "XamSysUiDisableAutoClose"};
  // Guards the list itself: adding or removing a stub means changing this number as well.
  ASSERT_EQ(stubs.size(), 122u);
  // The eight ordinals here are fixed by the test. Those of the stubs are looked up in the export
  // table by name, so for them the comparison confirms the names and their place, not the numbers.
  std::vector<std::pair<std::string_view, uint16_t>> rows = {{"XamIsUIActive", 748},
                                                             {"XamShowMessageBoxUI", 714},
                                                             {"XamShowKeyboardUI", 705},
                                                             {"XamShowDeviceSelectorUI", 715},
                                                             {"XamShowDirtyDiscErrorUI", 729},
                                                             {"XamShowPartyUI", 773},
                                                             {"XamShowCommunitySessionsUI", 779},
                                                             {"XamShowMessageBoxUIEx", 732}};
  for (std::string_view name : stubs) {
    const runtime::Export* row = runtime()->export_tables()->GetExportByName("xam.xex", name);
    // Must stop the test, since the row is dereferenced next.
    ASSERT_NE(row, nullptr) << name;
    rows.emplace_back(name, row->ordinal);
  }
  ExpectUnitRows("xam_ui", "xam.xex", rows);
  // Owns the prefixed strings that the views below point into. The views are made only when this
  // vector is complete: growing it moves the strings, and a short string keeps its characters
  // inside itself, so earlier views would dangle.
  std::vector<std::string> names;
  for (std::string_view name : stubs)
    names.push_back("__imp__" + std::string(name));
  std::vector<std::string_view> views(names.begin(), names.end());
  ExpectStubs(views, "src/kernel/xam/xam_ui.cc");
}

}  // namespace
}  // namespace qov::test
