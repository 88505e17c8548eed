#pragma once

// Access masks of file opens, in the console's encoding, and the one translation from a mask to
// the transfers an open file allows. Every open in the file system (the namespace's OpenFile, an
// entry's Open, the host-folder device) goes through GrantedAccess.

#include <cstdint>

namespace qov::filesystem {

inline constexpr uint32_t kFileReadData = 0x00000001;
inline constexpr uint32_t kFileWriteData = 0x00000002;
inline constexpr uint32_t kFileAppendData = 0x00000004;
inline constexpr uint32_t kFileReadAttributes = 0x00000080;
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericRead = 0x80000000;

// The mask an open grants for `desired_access`: generic-all adds read and write data, generic
// read adds read data and generic write adds write data; on a read-only device every right that
// writes (write data, append data, generic write, generic all) is then dropped, so the read data
// that generic-all gave stays. Other bits pass unchanged and allow no transfer.
constexpr uint32_t GrantedAccess(uint32_t desired_access, bool read_only) {
  uint32_t granted = desired_access;
  if (granted & kGenericAll)
    granted |= kFileReadData | kFileWriteData;
  if (granted & kGenericRead)
    granted |= kFileReadData;
  if (granted & kGenericWrite)
    granted |= kFileWriteData;
  if (read_only)
    granted &= ~(kFileWriteData | kFileAppendData | kGenericWrite | kGenericAll);
  return granted;
}

// Whether a granted mask allows reads, and writes (which append data allows too).
constexpr bool AccessReads(uint32_t granted) {
  return (granted & kFileReadData) != 0;
}
constexpr bool AccessWrites(uint32_t granted) {
  return (granted & (kFileWriteData | kFileAppendData)) != 0;
}

}  // namespace qov::filesystem
