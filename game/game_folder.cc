/*
 * Checks a game folder by reading a few big-endian header fields of the image and its patch.
 * ValidateGameFolder opens both through XexHeaderFile, whose Open has to succeed first: it checks
 * the fixed header and loads the optional-header table. FindUniqueHeader then searches that table
 * in memory for a block's offset, and the block's fields are read from the file through ReadBytes,
 * which does the bounds check. The image's two versions are kept for the comparison with the
 * patch's source version at the end.
 */
#include "game/game_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane {

namespace {

constexpr uint64_t kFileHeaderSize = 24;
constexpr uint64_t kOffsetHeaderSize = 8;
constexpr uint64_t kOffsetHeaderCount = 20;
constexpr uint64_t kExecutionInfoMinimumSize = 24;
constexpr uint64_t kExecutionInfoVersion = 4;
constexpr uint64_t kExecutionInfoBaseVersion = 8;
constexpr uint64_t kExecutionInfoTitleId = 12;
constexpr uint64_t kDeltaDescriptorMinimumSize = 76;

// The bytes are widened to unsigned 32 bits before the shift; as a plain int, a first byte of 0x80
// or more would be shifted into the sign bit. Bytes 00 00 01 02 give 0x102.
uint32_t LoadBigEndianU32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
         uint32_t{bytes[3]};
}

}  // namespace

XexHeaderFile::~XexHeaderFile() {
  if (fd_ >= 0)
    close(fd_);
}

