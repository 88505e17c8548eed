#pragma once

// A guest device: a named root in the guest's file namespace ("\Device\Cdrom0") with one tree of
// entries. Devices are held through shared pointers so that an open file keeps its device alive
// after an unmount; entries refer to their device weakly (see entry.h).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qov::filesystem {

class Entry;

class Device : public std::enable_shared_from_this<Device> {
 public:
  explicit Device(std::string mount_path) : mount_path_(std::move(mount_path)) {}
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Prepares the device (reads its root); false when it cannot be used. Logs the reason.
  virtual bool Initialize() = 0;

  const std::string& mount_path() const { return mount_path_; }
  virtual bool is_read_only() const = 0;
  // The root entry; null before a successful Initialize.
  virtual std::shared_ptr<Entry> root_entry() = 0;

  // The entry at `path` below the root ('\' or '/' separated, "." and ".." clamped at the root),
  // or null.
  std::shared_ptr<Entry> ResolvePath(std::string_view path);

  // Volume answers.
  virtual uint32_t total_allocation_units() const = 0;
  virtual uint32_t available_allocation_units() const = 0;
  virtual uint32_t sectors_per_allocation_unit() const = 0;
  virtual uint32_t bytes_per_sector() const = 0;

 private:
  std::string mount_path_;
};

}  // namespace qov::filesystem
