// Device-register accesses through the fault path: hand-written instructions and functions in
// translated form touch a test window; the window's callbacks must see the guest's values and the
// faulting thread must resume with the registers a guest access would leave.

#include "system/mmio_handler.h"

#include <gtest/gtest.h>
#include <immintrin.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/log_capture.h"
#include "log_levels.h"
#include "qov/ppc/context.h"
#include "system/memory.h"

namespace qov::runtime {
namespace {

constexpr uint32_t kWindow = 0x7FC80000;

// A device whose registers read as a fixed pattern and which records every access.
struct TestDevice {
  struct Access {
    bool write;
    uint32_t address;
    uint32_t value;
  };
  static constexpr int kMaxAccesses = 64;
  Access accesses[kMaxAccesses];
  std::atomic<int> count{0};

  static uint32_t ValueAt(uint32_t address) { return 0x11223344u + (address & 0xFFFF) * 0x01010101u; }

  static uint32_t Read(void* ppc_context, void* context, uint32_t address) {
    auto* device = static_cast<TestDevice*>(context);
    device->Record(false, address, ValueAt(address));
    return ValueAt(address);
  }
  static void Write(void* ppc_context, void* context, uint32_t address, uint32_t value) {
    static_cast<TestDevice*>(context)->Record(true, address, value);
  }
  void Record(bool write, uint32_t address, uint32_t value) {
    const int i = count.fetch_add(1);
    if (i < kMaxAccesses) accesses[i] = {write, address, value};
  }
  void Clear() { count = 0; }
};

class MMIOHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_unique<memory::Memory>();
    ASSERT_TRUE(memory_->Initialize());
    ASSERT_TRUE(memory_->AddVirtualMappedRange(kWindow, 0xFFFF0000, 0xFFFF, &device_,
                                               TestDevice::Read, TestDevice::Write));
    window_ = memory_->GuestToHost(kWindow);
  }
  void TearDown() override { memory_.reset(); }

  void ExpectAccesses(std::initializer_list<TestDevice::Access> expected) {
    ASSERT_EQ(device_.count.load(), static_cast<int>(expected.size()));
    int i = 0;
    for (const TestDevice::Access& e : expected) {
      SCOPED_TRACE(i);
      EXPECT_EQ(device_.accesses[i].write, e.write);
      EXPECT_EQ(device_.accesses[i].address, e.address);
      EXPECT_EQ(device_.accesses[i].value, e.value);
      ++i;
    }
    device_.Clear();
  }

  TestDevice device_;
  std::unique_ptr<memory::Memory> memory_;
  uint8_t* window_ = nullptr;
};

TEST_F(MMIOHandlerTest, IntegerLoadsAndStores) {
  // mov eax, [rcx + rdx]: the register receives the memory image (byte-swapped guest value), its
  // upper half cleared; the address registers are untouched.
  {
    uint64_t rax;
    uint8_t* rcx = window_;
    uint64_t rdx = 0x10;
    asm volatile(
        "movq $-1, %%rax\n\t"
        "movl (%%rcx,%%rdx), %%eax"
        : "=&a"(rax), "+c"(rcx), "+d"(rdx)
        :
        : "memory");
    EXPECT_EQ(rax, __builtin_bswap32(TestDevice::ValueAt(0x10)));
    EXPECT_EQ(rcx, window_);
    EXPECT_EQ(rdx, 0x10u);
    ExpectAccesses({{false, kWindow + 0x10, TestDevice::ValueAt(0x10)}});
  }
  // MOVBE load into r11d: the guest value itself.
  {
    // The registers are named inside the asm: a register variable may be clobbered by calls the
    // compiler (or a sanitizer's instrumentation) places between its assignment and the asm.
    uint64_t loaded;
    asm volatile(
        "movq $-1, %%r11\n\t"
        "movbel 0x20(%1), %%r11d\n\t"
        "movq %%r11, %0"
        : "=r"(loaded)
        : "r"(window_)
        : "r11", "memory");
    EXPECT_EQ(loaded, TestDevice::ValueAt(0x20));
    ExpectAccesses({{false, kWindow + 0x20, TestDevice::ValueAt(0x20)}});
  }
  // MOVBE store of r10d to [r9 + 8]: the low 32 bits of r10 as they are.
  {
    asm volatile(
        "movq %0, %%r10\n\t"
        "movq %1, %%r9\n\t"
        "movbel %%r10d, 8(%%r9)"
        :
        : "r"(uint64_t{0xAAAAAAAA12345678}), "r"(window_)
        : "r9", "r10", "memory");
    ExpectAccesses({{true, kWindow + 8, 0x12345678}});
  }
  // mov [rcx + rdx], esi: the guest value is the byte-swapped register.
  {
    asm volatile("movl %%esi, (%%rcx,%%rdx)"
                 :
                 : "S"(0x44332211u), "c"(window_), "d"(uint64_t{0x40})
                 : "memory");
    ExpectAccesses({{true, kWindow + 0x40, 0x11223344}});
  }
  // mov dword [rcx + rdx], imm: the immediate is the memory image of the guest value 7.
  {
    asm volatile("movl $0x07000000, (%%rcx,%%rdx)" : : "c"(window_), "d"(uint64_t{4}) : "memory");
    ExpectAccesses({{true, kWindow + 4, 7}});
  }
}

