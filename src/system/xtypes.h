#pragma once

// Values the kernel shares with the guest: status codes, handles and the kernel object type codes.
// Every status above 0x3FFFFFFF counts as a failure.

#include <cstdint>
#include <cstring>

#include "filesystem/status.h"  // X_STATUS

namespace qov {

using X_HANDLE = uint32_t;

inline constexpr X_STATUS X_STATUS_SUCCESS = 0x00000000;
inline constexpr X_STATUS X_STATUS_ABANDONED_WAIT_0 = 0x00000080;
inline constexpr X_STATUS X_STATUS_USER_APC = 0x000000C0;
inline constexpr X_STATUS X_STATUS_TIMEOUT = 0x00000102;
inline constexpr X_STATUS X_STATUS_PENDING = 0x00000103;
inline constexpr X_STATUS X_STATUS_TIMER_RESUME_IGNORED = 0x40000025;
inline constexpr X_STATUS X_STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr X_STATUS X_STATUS_ACCESS_VIOLATION = 0xC0000005;
inline constexpr X_STATUS X_STATUS_INVALID_HANDLE = 0xC0000008;
inline constexpr X_STATUS X_STATUS_END_OF_FILE = 0xC0000011;
inline constexpr X_STATUS X_STATUS_NO_MEMORY = 0xC0000017;
inline constexpr X_STATUS X_STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr X_STATUS X_STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr X_STATUS X_STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
inline constexpr X_STATUS X_STATUS_MUTANT_NOT_OWNED = 0xC0000046;
inline constexpr X_STATUS X_STATUS_INVALID_IMAGE_FORMAT = 0xC000007B;

constexpr bool XFailed(X_STATUS status) {
  return status > 0x3FFFFFFF;
}
constexpr bool XSucceeded(X_STATUS status) {
  return status <= 0x3FFFFFFF;
}

// Handles are 0xF8000000 plus four times the object-table slot; slot 0 is never handed out.
inline constexpr X_HANDLE kHandleBase = 0xF8000000;
// Pseudo handles: the calling guest thread and the current process.
inline constexpr X_HANDLE kCurrentThreadHandle = 0xFFFFFFFE;
inline constexpr X_HANDLE kCurrentProcessHandle = 0xFFFFFFFF;
inline constexpr X_HANDLE kInvalidHandle = 0xFFFFFFFF;

// Big-endian guest words at a host address (any alignment).
inline uint16_t LoadBE16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return __builtin_bswap16(v);
}
inline uint32_t LoadBE32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline void StoreBE32(void* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

}  // namespace qov