bool IsRegularGameFile(const std::filesystem::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool XexHeaderFile::Open(const std::filesystem::path& path) {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  file_size_ = -1;
  header_size_ = 0;
  header_count_ = 0;
  table_.clear();
  // Non-blocking, so that a FIFO swapped in after the caller's test cannot hang the open; the
  // type is checked again on the opened file itself.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  // Set before the checks because the reads below need both members. If a check fails, the
  // descriptor stays held until the next Open or the destructor closes it.
  fd_ = fd;
  file_size_ = static_cast<int64_t>(st.st_size);
  if (file_size_ < static_cast<int64_t>(kFileHeaderSize))
    return false;
  uint32_t magic = 0;
  if (!ReadBigEndianU32(0, &magic) || magic != kMagic)
    return false;
  if (!ReadBigEndianU32(kOffsetHeaderSize, &header_size_) ||
      !ReadBigEndianU32(kOffsetHeaderCount, &header_count_)) {
    return false;
  }
  // The first test keeps the subtraction from wrapping, and dividing the room avoids multiplying a
  // count taken from the file: a header of 4096 bytes has room for (4096 - 24) / 8 = 509 entries.
  if (header_size_ < kFileHeaderSize || static_cast<int64_t>(header_size_) > file_size_ ||
      (header_size_ - kFileHeaderSize) / 8 < header_count_ || header_count_ > kMaxOptionalHeaders) {
    return false;
  }
  table_.resize(size_t{header_count_} * 8);
  return ReadBytes(kFileHeaderSize, table_.data(), table_.size());
}

bool XexHeaderFile::ReadBytes(uint64_t offset, uint8_t* bytes, size_t count) const {
  if (fd_ < 0 || file_size_ < 0)
    return false;
  const uint64_t size = static_cast<uint64_t>(file_size_);
  // Compares by subtraction because offset + count could overflow: with a size of 100, 4 bytes at
  // offset 98 are refused, as 2 < 4.
  if (offset > size || size - offset < count)
    return false;
  size_t got = 0;
  while (got < count) {
    // pread may return fewer bytes than asked for, so the loop goes on from `got`.
    const ssize_t n = pread(fd_, bytes + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;  // an error, or the file shrank since it was opened
    got += static_cast<size_t>(n);
  }
  return true;
}

bool XexHeaderFile::ReadBigEndianU32(uint64_t offset, uint32_t* value) const {
  uint8_t bytes[4];
  if (!ReadBytes(offset, bytes, sizeof(bytes)))
    return false;
  *value = LoadBigEndianU32(bytes);
  return true;
}

bool XexHeaderFile::FindUniqueHeader(uint32_t key, bool* found, uint32_t* value) const {
  *found = false;
  if (table_.size() != size_t{header_count_} * 8)
    return false;  // not opened
  // The scan goes on after a match to catch a second one. An absent key gives true with `found`
  // false, so callers test both.
  for (size_t i = 0; i < header_count_; ++i) {
    const uint32_t entry_key = LoadBigEndianU32(&table_[8 * i]);
    const uint32_t entry_value = LoadBigEndianU32(&table_[8 * i + 4]);
    if (entry_key != key)
      continue;
    // A value equal to the header size passes here, so callers still check the room behind it.
    if (*found || entry_value > header_size_)
      return false;
    *found = true;
    *value = entry_value;
  }
  return true;
}

bool XexHeaderFile::ReadDeltaPatchVersions(uint32_t* source_version,
                                           uint32_t* target_version) const {
  if (header_count_ == 0)
    return false;
  bool found = false;
  uint32_t offset = 0;
  if (!FindUniqueHeader(kKeyDeltaPatchDescriptor, &found, &offset) || !found)
    return false;
  // FindUniqueHeader has ensured that the offset is at most the header size, so this cannot wrap.
  // In a header of 4096 bytes, offset 4020 leaves exactly the 76 bytes needed and 4021 is refused.
  const uint64_t room = uint64_t{header_size_} - offset;
  if (room < kDeltaDescriptorMinimumSize)
    return false;
  uint32_t descriptor_size = 0;
  if (!ReadBigEndianU32(offset, &descriptor_size) ||
      descriptor_size < kDeltaDescriptorMinimumSize || descriptor_size > room) {
    return false;
  }
  return ReadBigEndianU32(uint64_t{offset} + 4, target_version) &&
         ReadBigEndianU32(uint64_t{offset} + 8, source_version);
}

int32_t ValidateGameFolder(const std::filesystem::path& folder) {
  const std::filesystem::path image_path = folder / "default.xex";
  const std::filesystem::path patch_path = folder / "default.xexp";
  if (!IsRegularGameFile(image_path))
    return kImageNotRegularFile;
  if (!IsRegularGameFile(patch_path))
    return kPatchNotRegularFile;

  // Declared outside the block so that they outlast the image file, which is closed before the
  // patch is opened.
  uint32_t version = 0;
  uint32_t base_version = 0;
  {
    XexHeaderFile image;
    if (!image.Open(image_path) || image.header_count() == 0)
      return kImageHeaderUnreadable;
    bool found = false;
    uint32_t offset = 0;
    if (!image.FindUniqueHeader(XexHeaderFile::kKeyExecutionInfo, &found, &offset) || !found ||
        uint64_t{image.header_size()} - offset < kExecutionInfoMinimumSize) {
      return kImageHeaderUnreadable;
    }
    uint32_t title_id = 0;
    if (!image.ReadBigEndianU32(uint64_t{offset} + kExecutionInfoVersion, &version) ||
        !image.ReadBigEndianU32(uint64_t{offset} + kExecutionInfoBaseVersion, &base_version) ||
        !image.ReadBigEndianU32(uint64_t{offset} + kExecutionInfoTitleId, &title_id)) {
      return kImageHeaderUnreadable;
    }
    if (title_id != kSupportedTitleId)
      return kImageWrongTitle;
  }

  XexHeaderFile patch;
  uint32_t source = 0;
  uint32_t target = 0;
  if (!patch.Open(patch_path) || !patch.ReadDeltaPatchVersions(&source, &target)) {
    return kPatchHeaderUnreadable;
  }
  if (target != kSupportedTitleUpdateVersion)
    return kPatchWrongTarget;
  // The patch may be made for either version: an image with version 0x2 and base version 0x1
  // accepts a source of 0x2 or 0x1, while 0x3 gives kPatchWrongSource.
  return source == version || source == base_version ? kGameFolderValid : kPatchWrongSource;
}

}  // namespace tolvane
