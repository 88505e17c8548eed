/*
 * Forwards the command processor's swap work to one owned SwapResources object: setup creates and
 * initializes it, shutdown destroys it, and the image and refresh calls return false while it does
 * not exist.
 */
#include "graphics/vulkan/vulkan_command_processor.h"

namespace qov::graphics::vulkan {

bool VulkanCommandProcessor::SetupSwapResources() {
  // The ramp hooks mark the processor's markers; the swap reads and moves them.
  swap_resources_ = std::make_unique<SwapResources>(device_, gamma_ramp_table_upload_needed_,
                                                    gamma_ramp_pwl_upload_needed_);
  return swap_resources_->Initialize(
      GetTransientDescriptorSetLayout(TransientDescriptorSetLayout::kStorageBufferPairCompute));
}

void VulkanCommandProcessor::ShutdownSwapResources() {
  // Resetting an empty pointer does nothing, so this may run without a setup before it.
  swap_resources_.reset();
}

bool VulkanCommandProcessor::EnsureSwapFxaaSourceImage(uint32_t width, uint32_t height) {
  return swap_resources_ && swap_resources_->EnsureFxaaSourceImage(*this, width, height);
}

bool VulkanCommandProcessor::RefreshSwapOutput(
    ui::vulkan::VulkanPresenter::VulkanGuestOutputRefreshContext& context,
    const SwapResources::SwapSource& source) {
  return swap_resources_ && swap_resources_->Refresh(*this, context, source);
}

}  // namespace qov::graphics::vulkan
