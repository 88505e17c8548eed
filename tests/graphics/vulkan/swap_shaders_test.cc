// The swap's shaders run directly on lavapipe under the validation layer, against CPU versions of
// what they compute: the gamma ramp (table and piecewise-linear; fragment, compute and FXAA-luma
// forms; the red/blue forms compiled from their GLSL) exactly, FXAA over a luma-gamma picture
// within a small tolerance and flat areas exactly as gamma alone, and the resolve read-back's
// down-scaling byte for byte.

#include <gtest/gtest.h>
#include <vulkan/vulkan_core.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "graphics/vulkan/glsl_compiler.h"
#include "graphics/vulkan/support/recorded_stream_test.h"
#include "graphics/vulkan/swap_shaders.h"
#include "ui/vulkan/vulkan_util.h"
#include "vulkan/support/vulkan_test_fixture.h"

namespace qov::graphics::vulkan {
namespace {

namespace util = ui::vulkan::util;
using ui::vulkan::VulkanDevice;

// Mixes the bits with xor-shifts and multiplications by odd constants. Each step can be undone, so
// distinct inputs give distinct 32-bit results. It holds no state, so the same index gives the
// same test data again when the expected values are worked out. Hash(0) is 0.
uint32_t Hash(uint32_t i) {
  i ^= i >> 16;
  i *= 0x7FEB352Du;
  i ^= i >> 15;
  i *= 0x846CA68Bu;
  return i ^ (i >> 16);
}

// Splits h into sign, 5-bit exponent and 10-bit mantissa. 0x3C00 has exponent 15 and mantissa 0,
// which gives 1024 x 2^-10 = 1. Exponent 31 has no case of its own, so the input must be finite.
float HalfToFloat(uint16_t h) {
  const uint32_t exponent = h >> 10 & 31, mantissa = h & 0x3FF;
  // Exponent 0 means a subnormal without the hidden bit, counted in units of 2^-24. The other
  // exponents add the hidden 0x400 and scale by 2^(exponent - 25).
  float value = exponent == 0 ? std::ldexp(float(mantissa), -24)
                              : std::ldexp(float(mantissa | 0x400), int(exponent) - 25);
  return (h & 0x8000) ? -value : value;
}

// Round to nearest even, for the normal range the gamma outputs stay in (and 0).
uint16_t FloatToHalf(float f) {
  // Zero has no leading bit to scale by, so the rebiasing below would not yield a zero half for
  // it.
  if (f == 0.0f) {
    return 0;
  }
  int exponent;
  std::frexp(f, &exponent);
  // frexp returns f as m x 2^exponent with m in [0.5, 1), so this step leaves 11 significant bits,
  // as many as a normal half holds. For 0.5 the exponent is 0, the step 1/2048, and f / step is
  // 1024.
  const float step = std::ldexp(1.0f, exponent - 11);
  // The exponent is read from the rounded value, so a carry into the next power of two needs no
  // special case. nearbyint follows the current rounding mode, which by default sends ties to
  // even.
  const uint32_t r = std::bit_cast<uint32_t>(std::nearbyint(f / step) * step);
  // 112 is the difference of the exponent biases, 127 - 15. For 0.5 the float exponent field is
  // 126, which becomes 14, so the result is 0x3800. The sign bit is not masked off, so f must not
  // be negative.
  return uint16_t(((r >> 23) - 112) << 10 | (r >> 13 & 0x3FF));
}

// Clamps first, then rounds to nearest with halves going up: 0.5 x 1023 + 0.5 is 512. Without the
// clamp, a value over 1 would spill past 10 bits.
uint32_t ToUnorm10(float f) {
  return uint32_t(std::clamp(f, 0.0f, 1.0f) * 1023.0f + 0.5f);
}

// What the gamma shaders compute for one pixel, as floats (before the destination's format).
struct Ramp {
  // Indexed by an 8-bit source value, with three 10-bit results packed in one entry; bits 30 and
  // 31 are not read by the reference.
  uint32_t table[256];
  // 128 segments of three channels in turn, so the entry for a segment and channel is segment x 3
  // + channel. Element 0 is the value at the segment's start, element 1 the rise over its whole
  // length.
  uint16_t pwl[384][2];
};

// The top 7 bits of a 10-bit value pick the segment and the low 3 bits the position in eighths: 20
// is segment 2 at 4/8, so its base plus half its delta. The scale is 1/65472, so 1023 x 64 becomes
// 1.0 and larger sums are clamped. value must be below 1024, or the index leaves the array.
float PwlChannel(const Ramp& ramp, uint32_t value, uint32_t channel) {
  const uint16_t* segment = ramp.pwl[(value >> 3) * 3 + channel];
  const float ramped = float(segment[0]) + float((value & 7) * segment[1]) * 0.125f;
  return std::clamp(ramped * 1.52737048e-05f, 0.0f, 1.0f);
}

// source_rgb holds raw channel integers, below 256 for the table and below 1024 for the
// piecewise-linear ramp; nothing here checks that. The channel's position selects which part of
// the ramp applies, so callers testing a red/blue shader swap the inputs, not the outputs.
void ReferenceGamma(const Ramp& ramp, bool pwl, const uint32_t source_rgb[3], float out[3]) {
  if (pwl) {
    for (uint32_t c = 0; c < 3; ++c) {
      out[c] = PwlChannel(ramp, source_rgb[c], c);
    }
    return;
  }
  // Red from bits 20-29 of its entry, green 10-19, blue 0-9.
  out[0] = float(ramp.table[source_rgb[0]] >> 20 & 0x3FF) / 1023.0f;
  out[1] = float(ramp.table[source_rgb[1]] >> 10 & 0x3FF) / 1023.0f;
  out[2] = float(ramp.table[source_rgb[2]] & 0x3FF) / 1023.0f;
}

// Neither size is a multiple of the 16 x 8 workgroup, so partly filled groups at the right and
// bottom edges are exercised. The 407 pixels also exceed the 257 that SourceValues needs to reach
// each of the 256 table indices in red. Making the image smaller can lose that coverage.
constexpr uint32_t kWidth = 37, kHeight = 11;

// The first two write 10-bit colour, by a draw and by a dispatch. kComputeLuma writes four half
// floats per texel, with the luma in the fourth, which changes the size of the bytes RunGamma
// returns. Failure traces print the numeric value.
enum class GammaPath { kGraphics, kCompute, kComputeLuma };

// Fixture whose helpers create Vulkan objects and register their destruction in cleanup_, so tests
// pass plain handles around without owning them. MakeRamp must run before RunGamma, because it
// fills the layouts and ramp sets that RunGamma uses. The helpers report failures with EXPECT and
// carry on, so one bad call can lead to further failures after it.
class SwapShadersTest : public ui::vulkan::testing::VulkanTest {
 protected:
  SwapShadersTest() : VulkanTest(Options::OffscreenSynchronized()) {}

