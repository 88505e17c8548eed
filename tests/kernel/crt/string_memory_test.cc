// The string and memory replacements called as guest code calls them, each case run on a buffer in
// virtual memory and on one in the 0xE0000000 view, against glibc on a host copy of the same bytes.

#include "kernel/crt/string_memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "system/memory.h"

namespace qov::test {
namespace {

using namespace kernel::crt;

constexpr uint32_t kBufferSize = 0x1000;

class CrtStringMemoryTest : public KernelHarness, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    KernelHarness::SetUp();
    // Flags 2: the physical heap in the 0xE0000000 view, whose host bytes lie 0x1000 higher.
    buffer_ = memory()->SystemHeapAlloc(kBufferSize, 0x20, GetParam() ? 2 : 1);
    ASSERT_NE(buffer_, 0u);
    if (GetParam())
      ASSERT_GE(buffer_, 0xE0000000u);
  }
  void TearDown() override {
    memory()->SystemHeapFree(buffer_);
    KernelHarness::TearDown();
  }

  // The guest buffer and a host copy of it start out with the same bytes: `bytes` and a zero
  // byte, then 0xCC.
  void Prepare(std::string_view bytes) {
    host_.assign(kBufferSize, 0xCC);
    std::memcpy(host_.data(), bytes.data(), bytes.size());
    host_[bytes.size()] = 0;
    std::memcpy(Host(buffer_), host_.data(), kBufferSize);
  }
  uint32_t At(uint32_t offset) const { return buffer_ + offset; }
  char* HostAt(uint32_t offset) { return reinterpret_cast<char*>(host_.data() + offset); }
  // The guest address glibc's pointer result stands for.
  uint32_t GuestOf(const void* host) const {
    if (host == nullptr)
      return 0;
    return buffer_ + static_cast<uint32_t>(static_cast<const uint8_t*>(host) - host_.data());
  }
  bool SameBytes() const { return std::memcmp(Host(buffer_), host_.data(), kBufferSize) == 0; }

  uint64_t Call(PPCFunc* function, std::initializer_list<uint64_t> args) {
    return ExecuteGuest(BindFunction(function), args);
  }
  int32_t CallInt(PPCFunc* function, std::initializer_list<uint64_t> args) {
    const uint64_t r3 = Call(function, args);
    EXPECT_EQ(r3, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(r3))))
        << "integer results are sign-extended";
    return static_cast<int32_t>(r3);
  }

  uint32_t buffer_ = 0;
  std::vector<uint8_t> host_;
};

INSTANTIATE_TEST_SUITE_P(Views, CrtStringMemoryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "PhysicalView" : "Virtual"; });

std::string Ramp(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i * 7 + 1);
  return bytes;
}

TEST_P(CrtStringMemoryTest, CopiesAreMovesOnOverlap) {
  struct Case {
    uint32_t dest, source, count;
  };
  const Case cases[] = {{101, 100, 100}, {100, 103, 50}, {0, 512, 300}, {700, 700, 16}, {5, 9, 0}};
  for (PPCFunc* function : {&qovcrt_memcpy, &qovcrt_memmove, &qovcrt_XMemCpy}) {
    for (const Case& c : cases) {
      Prepare(Ramp(1024));
      std::memmove(HostAt(c.dest), HostAt(c.source), c.count);
      EXPECT_EQ(Call(function, {At(c.dest), At(c.source), c.count}), At(c.dest));
      EXPECT_TRUE(SameBytes()) << c.dest << " " << c.source << " " << c.count;
    }
  }
  // The checked copies: a count beyond the destination or a null pointer is 22, nothing written.
  for (PPCFunc* function : {&qovcrt_memcpy_s, &qovcrt_memmove_s}) {
    Prepare(Ramp(64));
    EXPECT_EQ(CallInt(function, {At(0), 4, At(32), 8}), 22);
    EXPECT_EQ(CallInt(function, {0, 64, At(32), 8}), 22);
    EXPECT_EQ(CallInt(function, {At(0), 64, 0, 8}), 22);
    EXPECT_EQ(CallInt(function, {At(0), 0, At(32), 0}), 0);
    EXPECT_TRUE(SameBytes());
    std::memmove(HostAt(1), HostAt(0), 20);
    EXPECT_EQ(CallInt(function, {At(1), 20, At(0), 20}), 0);
    EXPECT_TRUE(SameBytes());
  }
}

