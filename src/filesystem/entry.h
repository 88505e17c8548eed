#pragma once

// One file or directory of a guest device. Entries form one tree per device; a directory's
// children are read from the host the first time they are needed and kept in byte order of their
// names, which is the order `GetNextChildMatching` walks.
//
// Ownership: a directory owns its children and a device owns its root; everything that hands out
// an entry (resolution, child look-ups, creation) hands out a `std::shared_ptr<Entry>`, which keeps
// that entry alive for as long as the caller holds it. An entry holds its parent and its device
// weakly: `parent()` and `device()` answer a live object or null, never a dangling pointer. An open
// `File` holds its entry and its device, so both stay usable while the file is open; the file is
// owned by its `std::unique_ptr` alone (destroying it closes it).
//
// A deleted entry (deleted through the file system, or gone from the host when its folder was
// refreshed) knows it: it leaves its parent's children, answers null as its parent and nothing can
// be created below it, deleted through it or resolved through it. Open files on it stay usable.
//
// Listings: changes made through the file system (create, delete, writes, length changes) keep a
// folder's listing current, and a write or length change moves the entry's write time. Changes
// made on the host directly are seen only after `Refresh` on the folder, which rereads it and
// keeps the entry objects of the names still present.
//
// Names are compared ignoring ASCII case, because the guest's file system is case-insensitive
// while a host folder may not be. When several children match a name that way, the one whose name
// is byte-for-byte equal wins, else the first in the stored (byte-sorted) order: with host files
// "Data.bin" and "data.bin", the guest's "DATA.BIN" opens "Data.bin" and "data.bin" opens
// "data.bin".
//
// Tree walks and changes of the children run under the global critical region (taken here; it is
// recursive); the host is read outside it where the caller does not hold it already. Sizes and
// times are atomic, since open files update them from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/entry_values.h"
#include "filesystem/mapped_memory.h"

namespace qov::string {
class WildcardPattern;
}

namespace qov::filesystem {

class Device;
class File;

// What a deletion may remove. The host decides in the same step as it deletes, so an entry that
// changed on the host since its folder was listed is judged by what it is now.
enum class DeleteKind {
  kAny,             // a file, or a directory with all its contents
  kFile,            // only a file
  kEmptyDirectory,  // only a directory without children
};

class Entry : public std::enable_shared_from_this<Entry> {
 public:
  virtual ~Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // The device of this entry; null once the device is gone (unmounted, with no file open on it).
  std::shared_ptr<Device> device() const { return device_.lock(); }
  // The directory that holds this entry; null for a device root, a deleted entry, or once the
  // directory itself is gone.
  std::shared_ptr<Entry> parent() const;
  // The entry's own name (UTF-8); empty for a device root.
  const std::string& name() const { return name_; }
  // The path below the device root, '\' separated, without a leading separator.
  const std::string& path() const { return path_; }
  // The device's mount path joined with `path` (just `path` once the device is gone).
  std::string absolute_path() const;
  // True once the entry was deleted or vanished from the host.
  bool is_deleted() const { return deleted_.load(std::memory_order_acquire); }

  // 0x10 for a directory; 0x80 for a file; plus 0x01 on a read-only device.
  uint32_t attributes() const { return attributes_.load(std::memory_order_relaxed); }
  bool is_directory() const { return attributes() & kFileAttributeDirectory; }
  uint64_t size() const { return size_.load(std::memory_order_relaxed); }
  void set_size(uint64_t size) { size_.store(size, std::memory_order_relaxed); }
  // Grows the size to `end` when it is smaller (after a write).
  void ExtendSize(uint64_t end);
  // Times in 100-ns units since 1601-01-01, as the host reported them.
  uint64_t create_timestamp() const { return create_timestamp_.load(std::memory_order_relaxed); }
  uint64_t access_timestamp() const { return access_timestamp_.load(std::memory_order_relaxed); }
  uint64_t write_timestamp() const { return write_timestamp_.load(std::memory_order_relaxed); }

  // The child with this name (case rules above), or null.
  std::shared_ptr<Entry> GetChild(std::string_view name);
  // The entry reached by walking the components of `path` from this entry, or null when one is
  // missing. "." and ".." are resolved first and never climb above this entry.
  std::shared_ptr<Entry> ResolvePath(std::string_view path);
  // From child `*index` on, in stored order, the first child whose name matches; `*index` moves
  // past every child examined. Null at the end.
  std::shared_ptr<Entry> GetNextChildMatching(const string::WildcardPattern& pattern,
                                              uint64_t* index);
  size_t child_count();
  // Reads a directory's listing from the host when it was not read yet, outside the global
  // critical region unless the caller holds it, so that a walk under the region finds it loaded.
  void EnsureListed() { EnsureChildren(); }

