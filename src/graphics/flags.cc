#include "graphics/flags.h"

#include <memory>

#include "core/logging.h"
#include "ui/renderdoc_api.h"

// Registered in this order at static initialisation. This unit is linked into every program that
// uses the GPU core as an object of its own (see CMakeLists.txt), so that its registrations stay
// even where nothing refers to a setting.

QOV_DEFINE_BOOL(gpu_allow_invalid_fetch_constants, false, "Allow invalid fetch constants", "GPU");
QOV_DEFINE_BOOL(gpu_content_probe, false, "Per-second content probe for H-a/H-b/H-c diagnostics",
                "GPU");
QOV_DEFINE_BOOL(brenmoor_dof_composite_nop, false,
                "Skip Brenmoor's depth-of-field composite draw when explicitly selected", "GPU");
QOV_DEFINE_INT32(edram_tiles, 2048,
                 "Emulated EDRAM tile count (2048 default; 4096 opt-in 20 MiB mode)", "GPU");
// Registered as a runtime setting first, then constrained and switched to restart.
QOV_CVAR_ALLOWED(edram_tiles, "2048", "4096");
QOV_CVAR_LIFECYCLE(edram_tiles, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_BOOL(native_2x_msaa, true, "Enable native 2x MSAA", "GPU");
QOV_DEFINE_BOOL(depth_float24_round, false, "Round float24 depth values", "GPU");
QOV_DEFINE_BOOL(depth_float24_convert_in_pixel_shader, false,
                "Convert float24 depth in pixel shader", "GPU");
QOV_DEFINE_BOOL(depth_transfer_not_equal_test, true, "Use not-equal test for depth transfer",
                "GPU");
QOV_DEFINE_BOOL(gamma_render_target_as_unorm16, true,
                "Use R16G16B16A16_UNORM for gamma render targets (more accurate than sRGB)", "GPU");
QOV_DEFINE_STRING(dump_shaders, "", "Path to dump shaders to", "GPU");
QOV_DEFINE_BOOL(use_fuzzy_alpha_epsilon, false,
                "Use approximate compare for alpha test values to prevent flickering on NVIDIA "
                "graphics cards",
                "GPU");
QOV_DEFINE_BOOL(gpu_debug_markers, false,
                "Insert debug markers into GPU command streams for tools like PIX and RenderDoc. "
                "Automatically enabled when RenderDoc is detected.",
                "GPU");

namespace qov::graphics {

bool IsGpuDebugMarkersEnabled() {
  static const bool enabled = [] {
    if (cvars::gpu_debug_markers) {
      QOV_LOG_INFO(kLogCore, "GPU debug markers enabled via CVar");
      return true;
    }
    std::unique_ptr<ui::RenderDocAPI> render_doc = ui::RenderDocAPI::CreateIfConnected();
    if (render_doc) {
      QOV_LOG_INFO(kLogCore, "GPU debug markers auto-enabled (RenderDoc detected)");
      // Only the answer is kept; the library reference goes with the hookup.
      render_doc.reset();
      return true;
    }
    return false;
  }();
  return enabled;
}

}  // namespace qov::graphics
