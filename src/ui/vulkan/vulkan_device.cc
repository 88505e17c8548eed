// The portability-subset structures are provisional: declared only on request.
#define VK_ENABLE_BETA_EXTENSIONS
#include <vulkan/vulkan_core.h>
// After the core header, which it builds on.
#include <vulkan/vulkan_beta.h>

#include "ui/vulkan/vulkan_device.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "core/cvar.h"
#include "core/logging.h"
#include "ui/vulkan/vulkan_device_report.h"
#include "ui/vulkan/vulkan_names.h"
#include "ui/vulkan/vulkan_util.h"

// Read in Build while the extensions are gathered. When false the extension is not asked for at
// all, even on a device that has it; a later change does not affect a device already made.
QOV_DEFINE_BOOL(vulkan_stencil_export, true,
                "Use VK_EXT_shader_stencil_export when available (false = per-bit stencil "
                "fallback, as on NVIDIA; BRENMOOR BUG-7 A/B for the Radeon 780M)",
                "UI/Vulkan");
// CheckEmulationFeatures tests the feature without reading this value, so false does not relax the
// check.
QOV_DEFINE_BOOL(vulkan_require_fragment_stores_and_atomics, true,
                "Deprecated and ignored for parity; fragmentStoresAndAtomics is always required "
                "for Vulkan GPU emulation",
                "UI/Vulkan");
// As with the setting above, the check for this feature does not read the value.
QOV_DEFINE_BOOL(vulkan_require_vertex_pipeline_stores_and_atomics, true,
                "Deprecated and ignored for parity; vertexPipelineStoresAndAtomics is always "
                "required for Vulkan GPU emulation",
                "UI/Vulkan");
// Makes a difference only on a device without geometryShader: true refuses it for emulation, false
// accepts it with the feature recorded as absent. Where the feature exists, emulation enables it
// whatever the value.
QOV_DEFINE_BOOL(vulkan_require_geometry_shader, true,
                "Require geometryShader support for Vulkan GPU emulation (disable to allow "
                "fallback primitive emulation paths)",
                "UI/Vulkan");
// Works like the geometry shader setting: it decides whether a device without the feature is
// refused, not whether a supported feature is enabled.
QOV_DEFINE_BOOL(vulkan_require_fill_mode_non_solid, true,
                "Require fillModeNonSolid support for Vulkan GPU emulation (disable to allow "
                "fallback to solid fill for line/point polygon modes)",
                "UI/Vulkan");

