#pragma once

// The Vulkan back end of the command processor, in its first, minimal form: it accepts draws
// without executing them, loads no shaders, and shows each guest swap by reading the front buffer
// from guest physical memory on the CPU (fetch constant 0: k_8_8_8_8 or k_2_10_10_10, tiled or
// linear) and drawing it into the presenter's guest output image.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/cvar.h"
#include "graphics/command_processor.h"

// The back end's settings (category "GPU/Vulkan"), for the caches and paths that read them.
QOV_DECLARE_STRING(debug_periodic_cache_clear);
QOV_DECLARE_STRING(brenmoor_ui_c0_remap);
QOV_DECLARE_INT32(debug_periodic_cache_clear_frames);
QOV_DECLARE_BOOL(vulkan_readback_resolve);
QOV_DECLARE_BOOL(vulkan_readback_memexport);
QOV_DECLARE_BOOL(vulkan_async_skip_incomplete_frames);
QOV_DECLARE_BOOL(vulkan_submit_on_primary_buffer_end);
QOV_DECLARE_BOOL(vulkan_dynamic_rendering);

namespace qov::ui::vulkan {
class GuestOutputPictureWriter;
}

namespace qov::graphics::vulkan {

class VulkanCommandProcessor final : public CommandProcessor {
 public:
  VulkanCommandProcessor(GraphicsSystem* graphics_system, system::KernelState* kernel_state);
  ~VulkanCommandProcessor() override;

  // The presenter's RefreshGuestOutput with the front buffer's size and the video mode's display
  // size; a format other than the two logs once and shows nothing. While tracing, the front
  // buffer is recorded as a memory read.
  void IssueSwap(uint32_t frontbuffer_ptr, uint32_t frontbuffer_width,
                 uint32_t frontbuffer_height) override;
  void NotifyTraceMemoryWritten(uint32_t, uint32_t) override {}
  void RestoreEdramSnapshot(const void*) override {}
  // On "GPU Commands": the picture writer on the provider's device when a presenter exists.
  bool SetupContext() override;
  void TeardownContext() override;
  Shader* LoadGuestShader(uint32_t, uint32_t, const uint32_t*, uint32_t) override {
    return nullptr;
  }
  bool IssueDraw(xenos::PrimitiveType, uint32_t, IndexBufferInfo*, bool) override { return true; }
  bool IssueCopy() override { return true; }

 private:
  std::unique_ptr<ui::vulkan::GuestOutputPictureWriter> picture_writer_;
  std::vector<uint32_t> front_buffer_pixels_;
  bool unsupported_format_logged_ = false;
};

}  // namespace qov::graphics::vulkan
