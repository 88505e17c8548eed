// Host-folder devices. Files are opened and listed through the host-file layer; new files and
// folders are made with open(O_CREAT | O_EXCL) and mkdir directly, so that making an entry never
// truncates a host file that appeared since the folder was listed.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/logging.h"
#include "filesystem/access.h"
#include "filesystem/host_path_device.h"

namespace qov::filesystem {
HostPathDevice::HostPathDevice(std::string mount_path, std::filesystem::path host_path,
                               bool read_only)
    : Device(std::move(mount_path)), host_path_(std::move(host_path)), read_only_(read_only) {}

HostPathDevice::~HostPathDevice() = default;

bool HostPathDevice::Initialize() {
  FileInfo info;
  if (!GetInfo(host_path_, &info) || info.type != FileInfo::Type::kDirectory) {
    QOV_LOG_ERROR(kLogFs, "Host folder for {} is missing or not a folder: {}", mount_path(),
                  PathToUtf8(host_path_));
    return false;
  }
  root_ =
      std::make_shared<HostPathEntry>(weak_from_this(), read_only_, nullptr, "", host_path_, info);
  return true;
}

std::shared_ptr<Entry> HostPathDevice::root_entry() {
  return root_;
}

HostPathEntry::HostPathEntry(std::weak_ptr<Device> device, bool read_only, Entry* parent,
                             std::string_view name, std::filesystem::path host_path,
                             const FileInfo& info)
    : Entry(std::move(device), parent, name),
      host_path_(std::move(host_path)),
      read_only_(read_only) {
  TakeInfo(info);
}

void HostPathEntry::TakeInfo(const FileInfo& info) {
  uint32_t attributes =
      info.type == FileInfo::Type::kDirectory ? kFileAttributeDirectory : kFileAttributeNormal;
  if (read_only_) {
    attributes |= kFileAttributeReadOnly;
  }
  set_attributes(attributes);
  host_type_.store(info.type, std::memory_order_relaxed);
  set_size(info.total_size);
  set_timestamps(info.create_timestamp, info.access_timestamp, info.write_timestamp);
}

X_STATUS HostPathEntry::Open(uint32_t desired_access, std::unique_ptr<File>* out_file) {
  out_file->reset();
  const uint32_t granted = GrantedAccess(desired_access, read_only_);
  std::unique_ptr<FileHandle> handle =
      FileHandle::OpenExisting(host_path_, AccessReads(granted), AccessWrites(granted));
  if (!handle) {
    std::error_code ec;
    return std::filesystem::exists(host_path_, ec) ? X_STATUS_ACCESS_DENIED : X_STATUS_NO_SUCH_FILE;
  }
  *out_file = std::make_unique<HostPathFile>(granted, shared_from_this(), std::move(handle));
  return X_STATUS_SUCCESS;
}

void HostPathEntry::NoteWritten() {
  FileInfo info;
  if (GetInfo(host_path_, &info)) {
    set_timestamps(create_timestamp(), info.access_timestamp, info.write_timestamp);
  }
}

std::unique_ptr<memory::MappedMemory> HostPathEntry::OpenMapped(memory::MappedMemory::Mode mode,
                                                                uint64_t offset, uint64_t length) {
  // A FIFO, socket or device node goes to the mapping too, which refuses it with its warning.
  if (is_directory() || (mode == memory::MappedMemory::Mode::kReadWrite && read_only_)) {
    return nullptr;
  }
  auto mapping = memory::MappedMemory::Open(host_path_, mode, offset, length);
  if (mapping && mode == memory::MappedMemory::Mode::kReadWrite) {
    ExtendSize(offset + mapping->size());
  }
  return mapping;
}

std::vector<std::shared_ptr<Entry>> HostPathEntry::ListChildren() {
  std::vector<std::shared_ptr<Entry>> children;
  std::weak_ptr<Device> device = this->device();
  for (const FileInfo& info : ListFiles(host_path_)) {
    children.push_back(std::make_shared<HostPathEntry>(
        device, read_only_, this, PathToUtf8(info.name), host_path_ / info.name, info));
  }
  return children;
}

std::shared_ptr<Entry> HostPathEntry::CreateEntryInternal(std::string_view name,
                                                          uint32_t attributes) {
  std::filesystem::path host_path = host_path_ / PathFromUtf8(name);
  if (attributes & kFileAttributeDirectory) {
    if (::mkdir(host_path.c_str(), 0777) != 0) {
      QOV_LOG_WARN(kLogFs, "Cannot create folder {} (errno {})", PathToUtf8(host_path), errno);
      return nullptr;
    }
  } else {
    int fd = ::open(host_path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
      QOV_LOG_WARN(kLogFs, "Cannot create file {} (errno {})", PathToUtf8(host_path), errno);
      return nullptr;
    }
    ::close(fd);
  }
  FileInfo info;
  if (!GetInfo(host_path, &info)) {
    return nullptr;
  }
  return std::make_shared<HostPathEntry>(device(), read_only_, this, name, host_path, info);
}

namespace {

X_STATUS DeleteStatus(int error) {
  switch (error) {
    case ENOTEMPTY:
    case EEXIST:
      return X_STATUS_DIRECTORY_NOT_EMPTY;
    case EISDIR:
      return X_STATUS_FILE_IS_A_DIRECTORY;
    case ENOTDIR:
      return X_STATUS_NOT_A_DIRECTORY;
    case ENOENT:
      return X_STATUS_NO_SUCH_FILE;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY:
      return X_STATUS_ACCESS_DENIED;
    default:
      return X_STATUS_UNSUCCESSFUL;
  }
}

}  // namespace

X_STATUS HostPathEntry::DeleteEntryInternal(Entry* child, DeleteKind kind) {
  const std::filesystem::path& path = static_cast<HostPathEntry*>(child)->host_path();
  // Files can reach a host folder behind its listing (the user copies a save in, or the same
  // folder is mounted under a second name): the host's own calls decide in the same step as they
  // delete. rmdir refuses a folder that is not empty and unlink a folder; both remove a symbolic
  // link itself, never what it points to. Only a deletion of either kind takes the whole tree.
  int result = 0;
  switch (kind) {
    case DeleteKind::kAny: {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (ec) {
        QOV_LOG_WARN(kLogFs, "Cannot delete {}: {}", child->absolute_path(), ec.message());
        return DeleteStatus(ec.value());
      }
      return X_STATUS_SUCCESS;
    }
    case DeleteKind::kFile:
      result = ::unlink(path.c_str());
      break;
    case DeleteKind::kEmptyDirectory:
      result = ::rmdir(path.c_str());
      break;
  }
  if (result != 0) {
    const int error = errno;
    QOV_LOG_WARN(kLogFs, "Cannot delete {} (errno {})", child->absolute_path(), error);
    return DeleteStatus(error);
  }
  return X_STATUS_SUCCESS;
}

bool HostPathEntry::IsSameFile(const Entry& other) const {
  if (&other == this) {
    return true;
  }
  const auto* host = dynamic_cast<const HostPathEntry*>(&other);
  struct stat mine {};
  struct stat theirs {};
  return host && ::stat(host_path_.c_str(), &mine) == 0 &&
         ::stat(host->host_path_.c_str(), &theirs) == 0 && mine.st_dev == theirs.st_dev &&
         mine.st_ino == theirs.st_ino;
}

std::shared_ptr<Entry> HostPathEntry::MoveEntryInternal(Entry* child, Entry* new_parent,
                                                        std::string_view new_name) {
  // The caller checked that both entries belong to this entry's device, a host-folder device.
  const std::filesystem::path& from = static_cast<HostPathEntry*>(child)->host_path();
  std::filesystem::path to =
      static_cast<HostPathEntry*>(new_parent)->host_path() / PathFromUtf8(new_name);
  // RENAME_NOREPLACE makes "the destination is free" and the rename one step on the host, so an
  // entry that appeared there since the listing is never replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    QOV_LOG_WARN(kLogFs, "Cannot move {} to {} (errno {})", PathToUtf8(from), PathToUtf8(to),
                 errno);
    return nullptr;
  }
  FileInfo info;
  if (!GetInfo(to, &info)) {
    return nullptr;
  }
  return std::make_shared<HostPathEntry>(device(), read_only_, new_parent, new_name, to, info);
}

HostPathFile::HostPathFile(uint32_t file_access, std::shared_ptr<Entry> entry,
                           std::unique_ptr<FileHandle> handle)
    : File(file_access, std::move(entry)), handle_(std::move(handle)) {}

X_STATUS HostPathFile::ReadSync(std::span<uint8_t> buffer, uint64_t offset,
                                size_t* out_bytes_read) {
  *out_bytes_read = 0;
  if (!can_read()) {
    return X_STATUS_ACCESS_DENIED;
  }
  if (!handle_->Read(offset, buffer.data(), buffer.size(), out_bytes_read)) {
    return X_STATUS_END_OF_FILE;
  }
  return X_STATUS_SUCCESS;
}

X_STATUS HostPathFile::WriteSync(std::span<const uint8_t> buffer, uint64_t offset,
                                 size_t* out_bytes_written) {
  *out_bytes_written = 0;
  if (!can_write()) {
    return X_STATUS_ACCESS_DENIED;
  }
  const bool written = handle_->Write(offset, buffer.data(), buffer.size(), out_bytes_written);
  const int error_number = errno;
  // What reached the file counts, whether or not the rest followed.
  if (*out_bytes_written != 0) {
    entry()->ExtendSize(offset + *out_bytes_written);
    entry()->NoteWritten();
  }
  if (!written) {
    const bool full = error_number == ENOSPC || error_number == EDQUOT || error_number == EFBIG;
    return full ? X_STATUS_DISK_FULL : X_STATUS_UNSUCCESSFUL;
  }
  return X_STATUS_SUCCESS;
}

X_STATUS HostPathFile::SetLength(uint64_t length) {
  if (!can_write()) {
    return X_STATUS_ACCESS_DENIED;
  }
  if (!handle_->SetLength(length)) {
    return X_STATUS_UNSUCCESSFUL;
  }
  entry()->set_size(length);
  entry()->NoteWritten();
  return X_STATUS_SUCCESS;
}

}  // namespace qov::filesystem
