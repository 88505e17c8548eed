#include "system/xfile.h"

#include <span>

#include "core/threading.h"
#include "filesystem/file.h"
#include "system/base_heap.h"
#include "system/memory.h"
#include "system/xiocompletion.h"

namespace qov::system {

XFile::XFile(KernelState* kernel_state, std::unique_ptr<filesystem::File> file, bool synchronous)
    : XObject(kernel_state, kObjectType),
      file_(std::move(file)),
      synchronous_(synchronous),
      event_(thread::Event::CreateAutoResetEvent(false)) {}

XFile::~XFile() = default;

uint64_t XFile::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

void XFile::set_position(uint64_t position) {
  std::lock_guard lock(mutex_);
  position_ = position;
}

thread::WaitHandle* XFile::GetWaitHandle() { return event_.get(); }

void XFile::BindCompletionPort(object_ref<XIOCompletion> port, uint32_t key) {
  if (!port)
    return;
  std::lock_guard lock(mutex_);
  completion_ports_.push_back({std::move(port), key});
}

void XFile::NotifyCompletionPortsLocked(uint32_t apc_context, X_STATUS status, uint32_t bytes) {
  for (const BoundPort& bound : completion_ports_)
    bound.port->QueueNotification({bound.key, apc_context, status, bytes});
}

bool XFile::GuestRangeUsable(uint32_t buffer, uint32_t length, bool for_host_write) const {
  // Every page must be committed with the access the transfer needs: the host call would
  // otherwise write into memory the guest never allocated, or fail part-way on a protected page.
  memory::Memory* mem = memory();
  return length == 0 ||
         (mem != nullptr &&
          mem->IsGuestRangeAccessible(buffer, length,
                                      for_host_write ? memory::PageAccess::kReadWrite
                                                     : memory::PageAccess::kReadOnly));
}

X_STATUS XFile::Read(uint32_t buffer, uint32_t length, std::optional<uint64_t> at,
                     uint32_t* out_bytes_read, uint32_t apc_context, bool notify_completion) {
  std::lock_guard lock(mutex_);
  if (out_bytes_read) *out_bytes_read = 0;
  if (!GuestRangeUsable(buffer, length, true))
    return X_STATUS_ACCESS_VIOLATION;
  const uint64_t offset = at.value_or(position_);
  // The read writes guest memory from a system call: through the host-write path, which keeps
  // the write watches of physical memory informed. A later piece's failure ends the read short.
  X_STATUS status = X_STATUS_SUCCESS;
  size_t bytes_read = 0;
  if (length) {
    memory()->WriteFromHost(
        buffer, length,
        [&](std::span<uint8_t> piece, uint64_t done, size_t* produced) {
          const X_STATUS piece_status = file_->ReadSync(piece, offset + done, produced);
          if (done == 0)
            status = piece_status;
          return XSucceeded(piece_status);
        },
        &bytes_read);
  }
  const uint32_t transferred = XSucceeded(status) ? static_cast<uint32_t>(bytes_read) : 0;
  if (XSucceeded(status)) {
    position_ = offset + bytes_read;
    if (out_bytes_read)
      *out_bytes_read = transferred;
  }
  if (notify_completion) {
    NotifyCompletionPortsLocked(apc_context, status, transferred);
    event_->Set();
  }
  return status;
}

X_STATUS XFile::Write(uint32_t buffer, uint32_t length, std::optional<uint64_t> at,
                      uint32_t* out_bytes_written, uint32_t apc_context) {
  std::lock_guard lock(mutex_);
  if (out_bytes_written) *out_bytes_written = 0;
  if (!GuestRangeUsable(buffer, length, false))
    return X_STATUS_ACCESS_VIOLATION;
  const uint64_t offset = at.value_or(position_);
  const uint8_t* host = memory()->GuestToHost(buffer);
  size_t written = 0;
  X_STATUS status =
      length ? file_->WriteSync(std::span<const uint8_t>(host, length), offset, &written)
             : X_STATUS_SUCCESS;
  // A write that failed part-way (a full device) reports the bytes that reached the file with
  // its failure, and the position moves past them; one that wrote nothing leaves it.
  const auto transferred = static_cast<uint32_t>(written);
  if (XSucceeded(status) || written != 0)
    position_ = offset + written;
  if (out_bytes_written)
    *out_bytes_written = transferred;
  NotifyCompletionPortsLocked(apc_context, status, transferred);
  event_->Set();
  return status;
}

X_STATUS XFile::SetLength(uint64_t length) {
  std::lock_guard lock(mutex_);
  return file_->SetLength(length);
}

}  // namespace qov::system