  // Runs the destroyers newest first, so a view goes before its image or buffer. They still call
  // device functions, so they must finish before the base class tears down. gtest also calls this
  // after a failed ASSERT, when the list holds just what was made by then.
  void TearDown() override {
    for (auto it = cleanup_.rbegin(); it != cleanup_.rend(); ++it) {
      (*it)();
    }
    cleanup_.clear();
    VulkanTest::TearDown();
  }

  const VulkanDevice::Functions& dfn() { return device().functions(); }
  VkDevice vk() { return device().device(); }

  // A plain copyable bundle of handles. The cleanup entry made by MakeBuffer does the freeing, so
  // copies stay usable until TearDown. size is the requested size, which the allocation behind it
  // may exceed.
  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t* mapping = nullptr;
    VkDeviceSize size = 0;
  };
  // Makes a buffer with its own memory that stays mapped for its whole life. data, if given, must
  // hold at least size bytes.
  Buffer MakeBuffer(VkDeviceSize size, VkBufferUsageFlags usage, const void* data = nullptr) {
    Buffer b;
    b.size = size;
    EXPECT_TRUE(util::CreateDedicatedAllocationBuffer(
        device(), size, usage, util::MemoryPurpose::kReadback, b.buffer, b.memory));
    void* mapping = nullptr;
    EXPECT_EQ(dfn().vkMapMemory(vk(), b.memory, 0, VK_WHOLE_SIZE, 0, &mapping), VK_SUCCESS);
    b.mapping = static_cast<uint8_t*>(mapping);
    if (data != nullptr) {
      std::memcpy(b.mapping, data, size_t(size));
    } else {
      // Bytes that a shader leaves alone keep this pattern, which the downscale test checks in the
      // row that must not be written.
      std::memset(b.mapping, 0xCD, size_t(size));
    }
    // The closure keeps its own copies of the handles, so nulling them leaves the returned b
    // unchanged. It unmaps before the memory is freed.
    cleanup_.push_back([this, b]() mutable {
      dfn().vkUnmapMemory(vk(), b.memory);
      util::DestroyAndNullHandle(dfn().vkDestroyBuffer, vk(), b.buffer);
      util::DestroyAndNullHandle(dfn().vkFreeMemory, vk(), b.memory);
    });
    return b;
  }
  // Invalidating the mapping makes device writes visible to the host if the memory is not
  // coherent. Offset 0 with the whole size avoids the atom-size alignment rule for partial ranges.
  // Call it after the writing submission has finished; it returns a copy, so later work on the
  // buffer does not alter the result.
  std::vector<uint8_t> Read(const Buffer& b) {
    VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = b.memory;
    range.size = VK_WHOLE_SIZE;
    dfn().vkInvalidateMappedMemoryRanges(vk(), 1, &range);
    return std::vector<uint8_t>(b.mapping, b.mapping + b.size);
  }

