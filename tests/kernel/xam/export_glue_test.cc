// The argument glue and trampolines that every export unit is generated from, on test-only
// exports: how registers and stack words become typed arguments, and how results reach r3.

#include <gtest/gtest.h>

#include <cstring>

#include "kernel/export_unit.h"
#include "kernel_harness.h"
#include "system/memory.h"
#include "system/thread_state.h"
#include "system/xthread.h"

namespace qov::kernel::glue_test {

// What the last call of a test export received.
struct Seen {
  uint32_t u32[12];
  uint64_t u64;
  uint8_t u8;
  uint16_t u16;
  void* pointers[3];
  uint32_t guest_addresses[3];
  int calls;
};
Seen seen;

void GlueTwelveValues_entry(ppc_u32_t a1, ppc_u32_t a2, ppc_u32_t a3, ppc_u32_t a4, ppc_u32_t a5,
                            ppc_u32_t a6, ppc_u32_t a7, ppc_u32_t a8, ppc_u32_t a9, ppc_u32_t a10,
                            ppc_u32_t a11, ppc_u32_t a12) {
  const uint32_t all[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12};
  std::memcpy(seen.u32, all, sizeof(all));
  ++seen.calls;
}
QOV_EXPORT(GlueTwelveValues);

void GluePointers_entry(ppc_ptr_t untyped, ppc_pu32_t cell, ppc_wstr_t text) {
  seen.pointers[0] = untyped.get();
  seen.pointers[1] = cell.get();
  seen.pointers[2] = text.get();
  seen.guest_addresses[0] = untyped.guest_address();
  seen.guest_addresses[1] = cell.guest_address();
  seen.guest_addresses[2] = text.guest_address();
  if (cell)
    *cell = *cell + 1;  // a big-endian cell read and written through its pointer
  ++seen.calls;
}
QOV_EXPORT(GluePointers);

void GlueWidths_entry(ppc_u8_t byte, ppc_u16_t half, ppc_u64_t wide) {
  seen.u8 = byte;
  seen.u16 = half;
  seen.u64 = wide;
  ++seen.calls;
}
QOV_EXPORT(GlueWidths);

bool GlueBool_entry(ppc_u32_t value) {
  return value != 0;
}
QOV_EXPORT(GlueBool);

uint32_t GlueNegative_entry() {
  return static_cast<uint32_t>(-2);
}
QOV_EXPORT(GlueNegative);

int32_t GlueSigned_entry(ppc_u32_t value) {
  return static_cast<int32_t>(value.value());
}
QOV_EXPORT(GlueSigned);

void GlueNothing_entry(ppc_u32_t value) {
  ++seen.calls;
}
QOV_EXPORT(GlueNothing);

QOV_EXPORT_UNIT(glue_test, "", QOV_IMPORT(GlueTwelveValues), QOV_IMPORT(GluePointers),
                QOV_IMPORT(GlueWidths), QOV_IMPORT(GlueBool), QOV_IMPORT(GlueNegative),
                QOV_IMPORT(GlueSigned), QOV_IMPORT(GlueNothing));

}  // namespace qov::kernel::glue_test

