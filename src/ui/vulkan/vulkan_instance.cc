/*
 * Connects the program to Vulkan at run time: it obtains the loader's two entry points, resolves
 * everything else through them, picks optional extensions and the validation layer, creates the
 * VkInstance and fills the function table. Both Create overloads meet in Initialize, whose order
 * is fixed because each stage needs the one before: global functions, version, extension and layer
 * lists, instance, instance functions, debug messenger. When a stage fails, the half-built object
 * is dropped and the destructor releases what exists by looking at which handles are set.
 * Afterwards physical devices can be enumerated, while messages arrive in the static callback.
 */
#include "ui/vulkan/vulkan_instance.h"

#include <X11/Xlib.h>
#include <vulkan/vulkan_xlib.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "core/cvar.h"
#include "core/logging.h"
#include "core/threading.h"
#include "ui/vulkan/vulkan_names.h"

// Xlib's macros must not leak further than the type check below.
#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success

// Read once, when Initialize decides whether to create the debug messenger; a later change does
// not affect an instance that already exists.
QOV_DEFINE_BOOL(vulkan_log_debug_messages, true, "Log Vulkan debug messages", "UI/Vulkan");

namespace qov::ui::vulkan {

// The header declares these two entry types by hand, and the lookups below cast to them unchecked.
// If the Vulkan header's signatures ever differed, compilation would stop here instead of a call
// going through a wrong function type.
static_assert(std::is_same_v<PFN_CreateXlibSurfaceKHR, PFN_vkCreateXlibSurfaceKHR>);
static_assert(std::is_same_v<PFN_GetPhysicalDeviceXlibPresentationSupportKHR,
                             PFN_vkGetPhysicalDeviceXlibPresentationSupportKHR>);

namespace {

// Count-then-fill enumeration, started again whenever the fill answers VK_INCOMPLETE (the list
// grew between the two calls). `query` is (uint32_t* count, T* items) -> VkResult.
enum class EnumerateStep { kDone, kCountFailed, kFillFailed };
// On kDone the vector holds exactly the items written, possibly none; on either failure it is
// empty, so a caller never sees a partly filled list. Initialize uses the difference between the
// two failures for its log messages.
template <typename T, typename Query>
EnumerateStep EnumerateAll(std::vector<T>& items, Query query) {
  for (;;) {
    uint32_t count = 0;
    // The null is cast to T* because the callers' lambdas take `auto*`, which cannot be deduced
    // from a bare nullptr.
    VkResult result = query(&count, static_cast<T*>(nullptr));
    if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
      items.clear();
      return EnumerateStep::kCountFailed;
    }
    items.resize(count);
    // An empty list is already a complete answer, so the fill call is skipped.
    if (!count) {
      return EnumerateStep::kDone;
    }
    result = query(&count, items.data());
    if (result == VK_INCOMPLETE) {
      continue;
    }
    if (result != VK_SUCCESS) {
      items.clear();
      return EnumerateStep::kFillFailed;
    }
    // The list may also have shrunk between the calls: if five items were counted and four
    // written, count comes back as 4 and the unused fifth element is cut off.
    items.resize(count);
    return EnumerateStep::kDone;
  }
}

// One optional extension of the wanted set: the flag that records it, and whether it came
// through a layer rather than the implementation.
struct WantedExtension {
  const char* name;
  // Points at the matching member of extensions_. Besides recording the result, a set flag marks
  // the name as already taken, so a second record of the same extension is not enabled twice.
  bool* enabled;
  bool layer_provided = false;
};

// Compares by content, since the names come from different buffers. The returned pointer goes into
// the vector, so `wanted` must be complete before the first lookup: a later push_back could move
// its entries.
WantedExtension* FindWanted(std::vector<WantedExtension>& wanted, const char* name) {
  for (WantedExtension& entry : wanted) {
    if (std::strcmp(entry.name, name) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

// Gets the entry points from the system's loader library and leaves the rest to Initialize. The
// library stays loaded in the object, because every pointer in the function table leads into code
// reached through it.
std::unique_ptr<VulkanInstance> VulkanInstance::Create(bool with_surface, bool with_validation,
                                                       bool with_synchronization_validation) {
  std::unique_ptr<VulkanInstance> instance(new VulkanInstance);
  // Before the loader, so that RenderDoc's layer can hook it.
  instance->renderdoc_api_ = RenderDocAPI::CreateIfConnected();
  if (!instance->loader_.Load(kLoaderLibraryName)) {
    QOV_LOG_ERROR(kLogCore, "Failed to load {}", kLoaderLibraryName);
    // Returning null destroys the object; instance_ is still null, so the destructor makes no
    // Vulkan call.
    return nullptr;
  }
  // Neither symbol is checked here: Initialize refuses null entry points for both overloads.
  instance->functions_.vkGetInstanceProcAddr =
      instance->loader_.GetSymbol<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
  instance->functions_.vkDestroyInstance =
      instance->loader_.GetSymbol<PFN_vkDestroyInstance>("vkDestroyInstance");
  if (!instance->Initialize(with_surface, with_validation, with_synchronization_validation)) {
    return nullptr;
  }
  return instance;
}

// Here loader_ stays unused, so the caller must keep whatever provides the entry points alive for
// as long as the instance: even the destructor calls through them.
std::unique_ptr<VulkanInstance> VulkanInstance::Create(const LoaderEntryPoints& loader,
                                                       bool with_surface, bool with_validation,
                                                       bool with_synchronization_validation) {
  std::unique_ptr<VulkanInstance> instance(new VulkanInstance);
  instance->functions_.vkGetInstanceProcAddr = loader.vkGetInstanceProcAddr;
  instance->functions_.vkDestroyInstance = loader.vkDestroyInstance;
  if (!instance->Initialize(with_surface, with_validation, with_synchronization_validation)) {
    return nullptr;
  }
  return instance;
}

// Returns false at the first failure without undoing anything. Members may then be partly filled,
// and instance_ may already be live, so the object must be destroyed and not used;
// vkDestroyInstance is known from the start and can clean up even when the later lookups fail.
bool VulkanInstance::Initialize(bool with_surface, bool with_validation,
                                bool with_synchronization_validation) {
  Functions& f = functions_;
  if (!f.vkGetInstanceProcAddr || !f.vkDestroyInstance) {
    QOV_LOG_ERROR(kLogCore, "Failed to get Vulkan loader function pointers");
    return false;
  }

// Without an instance the loader resolves only global commands, which is why the rest of the table
// has to wait until the instance exists.
#define QOV_GLOBAL_FUNCTION(name) \
  f.name = reinterpret_cast<PFN_##name>(f.vkGetInstanceProcAddr(VK_NULL_HANDLE, #name))
  QOV_GLOBAL_FUNCTION(vkCreateInstance);
  QOV_GLOBAL_FUNCTION(vkEnumerateInstanceExtensionProperties);
  QOV_GLOBAL_FUNCTION(vkEnumerateInstanceLayerProperties);
  QOV_GLOBAL_FUNCTION(vkEnumerateInstanceVersion);
#undef QOV_GLOBAL_FUNCTION
  // vkEnumerateInstanceVersion is left out of the check because a Vulkan 1.0 loader does not have
  // it.
  if (!f.vkCreateInstance || !f.vkEnumerateInstanceExtensionProperties ||
      !f.vkEnumerateInstanceLayerProperties) {
    QOV_LOG_ERROR(kLogCore,
                  "Failed to get Vulkan global function pointers via vkGetInstanceProcAddr");
    return false;
  }
  // If the function is absent or fails, api_version_ keeps its initial 1.0 and the version checks
  // below take their 1.0 branches.
  if (f.vkEnumerateInstanceVersion) {
    uint32_t version = VK_API_VERSION_1_0;
    if (f.vkEnumerateInstanceVersion(&version) == VK_SUCCESS) {
      api_version_ = version;
    }
  }

  // The wanted extensions, all optional here, in the order they are considered.
  std::vector<WantedExtension> wanted;
  // From 1.1 on these queries are core, so the flag is set without asking for the extension. It
  // therefore means that the functions are available, not that the extension is in the enabled
  // list.
  if (api_version_ >= VK_API_VERSION_1_1) {
    extensions_.khr_get_physical_device_properties2 = true;
  } else {
    wanted.push_back({VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME,
                      &extensions_.khr_get_physical_device_properties2});
  }
  wanted.push_back({VK_EXT_DEBUG_UTILS_EXTENSION_NAME, &extensions_.ext_debug_utils});
  wanted.push_back(
      {VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME, &extensions_.khr_portability_enumeration});
  if (with_surface) {
    wanted.push_back({VK_KHR_SURFACE_EXTENSION_NAME, &extensions_.khr_surface});
    wanted.push_back({VK_KHR_XLIB_SURFACE_EXTENSION_NAME, &extensions_.khr_xlib_surface});
  }

  // The enabled list points into the enumerated records, which live until creation is over.
  std::vector<VkExtensionProperties> implementation_extensions;
  // A null layer name asks for what the implementation itself and implicitly enabled layers offer.
  // A failure ends initialization, although each single extension is still optional at this point.
  EnumerateStep step = EnumerateAll(implementation_extensions, [&](uint32_t* count, auto* items) {
    return f.vkEnumerateInstanceExtensionProperties(nullptr, count, items);
  });
  if (step == EnumerateStep::kCountFailed) {
    QOV_LOG_WARN(kLogCore, "Failed to get the Vulkan instance extension count");
    return false;
  }
  if (step == EnumerateStep::kFillFailed) {
    QOV_LOG_WARN(kLogCore, "Failed to get the Vulkan instance extensions");
    return false;
  }
  std::vector<const char*> enabled_extensions;
  for (const VkExtensionProperties& extension : implementation_extensions) {
    WantedExtension* entry = FindWanted(wanted, extension.extensionName);
    // Names not in the wanted set are ignored. The name pushed is the string constant held by the
    // wanted entry.
    if (entry && !*entry->enabled) {
      enabled_extensions.push_back(entry->name);
      *entry->enabled = true;
    }
  }
  // Marks the end of the implementation's extensions in the list; what a layer adds goes behind
  // it. The retry after a failed creation relies on this order to cut the layer's part off.
  const size_t implementation_extension_count = enabled_extensions.size();

  std::vector<const char*> enabled_layers;
  bool validation_layer_enabled = false;
  // Synchronization validation is looked for only inside this branch, so asking for it without
  // `with_validation` changes nothing.
  if (with_validation) {
    std::vector<VkLayerProperties> layers;
    if (EnumerateAll(layers, [&](uint32_t* count, auto* items) {
          return f.vkEnumerateInstanceLayerProperties(count, items);
        }) != EnumerateStep::kDone) {
      layers.clear();
    }
    for (const VkLayerProperties& layer : layers) {
      if (std::strcmp(layer.layerName, kValidationLayerName) != 0) {
        continue;
      }
      std::vector<VkExtensionProperties> layer_extensions;
      // If the layer's extensions cannot be listed, the layer itself is left out and creation goes
      // on without validation.
      if (EnumerateAll(layer_extensions, [&](uint32_t* count, auto* items) {
            return f.vkEnumerateInstanceExtensionProperties(layer.layerName, count, items);
          }) != EnumerateStep::kDone) {
        continue;
      }
      for (const VkExtensionProperties& extension : layer_extensions) {
        // This extension is not in `wanted`, as no Extensions flag stands for it;
        // synchronization_validation_enabled_ records it and keeps the name from being added
        // twice.
        if (with_synchronization_validation && !synchronization_validation_enabled_ &&
            std::strcmp(extension.extensionName, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME) == 0) {
          enabled_extensions.push_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
          synchronization_validation_enabled_ = true;
          continue;
        }
        WantedExtension* entry = FindWanted(wanted, extension.extensionName);
        // Reached when the layer offers something the implementation did not, for example debug
        // utils. The mark lets the retry take the flag back.
        if (entry && !*entry->enabled) {
          enabled_extensions.push_back(entry->name);
          *entry->enabled = true;
          entry->layer_provided = true;
        }
      }
      if (!validation_layer_enabled) {
        enabled_layers.push_back(kValidationLayerName);
        validation_layer_enabled = true;
      }
    }
  }

  VkApplicationInfo application_info = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
  application_info.pApplicationName = "Ombrel";
  application_info.applicationVersion = 1;
  // This is the highest version the application intends to use, and from 1.1 on it may exceed the
  // loader's own: a 1.1 loader is still asked for 1.3. A 1.0 implementation may refuse anything
  // above 1.0, hence the other branch.
  application_info.apiVersion =
      api_version_ >= VK_API_VERSION_1_1 ? VK_API_VERSION_1_3 : VK_API_VERSION_1_0;
  VkInstanceCreateInfo create_info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  // With the portability extension enabled, devices that do not fully conform to Vulkan are listed
  // only when this bit is set.
  if (extensions_.khr_portability_enumeration && extensions_.khr_get_physical_device_properties2) {
    create_info.flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
  }
  create_info.pApplicationInfo = &application_info;
  create_info.enabledLayerCount = static_cast<uint32_t>(enabled_layers.size());
  create_info.ppEnabledLayerNames = enabled_layers.data();
  create_info.enabledExtensionCount = static_cast<uint32_t>(enabled_extensions.size());
  create_info.ppEnabledExtensionNames = enabled_extensions.data();
  const VkValidationFeatureEnableEXT synchronization_feature =
      VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
  // Chained by address into create_info, so it and the feature value it points at must stay in
  // scope until the instance has been created.
  VkValidationFeaturesEXT validation_features = {VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
  validation_features.enabledValidationFeatureCount = 1;
  validation_features.pEnabledValidationFeatures = &synchronization_feature;
  if (synchronization_validation_enabled_) {
    create_info.pNext = &validation_features;
  }
  VkResult result = f.vkCreateInstance(&create_info, nullptr, &instance_);
  // Only these two answers lead to a second attempt; any other error is final.
  if (result == VK_ERROR_LAYER_NOT_PRESENT || result == VK_ERROR_EXTENSION_NOT_PRESENT) {
    // The layer advertised itself but cannot be used: once more without it and without what it
    // provided.
    for (WantedExtension& entry : wanted) {
      if (entry.layer_provided) {
        *entry.enabled = false;
        entry.layer_provided = false;
      }
    }
    validation_layer_enabled = false;
    synchronization_validation_enabled_ = false;
    create_info.pNext = nullptr;
    enabled_layers.clear();
    // With three implementation extensions and one from the layer, the list shrinks from four to
    // three. The counts and pointers in create_info were taken earlier and have to be set again.
    enabled_extensions.resize(implementation_extension_count);
    create_info.enabledLayerCount = 0;
    create_info.ppEnabledLayerNames = nullptr;
    create_info.enabledExtensionCount = static_cast<uint32_t>(enabled_extensions.size());
    create_info.ppEnabledExtensionNames = enabled_extensions.data();
    instance_ = VK_NULL_HANDLE;
    result = f.vkCreateInstance(&create_info, nullptr, &instance_);
  }
  // The handle is reset because the destructor takes a non-null instance_ for a live instance.
  if (result != VK_SUCCESS) {
    instance_ = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogCore, "Failed to create a Vulkan instance: {}", ResultToString(result));
    return false;
  }

  bool functions_found = true;
  // Looks up one entry and notes a miss without stopping. A null for an enabled extension counts
  // as a failure too, so a set flag guarantees usable pointers once Create has succeeded.
  auto load = [&](auto& entry, const char* name) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(
        f.vkGetInstanceProcAddr(instance_, name));
    functions_found &= entry != nullptr;
  };
#define QOV_INSTANCE_FUNCTION(name) load(f.name, #name)
  QOV_INSTANCE_FUNCTION(vkCreateDevice);
  QOV_INSTANCE_FUNCTION(vkDestroyDevice);
  QOV_INSTANCE_FUNCTION(vkEnumerateDeviceExtensionProperties);
  QOV_INSTANCE_FUNCTION(vkEnumeratePhysicalDevices);
  QOV_INSTANCE_FUNCTION(vkGetDeviceProcAddr);
  QOV_INSTANCE_FUNCTION(vkGetPhysicalDeviceFeatures);
  QOV_INSTANCE_FUNCTION(vkGetPhysicalDeviceFormatProperties);
  QOV_INSTANCE_FUNCTION(vkGetPhysicalDeviceMemoryProperties);
  QOV_INSTANCE_FUNCTION(vkGetPhysicalDeviceProperties);
  QOV_INSTANCE_FUNCTION(vkGetPhysicalDeviceQueueFamilyProperties);
  if (extensions_.khr_surface) {
    QOV_INSTANCE_FUNCTION(vkDestroySurfaceKHR);
    QOV_INSTANCE_FUNCTION(vkGetPhysicalDeviceSurfaceCapabilitiesKHR);
    QOV_INSTANCE_FUNCTION(vkGetPhysicalDeviceSurfaceFormatsKHR);
    QOV_INSTANCE_FUNCTION(vkGetPhysicalDeviceSurfacePresentModesKHR);
    QOV_INSTANCE_FUNCTION(vkGetPhysicalDeviceSurfaceSupportKHR);
  }
  if (extensions_.khr_xlib_surface) {
    QOV_INSTANCE_FUNCTION(vkCreateXlibSurfaceKHR);
    QOV_INSTANCE_FUNCTION(vkGetPhysicalDeviceXlibPresentationSupportKHR);
  }
  // Both branches fill the same three fields, so callers need not know whether the core or the KHR
  // name was found. With neither available, the fields stay null.
  if (api_version_ >= VK_API_VERSION_1_1) {
    QOV_INSTANCE_FUNCTION(vkGetPhysicalDeviceFeatures2);
    QOV_INSTANCE_FUNCTION(vkGetPhysicalDeviceMemoryProperties2);
    QOV_INSTANCE_FUNCTION(vkGetPhysicalDeviceProperties2);
  } else if (extensions_.khr_get_physical_device_properties2) {
    load(f.vkGetPhysicalDeviceFeatures2, "vkGetPhysicalDeviceFeatures2KHR");
    load(f.vkGetPhysicalDeviceMemoryProperties2, "vkGetPhysicalDeviceMemoryProperties2KHR");
    load(f.vkGetPhysicalDeviceProperties2, "vkGetPhysicalDeviceProperties2KHR");
  }
  if (extensions_.ext_debug_utils) {
    QOV_INSTANCE_FUNCTION(vkCreateDebugUtilsMessengerEXT);
    QOV_INSTANCE_FUNCTION(vkDestroyDebugUtilsMessengerEXT);
    QOV_INSTANCE_FUNCTION(vkSetDebugUtilsObjectNameEXT);
  }
#undef QOV_INSTANCE_FUNCTION
  if (!functions_found) {
    QOV_LOG_ERROR(kLogCore, "Failed to get all Vulkan instance function pointers");
    return false;
  }

  // The presenter's window-handle surface is an Xlib surface (SDL makes those on X11).
  if (with_surface && !(extensions_.khr_surface && extensions_.khr_xlib_surface)) {
    QOV_LOG_ERROR(kLogCore, "The Vulkan instance doesn't support surface types used by Ombrel");
    return false;
  }

  QOV_LOG_INFO(kLogCore, "Vulkan instance API version {}.{}.{}. Enabled layers and extensions:",
               api_version_ >> 22, VK_API_VERSION_MINOR(api_version_),
               VK_API_VERSION_PATCH(api_version_));
  for (const char* layer : enabled_layers) {
    QOV_LOG_INFO(kLogCore, "* {}", layer);
  }
  for (const char* extension : enabled_extensions) {
    QOV_LOG_INFO(kLogCore, "* {}", extension);
  }

  // The messenger is created last, and its severities are fixed at creation. Making the logger
  // more verbose later does not bring in more messages, whereas making it quieter works at once
  // because the callback checks the level again.
  if (extensions_.ext_debug_utils && cvars::vulkan_log_debug_messages) {
    VkDebugUtilsMessageSeverityFlagsEXT severities = 0;
    if (std::shared_ptr<spdlog::logger> gpu_logger = GetLoggerShared(kLogGpu)) {
      if (gpu_logger->should_log(spdlog::level::debug)) {
        severities |= VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT;
      }
      if (gpu_logger->should_log(spdlog::level::info)) {
        severities |= VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT;
      }
      if (gpu_logger->should_log(spdlog::level::warn)) {
        severities |= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
      }
      if (gpu_logger->should_log(spdlog::level::err)) {
        severities |= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
      }
    }
    // With no logger, or one that accepts none of the four levels, the mask stays 0 and no
    // messenger is made, which spares the driver the work of composing messages.
    if (severities) {
      VkDebugUtilsMessengerCreateInfoEXT messenger_info = {
          VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
      messenger_info.messageSeverity = severities;
      messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                   VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                   VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
      messenger_info.pfnUserCallback = DebugUtilsMessengerCallback;
      messenger_info.pUserData = this;
      result =
          f.vkCreateDebugUtilsMessengerEXT(instance_, &messenger_info, nullptr, &debug_messenger_);
      // Logging is a convenience, so this failure does not fail Initialize; the null handle tells
      // the destructor there is nothing to destroy.
      if (result != VK_SUCCESS) {
        debug_messenger_ = VK_NULL_HANDLE;
        QOV_LOG_WARN(kLogCore, "Failed to create the Vulkan debug utils messenger: {}",
                     ResultToString(result));
      }
    }
  }
  return true;
}

// Also runs on objects whose Initialize failed, so each handle is tested. The messenger is a child
// of the instance and has to go first.
VulkanInstance::~VulkanInstance() {
  if (instance_) {
    if (debug_messenger_) {
      functions_.vkDestroyDebugUtilsMessengerEXT(instance_, debug_messenger_, nullptr);
    }
    functions_.vkDestroyInstance(instance_, nullptr);
  }
  // The loader is unloaded next, the RenderDoc hookup last (member order).
}

// An attempt succeeds only with VK_SUCCESS and at least one device. With 15 attempts and a pause
// before each but the first, a system without devices blocks the caller for at least 14 * 0.2 s =
// 2.8 s.
void VulkanInstance::EnumeratePhysicalDevices(std::vector<VkPhysicalDevice>& devices_out) const {
  devices_out.clear();
  for (uint32_t attempt = 1; attempt <= kEnumerationAttempts; ++attempt) {
    if (attempt > 1) {
      thread::Sleep(kEnumerationRetryDelayUs);
    }
    // The same count-then-fill pair as elsewhere, but the failing result is reported.
    VkResult result;
    // Declared outside the loop because the warning below reports the last count together with the
    // last result.
    uint32_t count;
    for (;;) {
      count = 0;
      result = functions_.vkEnumeratePhysicalDevices(instance_, &count, nullptr);
      if (result != VK_SUCCESS || !count) {
        break;
      }
      devices_out.resize(count);
      result = functions_.vkEnumeratePhysicalDevices(instance_, &count, devices_out.data());
      // VK_INCOMPLETE means devices appeared between the two calls: count again at once, without
      // using up an attempt.
      if (result != VK_INCOMPLETE) {
        break;
      }
    }
    if (result == VK_SUCCESS && count) {
      devices_out.resize(count);
      return;
    }
    devices_out.clear();
    QOV_LOG_WARN(kLogCore,
                 "Vulkan physical device enumeration attempt {}/{} found none (VkResult {}, "
                 "count {})",
                 attempt, kEnumerationAttempts, ResultToString(result), count);
  }
}

VkBool32 VKAPI_PTR VulkanInstance::DebugUtilsMessengerCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT types,
    const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void* user_data) {
  spdlog::level::level_enum level;
  // The severity bits grow with importance, so they can be compared as numbers, and a value
  // between two known ones falls to the lower level.
  if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    level = spdlog::level::err;
  } else if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
    level = spdlog::level::warn;
  } else if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT) {
    level = spdlog::level::info;
  } else {
    level = spdlog::level::debug;
  }
  spdlog::logger* logger = GetLogger(kLogGpu);
  // Tested before any text is built, so a message that is not wanted costs little.
  if (!logger || !logger->should_log(level)) {
    return VK_FALSE;
  }
  std::string line = "Vulkan " + DebugMessageSeverityToString(severity) + " (" +
                     DebugMessageTypesToString(types) + ", ID ";
  if (callback_data) {
    line += std::to_string(callback_data->messageIdNumber);
    if (callback_data->pMessageIdName) {
      line += ": ";
      line += callback_data->pMessageIdName;
    }
    line += ")";
    if (callback_data->pMessage) {
      line += ": ";
      line += callback_data->pMessage;
    }
    bool has_items = false;
    // Queue labels, command buffer labels and objects share one parenthesis: the first item of any
    // kind opens it and later ones add a comma, as in " (queue label 0: a, object 0: ...)". With
    // no items nothing is opened, so the closing one depends on has_items.
    auto begin_item = [&]() {
      line += has_items ? ", " : " (";
      has_items = true;
    };
    for (uint32_t i = 0; i < callback_data->queueLabelCount; ++i) {
      begin_item();
      line += "queue label " + std::to_string(i) + ": ";
      const char* name = callback_data->pQueueLabels[i].pLabelName;
      line += name ? name : "";
    }
    for (uint32_t i = 0; i < callback_data->cmdBufLabelCount; ++i) {
      begin_item();
      line += "command buffer label " + std::to_string(i) + ": ";
      const char* name = callback_data->pCmdBufLabels[i].pLabelName;
      line += name ? name : "";
    }
    for (uint32_t i = 0; i < callback_data->objectCount; ++i) {
      const VkDebugUtilsObjectNameInfoEXT& object = callback_data->pObjects[i];
      begin_item();
      line += fmt::format("object {}: {} 0x{:x}", i, ObjectTypeToString(object.objectType),
                          object.objectHandle);
      if (object.pObjectName) {
        line += " '";
        line += object.pObjectName;
        line += "'";
      }
    }
    if (has_items) {
      line += ")";
    }
  } else {
    line += "0)";
  }
  // The text goes in as an argument and not as the format string, so braces in a driver message
  // are printed as they are.
  logger->log(spdlog::source_loc{__FILE__, __LINE__, __PRETTY_FUNCTION__}, level, "{}", line);
  return VK_FALSE;
}

}  // namespace qov::ui::vulkan
