#pragma once

// The Vulkan surface of an X11 window, made through the instance's table. Xlib's headers (and
// their macros) stay in the one unit that makes the call.

#include <vulkan/vulkan_core.h>

#include "ui/surface.h"
#include "ui/vulkan/vulkan_instance.h"

namespace qov::ui::vulkan {

// vkCreateXlibSurfaceKHR for the window; VK_ERROR_EXTENSION_NOT_PRESENT when the instance lacks
// VK_KHR_xlib_surface. The caller owns the surface (vkDestroySurfaceKHR).
VkResult CreateXlibSurface(const VulkanInstance& instance,
                           const WindowHandleSurface::XlibWindow& window,
                           VkSurfaceKHR& surface_out);

}  // namespace qov::ui::vulkan