  // Carries no memory handle, since that lives in the cleanup entry alone, and no current layout,
  // so the caller must know which layout the image is in when it records a barrier.
  struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t width = 0, height = 0, texel_bytes = 0;
  };
  // Makes a kWidth x kHeight image with undefined contents and layout. The first barrier on it
  // must therefore start from VK_IMAGE_LAYOUT_UNDEFINED. texel_bytes must agree with the format,
  // because Download sizes its buffer from it.
  Image MakeImage(VkFormat format, uint32_t texel_bytes, VkImageUsageFlags usage) {
    Image image;
    image.format = format;
    image.width = kWidth;
    image.height = kHeight;
    image.texel_bytes = texel_bytes;
    VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {kWidth, kHeight, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Both transfer uses are added for the caller, so the image can go through Upload or Download
    // whatever else it is used for.
    info.usage = usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    EXPECT_TRUE(util::CreateDedicatedAllocationImage(
        device(), info, util::MemoryPurpose::kDeviceLocal, image.image, memory));
    VkImageViewCreateInfo view_info = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view_info.image = image.image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    EXPECT_EQ(dfn().vkCreateImageView(vk(), &view_info, nullptr, &image.view), VK_SUCCESS);
    // The view refers to the image and the image is bound to the memory, hence this order.
    cleanup_.push_back([this, image, memory]() mutable {
      util::DestroyAndNullHandle(dfn().vkDestroyImageView, vk(), image.view);
      util::DestroyAndNullHandle(dfn().vkDestroyImage, vk(), image.image);
      util::DestroyAndNullHandle(dfn().vkFreeMemory, vk(), memory);
    });
    return image;
  }

  // Covers the single mip level and layer of the image. The caller supplies the state the last use
  // left it in; naming VK_IMAGE_LAYOUT_UNDEFINED as the old layout lets the device discard the
  // contents, so use that just before a full overwrite.
  void Barrier(VkCommandBuffer commands, const Image& image, VkPipelineStageFlags src_stage,
               VkAccessFlags src_access, VkImageLayout old_layout, VkPipelineStageFlags dst_stage,
               VkAccessFlags dst_access, VkImageLayout new_layout) {
    VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = old_layout;
    barrier.newLayout = new_layout;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image.image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    dfn().vkCmdPipelineBarrier(commands, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1,
                               &barrier);
  }
  // The row length and image height stay 0, which means tightly packed rows. Texel (x, y) thus
  // starts at byte (y x kWidth + x) x texel_bytes, the indexing the tests rely on.
  VkBufferImageCopy WholeImage() {
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {kWidth, kHeight, 1};
    return region;
  }
  // Fills the image and leaves it in shader-read layout for compute and fragment shaders.
  void Upload(const Image& image, const std::vector<uint8_t>& texels) {
    // The copy reads the whole image, so texels must hold kWidth x kHeight x texel_bytes bytes.
    Buffer staging = MakeBuffer(texels.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, texels.data());
    VkCommandBuffer commands = BeginOneTimeCommands();
    Barrier(commands, image, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_IMAGE_LAYOUT_UNDEFINED,
            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkBufferImageCopy region = WholeImage();
    dfn().vkCmdCopyBufferToImage(commands, staging.buffer, image.image,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Names both shader stages, because the same source is later read by draws and by dispatches
    // with no further barrier on it.
    Barrier(commands, image, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
            VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    SubmitAndWait(commands);
  }
  // The texels of an image a shader has just written in `layout` at `stage`.
  std::vector<uint8_t> Download(const Image& image, VkPipelineStageFlags stage,
                                VkAccessFlags access, VkImageLayout layout) {
    // Each call makes its own buffer. It is sized from texel_bytes, so a luma image gives 407 x 8
    // = 3256 bytes and a 10-bit one 1628.
    Buffer readback = MakeBuffer(VkDeviceSize{kWidth} * kHeight * image.texel_bytes,
                                 VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    VkCommandBuffer commands = BeginOneTimeCommands();
    // The image stays in transfer-source layout afterwards. Whoever uses it again must start from
    // that layout, as the FXAA test does with its luma image.
    Barrier(commands, image, stage, access, layout, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    const VkBufferImageCopy region = WholeImage();
    dfn().vkCmdCopyImageToBuffer(commands, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                 readback.buffer, 1, &region);
    // Waiting for the submission does not by itself make the copy's writes available to the host;
    // this barrier does, and Read then invalidates the mapping.
    VkMemoryBarrier to_host = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    dfn().vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                               0, 1, &to_host, 0, nullptr, 0, nullptr);
    SubmitAndWait(commands);
    return Read(readback);
  }

  VkDescriptorSetLayout SetLayout(VkDescriptorType type, const VkSampler* sampler = nullptr) {
    // Visible to fragment and compute stages alike, so one ramp set and one source set serve both
    // kinds of pipeline.
    VkDescriptorSetLayout layout = util::CreateSingleBindingDescriptorSetLayout(
        device(), type, VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT, sampler);
    EXPECT_NE(layout, VK_NULL_HANDLE);
    cleanup_.push_back([this, layout]() mutable {
      util::DestroyAndNullHandle(dfn().vkDestroyDescriptorSetLayout, vk(), layout);
    });
    return layout;
  }
  // A layout's position in sets is its set number in the shader, and callers must bind their sets
  // in the same order. With push_bytes of 0 the range count is 0 and the range is ignored, as
  // zero-sized ranges are not allowed.
  VkPipelineLayout PipelineLayout(const std::vector<VkDescriptorSetLayout>& sets,
                                  uint32_t push_bytes) {
    const VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
    VkPipelineLayoutCreateInfo info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = uint32_t(sets.size());
    info.pSetLayouts = sets.data();
    info.pushConstantRangeCount = push_bytes != 0 ? 1 : 0;
    info.pPushConstantRanges = &range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    EXPECT_EQ(dfn().vkCreatePipelineLayout(vk(), &info, nullptr, &layout), VK_SUCCESS);
    cleanup_.push_back([this, layout]() mutable {
      util::DestroyAndNullHandle(dfn().vkDestroyPipelineLayout, vk(), layout);
    });
    return layout;
  }
  // One set of `layout` from a pool of its own, its binding 0 written by `fill`.
  VkDescriptorSet MakeSet(VkDescriptorSetLayout layout, VkDescriptorType type,
                          const std::function<void(VkWriteDescriptorSet&)>& fill,
                          uint32_t descriptor_count = 1) {
    const VkDescriptorPoolSize size = {type, descriptor_count};
    VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // The pool holds one set, which goes away with the pool, so there is no separate cleanup for
    // the set.
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    EXPECT_EQ(dfn().vkCreateDescriptorPool(vk(), &pool_info, nullptr, &pool), VK_SUCCESS);
    cleanup_.push_back([this, pool]() mutable {
      util::DestroyAndNullHandle(dfn().vkDestroyDescriptorPool, vk(), pool);
    });
    VkDescriptorSetAllocateInfo info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    info.descriptorPool = pool;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    EXPECT_EQ(dfn().vkAllocateDescriptorSets(vk(), &info, &set), VK_SUCCESS);
    VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    // One descriptor is the default, but fill runs afterwards and may raise the count, up to
    // descriptor_count. fill must set the info pointer that matches the type, and what it points
    // to has to live until the update call below.
    write.descriptorCount = 1;
    write.descriptorType = type;
    fill(write);
    dfn().vkUpdateDescriptorSets(vk(), 1, &write, 0, nullptr);
    return set;
  }
  // image_layout is the layout the image will have when the shader runs, not the one it has now.
  // RunGamma writes its destination set while the image is still undefined, and a barrier recorded
  // before the dispatch makes the statement true.
  VkDescriptorSet ImageSet(VkDescriptorSetLayout layout, VkDescriptorType type, VkImageView view,
                           VkImageLayout image_layout, VkSampler sampler = VK_NULL_HANDLE) {
    const VkDescriptorImageInfo image_info = {sampler, view, image_layout};
    return MakeSet(layout, type, [&](VkWriteDescriptorSet& w) { w.pImageInfo = &image_info; });
  }
  // offset must meet the device's texel buffer alignment, which Vulkan caps at 256 bytes; the 1024
  // used by MakeRamp is a multiple of that.
  VkBufferView TexelView(VkBuffer buffer, VkFormat format, VkDeviceSize offset,
                         VkDeviceSize range) {
    VkBufferViewCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
    info.buffer = buffer;
    info.format = format;
    info.offset = offset;
    info.range = range;
    VkBufferView view = VK_NULL_HANDLE;
    EXPECT_EQ(dfn().vkCreateBufferView(vk(), &info, nullptr, &view), VK_SUCCESS);
    cleanup_.push_back([this, view]() mutable {
      util::DestroyAndNullHandle(dfn().vkDestroyBufferView, vk(), view);
    });
    return view;
  }
  // size counts bytes, not words, so callers holding a vector of words multiply its length by 4.
  VkPipeline ComputePipeline(VkPipelineLayout layout, const uint32_t* code, size_t size) {
    VkPipeline pipeline = util::CreateComputePipeline(device(), layout, code, size);
    EXPECT_NE(pipeline, VK_NULL_HANDLE);
    cleanup_.push_back([this, pipeline]() mutable {
      util::DestroyAndNullHandle(dfn().vkDestroyPipeline, vk(), pipeline);
    });
    return pipeline;
  }
  // Binds the sets from set 0 upwards, pushes the constants, dispatches and waits, so the results
  // can be read back on return. The layout must declare a compute push range of at least
  // constant_size bytes.
  void Dispatch(VkPipeline pipeline, VkPipelineLayout layout,
                const std::vector<VkDescriptorSet>& sets, const void* constants,
                uint32_t constant_size, uint32_t groups_x, uint32_t groups_y,
                const std::function<void(VkCommandBuffer)>& before = {}) {
    VkCommandBuffer commands = BeginOneTimeCommands();
    // Recorded ahead of the dispatch in the same command buffer; callers use it for the layout
    // changes that the shader's images need.
    if (before) {
      before(commands);
    }
    dfn().vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    dfn().vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0,
                                  uint32_t(sets.size()), sets.data(), 0, nullptr);
    dfn().vkCmdPushConstants(commands, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, constant_size,
                             constants);
    dfn().vkCmdDispatch(commands, groups_x, groups_y, 1);
    SubmitAndWait(commands);
  }

  // The ramp's storage: the table at 0 (1024 bytes), the piecewise-linear ramp at 1024.
  void MakeRamp(const Ramp& ramp) {
    // 256 entries of 4 bytes, then 384 pairs of 16-bit values, which is 1024 + 1536 = 2560.
    uint8_t bytes[2560];
    std::memcpy(bytes, ramp.table, 1024);
    std::memcpy(bytes + 1024, ramp.pwl, 1536);
    ramp_buffer_ = MakeBuffer(2560, VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT, bytes);
    ramp_layout_ = SetLayout(VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER);
    // The bool is also the index into ramp_sets_: 0 for the table, 1 for the piecewise-linear
    // ramp.
    for (bool pwl : {false, true}) {
      // The piecewise-linear view gives the base in its red component and the delta in green. The
      // table view puts bits 0-9 in red, while the table keeps blue there, so a shader reading the
      // view sees red and blue exchanged and has to put them back.
      const VkBufferView view =
          pwl ? TexelView(ramp_buffer_.buffer, VK_FORMAT_R16G16_UINT, 1024, 1536)
              : TexelView(ramp_buffer_.buffer, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 0, 1024);
      ramp_sets_[pwl] = MakeSet(ramp_layout_, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER,
                                [&](VkWriteDescriptorSet& w) { w.pTexelBufferView = &view; });
    }
    // These two are not part of the ramp, but RunGamma needs them and the FXAA test uses
    // storage_layout_, so both depend on this call having been made.
    source_layout_ = SetLayout(VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE);
    storage_layout_ = SetLayout(VK_DESCRIPTOR_TYPE_STORAGE_IMAGE);
  }

  // Runs one gamma shader over `source` and returns the destination's texels.
  std::vector<uint8_t> RunGamma(const Image& source, bool pwl, GammaPath path, bool red_blue,
                                Image* luma_out = nullptr) {
    const VkDescriptorSet source_set =
        ImageSet(source_layout_, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, source.view,
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Declared outside the branch because shader merely points into it; the words must live until
    // the pipeline has been created.
    std::vector<uint32_t> compiled;
    PrebuiltShader shader;
    const bool compute = path != GammaPath::kGraphics;
    const bool luma = path == GammaPath::kComputeLuma;
    if (red_blue) {
      // Counts on the first six SwapGlslShader values being fragment, compute and luma compute in
      // that order, each as table then piecewise-linear. The graphics table form is 0, and the
      // luma piecewise-linear form is 2 + 2 + 1 = 5. Reordering that enum would silently test the
      // wrong shader.
      const uint32_t index = (compute ? 2 + (luma ? 2 : 0) : 0) + (pwl ? 1 : 0);
      std::string error;
      EXPECT_TRUE(CompileSwapGlslShader(SwapGlslShader(index), compiled, error)) << error;
      EXPECT_EQ(testing::ValidateSpirv(compiled, "vulkan1.0"), "");
      shader = {compiled.data(), compiled.size() * 4};
    } else {
      shader = compute ? GetSwapGammaComputeShader(pwl, luma) : GetSwapGammaPixelShader(pwl);
    }
    // The graphics path needs a render pass and an attachment instead of a storage image, so it
    // branches off before the destination is made.
    if (!compute) {
      return DrawGamma(source_set, pwl, shader);
    }
    // The luma image also gets sampled usage, because the FXAA test later reads it through a
    // sampler.
    const Image dest =
        luma ? MakeImage(VK_FORMAT_R16G16B16A16_SFLOAT, 8,
                         VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT)
             : MakeImage(VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, VK_IMAGE_USAGE_STORAGE_BIT);
    const VkDescriptorSet dest_set = ImageSet(storage_layout_, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                              dest.view, VK_IMAGE_LAYOUT_GENERAL);
    // Set 0 is the ramp, 1 the source and 2 the destination, matching the list given to Dispatch.
    // The 8 push bytes are the width and height.
    const VkPipelineLayout layout =
        PipelineLayout({ramp_layout_, source_layout_, storage_layout_}, 8);
    const VkPipeline pipeline = ComputePipeline(layout, shader.code, shader.size_bytes);
    const SwapGammaConstants constants = {{kWidth, kHeight}};
    // Whole groups beyond the size: 3 x 2 groups of 16 x 8 cover 48 x 16.
    Dispatch(pipeline, layout, {ramp_sets_[pwl], source_set, dest_set}, &constants,
             sizeof(constants), (kWidth + 15) / 16, (kHeight + 7) / 8, [&](VkCommandBuffer c) {
               // The storage image has to be in general layout, as its descriptor says. Its old
               // contents may be dropped, since the shader writes each pixel.
               Barrier(c, dest, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_IMAGE_LAYOUT_UNDEFINED,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                       VK_IMAGE_LAYOUT_GENERAL);
             });
    // The handles are copied out before the download below, so by the time the caller uses the
    // image it is in transfer-source layout, not general.
    if (luma_out != nullptr) {
      *luma_out = dest;
    }
    return Download(dest, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                    VK_IMAGE_LAYOUT_GENERAL);
  }

  // Draws the gamma pass into a fresh 10-bit target and returns its texels. fragment is just a
  // pointer and a size, so the code behind it must outlive the call.
  std::vector<uint8_t> DrawGamma(VkDescriptorSet source_set, bool pwl, PrebuiltShader fragment) {
    const Image target =
        MakeImage(VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4,
                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    // The old contents are not loaded, which is fine as long as the draw covers the whole target;
    // a gap would show up as undefined pixels.
    VkRenderPass render_pass = util::CreateSingleAttachmentRenderPass(
        device(), target.format, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
        util::SingleAttachmentUse::kSampled);
    EXPECT_NE(render_pass, VK_NULL_HANDLE);
    VkFramebufferCreateInfo framebuffer_info = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    framebuffer_info.renderPass = render_pass;
    framebuffer_info.attachmentCount = 1;
    framebuffer_info.pAttachments = &target.view;
    framebuffer_info.width = kWidth;
    framebuffer_info.height = kHeight;
    framebuffer_info.layers = 1;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    EXPECT_EQ(dfn().vkCreateFramebuffer(vk(), &framebuffer_info, nullptr, &framebuffer),
              VK_SUCCESS);
    const PrebuiltShader vertex = GetSwapVertexShader();
    VkShaderModule vertex_module =
        util::CreateShaderModule(device(), vertex.code, vertex.size_bytes);
    VkShaderModule fragment_module =
        util::CreateShaderModule(device(), fragment.code, fragment.size_bytes);
    const VkPipelineLayout layout = PipelineLayout({ramp_layout_, source_layout_}, 0);
    VkPipeline pipeline =
        util::CreateGraphicsPipeline2D(device(), layout, render_pass, vertex_module,
                                       fragment_module, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    EXPECT_NE(pipeline, VK_NULL_HANDLE);
    // Captures the handles by value. This entry is newer than those of the target and the pipeline
    // layout, so the pipeline and framebuffer are gone before the objects they were built from.
    cleanup_.push_back([=, this]() mutable {
      util::DestroyAndNullHandle(dfn().vkDestroyPipeline, vk(), pipeline);
      util::DestroyAndNullHandle(dfn().vkDestroyShaderModule, vk(), vertex_module);
      util::DestroyAndNullHandle(dfn().vkDestroyShaderModule, vk(), fragment_module);
      util::DestroyAndNullHandle(dfn().vkDestroyFramebuffer, vk(), framebuffer);
      util::DestroyAndNullHandle(dfn().vkDestroyRenderPass, vk(), render_pass);
    });

    VkCommandBuffer commands = BeginOneTimeCommands();
    VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = render_pass;
    begin.framebuffer = framebuffer;
    begin.renderArea = {{0, 0}, {kWidth, kHeight}};
    dfn().vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
    // The pipeline helper is given no target size, so the viewport and scissor are set while
    // recording, before the draw.
    const VkViewport viewport = {0.0f, 0.0f, float(kWidth), float(kHeight), 0.0f, 1.0f};
    const VkRect2D scissor = {{0, 0}, {kWidth, kHeight}};
    dfn().vkCmdSetViewport(commands, 0, 1, &viewport);
    dfn().vkCmdSetScissor(commands, 0, 1, &scissor);
    dfn().vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    const VkDescriptorSet sets[] = {ramp_sets_[pwl], source_set};
    dfn().vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 2, sets, 0,
                                  nullptr);
    // No vertex buffer is bound, so the vertex shader must place the three corners itself, as one
    // triangle over the whole target.
    dfn().vkCmdDraw(commands, 3, 1, 0, 0);
    dfn().vkCmdEndRenderPass(commands);
    SubmitAndWait(commands);
    // These must describe the state at the end of the render pass, which was created with the
    // kSampled use, so the barrier starts from a shader read in read-only layout.
    return Download(target, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }

  // Destroyers in order of creation, run backwards by TearDown. Append right after creating an
  // object, so that anything built on it is registered later and destroyed earlier.
  std::vector<std::function<void()>> cleanup_;
  Buffer ramp_buffer_;
  VkDescriptorSetLayout ramp_layout_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout source_layout_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout storage_layout_ = VK_NULL_HANDLE;
  // Indexed by pwl, and null until MakeRamp has run.
  VkDescriptorSet ramp_sets_[2] = {};
};

// Ramp values whose results are whole 10-bit steps (the piecewise-linear ramp's base a multiple
// of 64, its delta of 512, over the ramp's 65472 = 64 x 1023), as the guest's ramps are: the
// device may round a float between two steps to either (so may a half float), and only whole
// steps make the comparison exact.
Ramp RandomRamp() {
  Ramp ramp;
  for (uint32_t i = 0; i < 256; ++i) {
    ramp.table[i] = Hash(i + 1);
  }
  for (uint32_t i = 0; i < 384; ++i) {
    const uint32_t h = Hash(i + 1000);
    // With bases in steps of 64 and deltas in steps of 512, an eighth of a delta is again a
    // multiple of 64. Base 100 x 64 and delta 3 x 512 at 5/8 give 6400 + 960 = 7360 = 115 x 64, so
    // exactly 115 in 10 bits. Sums can pass 65472, which exercises the clamp at other segments
    // too.
    ramp.pwl[i][0] = uint16_t((h & 0x3FF) << 6);
    ramp.pwl[i][1] = uint16_t((h >> 16 & 0x7F) << 9);
  }
  // Segment 127: red and blue in range, green past the ramp's top and clamped.
  ramp.pwl[127 * 3 + 0][0] = 938 * 64;
  ramp.pwl[127 * 3 + 0][1] = 8 * 512;
  ramp.pwl[127 * 3 + 1][0] = 1015 * 64;
  ramp.pwl[127 * 3 + 1][1] = 16 * 512;
  ramp.pwl[127 * 3 + 2][0] = 0;
  ramp.pwl[127 * 3 + 2][1] = 127 * 512;
  return ramp;
}

// Pixel i's (r, g, b) source values: 8-bit for the table, 10-bit for the piecewise-linear ramp,
// every table index among them; pixel 0 is the top of the range on all channels.
void SourceValues(bool pwl, uint32_t i, uint32_t rgb[3]) {
  // Depends on nothing but its arguments: the tests call it once to build the texture and again to
  // work out the expected result, and both calls must agree.
  const uint32_t max = pwl ? 1023 : 255;
  if (i == 0) {
    rgb[0] = rgb[1] = rgb[2] = max;
    return;
  }
  // Pixel 0 took the maximum, so red runs 1 to 255 for the table and reaches index 0 at pixel 256.
  // The piecewise-linear ramp has 1024 inputs but just 407 pixels, so red covers 1 to 406 and 1023
  // there, while the hashes spread green and blue over the range.
  rgb[0] = i % (max + 1);
  rgb[1] = Hash(i) % (max + 1);
  rgb[2] = (Hash(i + 77) >> 8) % (max + 1);
}

// Every gamma shader, stored and red/blue, on every path: the table and piecewise-linear ramps
// applied to every pixel exactly as the formulas say (10-bit results exactly, the FXAA-luma half
// floats within the one step of rounding the device may take either way).
TEST_F(SwapShadersTest, GammaShadersMatchTheRampFormulas) {
  const Ramp ramp = RandomRamp();
  MakeRamp(ramp);
  for (bool pwl : {false, true}) {
    std::vector<uint8_t> texels(kWidth * kHeight * 4);
    for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
      uint32_t rgb[3];
      SourceValues(pwl, i, rgb);
      // Both formats keep red in the lowest bits, and alpha is set to full. Copying the word as
      // bytes matches the 8-bit format's byte order on a little-endian host.
      const uint32_t word = pwl ? (rgb[0] | rgb[1] << 10 | rgb[2] << 20 | 3u << 30)
                                : (rgb[0] | rgb[1] << 8 | rgb[2] << 16 | 0xFFu << 24);
      std::memcpy(&texels[i * 4], &word, 4);
    }
    const Image source =
        MakeImage(pwl ? VK_FORMAT_A2B10G10R10_UNORM_PACK32 : VK_FORMAT_R8G8B8A8_UNORM, 4,
                  VK_IMAGE_USAGE_SAMPLED_BIT);
    Upload(source, texels);
    for (GammaPath path : {GammaPath::kGraphics, GammaPath::kCompute, GammaPath::kComputeLuma}) {
      for (bool red_blue : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (pwl ? "PWL" : "table") << " path " << int(path)
                                          << (red_blue ? " red/blue" : ""));
        const std::vector<uint8_t> out = RunGamma(source, pwl, path, red_blue);
        uint32_t mismatches = 0;
        for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
          uint32_t rgb[3];
          SourceValues(pwl, i, rgb);
          // The red/blue shaders take red from the source's blue and the reverse, and then apply
          // the ramp for the output channel. A source of (10, 20, 30) therefore expects the red
          // ramp at 30 and the blue ramp at 10, so the swap must precede the reference.
          if (red_blue) {
            std::swap(rgb[0], rgb[2]);
          }
          float expected[3];
          ReferenceGamma(ramp, pwl, rgb, expected);
          uint32_t got[4], want[4];
          if (path == GammaPath::kComputeLuma) {
            uint16_t halves[4];
            std::memcpy(halves, &out[i * 8], 8);
            // Luma comes from the ramped colour, not the source. The weights add up to 1, so white
            // keeps a luma of 1.
            const float luma = expected[0] * 0.299f + expected[1] * 0.587f + expected[2] * 0.114f;
            for (uint32_t c = 0; c < 4; ++c) {
              got[c] = halves[c];
              want[c] = FloatToHalf(c < 3 ? expected[c] : luma);
            }
            // A value between two half floats may go to either.
            for (uint32_t c = 0; c < 4; ++c) {
              // Neighbouring non-negative half floats differ by 1 as integers, even across a power
              // of two, so comparing the bit patterns measures the error in steps.
              if (std::abs(int32_t(got[c]) - int32_t(want[c])) <= 1) {
                got[c] = want[c];
              }
            }
          } else {
            uint32_t word;
            std::memcpy(&word, &out[i * 4], 4);
            for (uint32_t c = 0; c < 3; ++c) {
              got[c] = word >> (10 * c) & 0x3FF;
              want[c] = ToUnorm10(expected[c]);
            }
            // Both alpha bits must be set, so the shader has to write an opaque pixel.
            got[3] = word >> 30;
            want[3] = 3;
          }
          for (uint32_t c = 0; c < 4; ++c) {
            // The count goes up for each differing channel, but just the first four are printed,
            // so a broken shader does not flood the log. The check after the loop reports the
            // total.
            if (got[c] != want[c] && ++mismatches <= 4) {
              ADD_FAILURE() << "pixel " << i % kWidth << ", " << i / kWidth << " channel " << c
                            << ": " << got[c] << " != " << want[c];
            }
          }
        }
        EXPECT_EQ(mismatches, 0u);
        // Fixed numbers, so an error shared by the shader and ReferenceGamma still shows. Pixel 0
        // has the same value on all channels, which makes the red/blue swap irrelevant here. The
        // luma path is left out because its texels are half floats.
        if (pwl && path != GammaPath::kComputeLuma) {
          // 1023 is segment 127 at 7/8: (938 + 56) x 64, (1015 + 112) x 64 clamped to 1023 x 64,
          // and 889 x 64.
          uint32_t word;
          std::memcpy(&word, &out[0], 4);
          EXPECT_EQ(word & 0x3FF, 994u);
          EXPECT_EQ(word >> 10 & 0x3FF, 1023u);
          EXPECT_EQ(word >> 20 & 0x3FF, 889u);
        }
      }
    }
  }
}

// Bilinear filtering with clamping to the edge, as the FXAA sampler reads.
struct Picture {
  std::vector<float> rgba;  // kWidth x kHeight x 4
  // Coordinates outside the picture take the nearest edge texel, so Sample may ask for column -1
  // or kWidth.
  float At(int x, int y, int c) const {
    x = std::clamp(x, 0, int(kWidth) - 1);
    y = std::clamp(y, 0, int(kHeight) - 1);
    return rgba[(size_t(y) * kWidth + x) * 4 + c];
  }
  // Texel centres lie at half positions: u = (px + 0.5) / kWidth gives x = px and, up to rounding,
  // returns that texel alone. At u = 0, x is -0.5, so columns -1 and 0 are blended half and half,
  // and both clamp to column 0.
  void Sample(float u, float v, float out[4]) const {
    const float x = u * kWidth - 0.5f, y = v * kHeight - 0.5f;
    const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    const float fx = x - x0, fy = y - y0;
    for (int c = 0; c < 4; ++c) {
      out[c] = (At(x0, y0, c) * (1 - fx) + At(x0 + 1, y0, c) * fx) * (1 - fy) +
               (At(x0, y0 + 1, c) * (1 - fx) + At(x0 + 1, y0 + 1, c) * fx) * fy;
    }
  }
};

// FXAA of one pixel as the shaders compute it.
void ReferenceFxaa(const Picture& p, bool extreme, uint32_t px, uint32_t py, float out[3]) {
  // The extreme form reacts to fainter edges and may search up to 12 texels along them instead of
  // 8.
  const float edge_threshold = extreme ? 0.063f : 0.166f;
  const float edge_threshold_min = extreme ? 0.0312f : 0.0833f;
  const float span_max = extreme ? 12.0f : 8.0f;
  const float tx = 1.0f / kWidth, ty = 1.0f / kHeight;
  const float u = (px + 0.5f) * tx, v = (py + 0.5f) * ty;
  float m[4], s[4];
  p.Sample(u, v, m);
  // Returns the fourth component, where the gamma pass stored the luma. It overwrites the scratch
  // array s on each call, so use just the returned value.
  auto luma = [&](float du, float dv) {
    p.Sample(u + du, v + dv, s);
    return s[3];
  };
  const float nw = luma(-tx, -ty), ne = luma(tx, -ty), sw = luma(-tx, ty), se = luma(tx, ty);
  const float lmin = std::min({m[3], nw, ne, sw, se}), lmax = std::max({m[3], nw, ne, sw, se});
  // Written before the contrast test, so the early return leaves the pixel as it was.
  std::copy(m, m + 3, out);
  // The threshold grows with brightness but has a floor. In the normal form a brightest luma of
  // 0.8 needs a range of 0.1328, while at 0.2 the product is 0.0332 and the floor of 0.0833
  // applies.
  if (lmax - lmin < std::max(edge_threshold_min, lmax * edge_threshold)) {
    return;
  }
  // The vector runs along the edge, across the gradient. With the top corners at 1 and the bottom
  // ones at 0, dx is -2 and dy 0, so blurring goes sideways along a horizontal edge.
  float dx = -((nw + ne) - (sw + se)), dy = (nw + sw) - (ne + se);
  // Keeps the divisor at 1/128 or more, even if one direction is zero. In the same example it is 2
  // x 0.03125 = 0.0625, so rcp is 16 and dx becomes -32, clamped to -8 texels in the normal form.
  const float reduce = std::max((nw + ne + sw + se) * (0.25f * 0.125f), 1.0f / 128.0f);
  const float rcp = 1.0f / (std::min(std::fabs(dx), std::fabs(dy)) + reduce);
  dx = std::clamp(dx * rcp, -span_max, span_max) * tx;
  dy = std::clamp(dy * rcp, -span_max, span_max) * ty;
  float a[3], b[3], t0[4], t1[4];
  // The offsets are -1/6 and +1/6 of the span, so 1.33 texels to either side for a span of 8.
  // Their mean is the narrow blur, a.
  p.Sample(u + dx * (1.0f / 3 - 0.5f), v + dy * (1.0f / 3 - 0.5f), t0);
  p.Sample(u + dx * (2.0f / 3 - 0.5f), v + dy * (2.0f / 3 - 0.5f), t1);
  for (int c = 0; c < 3; ++c)
    a[c] = 0.5f * (t0[c] + t1[c]);
  // The two ends of the span, 4 texels out for a span of 8. Half of a plus a quarter of each end
  // gives the four samples equal weight in b.
  p.Sample(u - dx * 0.5f, v - dy * 0.5f, t0);
  p.Sample(u + dx * 0.5f, v + dy * 0.5f, t1);
  for (int c = 0; c < 3; ++c)
    b[c] = a[c] * 0.5f + 0.25f * (t0[c] + t1[c]);
  const float luma_b = b[0] * 0.299f + b[1] * 0.587f + b[2] * 0.114f;
  // If the wide blur's luma leaves the range of the centre and its corners, its ends have reached
  // some other detail, so the narrow blur is used instead.
  const float* result = luma_b < lmin || luma_b > lmax ? a : b;
  std::copy(result, result + 3, out);
}

// FXAA and its extreme form over the luma-gamma picture of a dark field, a bright field and a
// staircase edge between them: within two 10-bit steps of the CPU algorithm on the same picture,
// the flat areas exactly what the plain gamma pass writes, and the edge pixels changed.
TEST_F(SwapShadersTest, FxaaSmoothsEdgesAndLeavesFlatAreasAsGammaAlone) {
  Ramp ramp = RandomRamp();
  for (uint32_t i = 0; i < 256; ++i) {
    // A linear ramp rounded to nearest: 180 gives (184140 + 127) / 255 = 722, and 255 gives 1023.
    // The same value goes into all three fields, which replaces the random table, so the picture
    // keeps its two flat tones.
    const uint32_t v = (i * 1023 + 127) / 255;
    ramp.table[i] = v | v << 10 | v << 20;
  }
  MakeRamp(ramp);
  // The boundary moves two columns per row: from x = 24 in row 0 to x = 14 in row 5 and x = 8 in
  // row 8, after which it runs straight down.
  auto bright = [](uint32_t x, uint32_t y) { return x >= 24 || (x >= 8 && x + 2 * y >= 24); };
  std::vector<uint8_t> texels(kWidth * kHeight * 4);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      // Red is the lowest byte, so the bright field is (220, 200, 180) and the dark one (30, 60,
      // 90). Unequal channels let a swap of red and blue show.
      const uint32_t word = bright(x, y) ? 0xFFB4C8DCu : 0xFF5A3C1Eu;
      std::memcpy(&texels[(y * kWidth + x) * 4], &word, 4);
    }
  }
  const Image source = MakeImage(VK_FORMAT_R8G8B8A8_UNORM, 4, VK_IMAGE_USAGE_SAMPLED_BIT);
  Upload(source, texels);
  const std::vector<uint8_t> gamma_alone = RunGamma(source, false, GammaPath::kCompute, false);
  Image luma_image;
  const std::vector<uint8_t> luma_texels =
      RunGamma(source, false, GammaPath::kComputeLuma, false, &luma_image);
  Picture picture;
  // The reference picture is built from the shader's own luma output, so rounding in the gamma
  // pass does not count against FXAA below.
  for (size_t i = 0; i < luma_texels.size() / 2; ++i) {
    uint16_t h;
    std::memcpy(&h, &luma_texels[i * 2], 2);
    picture.rgba.push_back(HalfToFloat(h));
  }

  VkSamplerCreateInfo sampler_info = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  // Linear filtering and edge clamping must match Picture::Sample and Picture::At, or the
  // reference would sample different colours from the shader.
  sampler_info.magFilter = VK_FILTER_LINEAR;
  sampler_info.minFilter = VK_FILTER_LINEAR;
  sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  sampler_info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler_info.maxAnisotropy = 1.0f;
  sampler_info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
  VkSampler sampler = VK_NULL_HANDLE;
  ASSERT_EQ(dfn().vkCreateSampler(vk(), &sampler_info, nullptr, &sampler), VK_SUCCESS);
  cleanup_.push_back([this, sampler]() mutable {
    util::DestroyAndNullHandle(dfn().vkDestroySampler, vk(), sampler);
  });
  const VkDescriptorSetLayout fxaa_source_layout =
      SetLayout(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
  // Set 0 is the sampled picture and set 1 the destination. The 16 push bytes are the size as two
  // integers and its reciprocals as two floats.
  const VkPipelineLayout layout = PipelineLayout({fxaa_source_layout, storage_layout_}, 16);
  const VkDescriptorSet source_set =
      ImageSet(fxaa_source_layout, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, luma_image.view,
               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, sampler);
  // Remembers whether the luma image has left the transfer-source layout that RunGamma's download
  // put it in. Repeating that barrier for the second shader would name a layout the image no
  // longer has.
  bool luma_readable = false;

  for (bool extreme : {false, true}) {
    SCOPED_TRACE(extreme ? "extreme" : "normal");
    std::vector<uint32_t> spirv;
    std::string error;
    ASSERT_TRUE(CompileSwapGlslShader(
        extreme ? SwapGlslShader::kFxaaExtreme : SwapGlslShader::kFxaa, spirv, error))
        << error;
    EXPECT_EQ(testing::ValidateSpirv(spirv, "vulkan1.0"), "");
    const VkPipeline pipeline = ComputePipeline(layout, spirv.data(), spirv.size() * 4);
    const Image dest = MakeImage(VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, VK_IMAGE_USAGE_STORAGE_BIT);
    const VkDescriptorSet dest_set = ImageSet(storage_layout_, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                              dest.view, VK_IMAGE_LAYOUT_GENERAL);
    const SwapFxaaConstants constants = {{kWidth, kHeight}, {1.0f / kWidth, 1.0f / kHeight}};
    Dispatch(pipeline, layout, {source_set, dest_set}, &constants, sizeof(constants),
             (kWidth + 15) / 16, (kHeight + 7) / 8, [&](VkCommandBuffer c) {
               if (!luma_readable) {
                 // The source access is 0 because the last use was a copy reading the image, so no
                 // writes are pending; the barrier is there for the order and the layout change.
                 Barrier(c, luma_image, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
               }
               Barrier(c, dest, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_IMAGE_LAYOUT_UNDEFINED,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                       VK_IMAGE_LAYOUT_GENERAL);
             });
    luma_readable = true;
    const std::vector<uint8_t> out = Download(dest, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                              VK_ACCESS_SHADER_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL);
    uint32_t changed = 0, worst = 0, flat_mismatches = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        // A pixel is flat if its 3 x 3 neighbourhood lies on one side of the edge, clamped at the
        // borders as the sampler clamps. Its four corner lumas then equal the centre, the contrast
        // test stops FXAA, and the centre colour must come through unchanged.
        bool flat = true;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const uint32_t nx = uint32_t(std::clamp(int(x) + dx, 0, int(kWidth) - 1));
            const uint32_t ny = uint32_t(std::clamp(int(y) + dy, 0, int(kHeight) - 1));
            flat = flat && bright(nx, ny) == bright(x, y);
          }
        }
        const size_t at = (size_t(y) * kWidth + x) * 4;
        uint32_t word, alone;
        std::memcpy(&word, &out[at], 4);
        std::memcpy(&alone, &gamma_alone[at], 4);
        EXPECT_EQ(word >> 30, 3u);
        if (flat) {
          // An exact match is possible although the picture passed through half floats: below 1
          // their step is at most 1/2048, about half a 10-bit step, so rounding back finds the
          // same value.
          flat_mismatches += word != alone;
          continue;
        }
        changed += word != alone;
        float expected[3];
        ReferenceFxaa(picture, extreme, x, y, expected);
        for (uint32_t c = 0; c < 3; ++c) {
          const uint32_t got = word >> (10 * c) & 0x3FF;
          // The subtraction is done on signed values, since an unsigned difference would wrap when
          // the shader's result is the smaller one.
          const uint32_t diff = uint32_t(std::abs(int32_t(got) - int32_t(ToUnorm10(expected[c]))));
          worst = std::max(worst, diff);
          if (diff > 2) {
            ADD_FAILURE() << "pixel " << x << ", " << y << " channel " << c << ": " << got
                          << " != " << ToUnorm10(expected[c]);
          }
        }
      }
    }
    EXPECT_EQ(flat_mismatches, 0u);
    // Guards against a shader that just copies its input: that could satisfy the flat pixels but
    // would change no edge pixel.
    EXPECT_GE(changed, 10u);
    // Stores the largest difference seen in the test report, so drift within the tolerance can
    // still be noticed.
    RecordProperty(extreme ? "extreme_worst_step" : "worst_step", int(worst));
  }
}

