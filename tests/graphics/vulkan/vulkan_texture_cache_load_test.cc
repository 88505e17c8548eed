// The Vulkan texture cache's loading on lavapipe under the validation layer: the load pipeline
// layout (its failure fails the set-up with nothing left alive), the scaled resolve buffer of a
// scaled cache, and loads of guest data round trip: written into guest memory, requested through a
// fetch constant, loaded, the image copied back and compared with a reference built here on
// texture_layout.h (the levels' guest addresses from ComputeGuestLayout, GetTiledOffset2D/3D and
// GetPackedMipOffset, and the load shaders' own byte swap).

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "graphics/register_names.h"
#include "graphics/texture_format.h"
#include "graphics/texture_layout.h"
#include "graphics/vulkan/glsl_compiler.h"
#include "graphics/vulkan/support/capability_masks.h"
#include "graphics/vulkan/support/gpu_harness.h"
#include "graphics/vulkan/support/texture_load_reference.h"
#include "graphics/vulkan/texture_load_shaders.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/vulkan/vulkan_texture_cache.h"
#include "sample_picture.h"
#include "system/memory.h"
#include "ui/vulkan/support/device_function_hook.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {
namespace {

using testing::GpuHarness;
using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::CapabilityMasks;
using ui::vulkan::testing::DeviceFunctionHook;
using xenos::TextureDimension;
using xenos::TextureFormat;

// Passed to every cache made here, and used again by ReadLevels and DecodeOnDevice as the stages
// their first barrier waits on and their last one releases to. The two uses have to match, since
// the readback's layout transition must be ordered after the one that left the texture readable by
// these stages.
constexpr VkPipelineStageFlags kGuestStages =
    VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;

// The tests on this fixture build their caches as locals inside OnGpuThread, so a failed
// Initialize is followed by the cache's destructor on the same thread, under the validation layer.
class VulkanTextureCacheLoadTest : public GpuHarness {};

TEST_F(VulkanTextureCacheLoadTest, LoadPipelineLayout) {
  OnGpuThread([&] {
    {
      // The inner scope destroys this cache before the hook below goes in, so the successful and
      // the failing set-up do not overlap.
      VulkanTextureCache cache(register_file(), shared_memory(), 1, 1, command_processor(),
                               kGuestStages);
      ASSERT_TRUE(cache.Initialize());
      EXPECT_NE(cache.load_pipeline_layout(), VkPipelineLayout(VK_NULL_HANDLE));
      // No scaled buffer at 1 x 1.
      EXPECT_EQ(cache.scaled_resolve_buffer().buffer(), VkBuffer(VK_NULL_HANDLE));
      // Without a scaled buffer a commit is refused even for a range that lies inside guest
      // memory, so callers have to look at the result and not just at the range.
      EXPECT_FALSE(cache.CommitScaledResolveMemory(0, 0x1000, 4));
    }
    // Has to exist before Initialize runs, as the count below covers what is logged during the
    // capture's life.
    qov::test::LogCapture log;
    // While the hook lives, creation of a pipeline layout through the device's function table
    // reports out of host memory. It is declared before the cache, so it is still installed when
    // the cache's destructor runs.
    DeviceFunctionHook<&VulkanDevice::Functions::vkCreatePipelineLayout> hook(
        device(), [](VkDevice, const VkPipelineLayoutCreateInfo*, const VkAllocationCallbacks*,
                     VkPipelineLayout*) { return VK_ERROR_OUT_OF_HOST_MEMORY; });
    // The scaled buffer made before it goes with the cache.
    VulkanTextureCache cache(register_file(), shared_memory(), 2, 1, command_processor(),
                             kGuestStages);
    EXPECT_FALSE(cache.Initialize());
    EXPECT_EQ(log.Count("Failed to create the texture load pipeline layout"), 1u);
    // A failed creation must leave the handle null, as the destructor is about to run on this
    // half-built cache.
    EXPECT_EQ(cache.load_pipeline_layout(), VkPipelineLayout(VK_NULL_HANDLE));
    // The buffer is made before the layout, so its size can still be read after the failure. 1024
    // << 20 is 1 GiB, which is 512 MiB of guest memory times the 2 x 1 scale.
    EXPECT_EQ(cache.scaled_resolve_buffer().size(), 1024u << 20);
  });
}

// A load pipeline that cannot be made fails the set-up with the shader's index: the first one
// in use, or at a scale the first scaled one.
TEST_F(VulkanTextureCacheLoadTest, LoadPipelineFailures) {
  OnGpuThread([&] {
    // One capture serves both halves of the test. The two expected messages differ in wording, so
    // each can be counted as exactly one without clearing the log in between.
    qov::test::LogCapture log;
    {
      // The generic lambda takes whatever arguments the entry point has and fails the first
      // creation, so the index in the message is that of the first pipeline attempted.
      DeviceFunctionHook<&VulkanDevice::Functions::vkCreateComputePipelines> hook(
          device(), [](auto...) { return VK_ERROR_OUT_OF_HOST_MEMORY; });
      VulkanTextureCache cache(register_file(), shared_memory(), 1, 1, command_processor(),
                               kGuestStages);
      EXPECT_FALSE(cache.Initialize());
      EXPECT_EQ(log.Count("VulkanTextureCache: Failed to create the texture loading pipeline for "
                          "shader 0"),
                1u);
    }
    // Counts creations across the hook's life and is captured by reference, so it must outlive the
    // hook. It starts from zero for the second cache, as the first hook was a separate object that
    // has already gone.
    uint32_t calls = 0;
    using Hook = DeviceFunctionHook<&VulkanDevice::Functions::vkCreateComputePipelines>;
    // The alias is needed so that the lambda can name Hook::Original(), the entry point that was
    // replaced. Calling through the function table from here would come back into the hook.
    Hook hook(device(), [&](VkDevice device, VkPipelineCache pipeline_cache, uint32_t count,
                            const VkComputePipelineCreateInfo* infos,
                            const VkAllocationCallbacks* allocator, VkPipeline* pipelines) {
      // The unscaled shader 0 goes through; its scaled variant is the second pipeline.
      if (++calls == 2) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
      }
      return Hook::Original()(device, pipeline_cache, count, infos, allocator, pipelines);
    });
    VulkanTextureCache cache(register_file(), shared_memory(), 2, 1, command_processor(),
                             kGuestStages);
    EXPECT_FALSE(cache.Initialize());
    EXPECT_EQ(log.Count("VulkanTextureCache: Failed to create the resolution-scaled texture "
                        "loading pipeline for shader 0"),
              1u);
  });
}

// A scaled cache commits through its buffer: a fully backed one on lavapipe, so every mapped
// range is committed already and a range outside guest memory is refused.
TEST_F(VulkanTextureCacheLoadTest, ScaledCacheCommitsThroughItsBuffer) {
  OnGpuThread([&] {
    VulkanTextureCache cache(register_file(), shared_memory(), 2, 1, command_processor(),
                             kGuestStages);
    ASSERT_TRUE(cache.Initialize());
    EXPECT_FALSE(cache.scaled_resolve_buffer().is_sparse());
    // The range lies inside guest memory, so committing it succeeds with nothing to bind. The
    // buffer is not sparse, which the check above establishes first.
    EXPECT_TRUE(cache.CommitScaledResolveMemory(0x1000, 0x1000, 4));
    // A start of 0x20000000 is exactly the end of the 512 MiB guest range. With zero length it
    // does not reach beyond the end, so it is accepted.
    EXPECT_TRUE(cache.CommitScaledResolveMemory(0x20000000, 0, 4));
    // 0x1FFFFFFF + 2 is 0x20000001, one byte past the end. Together with the previous line this
    // pins the limit from both sides.
    EXPECT_FALSE(cache.CommitScaledResolveMemory(0x1FFFFFFF, 2, 4));
    // Start plus length does not fit in 32 bits and wraps to 0xFFFFFFFE. The range must still be
    // refused, whatever width the check adds in.
    EXPECT_FALSE(cache.CommitScaledResolveMemory(0xFFFFFFFF, 0xFFFFFFFF, 4));
  });
}

using testing::Hash;

// A texture fetch constant as a title writes it.
struct Fetch {
  TextureFormat format = TextureFormat::k_8_8_8_8;
  TextureDimension dimension = TextureDimension::k2D;
  uint32_t width = 64, height = 64, depth = 1;  // Depth or, for 2D, layers.
  bool tiled = true;
  // A value from 0 to 3, as it gets two bits in word 1. SwapBlock and testing::Swap32 take the
  // same number, so the reference swaps by the value the cache was given.
  uint32_t endianness = 0;
  // The last mip level, not a count: 6 on a 64 x 64 texture means levels 0 to 6. With 0 no mip
  // memory is placed at all.
  uint32_t max_level = 0;
  bool packed_mips = true;
  // Eight bits placed from bit 2 of word 0, two for each of four components. The tests use 0 for
  // unsigned, 0x55 for signed in all four and 0x05 for a mix of both.
  uint32_t signs = 0;
  // When false the base page stays 0 and the layout is computed without a base, which makes the
  // load start at mip 1.
  bool has_base = true;
  // Filled by the fixture.
  uint32_t base_page = 0, mip_page = 0;

  // Row pitch in units of 32 texels, rounded up: a width of 40 gives (40 + 31) / 32 = 2, so 64
  // texels. Both the packed words and Layout use this value, so the cache and the reference agree
  // on the row length.
  uint32_t Pitch() const { return (width + 31) / 32; }
  // Packs the fields into the six words. It must run after PlaceInGuestMemory has filled in the
  // pages, as it copies them as they are at the time of the call.
  xenos::TextureFetch Words() const {
    xenos::TextureFetch f = {};
    // The pitch starts at bit 22 and the tiled flag is bit 31. The default 64 x 64 tiled fetch has
    // a pitch of 2 and no signs, which gives 2 | 2 << 22 | 1 << 31 = 0x80800002.
    f.words[0] = 2 | (signs << 2) | (Pitch() << 22) | (tiled ? 1u << 31 : 0);
    // A 2D texture with more than one layer needs both a flag in word 1 and a layer count in word
    // 2. A cube's depth of 6 goes into neither: it reaches the reference through Layout, and the
    // cache has to know it from the dimension.
    const bool stacked = dimension == TextureDimension::k2D && depth > 1;
    f.words[1] =
        uint32_t(format) | (endianness << 6) | (stacked ? 1u << 10 : 0) | (base_page << 12);
    // The size word is split differently by dimension, and each field holds the size minus one. 3D
    // uses 11, 11 and 10 bits, so 32 x 16 x 8 packs as 31 | 15 << 11 | 7 << 22 = 0x1C0781F. 2D and
    // cube use 13 bits each for width and height, with the layers from bit 26.
    switch (dimension) {
      case TextureDimension::k3D:
        f.words[2] = (width - 1) | ((height - 1) << 11) | ((depth - 1) << 22);
        break;
      default:
        f.words[2] = (width - 1) | ((height - 1) << 13) | (stacked ? (depth - 1) << 26 : 0);
        break;
    }
    // Gives 0xD10, the same word the swap test writes out by hand. The wrapper test passes the
    // same 0x688 when it asks for its views.
    f.words[3] = 0x688 << 1;
    f.words[4] = max_level << 6;
    // The mip page sits above bit 12 as the base page does in word 1, so both allocations have to
    // be aligned to 4096 bytes for the low bits to stay free for the other fields.
    f.words[5] = (uint32_t(dimension) << 9) | (packed_mips ? 1u << 11 : 0) | (mip_page << 12);
    return f;
  }
  // Computed from the fields and not from the packed words, so a packing mistake shows up as a
  // mismatch between this layout and what the cache loaded. The pages do not enter into it, so it
  // can be called before they are known.
  texture_layout::GuestLayout Layout() const {
    return texture_layout::ComputeGuestLayout(dimension, Pitch(), width, height, depth, tiled,
                                              format, packed_mips, has_base, max_level);
  }
};

// The bytes of one guest block as the load shaders swap them: the 8-bit shader never, the 16-bit
// element shaders the bytes of each 16-bit value for endianness 1 only, every other shader the
// bytes of each 16-bit half for 1 and 2 and the halves of each 32-bit word for 2 and 3.
void SwapBlock(uint8_t* block, uint32_t bytes, TextureLoadShader shader, uint32_t endianness) {
  // One-byte blocks have no pairs to swap, so the endianness of the fetch has no effect here, as
  // the k_8 case with endianness 2 checks.
  if (shader == kTexLoad8bpb) {
    return;
  }
  // The 16-bit shader treats endianness 2 as no swap at all, where the wider ones swap bytes for
  // it as well. The k_16 case with endianness 2 depends on this difference.
  const bool swap16 =
      shader == kTexLoad16bpb ? endianness == 1 : endianness == 1 || endianness == 2;
  // Combined with the byte swap, the word 01 02 03 04 becomes 02 01 04 03 for endianness 1, 04 03
  // 02 01 for 2 and 03 04 01 02 for 3. Endianness 0 leaves it alone.
  const bool swap_halves = shader != kTexLoad16bpb && (endianness == 2 || endianness == 3);
  // The bound is written as i + 1 < bytes so that an incomplete pair at the end is left alone
  // instead of being read past the block.
  for (uint32_t i = 0; i + 1 < bytes; i += 2) {
    if (swap16) {
      std::swap(block[i], block[i + 1]);
    }
  }
  for (uint32_t i = 0; i + 3 < bytes; i += 4) {
    if (swap_halves) {
      std::swap(block[i], block[i + 2]);
      std::swap(block[i + 1], block[i + 3]);
    }
  }
}