TEST_F(MMIOHandlerTest, EightByteAccessesAreTwoWordsInGuestOrder) {
  const uint32_t high = TestDevice::ValueAt(0x100);
  const uint32_t low = TestDevice::ValueAt(0x104);
  const uint64_t guest_value = uint64_t{high} << 32 | low;
  {
    uint64_t rax;
    asm volatile("movq (%1), %0" : "=r"(rax) : "r"(window_ + 0x100) : "memory");
    EXPECT_EQ(rax, __builtin_bswap64(guest_value));
    ExpectAccesses({{false, kWindow + 0x100, high}, {false, kWindow + 0x104, low}});
  }
  {
    uint64_t rbx;
    asm volatile("movbeq (%1), %0" : "=r"(rbx) : "r"(window_ + 0x100) : "memory");
    EXPECT_EQ(rbx, guest_value);
    ExpectAccesses({{false, kWindow + 0x100, high}, {false, kWindow + 0x104, low}});
  }
  asm volatile("movq %0, (%1)" : : "r"(__builtin_bswap64(0x0102030405060708)), "r"(window_ + 0x200)
               : "memory");
  ExpectAccesses({{true, kWindow + 0x200, 0x01020304}, {true, kWindow + 0x204, 0x05060708}});
  asm volatile("movbeq %0, (%1)" : : "r"(uint64_t{0x0102030405060708}), "r"(window_ + 0x200)
               : "memory");
  ExpectAccesses({{true, kWindow + 0x200, 0x01020304}, {true, kWindow + 0x204, 0x05060708}});
  // A sign-extended immediate: -2 as a 64-bit guest value image.
  asm volatile("movq $-2, (%0)" : : "r"(window_ + 0x300) : "memory");
  ExpectAccesses({{true, kWindow + 0x300, 0xFEFFFFFF}, {true, kWindow + 0x304, 0xFFFFFFFF}});
}

// The 16-byte image of four guest words.
__m128i GuestImage(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  return _mm_setr_epi32(static_cast<int>(__builtin_bswap32(w0)),
                        static_cast<int>(__builtin_bswap32(w1)),
                        static_cast<int>(__builtin_bswap32(w2)),
                        static_cast<int>(__builtin_bswap32(w3)));
}

bool Equal(__m128i a, __m128i b) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(a, b)) == 0xFFFF;
}

// A VEX.128 load clears the upper half of the YMM register; the legacy SSE load keeps it.
TEST_F(MMIOHandlerTest, VexLoadsClearTheUpperHalfOfTheYmmRegister) {
  uint8_t* p = window_ + 0x30;
  const __m128i expected = GuestImage(TestDevice::ValueAt(0x30), TestDevice::ValueAt(0x34),
                                      TestDevice::ValueAt(0x38), TestDevice::ValueAt(0x3C));
  alignas(32) uint8_t vex[32];
  alignas(32) uint8_t legacy[32];
  asm volatile(
      "vpcmpeqd %%ymm3, %%ymm3, %%ymm3\n\t"
      "vmovdqa (%1), %%xmm3\n\t"
      "vmovdqu %%ymm3, %0"
      : "=m"(vex)
      : "r"(p)
      : "memory", "xmm3");
  asm volatile(
      "vpcmpeqd %%ymm11, %%ymm11, %%ymm11\n\t"
      "movdqa (%1), %%xmm11\n\t"
      "vmovdqu %%ymm11, %0\n\t"
      "vzeroupper"
      : "=m"(legacy)
      : "r"(p)
      : "memory", "xmm11");
  device_.Clear();
  __m128i low, high;
  std::memcpy(&low, vex, 16);
  std::memcpy(&high, vex + 16, 16);
  EXPECT_TRUE(Equal(low, expected));
  EXPECT_TRUE(Equal(high, _mm_setzero_si128()));
  std::memcpy(&low, legacy, 16);
  std::memcpy(&high, legacy + 16, 16);
  EXPECT_TRUE(Equal(low, expected));
  EXPECT_TRUE(Equal(high, _mm_set1_epi32(-1)));
}

