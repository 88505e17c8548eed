// The system library's user-interface exports: the console's message box and on-screen keyboard
// as dialogs in the window's overlay (answered headless with defaults when the `headless` setting
// is on or there is no overlay), the storage-device selector (always device 1), the disc-error box
// that ends the process, XamIsUIActive, and stubs for the rest of the family.
//
// Nothing thrown may leave an export or a close callback (the latter runs on the UI thread): the
// guest's text is converted leniently (invalid sequences become U+FFFD), and every guest address
// is checked against committed guest memory before it is read or written.

#include "kernel/xam/xam_ui.h"

#include <imgui.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/cvar.h"
#include "core/logging.h"
#include "core/string_util.h"
#include "kernel/export_unit.h"
#include "kernel/xam/xam_module.h"
#include "system/guest_range.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/runtime.h"
#include "system/thread_state.h"
#include "ui/imgui_drawer.h"
#include "ui/windowed_app_context.h"

// Registered before the unit's exports: every request reads it when it starts, so a change while
// the game runs affects the next request only.
QOV_DEFINE_BOOL(headless, false, "Don't display any UI, using defaults for prompts as needed",
                "Kernel");

namespace qov::kernel::xam {

namespace {

// The pause between an answer and XN_SYS_UI 0.
constexpr int64_t kSysUiOffDelayMicros = 100000;
// The longest guest string read (units before the zero unit); longer ones are cut.
constexpr size_t kMaxGuestStringUnits = 16384;

bool HeadlessNow() {
  return std::atomic_ref<bool>(cvars::headless).load(std::memory_order_relaxed);
}

void BroadcastSysUi(system::KernelState* kernel_state, uint32_t data) {
  kernel_state->BroadcastNotification(kXnSysUi, data);
}

void SysUiOffAfterDelay(system::KernelState* kernel_state, bool log) {
  thread::Sleep(kSysUiOffDelayMicros);
  if (log)
    QOV_LOG_DEBUG(kLogKrnl, "qovXamDispatchHeadless: Broadcasting XN_SYS_UI = false");
  BroadcastSysUi(kernel_state, 0);
}

// A guest string: big-endian UTF-16 up to its zero unit, read only while the units lie in readable
// guest memory and for at most kMaxGuestStringUnits units. Address 0 reads as empty.
std::u16string ReadGuestString(const ppc_wstr_t& text) {
  std::u16string units;
  if (!text)
    return units;
  const uint32_t base = text.guest_address();
  for (size_t i = 0; i < kMaxGuestStringUnits; ++i) {
    const uint64_t address = uint64_t{base} + 2 * i;
    // One query per page: a unit is checked where it begins a page or straddles one.
    if ((i == 0 || (address & 0xFFF) <= 1) &&
        (address + 2 > 0x100000000ull ||
         !runtime::IsGuestRangeReadable(static_cast<uint32_t>(address), 2))) {
      break;
    }
    const char16_t unit = text[i];
    if (unit == u'\0')
      break;
    units.push_back(unit);
  }
  return units;
}

std::string GuestText(const ppc_wstr_t& text) {
  return string::Utf16ToUtf8Replacing(ReadGuestString(text));
}

// Writes `units` (at most `result_length` - 1 of them) and a zero unit at `buffer`, big-endian;
// a result length of 0 writes nothing, and neither does a buffer that is not writable now.
void WriteGuestText(memory::Memory* memory, uint32_t buffer, uint32_t result_length,
                    std::u16string_view units) {
  if (result_length == 0)
    return;
  size_t count = std::min<uint64_t>(uint64_t{result_length} - 1, units.size());
  // A cut between the two units of a pair would leave half a character.
  if (count > 0 && count < units.size() && units[count - 1] >= 0xD800 && units[count - 1] < 0xDC00)
    --count;
  if (!runtime::IsGuestRangeWritable(memory, buffer, (uint64_t{count} + 1) * 2))
    return;
  uint8_t* host = memory->GuestToHost(buffer);
  for (size_t i = 0; i < count; ++i)
    StoreBE16(host + 2 * i, static_cast<uint16_t>(units[i]));
  StoreBE16(host + 2 * count, 0);
}

void WriteGuestWord(memory::Memory* memory, uint32_t address, uint32_t value) {
  if (runtime::IsGuestRangeWritable(memory, address, 4))
    StoreBE32(memory->GuestToHost(address), value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dispatch.

X_RESULT qovXamDispatchHeadless(HeadlessCallback callback, uint32_t overlapped) {
  system::KernelState* kernel_state = CallingKernelState();
  auto announce = [kernel_state] {
    QOV_LOG_DEBUG(kLogKrnl, "qovXamDispatchHeadless: Broadcasting XN_SYS_UI = true");
    BroadcastSysUi(kernel_state, 1);
  };
  if (overlapped) {
    kernel_state->CompleteOverlappedDeferred(
        std::move(callback), overlapped, std::move(announce),
        [kernel_state] { SysUiOffAfterDelay(kernel_state, true); });
    return kErrorIoPending;
  }
  announce();
  const X_RESULT result = callback();
  SysUiOffAfterDelay(kernel_state, true);
  return result;
}

namespace detail {
namespace {

// Owns a dialog until the UI thread takes it over (from then on the drawer destroys it).
struct DialogHandOver {
  explicit DialogHandOver(std::unique_ptr<XamDialog> d) : dialog(d.release()) {}
  ~DialogHandOver() {
    if (!handed_over)
      delete dialog;
  }
  XamDialog* dialog;
  bool handed_over = false;
};

// What a dialog run answers: written by the close callback on the UI thread, read by the
// answering thread once the dialog is gone. Not closed (or never shown): 1223, 1223 and 0.
struct DialogAnswer {
  X_RESULT result = kErrorCancelled;
  uint32_t extended_error = kErrorCancelled;
  uint32_t length = 0;
};

// Lowers the UI-active count also when the wait ends the thread (the title's end).
struct ShownDialog {
  ShownDialog() { shown_dialog_count.fetch_add(1); }
  ~ShownDialog() { shown_dialog_count.fetch_sub(1); }
  ShownDialog(const ShownDialog&) = delete;
  ShownDialog& operator=(const ShownDialog&) = delete;
};

// Shows the dialog and waits until it is destroyed; on the answering thread (the requester, or
// "Kernel Dispatch" with a record).
X_RESULT RunDialog(Runtime* runtime, DialogHandOver& hand_over, const RunCallback& callback,
                   uint32_t& extended_error, uint32_t& length) {
  XamDialog* dialog = hand_over.dialog;
  auto answer = std::make_shared<DialogAnswer>();
  extended_error = answer->extended_error;
  length = answer->length;
  // Runs on the UI thread inside OnClose. Nothing may escape it there: a failure keeps the
  // not-closed answer.
  dialog->SetCloseCallback([callback, answer] {
    try {
      uint32_t ext = kErrorCancelled;
      uint32_t len = 0;
      const X_RESULT result = callback(ext, len);
      answer->result = result;
      answer->extended_error = ext;
      answer->length = len;
    } catch (const std::exception& e) {
      QOV_LOG_ERROR(kLogKrnl, "System dialog answer failed: {}", e.what());
    }
  });

  std::shared_ptr<thread::Event> destroyed = thread::Event::CreateManualResetEvent(false);
  bool shown = false;
  ui::WindowedAppContext* app_context = runtime ? runtime->app_context() : nullptr;
  if (app_context) {
    ui::ImGuiDrawer* drawer = dialog->drawer();
    app_context->CallInUIThreadSynchronous([&] {
      // The overlay may have gone (or been replaced) since the export looked at it.
      if (runtime->imgui_drawer() != drawer)
        return;
      dialog->RegisterOnUIThread(destroyed);
      hand_over.handed_over = true;
      shown = true;
    });
  }
  if (!shown) {
    QOV_LOG_WARN(kLogKrnl, "System dialog could not be shown: answering {}", kErrorCancelled);
    return kErrorCancelled;
  }
  {
    ShownDialog count;
    if (thread::Wait(destroyed.get(), false) != thread::WaitResult::kSuccess)
      return kErrorCancelled;
  }
  // The event was set after the close callback stored the answer.
  extended_error = answer->extended_error;
  length = answer->length;
  return answer->result;
}

}  // namespace

X_RESULT DispatchDialog(std::unique_ptr<XamDialog> dialog, RunCallback callback,
                        uint32_t overlapped, bool extended) {
  system::KernelState* kernel_state = CallingKernelState();
  Runtime* runtime = kernel_state->runtime();
  // Shared: the deferred completion is copyable. It destroys an unshown dialog when it goes.
  auto hand_over = std::make_shared<DialogHandOver>(std::move(dialog));
  if (overlapped) {
    auto announce = [kernel_state] { BroadcastSysUi(kernel_state, 1); };
    auto off = [kernel_state] { SysUiOffAfterDelay(kernel_state, false); };
    if (extended) {
      kernel_state->CompleteOverlappedDeferredEx(
          [runtime, hand_over, callback](uint32_t* extended_error, uint32_t* length) {
            return RunDialog(runtime, *hand_over, callback, *extended_error, *length);
          },
          overlapped, std::move(announce), std::move(off));
    } else {
      kernel_state->CompleteOverlappedDeferred(
          [runtime, hand_over, callback] {
            uint32_t extended_error, length;
            return RunDialog(runtime, *hand_over, callback, extended_error, length);
          },
          overlapped, std::move(announce), std::move(off));
    }
    return kErrorIoPending;
  }
  BroadcastSysUi(kernel_state, 1);
  uint32_t extended_error, length;
  const X_RESULT result = RunDialog(runtime, *hand_over, callback, extended_error, length);
  SysUiOffAfterDelay(kernel_state, false);
  return result;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Dialogs.

XamDialog::XamDialog(ui::ImGuiDrawer* drawer) : ImGuiDialog(drawer, DeferredRegistration{}) {
  // Once shown the drawer owns it: it destroys it after OnClose, or at its own end.
  MarkSelfOwned();
}

std::string XamDialog::MakeWindowTitle(std::string_view title) {
  std::string out(title);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  out += "###xam_system_dialog";
  return out;
}

void XamDialog::PushDialogStyle(ImGuiIO& io) {
  const ImVec4 dark(0.04f, 0.04f, 0.05f, 0.97f);
  const ImVec4 title(0.50f, 0.03f, 0.05f, 1.00f);
  const ImVec4 accent(0.78f, 0.06f, 0.09f, 1.00f);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, dark);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, dark);
  ImGui::PushStyleColor(ImGuiCol_TitleBg, title);
  ImGui::PushStyleColor(ImGuiCol_TitleBgActive, title);
  ImGui::PushStyleColor(ImGuiCol_Border, accent);
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.96f, 0.96f, 0.96f, 1.00f));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0.14f, 0.14f, 0.15f, 1.00f));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0.20f, 0.20f, 0.21f, 1.00f));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0.22f, 0.22f, 0.23f, 1.00f));
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.16f, 0.16f, 0.17f, 1.00f));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, accent);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, title);
  ImGui::PushStyleColor(ImGuiCol_NavHighlight, accent);
  ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, ImVec4(0.78f, 0.06f, 0.09f, 0.55f));
  ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, ImVec4(0.00f, 0.00f, 0.00f, 0.55f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 2.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 2.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24.0f, 18.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12.0f, 8.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(12.0f, 12.0f));
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
}

