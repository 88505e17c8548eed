// The Vulkan texture cache's textures, views and bindings on lavapipe under the validation layer,
// over the GPU harness's shared memory: images in the formats of their pair (a mutable image for
// one shared between two formats, which the layer checks against the views made on it), views
// shared between equal formats, usage barriers, the null fall-through of bindings of another
// dimension with null descriptors masked off and not, and the fetch constants the swap refuses.
// The textures hold no data: loading is not part of the cache yet, so loads fail and are logged.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "graphics/texture_layout.h"
#include "graphics/vulkan/support/capability_masks.h"
#include "graphics/vulkan/support/gpu_harness.h"
#include "graphics/vulkan/vulkan_texture_cache.h"
#include "graphics/xenos.h"
#include "ui/vulkan/support/device_function_hook.h"

namespace qov::graphics::vulkan {
namespace {

using testing::GpuHarness;
using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::CapabilityMasks;
using ui::vulkan::testing::DeviceFunctionHook;
using xenos::TextureDimension;
using xenos::TextureFormat;

// A fetch constant of a texture at 1 MiB in guest memory, linear, with no mips.
struct Fetch {
  TextureFormat format = TextureFormat::k_8_8_8_8;
  TextureDimension dimension = TextureDimension::k2D;
  uint32_t width = 64, height = 64, depth = 1;
  uint32_t signs = 0;        // 2 bits per source component, 1 = signed.
  uint32_t swizzle = 0x688;  // 3 bits per output component: XYZW.
  uint32_t base_page = 0x100;

  // Packs the fields into the six words of a fetch constant. Sizes are stored minus one, so width,
  // height and depth must be at least 1: a 0 would wrap to all ones and spill into the
  // neighbouring fields. Words and bits not set here stay zero.
  xenos::TextureFetch Words() const {
    xenos::TextureFetch f = {};
    // The low bits hold type 2, a texture. The sign bits start at bit 2 and the pitch at bit 22,
    // in units of 32 texels rounded up: width 64 gives 2, width 6 gives 1.
    f.words[0] = 2 | (signs << 2) | (((width + 31) / 32) << 22);
    // The base is a 4 KiB page number from bit 12 up, so page 0x100 becomes address 0x100000 in
    // this word.
    f.words[1] = uint32_t(format) | (base_page << 12);
    // The size word is laid out by dimension: 1D has the width alone, 3D packs 11, 11 and 10 bits,
    // and 2D and cube share two fields of 13 bits. A 16 x 16 x 4 volume gives 15 | 15 << 11 | 3 <<
    // 22. `depth` is read for 3D and ignored otherwise.
    switch (dimension) {
      case TextureDimension::k1D:
        f.words[2] = width - 1;
        break;
      case TextureDimension::k3D:
        f.words[2] = (width - 1) | ((height - 1) << 11) | ((depth - 1) << 22);
        break;
      default:
        f.words[2] = (width - 1) | ((height - 1) << 13);
        break;
    }
    f.words[3] = swizzle << 1;
    f.words[5] = uint32_t(dimension) << 9;
    return f;
  }
};

// Holds the cache under test, which is made, used and destroyed on the GPU thread. A test calls
// MakeCache, describes textures with WriteFetch, asks for them with a bit mask of fetch constant
// indices through RequestTextures, and then looks at the bindings.
class VulkanTextureViewsTest : public GpuHarness {
 protected:
  // The cache refers to the harness's registers, shared memory and command processor, so it has to
  // go before GpuHarness::TearDown. Submissions are awaited first because they may still use its
  // images. A test that has already reset the cache skips this block.
  void TearDown() override {
    if (cache_) {
      OnGpuThread([&] {
        command_processor().AwaitAllSubmissionsCompleted();
        cache_.reset();
      });
    }
    // The setting is global to the process, so a value changed by one test would otherwise carry
    // over into the next.
    cvars::gpu_3d_to_2d_texture = saved_3d_to_2d_;
    GpuHarness::TearDown();
  }

