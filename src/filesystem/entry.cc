/*
 * Keeps a tree of entries in memory and lists a directory when its children are first needed.
 * `ResolvePath` walks down through `GetChild`, which has `EnsureChildren` fill the list before
 * searching it. The global critical region guards the child lists, and nested calls enter it again
 * on the same thread. Create, delete and move let the matching `Internal` method act first and
 * change the lists only if it succeeds. A removed entry is marked deleted along with its loaded
 * subtree.
 */
#include "filesystem/entry.h"

#include <algorithm>

#include "core/string_util.h"
#include "core/wildcard.h"
#include "filesystem/device.h"
#include "qov/ppc/critical_region.h"

namespace qov::filesystem {
namespace {

// A name a guest may give a new entry: one plain component, never a step out of its directory.
bool IsPlainName(std::string_view name) {
  // The explicit length 3 keeps the NUL in the searched set; a plain literal would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("\\/\0", 3)) == std::string_view::npos;
}

// Compares case-sensitively; merging and inserting both rely on the child list staying in this
// order.
bool NameOrder(const std::shared_ptr<Entry>& a, const std::shared_ptr<Entry>& b) {
  return a->name() < b->name();
}

}  // namespace

// A parent must already be owned by a shared pointer, or the link stays empty. Below path 'a\b'
// the name 'c' gives 'a\b\c'; below an empty path it gives just 'c'.
Entry::Entry(std::weak_ptr<Device> device, Entry* parent, std::string_view name)
    : device_(std::move(device)), name_(name) {
  if (parent) {
    parent_ = parent->weak_from_this();
  }
  if (parent && !parent->path_.empty()) {
    path_ = parent->path_ + "\\" + name_;
  } else {
    path_ = name_;
  }
}

std::shared_ptr<Entry> Entry::parent() const {
  // `MarkDeletedLocked` resets this link under the region, and a weak pointer may not be read
  // while another thread changes it.
  auto lock = GlobalCriticalRegion::Acquire();
  return parent_.lock();
}

std::string Entry::absolute_path() const {
  std::shared_ptr<Device> device = device_.lock();
  return device ? string::Utf8JoinPaths(device->mount_path(), path_, '\\') : path_;
}

// Raises the size to `end` and never lowers it. A failed exchange reloads `current`, so the loop
// also stops once another thread has stored a size of at least `end`.
void Entry::ExtendSize(uint64_t end) {
  uint64_t current = size_.load(std::memory_order_relaxed);
  while (current < end &&
         !size_.compare_exchange_weak(current, end, std::memory_order_relaxed)) {
  }
}

void Entry::TakeStateFrom(const Entry& fresh) {
  set_attributes(fresh.attributes());
  set_size(fresh.size());
  set_timestamps(fresh.create_timestamp(), fresh.access_timestamp(), fresh.write_timestamp());
}

void Entry::EnsureChildren() {
  if (children_loaded_.load(std::memory_order_acquire) || !is_directory() || is_deleted()) {
    return;
  }
  // The host is read before the region is taken (when the caller does not hold it already), so a
  // slow folder never stalls the threads that only need the region.
  std::vector<std::shared_ptr<Entry>> listed = ListChildren();
  auto lock = GlobalCriticalRegion::Acquire();
  if (children_loaded_.load(std::memory_order_relaxed) || is_deleted()) {
    return;  // another thread listed it meanwhile, or it went
  }
  MergeChildrenLocked(std::move(listed));
  children_loaded_.store(true, std::memory_order_release);
}

// Lists again even when the children are loaded; entries whose name and kind are unchanged keep
// their objects, so references to them stay current.
void Entry::Refresh() {
  if (!is_directory() || is_deleted()) {
    return;
  }
  std::vector<std::shared_ptr<Entry>> listed = ListChildren();
  auto lock = GlobalCriticalRegion::Acquire();
  if (is_deleted()) {
    return;
  }
  MergeChildrenLocked(std::move(listed));
  children_loaded_.store(true, std::memory_order_release);
}

// The caller holds the region. With old children a, b, d and listed b, c: a is marked deleted, b
// keeps its object and takes the fresh state, c is added, and d is marked deleted by the final
// loop.
void Entry::MergeChildrenLocked(std::vector<std::shared_ptr<Entry>> listed) {
  std::stable_sort(listed.begin(), listed.end(), NameOrder);
  std::vector<std::shared_ptr<Entry>> merged;
  merged.reserve(listed.size());
  // Both lists are in name order: walk them side by side.
  auto old = children_.begin();
  for (std::shared_ptr<Entry>& fresh : listed) {
    while (old != children_.end() && (*old)->name_ < fresh->name_) {
      (*old++)->MarkDeletedLocked();  // gone from the host
    }
    if (old != children_.end() && (*old)->name_ == fresh->name_ &&
        (*old)->is_directory() == fresh->is_directory()) {
      (*old)->TakeStateFrom(*fresh);
      merged.push_back(std::move(*old++));
    } else {
      if (old != children_.end() && (*old)->name_ == fresh->name_) {
        (*old++)->MarkDeletedLocked();  // a file became a folder or the other way round
      }
      merged.push_back(std::move(fresh));
    }
  }
  for (; old != children_.end(); ++old) {
    (*old)->MarkDeletedLocked();
  }
  children_ = std::move(merged);
}

void Entry::InsertChildLocked(std::shared_ptr<Entry> child) {
  auto at = std::upper_bound(children_.begin(), children_.end(), child, NameOrder);
  children_.insert(at, std::move(child));
}

// The caller holds the region. Links are cut in both directions, but the object itself lives on
// while someone holds a reference.
void Entry::MarkDeletedLocked() {
  deleted_.store(true, std::memory_order_release);
  parent_.reset();
  for (const auto& child : children_) {
    child->MarkDeletedLocked();
  }
  children_.clear();
}

// An exact match wins wherever it stands; otherwise the first name equal apart from case is
// returned. With 'README' and 'readme' present, 'Readme' finds 'README', which sorts first.
std::shared_ptr<Entry> Entry::GetChild(std::string_view name) {
  EnsureChildren();
  auto lock = GlobalCriticalRegion::Acquire();
  if (is_deleted()) {
    return nullptr;
  }
  std::shared_ptr<Entry> folded_match;
  for (const auto& child : children_) {
    if (child->name_ == name) {
      return child;
    }
    if (!folded_match && string::Utf8EqualsCaseInsensitive(child->name_, name)) {
      folded_match = child;
    }
  }
  return folded_match;
}

std::shared_ptr<Entry> Entry::ResolvePath(std::string_view path) {
  std::string canonical;
  try {
    canonical = string::Utf8CanonicalizePath(path, '\\');
  } catch (const utf8::exception&) {
    return nullptr;  // not UTF-8: no entry can have that name
  }
  if (is_deleted()) {
    return nullptr;
  }
  std::shared_ptr<Entry> entry = shared_from_this();
  for (std::string_view part : string::SplitPath(canonical)) {
    entry = entry->GetChild(part);
    if (!entry) {
      return nullptr;
    }
  }
  return entry;
}

std::shared_ptr<Entry> Entry::GetNextChildMatching(const string::WildcardPattern& pattern,
                                                   uint64_t* index) {
  EnsureChildren();
  auto lock = GlobalCriticalRegion::Acquire();
  while (*index < children_.size()) {
    // The index moves past each child examined, matching or not, so the next call resumes after
    // the one returned.
    const std::shared_ptr<Entry>& child = children_[static_cast<size_t>((*index)++)];
    if (pattern.Match(child->name_)) {
      return child;
    }
  }
  return nullptr;
}

size_t Entry::child_count() {
  EnsureChildren();
  auto lock = GlobalCriticalRegion::Acquire();
  return children_.size();
}

std::shared_ptr<Entry> Entry::CreateEntry(std::string_view name, uint32_t attributes) {
  std::shared_ptr<Device> device = device_.lock();
  if (!IsPlainName(name) || !is_directory() || !device || device->is_read_only()) {
    return nullptr;
  }
  // Loading the list before taking the region spares `GetChild` below from listing the directory
  // while it is held.
  EnsureChildren();
  auto lock = GlobalCriticalRegion::Acquire();
  // `GetChild` falls back to ignoring case, so 'a.txt' is refused beside 'A.TXT'.
  if (is_deleted() || GetChild(name)) {
    return nullptr;
  }
  std::shared_ptr<Entry> child = CreateEntryInternal(name, attributes);
  if (!child) {
    return nullptr;
  }
  InsertChildLocked(child);
  return child;
}

X_STATUS Entry::Delete(Entry* child, DeleteKind kind) {
  std::shared_ptr<Device> device = device_.lock();
  if (!child || !device || device->is_read_only()) {
    return X_STATUS_ACCESS_DENIED;
  }
  auto lock = GlobalCriticalRegion::Acquire();
  if (is_deleted()) {
    return X_STATUS_NO_SUCH_FILE;
  }
  // Children are compared by address, so `child` is not dereferenced before it is found in this
  // list.
  auto it = std::find_if(children_.begin(), children_.end(),
                         [child](const auto& c) { return c.get() == child; });
  if (it == children_.end()) {
    return X_STATUS_NO_SUCH_FILE;
  }
  const X_STATUS status = DeleteEntryInternal(child, kind);
  if (XFailed(status)) {
    return status;
  }
  std::shared_ptr<Entry> deleted = std::move(*it);
  children_.erase(it);
  deleted->MarkDeletedLocked();
  return X_STATUS_SUCCESS;
}

bool Entry::MoveChild(Entry* child, Entry* new_parent, std::string_view new_name) {
  std::shared_ptr<Device> device = device_.lock();
  if (!child || !new_parent || !IsPlainName(new_name) || !device || device->is_read_only() ||
      new_parent->device_.lock() != device || !new_parent->is_directory()) {
    return false;
  }
  // The destination's listing is read before the region is held, as every walk does.
  new_parent->EnsureChildren();
  auto lock = GlobalCriticalRegion::Acquire();
  if (is_deleted() || new_parent->is_deleted()) {
    return false;
  }
  auto it = std::find_if(children_.begin(), children_.end(),
                         [child](const auto& c) { return c.get() == child; });
  if (it == children_.end()) {
    return false;
  }
  // A directory cannot go into itself or below itself.
  for (std::shared_ptr<Entry> at = new_parent->shared_from_this(); at; at = at->parent_.lock()) {
    if (at.get() == child) {
      return false;
    }
  }
  // Finding the child itself under another spelling is allowed, which permits renaming 'a' to 'A';
  // its unchanged name or a match with another entry is refused.
  if (std::shared_ptr<Entry> existing = new_parent->GetChild(new_name);
      existing && (existing.get() != child || existing->name_ == new_name)) {
    return false;
  }
  std::shared_ptr<Entry> moved = MoveEntryInternal(child, new_parent, new_name);
  if (!moved) {
    return false;
  }
  // `MoveEntryInternal` must return a separate entry, because the old one is marked deleted here
  // with its loaded children.
  std::shared_ptr<Entry> old = std::move(*it);
  // The erase comes before the insert: when both parents are the same entry, inserting first would
  // invalidate `it`.
  children_.erase(it);
  old->MarkDeletedLocked();
  new_parent->InsertChildLocked(std::move(moved));
  return true;
}

}  // namespace qov::filesystem
