#pragma once

// An open file or directory of a guest device. The kernel's file objects wrap one each and
// serialise their own use of it; transfers carry their own offset. An open file is owned by the
// `std::unique_ptr` its open handed out; destroying it closes the file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "filesystem/entry_values.h"

namespace qov::filesystem {

class Device;
class Entry;

class File {
 public:
  virtual ~File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The entry this file was opened on; it stays valid while the file is open, even when the
  // entry is deleted meanwhile.
  Entry* entry() const { return entry_.get(); }
  // The access mask granted at open (see GrantedAccess in access.h).
  uint32_t file_access() const { return file_access_; }
  bool can_read() const;
  bool can_write() const;

  // Reads up to buffer.size() bytes at `offset`. X_STATUS_ACCESS_DENIED without read access,
  // X_STATUS_END_OF_FILE when the host read fails (a read that starts at or past the end).
  virtual X_STATUS ReadSync(std::span<uint8_t> buffer, uint64_t offset,
                            size_t* out_bytes_read) = 0;
  // Writes at `offset`, growing the file as needed; the entry's size follows.
  // X_STATUS_ACCESS_DENIED without write access. A write that fails part-way reports the bytes
  // that reached the file in `*out_bytes_written` with its failure (X_STATUS_DISK_FULL for a full
  // device or a file-size limit).
  virtual X_STATUS WriteSync(std::span<const uint8_t> buffer, uint64_t offset,
                             size_t* out_bytes_written) = 0;
  // Sets the length (truncating or extending with zeros); the entry's size follows.
  // X_STATUS_ACCESS_DENIED without write access.
  virtual X_STATUS SetLength(uint64_t length) = 0;

 protected:
  // `file_access` is the granted mask; the file holds `entry` and its device.
  File(uint32_t file_access, std::shared_ptr<Entry> entry);

 private:
  uint32_t file_access_;
  std::shared_ptr<Entry> entry_;
  std::shared_ptr<Device> device_;  // keeps the device alive while the file is open
};

}  // namespace qov::filesystem
