#pragma once

// The kernel's handle table: slot n holds handle 0xF8000000 + 4 * n (slot 0 is never handed out)
// with its own handle reference count, and a name map from object names (compared without regard
// to ASCII letter case) to handles. Every operation runs under the global critical region.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "system/xobject.h"

namespace qov::system::util {

class ObjectTable {
 public:
  ObjectTable();
  ~ObjectTable();
  ObjectTable(const ObjectTable&) = delete;
  ObjectTable& operator=(const ObjectTable&) = delete;

  // Drops every handle (each releasing its object reference) and every name.
  void Reset();

  // Enters the object under a new handle (one handle reference, one object reference) and adds
  // the handle to the object's handle list. 0xC0000017 when the table cannot grow.
  X_STATUS AddHandle(XObject* object, X_HANDLE* out_handle);
  // One more handle reference; 0xC0000008 for a handle that names nothing.
  X_STATUS RetainHandle(X_HANDLE handle);
  // One handle reference less; at zero the handle leaves the table and the object's handle list
  // and the object's reference is released. 0xC0000008 for a handle that names nothing.
  X_STATUS ReleaseHandle(X_HANDLE handle);
  // Removes the handle whatever its count (releasing the object's reference).
  X_STATUS RemoveHandle(X_HANDLE handle);

  // The object (retained) or null. 0 and 0xFFFFFFFF give null; 0xFFFFFFFE names the calling
  // guest thread. Takes the global critical region unless `already_locked`.
  object_ref<XObject> LookupObject(X_HANDLE handle, bool already_locked = false);
  // The same lookup as a typed reference: null unless the object is of T's type.
  template <typename T>
  object_ref<T> LookupObject(X_HANDLE handle, bool already_locked = false) {
    object_ref<XObject> object = LookupObject(handle, already_locked);
    if constexpr (!std::is_same_v<T, XObject>) {
      if (!object || object->type() != T::kObjectType)
        return nullptr;
    }
    return object_ref<T>(static_cast<T*>(object.release()));
  }

  // The first mapping of a name stays (0xC0000035 for a later one).
  X_STATUS AddNameMapping(std::string_view name, X_HANDLE handle);
  void RemoveNameMapping(std::string_view name);
  // Present: the handle, one more reference on it, and 0. Absent: 0xFFFFFFFF and 0xC0000034.
  X_STATUS GetObjectByName(std::string_view name, X_HANDLE* out_handle);

  // Every object in the table (retained, each once, in slot order), or those of one type.
  std::vector<object_ref<XObject>> GetAllObjects();
  std::vector<object_ref<XObject>> GetObjectsByType(XObject::Type type);
  // Number of live handles.
  size_t handle_count();

  static constexpr uint32_t SlotOf(X_HANDLE handle) { return (handle - kHandleBase) >> 2; }
  static constexpr X_HANDLE HandleOf(uint32_t slot) { return kHandleBase + (slot << 2); }

  // The object a handle names, read without the global critical region and without a reference:
  // null for a handle that names nothing (or no longer does, as far as this read can tell). Only
  // for XObject's lock-free header look-up, inside its reader section, which keeps the object
  // from being freed while it is used; the caller checks that it is the object it wants.
  XObject* PeekObject(X_HANDLE handle) const {
    const uint32_t slot = SlotOf(handle);
    if (slot == 0 || slot >= kMaxSlots)
      return nullptr;
    const std::atomic<XObject*>* chunk =
        index_[slot / kIndexChunkSlots].load(std::memory_order_acquire);
    return chunk ? chunk[slot % kIndexChunkSlots].load(std::memory_order_seq_cst) : nullptr;
  }

 private:
  // Handles stay below the pseudo handles: 0xF8000000 + 4 * slot < 0xFFFFFFFE.
  static constexpr uint32_t kMaxSlots = 0x01FFFFFF;
  static constexpr uint32_t kIndexChunkSlots = 4096;
  static constexpr uint32_t kIndexChunks = (kMaxSlots + kIndexChunkSlots - 1) / kIndexChunkSlots;
  // Publishes (or clears) a slot's object in the lock-free index; under the region.
  void PublishLocked(uint32_t slot, XObject* object);

  struct Entry {
    int32_t handle_ref_count = 0;
    XObject* object = nullptr;
  };

  Entry* LookupEntryLocked(X_HANDLE handle);
  X_STATUS RemoveHandleLocked(X_HANDLE handle);

  std::vector<Entry> table_;  // slot 0 stays empty
  // The lock-free copy of each slot's object, in chunks that never move once made (written under
  // the region, freed with the table) so that PeekObject needs no lock.
  std::unique_ptr<std::atomic<std::atomic<XObject*>*>[]> index_ {
    new std::atomic<std::atomic<XObject*>*>[ kIndexChunks ]()
  };
  uint32_t last_free_slot_ = 1;
  std::unordered_map<std::string, X_HANDLE> name_table_;  // keys folded to lower case
};

}  // namespace qov::system::util