void XamDialog::PopDialogStyle() {
  ImGui::PopStyleVar(7);
  ImGui::PopStyleColor(15);
}

namespace {

// The system dialogs registered with a drawer, oldest first. They share one popup identity, so two
// drawn at once would be one popup: the first to close it would make the other's popup stop being
// open, and that one would close with an answer the player never gave. Only the oldest of a
// drawer's dialogs draws; the others wait their turn. Touched on the UI thread, but a dialog may
// be destroyed elsewhere (a drawer torn down from another thread), hence the lock.
struct OpenDialogs {
  std::mutex mutex;
  std::vector<const XamDialog*> dialogs;
};
OpenDialogs& Opened() {
  static OpenDialogs* const opened = new OpenDialogs();
  return *opened;
}

}  // namespace

XamDialog::~XamDialog() {
  {
    OpenDialogs& opened = Opened();
    std::lock_guard lock(opened.mutex);
    std::erase(opened.dialogs, this);
  }
  if (destroyed_)
    destroyed_->Set();
}

void XamDialog::RegisterOnUIThread(std::shared_ptr<thread::Event> destroyed) {
  destroyed_ = std::move(destroyed);
  {
    OpenDialogs& opened = Opened();
    std::lock_guard lock(opened.mutex);
    opened.dialogs.push_back(this);
  }
  RegisterWithDrawer();
}

