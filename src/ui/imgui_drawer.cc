/*
 * Turns window events into ImGui input and ImGui's frames into immediate-drawer batches. Key,
 * button and pointer handlers go through QueueInput, which applies a change or holds it; Draw then
 * releases what it can, starts the frame, runs the dialogs and submits the triangles. Whether
 * dialogs_ is empty decides if the drawer is attached to the window and presenter, and
 * dialog_loop_next_ postpones detaching while dialogs are being drawn. ImGui calls act on the
 * current context, so entry points select context_ before they reach code that uses ImGui::GetIO.
 */
#include "ui/imgui_drawer.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <fstream>
#include <map>
#include <system_error>

#include "core/clock.h"
#include "core/logging.h"
#include "ui/imgui_dialog.h"
#include "ui/proggy_tiny_ttf.h"
#include "ui/virtual_key.h"

namespace qov::ui {

namespace {

// SubmitDrawData hands ImGui's vertex array over through a reinterpret_cast, with no conversion,
// so a differing layout has to stop the build here.
static_assert(sizeof(ImDrawVert) == sizeof(UIVertex) && offsetof(ImDrawVert, uv) == 8 &&
                  offsetof(ImDrawVert, col) == 16,
              "Dear ImGui's vertices are the immediate drawer's");
static_assert(sizeof(ImDrawIdx) == sizeof(uint16_t), "Dear ImGui's indices are 16-bit");

// The virtual keys the overlay hands to ImGui. ImGui 1.86 reads keys from the slots of
// `ImGuiIO::KeysDown`, which the drawer indexes by the virtual-key code itself; its own named
// keys (navigation and text editing) are pointed at those slots through `ImGuiIO::KeyMap`. The
// left- and right-specific modifier codes, the Windows and application keys, the keypad
// separator and F13 to F24 are not handed over.
constexpr uint16_t kMappedKeys[] = {
    // Letters, digits, F1 to F12 and the keypad digits.
    0x41,          0x42,          0x43,          0x44,           0x45,        0x46,
    0x47,          0x48,          0x49,          0x4A,           0x4B,        0x4C,
    0x4D,          0x4E,          0x4F,          0x50,           0x51,        0x52,
    0x53,          0x54,          0x55,          0x56,           0x57,        0x58,
    0x59,          0x5A,  //
    0x30,          0x31,          0x32,          0x33,           0x34,        0x35,
    0x36,          0x37,          0x38,          0x39,  //
    0x70,          0x71,          0x72,          0x73,           0x74,        0x75,
    0x76,          0x77,          0x78,          0x79,           0x7A,        0x7B,  //
    0x60,          0x61,          0x62,          0x63,           0x64,        0x65,
    0x66,          0x67,          0x68,          0x69,  //
    vk::kTab,      vk::kLeft,     vk::kRight,    vk::kUp,        vk::kDown,   vk::kPrior,
    vk::kNext,     vk::kHome,     vk::kEnd,      vk::kInsert,    vk::kDelete, vk::kBack,
    vk::kSpace,    vk::kReturn,   vk::kEscape,                                            //
    vk::kShift,    vk::kControl,  vk::kMenu,                                              //
    vk::kCapital,  vk::kNumLock,  vk::kScroll,   vk::kSnapshot,  vk::kPause,              //
    vk::kOem3,     vk::kOemMinus, vk::kOemPlus,  vk::kOem4,      vk::kOem6,   vk::kOem5,  //
    vk::kOem1,     vk::kOem7,     vk::kOemComma, vk::kOemPeriod, vk::kOem2,               //
    vk::kMultiply, vk::kAdd,      vk::kSubtract, vk::kDecimal,   vk::kDivide,
};
// 26 letters, 10 digits, 12 function keys, 10 keypad digits, 15 navigation and editing keys, 3
// modifiers, 5 lock and system keys, 11 punctuation keys and 5 keypad operators make 97. Adding a
// key means raising the header's constant too.
static_assert(std::size(kMappedKeys) == ImGuiDrawer::kMappedKeyCount);

// ImGui's own keys and the slots (virtual keys) they read.
struct NamedKey {
  ImGuiKey key;
  uint16_t virtual_key;
};
// Each virtual key named here must also be in kMappedKeys, because ApplyKey writes only mapped
// slots and ImGui would otherwise read one that never changes. Letters count from A: 0x41 + 21 is
// 0x56, the V key.
constexpr NamedKey kNamedKeys[] = {
    {ImGuiKey_Tab, vk::kTab},          {ImGuiKey_LeftArrow, vk::kLeft},
    {ImGuiKey_RightArrow, vk::kRight}, {ImGuiKey_UpArrow, vk::kUp},
    {ImGuiKey_DownArrow, vk::kDown},   {ImGuiKey_PageUp, vk::kPrior},
    {ImGuiKey_PageDown, vk::kNext},    {ImGuiKey_Home, vk::kHome},
    {ImGuiKey_End, vk::kEnd},          {ImGuiKey_Insert, vk::kInsert},
    {ImGuiKey_Delete, vk::kDelete},    {ImGuiKey_Backspace, vk::kBack},
    {ImGuiKey_Space, vk::kSpace},      {ImGuiKey_Enter, vk::kReturn},
    {ImGuiKey_Escape, vk::kEscape},    {ImGuiKey_A, vk::kA + 0},
    {ImGuiKey_C, vk::kA + 2},          {ImGuiKey_V, vk::kA + 21},
    {ImGuiKey_X, vk::kA + 23},         {ImGuiKey_Y, vk::kA + 24},
    {ImGuiKey_Z, vk::kA + 25},
};

// Built on the first call and shared afterwards. The value equals the key (0x41 gives 0x41), so
// what a lookup really answers is whether the overlay accepts the key at all.
const std::map<uint16_t, int>& KeyMap() {
  static const std::map<uint16_t, int> map = [] {
    std::map<uint16_t, int> m;
    for (uint16_t key : kMappedKeys) {
      m.emplace(key, int(key));
    }
    return m;
  }();
  return map;
}

// An inclusive first-last pair, closed by a zero. ImGui keeps the pointer rather than a copy and
// reads it when the atlas is built, so the array needs static storage.
constexpr ImWchar kProggyTinyRanges[] = {0x0020, 0x00FF, 0};

// Returns a mutable reference to a function-local static, so the path is ready whenever it is
// first asked for and a later assignment is seen by the next AddFonts.
std::filesystem::path& JapaneseFontPath() {
  static std::filesystem::path path = ImGuiDrawer::kJapaneseFontPath;
  return path;
}

// The overlay's colours; every colour not named keeps ImGui's default.
struct StyleColor {
  ImGuiCol color;
  ImVec4 value;
};
// These five are shared by several entries of the table below, which copies them while it is
// initialised; they have to stay defined above it.
const ImVec4 kButton(0.15f, 0.56f, 0.11f, 0.60f);
const ImVec4 kButtonHovered(0.19f, 0.72f, 0.09f, 1.00f);
const ImVec4 kButtonActive(0.19f, 0.60f, 0.09f, 1.00f);
const ImVec4 kFrameBg(0.80f, 0.80f, 0.80f, 0.30f);
const ImVec4 kFrameBgHovered(0.90f, 0.80f, 0.80f, 0.40f);
const StyleColor kStyleColors[] = {
    {ImGuiCol_Text, {0.89f, 0.90f, 0.90f, 1.00f}},
    {ImGuiCol_TextDisabled, {0.60f, 0.60f, 0.60f, 1.00f}},
    {ImGuiCol_WindowBg, {0.00f, 0.06f, 0.00f, 1.00f}},
    {ImGuiCol_ChildBg, {0.00f, 0.00f, 0.00f, 0.00f}},
    {ImGuiCol_PopupBg, {0.20f, 0.20f, 0.20f, 0.99f}},
    {ImGuiCol_Border, {0.00f, 0.35f, 0.00f, 1.00f}},
    {ImGuiCol_BorderShadow, {0.00f, 0.00f, 0.00f, 0.00f}},
    {ImGuiCol_FrameBg, kFrameBg},
    {ImGuiCol_FrameBgHovered, kFrameBgHovered},
    {ImGuiCol_FrameBgActive, {0.90f, 0.65f, 0.65f, 0.45f}},
    {ImGuiCol_TitleBg, {0.00f, 0.40f, 0.00f, 1.00f}},
    {ImGuiCol_TitleBgActive, {0.16f, 0.65f, 0.00f, 1.00f}},
    {ImGuiCol_TitleBgCollapsed, {0.00f, 0.33f, 0.00f, 1.00f}},
    {ImGuiCol_MenuBarBg, {0.00f, 0.35f, 0.00f, 1.00f}},
    {ImGuiCol_ScrollbarBg, {0.00f, 0.40f, 0.11f, 0.59f}},
    {ImGuiCol_ScrollbarGrab, {0.00f, 0.68f, 0.00f, 0.68f}},
    {ImGuiCol_ScrollbarGrabHovered, {0.00f, 1.00f, 0.15f, 0.62f}},
    {ImGuiCol_ScrollbarGrabActive, {0.00f, 0.91f, 0.09f, 0.40f}},
    {ImGuiCol_CheckMark, {0.74f, 0.90f, 0.72f, 0.50f}},
    {ImGuiCol_SliderGrab, {1.00f, 1.00f, 1.00f, 0.30f}},
    {ImGuiCol_SliderGrabActive, {0.34f, 0.75f, 0.11f, 1.00f}},
    {ImGuiCol_Button, kButton},
    {ImGuiCol_ButtonHovered, kButtonHovered},
    {ImGuiCol_ButtonActive, kButtonActive},
    {ImGuiCol_Header, {0.00f, 0.40f, 0.00f, 0.71f}},
    {ImGuiCol_HeaderHovered, {0.00f, 0.60f, 0.26f, 0.80f}},
    {ImGuiCol_HeaderActive, {0.00f, 0.75f, 0.00f, 0.80f}},
    {ImGuiCol_Separator, {0.00f, 0.35f, 0.00f, 1.00f}},
    {ImGuiCol_SeparatorHovered, {0.36f, 0.89f, 0.38f, 1.00f}},
    {ImGuiCol_SeparatorActive, {0.13f, 0.50f, 0.11f, 1.00f}},
    {ImGuiCol_ResizeGrip, {1.00f, 1.00f, 1.00f, 0.30f}},
    {ImGuiCol_ResizeGripHovered, {1.00f, 1.00f, 1.00f, 0.60f}},
    {ImGuiCol_ResizeGripActive, {1.00f, 1.00f, 1.00f, 0.90f}},
    {ImGuiCol_Tab, kButton},
    {ImGuiCol_TabHovered, kButtonHovered},
    {ImGuiCol_TabActive, kButtonActive},
    {ImGuiCol_TabUnfocused, kFrameBg},
    {ImGuiCol_TabUnfocusedActive, kFrameBgHovered},
    {ImGuiCol_PlotLines, {1.00f, 1.00f, 1.00f, 1.00f}},
    {ImGuiCol_PlotLinesHovered, {0.90f, 0.70f, 0.00f, 1.00f}},
    {ImGuiCol_PlotHistogram, {0.90f, 0.70f, 0.00f, 1.00f}},
    {ImGuiCol_PlotHistogramHovered, {1.00f, 0.60f, 0.00f, 1.00f}},
    {ImGuiCol_TextSelectedBg, {0.00f, 1.00f, 0.00f, 0.21f}},
    {ImGuiCol_ModalWindowDimBg, {0.20f, 0.20f, 0.20f, 0.35f}},
};

// Writes to the current context's style, so it must run after Initialize has created and selected
// the context.
void ApplyStyle() {
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = 0.0f;
  style.ScrollbarRounding = 0.0f;
  style.TabRounding = 0.0f;
  for (const StyleColor& entry : kStyleColors) {
    style.Colors[entry.color] = entry.value;
  }
}

void ClearMouseButtons(ImGuiIO& io) {
  std::fill(std::begin(io.MouseDown), std::end(io.MouseDown), false);
}

}  // namespace

ImGuiDrawer::ImGuiDrawer(Window* window, uint64_t z_order) : window_(window), z_order_(z_order) {
  try {
    Initialize();
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the context is destroyed here
    // before the exception goes on. It is still null when CreateContext itself threw.
    font_texture_.reset();
    dialogs_.clear();
    if (context_) {
      ImGui::DestroyContext(context_);
      context_ = nullptr;
    }
    throw;
  }
}

ImGuiDrawer::~ImGuiDrawer() {
  // Self-owned dialogs have no one else to end them: destroying them signals their waiters.
  // Each destruction unregisters the dialog, so the list shrinks as this runs.
  for (size_t i = dialogs_.size(); i-- > 0;) {
    // Going from the end keeps the lower indices valid when an entry is erased. The size is tested
    // again because one destruction may take other dialogs with it: if deleting index 2 of 3
    // leaves a single entry, index 1 is skipped and index 0 is still visited.
    if (i < dialogs_.size() && dialogs_[i]->self_owned()) {
      delete dialogs_[i];
    }
  }
  // If the loop above emptied the list, the last unregistration has already detached the drawer
  // through DetachIfIdle, so this and the next block act only when externally owned dialogs
  // remain.
  if (presenter_ && !dialogs_.empty()) {
    presenter_->RemoveUIDrawerFromUIThread(this);
  }
  presenter_ = nullptr;
  if (!dialogs_.empty()) {
    window_->RemoveInputListener(this);
    if (touch_pointer_id_ < 0 && AnyButtonDown()) {
      window_->ReleaseMouse();
    }
  }
  ImGui::DestroyContext(context_);
  font_texture_.reset();
  dialogs_.clear();
  // Holders of the shared flag can outlive the drawer and must not go on reading true.
  want_capture_mouse_->store(false, std::memory_order_relaxed);
}

void ImGuiDrawer::Initialize() {
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // Without a file name ImGui neither loads nor saves window positions on disk.
  io.IniFilename = nullptr;
  for (const NamedKey& named : kNamedKeys) {
    io.KeyMap[named.key] = named.virtual_key;
  }
  AddFonts();
  ApplyStyle();
  tick_frequency_ = double(Clock::QueryHostTickFrequency());
  // The first frame's time step is measured from here.
  last_frame_tick_ = Clock::QueryHostTickCount();
  touch_pointer_id_ = -1;
  clear_mouse_after_frame_ = false;
}

void ImGuiDrawer::AddFonts() {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  ImFontConfig config;
  // The font is the program's constant data: the atlas reads it and never frees it.
  config.FontDataOwnedByAtlas = false;
  // No oversampling and whole-pixel advances keep this small font's glyphs sharp instead of
  // smeared over neighbouring pixels.
  config.OversampleH = 1;
  config.OversampleV = 1;
  config.PixelSnapH = true;
  atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(fonts::proggy_tiny_ttf),
                             int(sizeof(fonts::proggy_tiny_ttf)), 10.0f, &config,
                             kProggyTinyRanges);

