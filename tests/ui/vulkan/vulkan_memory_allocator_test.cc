// The GPU memory allocator: a thousand mixed resources placed, bound, written by the GPU and read
// back on lavapipe under the validation layer; failures; the creation flags a device gets; and
// flushes of non-coherent memory on the fake device.

#include "ui/vulkan/vulkan_memory_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/device_function_hook.h"
#include "support/fake_memory.h"
#include "support/vulkan_test_fixture.h"

namespace qov::ui::vulkan {
namespace {

using testing::DeviceFunctionHook;
using testing::FakeMemory;
using testing::FakeNonCoherentDevice;
using testing::FakeVulkan;
using testing::FakeVulkanDevice;
using Functions = VulkanDevice::Functions;
using Allocation = VulkanMemoryAllocator::Allocation;

constexpr VkDeviceSize kMiB = VkDeviceSize(1) << 20;

// Counts the device memory objects allocated and freed.
struct MemoryCounter {
  // Both lambdas capture `this`, so the counter has to stay at one address while the hooks are in
  // place. Members are initialised in declaration order, which gives the counts and `refuse_above`
  // their values before either hook can run.
  explicit MemoryCounter(const VulkanDevice& device)
      : allocate(device,
                 [this](VkDevice d, const VkMemoryAllocateInfo* info,
                        const VkAllocationCallbacks* a, VkDeviceMemory* memory) {
                   // A refusal depends on the size alone, so a test can turn down a large block
                   // and still let a smaller one through. The refused call does not reach the
                   // driver and is not counted. With `refuse_above` at 0, every allocation of a
                   // non-zero size fails.
                   if (info->allocationSize > refuse_above) {
                     return VK_ERROR_OUT_OF_DEVICE_MEMORY;
                   }
                   VkResult result = decltype(allocate)::Original()(d, info, a, memory);
                   // Only successes are counted, so that `allocations` can be compared directly
                   // with `frees` at the end of a test.
                   allocations += result == VK_SUCCESS;
                   return result;
                 }),
        free(device, [this](VkDevice d, VkDeviceMemory memory, const VkAllocationCallbacks* a) {
          // Vulkan permits freeing a null handle, which releases nothing, so such a call must not
          // count as a free.
          frees += memory != VK_NULL_HANDLE;
          decltype(free)::Original()(d, memory, a);
        }) {}
  int allocations = 0;
  int frees = 0;
  // vkAllocateMemory fails for larger sizes.
  VkDeviceSize refuse_above = ~VkDeviceSize(0);
  // The hooks are declared after the values that their lambdas use. Destruction runs in reverse
  // order, so the counts outlive both hooks.
  DeviceFunctionHook<&Functions::vkAllocateMemory> allocate;
  DeviceFunctionHook<&Functions::vkFreeMemory> free;
};

class MemoryAllocatorTest : public testing::VulkanTest {
 protected:
  // The flags the device gets, with small blocks and a coarse granularity, so that a thousand
  // small resources fill several blocks and linear and optimal ones meet often.
  std::unique_ptr<VulkanMemoryAllocator> CreateAllocator(VkDeviceSize block_size,
                                                         VkDeviceSize granularity = 1) {
    VulkanMemoryAllocator::CreateInfo create_info;
    // The temporary allocator lives only until the end of this statement. It is made to read its
    // flags, so that the allocator under test gets the same ones and differs only in block size
    // and granularity.
    create_info.flags = CreateVmaAllocator(device(), false)->flags();
    create_info.preferred_block_size = block_size;
    create_info.min_buffer_image_granularity = granularity;
    return VulkanMemoryAllocator::Create(device(), create_info);
  }

