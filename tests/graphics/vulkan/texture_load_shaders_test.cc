// The prebuilt texture load shaders on lavapipe: guest data of random bytes, one dispatch with the
// constants a load pushes, and the destination compared with a reference built here block by
// block: the guest address from texture_layout.h's tiled offsets (or the linear rows, or the
// resolution-scaled layout built on them), the byte swap of the endianness as each shader applies
// it, and the conversion of the format.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/texture_layout.h"
#include "graphics/vulkan/support/texture_load_reference.h"
#include "graphics/vulkan/texture_load_shaders.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {
namespace {

namespace util = ui::vulkan::util;
using testing::Convert;
using testing::Hash;
using testing::Shape;
using testing::ShapeOf;
using testing::Snorm16;
using testing::Swap32;

struct Layout {
  const char* name;
  bool tiled = true;
  bool is_3d = false;
  uint32_t depth = 1;
  uint32_t scale_x = 1, scale_y = 1;
};

class TextureLoadShadersTest : public ui::vulkan::testing::VulkanTest {
 protected:
  TextureLoadShadersTest() : VulkanTest(Options{false, true, false}) {}

  // Runs `shader` with `dest` as set 0 and `source` as set 1 (or the destination as both, for a
  // conversion in place, when `source` is null), reading the destination back.
  void Dispatch(PrebuiltShader shader, const TextureLoadConstants& constants, uint32_t groups_x,
                uint32_t groups_y, uint32_t groups_z, std::vector<uint8_t>& dest,
                std::vector<uint8_t>* source) {
    DispatchOnStorageBuffers(shader.code, shader.size_bytes, &constants,
                             sizeof(TextureLoadConstants), groups_x, groups_y, groups_z,
                             {&dest, source ? source : &dest});
  }

