#pragma once

// A guest device over a host folder, read-only or writable. Guest names are matched to host names
// ignoring ASCII case (see entry.h for the choice among names that differ only in case). The guest
// reaches only what lies below the folder: paths are canonicalised and walked name by name through
// the listed children, so ".." never climbs above the root; symbolic links that the user placed in
// the folder are followed as the host resolves them.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/filesystem.h"
#include "filesystem/device.h"
#include "filesystem/entry.h"
#include "filesystem/file.h"

namespace qov::filesystem {

class HostPathEntry;

class HostPathDevice final : public Device {
 public:
  HostPathDevice(std::string mount_path, std::filesystem::path host_path, bool read_only);
  ~HostPathDevice() override;

  // False (logged) when the host folder is missing or not a folder.
  bool Initialize() override;

  const std::filesystem::path& host_path() const { return host_path_; }
  bool is_read_only() const override { return read_only_; }
  std::shared_ptr<Entry> root_entry() override;

  uint32_t total_allocation_units() const override { return 0x20000; }
  uint32_t available_allocation_units() const override { return 0x20000; }
  uint32_t sectors_per_allocation_unit() const override { return 1; }
  uint32_t bytes_per_sector() const override { return 512; }

 private:
  std::filesystem::path host_path_;
  bool read_only_;
  std::shared_ptr<HostPathEntry> root_;
};

class HostPathEntry final : public Entry {
 public:
  HostPathEntry(std::weak_ptr<Device> device, bool read_only, Entry* parent, std::string_view name,
                std::filesystem::path host_path, const FileInfo& info);

  const std::filesystem::path& host_path() const { return host_path_; }
  // What the host said the entry is when it was listed (a FIFO, socket or device node lists as
  // a file and is refused at open).
  FileInfo::Type host_type() const { return host_type_.load(std::memory_order_relaxed); }

  X_STATUS Open(uint32_t desired_access, std::unique_ptr<File>* out_file) override;
  bool can_map() const override { return host_type() == FileInfo::Type::kFile; }
  std::unique_ptr<memory::MappedMemory> OpenMapped(memory::MappedMemory::Mode mode,
                                                   uint64_t offset, uint64_t length) override;
  void NoteWritten() override;
  // The same host file: device and inode of what both host paths name now (links followed).
  bool IsSameFile(const Entry& other) const override;

 protected:
  std::vector<std::shared_ptr<Entry>> ListChildren() override;
  std::shared_ptr<Entry> CreateEntryInternal(std::string_view name, uint32_t attributes) override;
  X_STATUS DeleteEntryInternal(Entry* child, DeleteKind kind) override;
  std::shared_ptr<Entry> MoveEntryInternal(Entry* child, Entry* new_parent,
                                           std::string_view new_name) override;

 private:
  void TakeInfo(const FileInfo& info);

  std::filesystem::path host_path_;
  bool read_only_;
  std::atomic<FileInfo::Type> host_type_{FileInfo::Type::kFile};
};

// An open host file; transfers go through the host file handle at their own offsets.
class HostPathFile final : public File {
 public:
  HostPathFile(uint32_t file_access, std::shared_ptr<Entry> entry,
               std::unique_ptr<FileHandle> handle);

  X_STATUS ReadSync(std::span<uint8_t> buffer, uint64_t offset, size_t* out_bytes_read) override;
  X_STATUS WriteSync(std::span<const uint8_t> buffer, uint64_t offset,
                     size_t* out_bytes_written) override;
  X_STATUS SetLength(uint64_t length) override;

 private:
  std::unique_ptr<FileHandle> handle_;
};

}  // namespace qov::filesystem