bool XamDialog::IsItsTurn() const {
  OpenDialogs& opened = Opened();
  std::lock_guard lock(opened.mutex);
  // A dialog drawn without registration (by a test) is always in its turn.
  if (std::find(opened.dialogs.begin(), opened.dialogs.end(), this) == opened.dialogs.end())
    return true;
  for (const XamDialog* dialog : opened.dialogs) {
    if (dialog->drawer() == drawer())
      return dialog == this;
  }
  return true;
}

void XamDialog::OnClose() {
  if (close_callback_)
    close_callback_();
}

void XamDialog::DrawPopup(ImGuiIO& io, const std::string& window_title, const std::string& text,
                          const std::function<void(float font_size)>& body) {
  if (!IsItsTurn())
    return;
  const bool first_frame = !popup_opened_;
  if (first_frame) {
    ImGui::OpenPopup(window_title.c_str());
    popup_opened_ = true;
  }
  PushDialogStyle(io);
  if (ImGui::BeginPopupModal(window_title.c_str(), nullptr,
                             ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove)) {
    ImGui::SetWindowFontScale(1.35f);
    const float font_size = ImGui::GetFontSize();
    if (!text.empty()) {
      ImGui::PushTextWrapPos(font_size * 30.0f);
      ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
      ImGui::PopTextWrapPos();
    }
    // The first widget of the body (a button, the text field) takes the keyboard.
    if (first_frame)
      ImGui::SetKeyboardFocusHere(0);
    body(font_size);
    ImGui::EndPopup();
  } else {
    // The popup is no longer open (closed from outside): the answer stays as it is.
    Close();
  }
  PopDialogStyle();
}