namespace qov::ui::vulkan {

// Stops the build when the table gains or loses an entry without this count being updated.
static_assert(sizeof(VulkanDevice::Functions) == 97 * sizeof(void*),
              "the device function table has 97 entries");

VulkanDevice::~VulkanDevice() {
  // Null when Build gave up before vkCreateDevice or when that call failed.
  if (device_) {
    // Taken from the instance's table and not from the device's own, so a device whose
    // LoadFunctions failed can still be destroyed.
    vulkan_instance_->functions().vkDestroyDevice(device_, nullptr);
  }
}

// Fills the device function table; needs the created device, the recorded API version and the
// final extension flags. False means that a function the device should have was not found.
// Optional functions the device does not offer are left alone and do not count as missing.
bool VulkanDevice::LoadFunctions() {
  PFN_vkGetDeviceProcAddr get = vulkan_instance_->functions().vkGetDeviceProcAddr;
  bool all_found = true;
  auto load = [&](auto& entry, const char* name) {
    // `entry` is deduced as a reference, so the reference is stripped to get the function pointer
    // type for the cast.
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(get(device_, name));
    // Accumulates instead of returning, so one missing function does not stop the rest from being
    // loaded.
    all_found &= entry != nullptr;
  };
  // The optional groups under their core names from the version that made them core, else under
  // their extension's "KHR" names, else not at all.
  auto load_group = [&](auto& entry, const char* core_name, const char* khr_name,
                        uint32_t core_version, bool extension_enabled) {
    // The version test comes first because a device can offer the function as core without the
    // extension being enabled, and the "KHR" name is only promised with the extension.
    if (properties_.api_version >= core_version) {
      load(entry, core_name);
    } else if (extension_enabled) {
      load(entry, khr_name);
    }
  };
#define QOV_LOAD(name) load(functions_.name, #name);
  QOV_VULKAN_DEVICE_FUNCTIONS_1_0(QOV_LOAD)
  if (extensions_.khr_swapchain) {
    // Looked up only with the extension enabled: without it the lookups may give null, which would
    // fail a device that was never meant to present.
    QOV_VULKAN_DEVICE_FUNCTIONS_SWAPCHAIN(QOV_LOAD)
  }
#undef QOV_LOAD
// The string literals join, so vkBindBufferMemory2 is looked up as "vkBindBufferMemory2" or as
// "vkBindBufferMemory2KHR". The third argument names a member of the extension flags.
#define QOV_LOAD_GROUP(name, version, extension) \
  load_group(functions_.name, #name, #name "KHR", version, extensions_.extension)
  QOV_LOAD_GROUP(vkGetBufferMemoryRequirements2, VK_API_VERSION_1_1, khr_get_memory_requirements2);
  QOV_LOAD_GROUP(vkGetImageMemoryRequirements2, VK_API_VERSION_1_1, khr_get_memory_requirements2);
  QOV_LOAD_GROUP(vkBindBufferMemory2, VK_API_VERSION_1_1, khr_bind_memory2);
  QOV_LOAD_GROUP(vkBindImageMemory2, VK_API_VERSION_1_1, khr_bind_memory2);
  // A 1.2 device with VK_KHR_maintenance4 gets the "KHR" function here, a 1.3 device the core one,
  // and a 1.2 device without the extension neither, which is not an error.
  QOV_LOAD_GROUP(vkGetDeviceBufferMemoryRequirements, VK_API_VERSION_1_3, khr_maintenance4);
  QOV_LOAD_GROUP(vkGetDeviceImageMemoryRequirements, VK_API_VERSION_1_3, khr_maintenance4);
  QOV_LOAD_GROUP(vkCmdBeginRendering, VK_API_VERSION_1_3, khr_dynamic_rendering);
  QOV_LOAD_GROUP(vkCmdEndRendering, VK_API_VERSION_1_3, khr_dynamic_rendering);
#undef QOV_LOAD_GROUP
  return all_found;
}

// Fills the slots whose number ChooseQueueFamilies decided. The same sizes went into the queue
// create infos, so each family and index pair asked for here exists on the device. Needs
// LoadFunctions to have run.
void VulkanDevice::FetchQueues() {
  for (uint32_t family = 0; family < queue_families_.size(); ++family) {
    std::vector<std::unique_ptr<QueueSlot>>& queues = queue_families_[family].queues;
    for (uint32_t index = 0; index < queues.size(); ++index) {
      // Each slot is a heap object because it holds a mutex, which cannot be moved, while the
      // vector stores only the pointer.
      auto slot = std::make_unique<QueueSlot>();
      functions_.vkGetDeviceQueue(device_, family, index, &slot->queue);
      queues[index] = std::move(slot);
    }
  }
}

// Builds one mask per memory property, with bit i standing for memory type i. This is the
// numbering of memoryTypeBits in Vulkan's memory requirements, so the masks can be combined with
// it by a bitwise and.
void VulkanDevice::ComputeMemoryTypeMasks() {
  VkPhysicalDeviceMemoryProperties memory_properties = {};
  vulkan_instance_->functions().vkGetPhysicalDeviceMemoryProperties(physical_device_,
                                                                    &memory_properties);
  for (uint32_t i = 0; i < memory_properties.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
    VkMemoryPropertyFlags flags = memory_properties.memoryTypes[i].propertyFlags;
    // A type 2 that is both device-local and host-visible sets bit 0x4 in both masks. The loop
    // bound keeps i below 32, so the shift stays within the 32-bit mask.
    uint32_t bit = uint32_t(1) << i;
    if (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
      memory_types_device_local_ |= bit;
    }
    if (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
      memory_types_host_visible_ |= bit;
    }
    if (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) {
      memory_types_host_coherent_ |= bit;
    }
    if (flags & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) {
      memory_types_host_cached_ |= bit;
    }
  }
}

// Locks one queue and returns it with its lock, which blocks while another thread holds the same
// queue. The indices are not checked: the family must be one that was given a queue, and as a
// family gets at most one, the queue index must be 0.
VulkanDevice::LockedQueue VulkanDevice::AcquireQueue(uint32_t family_index,
                                                     uint32_t queue_index) const {
  QueueSlot& slot = *queue_families_[family_index].queues[queue_index];
  // The mutex is recursive, so a thread that already holds this queue can acquire it again without
  // deadlock.
  return LockedQueue(std::unique_lock<std::recursive_mutex>(slot.mutex), slot.queue);
}

// Takes no lock itself. Vulkan requires access to a queue to be externally synchronised, so the
// caller must hold the queue through AcquireQueue during the call.
VkResult VulkanDevice::QueueSubmit(VkQueue queue, uint32_t submit_count,
                                   const VkSubmitInfo* submits, VkFence fence) const {
  return functions_.vkQueueSubmit(queue, submit_count, submits, fence);
}

// ---------------------------------------------------------------------------------------------
// Creation

class VulkanDeviceBuilder {
 public:
  // Collects everything that vkCreateDevice needs. The builder owns the enabled feature structures
  // and the list of extension names that the create call points to, so it must live until Build
  // returns. Build hands the device away and is meant to run once per builder.
  VulkanDeviceBuilder(const VulkanInstance* instance, VkPhysicalDevice physical_device,
                      bool with_gpu_emulation, bool with_swapchain)
      : instance_(instance),
        physical_device_(physical_device),
        with_gpu_emulation_(with_gpu_emulation),
        with_swapchain_(with_swapchain) {}

  std::unique_ptr<VulkanDevice> Build();

 private:
  // One extension that the device is asked for: the flags it sets when the device reports it.
  // Two rows that name one extension share an entry.
  struct WantedExtension {
    // Kept as a bare pointer and later passed on to vkCreateDevice; the names given in Build are
    // string literals, which outlive both.
    const char* name;
    // These point into the builder or into the extension flags of the device being built, so
    // neither object may move while entries exist.
    std::vector<bool*> flags;
    bool enabled = false;
  };

  bool CheckEmulationFeatures() const;
  // Asks for an extension unless `requested` is false. A `core_version` of 0 means that no API
  // version replaces the extension; otherwise a device at that version gets `flag` set at once.
  void AddWantedExtension(const char* name, bool requested, uint32_t core_version, bool* flag);
  bool EnableExtensions();
  void QueryFeatureAndPropertyChains();
  // Also clears the sparse features in the supported copy when no queue family can serve them, so
  // it must run before the features are recorded.
  bool ChooseQueueFamilies();
  // Whether a queue family may present to a window surface. There is no window when the device
  // is made, so every graphics family of an instance with Xlib surfaces counts; the presenter
  // asks vkGetPhysicalDeviceSurfaceSupportKHR per surface later. A real per-family Xlib query
  // (vkGetPhysicalDeviceXlibPresentationSupportKHR, which needs a display and visual) can
  // replace this.
  bool FamilyMayPresent(uint32_t family_index, const VkQueueFamilyProperties& family) const;
  // The start-up report, in the same pass as the copying of limits and features into the
  // device's properties and of each recorded feature into its enabled copy.
  void ReportAndRecordProperties();

  const VulkanInstance* instance_;
  VkPhysicalDevice physical_device_;
  bool with_gpu_emulation_;
  bool with_swapchain_;
  // Owned here during the build, so each early return destroys the unfinished device; Build moves
  // it out on success.
  std::unique_ptr<VulkanDevice> device_;
  // Whether the instance offers the extended property and feature queries. Without them no
  // structure is chained, and only the core features can be enabled.
  bool properties2_ = false;

  VkPhysicalDeviceProperties physical_properties_ = {};
  uint32_t reported_api_version_ = 0;
  // The API version every step goes by (limited by the instance).
  uint32_t api_version_ = 0;

  // Holds only extensions that must be enabled by name; those already core at the API version in
  // use never enter it.
  std::vector<WantedExtension> wanted_extensions_;
  std::vector<const char*> enabled_extensions_;
  // Marks that only steer which structures are queried.
  bool portability_subset_ = false;
  // Set only when the extended queries are available, as its request depends on them. The report
  // can therefore read the driver record whenever this is true.
  bool driver_properties_ = false;
  bool sampler_mirror_clamp_to_edge_ = false;
  bool maintenance1_ = false;
  bool shader_float_controls_ = false;
  bool fragment_shader_interlock_ = false;
  // Kept apart from the device's khr_dynamic_rendering flag because the two requests have
  // different conditions: this one needs emulation and the extended queries, the other API 1.1.
  bool dynamic_rendering_query_ = false;
  bool demote_ = false;
  bool non_seamless_cube_map_ = false;

  // Supported and enabled copies of the features; the enabled copies start all false.
  VkPhysicalDeviceFeatures supported_features_ = {};
  // Passed to vkCreateDevice as it stands, so a core feature that is not recorded stays off.
  VkPhysicalDeviceFeatures enabled_features_ = {};
  VkPhysicalDeviceVulkan12Features supported_12_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  VkPhysicalDeviceVulkan12Features enabled_12_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  VkPhysicalDeviceVulkan13Features supported_13_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceVulkan13Features enabled_13_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  // Used only below 1.3; from 1.3 on, the same feature is read from the 1.3 structure.
  VkPhysicalDeviceDynamicRenderingFeatures supported_dynamic_rendering_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES};
  VkPhysicalDeviceDynamicRenderingFeatures enabled_dynamic_rendering_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES};
  VkPhysicalDeviceShaderDemoteToHelperInvocationFeatures supported_demote_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DEMOTE_TO_HELPER_INVOCATION_FEATURES};
  VkPhysicalDeviceShaderDemoteToHelperInvocationFeatures enabled_demote_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DEMOTE_TO_HELPER_INVOCATION_FEATURES};
  VkPhysicalDevicePortabilitySubsetFeaturesKHR supported_portability_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PORTABILITY_SUBSET_FEATURES_KHR};
  VkPhysicalDevicePortabilitySubsetFeaturesKHR enabled_portability_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PORTABILITY_SUBSET_FEATURES_KHR};
  VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT supported_interlock_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT};
  VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT enabled_interlock_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT};
  VkPhysicalDeviceNonSeamlessCubeMapFeaturesEXT supported_cube_map_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_NON_SEAMLESS_CUBE_MAP_FEATURES_EXT};
  VkPhysicalDeviceNonSeamlessCubeMapFeaturesEXT enabled_cube_map_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_NON_SEAMLESS_CUBE_MAP_FEATURES_EXT};
  VkPhysicalDeviceCustomBorderColorFeaturesEXT supported_border_color_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};
  VkPhysicalDeviceCustomBorderColorFeaturesEXT enabled_border_color_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};
  VkPhysicalDeviceRobustness2FeaturesEXT supported_robustness2_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};
  VkPhysicalDeviceRobustness2FeaturesEXT enabled_robustness2_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};
  VkPhysicalDeviceFaultFeaturesEXT supported_fault_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT};
  VkPhysicalDeviceFaultFeaturesEXT enabled_fault_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT};
  // The head of the device-create chain (the enabled copies), or null without properties2.
  void* create_chain_ = nullptr;

  VkPhysicalDeviceDriverProperties driver_properties_record_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  VkPhysicalDeviceFloatControlsProperties float_controls_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FLOAT_CONTROLS_PROPERTIES};
  VkPhysicalDeviceCustomBorderColorPropertiesEXT border_color_properties_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_PROPERTIES_EXT};
  // Pre-filled with the 1-sample answer a device that fills nothing in gives.
  VkPhysicalDeviceVulkan12Properties properties_12_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES};
  // The largest buffer the device can create; 0 (unknown) where the device fills nothing in.
  VkPhysicalDeviceVulkan13Properties properties_13_ = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES};
};

