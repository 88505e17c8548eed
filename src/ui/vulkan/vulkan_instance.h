#pragma once

// The system's one connection to the Vulkan loader: the loader library loaded at run time, the
// VkInstance with its optional extensions and validation layer, the instance function table, the
// debug messenger that routes driver and layer messages into the "gpu" logger, and physical
// device enumeration. Nothing in the system links against the loader: every Vulkan call goes
// through this table or the device's (vulkan_device.h).

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/dynamic_library.h"
#include "ui/renderdoc_api.h"

// The VK_KHR_xlib_surface entry types, declared on Xlib's own forward-declared display type so
// that this header does not bring Xlib's macros (None, Bool, Status, ...) into every GPU unit.
// They are the very types of <vulkan/vulkan_xlib.h> (checked where the table is filled); a
// surface maker includes that header after <X11/Xlib.h>.
struct _XDisplay;
struct VkXlibSurfaceCreateInfoKHR;

namespace qov::ui::vulkan {

using PFN_CreateXlibSurfaceKHR = VkResult(VKAPI_PTR*)(VkInstance instance,
                                                      const VkXlibSurfaceCreateInfoKHR* info,
                                                      const VkAllocationCallbacks* allocator,
                                                      VkSurfaceKHR* surface);
using PFN_GetPhysicalDeviceXlibPresentationSupportKHR =
    VkBool32(VKAPI_PTR*)(VkPhysicalDevice physical_device, uint32_t queue_family_index,
                         _XDisplay* display, unsigned long visual_id);

class VulkanInstance {
 public:
  // The system loader library.
  static constexpr const char* kLoaderLibraryName = "libvulkan.so.1";
  static constexpr const char* kValidationLayerName = "VK_LAYER_KHRONOS_validation";
  // Attempts of EnumeratePhysicalDevices and the pause before each retry.
  static constexpr uint32_t kEnumerationAttempts = 15;
  static constexpr int64_t kEnumerationRetryDelayUs = 200000;

  // The instance function table. An entry that was not looked up (its extension or version is
  // absent) is null; callers check `extensions()` or `api_version()` first.
  struct Functions {
    // From the loader library's symbols.
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
    PFN_vkDestroyInstance vkDestroyInstance = nullptr;
    // Global, through vkGetInstanceProcAddr without an instance.
    PFN_vkCreateInstance vkCreateInstance = nullptr;
    PFN_vkEnumerateInstanceExtensionProperties vkEnumerateInstanceExtensionProperties = nullptr;
    PFN_vkEnumerateInstanceLayerProperties vkEnumerateInstanceLayerProperties = nullptr;
    // Null on a Vulkan 1.0 loader.
    PFN_vkEnumerateInstanceVersion vkEnumerateInstanceVersion = nullptr;
    // Instance-level, always present.
    PFN_vkCreateDevice vkCreateDevice = nullptr;
    PFN_vkDestroyDevice vkDestroyDevice = nullptr;
    PFN_vkEnumerateDeviceExtensionProperties vkEnumerateDeviceExtensionProperties = nullptr;
    PFN_vkEnumeratePhysicalDevices vkEnumeratePhysicalDevices = nullptr;
    PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr = nullptr;
    PFN_vkGetPhysicalDeviceFeatures vkGetPhysicalDeviceFeatures = nullptr;
    PFN_vkGetPhysicalDeviceFormatProperties vkGetPhysicalDeviceFormatProperties = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties vkGetPhysicalDeviceMemoryProperties = nullptr;
    PFN_vkGetPhysicalDeviceProperties vkGetPhysicalDeviceProperties = nullptr;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties vkGetPhysicalDeviceQueueFamilyProperties = nullptr;
    // VK_KHR_surface.
    PFN_vkDestroySurfaceKHR vkDestroySurfaceKHR = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR vkGetPhysicalDeviceSurfaceCapabilitiesKHR =
        nullptr;
    PFN_vkGetPhysicalDeviceSurfaceFormatsKHR vkGetPhysicalDeviceSurfaceFormatsKHR = nullptr;
    PFN_vkGetPhysicalDeviceSurfacePresentModesKHR vkGetPhysicalDeviceSurfacePresentModesKHR =
        nullptr;
    PFN_vkGetPhysicalDeviceSurfaceSupportKHR vkGetPhysicalDeviceSurfaceSupportKHR = nullptr;
    // VK_KHR_xlib_surface.
    PFN_CreateXlibSurfaceKHR vkCreateXlibSurfaceKHR = nullptr;
    PFN_GetPhysicalDeviceXlibPresentationSupportKHR vkGetPhysicalDeviceXlibPresentationSupportKHR =
        nullptr;
    // Vulkan 1.1, or the "KHR" forms of VK_KHR_get_physical_device_properties2.
    PFN_vkGetPhysicalDeviceFeatures2 vkGetPhysicalDeviceFeatures2 = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties2 vkGetPhysicalDeviceMemoryProperties2 = nullptr;
    PFN_vkGetPhysicalDeviceProperties2 vkGetPhysicalDeviceProperties2 = nullptr;
    // VK_EXT_debug_utils.
    PFN_vkCreateDebugUtilsMessengerEXT vkCreateDebugUtilsMessengerEXT = nullptr;
    PFN_vkDestroyDebugUtilsMessengerEXT vkDestroyDebugUtilsMessengerEXT = nullptr;
    PFN_vkSetDebugUtilsObjectNameEXT vkSetDebugUtilsObjectNameEXT = nullptr;
  };

