#include "ui/vulkan/vulkan_util.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging.h"

namespace qov::ui::vulkan::util {

namespace {

std::atomic<bool> device_fault_reported{false};
// The failures of each operation so far, by its name: each has a budget of its own, so that a
// frequent failure of one operation does not hide the first failures of another.
std::mutex result_failure_mutex;
std::map<std::string, uint32_t, std::less<>>& ResultFailureCounts() {
  static auto* counts = new std::map<std::string, uint32_t, std::less<>>();
  return *counts;
}
std::atomic<bool> memory_dump_written{false};
std::atomic<uint32_t> image_create_failure_count{0};
std::atomic<uint32_t> image_memory_type_failure_count{0};
std::atomic<uint32_t> image_allocate_failure_count{0};
std::atomic<uint32_t> image_bind_failure_count{0};

// Records 1 to 8 of a kind, then those whose number is a multiple of 1024.
bool ImageDiagnosticDue(std::atomic<uint32_t>& counter, uint32_t& number_out) {
  number_out = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return number_out < 9 || number_out % 1024 == 0;
}

void LogDeviceFaultReport(const VulkanDevice* device) {
  if (!device || !device->extensions().ext_device_fault || !device->properties().deviceFault) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanDeviceFault: VK_EXT_device_fault deviceFault feature is unavailable");
    return;
  }
  PFN_vkGetDeviceProcAddr get_device_proc_addr =
      device->vulkan_instance()->functions().vkGetDeviceProcAddr;
  auto get_fault_info = get_device_proc_addr
                            ? reinterpret_cast<PFN_vkGetDeviceFaultInfoEXT>(
                                  get_device_proc_addr(device->device(), "vkGetDeviceFaultInfoEXT"))
                            : nullptr;
  if (!get_fault_info) {
    QOV_LOG_ERROR(kLogGpu, "VulkanDeviceFault: VK_EXT_device_fault is unavailable or not enabled");
    return;
  }
  VkDeviceFaultCountsEXT counts = {VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT};
  VkDeviceFaultInfoEXT info = {VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT};
  VkResult result = get_fault_info(device->device(), &counts, &info);
  if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
    QOV_LOG_ERROR(kLogGpu, "VulkanDeviceFault: count query returned {} ({})", ResultName(result),
                  int32_t(result));
    return;
  }
  counts.addressInfoCount = std::min<uint32_t>(counts.addressInfoCount, 256);
  counts.vendorInfoCount = std::min<uint32_t>(counts.vendorInfoCount, 256);
  counts.vendorBinarySize = 0;
  std::vector<VkDeviceFaultAddressInfoEXT> addresses(counts.addressInfoCount);
  std::vector<VkDeviceFaultVendorInfoEXT> vendor_infos(counts.vendorInfoCount);
  const uint32_t address_capacity = counts.addressInfoCount;
  const uint32_t vendor_capacity = counts.vendorInfoCount;
  info.pAddressInfos = addresses.data();
  info.pVendorInfos = vendor_infos.data();
  info.pVendorBinaryData = nullptr;
  result = get_fault_info(device->device(), &counts, &info);
  if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
    QOV_LOG_ERROR(kLogGpu, "VulkanDeviceFault: detail query returned {} ({})", ResultName(result),
                  int32_t(result));
    return;
  }
  QOV_LOG_ERROR(
      kLogGpu,
      "VulkanDeviceFault: description='{}' addresses={} vendor_infos={} "
      "binary_bytes={}",
      std::string_view(info.description, strnlen(info.description, sizeof(info.description))),
      counts.addressInfoCount, counts.vendorInfoCount, counts.vendorBinarySize);
  for (uint32_t i = 0; i < std::min(counts.addressInfoCount, address_capacity); ++i) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanDeviceFault: address[{}] type={} reported=0x{:X} precision=0x{:X}", i,
                  uint32_t(addresses[i].addressType), addresses[i].reportedAddress,
                  addresses[i].addressPrecision);
  }
  for (uint32_t i = 0; i < std::min(counts.vendorInfoCount, vendor_capacity); ++i) {
    const VkDeviceFaultVendorInfoEXT& vendor = vendor_infos[i];
    QOV_LOG_ERROR(kLogGpu, "VulkanDeviceFault: vendor[{}] description='{}' code=0x{:X} data=0x{:X}",
                  i,
                  std::string_view(vendor.description,
                                   strnlen(vendor.description, sizeof(vendor.description))),
                  vendor.vendorFaultCode, vendor.vendorFaultData);
  }
}

