#pragma once

// The base of every dialog drawn in the overlay, and the ready-made message box.
//
// A dialog is registered with its overlay drawer for its whole life and is drawn once per
// overlay frame, in registration order, with the drawer's ImGui context current. `Close` is
// one-way and takes effect at the end of the dialog's next per-frame draw: `OnClose` runs, then
// the dialog destroys itself, which takes it off the drawer and then signals, in the order they
// were added, the fences of the threads that wait for it. A thread woken that way therefore sees
// everything `OnDraw` and `OnClose` stored before.
//
// Construction, `AddWaitingFence` and `Close` happen on the UI thread (neither the fence list nor
// the drawer's list has a lock); the waiters sleep in `Fence::Wait` on their own threads. A dialog
// built elsewhere uses the constructor that does not register and is registered later on the UI
// thread (`RegisterWithDrawer`).

#include <cstdint>
#include <string>
#include <vector>

#include "core/threading.h"

struct ImGuiIO;

namespace qov::ui {

class ImGuiDrawer;

class ImGuiDialog {
 public:
  ImGuiDialog(const ImGuiDialog&) = delete;
  ImGuiDialog& operator=(const ImGuiDialog&) = delete;
  // Unregisters a registered dialog (the last one detaches the drawer), then signals every waiting
  // fence once for each time it was added. A dialog deleted by its owner signals too, without
  // OnClose.
  virtual ~ImGuiDialog();

  ImGuiDrawer* drawer() const { return drawer_; }
  // The fence is signalled from the destructor; it must outlive the dialog or its signal.
  void AddWaitingFence(thread::Fence* fence);
  // The dialog is closed (and destroyed) right after its next OnDraw.
  void Close() { close_requested_ = true; }
  bool close_requested() const { return close_requested_; }
  // Made by a factory that owns it (MessageBoxDialog::Open): the drawer destroys it when it is
  // still registered at the drawer's end, so that its waiters wake.
  bool self_owned() const { return self_owned_; }

  // The drawer's IO with its context made current.
  ImGuiIO& CurrentIO();

  // One frame of the dialog, called only by the drawer's dialog loop: OnDraw, then, when closing
  // was requested, OnClose and the dialog's destruction.
  void DrawFrame();

 protected:
  // Registers the dialog with `drawer`, which must outlive it.
  explicit ImGuiDialog(ImGuiDrawer* drawer);
  // Does not register: for dialogs built on another thread and registered later on the UI thread
  // (RegisterWithDrawer). One that is never registered leaves the drawer untouched when it goes.
  struct DeferredRegistration {};
  ImGuiDialog(ImGuiDrawer* drawer, DeferredRegistration);
  // UI thread only: registers a dialog made with DeferredRegistration (again: nothing happens).
  void RegisterWithDrawer();
  bool registered() const { return registered_; }

  virtual void OnClose() {}
  virtual void OnDraw(ImGuiIO& io) {}

  void MarkSelfOwned() { self_owned_ = true; }

 private:
  ImGuiDrawer* drawer_;
  bool close_requested_ = false;
  bool self_owned_ = false;
  bool registered_ = false;
  std::vector<thread::Fence*> waiting_fences_;
};

// A modal popup with a title, a read-only body and an "OK" button; closed by the button, or when
// ImGui no longer has the popup open.
class MessageBoxDialog : public ImGuiDialog {
 public:
  MessageBoxDialog(ImGuiDrawer* drawer, std::string title, std::string body);

  // A message box that owns itself: it is destroyed by its own close (or by the drawer's end),
  // never by the caller.
  static MessageBoxDialog* Open(ImGuiDrawer* drawer, std::string title, std::string body);

  const std::string& title() const { return title_; }
  const std::string& body() const { return body_; }

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  bool popup_opened_ = false;
  std::string title_;  // also the popup's ImGui identifier
  std::string body_;
  // The text field's buffer: the body and room for its terminating NUL. The field is read-only,
  // but ImGui is handed a mutable buffer of the size it will index.
  std::vector<char> body_buffer_;
};

}  // namespace qov::ui
