#pragma once

// Buffers and memory for the fake device of fake_vulkan.h, through device-table hooks: host
// memory behind fake handles, and a fake device whose one memory type is host-visible but not
// coherent, so that flushes show.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "device_function_hook.h"
#include "fake_vulkan.h"
#include "ui/vulkan/vulkan_device.h"
#include "ui/vulkan/vulkan_instance.h"

namespace qov::ui::vulkan::testing {

// Buffers and memory for the fake device: host memory behind fake handles, and requirements
// rounded up to `allocation_granularity`.
class FakeMemory {
 public:
  FakeMemory(const VulkanDevice& device, VkDeviceSize allocation_granularity)
      : create_buffer_(device,
                       [this](VkDevice, const VkBufferCreateInfo* info,
                              const VkAllocationCallbacks*, VkBuffer* buffer) {
                         *buffer = reinterpret_cast<VkBuffer>(++next_handle_);
                         buffer_sizes_[*buffer] = info->size;
                         ++buffers_created;
                         return VK_SUCCESS;
                       }),
        destroy_buffer_(device,
                        [this](VkDevice, VkBuffer buffer, const VkAllocationCallbacks*) {
                          buffer_sizes_.erase(buffer);
                        }),
        requirements_(device,
                      [this, allocation_granularity](VkDevice, VkBuffer buffer,
                                                     VkMemoryRequirements* requirements) {
                        const VkDeviceSize size = buffer_sizes_[buffer];
                        requirements->size = (size + allocation_granularity - 1) /
                                             allocation_granularity * allocation_granularity;
                        requirements->alignment = alignment;
                        requirements->memoryTypeBits = 1;
                      }),
        allocate_(device,
                  [this](VkDevice, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks*,
                         VkDeviceMemory* memory) {
                    if (fail_allocations) {
                      return VK_ERROR_OUT_OF_DEVICE_MEMORY;
                    }
                    // Not value-initialised: a large allocation stays untouched until used.
                    auto storage = std::make_unique_for_overwrite<uint8_t[]>(info->allocationSize);
                    *memory = reinterpret_cast<VkDeviceMemory>(storage.get());
                    memory_[*memory] = std::move(storage);
                    return VK_SUCCESS;
                  }),
        free_(device, [this](VkDevice, VkDeviceMemory memory,
                             const VkAllocationCallbacks*) { memory_.erase(memory); }),
        bind_(device, [](VkDevice, VkBuffer, VkDeviceMemory, VkDeviceSize) { return VK_SUCCESS; }),
        map_(device, [](VkDevice, VkDeviceMemory memory, VkDeviceSize, VkDeviceSize,
                        VkMemoryMapFlags, void** data) {
          *data = reinterpret_cast<void*>(memory);
          return VK_SUCCESS;
        }) {}

  // The alignment every buffer requires.
  VkDeviceSize alignment = 256;
  // Every allocation fails with VK_ERROR_OUT_OF_DEVICE_MEMORY while set.
  bool fail_allocations = false;
  int buffers_created = 0;
  size_t live_buffers() const { return buffer_sizes_.size(); }
  size_t live_allocations() const { return memory_.size(); }

 private:
  uintptr_t next_handle_ = 0x10000;
  std::map<VkBuffer, VkDeviceSize> buffer_sizes_;
  std::map<VkDeviceMemory, std::unique_ptr<uint8_t[]>> memory_;
  DeviceFunctionHook<&VulkanDevice::Functions::vkCreateBuffer> create_buffer_;
  DeviceFunctionHook<&VulkanDevice::Functions::vkDestroyBuffer> destroy_buffer_;
  DeviceFunctionHook<&VulkanDevice::Functions::vkGetBufferMemoryRequirements> requirements_;
  DeviceFunctionHook<&VulkanDevice::Functions::vkAllocateMemory> allocate_;
  DeviceFunctionHook<&VulkanDevice::Functions::vkFreeMemory> free_;
  DeviceFunctionHook<&VulkanDevice::Functions::vkBindBufferMemory> bind_;
  DeviceFunctionHook<&VulkanDevice::Functions::vkMapMemory> map_;
};

// The system's instance and device on the fake loader, configured before creation.
struct FakeVulkanDevice {
  // `with_gpu_emulation`: created as the device that runs the emulated GPU, whose optional
  // features (sparse binding, interlock) are then enabled where the fake offers them.
  explicit FakeVulkanDevice(const std::function<void(FakeVulkan&)>& configure = {},
                            bool with_gpu_emulation = false) {
    if (configure) {
      configure(fake);
    }
    instance = VulkanInstance::Create(fake.entry_points(), false, false);
    if (instance) {
      device = VulkanDevice::CreateIfSupported(instance.get(), fake.physical_device(),
                                               with_gpu_emulation, false);
    }
  }
  FakeVulkan fake;
  FakeVulkan::Scope scope{fake};
  std::unique_ptr<VulkanInstance> instance;
  std::unique_ptr<VulkanDevice> device;
};

// A fake device with one host-visible, non-coherent memory type and an atom of 64 bytes.
struct FakeNonCoherentDevice : FakeVulkanDevice {
  FakeNonCoherentDevice()
      : FakeVulkanDevice([](FakeVulkan& fake) {
          fake.memory.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        }) {}
};

// A fake device for the emulated GPU with sparse binding and sparse buffer residency on its one
// queue family, and one memory type that is device-local, host-visible and coherent.
struct FakeSparseDevice : FakeVulkanDevice {
  FakeSparseDevice()
      : FakeVulkanDevice(
            [](FakeVulkan& fake) {
              fake.features.sparseBinding = VK_TRUE;
              fake.features.sparseResidencyBuffer = VK_TRUE;
              fake.queue_families[0].queueFlags |= VK_QUEUE_SPARSE_BINDING_BIT;
              fake.memory.memoryTypes[0].propertyFlags |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            },
            true) {}
};

}  // namespace qov::ui::vulkan::testing
