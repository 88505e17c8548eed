/*
 * Serves a flat directory of byte strings through the file system's device, entry and file
 * interfaces. The device owns the contents; the root entry, its child entries and the opened files
 * hold plain pointers into that one vector, so the vector must stay unchanged and outlive them.
 * Initialize builds the root, listing the root makes one entry per element, opening an entry makes
 * a file, and a read copies straight from the string. Requests to write, resize, create or delete
 * are turned down without touching the contents.
 */
#pragma once

// A guest device of the tests' own: files held in memory at the device root, with names no host
// folder could have (longer than 255 bytes) and reads that fail at a chosen offset, as a broken
// disc would. Read-only; given to VirtualFileSystem::RegisterDevice.

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/device.h"
#include "filesystem/entry.h"
#include "filesystem/file.h"

namespace qov::test {

class MemoryDevice final : public filesystem::Device {
 public:
  struct FileContents {
    std::string name;
    std::string contents;
    // Reads at or past this offset fail with the end-of-file status, as a failing host read does.
    size_t fail_at = std::numeric_limits<size_t>::max();
  };

  MemoryDevice(std::string mount_path, std::vector<FileContents> files)
      : Device(std::move(mount_path)), files_(std::move(files)) {}

  // The device must already be held by a shared_ptr here, since weak_from_this would otherwise
  // hand the root an empty reference. Until this has run, root_entry returns null.
  bool Initialize() override {
    root_ = std::make_shared<MemoryEntry>(weak_from_this(), nullptr, nullptr, &files_);
    return true;
  }
  bool is_read_only() const override { return true; }
  std::shared_ptr<filesystem::Entry> root_entry() override { return root_; }
  // The four figures multiply to 16 * 128 * 512 bytes, 1 MiB, whatever the files hold.
  uint32_t total_allocation_units() const override { return 16; }
  uint32_t available_allocation_units() const override { return 16; }
  uint32_t sectors_per_allocation_unit() const override { return 128; }
  uint32_t bytes_per_sector() const override { return 512; }

 private:
  class MemoryFile final : public filesystem::File {
   public:
    MemoryFile(uint32_t access, std::shared_ptr<filesystem::Entry> entry, const FileContents* file)
        : File(access, std::move(entry)), file_(file) {}
    X_STATUS ReadSync(std::span<uint8_t> buffer, uint64_t offset, size_t* out_read) override {
      *out_read = 0;
      // A read that starts below fail_at is cut short and succeeds; the failure shows on the next
      // one. With 10 bytes and fail_at 4, reading 8 at offset 0 gives 4 bytes and success, and
      // reading at offset 4 gives 0 bytes and the end-of-file status.
      const size_t end = std::min(file_->contents.size(), file_->fail_at);
      if (!can_read() || offset >= end) {
        return X_STATUS_END_OF_FILE;
      }
      *out_read = std::min<size_t>(buffer.size(), end - offset);
      std::memcpy(buffer.data(), file_->contents.data() + offset, *out_read);
      return X_STATUS_SUCCESS;
    }
    X_STATUS WriteSync(std::span<const uint8_t>, uint64_t, size_t* out_written) override {
      *out_written = 0;
      return X_STATUS_ACCESS_DENIED;
    }
    X_STATUS SetLength(uint64_t) override { return X_STATUS_ACCESS_DENIED; }

   private:
    const FileContents* file_;
  };

  class MemoryEntry final : public filesystem::Entry {
   public:
    // The root (file null, listing `files`) or one file.
    MemoryEntry(std::weak_ptr<Device> device, Entry* parent, const FileContents* file,
                const std::vector<FileContents>* files)
        : Entry(std::move(device), parent, file ? file->name : ""), file_(file), files_(files) {
      set_attributes(file ? filesystem::kFileAttributeNormal | filesystem::kFileAttributeReadOnly
                          : filesystem::kFileAttributeDirectory |
                                filesystem::kFileAttributeReadOnly);
      // The full length is reported even when fail_at is lower, so a caller learns of the failure
      // from its reads and not from the size.
      set_size(file ? file->contents.size() : 0);
      set_timestamps(0x01D0000011112222ull, 0x01D0000033334444ull, 0x01D0000055556666ull);
    }
    X_STATUS Open(uint32_t desired_access, std::unique_ptr<filesystem::File>* out) override {
      *out = std::make_unique<MemoryFile>(desired_access, shared_from_this(), file_);
      return X_STATUS_SUCCESS;
    }

   protected:
    std::vector<std::shared_ptr<Entry>> ListChildren() override {
      std::vector<std::shared_ptr<Entry>> children;
      // Only the root has a list; a file entry yields no children. The loop must bind by
      // reference, because each child keeps the address of its element.
      if (files_) {
        for (const FileContents& file : *files_) {
          children.push_back(std::make_shared<MemoryEntry>(device(), this, &file, nullptr));
        }
      }
      return children;
    }
    std::shared_ptr<Entry> CreateEntryInternal(std::string_view, uint32_t) override {
      return nullptr;
    }
    X_STATUS DeleteEntryInternal(Entry*, filesystem::DeleteKind) override {
      return X_STATUS_ACCESS_DENIED;
    }

   private:
    const FileContents* file_;
    const std::vector<FileContents>* files_;
  };

  std::vector<FileContents> files_;
  std::shared_ptr<MemoryEntry> root_;
};

}  // namespace qov::test
