#pragma once

// The system dialogs (the console's message box and on-screen keyboard, drawn in the window's
// overlay) and the dispatch that shows them or answers headless.
//
// Every request is framed by the XN_SYS_UI notification to the title's listeners: data 1 before
// the answer, data 0 about 100 ms after it. It is answered synchronously (the callback's result)
// or, when the guest passed an overlapped record, on the "Kernel Dispatch" thread, the export
// returning 997 at once.
//
// A dialog is built on the requesting thread without being registered; the dispatch registers it
// with the overlay drawer on the UI thread, waits until the drawer destroys it (after OnClose has
// run the close callback, which writes the answer into guest memory), and keeps the UI-active
// count (shown_dialog_count) raised meanwhile. The wait is on an event of the thread layer, not a
// fence: it is a termination point, so a title that ends (or a window closed under an open
// dialog) stops the waiting thread at once instead of leaving it blocked until the overlay goes.
// The answer therefore lives in a record shared with the close callback, never on the waiter's
// stack. A dialog that is never shown
// (no app context, a UI thread that no longer takes calls, the overlay gone) or that is destroyed
// without being closed answers 1223 (cancelled) and writes nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/threading.h"
#include "kernel/xam/xam_common.h"
#include "system/xtypes.h"
#include "ui/imgui_dialog.h"

namespace qov::kernel::xam {

// The notification that brackets every system UI request, and its data.
inline constexpr uint32_t kXnSysUi = 9;
// The unit answers 1223 (cancelled) for a dialog not shown or not closed by the player, and 87
// for a guest address that is 0 or not committed guest memory.

// The base of the system dialogs: a modal popup with the shared look and window identity. It does
// not register itself: the dispatch does so on the UI thread (RegisterOnUIThread). The drawer
// destroys it after OnClose (or at the drawer's own end, then without OnClose).
class XamDialog : public ui::ImGuiDialog {
 public:
  // The title with the ASCII letters a-z upper-cased (every other byte kept) and
  // "###xam_system_dialog" appended: ImGui shows the part before "###" and identifies the
  // window by the part after it, so all system dialogs share one popup identity.
  static std::string MakeWindowTitle(std::string_view title);
  // Pushes the 15 colours and 7 style values of the system dialogs and places the next window at
  // the display's centre (every frame, so it cannot be dragged away). Pop with PopDialogStyle.
  static void PushDialogStyle(ImGuiIO& io);
  static void PopDialogStyle();

  // Replaces the callback that OnClose runs.
  void SetCloseCallback(std::function<void()> callback) { close_callback_ = std::move(callback); }

  // Sets `destroyed` (when given) as the dialog goes: after OnClose, or unclosed at the drawer's
  // end.
  ~XamDialog() override;

  // UI thread only: registers the dialog with its drawer, from which moment the drawer draws it
  // every frame; `destroyed` is set when it goes.
  void RegisterOnUIThread(std::shared_ptr<thread::Event> destroyed);

  // The dialog's OnDraw, for callers that draw it outside the drawer (tests).
  void DrawForTesting(ImGuiIO& io) { OnDraw(io); }

 protected:
  explicit XamDialog(ui::ImGuiDrawer* drawer);

  void OnClose() override;

  // True while no system dialog registered earlier with the same drawer is still open: only that
  // one draws (they share one popup identity), the others wait for their turn.
  bool IsItsTurn() const;

  // One frame of the modal popup `window_title`, drawn only in the dialog's turn (IsItsTurn):
  // opened on its first frame, in the dialogs' look,
  // with `text` wrapped above the body (nothing when empty) and the keyboard given to the body's
  // first widget on the first frame. `body` draws the rest (given the font size); a popup that is
  // no longer open requests closing.
  void DrawPopup(ImGuiIO& io, const std::string& window_title, const std::string& text,
                 const std::function<void(float font_size)>& body);

 private:
  bool popup_opened_ = false;
  std::function<void()> close_callback_;
  std::shared_ptr<thread::Event> destroyed_;
};

// A titled text with a row of buttons. The answer is the chosen button: the guest's active button
// until one is pressed, and still that when the popup stops being open without a press. A box
// without labels shows one "OK" button, which answers the active button.
class MessageBoxDialog final : public XamDialog {
 public:
  // An empty title shows as NOTICE.
  MessageBoxDialog(ui::ImGuiDrawer* drawer, std::string title, std::string text,
                   std::vector<std::string> buttons, uint32_t active_button);

