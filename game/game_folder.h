#pragma once

// The game-folder check: does the folder hold this title's image "default.xex" and its supported
// title-update patch "default.xexp", made for that image? Only a few container header fields of
// both files are read; loading, decryption and patching are the image loader's. The folder comes
// from the user, so every read is bounded by the file's size and only regular files are opened
// (a FIFO, socket or device named like a game file counts as missing: opening never blocks).

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tolvane {

// The one title and title update this program runs.
inline constexpr uint32_t kSupportedTitleId = 0x6E1F0C37;
// Versions hold the major version in bits 0-3, the minor in 4-7, the build in 8-23 and the fix
// level in 24-31: title update 2.0.1.0.
inline constexpr uint32_t kSupportedTitleUpdateVersion = 0x00000102;

// The result of ValidateGameFolder: 0 for the supported set, else the first test that failed.
enum GameFolderStatus : int32_t {
  kGameFolderValid = 0,
  kImageNotRegularFile = 1,
  kImageHeaderUnreadable = 2,  // no XEX2 header with exactly one readable execution-info block
  kImageWrongTitle = 3,
  kPatchNotRegularFile = 4,
  kPatchHeaderUnreadable = 5,  // no XEX2 header with exactly one readable patch descriptor
  kPatchWrongTarget = 6,
  kPatchWrongSource = 7,
};

// A read-only view of one XEX2 file's header fields. All fields are big-endian.
class XexHeaderFile {
 public:
  static constexpr uint32_t kMagic = 0x58455832;  // "XEX2"
  static constexpr uint32_t kKeyExecutionInfo = 0x00040006;
  static constexpr uint32_t kKeyDeltaPatchDescriptor = 0x000005FF;

  XexHeaderFile() = default;
  ~XexHeaderFile();
  XexHeaderFile(const XexHeaderFile&) = delete;
  XexHeaderFile& operator=(const XexHeaderFile&) = delete;

  // The most optional headers a header may list. A real image has a few dozen; the count comes
  // from the file, and a count up to what the header size allows (half a billion entries for a
  // large sparse file) would make the check read for minutes before any window or log line.
  static constexpr uint32_t kMaxOptionalHeaders = 4096;

  // True when the path names a regular file (after following links) that is at least 24 bytes
  // long, starts with the magic, and whose header size (offset 8) is above 23, within the file,
  // and holds the optional-header table of the count at offset 20, a count of at most
  // kMaxOptionalHeaders. The table is read here, in one read.
  bool Open(const std::filesystem::path& path);
  // True and the value when the 4 bytes at `offset` lie inside the file and could be read.
  bool ReadBigEndianU32(uint64_t offset, uint32_t* value) const;
  // True and the two versions when the file has exactly one patch descriptor (key 0x5FF) whose
  // block is more than 75 bytes inside the header area and whose size field is at least 76 and
  // within the header area.
  bool ReadDeltaPatchVersions(uint32_t* source_version, uint32_t* target_version) const;
  // Finds the one optional header with `key` in the table that Open read: false when the key
  // occurs twice or its value lies beyond the header area; `found` tells whether it occurs at all.
  bool FindUniqueHeader(uint32_t key, bool* found, uint32_t* value) const;

  int64_t file_size() const { return file_size_; }
  uint32_t header_size() const { return header_size_; }
  uint32_t header_count() const { return header_count_; }

 private:
  // `count` bytes at `offset`, all inside the file.
  bool ReadBytes(uint64_t offset, uint8_t* bytes, size_t count) const;

  int fd_ = -1;
  int64_t file_size_ = -1;
  uint32_t header_size_ = 0;
  uint32_t header_count_ = 0;
  // The optional-header table as read: key and value of each entry, big-endian.
  std::vector<uint8_t> table_;
};

// True when `path` names a regular file after following links (a directory, a dangling link, a
// FIFO, socket or device, or an entry whose status cannot be read: false).
bool IsRegularGameFile(const std::filesystem::path& path);

// The check of the folder's "default.xex" and "default.xexp" (GameFolderStatus). Never throws and
// never logs; both files are closed again before it returns.
int32_t ValidateGameFolder(const std::filesystem::path& folder);

}  // namespace tolvane