TEST_P(CrtStringMemoryTest, FillsAndByteSearch) {
  for (PPCFunc* function :
       {&qovcrt_memset, &qovcrt_XMemSet, &qovcrt_XMemSet128, &qovcrt_memset_vmx}) {
    Prepare(Ramp(256));
    std::memset(HostAt(3), 0xFF, 37);  // only the low byte of 0x1FF; no alignment needed
    EXPECT_EQ(Call(function, {At(3), 0x1FF, 37}), At(3));
    EXPECT_EQ(Call(function, {At(100), 0, 0}), At(100));
    EXPECT_TRUE(SameBytes());
  }
  Prepare(std::string_view("..A..A..\0xA", 11));
  for (auto [value, count] : {std::pair{0x141u, 8u}, {0x41u, 2u}, {0u, 11u}, {0x41u, 0u}}) {
    EXPECT_EQ(Call(&qovcrt_memchr, {At(0), value, count}),
              count == 0 ? 0 : GuestOf(std::memchr(HostAt(0), value & 0xFF, count)))
        << value << " " << count;
  }
}

TEST_P(CrtStringMemoryTest, ComparisonsAnswerTheirOwnForms) {
  struct Case {
    const char* first;
    const char* second;
    uint32_t count;
  };
  const Case cases[] = {{"abc", "abd", 2},  {"abc", "abd", 3},    {"a", "B", 5},
                        {"abc", "abc", 99}, {"ab", "abc", 3},     {"x", "y", 0},
                        {"\xF0", "a", 1},   {"ab\0x", "ab\0y", 4}};
  for (const Case& c : cases) {
    Prepare("");
    std::memcpy(Host(At(0)), c.first, std::strlen(c.first) + 1);
    std::memcpy(Host(At(512)), c.second, std::strlen(c.second) + 1);
    const int reference = std::strncmp(c.first, c.second, c.count);
    EXPECT_EQ(CallInt(&qovcrt_strncmp, {At(0), At(512), c.count}),
              reference < 0 ? -1 : (reference > 0 ? 1 : 0))
        << c.first << " " << c.second << " " << c.count;
  }

  struct Folded {
    const char* first;
    const char* second;
    int32_t expected;
  };
  const Folded folded[] = {{"ABC", "abd", -1}, {"a", "", 0x61},       {"HeLLo", "hello", 0},
                           {"[", "a", -6},     {"\xC4", "\xE4", -32}, {"", "Z", -0x7A}};
  for (PPCFunc* function : {&qovcrt__stricmp, &qovcrt_lstrcmpiA}) {
    for (const Folded& c : folded) {
      Prepare("");
      std::memcpy(Host(At(0)), c.first, std::strlen(c.first) + 1);
      std::memcpy(Host(At(512)), c.second, std::strlen(c.second) + 1);
      const int32_t result = CallInt(function, {At(0), At(512)});
      EXPECT_EQ(result, c.expected) << c.first << " " << c.second;
      // glibc's case-insensitive compare agrees in sign on ASCII.
      if (static_cast<uint8_t>(c.first[0]) < 0x80 && static_cast<uint8_t>(c.second[0]) < 0x80) {
        const int reference = strcasecmp(c.first, c.second);
        EXPECT_EQ(result < 0, reference < 0) << c.first;
        EXPECT_EQ(result == 0, reference == 0) << c.first;
      }
    }
    EXPECT_EQ(CallInt(function, {0, At(0)}), 0x7FFFFFFF);
    EXPECT_EQ(CallInt(function, {At(0), 0}), 0x7FFFFFFF);
  }
}

