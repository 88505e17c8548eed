#include "core/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/logging.h"

namespace qov::filesystem {

std::string PathToUtf8(const std::filesystem::path& path) {
  return path.native();
}

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::filesystem::path GetExecutableFolder() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return {};
  }
  return exe.parent_path();
}

namespace {

std::filesystem::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return home;
  }
  // No usable $HOME (a service environment): the account database still knows the folder.
  struct passwd entry;
  struct passwd* result = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    return result->pw_dir;
  }
  return {};
}

// Reads XDG_DOCUMENTS_DIR from a user-dirs.dirs file. The file is shell syntax, but the only
// forms it defines are XDG_NAME_DIR="$HOME/relative" and XDG_NAME_DIR="/absolute".
std::filesystem::path ReadUserDocumentsDir(const std::filesystem::path& file,
                                           const std::filesystem::path& home) {
  std::ifstream in(file);
  std::string line;
  std::filesystem::path found;
  while (std::getline(in, line)) {
    std::string_view text = line;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
      text.remove_prefix(1);
    }
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
    if (!text.starts_with(kKey)) {
      continue;
    }
    text.remove_prefix(kKey.size());
    if (text.size() < 2 || text.front() != '"') {
      continue;
    }
    size_t close = text.find('"', 1);
    if (close == std::string_view::npos) {
      continue;
    }
    std::string_view value = text.substr(1, close - 1);
    if (value.starts_with("$HOME")) {
      std::string_view rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') {
        continue;  // "$HOMEX" is another variable
      }
      while (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
      }
      if (home.empty()) {
        continue;
      }
      found = rest.empty() ? home : home / std::string(rest);
    } else if (value.starts_with('/')) {
      found = std::string(value);
    }
    // The last assignment wins, as when a shell sources the file.
  }
  return found;
}

}  // namespace

std::filesystem::path GetDocumentsFolder() {
  std::filesystem::path home = HomeFolder();
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else if (!home.empty()) {
    config = home / ".config";
  }
  if (!config.empty()) {
    std::filesystem::path documents = ReadUserDocumentsDir(config / "user-dirs.dirs", home);
    if (!documents.empty()) {
      return documents;
    }
  }
  if (home.empty()) {
    return {};
  }
  return home / "Documents";
}

bool CreateEmptyFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

FILE* OpenFile(const std::filesystem::path& path, std::string_view mode) {
  // glibc's "e" opens with O_CLOEXEC.
  std::string text(mode);
  if (text.find('e') == std::string::npos) {
    text += 'e';
  }
  return std::fopen(path.c_str(), text.c_str());
}

namespace {

// The file a path leads to: the path itself, or the end of its chain of symbolic links (which
// need not exist yet). A chain longer than the host's own limit is left as it is; the rename
// then replaces the link.
std::filesystem::path FollowLinks(std::filesystem::path path) {
  for (int depth = 0; depth < 40; ++depth) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)) || ec) {
      return path;
    }
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) {
      return path;
    }
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

bool WriteWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Fail(ReplaceFileError* error, const char* step, int error_number) {
  if (error != nullptr) {
    error->step = step;
    error->error_number = error_number;
  }
  return false;
}

// "." + the target's name + "." + 16 lower-case hexadecimal digits + ".tmp".
bool IsReplacementTempName(std::string_view name) {
  constexpr size_t kSuffix = 1 + 16 + 4;  // ".0123456789abcdef.tmp"
  if (name.size() < 1 + 1 + kSuffix || name.front() != '.' || !name.ends_with(".tmp")) {
    return false;
  }
  const std::string_view digits = name.substr(name.size() - kSuffix + 1, 16);
  return name[name.size() - kSuffix] == '.' &&
         digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

void RemoveStaleReplacementFiles(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return;
  }
  const int dir_fd = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    if (!IsReplacementTempName(entry->d_name)) {
      continue;
    }
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    // A writer holds its lock until the file has become the target or is gone: a file whose lock
    // is free was left by a writer that died. It is removed only while the name still leads to
    // the very file locked here (a finished writer's file has moved to the target's name).
    struct stat locked {};
    struct stat named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &locked) == 0 &&
        S_ISREG(locked.st_mode) && locked.st_nlink > 0 &&
        ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == locked.st_dev && named.st_ino == locked.st_ino) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

