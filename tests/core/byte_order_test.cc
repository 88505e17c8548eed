#include "core/byte_order.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "core/atomic.h"
#include "core/cvar.h"

QOV_DECLARE_BOOL(writable_executable_memory);

namespace qov {
namespace {

using CopyFn = void (*)(void*, const void*, size_t);

// The plain definition: element i of the destination is element i of the source, bytes reversed.
void ReferenceSwap(uint8_t* dest, const uint8_t* src, size_t count, size_t width) {
  for (size_t i = 0; i < count; ++i) {
    for (size_t b = 0; b < width; ++b) {
      dest[i * width + b] = src[i * width + (width - 1 - b)];
    }
  }
}

struct Member {
  const char* name;
  size_t width;
  CopyFn fn;
  size_t alignment;  // the alignment the member requires of both addresses
};

const Member kMembers[] = {
    {"CopyAndSwap16Unaligned", 2, memory::CopyAndSwap16Unaligned, 1},
    {"CopyAndSwap32Unaligned", 4, memory::CopyAndSwap32Unaligned, 1},
    {"CopyAndSwap64Unaligned", 8, memory::CopyAndSwap64Unaligned, 1},
    {"CopyAndSwap16Aligned", 2, memory::CopyAndSwap16Aligned, 16},
    {"CopyAndSwap32Aligned", 4, memory::CopyAndSwap32Aligned, 16},
    {"CopyAndSwap64Aligned", 8, memory::CopyAndSwap64Aligned, 16},
    // The entry point, at every address (it picks the member itself).
    {"CopyAndSwap<uint16_t>", 2,
     [](void* d, const void* s, size_t n) {
       memory::CopyAndSwap(static_cast<uint16_t*>(d), static_cast<const uint16_t*>(s), n);
     },
     1},
    {"CopyAndSwap<uint32_t>", 4,
     [](void* d, const void* s, size_t n) {
       memory::CopyAndSwap(static_cast<uint32_t*>(d), static_cast<const uint32_t*>(s), n);
     },
     1},
    {"CopyAndSwap<uint64_t>", 8,
     [](void* d, const void* s, size_t n) {
       memory::CopyAndSwap(static_cast<uint64_t*>(d), static_cast<const uint64_t*>(s), n);
     },
     1},
};

constexpr size_t kMaxCount = 67;
constexpr size_t kMaxOffset = 31;
constexpr size_t kGuard = 64;
constexpr uint8_t kCanary = 0xA5;

// Every count 0-67 at every destination and source offset 0-31 (element-misaligned included),
// with guard bytes around the destination that must stay untouched.
TEST(CopyAndSwap, MatchesReferenceAtEveryCountAndOffset) {
  const size_t span = kMaxCount * 8 + kMaxOffset + 2 * kGuard;
  alignas(64) uint8_t src_buf[span];
  alignas(64) uint8_t dst_buf[span];
  alignas(64) uint8_t expected[span];
  for (size_t i = 0; i < span; ++i) {
    src_buf[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  for (const Member& m : kMembers) {
    for (size_t src_off = 0; src_off <= kMaxOffset; src_off += m.alignment) {
      for (size_t dst_off = 0; dst_off <= kMaxOffset; dst_off += m.alignment) {
        for (size_t count = 0; count <= kMaxCount; ++count) {
          std::memset(dst_buf, kCanary, span);
          std::memset(expected, kCanary, span);
          ReferenceSwap(expected + kGuard + dst_off, src_buf + src_off, count, m.width);
          m.fn(dst_buf + kGuard + dst_off, src_buf + src_off, count);
          ASSERT_EQ(std::memcmp(dst_buf, expected, span), 0)
              << m.name << " count " << count << " src offset " << src_off << " dest offset "
              << dst_off;
        }
      }
    }
  }
}

TEST(CopyAndSwap, InPlaceAtEveryCountAndOffset) {
  const size_t span = kMaxCount * 8 + kMaxOffset + 2 * kGuard;
  alignas(64) uint8_t original[span];
  alignas(64) uint8_t buf[span];
  alignas(64) uint8_t expected[span];
  for (size_t i = 0; i < span; ++i) {
    original[i] = static_cast<uint8_t>(i * 13 + 5);
  }
  for (const Member& m : kMembers) {
    for (size_t off = 0; off <= kMaxOffset; off += m.alignment) {
      for (size_t count = 0; count <= kMaxCount; ++count) {
        std::memcpy(buf, original, span);
        std::memcpy(expected, original, span);
        ReferenceSwap(expected + kGuard + off, original + kGuard + off, count, m.width);
        m.fn(buf + kGuard + off, buf + kGuard + off, count);
        ASSERT_EQ(std::memcmp(buf, expected, span), 0)
            << m.name << " in place, count " << count << " offset " << off;
      }
    }
  }
}

TEST(CopyAndSwap, OneWordAsEachWidth) {
  const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    CopyFn fn;
    size_t count;
    uint8_t expected[8];
  };
  const Case cases[] = {
      {memory::CopyAndSwap64Unaligned, 1, {8, 7, 6, 5, 4, 3, 2, 1}},
      {memory::CopyAndSwap32Unaligned, 2, {4, 3, 2, 1, 8, 7, 6, 5}},
      {memory::CopyAndSwap16Unaligned, 4, {2, 1, 4, 3, 6, 5, 8, 7}},
  };
  for (const Case& c : cases) {
    uint8_t dst[8] = {};
    c.fn(dst, src, c.count);
    EXPECT_EQ(std::memcmp(dst, c.expected, 8), 0) << "count " << c.count;
  }
}

// Copies of 16 MiB and more take the streaming path; its element-wise head must line up the
// elements for every destination alignment, and a destination that is not element-aligned must
// still come out right.
TEST(CopyAndSwap, LargeCopiesAtSeveralAlignments) {
  const size_t bytes = (17u << 20) + 200;
  std::vector<uint8_t> src(bytes + 64), dst(bytes + 64), expected(bytes + 64);
  for (size_t i = 0; i < src.size(); ++i) {
    src[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  }
  for (const Member& m : std::span(kMembers).first(3)) {  // the unaligned members
    for (size_t dst_off : {size_t{0}, size_t{1}, m.width, size_t{24}}) {
      const size_t count = (bytes / m.width) - 3;
      std::fill(dst.begin(), dst.end(), kCanary);
      std::fill(expected.begin(), expected.end(), kCanary);
      ReferenceSwap(expected.data() + dst_off, src.data() + 3, count, m.width);
      m.fn(dst.data() + dst_off, src.data() + 3, count);
      ASSERT_TRUE(dst == expected) << m.name << " dest offset " << dst_off;
    }
  }
}

TEST(Atomic, CompareAndSwapAndCounters) {
  uint32_t word = 5;
  EXPECT_FALSE(AtomicCas32(4, 9, &word));
  EXPECT_EQ(word, 5u);
  EXPECT_TRUE(AtomicCas32(5, 9, &word));
  EXPECT_EQ(word, 9u);

  uint64_t wide = 0x1'0000'0005;
  EXPECT_FALSE(AtomicCas64(0x5, 1, &wide));  // the high half differs
  EXPECT_EQ(wide, 0x1'0000'0005u);
  EXPECT_TRUE(AtomicCas64(0x1'0000'0005, 0xFFFF'FFFF'FFFF'FFFF, &wide));
  EXPECT_EQ(wide, 0xFFFF'FFFF'FFFF'FFFFu);

  int32_t count = 1;
  EXPECT_EQ(AtomicDecrement32(&count), 0);
  EXPECT_EQ(AtomicDecrement32(&count), -1);
  EXPECT_EQ(AtomicIncrement32(&count), 0);

  AtomicExchange32(0xDEADBEEFu, &word);
  EXPECT_EQ(word, 0xDEADBEEFu);
}

TEST(Atomic, IncrementsFromSeveralThreadsAreNotLost) {
  int32_t counter = 0;
  uint32_t cas_counter = 0;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        AtomicIncrement32(&counter);
        uint32_t seen;
        do {
          seen = std::atomic_ref<uint32_t>(cas_counter).load();
        } while (!AtomicCas32(seen, seen + 1, &cas_counter));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counter, kThreads * kPerThread);
  EXPECT_EQ(cas_counter, static_cast<uint32_t>(kThreads * kPerThread));
}

TEST(ByteOrderSetting, WritableExecutableMemoryIsAPlainRestartSetting) {
  cvar::FlagInfo* info = cvar::FindFlag("writable_executable_memory");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->type, cvar::FlagType::kBool);
  EXPECT_EQ(info->category, "Memory");
  EXPECT_EQ(info->description, "Allow executable memory to be writable");
  EXPECT_EQ(info->lifecycle, cvar::FlagLifecycle::kRequiresRestart);
  EXPECT_FALSE(info->constraints.min.has_value());
  EXPECT_FALSE(info->constraints.max.has_value());
  EXPECT_TRUE(info->constraints.allowed_values.empty());
  EXPECT_TRUE(cvars::writable_executable_memory);
  EXPECT_EQ(info->getter(), "true");

  EXPECT_TRUE(cvar::SetFlagByName("writable_executable_memory", "false"));
  EXPECT_FALSE(cvars::writable_executable_memory);
  EXPECT_EQ(info->getter(), "false");
  EXPECT_TRUE(cvar::SetFlagByName("writable_executable_memory", "true"));
  EXPECT_TRUE(cvars::writable_executable_memory);
}

}  // namespace
}  // namespace qov
