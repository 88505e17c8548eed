/*
 * Implements a Vulkan loader and one physical device as plain functions that answer from, and
 * write to, whichever FakeVulkan is current. Code under test starts from entry_points(), resolves
 * instance functions by name through GetInstanceProcAddr, and gets device functions through the
 * GetDeviceProcAddr found there. Queries copy the fake's fields out, while creation, lookup, flush
 * and invalidate calls leave records in it for the test to read. Vulkan's signatures have no room
 * for a context pointer, so a file-wide pointer links the functions to the fake, and a Scope must
 * be alive whenever one that uses it is called.
 */
#include "fake_vulkan.h"

#include <cstring>

namespace qov::ui::vulkan::testing {

namespace {

// Points at the test's own object, not at a copy, so a field changed after creation shows in the
// next call. Null outside a Scope, and the functions below dereference it unchecked.
FakeVulkan* current = nullptr;

// Made-up, distinct, non-null handles. Nothing here dereferences them; they only have to compare
// equal to themselves and differ from VK_NULL_HANDLE.
VkInstance const kInstance = reinterpret_cast<VkInstance>(uintptr_t(0x1000));
VkPhysicalDevice const kPhysicalDevice = reinterpret_cast<VkPhysicalDevice>(uintptr_t(0x2000));
VkDevice const kDevice = reinterpret_cast<VkDevice>(uintptr_t(0x3000));

// Vulkan's two-call enumeration. Without an array it reports the full size; with one, count is the
// capacity on entry and the number written on return. With three records and room for two, it
// writes two, sets count to 2 and returns VK_INCOMPLETE.
template <typename T>
VkResult FillList(const std::vector<T>& source, uint32_t* count, T* items) {
  if (!items) {
    *count = uint32_t(source.size());
    return VK_SUCCESS;
  }
  uint32_t n = std::min<uint32_t>(*count, uint32_t(source.size()));
  for (uint32_t i = 0; i < n; ++i) {
    items[i] = source[i];
  }
  *count = n;
  return n < source.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

// Builds the records anew on each call, so edits to the fake's name lists take effect at once.
std::vector<VkExtensionProperties> ExtensionRecords(const std::vector<std::string>& names) {
  std::vector<VkExtensionProperties> records;
  for (const std::string& name : names) {
    VkExtensionProperties record = {};
    // Copying at most one byte less than the array into a zeroed record keeps the name terminated;
    // a longer name is cut short.
    std::strncpy(record.extensionName, name.c_str(), sizeof(record.extensionName) - 1);
    record.specVersion = 1;
    records.push_back(record);
  }
  return records;
}

VKAPI_ATTR VkResult VKAPI_CALL EnumerateInstanceVersion(uint32_t* version) {
  *version = current->instance_version;
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL EnumerateInstanceExtensionProperties(const char* layer,
                                                                    uint32_t* count,
                                                                    VkExtensionProperties* items) {
  // A null layer name asks for the extensions of the loader itself rather than those of a layer.
  if (!layer) {
    return FillList(ExtensionRecords(current->instance_extensions), count, items);
  }
  auto found = current->layer_extensions.find(layer);
  // The answer depends on layer_extensions alone, not on the layers list. A layer in that list
  // without a map entry is enumerated but fails here; an entry with an empty vector succeeds with
  // no extensions.
  if (found == current->layer_extensions.end()) {
    return VK_ERROR_LAYER_NOT_PRESENT;
  }
  return FillList(ExtensionRecords(found->second), count, items);
}

VKAPI_ATTR VkResult VKAPI_CALL EnumerateInstanceLayerProperties(uint32_t* count,
                                                                VkLayerProperties* items) {
  std::vector<VkLayerProperties> records;
  for (const std::string& name : current->layers) {
    VkLayerProperties record = {};
    std::strncpy(record.layerName, name.c_str(), sizeof(record.layerName) - 1);
    records.push_back(record);
  }
  return FillList(records, count, items);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* info,
                                              const VkAllocationCallbacks*, VkInstance* instance) {
  // The names are copied into strings because the caller's arrays need only live until
  // vkCreateInstance returns.
  FakeVulkan::CreateInstanceCall call;
  for (uint32_t i = 0; i < info->enabledLayerCount; ++i) {
    call.layers.push_back(info->ppEnabledLayerNames[i]);
  }
  for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
    call.extensions.push_back(info->ppEnabledExtensionNames[i]);
  }
  call.flags = info->flags;
  // A recorded version of 0 can mean that the caller passed no application info at all.
  call.api_version = info->pApplicationInfo ? info->pApplicationInfo->apiVersion : 0;
  // Recorded before the failure check, so a refused attempt is kept too. A caller that fails with
  // layers and then retries without them leaves two entries, in that order.
  current->create_instance_calls.push_back(call);
  if (current->layers_fail_at_creation && info->enabledLayerCount) {
    return VK_ERROR_LAYER_NOT_PRESENT;
  }
  *instance = kInstance;
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance, const VkAllocationCallbacks*) {}

VKAPI_ATTR VkResult VKAPI_CALL EnumeratePhysicalDevices(VkInstance, uint32_t* count,
                                                        VkPhysicalDevice* devices) {
  // Only count queries add a time, so the number of times is also the index of the next answer. A
  // fill call steps back by one to use the same answer as the count query before it. With counts
  // {0, 1}, the first query reports 0, the second 1, the fill after it also 1, and a third query
  // repeats 1.
  size_t attempt = current->enumeration_times.size();
  if (!devices) {
    current->enumeration_times.push_back(std::chrono::steady_clock::now());
  } else if (attempt) {
    --attempt;
  }
  const std::vector<uint32_t>& counts = current->physical_device_counts;
  // The empty check must come first: size() - 1 would wrap around on an empty list.
  uint32_t available = counts.empty() ? 0 : counts[std::min(attempt, counts.size() - 1)];
  if (!devices) {
    *count = available;
    return VK_SUCCESS;
  }
  *count = std::min(*count, available);
  for (uint32_t i = 0; i < *count; ++i) {
    // Each slot gets the same handle, so a count above one shows several entries but still one
    // device behind them.
    devices[i] = kPhysicalDevice;
  }
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties(VkPhysicalDevice,
                                                       VkPhysicalDeviceProperties* properties) {
  *properties = current->properties;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFeatures(VkPhysicalDevice,
                                                     VkPhysicalDeviceFeatures* features) {
  *features = current->features;
}

// Copies the fake's record of a structure's type into it, keeping the chain link.
template <typename T>
void FillStructure(VkBaseOutStructure* target, const T& source) {
  // The copy overwrites the whole structure, link included. The fake's own pNext is normally null,
  // so without restoring the caller's link the loop in GetPhysicalDeviceFeatures2 would end here
  // and leave later structures unanswered.
  VkBaseOutStructure* next = target->pNext;
  std::memcpy(target, &source, sizeof(T));
  // The type comes from the fake's record, which therefore has to carry the right sType; the
  // constructor sets it. A test that replaces a whole record must set it again.
  target->sType = reinterpret_cast<const VkBaseInStructure*>(&source)->sType;
  target->pNext = next;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFeatures2(VkPhysicalDevice,
                                                      VkPhysicalDeviceFeatures2* features) {
  features->features = current->features;
  for (auto* s = reinterpret_cast<VkBaseOutStructure*>(features->pNext); s; s = s->pNext) {
    // Structures are matched on sType alone, without a look at device_extensions or the API
    // version. A test that offers an extension's feature sets the record here and lists the
    // extension separately.
    switch (s->sType) {
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES:
        FillStructure(s, current->features_12);
        break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES:
        FillStructure(s, current->features_13);
        break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES:
        FillStructure(s, current->dynamic_rendering);
        break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT:
        FillStructure(s, current->fault);
        break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT:
        FillStructure(s, current->interlock);
        break;
      default:
        break;  // everything else unsupported: stays all false
    }
  }
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties2(VkPhysicalDevice,
                                                        VkPhysicalDeviceProperties2* properties) {
  properties->properties = current->properties;
  for (auto* s = reinterpret_cast<VkBaseOutStructure*>(properties->pNext); s; s = s->pNext) {
    // Only the driver's ID and name are written; the other members of the structure keep what the
    // caller put there.
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES) {
      auto* driver = reinterpret_cast<VkPhysicalDeviceDriverProperties*>(s);
      driver->driverID = VK_DRIVER_ID_MESA_LLVMPIPE;
      std::strcpy(driver->driverName, "fake");
    }
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES) {
      reinterpret_cast<VkPhysicalDeviceVulkan12Properties*>(s)
          ->framebufferIntegerColorSampleCounts = current->framebuffer_integer_color_sample_counts;
    }
  }
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFormatProperties(VkPhysicalDevice, VkFormat format,
                                                             VkFormatProperties* properties) {
  auto found = current->format_features.find(format);
  // A find rather than operator[], so that asking about an unlisted format does not add it to the
  // test's map.
  const VkFormatFeatureFlags features = found != current->format_features.end() ? found->second : 0;
  *properties = {features, features, features};
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceQueueFamilyProperties(
    VkPhysicalDevice, uint32_t* count, VkQueueFamilyProperties* families) {
  // The Vulkan function returns void, so a list cut short shows only in the count, not as
  // VK_INCOMPLETE.
  FillList(current->queue_families, count, families);
}

VKAPI_ATTR void VKAPI_CALL
GetPhysicalDeviceMemoryProperties(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* memory) {
  *memory = current->memory;
}

VKAPI_ATTR void VKAPI_CALL
GetPhysicalDeviceMemoryProperties2(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties2* memory) {
  memory->memoryProperties = current->memory;
}

VKAPI_ATTR VkResult VKAPI_CALL EnumerateDeviceExtensionProperties(VkPhysicalDevice, const char*,
                                                                  uint32_t* count,
                                                                  VkExtensionProperties* items) {
  // The layer name is ignored: a query for a layer gets the device's own list.
  return FillList(ExtensionRecords(current->device_extensions), count, items);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice, const VkDeviceCreateInfo* info,
                                            const VkAllocationCallbacks*, VkDevice* device) {
  FakeVulkan& fake = *current;
  // The records add up over calls: extensions, chain types and queue requests are appended and the
  // two feature flags only ever turn on. A test that creates two devices on one fake sees both
  // requests merged, except for enabled_features, which holds the latest one given.
  fake.device_created = true;
  for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
    fake.enabled_device_extensions.push_back(info->ppEnabledExtensionNames[i]);
  }
  // Only features passed through pEnabledFeatures are stored. Those in a VkPhysicalDeviceFeatures2
  // on the chain leave just their sType in create_chain.
  if (info->pEnabledFeatures) {
    fake.enabled_features = *info->pEnabledFeatures;
  }
  for (auto* s = static_cast<const VkBaseInStructure*>(info->pNext); s; s = s->pNext) {
    fake.create_chain.push_back(s->sType);
    // Dynamic rendering can be enabled through its own structure or through the Vulkan 1.3 one.
    // Both feed the same flag, and the OR keeps a later structure with the feature off from
    // clearing it.
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES) {
      fake.enabled_dynamic_rendering |=
          reinterpret_cast<const VkPhysicalDeviceDynamicRenderingFeatures*>(s)->dynamicRendering;
    }
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES) {
      fake.enabled_dynamic_rendering |=
          reinterpret_cast<const VkPhysicalDeviceVulkan13Features*>(s)->dynamicRendering;
    }
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT) {
      fake.enabled_device_fault |=
          reinterpret_cast<const VkPhysicalDeviceFaultFeaturesEXT*>(s)->deviceFault;
    }
  }
  for (uint32_t i = 0; i < info->queueCreateInfoCount; ++i) {
    fake.queue_requests.emplace_back(info->pQueueCreateInfos[i].queueFamilyIndex,
                                     info->pQueueCreateInfos[i].queueCount);
  }
  *device = kDevice;
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice, const VkAllocationCallbacks*) {
  ++current->devices_destroyed;
}

// Gives each family and index its own handle, so tests can tell queues apart: family 1, index 2 is
// 0x4012. This holds for indices below 16, as index 16 of family 0 would equal index 0 of family
// 1.
VKAPI_ATTR void VKAPI_CALL GetDeviceQueue(VkDevice, uint32_t family, uint32_t index,
                                          VkQueue* queue) {
  *queue = reinterpret_cast<VkQueue>(uintptr_t(0x4000 + family * 16 + index));
}

VKAPI_ATTR VkResult VKAPI_CALL FlushMappedMemoryRanges(VkDevice, uint32_t count,
                                                       const VkMappedMemoryRange* ranges) {
  // Ranges are stored exactly as passed, in call order, so a test can check their offsets and
  // sizes against nonCoherentAtomSize. Several calls run together in one list.
  current->flushed_ranges.insert(current->flushed_ranges.end(), ranges, ranges + count);
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL InvalidateMappedMemoryRanges(VkDevice, uint32_t count,
                                                            const VkMappedMemoryRange* ranges) {
  current->invalidated_ranges.insert(current->invalidated_ranges.end(), ranges, ranges + count);
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDebugUtilsMessenger(VkInstance,
                                                         const VkDebugUtilsMessengerCreateInfoEXT*,
                                                         const VkAllocationCallbacks*,
                                                         VkDebugUtilsMessengerEXT* messenger) {
  // The create info is not kept, so the caller's callback is never invoked from here; only the
  // number of messengers shows.
  ++current->messengers_created;
  *messenger = reinterpret_cast<VkDebugUtilsMessengerEXT>(uintptr_t(0x5000));
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL GetDeviceFaultInfo(VkDevice, VkDeviceFaultCountsEXT* counts,
                                                  VkDeviceFaultInfoEXT* info) {
  const FakeVulkan& fake = *current;
  // The first of two calls: without arrays to fill, only the counts are reported. An info
  // structure with both arrays null counts as such a query too, and its description stays
  // untouched.
  if (!info || (!info->pAddressInfos && !info->pVendorInfos)) {
    counts->addressInfoCount = uint32_t(fake.fault_addresses.size());
    counts->vendorInfoCount = uint32_t(fake.fault_vendor_infos.size());
    counts->vendorBinarySize = 0;
    return VK_SUCCESS;
  }
  std::strcpy(info->description, fake.fault_description.c_str());
  // On entry the counts are the capacities of the caller's arrays, on return the entries written:
  // room for one of two addresses gives 1.
  counts->addressInfoCount =
      std::min<uint32_t>(counts->addressInfoCount, uint32_t(fake.fault_addresses.size()));
  for (uint32_t i = 0; i < counts->addressInfoCount; ++i) {
    info->pAddressInfos[i] = fake.fault_addresses[i];
  }
  counts->vendorInfoCount =
      std::min<uint32_t>(counts->vendorInfoCount, uint32_t(fake.fault_vendor_infos.size()));
  for (uint32_t i = 0; i < counts->vendorInfoCount; ++i) {
    info->pVendorInfos[i] = fake.fault_vendor_infos[i];
  }
  return VK_SUCCESS;
}

// Debug names and the messenger's end are called on the fake device too (pipelines are named
// where the instance has debug utils): each through a function of its own type, since a call
// through a pointer of another type is undefined.
VKAPI_ATTR VkResult VKAPI_CALL SetDebugUtilsObjectName(VkDevice,
                                                       const VkDebugUtilsObjectNameInfoEXT*) {
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL DestroyDebugUtilsMessenger(VkInstance, VkDebugUtilsMessengerEXT,
                                                      const VkAllocationCallbacks*) {}

// Every other entry: present, and never called by the paths under test.
VKAPI_ATTR void VKAPI_CALL Unused() {}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice, const char* name) {
  // Noted before any decision, so names answered with null are recorded as well.
  current->device_lookups.push_back(name);
  // The order sets the priority: a missing name beats the test's own function, which in turn beats
  // the built-in ones.
  if (current->missing_functions.count(name)) {
    return nullptr;
  }
  if (auto found = current->device_functions.find(name); found != current->device_functions.end()) {
    return found->second;
  }
  if (!std::strcmp(name, "vkGetDeviceQueue")) {
    return reinterpret_cast<PFN_vkVoidFunction>(GetDeviceQueue);
  }
  if (!std::strcmp(name, "vkGetDeviceFaultInfoEXT")) {
    return reinterpret_cast<PFN_vkVoidFunction>(GetDeviceFaultInfo);
  }
  if (!std::strcmp(name, "vkFlushMappedMemoryRanges")) {
    return reinterpret_cast<PFN_vkVoidFunction>(FlushMappedMemoryRanges);
  }
  if (!std::strcmp(name, "vkInvalidateMappedMemoryRanges")) {
    return reinterpret_cast<PFN_vkVoidFunction>(InvalidateMappedMemoryRanges);
  }
  // Unknown names get a non-null pointer, so a device table loads in full without a fake for each
  // entry. Such an entry may be looked up or replaced by a hook, but not called through its real
  // type. This includes vkDestroyDevice: the version that counts comes from the instance lookup.
  return reinterpret_cast<PFN_vkVoidFunction>(Unused);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance,
                                                             const char* name) {
  if (current->missing_functions.count(name)) {
    return nullptr;
  }
  struct Entry {
    const char* name;
    PFN_vkVoidFunction function;
  };
// The functions differ in type, so each is cast to the generic pointer type for the table; the
// caller casts it back to the real one before calling.
#define QOV_FAKE(name, function) \
  { name, reinterpret_cast<PFN_vkVoidFunction>(function) }
  // Built once and shared by all fakes, which works because the functions hold no state and find
  // the fake through the current pointer. The surface entries need only be present, and the KHR
  // names share the functions of their core versions.
  static const Entry kEntries[] = {
      QOV_FAKE("vkCreateInstance", CreateInstance),
      QOV_FAKE("vkEnumerateInstanceExtensionProperties", EnumerateInstanceExtensionProperties),
      QOV_FAKE("vkEnumerateInstanceLayerProperties", EnumerateInstanceLayerProperties),
      QOV_FAKE("vkCreateDevice", CreateDevice),
      QOV_FAKE("vkDestroyDevice", DestroyDevice),
      QOV_FAKE("vkEnumerateDeviceExtensionProperties", EnumerateDeviceExtensionProperties),
      QOV_FAKE("vkEnumeratePhysicalDevices", EnumeratePhysicalDevices),
      QOV_FAKE("vkGetDeviceProcAddr", GetDeviceProcAddr),
      QOV_FAKE("vkGetPhysicalDeviceFeatures", GetPhysicalDeviceFeatures),
      QOV_FAKE("vkGetPhysicalDeviceFormatProperties", GetPhysicalDeviceFormatProperties),
      QOV_FAKE("vkGetPhysicalDeviceMemoryProperties", GetPhysicalDeviceMemoryProperties),
      QOV_FAKE("vkGetPhysicalDeviceProperties", GetPhysicalDeviceProperties),
      QOV_FAKE("vkGetPhysicalDeviceQueueFamilyProperties", GetPhysicalDeviceQueueFamilyProperties),
      QOV_FAKE("vkDestroySurfaceKHR", Unused),
      QOV_FAKE("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", Unused),
      QOV_FAKE("vkGetPhysicalDeviceSurfaceFormatsKHR", Unused),
      QOV_FAKE("vkGetPhysicalDeviceSurfacePresentModesKHR", Unused),
      QOV_FAKE("vkGetPhysicalDeviceSurfaceSupportKHR", Unused),
      QOV_FAKE("vkCreateXlibSurfaceKHR", Unused),
      QOV_FAKE("vkGetPhysicalDeviceXlibPresentationSupportKHR", Unused),
      QOV_FAKE("vkGetPhysicalDeviceFeatures2", GetPhysicalDeviceFeatures2),
      QOV_FAKE("vkGetPhysicalDeviceMemoryProperties2", GetPhysicalDeviceMemoryProperties2),
      QOV_FAKE("vkGetPhysicalDeviceProperties2", GetPhysicalDeviceProperties2),
      QOV_FAKE("vkGetPhysicalDeviceFeatures2KHR", GetPhysicalDeviceFeatures2),
      QOV_FAKE("vkGetPhysicalDeviceMemoryProperties2KHR", GetPhysicalDeviceMemoryProperties2),
      QOV_FAKE("vkGetPhysicalDeviceProperties2KHR", GetPhysicalDeviceProperties2),
      QOV_FAKE("vkCreateDebugUtilsMessengerEXT", CreateDebugUtilsMessenger),
      QOV_FAKE("vkDestroyDebugUtilsMessengerEXT", DestroyDebugUtilsMessenger),
      QOV_FAKE("vkSetDebugUtilsObjectNameEXT", SetDebugUtilsObjectName),
  };
#undef QOV_FAKE
  // Kept out of the static table because its presence depends on the current fake. A null answer
  // is how a Vulkan 1.0 loader looks to a caller.
  if (!std::strcmp(name, "vkEnumerateInstanceVersion")) {
    return current->has_enumerate_instance_version
               ? reinterpret_cast<PFN_vkVoidFunction>(EnumerateInstanceVersion)
               : nullptr;
  }
  for (const Entry& entry : kEntries) {
    if (!std::strcmp(entry.name, name)) {
      return entry.function;
    }
  }
  // Unlike the device lookup, an unknown name gives null here, so an instance function that the
  // code under test newly requires must be added to the table.
  return nullptr;
}

}  // namespace

FakeVulkan::FakeVulkan() {
  properties.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 250);
  properties.driverVersion = VK_MAKE_API_VERSION(0, 23, 1, 0);
  properties.vendorID = 0x10005;
  std::strcpy(properties.deviceName, "fake device");
  // Matters once a test takes the coherent flag off the memory type, as FakeNonCoherentDevice
  // does; flushes then have to respect this atom.
  properties.limits.nonCoherentAtomSize = 64;
  properties.limits.maxImageDimension2D = 16384;
  features.independentBlend = VK_TRUE;
  features.fragmentStoresAndAtomics = VK_TRUE;
  features.vertexPipelineStoresAndAtomics = VK_TRUE;
  features.geometryShader = VK_TRUE;
  features.fillModeNonSolid = VK_TRUE;
  // FillStructure copies these types into the caller's structures, so they must be set even where
  // all features stay off.
  features_12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  features_13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
  dynamic_rendering.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES;
  fault.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT;
  interlock.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT;
  device_extensions = {"VK_KHR_swapchain"};
  // One family with a single queue; the members not given here are zero.
  queue_families = {{VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 1}};
  memory.memoryTypeCount = 1;
  // Type 0 lives in heap 0, the single heap of 1 GiB (1 << 30 bytes) below.
  memory.memoryTypes[0] = {
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0};
  memory.memoryHeapCount = 1;
  memory.memoryHeaps[0] = {uint64_t(1) << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
}

// vkDestroyInstance is handed over directly and is not in the lookup table. Both pointers can be
// taken without a Scope, but GetInstanceProcAddr needs one when called.
VulkanInstance::LoaderEntryPoints FakeVulkan::entry_points() const {
  return {GetInstanceProcAddr, DestroyInstance};
}

// The same handle that enumeration reports, so a test can create a device without enumerating
// first.
VkPhysicalDevice FakeVulkan::physical_device() const {
  return kPhysicalDevice;
}

// Keeps only the address, so the fake must outlive the Scope and stay where it is.
FakeVulkan::Scope::Scope(FakeVulkan& fake) {
  current = &fake;
}
// Clears the pointer instead of restoring an earlier one, so scopes do not nest. Devices and
// instances must be destroyed before this runs, since DestroyDevice still writes to the current
// fake; FakeVulkanDevice ensures it by declaring its scope ahead of them.
FakeVulkan::Scope::~Scope() {
  current = nullptr;
}

}  // namespace qov::ui::vulkan::testing