TEST_P(CrtStringMemoryTest, SearchesReturnGuestAddresses) {
  Prepare("find the needle in the haystack");
  for (uint32_t value : {0x65u, 0x165u, 0u, 0x71u}) {
    EXPECT_EQ(Call(&qovcrt_strchr, {At(0), value}), GuestOf(std::strchr(HostAt(0), value & 0xFF)))
        << value;
    EXPECT_EQ(Call(&qovcrt_strrchr, {At(0), value}), GuestOf(std::strrchr(HostAt(0), value & 0xFF)))
        << value;
  }
  std::memcpy(Host(At(600)), "needle", 7);
  std::memcpy(Host(At(620)), "", 1);
  std::memcpy(Host(At(640)), "hay", 4);
  std::memcpy(Host(At(660)), "pin", 4);
  for (uint32_t pattern : {600u, 620u, 640u, 660u}) {
    const char* host_pattern = reinterpret_cast<const char*>(Host(At(pattern)));
    EXPECT_EQ(Call(&qovcrt_strstr, {At(0), At(pattern)}),
              GuestOf(std::strstr(HostAt(0), host_pattern)))
        << host_pattern;
  }
  EXPECT_EQ(CallInt(&qovcrt_lstrlenA, {At(0)}), 31);
  EXPECT_EQ(CallInt(&qovcrt_lstrlenA, {0}), 0);
}

TEST_P(CrtStringMemoryTest, StringCopies) {
  // strncpy: a short source is padded with zeros, a long one gets no terminator.
  for (uint32_t count : {3u, 5u, 6u, 12u, 0u}) {
    Prepare("hello");
    std::strncpy(HostAt(100), HostAt(0), count);
    EXPECT_EQ(Call(&qovcrt_strncpy, {At(100), At(0), count}), At(100));
    EXPECT_TRUE(SameBytes()) << count;
  }
  // lstrcpynA: at most count - 1 bytes, zero-padded, then a terminator at count - 1.
  struct Copyn {
    int32_t count;
    std::string_view written;  // what lies at the destination afterwards
  };
  const Copyn copies[] = {{3, std::string_view("he\0\xCC", 4)},
                          {8, std::string_view("hello\0\0\0\xCC", 9)},
                          {0, "\xCC"},
                          {-1, "\xCC"}};
  for (const Copyn& c : copies) {
    Prepare("hello");
    EXPECT_EQ(Call(&qovcrt_lstrcpynA, {At(100), At(0), static_cast<uint32_t>(c.count)}), At(100));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(Host(At(100))), c.written.size()),
              c.written)
        << c.count;
  }
  Prepare("tail");
  std::memcpy(Host(At(100)), "head", 5);
  std::memcpy(HostAt(100), "head", 5);
  std::strcpy(HostAt(200), HostAt(0));
  std::strcat(HostAt(100), HostAt(0));
  EXPECT_EQ(Call(&qovcrt_lstrcpyA, {At(200), At(0)}), At(200));
  EXPECT_EQ(Call(&qovcrt_lstrcatA, {At(100), At(0)}), At(100));
  EXPECT_TRUE(SameBytes());

  // strcpy_s: 0 on success, 22 for bad arguments, 34 (and an empty destination) when too small.
  Prepare("hello");
  std::memset(Host(At(100)), 'x', 8);
  EXPECT_EQ(CallInt(&qovcrt_strcpy_s, {At(100), 5, At(0)}), 34);
  EXPECT_EQ(Load8(At(100)), 0);
  EXPECT_EQ(Load8(At(101)), 'x');
  EXPECT_EQ(CallInt(&qovcrt_strcpy_s, {At(100), 0, At(0)}), 22);
  EXPECT_EQ(CallInt(&qovcrt_strcpy_s, {0, 6, At(0)}), 22);
  EXPECT_EQ(CallInt(&qovcrt_strcpy_s, {At(100), 6, 0}), 22);
  EXPECT_EQ(CallInt(&qovcrt_strcpy_s, {At(100), 6, At(0)}), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(Host(At(100))), "hello");
}

