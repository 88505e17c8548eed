#pragma once

// A device with nothing on it: its root opens, reads give no bytes and writes are swallowed.
// It stands in for console partitions the game may probe but never needs data from.

#include <memory>
#include <mutex>
#include <string>

#include "filesystem/device.h"
#include "filesystem/entry.h"
#include "filesystem/file.h"

namespace qov::filesystem {

class NullDevice final : public Device {
 public:
  explicit NullDevice(std::string mount_path);
  ~NullDevice() override;

  bool Initialize() override { return true; }
  bool is_read_only() const override { return false; }
  std::shared_ptr<Entry> root_entry() override;

  uint32_t total_allocation_units() const override { return 16; }
  uint32_t available_allocation_units() const override { return 16; }
  uint32_t sectors_per_allocation_unit() const override { return 128; }
  uint32_t bytes_per_sector() const override { return 512; }

 private:
  std::once_flag root_once_;
  std::shared_ptr<Entry> root_;
};

}  // namespace qov::filesystem