MessageBoxDialog::MessageBoxDialog(ui::ImGuiDrawer* drawer, std::string title, std::string text,
                                   std::vector<std::string> buttons, uint32_t active_button)
    : XamDialog(drawer),
      title_(MakeWindowTitle(title.empty() ? "Notice" : title)),
      text_(std::move(text)),
      buttons_(std::move(buttons)),
      buttons_given_(!buttons_.empty()),
      active_button_(active_button),
      chosen_button_(active_button) {
  // Without a button the box could never be closed by the player.
  if (!buttons_given_)
    buttons_.push_back("OK");
}

void MessageBoxDialog::OnDraw(ImGuiIO& io) {
  DrawPopup(io, title_, text_, [this](float font_size) {
    for (size_t i = 0; i < buttons_.size(); ++i) {
      // Labels may repeat: the index keeps their ImGui identities apart.
      ImGui::PushID(static_cast<int>(i));
      bool pressed = ImGui::Button(buttons_[i].c_str(), ImVec2(font_size * 7.0f, 0.0f));
      // Enter presses the focused button (the first one when the box opens): Dear ImGui's own
      // keyboard navigation activates buttons with Space only.
      pressed = pressed || (ImGui::IsItemFocused() &&
                            ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false));
      if (pressed) {
        chosen_button_ = buttons_given_ ? static_cast<uint32_t>(i) : active_button_;
        ImGui::CloseCurrentPopup();
        Close();
      }
      ImGui::PopID();
      ImGui::SameLine(0.0f, -1.0f);
    }
    ImGui::Spacing();
  });
}

std::string_view KeyboardInputDialog::CutAtCharacter(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes)
    return text;
  size_t cut = max_bytes;
  // Back over continuation bytes to the start of the character the cut falls into.
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return text.substr(0, cut);
}

KeyboardInputDialog::KeyboardInputDialog(ui::ImGuiDrawer* drawer, std::string title,
                                         std::string description, std::string default_text,
                                         uint64_t capacity)
    : XamDialog(drawer), description_(std::move(description)) {
  if (title.empty()) {
    if (!description_.empty()) {
      title = std::move(description_);
      description_.clear();
    } else {
      title = "Enter text";
    }
  }
  title_ = MakeWindowTitle(title);
  const size_t size = static_cast<size_t>(std::clamp<uint64_t>(capacity, 1, kMaxCapacity));
  buffer_.assign(size, '\0');
  const std::string_view cut = CutAtCharacter(default_text, size - 1);
  std::memcpy(buffer_.data(), cut.data(), cut.size());
  default_text_ = std::string(cut);
  text_ = default_text_;
}

void KeyboardInputDialog::Accept() {
  text_.assign(buffer_.data(), buffer_.size());
  cancelled_ = false;
  ImGui::CloseCurrentPopup();
  Close();
}