  const std::string& title() const { return title_; }
  const std::string& text() const { return text_; }
  const std::vector<std::string>& buttons() const { return buttons_; }
  uint32_t chosen_button() const { return chosen_button_; }

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  std::string title_;
  std::string text_;
  std::vector<std::string> buttons_;
  bool buttons_given_;
  uint32_t active_button_;
  uint32_t chosen_button_;
};

// A titled one-line text field with OK and CANCEL. Enter or OK accepts the whole edit buffer;
// CANCEL or Escape cancels with an empty text (Escape is tested last, so Enter and Escape in one
// frame cancel); a popup that stops being open leaves it cancelled.
class KeyboardInputDialog final : public XamDialog {
 public:
  // The largest edit buffer, in bytes with the terminating zero: larger capacities are cut to it.
  static constexpr size_t kMaxCapacity = 16385;

  // Without a title a non-empty description becomes the title (and shows no text above the
  // field); with neither the title is "Enter text". `capacity` is the edit buffer's size in bytes,
  // terminating zero included (at least 1, at most kMaxCapacity); the default text is cut to
  // fewer bytes at a character boundary.
  KeyboardInputDialog(ui::ImGuiDrawer* drawer, std::string title, std::string description,
                      std::string default_text, uint64_t capacity);

  const std::string& title() const { return title_; }
  const std::string& description() const { return description_; }
  const std::string& default_text() const { return default_text_; }
  size_t capacity() const { return buffer_.size(); }
  // The answer: the default text until the dialog closes; when accepted the whole edit buffer
  // (typed text followed by zero bytes); empty when cancelled.
  const std::string& text() const { return text_; }
  bool cancelled() const { return cancelled_; }

  // The longest prefix of `text` of at most `max_bytes` bytes that ends at a character boundary.
  static std::string_view CutAtCharacter(std::string_view text, size_t max_bytes);

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  void Accept();

  std::string title_;
  std::string description_;
  std::string default_text_;
  std::vector<char> buffer_;
  std::string text_;
  bool cancelled_ = true;
};

// The callback forms of the three operations.
using HeadlessCallback = std::function<X_RESULT()>;
template <typename T>
using DialogCallback = std::function<X_RESULT(T*)>;
template <typename T>
using DialogCallbackEx = std::function<X_RESULT(T*, uint32_t& extended_error, uint32_t& length)>;

// Answers through `callback` without UI (on the calling thread, or on "Kernel Dispatch" with a
// record). Returns the callback's result, or 997 when `overlapped` is not 0.
X_RESULT qovXamDispatchHeadless(HeadlessCallback callback, uint32_t overlapped);

namespace detail {
// The close callback of a dialog run, for any dialog type: answers the result and sets the two
// out-values (extended error, length) of the overlapped record.
using RunCallback = std::function<X_RESULT(uint32_t& extended_error, uint32_t& length)>;
X_RESULT DispatchDialog(std::unique_ptr<XamDialog> dialog, RunCallback callback,
                        uint32_t overlapped, bool extended);
}  // namespace detail

// Shows `dialog` and answers through `callback` once the player closed it (on the UI thread).
// Returns the callback's result (1223 when the dialog was not shown or not closed), or 997 with
// a record, which is completed with extended error = result and length 0.
template <typename T>
X_RESULT qovXamDispatchDialog(std::unique_ptr<T> dialog, DialogCallback<T> callback,
                              uint32_t overlapped) {
  T* typed = dialog.get();
  return detail::DispatchDialog(
      std::unique_ptr<XamDialog>(std::move(dialog)),
      [typed, callback = std::move(callback)](uint32_t& extended_error, uint32_t& length) {
        const X_RESULT result = callback(typed);
        extended_error = result;
        length = 0;
        return result;
      },
      overlapped, false);
}

// The same with the record's extended error and length set by the callback (dropped without a
// record).
template <typename T>
X_RESULT qovXamDispatchDialogEx(std::unique_ptr<T> dialog, DialogCallbackEx<T> callback,
                                uint32_t overlapped) {
  T* typed = dialog.get();
  return detail::DispatchDialog(
      std::unique_ptr<XamDialog>(std::move(dialog)),
      [typed, callback = std::move(callback)](uint32_t& extended_error, uint32_t& length) {
        return callback(typed, extended_error, length);
      },
      overlapped, true);
}

}  // namespace qov::kernel::xam
