#pragma once

// The GPU core's settings (category "GPU"): process-wide values that the GPU code reads
// directly, written only by the settings registry through their parse closures.

#include "core/cvar.h"

QOV_DECLARE_BOOL(gpu_allow_invalid_fetch_constants);
QOV_DECLARE_BOOL(gpu_content_probe);
QOV_DECLARE_BOOL(brenmoor_dof_composite_nop);
// 2048 or 4096; read once, by xenos::GetEdramTileCount.
QOV_DECLARE_INT32(edram_tiles);
QOV_DECLARE_BOOL(native_2x_msaa);
QOV_DECLARE_BOOL(depth_float24_round);
QOV_DECLARE_BOOL(depth_float24_convert_in_pixel_shader);
QOV_DECLARE_BOOL(depth_transfer_not_equal_test);
QOV_DECLARE_BOOL(gamma_render_target_as_unorm16);
// A folder (UTF-8) to dump shader microcode to; empty for none.
QOV_DECLARE_STRING(dump_shaders);
// Registered and shown; nothing reads it.
QOV_DECLARE_BOOL(use_fuzzy_alpha_epsilon);
// Read through qov::graphics::IsGpuDebugMarkersEnabled.
QOV_DECLARE_BOOL(gpu_debug_markers);

namespace qov::graphics {

// Whether GPU debug markers are wanted, decided at the first call in the process and the same
// ever after: true when gpu_debug_markers is set, else true when RenderDoc is attached to the
// process (its hookup is made to find out and released again), else false.
bool IsGpuDebugMarkersEnabled();

}  // namespace qov::graphics