int32_t HeapIndexOfType(const VulkanDevice& device, uint32_t memory_type) {
  VkPhysicalDeviceMemoryProperties memory_properties = {};
  device.vulkan_instance()->functions().vkGetPhysicalDeviceMemoryProperties(
      device.physical_device(), &memory_properties);
  if (memory_type >= memory_properties.memoryTypeCount) {
    return -1;
  }
  return int32_t(memory_properties.memoryTypes[memory_type].heapIndex);
}

int32_t LowestBit(uint32_t bits) {
  return bits ? std::countr_zero(bits) : -1;
}

// vkAllocateMemory of `requirements` in `memory_type`, as the dedicated allocation of `buffer`
// or `image` when the device has dedicated allocations. `allocate_info` keeps the record for
// diagnostics.
VkResult AllocateDedicatedMemory(const VulkanDevice& device,
                                 const VkMemoryRequirements& requirements, uint32_t memory_type,
                                 VkBuffer buffer, VkImage image,
                                 VkMemoryAllocateInfo& allocate_info, VkDeviceMemory& memory_out) {
  allocate_info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocate_info.allocationSize = requirements.size;
  allocate_info.memoryTypeIndex = memory_type;
  VkMemoryDedicatedAllocateInfo dedicated_info = {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
  if (device.extensions().khr_dedicated_allocation) {
    dedicated_info.buffer = buffer;
    dedicated_info.image = image;
    allocate_info.pNext = &dedicated_info;
  }
  VkResult result =
      device.functions().vkAllocateMemory(device.device(), &allocate_info, nullptr, &memory_out);
  allocate_info.pNext = nullptr;
  return result;
}

void WriteOptionalOutputs(uint32_t memory_type, VkDeviceSize allocation_size,
                          uint32_t* memory_type_out, VkDeviceSize* memory_size_out) {
  if (memory_type_out) {
    *memory_type_out = memory_type;
  }
  if (memory_size_out) {
    *memory_size_out = allocation_size;
  }
}

}  // namespace

