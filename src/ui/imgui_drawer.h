#pragma once

// The overlay drawer: one Dear ImGui context in which every registered overlay dialog is drawn,
// once per UI paint of the presenter, over the guest output. It is at the same time an input
// listener of the window (keys, characters, mouse and touch become ImGui input) and a UI drawer
// of the presenter, but only while at least one dialog is registered: with no dialog it is
// detached from both, and the presenter paints as it would without an overlay.
//
// The drawer is written against Debian's Dear ImGui 1.86: keys are the 512 slots of
// `ImGuiIO::KeysDown`, indexed by the Windows virtual-key code, with `ImGuiIO::KeyMap` naming the
// slots of ImGui's own navigation and editing keys; the mouse is `MouseDown` and `MousePos`.
// ImGui samples those states once per frame, so the drawer queues key, button and pointer
// events: a key or button changes at most once between two frames, and a later change of it
// (the release of a press shorter than a frame) waits for the next frame, together with every
// event after it, which keeps their order.
//
// Everything runs on the UI thread; the drawer has no lock. Every operation that touches ImGui
// makes the drawer's context current first.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <vector>

#include "ui/immediate_drawer.h"
#include "ui/presenter.h"
#include "ui/window.h"

struct ImGuiContext;
struct ImGuiIO;
struct ImDrawData;

namespace qov::ui {

class ImGuiDialog;

class ImGuiDrawer final : public WindowInputListener, public UIDrawer {
 public:
  // The smallest client area, in 96-DPI units, in which overlay frames run: below it `Draw`
  // draws nothing and leaves ImGui's window positions alone.
  static constexpr float kMinDisplayWidth = 160.0f;
  static constexpr float kMinDisplayHeight = 120.0f;
  // The number of virtual keys the drawer hands to ImGui.
  static constexpr size_t kMappedKeyCount = 97;
  // Where the font merged in for Japanese glyphs is looked for (IPA Gothic as Debian's
  // fonts-ipafont-gothic installs it).
  static constexpr const char* kJapaneseFontPath =
      "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf";

  // Creates the context, the fonts and the style. `window` is not owned and must outlive the
  // drawer; `z_order` is used both for the window's input and for the presenter's UI drawers.
  ImGuiDrawer(Window* window, uint64_t z_order);
  // Detaches from the presenter and the window. Dialogs made by a factory that owns them
  // (`MessageBoxDialog::Open`) and are still registered are destroyed first, so that the threads
  // waiting on them wake; dialogs with an owner are left to it and must be destroyed before the
  // drawer.
  ~ImGuiDrawer() override;

  ImGuiDrawer(const ImGuiDrawer&) = delete;
  ImGuiDrawer& operator=(const ImGuiDrawer&) = delete;

  // The presenter the overlay is painted by (null: none). While dialogs exist the drawer moves
  // from the old presenter's UI drawers to the new one's.
  void SetPresenter(Presenter* presenter);
  // The immediate drawer the overlay's triangles go to (null: none, and nothing is drawn). The
  // font texture of the previous one is released and a new one made with the new one.
  void SetImmediateDrawer(ImmediateDrawer* immediate_drawer);

  // Called by the dialog base from its constructor and destructor. Registering a dialog already
  // registered, or unregistering one that is not, does nothing. The first dialog attaches the
  // drawer to the window's input and to the presenter; removing the last one detaches it (at
  // the end of the frame when that happens during the dialog loop).
  void RegisterDialog(ImGuiDialog* dialog);
  void UnregisterDialog(ImGuiDialog* dialog);

  // The context's IO, with the context made current.
  ImGuiIO& CurrentIO();

  // One overlay frame: only with an immediate drawer, at least one dialog and a client area of
  // the minimum size.
  void Draw(UIDrawContext& context) override;

  // Only character events are ever marked handled: keys and the mouse reach the listeners below.
  void OnKeyDown(KeyEvent& e) override;
  void OnKeyUp(KeyEvent& e) override;
  void OnKeyChar(KeyEvent& e) override;
  void OnMouseDown(MouseEvent& e) override;
  void OnMouseMove(MouseEvent& e) override;
  void OnMouseUp(MouseEvent& e) override;
  void OnMouseWheel(MouseEvent& e) override;
  void OnTouchEvent(TouchEvent& e) override;

