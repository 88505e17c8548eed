#include "graphics/vulkan/vulkan_command_processor.h"

#include <algorithm>

#include "core/cvar.h"
#include "core/logging.h"
#include "core/rate_census.h"
#include "graphics/graphics_system.h"
#include "graphics/vulkan/front_buffer.h"
#include "system/memory.h"
#include "ui/presenter.h"
#include "ui/vulkan/guest_output_picture_writer.h"
#include "ui/vulkan/vulkan_presenter.h"
#include "ui/vulkan/vulkan_provider.h"

// Registered in this order at static initialisation; all may change while running, and the
// command processor reads them at the points where they take effect (a frame end, a frame start,
// a swap, a primary buffer end, a render-target bind). brenmoor_ui_c0_remap alone is read once.
QOV_DEFINE_STRING(
    debug_periodic_cache_clear, "",
    "Diagnostic: every debug_periodic_cache_clear_frames frames, clear one cache: "
    "texture, descriptors (transient descriptor pools only), render_target, or memory "
    "(shared-memory watches, primitive cache, vertex residency)",
    "GPU/Vulkan");
QOV_CVAR_ALLOWED(debug_periodic_cache_clear, "", "texture", "descriptors", "render_target",
                 "memory");
QOV_DEFINE_STRING(brenmoor_ui_c0_remap, "",
                  "Default-off per-draw UI vertex c0 remap set by BRENMOOR internal resolution "
                  "selection",
                  "GPU/Vulkan");
QOV_DEFINE_INT32(debug_periodic_cache_clear_frames, 30,
                 "Frame period for debug_periodic_cache_clear", "GPU/Vulkan");
QOV_DEFINE_BOOL(vulkan_readback_resolve, false, "Read render-to-texture results on the CPU",
                "GPU/Vulkan");
QOV_DEFINE_BOOL(vulkan_readback_memexport, false,
                "Read data written by memory export in shaders on the CPU", "GPU/Vulkan");
QOV_DEFINE_BOOL(vulkan_async_skip_incomplete_frames, true,
                "When async shader compilation is enabled, skip presenting frames that used "
                "placeholder pipelines to avoid visible flashing",
                "GPU/Vulkan");
QOV_DEFINE_BOOL(vulkan_submit_on_primary_buffer_end, true,
                "Submit command buffer when PM4 primary buffer ends", "GPU/Vulkan");
QOV_DEFINE_BOOL(vulkan_dynamic_rendering, true,
                "Use VK_KHR_dynamic_rendering for Vulkan GPU emulation when supported by the "
                "device (falls back to render passes otherwise)",
                "GPU/Vulkan");

namespace qov::graphics::vulkan {

VulkanCommandProcessor::VulkanCommandProcessor(GraphicsSystem* graphics_system,
                                               system::KernelState* kernel_state)
    : CommandProcessor(graphics_system, kernel_state) {}

VulkanCommandProcessor::~VulkanCommandProcessor() = default;

bool VulkanCommandProcessor::SetupContext() {
  if (!CommandProcessor::SetupContext()) {
    return false;
  }
  auto* provider = static_cast<ui::vulkan::VulkanProvider*>(graphics_system()->provider());
  if (provider != nullptr && graphics_system()->presenter() != nullptr) {
    picture_writer_ = ui::vulkan::GuestOutputPictureWriter::Create(provider->device());
    if (!picture_writer_) {
      QOV_LOG_ERROR(kLogGpu, "The swap's picture writer could not be created; swaps show nothing");
    }
  }
  return true;
}

void VulkanCommandProcessor::TeardownContext() {
  picture_writer_.reset();
  CommandProcessor::TeardownContext();
}

void VulkanCommandProcessor::IssueSwap(uint32_t, uint32_t, uint32_t) {
  ui::Presenter* presenter = graphics_system()->presenter();
  if (presenter == nullptr || membase_ == nullptr) {
    return;
  }
  uint32_t fetch[6];
  for (uint32_t i = 0; i < 6; ++i) {
    fetch[i] = register_file().Get(0x4800 + i);
  }
  FrontBufferLayout layout;
  switch (DecodeFrontBuffer(fetch, &layout)) {
    case FrontBufferStatus::kOk:
      break;
    case FrontBufferStatus::kUnsupportedFormat:
      if (!unsupported_format_logged_) {
        unsupported_format_logged_ = true;
        QOV_LOG_WARN(kLogGpu, "Swap: front buffer format {} is not shown",
                     static_cast<uint32_t>(xenos::TextureFetch{{fetch[0], fetch[1]}}.format()));
      }
      return;
    case FrontBufferStatus::kOutsideMemory:
      QOV_LOG_ERROR(kLogGpu,
                    "Swap: front buffer at 0x{:08X} ({}x{}) runs past the end of physical memory",
                    layout.physical_address, layout.width, layout.height);
      return;
  }
  trace_writer().WriteMemoryRead(layout.physical_address, layout.extent);
  if (!ReadFrontBuffer(layout, std::span<const uint8_t>(membase_, 0x20000000),
                       front_buffer_pixels_)) {
    QOV_LOG_ERROR(kLogGpu, "Swap: front buffer at 0x{:08X} could not be read",
                  layout.physical_address);
    return;
  }

  uint32_t screen_width, screen_height;
  GraphicsSystem::QueryDisplaySize(&screen_width, &screen_height);
  screen_width = std::max<uint32_t>(screen_width, 1);
  screen_height = std::max<uint32_t>(screen_height, 1);
  const bool eight_bit = layout.format == xenos::TextureFormat::k_8_8_8_8;
  const bool refreshed = presenter->RefreshGuestOutput(
      layout.width, layout.height, screen_width, screen_height,
      [&](ui::Presenter::GuestOutputRefreshContext& context) {
        if (!picture_writer_) {
          return false;
        }
        auto& vulkan_context =
            static_cast<ui::vulkan::VulkanPresenter::VulkanGuestOutputRefreshContext&>(context);
        if (!picture_writer_->Write(vulkan_context, layout.width, layout.height,
                                    front_buffer_pixels_.data())) {
          return false;
        }
        context.SetEightBitChannels(eight_bit);
        return true;
      });
  if (refreshed) {
    diagnostics::rate_census::CountPresent();
  }
}

}  // namespace qov::graphics::vulkan