const char* ResultName(VkResult result) {
  // On the number: some names are newer than the enumeration in the packaged headers.
  switch (static_cast<int32_t>(result)) {
#define QOV_RESULT(name) \
  case name:             \
    return #name;
    QOV_RESULT(VK_SUCCESS)
    QOV_RESULT(VK_NOT_READY)
    QOV_RESULT(VK_TIMEOUT)
    QOV_RESULT(VK_EVENT_SET)
    QOV_RESULT(VK_EVENT_RESET)
    QOV_RESULT(VK_INCOMPLETE)
    QOV_RESULT(VK_SUBOPTIMAL_KHR)
    QOV_RESULT(VK_THREAD_IDLE_KHR)
    QOV_RESULT(VK_THREAD_DONE_KHR)
    QOV_RESULT(VK_OPERATION_DEFERRED_KHR)
    QOV_RESULT(VK_OPERATION_NOT_DEFERRED_KHR)
    QOV_RESULT(VK_PIPELINE_COMPILE_REQUIRED)
    QOV_RESULT(VK_ERROR_OUT_OF_HOST_MEMORY)
    QOV_RESULT(VK_ERROR_OUT_OF_DEVICE_MEMORY)
    QOV_RESULT(VK_ERROR_INITIALIZATION_FAILED)
    QOV_RESULT(VK_ERROR_DEVICE_LOST)
    QOV_RESULT(VK_ERROR_MEMORY_MAP_FAILED)
    QOV_RESULT(VK_ERROR_LAYER_NOT_PRESENT)
    QOV_RESULT(VK_ERROR_EXTENSION_NOT_PRESENT)
    QOV_RESULT(VK_ERROR_FEATURE_NOT_PRESENT)
    QOV_RESULT(VK_ERROR_INCOMPATIBLE_DRIVER)
    QOV_RESULT(VK_ERROR_TOO_MANY_OBJECTS)
    QOV_RESULT(VK_ERROR_FORMAT_NOT_SUPPORTED)
    QOV_RESULT(VK_ERROR_FRAGMENTED_POOL)
    QOV_RESULT(VK_ERROR_UNKNOWN)
    QOV_RESULT(VK_ERROR_COMPRESSION_EXHAUSTED_EXT)
    QOV_RESULT(VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS)
    QOV_RESULT(VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT)
    QOV_RESULT(VK_ERROR_FRAGMENTATION)
    QOV_RESULT(VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT)
    QOV_RESULT(VK_ERROR_INVALID_EXTERNAL_HANDLE)
    QOV_RESULT(VK_ERROR_OUT_OF_POOL_MEMORY)
    QOV_RESULT(VK_ERROR_IMAGE_USAGE_NOT_SUPPORTED_KHR)
    QOV_RESULT(VK_ERROR_VIDEO_PICTURE_LAYOUT_NOT_SUPPORTED_KHR)
    QOV_RESULT(VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR)
    QOV_RESULT(VK_ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR)
    QOV_RESULT(VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR)
    QOV_RESULT(VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR)
    QOV_RESULT(VK_ERROR_INVALID_SHADER_NV)
    QOV_RESULT(VK_ERROR_VALIDATION_FAILED_EXT)
    QOV_RESULT(VK_ERROR_INCOMPATIBLE_DISPLAY_KHR)
    QOV_RESULT(VK_ERROR_OUT_OF_DATE_KHR)
    QOV_RESULT(VK_ERROR_NATIVE_WINDOW_IN_USE_KHR)
    QOV_RESULT(VK_ERROR_SURFACE_LOST_KHR)
#undef QOV_RESULT
    case int32_t{kIncompatibleShaderBinaryExt}:
      return "VK_INCOMPATIBLE_SHADER_BINARY_EXT";
    case int32_t{kPipelineBinaryMissingKhr}:
      return "VK_PIPELINE_BINARY_MISSING_KHR";
    case int32_t{kErrorNotEnoughSpaceKhr}:
      return "VK_ERROR_NOT_ENOUGH_SPACE_KHR";
    case int32_t{kErrorInvalidVideoStdParametersKhr}:
      return "VK_ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR";
    case int32_t{kErrorPresentTimingQueueFullExt}:
      return "VK_ERROR_PRESENT_TIMING_QUEUE_FULL_EXT";
    case int32_t{kErrorNotPermitted}:
      return "VK_ERROR_NOT_PERMITTED";
    default:
      return "VK_RESULT_UNRECOGNIZED";
  }
}

void LogVkResultFailure(const VulkanDevice* device, const char* operation, VkResult result) {
  if (result == VK_ERROR_DEVICE_LOST) {
    bool expected = false;
    if (device_fault_reported.compare_exchange_strong(expected, true)) {
      LogDeviceFaultReport(device);
    }
  }
  const char* name = operation ? operation : "unknown operation";
  // Suboptimal is a success code (the image was acquired or presented; the swap chain merely no
  // longer matches the surface exactly, as after every resize on some drivers): noted at debug
  // level, outside the budget, so that it never hides a real failure.
  if (result == VK_SUBOPTIMAL_KHR) {
    QOV_LOG_DEBUG(kLogGpu, "VulkanResult: {} returned {} ({})", name, ResultName(result),
                  int32_t(result));
    return;
  }
  uint32_t number = 0;
  {
    std::lock_guard lock(result_failure_mutex);
    number = ++ResultFailureCounts()[name];
  }
  if (number >= 9 && !std::has_single_bit(number)) {
    return;
  }
  QOV_LOG_ERROR(kLogGpu, "VulkanResult: {} returned {} ({})", name, ResultName(result),
                int32_t(result));
  LogVulkanMemoryBudget(device, operation ? operation : "Vulkan failure");
}

