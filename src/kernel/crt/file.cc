// The Win32 file functions over the virtual file system (see file.h).
//
// Locking: handle look-ups and releases take the object table's lock (the global critical
// region); path resolution, creation, deletion, renames and the child search take it inside the
// file system. Transfers, positions and lengths go through the file object, which takes its own
// mutex and then (for reads into guest memory) the region: so no function here calls into a file
// object while it holds the region, which would take the two in the opposite order.

#include "kernel/crt/file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/string_util.h"
#include "core/wildcard.h"
#include "filesystem/access.h"
#include "filesystem/device.h"
#include "filesystem/entry.h"
#include "filesystem/file.h"
#include "filesystem/virtual_file_system.h"
#include "kernel/export_unit.h"
#include "qov/ppc/critical_region.h"
#include "system/guest_range.h"
#include "system/guest_record.h"
#include "system/guest_text.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/thread_state.h"
#include "system/xevent.h"
#include "system/xfile.h"

namespace qov::kernel::crt {

namespace {

using filesystem::FileDisposition;
using system::object_ref;
using system::XFile;

constexpr uint32_t kInvalidResult = 0xFFFFFFFF;
constexpr uint32_t kFileTypeDisk = 1;
constexpr uint32_t kFileTypeUnknown = 0;
constexpr size_t kCopyChunk = 0x10000;
constexpr size_t kFindNameMax = kFindDataNameSize - 1;

using runtime::OptionalOutputUsable;
using system::CallingKernelState;

// The guest's path text, or nullopt when it is null or has no terminator in readable memory.
std::optional<std::string> ReadPath(const ppc_str_t& path) {
  memory::Memory* memory = runtime::CallerMemory();
  std::string text;
  if (!path || !memory ||
      !runtime::ReadGuestNarrowText(memory->virtual_membase(), path.guest_address(), &text)) {
    return std::nullopt;
  }
  return text;
}

void StoreFileTime(X_FILETIME* out, uint64_t time) {
  out->low = static_cast<uint32_t>(time);
  out->high = static_cast<uint32_t>(time >> 32);
}

uint64_t LoadFileTime(const X_FILETIME& time) {
  return (uint64_t{time.high} << 32) | time.low;
}

// A 64-bit result as two words, the low one first.
void StoreLowHigh(uint8_t* out, uint64_t value) {
  StoreBE32(out, static_cast<uint32_t>(value));
  StoreBE32(out + 4, static_cast<uint32_t>(value >> 32));
}

// The file object behind a handle (retained), or null when the handle names no file object.
object_ref<XFile> LookupFile(system::KernelState* kernel_state, uint32_t handle) {
  return kernel_state ? kernel_state->object_table()->LookupObject<XFile>(handle) : nullptr;
}

// Wraps an opened file in a synchronous file object. The result is the creator's reference: drop
// it once the handle is handed out, so that the handle alone holds the object. Null (the file
// closed) when the object table has no room for a handle.
object_ref<XFile> WrapFile(system::KernelState* kernel_state,
                           std::unique_ptr<filesystem::File> file) {
  object_ref<XFile> object(new XFile(kernel_state, std::move(file), true));
  if (object->handle() == 0) {
    return nullptr;
  }
  return object;
}

FileDisposition MapCreationDisposition(uint32_t disposition) {
  switch (disposition) {
    case kCreateNew:
      return FileDisposition::kCreate;
    case kCreateAlways:
      return FileDisposition::kOverwriteIf;
    case kOpenExisting:
      return FileDisposition::kOpen;
    case kOpenAlways:
      return FileDisposition::kOpenIf;
    case kTruncateExisting:
      return FileDisposition::kOverwrite;
    default:
      return FileDisposition::kOpen;
  }
}

// The next child of a find handle's directory that matches its pattern, advancing its index. The
// find state has no lock of its own: it is read and moved under the global critical region (the
// folder's listing is read before the region is taken).
std::shared_ptr<filesystem::Entry> NextFindMatch(XFile* find) {
  filesystem::Entry* directory = find->file()->entry();
  directory->EnsureListed();
  auto lock = GlobalCriticalRegion::Acquire();
  return directory->GetNextChildMatching(find->find_pattern(), &find->find_index());
}

void FillAttributeData(const filesystem::Entry& entry, X_WIN32_FILE_ATTRIBUTE_DATA* data) {
  data->attributes = entry.attributes();
  StoreFileTime(&data->creation_time, entry.create_timestamp());
  StoreFileTime(&data->last_access_time, entry.access_timestamp());
  StoreFileTime(&data->last_write_time, entry.write_timestamp());
  const uint64_t size = entry.size();
  data->size_high = static_cast<uint32_t>(size >> 32);
  data->size_low = static_cast<uint32_t>(size);
}

void FillFindData(const filesystem::Entry& entry, X_WIN32_FIND_DATAA* record) {
  std::memset(record, 0, sizeof(*record));
  FillAttributeData(entry, &record->data);
  const std::string& name = entry.name();
  std::memcpy(record->name, name.data(), std::min(name.size(), kFindNameMax));
}

// The new position of a seek, or nullopt for an unknown method or a target before the start or
// beyond what a host file offset can hold. (All ones, which the file object reads as "the current
// position", lies beyond that too.)
std::optional<uint64_t> SeekTarget(XFile* file, int64_t distance, uint32_t method) {
  __int128 base;
  switch (method) {
    case kFileBegin:
      base = 0;
      break;
    case kFileCurrent:
      base = file->position();
      break;
    case kFileEnd:
      base = file->file()->entry()->size();
      break;
    default:
      return std::nullopt;
  }
  const __int128 target = base + distance;
  if (target < 0 || target > INT64_MAX) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(target);
}

// Sets the event named by a handle, when it names one.
void SetEventByHandle(system::KernelState* kernel_state, uint32_t handle) {
  if (handle == 0) {
    return;
  }
  if (object_ref<system::XEvent> event =
          kernel_state->object_table()->LookupObject<system::XEvent>(handle)) {
    event->Set();
  }
}

enum class Transfer { kRead, kWrite };

// ReadFile and WriteFile: one transfer at the overlapped record's offset, or at the current
// position without one.
bool TransferFile(Transfer direction, uint32_t handle, uint32_t buffer, uint32_t length,
                  ppc_pu32_t transferred, PPCPointer<X_WIN32_OVERLAPPED> overlapped) {
  if (!OptionalOutputUsable(transferred) || !OptionalOutputUsable(overlapped)) {
    return false;
  }
  system::KernelState* kernel_state = CallingKernelState();
  object_ref<XFile> file = LookupFile(kernel_state, handle);
  if (!file) {
    if (direction == Transfer::kRead) {
      QOV_LOG_WARN(kLogKrnl, "qovcrt_ReadFile: invalid handle {:#x}", handle);
    }
    if (transferred) {
      *transferred = 0;
    }
    return false;
  }
  // Every 64-bit offset is the guest's; only a missing record means the current position.
  const std::optional<uint64_t> offset =
      overlapped ? std::optional<uint64_t>((uint64_t{overlapped->offset_high} << 32) |
                                           overlapped->offset_low)
                 : XFile::kUseCurrentPosition;
  uint32_t count = 0;
  const X_STATUS status = direction == Transfer::kRead
                              ? file->Read(buffer, length, offset, &count, 0, true)
                              : file->Write(buffer, length, offset, &count, 0);
  if (overlapped) {
    overlapped->status = 0;
    overlapped->bytes = count;
    // A guest waiting on the record's event must see the transfer end.
    SetEventByHandle(kernel_state, overlapped->event);
  } else if (transferred) {
    *transferred = count;
  }
  return XSucceeded(status);
}

bool CloseFileHandle(uint32_t handle) {
  if (handle == 0 || handle == kInvalidHandle) {
    return false;
  }
  system::KernelState* kernel_state = CallingKernelState();
  if (kernel_state && XSucceeded(kernel_state->object_table()->ReleaseHandle(handle))) {
    return true;
  }
  QOV_LOG_WARN(kLogKrnl, "qovcrt_CloseHandle: unknown handle {:#x}", handle);
  return false;
}

// DeleteFileA and RemoveDirectoryA: the entry at the path goes when it is of the kind asked for.
// `*text` gets the path as read (empty when it could not be).
bool DeletePathOfKind(const ppc_str_t& path, filesystem::VirtualFileSystem::DeleteTarget target,
                      std::string* text) {
  std::optional<std::string> read = ReadPath(path);
  system::KernelState* kernel_state = CallingKernelState();
  *text = read.value_or("");
  return read && kernel_state && kernel_state->file_system()->DeletePath(*read, target);
}

// The result of one copy: whether every byte of the source reached the destination.
bool CopyContents(filesystem::File* source, filesystem::File* destination) {
  std::vector<uint8_t> buffer(kCopyChunk);
  uint64_t offset = 0;
  for (;;) {
    size_t read = 0;
    const X_STATUS status = source->ReadSync(buffer, offset, &read);
    if (XFailed(status) || read == 0) {
      // A failed or empty read is the end only once the source is exhausted: the host's end of
      // file reads as a failure status, and so does a read that fails part-way.
      return offset >= source->entry()->size();
    }
    size_t written = 0;
    const X_STATUS write_status =
        destination->WriteSync(std::span<const uint8_t>(buffer.data(), read), offset, &written);
    if (XFailed(write_status) || written < read) {
      return false;
    }
    offset += written;
  }
}

}  // namespace

uint32_t CreateFileA_entry(ppc_str_t path, ppc_u32_t desired_access, ppc_u32_t share_mode,
                           ppc_ptr_t security_attributes, ppc_u32_t creation_disposition,
                           ppc_u32_t flags_and_attributes, ppc_u32_t template_file) {
  std::optional<std::string> text = ReadPath(path);
  system::KernelState* kernel_state = CallingKernelState();
  if (!text || !kernel_state) {
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_CreateFileA: no readable path at {:#x}", path.guest_address());
    return kInvalidResult;
  }
  std::unique_ptr<filesystem::File> opened;
  filesystem::FileAction action;
  const X_STATUS status = kernel_state->file_system()->OpenFile(
      nullptr, *text, MapCreationDisposition(creation_disposition), desired_access, false, true,
      &opened, &action);
  if (XFailed(status) || !opened) {
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_CreateFileA: FAILED path='{}' status={:#x}", *text, status);
    return kInvalidResult;
  }
  object_ref<XFile> file = WrapFile(kernel_state, std::move(opened));
  if (!file) {
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_CreateFileA: FAILED path='{}' status={:#x}", *text,
                  X_STATUS_NO_MEMORY);
    return kInvalidResult;
  }
  const uint32_t handle = file->handle();
  QOV_LOG_DEBUG(kLogKrnl, "qovcrt_CreateFileA: '{}' -> handle={:#x}", *text, handle);
  return handle;
}

bool ReadFile_entry(ppc_u32_t handle, ppc_ptr_t buffer, ppc_u32_t bytes_to_read,
                    ppc_pu32_t bytes_read, PPCPointer<X_WIN32_OVERLAPPED> overlapped) {
  return TransferFile(Transfer::kRead, handle, buffer.guest_address(), bytes_to_read, bytes_read,
                      overlapped);
}

bool WriteFile_entry(ppc_u32_t handle, ppc_ptr_t buffer, ppc_u32_t bytes_to_write,
                     ppc_pu32_t bytes_written, PPCPointer<X_WIN32_OVERLAPPED> overlapped) {
  return TransferFile(Transfer::kWrite, handle, buffer.guest_address(), bytes_to_write,
                      bytes_written, overlapped);
}

uint32_t SetFilePointer_entry(ppc_u32_t handle, ppc_u32_t distance_low, ppc_pu32_t distance_high,
                              ppc_u32_t move_method) {
  if (!OptionalOutputUsable(distance_high)) {
    return kInvalidResult;
  }
  object_ref<XFile> file = LookupFile(CallingKernelState(), handle);
  if (!file) {
    return kInvalidResult;
  }
  // Without the high word the low word is a signed 32-bit distance.
  const int64_t distance =
      distance_high ? static_cast<int64_t>((uint64_t{*distance_high} << 32) | distance_low)
                    : static_cast<int64_t>(static_cast<int32_t>(distance_low.value()));
  const std::optional<uint64_t> target = SeekTarget(file.get(), distance, move_method);
  if (!target) {
    return kInvalidResult;
  }
  file->set_position(*target);
  if (distance_high) {
    *distance_high = static_cast<uint32_t>(*target >> 32);
  }
  return static_cast<uint32_t>(*target);
}

bool SetFilePointerEx_entry(ppc_u32_t handle, ppc_u32_t distance_high, ppc_u32_t distance_low,
                            ppc_ptr_t new_position, ppc_u32_t move_method) {
  if (!OptionalOutputUsable(new_position, 8)) {
    return false;
  }
  object_ref<XFile> file = LookupFile(CallingKernelState(), handle);
  if (!file) {
    return false;
  }
  const int64_t distance =
      static_cast<int64_t>((uint64_t{distance_high} << 32) | distance_low.value());
  const std::optional<uint64_t> target = SeekTarget(file.get(), distance, move_method);
  if (!target) {
    return false;
  }
  file->set_position(*target);
  if (new_position) {
    StoreLowHigh(static_cast<uint8_t*>(new_position.get()), *target);
  }
  return true;
}

uint32_t GetFileSize_entry(ppc_u32_t handle, ppc_pu32_t size_high) {
  if (!OptionalOutputUsable(size_high)) {
    return kInvalidResult;
  }
  object_ref<XFile> file = LookupFile(CallingKernelState(), handle);
  if (!file) {
    return kInvalidResult;
  }
  const uint64_t size = file->file()->entry()->size();
  if (size_high) {
    *size_high = static_cast<uint32_t>(size >> 32);
  }
  return static_cast<uint32_t>(size);
}

bool GetFileSizeEx_entry(ppc_u32_t handle, ppc_pu64_t size) {
  if (!OptionalOutputUsable(size)) {
    return false;
  }
  object_ref<XFile> file = LookupFile(CallingKernelState(), handle);
  if (!file) {
    return false;
  }
  if (size) {
    *size = file->file()->entry()->size();  // one big-endian value: the high word first
  }
  return true;
}

bool SetEndOfFile_entry(ppc_u32_t handle) {
  object_ref<XFile> file = LookupFile(CallingKernelState(), handle);
  return file && XSucceeded(file->SetLength(file->position()));
}

bool FlushFileBuffers_entry(ppc_u32_t handle) {
  return true;
}

bool CloseHandle_entry(ppc_u32_t handle) {
  return CloseFileHandle(handle);
}

bool FindClose_entry(ppc_u32_t find_handle) {
  return CloseFileHandle(find_handle);
}

uint32_t GetFileType_entry(ppc_u32_t handle) {
  return LookupFile(CallingKernelState(), handle) ? kFileTypeDisk : kFileTypeUnknown;
}

uint32_t FindFirstFileA_entry(ppc_str_t path, PPCPointer<X_WIN32_FIND_DATAA> find_data) {
  std::optional<std::string> text = ReadPath(path);
  system::KernelState* kernel_state = CallingKernelState();
  if (!text || !kernel_state ||
      !runtime::IsGuestRangeWritable(find_data, sizeof(X_WIN32_FIND_DATAA))) {
    QOV_LOG_DEBUG(kLogKrnl,
                  "qovcrt_FindFirstFileA: no readable path at {:#x} or no record at {:#x}",
                  path.guest_address(), find_data.guest_address());
    return kInvalidResult;
  }
  std::string directory;
  std::string pattern;
  try {
    directory = string::Utf8FindBasePathFromPath(*text, '\\');
    pattern = string::Utf8FindNameFromPath(*text, '\\');
  } catch (const utf8::exception&) {
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_FindFirstFileA: dir not found '{}'", *text);
    return kInvalidResult;
  }
  std::unique_ptr<filesystem::File> opened;
  filesystem::FileAction action;
  const X_STATUS status = kernel_state->file_system()->OpenFile(
      nullptr, directory, FileDisposition::kOpen, 0, true, false, &opened, &action);
  object_ref<XFile> find =
      XFailed(status) || !opened ? nullptr : WrapFile(kernel_state, std::move(opened));
  if (!find) {
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_FindFirstFileA: dir not found '{}'", directory);
    return kInvalidResult;
  }
  {
    auto lock = GlobalCriticalRegion::Acquire();
    find->find_pattern().SetPattern(pattern);
    find->find_index() = 0;
  }
  const uint32_t handle = find->handle();
  std::shared_ptr<filesystem::Entry> match = NextFindMatch(find.get());
  if (!match) {
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_FindFirstFileA: no matches for '{}' in '{}'", pattern,
                  directory);
    // Releasing the handle and then the creator's reference frees the object.
    kernel_state->object_table()->ReleaseHandle(handle);
    return kInvalidResult;
  }
  FillFindData(*match, find_data.get());
  QOV_LOG_DEBUG(kLogKrnl, "qovcrt_FindFirstFileA: '{}' first match='{}' handle={:#x}", *text,
                match->name(), handle);
  return handle;
}

bool FindNextFileA_entry(ppc_u32_t find_handle, PPCPointer<X_WIN32_FIND_DATAA> find_data) {
  if (!runtime::IsGuestRangeWritable(find_data, sizeof(X_WIN32_FIND_DATAA))) {
    return false;
  }
  object_ref<XFile> find = LookupFile(CallingKernelState(), find_handle);
  if (!find) {
    return false;
  }
  std::shared_ptr<filesystem::Entry> match = NextFindMatch(find.get());
  if (!match) {
    return false;
  }
  FillFindData(*match, find_data.get());
  return true;
}

uint32_t GetFileAttributesA_entry(ppc_str_t path) {
  std::optional<std::string> text = ReadPath(path);
  system::KernelState* kernel_state = CallingKernelState();
  if (!text || !kernel_state) {
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_GetFileAttributesA: no readable path at {:#x}",
                  path.guest_address());
    return kInvalidResult;
  }
  std::shared_ptr<filesystem::Entry> entry = kernel_state->file_system()->ResolvePath(*text);
  if (!entry) {
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_GetFileAttributesA: not found '{}'", *text);
    return kInvalidResult;
  }
  const uint32_t attributes = entry->attributes();
  QOV_LOG_DEBUG(kLogKrnl, "qovcrt_GetFileAttributesA: '{}' -> attrs={:#x}", *text, attributes);
  return attributes;
}

bool GetFileAttributesExA_entry(ppc_str_t path, ppc_u32_t info_level,
                                PPCPointer<X_WIN32_FILE_ATTRIBUTE_DATA> data) {
  std::optional<std::string> text = ReadPath(path);
  system::KernelState* kernel_state = CallingKernelState();
  if (!text || !kernel_state ||
      !runtime::IsGuestRangeWritable(data, sizeof(X_WIN32_FILE_ATTRIBUTE_DATA))) {
    QOV_LOG_DEBUG(kLogKrnl,
                  "qovcrt_GetFileAttributesExA: no readable path at {:#x} or no record at {:#x}",
                  path.guest_address(), data.guest_address());
    return false;
  }
  std::shared_ptr<filesystem::Entry> entry = kernel_state->file_system()->ResolvePath(*text);
  if (!entry) {
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_GetFileAttributesExA: not found '{}'", *text);
    return false;
  }
  // Whatever the information level: only the standard data exists.
  FillAttributeData(*entry, data.get());
  return true;
}

bool SetFileAttributesA_entry(ppc_str_t path, ppc_u32_t attributes) {
  return true;
}

bool SetFileTime_entry(ppc_u32_t handle, ppc_ptr_t creation_time, ppc_ptr_t last_access_time,
                       ppc_ptr_t last_write_time) {
  return true;
}

uint32_t CompareFileTime_entry(PPCPointer<X_FILETIME> first, PPCPointer<X_FILETIME> second) {
  // A record that cannot be read compares as equal: there is no error answer.
  if (!runtime::IsGuestRangeReadable(first, 8) || !runtime::IsGuestRangeReadable(second, 8)) {
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_CompareFileTime: unreadable record at {:#x} or {:#x}",
                  first.guest_address(), second.guest_address());
    return 0;
  }
  const uint64_t a = LoadFileTime(*first);
  const uint64_t b = LoadFileTime(*second);
  return a < b ? 0xFFFFFFFF : (a > b ? 1 : 0);
}

bool CreateDirectoryA_entry(ppc_str_t path, ppc_ptr_t security_attributes) {
  std::optional<std::string> text = ReadPath(path);
  system::KernelState* kernel_state = CallingKernelState();
  return text && kernel_state &&
         kernel_state->file_system()->CreatePath(*text, filesystem::kFileAttributeDirectory);
}

bool DeleteFileA_entry(ppc_str_t path) {
  std::string text;
  if (!DeletePathOfKind(path, filesystem::VirtualFileSystem::DeleteTarget::kFile, &text)) {
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_DeleteFileA: FAILED '{}'", text);
    return false;
  }
  return true;
}

bool RemoveDirectoryA_entry(ppc_str_t path) {
  std::string text;
  if (!DeletePathOfKind(path, filesystem::VirtualFileSystem::DeleteTarget::kEmptyDirectory,
                        &text)) {
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_RemoveDirectoryA: FAILED '{}'", text);
    return false;
  }
  return true;
}

bool MoveFileA_entry(ppc_str_t existing_path, ppc_str_t new_path) {
  std::optional<std::string> from = ReadPath(existing_path);
  std::optional<std::string> to = ReadPath(new_path);
  system::KernelState* kernel_state = CallingKernelState();
  const bool moved =
      from && to && kernel_state && kernel_state->file_system()->MovePath(*from, *to);
  QOV_LOG_DEBUG(kLogKrnl, "qovcrt_MoveFileA: '{}' -> '{}' {}", from.value_or(""), to.value_or(""),
                moved ? "OK" : "FAILED");
  return moved;
}

bool CopyFileA_entry(ppc_str_t existing_path, ppc_str_t new_path, ppc_u32_t fail_if_exists) {
  std::optional<std::string> from = ReadPath(existing_path);
  std::optional<std::string> to = ReadPath(new_path);
  system::KernelState* kernel_state = CallingKernelState();
  if (!from || !to || !kernel_state) {
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_CopyFileA: no readable path at {:#x} or {:#x}",
                  existing_path.guest_address(), new_path.guest_address());
    return false;
  }
  filesystem::VirtualFileSystem* vfs = kernel_state->file_system();
  std::unique_ptr<filesystem::File> source;
  std::unique_ptr<filesystem::File> destination;
  filesystem::FileAction action;
  X_STATUS status = vfs->OpenFile(nullptr, *from, FileDisposition::kOpen, filesystem::kFileReadData,
                                  false, true, &source, &action);
  if (XFailed(status) || !source) {
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_CopyFileA: failed to open source '{}'", *from);
    return false;
  }
  // Opening the source itself as the destination would truncate it before the copy: also under
  // another name for the same host file (a link inside the device).
  if (std::shared_ptr<filesystem::Entry> existing = vfs->ResolvePath(*to);
      existing && existing->IsSameFile(*source->entry())) {
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_CopyFileA: failed to open dest '{}' (the source itself)", *to);
    return false;
  }
  status = vfs->OpenFile(nullptr, *to,
                         fail_if_exists ? FileDisposition::kCreate : FileDisposition::kOverwriteIf,
                         filesystem::kFileWriteData, false, true, &destination, &action);
  if (XFailed(status) || !destination) {
    source.reset();
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_CopyFileA: failed to open dest '{}'", *to);
    return false;
  }
  const bool copied = CopyContents(source.get(), destination.get());
  destination.reset();
  source.reset();
  QOV_LOG_DEBUG(kLogKrnl, "qovcrt_CopyFileA: '{}' -> '{}' {}", *from, *to,
                copied ? "OK" : "FAILED");
  return copied;
}

bool GetDiskFreeSpaceExA_entry(ppc_str_t path, ppc_ptr_t free_bytes_available,
                               ppc_ptr_t total_bytes, ppc_ptr_t total_free_bytes) {
  std::optional<std::string> text = ReadPath(path);
  system::KernelState* kernel_state = CallingKernelState();
  if (!text || !kernel_state || !OptionalOutputUsable(free_bytes_available, 8) ||
      !OptionalOutputUsable(total_bytes, 8) || !OptionalOutputUsable(total_free_bytes, 8)) {
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_GetDiskFreeSpaceExA: no readable path at {:#x} or output",
                  path.guest_address());
    return false;
  }
  std::shared_ptr<filesystem::Entry> entry = kernel_state->file_system()->ResolvePath(*text);
  std::shared_ptr<filesystem::Device> device = entry ? entry->device() : nullptr;
  if (!device) {
    QOV_LOG_DEBUG(kLogKrnl, "qovcrt_GetDiskFreeSpaceExA: path not found '{}'", *text);
    return false;
  }
  const uint64_t unit_bytes =
      uint64_t{device->sectors_per_allocation_unit()} * device->bytes_per_sector();
  const uint64_t free_bytes = unit_bytes * device->available_allocation_units();
  const uint64_t total = unit_bytes * device->total_allocation_units();
  for (const auto& [out, value] :
       {std::pair{free_bytes_available, free_bytes}, std::pair{total_bytes, total},
        std::pair{total_free_bytes, free_bytes}}) {
    if (out) {
      StoreLowHigh(static_cast<uint8_t*>(out.get()), value);
    }
  }
  QOV_LOG_DEBUG(kLogKrnl, "qovcrt_GetDiskFreeSpaceExA: '{}' total={}MB free={}MB", *text,
                total >> 20, free_bytes >> 20);
  return true;
}

// The registered trampolines: the import names that translated code calls and that the system
// library's export rows of the same names bind to.
QOV_EXPORT(CreateFileA);
QOV_EXPORT(ReadFile);
QOV_EXPORT(WriteFile);
QOV_EXPORT(SetFilePointer);
QOV_EXPORT(GetFileSize);
QOV_EXPORT(GetFileSizeEx);
QOV_EXPORT(SetEndOfFile);
QOV_EXPORT(FlushFileBuffers);
QOV_EXPORT(DeleteFileA);
QOV_EXPORT(CloseHandle);
QOV_EXPORT(FindFirstFileA);
QOV_EXPORT(FindNextFileA);
QOV_EXPORT(CreateDirectoryA);
QOV_EXPORT(MoveFileA);
QOV_EXPORT(SetFileAttributesA);
QOV_EXPORT(GetFileAttributesA);
QOV_EXPORT(GetFileAttributesExA);
QOV_EXPORT(SetFilePointerEx);
QOV_EXPORT(SetFileTime);
QOV_EXPORT(CompareFileTime);
QOV_EXPORT(CopyFileA);
QOV_EXPORT(GetDiskFreeSpaceExA);

// The replacement trampolines (file.h lists them).
#define QOVCRT_TRAMPOLINE(name) QOV_TRAMPOLINE(qovcrt_##name, name##_entry, "qovcrt_" #name)
QOVCRT_REPLACEMENTS(QOVCRT_TRAMPOLINE)
#undef QOVCRT_TRAMPOLINE

QOV_EXPORT_UNIT(crt_file, "xam.xex", QOV_IMPORT(CreateFileA), QOV_IMPORT(ReadFile),
                QOV_IMPORT(WriteFile), QOV_IMPORT(SetFilePointer), QOV_IMPORT(GetFileSize),
                QOV_IMPORT(GetFileSizeEx), QOV_IMPORT(SetEndOfFile), QOV_IMPORT(FlushFileBuffers),
                QOV_IMPORT(DeleteFileA), QOV_IMPORT(CloseHandle), QOV_IMPORT(FindFirstFileA),
                QOV_IMPORT(FindNextFileA), QOV_IMPORT(CreateDirectoryA), QOV_IMPORT(MoveFileA),
                QOV_IMPORT(SetFileAttributesA), QOV_IMPORT(GetFileAttributesA),
                QOV_IMPORT(GetFileAttributesExA), QOV_IMPORT(SetFilePointerEx),
                QOV_IMPORT(SetFileTime), QOV_IMPORT(CompareFileTime), QOV_IMPORT(CopyFileA),
                QOV_IMPORT(GetDiskFreeSpaceExA));

}  // namespace qov::kernel::crt
