/*
 * Brings up Vulkan for the UI: creates an instance, lists the physical devices, picks one, builds
 * a logical device on it and, when presentation is wanted, the samplers used for drawing. Create
 * tries a device named by the user first and then falls back to a ranked pass over the whole list;
 * the first device that initializes wins. The helpers above it parse the user's ID and compute the
 * ranking. The presenter and immediate drawer factories work afterwards from the device and
 * samplers that Create stored, and return null if the samplers were not requested.
 */
#include "ui/vulkan/vulkan_provider.h"

#include <algorithm>
#include <string>

#include "core/cvar.h"
#include "core/logging.h"
#include "ui/vulkan/vulkan_immediate_drawer.h"
#include "ui/vulkan/vulkan_presenter.h"

QOV_DEFINE_BOOL(vulkan_validation_enabled, false, "Enable Vulkan validation layers", "UI/Vulkan");
QOV_CVAR_LIFECYCLE(vulkan_validation_enabled, qov::cvar::FlagLifecycle::kInitOnly);
// The index is a position in the enumeration order, as printed by Create. It is consulted only
// while vulkan_device_id is empty; a negative or too large value leads to automatic selection.
QOV_DEFINE_INT32(vulkan_device, -1, "Vulkan device index (-1 for auto selection)", "UI/Vulkan");
QOV_CVAR_LIFECYCLE(vulkan_device, qov::cvar::FlagLifecycle::kInitOnly);
QOV_DEFINE_STRING(vulkan_device_id, "",
                  "Vulkan physical device vendor:device ID (for example 10DE:2783)", "UI/Vulkan");
QOV_CVAR_LIFECYCLE(vulkan_device_id, qov::cvar::FlagLifecycle::kInitOnly);
// This and the three preferences below only affect ranking. Each adds at most one point to a
// device's score, so a device lacking the feature is tried later rather than excluded.
QOV_DEFINE_BOOL(vulkan_prefer_geometry_shader, true,
                "Prefer physical devices supporting geometryShader when auto-selecting",
                "UI/Vulkan");
QOV_CVAR_LIFECYCLE(vulkan_prefer_geometry_shader, qov::cvar::FlagLifecycle::kInitOnly);
QOV_DEFINE_BOOL(vulkan_prefer_fragment_stores_and_atomics, true,
                "Prefer physical devices supporting fragmentStoresAndAtomics when auto-selecting",
                "UI/Vulkan");
QOV_CVAR_LIFECYCLE(vulkan_prefer_fragment_stores_and_atomics, qov::cvar::FlagLifecycle::kInitOnly);
QOV_DEFINE_BOOL(
    vulkan_prefer_vertex_pipeline_stores_and_atomics, true,
    "Prefer physical devices supporting vertexPipelineStoresAndAtomics when auto-selecting",
    "UI/Vulkan");
QOV_CVAR_LIFECYCLE(vulkan_prefer_vertex_pipeline_stores_and_atomics,
                   qov::cvar::FlagLifecycle::kInitOnly);
QOV_DEFINE_BOOL(vulkan_prefer_fill_mode_non_solid, true,
                "Prefer physical devices supporting fillModeNonSolid when auto-selecting",
                "UI/Vulkan");
QOV_CVAR_LIFECYCLE(vulkan_prefer_fill_mode_non_solid, qov::cvar::FlagLifecycle::kInitOnly);

namespace qov::ui::vulkan {

namespace {

// Accepts 4 to 8 hex digits in either case, with no prefix, sign or spaces. Eight digits fill
// exactly 32 bits, so the shift below cannot lose any. On failure value_out is left untouched.
bool ParseHexRun(std::string_view text, uint32_t& value_out) {
  if (text.size() < 4 || text.size() > 8) {
    return false;
  }
  uint32_t value = 0;
  for (char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = uint32_t(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = uint32_t(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = uint32_t(c - 'A' + 10);
    } else {
      return false;
    }
    // Each digit pushes the earlier ones up four bits: "10DE" goes 0x1, 0x10, 0x10D, 0x10DE.
    value = (value << 4) | digit;
  }
  value_out = value;
  return true;
}

}  // namespace

// Splits the text at its colon and writes the outputs only once both halves have parsed, so a
// caller never sees half an ID.
bool VulkanProvider::ParseDeviceId(std::string_view text, uint32_t& vendor_id_out,
                                   uint32_t& device_id_out) {
  size_t colon = text.find(':');
  // Exactly one colon is required. "10DE:" passes this test but fails below, because its empty
  // right half is shorter than four digits.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  uint32_t vendor_id;
  uint32_t device_id;
  if (!ParseHexRun(text.substr(0, colon), vendor_id) ||
      !ParseHexRun(text.substr(colon + 1), device_id)) {
    return false;
  }
  vendor_id_out = vendor_id;
  device_id_out = device_id;
  return true;
}

// Returns 0 to 4, one point for each feature that is both supported and preferred. For example, a
// device with geometryShader and fillModeNonSolid scores 2 with all preferences on, and 1 if the
// geometry preference is turned off.
uint32_t VulkanProvider::ScoreFeatures(const VkPhysicalDeviceFeatures& features,
                                       bool with_gpu_emulation,
                                       const FeaturePreferences& preferences) {
  if (!with_gpu_emulation) {
    return 0;
  }
  return uint32_t(features.geometryShader && preferences.geometry_shader) +
         uint32_t(features.fragmentStoresAndAtomics && preferences.fragment_stores_and_atomics) +
         uint32_t(features.vertexPipelineStoresAndAtomics &&
                  preferences.vertex_pipeline_stores_and_atomics) +
         uint32_t(features.fillModeNonSolid && preferences.fill_mode_non_solid);
}

void VulkanProvider::RankCandidates(std::vector<DeviceCandidate>& candidates) {
  // Being discrete outweighs the score: a discrete GPU with score 1 sorts ahead of an integrated
  // one with score 4. The sort is stable, so full ties stay in enumeration order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const DeviceCandidate& a, const DeviceCandidate& b) {
                     if (a.discrete != b.discrete) {
                       return a.discrete;
                     }
                     return a.score > b.score;
                   });
}

