/*
 * Runs the external vulkaninfo program, reads its text through a pipe and sorts it line by line
 * into the containers of a VulkanInfo. Unindented lines select a section, and the indented lines
 * below are stored according to it. A count of GPU headings confines the device sections to the
 * first device. Callers must look at ran before using the rest, as a tool that is absent or prints
 * nothing usable yields an ordinary result with ran false.
 */
#include "vulkaninfo.h"

#include <cstdio>
#include <sstream>
#include <string_view>

namespace qov::ui::vulkan::testing {

namespace {

std::string Trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) {
    return "";
  }
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

VulkanInfo RunVulkanInfo() {
  VulkanInfo info;
  // Without a display: the surface part is not wanted and would depend on the X server.
  FILE* pipe = popen("env -u DISPLAY -u WAYLAND_DISPLAY vulkaninfo --text 2>/dev/null", "r");
  if (!pipe) {
    return info;
  }
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, n);
  }
  pclose(pipe);

  enum class Section { kOther, kInstanceExtensions, kDeviceExtensions, kFeatures, kLimits };
  Section section = Section::kOther;
  int gpus = 0;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // "GPU0:" heads the first device's part (the surface part also names GPUs, otherwise).
    if (line.size() > 4 && line.starts_with("GPU") && line.back() == ':' &&
        line.find_first_not_of("0123456789", 3) == line.size() - 1) {
      // In "GPU0:" the first non-digit from index 3 on is the colon at index 4, the last position,
      // so the line counts as a heading.
      ++gpus;
    }
    // Rulers made of '-' or '=' are let through here, because treating one as a heading would end
    // the section it underlines.
    if (!line.empty() && line[0] != '\t' && line[0] != ' ' && line[0] != '-' && line[0] != '=') {
      std::string header = Trim(line);
      if (header.starts_with("Instance Extensions:")) {
        section = Section::kInstanceExtensions;
      } else if (header.starts_with("Device Extensions:") && gpus == 1) {
        section = Section::kDeviceExtensions;
      } else if (header == "VkPhysicalDeviceLimits:" && gpus == 1) {
        section = Section::kLimits;
      } else if (header.starts_with("VkPhysicalDevice") &&
                 header.find("Features") != std::string::npos && gpus == 1) {
        section = Section::kFeatures;
      } else {
        section = Section::kOther;
      }
      continue;
    }
    std::string text = Trim(line);
    if (text.empty()) {
      // A blank line ends an extension list, whereas features and limits run on until the next
      // unindented line.
      if (section == Section::kInstanceExtensions || section == Section::kDeviceExtensions) {
        section = Section::kOther;
      }
      continue;
    }
    size_t colon = text.find(" : extension revision");
    size_t equals = text.find(" = ");
    switch (section) {
      case Section::kInstanceExtensions:
        if (colon != std::string::npos) {
          info.instance_extensions.insert(Trim(text.substr(0, colon)));
        }
        break;
      case Section::kDeviceExtensions:
        if (colon != std::string::npos) {
          info.device_extensions.insert(Trim(text.substr(0, colon)));
        }
        break;
      case Section::kFeatures:
        if (equals != std::string::npos) {
          std::string name = Trim(text.substr(0, equals));
          // A name can occur in several feature structures. operator[] starts it at false, and the
          // OR keeps an earlier true when a later section says false. The 3 skips " = ".
          info.features[name] = info.features[name] || Trim(text.substr(equals + 3)) == "true";
        }
        break;
      case Section::kLimits:
        if (equals != std::string::npos) {
          info.limits[Trim(text.substr(0, equals))] = Trim(text.substr(equals + 3));
        }
        break;
      case Section::kOther:
        break;
    }
  }
  // One empty container is enough to report failure, so callers never compare against a partly
  // parsed result.
  info.ran = !info.instance_extensions.empty() && !info.device_extensions.empty() &&
             !info.features.empty() && !info.limits.empty();
  return info;
}

}  // namespace qov::ui::vulkan::testing
