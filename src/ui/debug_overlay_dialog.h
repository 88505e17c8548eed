#pragma once

// The statistics window in the overlay's top-left corner (the host frame rate and, when a source
// gives them, the guest's figures) with a translucent build watermark centred near the bottom.
// Hidden at first; the hotkey `bind_debug_overlay` shows and hides both. UI thread only.

#include <cstdint>
#include <functional>
#include <string>

#include "ui/imgui_dialog.h"

namespace qov::ui {

struct FrameStats {
  double guest_frame_time_ms = 0.0;
  double guest_fps = 0.0;
  // 0: there are no guest figures and the guest line is not shown.
  uint64_t sample_count = 0;
};

class DebugOverlayDialog final : public ImGuiDialog {
 public:
  using StatsSource = std::function<FrameStats()>;

  // `source` may be empty: only the host line is shown.
  DebugOverlayDialog(ImGuiDrawer* drawer, StatsSource source);
  ~DebugOverlayDialog() override;

  bool visible() const { return visible_; }
  void Toggle() { visible_ = !visible_; }

  // "build: " and the build identity.
  const std::string& watermark() const { return watermark_; }

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  bool visible_ = false;
  StatsSource source_;
  std::string watermark_;
};

}  // namespace qov::ui
