#include "graphics/vulkan/vulkan_graphics_system.h"

#include "core/logging.h"
#include "graphics/pipeline/texture/cache.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "ui/vulkan/vulkan_provider.h"

namespace qov::graphics::vulkan {

VulkanGraphicsSystem::VulkanGraphicsSystem() = default;

VulkanGraphicsSystem::~VulkanGraphicsSystem() = default;

X_STATUS VulkanGraphicsSystem::Setup(runtime::FunctionDispatcher* function_dispatcher,
                                     system::KernelState* kernel_state,
                                     ui::WindowedAppContext* app_context, bool with_presentation) {
  std::unique_ptr<ui::vulkan::VulkanProvider> provider =
      ui::vulkan::VulkanProvider::Create(true, with_presentation);
  if (!provider) {
    QOV_LOG_ERROR(kLogCore,
                  "Failed to initialize Vulkan: no usable graphics device was found. The game "
                  "cannot continue without a graphics card.");
    return 0xC0000001;
  }
  // A scale beyond what the texture cache supports is clamped here and reported by the command
  // processor's set-up; one the device cannot hold is lowered here, before any cache exists.
  DrawResolutionScale asked;
  TextureCache::GetDrawResolutionScaleSetting(&asked.x, &asked.y);
  draw_resolution_scale_ = FitDrawResolutionScaleToDevice(asked, provider->device());
  set_provider(std::move(provider));
  return GraphicsSystem::Setup(function_dispatcher, kernel_state, app_context, with_presentation);
}

std::unique_ptr<CommandProcessor> VulkanGraphicsSystem::CreateCommandProcessor() {
  return std::make_unique<VulkanCommandProcessor>(this, kernel_state());
}

}  // namespace qov::graphics::vulkan