// The guest address of block (x, y, z) of `level`, layer `layer`, from the layout alone.
uint32_t GuestBlockAddress(const Fetch& fetch, const texture_layout::GuestLayout& layout,
                           uint32_t level, uint32_t layer, uint32_t x, uint32_t y, uint32_t z) {
  const TextureFormatInfo& info = TextureFormatInfo::Get(fetch.format);
  const uint32_t bpb = info.bytes_per_block();
  // Counting trailing zeros gives the logarithm because the block size is a power of two: 8 bytes
  // gives 3. The tiling functions take the logarithm, the linear path the size itself.
  const uint32_t bpb_log2 = uint32_t(std::countr_zero(bpb));
  const uint32_t packed = layout.packed_level;
  const texture_layout::GuestLayout::Level* record;
  uint32_t address;
  // Level 0 and the mips live in separate allocations with separate records. Level 0 has its own
  // page, while the other levels are found by adding an offset to the mip page.
  if (level == 0) {
    record = &layout.base;
    address = fetch.base_page << 12;
  } else {
    // The levels of the packed tail share one storage record, that of the packed level. With
    // packed_level 2, levels 2 to 5 all use mips[2] and are told apart by the offset added below;
    // with packed_level 0 the mips share mips[0].
    const uint32_t r = packed == 0 ? 0 : std::min(level, packed);
    record = &layout.mips[r];
    address = (fetch.mip_page << 12) + layout.mip_offsets_bytes[r];
  }
  // Inside the tail a level starts at an offset in blocks from the tail's origin. A small texture
  // has packed_level 0, so even its level 0 comes through here; that is what the cases packed from
  // the base are for.
  if (level >= packed) {
    const uint32_t depth = fetch.dimension == TextureDimension::k3D ? fetch.depth : 1;
    uint32_t px, py, pz;
    // The size passed is that of level 0 and not of the level asked for, as the level is a
    // separate argument. The outputs are added to the coordinates before tiling, since tiling is
    // not linear and an address offset afterwards would land elsewhere.
    EXPECT_TRUE(texture_layout::GetPackedMipOffset(fetch.width, fetch.height, depth, fetch.format,
                                                   level, &px, &py, &pz));
    x += px;
    y += py;
    z += pz;
  }
  // Layers are whole copies of the level's storage placed one after another, so a layer is a plain
  // byte offset outside the tiling. Callers pass layer 0 for 3D textures, whose slices go through
  // z.
  address += layer * record->array_slice_stride_bytes;
  const uint32_t pitch_blocks = record->row_pitch_bytes / bpb;
  if (!fetch.tiled) {
    // Linear storage is row by row. With 4-byte blocks and rows of 256 bytes, block (3, 2, 0) is
    // at 3 * 4 + 2 * 256 = 524. A slice adds its stride in block rows, which may be more rows than
    // the level shows.
    return address + x * bpb +
           (y + z * record->z_slice_stride_block_rows) * record->row_pitch_bytes;
  }
  // 3D tiling interleaves slices, so z and the slice stride have to go into the address function
  // and cannot be added as a byte offset the way a layer is.
  if (fetch.dimension == TextureDimension::k3D) {
    return address + texture_layout::GetTiledOffset3D(int32_t(x), int32_t(y), int32_t(z),
                                                      pitch_blocks,
                                                      record->z_slice_stride_block_rows, bpb_log2);
  }
  return address + texture_layout::GetTiledOffset2D(int32_t(x), int32_t(y), pitch_blocks, bpb_log2);
}

// A cache whose images can be copied back, and the loads of fetch constant 0.
// Synchronization validation watches the scratch buffer's reuse and the image's copies.
class VulkanTextureLoadRoundTripTest : public GpuHarness {
 protected:
  VulkanTextureLoadRoundTripTest() : GpuHarness(Options{.synchronization_validation = true}) {}

  // The order matters: wait for the submissions, destroy the cache on the GPU thread, drop the
  // masks it was made under, then let the harness go. The cache and the masks both refer to the
  // harness's device.
  void TearDown() override {
    if (cache_) {
      OnGpuThread([&] {
        // The cache owns images and buffers which submitted commands may still use, and destroying
        // them while in use would be a validation error.
        command_processor().AwaitAllSubmissionsCompleted();
        cache_.reset();
      });
    }
    masks_.reset();
    GpuHarness::TearDown();
  }

  // Masks made before shape what Initialize sees.
  CapabilityMasks& masks() {
    // Made on first use, so a test that does not ask for masks runs with the device's real
    // capabilities. Later calls return the same object and their changes add up.
    if (!masks_) {
      masks_.emplace(device());
    }
    return *masks_;
  }
  void MakeCache(uint32_t scale_x = 1, uint32_t scale_y = 1) {
    OnGpuThread([&] {
      // Assigning builds the new cache before the old one is destroyed. A test that needs the old
      // one gone first, as when the masks change, has to call ResetCache itself.
      cache_ = std::make_unique<VulkanTextureCache>(register_file(), shared_memory(), scale_x,
                                                    scale_y, command_processor(), kGuestStages);
      // ReadLevels and DecodeOnDevice copy and blit from the cache's images, which needs this
      // usage from creation. It has to be set before the first texture is made, as an image's
      // usage cannot be added to later.
      cache_->SetExtraImageUsageForTesting(VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
      // A failed assertion here leaves just the lambda, so the test goes on with a cache that did
      // not initialize and its later checks fail as well.
      ASSERT_TRUE(cache_->Initialize());
    });
  }
  VulkanTextureCache& cache() { return *cache_; }
  // To be called on the GPU thread with nothing in flight, as the masked pass of the last test
  // does after awaiting the submissions.
  void ResetCache() { cache_.reset(); }

  // Guest memory for the fetch's levels (random bytes, or `fill` for every 32-bit word), its pages
  // written into the fetch.
  void PlaceInGuestMemory(Fetch& fetch, std::optional<uint32_t> fill = std::nullopt) {
    // Taken before the pages are filled in, which works because the layout depends on the size and
    // format alone. It supplies the number of bytes that both allocations need.
    const texture_layout::GuestLayout layout = fetch.Layout();
    auto place = [&](uint32_t size) -> uint32_t {
      // At least one page, aligned to a page, since the fetch constant can express nothing finer
      // than a page number.
      const uint32_t block = memory()->SystemHeapAlloc(std::max(size, 4096u), 0x1000, 2);
      EXPECT_NE(block, 0u);
      // The fetch constant holds physical addresses, while the heap returns the guest's virtual
      // one. The bytes are then written through the host mapping of the physical address.
      const uint32_t physical = memory()->ToPhysicalAddress(block);
      uint8_t* host = memory()->PhysicalToHost(physical);
      for (uint32_t i = 0; i < size; i += 4) {
        // The random word is derived from its own physical address, so a load from a wrong place
        // yields different data. A constant fill is for tests that need known texel values or a
        // recognisable background.
        const uint32_t word = fill ? *fill : Hash(physical + i);
        std::memcpy(host + i, &word, 4);
      }
      return physical >> 12;
    };
    // A base or a mip chain that is not there gets page 0 and no memory, so the fetch constant
    // itself tells the cache that it is absent.
    fetch.base_page = fetch.has_base ? place(layout.base.level_data_extent_bytes) : 0;
    fetch.mip_page = fetch.max_level ? place(layout.mips_total_extent_bytes) : 0;
  }

  // On the GPU thread, in an open submission: the texture of fetch constant 0, requested.
  VulkanTextureCache::VulkanTexture* Request(const Fetch& fetch) {
    const xenos::TextureFetch words = fetch.Words();
    // Overwrites fetch constant 0 each time, so a second call in the same submission replaces the
    // binding. A texture returned earlier can still be used, as the test of odd sizes does with
    // two of them.
    for (uint32_t word = 0; word < 6; ++word) {
      register_file().Set(TextureCache::kFetchConstantFirstRegister + word, words.words[word]);
    }
    // The words were put straight into the register file, so the cache is told separately that
    // constant 0 has changed. Without that it could go on with the binding of the previous
    // request.
    cache_->TextureFetchConstantWritten(0);
    cache_->RequestTextures(1);
    const TextureCache::TextureBinding& binding = cache_->texture_binding(0);
    // When the signed interpretation has an image of its own, that one is returned, which is what
    // the tests with signs of 0x55 compare. With unsigned signs the other pointer is the one set.
    // The result is null if neither is there.
    return static_cast<VulkanTextureCache::VulkanTexture*>(
        binding.texture_signed ? binding.texture_signed : binding.texture);
  }

  // On the GPU thread: records `record` into a command buffer of its own, submits it and waits.
  void RunCommands(const std::function<void(VkCommandBuffer)>& record) {
    const VulkanDevice& dev = device();
    const VulkanDevice::Functions& dfn = dev.functions();
    // A pool for each call keeps these commands apart from the command processor's own stream,
    // whose recorded contents the tests inspect.
    VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.queueFamilyIndex = dev.queue_family_graphics_compute();
    VkCommandPool pool;
    ASSERT_EQ(dfn.vkCreateCommandPool(dev.device(), &pool_info, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate_info.commandPool = pool;
    allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate_info.commandBufferCount = 1;
    VkCommandBuffer command_buffer;
    EXPECT_EQ(dfn.vkAllocateCommandBuffers(dev.device(), &allocate_info, &command_buffer),
              VK_SUCCESS);
    VkCommandBufferBeginInfo begin_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    dfn.vkBeginCommandBuffer(command_buffer, &begin_info);
    // The callback records between begin and end and must leave the image layouts as its caller
    // promises, as nothing here tracks them. An assertion that fails in it returns to this point,
    // so what was recorded is still submitted.
    record(command_buffer);
    dfn.vkEndCommandBuffer(command_buffer);
    VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence;
    dfn.vkCreateFence(dev.device(), &fence_info, nullptr, &fence);
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command_buffer;
    {
      // The queue is locked for the submission alone. The inner scope releases it before the wait
      // on the fence, which has no time limit and would otherwise hold up other users of the
      // queue.
      VulkanDevice::LockedQueue queue = dev.AcquireQueue(dev.queue_family_graphics_compute(), 0);
      EXPECT_EQ(dev.QueueSubmit(queue.queue(), 1, &submit, fence), VK_SUCCESS);
    }
    // After the fence has signalled the commands are complete, so the pool can be destroyed here
    // and the caller can map its readback buffer at once.
    EXPECT_EQ(dfn.vkWaitForFences(dev.device(), 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
    dfn.vkDestroyFence(dev.device(), fence, nullptr);
    // Destroying the pool frees the command buffer allocated from it, so there is no separate
    // free.
    dfn.vkDestroyCommandPool(dev.device(), pool, nullptr);
  }

  // On the GPU thread, with nothing in flight: the first `width` x `height` texels of level 0 of
  // a texture in a block format as the device decodes them, blitted without filtering into
  // RGBA8 and read back.
  std::vector<uint8_t> DecodeOnDevice(const VulkanTextureCache::VulkanTexture& texture,
                                      uint32_t width, uint32_t height) {
    const VulkanDevice& dev = device();
    const VulkanDevice::Functions& dfn = dev.functions();
    VkImageCreateInfo image_info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    image_info.extent = {width, height, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // The image is first the target of the blit and then the source of the copy to the buffer, so
    // it needs both usages.
    image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VkImage decoded;
    VkDeviceMemory decoded_memory;
    EXPECT_TRUE(ui::vulkan::util::CreateDedicatedAllocationImage(
        dev, image_info, ui::vulkan::util::MemoryPurpose::kDeviceLocal, decoded, decoded_memory));
    VkBuffer buffer;
    VkDeviceMemory memory;
    // Four bytes a texel whatever the block format was, as the blit target is RGBA8: the 10 x 6
    // texels asked for by the test take 240 bytes.
    const VkDeviceSize size = VkDeviceSize{width} * height * 4;
    EXPECT_TRUE(ui::vulkan::util::CreateDedicatedAllocationBuffer(
        dev, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, ui::vulkan::util::MemoryPurpose::kReadback,
        buffer, memory));
    RunCommands([&](VkCommandBuffer command_buffer) {
      // The first barrier is for the cache's texture, the second for the new image. They are
      // submitted together before the blit and, with their layouts changed, together again after
      // it.
      VkImageMemoryBarrier barriers[2] = {{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER},
                                          {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER}};
      barriers[0].srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
      barriers[0].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
      barriers[0].oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      barriers[0].newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
      barriers[0].image = texture.image();
      // The source access stays 0 and the old layout is undefined because the new image has no
      // contents to keep.
      barriers[1].dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barriers[1].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      barriers[1].newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      barriers[1].image = decoded;
      for (VkImageMemoryBarrier& barrier : barriers) {
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        // Covers the whole image and not just level 0, so that the swap back to shader-read layout
        // below restores the image in one layout throughout.
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                    VK_REMAINING_ARRAY_LAYERS};
      }
      dfn.vkCmdPipelineBarrier(command_buffer, kGuestStages, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                               nullptr, 0, nullptr, 2, barriers);
      VkImageBlit blit = {};
      // Both sides use level 0, layer 0. The first offset of each side stays at the origin, and
      // the second is the same on both, so no scaling takes place.
      blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      blit.srcOffsets[1] = blit.dstOffsets[1] = {int32_t(width), int32_t(height), 1};
      // Not in the device's function table: the caches never blit.
      const auto blit_image = reinterpret_cast<PFN_vkCmdBlitImage>(
          instance().functions().vkGetDeviceProcAddr(dev.device(), "vkCmdBlitImage"));
      ASSERT_NE(blit_image, nullptr);
      // A blit is used because it converts between formats, which makes the device decode the
      // blocks. An image copy would move the compressed bytes unchanged and prove nothing about
      // the decoding.
      blit_image(command_buffer, texture.image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, decoded,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
      // The blit's writes have to be made available before the copy reads them; the layout changes
      // from transfer destination to source in the same barrier.
      barriers[1].srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barriers[1].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
      barriers[1].oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      barriers[1].newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
      // Puts the cache's texture back into the shader-read layout it was found in, as the cache
      // does not know that the image was borrowed. It was only read here, so there are no writes
      // to make available and the source access is 0.
      std::swap(barriers[0].oldLayout, barriers[0].newLayout);
      barriers[0].srcAccessMask = 0;
      barriers[0].dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
      dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT | kGuestStages, 0, 0, nullptr, 0,
                               nullptr, 2, barriers);
      VkBufferImageCopy region = {};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {width, height, 1};
      dfn.vkCmdCopyImageToBuffer(command_buffer, decoded, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                 buffer, 1, &region);
      // Waiting on the fence does not by itself make the copy's writes visible to the host, so
      // this barrier hands them over before the buffer is mapped.
      VkMemoryBarrier host_barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
      host_barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      host_barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
      dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host_barrier, 0, nullptr, 0,
                               nullptr);
    });
    void* mapped = nullptr;
    dfn.vkMapMemory(dev.device(), memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = memory;
    range.size = VK_WHOLE_SIZE;
    // The readback memory may not be host-coherent, so the range is invalidated before the first
    // read. Without it the CPU could see stale cache lines.
    dfn.vkInvalidateMappedMemoryRanges(dev.device(), 1, &range);
    // The texels are copied out before the unmap and the frees below, so the result does not
    // depend on the buffer's life.
    std::vector<uint8_t> texels(static_cast<const uint8_t*>(mapped),
                                static_cast<const uint8_t*>(mapped) + size);
    dfn.vkUnmapMemory(dev.device(), memory);
    dfn.vkDestroyBuffer(dev.device(), buffer, nullptr);
    dfn.vkFreeMemory(dev.device(), memory, nullptr);
    dfn.vkDestroyImage(dev.device(), decoded, nullptr);
    dfn.vkFreeMemory(dev.device(), decoded_memory, nullptr);
    return texels;
  }

  // On the GPU thread, with nothing in flight: every level of the image (all layers, tightly
  // packed in host units of `unit_bytes`, `unit_width` x `unit_height` texels), in shader-read
  // layout before and after.
  std::vector<std::vector<uint8_t>> ReadLevels(const VulkanTextureCache::VulkanTexture& texture,
                                               uint32_t unit_width, uint32_t unit_height,
                                               uint32_t unit_bytes) {
    const TextureCache::TextureKey& key = texture.key();
    const bool is_3d = key.GetDimension() == TextureDimension::k3D;
    // A 3D texture has a single layer and its slices are the depth of the copy, whereas arrays and
    // cube faces are layers with a depth of 1. The product of the two is used for the size, so one
    // formula serves both.
    const uint32_t layers = is_3d ? 1 : key.GetDepthOrArraySize();
    const uint32_t levels = key.mip_max_level + 1;
    // The image is larger than the guest size only if the key says it was loaded from scaled data.
    // A scaled cache can also hold textures at their guest size.
    const uint32_t scale_x = key.scaled_resolve ? cache_->draw_resolution_scale_x() : 1;
    const uint32_t scale_y = key.scaled_resolve ? cache_->draw_resolution_scale_y() : 1;
    std::vector<VkBufferImageCopy> regions;
    std::vector<uint64_t> sizes;
    uint64_t total = 0;
    for (uint32_t level = 0; level < levels; ++level) {
      // The scale is applied before the shift, so the mips are those of the scaled image: a width
      // of 128 at scale 2 is 256, and level 7 is then 2 texels wide, not 1. Sizes that shift down
      // to 0 are held at 1.
      const uint32_t w = std::max((key.GetWidth() * scale_x) >> level, 1u);
      const uint32_t h = std::max((key.GetHeight() * scale_y) >> level, 1u);
      const uint32_t d = is_3d ? std::max(key.GetDepthOrArraySize() >> level, 1u) : 1;
      // Row length and image height stay zero, which in Vulkan means tightly packed by the extent.
      // The size computed below relies on there being no padding between rows.
      VkBufferImageCopy region = {};
      region.bufferOffset = total;
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, layers};
      region.imageExtent = {w, h, d};
      regions.push_back(region);
      // Partial blocks count as whole ones. Level 5 of the 64 x 64 DXT1 case is 2 x 2 texels,
      // which is (2 + 3) / 4 = 1 block each way and 8 bytes.
      const uint64_t size = uint64_t{(w + unit_width - 1) / unit_width} *
                            ((h + unit_height - 1) / unit_height) * d * layers * unit_bytes;
      sizes.push_back(size);
      // The next level's offset is rounded up to 16, the largest unit read here, because a copy's
      // buffer offset must be a multiple of the texel block size. An 8-byte level therefore still
      // advances the offset by 16.
      total += (size + 15) & ~uint64_t{15};
    }
    const VulkanDevice& dev = device();
    const VulkanDevice::Functions& dfn = dev.functions();
    VkBuffer buffer;
    VkDeviceMemory memory;
    EXPECT_TRUE(ui::vulkan::util::CreateDedicatedAllocationBuffer(
        dev, total, VK_BUFFER_USAGE_TRANSFER_DST_BIT, ui::vulkan::util::MemoryPurpose::kReadback,
        buffer, memory));
    RunCommands([&](VkCommandBuffer command_buffer) {
      VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      // The image was last made readable for the guest's shader stages, so the copy is ordered
      // after them. Synchronization validation checks this against what the cache recorded.
      barrier.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
      barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
      barrier.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
      barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.image = texture.image();
      barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                  VK_REMAINING_ARRAY_LAYERS};
      dfn.vkCmdPipelineBarrier(command_buffer, kGuestStages, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                               nullptr, 0, nullptr, 1, &barrier);
      dfn.vkCmdCopyImageToBuffer(command_buffer, texture.image(),
                                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer,
                                 uint32_t(regions.size()), regions.data());
      // Returns the image to shader-read layout, so ReadLevels can be called again on it and the
      // cache's own idea of the layout stays true.
      std::swap(barrier.oldLayout, barrier.newLayout);
      barrier.srcAccessMask = 0;
      barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
      dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, kGuestStages, 0, 0,
                               nullptr, 0, nullptr, 1, &barrier);
      VkMemoryBarrier host_barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
      host_barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      host_barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
      dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host_barrier, 0, nullptr, 0,
                               nullptr);
    });
    std::vector<std::vector<uint8_t>> result;
    void* mapped = nullptr;
    dfn.vkMapMemory(dev.device(), memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = memory;
    range.size = VK_WHOLE_SIZE;
    dfn.vkInvalidateMappedMemoryRanges(dev.device(), 1, &range);
    for (uint32_t level = 0; level < levels; ++level) {
      const uint8_t* bytes = static_cast<const uint8_t*>(mapped) + regions[level].bufferOffset;
      // Cut to the exact size without the padding between levels, so tests can compare the size of
      // a level as well as index into it.
      result.emplace_back(bytes, bytes + sizes[level]);
    }
    dfn.vkUnmapMemory(dev.device(), memory);
    dfn.vkDestroyBuffer(dev.device(), buffer, nullptr);
    dfn.vkFreeMemory(dev.device(), memory, nullptr);
    return result;
  }

 private:
  std::optional<CapabilityMasks> masks_;
  std::unique_ptr<VulkanTextureCache> cache_;
};

// Shaders that keep each guest block's bytes (after the swap) as the host texel or block: tiled
// and linear, endianness 0 to 3, packed mip tails, a cube, a 2D array, a 3D texture, and a
// texture without a base level whose load starts at mip 1.
TEST_F(VulkanTextureLoadRoundTripTest, LevelsAndLayersMatchTheGuestLayout) {
  // The order of work for each case is: place the data, request inside an open submission, end and
  // await it, read the image back, then compare block by block with guest memory swapped on the
  // CPU.
  MakeCache();
  struct Case {
    const char* name;
    Fetch fetch;
    // The shader the format is expected to load through. It is checked against the cache's choice
    // first, since the reference swap depends on it.
    TextureLoadShader shader;
  };
  const Case cases[] = {
      {"k_8 tiled, endian 2",
       {.format = TextureFormat::k_8, .width = 40, .height = 24, .endianness = 2},
       kTexLoad8bpb},
      {"k_16 linear, endian 1, mips",
       {.format = TextureFormat::k_16,
        .width = 36,
        .height = 20,
        .tiled = false,
        .endianness = 1,
        .max_level = 5},
       kTexLoad16bpb},
      {"k_16 tiled, endian 2",
       {.format = TextureFormat::k_16, .width = 32, .height = 8, .endianness = 2},
       kTexLoad16bpb},
      {"k_8_8_8_8 tiled, endian 0, mips", {.max_level = 6}, kTexLoad32bpb},
      {"k_8_8_8_8 tiled, endian 1, mips", {.endianness = 1, .max_level = 6}, kTexLoad32bpb},
      {"k_8_8_8_8 tiled, endian 2, mips", {.endianness = 2, .max_level = 6}, kTexLoad32bpb},
      {"k_8_8_8_8 tiled, endian 3, mips", {.endianness = 3, .max_level = 6}, kTexLoad32bpb},
      {"k_8_8_8_8 linear, endian 2, mips",
       {.width = 48, .height = 20, .tiled = false, .endianness = 2, .max_level = 5},
       kTexLoad32bpb},
      {"k_8_8_8_8 tiled, mips unpacked",
       {.width = 40, .height = 40, .max_level = 5, .packed_mips = false},
       kTexLoad32bpb},
      {"k_16_16_16_16 tiled, endian 2",
       {.format = TextureFormat::k_16_16_16_16,
        .width = 32,
        .height = 32,
        .endianness = 2,
        .max_level = 5},
       kTexLoad64bpb},
      {"k_32_32_32_32_FLOAT tiled, endian 3",
       {.format = TextureFormat::k_32_32_32_32_FLOAT,
        .width = 16,
        .height = 16,
        .endianness = 3,
        .max_level = 4},
       kTexLoad128bpb},
      {"k_DXT1 tiled, endian 1, mips",
       {.format = TextureFormat::k_DXT1,
        .width = 64,
        .height = 64,
        .endianness = 1,
        .max_level = 6},
       kTexLoad64bpb},
      {"cube, mips",
       {.dimension = TextureDimension::kCube,
        .width = 32,
        .height = 32,
        .depth = 6,
        .endianness = 2,
        .max_level = 5},
       kTexLoad32bpb},
      {"2D array of 3", {.width = 20, .height = 12, .depth = 3, .endianness = 2}, kTexLoad32bpb},
      {"3D, mips",
       {.dimension = TextureDimension::k3D,
        .width = 32,
        .height = 16,
        .depth = 8,
        .endianness = 2,
        .max_level = 5},
       kTexLoad32bpb},
      {"3D linear",
       {.dimension = TextureDimension::k3D,
        .width = 8,
        .height = 8,
        .depth = 3,
        .tiled = false,
        .endianness = 1},
       kTexLoad32bpb},
      {"no base level", {.endianness = 2, .max_level = 6, .has_base = false}, kTexLoad32bpb},
      {"packed from the base, mips",
       {.width = 16, .height = 8, .endianness = 2, .max_level = 4},
       kTexLoad32bpb},
      {"packed from the base, no base level",
       {.width = 16, .height = 16, .endianness = 1, .max_level = 4, .has_base = false},
       kTexLoad32bpb},
      {"3D packed from the base, mips",
       {.dimension = TextureDimension::k3D,
        .width = 16,
        .height = 16,
        .depth = 4,
        .endianness = 2,
        .max_level = 4},
       kTexLoad32bpb},
  };
  // Taken by value because PlaceInGuestMemory writes the pages into the fetch and the table is
  // constant.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    PlaceInGuestMemory(c.fetch);
    OnGpuThread([&] {
      ASSERT_TRUE(command_processor().BeginSubmission(true));
      // Has to come after BeginSubmission: the load is recorded into the open submission, and its
      // commands are still there to be inspected until it ends.
      VulkanTextureCache::VulkanTexture* texture = Request(c.fetch);
      ASSERT_NE(texture, nullptr);
      const HostFormatSet& set = cache().LookUpHostFormats(texture->key());
      ASSERT_EQ(set.format_unsigned.load_shader, c.shader);
      // If the host image is itself compressed, the comparison goes by blocks, so w and h below
      // count blocks. Otherwise the unit is one texel and guest block and host texel correspond
      // one to one.
      const bool blocks = set.format_unsigned.block_compressed;
      if (!c.fetch.has_base) {
        // Mip 1 onwards only, read from the mip source alone.
        const auto regions = command_processor().FindRecorded(RecordedCommand::CopyBufferToImage);
        ASSERT_EQ(regions.size(), 1u);
        const auto* copy = static_cast<const recorded::CopyBufferToImage*>(regions[0]);
        // One region for each level from 1 to max_level, so 6 for the 64 x 64 case. A region for
        // level 0 would make it one more.
        ASSERT_EQ(copy->region_count, c.fetch.max_level);
        // The regions are stored straight after the record in the command stream, so copy + 1 is
        // the address of the first one.
        EXPECT_EQ(reinterpret_cast<const VkBufferImageCopy*>(copy + 1)->imageSubresource.mipLevel,
                  1u);
        uint32_t source_binds = 0;
        for (const void* bind :
             command_processor().FindRecorded(RecordedCommand::BindDescriptorSets)) {
          // Set 1 is bound as the source of the guest data. One bind of it means that the base,
          // which does not exist here, was not bound as a second source.
          source_binds += static_cast<const recorded::BindDescriptorSets*>(bind)->first_set == 1;
        }
        EXPECT_EQ(source_binds, 1u);
      }
      ASSERT_TRUE(command_processor().EndSubmission(false));
      // The copy in ReadLevels is submitted outside the command processor, so the load must have
      // finished before it.
      ASSERT_TRUE(command_processor().AwaitAllSubmissionsCompleted());

      const TextureFormatInfo& info = TextureFormatInfo::Get(c.fetch.format);
      const uint32_t bpb = info.bytes_per_block();
      const uint32_t bw = blocks ? info.block_width : 1;
      const uint32_t bh = blocks ? info.block_height : 1;
      const auto levels = ReadLevels(*texture, bw, bh, bpb);
      const texture_layout::GuestLayout layout = c.fetch.Layout();
      const TextureCache::TextureKey& key = texture->key();
      const bool is_3d = c.fetch.dimension == TextureDimension::k3D;
      const uint32_t layers = is_3d ? 1 : key.GetDepthOrArraySize();
      // The host pointer to physical address 0, so that what GuestBlockAddress returns can be used
      // directly as an index.
      const uint8_t* guest = memory()->PhysicalToHost(0);
      uint32_t mismatches = 0;
      // Without a base, level 0 of the image was not loaded and its contents mean nothing, so the
      // comparison starts where the load did.
      for (uint32_t level = c.fetch.has_base ? 0 : 1; level <= key.mip_max_level; ++level) {
        const uint32_t w = (std::max(key.GetWidth() >> level, 1u) + bw - 1) / bw;
        const uint32_t h = (std::max(key.GetHeight() >> level, 1u) + bh - 1) / bh;
        const uint32_t d = is_3d ? std::max(key.GetDepthOrArraySize() >> level, 1u) : 1;
        for (uint32_t layer = 0; layer < layers; ++layer) {
          for (uint32_t z = 0; z < d; ++z) {
            for (uint32_t y = 0; y < h; ++y) {
              for (uint32_t x = 0; x < w; ++x) {
                // Sixteen bytes hold the largest block among the cases, that of
                // k_32_32_32_32_FLOAT.
                uint8_t expected[16];
                std::memcpy(expected,
                            guest + GuestBlockAddress(c.fetch, layout, level, layer, x, y, z), bpb);
                SwapBlock(expected, bpb, c.shader, c.fetch.endianness);
                // ReadLevels packs layers outermost, then slices, rows and units. In the 20 x 12
                // array, layer 1, block (2, 3) is at ((1 * 1 + 0) * 12 * 20 + 3 * 20 + 2) * 4 =
                // 1208.
                const size_t at = ((size_t{layer} * d + z) * h * w + size_t{y} * w + x) * bpb;
                // The increment is reached for each differing block, so the total stays right
                // while the messages stop after four.
                if (std::memcmp(&levels[level][at], expected, bpb) != 0 && ++mismatches <= 4) {
                  ADD_FAILURE() << "level " << level << " layer " << layer << " block (" << x
                                << ", " << y << ", " << z << ")";
                }
              }
            }
          }
        }
      }
      EXPECT_EQ(mismatches, 0u);
    });
  }
}

// A 6-face cube is one storage level of 6 layers: one push of all 40 bytes, then only the guest
// and host offsets (two 4-byte pushes) for each further face, and one dispatch per face.
TEST_F(VulkanTextureLoadRoundTripTest, CubeFacesPushOnlyTheirOffsets) {
  MakeCache();
  // Small enough that a face lies wholly in a packed tail, with no mips, so the load consists of a
  // single level and the expected pushes can be written out in full.
  Fetch fetch{.dimension = TextureDimension::kCube, .width = 16, .height = 16, .depth = 6};
  PlaceInGuestMemory(fetch);
  OnGpuThread([&] {
    ASSERT_TRUE(command_processor().BeginSubmission(true));
    ASSERT_NE(Request(fetch), nullptr);
    std::vector<std::pair<uint32_t, uint32_t>> pushes;  // Offset, size.
    std::vector<uint32_t> guest_offsets, host_offsets;
    for (const void* record : command_processor().FindRecorded(RecordedCommand::PushConstants)) {
      const auto* push = static_cast<const recorded::PushConstants*>(record);
      pushes.emplace_back(push->offset, push->size);
      uint32_t value;
      // The guest offset is at byte 4 of the full 40-byte push and is the whole payload of a later
      // 4-byte push, hence the two starting points. The payload follows the record in the stream.
      std::memcpy(&value, reinterpret_cast<const uint8_t*>(push + 1) + (push->size == 40 ? 4 : 0),
                  4);
      (push->offset == 28 ? host_offsets : guest_offsets).push_back(value);
      // The first push carries both offsets, so it feeds both lists. After it the two kinds are
      // told apart by their offset, 4 for guest and 28 for host.
      if (push->size == 40) {
        std::memcpy(&value, reinterpret_cast<const uint8_t*>(push + 1) + 28, 4);
        host_offsets.push_back(value);
      }
    }
    // Built in recording order, so the comparison also fixes that the guest offset is pushed
    // before the host offset for each further face. That makes 1 + 5 * 2 = 11 pushes.
    std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 40}};
    for (uint32_t face = 1; face < 6; ++face) {
      expected.insert(expected.end(), {{4, 4}, {28, 4}});
    }
    EXPECT_EQ(pushes, expected);
    const texture_layout::GuestLayout layout = fetch.Layout();
    // A 16 x 16 face lies in a packed tail: its storage covers the tail's extent, rows padded to
    // the invocations' 8 texels, 4 bytes each.
    ASSERT_EQ(layout.packed_level, 0u);
    // The rounding is to whole invocations in x: an extent of 20 blocks would become 24, so 96
    // bytes a row. Rows are not rounded.
    const uint32_t face_bytes =
        (layout.base.x_extent_blocks + 7) / 8 * 8 * 4 * layout.base.y_extent_blocks;
    for (uint32_t face = 0; face < 6; ++face) {
      // Stops before the index goes past the list if fewer offsets were pushed than there are
      // faces.
      ASSERT_LT(face, guest_offsets.size());
      EXPECT_EQ(guest_offsets[face], face * layout.base.array_slice_stride_bytes);
      EXPECT_EQ(host_offsets[face], face * face_bytes);
    }
    // One group reaches across a face of this size and there is one level, so the number of
    // dispatches equals the number of faces.
    EXPECT_EQ(command_processor().CountRecorded(RecordedCommand::Dispatch), 6u);
    // The scratch buffer went back with the copy's read as its last use.
    EXPECT_FALSE(command_processor().scratch_buffer_acquired());
    EXPECT_EQ(command_processor().scratch_buffer_last_stage_mask(),
              VkPipelineStageFlags(VK_PIPELINE_STAGE_TRANSFER_BIT));
    EXPECT_EQ(command_processor().scratch_buffer_last_access_mask(),
              VkAccessFlags(VK_ACCESS_TRANSFER_READ_BIT));
    // The last use is recorded against the submission still open, which is why this is checked
    // before EndSubmission.
    EXPECT_EQ(command_processor().scratch_buffer_last_submission(),
              command_processor().GetCurrentSubmission());
    ASSERT_TRUE(command_processor().EndSubmission(false));
  });
}

// Without normalised RGBA16 the 11:11:10 and 10:11:11 formats load in two passes, the second
// turning the normalised values into halves in place; the note comes once per format and
// signedness.
TEST_F(VulkanTextureLoadRoundTripTest, TwoPassFloatFallbackNotesOncePerSignedness) {
  // Hidden before MakeCache because the cache chooses its host formats while it initializes.
  // Hiding the features later would leave it with the normalised format and a single pass.
  for (VkFormat format : {VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM}) {
    masks().HideFormatFeatures(format, ~VkFormatFeatureFlags(0));
  }
  MakeCache();
  // Begun after the cache is made, so what it counts comes from the loads and not from the set-up.
  qov::test::LogCapture log;
  struct Case {
    TextureFormat format;
    uint32_t signs;
    uint32_t fill;
    uint16_t rgb;  // The halves expected in red, green and blue.
  };
  // All ones is the maximum of an unsigned channel, which is 1.0 or 0x3C00 as a half, and all
  // zeros is 0 in either signedness. Such fills give the same value in each channel whatever the
  // packing. The second unsigned k_11_11_10 case is there to show that its note is not repeated.
  const Case cases[] = {
      {TextureFormat::k_11_11_10, 0, 0xFFFFFFFF, 0x3C00},
      {TextureFormat::k_11_11_10, 0, 0, 0},
      {TextureFormat::k_11_11_10, 0x55, 0, 0},
      {TextureFormat::k_10_11_11, 0, 0xFFFFFFFF, 0x3C00},
  };
  for (const Case& c : cases) {
    Fetch fetch{.format = c.format, .width = 24, .height = 8, .signs = c.signs};
    PlaceInGuestMemory(fetch, c.fill);
    OnGpuThread([&] {
      ASSERT_TRUE(command_processor().BeginSubmission(true));
      VulkanTextureCache::VulkanTexture* texture = Request(fetch);
      ASSERT_NE(texture, nullptr);
      const HostFormatSet& set = cache().LookUpHostFormats(texture->key());
      // Shows that the masking took effect: the image holds floats, so a first pass alone, which
      // writes normalised integers, would leave wrong values such as 0xFFFF in it.
      EXPECT_EQ((c.signs ? set.format_signed : set.format_unsigned).format,
                VK_FORMAT_R16G16B16A16_SFLOAT);
      // There is one level and one layer, so the two dispatches are the two passes over the same
      // data.
      EXPECT_EQ(command_processor().CountRecorded(RecordedCommand::Dispatch), 2u);
      ASSERT_TRUE(command_processor().EndSubmission(false));
      ASSERT_TRUE(command_processor().AwaitAllSubmissionsCompleted());
      const auto levels = ReadLevels(*texture, 1, 1, 8);
      ASSERT_EQ(levels[0].size(), 24u * 8 * 8);
      for (size_t texel = 0; texel < 24 * 8; ++texel) {
        // Four halves a texel, 8 bytes. Alpha has no source in these three-channel formats and is
        // left out of the comparison.
        uint16_t rgba[4];
        std::memcpy(rgba, &levels[0][texel * 8], 8);
        ASSERT_EQ(rgba[0], c.rgb) << texel;
        ASSERT_EQ(rgba[1], c.rgb) << texel;
        ASSERT_EQ(rgba[2], c.rgb) << texel;
      }
    });
  }
  // k_11_11_10 is loaded unsigned twice and signed once. A count of one for each shows that the
  // note is kept by format and signedness and not by texture.
  EXPECT_EQ(log.Count("VulkanTextureCache: Using two-pass float fallback for format k_11_11_10 "
                      "(unsigned)"),
            1u);
  EXPECT_EQ(log.Count("VulkanTextureCache: Using two-pass float fallback for format k_11_11_10 "
                      "(signed)"),
            1u);
  EXPECT_EQ(log.Count("VulkanTextureCache: Using two-pass float fallback for format k_10_11_11 "
                      "(unsigned)"),
            1u);
}

