#pragma once

// Host files: conversion between UTF-8 text and host paths, the folders the application starts
// from, helpers over C stdio streams, a host file handle with positioned reads and writes, and the
// attributes of one file or the entries of one folder.
//
// Every failure is reported by the result (false, null, an empty value or a negative position);
// nothing here throws and nothing logs, except `FileHandle::Read` into memory the process may not
// write and the refusal to open a host file that is neither a regular file nor a folder (see
// there). The functions keep no state and may be called from any thread.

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
// failure. The descriptor is closed on exec, so programs the process starts never inherit it.
// The caller closes the stream with fclose.
FILE* OpenFile(const std::filesystem::path& path, std::string_view mode);

// What ReplaceFileContents reports when it fails: the step ("create" the temporary file,
// "write" it, "replace" the target with it) and the errno value.
struct ReplaceFileError {
  const char* step = "";
  int error_number = 0;
};
// Replaces the whole content of the file at `path` so that no failure leaves it half written:
// the bytes go to a new temporary file beside the target, made under a name nobody can have
// prepared (created exclusively, never through a link), flushed to the device, and renamed over
// the target only then. An existing target keeps its permission bits (a new one gets the
// process's default); a target that is a symbolic link stays one, and the file it leads to is
// the one replaced. False, with the target as it was and no temporary file left, on failure.
// The temporary file is named "." + the target's name + "." + 16 random lower-case hexadecimal
// digits + ".tmp" and locked (flock) by its writer until it has been renamed or removed. Each
// call first removes the temporary files that writers which died (a killed process) left in the
// folder: those whose lock nobody holds.
bool ReplaceFileContents(const std::filesystem::path& path, std::string_view bytes,
                         ReplaceFileError* error = nullptr);
// Removes from `folder` the temporary files of interrupted replacements (see above), leaving
// those that a live writer still holds. Failures are ignored.
void RemoveStaleReplacementFiles(const std::filesystem::path& folder);

// Moves the stream position; `origin` is SEEK_SET, SEEK_CUR or SEEK_END. True on success.
bool Seek(FILE* file, int64_t offset, int origin);
// The stream position, negative on failure.
int64_t Tell(FILE* file);
// Flushes the stream and sets its file's length. A position beyond the new end moves to the new
// end; a position at or before it stays. False when any step fails.
bool TruncateStream(FILE* file, uint64_t length);

// An open host file, owned exclusively by whoever opened it. Every transfer carries its own
// offset, so one handle may be read and written from several threads at once.
class FileHandle {
 public:
  // Opens an existing regular file or folder for reading, writing, both or neither (a reference
  // that allows no transfer); any other kind of host file is refused (see OpenRegularFileOrFolder).
  // A folder opens too, for listing-style use: it never allows a transfer. Null when the path does
  // not exist or access is refused. (The file system turns guest access masks into this mode.)
  static std::unique_ptr<FileHandle> OpenExisting(const std::filesystem::path& path, bool read,
                                                  bool write);

  virtual ~FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Reads up to `length` bytes at `file_offset`. True with the byte count on success; a read that
  // reaches the end of the file returns the bytes before it. A read of at least one byte that
  // starts at or beyond the end fails, as does a read into memory the process may not write
  // (logged as a warning on the core category) or a read on a folder or a handle without read
  // access. `*out_bytes_read` is 0 on failure.
  virtual bool Read(uint64_t file_offset, void* buffer, size_t length, size_t* out_bytes_read) = 0;
  // Writes `length` bytes at `file_offset` (the file grows as needed). `*out_bytes_written` is
  // what reached the file, also when the write fails part-way (a full device, a file-size limit);
  // errno then holds the failing call's reason (ENOSPC when the device took nothing more without
  // saying why).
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

// A host time (seconds and nanoseconds since 1970-01-01, UTC) in 100-ns units since 1601-01-01:
// times before 1601 give 0 and times beyond the last 64-bit signed value give that value.
uint64_t ToFileTime(int64_t seconds, uint32_t nanoseconds);

// One file or folder. Timestamps are 100-ns units since 1601-01-01 (UTC).
struct FileInfo {
  // What the host says the entry is. Only regular files and folders can be opened: the other
  // kinds are listed as what they are and refused at open.
  enum class Type : uint32_t {
    kFile = 0,
    kDirectory = 1,
    kFifo = 2,
    kSocket = 3,
    kCharacterDevice = 4,
    kBlockDevice = 5,
    kOther = 6,
  };
  Type type = Type::kFile;
  std::filesystem::path name;  // the entry's own name (last component)
  std::filesystem::path path;  // the folder that holds the entry
  uint64_t total_size = 0;     // 0 for a folder
  uint64_t create_timestamp = 0;
  uint64_t access_timestamp = 0;
  uint64_t write_timestamp = 0;
};

// "regular file", "folder", "FIFO", "socket", "character device", "block device" or "special file".
const char* FileTypeName(FileInfo::Type type);

// open(2) of a host path that must be a regular file or a folder. The open itself never blocks
// (it runs with O_NONBLOCK, which is cleared again afterwards), and anything else (a FIFO, a
// socket, a device node) is refused with a warning naming the path and its kind. `flags` are
// open(2)'s; the descriptor, or -1 with errno set (ENXIO for a refused kind).
int OpenRegularFileOrFolder(const std::filesystem::path& path, int flags);

// The attributes of one path (symbolic links followed). On failure returns false and leaves
// `out_info` an empty entry. `name` is empty for a path that ends in a separator.
bool GetInfo(const std::filesystem::path& path, FileInfo* out_info);

// The entries of a folder in the host's order, without "." and "..". A folder that cannot be
// listed (missing, not a folder, no permission) gives an empty list, as an empty folder does.
std::vector<FileInfo> ListFiles(const std::filesystem::path& path);

}  // namespace qov::filesystem