void KeyboardInputDialog::OnDraw(ImGuiIO& io) {
  DrawPopup(io, title_, description_, [this](float font_size) {
    ImGui::SetNextItemWidth(font_size * 22.0f);
    if (ImGui::InputText("##body", buffer_.data(), buffer_.size(),
                         ImGuiInputTextFlags_EnterReturnsTrue)) {
      Accept();
    }
    if (ImGui::Button("OK", ImVec2(font_size * 7.0f, 0.0f)))
      Accept();
    ImGui::SameLine(0.0f, -1.0f);
    // After both accept tests: Enter and Escape in one frame end the dialog cancelled.
    if (ImGui::Button("CANCEL", ImVec2(font_size * 7.0f, 0.0f)) ||
        ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), true)) {
      text_.clear();
      cancelled_ = true;
      ImGui::CloseCurrentPopup();
      Close();
    }
    ImGui::TextDisabled("Enter = OK    Esc = Cancel");
  });
}

// ---------------------------------------------------------------------------------------------
// Exports.

uint32_t XamIsUIActive_entry() {
  return qovXamIsUIActive() ? 1 : 0;
}
QOV_EXPORT(XamIsUIActive);

uint32_t XamShowMessageBoxUI_entry(ppc_u32_t user_index, ppc_wstr_t title, ppc_wstr_t text,
                                   ppc_u32_t button_count, ppc_pu32_t buttons,
                                   ppc_u32_t active_button, ppc_u32_t flags, ppc_pu32_t result,
                                   ppc_ptr_t overlapped) {
  QOV_LOG_DEBUG(kLogKrnl,
                "XamShowMessageBoxUI({:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, "
                "{:08X}, {:08X})",
                user_index.value(), title.guest_address(), text.guest_address(),
                button_count.value(), buttons.guest_address(), active_button.value(), flags.value(),
                result.guest_address(), overlapped.guest_address());
  const uint32_t count = button_count;
  if (!runtime::IsGuestRangeWritable(result, 4))
    return kErrorInvalidParameter;
  if (count > 0 &&
      (uint64_t{count} * 4 > 0xFFFFFFFFull || !runtime::IsGuestRangeReadable(buttons, count * 4))) {
    return kErrorInvalidParameter;
  }
  system::KernelState* kernel_state = CallingKernelState();
  memory::Memory* memory = kernel_state->memory();
  std::vector<std::string> labels;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t label = buttons[i];
    if (label == 0)
      return kErrorInvalidParameter;
    labels.push_back(GuestText(ppc_wstr_t::FromGuest(label, memory->virtual_membase())));
  }

  const uint32_t result_address = result.guest_address();
  const uint32_t active = active_button;
  Runtime* runtime = kernel_state->runtime();
  ui::ImGuiDrawer* drawer = runtime ? runtime->imgui_drawer() : nullptr;
  if (HeadlessNow() || !drawer) {
    return qovXamDispatchHeadless(
        [memory, result_address, active] {
          WriteGuestWord(memory, result_address, active);
          return X_ERROR_SUCCESS;
        },
        overlapped.guest_address());
  }
  auto dialog = std::make_unique<MessageBoxDialog>(drawer, GuestText(title), GuestText(text),
                                                   std::move(labels), active);
  return qovXamDispatchDialog<MessageBoxDialog>(
      std::move(dialog),
      [memory, result_address](MessageBoxDialog* box) {
        WriteGuestWord(memory, result_address, box->chosen_button());
        return X_ERROR_SUCCESS;
      },
      overlapped.guest_address());
}
QOV_EXPORT(XamShowMessageBoxUI);