namespace {

// Appends a structure to a pNext chain whose open end is `tail`.
template <typename T>
void Link(void**& tail, T& structure) {
  *tail = &structure;
  // The next structure attaches to the pNext of this one, so structures appear in the chain in the
  // order they are linked.
  tail = &structure.pNext;
}

}  // namespace

// Returns null after a log record when the device lacks something required or cannot be created.
// The builder is a temporary that lasts until Build has returned, which keeps the structures that
// vkCreateDevice reads alive.
std::unique_ptr<VulkanDevice> VulkanDevice::CreateIfSupported(const VulkanInstance* instance,
                                                              VkPhysicalDevice physical_device,
                                                              bool with_gpu_emulation,
                                                              bool with_swapchain) {
  return VulkanDeviceBuilder(instance, physical_device, with_gpu_emulation, with_swapchain).Build();
}

std::unique_ptr<VulkanDevice> VulkanDeviceBuilder::Build() {
  const VulkanInstance::Functions& ifn = instance_->functions();
  ifn.vkGetPhysicalDeviceProperties(physical_device_, &physical_properties_);
  reported_api_version_ = physical_properties_.apiVersion;
  // An instance below 1.1 cannot use anything newer of the device: 1.0 with the device's patch.
  api_version_ = instance_->api_version() < VK_API_VERSION_1_1
                     ? (reported_api_version_ & 0xFFF) | VK_API_VERSION_1_0
                     : reported_api_version_;
  // Queried with the 1.0 call, which works without the extended queries; this copy is the one all
  // core feature decisions use.
  ifn.vkGetPhysicalDeviceFeatures(physical_device_, &supported_features_);
  if (with_gpu_emulation_ && !CheckEmulationFeatures()) {
    return nullptr;
  }

  // Must exist before the extensions are gathered, because many of the flags handed over below are
  // members of this object.
  device_.reset(new VulkanDevice(instance_, physical_device_));
  properties2_ = instance_->extensions().khr_get_physical_device_properties2;
  VulkanDevice::Extensions& ext = device_->extensions_;
  // Emulation extensions that depend on the extended queries, mostly to read a feature or property
  // structure, are asked for only when both conditions hold.
  const bool emulation_properties2 = with_gpu_emulation_ && properties2_;
  const bool version_1_1 = api_version_ >= VK_API_VERSION_1_1;
  // Vulkan requires this extension to be enabled on a device that reports it, so it does not
  // depend on emulation. The name is written out as a string and has no core version to replace
  // it.
  AddWantedExtension("VK_KHR_portability_subset", properties2_, 0, &portability_subset_);
  AddWantedExtension(VK_KHR_DRIVER_PROPERTIES_EXTENSION_NAME, properties2_, VK_API_VERSION_1_2,
                     &driver_properties_);
  // This and the next two became core in 1.1. On a newer device their flags are set without the
  // extension names being passed to vkCreateDevice.
  AddWantedExtension(VK_KHR_DEDICATED_ALLOCATION_EXTENSION_NAME, true, VK_API_VERSION_1_1,
                     &ext.khr_dedicated_allocation);
  AddWantedExtension(VK_KHR_GET_MEMORY_REQUIREMENTS_2_EXTENSION_NAME, true, VK_API_VERSION_1_1,
                     &ext.khr_get_memory_requirements2);
  AddWantedExtension(VK_KHR_BIND_MEMORY_2_EXTENSION_NAME, true, VK_API_VERSION_1_1,
                     &ext.khr_bind_memory2);
  AddWantedExtension(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME, properties2_, 0, &ext.ext_memory_budget);
  AddWantedExtension(VK_EXT_DEVICE_FAULT_EXTENSION_NAME, properties2_, 0, &ext.ext_device_fault);
  AddWantedExtension(VK_KHR_MAINTENANCE_4_EXTENSION_NAME, version_1_1, VK_API_VERSION_1_3,
                     &ext.khr_maintenance4);
  AddWantedExtension(VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME, version_1_1, VK_API_VERSION_1_3,
                     &ext.khr_dynamic_rendering);
  // Never core, so the flag is set only if the device reports the extension; the check after
  // EnableExtensions depends on that.
  AddWantedExtension(VK_KHR_SWAPCHAIN_EXTENSION_NAME, with_swapchain_, 0, &ext.khr_swapchain);
  AddWantedExtension(VK_KHR_SAMPLER_MIRROR_CLAMP_TO_EDGE_EXTENSION_NAME, with_gpu_emulation_,
                     VK_API_VERSION_1_2, &sampler_mirror_clamp_to_edge_);
  AddWantedExtension(VK_KHR_MAINTENANCE_1_EXTENSION_NAME, with_gpu_emulation_, VK_API_VERSION_1_1,
                     &maintenance1_);
  AddWantedExtension(VK_EXT_SHADER_STENCIL_EXPORT_EXTENSION_NAME,
                     with_gpu_emulation_ && cvars::vulkan_stencil_export, 0,
                     &ext.ext_shader_stencil_export);
  AddWantedExtension(VK_KHR_IMAGE_FORMAT_LIST_EXTENSION_NAME, with_gpu_emulation_,
                     VK_API_VERSION_1_2, &ext.khr_image_format_list);
  AddWantedExtension(VK_KHR_SAMPLER_YCBCR_CONVERSION_EXTENSION_NAME, emulation_properties2,
                     VK_API_VERSION_1_1, &ext.khr_sampler_ycbcr_conversion);
  AddWantedExtension(VK_KHR_SHADER_FLOAT_CONTROLS_EXTENSION_NAME, emulation_properties2,
                     VK_API_VERSION_1_2, &shader_float_controls_);
  AddWantedExtension(VK_EXT_FRAGMENT_SHADER_INTERLOCK_EXTENSION_NAME, emulation_properties2, 0,
                     &fragment_shader_interlock_);
  // The second request for this extension. On a 1.1 or 1.2 device with emulation both requests
  // share one entry, so both flags are set together and the name is enabled once.
  AddWantedExtension(VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME, emulation_properties2,
                     VK_API_VERSION_1_3, &dynamic_rendering_query_);
  AddWantedExtension(VK_EXT_SHADER_DEMOTE_TO_HELPER_INVOCATION_EXTENSION_NAME,
                     emulation_properties2, VK_API_VERSION_1_3, &demote_);
  AddWantedExtension(VK_EXT_NON_SEAMLESS_CUBE_MAP_EXTENSION_NAME, emulation_properties2, 0,
                     &non_seamless_cube_map_);
  AddWantedExtension(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME, emulation_properties2, 0,
                     &ext.ext_custom_border_color);
  AddWantedExtension(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME, emulation_properties2, 0,
                     &ext.ext_robustness2);
  // The extension requires Vulkan 1.1, hence the extra version condition; from 1.2 on the flag is
  // set without it.
  AddWantedExtension(VK_KHR_SPIRV_1_4_EXTENSION_NAME, with_gpu_emulation_ && version_1_1,
                     VK_API_VERSION_1_2, &ext.khr_spirv_1_4);
  // Runs after the last request, since it matches the complete list, and before the queries, which
  // chain structures according to the flags it sets.
  if (!EnableExtensions()) {
    return nullptr;
  }
  // A missing extension is no error for EnableExtensions, so the one that presentation cannot do
  // without is checked here.
  if (with_swapchain_ && !ext.khr_swapchain) {
    QOV_LOG_WARN(kLogCore, "Vulkan device '{}' doesn't support swapchains",
                 physical_properties_.deviceName);
    return nullptr;
  }
  if (properties2_) {
    QueryFeatureAndPropertyChains();
  }
  // Before the properties are recorded: it may clear the sparse features, which would otherwise be
  // enabled with no queue to use them.
  if (!ChooseQueueFamilies()) {
    return nullptr;
  }

  // One queue (at most) per family that has any, priority 1.
  static const float kQueuePriorities[] = {1.0f};
  std::vector<VkDeviceQueueCreateInfo> queue_infos;
  for (uint32_t family = 0; family < device_->queue_families_.size(); ++family) {
    size_t queue_count = device_->queue_families_[family].queues.size();
    // Vulkan does not allow a create info with a queue count of 0, so families that no role
    // selected are left out.
    if (!queue_count) {
      continue;
    }
    VkDeviceQueueCreateInfo& info = queue_infos.emplace_back();
    info = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    info.queueFamilyIndex = family;
    info.queueCount = static_cast<uint32_t>(queue_count);
    // The array has a single priority, which is enough only because no family is ever given more
    // than one queue.
    info.pQueuePriorities = kQueuePriorities;
  }

  VulkanDevice::Properties& properties = device_->properties_;
  properties.api_version = api_version_;
  properties.driver_version = physical_properties_.driverVersion;
  properties.vendor_id = physical_properties_.vendorID;
  properties.device_id = physical_properties_.deviceID;
  std::memcpy(properties.device_name, physical_properties_.deviceName,
              sizeof(properties.device_name));
  // Guarantees a terminated name even if the copy filled the array to its last byte.
  properties.device_name[sizeof(properties.device_name) - 1] = '\0';
  // Must come before vkCreateDevice: this call switches on the bits in the enabled copies that the
  // create info points to.
  ReportAndRecordProperties();

  VkDeviceCreateInfo create_info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  // Heads the list of enabled copies, which are members of the builder. With no structure linked
  // it is null, which is valid.
  create_info.pNext = create_chain_;
  create_info.queueCreateInfoCount = static_cast<uint32_t>(queue_infos.size());
  create_info.pQueueCreateInfos = queue_infos.data();
  create_info.enabledExtensionCount = static_cast<uint32_t>(enabled_extensions_.size());
  create_info.ppEnabledExtensionNames = enabled_extensions_.data();
  // Vulkan allows this pointer beside the pNext chain as long as the chain has no
  // VkPhysicalDeviceFeatures2, which is why only the newer structures are linked there.
  create_info.pEnabledFeatures = &enabled_features_;
  VkResult result = ifn.vkCreateDevice(physical_device_, &create_info, nullptr, &device_->device_);
  if (result != VK_SUCCESS) {
    // Makes the destructor skip vkDestroyDevice for a handle that was never created.
    device_->device_ = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogCore,
                  "Failed to create a Vulkan logical device from the physical device "
                  "'{}': {}",
                  properties.device_name, ResultToString(result));
    return nullptr;
  }
  if (!device_->LoadFunctions()) {
    QOV_LOG_ERROR(kLogCore, "Failed to get all Vulkan device function pointers for '{}'",
                  properties.device_name);
    return nullptr;
  }
  // Queues can be fetched only once the device functions are loaded, because vkGetDeviceQueue
  // comes from that table.
  device_->FetchQueues();
  device_->ComputeMemoryTypeMasks();
  util::LogVulkanMemoryBudget(device_.get(), "startup");
  // The move is written out because a member, unlike a local variable, is not moved implicitly on
  // return.
  return std::move(device_);
}