  // The Japanese glyphs merge into it when the font file is there. Any failure to reach or read
  // it only leaves them out; the file is read here rather than by ImGui, whose own loader treats
  // an unreadable file as a programming error.
  const std::filesystem::path& path = JapaneseFontPath();
  // The error_code overload reports an unreachable path instead of throwing, which would make the
  // whole constructor fail over an optional font.
  std::error_code error;
  bool present = std::filesystem::is_regular_file(path, error) && !error;
  std::vector<char> data;
  if (present) {
    std::ifstream file(path, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // A file that could not be opened has only its fail bit set, so neither test holds and it
    // counts as absent. An empty file passes here and is caught by the next check.
    present = file.good() || file.eof();
  }
  if (!present || data.empty()) {
    QOV_LOG_WARN(kLogCore, "Unable to load Japanese font; JP characters will be boxes");
    return;
  }
  // The atlas frees the data it owns with ImGui's allocator.
  void* font_data = IM_ALLOC(data.size());
  std::copy(data.begin(), data.end(), static_cast<char*>(font_data));
  ImFontConfig merge;
  // Merging adds glyphs to the font added just before, so this call has to come second. Characters
  // that font already has, such as Latin letters, keep its shapes.
  merge.MergeMode = true;
  merge.PixelSnapH = true;
  merge.OversampleH = 1;
  merge.OversampleV = 1;
  atlas.AddFontFromMemoryTTF(font_data, int(data.size()), 12.0f, &merge,
                             atlas.GetGlyphRangesJapanese());
}

void ImGuiDrawer::SetJapaneseFontPathForTesting(std::filesystem::path path) {
  JapaneseFontPath() = path.empty() ? std::filesystem::path(kJapaneseFontPath) : std::move(path);
}

void ImGuiDrawer::SetPresenter(Presenter* presenter) {
  if (presenter == presenter_) {
    return;
  }
  // The old presenter must let go before the pointer is replaced. With no dialogs neither
  // presenter is told anything; RegisterDialog attaches the drawer to whichever one is set by
  // then.
  if (presenter_ && !dialogs_.empty()) {
    presenter_->RemoveUIDrawerFromUIThread(this);
  }
  presenter_ = presenter;
  if (presenter_ && !dialogs_.empty()) {
    presenter_->AddUIDrawerFromUIThread(this, z_order_);
  }
}

void ImGuiDrawer::SetImmediateDrawer(ImmediateDrawer* immediate_drawer) {
  if (immediate_drawer == immediate_drawer_) {
    return;
  }
  if (immediate_drawer_) {
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->ClearTexData();
    // The atlas holds a raw pointer to the texture, so it is cleared before the texture is
    // released.
    io.Fonts->SetTexID(nullptr);
    font_texture_.reset();
  }
  immediate_drawer_ = immediate_drawer;
  if (immediate_drawer_) {
    BuildFontTexture();
  }
}

void ImGuiDrawer::BuildFontTexture() {
  // An existing texture is kept; SetImmediateDrawer resets it first when a new one is wanted.
  if (!immediate_drawer_ || font_texture_) {
    return;
  }
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  // Rasterises the atlas if that has not been done yet. The pixels belong to the atlas, so they
  // may be discarded only after CreateTexture has taken them.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  font_texture_ = immediate_drawer_->CreateTexture(uint32_t(width), uint32_t(height),
                                                   ImmediateTextureFilter::kLinear, true, pixels);
  // The image lives in the texture now; the atlas keeps its glyph tables only.
  io.Fonts->ClearTexData();
  // SubmitDrawData casts every texture ID back to ImmediateTexture, so an image drawn by a dialog
  // must also use such a pointer as its ID.
  io.Fonts->SetTexID(font_texture_.get());
}