uint32_t XamShowKeyboardUI_entry(ppc_u32_t user_index, ppc_u32_t flags, ppc_wstr_t default_text,
                                 ppc_wstr_t title, ppc_wstr_t description, ppc_wstr_t buffer,
                                 ppc_u32_t result_length, ppc_ptr_t overlapped) {
  QOV_LOG_DEBUG(kLogKrnl,
                "XamShowKeyboardUI({:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X})",
                user_index.value(), flags.value(), default_text.guest_address(),
                title.guest_address(), description.guest_address(), buffer.guest_address(),
                result_length.value(), overlapped.guest_address());
  if (!buffer)
    return kErrorInvalidParameter;
  const uint32_t length = result_length;
  // The whole buffer must be writable guest memory (the headless answer may zero all of it).
  if (length > 0 && !runtime::IsGuestRangeWritable(buffer, uint64_t{length} * 2))
    return kErrorInvalidParameter;

  system::KernelState* kernel_state = CallingKernelState();
  memory::Memory* memory = kernel_state->memory();
  const uint32_t buffer_address = buffer.guest_address();
  Runtime* runtime = kernel_state->runtime();
  ui::ImGuiDrawer* drawer = runtime ? runtime->imgui_drawer() : nullptr;
  const bool headless = HeadlessNow();
  std::u16string default_units = ReadGuestString(default_text);
  if (headless || !drawer) {
    const bool has_default = static_cast<bool>(default_text);
    return qovXamDispatchHeadless(
        [memory, buffer_address, length, has_default, units = std::move(default_units)] {
          if (has_default) {
            WriteGuestText(memory, buffer_address, length, units);
          } else if (length > 0 &&
                     runtime::IsGuestRangeWritable(memory, buffer_address, uint64_t{length} * 2)) {
            std::memset(memory->GuestToHost(buffer_address), 0, size_t{length} * 2);
          }
          return X_ERROR_SUCCESS;
        },
        overlapped.guest_address());
  }
  // The edit buffer holds UTF-8 and the guest counts UTF-16 units: a unit takes up to 3 bytes (a
  // pair of them 4), so 4 bytes a unit let the player fill the field in any script. The answer is
  // cut to the guest's units when it is written.
  auto dialog = std::make_unique<KeyboardInputDialog>(
      drawer, GuestText(title), GuestText(description), string::Utf16ToUtf8Replacing(default_units),
      uint64_t{length} * 4 + 1);
  return qovXamDispatchDialogEx<KeyboardInputDialog>(
      std::move(dialog),
      [memory, buffer_address, length](KeyboardInputDialog* keyboard, uint32_t& extended_error,
                                       uint32_t& out_length) {
        out_length = 0;
        if (keyboard->cancelled()) {
          extended_error = kErrorCancelled;
          return X_ERROR_SUCCESS;
        }
        WriteGuestText(memory, buffer_address, length,
                       string::Utf8ToUtf16Replacing(keyboard->text()));
        extended_error = X_ERROR_SUCCESS;
        return X_ERROR_SUCCESS;
      },
      overlapped.guest_address());
}
QOV_EXPORT(XamShowKeyboardUI);

uint32_t XamShowDeviceSelectorUI_entry(ppc_u32_t user_index, ppc_u32_t content_type,
                                       ppc_u32_t content_flags, ppc_u64_t total_requested,
                                       ppc_pu32_t device_id, ppc_ptr_t overlapped) {
  QOV_LOG_DEBUG(kLogKrnl,
                "XamShowDeviceSelectorUI({:08X}, {:08X}, {:08X}, {:016X}, {:08X}, {:08X})",
                user_index.value(), content_type.value(), content_flags.value(),
                total_requested.value(), device_id.guest_address(), overlapped.guest_address());
  if (!runtime::IsGuestRangeWritable(device_id, 4))
    return kErrorInvalidParameter;
  memory::Memory* memory = CallingKernelState()->memory();
  const uint32_t address = device_id.guest_address();
  // Always answered at once: there is one storage device to choose.
  return qovXamDispatchHeadless(
      [memory, address] {
        WriteGuestWord(memory, address, 1);
        return X_ERROR_SUCCESS;
      },
      overlapped.guest_address());
}
QOV_EXPORT(XamShowDeviceSelectorUI);

void XamShowDirtyDiscErrorUI_entry(ppc_u32_t user_index) {
  QOV_LOG_ERROR(kLogKrnl, "XamShowDirtyDiscErrorUI called! user_index={}", user_index.value());
  QOV_LOG_ERROR(kLogKrnl,
                "This indicates a disc/file read error - check that all game files exist");
  system::KernelState* kernel_state = CallingKernelState();
  Runtime* runtime = kernel_state->runtime();
  ui::ImGuiDrawer* drawer = runtime ? runtime->imgui_drawer() : nullptr;
  if (drawer) {
    auto dialog = std::make_unique<MessageBoxDialog>(
        drawer, "Disc Read Error",
        "There's been an issue reading content from the game disc.\n"
        "This is likely caused by bad or unimplemented file IO calls.",
        std::vector<std::string>{"OK"}, 0);
    qovXamDispatchDialog<MessageBoxDialog>(
        std::move(dialog), [](MessageBoxDialog*) { return X_ERROR_SUCCESS; }, 0);
  } else {
    const char* const equals = "===========================================";
    QOV_LOG_ERROR(kLogKrnl, "{}", equals);
    QOV_LOG_ERROR(kLogKrnl, "FATAL: Disc Read Error (no UI to display)");
    QOV_LOG_ERROR(kLogKrnl, "Check that all game content files are present");
    QOV_LOG_ERROR(kLogKrnl, "Missing files or bad mounts cause this error");
    QOV_LOG_ERROR(kLogKrnl, "{}", equals);
  }
  // The process's exit handlers would tear the runtime down under the GPU, audio and guest
  // threads that still run: the logs are flushed and the process ends at once.
  FlushLogs();
  _exit(1);
}
QOV_EXPORT_NORETURN(XamShowDirtyDiscErrorUI);

uint32_t XamShowPartyUI_entry() {
  return X_ERROR_FUNCTION_FAILED;
}
QOV_EXPORT(XamShowPartyUI);

uint32_t XamShowCommunitySessionsUI_entry() {
  return X_ERROR_FUNCTION_FAILED;
}
QOV_EXPORT(XamShowCommunitySessionsUI);

uint32_t XamShowMessageBoxUIEx_entry() {
  static std::atomic<bool> warned{false};
  // The flag is set even when the logger drops the line: later calls stay silent.
  if (!warned.exchange(true))
    QOV_LOG_WARN(kLogKrnl, "[STUB] XamShowMessageBoxUIEx - not implemented");
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamShowMessageBoxUIEx);

// The family's exports without behaviour, in the byte order of their names.
#define XAM_UI_STUBS(X)                     \
  X(XamIsGuideDisabled)                     \
  X(XamIsMessageBoxActive)                  \
  X(XamIsNuiUIActive)                       \
  X(XamIsSysUiInvokedByTitle)               \
  X(XamIsSysUiInvokedByXenonButton)         \
  X(XamIsUIThread)                          \
  X(XamNavigate)                            \
  X(XamNavigateBack)                        \
  X(XamOverrideHudOpenType)                 \
  X(XamShowAchievementDetailsUI)            \
  X(XamShowAchievementsUI)                  \
  X(XamShowAchievementsUIEx)                \
  X(XamShowAndWaitForMessageBoxEx)          \
  X(XamShowAvatarAwardGamesUI)              \
  X(XamShowAvatarAwardsUI)                  \
  X(XamShowAvatarMiniCreatorUI)             \
  X(XamShowBadDiscErrorUI)                  \
  X(XamShowBeaconsUI)                       \
  X(XamShowBrandedKeyboardUI)               \
  X(XamShowChangeGamerTileUI)               \
  X(XamShowComplaintUI)                     \
  X(XamShowCreateProfileUI)                 \
  X(XamShowCreateProfileUIEx)               \
  X(XamShowCsvTransitionUI)                 \
  X(XamShowCustomMessageComposeUI)          \
  X(XamShowCustomPlayerListUI)              \
  X(XamShowDirectAcquireUI)                 \
  X(XamShowEditProfileUI)                   \
  X(XamShowFirstRunWelcomeUI)               \
  X(XamShowFitnessBodyProfileUI)            \
  X(XamShowFitnessClearUI)                  \
  X(XamShowFitnessWarnAboutPrivacyUI)       \
  X(XamShowFitnessWarnAboutTimeUI)          \
  X(XamShowFofUI)                           \
  X(XamShowForcedNameChangeUI)              \
  X(XamShowFriendRequestUI)                 \
  X(XamShowFriendsUI)                       \
  X(XamShowFriendsUIp)                      \
  X(XamShowGameInviteUI)                    \
  X(XamShowGameVoiceChannelUI)              \
  X(XamShowGamerCardUI)                     \
  X(XamShowGamerCardUIForXUID)              \
  X(XamShowGamerCardUIForXUIDp)             \
  X(XamShowGamesUI)                         \
  X(XamShowGenericOnlineAppUI)              \
  X(XamShowGoldUpgradeUI)                   \
  X(XamShowGraduateUserUI)                  \
  X(XamShowGuideUI)                         \
  X(XamShowJoinPartyUI)                     \
  X(XamShowJoinSessionByIdInProgressUI)     \
  X(XamShowJoinSessionInProgressUI)         \
  X(XamShowKeyboardUIMessenger)             \
  X(XamShowLiveSignupUI)                    \
  X(XamShowLiveUpsellUI)                    \
  X(XamShowLiveUpsellUIEx)                  \
  X(XamShowMarketplaceDownloadItemsUI)      \
  X(XamShowMarketplaceGetOrderReceipts)     \
  X(XamShowMarketplacePurchaseOrderUI)      \
  X(XamShowMarketplacePurchaseOrderUIEx)    \
  X(XamShowMarketplaceUI)                   \
  X(XamShowMarketplaceUIEx)                 \
  X(XamShowMessageBox)                      \
  X(XamShowMessageComposeUI)                \
  X(XamShowMessagesUI)                      \
  X(XamShowMessagesUIEx)                    \
  X(XamShowMessengerUI)                     \
  X(XamShowMultiplayerUpgradeUI)            \
  X(XamShowNetworkStorageSyncUI)            \
  X(XamShowNuiAchievementsUI)               \
  X(XamShowNuiCommunitySessionsUI)          \
  X(XamShowNuiControllerRequiredUI)         \
  X(XamShowNuiDeviceSelectorUI)             \
  X(XamShowNuiDirtyDiscErrorUI)             \
  X(XamShowNuiFriendRequestUI)              \
  X(XamShowNuiFriendsUI)                    \
  X(XamShowNuiGameInviteUI)                 \
  X(XamShowNuiGamerCardUIForXUID)           \
  X(XamShowNuiGamesUI)                      \
  X(XamShowNuiGuideUI)                      \
  X(XamShowNuiHardwareRequiredUI)           \
  X(XamShowNuiJoinSessionInProgressUI)      \
  X(XamShowNuiMarketplaceDownloadItemsUI)   \
  X(XamShowNuiMarketplaceUI)                \
  X(XamShowNuiMessageBoxUI)                 \
  X(XamShowNuiMessagesUI)                   \
  X(XamShowNuiPartyUI)                      \
  X(XamShowNuiSigninUI)                     \
  X(XamShowNuiVideoRichPresenceUI)          \
  X(XamShowOptionalMediaUpdateRequiredUI)   \
  X(XamShowOptionalMediaUpdateRequiredUIEx) \
  X(XamShowOptionsUI)                       \
  X(XamShowPamUI)                           \
  X(XamShowPartyInviteUI)                   \
  X(XamShowPartyJoinInProgressUI)           \
  X(XamShowPasscodeVerifyUI)                \
  X(XamShowPasscodeVerifyUIEx)              \
  X(XamShowPaymentOptionsUI)                \
  X(XamShowPersonalizationUI)               \
  X(XamShowPlayerReviewUI)                  \
  X(XamShowPlayersUI)                       \
  X(XamShowPrivateChatInviteUI)             \
  X(XamShowQuickChatUI)                     \
  X(XamShowQuickChatUIp)                    \
  X(XamShowQuickLaunchUI)                   \
  X(XamShowRecentMessageUI)                 \
  X(XamShowRecentMessageUIEx)               \
  X(XamShowReputationUI)                    \
  X(XamShowSigninUIEx)                      \
  X(XamShowSigninUIp)                       \
  X(XamShowSignupCreditCardUI)              \
  X(XamShowSocialPostUI)                    \
  X(XamShowStorePickerUI)                   \
  X(XamShowTFAUI)                           \
  X(XamShowTermsOfUseUI)                    \
  X(XamShowUpdaterUI)                       \
  X(XamShowVideoChatInviteUI)               \
  X(XamShowVideoRichPresenceUI)             \
  X(XamShowVoiceMailUI)                     \
  X(XamShowVoiceSettingsUI)                 \
  X(XamShowWhatsOnUI)                       \
  X(XamShowWordRegisterUI)                  \
  X(XamSysUiDisableAutoClose)

namespace {
constexpr const char* kUnitFile = __FILE__;
}  // namespace

#define XAM_UI_STUB(name) QOV_STUB_IN(kUnitFile, name)
XAM_UI_STUBS(XAM_UI_STUB)
#undef XAM_UI_STUB

namespace {

// The exports with behaviour first, then the stubs.
const ImportRegistration kUiPairs[] = {QOV_IMPORT(XamIsUIActive),
                                       QOV_IMPORT(XamShowMessageBoxUI),
                                       QOV_IMPORT(XamShowKeyboardUI),
                                       QOV_IMPORT(XamShowDeviceSelectorUI),
                                       QOV_IMPORT(XamShowDirtyDiscErrorUI),
                                       QOV_IMPORT(XamShowPartyUI),
                                       QOV_IMPORT(XamShowCommunitySessionsUI),
                                       QOV_IMPORT(XamShowMessageBoxUIEx),
#define XAM_UI_PAIR(name) QOV_IMPORT(name),
                                       XAM_UI_STUBS(XAM_UI_PAIR)
#undef XAM_UI_PAIR
};
const ImportUnitRegistrar kUiRegistrar("xam_ui", "xam.xex", kUiPairs);

}  // namespace

}  // namespace qov::kernel::xam
