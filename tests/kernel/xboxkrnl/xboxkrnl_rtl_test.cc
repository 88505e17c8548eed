// The run-time library's helpers: the guest critical section header and the status conversion.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/xboxkrnl/xboxkrnl_rtl.h"
#include "kernel_harness.h"

namespace qov::test {
namespace {

using kernel::xboxkrnl::X_RTL_CRITICAL_SECTION;

TEST(CriticalSectionHeader, BytesForSpinCounts) {
  struct Case {
    uint32_t spin_count;
    uint8_t spin_byte;
  };
  const Case cases[] = {{10000, 40}, {0, 0},       {1, 1},        {256, 1},
                        {257, 2},    {65025, 255}, {100000, 255}, {0xFFFFFFFF, 255}};
  const uint32_t guest = 0x40001230;
  for (const Case& c : cases) {
    X_RTL_CRITICAL_SECTION cs;
    std::memset(&cs, 0xAB, sizeof(cs));
    kernel::xboxkrnl::qovRtlInitializeCriticalSectionAndSpinCount(&cs, guest, c.spin_count);
    // type, spin byte, 2 bytes, signal state, wait list (itself: guest + 8, twice), lock count
    // -1, recursion count 0, owner 0; all big-endian.
    const uint8_t expected[28] = {1,    c.spin_byte, 0,    0,    0,    0,    0,    0,    0x40, 0x00,
                                  0x12, 0x38,        0x40, 0x00, 0x12, 0x38, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0,    0,           0,    0,    0,    0,    0,    0};
    EXPECT_EQ(std::memcmp(&cs, expected, sizeof(expected)), 0) << c.spin_count;
    EXPECT_EQ(cs.lock_count.get(), -1);
  }
}

class StatusToErrorTest : public KernelHarness {};

TEST_F(StatusToErrorTest, TableAndUnknownStatuses) {
  struct Case {
    X_STATUS status;
    uint32_t error;
  };
  const Case cases[] = {{X_STATUS_SUCCESS, 0},
                        {X_STATUS_UNSUCCESSFUL, 31},
                        {X_STATUS_INVALID_HANDLE, 6},
                        {X_STATUS_INVALID_PARAMETER, 87}};
  for (const Case& c : cases)
    EXPECT_EQ(kernel::xboxkrnl::qovRtlNtStatusToDosError(c.status), c.error)
        << std::hex << c.status;

  ScopedLogLevel debug(kLogKrnl, spdlog::level::debug);
  log().Clear();
  // An unknown status answers 317 and is named once, however often it is asked for. The names
  // are remembered for the process, so a repeated run asks about statuses of its own.
  static uint32_t run = 0;
  const uint32_t error_status = 0xC0DE0001 + run * 0x10;
  const uint32_t warning_status = 0x80000005 + run * 0x10000;
  ++run;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(kernel::xboxkrnl::qovRtlNtStatusToDosError(error_status), 317u);
    EXPECT_EQ(kernel::xboxkrnl::qovRtlNtStatusToDosError(warning_status), 317u);
  }
  EXPECT_EQ(log().Count(fmt::format("{:08X}", error_status)), 1);
  EXPECT_EQ(log().Count(fmt::format("{:08X}", warning_status)), 1);
}

}  // namespace
}  // namespace qov::test