// Stops at the first missing feature, so the log names one reason even when several apply. It runs
// before the device object exists and reads only the physical device's properties and core
// features.
bool VulkanDeviceBuilder::CheckEmulationFeatures() const {
  const char* name = physical_properties_.deviceName;
  if (!supported_features_.independentBlend) {
    QOV_LOG_WARN(kLogCore,
                 "Vulkan device '{}' doesn't support the independentBlend feature required for "
                 "GPU emulation",
                 name);
    return false;
  }
  if (!supported_features_.fragmentStoresAndAtomics) {
    QOV_LOG_WARN(kLogCore,
                 "Vulkan device '{}' doesn't support fragmentStoresAndAtomics, which is required "
                 "for Vulkan GPU emulation parity",
                 name);
    return false;
  }
  if (!supported_features_.vertexPipelineStoresAndAtomics) {
    QOV_LOG_WARN(kLogCore,
                 "Vulkan device '{}' doesn't support vertexPipelineStoresAndAtomics, which is "
                 "required for Vulkan GPU emulation parity",
                 name);
    return false;
  }
  // With the setting off, a device without the feature passes, and code that relies on geometry
  // shaders must look at the recorded property.
  if (cvars::vulkan_require_geometry_shader && !supported_features_.geometryShader) {
    QOV_LOG_WARN(kLogCore,
                 "Vulkan device '{}' doesn't support geometryShader, but "
                 "vulkan_require_geometry_shader=true",
                 name);
    return false;
  }
  if (cvars::vulkan_require_fill_mode_non_solid && !supported_features_.fillModeNonSolid) {
    QOV_LOG_WARN(kLogCore,
                 "Vulkan device '{}' doesn't support fillModeNonSolid, but "
                 "vulkan_require_fill_mode_non_solid=true",
                 name);
    return false;
  }
  return true;
}