void LogVulkanMemoryBudget(const VulkanDevice* device, const char* reason) {
  if (!device) {
    return;
  }
  const VulkanInstance::Functions& ifn = device->vulkan_instance()->functions();
  VkPhysicalDeviceMemoryProperties2 properties2 = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
  VkPhysicalDeviceMemoryBudgetPropertiesEXT budget = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
  const bool budget_available =
      ifn.vkGetPhysicalDeviceMemoryProperties2 && device->extensions().ext_memory_budget;
  if (budget_available) {
    properties2.pNext = &budget;
    ifn.vkGetPhysicalDeviceMemoryProperties2(device->physical_device(), &properties2);
  } else {
    ifn.vkGetPhysicalDeviceMemoryProperties(device->physical_device(),
                                            &properties2.memoryProperties);
  }
  const VkPhysicalDeviceMemoryProperties& memory = properties2.memoryProperties;
  const uint32_t heap_count = std::min<uint32_t>(memory.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
  const uint32_t type_count = std::min<uint32_t>(memory.memoryTypeCount, VK_MAX_MEMORY_TYPES);
  QOV_LOG_INFO(kLogGpu,
               "VulkanMemoryBudget: reason='{}' device='{}' heaps={} memory_types={} "
               "extension_available={}",
               reason ? reason : "unspecified", device->properties().device_name, heap_count,
               type_count, budget_available);
  for (uint32_t i = 0; i < heap_count; ++i) {
    const VkMemoryHeap& heap = memory.memoryHeaps[i];
    if (budget_available) {
      VkDeviceSize available = budget.heapUsage[i] > budget.heapBudget[i]
                                   ? 0
                                   : budget.heapBudget[i] - budget.heapUsage[i];
      QOV_LOG_INFO(kLogGpu,
                   "VulkanMemoryBudget: heap[{}] flags=0x{:X} size={} budget={} usage={} "
                   "available={}",
                   i, heap.flags, heap.size, budget.heapBudget[i], budget.heapUsage[i], available);
    } else {
      QOV_LOG_INFO(kLogGpu,
                   "VulkanMemoryBudget: heap[{}] flags=0x{:X} size={} budget=unavailable "
                   "usage=unavailable",
                   i, heap.flags, heap.size);
    }
  }
  for (uint32_t i = 0; i < type_count; ++i) {
    QOV_LOG_INFO(kLogGpu, "VulkanMemoryBudget: memory_type[{}] flags=0x{:X} heap={}", i,
                 memory.memoryTypes[i].propertyFlags, memory.memoryTypes[i].heapIndex);
  }
  if (!budget_available) {
    QOV_LOG_INFO(kLogGpu,
                 "VulkanMemoryBudget: VK_EXT_memory_budget is unavailable; budget/usage not "
                 "reported");
  }
}

void LogMemoryBudgetOnce(const VulkanDevice* device) {
  bool expected = false;
  if (!memory_dump_written.compare_exchange_strong(expected, true)) {
    return;
  }
  QOV_LOG_ERROR(kLogGpu,
                "VulkanAllocDiag: === first host image allocation failure: one-shot dump ===");
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) {
    QOV_LOG_ERROR(kLogGpu, "VulkanAllocDiag: /proc/self/status open failed");
  } else {
    static constexpr std::string_view kKept[] = {
        "VmPeak:", "VmSize:", "VmRSS:", "VmHWM:", "VmSwap:", "Threads:"};
    char line[256];
    while (std::fgets(line, sizeof(line), status)) {
      std::string_view text(line);
      bool kept = false;
      for (std::string_view prefix : kKept) {
        kept |= text.starts_with(prefix);
      }
      if (!kept) {
        continue;
      }
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
      }
      QOV_LOG_ERROR(kLogGpu, "VulkanAllocDiag: process {}", text);
    }
    std::fclose(status);
  }
  LogVulkanMemoryBudget(device, "allocation failure");
}