void ImGuiDrawer::RegisterDialog(ImGuiDialog* dialog) {
  if (std::find(dialogs_.begin(), dialogs_.end(), dialog) != dialogs_.end()) {
    return;
  }
  // A list emptied in the middle of the dialog loop leaves the drawer attached until the frame
  // ends. A dialog registered at that moment must not attach it a second time, hence the test of
  // the loop marker.
  if (dialogs_.empty() && dialog_loop_next_ == kNoDialogLoop) {
    window_->AddInputListener(this, z_order_);
    if (presenter_) {
      presenter_->AddUIDrawerFromUIThread(this, z_order_);
    }
  }
  dialogs_.push_back(dialog);
}

void ImGuiDrawer::UnregisterDialog(ImGuiDialog* dialog) {
  auto it = std::find(dialogs_.begin(), dialogs_.end(), dialog);
  if (it == dialogs_.end()) {
    return;
  }
  size_t position = size_t(it - dialogs_.begin());
  // Keeps the loop on the right entry. While index 1 is drawn the next index is 2; if that dialog
  // removes itself, the next index becomes 1, where the former index 2 has moved. Removing an
  // entry at or beyond the next index needs no correction.
  if (dialog_loop_next_ != kNoDialogLoop && position < dialog_loop_next_) {
    --dialog_loop_next_;
  }
  dialogs_.erase(it);
  DetachIfIdle();
}

