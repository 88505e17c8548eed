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
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("\\/\0", 3)) == std::string_view::npos;
}

bool NameOrder(const std::shared_ptr<Entry>& a, const std::shared_ptr<Entry>& b) {
  return a->name() < b->name();
}

}  // namespace

Entry::Entry(Device* device, Entry* parent, std::string_view name)
    : device_(device), parent_(parent), name_(name) {
  if (parent && !parent->path_.empty()) {
    path_ = parent->path_ + "\\" + name_;
  } else {
    path_ = name_;
  }
}

std::string Entry::absolute_path() const {
  return string::Utf8JoinPaths(device_->mount_path(), path_, '\\');
}

void Entry::ExtendSize(uint64_t end) {
  uint64_t current = size_.load(std::memory_order_relaxed);
  while (current < end &&
         !size_.compare_exchange_weak(current, end, std::memory_order_relaxed)) {
  }
}

void Entry::EnsureChildrenLocked() {
  if (children_loaded_) {
    return;
  }
  children_loaded_ = true;
  if (is_directory()) {
    LoadChildren(&children_);
    std::stable_sort(children_.begin(), children_.end(), NameOrder);
  }
}

void Entry::InsertChildLocked(std::shared_ptr<Entry> child) {
  auto at = std::upper_bound(children_.begin(), children_.end(), child, NameOrder);
  children_.insert(at, std::move(child));
}

Entry* Entry::GetChild(std::string_view name) {
  auto lock = GlobalCriticalRegion::Acquire();
  EnsureChildrenLocked();
  Entry* folded_match = nullptr;
  for (const auto& child : children_) {
    if (child->name_ == name) {
      return child.get();
    }
    if (!folded_match && string::Utf8EqualsCaseInsensitive(child->name_, name)) {
      folded_match = child.get();
    }
  }
  return folded_match;
}

Entry* Entry::ResolvePath(std::string_view path) {
  std::string canonical;
  try {
    canonical = string::Utf8CanonicalizePath(path, '\\');
  } catch (const utf8::exception&) {
    return nullptr;  // not UTF-8: no entry can have that name
  }
  auto lock = GlobalCriticalRegion::Acquire();
  Entry* entry = this;
  for (std::string_view part : string::SplitPath(canonical)) {
    entry = entry->GetChild(part);
    if (!entry) {
      return nullptr;
    }
  }
  return entry;
}

Entry* Entry::GetNextChildMatching(const string::WildcardPattern& pattern, uint64_t* index) {
  auto lock = GlobalCriticalRegion::Acquire();
  EnsureChildrenLocked();
  while (*index < children_.size()) {
    Entry* child = children_[static_cast<size_t>((*index)++)].get();
    if (pattern.Match(child->name_)) {
      return child;
    }
  }
  return nullptr;
}

size_t Entry::child_count() {
  auto lock = GlobalCriticalRegion::Acquire();
  EnsureChildrenLocked();
  return children_.size();
}

Entry* Entry::CreateEntry(std::string_view name, uint32_t attributes) {
  if (!IsPlainName(name) || !is_directory() || device_->is_read_only()) {
    return nullptr;
  }
  auto lock = GlobalCriticalRegion::Acquire();
  if (GetChild(name)) {
    return nullptr;
  }
  std::shared_ptr<Entry> child = CreateEntryInternal(name, attributes);
  if (!child) {
    return nullptr;
  }
  Entry* result = child.get();
  InsertChildLocked(std::move(child));
  return result;
}

bool Entry::Delete(Entry* child) {
  if (!child || child->parent_ != this || device_->is_read_only()) {
    return false;
  }
  auto lock = GlobalCriticalRegion::Acquire();
  auto it = std::find_if(children_.begin(), children_.end(),
                         [child](const auto& c) { return c.get() == child; });
  if (it == children_.end() || !DeleteEntryInternal(child)) {
    return false;
  }
  children_.erase(it);
  return true;
}

}  // namespace qov::filesystem
