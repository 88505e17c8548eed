#pragma once

// The graphics system on Vulkan: makes the Vulkan provider (a device able to run GPU emulation,
// with presentation when the window is painted) and the Vulkan command processor.

#include <memory>
#include <string>

#include "graphics/graphics_system.h"
#include "graphics/vulkan/draw_resolution_scale_fit.h"

namespace qov::graphics::vulkan {

class VulkanGraphicsSystem final : public GraphicsSystem {
 public:
  VulkanGraphicsSystem();
  ~VulkanGraphicsSystem() override;

  // 0xC0000001 with "Failed to initialize Vulkan: ..." when no usable device exists; otherwise
  // settles the draw resolution scale and runs the base set-up.
  X_STATUS Setup(runtime::FunctionDispatcher* function_dispatcher,
                 system::KernelState* kernel_state, ui::WindowedAppContext* app_context,
                 bool with_presentation) override;
  std::string name() const override { return "Vulkan"; }

  // The draw resolution scale the caches are made with: the settings' scale
  // (TextureCache::GetDrawResolutionScaleSetting), lowered at Setup to one whose scaled resolve
  // buffer the device can hold (FitDrawResolutionScaleToDevice). 1 x 1 before Setup.
  DrawResolutionScale draw_resolution_scale() const { return draw_resolution_scale_; }

 protected:
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override;

 private:
  DrawResolutionScale draw_resolution_scale_;
};

}  // namespace qov::graphics::vulkan
