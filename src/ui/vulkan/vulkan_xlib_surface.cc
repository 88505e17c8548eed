/*
 * Makes a VkSurfaceKHR from an X11 window through the instance's function table, once both the
 * extension flag and its entry point have been found present.
 */
#include "ui/vulkan/vulkan_xlib_surface.h"

#include <X11/Xlib.h>
// After Xlib: the extension's structures use its types.
#include <vulkan/vulkan_xlib.h>

namespace qov::ui::vulkan {

VkResult CreateXlibSurface(const VulkanInstance& instance,
                           const WindowHandleSurface::XlibWindow& window,
                           VkSurfaceKHR& surface_out) {
  // Nulled first, so the early return below also leaves the caller a null handle.
  surface_out = VK_NULL_HANDLE;
  const VulkanInstance::Functions& ifn = instance.functions();
  if (!instance.extensions().khr_xlib_surface || !ifn.vkCreateXlibSurfaceKHR) {
    return VK_ERROR_EXTENSION_NOT_PRESENT;
  }
  VkXlibSurfaceCreateInfoKHR surface_info = {VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
  surface_info.dpy = window.display;
  surface_info.window = static_cast<Window>(window.window);
  VkResult result =
      ifn.vkCreateXlibSurfaceKHR(instance.instance(), &surface_info, nullptr, &surface_out);
  // A failed Vulkan create call may leave its output undefined, so it is nulled again.
  if (result != VK_SUCCESS) {
    surface_out = VK_NULL_HANDLE;
  }
  return result;
}

}  // namespace qov::ui::vulkan
