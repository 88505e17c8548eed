/*
 * Carries a dialog from registration to self-deletion and builds a modal message box on that base.
 * DrawFrame reads the close flag only after OnDraw, so a Close made while drawing ends the dialog
 * in that same frame.
 */
#include "ui/imgui_dialog.h"

#include <imgui.h>

#include "ui/imgui_drawer.h"

namespace qov::ui {

ImGuiDialog::ImGuiDialog(ImGuiDrawer* drawer) : drawer_(drawer) {
  RegisterWithDrawer();
}

ImGuiDialog::ImGuiDialog(ImGuiDrawer* drawer, DeferredRegistration) : drawer_(drawer) {}

void ImGuiDialog::RegisterWithDrawer() {
  if (registered_) {
    return;
  }
  drawer_->RegisterDialog(this);
  registered_ = true;
}

ImGuiDialog::~ImGuiDialog() {
  // A dialog never registered may be destroyed on any thread: the drawer is not touched.
  if (registered_) {
    drawer_->UnregisterDialog(this);
  }
  for (thread::Fence* fence : waiting_fences_) {
    fence->Signal();
  }
}

void ImGuiDialog::AddWaitingFence(thread::Fence* fence) {
  waiting_fences_.push_back(fence);
}

ImGuiIO& ImGuiDialog::CurrentIO() {
  return drawer_->CurrentIO();
}

void ImGuiDialog::DrawFrame() {
  OnDraw(CurrentIO());
  if (close_requested_) {
    OnClose();
    // Nothing may touch the object after this line, and a dialog that can be closed has to come
    // from new.
    delete this;
  }
}

MessageBoxDialog::MessageBoxDialog(ImGuiDrawer* drawer, std::string title, std::string body)
    : ImGuiDialog(drawer), title_(std::move(title)), body_(std::move(body)) {
  body_buffer_.assign(body_.begin(), body_.end());
  // The explicit NUL means that even an empty body gives a buffer of size 1.
  body_buffer_.push_back('\0');
}

MessageBoxDialog* MessageBoxDialog::Open(ImGuiDrawer* drawer, std::string title, std::string body) {
  auto* dialog = new MessageBoxDialog(drawer, std::move(title), std::move(body));
  dialog->MarkSelfOwned();
  return dialog;
}

void MessageBoxDialog::OnDraw(ImGuiIO& io) {
  if (!popup_opened_) {
    // Opened once only: opening it every frame would bring the popup back after it was dismissed.
    ImGui::OpenPopup(title_.c_str());
    popup_opened_ = true;
  }
  // EndPopup may only follow a BeginPopupModal that returned true, hence the early return.
  if (!ImGui::BeginPopupModal(title_.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    Close();
    return;
  }
  ImGui::InputTextMultiline("##body", body_buffer_.data(), body_buffer_.size(), ImVec2(600, 0),
                            ImGuiInputTextFlags_ReadOnly | ImGuiInputTextFlags_AutoSelectAll);
  if (ImGui::Button("OK")) {
    ImGui::CloseCurrentPopup();
    Close();
  }
  ImGui::EndPopup();
}

}  // namespace qov::ui