// The resolve-downscale shader over every pixel size and the scales' sample choice (3 x 3 with
// the centre flag reads sample 4 of each block, without it sample 0): each destination pixel the
// chosen sample's bytes, the 1- and 2-byte pixels merged into whole words, and a workgroup past
// the row count writing nothing.
TEST_F(SwapShadersTest, ResolveDownscaleCopiesTheChosenSampleOfEachPixel) {
  // SetLayout makes one binding, and this shader needs two in the same set: the source at 0 and
  // the destination at 1. Both have the same type and stages, which the combined descriptor write
  // below depends on.
  VkDescriptorSetLayoutBinding bindings[2] = {};
  for (uint32_t i = 0; i < 2; ++i) {
    bindings[i].binding = i;
    bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  VkDescriptorSetLayoutCreateInfo set_layout_info = {
      VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  set_layout_info.bindingCount = 2;
  set_layout_info.pBindings = bindings;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  ASSERT_EQ(dfn().vkCreateDescriptorSetLayout(vk(), &set_layout_info, nullptr, &set_layout),
            VK_SUCCESS);
  cleanup_.push_back([this, set_layout]() mutable {
    util::DestroyAndNullHandle(dfn().vkDestroyDescriptorSetLayout, vk(), set_layout);
  });
  // 24 bytes are the six 32-bit values of ResolveDownscaleConstants.
  const VkPipelineLayout layout = PipelineLayout({set_layout}, 24);
  const PrebuiltShader shader = GetResolveDownscaleShader();
  const VkPipeline pipeline = ComputePipeline(layout, shader.code, shader.size_bytes);

  struct Case {
    uint32_t scale_x, scale_y, center;
    // Index of the sample within its block. With the centre flag the cases fit scale_x / 2 +
    // (scale_y / 2) x scale_x in whole numbers: 2 x 2 gives 1 + 2 = 3 and 3 x 3 gives 1 + 3 = 4.
    uint32_t expected_sample;
  };
  const Case cases[] = {
      {1, 1, 1, 0}, {2, 1, 0, 0}, {2, 1, 1, 1}, {2, 2, 1, 3}, {3, 3, 0, 0}, {3, 3, 1, 4},
  };
  constexpr uint32_t kRows = 2;
  for (uint32_t bpp_log2 = 0; bpp_log2 < 4; ++bpp_log2) {
    const uint32_t bpp = 1u << bpp_log2;
    // Not word-aligned for the narrow pixels.
    const uint32_t offset = bpp_log2 == 3 ? 16 : 3 * bpp;
    for (const Case& k : cases) {
      SCOPED_TRACE(::testing::Message() << bpp << " bytes, " << k.scale_x << "x" << k.scale_y
                                        << (k.center ? " centre" : ""));
      // A pixel's samples lie next to each other in the source, so one destination pixel takes bpp
      // x samples source bytes, and a row is 1024 pixels. The 4 spare bytes at the end keep a
      // whole-word read around the last sample inside the buffer when the offset is not a multiple
      // of 4.
      const uint32_t samples = k.scale_x * k.scale_y;
      // Room for a third row, which the third workgroup must not copy.
      std::vector<uint8_t> source(offset + size_t{kRows + 1} * 1024 * bpp * samples + 4);
      for (size_t i = 0; i < source.size(); ++i) {
        // The pixel size shifts the hash input, so each size gets different bytes.
        source[i] = uint8_t(Hash(uint32_t(i) + bpp_log2 * 1000003) >> 7);
      }
      const size_t dest_size = size_t{kRows + 1} * 1024 * bpp;
      Buffer source_buffer =
          MakeBuffer(source.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, source.data());
      // Made without data, so it starts out filled with 0xCD.
      Buffer dest_buffer = MakeBuffer(dest_size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
      const VkDescriptorBufferInfo infos[2] = {{source_buffer.buffer, 0, VK_WHOLE_SIZE},
                                               {dest_buffer.buffer, 0, VK_WHOLE_SIZE}};
      const VkDescriptorSet set = MakeSet(
          set_layout, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
          [&](VkWriteDescriptorSet& w) {
            // Binding 0 holds a single descriptor, so the second one carries on into binding 1, as
            // Vulkan allows for bindings of equal type and stages. That fills both buffers with
            // one write, and the pool must have room for two.
            w.descriptorCount = 2;
            w.pBufferInfo = infos;
          },
          2);
      const ResolveDownscaleConstants constants = {k.scale_x, k.scale_y, bpp_log2,
                                                   kRows,     offset,    k.center};
      // One workgroup per row, plus one more that has to see that its row is past kRows and write
      // nothing.
      Dispatch(pipeline, layout, {set}, &constants, sizeof(constants), kRows + 1, 1,
               [&](VkCommandBuffer) {});
      const std::vector<uint8_t> dest = Read(dest_buffer);
      uint32_t mismatches = 0;
      for (size_t pixel = 0; pixel < size_t{kRows} * 1024; ++pixel) {
        // For 2-byte pixels at 3 x 3 with the centre flag, pixel 5 comes from 6 + 5 x 2 x 9 + 4 x
        // 2 = 104, and its copy is at byte 10 of the destination.
        const size_t from = offset + pixel * bpp * samples + k.expected_sample * bpp;
        if (std::memcmp(&dest[pixel * bpp], &source[from], bpp) != 0 && ++mismatches <= 4) {
          ADD_FAILURE() << "pixel " << pixel;
        }
      }
      EXPECT_EQ(mismatches, 0u);
      // The third row must still hold the fill pattern, which proves that the extra workgroup left
      // it alone.
      EXPECT_TRUE(std::all_of(dest.begin() + kRows * 1024 * bpp, dest.end(),
                              [](uint8_t b) { return b == 0xCD; }));
    }
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan
