// The Vulkan texture cache's set-up and lifecycle on lavapipe under the validation layer, driven by
// the test command processor on the GPU harness: the null images of devices without null
// descriptors (nullDescriptor masked off) and their one clear, every set-up step failing in turn
// with nothing left alive, the sampler and image limits, the format queries of the generic cache
// and the per-frame unsupported-format report.

#include "graphics/vulkan/vulkan_texture_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graphics/vulkan/support/capability_masks.h"
#include "graphics/vulkan/support/gpu_harness.h"
#include "ui/vulkan/support/device_function_hook.h"

namespace qov::graphics::vulkan {
namespace {

using testing::GpuHarness;
using testing::TestCommandProcessor;
using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::CapabilityMasks;
using ui::vulkan::testing::DeviceFunctionHook;
using xenos::TextureFormat;

// CreateCache hands this one mask to every cache it makes, so no test here runs with another set
// of shader stages.
constexpr VkPipelineStageFlags kGuestStages =
    VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;

// Sizes go in minus one, so 64 is stored as 63 and a width or height of 0 would wrap; pass at
// least 1. Fields not set here keep what the default constructor gives them. The key only serves
// queries that take a key: nothing is written to the register file, unlike in WriteFetch.
TextureCache::TextureKey Key(TextureFormat format, uint32_t width = 64, uint32_t height = 64) {
  TextureCache::TextureKey key;
  key.base_page = 1;
  key.dimension = uint32_t(xenos::TextureDimension::k2D);
  key.width_minus_1 = width - 1;
  key.height_minus_1 = height - 1;
  key.format = uint32_t(format);
  key.is_valid = 1;
  return key;
}

// The harness with a texture cache whose submission and frame hooks the test command processor
// calls. Masks made before CreateCache shape what its Initialize sees.
class VulkanTextureCacheTest : public GpuHarness {
 protected:
  VulkanTextureCacheTest() = default;
  explicit VulkanTextureCacheTest(const Options& options) : GpuHarness(options) {}

  // The order matters. The cache goes first, while the GPU thread and the device are still there
  // for DestroyCache. The masks go next, as they were built on the device, and the harness is torn
  // down last.
  void TearDown() override {
    DestroyCache();
    masks_.reset();
    GpuHarness::TearDown();
  }

  // Built on the first call and kept until TearDown, so several calls in one test add to the same
  // set of masks. A mask changes nothing for a cache that has already been initialised; a test
  // that needs another view of the device destroys the cache and creates a new one.
  CapabilityMasks& masks() {
    if (!masks_) {
      masks_.emplace(device());
    }
    return *masks_;
  }

  // Creates and initialises the cache on the GPU thread; the result of Initialize.
  bool CreateCache(uint32_t scale_x = 1, uint32_t scale_y = 1) {
    // Written on the GPU thread through a reference and read after OnGpuThread, so this relies on
    // the call returning only once the lambda has run.
    bool initialized = false;
    OnGpuThread([&] {
      cache_ = std::make_unique<VulkanTextureCache>(register_file(), shared_memory(), scale_x,
                                                    scale_y, command_processor(), kGuestStages);
      // On failure the cache stays in cache_ rather than being dropped. Tests can then look at
      // what a failed set-up left behind, and DestroyCache exercises the destruction of a
      // half-built cache.
      initialized = cache_->Initialize();
    });
    // Hooks are added once per fixture, not once per cache: a test that destroys its cache and
    // creates another would otherwise have the second one notified twice for each event.
    if (!hooks_added_) {
      hooks_added_ = true;
      TestCommandProcessor& processor = command_processor();
      command_processor().AddHooks(
          {.begin_submission =
               [this, &processor] {
                 // cache_ is read at each call instead of a captured pointer. The hooks outlive a
                 // destroyed cache, so they do nothing while it is null and serve the next cache
                 // without being registered again.
                 if (cache_)
                   cache_->BeginSubmission(processor.GetCurrentSubmission());
               },
           .begin_frame =
               [this] {
                 if (cache_)
                   cache_->BeginFrame();
               },
           .end_frame =
               [this] {
                 if (cache_)
                   cache_->EndFrame();
               },
           .completed_submission_updated =
               [this, &processor] {
                 if (cache_)
                   cache_->CompletedSubmissionUpdated(processor.GetCompletedSubmission());
               }});
    }
    return initialized;
  }

  // Does nothing when there is no cache, so a test may call it in its body and TearDown may call
  // it again.
  void DestroyCache() {
    if (!cache_) {
      return;
    }
    OnGpuThread([&] {
      // Vulkan forbids destroying images, views or memory that a pending submission still uses, so
      // all submissions are awaited before the cache is released.
      command_processor().AwaitAllSubmissionsCompleted();
      cache_.reset();
    });
  }

