/*
 * Maps guest handles to objects through a slot vector, and keeps a second, chunked index of the
 * same objects for lock-free readers. Changes to a slot go through both under the global critical
 * region: the entry is written first, then published. The table owns one object reference per live
 * handle, taken in AddHandle and given back when the handle is removed or the table is reset.
 * Names map to handles rather than objects, so they add no reference of their own and are erased
 * with their handle.
 */
#include "system/object_table.h"

#include "core/string_util.h"
#include "qov/ppc/critical_region.h"
#include "system/xthread.h"

namespace qov::system::util {

namespace {
std::string FoldName(std::string_view name) {
  return string::Utf8ToLower(name);
}
}  // namespace

ObjectTable::ObjectTable() = default;

ObjectTable::~ObjectTable() {
  // Reset still writes nulls into the index chunks, so they can be freed only after it.
  Reset();
  for (uint32_t i = 0; i < kIndexChunks; ++i)
    delete[] index_[i].load(std::memory_order_relaxed);
}

// Slot 5000 lands in chunk 1 at position 904. A chunk is created on the first non-null store, and
// clearing a slot whose chunk does not exist has nothing to do.
void ObjectTable::PublishLocked(uint32_t slot, XObject* object) {
  // Relaxed is enough here because writers hold the region; the release store below pairs with the
  // acquire load in PeekObject, so a reader that sees the chunk also sees its zeroed slots.
  std::atomic<XObject*>* chunk = index_[slot / kIndexChunkSlots].load(std::memory_order_relaxed);
  if (!chunk) {
    if (!object)
      return;
    chunk = new std::atomic<XObject*>[kIndexChunkSlots]();
    index_[slot / kIndexChunkSlots].store(chunk, std::memory_order_release);
  }
  chunk[slot % kIndexChunkSlots].store(object, std::memory_order_seq_cst);
}

void ObjectTable::Reset() {
  auto lock = GlobalCriticalRegion::Acquire();
  // Objects released here may run destructors that look the table up again: detach each entry
  // before its reference goes.
  for (uint32_t slot = 1; slot < table_.size(); ++slot) {
    Entry& entry = table_[slot];
    if (!entry.object)
      continue;
    XObject* object = entry.object;
    entry = Entry{};
    PublishLocked(slot, nullptr);
    // Must precede Release, which may drop the last reference and destroy the object.
    object->RemoveHandleLocked(HandleOf(slot));
    object->Release();
  }
  table_.clear();
  last_free_slot_ = 1;
  name_table_.clear();
}

// Searches circularly from last_free_slot_ over slots 1 to size - 1, and grows the table when none
// is free.
X_STATUS ObjectTable::AddHandle(XObject* object, X_HANDLE* out_handle) {
  auto lock = GlobalCriticalRegion::Acquire();
  if (table_.empty())
    table_.resize(1);
  uint32_t slot = 0;
  const uint32_t size = static_cast<uint32_t>(table_.size());
  for (uint32_t i = 0; i + 1 < size; ++i) {
    // With 256 slots and a start at 255, the candidates run 255, 1, 2 and so on, never 0. A table
    // of size 1 skips the loop, so the modulus is never zero.
    uint32_t candidate = 1 + (last_free_slot_ - 1 + i) % (size - 1);
    if (!table_[candidate].object) {
      slot = candidate;
      break;
    }
  }
  if (slot == 0) {
    if (size >= kMaxSlots)
      return X_STATUS_NO_MEMORY;
    slot = size;
    // Sizes go 1, 256, 512 and on by doubling up to kMaxSlots. Resizing may move the entries, so
    // an Entry pointer must not be kept across an AddHandle.
    table_.resize(size < 256 ? 256 : size * 2 > kMaxSlots ? kMaxSlots : size * 2);
  }
  table_[slot] = Entry{1, object};
  PublishLocked(slot, object);
  // Keeps the hint within 1 to size - 1, which the candidate arithmetic above relies on.
  last_free_slot_ = slot + 1 < table_.size() ? slot + 1 : 1;
  object->Retain();
  X_HANDLE handle = HandleOf(slot);
  object->AddHandleLocked(handle);
  if (out_handle)
    *out_handle = handle;
  return X_STATUS_SUCCESS;
}

ObjectTable::Entry* ObjectTable::LookupEntryLocked(X_HANDLE handle) {
  if (handle == 0 || handle == kCurrentProcessHandle)
    return nullptr;
  // A handle below the base wraps to a slot past the largest table: 0x00000010 gives 0x02000004,
  // which the bounds test rejects.
  uint32_t slot = SlotOf(handle);
  if (slot == 0 || slot >= table_.size())
    return nullptr;
  Entry* entry = &table_[slot];
  return entry->object ? entry : nullptr;
}

X_STATUS ObjectTable::RetainHandle(X_HANDLE handle) {
  auto lock = GlobalCriticalRegion::Acquire();
  Entry* entry = LookupEntryLocked(handle);
  if (!entry)
    return X_STATUS_INVALID_HANDLE;
  ++entry->handle_ref_count;
  return X_STATUS_SUCCESS;
}

X_STATUS ObjectTable::ReleaseHandle(X_HANDLE handle) {
  auto lock = GlobalCriticalRegion::Acquire();
  Entry* entry = LookupEntryLocked(handle);
  if (!entry)
    return X_STATUS_INVALID_HANDLE;
  if (--entry->handle_ref_count == 0)
    return RemoveHandleLocked(handle);
  return X_STATUS_SUCCESS;
}

X_STATUS ObjectTable::RemoveHandle(X_HANDLE handle) {
  auto lock = GlobalCriticalRegion::Acquire();
  return RemoveHandleLocked(handle);
}

X_STATUS ObjectTable::RemoveHandleLocked(X_HANDLE handle) {
  Entry* entry = LookupEntryLocked(handle);
  if (!entry)
    return X_STATUS_INVALID_HANDLE;
  // Saved before the entry is cleared, since the object is still needed for its handle list and
  // the final Release.
  XObject* object = entry->object;
  *entry = Entry{};
  uint32_t slot = SlotOf(handle);
  PublishLocked(slot, nullptr);
  // Lowering the hint lets the next AddHandle reuse this slot before searching higher ones.
  if (slot < last_free_slot_)
    last_free_slot_ = slot;
  object->RemoveHandleLocked(handle);
  // Several names may map to one handle, so the whole map is walked. A name left behind would
  // refer to whichever object next receives the slot.
  for (auto it = name_table_.begin(); it != name_table_.end();) {
    it = it->second == handle ? name_table_.erase(it) : std::next(it);
  }
  object->Release();
  return X_STATUS_SUCCESS;
}

object_ref<XObject> ObjectTable::LookupObject(X_HANDLE handle, bool already_locked) {
  if (handle == kCurrentThreadHandle) {
    XThread* current = XThread::GetCurrentThread();
    if (!current)
      return nullptr;
    // The pseudo handle is replaced by the thread's real one, so it takes the same table lookup as
    // other handles.
    handle = current->handle();
  }
  GlobalCriticalRegion::Lock lock;
  if (!already_locked)
    lock = GlobalCriticalRegion::Acquire();
  Entry* entry = LookupEntryLocked(handle);
  if (!entry)
    return nullptr;
  // The reference is taken while the region is still held, so the object cannot be released
  // between lookup and retain.
  return retain_object(entry->object);
}

X_STATUS ObjectTable::AddNameMapping(std::string_view name, X_HANDLE handle) {
  auto lock = GlobalCriticalRegion::Acquire();
  auto [it, inserted] = name_table_.emplace(FoldName(name), handle);
  return inserted ? X_STATUS_SUCCESS : X_STATUS_OBJECT_NAME_COLLISION;
}

void ObjectTable::RemoveNameMapping(std::string_view name) {
  auto lock = GlobalCriticalRegion::Acquire();
  name_table_.erase(FoldName(name));
}

X_STATUS ObjectTable::GetObjectByName(std::string_view name, X_HANDLE* out_handle) {
  auto lock = GlobalCriticalRegion::Acquire();
  auto it = name_table_.find(FoldName(name));
  // AddNameMapping does not check its handle, so a name may refer to an empty slot; that counts as
  // not found.
  if (it == name_table_.end() || !LookupEntryLocked(it->second)) {
    *out_handle = kInvalidHandle;
    return X_STATUS_OBJECT_NAME_NOT_FOUND;
  }
  ++LookupEntryLocked(it->second)->handle_ref_count;
  *out_handle = it->second;
  return X_STATUS_SUCCESS;
}

std::vector<object_ref<XObject>> ObjectTable::GetAllObjects() {
  auto lock = GlobalCriticalRegion::Acquire();
  std::vector<object_ref<XObject>> result;
  for (uint32_t slot = 1; slot < table_.size(); ++slot) {
    XObject* object = table_[slot].object;
    // An object with several handles is reported at the slot of the first handle in its list: with
    // 0xF800000C and 0xF800001C in that order, slot 3 reports it and slot 7 skips it.
    if (!object || object->handles().empty() || object->handles()[0] != HandleOf(slot))
      continue;
    result.push_back(retain_object(object));
  }
  return result;
}

std::vector<object_ref<XObject>> ObjectTable::GetObjectsByType(XObject::Type type) {
  std::vector<object_ref<XObject>> result = GetAllObjects();
  // Runs after the region has been left; the references in the vector keep the objects alive, and
  // erasing an element drops its reference.
  std::erase_if(result, [type](const object_ref<XObject>& o) { return o->type() != type; });
  return result;
}

size_t ObjectTable::handle_count() {
  auto lock = GlobalCriticalRegion::Acquire();
  size_t count = 0;
  for (const Entry& entry : table_)
    count += entry.object != nullptr;
  return count;
}

}  // namespace qov::system::util