  static VkBufferCreateInfo BufferInfo(VkDeviceSize size) {
    VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    // The tests write the buffers with fills and read them with copies, and Vulkan wants a usage
    // bit for each of the two directions.
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return info;
  }
  static VkImageCreateInfo ImageInfo(uint32_t width, uint32_t height, VkImageTiling tiling) {
    VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    // Four bytes a texel, so a tightly packed image takes width * height * 4 bytes. Red is the
    // first byte in memory, which makes it the lowest byte when a texel is read back as a
    // little-endian word.
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = tiling;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return info;
  }
};

// One resource as the test made it. `image` tells which of the two handles is set; the other stays
// null. The struct is copied freely and owns nothing, so the `destroy` lambda has to be called
// exactly once for each resource.
struct Resource {
  bool image;
  bool linear;  // placement class: buffers and linear-tiling images
  VkBuffer buffer = VK_NULL_HANDLE;
  VkImage image_handle = VK_NULL_HANDLE;
  Allocation* allocation = nullptr;
  VkDeviceSize alignment = 1;  // what the placement must honour
  VkDeviceSize bytes = 0;      // the data written and read back
  uint32_t width = 0, height = 0;
  uint32_t pattern = 0;
};

// All the writes are recorded before the first copy, and that order is what exposes an overlap: of
// two resources sharing bytes, the later write has already replaced the data of the earlier one
// when the copies run. Writing and copying one resource at a time would hide it.
TEST_F(MemoryAllocatorTest, ThousandMixedResourcesPlacedBoundWrittenAndReadBack) {
  const Functions& dfn = device().functions();
  VkDevice vk_device = device().device();
  auto fill_buffer = reinterpret_cast<PFN_vkCmdFillBuffer>(
      instance().functions().vkGetDeviceProcAddr(vk_device, "vkCmdFillBuffer"));
  ASSERT_NE(fill_buffer, nullptr);
  // Installed before the allocator exists, so that its first block is counted, and declared before
  // it, so that the hooks are still there if the test returns early and the allocator is destroyed
  // on the way out.
  MemoryCounter counter(device());
  constexpr VkDeviceSize kBlockSize = 4 * kMiB;
  constexpr VkDeviceSize kGranularity = 1024;
  std::unique_ptr<VulkanMemoryAllocator> allocator = CreateAllocator(kBlockSize, kGranularity);
  ASSERT_NE(allocator, nullptr);
  ASSERT_EQ(allocator->buffer_image_granularity(), kGranularity);

  // A fixed seed gives the same sequence of draws in each run, so a failing layout can be
  // reproduced.
  std::mt19937 random(1000);
  std::vector<Resource> resources;
  auto create = [&](int number) {
    Resource r;
    // The OR sets the lowest bit of each byte, so no byte of a pattern is zero and memory that was
    // left zeroed cannot pass for written data. A draw of 0x00FF1200 becomes 0x01FF1301.
    r.pattern = uint32_t(random()) | 0x01010101;
    VulkanMemoryAllocator::AllocationCreateInfo allocation_info;
    allocation_info.purpose = util::MemoryPurpose(random() % 3);
    VkMemoryRequirements requirements;
    VkResult result;
    r.image = random() % 5 < 2;
    if (r.image) {
      r.linear = random() % 2;
      // Sides of 1 to 48 texels keep an image at 48 * 48 * 4 = 9216 packed bytes or less, and odd
      // widths give sizes that do not end on convenient boundaries.
      r.width = 1 + random() % 48;
      r.height = 1 + random() % 48;
      r.bytes = VkDeviceSize(r.width) * r.height * 4;
      VkImageCreateInfo info =
          ImageInfo(r.width, r.height, r.linear ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL);
      result = allocator->CreateImage(info, allocation_info, r.image_handle, r.allocation);
      if (result == VK_SUCCESS) {
        // The requirements are asked of the driver again, not of the allocator, so the checks of
        // size and alignment below have an independent source.
        dfn.vkGetImageMemoryRequirements(vk_device, r.image_handle, &requirements);
      }
    } else {
      // Buffers are always linear for the granularity rule. Numbers 7, 207, 407 and so on, when
      // they come out as buffers, take 3 MiB, which is above the 2 MiB that are half a block. The
      // others take 4 to 16384 bytes in steps of 4, so that a fill with 32-bit words covers them
      // completely.
      r.linear = true;
      // Now and then one larger than half a block, which gets memory of its own.
      r.bytes = number % 200 == 7 ? 3 * kMiB : 4 * (1 + random() % 4096);
      // One buffer in three asks for an alignment of its own, a power of two from 1 to 4096. For
      // the rest the value is 0, which loses to the driver's alignment in the maximum taken below.
      allocation_info.min_alignment = (random() % 3) ? 0 : VkDeviceSize(1) << (random() % 13);
      result =
          allocator->CreateBuffer(BufferInfo(r.bytes), allocation_info, r.buffer, r.allocation);
      if (result == VK_SUCCESS) {
        dfn.vkGetBufferMemoryRequirements(vk_device, r.buffer, &requirements);
      }
    }
    EXPECT_EQ(result, VK_SUCCESS);
    // After a failure `requirements` holds nothing, so the lambda returns before reading it. The
    // resource is not recorded either, and the check of the count after the loop then ends the
    // test.
    if (result != VK_SUCCESS) {
      return;
    }
    r.alignment = std::max<VkDeviceSize>(requirements.alignment, allocation_info.min_alignment);
    // The recorded size has to be exactly the driver's, because the overlap check below computes
    // the end of each resource from it.
    EXPECT_EQ(allocator->GetAllocationInfo(r.allocation).size, requirements.size);
    resources.push_back(r);
  };
  auto destroy = [&](const Resource& r) {
    if (r.image) {
      allocator->DestroyImage(r.image_handle, r.allocation);
    } else {
      allocator->DestroyBuffer(r.buffer, r.allocation);
    }
  };
  // A thousand, then a third of them freed and as many made again in the gaps.
  for (int i = 0; i < 1000; ++i) {
    create(i);
  }
  ASSERT_EQ(resources.size(), 1000u);
  // Shuffling first scatters the freed third over the blocks. Without it the last 333 made would
  // go, and the gaps would lie mostly together at the end.
  std::shuffle(resources.begin(), resources.end(), random);
  for (size_t i = 0; i < 333; ++i) {
    destroy(resources.back());
    resources.pop_back();
  }
  // The numbering goes on from 1000, so the refill can again contain large buffers, at 1007 and
  // 1207.
  for (int i = 1000; i < 1333; ++i) {
    create(i);
  }
  ASSERT_EQ(resources.size(), 1000u);

  // Placement: aligned, no overlap within a memory object, and linear and optimal neighbours
  // never on one granularity page.
  std::map<VkDeviceMemory, std::vector<const Resource*>> by_memory;
  size_t dedicated = 0;
  for (const Resource& r : resources) {
    const VulkanMemoryAllocator::AllocationInfo info = allocator->GetAllocationInfo(r.allocation);
    EXPECT_EQ(info.offset % r.alignment, 0u);
    // These pointers go into the `resources` vector, which must not grow or shrink for as long as
    // the map is used.
    by_memory[info.memory].push_back(&r);
    if (info.dedicated) {
      ++dedicated;
      // An allocation with its own memory object begins at its start. Nothing in this test asks
      // for dedicated memory, so a size above half a block is the one reason expected for it.
      EXPECT_EQ(info.offset, 0u);
      EXPECT_GT(info.size, kBlockSize / 2);
    }
  }
  EXPECT_GT(dedicated, 0u);
  EXPECT_EQ(allocator->dedicated_allocation_count(), dedicated);
  EXPECT_GT(allocator->block_count(), 1u);
  int overlaps = 0, granularity_conflicts = 0;
  for (auto& [memory, list] : by_memory) {
    // Sorted by offset, neighbours are enough for both checks. If no resource reaches into the
    // next one, it cannot reach into a later one either.
    std::sort(list.begin(), list.end(), [&](const Resource* a, const Resource* b) {
      return allocator->GetAllocationInfo(a->allocation).offset <
             allocator->GetAllocationInfo(b->allocation).offset;
    });
    for (size_t i = 1; i < list.size(); ++i) {
      const auto a = allocator->GetAllocationInfo(list[i - 1]->allocation);
      const auto b = allocator->GetAllocationInfo(list[i]->allocation);
      overlaps += a.offset + a.size > b.offset;
      // Compares the page of the last byte of one resource with the page of the first byte of the
      // next. A buffer that ends at 1500 has its last byte on page 1499 / 1024 = 1; an optimal
      // image at 1536 is on page 1 too and conflicts, while one at 2048 is on page 2 and does not.
      // Two different kinds sharing a page with something between them are caught as well, since
      // what lies between differs from one of them.
      granularity_conflicts += list[i - 1]->linear != list[i]->linear &&
                               (a.offset + a.size - 1) / kGranularity == b.offset / kGranularity;
    }
  }
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(granularity_conflicts, 0);

  // Every resource written by the GPU with its own pattern, then all copied out: an overlap
  // would show as another resource's pattern.
  VkDeviceSize total = 0;
  std::vector<VkDeviceSize> readback_offsets;
  for (const Resource& r : resources) {
    readback_offsets.push_back(total);
    // Rounds up to a multiple of 4, as 5 would become 8, because a copy from a four-byte format
    // needs a buffer offset divisible by 4. The sizes made above are multiples of 4 already and
    // stay as they are.
    total += (r.bytes + 3) & ~VkDeviceSize(3);
  }
  VkBuffer readback;
  VkDeviceMemory readback_memory;
  // The readback buffer has its own memory from outside the allocator under test, so a placement
  // error there cannot disturb the data that is compared.
  ASSERT_TRUE(util::CreateDedicatedAllocationBuffer(
      device(), total, VK_BUFFER_USAGE_TRANSFER_DST_BIT, util::MemoryPurpose::kReadback, readback,
      readback_memory));
  VkCommandBuffer commands = BeginOneTimeCommands();
  // Records one barrier between two transfer steps: a global memory barrier, which covers the
  // buffers, and one image barrier for each image, which also changes its layout. It writes into
  // `commands`, so it can be called only between the beginning of the command buffer and its
  // submission.
  auto image_barriers = [&](VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                            VkAccessFlags dst_access) {
    std::vector<VkImageMemoryBarrier> barriers;
    for (const Resource& r : resources) {
      if (r.image) {
        VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.srcAccessMask = src_access;
        barrier.dstAccessMask = dst_access;
        barrier.oldLayout = from;
        barrier.newLayout = to;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = r.image_handle;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        barriers.push_back(barrier);
      }
    }
    VkMemoryBarrier memory_barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    memory_barrier.srcAccessMask = src_access;
    memory_barrier.dstAccessMask = dst_access;
    dfn.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &memory_barrier, 0, nullptr,
                             uint32_t(barriers.size()), barriers.data());
  };
  // Coming from the undefined layout, the images may lose their contents, which are about to be
  // cleared anyway. There are no earlier writes to make available, hence the source access of 0.
  image_barriers(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                 VK_ACCESS_TRANSFER_WRITE_BIT);
  const VkImageSubresourceRange whole = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  for (const Resource& r : resources) {
    if (r.image) {
      VkClearColorValue color;
      for (int c = 0; c < 4; ++c) {
        // Byte c of the pattern becomes channel c, and dividing by 255 makes the conversion to
        // UNORM give the same byte again. The pattern 0xFF814101 clears to red 1, green 65, blue
        // 129 and alpha 255, which reads back as the same word.
        color.float32[c] = float((r.pattern >> (8 * c)) & 0xFF) / 255.0f;
      }
      dfn.vkCmdClearColorImage(commands, r.image_handle, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               &color, 1, &whole);
    } else {
      fill_buffer(commands, r.buffer, 0, VK_WHOLE_SIZE, r.pattern);
    }
  }
  // Makes all the fills and clears visible to the copies that follow and moves the images to the
  // layout they are copied from. Without it the copies could run ahead of the writes.
  image_barriers(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  for (size_t i = 0; i < resources.size(); ++i) {
    const Resource& r = resources[i];
    if (r.image) {
      // The zeroed row length and image height mean tightly packed rows in the buffer. Any row
      // padding inside a linear image is left out, and the copy fills exactly `r.bytes`.
      VkBufferImageCopy region = {};
      region.bufferOffset = readback_offsets[i];
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {r.width, r.height, 1};
      dfn.vkCmdCopyImageToBuffer(commands, r.image_handle, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                 readback, 1, &region);
    } else {
      VkBufferCopy region = {0, readback_offsets[i], r.bytes};
      dfn.vkCmdCopyBuffer(commands, r.buffer, readback, 1, &region);
    }
  }
  // The readback memory may be read only once the GPU has finished the copies, so this wait has to
  // come before the mapping is used.
  SubmitAndWait(commands);
  void* mapping;
  ASSERT_EQ(dfn.vkMapMemory(vk_device, readback_memory, 0, VK_WHOLE_SIZE, 0, &mapping), VK_SUCCESS);
  int corrupted = 0;
  for (size_t i = 0; i < resources.size(); ++i) {
    const Resource& r = resources[i];
    const auto* words = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(mapping) +
                                                          readback_offsets[i]);
    for (VkDeviceSize w = 0; w < r.bytes / 4; ++w) {
      if (words[w] != r.pattern) {
        ++corrupted;
        // One wrong word is enough, so `corrupted` counts resources and not words.
        break;
      }
    }
  }
  EXPECT_EQ(corrupted, 0);
  dfn.vkUnmapMemory(vk_device, readback_memory);
  dfn.vkDestroyBuffer(vk_device, readback, nullptr);
  dfn.vkFreeMemory(vk_device, readback_memory, nullptr);