// A block-compressed texture whose size is not a whole number of blocks is decompressed on its
// way: its texels equal the device's own decoding of the same guest blocks in its native block
// format (a block-aligned texture over the same memory), within 1 per channel, as the published
// formats leave the interpolation's rounding open.
TEST_F(VulkanTextureLoadRoundTripTest, OddSizedBlocksAreDecompressedAsTheDeviceDecodes) {
  MakeCache();
  struct Case {
    TextureFormat format;
    TextureLoadShader shader;
    uint32_t channels, texel_bytes;
  };
  for (const Case& c : {
           Case{TextureFormat::k_DXT1, kTexLoadDXT1_RGBA8, 4, 4},
           Case{TextureFormat::k_DXT2_3, kTexLoadDXT2_3_RGBA8, 4, 4},
           Case{TextureFormat::k_DXT4_5, kTexLoadDXT4_5_RGBA8, 4, 4},
           Case{TextureFormat::k_DXN, kTexLoadDXN_RG8, 2, 2},
           Case{TextureFormat::k_DXT5A, kTexLoadDXT5A_R8, 1, 1},
       }) {
    SCOPED_TRACE(TextureFormatInfo::Get(c.format).name);
    // 12 x 8 is exactly 3 x 2 blocks, so the device can use its native format for it.
    Fetch aligned{.format = c.format, .width = 12, .height = 8, .endianness = 1};
    PlaceInGuestMemory(aligned);
    // Copied after the placement, so both fetches carry the same base page. 10 x 6 also rounds up
    // to 3 x 2 blocks and to the same pitch of 32 texels, so the two textures read the same guest
    // blocks.
    Fetch odd = aligned;
    odd.width = 10;
    odd.height = 6;
    OnGpuThread([&] {
      ASSERT_TRUE(command_processor().BeginSubmission(true));
      VulkanTextureCache::VulkanTexture* native = Request(aligned);
      ASSERT_NE(native, nullptr);
      ASSERT_TRUE(cache().LookUpHostFormats(native->key()).format_unsigned.block_compressed);
      // The second request rewrites fetch constant 0, but the size is part of what identifies a
      // texture, so this is a separate image and the first pointer still refers to the aligned
      // one.
      VulkanTextureCache::VulkanTexture* decompressed = Request(odd);
      ASSERT_NE(decompressed, nullptr);
      const HostFormatEntry& entry = cache().LookUpHostFormats(decompressed->key()).format_unsigned;
      ASSERT_EQ(entry.load_shader, c.shader);
      ASSERT_FALSE(entry.block_compressed);
      ASSERT_TRUE(command_processor().EndSubmission(false));
      ASSERT_TRUE(command_processor().AwaitAllSubmissionsCompleted());
      // Just the part of the aligned texture that the odd-sized one has as well; its last two
      // columns and rows have no counterpart.
      const std::vector<uint8_t> expected = DecodeOnDevice(*native, 10, 6);
      const auto levels = ReadLevels(*decompressed, 1, 1, c.texel_bytes);
      ASSERT_EQ(levels[0].size(), size_t{10} * 6 * c.texel_bytes);
      uint32_t mismatches = 0;
      for (uint32_t texel = 0; texel < 10 * 6; ++texel) {
        for (uint32_t channel = 0; channel < c.channels; ++channel) {
          // Signed, so that the difference can go below zero before the absolute value is taken.
          const int32_t got = levels[0][texel * c.texel_bytes + channel];
          // The device's decoding has four bytes a texel whatever the format, while the loaded
          // image has texel_bytes. The extra channels of the one- and two-channel formats are not
          // compared.
          const int32_t want = expected[texel * 4 + channel];
          if (std::abs(got - want) > 1 && ++mismatches <= 4) {
            ADD_FAILURE() << "texel (" << texel % 10 << ", " << texel / 10 << ") channel "
                          << channel << ": " << got << " for " << want;
          }
        }
      }
      EXPECT_EQ(mismatches, 0u);
    });
  }
}

// The block formats the device has no native form of always decompress; their texels follow the
// formats' rules: DXT3A's 4-bit alphas widened, the same alphas as 1:1:1:1 bits in B4G4R4A4, and
// CTX1's two 8:8 endpoints with their two thirds.
TEST_F(VulkanTextureLoadRoundTripTest, BlocksWithoutANativeFormatFollowTheirRules) {
  MakeCache();
  struct Case {
    TextureFormat format;
    TextureLoadShader shader;
    uint32_t texel_bytes;
  };
  for (const Case& c : {
           Case{TextureFormat::k_DXT3A, kTexLoadDXT3A_R8, 1},
           Case{TextureFormat::k_DXT3A_AS_1_1_1_1, kTexLoadDXT3AAs1111_B4G4R4A4, 2},
           Case{TextureFormat::k_CTX1, kTexLoadCTX1_RG8, 2},
       }) {
    SCOPED_TRACE(TextureFormatInfo::Get(c.format).name);
    // 20 x 12 with mips of 10 x 6 and 5 x 3, so the smaller levels end in partial blocks and the
    // reference also has to follow them into the packed tail.
    Fetch fetch{.format = c.format, .width = 20, .height = 12, .endianness = 1, .max_level = 2};
    PlaceInGuestMemory(fetch);
    OnGpuThread([&] {
      ASSERT_TRUE(command_processor().BeginSubmission(true));
      VulkanTextureCache::VulkanTexture* texture = Request(fetch);
      ASSERT_NE(texture, nullptr);
      ASSERT_EQ(cache().LookUpHostFormats(texture->key()).format_unsigned.load_shader, c.shader);
      ASSERT_TRUE(command_processor().EndSubmission(false));
      ASSERT_TRUE(command_processor().AwaitAllSubmissionsCompleted());
      const auto levels = ReadLevels(*texture, 1, 1, c.texel_bytes);
      const texture_layout::GuestLayout layout = fetch.Layout();
      const uint8_t* guest = memory()->PhysicalToHost(0);
      uint32_t mismatches = 0;
      for (uint32_t level = 0; level <= fetch.max_level; ++level) {
        const uint32_t w = std::max(fetch.width >> level, 1u);
        const uint32_t h = std::max(fetch.height >> level, 1u);
        for (uint32_t y = 0; y < h; ++y) {
          for (uint32_t x = 0; x < w; ++x) {
            uint32_t words[2];
            // Texel coordinates are divided by 4 for the block. The block is two words in these
            // three formats, so 8 bytes are read.
            std::memcpy(words, guest + GuestBlockAddress(fetch, layout, level, 0, x / 4, y / 4, 0),
                        8);
            for (uint32_t& word : words) {
              // The swap is undone before the bits are picked out, as the bit positions below are
              // those of the swapped words.
              word = testing::Swap32(word, fetch.endianness);
            }
            // Row by row within the 4 x 4 block: texel (5, 6) lies at column 1 of row 2, so t is
            // 9.
            const uint32_t t = (y % 4) * 4 + x % 4;
            uint32_t expected = 0;
            if (c.shader == kTexLoadCTX1_RG8) {
              // Two bits a texel in the second word, so t = 9 uses bits 18 and 19.
              const uint32_t index = words[1] >> (2 * t) & 3;
              for (uint32_t channel = 0; channel < 2; ++channel) {
                // Red from the high byte of each endpoint, green from the low.
                const uint32_t e0 = words[0] >> (8 - channel * 8) & 0xFF;
                const uint32_t e1 = words[0] >> (24 - channel * 8) & 0xFF;
                // The divisions truncate. Endpoints 30 and 90 give 30, 90, 50 and 70 for indices 0
                // to 3. The comparison is exact, so the shader has to truncate in the same way.
                const uint32_t v = index == 0   ? e0
                                   : index == 1 ? e1
                                   : index == 2 ? (2 * e0 + e1) / 3
                                                : (e0 + 2 * e1) / 3;
                expected |= v << (channel * 8);
              }
            } else {
              // Four bits a texel, eight texels a word: t = 9 is in the second word at bit 4.
              const uint32_t alpha = words[t / 8] >> (t % 8 * 4) & 15;
              if (c.shader == kTexLoadDXT3A_R8) {
                // Multiplying by 17 repeats the nibble, so 0 stays 0, 8 becomes 136 and 15 becomes
                // 255.
                expected = alpha * 17;
              } else {
                // Bits 3 to 0 as red, green, blue and alpha; B4G4R4A4 keeps blue in the high
                // nibble, then green, red and alpha.
                const uint32_t r = alpha >> 3 & 1, g = alpha >> 2 & 1, b = alpha >> 1 & 1,
                               a = alpha & 1;
                // Each bit becomes a full nibble. The alpha 1010 means red 1, green 0, blue 1 and
                // alpha 0, which gives 0xF0F0.
                expected = (b * 15) << 12 | (g * 15) << 8 | (r * 15) << 4 | a * 15;
              }
            }
            // Cleared first, since a copy of one or two bytes leaves the upper bytes as they were
            // and the comparison is of whole words.
            uint32_t actual = 0;
            std::memcpy(&actual, &levels[level][(size_t{y} * w + x) * c.texel_bytes],
                        c.texel_bytes);
            if (actual != expected && ++mismatches <= 4) {
              ADD_FAILURE() << "level " << level << " texel (" << x << ", " << y << "): 0x"
                            << std::hex << actual << " != 0x" << expected;
            }
          }
        }
      }
      EXPECT_EQ(mismatches, 0u);
    });
  }
}

// A load that would need more scratch memory than a destination may bind fails before any
// scratch buffer is made, leaving the texture outdated; a set that cannot be had releases the
// scratch buffer unused.
TEST_F(VulkanTextureLoadRoundTripTest, RefusedLoadsAllocateNothing) {
  MakeCache();
  Fetch fetch{.max_level = 6};
  PlaceInGuestMemory(fetch);
  {
    // Lowered after the cache has been made, so the load itself has to respect the limit. Level 0
    // alone takes 64 * 64 * 4 = 16384 bytes, four times what may be bound.
    masks().SetProperty(&VulkanDevice::Properties::maxStorageBufferRange, uint32_t{4096});
    OnGpuThread([&] {
      ASSERT_TRUE(command_processor().BeginSubmission(true));
      VulkanTextureCache::VulkanTexture* texture = Request(fetch);
      ASSERT_NE(texture, nullptr);
      // The texture object is returned although its load failed. Its outdated flags staying set is
      // what lets a later request try again.
      EXPECT_NE(texture->GetOutdatedFlags(), 0u);
      // Zero shows that the size was checked before the scratch buffer was asked for, not after.
      EXPECT_EQ(command_processor().scratch_buffer_size(), 0u);
      EXPECT_EQ(command_processor().CountRecorded(RecordedCommand::Dispatch), 0u);
      ASSERT_TRUE(command_processor().EndSubmission(false));
    });
  }
  // Drops the texture left by the refused load, so the second half begins with a new one.
  OnGpuThread([&] { cache().ClearCache(); });
  // Raised to 1 GiB so that the range check passes and the load reaches the allocation of
  // descriptor sets, which is the failure wanted next.
  masks().SetProperty(&VulkanDevice::Properties::maxStorageBufferRange, uint32_t{1} << 30);
  // Installed after the cache is ready and after the first half, so it affects the sets that the
  // next load asks for.
  DeviceFunctionHook<&VulkanDevice::Functions::vkAllocateDescriptorSets> hook(
      device(), [](VkDevice, const VkDescriptorSetAllocateInfo*, VkDescriptorSet*) {
        return VK_ERROR_OUT_OF_POOL_MEMORY;
      });
  OnGpuThread([&] {
    ASSERT_TRUE(command_processor().BeginSubmission(true));
    VulkanTextureCache::VulkanTexture* texture = Request(fetch);
    ASSERT_NE(texture, nullptr);
    EXPECT_NE(texture->GetOutdatedFlags(), 0u);
    // Here the buffer was made, as sets are asked for after it. It must have been given back
    // despite the failure, or the next load in the submission could not acquire it.
    EXPECT_NE(command_processor().scratch_buffer_size(), 0u);
    EXPECT_FALSE(command_processor().scratch_buffer_acquired());
    EXPECT_EQ(command_processor().CountRecorded(RecordedCommand::Dispatch), 0u);
    ASSERT_TRUE(command_processor().EndSubmission(false));
  });
}