  // On the GPU thread.
  void MakeCache() {
    cache_ = std::make_unique<VulkanTextureCache>(
        register_file(), shared_memory(), 1, 1, command_processor(),
        VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    // A failed ASSERT returns from this helper alone, not from its caller. That is why callers
    // check HasFatalFailure() before they touch the cache.
    ASSERT_TRUE(cache_->Initialize());
  }
  // Sets the six registers of constant `index`, then tells the cache, which must hear of the
  // change after the last word is in place. Constant 3, for example, starts 18 registers after the
  // first one.
  void WriteFetch(uint32_t index, const Fetch& fetch) {
    const xenos::TextureFetch f = fetch.Words();
    for (uint32_t word = 0; word < 6; ++word) {
      register_file().Set(TextureCache::kFetchConstantFirstRegister + 6 * index + word,
                          f.words[word]);
    }
    cache_->TextureFetchConstantWritten(index);
  }
  // Gives the texture object bound for one signedness, or null if there is none. The signed
  // pointer is also null when a single image serves both interpretations, so a null there does not
  // mean that the signed view is missing; binding_view tells that.
  VulkanTextureCache::VulkanTexture* BoundTexture(uint32_t index, bool is_signed = false) {
    const TextureCache::TextureBinding& binding = cache_->texture_binding(index);
    return static_cast<VulkanTextureCache::VulkanTexture*>(is_signed ? binding.texture_signed
                                                                     : binding.texture);
  }

  std::unique_ptr<VulkanTextureCache> cache_;
  // Read when the fixture is constructed, before the test body can change the setting. GoogleTest
  // constructs a new fixture for each test.
  bool saved_3d_to_2d_ = cvars::gpu_3d_to_2d_texture;
};

TEST_F(VulkanTextureViewsTest, ImagesTakeTheFormatsOfTheirPair) {
  struct Created {
    VkImageCreateFlags flags;
    VkFormat format;
    std::vector<VkFormat> view_formats;
  };
  std::vector<Created> created;
  // Records what the cache asks for and then calls the real function, so the images exist and the
  // later steps work. `created` is declared before the hook and so outlives it.
  DeviceFunctionHook<&VulkanDevice::Functions::vkCreateImage> hook(
      device(), [&](VkDevice vk_device, const VkImageCreateInfo* info,
                    const VkAllocationCallbacks* callbacks, VkImage* image) {
        Created c{info->flags, info->format, {}};
        // The format list is an optional structure in the pNext chain. When it is absent,
        // view_formats stays empty, which is what the cases with flags 0 expect.
        for (auto* next = static_cast<const VkBaseInStructure*>(info->pNext); next != nullptr;
             next = next->pNext) {
          if (next->sType == VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO) {
            const auto* list = reinterpret_cast<const VkImageFormatListCreateInfo*>(next);
            // The formats are copied because the pointers in the create info need to be valid only
            // during the call.
            c.view_formats.assign(list->pViewFormats, list->pViewFormats + list->viewFormatCount);
          }
        }
        created.push_back(c);
        // decltype takes just the type of `hook`, so the name can be used inside its own
        // initializer.
        return decltype(hook)::Original()(vk_device, info, callbacks, image);
      });
  OnGpuThread([&] {
    MakeCache();
    if (HasFatalFailure())
      return;
    // Drops any images made by Initialize, so that the counts below cover the requested textures
    // alone.
    created.clear();
    // The two DXT1 cases differ in whether the size fills whole 4 x 4 blocks: 8 is two blocks,
    // while 6 leaves two texels in a second one. The cube case expects the cube flag in addition
    // to the mutable one.
    struct Case {
      Fetch fetch;
      VkImageCreateFlags flags;
      VkFormat format;
      std::vector<VkFormat> view_formats;
    } cases[] = {
        // Unsigned and signed R8 in one image: mutable, both formats listed.
        {{.format = TextureFormat::k_8},
         VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT,
         VK_FORMAT_R8_UNORM,
         {VK_FORMAT_R8_UNORM, VK_FORMAT_R8_SNORM}},
        // One format for both: nothing to reinterpret.
        {{.format = TextureFormat::k_16_FLOAT}, 0, VK_FORMAT_R16_SFLOAT, {}},
        // Blocks of a partial size are decompressed into a plain image.
        {{.format = TextureFormat::k_DXT1, .width = 6, .height = 6},
         0,
         VK_FORMAT_R8G8B8A8_UNORM,
         {}},
        {{.format = TextureFormat::k_DXT1, .width = 8, .height = 8},
         0,
         VK_FORMAT_BC1_RGBA_UNORM_BLOCK,
         {}},
        {{.format = TextureFormat::k_8_8_8_8, .dimension = TextureDimension::kCube},
         VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT,
         VK_FORMAT_R8G8B8A8_UNORM,
         {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SNORM}},
    };
    // Each case has a fetch constant of its own and differs from the earlier ones in format, size
    // or dimension, so none can be answered with a texture that already exists.
    uint32_t index = 0;
    for (const Case& c : cases) {
      created.clear();
      WriteFetch(index, c.fetch);
      cache_->RequestTextures(1u << index);
      // An ASSERT, since created[0] is read next. A count of 1 also shows that the signed and
      // unsigned interpretations did not get an image each.
      ASSERT_EQ(created.size(), 1u) << index;
      EXPECT_EQ(created[0].flags, c.flags) << index;
      EXPECT_EQ(created[0].format, c.format) << index;
      EXPECT_EQ(created[0].view_formats, c.view_formats) << index;
      ASSERT_NE(BoundTexture(index), nullptr);
      EXPECT_GT(BoundTexture(index)->GetHostMemoryUsage(), 0u);
      ++index;
    }
  });
}

TEST_F(VulkanTextureViewsTest, ViewsBySignednessShareEqualFormats) {
  OnGpuThread([&] {
    MakeCache();
    if (HasFatalFailure())
      return;
    // Red from X (unsigned), green from Y (signed): the binding needs both interpretations.
    const Fetch mixed_k8 = {.format = TextureFormat::k_8, .signs = 0x04, .swizzle = 0x008};
    // The same signs and swizzle in a format whose signed and unsigned host formats are equal.
    // Signs 0x04 set the field of Y (bits 2-3) to 1, and swizzle 0x008 reads Y for green and X for
    // the other three outputs.
    Fetch mixed_half = mixed_k8;
    mixed_half.format = TextureFormat::k_16_FLOAT;
    WriteFetch(0, mixed_k8);
    WriteFetch(1, mixed_half);
    cache_->RequestTextures(0x3);
    EXPECT_EQ(cache_->texture_count(), 2u);

    VulkanTextureCache::VulkanTexture* k8 = BoundTexture(0);
    ASSERT_NE(k8, nullptr);
    EXPECT_EQ(BoundTexture(0, true), nullptr) << "one image serves both";
    EXPECT_NE(cache_->binding_view(0, false), VK_NULL_HANDLE);
    EXPECT_NE(cache_->binding_view(0, true), VK_NULL_HANDLE);
    // The views differ because one reads the image as UNORM and the other as SNORM.
    EXPECT_NE(cache_->binding_view(0, false), cache_->binding_view(0, true));
    EXPECT_EQ(k8->view_count(), 2u);
    // The second argument is the dimension that the shader declares: 0 is 1D, 1 is 2D, 2 is 3D and
    // 3 is cube. A 2D request on a 2D texture returns the binding's own view.
    EXPECT_EQ(cache_->GetBindingImageView(0, 1, true), cache_->binding_view(0, true));

    VulkanTextureCache::VulkanTexture* half = BoundTexture(1);
    ASSERT_NE(half, nullptr);
    // Both interpretations lead to the same format and swizzle, hence one view and a count of 1.
    EXPECT_EQ(cache_->binding_view(1, false), cache_->binding_view(1, true));
    EXPECT_EQ(half->view_count(), 1u);

    // The same swizzle asked again is the cached view; arrayness makes another.
    EXPECT_EQ(k8->GetView(false, cache_->texture_binding(0).host_swizzle),
              cache_->binding_view(0, false));
    // With false as the third argument the view is not an array view, so it is a new one. The
    // count goes from 2 to 3, which also shows that the repeated request above added nothing.
    EXPECT_NE(k8->GetView(false, cache_->texture_binding(0).host_swizzle, false), VK_NULL_HANDLE);
    EXPECT_EQ(k8->view_count(), 3u);
  });
}

TEST_F(VulkanTextureViewsTest, SamplingMovesTexturesWithOneBarrier) {
  OnGpuThread([&] {
    MakeCache();
    if (HasFatalFailure())
      return;
    ASSERT_TRUE(command_processor().BeginSubmission(true));
    // Empties the pending list, so that the barrier counted below can come from the texture alone.
    command_processor().FlushPendingBarriers();
    WriteFetch(3, Fetch{});
    cache_->RequestTextures(1u << 3);
    VulkanTextureCache::VulkanTexture* texture = BoundTexture(3);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->usage(), VulkanTextureCache::Usage::kShaderSample);
    // A reference to the command processor's pending list, read before anything flushes it.
    const auto& barriers = command_processor().pending_image_barriers();
    ASSERT_EQ(barriers.size(), 1u);
    EXPECT_EQ(barriers[0].image, texture->image());
    // From the load's copy.
    EXPECT_EQ(barriers[0].oldLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_EQ(barriers[0].srcAccessMask, VkAccessFlags(VK_ACCESS_TRANSFER_WRITE_BIT));
    EXPECT_EQ(barriers[0].newLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(barriers[0].dstAccessMask, VkAccessFlags(VK_ACCESS_SHADER_READ_BIT));
    // One barrier covers all mip levels, so the whole image moves to the new layout together.
    EXPECT_EQ(barriers[0].subresourceRange.levelCount, VK_REMAINING_MIP_LEVELS);
    // Sampled again: no barrier.
    cache_->RequestTextures(1u << 3);
    EXPECT_EQ(command_processor().pending_image_barriers().size(), 1u);
    // The second request still counts as a use, although it needs no barrier.
    EXPECT_EQ(cache_->texture_used_last(), texture);
    ASSERT_TRUE(command_processor().EndSubmission(false));
  });
}

// Runs the same requests twice, first with the null descriptor feature masked off, so that the
// cache makes null images, and then with it on, where the fall-through is VK_NULL_HANDLE. A view
// has to match the dimension that the shader declares, so a mismatch must not return the texture's
// own view.
TEST_F(VulkanTextureViewsTest, BindingsOfAnotherDimensionFallToTheNullViews) {
  for (const bool null_descriptor : {false, true}) {
    SCOPED_TRACE(null_descriptor ? "null descriptors" : "null images");
    // Declared outside the lambda so that the mask is in force when the cache is created and lasts
    // until the cache is reset. It ends with this pass, which leaves the feature on for the second
    // one.
    std::unique_ptr<CapabilityMasks> masks;
    if (!null_descriptor) {
      masks = std::make_unique<CapabilityMasks>(device());
      masks->DisableFeature(&VulkanDevice::Properties::nullDescriptor);
    }
    // With the setting off, a 3D texture gets no 2D wrapper, so asking for it as 2D has to end in
    // the null view.
    cvars::gpu_3d_to_2d_texture = false;
    OnGpuThread([&] {
      MakeCache();
      if (HasFatalFailure())
        return;
      WriteFetch(0, {.dimension = TextureDimension::k3D, .width = 16, .height = 16, .depth = 4});
      WriteFetch(1, {.dimension = TextureDimension::kCube, .width = 16, .height = 16});
      WriteFetch(2, {});
      cache_->RequestTextures(0x7);
      ASSERT_NE(BoundTexture(0), nullptr);
      ASSERT_NE(BoundTexture(1), nullptr);
      const VkImageView null_2d =
          null_descriptor ? VK_NULL_HANDLE : cache_->null_image_view_2d_array();
      if (!null_descriptor) {
        // Without this check, the comparisons with null_2d could pass on two null handles and
        // prove nothing about the null images.
        ASSERT_NE(null_2d, VK_NULL_HANDLE);
      } else {
        EXPECT_EQ(cache_->null_image_view_2d_array(), VK_NULL_HANDLE);
      }
      EXPECT_EQ(cache_->GetBindingImageView(0, 1, false), null_2d) << "3D as 2D, wrapper off";
      EXPECT_EQ(BoundTexture(0)->wrapper_3d_as_2d(), nullptr);
      EXPECT_EQ(cache_->GetBindingImageView(1, 1, false), null_2d) << "cube as 2D";
      EXPECT_EQ(cache_->GetBindingImageView(1, 0, false), null_2d) << "cube as 1D";
      // The right dimension gets the texture's own view.
      EXPECT_EQ(cache_->GetBindingImageView(0, 2, false), cache_->binding_view(0, false));
      // Equality alone would also hold if both sides were null, so the handle is checked on its
      // own. The cube below gets the same pair of checks.
      EXPECT_NE(cache_->GetBindingImageView(0, 2, false), VK_NULL_HANDLE);
      EXPECT_EQ(cache_->GetBindingImageView(1, 3, false), cache_->binding_view(1, false));
      EXPECT_NE(cache_->GetBindingImageView(1, 3, false), VK_NULL_HANDLE);
      // The null view follows the dimension asked for, not that of the bound texture: constant 2
      // is 2D, yet it gives the cube or the 3D null view here.
      EXPECT_EQ(cache_->GetBindingImageView(2, 3, false),
                null_descriptor ? VK_NULL_HANDLE : cache_->null_image_view_cube());
      EXPECT_EQ(cache_->GetBindingImageView(2, 2, false),
                null_descriptor ? VK_NULL_HANDLE : cache_->null_image_view_3d());
      // A binding without a texture, and the signed view of an unsigned binding.
      EXPECT_EQ(cache_->GetBindingImageView(9, 1, false), null_2d);
      // Constant 2 has all sign bits 0, so no signed view was made for it.
      EXPECT_EQ(cache_->GetBindingImageView(2, 1, true), null_2d);
      // The next pass makes its own cache under other capabilities, so this one is finished with
      // and destroyed here rather than in TearDown.
      command_processor().AwaitAllSubmissionsCompleted();
      cache_.reset();
    });
  }
}

TEST_F(VulkanTextureViewsTest, SwapRefusesWhatIsNotA2DTextureWithABase) {
  OnGpuThread([&] {
    MakeCache();
    if (HasFatalFailure())
      return;
    // Each entry changes one property that rules a fetch constant out as a front buffer: its
    // dimension or its base page. The rest are the defaults, which would be accepted.
    struct Case {
      const char* name;
      Fetch fetch;
    } refused[] = {
        {"1D", {.dimension = TextureDimension::k1D}},
        {"cube", {.dimension = TextureDimension::kCube}},
        {"3D", {.dimension = TextureDimension::k3D, .depth = 2}},
        {"base page 0", {.base_page = 0}},
    };
    // GetSwapTextureView takes no index: it reads fetch constant 0, which is therefore rewritten
    // for each case.
    for (const Case& c : refused) {
      WriteFetch(0, c.fetch);
      uint32_t width = 0, height = 0;
      TextureFormat format = TextureFormat::k_1_REVERSE;
      EXPECT_EQ(cache_->GetSwapTextureView(width, height, format), VK_NULL_HANDLE) << c.name;
      EXPECT_EQ(cache_->texture_count(), 0u) << c.name << ": refused before any texture";
    }
    // A 2D front buffer gets its texture, loaded, and its view.
    ASSERT_TRUE(command_processor().BeginSubmission(true));
    // 0x60A is 2 | 1 << 3 | 0 << 6 | 3 << 9, so red reads Z and blue reads X. The default 0x688
    // has these two the other way round.
    WriteFetch(0, {.swizzle = 0x60A});  // Blue, green, red, alpha.
    uint32_t width = 0, height = 0;
    // Starts as a format that the front buffer does not have, so the check below shows that the
    // call wrote it.
    TextureFormat format = TextureFormat::k_1_REVERSE;
    bool red_blue_swap = false;
    EXPECT_NE(cache_->GetSwapTextureView(width, height, format, nullptr, nullptr, &red_blue_swap),
              VK_NULL_HANDLE);
    EXPECT_EQ(cache_->texture_count(), 1u);
    // The exchange of red and blue is reported to the caller through this flag.
    EXPECT_TRUE(red_blue_swap);
    EXPECT_EQ(width, 64u);
    EXPECT_EQ(height, 64u);
    EXPECT_EQ(format, TextureFormat::k_8_8_8_8);
    ASSERT_TRUE(command_processor().EndSubmission(false));
  });
}

// Every image creation fails from before the cache exists. The binding must then end up without a
// texture and without a view, and the failed texture must not stay in the cache's count.
TEST_F(VulkanTextureViewsTest, FailedImageGivesANullTexture) {
  DeviceFunctionHook<&VulkanDevice::Functions::vkCreateImage> hook(
      device(), [](auto...) { return VK_ERROR_OUT_OF_DEVICE_MEMORY; });
  OnGpuThread([&] {
    cache_ = std::make_unique<VulkanTextureCache>(register_file(), shared_memory(), 1, 1,
                                                  command_processor(),
                                                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
  });
  // Lavapipe has null descriptors: Initialize makes no image.
  bool initialized = false;
  // The result is carried out of the lambda so that the ASSERT stands in the test body, where a
  // failure ends the test. An ASSERT inside the lambda would end just the lambda.
  OnGpuThread([&] { initialized = cache_->Initialize(); });
  ASSERT_TRUE(initialized);
  OnGpuThread([&] {
    WriteFetch(0, {});
    cache_->RequestTextures(1);
    EXPECT_EQ(BoundTexture(0), nullptr);
    EXPECT_EQ(cache_->binding_view(0, false), VK_NULL_HANDLE);
    // With null descriptors available, the fall-through for a binding without a view is the null
    // handle itself.
    EXPECT_EQ(cache_->GetBindingImageView(0, 1, false), VK_NULL_HANDLE);
    EXPECT_EQ(cache_->texture_count(), 0u);
  });
}

TEST_F(VulkanTextureViewsTest, WrapperOfASharedPairIsMutableAndItsFailedLoadFallsThrough) {
  // Set before the cache is made and put back by TearDown.
  cvars::gpu_3d_to_2d_texture = true;
  std::vector<VkImageCreateInfo> created;
  DeviceFunctionHook<&VulkanDevice::Functions::vkCreateImage> hook(
      device(), [&](VkDevice vk_device, const VkImageCreateInfo* info,
                    const VkAllocationCallbacks* callbacks, VkImage* image) {
        // A shallow copy: pNext and the other pointers in it may dangle once the call returns, so
        // the checks below read plain values only.
        created.push_back(*info);
        return decltype(hook)::Original()(vk_device, info, callbacks, image);
      });
  OnGpuThread([&] {
    MakeCache();
    if (HasFatalFailure())
      return;
    created.clear();
    // Mixed signs: the wrapper gets views of both R8 formats.
    WriteFetch(0, {.format = TextureFormat::k_8,
                   .dimension = TextureDimension::k3D,
                   .width = 8,
                   .height = 8,
                   .depth = 4,
                   .signs = 0x04,
                   .swizzle = 0x008});
    cache_->RequestTextures(1);
    // The order matters to the checks below: the 3D texture comes first, then the wrapper made
    // from it.
    ASSERT_EQ(created.size(), 2u) << "the texture and its wrapper";
    EXPECT_EQ(created[0].imageType, VK_IMAGE_TYPE_3D);
    EXPECT_EQ(created[1].imageType, VK_IMAGE_TYPE_2D);
    // The wrapper is a flat image with one level and one layer, although the texture has a depth
    // of 4.
    EXPECT_EQ(created[1].extent.depth, 1u);
    EXPECT_EQ(created[1].mipLevels, 1u);
    EXPECT_EQ(created[1].arrayLayers, 1u);
    EXPECT_EQ(created[1].flags, VkImageCreateFlags(VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT));
    // Without a data path the wrapper cannot be loaded: it goes, and 2D bindings fall through.
    EXPECT_TRUE(log().Has("VulkanTextureCache: Failed to load 3D-as-2D wrapper data"));
    ASSERT_NE(BoundTexture(0), nullptr);
    EXPECT_EQ(BoundTexture(0)->wrapper_3d_as_2d(), nullptr);
    EXPECT_EQ(cache_->GetBindingImageView(0, 1, true), VK_NULL_HANDLE);
    // Losing the wrapper does not affect the 3D texture: a 3D request still gets its signed view.
    EXPECT_NE(cache_->GetBindingImageView(0, 2, true), VK_NULL_HANDLE);
  });
}

TEST_F(VulkanTextureViewsTest, ViewComponentsAndTheFailedView) {
  std::vector<VkImageViewCreateInfo> views;
  // The hook captures this by reference, so setting it to an error makes view creation fail until
  // it is set back. The hook records the attempt in either case.
  VkResult result = VK_SUCCESS;
  DeviceFunctionHook<&VulkanDevice::Functions::vkCreateImageView> hook(
      device(), [&](VkDevice vk_device, const VkImageViewCreateInfo* info,
                    const VkAllocationCallbacks* callbacks, VkImageView* view) {
        views.push_back(*info);
        return result != VK_SUCCESS ? result
                                    : decltype(hook)::Original()(vk_device, info, callbacks, view);
      });
  for (const bool view_swizzles : {true, false}) {
    SCOPED_TRACE(view_swizzles ? "view swizzles" : "no view swizzles");
    // As with the null descriptors, the mask has to be in place before the cache is created and
    // outlasts it.
    std::unique_ptr<CapabilityMasks> masks;
    if (!view_swizzles) {
      masks = std::make_unique<CapabilityMasks>(device());
      masks->DisableFeature(&VulkanDevice::Properties::imageViewFormatSwizzle);
    }
    OnGpuThread([&] {
      MakeCache();
      if (HasFatalFailure())
        return;
      views.clear();
      // Blue, green, red, one: k_8_8_8_8 itself keeps its components in place.
      WriteFetch(0, {.swizzle = 2 | (1 << 3) | (0 << 6) | (5 << 9)});
      cache_->RequestTextures(1);
      // All components are unsigned, so a single view is enough.
      ASSERT_EQ(views.size(), 1u);
      const VkComponentMapping& c = views[0].components;
      if (view_swizzles) {
        EXPECT_EQ(c.r, VK_COMPONENT_SWIZZLE_B);
        // Green reads its own component, which is given as IDENTITY rather than G. Red and blue
        // are exchanged, and selector 5 gives the constant one.
        EXPECT_EQ(c.g, VK_COMPONENT_SWIZZLE_IDENTITY);
        EXPECT_EQ(c.b, VK_COMPONENT_SWIZZLE_R);
        EXPECT_EQ(c.a, VK_COMPONENT_SWIZZLE_ONE);
      } else {
        // Without the feature, a view may not rearrange components, so the mapping has to be
        // identity whatever the fetch constant asks for.
        for (VkComponentSwizzle s : {c.r, c.g, c.b, c.a})
          EXPECT_EQ(s, VK_COMPONENT_SWIZZLE_IDENTITY);
      }
      // Even a plain 2D texture gets an array view for its binding.
      EXPECT_EQ(views[0].viewType, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
      EXPECT_EQ(views[0].subresourceRange.layerCount, VK_REMAINING_ARRAY_LAYERS);

      // A view that cannot be made leaves the binding to the fall-through, with one error.
      result = VK_ERROR_OUT_OF_HOST_MEMORY;
      // Signs 0x55 put 1 in all four 2-bit fields, so this binding needs the signed view and no
      // unsigned one.
      WriteFetch(1, {.format = TextureFormat::k_8, .signs = 0x55});
      cache_->RequestTextures(2);
      result = VK_SUCCESS;
      EXPECT_EQ(cache_->binding_view(1, true), VK_NULL_HANDLE);
      EXPECT_EQ(cache_->GetBindingImageView(1, 1, true), VK_NULL_HANDLE);
      command_processor().AwaitAllSubmissionsCompleted();
      cache_.reset();
    });
    // The log is not cleared between passes, so the total is 1 after the first and 2 after the
    // second. One error per pass also shows that reading the missing view does not log again. The
    // text stops at 0x because the swizzle value is not checked.
    EXPECT_EQ(log().Count(fmt::format("Failed to create an image view for Vulkan format {} "
                                      "(signed) with swizzle 0x",
                                      uint32_t(VK_FORMAT_R8_SNORM))),
              view_swizzles ? 1u : 2u);
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan
