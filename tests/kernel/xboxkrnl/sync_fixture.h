#pragma once

// The synchronisation exports' fixture: guest records for names and timeouts, handle-returning
// create calls, and waits by handle, on top of the threading fixture.

#include <cstdint>
#include <string_view>

#include "system/object_table.h"
#include "threading_fixture.h"

namespace qov::test {

class SyncTest : public ThreadingTest {
 protected:
  // An X_OBJECT_ATTRIBUTES naming `name` (its bytes as given): attributes at +0, the
  // X_ANSI_STRING at +16, the bytes at +32.
  uint32_t Attributes(std::string_view name) {
    const uint32_t block = Cells(32 + static_cast<uint32_t>(name.size()) + 8);
    StoreBE32(block, 0);
    StoreBE32(block + 4, block + 16);
    StoreBE32(block + 8, 0);
    StoreBE16(block + 16, static_cast<uint16_t>(name.size()));
    StoreBE16(block + 18, static_cast<uint16_t>(name.size()));
    StoreBE32(block + 20, block + 32);
    std::memcpy(Host(block + 32), name.data(), name.size());
    return block;
  }

  // A be64 guest cell holding `value` (a timeout or due time).
  uint32_t Time(int64_t value) {
    const uint32_t cell = Cells(8);
    StoreBE64(cell, static_cast<uint64_t>(value));
    return cell;
  }

  struct Made {
    uint32_t status;
    uint32_t handle;
  };
  // NtCreateEvent / NtCreateSemaphore / NtCreateMutant / NtCreateTimer with a handle cell.
  Made Create(std::string_view export_name, uint32_t attributes, uint64_t a = 0, uint64_t b = 0) {
    const uint32_t cell = Cells(4);
    const auto status = static_cast<uint32_t>(CallExport(export_name, {cell, attributes, a, b}));
    return {status, LoadBE32(cell)};
  }
  uint32_t NewEvent(bool manual_reset, bool initial_state = false) {
    return Create("__imp__NtCreateEvent", 0, manual_reset ? 0 : 1, initial_state ? 1 : 0).handle;
  }

  uint32_t WaitHandle(uint32_t handle, uint32_t timeout_cell = 0, uint32_t alertable = 0) {
    return static_cast<uint32_t>(
        CallExport("__imp__NtWaitForSingleObjectEx", {handle, 1, alertable, timeout_cell}));
  }
  uint32_t Poll(uint32_t handle) { return WaitHandle(handle, Time(0)); }
  uint32_t Close(uint32_t handle) { return kernel_state()->object_table()->ReleaseHandle(handle); }
  size_t HandleCount() { return kernel_state()->object_table()->handle_count(); }
};

}  // namespace qov::test