// A 3D texture sampled as 2D gets a wrapper image of its first slice, loaded through the same
// path: for a pair of interpretations sharing one image (views of both on the wrapper) and for a
// separate signed texture, the wrapper's texels are those of slice 0 of level 0.
TEST_F(VulkanTextureLoadRoundTripTest, Wrapper3DAs2DHoldsTheFirstSlice) {
  // The setting is global to the process, so its value is kept and put back at the end for the
  // tests that follow.
  const bool saved_3d_to_2d = cvars::gpu_3d_to_2d_texture;
  cvars::gpu_3d_to_2d_texture = true;
  MakeCache();
  struct Case {
    const char* name;
    TextureFormat format;
    uint32_t signs;
    uint32_t texel_bytes;
    bool separate_signed;
  };
  // Signs of 0x05 make two components signed and leave two unsigned, so both interpretations are
  // in use at once and share an image. Signs of 0x55 on k_10_11_11 use the signed one alone, which
  // has an image and a key of its own.
  for (const Case& c : {
           Case{"shared pair", TextureFormat::k_8_8_8_8, 0x05, 4, false},
           Case{"separate signed", TextureFormat::k_10_11_11, 0x55, 8, true},
       }) {
    SCOPED_TRACE(c.name);
    Fetch fetch{.format = c.format,
                .dimension = TextureDimension::k3D,
                .width = 24,
                .height = 16,
                .depth = 4,
                .endianness = 2,
                .signs = c.signs};
    PlaceInGuestMemory(fetch);
    OnGpuThread([&] {
      ASSERT_TRUE(command_processor().BeginSubmission(true));
      VulkanTextureCache::VulkanTexture* texture = Request(fetch);
      ASSERT_NE(texture, nullptr);
      EXPECT_EQ(texture->key().signed_separate != 0, c.separate_signed);
      // Asked for inside the submission, as making the wrapper also loads it and that records
      // commands.
      EXPECT_NE(texture->GetOrCreate3DAs2DImageView(true, 0x688), VkImageView(VK_NULL_HANDLE));
      if (!c.separate_signed) {
        // The second view is on the wrapper that already exists. A separate signed texture has no
        // unsigned interpretation to offer, so it is not asked.
        EXPECT_NE(texture->GetOrCreate3DAs2DImageView(false, 0x688), VkImageView(VK_NULL_HANDLE));
      }
      ASSERT_NE(texture->wrapper_3d_as_2d(), nullptr);
      ASSERT_TRUE(command_processor().EndSubmission(false));
      ASSERT_TRUE(command_processor().AwaitAllSubmissionsCompleted());
      const auto volume = ReadLevels(*texture, 1, 1, c.texel_bytes);
      const auto slice = ReadLevels(*texture->wrapper_3d_as_2d(), 1, 1, c.texel_bytes);
      ASSERT_EQ(slice[0].size(), size_t{24} * 16 * c.texel_bytes);
      // The volume is four slices of the wrapper's size, which confirms that the wrapper has one.
      ASSERT_EQ(volume[0].size(), slice[0].size() * 4);
      // ReadLevels puts slice 0 first, so the start of the volume is compared with the whole
      // wrapper.
      EXPECT_TRUE(std::equal(slice[0].begin(), slice[0].end(), volume[0].begin()));
      // Not a copy of nothing: the slices differ.
      EXPECT_FALSE(
          std::equal(slice[0].begin(), slice[0].end(), volume[0].begin() + slice[0].size()));
    });
  }
  cvars::gpu_3d_to_2d_texture = saved_3d_to_2d;
}

// The swap's source: the sample title's fetch constant 0 (1280 x 720 k_8_8_8_8, 8-in-32, tiled,
// or linear as its run file's "linear" asks) over its picture stored as the title stores it gives
// a front-buffer view whose texels are the picture's.
TEST_F(VulkanTextureLoadRoundTripTest, SwapSourceHoldsTheSamplePicture) {
  MakeCache();
  constexpr uint32_t kWidth = sample::kPictureWidth, kHeight = sample::kPictureHeight;
  for (const bool linear : {false, true}) {
    SCOPED_TRACE(linear ? "linear" : "tiled");
    // A front buffer of its own each: host stores are not seen by the shared memory.
    const uint32_t block = memory()->SystemHeapAlloc(kWidth * kHeight * 4, 0x1000, 2);
    // The allocation is page-aligned, so the low 12 bits of the address are free for the format
    // and endianness that are put there below.
    ASSERT_NE(block, 0u);
    const uint32_t physical = memory()->ToPhysicalAddress(block);
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const uint32_t offset =
            linear ? (y * kWidth + x) * 4
                   : texture_layout::GetTiledOffset2D(int32_t(x), int32_t(y), kWidth, 2);
        // Stored big-endian, as the title's stores are.
        const uint32_t word = __builtin_bswap32(sample::PictureTexel(x, y));
        std::memcpy(memory()->PhysicalToHost(physical + offset), &word, 4);
      }
    }
    // The title's words, its front buffer's page replaced by this block's.
    const uint32_t words[6] = {linear ? 0x0A000002u : 0x8A000002u,
                               physical | 0x086,
                               (kWidth - 1) | ((kHeight - 1) << 13),
                               0x0D10,
                               0,
                               0x200};
    OnGpuThread([&] {
      // The second variant starts without the texture of the first, so the one used last is
      // certain to be the one just requested.
      cache().ClearCache();
      for (uint32_t word = 0; word < 6; ++word) {
        register_file().Set(TextureCache::kFetchConstantFirstRegister + word, words[word]);
      }
      ASSERT_TRUE(command_processor().BeginSubmission(true));
      // Begun with values that differ from the expected ones, so the checks below can pass only if
      // the call fills them in.
      uint32_t width = 0, height = 0;
      TextureFormat format = TextureFormat::k_1_REVERSE;
      EXPECT_NE(cache().GetSwapTextureView(width, height, format), VkImageView(VK_NULL_HANDLE));
      EXPECT_EQ(width, kWidth);
      EXPECT_EQ(height, kHeight);
      EXPECT_EQ(format, TextureFormat::k_8_8_8_8);
      // GetSwapTextureView returns a view, and reading back needs the texture object behind it. As
      // the most recent use it is the one named here, provided nothing else is requested in
      // between.
      auto* texture = static_cast<VulkanTextureCache::VulkanTexture*>(cache().texture_used_last());
      ASSERT_NE(texture, nullptr);
      ASSERT_TRUE(command_processor().EndSubmission(true));
      ASSERT_TRUE(command_processor().AwaitAllSubmissionsCompleted());
      const auto levels = ReadLevels(*texture, 1, 1, 4);
      ASSERT_EQ(levels[0].size(), size_t{kWidth} * kHeight * 4);
      uint32_t mismatches = 0;
      for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
          uint32_t texel;
          std::memcpy(&texel, &levels[0][(size_t{y} * kWidth + x) * 4], 4);
          if (texel != sample::PictureTexel(x, y) && ++mismatches <= 4) {
            ADD_FAILURE() << "(" << x << ", " << y << "): " << std::hex << texel << " for "
                          << sample::PictureTexel(x, y);
          }
        }
      }
      EXPECT_EQ(mismatches, 0u);
    });
  }
}

// A texture over scaled resolve output loads at the draw resolution scale from the scaled resolve
// buffer, whose layout keeps each guest element's scale X x scale Y versions side by side (the
// element at guest offset A at A x scale X x scale Y + (i x scale Y + j) x element size): each
// host texel (x, y) of level 0 and of the mips comes from the version (i, j) its place selects.
TEST_F(VulkanTextureLoadRoundTripTest, ScaledTextureReadsTheScaledResolveBuffer) {
  constexpr uint32_t kScaleX = 2, kScaleY = 1;
  // At 2 x 1 the two axes differ, so mixing up the column and row versions of an element would
  // show in the comparison.
  MakeCache(kScaleX, kScaleY);
  // Level 1 and the tail from level 2 on: the tail's guest offset is scaled too.
  Fetch fetch{.width = 128, .height = 64, .max_level = 7};
  PlaceInGuestMemory(fetch);
  const texture_layout::GuestLayout layout = fetch.Layout();
  // Address and length in guest bytes for the base and the mip chain. Both have to be marked as
  // resolved, since the texture draws on both.
  const uint32_t ranges[2][2] = {{fetch.base_page << 12, layout.base.level_data_extent_bytes},
                                 {fetch.mip_page << 12, layout.mips_total_extent_bytes}};
  // The scaled bytes of both ranges, random, at their places in the buffer.
  auto scaled_byte = [](uint64_t scaled_address) {
    // A function of the scaled address, so the expected byte can be recomputed at the comparison
    // without keeping a copy. Scaled addresses end at 1 GiB here, so the cast to 32 bits loses
    // nothing.
    return uint8_t(Hash(uint32_t(scaled_address)));
  };
  OnGpuThread([&] {
    ASSERT_TRUE(command_processor().BeginSubmission(true));
    // Written by a byte copy through the 8-bit load shader, linear and unswapped, as a resolve
    // would write them.
    const PrebuiltShader copy_shader = GetTextureLoadShader(kTexLoad8bpb, false);
    // Built on the cache's own load layout, so the sets and push constants below follow the same
    // interface as its loads: destination in set 0, source in set 1, and the constants as one
    // block.
    const VkPipeline copy = ui::vulkan::util::CreateComputePipeline(
        device(), cache().load_pipeline_layout(), copy_shader.code, copy_shader.size_bytes);
    ASSERT_NE(copy, VkPipeline(VK_NULL_HANDLE));
    ScaledResolveBuffer& scaled = cache().scaled_resolve_buffer();
    RecordedCommandBuffer& stream = command_processor().recorded_command_buffer();
    for (const auto& range : ranges) {
      // Rounded up to whole pages, so the scaled length divides evenly into the 4096-byte rows
      // used for the copy.
      const uint32_t length = (range[1] + 4095) & ~4095u;
      ASSERT_TRUE(cache().CommitScaledResolveMemory(range[0], length, 4));
      // An address in the buffer is the guest address times the scale area, 2 here. It is widened
      // before multiplying because a guest address times a larger scale would not fit in 32 bits.
      const uint64_t scaled_start = uint64_t{range[0]} * kScaleX * kScaleY;
      const uint32_t scaled_length = length * kScaleX * kScaleY;
      VkBuffer upload;
      VkDeviceSize upload_offset;
      uint8_t* bytes = command_processor().RequestUpload(scaled_length, 256, upload, upload_offset);
      ASSERT_NE(bytes, nullptr);
      for (uint32_t i = 0; i < scaled_length; ++i) {
        bytes[i] = scaled_byte(scaled_start + i);
      }
      VkDescriptorSet sets[2];
      const VkDescriptorBufferInfo infos[2] = {{scaled.buffer(), scaled_start, scaled_length},
                                               {upload, upload_offset, scaled_length}};
      // The sets are transient and belong to the open submission, so there is nothing to free
      // here. Index 0 describes the scaled buffer and index 1 the upload, in the order they are
      // bound.
      for (uint32_t i = 0; i < 2; ++i) {
        sets[i] = command_processor().AllocateTransientDescriptorSet(
            VulkanCommandProcessorServices::TransientDescriptorSetLayout::kStorageBufferCompute);
        ASSERT_NE(sets[i], VkDescriptorSet(VK_NULL_HANDLE));
        VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = sets[i];
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &infos[i];
        device().functions().vkUpdateDescriptorSets(device().device(), 1, &write, 0, nullptr);
      }
      // Declares the coming write so that the barrier is pending, and the flush on the next line
      // records it ahead of the dispatch. The later load needs this state to order its reads after
      // the writes.
      scaled.UseForWriting(scaled_start, scaled_length);
      command_processor().FlushPendingBarriers();
      command_processor().BindComputePipeline(copy);
      auto* bind = stream.AppendCommand<recorded::BindDescriptorSets>(
          RecordedCommand::BindDescriptorSets, sizeof(sets));
      bind->bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
      bind->layout = cache().load_pipeline_layout();
      bind->first_set = 0;
      bind->set_count = 2;
      // The handles are the payload of the record, in the space asked for by sizeof(sets) when it
      // was appended.
      std::memcpy(bind + 1, sets, sizeof(sets));
      // Rows of 4096 bytes.
      const TextureLoadConstants constants = {
          (1u << 4) | (1u << 7),           0, 4096, scaled_length / 4096,
          {4096, scaled_length / 4096, 1}, 0, 4096, scaled_length / 4096};
      // The whole block is pushed at once, with the offset left as the record has it. Source and
      // destination have the same pitch and row count, so the shader moves the bytes without
      // rearranging them.
      auto* push = stream.AppendCommand<recorded::PushConstants>(RecordedCommand::PushConstants,
                                                                 sizeof(constants));
      push->layout = cache().load_pipeline_layout();
      push->stage_flags = VK_SHADER_STAGE_COMPUTE_BIT;
      push->size = sizeof(constants);
      std::memcpy(push + 1, &constants, sizeof(constants));
      // 4096 >> 6 is 64 groups across a row, and the rows are rounded up to groups of 32. A scaled
      // length of 65536 is 16 rows and so one group down.
      auto* dispatch = stream.AppendCommand<recorded::Dispatch>(RecordedCommand::Dispatch);
      *dispatch = {4096 >> 6, (scaled_length / 4096 + 31) >> 5, 1};
      // Comes after the bytes are written and before the request, as this mark is what makes the
      // texture's key a scaled one. The guest length is given, not the rounded one.
      cache().MarkRangeResolved(range[0], range[1], 2, true);
    }

    VulkanTextureCache::VulkanTexture* texture = Request(fetch);
    ASSERT_NE(texture, nullptr);
    EXPECT_TRUE(texture->key().scaled_resolve);
    ASSERT_TRUE(command_processor().EndSubmission(false));
    ASSERT_TRUE(command_processor().AwaitAllSubmissionsCompleted());
    // The submission has completed, so the copy pipeline is no longer in use.
    device().functions().vkDestroyPipeline(device().device(), copy, nullptr);
    ASSERT_TRUE(texture->key().scaled_resolve);

    const auto levels = ReadLevels(*texture, 1, 1, 4);
    uint32_t mismatches = 0;
    for (uint32_t level = 0; level <= fetch.max_level; ++level) {
      const uint32_t w = std::max((fetch.width * kScaleX) >> level, 1u);
      const uint32_t h = std::max((fetch.height * kScaleY) >> level, 1u);
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          // Four 4-byte blocks an element; the element's version by the scaled column and row.
          const uint32_t e = x / 4, i = e % kScaleX, j = y % kScaleY;
          // Undoes the interleaving of columns. At scale 2, host column 13 is element 3, which is
          // version 1 of guest element 1, so its guest column is 1 * 4 + 1 = 5.
          const uint32_t a =
              GuestBlockAddress(fetch, layout, level, 0, e / kScaleX * 4 + x % 4, y / kScaleY, 0);
          // The address is split at 16 bytes, the element's size. For a = 0x1014 and version (1,
          // 0) this is 0x1010 * 2 + 16 + 4 = 0x2034.
          const uint64_t at =
              uint64_t{a & ~15u} * kScaleX * kScaleY + (i * kScaleY + j) * 16 + (a & 15);
          for (uint32_t byte = 0; byte < 4; ++byte) {
            // Compared byte for byte without a swap, as the fetch has endianness 0.
            if (levels[level][(size_t{y} * w + x) * 4 + byte] != scaled_byte(at + byte) &&
                ++mismatches <= 4) {
              ADD_FAILURE() << "level " << level << " texel (" << x << ", " << y << ")";
            }
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
  });
}

// The colour of host pixel (x, y) of the drawn render target: its guest pixel's alone.
constexpr char kGuestPixelFragmentShader[] = R"(#version 450
layout(location = 0) out vec4 color;
void main() {
  uint x = uint(gl_FragCoord.x) >> 1u, y = uint(gl_FragCoord.y);
  color = vec4(float(x), float(y), float(x ^ (y << 2u)), float(0xA5u ^ x)) / 255.0;
}
)";
// Vertex indices 0, 1 and 2 give (-1, -1), (3, -1) and (-1, 3), one triangle that covers the
// viewport without a vertex buffer.
constexpr char kFullScreenVertexShader[] = R"(#version 450
void main() {
  gl_Position = vec4(vec2(gl_VertexIndex & 1, gl_VertexIndex >> 1) * 4.0 - 1.0, 0.0, 1.0);
}
)";

