#pragma once

// A host file mapped into memory: read-only or read-write, the whole file or a window of it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace qov::memory {

class MappedMemory {
 public:
  enum class Mode : uint32_t {
    kRead = 0,
    kReadWrite = 1,
  };

  // Maps `length` bytes of the file from `offset` (length 0: to the end of the file). A read-only
  // window must lie inside the file; a read-write window past the end grows the file first, so no
  // access through the view can fault. Null when the file cannot be opened or mapped, the window
  // is empty, or the offset lies beyond the end of a read-only file.
  static std::unique_ptr<MappedMemory> Open(const std::filesystem::path& path, Mode mode,
                                            uint64_t offset = 0, uint64_t length = 0);

  virtual ~MappedMemory() = default;
  MappedMemory(const MappedMemory&) = delete;
  MappedMemory& operator=(const MappedMemory&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Writes changed pages of a read-write view back to the file; true on success.
  virtual bool Flush() = 0;

 protected:
  MappedMemory(uint8_t* data, size_t size) : data_(data), size_(size) {}

 private:
  uint8_t* data_;
  size_t size_;
};

}  // namespace qov::memory
