#pragma once

// The NT-style status codes that the file system answers. A status above 0x3FFFFFFF is a failure.

#include <cstdint>

namespace qov {

using X_STATUS = uint32_t;

}  // namespace qov

namespace qov::filesystem {

inline constexpr X_STATUS kStatusSuccess = 0x00000000;
inline constexpr X_STATUS kStatusUnsuccessful = 0xC0000001;
inline constexpr X_STATUS kStatusNoSuchFile = 0xC000000F;
inline constexpr X_STATUS kStatusEndOfFile = 0xC0000011;
inline constexpr X_STATUS kStatusAccessDenied = 0xC0000022;
inline constexpr X_STATUS kStatusObjectNameCollision = 0xC0000035;
inline constexpr X_STATUS kStatusFileIsADirectory = 0xC00000BA;

constexpr bool StatusFailed(X_STATUS status) { return status > 0x3FFFFFFF; }

// Entry attributes as the guest sees them.
inline constexpr uint32_t kFileAttributeReadOnly = 0x01;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;

// NT creation dispositions.
enum class FileDisposition : uint32_t {
  kSupersede = 0,    // replace an existing entry, or create
  kOpen = 1,         // open an existing entry; fail when missing
  kCreate = 2,       // create; fail when the entry exists
  kOpenIf = 3,       // open, or create when missing
  kOverwrite = 4,    // truncate an existing entry; fail when missing
  kOverwriteIf = 5,  // truncate an existing entry, or create
};

// What an open did (the NT I/O status information values).
enum class FileAction : uint32_t {
  kSuperseded = 0,
  kOpened = 1,
  kCreated = 2,
  kOverwritten = 3,
  kExists = 4,
  kDoesNotExist = 5,
};

}  // namespace qov::filesystem
