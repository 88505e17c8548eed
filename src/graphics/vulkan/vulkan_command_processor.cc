#include "graphics/vulkan/vulkan_command_processor.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/cvar.h"
#include "core/logging.h"
#include "core/rate_census.h"
#include "graphics/graphics_system.h"
#include "graphics/vulkan/command_processor_switches.h"
#include "graphics/vulkan/front_buffer.h"
#include "graphics/vulkan/vulkan_primitive_processor.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "graphics/vulkan/vulkan_texture_cache.h"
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

namespace {

// Each allocator's pages hold 32768 sets.
constexpr uint32_t kDescriptorSetsPerPage = 0x8000;
constexpr VkDescriptorPoolSize kUniformBufferPageSizes[] = {
    {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 0x28000}};
constexpr VkDescriptorPoolSize kStorageBufferPageSizes[] = {
    {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 0x10000}};
constexpr VkDescriptorPoolSize kTexturePageSizes[] = {
    {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 0x10000},
    {VK_DESCRIPTOR_TYPE_SAMPLER, 0x8000},
};

}  // namespace

VulkanCommandProcessor::VulkanCommandProcessor(GraphicsSystem* graphics_system,
                                               system::KernelState* kernel_state)
    : VulkanCommandProcessor(graphics_system, kernel_state, ProviderDevice(graphics_system)) {}

VulkanCommandProcessor::VulkanCommandProcessor(GraphicsSystem* graphics_system,
                                               system::KernelState* kernel_state,
                                               const ui::vulkan::VulkanDevice& device)
    : CommandProcessor(graphics_system, kernel_state),
      device_(device),
      async_submit_enabled_(IsAsyncSubmitEnabled()),
      recorded_command_buffer_(*this),
      gpu_timing_(std::make_unique<GpuTiming>()),
      uniform_buffer_descriptor_allocator_(device, kUniformBufferPageSizes,
                                           uint32_t(std::size(kUniformBufferPageSizes)),
                                           kDescriptorSetsPerPage),
      storage_buffer_descriptor_allocator_(device, kStorageBufferPageSizes,
                                           uint32_t(std::size(kStorageBufferPageSizes)),
                                           kDescriptorSetsPerPage),
      texture_descriptor_allocator_(device, kTexturePageSizes,
                                    uint32_t(std::size(kTexturePageSizes)),
                                    kDescriptorSetsPerPage) {
  backend_memexport_setting_ = "vulkan_readback_memexport";
  std::memset(vertex_fetch_residency_.data(), 0xFF,
              vertex_fetch_residency_.size() * sizeof(VertexFetchResidency));
}

VulkanCommandProcessor::~VulkanCommandProcessor() {
  StopSubmissionWorker();
}

const ui::vulkan::VulkanDevice& VulkanCommandProcessor::ProviderDevice(
    GraphicsSystem* graphics_system) {
  return static_cast<ui::vulkan::VulkanProvider*>(graphics_system->provider())->device();
}

void VulkanCommandProcessor::ReportHostGpuLoss() {
  if (host_gpu_loss_reporter_) {
    host_gpu_loss_reporter_();
    return;
  }
  graphics_system()->OnHostGpuLossFromAnyThread(true);
}

std::unique_ptr<VulkanSharedMemory> VulkanCommandProcessor::CreateSharedMemory() {
  return std::make_unique<VulkanSharedMemory>(*this, *memory(), trace_writer(),
                                              guest_shader_pipeline_stages_);
}

std::unique_ptr<VulkanPrimitiveProcessor> VulkanCommandProcessor::CreatePrimitiveProcessor() {
  return std::make_unique<VulkanPrimitiveProcessor>(register_file(), *memory(), trace_writer(),
                                                    *shared_memory_, *this);
}

std::unique_ptr<VulkanRenderTargetCache> VulkanCommandProcessor::CreateRenderTargetCache() {
  return std::make_unique<VulkanRenderTargetCache>(register_file(), *memory(), trace_writer(),
                                                   draw_resolution_scale_x_,
                                                   draw_resolution_scale_y_, *this);
}

std::unique_ptr<VulkanPipelineCache> VulkanCommandProcessor::CreatePipelineCache() {
  return std::make_unique<VulkanPipelineCache>(*this, register_file(), *render_target_cache_,
                                               guest_shader_vertex_stages_);
}

std::unique_ptr<VulkanTextureCache> VulkanCommandProcessor::CreateTextureCache() {
  auto texture_cache = std::make_unique<VulkanTextureCache>(
      register_file(), *shared_memory_, draw_resolution_scale_x_, draw_resolution_scale_y_, *this,
      guest_shader_pipeline_stages_);
  if (!texture_cache->Initialize()) {
    return nullptr;
  }
  return texture_cache;
}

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
