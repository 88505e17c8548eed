#pragma once

// Values the kernel shares with the guest: status codes, result codes, handles and the kernel
// object type codes. Every status above 0x3FFFFFFF counts as a failure.

#include <cstdint>
#include <cstring>

#include "system/status.h"  // X_STATUS and its values

namespace qov {

using X_HANDLE = uint32_t;

// The Win32-style result codes that most system-library exports answer (an X_RESULT is not an
// NT status: 0 is success, every other value names the failure).
using X_RESULT = uint32_t;
inline constexpr X_RESULT X_ERROR_SUCCESS = 0;
inline constexpr X_RESULT X_ERROR_BAD_ARGUMENTS = 160;
inline constexpr X_RESULT X_ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr X_RESULT X_ERROR_FUNCTION_FAILED = 1627;
inline constexpr X_RESULT X_ERROR_EMPTY = 4306;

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
inline void StoreBE16(void* p, uint16_t v) {
  v = __builtin_bswap16(v);
  std::memcpy(p, &v, 2);
}
inline void StoreBE32(void* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

}  // namespace qov
