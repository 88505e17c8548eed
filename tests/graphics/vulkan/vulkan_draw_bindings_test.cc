// The device-free parts of a draw's bindings: float constants packed in use order, the texture
// set reuse ring's hash and matching, and memory-export ranges kept inside guest physical memory
// whatever the guest's stream constants say.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "graphics/vulkan/vulkan_draw_bindings.h"

namespace qov::graphics::vulkan {
namespace {

VkSampler Sampler(uint64_t value) {
  return reinterpret_cast<VkSampler>(value);
}
VkImageView View(uint64_t value) {
  return reinterpret_cast<VkImageView>(value);
}
VkDescriptorSet Set(uint64_t value) {
  return reinterpret_cast<VkDescriptorSet>(value);
}
VkDescriptorSetLayout Layout(uint64_t value) {
  return reinterpret_cast<VkDescriptorSetLayout>(value);
}

TEST(FloatConstantPackingTest, UsedConstantsLandInIncreasingOrder) {
  // Constant c holds (c, c, c, c), so the packed buffer shows which constants it took.
  std::vector<uint32_t> source(kFloatConstantsPerStage * 4);
  for (uint32_t i = 0; i < source.size(); ++i) {
    source[i] = i / 4;
  }
  struct Case {
    const char* name;
    std::vector<uint32_t> used;
  };
  std::vector<uint32_t> all(256);
  for (uint32_t i = 0; i < 256; ++i) {
    all[i] = i;
  }
  const Case cases[] = {
      {"none", {}},
      {"c0 only", {0}},
      {"one run", {4, 5, 6}},
      {"run across a word", {62, 63, 64, 65}},
      {"bit 63 alone then bit 64", {63, 64}},
      {"scattered", {1, 3, 70, 128, 200}},
      {"last constant", {255}},
      {"every constant", all},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    uint64_t used[4] = {};
    for (uint32_t c : test.used) {
      used[c >> 6] |= uint64_t{1} << (c & 63);
    }
    EXPECT_EQ(CountUsedFloatConstants(used), test.used.size());
    // One constant more than used, which must stay untouched.
    std::vector<uint32_t> packed((test.used.size() + 1) * 4, 0xDEADBEEF);
    ASSERT_EQ(PackFloatConstants(used, source.data(), reinterpret_cast<uint8_t*>(packed.data())),
              test.used.size());
    for (size_t k = 0; k < test.used.size(); ++k) {
      for (uint32_t component = 0; component < 4; ++component) {
        ASSERT_EQ(packed[k * 4 + component], test.used[k]) << "constant " << k;
      }
    }
    EXPECT_EQ(packed[test.used.size() * 4], 0xDEADBEEFu);
  }
  EXPECT_EQ(FloatConstantBufferSize(0), 16u);
  EXPECT_EQ(FloatConstantBufferSize(3), 48u);
}

TEST(TextureSetKeyTest, StageAndCountsHaveTheirOwnBits) {
  EXPECT_EQ(TextureSetKey(true, 0, 0), 0x80000000u);
  EXPECT_EQ(TextureSetKey(false, 3, 2), 0x00020003u);
  EXPECT_NE(TextureSetKey(true, 1, 0), TextureSetKey(false, 1, 0));
  EXPECT_NE(TextureSetKey(false, 1, 0), TextureSetKey(false, 0, 1));
}

TEST(DescriptorReuseRingTest, HashFollowsTheWordsOfEveryInfo) {
  // Values worked out independently of this code from the mixing rule.
  EXPECT_EQ(HashDescriptorImageInfos({}), 0xCBF29CE484222325ull);
  const VkDescriptorImageInfo one[] = {{Sampler(0x10), View(0x20), VkImageLayout(5)}};
  EXPECT_EQ(HashDescriptorImageInfos(one), 0xEFA318F0D36DDBC2ull);
  // The layout is sign-extended to 64 bits before it is mixed in.
  const VkDescriptorImageInfo negative[] = {{VK_NULL_HANDLE, View(0x30), VkImageLayout(-1)}};
  EXPECT_EQ(HashDescriptorImageInfos(negative), 0x942B3B5170095343ull);
  // Order matters.
  const VkDescriptorImageInfo ab[] = {{Sampler(1), VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED},
                                      {Sampler(2), VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED}};
  const VkDescriptorImageInfo ba[] = {ab[1], ab[0]};
  EXPECT_NE(HashDescriptorImageInfos(ab), HashDescriptorImageInfos(ba));
}

TEST(DescriptorReuseRingTest, MatchesOnlyTheSameScopeAndInfos) {
  const VkDescriptorImageInfo infos[] = {
      {VK_NULL_HANDLE, View(0x100), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
      {Sampler(0x200), VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED}};
  const uint64_t hash = HashDescriptorImageInfos(infos);
  const DescriptorReuseRing::Scope scope = {Layout(7), 3, 11, 2};
  DescriptorReuseRing ring;
  ring.Store(scope, hash, infos, Set(0x5000));
  EXPECT_EQ(ring.Find(scope, hash, infos), Set(0x5000));

  struct Miss {
    const char* name;
    DescriptorReuseRing::Scope scope;
  };
  const Miss misses[] = {
      {"other layout", {Layout(8), 3, 11, 2}},
      {"other frame", {Layout(7), 4, 11, 2}},
      {"other submission", {Layout(7), 3, 12, 2}},
      {"other generation", {Layout(7), 3, 11, 3}},
  };
  for (const Miss& miss : misses) {
    EXPECT_EQ(ring.Find(miss.scope, hash, infos), VK_NULL_HANDLE) << miss.name;
  }
  // Another view, even under a colliding hash, and a shorter list do not match.
  VkDescriptorImageInfo other[] = {infos[0], infos[1]};
  other[0].imageView = View(0x101);
  EXPECT_EQ(ring.Find(scope, hash, other), VK_NULL_HANDLE);
  EXPECT_EQ(ring.Find(scope, hash, std::span(infos, 1)), VK_NULL_HANDLE);
  // An empty list never matches, even after storing one.
  ring.Store(scope, HashDescriptorImageInfos({}), {}, Set(0x6000));
  EXPECT_EQ(ring.Find(scope, HashDescriptorImageInfos({}), {}), VK_NULL_HANDLE);

  ring.Clear();
  EXPECT_EQ(ring.Find(scope, hash, infos), VK_NULL_HANDLE);
  EXPECT_EQ(ring.next_index(), 0u);
}

TEST(DescriptorReuseRingTest, SixteenEntriesWrapAndTheFirstMatchWins) {
  const DescriptorReuseRing::Scope scope = {Layout(1), 1, 1, 0};
  auto infos_of = [](uint64_t n) {
    return std::vector<VkDescriptorImageInfo>{
        {Sampler(n), VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED}};
  };
  DescriptorReuseRing ring;
  for (uint64_t n = 1; n <= DescriptorReuseRing::kEntryCount; ++n) {
    const auto infos = infos_of(n);
    ring.Store(scope, HashDescriptorImageInfos(infos), infos, Set(n));
  }
  EXPECT_EQ(ring.next_index(), 0u);
  const auto first = infos_of(1);
  EXPECT_EQ(ring.Find(scope, HashDescriptorImageInfos(first), first), Set(1));
  // The 17th store replaces entry 0, the oldest.
  const auto seventeenth = infos_of(17);
  ring.Store(scope, HashDescriptorImageInfos(seventeenth), seventeenth, Set(17));
  EXPECT_EQ(ring.Find(scope, HashDescriptorImageInfos(first), first), VK_NULL_HANDLE);
  EXPECT_EQ(ring.Find(scope, HashDescriptorImageInfos(seventeenth), seventeenth), Set(17));
  // The same infos stored again at entry 1: entry 0's set is still found first.
  ring.Store(scope, HashDescriptorImageInfos(seventeenth), seventeenth, Set(99));
  EXPECT_EQ(ring.Find(scope, HashDescriptorImageInfos(seventeenth), seventeenth), Set(17));
}

TEST(MemExportRangeTest, RangesStayInsideGuestPhysicalMemory) {
  struct Case {
    uint32_t base_dword;
    uint32_t size_bytes;
    bool kept;
    uint32_t offset;
    uint32_t length;
  };
  const Case cases[] = {
      {0, 0, false, 0, 0},
      {0, 64, true, 0, 64},
      {0x100, 0xFFFFFFFF, true, 0x400, 0x20000000 - 0x400},
      // The dword address is masked like the copy into guest memory.
      {0xFFFFFFFF, 16, true, 0x1FFFFFFC, 4},
      {0x08000000, 16, true, 0, 16},
      {0x08000010, 16, true, 0x40, 16},
      // Ending exactly at 512 MiB, and past it.
      {0x07FFFFFC, 16, true, 0x1FFFFFF0, 16},
      {0x07FFFFFC, 17, true, 0x1FFFFFF0, 16},
      {0x07FFFF00, 0x1000, true, 0x1FFFFC00, 0x400},
      {0x07FFFFFF, 0xFFFFFFFF, true, 0x1FFFFFFC, 4},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << test.base_dword << " " << test.size_bytes);
    uint32_t offset = 0xDEAD;
    uint32_t length = 0xDEAD;
    ASSERT_EQ(ClipMemExportRange({test.base_dword, test.size_bytes}, offset, length), test.kept);
    if (test.kept) {
      EXPECT_EQ(offset, test.offset);
      EXPECT_EQ(length, test.length);
      EXPECT_LE(uint64_t(offset) + length, kMemExportPhysicalSize);
    }
  }
}

TEST(MemExportRangeTest, TotalsAreKeptIn64Bits) {
  std::vector<ClippedMemExportRange> clipped;
  const draw_util::MemExportRange ranges[] = {
      {0, 64}, {0, 0}, {0x10, 128}, {0, 0xFFFFFFFF}, {0x80, 0xFFFFFFFF}};
  const uint64_t total = ClipMemExportRanges(ranges, clipped);
  ASSERT_EQ(clipped.size(), 4u);
  EXPECT_EQ(total, 64 + 128 + 0x20000000ull + (0x20000000ull - 0x200));
  EXPECT_GT(total, kMemExportPhysicalSize);
  EXPECT_EQ(ClipMemExportRanges({}, clipped), 0u);
  EXPECT_TRUE(clipped.empty());
}

}  // namespace
}  // namespace qov::graphics::vulkan