int32_t ChooseMemoryType(const VulkanDevice& device, uint32_t allowed_types,
                         MemoryPurpose purpose) {
  uint32_t preferred;
  switch (purpose) {
    case MemoryPurpose::kDeviceLocal:
      preferred = allowed_types & device.memory_types_device_local();
      break;
    case MemoryPurpose::kUpload:
      allowed_types &= device.memory_types_host_visible();
      preferred = allowed_types & ~device.memory_types_host_cached();
      break;
    case MemoryPurpose::kReadback:
      allowed_types &= device.memory_types_host_visible();
      preferred = allowed_types & device.memory_types_host_cached();
      break;
    default:
      return -1;
  }
  return preferred ? LowestBit(preferred) : LowestBit(allowed_types);
}

bool CreateDedicatedAllocationBuffer(const VulkanDevice& device, VkDeviceSize size,
                                     VkBufferUsageFlags usage, MemoryPurpose purpose,
                                     VkBuffer& buffer_out, VkDeviceMemory& memory_out,
                                     uint32_t* memory_type_out, VkDeviceSize* memory_size_out) {
  buffer_out = VK_NULL_HANDLE;
  memory_out = VK_NULL_HANDLE;
  const VulkanDevice::Functions& dfn = device.functions();
  VkDevice vk_device = device.device();
  VkBufferCreateInfo buffer_info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  buffer_info.size = size;
  buffer_info.usage = usage;
  buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer buffer;
  if (dfn.vkCreateBuffer(vk_device, &buffer_info, nullptr, &buffer) != VK_SUCCESS) {
    return false;
  }
  VkMemoryRequirements requirements;
  dfn.vkGetBufferMemoryRequirements(vk_device, buffer, &requirements);
  int32_t memory_type = ChooseMemoryType(device, requirements.memoryTypeBits, purpose);
  if (memory_type < 0) {
    dfn.vkDestroyBuffer(vk_device, buffer, nullptr);
    return false;
  }
  VkMemoryAllocateInfo allocate_info;
  VkDeviceMemory memory;
  if (AllocateDedicatedMemory(device, requirements, uint32_t(memory_type), buffer, VK_NULL_HANDLE,
                              allocate_info, memory) != VK_SUCCESS) {
    dfn.vkDestroyBuffer(vk_device, buffer, nullptr);
    return false;
  }
  if (dfn.vkBindBufferMemory(vk_device, buffer, memory, 0) != VK_SUCCESS) {
    dfn.vkDestroyBuffer(vk_device, buffer, nullptr);
    dfn.vkFreeMemory(vk_device, memory, nullptr);
    return false;
  }
  buffer_out = buffer;
  memory_out = memory;
  WriteOptionalOutputs(uint32_t(memory_type), allocate_info.allocationSize, memory_type_out,
                       memory_size_out);
  return true;
}