TEST_P(CrtStringMemoryTest, TokensPerThread) {
  Prepare(std::string_view("a,,b\0,x;y,\0", 11));
  std::memcpy(Host(At(20)), ",", 2);
  std::memcpy(Host(At(24)), ",;", 3);
  EXPECT_EQ(Call(&qovcrt_strtok, {At(0), At(20)}), At(0));
  EXPECT_EQ(Call(&qovcrt_strtok, {0, At(20)}), At(3));
  EXPECT_EQ(Call(&qovcrt_strtok, {0, At(20)}), 0u);
  EXPECT_EQ(Call(&qovcrt_strtok, {0, At(20)}), 0u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(Host(At(0))), 4),
            std::string_view("a\0,b", 4));

  // Another guest thread splits its own string between this thread's calls.
  EXPECT_EQ(Call(&qovcrt_strtok, {At(5), At(24)}), At(6));
  std::vector<uint32_t> other;
  std::memcpy(Host(At(40)), "p q", 4);
  std::memcpy(Host(At(48)), " ", 2);
  uint8_t* base = memory()->virtual_membase();
  ASSERT_TRUE(RunOnGuestThread([&](PPCContext& ctx) {
    for (uint32_t text : {At(40), 0u, 0u}) {
      ctx.r3.u64 = text;
      ctx.r4.u64 = At(48);
      qovcrt_strtok(ctx, base);
      other.push_back(ctx.r3.u32);
    }
  }));
  EXPECT_EQ(other, (std::vector<uint32_t>{At(40), At(42), 0}));
  EXPECT_EQ(Call(&qovcrt_strtok, {0, At(24)}), At(8));
  EXPECT_EQ(Call(&qovcrt_strtok, {0, At(24)}), 0u);
}

// Ranges past the end of the guest mapping touch nothing and log once per function.
TEST_P(CrtStringMemoryTest, RangesPastTheMappingTouchNothing) {
  Prepare(Ramp(64));
  const uint32_t near_end = 0xFFFFFF00;
  log().Clear();
  EXPECT_EQ(Call(&qovcrt_memcpy, {near_end, At(0), 0x200}), near_end);
  EXPECT_EQ(Call(&qovcrt_memcpy, {At(0), near_end, 0x200}), At(0));
  EXPECT_EQ(Call(&qovcrt_memset, {At(0), 0, 0xFFFFFFFF}), At(0));
  EXPECT_EQ(Call(&qovcrt_memchr, {near_end, 0, 0x1000}), 0u);
  EXPECT_EQ(CallInt(&qovcrt_memcpy_s, {At(0), 0xFFFFFFFF, near_end, 0x200}), 22);
  EXPECT_EQ(Call(&qovcrt_strncpy, {near_end, At(0), 0x200}), near_end);
  EXPECT_EQ(Call(&qovcrt_lstrcpynA, {near_end, At(0), 0x200}), near_end);
  EXPECT_TRUE(SameBytes());
  // Each function logs once per process: the first instance of the suite sees the lines.
  if (!GetParam()) {
    EXPECT_EQ(log().Count("runs past the guest mapping"), 6u);  // memcpy logged once
    EXPECT_EQ(log().Count("qovcrt_memcpy: range 0xFFFFFF00+512"), 1u);
  }
}