  VulkanTextureCache& cache() { return *cache_; }

  // A linear 2D texture without mips at 1 MiB of guest memory in fetch constant `index`;
  // `signs`: 2 bits per source component, 1 = signed.
  void WriteFetch(uint32_t index, TextureFormat format, uint32_t signs = 0, uint32_t width = 64,
                  uint32_t height = 64) {
    // Word 4 is never set and stays zero. The function ends by notifying the cache, so CreateCache
    // has to come first.
    uint32_t words[6] = {};
    // The low two bits, 2, mark a texture fetch, and the sign fields follow from bit 2. The pitch
    // from bit 22 counts units of 32 texels, rounded up: a width of 64 gives (64 + 31) / 32 = 2
    // and a width of 6 gives 37 / 32 = 1.
    words[0] = 2 | (signs << 2) | (((width + 31) / 32) << 22);
    // The format sits in the low bits and the base address above it in 4 KiB pages: 0x100 pages
    // are the 1 MiB, and 0x100 << 12 is that same byte address, 0x100000.
    words[1] = uint32_t(format) | (0x100 << 12);
    // Both sizes are stored minus one, the height from bit 13. For 64x64 the two fields hold 63
    // and 63.
    words[2] = (width - 1) | ((height - 1) << 13);
    // The identity swizzle, three bits per component with the lowest first: 0x688 is 011 010 001
    // 000 in binary, so x, y, z and w read components 0, 1, 2 and 3.
    words[3] = 0x688 << 1;
    words[5] = uint32_t(xenos::TextureDimension::k2D) << 9;
    for (uint32_t word = 0; word < 6; ++word) {
      // Each fetch constant takes six consecutive registers, so index 1 covers offsets 6 to 11
      // from the first one.
      register_file().Set(TextureCache::kFetchConstantFirstRegister + 6 * index + word,
                          words[word]);
    }
    // Sent after the last word, so that the cache never takes up a constant that is half old and
    // half new.
    cache_->TextureFetchConstantWritten(index);
  }