// The whole scaled path at 2 x 1: a host render target twice as wide as the guest's, drawn into
// by a pipeline whose colour depends on the guest pixel only, resolved by the render target cache
// into the scaled resolve buffer, then fetched as a texture over the resolved range: every guest
// pixel's colour in both of its host texels, in guest order.
TEST_F(VulkanTextureLoadRoundTripTest, DrawnScaledRenderTargetComesBackAsAScaledTexture) {
  constexpr uint32_t kWidth = 64, kHeight = 16;
  MakeCache(2, 1);
  // Without packed mips: a base this small would otherwise lie in a mip tail, 16 rows down.
  Fetch fetch{.width = kWidth, .height = kHeight, .packed_mips = false};
  // A recognisable fill instead of random bytes: 0xCD in the result means that the texture was
  // read from plain guest memory and not from the resolve.
  PlaceInGuestMemory(fetch, 0xCDCDCDCD);
  const uint32_t dest = fetch.base_page << 12;
  RegisterFile& regs = register_file();
  // A surface pitch of 80 pixels. The host target's width below is 80 * 2 because of it, wider
  // than the 64 pixels that are resolved.
  regs.Set(reg::RB_SURFACE_INFO, 80);
  regs.Set(reg::RB_COLOR_INFO, 0);
  regs.Set(reg::RB_COPY_CONTROL, 0);
  // The resolve writes to the page the fetch constant reads from, which is what ties the two
  // halves of the test together.
  regs.Set(reg::RB_COPY_DEST_BASE, dest);
  regs.Set(reg::RB_COPY_DEST_PITCH, kWidth | kHeight << 16);
  regs.Set(reg::RB_COPY_DEST_INFO, 6u << 7);
  // Both scissors are far larger than the rectangle, so they do not cut it and the vertices alone
  // decide what is resolved.
  regs.Set(reg::PA_SC_WINDOW_SCISSOR_BR, 8192 | 8192u << 16);
  regs.Set(reg::PA_SC_SCREEN_SCISSOR_BR, 8192 | 8192u << 16);
  regs.Set(reg::PA_SU_VTX_CNTL, 1);
  // The resolve rectangle as three big-endian vertices.
  const uint32_t vertices = memory()->ToPhysicalAddress(memory()->SystemHeapAlloc(4096, 0x1000, 2));
  regs.Set(reg::SHADER_CONSTANT_FETCH_00_0, vertices | 3);
  regs.Set(reg::SHADER_CONSTANT_FETCH_00_0 + 1, 6u << 2 | 2);
  // Corners (0, 0), (64, 0) and (0, 16) in guest pixels. The render target cache applies the scale
  // itself, so they are not doubled. The fetch constant above gives their length as six words.
  const float corners[6] = {0, 0, float(kWidth), 0, 0, float(kHeight)};
  for (uint32_t i = 0; i < 6; ++i) {
    const uint32_t word = __builtin_bswap32(std::bit_cast<uint32_t>(corners[i]));
    std::memcpy(memory()->PhysicalToHost(vertices + 4 * i), &word, 4);
  }

  // Held by the submission hooks too, which outlive the test.
  auto render_targets = std::make_shared<std::unique_ptr<VulkanRenderTargetCache>>();
  const VulkanDevice::Functions& dfn = device().functions();
  const VkDevice vk_device = device().device();
  // Compiles GLSL and wraps it in a module. The SPIR-V is a local, as Vulkan does not need it
  // after the module is made. A failure is recorded without stopping, and the null handle is
  // caught where the modules are used.
  auto module = [&](VkShaderStageFlagBits stage, const char* source) {
    std::vector<uint32_t> spirv;
    std::string error;
    EXPECT_TRUE(CompileGlslToSpirv(stage, source, spirv, error)) << error;
    VkShaderModuleCreateInfo info = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = spirv.size() * 4;
    info.pCode = spirv.data();
    VkShaderModule result = VK_NULL_HANDLE;
    EXPECT_EQ(dfn.vkCreateShaderModule(vk_device, &info, nullptr, &result), VK_SUCCESS);
    return result;
  };
  OnGpuThread([&] {
    *render_targets = std::make_unique<VulkanRenderTargetCache>(
        register_file(), *memory(), trace_writer(), 2, 1, command_processor());
    // The render target cache is told when submissions end and complete, as the real owner would
    // tell it. The hooks share the outer pointer and look at the inner one, so resetting the
    // latter at the end of the test turns them into no-ops.
    command_processor().AddHooks({nullptr, nullptr, nullptr,
                                  [render_targets] {
                                    if (*render_targets) {
                                      (*render_targets)->EndSubmission();
                                    }
                                  },
                                  [render_targets] {
                                    if (*render_targets) {
                                      (*render_targets)->OnSubmissionCompleted();
                                    }
                                  }});
    VulkanRenderTargetCache& rt_cache = **render_targets;
    ASSERT_TRUE(rt_cache.Initialize(1));
    rt_cache.InitializeOwnership();
    // The test draws into a host image, so it makes sense on this path alone.
    ASSERT_EQ(rt_cache.GetPath(), RenderTargetCache::Path::kHostRenderTargets);
    const RenderTargetKey key = RenderTargetKey::Make(0, 1, xenos::MsaaSamples::k1X, false, 0);
    auto* render_target = static_cast<VulkanRenderTargetCache::VulkanRenderTarget*>(
        rt_cache.GetOrCreateRenderTarget(key));
    ASSERT_NE(render_target, nullptr);
    // Makes this target the owner of the region the rectangle covers, so the resolve takes its
    // pixels from here.
    rt_cache.ChangeOwnership(key, 0, 1, nullptr);
    const uint32_t width = 80 * 2;
    const uint32_t height = rt_cache.ComputeRenderTargetHeight(1, xenos::MsaaSamples::k1X);

    VkAttachmentDescription attachment = {};
    attachment.format = rt_cache.OwnershipTransferFormatOf(
        xenos::ColorRenderTargetFormat::k_8_8_8_8, xenos::MsaaSamples::k1X);
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    // Nothing has to be loaded and the initial layout can be undefined, because the triangle
    // writes every pixel of the render area.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Must match the layout passed to SetUsage after the draw, as the render pass makes the
    // transition itself and the cache does not see it.
    attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    const VkAttachmentReference reference = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass = {};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
    VkRenderPassCreateInfo pass_info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    pass_info.attachmentCount = 1;
    pass_info.pAttachments = &attachment;
    pass_info.subpassCount = 1;
    pass_info.pSubpasses = &subpass;
    VkRenderPass pass = VK_NULL_HANDLE;
    ASSERT_EQ(dfn.vkCreateRenderPass(vk_device, &pass_info, nullptr, &pass), VK_SUCCESS);
    const VkImageView view = render_target->view_color_transfer();
    VkFramebufferCreateInfo framebuffer_info = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    framebuffer_info.renderPass = pass;
    framebuffer_info.attachmentCount = 1;
    framebuffer_info.pAttachments = &view;
    framebuffer_info.width = width;
    framebuffer_info.height = height;
    framebuffer_info.layers = 1;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    ASSERT_EQ(dfn.vkCreateFramebuffer(vk_device, &framebuffer_info, nullptr, &framebuffer),
              VK_SUCCESS);
    VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    ASSERT_EQ(dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &pipeline_layout),
              VK_SUCCESS);
    const VkShaderModule vertex = module(VK_SHADER_STAGE_VERTEX_BIT, kFullScreenVertexShader);
    const VkShaderModule fragment = module(VK_SHADER_STAGE_FRAGMENT_BIT, kGuestPixelFragmentShader);
    // The modules are used straight away below, so a failed compilation stops the test here.
    ASSERT_TRUE(vertex && fragment);
    VkPipelineShaderStageCreateInfo stages[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
      stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
      stages[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
      stages[i].module = i ? fragment : vertex;
      stages[i].pName = "main";
    }
    VkPipelineVertexInputStateCreateInfo vertex_input = {
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly = {
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // The viewport spans the whole host target, so gl_FragCoord runs over host pixels and the
    // shader's shift by one turns x into a guest pixel.
    const VkViewport viewport = {0, 0, float(width), float(height), 0, 1};
    const VkRect2D scissor = {{0, 0}, {width, height}};
    VkPipelineViewportStateCreateInfo viewport_state = {
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport_state.viewportCount = 1;
    viewport_state.pViewports = &viewport;
    viewport_state.scissorCount = 1;
    viewport_state.pScissors = &scissor;
    // The zeroed fields mean filled polygons and no culling, so the triangle's winding does not
    // matter. The line width is set because zero is not a valid value.
    VkPipelineRasterizationStateCreateInfo rasterization = {
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rasterization.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample = {
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend_attachment = {};
    // Left at zero the mask would let no channel be written and the target would keep undefined
    // contents.
    blend_attachment.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo blend = {
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = 1;
    blend.pAttachments = &blend_attachment;
    VkGraphicsPipelineCreateInfo pipeline_info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    pipeline_info.stageCount = 2;
    pipeline_info.pStages = stages;
    pipeline_info.pVertexInputState = &vertex_input;
    pipeline_info.pInputAssemblyState = &assembly;
    pipeline_info.pViewportState = &viewport_state;
    pipeline_info.pRasterizationState = &rasterization;
    pipeline_info.pMultisampleState = &multisample;
    pipeline_info.pColorBlendState = &blend;
    pipeline_info.layout = pipeline_layout;
    pipeline_info.renderPass = pass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(dfn.vkCreateGraphicsPipelines(vk_device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                            &pipeline),
              VK_SUCCESS);

    ASSERT_TRUE(command_processor().BeginSubmission(true));
    RecordedCommandBuffer& stream = command_processor().recorded_command_buffer();
    // Pending barriers are recorded before the render pass begins, as they would not be allowed
    // inside it.
    command_processor().FlushPendingBarriers();
    // The draw is appended as raw records to the same stream the caches use, so it keeps its place
    // before the resolve and the load without a submission of its own.
    auto* begin = stream.AppendCommand<recorded::BeginRenderPass>(RecordedCommand::BeginRenderPass);
    begin->render_pass = pass;
    begin->framebuffer = framebuffer;
    begin->render_area = scissor;
    begin->contents = VK_SUBPASS_CONTENTS_INLINE;
    auto* bind = stream.AppendCommand<recorded::BindPipeline>(RecordedCommand::BindPipeline);
    bind->bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
    bind->pipeline = pipeline;
    auto* draw = stream.AppendCommand<recorded::Draw>(RecordedCommand::Draw);
    draw->vertex_count = 3;
    draw->instance_count = 1;
    stream.AppendCommand(RecordedCommand::EndRenderPass, 0);
    // The render target cache did not record this draw, so it is told the stage, access and layout
    // the image was left in. The resolve's barrier starts from these; without them it would not
    // wait for the colour writes.
    render_target->SetUsage(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    uint32_t address = 0, length = 0;
    ScaledResolveBuffer* scaled = &cache().scaled_resolve_buffer();
    // Writes into the scaled buffer and marks the range in the texture cache, then returns the
    // guest range it covered. The checks on that range follow.
    ASSERT_TRUE(rt_cache.Resolve(*memory(), shared_memory(), cache(), address, length, scaled));
    EXPECT_EQ(address, dest);
    EXPECT_EQ(length, fetch.Layout().base.level_data_extent_bytes);
    // 64 * 16 * 4 = 4096 guest bytes. The range has to be marked by now, or the request below
    // would make an unscaled texture.
    EXPECT_TRUE(cache().IsRangeScaledResolved(dest, kWidth * kHeight * 4));
    // In the same submission: the load waits for the copy's writes.
    VulkanTextureCache::VulkanTexture* texture = Request(fetch);
    ASSERT_NE(texture, nullptr);
    EXPECT_TRUE(texture->key().scaled_resolve);
    ASSERT_TRUE(command_processor().EndSubmission(false));
    ASSERT_TRUE(command_processor().AwaitAllSubmissionsCompleted());
    // The objects were used by the submission just awaited, so they can go now, while the device
    // is still there.
    dfn.vkDestroyPipeline(vk_device, pipeline, nullptr);
    dfn.vkDestroyPipelineLayout(vk_device, pipeline_layout, nullptr);
    dfn.vkDestroyShaderModule(vk_device, vertex, nullptr);
    dfn.vkDestroyShaderModule(vk_device, fragment, nullptr);
    dfn.vkDestroyFramebuffer(vk_device, framebuffer, nullptr);
    dfn.vkDestroyRenderPass(vk_device, pass, nullptr);

    const auto levels = ReadLevels(*texture, 1, 1, 4);
    ASSERT_EQ(levels[0].size(), size_t{kWidth} * 2 * kHeight * 4);
    uint32_t mismatches = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth * 2; ++x) {
        // Host columns 4 and 5 both belong to guest column 2. At row 3 the expected bytes are 2,
        // 3, 2 ^ 12 = 14 and 0xA5 ^ 2 = 0xA7, the same formula as in the fragment shader.
        const uint32_t gx = x / 2;
        const uint8_t expected[4] = {uint8_t(gx), uint8_t(y), uint8_t(gx ^ (y << 2)),
                                     uint8_t(0xA5 ^ gx)};
        const uint8_t* texel = &levels[0][(size_t{y} * kWidth * 2 + x) * 4];
        if (std::memcmp(texel, expected, 4) != 0 && ++mismatches <= 4) {
          ADD_FAILURE() << "host texel (" << x << ", " << y << "): " << int(texel[0]) << " "
                        << int(texel[1]) << " " << int(texel[2]) << " " << int(texel[3]);
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
    // Destroyed on the GPU thread with nothing in flight. The hooks stay registered and find an
    // empty pointer from now on.
    render_targets->reset();
  });
}

// One round trip per load shader that converts texel by texel, through the format the host
// table chose for it: the shader's own reference conversion of every swapped guest block, the
// 4:2:2 pairs split into their two texels. The float shaders of 16-bit normalised data serve only
// devices without R16, RG16 and RGBA16 unorm and snorm, so a second cache runs with them masked.
TEST_F(VulkanTextureLoadRoundTripTest, EveryConvertingShaderThroughItsFormat) {
  // Kept across both passes, so the second one tests what the first could not reach and does not
  // repeat the rest.
  bool covered[kTexLoadCount] = {};
  for (const bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "16-bit normalised masked" : "lavapipe's formats");
    if (masked) {
      // The first cache goes before the formats are hidden, so none of its textures remain when
      // the device's apparent features change.
      OnGpuThread([&] {
        command_processor().AwaitAllSubmissionsCompleted();
        ResetCache();
      });
      for (VkFormat format :
           {VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SNORM, VK_FORMAT_R16G16_UNORM,
            VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM}) {
        masks().HideFormatFeatures(format, ~VkFormatFeatureFlags(0));
      }
    }
    MakeCache();
    for (uint32_t f = 0; f < xenos::kTextureFormatCount; ++f) {
      const TextureFormat format = TextureFormat(f);
      // A format that normalises to another is loaded through that one's entry, so testing it
      // would repeat the same round trip.
      if (TextureCache::NormalizeFormat(format) != format) {
        continue;
      }
      const HostFormatSet& set = cache().host_formats()[f];
      for (const bool is_signed : {false, true}) {
        const HostFormatEntry& entry = is_signed ? set.format_signed : set.format_unsigned;
        const TextureLoadShader s = entry.load_shader;
        // Skips what has no shader or host format, what is already covered, native blocks, and the
        // shaders numbered 24 to 32, which the coverage check at the end leaves out too. A signed
        // interpretation sharing the unsigned image would load through the same data.
        if (s >= kTexLoadCount || covered[s] || entry.block_compressed ||
            entry.format == VK_FORMAT_UNDEFINED || (s >= 24 && s <= 32) ||
            (is_signed && set.signed_shares_image)) {
          continue;
        }
        covered[s] = true;
        SCOPED_TRACE(std::string(GetTextureLoadShaderName(s)) + " by " +
                     TextureFormatInfo::Get(format).name);
        // With 72 x 40 and three mips the last level is 9 x 5, so odd sizes occur as well, and a
        // pair of texels can be half outside the level.
        Fetch fetch{.format = format,
                    .width = 72,
                    .height = 40,
                    .endianness = 1,
                    .max_level = 3,
                    .signs = is_signed ? 0x55u : 0u};
        PlaceInGuestMemory(fetch);
        const testing::Shape shape = testing::ShapeOf(s);
        // These two shaders turn one guest block into two host texels side by side, so columns x =
        // 6 and x = 7 both read block 3.
        const uint32_t texels_per_block = (s == 11 || s == 13) ? 2 : 1;
        // The shape gives the host size per guest block, so a pair is halved: 8 bytes for a block
        // become 4 for a texel.
        const uint32_t texel_bytes = (1u << shape.host_log2) / texels_per_block;
        OnGpuThread([&] {
          ASSERT_TRUE(command_processor().BeginSubmission(true));
          VulkanTextureCache::VulkanTexture* texture = Request(fetch);
          ASSERT_NE(texture, nullptr);
          ASSERT_TRUE(command_processor().EndSubmission(false));
          ASSERT_TRUE(command_processor().AwaitAllSubmissionsCompleted());
          const auto levels = ReadLevels(*texture, 1, 1, texel_bytes);
          const texture_layout::GuestLayout layout = fetch.Layout();
          const uint8_t* guest = memory()->PhysicalToHost(0);
          const uint32_t bpb = 1u << shape.guest_log2;
          uint32_t mismatches = 0;
          for (uint32_t level = 0; level <= fetch.max_level; ++level) {
            const uint32_t w = std::max(fetch.width >> level, 1u);
            const uint32_t h = std::max(fetch.height >> level, 1u);
            for (uint32_t y = 0; y < h; ++y) {
              for (uint32_t x = 0; x < w; ++x) {
                // Zeroed because blocks shorter than 16 bytes fill just part of it, and the swap
                // and the conversion take the whole array.
                uint32_t g[4] = {};
                std::memcpy(
                    g,
                    guest + GuestBlockAddress(fetch, layout, level, 0, x / texels_per_block, y, 0),
                    bpb);
                if (bpb == 2) {
                  // Two-byte blocks are swapped within the low half alone: 0x1234 becomes 0x3412.
                  // A 32-bit swap is kept for blocks of at least 4 bytes, and one-byte blocks are
                  // left as they are.
                  g[0] = (g[0] & 0xFF) << 8 | g[0] >> 8;  // Endianness 1.
                } else if (bpb >= 4) {
                  for (uint32_t& word : g) {
                    word = testing::Swap32(word, fetch.endianness);
                  }
                }
                bool halves = false;
                // Converts the whole block on the CPU and reports through halves whether the
                // result consists of 16-bit floats, for which a small difference is accepted
                // below.
                const std::vector<uint32_t> block = testing::Convert(s, g, halves);
                const uint32_t words = std::max(texel_bytes / 4, 1u);
                for (uint32_t word = 0; word < words; ++word) {
                  // The second texel of a pair starts after the words of the first. Otherwise the
                  // first term is 0 and the index is just the word.
                  uint32_t expected = block[(x % texels_per_block) * words + word];
                  uint32_t actual = 0;
                  std::memcpy(&actual, &levels[level][(size_t{y} * w + x) * texel_bytes + word * 4],
                              std::min(texel_bytes, 4u));
                  if (texel_bytes < 4) {
                    // Narrow texels are compared on their own bytes: for 2 bytes the mask is
                    // 0xFFFF.
                    expected &= (1u << (texel_bytes * 8)) - 1;
                  }
                  bool ok = actual == expected;
                  // An exact match passes at once. Otherwise, for halves, the upper and lower 16
                  // bits must both be within 1 of the reference, so 0x3C003BFF is accepted for
                  // 0x3C003C00. The parts are compared separately so that a borrow does not spread
                  // into the upper one.
                  for (uint32_t part = 0; !ok && halves && part < 32; part += 16) {
                    ok = std::abs(int32_t(actual >> part & 0xFFFF) -
                                  int32_t(expected >> part & 0xFFFF)) <= 1 &&
                         std::abs(int32_t(actual >> (16 - part) & 0xFFFF) -
                                  int32_t(expected >> (16 - part) & 0xFFFF)) <= 1;
                  }
                  if (!ok && ++mismatches <= 4) {
                    ADD_FAILURE() << "level " << level << " texel (" << x << ", " << y << ") word "
                                  << word << ": 0x" << std::hex << actual << " != 0x" << expected;
                  }
                }
              }
            }
          }
          EXPECT_EQ(mismatches, 0u);
        });
      }
    }
  }
  // Every shader that converts texel by texel has had its round trip.
  for (uint32_t s = 0; s < kTexLoadCount; ++s) {
    // Walks the shaders themselves and not the formats, so a shader that has code but that no host
    // format selects in either pass fails here by name.
    if (GetTextureLoadShader(TextureLoadShader(s), false).code != nullptr && (s < 24 || s > 32)) {
      EXPECT_TRUE(covered[s]) << GetTextureLoadShaderName(TextureLoadShader(s));
    }
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan
