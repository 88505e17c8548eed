#pragma once

// Host files: conversion between UTF-8 text and host paths, the folders the application starts
// from, helpers over C stdio streams, a host file handle with positioned reads and writes, and the
// attributes of one file or the entries of one folder.
//
// Every failure is reported by the result (false, null, an empty value or a negative position);
// nothing here throws and nothing logs, except `FileHandle::Read` into memory the process may not
// write (see there). The functions keep no state and may be called from any thread.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qov::filesystem {

// Host paths are `std::filesystem::path`; the rest of the system keeps UTF-8 text and converts at
// this boundary. On Linux a path's native text is the bytes of its UTF-8 form, so both
// conversions copy the bytes unchanged (a host name that is not valid UTF-8 survives a round trip).
std::string PathToUtf8(const std::filesystem::path& path);
std::filesystem::path PathFromUtf8(std::string_view text);

// The folder that holds the running executable (from /proc/self/exe); empty when unavailable.
std::filesystem::path GetExecutableFolder();

// The user's Documents folder: XDG_DOCUMENTS_DIR from user-dirs.dirs in $XDG_CONFIG_HOME (default
// ~/.config), else $HOME/Documents. The folder is not created. Empty when no home folder is known.
std::filesystem::path GetDocumentsFolder();

// Creates the file, or truncates an existing one to 0 bytes; true on success.
bool CreateEmptyFile(const std::filesystem::path& path);

// Opens a C stdio stream with the C library's mode strings ("rb", "wb", "a+b", ...); null on
// failure. The caller closes it with fclose.
FILE* OpenFile(const std::filesystem::path& path, std::string_view mode);

// Moves the stream position; `origin` is SEEK_SET, SEEK_CUR or SEEK_END. True on success.
bool Seek(FILE* file, int64_t offset, int origin);
// The stream position, negative on failure.
int64_t Tell(FILE* file);
// Flushes the stream and sets its file's length. A position beyond the new end moves to the new
// end; a position at or before it stays. False when any step fails.
bool TruncateStream(FILE* file, uint64_t length);

// Access rights of `FileHandle::OpenExisting`, in the console's access-mask encoding.
inline constexpr uint32_t kFileReadData = 0x00000001;
inline constexpr uint32_t kFileWriteData = 0x00000002;
inline constexpr uint32_t kFileAppendData = 0x00000004;
inline constexpr uint32_t kFileReadAttributes = 0x00000080;
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericRead = 0x80000000;

// An open host file, owned exclusively by whoever opened it. Every transfer carries its own
// offset, so one handle may be read and written from several threads at once.
class FileHandle {
 public:
  // Opens an existing file or folder. Of `desired_access` only the generic read, write, execute and
  // all rights and the read-data, write-data and append-data rights count (generic-all means read
  // and write); any other right is dropped. Read and write data are granted as asked; with neither
  // the handle allows no transfer. A folder opens too, for listing-style use: it never allows a
  // transfer. Null when the path does not exist or access is refused.
  static std::unique_ptr<FileHandle> OpenExisting(const std::filesystem::path& path,
                                                  uint32_t desired_access);

  virtual ~FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Reads up to `length` bytes at `file_offset`. True with the byte count on success; a read that
  // reaches the end of the file returns the bytes before it. A read of at least one byte that
  // starts at or beyond the end fails, as does a read into memory the process may not write
  // (logged as a warning on the core category) or a read on a folder or a handle without read
  // access. `*out_bytes_read` is 0 on failure.
  virtual bool Read(uint64_t file_offset, void* buffer, size_t length, size_t* out_bytes_read) = 0;
  // Writes `length` bytes at `file_offset` (the file grows as needed). `*out_bytes_written` is 0
  // on failure.
  virtual bool Write(uint64_t file_offset, const void* buffer, size_t length,
                     size_t* out_bytes_written) = 0;
  // Sets the file's length (truncating or extending with zeros).
  virtual bool SetLength(uint64_t length) = 0;
  // Writes the file's data through to the storage device.
  virtual bool Flush() = 0;

  const std::filesystem::path& path() const { return path_; }

 protected:
  explicit FileHandle(std::filesystem::path path) : path_(std::move(path)) {}

 private:
  std::filesystem::path path_;
};

// One file or folder. Timestamps are 100-ns units since 1601-01-01 (UTC).
struct FileInfo {
  enum class Type : uint32_t {
    kFile = 0,
    kDirectory = 1,
  };
  Type type = Type::kFile;
  std::filesystem::path name;  // the entry's own name (last component)
  std::filesystem::path path;  // the folder that holds the entry
  uint64_t total_size = 0;     // 0 for a folder
  uint64_t create_timestamp = 0;
  uint64_t access_timestamp = 0;
  uint64_t write_timestamp = 0;
};

// The attributes of one path (symbolic links followed). On failure returns false and leaves
// `out_info` an empty entry. `name` is empty for a path that ends in a separator.
bool GetInfo(const std::filesystem::path& path, FileInfo* out_info);

// The entries of a folder in the host's order, without "." and "..". A folder that cannot be
// listed (missing, not a folder, no permission) gives an empty list, as an empty folder does.
std::vector<FileInfo> ListFiles(const std::filesystem::path& path);

}  // namespace qov::filesystem