void ImGuiDrawer::DetachIfIdle() {
  if (!dialogs_.empty() || dialog_loop_next_ != kNoDialogLoop) {
    return;
  }
  if (presenter_) {
    presenter_->RemoveUIDrawerFromUIThread(this);
  }
  window_->RemoveInputListener(this);
  // A dialog can be destroyed outside a frame, when another context may be current.
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // Only mouse presses take the window's capture. A touch also marks button 0 as down, so the
  // pointer ID tells whether there is a capture to give back. This has to be read before
  // ClearPendingInput resets the button states.
  if (touch_pointer_id_ < 0 && AnyButtonDown()) {
    window_->ReleaseMouse();
  }
  // This position is ImGui's mark for having no mouse. With the listener removed, no release event
  // will arrive for keys or buttons still held, so they are all let go here; otherwise they would
  // seem stuck down when the next dialog opens.
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  ClearMouseButtons(io);
  io.ClearInputKeys();
  io.KeyShift = io.KeyCtrl = io.KeyAlt = io.KeySuper = false;
  ClearPendingInput();
  touch_pointer_id_ = -1;
  clear_mouse_after_frame_ = false;
  want_capture_mouse_->store(false, std::memory_order_relaxed);
}

ImGuiIO& ImGuiDrawer::CurrentIO() {
  ImGui::SetCurrentContext(context_);
  return ImGui::GetIO();
}

