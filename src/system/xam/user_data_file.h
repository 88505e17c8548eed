#pragma once

// The one way the system library's stores (the profile's title settings, the content packages'
// headers and thumbnails) write the user's data to the host: the whole file is replaced in one
// step (qov::filesystem::ReplaceFileContents), its folders made first, so that a write that is
// interrupted or cannot finish (a full device, a file-size limit, a read-only folder) leaves the
// old file whole and reports why.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "system/xtypes.h"

namespace qov::system::xam {

struct UserDataWrite {
  // 0 when the file now holds the bytes; otherwise the Win32 code the title is answered: 112
  // (disk full) when the device has no room or the file would pass the process's size limit, 5
  // (access denied) for every other failure.
  X_RESULT result = 0;
  // Why it failed, for the log ("write failed: No space left on device (errno 28)"); empty on
  // success.
  std::string reason;
  explicit operator bool() const { return result == 0; }
};

inline constexpr X_RESULT kUserDataAccessDenied = 5;
inline constexpr X_RESULT kUserDataDiskFull = 112;

// Makes the folders up to `path` and replaces the file at `path` with `bytes`.
UserDataWrite WriteUserDataFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace qov::system::xam