TEST_F(MMIOHandlerTest, VectorLoadsAndStores) {
  uint8_t* p = window_ + 0x30;
  const uint32_t g = kWindow + 0x30;
  const __m128i expected = GuestImage(TestDevice::ValueAt(0x30), TestDevice::ValueAt(0x34),
                                      TestDevice::ValueAt(0x38), TestDevice::ValueAt(0x3C));
  const std::initializer_list<TestDevice::Access> reads = {
      {false, g, TestDevice::ValueAt(0x30)},
      {false, g + 4, TestDevice::ValueAt(0x34)},
      {false, g + 8, TestDevice::ValueAt(0x38)},
      {false, g + 12, TestDevice::ValueAt(0x3C)}};
  const __m128i stored = GuestImage(0xA0A1A2A3, 0xB0B1B2B3, 0xC0C1C2C3, 0xD0D1D2D3);
  const std::initializer_list<TestDevice::Access> writes = {{true, g, 0xA0A1A2A3},
                                                            {true, g + 4, 0xB0B1B2B3},
                                                            {true, g + 8, 0xC0C1C2C3},
                                                            {true, g + 12, 0xD0D1D2D3}};
  {
    __m128i x;
    asm volatile("movdqa (%1), %0" : "=x"(x) : "r"(p) : "memory");
    EXPECT_TRUE(Equal(x, expected));
    ExpectAccesses(reads);
  }
  {
    register __m128i x9 asm("xmm9");
    asm volatile("movdqa (%1), %0" : "=x"(x9) : "r"(p) : "memory");
    const __m128i loaded = x9;
    EXPECT_TRUE(Equal(loaded, expected));
    ExpectAccesses(reads);
  }
  {
    __m128i x;
    asm volatile("vmovdqa (%1), %0" : "=x"(x) : "r"(p) : "memory");
    EXPECT_TRUE(Equal(x, expected));
    ExpectAccesses(reads);
  }
  {
    register __m128i x12 asm("xmm12");
    asm volatile("%{vex3%} vmovdqu (%1), %0" : "=x"(x12) : "r"(p) : "memory");
    const __m128i loaded = x12;
    EXPECT_TRUE(Equal(loaded, expected));
    ExpectAccesses(reads);
  }
  {
    register __m128i x1 asm("xmm1") = stored;
    asm volatile("movdqa %0, (%1)" : : "x"(x1), "r"(p) : "memory");
    ExpectAccesses(writes);
  }
  {
    register __m128i x10 asm("xmm10") = stored;
    asm volatile("movdqa %0, (%1)" : : "x"(x10), "r"(p) : "memory");
    ExpectAccesses(writes);
  }
  {
    asm volatile("vmovdqa %0, (%1)" : : "x"(stored), "r"(p) : "memory");
    ExpectAccesses(writes);
  }
  {
    register __m128i x14 asm("xmm14") = stored;
    asm volatile("vmovdqu %0, 4(%1)" : : "x"(x14), "r"(p) : "memory");
    ExpectAccesses({{true, g + 4, 0xA0A1A2A3},
                    {true, g + 8, 0xB0B1B2B3},
                    {true, g + 12, 0xC0C1C2C3},
                    {true, g + 16, 0xD0D1D2D3}});
  }
}