float ImGuiDrawer::DisplayScale() const {
  uint32_t dpi = window_->GetDpi();
  // At 192 DPI the factor is 0.5, so a client area 1920 pixels wide becomes 960 units. A DPI of 0
  // counts as 96.
  return dpi ? 96.0f / float(dpi) : 1.0f;
}

void ImGuiDrawer::Draw(UIDrawContext& context) {
  if (!immediate_drawer_ || dialogs_.empty()) {
    return;
  }
  ImGuiIO& io = CurrentIO();

  // ImGui moves every window into the display it is given and keeps the moved positions: a
  // client area shrunk to a sliver (or to nothing, minimised) would push the overlay's windows
  // to its corner for good. Below a usable size no overlay frame runs; the next resize paints
  // again.
  const float scale = DisplayScale();
  const ImVec2 display(float(window_->actual_physical_width()) * scale,
                       float(window_->actual_physical_height()) * scale);
  if (display.x < kMinDisplayWidth || display.y < kMinDisplayHeight) {
    return;
  }

  uint64_t now = Clock::QueryHostTickCount();
  float delta = float(double(now - last_frame_tick_) / tick_frequency_);
  // ImGui requires a positive time step. Two equal ticks give 0, and a clock that stepped back
  // makes the unsigned difference wrap to a huge value, which only the second test catches; both
  // fall back to a sixtieth of a second.
  if (!(delta > 0.0f) || now < last_frame_tick_) {
    delta = 1.0f / 60.0f;
  }
  io.DeltaTime = delta;
  last_frame_tick_ = now;

  io.DisplaySize = display;

  // Must come before NewFrame, which samples the key and button states.
  ApplyPendingInput();
  ImGui::NewFrame();
  // The frame has seen every change applied so far.
  changed_since_frame_.clear();
  // A dialog may close (and so unregister) itself or others, or register new ones, while it
  // draws: unregistration moves the loop position back past removed entries, and new entries
  // join the end of the list and are drawn in this frame.
  for (size_t index = 0; index < dialogs_.size(); index = dialog_loop_next_) {
    // Set before drawing, because DrawFrame may delete the dialog and UnregisterDialog then
    // adjusts this value. After the call neither the old index nor the dialog may be used.
    dialog_loop_next_ = index + 1;
    dialogs_[index]->DrawFrame();
  }
  dialog_loop_next_ = kNoDialogLoop;

  // Ends the frame begun by NewFrame, and so runs even when every dialog has closed during the
  // loop.
  ImGui::Render();
  if (ImDrawData* draw_data = ImGui::GetDrawData()) {
    SubmitDrawData(*draw_data, context);
  }
  want_capture_mouse_->store(io.WantCaptureMouse, std::memory_order_relaxed);
  // Set when a touch release was applied. The frame just drawn still had the pointer where the
  // finger lifted, so a button under it got its click; only now is the pointer taken away, so that
  // nothing stays hovered.
  if (clear_mouse_after_frame_) {
    clear_mouse_after_frame_ = false;
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  }
  // Comes after the loop marker is cleared, without which it would do nothing, and after the
  // capture flag is stored, so that a detach leaves the flag false.
  DetachIfIdle();
  // Each frame asks for the next one while dialogs remain. This also lets held-back input drain,
  // one change of a given key or button per frame.
  if (!dialogs_.empty() && presenter_) {
    presenter_->RequestUIPaintFromUIThread();
  }
}

