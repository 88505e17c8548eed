#pragma once

// One file or directory of a guest device. Entries form one tree per device; a directory's
// children are read from the host the first time they are needed and kept in byte order of their
// names, which is the order `GetNextChildMatching` walks.
//
// Names are compared ignoring ASCII case, because the guest's file system is case-insensitive
// while a host folder may not be. When several children match a name that way, the one whose name
// is byte-for-byte equal wins, else the first in the stored (byte-sorted) order: with host files
// "Data.bin" and "data.bin", the guest's "DATA.BIN" opens "Data.bin" and "data.bin" opens
// "data.bin".
//
// Tree walks and changes of the children run under the global critical region (taken here; it is
// recursive). Sizes are atomic, since open files update them from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/mapped_memory.h"
#include "filesystem/status.h"

namespace qov::string {
class WildcardPattern;
}

namespace qov::filesystem {

class Device;
class File;

class Entry : public std::enable_shared_from_this<Entry> {
 public:
  virtual ~Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  Device* device() const { return device_; }
  // The directory that holds this entry; null for a device root.
  Entry* parent() const { return parent_; }
  // The entry's own name (UTF-8); empty for a device root.
  const std::string& name() const { return name_; }
  // The path below the device root, '\' separated, without a leading separator.
  const std::string& path() const { return path_; }
  // The device's mount path joined with `path`.
  std::string absolute_path() const;

  // 0x10 for a directory; 0x80 for a file; plus 0x01 on a read-only device.
  uint32_t attributes() const { return attributes_; }
  bool is_directory() const { return attributes_ & kFileAttributeDirectory; }
  uint64_t size() const { return size_.load(std::memory_order_relaxed); }
  void set_size(uint64_t size) { size_.store(size, std::memory_order_relaxed); }
  // Grows the size to `end` when it is smaller (after a write).
  void ExtendSize(uint64_t end);
  // Times in 100-ns units since 1601-01-01, as the host reported them.
  uint64_t create_timestamp() const { return create_timestamp_; }
  uint64_t access_timestamp() const { return access_timestamp_; }
  uint64_t write_timestamp() const { return write_timestamp_; }

  // The child with this name (case rules above), or null.
  Entry* GetChild(std::string_view name);
  // The entry reached by walking the components of `path` from this entry, or null when one is
  // missing. "." and ".." are resolved first and never climb above this entry.
  Entry* ResolvePath(std::string_view path);
  // From child `*index` on, in stored order, the first child whose name matches; `*index` moves
  // past every child examined. Null at the end.
  Entry* GetNextChildMatching(const string::WildcardPattern& pattern, uint64_t* index);
  size_t child_count();

  // Creates a child (a directory when `attributes` has 0x10). Null when the name is not a plain
  // name, a child of that name exists, this is not a directory, the device is read-only or the
  // host refuses.
  Entry* CreateEntry(std::string_view name, uint32_t attributes);
  // Deletes a child, a directory with all its contents. False on a read-only device or when the
  // host refuses. Open files on the deleted entries keep their entries alive.
  bool Delete(Entry* child);

  // Opens this entry with a data access mask (kFileReadData, kFileWriteData, ...).
  virtual X_STATUS Open(uint32_t desired_access, std::unique_ptr<File>* out_file) = 0;
  // Maps the entry's file into memory; null when the entry cannot be mapped.
  virtual bool can_map() const { return false; }
  virtual std::unique_ptr<memory::MappedMemory> OpenMapped(memory::MappedMemory::Mode mode,
                                                           uint64_t offset, uint64_t length) {
    return nullptr;
  }

 protected:
  Entry(Device* device, Entry* parent, std::string_view name);

  // Reads the children from the backing store; called once, under the global critical region.
  virtual void LoadChildren(std::vector<std::shared_ptr<Entry>>* out_children) {}
  virtual std::shared_ptr<Entry> CreateEntryInternal(std::string_view name,
                                                     uint32_t attributes) = 0;
  virtual bool DeleteEntryInternal(Entry* child) = 0;

  uint32_t attributes_ = 0;
  uint64_t create_timestamp_ = 0;
  uint64_t access_timestamp_ = 0;
  uint64_t write_timestamp_ = 0;

 private:
  void EnsureChildrenLocked();
  void InsertChildLocked(std::shared_ptr<Entry> child);

  Device* device_;
  Entry* parent_;
  std::string name_;
  std::string path_;
  std::atomic<uint64_t> size_{0};
  std::vector<std::shared_ptr<Entry>> children_;
  bool children_loaded_ = false;
};

}  // namespace qov::filesystem