  // Loads a 37 x 9 (x depth) block region of random guest data with `shader` and compares every
  // block of the destination, the row padding included, with the reference.
  void Check(uint32_t s, const Layout& l, uint32_t endian) {
    SCOPED_TRACE(std::string(GetTextureLoadShaderName(TextureLoadShader(s))) + " " + l.name +
                 " endian " + std::to_string(endian));
    const bool scaled = l.scale_x > 1 || l.scale_y > 1;
    const PrebuiltShader shader = GetTextureLoadShader(TextureLoadShader(s), scaled);
    ASSERT_NE(shader.code, nullptr);
    const Shape shape = ShapeOf(s);
    const uint32_t bpb = 1u << shape.guest_log2, host_bpb = 1u << shape.host_log2;
    const uint32_t run = 1u << shape.blocks_log2;
    const uint32_t width = 37 * l.scale_x, height = 9 * l.scale_y;
    const uint32_t row_length = (width + run - 1) / run * run;
    TextureLoadConstants c = {};
    c.flags =
        uint32_t{l.tiled} | uint32_t{l.is_3d} << 1 | endian << 2 | l.scale_x << 4 | l.scale_y << 7;
    c.guest_offset = 256;
    c.guest_pitch = l.tiled ? 64 : 40 * bpb;
    c.guest_rows_per_slice = l.tiled ? 32 : 10;
    c.size[0] = width;
    c.size[1] = height;
    c.size[2] = l.depth;
    c.host_offset = 64;
    c.host_pitch = row_length * host_bpb;
    c.height = height;
    std::vector<uint8_t> source(size_t{1} << 20),
        dest(c.host_offset + size_t{c.host_pitch} * height * l.depth + 64);
    for (size_t i = 0; i < source.size(); i += 4) {
      const uint32_t h = Hash(uint32_t(i / 4));
      std::memcpy(&source[i], &h, 4);
    }
    std::memset(dest.data(), 0xCD, dest.size());
    const uint32_t groups_x = (width + (run << 2) - 1) >> (shape.blocks_log2 + 2);
    ASSERT_NO_FATAL_FAILURE(
        Dispatch(shader, c, groups_x, (height + 31) >> 5, l.depth, dest, &source));

    const uint32_t element = s == 0 ? 8 : 16, element_blocks = element / bpb;
    auto guest_offset = [&](uint32_t x, uint32_t y, uint32_t z) -> uint32_t {
      if (!l.tiled) {
        return x * bpb + (y + z * c.guest_rows_per_slice) * c.guest_pitch;
      }
      if (l.is_3d) {
        return texture_layout::GetTiledOffset3D(int32_t(x), int32_t(y), int32_t(z), c.guest_pitch,
                                                c.guest_rows_per_slice, shape.guest_log2);
      }
      return texture_layout::GetTiledOffset2D(int32_t(x), int32_t(y), c.guest_pitch,
                                              shape.guest_log2);
    };
    uint32_t mismatches = 0;
    for (uint32_t z = 0; z < l.depth; ++z) {
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < row_length; ++x) {
          std::vector<uint32_t> expected((host_bpb + 3) / 4, 0);
          bool halves = false;
          if (x < width) {
            uint32_t address;
            if (scaled) {
              const uint32_t e = x / element_blocks, i = e % l.scale_x, j = y % l.scale_y;
              address = c.guest_offset +
                        guest_offset(e / l.scale_x * element_blocks, y / l.scale_y, z) * l.scale_x *
                            l.scale_y +
                        (i * l.scale_y + j) * element + x % element_blocks * bpb;
            } else {
              address = c.guest_offset + guest_offset(x, y, z);
            }
            uint32_t g[4] = {};
            std::memcpy(g, &source[address], bpb);
            if (bpb == 2 && endian == 1) {
              g[0] = (g[0] & 0xFF) << 8 | g[0] >> 8;
            } else if (bpb >= 4) {
              for (uint32_t& w : g) {
                w = Swap32(w, endian);
              }
            }
            expected = Convert(s, g, halves);
          }
          const size_t at = c.host_offset + size_t{z * height + y} * c.host_pitch + x * host_bpb;
          std::vector<uint32_t> actual((host_bpb + 3) / 4, 0);
          std::memcpy(actual.data(), &dest[at], host_bpb);
          for (size_t w = 0; w < actual.size(); ++w) {
            bool ok = actual[w] == expected[w];
            if (!ok && halves) {
              ok = true;
              for (uint32_t part = 0; part < 32; part += 16) {
                const int32_t a = int32_t(actual[w] >> part & 0xFFFF);
                const int32_t b = int32_t(expected[w] >> part & 0xFFFF);
                ok = ok && std::abs(a - b) <= 1;
              }
            }
            if (!ok && ++mismatches <= 4) {
              ADD_FAILURE() << "block (" << x << ", " << y << ", " << z << ") word " << w << ": 0x"
                            << std::hex << actual[w] << " != 0x" << expected[w];
            }
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
    // Nothing outside the level is written.
    for (size_t i = 0; i < c.host_offset; ++i) {
      ASSERT_EQ(dest[i], 0xCD) << i;
    }
    for (size_t i = c.host_offset + size_t{c.host_pitch} * height * l.depth; i < dest.size(); ++i) {
      ASSERT_EQ(dest[i], 0xCD) << i;
    }
  }

  // The texels of a `width` x `height` image of `format` holding `blocks` (row-major), as the
  // device samples them: blitted without filtering into RGBA8 and read back.
  std::vector<uint32_t> DecodeOnDevice(VkFormat format, const std::vector<uint8_t>& blocks,
                                       uint32_t width, uint32_t height) {
    const ui::vulkan::VulkanDevice::Functions& dfn = device().functions();
    const VkDevice vk_device = device().device();
    std::vector<uint32_t> texels(size_t{width} * height);
    VkBuffer staging[2];
    VkDeviceMemory staging_memory[2];
    const VkDeviceSize staging_sizes[2] = {blocks.size(), texels.size() * 4};
    for (uint32_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(util::CreateDedicatedAllocationBuffer(
          device(), staging_sizes[i],
          VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
          util::MemoryPurpose::kReadback, staging[i], staging_memory[i]));
    }
    void* mapping;
    EXPECT_EQ(dfn.vkMapMemory(vk_device, staging_memory[0], 0, VK_WHOLE_SIZE, 0, &mapping),
              VK_SUCCESS);
    std::memcpy(mapping, blocks.data(), blocks.size());
    dfn.vkUnmapMemory(vk_device, staging_memory[0]);
    VkImage images[2];
    VkDeviceMemory image_memory[2];
    const VkFormat formats[2] = {format, VK_FORMAT_R8G8B8A8_UNORM};
    for (uint32_t i = 0; i < 2; ++i) {
      VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
      info.imageType = VK_IMAGE_TYPE_2D;
      info.format = formats[i];
      info.extent = {width, height, 1};
      info.mipLevels = 1;
      info.arrayLayers = 1;
      info.samples = VK_SAMPLE_COUNT_1_BIT;
      info.tiling = VK_IMAGE_TILING_OPTIMAL;
      info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
      info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      EXPECT_TRUE(util::CreateDedicatedAllocationImage(
          device(), info, util::MemoryPurpose::kDeviceLocal, images[i], image_memory[i]));
    }
    const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    auto transition = [&](VkCommandBuffer commands, VkImage image, VkImageLayout from,
                          VkImageLayout to, VkAccessFlags src, VkAccessFlags dst) {
      VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      barrier.srcAccessMask = src;
      barrier.dstAccessMask = dst;
      barrier.oldLayout = from;
      barrier.newLayout = to;
      barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.image = image;
      barrier.subresourceRange = range;
      dfn.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                               &barrier);
    };
    VkCommandBuffer commands = BeginOneTimeCommands();
    for (VkImage image : images) {
      transition(commands, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 0, VK_ACCESS_TRANSFER_WRITE_BIT);
    }
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    dfn.vkCmdCopyBufferToImage(commands, staging[0], images[0],
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    transition(commands, images[0], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
               VK_ACCESS_TRANSFER_READ_BIT);
    VkImageBlit blit = {};
    blit.srcSubresource = copy.imageSubresource;
    blit.srcOffsets[1] = {int32_t(width), int32_t(height), 1};
    blit.dstSubresource = copy.imageSubresource;
    blit.dstOffsets[1] = blit.srcOffsets[1];
    // The device's function table has no blit: only this test decodes through one.
    const auto blit_image = reinterpret_cast<PFN_vkCmdBlitImage>(
        instance().functions().vkGetDeviceProcAddr(vk_device, "vkCmdBlitImage"));
    EXPECT_NE(blit_image, nullptr);
    blit_image(commands, images[0], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, images[1],
               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
    transition(commands, images[1], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
               VK_ACCESS_TRANSFER_READ_BIT);
    dfn.vkCmdCopyImageToBuffer(commands, images[1], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               staging[1], 1, &copy);
    VkMemoryBarrier barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    dfn.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                             0, 1, &barrier, 0, nullptr, 0, nullptr);
    SubmitAndWait(commands);
    EXPECT_EQ(dfn.vkMapMemory(vk_device, staging_memory[1], 0, VK_WHOLE_SIZE, 0, &mapping),
              VK_SUCCESS);
    VkMappedMemoryRange mapped = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    mapped.memory = staging_memory[1];
    mapped.size = VK_WHOLE_SIZE;
    dfn.vkInvalidateMappedMemoryRanges(vk_device, 1, &mapped);
    std::memcpy(texels.data(), mapping, texels.size() * 4);
    dfn.vkUnmapMemory(vk_device, staging_memory[1]);
    for (uint32_t i = 0; i < 2; ++i) {
      util::DestroyAndNullHandle(dfn.vkDestroyImage, vk_device, images[i]);
      util::DestroyAndNullHandle(dfn.vkFreeMemory, vk_device, image_memory[i]);
      util::DestroyAndNullHandle(dfn.vkDestroyBuffer, vk_device, staging[i]);
      util::DestroyAndNullHandle(dfn.vkFreeMemory, vk_device, staging_memory[i]);
    }
    return texels;
  }
};

constexpr uint32_t kPerBlockShaders[] = {0,  1,  2,  3,  4,  5,  6,  7,  9,  11, 13, 14,
                                         15, 16, 17, 18, 19, 20, 21, 22, 23, 33, 34};

// One row per shader: linear rows, 2D and 3D tiling, each with its own endianness, and the
// resolution-scaled layout at 2 x 2 and 3 x 1 where the shader has a scaled variant.
TEST_F(TextureLoadShadersTest, PerBlockShadersMatchTheReference) {
  const Layout layouts[] = {
      {"linear", false, false, 2},          {"tiled 2D"},
      {"tiled 3D", true, true, 3},          {"scaled 2x2", true, false, 1, 2, 2},
      {"scaled 3x1", true, false, 1, 3, 1},
  };
  for (uint32_t s : kPerBlockShaders) {
    const bool has_scaled = GetTextureLoadShader(TextureLoadShader(s), true).code != nullptr;
    for (uint32_t i = 0; i < 5; ++i) {
      if (i >= 3 && !has_scaled) {
        continue;
      }
      ASSERT_NO_FATAL_FAILURE(Check(s, layouts[i], (s + i) % 4));
    }
  }
}

// A decompressing load of a 10 x 6 texture (3 x 2 blocks, not block-aligned) of random blocks,
// tiled and 8-in-16 like real guest data, compared texel by texel with the device's own decoding
// of the same blocks in its native block format, within 1 per channel; and the formats the
// device lacks (DXT3A, its 1_1_1_1 reading, CTX1) with their rules. Rows from the height on are
// never written.
TEST_F(TextureLoadShadersTest, DecompressionsMatchTheDevice) {
  struct Case {
    uint32_t shader;
    VkFormat format;  // VK_FORMAT_UNDEFINED: checked against the rule here
    uint32_t channels, texel_bytes, block_log2, blocks_log2;
  };
  const Case cases[] = {
      {24, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 4, 4, 3, 2},
      {25, VK_FORMAT_BC2_UNORM_BLOCK, 4, 4, 4, 1},
      {26, VK_FORMAT_BC3_UNORM_BLOCK, 4, 4, 4, 1},
      {27, VK_FORMAT_BC5_UNORM_BLOCK, 2, 2, 4, 1},
      {31, VK_FORMAT_BC4_UNORM_BLOCK, 1, 1, 3, 2},
      {28, VK_FORMAT_UNDEFINED, 1, 1, 3, 2},
      {30, VK_FORMAT_UNDEFINED, 4, 2, 3, 2},
      {32, VK_FORMAT_UNDEFINED, 2, 2, 3, 2},
  };
  constexpr uint32_t kWidth = 10, kHeight = 6, kBlocksX = 3, kBlocksY = 2, kPitch = 32;
  for (const Case& k : cases) {
    SCOPED_TRACE(GetTextureLoadShaderName(TextureLoadShader(k.shader)));
    const PrebuiltShader shader = GetTextureLoadShader(TextureLoadShader(k.shader), false);
    ASSERT_NE(shader.code, nullptr);
    EXPECT_EQ(GetTextureLoadShader(TextureLoadShader(k.shader), true).code, nullptr);
    const uint32_t block_bytes = 1u << k.block_log2;
    std::vector<uint8_t> source(size_t{1} << 16);
    for (size_t i = 0; i < source.size(); i += 4) {
      const uint32_t h = Hash(uint32_t(i / 4) + k.shader * 0x10000);
      std::memcpy(&source[i], &h, 4);
    }
    // The blocks as the host formats store them: the guest's words swapped.
    std::vector<uint8_t> blocks;
    for (uint32_t by = 0; by < kBlocksY; ++by) {
      for (uint32_t bx = 0; bx < kBlocksX; ++bx) {
        const uint32_t at =
            texture_layout::GetTiledOffset2D(int32_t(bx), int32_t(by), kPitch, k.block_log2);
        for (uint32_t w = 0; w < block_bytes / 4; ++w) {
          uint32_t word;
          std::memcpy(&word, &source[at + w * 4], 4);
          word = Swap32(word, 1);
          const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&word);
          blocks.insert(blocks.end(), bytes, bytes + 4);
        }
      }
    }
    const uint32_t run_texels = 4u << k.blocks_log2;
    const uint32_t row_texels = (kWidth + run_texels - 1) / run_texels * run_texels;
    TextureLoadConstants c = {};
    c.flags = 1 | 1 << 2 | 1 << 4 | 1 << 7;
    c.guest_pitch = kPitch;
    c.guest_rows_per_slice = 32;
    c.size[0] = kBlocksX;
    c.size[1] = kBlocksY;
    c.size[2] = 1;
    c.host_offset = 0;
    c.host_pitch = row_texels * k.texel_bytes;
    c.height = kHeight;
    // Two rows more than the height, which must keep their filler.
    std::vector<uint8_t> dest(size_t{c.host_pitch} * (kHeight + 2), 0xCD);
    ASSERT_NO_FATAL_FAILURE(Dispatch(shader, c, 1, 1, 1, dest, &source));
    for (size_t i = size_t{c.host_pitch} * kHeight; i < dest.size(); ++i) {
      ASSERT_EQ(dest[i], 0xCD) << i;
    }

    std::vector<uint32_t> expected;
    if (k.format != VK_FORMAT_UNDEFINED) {
      expected = DecodeOnDevice(k.format, blocks, kWidth, kHeight);
    } else {
      expected.resize(kWidth * kHeight);
      for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
          const uint8_t* b = &blocks[((y / 4) * kBlocksX + x / 4) * block_bytes];
          const uint32_t t = (y % 4) * 4 + x % 4;
          uint32_t words[2];
          std::memcpy(words, b, 8);
          uint32_t& e = expected[y * kWidth + x];
          if (k.shader == 32) {
            const uint32_t index = words[1] >> (2 * t) & 3;
            for (uint32_t ch = 0; ch < 2; ++ch) {
              // Red from the high byte of each endpoint, green from the low.
              const uint32_t e0 = words[0] >> (8 - ch * 8) & 0xFF;
              const uint32_t e1 = words[0] >> (24 - ch * 8) & 0xFF;
              const uint32_t v = index == 0   ? e0
                                 : index == 1 ? e1
                                 : index == 2 ? (2 * e0 + e1) / 3
                                              : (e0 + 2 * e1) / 3;
              e |= v << (ch * 8);
            }
          } else {
            const uint32_t a = words[t / 8] >> (t % 8 * 4) & 15;
            if (k.shader == 28) {
              e = a * 17;
            } else {
              // Bits 3, 2, 1, 0 to red, green, blue, alpha as 0 or 255.
              for (uint32_t ch = 0; ch < 4; ++ch) {
                e |= (a >> (3 - ch) & 1) * 0xFFu << (ch * 8);
              }
            }
          }
        }
      }
    }
    uint32_t mismatches = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < row_texels; ++x) {
        const uint8_t* texel = &dest[size_t{y} * c.host_pitch + x * k.texel_bytes];
        uint32_t actual[4] = {};
        if (k.shader == 30) {
          // B4G4R4A4: blue in the high nibble, alpha in the low.
          const uint32_t v = texel[0] | texel[1] << 8;
          actual[0] = (v >> 4 & 15) * 17;
          actual[1] = (v >> 8 & 15) * 17;
          actual[2] = (v >> 12) * 17;
          actual[3] = (v & 15) * 17;
        } else {
          for (uint32_t ch = 0; ch < k.channels; ++ch) {
            actual[ch] = texel[ch];
          }
        }
        if (x >= kWidth && x < kBlocksX * 4) {
          // The last block's texels past the width: the image has no texel to compare with.
          continue;
        }
        for (uint32_t ch = 0; ch < k.channels; ++ch) {
          // Past the last block the run is padding of zeros.
          const uint32_t want = x < kWidth ? expected[y * kWidth + x] >> (ch * 8) & 0xFF : 0;
          const uint32_t got = k.shader == 30 && x >= kWidth ? (texel[0] | texel[1]) : actual[ch];
          if (std::abs(int32_t(got) - int32_t(want)) > (k.format ? 1 : 0) && ++mismatches <= 4) {
            ADD_FAILURE() << "texel (" << x << ", " << y << ") channel " << ch << ": " << got
                          << " != " << want;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

// The second pass of the float fallback: RGBA16 normalized data that the first pass left in the
// destination, converted to 16-bit floats in place, set 0 and set 1 both over the destination,
// with the level's host pitch and rows as the guest's. Two slices, so that the slice stride of
// both sides must agree.
TEST_F(TextureLoadShadersTest, FloatSecondPassConvertsInPlace) {
  for (const uint32_t s : {22u, 23u}) {
    SCOPED_TRACE(s);
    constexpr uint32_t kWidth = 13, kHeight = 5, kDepth = 2, kRowLength = 16;
    TextureLoadConstants c = {};
    c.flags = 1 << 4 | 1 << 7;
    c.guest_offset = c.host_offset = 32;
    c.guest_pitch = c.host_pitch = kRowLength * 8;
    c.guest_rows_per_slice = kHeight;
    c.size[0] = kWidth;
    c.size[1] = kHeight;
    c.size[2] = kDepth;
    c.height = kHeight;
    std::vector<uint8_t> dest(c.host_offset + size_t{c.host_pitch} * kHeight * kDepth);
    for (size_t i = 0; i < dest.size(); i += 4) {
      uint32_t h = Hash(uint32_t(i / 4));
      // The extremes: 0, 0xFFFF and the most negative snorm value 0x8000.
      if (i / 4 % 7 == 0) {
        h = i / 4 % 3 == 0 ? 0 : i / 4 % 3 == 1 ? 0xFFFFFFFF : 0x80008000;
      }
      std::memcpy(&dest[i], &h, 4);
    }
    const std::vector<uint8_t> before = dest;
    ASSERT_NO_FATAL_FAILURE(Dispatch(GetTextureLoadShader(TextureLoadShader(s), false), c, 1, 1,
                                     kDepth, dest, nullptr));
    uint32_t mismatches = 0;
    for (uint32_t z = 0; z < kDepth; ++z) {
      for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kRowLength; ++x) {
          const size_t at = c.host_offset + size_t{z * kHeight + y} * c.host_pitch + x * 8;
          uint32_t g[4] = {}, actual[2];
          std::memcpy(g, &before[at], 8);
          std::memcpy(actual, &dest[at], 8);
          bool halves;
          const std::vector<uint32_t> expected =
              x < kWidth ? Convert(s, g, halves) : std::vector<uint32_t>{0, 0};
          for (uint32_t w = 0; w < 2; ++w) {
            for (uint32_t part = 0; part < 32; part += 16) {
              const int32_t a = int32_t(actual[w] >> part & 0xFFFF);
              const int32_t b = int32_t(expected[w] >> part & 0xFFFF);
              if (std::abs(a - b) > 1 && ++mismatches <= 4) {
                ADD_FAILURE() << "texel (" << x << ", " << y << ", " << z << "): 0x" << std::hex
                              << a << " != 0x" << b;
              }
            }
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_TRUE(std::equal(dest.begin(), dest.begin() + c.host_offset, before.begin()));
  }
}

// Every named load shader has a module and the reserved indices none; the resolution-scaled
// variants are those of the copies and per-texel conversions, never of the 4:2:2 expansions or
// the decompressions, whose blocks the scaled layout does not keep whole.
TEST(TextureLoadShaderTable, ModulesExistExactlyForNamedShaders) {
  for (uint32_t s = 0; s <= kTexLoadCount; ++s) {
    SCOPED_TRACE(s);
    const bool named = s < kTexLoadCount && GetTextureLoadShaderName(TextureLoadShader(s));
    const bool scaled = named && s != 11 && s != 13 && (s < 24 || s > 32);
    EXPECT_EQ(GetTextureLoadShader(TextureLoadShader(s), false).code != nullptr, named);
    EXPECT_EQ(GetTextureLoadShader(TextureLoadShader(s), true).code != nullptr, scaled);
  }
}

// The edges of the depth and snorm conversions, which random words rarely reach.
TEST(TextureLoadReference, DepthAndSnormEdges) {
  bool halves;
  const uint32_t all_ones[4] = {0xFFFFFFFF}, zero[4] = {0};
  EXPECT_EQ(Convert(33, all_ones, halves)[0], std::bit_cast<uint32_t>(1.0f));
  EXPECT_EQ(Convert(34, zero, halves)[0], 0u);
  // The smallest 20e4 value, a denormal mantissa of 1, is 2^-34.
  const uint32_t smallest[4] = {0x100};
  EXPECT_EQ(Convert(34, smallest, halves)[0], std::bit_cast<uint32_t>(std::ldexp(1.0f, -34)));
  // The most negative 10-bit field counts as the one above it: -0x7FFF, like -0x1FF.
  EXPECT_EQ(Snorm16(0x200, 10), 0x8001u);
  EXPECT_EQ(Snorm16(0x1FF, 10), 0x7FFFu);
}

}  // namespace
}  // namespace qov::graphics::vulkan
