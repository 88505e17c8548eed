#pragma once

// Enumerators: kernel objects (type 1) through which the system library hands a title lists of
// fixed records (content packages, content devices, ...). The title creates one through an export
// that fills its rows, then reads them out with enumerate calls, each of which copies the next
// rows into a guest buffer, and finally closes the handle.
//
// Guest header (24 bytes, system heap, big-endian): +0 app id, +4 open message, +8 close message,
// +12 user index, +16 items per enumerate, +20 flags; optional extra bytes follow it directly.

#include <cstdint>
#include <mutex>
#include <vector>

#include "system/xobject.h"

namespace qov::system {

class XEnumerator : public XObject {
 public:
  static constexpr Type kObjectType = Type::kEnumerator;
  static constexpr uint32_t kHeaderSize = 24;

  // An enumerator with its first handle, no guest header and no items.
  XEnumerator(KernelState* kernel_state, uint32_t items_per_enumerate, uint32_t item_size);
  ~XEnumerator() override;

  // Allocates and fills the guest header; 0, or X_STATUS_NO_MEMORY when the system heap has no
  // room. A failed enumerator gives up its handle: its creator never hands the handle out, so
  // nothing else could close it. Called once.
  X_STATUS Initialize(uint32_t user_index, uint32_t app_id, uint32_t open_message,
                      uint32_t close_message, uint32_t flags) {
    return InitializeWithExtra(user_index, app_id, open_message, close_message, flags, 0, nullptr);
  }
  // The same with `extra_size` zeroed bytes reserved right after the header; their host address
  // goes to `out_extra` (null when there are none or the allocation failed).
  X_STATUS InitializeWithExtra(uint32_t user_index, uint32_t app_id, uint32_t open_message,
                               uint32_t close_message, uint32_t flags, uint32_t extra_size,
                               uint8_t** out_extra);

  uint32_t items_per_enumerate() const { return items_per_enumerate_; }
  uint32_t item_size() const { return item_size_; }
  uint32_t app_id() const { return app_id_; }
  uint32_t open_message() const { return open_message_; }
  uint32_t close_message() const { return close_message_; }
  uint32_t user_index() const { return user_index_; }
  uint32_t flags() const { return flags_; }
  // Guest address of the header, 0 before Initialize.
  uint32_t header_address() const { return guest_object(); }

  // The buffer one enumerate call needs: items per enumerate times the item size (64-bit, since
  // both come from the guest).
  uint64_t buffer_size_needed() const { return uint64_t{items_per_enumerate_} * item_size_; }

  // Writes the next items into the guest buffer at `buffer` (host address of guest memory the
  // caller has checked for at least buffer_size_needed() bytes) and stores how many it wrote in
  // `out_count` (when not null). X_ERROR_SUCCESS, or 18 (no more files) when nothing is left.
  // Serialised per enumerator: two guest threads enumerating one handle, or a call made while an
  // overlapped request on it still waits on "Kernel Dispatch", each get whole batches and every
  // item exactly once.
  X_RESULT WriteItems(uint8_t* buffer, uint32_t* out_count) {
    std::lock_guard lock(write_mutex_);
    return WriteItemsLocked(buffer, out_count);
  }

 protected:
  // The enumerator's own item writer; runs with the write lock held.
  virtual X_RESULT WriteItemsLocked(uint8_t* buffer, uint32_t* out_count) = 0;

 private:
  std::mutex write_mutex_;
  uint32_t items_per_enumerate_;
  uint32_t item_size_;
  uint32_t app_id_ = 0;
  uint32_t open_message_ = 0;
  uint32_t close_message_ = 0;
  uint32_t user_index_ = 0;
  uint32_t flags_ = 0;
};

// An enumerator over rows fixed while it is being filled: rows of `item_size` bytes, appended in
// order and read out in that order, at most items-per-enumerate rows per call.
class XStaticUntypedEnumerator : public XEnumerator {
 public:
  static constexpr X_RESULT kNoMoreFiles = 18;

  XStaticUntypedEnumerator(KernelState* kernel_state, uint32_t items_per_enumerate,
                           uint32_t item_size)
      : XEnumerator(kernel_state, items_per_enumerate, item_size) {}

  // Grows the item buffer by one zero-filled row and answers its host address, valid until the
  // next AppendItem. Rows are appended only while the creating export runs.
  uint8_t* AppendItem();
  uint32_t item_count() const;
  // Rows not yet read out.
  uint32_t items_left() const;
  // The rows as appended (for the creating export and tests).
  const uint8_t* item_data(uint32_t index) const;

 protected:
  // Copies min(items per enumerate, rows left) rows, advances the read position; 18 when no row
  // is left (also for items per enumerate 0 with rows left, since such a call can never progress).
  X_RESULT WriteItemsLocked(uint8_t* buffer, uint32_t* out_count) override;

 private:
  mutable std::mutex mutex_;  // the rows and the read position, also read outside a batch
  std::vector<uint8_t> items_;
  uint32_t item_count_ = 0;
  uint32_t read_position_ = 0;
};

// The typed form: rows are T records (a guest record type whose size is the row size).
template <typename T>
class XStaticEnumerator : public XStaticUntypedEnumerator {
 public:
  XStaticEnumerator(KernelState* kernel_state, uint32_t items_per_enumerate)
      : XStaticUntypedEnumerator(kernel_state, items_per_enumerate, sizeof(T)) {}
  ~XStaticEnumerator() override = default;

  T* AppendItem() { return reinterpret_cast<T*>(XStaticUntypedEnumerator::AppendItem()); }
};

}  // namespace qov::system