// Functions in translated form: what the compiler makes of guest loads and stores with
// -march=x86-64-v3 (MOVBE for words and doublewords, VEX moves for vectors).
__attribute__((noinline)) void TranslatedStoreWord(PPCContext& ctx, uint8_t* base) {
  PPCStoreU32(base, ctx.r4.u32, ctx.r3.u32);
}
__attribute__((noinline)) void TranslatedLoadWord(PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = PPCLoadU32(base, ctx.r4.u32);
}
__attribute__((noinline)) void TranslatedStoreDoubleword(PPCContext& ctx, uint8_t* base) {
  PPCStoreU64(base, ctx.r4.u32, ctx.r3.u64);
}
// stvx: the 16 bytes of v0 in guest byte order at the aligned address.
__attribute__((noinline)) void TranslatedStoreVector(PPCContext& ctx, uint8_t* base) {
  const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(&ctx.v[0]));
  _mm_store_si128(reinterpret_cast<__m128i*>(PPCGuestToHost(base, ctx.r4.u32 & ~15u)),
                  _mm_shuffle_epi8(v, swap));
}

TEST_F(MMIOHandlerTest, TranslatedCodeReachesTheWindow) {
  alignas(64) static PPCContext ctx{};
  uint8_t* base = memory_->virtual_membase();
  ctx.r3.u64 = 0xFFFFFFFFCAFEBABE;
  ctx.r4.u64 = kWindow + 0x50;
  TranslatedStoreWord(ctx, base);
  ExpectAccesses({{true, kWindow + 0x50, 0xCAFEBABE}});
  ctx.r4.u64 = kWindow + 0x54;
  TranslatedLoadWord(ctx, base);
  EXPECT_EQ(ctx.r3.u64, TestDevice::ValueAt(0x54));
  ExpectAccesses({{false, kWindow + 0x54, TestDevice::ValueAt(0x54)}});
  ctx.r3.u64 = 0x0102030405060708;
  ctx.r4.u64 = kWindow + 0x60;
  TranslatedStoreDoubleword(ctx, base);
  ExpectAccesses({{true, kWindow + 0x60, 0x01020304}, {true, kWindow + 0x64, 0x05060708}});
  ctx.v[0].u32[0] = 0x10111213;
  ctx.v[0].u32[1] = 0x20212223;
  ctx.v[0].u32[2] = 0x30313233;
  ctx.v[0].u32[3] = 0x40414243;
  ctx.r4.u64 = kWindow + 0x7C;
  TranslatedStoreVector(ctx, base);
  ExpectAccesses({{true, kWindow + 0x70, 0x10111213},
                  {true, kWindow + 0x74, 0x20212223},
                  {true, kWindow + 0x78, 0x30313233},
                  {true, kWindow + 0x7C, 0x40414243}});
}

// Resumes after a declined access (the device-register handler passed it on), skipping the
// instruction whose length the test set.
struct Skipper {
  std::atomic<uint64_t> length{0};
  std::atomic<int> hits{0};
  static bool Callback(ExceptionHandler::Exception* ex, void* data) {
    auto* self = static_cast<Skipper*>(data);
    const uint64_t length = self->length.load();
    if (ex->code != ExceptionHandler::Code::kAccessViolation || length == 0) return false;
    ex->thread_context->rip += length;
    self->hits.fetch_add(1);
    return true;
  }
};

TEST_F(MMIOHandlerTest, UnservedAccessesAreDeclinedOncePerInstruction) {
  uint32_t register_value = 0;
  ASSERT_TRUE(memory_->AddVirtualMappedRange(0x7FC90000, 0xFFFF0000, 0xFFFF, &register_value,
                                             TestDevice::Read, nullptr));
  uint8_t* read_only_window = memory_->GuestToHost(0x7FC90000);
  Skipper skipper;
  ExceptionHandler::Install(Skipper::Callback, &skipper);
  test::LogCapture log;
  for (int round = 0; round < 2; ++round) {
    skipper.length = 3;
    asm volatile("movw %%ax, (%%rcx)" : : "c"(window_), "a"(0) : "memory");  // 66 89 01
    skipper.length = 3;
    asm volatile("movb $1, (%%rcx)" : : "c"(window_) : "memory");  // C6 01 01
    skipper.length = 7;  // 48 89 81 FC FF 00 00
    asm volatile("movq %%rax, 0xFFFC(%%rcx)" : : "c"(window_), "a"(0) : "memory");
    skipper.length = 4;
    asm volatile("vmovdqa %%xmm0, (%%rcx)" : : "c"(read_only_window) : "memory", "xmm0");  // C5 F9 7F 01
    // 16 bytes from 0xFFF4: the last 12 lie past the window (C5 FA 7F 81 F4 FF 00 00, and 6F).
    skipper.length = 8;
    asm volatile("vmovdqu %%xmm0, 0xFFF4(%%rcx)" : : "c"(window_) : "memory", "xmm0");
    skipper.length = 8;
    asm volatile("vmovdqu 0xFFF4(%%rcx), %%xmm0" : : "c"(window_) : "memory", "xmm0");
  }
  skipper.length = 0;
  ExceptionHandler::Uninstall(Skipper::Callback, &skipper);
  EXPECT_EQ(skipper.hits.load(), 12);
  EXPECT_EQ(device_.count.load(), 0);
  // The instructions are reported the first time this test runs in the process only.
  static int runs = 0;
  const int once = runs++ == 0 ? 1 : 0;
  EXPECT_EQ(log.Count("Unable to decode MMIO load or store instruction"), 2 * once);
  EXPECT_EQ(log.Count("64-bit MMIO access runs past the end of its range"), once);
  EXPECT_EQ(log.Count("128-bit MMIO access runs past the end of its range"), 2 * once);
  EXPECT_EQ(log.Count("MMIO range has no write callback for MOVDQA store instruction"), once);
  EXPECT_EQ(log.Count("(guest EA 7FC90000"), once);
}