namespace qov::test {
namespace {

using kernel::glue_test::seen;

class ExportGlueTest : public KernelHarness {
 protected:
  void SetUp() override {
    KernelHarness::SetUp();
    seen = {};
  }
  PPCContext& ctx() { return *test_thread_state()->context(); }
  uint8_t* base() { return memory()->virtual_membase(); }
};

TEST_F(ExportGlueTest, ArgumentsOneToEightFromRegistersNineToTwelveFromTheStack) {
  // The upper halves of the register slots are not part of a 32-bit argument.
  const uint64_t upper = 0x0000000100000000ull;
  CallExport("__imp__GlueTwelveValues", {upper | 0x10, upper | 2, 3, 4, 5, 6, 7, 8, 0x90000009,
                                         0xA000000A, 0xB000000B, 0xC000000C});
  const uint32_t r1 = ctx().r1.u32;
  // The stack words were written big-endian where the parameter slots' low halves lie.
  EXPECT_EQ(LoadBE32(r1 + 0x54), 0x90000009u);
  EXPECT_EQ(LoadBE32(r1 + 0x6C), 0xC000000Cu);
  const uint32_t expected[] = {0x10, 2, 3,          4,          5,          6,
                               7,    8, 0x90000009, 0xA000000A, 0xB000000B, 0xC000000C};
  for (int k = 0; k < 12; ++k)
    EXPECT_EQ(seen.u32[k], expected[k]) << "argument " << k + 1;
  // The high words of the stack slots (r1 + 0x50, 0x58, ...) are not read for 32-bit arguments.
  PPCStoreU32(base(), r1 + 0x50, 0xFFFFFFFF);
  CallExport("__imp__GlueTwelveValues", {});
  EXPECT_EQ(seen.u32[8], 0x90000009u);
}

// A body on a guest thread of its own passes stack arguments as the test thread does, inside its
// own stack (a new thread's r1 is the top of its stack, right under the guard page).
TEST_F(ExportGlueTest, StackArgumentsFromAGuestThreadStayInItsStack) {
  uint32_t r1 = 0, stack_base = 0;
  ASSERT_TRUE(RunOnGuestThread([&](PPCContext& ctx) {
    stack_base = system::XThread::GetCurrentThread()->stack_base();
    CallExport("__imp__GlueTwelveValues", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    r1 = ctx.r1.u32;
  }));
  EXPECT_EQ(seen.u32[8], 9u);
  EXPECT_EQ(seen.u32[11], 12u);
  EXPECT_LE(r1 + 0x70, stack_base);
}

TEST_F(ExportGlueTest, PointersFollowTheGuestAddressRule) {
  struct Case {
    uint32_t guest;
    uint64_t host_offset;  // from the memory base; ~0 for null
  };
  const Case cases[] = {
      {0, ~0ull},
      {0x00001000, 0x00001000},
      {0xDFFFFFFF, 0xDFFFFFFF},
      {0xE0000000, 0xE0001000},
      {0xFFFFFFFC, 0xFFFFFFFCull + 0x1000},
  };
  for (const Case& c : cases) {
    // The register's upper half is not part of the address.
    CallExport("__imp__GluePointers", {0xFFFFFFFF00000000ull | c.guest, 0, 0});
    void* expected = c.host_offset == ~0ull ? nullptr : base() + c.host_offset;
    EXPECT_EQ(seen.pointers[0], expected) << std::hex << c.guest;
    EXPECT_EQ(seen.guest_addresses[0], c.guest);
  }
}

TEST_F(ExportGlueTest, TypedPointersReachTheirGuestCells) {
  const uint32_t cell = memory()->SystemHeapAlloc(16);
  ASSERT_NE(cell, 0u);
  PPCStoreU32(base(), cell, 0x11223344);
  CallExport("__imp__GluePointers", {0, cell, cell + 8});
  EXPECT_EQ(seen.pointers[1], Host(cell));
  EXPECT_EQ(seen.pointers[2], Host(cell + 8));
  EXPECT_EQ(seen.guest_addresses[2], cell + 8);
  EXPECT_EQ(LoadBE32(cell), 0x11223345u);
  memory()->SystemHeapFree(cell);
}

TEST_F(ExportGlueTest, ValueWidths) {
  CallExport("__imp__GlueWidths",
             {0xFFFFFFFF123456ABull, 0xFFFFFFFF1234ABCDull, 0x0123456789ABCDEFull});
  EXPECT_EQ(seen.u8, 0xAB);
  EXPECT_EQ(seen.u16, 0xABCD);
  // A 64-bit value takes the whole register slot.
  EXPECT_EQ(seen.u64, 0x0123456789ABCDEFull);
}

TEST_F(ExportGlueTest, ResultsGoIntoR3) {
  EXPECT_EQ(CallExport("__imp__GlueBool", {0xFFFFFFFF00000005ull}), 1u);
  EXPECT_EQ(CallExport("__imp__GlueBool", {0xFFFFFFFF00000000ull}), 0u);
  EXPECT_EQ(CallExport("__imp__GlueNegative", {0xFFFFFFFFFFFFFFFFull}), 0x00000000FFFFFFFEull);
  // A signed result goes sign-extended.
  EXPECT_EQ(CallExport("__imp__GlueSigned", {0x8007048F}), 0xFFFFFFFF8007048Full);
  EXPECT_EQ(CallExport("__imp__GlueSigned", {0xFFFFFFFF00000005ull}), 5u);
  // No result: r3 keeps the whole slot the guest passed, and no other register changes.
  ctx().r4.u64 = 0x4444;
  EXPECT_EQ(CallExport("__imp__GlueNothing", {0xAAAAAAAA00000007ull}), 0xAAAAAAAA00000007ull);
  EXPECT_EQ(ctx().r4.u64, 0x4444u);
  EXPECT_EQ(seen.calls, 1);
}

}  // namespace
}  // namespace qov::test
