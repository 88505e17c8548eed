#include "filesystem/file.h"

#include "core/filesystem.h"
#include "filesystem/device.h"
#include "filesystem/entry.h"

namespace qov::filesystem {

File::File(uint32_t file_access, std::shared_ptr<Entry> entry)
    : file_access_(file_access),
      entry_(std::move(entry)),
      device_(entry_ ? entry_->device()->shared_from_this() : nullptr) {}

bool File::can_read() const { return file_access_ & (kFileReadData | kGenericRead | kGenericAll); }

bool File::can_write() const {
  return file_access_ & (kFileWriteData | kFileAppendData | kGenericWrite | kGenericAll);
}

}  // namespace qov::filesystem