void ImGuiDrawer::SubmitDrawData(const ImDrawData& draw_data, UIDrawContext& context) {
  const ImGuiIO& io = ImGui::GetIO();
  // Vertices and clip rectangles are in the same 96-DPI units as this size, not in physical
  // pixels.
  immediate_drawer_->Begin(context, io.DisplaySize.x, io.DisplaySize.y);
  for (int i = 0; i < draw_data.CmdListsCount; ++i) {
    const ImDrawList& list = *draw_data.CmdLists[i];
    UIDrawBatch batch;
    batch.vertices = reinterpret_cast<const UIVertex*>(list.VtxBuffer.Data);
    batch.vertex_count = uint32_t(list.VtxBuffer.Size);
    batch.indices = list.IdxBuffer.Data;
    batch.index_count = uint32_t(list.IdxBuffer.Size);
    immediate_drawer_->BeginDrawBatch(batch);
    for (const ImDrawCmd& command : list.CmdBuffer) {
      UIDrawCommand draw;
      draw.primitive = UIPrimitive::kTriangleList;
      draw.count = command.ElemCount;
      draw.index_offset = command.IdxOffset;
      // No back-end flags are set, so ImGui keeps every list's vertices addressable by 16-bit
      // indices from its start and the vertex offset stays 0.
      draw.base_vertex = 0;
      draw.texture = static_cast<ImmediateTexture*>(command.GetTexID());
      draw.scissor = true;
      // ClipRect holds two corners, not an origin and a size: x and y are left and top, z and w
      // are right and bottom.
      draw.scissor_left = command.ClipRect.x;
      draw.scissor_top = command.ClipRect.y;
      draw.scissor_right = command.ClipRect.z;
      draw.scissor_bottom = command.ClipRect.w;
      immediate_drawer_->Draw(draw);
    }
    immediate_drawer_->EndDrawBatch();
  }
  immediate_drawer_->End();
}

int ImGuiDrawer::MapVirtualKeyToImGuiKey(uint16_t virtual_key) {
  const std::map<uint16_t, int>& map = KeyMap();
  auto it = map.find(virtual_key);
  return it == map.end() ? -1 : it->second;
}

void ImGuiDrawer::OnKeyDown(KeyEvent& e) {
  // Called for its side effect: QueueInput may apply the change at once through ImGui::GetIO,
  // which needs this drawer's context.
  CurrentIO();
  PendingInput input{PendingInput::Kind::kKey};
  input.down = true;
  input.code = e.virtual_key();
  QueueInput(input);
}

void ImGuiDrawer::OnKeyUp(KeyEvent& e) {
  CurrentIO();
  PendingInput input{PendingInput::Kind::kKey};
  input.code = e.virtual_key();
  QueueInput(input);
}

int ImGuiDrawer::PendingSlot(const PendingInput& input) {
  switch (input.kind) {
    case PendingInput::Kind::kKey:
      // Keys take slots 0 to 255 and buttons start at 256, so the two never collide: the A key is
      // 65 and the right button 257. The mask keeps a larger code out of the button range.
      return input.code & 0xFF;
    case PendingInput::Kind::kButton:
      return 256 + input.code;
    case PendingInput::Kind::kPosition:
      break;
  }
  return -1;
}