void VulkanDeviceBuilder::AddWantedExtension(const char* name, bool requested,
                                             uint32_t core_version, bool* flag) {
  if (!requested) {
    return;
  }
  // For VK_KHR_maintenance4, core in 1.3, a 1.3 device gets the flag here, while a 1.2 device goes
  // on to the list and gets it only if it reports the extension.
  if (core_version && api_version_ >= core_version) {
    *flag = true;
    return;
  }
  // Compares the text and not the pointers, as equal literals need not share an address. Joining
  // requests keeps each name in the list once, which EnableExtensions needs because it stops at
  // the first match.
  for (WantedExtension& entry : wanted_extensions_) {
    if (std::strcmp(entry.name, name) == 0) {
      entry.flags.push_back(flag);
      return;
    }
  }
  wanted_extensions_.push_back({name, {flag}});
}

// Matches the wanted list against what the device reports, enables the matches and sets their
// flags. An absent extension just leaves its flags as they were; only a failed enumeration returns
// false.
bool VulkanDeviceBuilder::EnableExtensions() {
  const VulkanInstance::Functions& ifn = instance_->functions();
  uint32_t count = 0;
  VkResult result =
      ifn.vkEnumerateDeviceExtensionProperties(physical_device_, nullptr, &count, nullptr);
  // Only the count matters in this call, so VK_INCOMPLETE is accepted. The second call has to
  // succeed fully, because a cut-off list could hide a wanted extension.
  if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
    QOV_LOG_WARN(kLogCore, "Failed to get the Vulkan device '{}' extension count",
                 physical_properties_.deviceName);
    return false;
  }
  if (!count) {
    return true;
  }
  std::vector<VkExtensionProperties> extensions(count);
  result = ifn.vkEnumerateDeviceExtensionProperties(physical_device_, nullptr, &count,
                                                    extensions.data());
  if (result != VK_SUCCESS) {
    QOV_LOG_WARN(kLogCore, "Failed to get the Vulkan device '{}' extensions",
                 physical_properties_.deviceName);
    return false;
  }
  // The second call may write fewer entries than the first announced; the surplus would be blank
  // records.
  extensions.resize(count);
  for (const VkExtensionProperties& extension : extensions) {
    for (WantedExtension& entry : wanted_extensions_) {
      // The enabled test keeps a name that the device reports twice from being passed on twice.
      if (!entry.enabled && std::strcmp(entry.name, extension.extensionName) == 0) {
        entry.enabled = true;
        enabled_extensions_.push_back(entry.name);
        for (bool* flag : entry.flags) {
          *flag = true;
        }
        break;
      }
    }
  }
  return true;
}

// Builds three pNext chains: supported features and properties, which the device fills in, and
// enabled features, which vkCreateDevice reads later. Needs the final extension flags, since
// Vulkan expects an extension's structure only where the device supports that extension.
void VulkanDeviceBuilder::QueryFeatureAndPropertyChains() {
  const VulkanDevice::Extensions& ext = device_->extensions_;
  VkPhysicalDeviceFeatures2 features2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  void** supported_tail = &features2.pNext;
  // The enabled chain starts at a member because it has to outlast this method. It holds pointers,
  // so bits set later by ReportAndRecordProperties still reach vkCreateDevice.
  void** enabled_tail = &create_chain_;
  // Linking both copies together ensures that each structure whose support is queried is also in
  // the create chain; a bit set in an unlinked copy would have no effect.
  auto link_pair = [&](auto& supported, auto& enabled) {
    Link(supported_tail, supported);
    Link(enabled_tail, enabled);
  };
  if (api_version_ >= VK_API_VERSION_1_2) {
    link_pair(supported_12_, enabled_12_);
  }
  // Vulkan forbids the 1.3 structure and the separate structures for the same features in one
  // create chain, so exactly one of these branches runs.
  if (api_version_ >= VK_API_VERSION_1_3) {
    link_pair(supported_13_, enabled_13_);
  } else {
    if (dynamic_rendering_query_) {
      link_pair(supported_dynamic_rendering_, enabled_dynamic_rendering_);
    }
    if (demote_) {
      link_pair(supported_demote_, enabled_demote_);
    }
  }
  if (portability_subset_) {
    link_pair(supported_portability_, enabled_portability_);
  }
  if (fragment_shader_interlock_) {
    link_pair(supported_interlock_, enabled_interlock_);
  }
  if (non_seamless_cube_map_) {
    link_pair(supported_cube_map_, enabled_cube_map_);
  }
  if (ext.ext_custom_border_color) {
    link_pair(supported_border_color_, enabled_border_color_);
  }
  if (ext.ext_robustness2) {
    link_pair(supported_robustness2_, enabled_robustness2_);
  }
  if (ext.ext_device_fault) {
    link_pair(supported_fault_, enabled_fault_);
  }

  VkPhysicalDeviceProperties2 properties2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  void** properties_tail = &properties2.pNext;
  // None of these property structures has an enabled copy, as properties are only read.
  if (driver_properties_) {
    Link(properties_tail, driver_properties_record_);
  }
  if (shader_float_controls_) {
    Link(properties_tail, float_controls_);
  }
  if (ext.ext_custom_border_color) {
    Link(properties_tail, border_color_properties_);
  }
  properties_12_.framebufferIntegerColorSampleCounts = VK_SAMPLE_COUNT_1_BIT;
  if (api_version_ >= VK_API_VERSION_1_2) {
    Link(properties_tail, properties_12_);
  }
  if (api_version_ >= VK_API_VERSION_1_3) {
    Link(properties_tail, properties_13_);
  }
  const VulkanInstance::Functions& ifn = instance_->functions();
  ifn.vkGetPhysicalDeviceProperties2(physical_device_, &properties2);
  // Only the chained structures are used from this result; the core features inside features2 are
  // not read, since Build has already queried them.
  ifn.vkGetPhysicalDeviceFeatures2(physical_device_, &features2);
}

bool VulkanDeviceBuilder::FamilyMayPresent(uint32_t family_index,
                                           const VkQueueFamilyProperties& family) const {
  return instance_->extensions().khr_xlib_surface && (family.queueFlags & VK_QUEUE_GRAPHICS_BIT);
}