bool CreateDedicatedAllocationImage(const VulkanDevice& device,
                                    const VkImageCreateInfo& create_info, MemoryPurpose purpose,
                                    VkImage& image_out, VkDeviceMemory& memory_out,
                                    uint32_t* memory_type_out, VkDeviceSize* memory_size_out) {
  image_out = VK_NULL_HANDLE;
  memory_out = VK_NULL_HANDLE;
  const VulkanDevice::Functions& dfn = device.functions();
  VkDevice vk_device = device.device();
  uint32_t number;
  VkImage image;
  VkResult result = dfn.vkCreateImage(vk_device, &create_info, nullptr, &image);
  if (result != VK_SUCCESS) {
    if (ImageDiagnosticDue(image_create_failure_count, number)) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanAllocDiag: vkCreateImage failed #{} result={} ({}) extent={}x{}x{} "
                    "mipLevels={} arrayLayers={} samples=0x{:X} format={} usage=0x{:X} "
                    "tiling={} flags=0x{:X}",
                    number, int32_t(result), ResultName(result), create_info.extent.width,
                    create_info.extent.height, create_info.extent.depth, create_info.mipLevels,
                    create_info.arrayLayers, uint32_t(create_info.samples),
                    int32_t(create_info.format), create_info.usage, int32_t(create_info.tiling),
                    create_info.flags);
    }
    LogMemoryBudgetOnce(&device);
    return false;
  }
  VkMemoryRequirements requirements;
  dfn.vkGetImageMemoryRequirements(vk_device, image, &requirements);
  int32_t memory_type = ChooseMemoryType(device, requirements.memoryTypeBits, purpose);
  if (memory_type < 0) {
    if (ImageDiagnosticDue(image_memory_type_failure_count, number)) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanAllocDiag: ChooseMemoryType failed #{} supported_types=0x{:X} "
                    "purpose={}",
                    number, requirements.memoryTypeBits, uint32_t(purpose));
    }
    LogMemoryBudgetOnce(&device);
    dfn.vkDestroyImage(vk_device, image, nullptr);
    return false;
  }
  VkMemoryAllocateInfo allocate_info;
  VkDeviceMemory memory;
  result = AllocateDedicatedMemory(device, requirements, uint32_t(memory_type), VK_NULL_HANDLE,
                                   image, allocate_info, memory);
  if (result != VK_SUCCESS) {
    if (ImageDiagnosticDue(image_allocate_failure_count, number)) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanAllocDiag: vkAllocateMemory failed #{} result={} ({}) "
                    "allocationSize={} memoryTypeIndex={} heapIndex={} memoryTypeBits=0x{:X}",
                    number, int32_t(result), ResultName(result), allocate_info.allocationSize,
                    memory_type, HeapIndexOfType(device, uint32_t(memory_type)),
                    requirements.memoryTypeBits);
    }
    LogMemoryBudgetOnce(&device);
    dfn.vkDestroyImage(vk_device, image, nullptr);
    return false;
  }
  result = dfn.vkBindImageMemory(vk_device, image, memory, 0);
  if (result != VK_SUCCESS) {
    if (ImageDiagnosticDue(image_bind_failure_count, number)) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanAllocDiag: vkBindImageMemory failed #{} result={} ({}) "
                    "allocationSize={} memoryTypeIndex={} heapIndex={}",
                    number, int32_t(result), ResultName(result), allocate_info.allocationSize,
                    memory_type, HeapIndexOfType(device, uint32_t(memory_type)));
    }
    LogMemoryBudgetOnce(&device);
    dfn.vkDestroyImage(vk_device, image, nullptr);
    dfn.vkFreeMemory(vk_device, memory, nullptr);
    return false;
  }
  image_out = image;
  memory_out = memory;
  WriteOptionalOutputs(uint32_t(memory_type), allocate_info.allocationSize, memory_type_out,
                       memory_size_out);
  return true;
}

namespace {

// The range of non-coherent mapped memory that covers `length` bytes from `offset`, in whole
// non-coherent atoms within the allocation; false when nothing needs to be done.
bool NonCoherentRange(const VulkanDevice& device, VkDeviceMemory memory, uint32_t memory_type,
                      VkDeviceSize offset, VkDeviceSize allocation_size, VkDeviceSize length,
                      VkMappedMemoryRange& range) {
  if (!length || memory_type >= 32 ||
      (device.memory_types_host_coherent() & (uint32_t(1) << memory_type))) {
    return false;
  }
  const VkDeviceSize atom = device.properties().nonCoherentAtomSize;
  range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
  range.memory = memory;
  range.offset = offset / atom * atom;
  if (length == VK_WHOLE_SIZE) {
    range.size = VK_WHOLE_SIZE;
    return true;
  }
  VkDeviceSize end = std::min((offset + length + atom - 1) / atom * atom, allocation_size);
  if (end <= range.offset) {
    return false;  // nothing of the allocation is in the range
  }
  range.size = end - range.offset;
  return true;
}

}  // namespace