void ImGuiDrawer::QueueInput(const PendingInput& input) {
  // Once anything waits, later events must wait too, or they would overtake it. Take a click
  // shorter than a frame: the press applies at once and records slot 256, so the release is
  // queued, and so is a move after it. The next frame shows the press, and the one after it the
  // release and the move.
  if (pending_input_.empty()) {
    int slot = PendingSlot(input);
    if (slot < 0 || std::find(changed_since_frame_.begin(), changed_since_frame_.end(), slot) ==
                        changed_since_frame_.end()) {
      ApplyInput(input);
      return;
    }
  }
  // Only the last of consecutive pointer moves matters: merging them keeps a flood of moves from
  // filling the queue and forcing a button's press and release into one frame.
  if (input.kind == PendingInput::Kind::kPosition && !pending_input_.empty() &&
      pending_input_.back().kind == PendingInput::Kind::kPosition) {
    pending_input_.back() = input;
    return;
  }
  pending_input_.push_back(input);
  // Past the limit the oldest entry is applied even if its key already changed since the last
  // frame. Order is kept and the queue stays bounded, but a short press may then go unseen.
  while (pending_input_.size() > kMaxPendingInput) {
    ApplyInput(pending_input_.front());
    pending_input_.pop_front();
  }
}

void ImGuiDrawer::ApplyPendingInput() {
  while (!pending_input_.empty()) {
    const PendingInput& input = pending_input_.front();
    int slot = PendingSlot(input);
    // Stops at the first blocked entry instead of skipping it, so that later events keep their
    // place behind it.
    if (slot >= 0 && std::find(changed_since_frame_.begin(), changed_since_frame_.end(), slot) !=
                         changed_since_frame_.end()) {
      return;
    }
    ApplyInput(input);
    // The entry is removed only after use, since input refers to the front of the queue.
    pending_input_.pop_front();
  }
}

void ImGuiDrawer::ApplyInput(const PendingInput& input) {
  ImGuiIO& io = ImGui::GetIO();
  bool changed = false;
  switch (input.kind) {
    case PendingInput::Kind::kKey: {
      // Whether this is a change has to be worked out before ApplyKey overwrites the old state. Of
      // the unmapped keys only the left Windows key can count as changed, through its modifier
      // flag.
      int key = MapVirtualKeyToImGuiKey(input.code);
      // A key repeat (a down while down) changes nothing and never waits for a frame.
      changed = key >= 0 ? io.KeysDown[key] != input.down
                         : input.code == vk::kLWin && io.KeySuper != input.down;
      ApplyKey(io, input.code, input.down);
      break;
    }
    case PendingInput::Kind::kButton:
      // Releasing a button that is already up is no change and takes no slot, which lets callers
      // queue releases for both buttons without checking them.
      changed = io.MouseDown[input.code] != input.down;
      io.MouseDown[input.code] = input.down;
      if (input.hide_pointer_after_frame) {
        clear_mouse_after_frame_ = true;
      }
      break;
    case PendingInput::Kind::kPosition:
      io.MousePos = ImVec2(input.x, input.y);
      break;
  }
  if (changed) {
    changed_since_frame_.push_back(PendingSlot(input));
  }
}

void ImGuiDrawer::ClearPendingInput() {
  pending_input_.clear();
  changed_since_frame_.clear();
  // Callers that still need to know whether a button was held must ask before this call.
  buttons_down_[0] = buttons_down_[1] = false;
}

void ImGuiDrawer::ApplyKey(ImGuiIO& io, uint16_t virtual_key, bool down) {
  // Slot and modifier flag are independent: shift, control and alt set both, while the left
  // Windows key has no slot and sets only its flag.
  if (int key = MapVirtualKeyToImGuiKey(virtual_key); key >= 0) {
    io.KeysDown[key] = down;
  }
  switch (virtual_key) {
    case vk::kShift:
      io.KeyShift = down;
      break;
    case vk::kControl:
      io.KeyCtrl = down;
      break;
    case vk::kMenu:
      io.KeyAlt = down;
      break;
    case vk::kLWin:
      io.KeySuper = down;
      break;
  }
}

void ImGuiDrawer::OnKeyChar(KeyEvent& e) {
  ImGuiIO& io = CurrentIO();
  if (uint16_t code = e.virtual_key()) {
    // Characters skip the change queue, as ImGui has its own list for them. The event carries one
    // UTF-16 unit, and ImGui joins the two halves of a surrogate pair across two calls. A zero
    // code is left unhandled.
    io.AddInputCharacterUTF16(code);
    e.set_handled(true);
  }
}