 private:
  std::optional<CapabilityMasks> masks_;
  // Declared after masks_, so that even without TearDown it would be destroyed before them.
  std::unique_ptr<VulkanTextureCache> cache_;
  // Stays true across DestroyCache, because the hooks remain registered with the command
  // processor.
  bool hooks_added_ = false;
};

// The image barriers of the open stream's pipeline barriers, in order.
std::vector<VkImageMemoryBarrier> RecordedImageBarriers(const TestCommandProcessor& processor) {
  std::vector<VkImageMemoryBarrier> barriers;
  for (const void* arguments : processor.FindRecorded(RecordedCommand::PipelineBarrier)) {
    const auto& barrier = *static_cast<const recorded::PipelineBarrier*>(arguments);
    // The arrays are packed behind the fixed arguments in the order memory, buffer, image. With
    // one memory barrier and no buffer barriers, the image barriers start sizeof(VkMemoryBarrier)
    // bytes after the header.
    const auto* images = reinterpret_cast<const VkImageMemoryBarrier*>(
        reinterpret_cast<const uint8_t*>(&barrier + 1) +
        barrier.memory_barrier_count * sizeof(VkMemoryBarrier) +
        barrier.buffer_memory_barrier_count * sizeof(VkBufferMemoryBarrier));
    // Copied out, so the result does not point into the recorded stream and stays usable after the
    // stream changes.
    barriers.insert(barriers.end(), images, images + barrier.image_memory_barrier_count);
  }
  return barriers;
}

// Synchronization validation is switched on for these tests so that the layer also checks the
// clears against the layout transitions before and after them, which the field comparisons alone
// cannot do.
class NullImagesTest : public VulkanTextureCacheTest {
 protected:
  NullImagesTest() : VulkanTextureCacheTest(Options{.synchronization_validation = true}) {}
};

TEST_F(NullImagesTest, ClearedByTheFirstSubmissionOnly) {
  // Has to come before CreateCache: with the feature visible the cache would make no null images,
  // and there would be nothing to clear.
  masks().DisableFeature(&VulkanDevice::Properties::nullDescriptor);
  ASSERT_TRUE(CreateCache());
  OnGpuThread([&] {
    ASSERT_NE(cache().null_image_view_2d_array(), VK_NULL_HANDLE);
    ASSERT_NE(cache().null_image_view_cube(), VK_NULL_HANDLE);
    ASSERT_NE(cache().null_image_view_3d(), VK_NULL_HANDLE);
    EXPECT_FALSE(cache().null_images_cleared());
    // The order is part of the test: the barriers, the clears and the pending barriers are each
    // compared with this array by index, the 2D array and cube image first.
    const VkImage images[] = {cache().null_image_2d_array_cube(), cache().null_image_3d()};

    TestCommandProcessor& processor = command_processor();
    // Opening the submission runs the begin_submission hook, and the cache's BeginSubmission
    // records the clears there. The cleared flag therefore changes between the check above and the
    // one below.
    ASSERT_TRUE(processor.BeginSubmission(false));
    EXPECT_TRUE(cache().null_images_cleared());
    // Only barriers already in the stream are found here. The transitions to shader reading are
    // still waiting in the processor's pending list, which is why they are read from there and the
    // count here is two, not four.
    const std::vector<VkImageMemoryBarrier> to_transfer = RecordedImageBarriers(processor);
    // This and the next two size checks are assertions because the loop indexes all three lists.
    ASSERT_EQ(to_transfer.size(), 2u);
    const std::vector<const void*> clears =
        processor.FindRecorded(RecordedCommand::ClearColorImage);
    ASSERT_EQ(clears.size(), 2u);
    const std::vector<VkImageMemoryBarrier>& to_shaders = processor.pending_image_barriers();
    ASSERT_EQ(to_shaders.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(to_transfer[i].image, images[i]);
      EXPECT_EQ(to_transfer[i].oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
      EXPECT_EQ(to_transfer[i].newLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      EXPECT_EQ(to_transfer[i].dstAccessMask, VkAccessFlags(VK_ACCESS_TRANSFER_WRITE_BIT));
      // The remaining layers, not a fixed count, so one barrier covers the whole array and every
      // cube face.
      EXPECT_EQ(to_transfer[i].subresourceRange.layerCount, VK_REMAINING_ARRAY_LAYERS);

      const auto& clear = *static_cast<const recorded::ClearColorImage*>(clears[i]);
      EXPECT_EQ(clear.image, images[i]);
      EXPECT_EQ(clear.image_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      const VkClearColorValue zero = {};
      // Compares all 16 bytes of the union, so every channel has to be zero whichever member it
      // was written through.
      EXPECT_EQ(std::memcmp(&clear.color, &zero, sizeof(zero)), 0);
      ASSERT_EQ(clear.range_count, 1u);
      VkImageSubresourceRange range;
      // The ranges follow the fixed arguments in the stream. One was asserted above, so exactly
      // one is copied out.
      std::memcpy(&range, &clear + 1, sizeof(range));
      EXPECT_EQ(range.aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT));
      EXPECT_EQ(range.levelCount, VK_REMAINING_MIP_LEVELS);
      EXPECT_EQ(range.layerCount, VK_REMAINING_ARRAY_LAYERS);

      EXPECT_EQ(to_shaders[i].image, images[i]);
      EXPECT_EQ(to_shaders[i].oldLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      EXPECT_EQ(to_shaders[i].newLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
      EXPECT_EQ(to_shaders[i].srcAccessMask, VkAccessFlags(VK_ACCESS_TRANSFER_WRITE_BIT));
      EXPECT_EQ(to_shaders[i].dstAccessMask, VkAccessFlags(VK_ACCESS_SHADER_READ_BIT));
    }
    ASSERT_TRUE(processor.EndSubmission(false));

    // Two more submissions, so that a clear repeated on every submission or only on the next one
    // would show up. Neither stream commands nor pending barriers may appear.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(processor.BeginSubmission(true));
      EXPECT_EQ(processor.CountRecorded(RecordedCommand::PipelineBarrier), 0u);
      EXPECT_EQ(processor.CountRecorded(RecordedCommand::ClearColorImage), 0u);
      EXPECT_TRUE(processor.pending_image_barriers().empty());
      ASSERT_TRUE(processor.EndSubmission(true));
    }
  });
}

TEST_F(VulkanTextureCacheTest, NullDescriptorsNeedNoNullImages) {
  // Guards the premise: on a device without the feature the cache would take the null image path
  // and the checks below would fail for the wrong reason.
  ASSERT_TRUE(device().properties().nullDescriptor);
  ASSERT_TRUE(CreateCache());
  OnGpuThread([&] {
    EXPECT_EQ(cache().null_image_2d_array_cube(), VK_NULL_HANDLE);
    EXPECT_EQ(cache().null_image_3d(), VK_NULL_HANDLE);
    EXPECT_EQ(cache().null_image_view_2d_array(), VK_NULL_HANDLE);
    EXPECT_EQ(cache().null_image_view_cube(), VK_NULL_HANDLE);
    EXPECT_EQ(cache().null_image_view_3d(), VK_NULL_HANDLE);
    // True before any submission, since there is nothing to clear. This is what keeps the
    // submission below empty.
    EXPECT_TRUE(cache().null_images_cleared());
    ASSERT_TRUE(command_processor().BeginSubmission(true));
    EXPECT_EQ(command_processor().recorded_command_buffer().size_words(), 0u);
    EXPECT_TRUE(command_processor().pending_image_barriers().empty());
    ASSERT_TRUE(command_processor().EndSubmission(true));
  });
}

// A set-up step that fails: the error it logs, and nothing it made outlives the cache (the
// validation layer reports objects left at the device's destruction).
struct FailingStep {
  // Becomes the suffix of the test's name, so it has to be unique and made of letters and digits.
  const char* name;
  // Selects which single device function the test hooks; the others run unchanged.
  enum Call {
    kCreateImage,
    kGetImageMemoryRequirements,
    kAllocateMemory,
    kBindImageMemory,
    kCreateImageView
  } call;
  int failing_call;  // 1 for the first call of its kind.
  // Has to appear in the log exactly once, so a step that logs its failure twice fails the case as
  // well.
  const char* error;
};

class NullImageFailureTest : public VulkanTextureCacheTest,
                             public ::testing::WithParamInterface<FailingStep> {};

TEST_P(NullImageFailureTest, FailsWithNothingLeft) {
  const FailingStep& step = GetParam();
  masks().DisableFeature(&VulkanDevice::Properties::nullDescriptor);
  // Counts calls of one function only, since a single hook is installed per case.
  int calls = 0;
  // True for one call only. With failing_call 2 the first call gives 1 == 2 and goes through, the
  // second fails, and any later one goes through again.
  auto fails = [&] { return ++calls == step.failing_call; };
  using Functions = VulkanDevice::Functions;
  // Each hook has a type of its own, so there is one optional per function and the switch fills
  // just one. They are declared after the counter they use, so they are removed before it goes out
  // of scope.
  std::optional<DeviceFunctionHook<&Functions::vkCreateImage>> create_image;
  std::optional<DeviceFunctionHook<&Functions::vkGetImageMemoryRequirements>> requirements;
  std::optional<DeviceFunctionHook<&Functions::vkAllocateMemory>> allocate;
  std::optional<DeviceFunctionHook<&Functions::vkBindImageMemory>> bind;
  std::optional<DeviceFunctionHook<&Functions::vkCreateImageView>> create_view;
  switch (step.call) {
    case FailingStep::kCreateImage:
      // The failing call never reaches the driver, so no object is made that the cache could be
      // expected to free.
      create_image.emplace(device(), [&](auto... args) {
        return fails() ? VK_ERROR_OUT_OF_DEVICE_MEMORY
                       : DeviceFunctionHook<&Functions::vkCreateImage>::Original()(args...);
      });
      break;
    case FailingStep::kGetImageMemoryRequirements:
      // No memory type suits the image: neither one allocation nor two.
      requirements.emplace(
          device(), [&](VkDevice vk_device, VkImage image, VkMemoryRequirements* out) {
            // The function returns nothing and so cannot report an error. The real answer is
            // fetched first, leaving size and alignment valid, and only the mask of usable memory
            // types is emptied.
            DeviceFunctionHook<&Functions::vkGetImageMemoryRequirements>::Original()(vk_device,
                                                                                     image, out);
            if (fails()) {
              out->memoryTypeBits = 0;
            }
          });
      break;
    case FailingStep::kAllocateMemory:
      allocate.emplace(device(), [&](auto... args) {
        return fails() ? VK_ERROR_OUT_OF_DEVICE_MEMORY
                       : DeviceFunctionHook<&Functions::vkAllocateMemory>::Original()(args...);
      });
      break;
    case FailingStep::kBindImageMemory:
      bind.emplace(device(), [&](auto... args) {
        return fails() ? VK_ERROR_OUT_OF_DEVICE_MEMORY
                       : DeviceFunctionHook<&Functions::vkBindImageMemory>::Original()(args...);
      });
      break;
    case FailingStep::kCreateImageView:
      create_view.emplace(device(), [&](auto... args) {
        return fails() ? VK_ERROR_OUT_OF_DEVICE_MEMORY
                       : DeviceFunctionHook<&Functions::vkCreateImageView>::Original()(args...);
      });
      break;
  }
  // The hook must already be in place here, as the null images are made inside Initialize.
  EXPECT_FALSE(CreateCache());
  EXPECT_EQ(log().Count(step.error), 1u) << step.error;
  // The allocator goes with the rest.
  DestroyCache();
}

// The call numbers follow the order in which the cache sets things up: the 2D array and cube image
// before the 3D one, then the 2D array, cube and 3D views. Later failures leave more to release:
// View3D fails with two images, their memory and two views already made. Reordering the set-up
// means renumbering these cases.
INSTANTIATE_TEST_SUITE_P(
    Steps, NullImageFailureTest,
    ::testing::Values(
        FailingStep{"Image2DArrayCube", FailingStep::kCreateImage, 1,
                    "VulkanTextureCache: Failed to create the null 2D array and cube image"},
        FailingStep{"Image3D", FailingStep::kCreateImage, 2,
                    "VulkanTextureCache: Failed to create the null 3D image"},
        FailingStep{"MemoryTypes", FailingStep::kGetImageMemoryRequirements, 2,
                    "VulkanTextureCache: Failed to get the memory types for the null images"},
        FailingStep{"Allocation", FailingStep::kAllocateMemory, 1,
                    "VulkanTextureCache: Failed to allocate the memory for the null images"},
        FailingStep{"Bind2DArrayCube", FailingStep::kBindImageMemory, 1,
                    "VulkanTextureCache: Failed to bind the memory to the null 2D array and cube "
                    "image"},
        FailingStep{"Bind3D", FailingStep::kBindImageMemory, 2,
                    "VulkanTextureCache: Failed to bind the memory to the null 3D image"},
        FailingStep{"View2DArray", FailingStep::kCreateImageView, 1,
                    "VulkanTextureCache: Failed to create the null 2D array image view"},
        FailingStep{"ViewCube", FailingStep::kCreateImageView, 2,
                    "VulkanTextureCache: Failed to create the null cube image view"},
        FailingStep{"View3D", FailingStep::kCreateImageView, 3,
                    "VulkanTextureCache: Failed to create the null 3D image view"}),
    [](const ::testing::TestParamInfo<FailingStep>& info) { return info.param.name; });

TEST_F(VulkanTextureCacheTest, FormatTableFailureFailsSetUp) {
  // Both formats lose linear filtering, because the failure needs neither of them to be
  // filterable.
  masks().HideFormatFeatures(VK_FORMAT_R16G16B16A16_UNORM,
                             VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
  masks().HideFormatFeatures(VK_FORMAT_R16G16B16A16_SFLOAT,
                             VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
  // Makes the last check meaningful. With null descriptors available the 3D null image would be a
  // null handle anyway; with the feature masked it is null only because set-up stopped before
  // creating it.
  masks().DisableFeature(&VulkanDevice::Properties::nullDescriptor);
  EXPECT_FALSE(CreateCache());
  EXPECT_TRUE(log().Has("Neither normalized nor float16 RGBA16 formats are linearly filterable"));
  // The table comes before the null images.
  OnGpuThread([&] { EXPECT_EQ(cache().null_image_3d(), VK_NULL_HANDLE); });
}

TEST_F(VulkanTextureCacheTest, LimitsFollowTheDevice) {
  const VulkanDevice::Properties& properties = device().properties();
  ASSERT_TRUE(properties.samplerAnisotropy);
  // Pins the value that the expected limit of 5 below is worked out from; another maximum would
  // give another number of levels.
  ASSERT_EQ(properties.maxSamplerAnisotropy, 16.0f);
  ASSERT_TRUE(CreateCache());
  OnGpuThread([&] {
    EXPECT_EQ(cache().sampler_limit(), properties.maxSamplerAllocationCount - 20);
    // 16x anisotropy: levels 1x, 2x, 4x, 8x and 16x.
    EXPECT_EQ(cache().anisotropy_limit(), 5u);
    using xenos::TextureDimension;
    // 1D textures are bounded by the 2D image limit, not by a 1D one.
    EXPECT_EQ(cache().MaxHostWidthHeight(TextureDimension::k1D), properties.maxImageDimension2D);
    EXPECT_EQ(cache().MaxHostWidthHeight(TextureDimension::k3D), properties.maxImageDimension3D);
    EXPECT_EQ(cache().MaxHostWidthHeight(TextureDimension::kCube),
              properties.maxImageDimensionCube);
    EXPECT_EQ(cache().MaxHostDepthOrArraySize(TextureDimension::k2D),
              properties.maxImageArrayLayers);
    EXPECT_EQ(cache().MaxHostDepthOrArraySize(TextureDimension::k3D),
              properties.maxImageDimension3D);
    // The six faces, whatever number of array layers the device allows.
    EXPECT_EQ(cache().MaxHostDepthOrArraySize(TextureDimension::kCube), 6u);
  });
  DestroyCache();
  // Masked only after the first cache is gone, so that the second Initialize sees the change.
  // Without the feature the limit is 0, which is distinct from level 1x.
  masks().DisableFeature(&VulkanDevice::Properties::samplerAnisotropy);
  ASSERT_TRUE(CreateCache());
  OnGpuThread([&] { EXPECT_EQ(cache().anisotropy_limit(), 0u); });
}

TEST_F(VulkanTextureCacheTest, FormatQueries) {
  // Both 16-bit normalised sides fall back to float through different conversions, so the
  // signed one needs a texture of its own.
  masks().HideFormatFeatures(VK_FORMAT_R16_UNORM,
                             VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
  masks().HideFormatFeatures(VK_FORMAT_R16_SNORM,
                             VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
  ASSERT_TRUE(CreateCache());
  OnGpuThread([&] {
    // The swizzle has three bits per component, lowest first, and names the host component each
    // one reads. 0x000 repeats component 0 everywhere; 0x248 is 001 001 001 000, so x reads 0 and
    // the rest read 1; 0x488 gives 0, 1, 2, 2; 0x250 gives 0, 2, 1, 1, which swaps the second and
    // third components.
    struct Query {
      TextureFormat format;
      bool separate_signed;
      uint32_t swizzle;
    };
    for (const Query& query : {
             Query{TextureFormat::k_8, false, 0x000},
             Query{TextureFormat::k_16, true, 0x000},
             Query{TextureFormat::k_16_16, false, 0x248},
             Query{TextureFormat::k_10_11_11, true, 0x488},
             Query{TextureFormat::k_6_5_5, false, 0x250},
             Query{TextureFormat::k_DXT1, false, 0x688},
             Query{TextureFormat::k_24_8, false, 0x000},
             Query{TextureFormat::k_32, false, 0x000},
         }) {
      SCOPED_TRACE(uint32_t(query.format));
      // k_16 needs the separate texture because of the two masks above. k_16_16 does not, as its
      // own host formats were left alone.
      EXPECT_EQ(cache().NeedsSeparateSignedTexture(Key(query.format)), query.separate_signed);
      EXPECT_EQ(cache().HostFormatSwizzle(Key(query.format)), query.swizzle);
      // Unscaled.
      EXPECT_FALSE(cache().SupportsScaledResolve(Key(query.format)));
    }
  });
}

// At a draw resolution scale a texture reads scaled resolve output exactly when its own load
// shader has a resolution-scaled pipeline: not the 4:2:2 expansions, nor a decompressing row.
TEST_F(VulkanTextureCacheTest, ScaledResolveFollowsTheScaledLoadPipelines) {
  // Scaled along one axis only, which already has to count as draw resolution scaling.
  ASSERT_TRUE(CreateCache(2, 1));
  OnGpuThread([&] {
    EXPECT_TRUE(cache().IsDrawResolutionScaled());
    struct Case {
      TextureFormat format;
      uint32_t width;
      bool scaled;
    };
    // The two k_DXT1 rows differ in width alone: 64 is a whole number of 4-texel blocks, while 6
    // is one and a half, so that texture is decompressed on load and cannot read scaled output.
    for (const Case& c : {
             Case{TextureFormat::k_8_8_8_8, 64, true},
             Case{TextureFormat::k_16_16_16_16_FLOAT, 64, true},
             Case{TextureFormat::k_DXT1, 64, true},
             Case{TextureFormat::k_DXT1, 6, false},
             Case{TextureFormat::k_Y1_Cr_Y0_Cb_REP, 64, false},
         }) {
      EXPECT_EQ(cache().SupportsScaledResolve(Key(c.format, c.width)), c.scaled)
          << uint32_t(c.format) << " " << c.width;
    }
  });
}

TEST_F(VulkanTextureCacheTest, UnsupportedFormatsReportedOncePerFrame) {
  ASSERT_TRUE(CreateCache());
  OnGpuThread([&] {
    TestCommandProcessor& processor = command_processor();
    // The frame has to be open before the marks are made, since beginning a frame resets them.
    ASSERT_TRUE(processor.BeginFrame());
    cache().MarkFormatUnsupported(TextureFormat::k_32, VulkanTextureCache::kUnsupportedResource);
    // A second mark for the same format adds to its flags instead of replacing them, so k_32 gets
    // one line naming both.
    cache().MarkFormatUnsupported(TextureFormat::k_32, VulkanTextureCache::kUnsupportedUnsigned);
    cache().MarkFormatUnsupported(TextureFormat::k_DXT3A, VulkanTextureCache::kUnsupportedSigned);
    log().Clear();
    ASSERT_TRUE(processor.EndFrame());
    // Compares the whole log since the clear, so an extra line, a repeated format or another order
    // fails too.
    EXPECT_EQ(log().Lines(), (std::vector<std::string>{
                                 "[error] [gpu] Unsupported texture formats used in the frame:",
                                 "[error] [gpu] * k_32 resource unsigned",
                                 "[error] [gpu] * k_DXT3A signed",
                             }));
    // Reported and forgotten: a frame that does not use them is silent.
    log().Clear();
    ASSERT_TRUE(processor.BeginFrame());
    // Called directly to check the result, which is false when there was nothing to report. The
    // processor's EndFrame then runs it once more through the hook, and that has to be silent as
    // well.
    EXPECT_FALSE(cache().EndFrame());
    ASSERT_TRUE(processor.EndFrame());
    EXPECT_FALSE(log().Has("Unsupported texture formats"));
    // Marks from before a frame begins belong to no frame.
    cache().MarkFormatUnsupported(TextureFormat::k_32, VulkanTextureCache::kUnsupportedResource);
    ASSERT_TRUE(processor.BeginFrame());
    EXPECT_EQ(cache().unsupported_format_flags(TextureFormat::k_32), 0u);
    ASSERT_TRUE(processor.EndFrame());
  });
}

// Through the draw path: a format without any host format is reported with the interpretations
// its bindings wanted, in the frames that use it only.
TEST_F(VulkanTextureCacheTest, UnsupportedFormatOfARequestedTexture) {
  ASSERT_TRUE(CreateCache());
  OnGpuThread([&] {
    TestCommandProcessor& processor = command_processor();
    // Frames 0 and 2 use k_32 and frame 1 does not, so the test sees the report appear, stop and
    // come back.
    for (int frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE(frame);
      ASSERT_TRUE(processor.BeginFrame());
      log().Clear();
      // The middle frame draws with a supported format only.
      const bool uses_k_32 = frame != 1;
      WriteFetch(0, uses_k_32 ? TextureFormat::k_32 : TextureFormat::k_8);
      // 0x55 is 01 in each of the four sign fields, so constant 1 wants the signed interpretation
      // while constant 0 wants the unsigned one.
      WriteFetch(1, uses_k_32 ? TextureFormat::k_32 : TextureFormat::k_8, 0x55);
      // One bit per fetch constant: 0b11 requests constants 0 and 1.
      cache().RequestTextures(0b11);
      ASSERT_TRUE(processor.EndFrame());
      if (uses_k_32) {
        EXPECT_EQ(log().Count("Unsupported texture formats used in the frame:"), 1u);
        // Two bindings use the format, yet it gets a single line that combines what both of them
        // wanted.
        EXPECT_EQ(log().Count("[error] [gpu] * "), 1u);
        EXPECT_TRUE(log().Has("[error] [gpu] * k_32 resource unsigned signed"));
      } else {
        EXPECT_FALSE(log().Has("Unsupported texture formats"));
      }
    }
  });
}

// Fetch constants of all-ones fields (a texture fetch of format 63, a cube of the largest size
// and pitch): the key is fitted to the device, no host format exists, and the binding is null
// and reported.
TEST_F(VulkanTextureCacheTest, AllOnesFetchConstantGivesANullTexture) {
  ASSERT_TRUE(CreateCache());
  OnGpuThread([&] {
    TestCommandProcessor& processor = command_processor();
    ASSERT_TRUE(processor.BeginFrame());
    for (uint32_t word = 0; word < 6; ++word) {
      register_file().Set(TextureCache::kFetchConstantFirstRegister + word,
                          word == 0 ? 0xFFFFFFFEu : 0xFFFFFFFFu);
    }
    cache().TextureFetchConstantWritten(0);
    log().Clear();
    cache().RequestTextures(1);
    EXPECT_EQ(cache().texture_binding(0).texture, nullptr);
    EXPECT_EQ(cache().texture_binding(0).texture_signed, nullptr);
    // No texture object is made at all, so the failed request takes up no place in the cache.
    EXPECT_EQ(cache().texture_count(), 0u);
    ASSERT_TRUE(processor.EndFrame());
    // The binding keeps its valid key even though both textures are null, so a null texture does
    // not mean an invalid fetch constant.
    EXPECT_TRUE(cache().texture_binding(0).key.is_valid);
    // The sign fields are all 3 here, not 1, and the report names the unsigned interpretation
    // only.
    EXPECT_TRUE(log().Has("[error] [gpu] * k_2_10_10_10_FLOAT_EDRAM resource unsigned"));
  });
}

// A requested texture is loaded in the open submission without a word logged: its data is
// current and it ends in the shader's hands.
TEST_F(VulkanTextureCacheTest, RequestedTextureIsLoaded) {
  ASSERT_TRUE(CreateCache());
  OnGpuThread([&] {
    // Loading records commands, so a submission has to be open before the textures are requested.
    ASSERT_TRUE(command_processor().BeginSubmission(true));
    WriteFetch(0, TextureFormat::k_8_8_8_8);
    log().Clear();
    cache().RequestTextures(1);
    auto* texture =
        static_cast<VulkanTextureCache::VulkanTexture*>(cache().texture_binding(0).texture);
    ASSERT_NE(texture, nullptr);
    // No flag left set means that no part of the texture's data is waiting to be loaded again.
    EXPECT_EQ(texture->GetOutdatedFlags(), 0u);
    EXPECT_EQ(texture->usage(), VulkanTextureCache::Usage::kShaderSample);
    // One copy for the whole texture, as WriteFetch describes a single level without mips.
    EXPECT_EQ(command_processor().CountRecorded(RecordedCommand::CopyBufferToImage), 1u);
    EXPECT_FALSE(log().Has("[error]"));
    ASSERT_TRUE(command_processor().EndSubmission(true));
  });
}

// The textures go before the allocator that holds their memory, and nothing stays alive (the
// allocator reports allocations left at its destruction, the validation layer objects left at
// the device's).
TEST_F(VulkanTextureCacheTest, DestroyedWithTexturesAndNullImagesAlive) {
  // Forces the null images to exist, so that they are released together with the textures.
  masks().DisableFeature(&VulkanDevice::Properties::nullDescriptor);
  ASSERT_TRUE(CreateCache());
  OnGpuThread([&] {
    ASSERT_TRUE(command_processor().BeginSubmission(true));
    WriteFetch(0, TextureFormat::k_8_8_8_8);
    // Three different kinds of texture: plain colour, one whose signed side needs a separate
    // texture, and a 6x6 compressed one that does not fill whole blocks.
    WriteFetch(1, TextureFormat::k_10_11_11, 0x55);
    WriteFetch(2, TextureFormat::k_DXT1, 0, 6, 6);
    cache().RequestTextures(0b111);
    // A lower bound, because a binding may hold a signed texture besides the unsigned one.
    EXPECT_GE(cache().texture_count(), 3u);
    EXPECT_GT(cache().textures_total_host_memory_usage(), 0u);
    ASSERT_TRUE(command_processor().EndSubmission(true));
  });
  // Drops whatever the set-up and loading logged, so that the count below covers the destruction
  // alone.
  log().Clear();
  DestroyCache();
  EXPECT_EQ(log().Count("[error]"), 0u);
}

// The setting is registered by the cache's own unit (it would vanish with the unit if nothing
// kept it linked) and parses as every boolean setting does.
TEST(VulkanTextureCacheSettingTest, NonSeamlessCubeMap) {
  const cvar::FlagInfo* flag = cvar::FindFlag("non_seamless_cube_map");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->category, "GPU");
  EXPECT_EQ(flag->default_value, "false");
  EXPECT_EQ(flag->description, "Use non-seamless cube map sampling");
  // The setting is shared by the whole process, so it is put back at the end for the tests that
  // run after this one. Only non-fatal checks stand in between, so a failed one still reaches the
  // restore.
  const bool saved = cvars::non_seamless_cube_map;
  // Only some spellings turn the setting on: "yes" does, while "on" is read as false without being
  // rejected.
  for (const auto& [text, value] : std::initializer_list<std::pair<const char*, bool>>{
           {"1", true}, {"true", true}, {"yes", true}, {"0", false}, {"on", false}, {"", false}}) {
    cvar::SetFlagByName("non_seamless_cube_map", text);
    EXPECT_EQ(cvars::non_seamless_cube_map, value) << '"' << text << '"';
    // Reading back gives the canonical text, not the one that was set: after "1" or "yes" it is
    // "true".
    EXPECT_EQ(cvar::GetFlagByName("non_seamless_cube_map"), value ? "true" : "false");
  }
  cvars::non_seamless_cube_map = saved;
}

}  // namespace
}  // namespace qov::graphics::vulkan