bool ReplaceFileContents(const std::filesystem::path& path, std::string_view bytes,
                         ReplaceFileError* error) {
  const std::filesystem::path target = FollowLinks(path);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  struct stat existing {};
  const bool target_exists = ::stat(target.c_str(), &existing) == 0;
  RemoveStaleReplacementFiles(folder);

  // A fresh random name, created exclusively: nothing someone put beside the target (a link to
  // another file, above all) can be opened by mistake.
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    uint64_t random = 0;
    if (::getentropy(&random, sizeof(random)) != 0) {
      return Fail(error, "create", errno);
    }
    char suffix[24];
    std::snprintf(suffix, sizeof(suffix), ".%016llx.tmp", static_cast<unsigned long long>(random));
    temp = folder / ("." + target.filename().string() + suffix);
    // Mode 0666 lets the umask decide for a new target, as for any file the user creates.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      return Fail(error, "create", errno);
    }
    // The lock tells another writer's clean-up that this file is in use. One that took the file
    // for a dead writer's between the create and the lock has removed it: take another name.
    struct stat created {};
    if (fd >= 0 &&
        (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &created) != 0 || created.st_nlink == 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    return Fail(error, "create", EEXIST);
  }
  // The lock belongs to the open file, which this second descriptor keeps open through the
  // rename, after the first is closed (and its error seen).
  const int lock_fd = ::dup(fd);
  if (lock_fd < 0) {
    const int failure = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(error, "create", failure);
  }
  struct LockHolder {
    int fd;
    ~LockHolder() { ::close(fd); }
  } lock_holder{lock_fd};
  bool ok = WriteWhole(fd, bytes);
  int failure = ok ? 0 : errno;
  if (ok && target_exists && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    ok = false;
    failure = errno;
  }
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    failure = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return Fail(error, "write", failure);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    failure = errno;
    ::unlink(temp.c_str());
    return Fail(error, "replace", failure);
  }
  // The rename itself reaches the device with the folder's own entry list.
  if (const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return true;
}

bool Seek(FILE* file, int64_t offset, int origin) {
  return fseeko(file, offset, origin) == 0;
}

int64_t Tell(FILE* file) {
  return ftello(file);
}

bool TruncateStream(FILE* file, uint64_t length) {
  if (std::fflush(file) != 0) {
    return false;
  }
  int64_t position = ftello(file);
  if (position < 0 || length > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  if (::ftruncate(fileno(file), static_cast<off_t>(length)) != 0) {
    return false;
  }
  if (static_cast<uint64_t>(position) <= length) {
    return true;
  }
  return fseeko(file, 0, SEEK_END) == 0;
}

namespace {

class PosixFileHandle final : public FileHandle {
 public:
  PosixFileHandle(std::filesystem::path path, int fd) : FileHandle(std::move(path)), fd_(fd) {}
  ~PosixFileHandle() override { ::close(fd_); }

  bool Read(uint64_t file_offset, void* buffer, size_t length, size_t* out_bytes_read) override;
  bool Write(uint64_t file_offset, const void* buffer, size_t length,
             size_t* out_bytes_written) override;
  bool SetLength(uint64_t length) override;
  bool Flush() override;

 private:
  int fd_;
};

bool PosixFileHandle::Read(uint64_t file_offset, void* buffer, size_t length,
                           size_t* out_bytes_read) {
  *out_bytes_read = 0;
  if (file_offset > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t got = ::pread(fd_, static_cast<uint8_t*>(buffer) + done, length - done,
                          static_cast<off_t>(file_offset + done));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EFAULT) {
        // The kernel refuses to copy into a page the process may not write (a read-only mapping,
        // or guest memory under a write watch) instead of faulting.
        QOV_LOG_WARN(kLogCore,
                     "Win32FileHandle::Read(..., {}, 0x{:X}, ...) returned ERROR_NOACCESS. "
                     "Read-only memory?",
                     buffer, length);
      }
      return false;
    }
    if (got == 0) {
      break;  // end of file
    }
    done += static_cast<size_t>(got);
  }
  // A positioned read that starts at or beyond the end reads as a failure; the file layer above
  // turns it into the end-of-file status.
  if (done == 0 && length != 0) {
    return false;
  }
  *out_bytes_read = done;
  return true;
}

bool PosixFileHandle::Write(uint64_t file_offset, const void* buffer, size_t length,
                            size_t* out_bytes_written) {
  *out_bytes_written = 0;
  if (file_offset > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t put = ::pwrite(fd_, static_cast<const uint8_t*>(buffer) + done, length - done,
                           static_cast<off_t>(file_offset + done));
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      *out_bytes_written = done;
      return false;
    }
    if (put == 0) {
      // No room and no error: nothing more will go.
      *out_bytes_written = done;
      errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  *out_bytes_written = done;
  return true;
}

bool PosixFileHandle::SetLength(uint64_t length) {
  if (length > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  return ::ftruncate(fd_, static_cast<off_t>(length)) == 0;
}

bool PosixFileHandle::Flush() {
  return ::fsync(fd_) == 0;
}

FileInfo::Type TypeOfMode(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FileInfo::Type::kFile;
    case S_IFDIR:
      return FileInfo::Type::kDirectory;
    case S_IFIFO:
      return FileInfo::Type::kFifo;
    case S_IFSOCK:
      return FileInfo::Type::kSocket;
    case S_IFCHR:
      return FileInfo::Type::kCharacterDevice;
    case S_IFBLK:
      return FileInfo::Type::kBlockDevice;
    default:
      return FileInfo::Type::kOther;
  }
}

uint64_t FileTimeOf(const struct statx_timestamp& time) {
  return ToFileTime(time.tv_sec, time.tv_nsec);
}

// Fills type, size and times from the entry `name` relative to `dir_fd` (or an absolute or
// working-folder path with AT_FDCWD). Symbolic links are followed, as the entries they name are
// what a later open reaches.
bool StatInto(int dir_fd, const char* name, FileInfo* info) {
  struct statx st;
  if (::statx(dir_fd, name, AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME,
              &st) != 0) {
    return false;
  }
  bool directory = S_ISDIR(st.stx_mode);
  info->type = TypeOfMode(st.stx_mode);
  info->total_size = directory ? 0 : st.stx_size;
  // Not every file system records a creation time; the status-change time is the closest.
  info->create_timestamp = FileTimeOf((st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime);
  info->access_timestamp = FileTimeOf(st.stx_atime);
  info->write_timestamp = FileTimeOf(st.stx_mtime);
  return true;
}

}  // namespace

uint64_t ToFileTime(int64_t seconds, uint32_t nanoseconds) {
  // The host has no 100-ns file times since 1601: convert from the Unix epoch. A file system can
  // hold any 64-bit second count, so the sum is formed in 128 bits and then clamped.
  constexpr __int128 kUnixEpochIn1601Units = 116444736000000000;
  const __int128 units =
      static_cast<__int128>(seconds) * 10000000 + nanoseconds / 100 + kUnixEpochIn1601Units;
  if (units < 0) {
    return 0;
  }
  if (units > INT64_MAX) {
    return static_cast<uint64_t>(INT64_MAX);
  }
  return static_cast<uint64_t>(units);
}

const char* FileTypeName(FileInfo::Type type) {
  switch (type) {
    case FileInfo::Type::kFile:
      return "regular file";
    case FileInfo::Type::kDirectory:
      return "folder";
    case FileInfo::Type::kFifo:
      return "FIFO";
    case FileInfo::Type::kSocket:
      return "socket";
    case FileInfo::Type::kCharacterDevice:
      return "character device";
    case FileInfo::Type::kBlockDevice:
      return "block device";
    case FileInfo::Type::kOther:
      break;
  }
  return "special file";
}

int OpenRegularFileOrFolder(const std::filesystem::path& path, int flags) {
  auto refused = [&](uint32_t mode) {
    QOV_LOG_WARN(kLogCore, "Refused to open {}: a {} is not a regular file or folder",
                 path.native(), FileTypeName(TypeOfMode(mode)));
    errno = ENXIO;
    return -1;
  };
  // Without O_NONBLOCK, opening a FIFO waits for a writer; a socket cannot be opened at all
  // (ENXIO) and a device node might do anything. Look before use, then clear the flag.
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0) {
    const int error = errno;
    if ((error == ENXIO || error == ENODEV || error == EOPNOTSUPP) &&
        ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return refused(st.st_mode);
    }
    errno = error;
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return refused(st.st_mode);
  }
  if ((flags & O_NONBLOCK) == 0 && (flags & O_PATH) == 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return fd;
}

std::unique_ptr<FileHandle> FileHandle::OpenExisting(const std::filesystem::path& path, bool read,
                                                     bool write) {
  int flags = 0;
  if (read && write) {
    flags |= O_RDWR;
  } else if (write) {
    flags |= O_WRONLY;
  } else if (read) {
    flags |= O_RDONLY;
  } else {
    // No data access: a reference to the file or folder that allows no transfer.
    flags |= O_PATH;
  }
  int fd = OpenRegularFileOrFolder(path, flags);
  if (fd < 0 && errno == EISDIR) {
    // A folder cannot be opened for writing; it opens for reading, with no transfer possible.
    fd = OpenRegularFileOrFolder(path, O_RDONLY | O_DIRECTORY);
  }
  if (fd < 0) {
    return nullptr;
  }
  return std::make_unique<PosixFileHandle>(path, fd);
}

bool GetInfo(const std::filesystem::path& path, FileInfo* out_info) {
  *out_info = FileInfo{};
  FileInfo info;
  if (path.empty() || !StatInto(AT_FDCWD, path.c_str(), &info)) {
    return false;
  }
  info.path = path.parent_path();
  info.name = path.filename();
  *out_info = std::move(info);
  return true;
}

std::vector<FileInfo> ListFiles(const std::filesystem::path& path) {
  std::vector<FileInfo> entries;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return entries;
  }
  int dir_fd = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    FileInfo info;
    // An entry that vanished since the listing, or a link to nothing, cannot be opened either.
    if (!StatInto(dir_fd, entry->d_name, &info)) {
      continue;
    }
    info.path = path;
    info.name = entry->d_name;
    entries.push_back(std::move(info));
  }
  ::closedir(dir);
  return entries;
}

}  // namespace qov::filesystem