// The counted string routines read their sources over the count: a source of 256 unterminated
// bytes at the top of the guest mapping must not let them read the host bytes behind it.
TEST_P(CrtStringMemoryTest, CountedSourcesStayInsideTheMapping) {
  constexpr uint32_t kTop = 0xFFFFFF00;
  uint8_t* top = PPCGuestToHost(memory()->virtual_membase(), kTop);
  uint8_t* behind = top + 0x100;  // host memory past the guest mapping
  std::vector<uint8_t> saved_top(top, top + 0x100);
  std::vector<uint8_t> saved_behind(behind, behind + 0x100);
  std::memset(top, 'x', 0x100);
  std::memcpy(behind, "SECRET", 7);
  // The same 256 bytes, then a byte that differs from the one behind the mapping.
  Prepare(std::string(0x100, 'x') + "A");
  log().Clear();
  EXPECT_EQ(CallInt(&qovcrt_strncmp, {kTop, At(0), 0x200}), 0);
  EXPECT_EQ(CallInt(&qovcrt_strncmp, {At(0), kTop, 0x200}), 0);
  EXPECT_EQ(Call(&qovcrt_strncpy, {At(0), kTop, 0x200}), At(0));
  EXPECT_EQ(Call(&qovcrt_lstrcpynA, {At(0), kTop, 0x200}), At(0));
  EXPECT_TRUE(SameBytes());
  // Within the mapping they work as before.
  EXPECT_EQ(CallInt(&qovcrt_strncmp, {kTop, At(0), 0x100}), 0);
  EXPECT_EQ(Call(&qovcrt_lstrcpynA, {At(0), kTop, 0x101}), At(0));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Host(At(0)))), std::string(0x100, 'x'));
  std::memcpy(top, saved_top.data(), saved_top.size());
  std::memcpy(behind, saved_behind.data(), saved_behind.size());
}

// A range that crosses 0xE0000000 would reach, through one host range, the bytes that the
// 0xE0000000 view leaves 0x1000 below guest 0xE0000000 (physical 0) instead of guest 0xE0000000:
// it is refused whole.
TEST_P(CrtStringMemoryTest, RangesAcrossTheViewBoundaryTouchNothing) {
  constexpr uint32_t kBelow = 0xDFFFF800;
  // Physical 0 as its own view shows it: the 0xE0000000 view's first host page holds the same
  // bytes.
  uint8_t* physical_zero = memory()->PhysicalToHost(0);
  uint8_t* guest_e = Host(0xE0000000);
  uint8_t* below = Host(kBelow);
  std::vector<uint8_t> saved_zero(physical_zero, physical_zero + 0x800);
  std::vector<uint8_t> saved_e(guest_e, guest_e + 0x800);
  std::vector<uint8_t> saved_below(below, below + 0x800);
  const std::vector<uint8_t> before_zero = saved_zero;
  const std::vector<uint8_t> before_e = saved_e;
  Prepare(Ramp(64));
  log().Clear();
  EXPECT_EQ(Call(&qovcrt_memset, {kBelow, 0x41, 0x1000}), kBelow);
  EXPECT_EQ(Call(&qovcrt_XMemSet, {kBelow, 0x41, 0x1000}), kBelow);
  EXPECT_EQ(Call(&qovcrt_memcpy, {kBelow, At(0), 0x1000}), kBelow);
  EXPECT_EQ(Call(&qovcrt_memchr, {kBelow, 0x41, 0x1000}), 0u);
  EXPECT_EQ(std::vector<uint8_t>(physical_zero, physical_zero + 0x800), before_zero);
  EXPECT_EQ(std::vector<uint8_t>(guest_e, guest_e + 0x800), before_e);
  EXPECT_EQ(std::vector<uint8_t>(below, below + 0x800), saved_below);
  // Up to the boundary is one host range and works.
  EXPECT_EQ(Call(&qovcrt_memset, {kBelow, 0x42, 0x800}), kBelow);
  EXPECT_EQ(below[0x7FF], 0x42);
  // Each function logs once per process; XMemSet's line is its first.
  if (!GetParam()) {
    EXPECT_EQ(log().Count("qovcrt_XMemSet: range 0xDFFFF800+4096 crosses a view boundary"), 1u);
  }
  std::memcpy(below, saved_below.data(), saved_below.size());
}

}  // namespace
}  // namespace qov::test
