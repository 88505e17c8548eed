// The index kernels: the 128- and 256-bit loops against the scalar definitions over every start
// alignment and many counts, reads that stop at the count (the data ends at a guard page), and
// the conversion examples worked out by hand.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "graphics/index_kernels.h"

namespace qov::graphics::index {
namespace {

constexpr ConvertedType kTypes[] = {ConvertedType::kTriangleFan, ConvertedType::kLineLoop,
                                    ConvertedType::kQuadList};
constexpr Variant kVariants[] = {Variant::k16,      Variant::k32Full,  Variant::k32Swap0,
                                 Variant::k32Swap1, Variant::k32Swap2, Variant::k32Swap3,
                                 Variant::k16To32};
constexpr uint32_t kMasks[4] = {0x00FFFFFF, 0xFF00FFFF, 0xFFFFFF00, 0xFFFF00FF};
constexpr uint16_t kReset16 = 0x1234;
constexpr uint32_t kReset32 = 0x00ABCDEF;

// Random indices from a small alphabet, so that resets (R, values matching R under the masks)
// and 0xFFFF appear at random places and in runs.
std::vector<uint8_t> RandomIndexBytes(uint32_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> data(bytes);
  for (uint32_t i = 0; i + 4 <= bytes; i += 4) {
    uint32_t value = static_cast<uint32_t>(random());
    switch (random() % 8) {
      case 0:
        value = kReset16 | (value & 0xFFFF0000u);
        break;
      case 1:
        value = (kReset32 & kMasks[random() % 4]) | (value & ~kMasks[random() % 4]);
        break;
      case 2:
        value |= 0xFFFF;
        break;
      case 3:
        value = kReset32 | (value & 0xFF000000u);
        break;
    }
    std::memcpy(&data[i], &value, 4);
  }
  return data;
}

// What one kernel writes: the destination with a margin on both sides, for a source at `source`.
struct Output {
  std::vector<uint8_t> bytes;
  uint64_t value = 0;  // a scan's answer
  bool operator==(const Output&) const = default;
};

constexpr uint32_t kMargin = 64;
constexpr uint8_t kFill = 0xA5;

// Each case runs one kernel over (source, n) and returns its output.
struct KernelCase {
  std::string name;
  std::function<Output(const Kernels&, const uint8_t* source, uint32_t n)> run;
};

template <typename Body>
Output WithDestination(uint32_t bytes, uint32_t dest_misalignment, Body body) {
  Output output;
  output.bytes.assign(bytes + 2 * kMargin + 16, kFill);
  output.value = body(output.bytes.data() + kMargin + dest_misalignment);
  return output;
}

std::vector<KernelCase> AllKernelCases() {
  std::vector<KernelCase> cases;
  auto s16 = [](const uint8_t* p) { return reinterpret_cast<const uint16_t*>(p); };
  auto s32 = [](const uint8_t* p) { return reinterpret_cast<const uint32_t*>(p); };
  cases.push_back({"find16", [=](const Kernels& k, const uint8_t* s, uint32_t n) {
                     return Output{{}, k.find16(s16(s), n, kReset16)};
                   }});
  cases.push_back({"analyze16", [=](const Kernels& k, const uint8_t* s, uint32_t n) {
                     const ResetUse16 use = k.analyze16(s16(s), n, kReset16);
                     return Output{{}, uint64_t{use.reset} | uint64_t{use.all_ones} << 1};
                   }});
  cases.push_back({"analyze16 all ones", [=](const Kernels& k, const uint8_t* s, uint32_t n) {
                     const ResetUse16 use = k.analyze16(s16(s), n, 0xFFFF);
                     return Output{{}, uint64_t{use.reset} | uint64_t{use.all_ones} << 1};
                   }});
  cases.push_back(
      {"next_reset16 from every start", [=](const Kernels& k, const uint8_t* s, uint32_t n) {
         uint64_t sum = 0;
         for (uint32_t start = 0; start <= n; start += 1 + start / 8) {
           sum = sum * 31 + k.next_reset16(s16(s), start, n, kReset16);
         }
         return Output{{}, sum};
       }});
  for (uint32_t mode = 0; mode < 4; ++mode) {
    const std::string m = std::to_string(mode);
    const uint32_t reset = kReset32 & kMasks[mode];
    cases.push_back(
        {"find_masked32 mask " + m, [=](const Kernels& k, const uint8_t* s, uint32_t n) {
           return Output{{}, k.find_masked32(s32(s), n, reset, kMasks[mode])};
         }});
    cases.push_back({"next_reset32 mask " + m, [=](const Kernels& k, const uint8_t* s, uint32_t n) {
                       uint64_t sum = 0;
                       for (uint32_t start = 0; start <= n; start += 1 + start / 8) {
                         sum = sum * 31 + k.next_reset32(s32(s), start, n, reset, kMasks[mode]);
                       }
                       return Output{{}, sum};
                     }});
    for (uint32_t swap = 0; swap < 4; ++swap) {
      cases.push_back({"replace32 mask " + m + " swap " + std::to_string(swap),
                       [=](const Kernels& k, const uint8_t* s, uint32_t n) {
                         return WithDestination(n * 4, 0, [&](uint8_t* d) {
                           k.replace32(reinterpret_cast<uint32_t*>(d), s32(s), n, reset,
                                       kMasks[mode], swap);
                           return 0;
                         });
                       }});
    }
    cases.push_back({"premask32 swap " + m, [=](const Kernels& k, const uint8_t* s, uint32_t n) {
                       return WithDestination(n * 4, 0, [&](uint8_t* d) {
                         k.premask32(reinterpret_cast<uint32_t*>(d), s32(s), n, mode);
                         return 0;
                       });
                     }});
  }
  cases.push_back({"replace16", [=](const Kernels& k, const uint8_t* s, uint32_t n) {
                     return WithDestination(n * 2, 0, [&](uint8_t* d) {
                       k.replace16(reinterpret_cast<uint16_t*>(d), s16(s), n, kReset16);
                       return 0;
                     });
                   }});
  cases.push_back({"replace16_to32", [=](const Kernels& k, const uint8_t* s, uint32_t n) {
                     return WithDestination(n * 4, 0, [&](uint8_t* d) {
                       k.replace16_to32(reinterpret_cast<uint32_t*>(d), s16(s), n, kReset16);
                       return 0;
                     });
                   }});
  for (ConvertedType type : kTypes) {
    for (Variant variant : kVariants) {
      cases.push_back(
          {"convert type " + std::to_string(static_cast<uint32_t>(type)) + " variant " +
               std::to_string(static_cast<uint32_t>(variant)),
           [=](const Kernels& k, const uint8_t* s, uint32_t n) {
             const uint32_t bytes = HostCount(type, n) * (DestinationIs32Bit(variant) ? 4 : 2);
             // Element-aligned, as every back end places it, but not like the source.
             return WithDestination(bytes, DestinationIs32Bit(variant) ? 4 : 6, [&](uint8_t* d) {
               k.convert_run(d, s, n, type, variant);
               return 0;
             });
           }});
    }
  }
  return cases;
}

bool ElementAligned(const std::string& name, uint32_t offset) {
  const bool is_16bit_source = name.find("16") != std::string::npos ||
                               name.find("variant 0") != std::string::npos ||
                               name.find("variant 6") != std::string::npos;
  return offset % (is_16bit_source ? 2 : 4) == 0;
}

class IndexKernelsTest : public ::testing::TestWithParam<const Kernels*> {};

// Every kernel against its scalar definition, for every start offset 0-15 that the element size
// allows, counts 0 to 300 and 65535: the same answer, the same destination bytes, and nothing
// written outside the host count.
TEST_P(IndexKernelsTest, EqualsTheScalarDefinitionForEveryAlignmentAndCount) {
  const Kernels& vector = *GetParam();
  const Kernels& scalar = ScalarKernels();
  std::vector<uint32_t> counts;
  for (uint32_t n = 0; n <= 300; ++n) {
    counts.push_back(n);
  }
  counts.push_back(65535);
  const std::vector<uint8_t> data = RandomIndexBytes(65535 * 4 + 64, 76);
  for (const KernelCase& kernel : AllKernelCases()) {
    SCOPED_TRACE(kernel.name);
    for (uint32_t offset = 0; offset < 16; ++offset) {
      if (!ElementAligned(kernel.name, offset))
        continue;
      // 16-byte aligned storage, then the offset.
      const auto* source = reinterpret_cast<const uint8_t*>(
                               (reinterpret_cast<uintptr_t>(data.data()) + 15) & ~uintptr_t{15}) +
                           offset;
      for (uint32_t n : counts) {
        const Output expected = kernel.run(scalar, source, n);
        const Output actual = kernel.run(vector, source, n);
        ASSERT_EQ(actual, expected) << "offset " << offset << ", count " << n;
      }
    }
  }
}

// The source ends right before a page without access: a kernel that reads one element past its
// count faults.
TEST_P(IndexKernelsTest, NeverReadsPastTheCount) {
  const Kernels& kernels = *GetParam();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t data_bytes = (65535 * 4 + page - 1) / page * page;
  auto* mapping = static_cast<uint8_t*>(
      mmap(nullptr, data_bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mapping, MAP_FAILED);
  ASSERT_EQ(mprotect(mapping + data_bytes, page, PROT_NONE), 0);
  const std::vector<uint8_t> data = RandomIndexBytes(static_cast<uint32_t>(data_bytes), 7);
  std::memcpy(mapping, data.data(), data_bytes);
  for (const KernelCase& kernel : AllKernelCases()) {
    SCOPED_TRACE(kernel.name);
    const bool is_16bit = ElementAligned(kernel.name, 2);
    for (uint32_t n : {0u, 1u, 2u, 3u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 63u, 65u, 127u,
                       255u, 300u, 65535u}) {
      const uint8_t* end = mapping + data_bytes;
      kernel.run(kernels, end - size_t{n} * (is_16bit ? 2 : 4), n);
    }
  }
  munmap(mapping, data_bytes + page);
}

INSTANTIATE_TEST_SUITE_P(Widths, IndexKernelsTest, ::testing::Values(&SseKernels(), &Avx2Kernels()),
                         [](const auto& info) { return std::string(info.param->name); });

// The worked examples, through the scalar and the widest kernels alike.
TEST(IndexKernelsExamples, ConversionsAndRewrites) {
  for (const Kernels* kernels : {&ScalarKernels(), &Avx2Kernels()}) {
    SCOPED_TRACE(kernels->name);
    auto convert16 = [&](ConvertedType type, std::vector<uint16_t> in) {
      std::vector<uint16_t> out(HostCount(type, static_cast<uint32_t>(in.size())));
      kernels->convert_run(out.data(), in.data(), static_cast<uint32_t>(in.size()), type,
                           Variant::k16);
      return out;
    };
    // A fan [a, b, c, d, e] keeps the guest's winding: (b, c, a), (c, d, a), (d, e, a).
    EXPECT_EQ(convert16(ConvertedType::kTriangleFan, {10, 11, 12, 13, 14}),
              (std::vector<uint16_t>{11, 12, 10, 12, 13, 10, 13, 14, 10}));
    EXPECT_EQ(convert16(ConvertedType::kLineLoop, {10, 11}), (std::vector<uint16_t>{10, 11, 10}));
    EXPECT_TRUE(convert16(ConvertedType::kLineLoop, {10}).empty());
    // Nine quad indices: two quads, the last index ignored.
    EXPECT_EQ(convert16(ConvertedType::kQuadList, {0, 1, 2, 3, 4, 5, 6, 7, 8}),
              (std::vector<uint16_t>{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}));

    // A fan split by its reset: runs (0, 3, 3) and (4, 4, 6), nine indices in all.
    constexpr uint16_t R = 0x7777;
    const std::vector<uint16_t> fan = {0, 1, 2, R, 3, 4, 5, 6};
    std::vector<PrimitiveRange> ranges;
    EXPECT_EQ(Split16(*kernels, ConvertedType::kTriangleFan, fan.data(), 8, R, ranges), 9u);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(
        (std::vector<uint32_t>{ranges[0].guest_first, ranges[0].guest_count, ranges[0].host_count,
                               ranges[1].guest_first, ranges[1].guest_count, ranges[1].host_count}),
        (std::vector<uint32_t>{0, 3, 3, 4, 4, 6}));
    std::vector<uint16_t> out(9);
    EXPECT_EQ(ConvertRuns(*kernels, out.data(), fan.data(), ConvertedType::kTriangleFan,
                          Variant::k16, ranges.data(), 2, false),
              9u);
    EXPECT_EQ(out, (std::vector<uint16_t>{1, 2, 0, 4, 5, 3, 5, 6, 3}));
    // Resets at the start, twice in a row and at the end make empty runs, which are dropped.
    const std::vector<uint16_t> loops = {R, 1, 2, R, R, 3, 4, 5, R};
    ranges.clear();
    EXPECT_EQ(Split16(*kernels, ConvertedType::kLineLoop, loops.data(), 9, R, ranges), 3u + 4u);
    ASSERT_EQ(ranges.size(), 2u);
    // Line strips kept apart by a restart between the runs.
    std::vector<uint16_t> strips(8);
    EXPECT_EQ(ConvertRuns(*kernels, strips.data(), loops.data(), ConvertedType::kLineLoop,
                          Variant::k16, ranges.data(), 2, true),
              8u);
    EXPECT_EQ(strips, (std::vector<uint16_t>{1, 2, 1, 0xFFFF, 3, 4, 5, 3}));

    // 0x01FFFFFF matches R = 0x00FFFFFF under the 24-bit mask and becomes all ones.
    const uint32_t masked_reset[2] = {0x01FFFFFF, 0x02000005};
    uint32_t replaced[2] = {};
    kernels->replace32(replaced, masked_reset, 2, 0x00FFFFFF, 0x00FFFFFF, 0);
    EXPECT_EQ(replaced[0], 0xFFFFFFFFu);
    EXPECT_EQ(replaced[1], 0x00000005u);
    // Bytes 00 00 12 34 (big-endian 0x1234, read as 0x34120000) under swap mode 2 on a 24-bit
    // host become 0x001234.
    const uint8_t big_endian[4] = {0x00, 0x00, 0x12, 0x34};
    uint32_t word;
    std::memcpy(&word, big_endian, 4);
    uint32_t premasked = 0;
    kernels->premask32(&premasked, &word, 1, 2);
    EXPECT_EQ(premasked, 0x001234u);
  }
}

}  // namespace
}  // namespace qov::graphics::index
