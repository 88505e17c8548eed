#pragma once

// The file system's entry values as the guest sees them: attributes, creation dispositions and
// what an open did. Its answers are the system's status codes (system/status.h).

#include <cstdint>

#include "system/status.h"

namespace qov::filesystem {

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
