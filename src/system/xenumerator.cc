/*
 * An enumerator gets its guest header once from InitializeWithExtra, is filled row by row through
 * AppendItem, and is then drained in batches by WriteItemsLocked. Rows lie back to back in one
 * byte vector, and a read position separates those handed out from those left. WriteItems holds
 * the write lock around a batch, and the row lock is taken inside it; the accessors take the row
 * lock alone.
 */
#include "system/xenumerator.h"

#include <algorithm>
#include <cstring>

#include "system/memory.h"

namespace qov::system {

XEnumerator::XEnumerator(KernelState* kernel_state, uint32_t items_per_enumerate,
                         uint32_t item_size)
    : XObject(kernel_state, kObjectType),
      items_per_enumerate_(items_per_enumerate),
      item_size_(item_size) {}

XEnumerator::~XEnumerator() = default;

X_STATUS XEnumerator::InitializeWithExtra(uint32_t user_index, uint32_t app_id,
                                          uint32_t open_message, uint32_t close_message,
                                          uint32_t flags, uint32_t extra_size,
                                          uint8_t** out_extra) {
  if (out_extra)
    *out_extra = nullptr;
  memory::Memory* mem = memory();
  // The header is the object's guest record: the object frees it when it goes.
  const uint64_t total = uint64_t{kHeaderSize} + extra_size;
  // An extra size of 0xFFFFFFF0 plus the header would wrap to 8 in 32 bits. Such a request and a
  // null memory both become address 0 and share the failure path.
  const uint32_t address =
      (mem && total <= 0xFFFFFFFFu) ? mem->SystemHeapAlloc(static_cast<uint32_t>(total)) : 0;
  if (!address) {
    ReleaseHandle();
    return X_STATUS_NO_MEMORY;
  }
  uint8_t* header = mem->GuestToHost(address);
  std::memset(header, 0, static_cast<size_t>(total));
  StoreBE32(header + 0, app_id);
  StoreBE32(header + 4, open_message);
  StoreBE32(header + 8, close_message);
  StoreBE32(header + 12, user_index);
  StoreBE32(header + 16, items_per_enumerate_);
  StoreBE32(header + 20, flags);
  set_guest_object(address, true);
  app_id_ = app_id;
  open_message_ = open_message;
  close_message_ = close_message;
  user_index_ = user_index;
  flags_ = flags;
  if (out_extra && extra_size)
    *out_extra = header + kHeaderSize;
  return X_STATUS_SUCCESS;
}

uint8_t* XStaticUntypedEnumerator::AppendItem() {
  std::lock_guard lock(mutex_);
  // The row is kept as an offset because resize may move the storage; with 40-byte rows the third
  // starts at 80.
  const size_t offset = items_.size();
  items_.resize(offset + item_size(), 0);
  ++item_count_;
  return items_.data() + offset;
}

uint32_t XStaticUntypedEnumerator::item_count() const {
  std::lock_guard lock(mutex_);
  return item_count_;
}

uint32_t XStaticUntypedEnumerator::items_left() const {
  std::lock_guard lock(mutex_);
  // The read position never passes the item count, so this cannot wrap.
  return item_count_ - read_position_;
}

const uint8_t* XStaticUntypedEnumerator::item_data(uint32_t index) const {
  std::lock_guard lock(mutex_);
  return index < item_count_ ? items_.data() + size_t{index} * item_size() : nullptr;
}

X_RESULT XStaticUntypedEnumerator::WriteItemsLocked(uint8_t* buffer, uint32_t* out_count) {
  std::lock_guard lock(mutex_);
  const uint32_t left = item_count_ - read_position_;
  // Ten rows at four per call come out as 4, 4 and 2, and the next call answers 18.
  const uint32_t count = std::min(items_per_enumerate(), left);
  if (count == 0) {
    if (out_count)
      *out_count = 0;
    return kNoMoreFiles;
  }
  std::memcpy(buffer, items_.data() + size_t{read_position_} * item_size(),
              size_t{count} * item_size());
  read_position_ += count;
  if (out_count)
    *out_count = count;
  return X_ERROR_SUCCESS;
}

}  // namespace qov::system
