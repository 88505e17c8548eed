#pragma once

// The Vulkan graphics back end: the instance, the one logical device on the physical device the
// settings choose (an index, a vendor:device identity, or automatically: discrete devices first,
// then by the GPU emulation features the preference settings ask for), and the UI samplers when
// the window is to be painted. It owns the three for the rest of the run and is immutable after
// creation: every Vulkan user reaches the device through it, from any thread, without a lock.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "ui/graphics_provider.h"
#include "ui/vulkan/ui_samplers.h"
#include "ui/vulkan/vulkan_device.h"
#include "ui/vulkan/vulkan_instance.h"

namespace qov::ui::vulkan {

class VulkanProvider final : public GraphicsProvider {
 public:
  // One physical device in the automatic choice.
  struct DeviceCandidate {
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    uint32_t score = 0;  // preferred features the device has (0 to 4)
    bool discrete = false;
  };
  // The automatic choice's preference settings.
  struct FeaturePreferences {
    bool geometry_shader = true;
    bool fragment_stores_and_atomics = true;
    bool vertex_pipeline_stores_and_atomics = true;
    bool fill_mode_non_solid = true;
  };

  // Creates the instance (with the surface extensions and a swap-chain-capable device when
  // `with_presentation`), chooses and creates the device (one that can run GPU emulation when
  // `with_gpu_emulation`) and, with presentation, the UI samplers. Logs the device list at
  // warning level and the chosen device at info level on the core logger. Null when no device
  // could be created (logged).
  static std::unique_ptr<VulkanProvider> Create(bool with_gpu_emulation, bool with_presentation);

  // Releases the UI samplers, the device and the instance in this order. The presenters and
  // immediate drawers made by the provider must be gone.
  ~VulkanProvider() override;

  // A VulkanPresenter, initialised; null when its initialisation failed. Only on a provider
  // made with presentation.
  std::unique_ptr<Presenter> CreatePresenter(
      Presenter::HostGpuLossCallback host_gpu_loss_callback = {}) override;
  // A VulkanImmediateDrawer; null when its initialisation failed.
  std::unique_ptr<ImmediateDrawer> CreateImmediateDrawer() override;

  const VulkanInstance& instance() const { return *instance_; }
  const VulkanDevice& device() const { return *device_; }
  // Null on a provider made without presentation.
  const UISamplers* ui_samplers() const { return ui_samplers_.get(); }

  // The text of vulkan_device_id: exactly one ':' between two runs of 4 to 8 hexadecimal digits
  // (any case, no prefix or spaces). False for anything else.
  static bool ParseDeviceId(std::string_view text, uint32_t& vendor_id_out,
                            uint32_t& device_id_out);
  // The feature score of the automatic choice: one for each preferred feature the device
  // supports; 0 without GPU emulation.
  static uint32_t ScoreFeatures(const VkPhysicalDeviceFeatures& features, bool with_gpu_emulation,
                                const FeaturePreferences& preferences);
  // Sorts the candidates stably: discrete before the rest, then higher scores first.
  static void RankCandidates(std::vector<DeviceCandidate>& candidates);
  // "integrated GPU", "discrete GPU", "virtual GPU", "CPU" or "other".
  static const char* DeviceTypeText(VkPhysicalDeviceType type);

 private:
  VulkanProvider() = default;

  std::unique_ptr<VulkanInstance> instance_;
  std::unique_ptr<VulkanDevice> device_;
  std::unique_ptr<UISamplers> ui_samplers_;
};

}  // namespace qov::ui::vulkan