void FlushMappedMemoryRange(const VulkanDevice& device, VkDeviceMemory memory, uint32_t memory_type,
                            VkDeviceSize offset, VkDeviceSize allocation_size,
                            VkDeviceSize length) {
  VkMappedMemoryRange range;
  if (NonCoherentRange(device, memory, memory_type, offset, allocation_size, length, range)) {
    device.functions().vkFlushMappedMemoryRanges(device.device(), 1, &range);
  }
}

void InvalidateMappedMemoryRange(const VulkanDevice& device, VkDeviceMemory memory,
                                 uint32_t memory_type, VkDeviceSize offset,
                                 VkDeviceSize allocation_size, VkDeviceSize length) {
  VkMappedMemoryRange range;
  if (NonCoherentRange(device, memory, memory_type, offset, allocation_size, length, range)) {
    device.functions().vkInvalidateMappedMemoryRanges(device.device(), 1, &range);
  }
}

GraphicsPipeline2DState::GraphicsPipeline2DState() {
  viewport = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  rasterization = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rasterization.polygonMode = VK_POLYGON_MODE_FILL;
  rasterization.cullMode = VK_CULL_MODE_NONE;
  rasterization.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  rasterization.lineWidth = 1.0f;
  multisample = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  blend_attachment = {};
  blend_attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                    VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  blend = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = 1;
  blend.pAttachments = &blend_attachment;
  dynamic_states[0] = VK_DYNAMIC_STATE_VIEWPORT;
  dynamic_states[1] = VK_DYNAMIC_STATE_SCISSOR;
  dynamic = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
}

void GraphicsPipeline2DState::Apply(VkGraphicsPipelineCreateInfo& pipeline_info) const {
  pipeline_info.pViewportState = &viewport;
  pipeline_info.pRasterizationState = &rasterization;
  pipeline_info.pMultisampleState = &multisample;
  pipeline_info.pColorBlendState = &blend;
  pipeline_info.pDynamicState = &dynamic;
}