  // The optional instance extensions, true when enabled on the instance.
  struct Extensions {
    bool khr_surface = false;
    bool khr_xlib_surface = false;
    // Also true without the extension when the instance is Vulkan 1.1 or later.
    bool khr_get_physical_device_properties2 = false;
    bool ext_debug_utils = false;
    bool khr_portability_enumeration = false;
  };

  // The loader's two exported entry points, which everything else is fetched through.
  struct LoaderEntryPoints {
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
    PFN_vkDestroyInstance vkDestroyInstance = nullptr;
  };

  // Attaches RenderDoc when it is injected, loads libvulkan.so.1 and creates the instance.
  // `with_surface` asks for VK_KHR_surface and VK_KHR_xlib_surface and makes them mandatory;
  // `with_validation` asks for the validation layer (creation retries once without it when the
  // layer or one of its extensions turns out missing); `with_synchronization_validation` also
  // turns on the layer's synchronization validation (VK_EXT_validation_features) where the layer
  // offers it. Logs the API version and every enabled layer and extension on the core logger.
  // Null after logging the reason.
  static std::unique_ptr<VulkanInstance> Create(bool with_surface, bool with_validation,
                                                bool with_synchronization_validation = false);
  // The same on given loader entry points instead of the system loader (no RenderDoc hookup, no
  // library is loaded): for a loader that is already in hand, and for tests.
  static std::unique_ptr<VulkanInstance> Create(const LoaderEntryPoints& loader, bool with_surface,
                                                bool with_validation,
                                                bool with_synchronization_validation = false);

  VulkanInstance(const VulkanInstance&) = delete;
  VulkanInstance& operator=(const VulkanInstance&) = delete;
  // Destroys the messenger and the instance, then unloads the loader, then drops the RenderDoc
  // hookup. Every device and surface made from the instance must be gone.
  ~VulkanInstance();

  // Null when RenderDoc is not attached.
  RenderDocAPI* renderdoc_api() const { return renderdoc_api_.get(); }
  const Functions& functions() const { return functions_; }
  // The instance's Vulkan version (VK_MAKE_API_VERSION form); 1.0 on a 1.0 loader.
  uint32_t api_version() const { return api_version_; }
  const Extensions& extensions() const { return extensions_; }
  VkInstance instance() const { return instance_; }
  // The validation layer checks synchronization (asked for at creation and offered by the layer).
  bool synchronization_validation_enabled() const { return synchronization_validation_enabled_; }

  // Clears `devices_out` and fills it with the physical devices. Up to 15 attempts, 200 ms apart,
  // while the loader answers none (each failed attempt is a warning on the core logger); empty
  // when none was found.
  void EnumeratePhysicalDevices(std::vector<VkPhysicalDevice>& devices_out) const;

  // The messenger callback: one record on the "gpu" logger per message, at the level of its
  // severity; never aborts the call (VK_FALSE). Runs on any thread, keeps no state.
  static VkBool32 VKAPI_PTR DebugUtilsMessengerCallback(
      VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT types,
      const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void* user_data);

 private:
  VulkanInstance() = default;
  bool Initialize(bool with_surface, bool with_validation, bool with_synchronization_validation);

  std::unique_ptr<RenderDocAPI> renderdoc_api_;
  DynamicLibrary loader_;
  Functions functions_;
  uint32_t api_version_ = VK_API_VERSION_1_0;
  Extensions extensions_;
  VkInstance instance_ = VK_NULL_HANDLE;
  bool synchronization_validation_enabled_ = false;
  VkDebugUtilsMessengerEXT debug_messenger_ = VK_NULL_HANDLE;
};

}  // namespace qov::ui::vulkan