  // Host-visible memory can be mapped where it lies.
  for (const Resource& r : resources) {
    const uint32_t memory_type = allocator->GetAllocationInfo(r.allocation).memory_type;
    // Only a buffer is checked this way, since the driver is free to arrange the texels of an
    // optimal image as it likes. One buffer will do, and the loop ends with the first found.
    if (!r.image && (device().memory_types_host_visible() & (1u << memory_type))) {
      const auto* bytes = static_cast<const uint32_t*>(allocator->MapAllocation(r.allocation));
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(bytes[0], r.pattern);
      break;
    }
  }

  // Resources go before the allocator that placed them, and the allocator goes before the counts
  // are compared, because it may hold blocks until it is destroyed.
  for (const Resource& r : resources) {
    destroy(r);
  }
  allocator.reset();
  EXPECT_GT(counter.allocations, 1);
  EXPECT_EQ(counter.frees, counter.allocations);
}

// Takes one allocator through a refused allocation, a refused block size and a failed bind. The
// inner scope destroys the allocator before the last line compares frees with allocations.
TEST_F(MemoryAllocatorTest, FailedAllocationsLeaveNothingBehind) {
  MemoryCounter counter(device());
  {
    std::unique_ptr<VulkanMemoryAllocator> allocator = CreateAllocator(4 * kMiB);
    ASSERT_NE(allocator, nullptr);
    // The handles start as non-null junk, so finding them null afterwards proves that the failing
    // call itself cleared them.
    VkBuffer buffer = reinterpret_cast<VkBuffer>(uintptr_t(1));
    VkImage image = reinterpret_cast<VkImage>(uintptr_t(1));
    Allocation* allocation = reinterpret_cast<Allocation*>(uintptr_t(1));

    // No memory at all: refused, and the resource is destroyed (the validation layer reports
    // any object left at device destruction).
    counter.refuse_above = 0;
    EXPECT_EQ(allocator->CreateBuffer(BufferInfo(4096), {}, buffer, allocation),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(buffer, VK_NULL_HANDLE);
    EXPECT_EQ(allocation, nullptr);
    EXPECT_EQ(
        allocator->CreateImage(ImageInfo(16, 16, VK_IMAGE_TILING_OPTIMAL), {}, image, allocation),
        VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(image, VK_NULL_HANDLE);
    EXPECT_EQ(allocation, nullptr);
    // Neither failure may leave an empty block on the allocator's books.
    EXPECT_EQ(allocator->block_count(), 0u);

    // Blocks refused above 64 KiB: the resource gets a smaller block.
    counter.refuse_above = 64 * 1024;
    // The preferred block of 4 MiB is above the limit, so the allocator has to go down to a block
    // of 64 KiB or less that still holds the 16 KiB buffer.
    ASSERT_EQ(allocator->CreateBuffer(BufferInfo(16 * 1024), {}, buffer, allocation), VK_SUCCESS);
    EXPECT_EQ(allocator->block_count(), 1u);
    allocator->DestroyBuffer(buffer, allocation);

    // A failed bind frees the memory and destroys the resource.
    counter.refuse_above = ~VkDeviceSize(0);
    {
      // Both bind functions are made to fail, so the test holds whichever of them the allocator
      // uses on this device.
      DeviceFunctionHook<&Functions::vkBindBufferMemory2> bind2(
          device(), [](VkDevice, uint32_t, const VkBindBufferMemoryInfo*) {
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
          });
      DeviceFunctionHook<&Functions::vkBindBufferMemory> bind(
          device(), [](VkDevice, VkBuffer, VkDeviceMemory, VkDeviceSize) {
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
          });
      VulkanMemoryAllocator::AllocationCreateInfo dedicated;
      // A dedicated allocation belongs to this buffer alone, so the failed bind must give it back,
      // and the dedicated count shows whether it did.
      dedicated.dedicated = true;
      EXPECT_EQ(allocator->CreateBuffer(BufferInfo(4096), dedicated, buffer, allocation),
                VK_ERROR_OUT_OF_DEVICE_MEMORY);
      EXPECT_EQ(buffer, VK_NULL_HANDLE);
      EXPECT_EQ(allocator->dedicated_allocation_count(), 0u);
    }
  }
  EXPECT_EQ(counter.frees, counter.allocations);
}

// The creation flags follow what the device enabled, on the fake device.
struct FlagsCase {
  const char* name;
  uint32_t api_version;
  std::vector<std::string> extensions;
  // Passed to `CreateVmaAllocator` by the test and expected back as `kExternallySynchronized`; it
  // does not depend on the device.
  bool externally_synchronized;
  uint32_t flags;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name of the case
// instead of the bytes of the struct.
void PrintTo(const FlagsCase& c, std::ostream* os) {
  *os << c.name;
}

using Alloc = VulkanMemoryAllocator;
// On Vulkan 1.0, dedicated allocation needs both of its extensions: the first row has one of them
// and gets no flag for it, the second has both. From 1.1 on, dedicated allocation and the second
// bind function are core and need no extension. The memory budget is in no core version, so it
// depends on its extension even on 1.3.
const FlagsCase kFlagsCases[] = {
    {"DedicatedWithoutRequirements2",
     VK_API_VERSION_1_0,
     {"VK_KHR_dedicated_allocation"},
     true,
     Alloc::kExternallySynchronized},
    {"DedicatedWithRequirements2",
     VK_API_VERSION_1_0,
     {"VK_KHR_dedicated_allocation", "VK_KHR_get_memory_requirements2"},
     false,
     Alloc::kDedicatedAllocation},
    {"BindMemory2", VK_API_VERSION_1_0, {"VK_KHR_bind_memory2"}, false, Alloc::kBindMemory2},
    {"BudgetNeedsTheExtension",
     VK_API_VERSION_1_1,
     {},
     false,
     Alloc::kDedicatedAllocation | Alloc::kBindMemory2},
    {"Core13WithBudget",
     VK_API_VERSION_1_3,
     {"VK_EXT_memory_budget"},
     true,
     Alloc::kDedicatedAllocation | Alloc::kBindMemory2 | Alloc::kMemoryBudget |
         Alloc::kExternallySynchronized},
};

class MemoryAllocatorFlags : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(MemoryAllocatorFlags, FollowTheDevice) {
  const FlagsCase& c = GetParam();
  // The callback fills in the version and the extensions while the fake is being set up, before
  // `fake.device` is looked at.
  FakeVulkanDevice fake([&c](FakeVulkan& fake) {
    fake.properties.apiVersion = c.api_version;
    fake.device_extensions = c.extensions;
  });
  ASSERT_NE(fake.device, nullptr);
  std::unique_ptr<VulkanMemoryAllocator> allocator =
      CreateVmaAllocator(*fake.device, c.externally_synchronized);
  ASSERT_NE(allocator, nullptr);
  EXPECT_EQ(allocator->flags(), c.flags);
}

// The name of the case becomes part of the test's name, so names in the table have to be unique
// and consist of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, MemoryAllocatorFlags, ::testing::ValuesIn(kFlagsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryAllocatorFake, NoMemoryTypeGivesNoAllocator) {
  FakeVulkanDevice fake([](FakeVulkan& fake) { fake.memory.memoryTypeCount = 0; });
  ASSERT_NE(fake.device, nullptr);
  EXPECT_EQ(CreateVmaAllocator(*fake.device, true), nullptr);
}

TEST(MemoryAllocatorFake, FlushAndInvalidateWholeAtomsOfOneAllocation) {
  FakeNonCoherentDevice fake;
  ASSERT_NE(fake.device, nullptr);
  FakeMemory memory(*fake.device, 64);
  std::vector<std::pair<VkDeviceSize, VkDeviceSize>> invalidated;
  // Records the ranges and answers with success without calling the original function.
  DeviceFunctionHook<&Functions::vkInvalidateMappedMemoryRanges> invalidate(
      *fake.device, [&](VkDevice, uint32_t count, const VkMappedMemoryRange* ranges) {
        for (uint32_t i = 0; i < count; ++i) {
          invalidated.emplace_back(ranges[i].offset, ranges[i].size);
        }
        return VK_SUCCESS;
      });
  VulkanMemoryAllocator::CreateInfo create_info;
  create_info.preferred_block_size = 64 * 1024;
  std::unique_ptr<VulkanMemoryAllocator> allocator =
      VulkanMemoryAllocator::Create(*fake.device, create_info);
  ASSERT_NE(allocator, nullptr);
  VulkanMemoryAllocator::AllocationCreateInfo upload;
  upload.purpose = util::MemoryPurpose::kUpload;
  VkBufferCreateInfo buffer_info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  buffer_info.size = 100;  // 128 bytes of memory at an alignment of 256
  VkBuffer a, b;
  Allocation *allocation_a, *allocation_b;
  ASSERT_EQ(allocator->CreateBuffer(buffer_info, upload, a, allocation_a), VK_SUCCESS);
  ASSERT_EQ(allocator->CreateBuffer(buffer_info, upload, b, allocation_b), VK_SUCCESS);
  // The first buffer takes bytes 0 to 127, and the next multiple of 256 after it is 256. Both
  // buffers therefore share one block, with a gap between them.
  EXPECT_EQ(allocator->GetAllocationInfo(allocation_b).offset, 256u);
  auto* mapped_a = static_cast<uint8_t*>(allocator->MapAllocation(allocation_a));
  auto* mapped_b = static_cast<uint8_t*>(allocator->MapAllocation(allocation_b));
  ASSERT_NE(mapped_a, nullptr);
  // Both allocations are mapped at once and lie in one memory object, so their pointers have to
  // come from a single mapping and differ by exactly the offset.
  EXPECT_EQ(mapped_b - mapped_a, 256);

  allocator->FlushAllocation(allocation_b, 10, 20);
  allocator->FlushAllocation(allocation_b, 128, 1);  // past the allocation: nothing
  allocator->InvalidateAllocation(allocation_a, 0, VK_WHOLE_SIZE);
  std::vector<std::pair<VkDeviceSize, VkDeviceSize>> flushed;
  for (const VkMappedMemoryRange& range : fake.fake.flushed_ranges) {
    flushed.emplace_back(range.offset, range.size);
  }
  using Ranges = std::vector<std::pair<VkDeviceSize, VkDeviceSize>>;
  // Offsets given to a flush count from the start of the allocation. Bytes 10 to 29 of the second
  // buffer are 266 to 285 of the memory, and widening them to whole units of 64 gives 256 to 319.
  // The second flush, beyond the 128 bytes, adds no range.
  EXPECT_EQ(flushed, (Ranges{{256, 64}}));
  // `VK_WHOLE_SIZE` stands for the rest of the allocation, not of the memory object: 128 bytes,
  // which stop short of the second buffer at 256.
  EXPECT_EQ(invalidated, (Ranges{{0, 128}}));

  allocator->DestroyBuffer(a, allocation_a);
  allocator->DestroyBuffer(b, allocation_b);
  // The block goes with the allocator, so the live counts can be zero only after this.
  allocator.reset();
  EXPECT_EQ(memory.live_allocations(), 0u);
  EXPECT_EQ(memory.live_buffers(), 0u);
}

}  // namespace
}  // namespace qov::ui::vulkan
