#pragma once

// The graphics system on Vulkan: makes the Vulkan provider (a device able to run GPU emulation,
// with presentation when the window is painted) and the Vulkan command processor.

#include <memory>
#include <string>

#include "graphics/graphics_system.h"

namespace qov::graphics::vulkan {

class VulkanGraphicsSystem final : public GraphicsSystem {
 public:
  VulkanGraphicsSystem();
  ~VulkanGraphicsSystem() override;

  // 0xC0000001 with "Failed to initialize Vulkan: ..." when no usable device exists; otherwise
  // the base set-up.
  X_STATUS Setup(runtime::FunctionDispatcher* function_dispatcher,
                 system::KernelState* kernel_state, ui::WindowedAppContext* app_context,
                 bool with_presentation) override;
  std::string name() const override { return "Vulkan"; }

 protected:
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override;
};

}  // namespace qov::graphics::vulkan
