#pragma once

// The content devices: the two fixed storage devices on which the console keeps content packages,
// device 1 (the hard disk) and device 2 (the optical disc). Nothing on the host is measured; the
// answers come from the two constant records below.

#include <cstdint>
#include <string_view>

#include "system/ppc_value.h"

namespace qov::kernel::xam {

struct ContentDeviceInfo {
  uint32_t device_id;
  uint32_t device_type;  // 1 hard disk, 4 optical disc
  uint64_t total_bytes;
  uint64_t free_bytes;
  std::u16string_view name;
};

inline constexpr uint32_t kContentDeviceTypeHardDisk = 1;
inline constexpr uint32_t kContentDeviceTypeOpticalDisc = 4;

// Device 1 or 2, else null (0 included).
const ContentDeviceInfo* GetContentDeviceInfo(uint32_t device_id);

// The guest's record of one device (80 bytes, big-endian).
struct X_CONTENT_DEVICE_DATA {
  be<uint32_t> device_id;
  be<uint32_t> device_type;
  be<uint64_t> total_bytes;
  be<uint64_t> free_bytes;
  be<char16_t> name[28];  // at most 27 units and a zero unit
};
static_assert(sizeof(X_CONTENT_DEVICE_DATA) == 80);

}  // namespace qov::kernel::xam