TEST(MMIODeclineLogTest, OneLinePerInstructionAddressWithTheRunningCount) {
  // Instruction addresses that nothing else reports, fresh for each run of the test.
  static const char fake_code[64] = {};
  static int runs = 0;
  const char* code = &fake_code[2 * (runs++ % 32)];
  test::LogCapture log;
  LogMmioDecline(code, 0x7FC80010, "test decline");
  LogMmioDecline(code, 0x7FC80014, "test decline");
  LogMmioDecline(code + 1, 0x7FC80018, "test decline");
  const std::vector<test::LogRecord> lines = log.Records();
  std::vector<std::string> declines;
  for (const auto& line : lines) {
    if (line.message.find("test decline") != std::string::npos)
      declines.push_back(line.message);
  }
  ASSERT_EQ(declines.size(), 2u);
  const size_t at = declines[0].find("failure #");
  ASSERT_NE(at, std::string::npos) << declines[0];
  const unsigned long first = std::stoul(declines[0].substr(at + 9));
  EXPECT_NE(declines[0].find("guest EA 7FC80010"), std::string::npos) << declines[0];
  EXPECT_NE(declines[0].find("further failures at this RIP are suppressed"), std::string::npos);
  EXPECT_NE(declines[1].find("guest EA 7FC80018, failure #" + std::to_string(first + 2) + ";"),
            std::string::npos)
      << declines[1];
  EXPECT_EQ(lines[0].level, spdlog::level::err);
}

TEST(MMIOReadWatchTest, WarnsOncePerProcessAndIgnoresItsArguments) {
  test::LogCapture log;
  std::thread other([] { ReadWatchArm(nullptr, 0xA0000000, 0x1000); });
  ReadWatchArm(nullptr, 0, 0xFFFFFFFF);
  other.join();
  ReadWatchArm(nullptr, 0x12345678, 1);
  static int runs = 0;  // nothing else in this program arms read watches
  EXPECT_EQ(log.Count("[readwatch] diagnostic is unsupported on this platform"),
            runs++ == 0 ? 1 : 0);
}

void StoreByteToDeviceWindow() {
  memory::Memory memory;
  if (!memory.Initialize()) return;
  TestDevice device;
  memory.AddVirtualMappedRange(kWindow, 0xFFFF0000, 0xFFFF, &device, TestDevice::Read,
                               TestDevice::Write);
  asm volatile("movb $1, (%0)" : : "r"(memory.GuestToHost(kWindow)) : "memory");
}

#if defined(QOV_SANITIZER_ADDRESS) || defined(QOV_SANITIZER_THREAD)
TEST(MMIOHandlerDeathTest, DeclinedAccessEndsTheProcess) {
  EXPECT_DEATH(StoreByteToDeviceWindow(), "");
}
#else
TEST(MMIOHandlerDeathTest, DeclinedAccessEndsTheProcess) {
  // (The decline line goes to the log on stdout, which the death test does not see.)
  EXPECT_EXIT(StoreByteToDeviceWindow(), ::testing::KilledBySignal(SIGSEGV), "");
}
#endif

}  // namespace
}  // namespace qov::runtime