const char* VulkanProvider::DeviceTypeText(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return "integrated GPU";
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return "discrete GPU";
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return "virtual GPU";
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return "CPU";
    default:
      return "other";
  }
}

std::unique_ptr<VulkanProvider> VulkanProvider::Create(bool with_gpu_emulation,
                                                       bool with_presentation) {
  // The provider is filled in step by step. An early return destroys it, and the destructor
  // releases whatever was created up to that point.
  std::unique_ptr<VulkanProvider> provider(new VulkanProvider());
  provider->instance_ = VulkanInstance::Create(with_presentation, cvars::vulkan_validation_enabled);
  if (!provider->instance_) {
    return nullptr;
  }
  const VulkanInstance& instance = *provider->instance_;
  const VulkanInstance::Functions& ifn = instance.functions();

  std::vector<VkPhysicalDevice> physical_devices;
  instance.EnumeratePhysicalDevices(physical_devices);
  if (physical_devices.empty()) {
    QOV_LOG_WARN(kLogCore, "No Vulkan physical devices available");
    return nullptr;
  }
  std::vector<VkPhysicalDeviceProperties> properties(physical_devices.size());
  QOV_LOG_WARN(kLogCore,
               "Available Vulkan physical devices (use 'vulkan_device' for an index or "
               "'vulkan_device_id' for vendor:device identity):");
  for (size_t i = 0; i < physical_devices.size(); ++i) {
    ifn.vkGetPhysicalDeviceProperties(physical_devices[i], &properties[i]);
    // IDs are printed as at least four hex digits, which is the form ParseDeviceId accepts, so
    // they can be copied into vulkan_device_id.
    QOV_LOG_WARN(kLogCore, "* {}: {} (type: {}, id: {:04X}:{:04X})", i, properties[i].deviceName,
                 DeviceTypeText(properties[i].deviceType), properties[i].vendorID,
                 properties[i].deviceID);
  }

  // One past the end means nothing is chosen yet. It becomes a valid index only when try_device
  // succeeds, in the same step that leaves device_ non-null.
  size_t chosen = physical_devices.size();
  auto try_device = [&](size_t index) {
    provider->device_ = VulkanDevice::CreateIfSupported(&instance, physical_devices[index],
                                                        with_gpu_emulation, with_presentation);
    if (provider->device_) {
      chosen = index;
      return true;
    }
    return false;
  };

  const std::string device_id_text = cvars::vulkan_device_id.get();
  // A non-empty ID takes over from vulkan_device even when it is malformed or matches nothing; the
  // index is then not consulted.
  if (!device_id_text.empty()) {
    uint32_t vendor_id;
    uint32_t device_id;
    if (!ParseDeviceId(device_id_text, vendor_id, device_id)) {
      QOV_LOG_WARN(kLogCore,
                   "Ignoring malformed vulkan_device_id '{}'; falling back to automatic selection",
                   device_id_text);
    } else {
      bool matched = false;
      for (size_t i = 0; i < physical_devices.size(); ++i) {
        if (properties[i].vendorID == vendor_id && properties[i].deviceID == device_id) {
          matched = true;
          // Identical cards share the same ID, so a match that fails to initialize does not end
          // the search; the next match is tried.
          if (try_device(i)) {
            break;
          }
        }
      }
      if (!matched) {
        QOV_LOG_WARN(kLogCore,
                     "No Vulkan physical device matches vulkan_device_id '{}'; falling back to "
                     "automatic selection",
                     device_id_text);
      } else if (!provider->device_) {
        QOV_LOG_WARN(kLogCore,
                     "Vulkan physical device ID '{}' could not be initialized; falling back to "
                     "automatic selection",
                     device_id_text);
      }
    }
  } else if (cvars::vulkan_device >= 0 && size_t(cvars::vulkan_device) < physical_devices.size()) {
    // The sign is tested before the cast because -1 would turn into a huge size_t. If this attempt
    // fails, device_ stays null and the automatic pass below runs.
    try_device(size_t(cvars::vulkan_device));
  }

  if (!provider->device_) {
    std::vector<DeviceCandidate> candidates(physical_devices.size());
    for (size_t i = 0; i < physical_devices.size(); ++i) {
      candidates[i].physical_device = physical_devices[i];
    }
    // With a single device there is nothing to rank, so the feature queries and the sort are
    // skipped.
    if (candidates.size() >= 2) {
      // The values are positional, so their order must follow the field order of
      // FeaturePreferences.
      const FeaturePreferences preferences = {
          cvars::vulkan_prefer_geometry_shader, cvars::vulkan_prefer_fragment_stores_and_atomics,
          cvars::vulkan_prefer_vertex_pipeline_stores_and_atomics,
          cvars::vulkan_prefer_fill_mode_non_solid};
      const bool any_preference =
          preferences.geometry_shader || preferences.fragment_stores_and_atomics ||
          preferences.vertex_pipeline_stores_and_atomics || preferences.fill_mode_non_solid;
      for (size_t i = 0; i < candidates.size(); ++i) {
        candidates[i].discrete = properties[i].deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
        // Without GPU emulation or with no preferences set, the scores could not differ, so the
        // query is skipped and ranking rests on the discrete flag alone.
        if (with_gpu_emulation && any_preference) {
          VkPhysicalDeviceFeatures features;
          ifn.vkGetPhysicalDeviceFeatures(physical_devices[i], &features);
          candidates[i].score = ScoreFeatures(features, with_gpu_emulation, preferences);
        }
      }
      RankCandidates(candidates);
    }
    for (const DeviceCandidate& candidate : candidates) {
      // Sorting reordered the candidates but not physical_devices or properties, so the handle is
      // looked up to recover the index those two arrays share.
      size_t index = size_t(
          std::find(physical_devices.begin(), physical_devices.end(), candidate.physical_device) -
          physical_devices.begin());
      if (try_device(index)) {
        break;
      }
    }
    if (!provider->device_) {
      QOV_LOG_WARN(kLogCore,
                   "Couldn't choose a compatible Vulkan physical device or initialize a Vulkan "
                   "logical device");
      return nullptr;
    }
  }

  // Reaching this point means device_ is set, hence chosen is within range.
  const VkPhysicalDeviceProperties& chosen_properties = properties[chosen];
  QOV_LOG_INFO(kLogCore,
               "[brenmoor-profile:gpu] Selected Vulkan physical device: {} (type: {}, id: "
               "{:04X}:{:04X}, driver version: 0x{:X})",
               chosen_properties.deviceName, DeviceTypeText(chosen_properties.deviceType),
               chosen_properties.vendorID, chosen_properties.deviceID,
               chosen_properties.driverVersion);

  // Failing to create the samplers fails the whole provider, so one created with presentation has
  // them.
  if (with_presentation) {
    provider->ui_samplers_ = UISamplers::Create(*provider->device_);
    if (!provider->ui_samplers_) {
      return nullptr;
    }
  }
  return provider;
}

VulkanProvider::~VulkanProvider() {
  // Dependents go first: the samplers were created from the device, and the device from the
  // instance. The explicit resets keep this order whatever the member declaration order is.
  ui_samplers_.reset();
  device_.reset();
  instance_.reset();
}

std::unique_ptr<Presenter> VulkanProvider::CreatePresenter(
    Presenter::HostGpuLossCallback host_gpu_loss_callback) {
  // Null samplers mark a provider created without presentation.
  if (!ui_samplers_) {
    return nullptr;
  }
  auto presenter =
      std::make_unique<VulkanPresenter>(std::move(host_gpu_loss_callback), *device_, *ui_samplers_);
  // A presenter whose initialization fails is destroyed here, so the caller receives either an
  // initialized one or null.
  if (!presenter->InitializeSurfaceIndependent()) {
    return nullptr;
  }
  return presenter;
}

std::unique_ptr<ImmediateDrawer> VulkanProvider::CreateImmediateDrawer() {
  if (!ui_samplers_) {
    return nullptr;
  }
  return VulkanImmediateDrawer::Create(*device_, *ui_samplers_);
}

}  // namespace qov::ui::vulkan
