/*
 * Ties an open file to its entry and device, and answers access checks from the granted mask.
 */
#include "filesystem/file.h"

#include "filesystem/access.h"
#include "filesystem/device.h"
#include "filesystem/entry.h"

namespace qov::filesystem {

// `device_` is taken from `entry_` because the parameter is already moved from, so `entry_` must
// stay declared first.
File::File(uint32_t file_access, std::shared_ptr<Entry> entry)
    : file_access_(file_access),
      entry_(std::move(entry)),
      device_(entry_ ? entry_->device() : nullptr) {}

bool File::can_read() const {
  return AccessReads(file_access_);
}

bool File::can_write() const {
  return AccessWrites(file_access_);
}

}  // namespace qov::filesystem