VkDescriptorSetLayout CreateSingleBindingDescriptorSetLayout(const VulkanDevice& device,
                                                             VkDescriptorType type,
                                                             VkShaderStageFlags stages,
                                                             const VkSampler* immutable_sampler) {
  VkDescriptorSetLayoutBinding binding = {};
  binding.binding = 0;
  binding.descriptorType = type;
  binding.descriptorCount = 1;
  binding.stageFlags = stages;
  binding.pImmutableSamplers = immutable_sampler;
  VkDescriptorSetLayoutCreateInfo layout_info = {
      VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  layout_info.bindingCount = 1;
  layout_info.pBindings = &binding;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  if (device.functions().vkCreateDescriptorSetLayout(device.device(), &layout_info, nullptr,
                                                     &layout) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return layout;
}

VkRenderPass CreateSingleAttachmentRenderPass(const VulkanDevice& device, VkFormat format,
                                              VkAttachmentLoadOp load_op, SingleAttachmentUse use) {
  const bool presented = use == SingleAttachmentUse::kPresented;
  VkAttachmentDescription attachment = {};
  attachment.format = format;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  attachment.loadOp = load_op;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  attachment.finalLayout =
      presented ? VK_IMAGE_LAYOUT_PRESENT_SRC_KHR : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  VkAttachmentReference reference = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &reference;
  VkSubpassDependency dependencies[2] = {};
  dependencies[0].srcSubpass = VK_SUBPASS_EXTERNAL;
  dependencies[0].dstSubpass = 0;
  dependencies[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependencies[1].srcSubpass = 0;
  dependencies[1].dstSubpass = VK_SUBPASS_EXTERNAL;
  dependencies[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  if (presented) {
    // The image comes back from the presentation engine, which read it, and goes to it again.
    const VkAccessFlags color_access =
        VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    dependencies[0].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependencies[0].srcAccessMask = VK_ACCESS_MEMORY_READ_BIT;
    dependencies[0].dstAccessMask = color_access;
    dependencies[0].dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
    dependencies[1].srcAccessMask = color_access;
    dependencies[1].dstStageMask = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
    dependencies[1].dstAccessMask = VK_ACCESS_MEMORY_READ_BIT;
    dependencies[1].dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
  } else {
    dependencies[0].srcStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    dependencies[0].srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
    dependencies[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    dependencies[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    dependencies[1].dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    dependencies[1].dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  }
  VkRenderPassCreateInfo render_pass_info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  render_pass_info.attachmentCount = 1;
  render_pass_info.pAttachments = &attachment;
  render_pass_info.subpassCount = 1;
  render_pass_info.pSubpasses = &subpass;
  render_pass_info.dependencyCount = 2;
  render_pass_info.pDependencies = dependencies;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  if (device.functions().vkCreateRenderPass(device.device(), &render_pass_info, nullptr,
                                            &render_pass) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return render_pass;
}

VkShaderModule CreateShaderModule(const VulkanDevice& device, const uint32_t* code,
                                  size_t code_size) {
  VkShaderModuleCreateInfo module_info = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  module_info.codeSize = code_size;
  module_info.pCode = code;
  VkShaderModule shader_module = VK_NULL_HANDLE;
  if (device.functions().vkCreateShaderModule(device.device(), &module_info, nullptr,
                                              &shader_module) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return shader_module;
}

VkPipeline CreateGraphicsPipeline2D(const VulkanDevice& device, VkPipelineLayout layout,
                                    VkRenderPass render_pass, VkShaderModule vertex_shader,
                                    VkShaderModule fragment_shader, VkPrimitiveTopology topology) {
  VkPipelineShaderStageCreateInfo stages[2] = {};
  stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vertex_shader;
  stages[0].pName = "main";
  stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment_shader;
  stages[1].pName = "main";
  VkPipelineVertexInputStateCreateInfo vertex_input = {
      VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo input_assembly = {
      VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  input_assembly.topology = topology;
  const GraphicsPipeline2DState fixed_state;
  VkGraphicsPipelineCreateInfo pipeline_info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  pipeline_info.stageCount = 2;
  pipeline_info.pStages = stages;
  pipeline_info.pVertexInputState = &vertex_input;
  pipeline_info.pInputAssemblyState = &input_assembly;
  fixed_state.Apply(pipeline_info);
  pipeline_info.layout = layout;
  pipeline_info.renderPass = render_pass;
  pipeline_info.subpass = 0;
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (device.functions().vkCreateGraphicsPipelines(
          device.device(), VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return pipeline;
}

VkPipeline CreateComputePipeline(const VulkanDevice& device, VkPipelineLayout layout,
                                 const uint32_t* code, size_t code_size,
                                 const VkSpecializationInfo* specialization_info,
                                 const char* entry_point) {
  VkShaderModule shader_module = CreateShaderModule(device, code, code_size);
  if (shader_module == VK_NULL_HANDLE) {
    return VK_NULL_HANDLE;
  }
  VkPipeline pipeline =
      CreateComputePipeline(device, layout, shader_module, specialization_info, entry_point);
  device.functions().vkDestroyShaderModule(device.device(), shader_module, nullptr);
  return pipeline;
}

VkPipeline CreateComputePipeline(const VulkanDevice& device, VkPipelineLayout layout,
                                 VkShaderModule shader_module,
                                 const VkSpecializationInfo* specialization_info,
                                 const char* entry_point) {
  VkComputePipelineCreateInfo pipeline_info = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  pipeline_info.stage.module = shader_module;
  pipeline_info.stage.pName = entry_point;
  pipeline_info.stage.pSpecializationInfo = specialization_info;
  pipeline_info.layout = layout;
  pipeline_info.basePipelineHandle = VK_NULL_HANDLE;
  pipeline_info.basePipelineIndex = -1;
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (device.functions().vkCreateComputePipelines(
          device.device(), VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return pipeline;
}

}  // namespace qov::ui::vulkan::util