// Picks a family for graphics with compute and, for emulation, one for sparse binding, then gives
// a single queue to each chosen family and to each that may present. It returns false when no
// family has graphics and compute together, or when presentation is wanted and no family may offer
// it.
bool VulkanDeviceBuilder::ChooseQueueFamilies() {
  uint32_t count = 0;
  const VulkanInstance::Functions& ifn = instance_->functions();
  ifn.vkGetPhysicalDeviceQueueFamilyProperties(physical_device_, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  ifn.vkGetPhysicalDeviceQueueFamilyProperties(physical_device_, &count, families.data());
  families.resize(count);
  std::vector<VulkanDevice::QueueFamily>& queue_families = device_->queue_families_;
  // One entry per family, in Vulkan's order, so the position is the family index. An entry with no
  // queues is not requested from the device.
  queue_families.resize(count);

  constexpr VkQueueFlags kGraphicsCompute = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
  constexpr VkQueueFlags kAllThree = kGraphicsCompute | VK_QUEUE_SPARSE_BINDING_BIT;
  const bool want_sparse = with_gpu_emulation_ && supported_features_.sparseBinding;
  // UINT32_MAX means that no family was found; the loop keeps the first match for each role.
  uint32_t graphics_compute = UINT32_MAX;
  uint32_t sparse = UINT32_MAX;
  uint32_t all_three = UINT32_MAX;
  bool any_present = false;
  for (uint32_t i = 0; i < count; ++i) {
    VkQueueFlags flags = families[i].queueFlags;
    if (graphics_compute == UINT32_MAX && (flags & kGraphicsCompute) == kGraphicsCompute) {
      graphics_compute = i;
    }
    if (want_sparse) {
      if (sparse == UINT32_MAX && (flags & VK_QUEUE_SPARSE_BINDING_BIT)) {
        sparse = i;
      }
      if (all_three == UINT32_MAX && (flags & kAllThree) == kAllThree) {
        all_three = i;
      }
    }
    if (with_swapchain_ && FamilyMayPresent(i, families[i])) {
      queue_families[i].potentially_supports_present = true;
      // Each family that may present gets a queue, not just the first, because which one a surface
      // accepts is unknown until there is a surface.
      queue_families[i].queues.resize(1);
      any_present = true;
    }
  }
  if (graphics_compute == UINT32_MAX) {
    QOV_LOG_WARN(kLogCore, "Vulkan device '{}' doesn't provide a graphics and compute queue family",
                 physical_properties_.deviceName);
    return false;
  }
  if (with_swapchain_ && !any_present) {
    QOV_LOG_WARN(kLogCore,
                 "Vulkan device '{}' doesn't provide a queue family that supports presentation",
                 physical_properties_.deviceName);
    return false;
  }
  // Without a sparse queue nothing could submit sparse binds, so the feature is dropped even if
  // the device supports it. This also covers a device made without emulation, for which no sparse
  // family is looked for.
  if (sparse == UINT32_MAX) {
    supported_features_.sparseBinding = VK_FALSE;
  }
  // The residency features build on sparse binding, so none may stay marked as supported without
  // it.
  if (!supported_features_.sparseBinding) {
    supported_features_.sparseResidencyBuffer = VK_FALSE;
    supported_features_.sparseResidencyImage2D = VK_FALSE;
    supported_features_.sparseResidencyImage3D = VK_FALSE;
    supported_features_.sparseResidency2Samples = VK_FALSE;
    supported_features_.sparseResidency4Samples = VK_FALSE;
    supported_features_.sparseResidency8Samples = VK_FALSE;
    supported_features_.sparseResidency16Samples = VK_FALSE;
    supported_features_.sparseResidencyAliased = VK_FALSE;
  }
  // One family with all three serves both roles, even after an earlier graphics-compute family.
  if (all_three != UINT32_MAX) {
    graphics_compute = all_three;
    sparse = all_three;
  }
  device_->queue_family_graphics_compute_ = graphics_compute;
  device_->queue_family_sparse_binding_ = sparse;
  // Setting the size to 1 again is harmless when the family already got its queue for presenting
  // or for the other role.
  queue_families[graphics_compute].queues.resize(1);
  if (sparse != UINT32_MAX) {
    queue_families[sparse].queues.resize(1);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Start-up report

std::string SampleCountsText(VkSampleCountFlags counts) {
  // Each set bit appends its value and a bar, and the last bar then becomes the closing brace:
  // counts of 5 (bits 1 and 4) grow to "{ 1 | 4 |" and end as "{ 1 | 4 }".
  std::string text = "{";
  for (uint32_t bit = 1; bit <= 64; bit <<= 1) {
    if (counts & bit) {
      text += " " + std::to_string(bit) + " |";
    }
  }
  // Only the opening brace is there, so replacing the last character would leave a lone closing
  // brace.
  if (text.size() == 1) {
    return "{}";
  }
  text.back() = '}';
  return text;
}

void LogDecodedDriverVersion(uint32_t driver_id, uint32_t vendor_id, uint32_t v) {
  if (driver_id == VK_DRIVER_ID_NVIDIA_PROPRIETARY || (driver_id == 0 && vendor_id == 0x10DE)) {
    QOV_LOG_INFO(kLogCore,
                 "VulkanDriverVersion: vendor=NVIDIA scheme=nvidia major={} minor={} patch={} "
                 "tweak={} raw=0x{:X}",
                 v >> 22, (v >> 14) & 0xFF, (v >> 6) & 0xFF, v & 0x3F, v);
  } else if (driver_id == VK_DRIVER_ID_AMD_PROPRIETARY || (driver_id == 0 && vendor_id == 0x1002)) {
    QOV_LOG_INFO(kLogCore,
                 "VulkanDriverVersion: vendor=AMD scheme=amd-proprietary major={} minor={} "
                 "patch={} raw=0x{:X}",
                 v >> 22, (v >> 12) & 0x3FF, v & 0xFFF, v);
  } else if (driver_id == VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS ||
             (driver_id == 0 && vendor_id == 0x8086)) {
    // This scheme has two fields, the low 14 bits being the second: 0x8003 is printed as x.x.2.3.
    QOV_LOG_INFO(kLogCore,
                 "VulkanDriverVersion: vendor=Intel scheme=intel-windows driver=x.x.{}.{} "
                 "raw=0x{:X}",
                 v >> 14, v & 0x3FFF, v);
  } else {
    QOV_LOG_INFO(kLogCore,
                 "VulkanDriverVersion: vendor=0x{:04X} driver_id={} scheme=VK_MAKE_VERSION "
                 "major={} minor={} patch={} raw=0x{:X}",
                 vendor_id, driver_id, v >> 22, (v >> 12) & 0x3FF, v & 0xFFF, v);
  }
}

// Copies limits and features into the device's properties, logs them, and sets the bits of the
// enabled copies. The log line and the enabled bit come from the same step, so the report shows
// what the device is created with.
void VulkanDeviceBuilder::ReportAndRecordProperties() {
  VulkanDevice::Properties& p = device_->properties_;
  const VulkanDevice::Extensions& ext = device_->extensions_;
  QOV_LOG_INFO(kLogCore,
               "Vulkan device '{}': API {}.{}.{}, vendor 0x{:04X}, device 0x{:04X}, driver "
               "version 0x{:X}",
               p.device_name, api_version_ >> 22, VK_API_VERSION_MINOR(api_version_),
               VK_API_VERSION_PATCH(api_version_), p.vendor_id, p.device_id, p.driver_version);
  if (reported_api_version_ != api_version_) {
    QOV_LOG_INFO(kLogCore,
                 "Device supports Vulkan API {}.{}.{}, but the used version is limited by the "
                 "instance",
                 reported_api_version_ >> 22, VK_API_VERSION_MINOR(reported_api_version_),
                 VK_API_VERSION_PATCH(reported_api_version_));
  }
  QOV_LOG_INFO(kLogCore, "Enabled Vulkan device extensions:");
  for (const char* extension : enabled_extensions_) {
    QOV_LOG_INFO(kLogCore, "* {}", extension);
  }
  QOV_LOG_INFO(kLogCore, "Vulkan device properties and enabled features:");
  if (driver_properties_) {
    const VkPhysicalDeviceDriverProperties& driver = driver_properties_record_;
    p.driver_id = driver.driverID;
    QOV_LOG_INFO(kLogCore, "* driverID: {}", DriverIdToString(driver.driverID));
    QOV_LOG_INFO(kLogCore, "* driverName: {}", driver.driverName);
    // The driver may leave this text empty, and then the line is left out.
    if (driver.driverInfo[0]) {
      QOV_LOG_INFO(kLogCore, "* driverInfo: {}", driver.driverInfo);
    }
    QOV_LOG_INFO(kLogCore, "* conformanceVersion: {}.{}.{}.{}", driver.conformanceVersion.major,
                 driver.conformanceVersion.minor, driver.conformanceVersion.subminor,
                 driver.conformanceVersion.patch);
  }
  LogDecodedDriverVersion(p.driver_id, p.vendor_id, p.driver_version);

  const VkPhysicalDeviceLimits& limits = physical_properties_.limits;
// Works only for a limit that has the same name in Vulkan's structure and in the device's
// properties; the name also becomes the log text.
#define QOV_LIMIT(name) \
  p.name = limits.name; \
  QOV_LOG_INFO(kLogCore, "* " #name ": {}", p.name);
#define QOV_SAMPLE_COUNTS(name) \
  p.name = limits.name;         \
  QOV_LOG_INFO(kLogCore, "* " #name ": {}", SampleCountsText(p.name));
  QOV_LIMIT(maxImageDimension2D)
  QOV_LIMIT(maxImageDimension3D)
  QOV_LIMIT(maxImageDimensionCube)
  QOV_LIMIT(maxImageArrayLayers)
  QOV_LIMIT(maxStorageBufferRange)
  QOV_LIMIT(maxSamplerAllocationCount)
  QOV_LIMIT(maxPerStageDescriptorSamplers)
  QOV_LIMIT(maxPerStageDescriptorStorageBuffers)
  QOV_LIMIT(maxPerStageDescriptorSampledImages)
  QOV_LIMIT(maxPerStageResources)
  QOV_LIMIT(maxVertexOutputComponents)
  QOV_LIMIT(maxTessellationEvaluationOutputComponents)
  QOV_LIMIT(maxGeometryInputComponents)
  QOV_LIMIT(maxGeometryOutputComponents)
  QOV_LIMIT(maxFragmentInputComponents)
  QOV_LIMIT(maxFragmentCombinedOutputResources)
  QOV_LIMIT(maxSamplerAnisotropy)
  p.maxViewportDimensions[0] = limits.maxViewportDimensions[0];
  QOV_LOG_INFO(kLogCore, "* maxViewportDimensions[0]: {}", p.maxViewportDimensions[0]);
  p.maxViewportDimensions[1] = limits.maxViewportDimensions[1];
  QOV_LOG_INFO(kLogCore, "* maxViewportDimensions[1]: {}", p.maxViewportDimensions[1]);
  QOV_LIMIT(minUniformBufferOffsetAlignment)
  QOV_LIMIT(minStorageBufferOffsetAlignment)
  QOV_LIMIT(maxFramebufferWidth)
  QOV_LIMIT(maxFramebufferHeight)
  QOV_SAMPLE_COUNTS(framebufferColorSampleCounts)
  QOV_SAMPLE_COUNTS(framebufferDepthSampleCounts)
  QOV_SAMPLE_COUNTS(framebufferStencilSampleCounts)
  QOV_SAMPLE_COUNTS(framebufferNoAttachmentsSampleCounts)
  QOV_SAMPLE_COUNTS(sampledImageColorSampleCounts)
  QOV_SAMPLE_COUNTS(sampledImageIntegerSampleCounts)
  QOV_SAMPLE_COUNTS(sampledImageDepthSampleCounts)
  QOV_SAMPLE_COUNTS(sampledImageStencilSampleCounts)
  p.framebufferIntegerColorSampleCounts = properties_12_.framebufferIntegerColorSampleCounts;
  QOV_LOG_INFO(kLogCore, "* framebufferIntegerColorSampleCounts: {}",
               SampleCountsText(p.framebufferIntegerColorSampleCounts));
  // The structure is linked only from API 1.3 on, so an older device records 0, which must not be
  // taken for a real limit.
  p.maxBufferSize = properties_13_.maxBufferSize;
  QOV_LOG_INFO(kLogCore, "* maxBufferSize: {}", p.maxBufferSize);
  p.standardSampleLocations = limits.standardSampleLocations != VK_FALSE;
  QOV_LOG_INFO(kLogCore, "* standardSampleLocations: {}", int(p.standardSampleLocations));
  QOV_LIMIT(optimalBufferCopyOffsetAlignment)
  QOV_LIMIT(optimalBufferCopyRowPitchAlignment)
  QOV_LIMIT(nonCoherentAtomSize)
#undef QOV_SAMPLE_COUNTS
#undef QOV_LIMIT

  // A feature is recorded (and enabled) exactly when GPU emulation asks for it and the device
  // supports it; its line is written when it is recorded.
  auto record = [&](bool& property, const char* name, VkBool32 supported, VkBool32& enabled) {
    // Assigned in both cases, so an unsupported feature is recorded as false. A device made only
    // for presentation records false here even for features it has.
    property = with_gpu_emulation_ && supported;
    if (property) {
      enabled = VK_TRUE;
      QOV_LOG_INFO(kLogCore, "* {}", name);
    }
  };
// Relies on the feature having one name in the properties and in both core feature copies, so that
// what is recorded and what is enabled cannot differ.
#define QOV_CORE_FEATURE(name) \
  record(p.name, #name, supported_features_.name, enabled_features_.name);
  QOV_CORE_FEATURE(robustBufferAccess)
  QOV_CORE_FEATURE(fullDrawIndexUint32)
  QOV_CORE_FEATURE(independentBlend)
  QOV_CORE_FEATURE(geometryShader)
  QOV_CORE_FEATURE(tessellationShader)
  QOV_CORE_FEATURE(sampleRateShading)
  QOV_CORE_FEATURE(depthClamp)
  QOV_CORE_FEATURE(fillModeNonSolid)
  QOV_CORE_FEATURE(samplerAnisotropy)
  QOV_CORE_FEATURE(occlusionQueryPrecise)
  QOV_CORE_FEATURE(vertexPipelineStoresAndAtomics)
  QOV_CORE_FEATURE(fragmentStoresAndAtomics)
  QOV_CORE_FEATURE(shaderClipDistance)
  QOV_CORE_FEATURE(shaderCullDistance)
  QOV_CORE_FEATURE(sparseBinding)
  QOV_CORE_FEATURE(sparseResidencyBuffer)
#undef QOV_CORE_FEATURE
  if (api_version_ >= VK_API_VERSION_1_2) {
    // From 1.2 on the mode is a feature bit that has to be enabled, so the version alone does not
    // prove support.
    record(p.samplerMirrorClampToEdge, "samplerMirrorClampToEdge",
           supported_12_.samplerMirrorClampToEdge, enabled_12_.samplerMirrorClampToEdge);
    record(p.uniformBufferStandardLayout, "uniformBufferStandardLayout",
           supported_12_.uniformBufferStandardLayout, enabled_12_.uniformBufferStandardLayout);
    record(p.scalarBlockLayout, "scalarBlockLayout", supported_12_.scalarBlockLayout,
           enabled_12_.scalarBlockLayout);
  } else if (sampler_mirror_clamp_to_edge_) {
    // The extension itself provides the mode; there is no feature bit to enable.
    p.samplerMirrorClampToEdge = true;
    QOV_LOG_INFO(kLogCore, "* samplerMirrorClampToEdge");
  }
  if (api_version_ >= VK_API_VERSION_1_3) {
    // Has to follow the same version split as the chain building: below 1.3 the enabled 1.3 copy
    // is not linked, and a bit set in it would never reach the device.
    record(p.shaderDemoteToHelperInvocation, "shaderDemoteToHelperInvocation",
           supported_13_.shaderDemoteToHelperInvocation,
           enabled_13_.shaderDemoteToHelperInvocation);
    record(p.dynamicRendering, "dynamicRendering", supported_13_.dynamicRendering,
           enabled_13_.dynamicRendering);
  } else {
    if (properties2_ && dynamic_rendering_query_) {
      record(p.dynamicRendering, "dynamicRendering", supported_dynamic_rendering_.dynamicRendering,
             enabled_dynamic_rendering_.dynamicRendering);
    }
    if (properties2_ && demote_) {
      record(p.shaderDemoteToHelperInvocation, "shaderDemoteToHelperInvocation",
             supported_demote_.shaderDemoteToHelperInvocation,
             enabled_demote_.shaderDemoteToHelperInvocation);
    }
  }
// The portability structure lists what a device that is not fully conforming may lack. Without
// that extension these abilities are part of ordinary Vulkan, so they are recorded as true, with
// or without emulation, and there is nothing to enable.
#define QOV_PORTABILITY_FEATURE(name)                                              \
  if (portability_subset_) {                                                       \
    record(p.name, #name, supported_portability_.name, enabled_portability_.name); \
  } else {                                                                         \
    p.name = true;                                                                 \
    QOV_LOG_INFO(kLogCore, "* " #name);                                            \
  }
  QOV_PORTABILITY_FEATURE(constantAlphaColorBlendFactors)
  QOV_PORTABILITY_FEATURE(imageViewFormatReinterpretation)
  QOV_PORTABILITY_FEATURE(imageViewFormatSwizzle)
  QOV_PORTABILITY_FEATURE(pointPolygons)
  QOV_PORTABILITY_FEATURE(separateStencilMaskRef)
  QOV_PORTABILITY_FEATURE(shaderSampleRateInterpolationFunctions)
#undef QOV_PORTABILITY_FEATURE

  if (shader_float_controls_ && properties2_) {
    // These are properties, not features: the device reports how its shaders can behave, and no
    // bit in the create chain is needed. They are logged with their value, so a 0 shows up in the
    // report too.
    p.shaderSignedZeroInfNanPreserveFloat32 =
        float_controls_.shaderSignedZeroInfNanPreserveFloat32 != VK_FALSE;
    p.shaderDenormFlushToZeroFloat32 = float_controls_.shaderDenormFlushToZeroFloat32 != VK_FALSE;
    p.shaderRoundingModeRTEFloat32 = float_controls_.shaderRoundingModeRTEFloat32 != VK_FALSE;
    QOV_LOG_INFO(kLogCore, "* shaderSignedZeroInfNanPreserveFloat32: {}",
                 int(p.shaderSignedZeroInfNanPreserveFloat32));
    QOV_LOG_INFO(kLogCore, "* shaderDenormFlushToZeroFloat32: {}",
                 int(p.shaderDenormFlushToZeroFloat32));
    QOV_LOG_INFO(kLogCore, "* shaderRoundingModeRTEFloat32: {}",
                 int(p.shaderRoundingModeRTEFloat32));
  }
  if (fragment_shader_interlock_) {
    // Sample and pixel interlock are separate bits, and a device may offer one without the other,
    // so each is recorded by itself.
    record(p.fragmentShaderSampleInterlock, "fragmentShaderSampleInterlock",
           supported_interlock_.fragmentShaderSampleInterlock,
           enabled_interlock_.fragmentShaderSampleInterlock);
    record(p.fragmentShaderPixelInterlock, "fragmentShaderPixelInterlock",
           supported_interlock_.fragmentShaderPixelInterlock,
           enabled_interlock_.fragmentShaderPixelInterlock);
  }
  if (non_seamless_cube_map_) {
    record(p.nonSeamlessCubeMap, "nonSeamlessCubeMap", supported_cube_map_.nonSeamlessCubeMap,
           enabled_cube_map_.nonSeamlessCubeMap);
  }
  if (ext.ext_custom_border_color) {
    record(p.customBorderColors, "customBorderColors", supported_border_color_.customBorderColors,
           enabled_border_color_.customBorderColors);
    record(p.customBorderColorWithoutFormat, "customBorderColorWithoutFormat",
           supported_border_color_.customBorderColorWithoutFormat,
           enabled_border_color_.customBorderColorWithoutFormat);
    // A limit, not a feature, so it is copied whenever the extension is enabled, even if the
    // feature above was recorded as false.
    p.maxCustomBorderColorSamplers = border_color_properties_.maxCustomBorderColorSamplers;
    QOV_LOG_INFO(kLogCore, "* maxCustomBorderColorSamplers: {}", p.maxCustomBorderColorSamplers);
  }
  if (ext.ext_robustness2) {
    record(p.nullDescriptor, "nullDescriptor", supported_robustness2_.nullDescriptor,
           enabled_robustness2_.nullDescriptor);
  }
  if (ext.ext_device_fault) {
    // Fault reports are wanted on every device that can give them, emulating or not; the
    // vendor binary never.
    p.deviceFault = supported_fault_.deviceFault != VK_FALSE;
    // Written directly because the recording step would demand emulation. The copy was linked
    // under the same extension flag, so the bit reaches vkCreateDevice.
    enabled_fault_.deviceFault = supported_fault_.deviceFault;
    QOV_LOG_INFO(kLogCore, "* VK_EXT_device_fault.deviceFault: {}", p.deviceFault);
  }
}

}  // namespace qov::ui::vulkan