  // Creates a child (a directory when `attributes` has 0x10). Null when the name is not a plain
  // name, a child of that name exists, this is not a directory or is deleted, the device is
  // read-only or gone, or the host refuses.
  std::shared_ptr<Entry> CreateEntry(std::string_view name, uint32_t attributes);
  // Deletes a child of the kind `kind` allows (kAny: a directory with all its contents). The status
  // is X_STATUS_SUCCESS, X_STATUS_ACCESS_DENIED on a read-only or gone device,
  // X_STATUS_NO_SUCH_FILE for an entry that is not a child of this one (or already deleted), or
  // the host's refusal: X_STATUS_DIRECTORY_NOT_EMPTY for a directory the host holds children in,
  // X_STATUS_FILE_IS_A_DIRECTORY or X_STATUS_NOT_A_DIRECTORY for the other kind. Open files on
  // the deleted entries keep their entries alive.
  X_STATUS Delete(Entry* child, DeleteKind kind = DeleteKind::kAny);
  // Moves a child of this directory into `new_parent` (a directory of the same device; this one
  // too) under `new_name`, never replacing an entry there. The host entry is renamed, `child` is
  // detached as a deleted entry would be (open files on it keep it), and `new_parent` gains an
  // entry read fresh from the host, whose children are listed anew when a directory moved. False
  // on a read-only or gone device, for an entry that is not a child of this one, when
  // `new_parent` is deleted or not a directory or lies at or below `child`, when the name is not
  // a plain name or is taken (a change of letter case of the child's own name is no clash), or
  // when the host refuses; nothing changes then. Under the global critical region.
  bool MoveChild(Entry* child, Entry* new_parent, std::string_view new_name);
  // Rereads a directory's listing from the host: names still present keep their entry objects
  // (with the host's current size and times), new names get entries, and entries whose names the
  // host no longer has are deleted. Nothing happens for a file or a deleted entry.
  void Refresh();

  // Opens this entry with an access mask (see GrantedAccess in status.h).
  virtual X_STATUS Open(uint32_t desired_access, std::unique_ptr<File>* out_file) = 0;
  // Maps the entry's file into memory; null when the entry cannot be mapped.
  virtual bool can_map() const { return false; }
  virtual std::unique_ptr<memory::MappedMemory> OpenMapped(memory::MappedMemory::Mode mode,
                                                           uint64_t offset, uint64_t length) {
    return nullptr;
  }

  // After a write or a length change through an open file: the host's write time.
  virtual void NoteWritten() {}

  // Whether `other` is this entry's file on the backing store, also under another name (a link,
  // or the same host folder mounted twice). The default knows only the entry itself.
  virtual bool IsSameFile(const Entry& other) const { return &other == this; }

 protected:
  // `parent` is null for a device root.
  Entry(std::weak_ptr<Device> device, Entry* parent, std::string_view name);

  // Reads the children from the backing store. Called without the global critical region unless
  // the caller of the walk holds it; must not touch this entry's children.
  virtual std::vector<std::shared_ptr<Entry>> ListChildren() { return {}; }
  virtual std::shared_ptr<Entry> CreateEntryInternal(std::string_view name,
                                                     uint32_t attributes) = 0;
  // Deletes `child`'s backing entry when it is of the kind `kind` allows, in one step with the
  // check; the status as Delete answers it.
  virtual X_STATUS DeleteEntryInternal(Entry* child, DeleteKind kind) = 0;
  // Renames `child`'s backing entry into `new_parent` (of the same device) under `new_name` without
  // replacing anything there, and answers the moved entry as a fresh object; null when the host
  // refuses. Called under the global critical region. Devices that cannot rename keep the default.
  virtual std::shared_ptr<Entry> MoveEntryInternal(Entry* child, Entry* new_parent,
                                                   std::string_view new_name) {
    return nullptr;
  }

  // Takes size, attributes and times from a fresh entry of the same name.
  void TakeStateFrom(const Entry& fresh);
  void set_attributes(uint32_t attributes) {
    attributes_.store(attributes, std::memory_order_relaxed);
  }
  void set_timestamps(uint64_t create, uint64_t access, uint64_t write) {
    create_timestamp_.store(create, std::memory_order_relaxed);
    access_timestamp_.store(access, std::memory_order_relaxed);
    write_timestamp_.store(write, std::memory_order_relaxed);
  }

 private:
  void EnsureChildren();
  // Replaces the children with `listed` (sorted here), keeping the objects of names present in
  // both; under the global critical region.
  void MergeChildrenLocked(std::vector<std::shared_ptr<Entry>> listed);
  void InsertChildLocked(std::shared_ptr<Entry> child);
  // Marks this entry and every loaded entry below it deleted.
  void MarkDeletedLocked();

  std::weak_ptr<Device> device_;
  std::weak_ptr<Entry> parent_;
  std::string name_;
  std::string path_;
  std::atomic<uint32_t> attributes_{0};
  std::atomic<uint64_t> size_{0};
  std::atomic<uint64_t> create_timestamp_{0};
  std::atomic<uint64_t> access_timestamp_{0};
  std::atomic<uint64_t> write_timestamp_{0};
  std::atomic<bool> deleted_{false};
  std::atomic<bool> children_loaded_{false};
  std::vector<std::shared_ptr<Entry>> children_;
};

}  // namespace qov::filesystem