  // Whether the overlay wanted the mouse at its last frame (ImGui's WantCaptureMouse; false while
  // detached). Readable from any thread, also after the drawer is gone, so that the input
  // drivers can hold game input neutral while the overlay has the mouse.
  std::shared_ptr<const std::atomic<bool>> want_capture_mouse() const {
    return want_capture_mouse_;
  }

  // The `ImGuiIO::KeysDown` slot of a Windows virtual key, or -1 for a key the overlay ignores.
  static int MapVirtualKeyToImGuiKey(uint16_t virtual_key);

  Window* window() const { return window_; }
  Presenter* presenter() const { return presenter_; }
  ImmediateDrawer* immediate_drawer() const { return immediate_drawer_; }
  ImGuiContext* context() const { return context_; }
  const ImmediateTexture* font_texture() const { return font_texture_.get(); }
  size_t dialog_count() const { return dialogs_.size(); }

  // Tests look for the Japanese font elsewhere; empty restores kJapaneseFontPath. Takes effect
  // for drawers made afterwards.
  static void SetJapaneseFontPathForTesting(std::filesystem::path path);

 private:
  static constexpr size_t kNoDialogLoop = SIZE_MAX;

  void Initialize();
  void AddFonts();
  void BuildFontTexture();
  void DetachIfIdle();
  void SubmitDrawData(const ImDrawData& draw_data, UIDrawContext& context);
  // 96 / the window's DPI: ImGui works in 96-DPI units.
  float DisplayScale() const;
  // One queued input change: a key (its slot and modifier flag), a mouse button, or the pointer
  // position.
  struct PendingInput {
    enum class Kind : uint8_t { kKey, kButton, kPosition };
    Kind kind;
    bool down = false;
    // After a touch ends: the frame that sees the release hides the pointer afterwards.
    bool hide_pointer_after_frame = false;
    uint16_t code = 0;  // the virtual key or the ImGui button
    float x = 0.0f;
    float y = 0.0f;
  };
  // More queued changes than this (a flood of events while no frame runs) apply at once.
  static constexpr size_t kMaxPendingInput = 256;
  // The change-tracking slot of a key or a button; position changes have none.
  static int PendingSlot(const PendingInput& input);
  // Queues a change, or applies it at once when nothing is queued and its key or button has not
  // changed since the last frame.
  void QueueInput(const PendingInput& input);
  // Applies queued changes in order until one would change a key or button a second time
  // before a frame has seen the first change.
  void ApplyPendingInput();
  void ApplyInput(const PendingInput& input);
  void ClearPendingInput();
  // A key's slot and, for shift, control, alt and the Windows key, its modifier flag.
  static void ApplyKey(ImGuiIO& io, uint16_t virtual_key, bool down);
  void ApplyMousePosition(float x, float y);
  void QueueButton(int button, bool down, bool hide_pointer_after_frame = false);
  bool AnyButtonDown() const { return buttons_down_[0] || buttons_down_[1]; }
  // The ImGui mouse button of a window button: 0 left, 1 right, -1 for the others.
  static int MouseButtonIndex(MouseEvent::Button button);

  Window* window_;
  uint64_t z_order_;
  ImGuiContext* context_ = nullptr;
  std::vector<ImGuiDialog*> dialogs_;
  size_t dialog_loop_next_ = kNoDialogLoop;
  Presenter* presenter_ = nullptr;
  ImmediateDrawer* immediate_drawer_ = nullptr;
  std::unique_ptr<ImmediateTexture> font_texture_;
  int32_t touch_pointer_id_ = -1;
  std::deque<PendingInput> pending_input_;
  // The slots (virtual key, or 256 + button) changed since the last frame.
  std::vector<int> changed_since_frame_;
  // The buttons as the events left them, ahead of what ImGui has been handed.
  bool buttons_down_[2] = {false, false};
  bool clear_mouse_after_frame_ = false;
  double tick_frequency_ = 0.0;
  uint64_t last_frame_tick_ = 0;
  std::shared_ptr<std::atomic<bool>> want_capture_mouse_ = std::make_shared<std::atomic<bool>>();
};

}  // namespace qov::ui