void ImGuiDrawer::ApplyMousePosition(float x, float y) {
  // A mouse event takes over from an active touch: the finger is forgotten and its press ended.
  // Handlers call this before looking at buttons_down_, so they do not mistake the touch's press
  // for one of the mouse.
  if (touch_pointer_id_ >= 0) {
    touch_pointer_id_ = -1;
    QueueButton(0, false);
    QueueButton(1, false);
  }
  // A hide armed by an earlier touch would make the mouse's own pointer vanish after the next
  // frame.
  clear_mouse_after_frame_ = false;
  float scale = DisplayScale();
  PendingInput input{PendingInput::Kind::kPosition};
  input.x = x * scale;
  input.y = y * scale;
  QueueInput(input);
}

void ImGuiDrawer::QueueButton(int button, bool down, bool hide_pointer_after_frame) {
  // Updated at once even if the change itself waits in the queue, because the handlers decide on
  // mouse capture from it.
  buttons_down_[button] = down;
  PendingInput input{PendingInput::Kind::kButton};
  input.code = uint16_t(button);
  input.down = down;
  input.hide_pointer_after_frame = hide_pointer_after_frame;
  QueueInput(input);
}

int ImGuiDrawer::MouseButtonIndex(MouseEvent::Button button) {
  switch (button) {
    case MouseEvent::Button::kLeft:
      return 0;
    case MouseEvent::Button::kRight:
      return 1;
    default:
      return -1;
  }
}

void ImGuiDrawer::OnMouseDown(MouseEvent& e) {
  CurrentIO();
  ApplyMousePosition(float(e.x()), float(e.y()));
  int button = MouseButtonIndex(e.button());
  // Other buttons only move the pointer, and a second press of a held button is ignored.
  if (button < 0 || buttons_down_[button]) {
    return;
  }
  // Asked before the new button is recorded, so only the first one captures. With left then right
  // pressed there is one capture, and OnMouseUp, which asks after recording, releases it when the
  // last of the two goes up.
  if (!AnyButtonDown()) {
    window_->CaptureMouse();
  }
  QueueButton(button, true);
}

void ImGuiDrawer::OnMouseMove(MouseEvent& e) {
  CurrentIO();
  ApplyMousePosition(float(e.x()), float(e.y()));
}

void ImGuiDrawer::OnMouseUp(MouseEvent& e) {
  CurrentIO();
  ApplyMousePosition(float(e.x()), float(e.y()));
  int button = MouseButtonIndex(e.button());
  // A release whose press was not seen here, such as one made before the drawer was attached, must
  // not release a capture the drawer never took.
  if (button < 0 || !buttons_down_[button]) {
    return;
  }
  QueueButton(button, false);
  if (!AnyButtonDown()) {
    window_->ReleaseMouse();
  }
}

void ImGuiDrawer::OnMouseWheel(MouseEvent& e) {
  ImGuiIO& io = CurrentIO();
  ApplyMousePosition(float(e.x()), float(e.y()));
  // Added up rather than assigned, so several wheel events between frames all count; ImGui resets
  // the sum after each frame. One detent adds 1.0.
  io.MouseWheel += float(e.scroll_y()) / float(MouseEvent::kScrollPerDetent);
}

void ImGuiDrawer::OnTouchEvent(TouchEvent& e) {
  CurrentIO();
  if (e.action() == TouchEvent::Action::kDown) {
    // A finger landing while mouse buttons are held ends those presses and returns their capture.
    // If another touch is already active, the held button is its own and there is no capture to
    // return.
    if (touch_pointer_id_ < 0 && AnyButtonDown()) {
      QueueButton(0, false);
      QueueButton(1, false);
      window_->ReleaseMouse();
    }
    // The newest finger takes over the pointer; events of any other finger are ignored from then
    // on.
    touch_pointer_id_ = e.pointer_id();
  } else if (e.pointer_id() != touch_pointer_id_) {
    return;
  }
  float scale = DisplayScale();
  PendingInput position{PendingInput::Kind::kPosition};
  position.x = e.x() * scale;
  position.y = e.y() * scale;
  QueueInput(position);
  if (e.action() == TouchEvent::Action::kUp || e.action() == TouchEvent::Action::kCancel) {
    touch_pointer_id_ = -1;
    clear_mouse_after_frame_ = false;
    // The position was queued first, so the release happens where the finger lifted. A cancel ends
    // the press in the same way.
    QueueButton(0, false, true);
  } else {
    clear_mouse_after_frame_ = false;
    // Reached by moves as well as the first contact; repeating the press leaves the button's state
    // as it is.
    QueueButton(0, true);
  }
}

}  // namespace qov::ui
