/*
 * Turns guest path text into entries on mounted devices and carries out opens, creations,
 * deletions and moves on them. A path goes through ResolveDevice, which canonicalises it, applies
 * at most one symbolic link and picks a device; the remainder is then walked below that device's
 * root. The device and link lists are shared between threads and are touched only under the global
 * critical region. Opening, deleting and moving walk once without the region, then walk again
 * under it and act on the second result. MountStartupDevices fills both lists.
 */
#include "filesystem/virtual_file_system.h"

#include <algorithm>
#include <system_error>

#include "core/filesystem.h"
#include "core/logging.h"
#include "core/string_util.h"
#include "filesystem/access.h"
#include "filesystem/host_path_device.h"
#include "filesystem/null_device.h"
#include "qov/ppc/critical_region.h"

namespace qov::filesystem {
namespace {

// Replaces the whole requested mask in OpenFile, so no write bit survives on a read-only device.
constexpr uint32_t kReducedReadAccess = kGenericRead | kFileReadData;  // 0x80000001

// True when `prefix` (ignoring ASCII case) begins `path` and ends where a component ends.
bool IsPathPrefix(std::string_view path, std::string_view prefix) {
  // An empty prefix would match every path, so it is refused. The size test must come first: it
  // keeps the index below inside the text.
  if (prefix.empty() || path.size() < prefix.size() ||
      !string::Utf8EqualsCaseInsensitive(path.substr(0, prefix.size()), prefix)) {
    return false;
  }
  // The boundary test keeps \Device\Cdrom01 from matching the mount \Device\Cdrom0: the character
  // at index 14 is '1', not a separator. A prefix that itself ends in a separator needs no further
  // one.
  return path.size() == prefix.size() || path[prefix.size()] == '\\' || prefix.back() == '\\';
}

// Turns the exception for text that is not valid UTF-8 into false, so that callers have a single
// failure path. In that case *out keeps its old value.
bool Canonicalize(std::string_view path, std::string* out) {
  try {
    *out = string::Utf8CanonicalizePath(path, '\\');
    return true;
  } catch (const utf8::exception&) {
    return false;
  }
}

}  // namespace

VirtualFileSystem::VirtualFileSystem() = default;

VirtualFileSystem::~VirtualFileSystem() {
  auto lock = GlobalCriticalRegion::Acquire();
  symbolic_links_.clear();
  devices_.clear();
}

bool VirtualFileSystem::RegisterDevice(std::shared_ptr<Device> device) {
  if (!device) {
    return false;
  }
  auto lock = GlobalCriticalRegion::Acquire();
  // The duplicate check and the insertion share one hold of the region, so two threads cannot both
  // mount the same path.
  for (const auto& existing : devices_) {
    if (string::Utf8EqualsCaseInsensitive(existing->mount_path(), device->mount_path())) {
      QOV_LOG_ERROR(kLogFs, "A device is already mounted at {}", device->mount_path());
      return false;
    }
  }
  devices_.push_back(std::move(device));
  return true;
}

bool VirtualFileSystem::UnregisterDevice(std::string_view mount_path) {
  auto lock = GlobalCriticalRegion::Acquire();
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& device) {
    return string::Utf8EqualsCaseInsensitive(device->mount_path(), mount_path);
  });
  if (it == devices_.end()) {
    return false;
  }
  // Only the list's reference goes: a thread that already got the device from a look-up keeps it
  // alive through its own shared_ptr. Symbolic links to the mount path stay registered.
  devices_.erase(it);
  return true;
}

std::shared_ptr<Device> VirtualFileSystem::FindDevice(std::string_view mount_path) {
  auto lock = GlobalCriticalRegion::Acquire();
  for (const auto& device : devices_) {
    if (string::Utf8EqualsCaseInsensitive(device->mount_path(), mount_path)) {
      return device;
    }
  }
  return nullptr;
}

bool VirtualFileSystem::RegisterSymbolicLink(std::string_view path, std::string_view target) {
  std::string link_path;
  std::string link_target;
  // Names are stored in canonical form because ApplyLinksLocked compares them with canonical
  // paths. An empty name could never match there, so it is refused.
  if (!Canonicalize(path, &link_path) || !Canonicalize(target, &link_target) ||
      link_path.empty()) {
    return false;
  }
  auto lock = GlobalCriticalRegion::Acquire();
  for (SymbolicLink& link : symbolic_links_) {
    if (string::Utf8EqualsCaseInsensitive(link.path, link_path)) {
      // Replacing in place keeps link names unique, which lets the look-ups by name stop at the
      // first match.
      link.target = std::move(link_target);
      return true;
    }
  }
  symbolic_links_.push_back({std::move(link_path), std::move(link_target)});
  return true;
}

bool VirtualFileSystem::UnregisterSymbolicLink(std::string_view path) {
  std::string link_path;
  if (!Canonicalize(path, &link_path)) {
    return false;
  }
  auto lock = GlobalCriticalRegion::Acquire();
  auto it = std::find_if(symbolic_links_.begin(), symbolic_links_.end(), [&](const auto& link) {
    return string::Utf8EqualsCaseInsensitive(link.path, link_path);
  });
  if (it == symbolic_links_.end()) {
    return false;
  }
  symbolic_links_.erase(it);
  return true;
}

// Compares the whole name, not a prefix: with a link "game:", asking for "game:\media" finds
// nothing. *out_target is written only on success.
bool VirtualFileSystem::FindSymbolicLink(std::string_view path, std::string* out_target) {
  std::string link_path;
  if (!Canonicalize(path, &link_path)) {
    return false;
  }
  auto lock = GlobalCriticalRegion::Acquire();
  for (const SymbolicLink& link : symbolic_links_) {
    if (string::Utf8EqualsCaseInsensitive(link.path, link_path)) {
      *out_target = link.target;
      return true;
    }
  }
  return false;
}

// The caller must hold the region, because `best` points into symbolic_links_ and a change to the
// vector would invalidate it. Links are applied once: a target that begins with another link's
// name is not followed further.
bool VirtualFileSystem::ApplyLinksLocked(std::string_view path, std::string* out_path) {
  std::string canonical;
  if (!Canonicalize(path, &canonical)) {
    return false;
  }
  const SymbolicLink* best = nullptr;
  for (const SymbolicLink& link : symbolic_links_) {
    // The longest name wins whatever the registration order, so a link "game:\dlc" takes
    // precedence over "game:" for paths below it.
    if (IsPathPrefix(canonical, link.path) && (!best || link.path.size() > best->path.size())) {
      best = &link;
    }
  }
  if (!best) {
    *out_path = std::move(canonical);
    return true;
  }
  // With "game:" linked to \Device\Cdrom0, "game:\media\a.bin" leaves "\media\a.bin"; the
  // separator is dropped and the join gives \Device\Cdrom0\media\a.bin.
  std::string_view rest = std::string_view(canonical).substr(best->path.size());
  while (!rest.empty() && rest.front() == '\\') {
    rest.remove_prefix(1);
  }
  return Canonicalize(string::Utf8JoinPaths(best->target, rest, '\\'), out_path);
}

// Needs the region held and a path that ApplyLinksLocked has already processed. *out_rest is a
// view into `path`, so it lives no longer than that text; it keeps its leading separator, as in
// "\media" for \Device\Cdrom0\media.
std::shared_ptr<Device> VirtualFileSystem::FindDeviceForPathLocked(std::string_view path,
                                                                   std::string_view* out_rest) {
  const std::shared_ptr<Device>* best = nullptr;
  for (const auto& device : devices_) {
    // The longest mount path wins, so a device mounted below another's path is reached before the
    // outer one.
    if (IsPathPrefix(path, device->mount_path()) &&
        (!best || device->mount_path().size() > (*best)->mount_path().size())) {
      best = &device;
    }
  }
  if (!best) {
    return nullptr;
  }
  *out_rest = path.substr((*best)->mount_path().size());
  return *best;
}

std::shared_ptr<Device> VirtualFileSystem::ResolveDevice(std::string_view path,
                                                         std::string* out_rest) {
  auto lock = GlobalCriticalRegion::Acquire();
  std::string linked;
  if (!ApplyLinksLocked(path, &linked)) {
    return nullptr;
  }
  // This view points into the local `linked`, which is why the result is copied into a string
  // before returning.
  std::string_view rest;
  std::shared_ptr<Device> device = FindDeviceForPathLocked(linked, &rest);
  if (device) {
    *out_rest = std::string(rest);
  }
  return device;
}

std::shared_ptr<Entry> VirtualFileSystem::ResolvePath(std::string_view path) {
  std::string rest;
  std::shared_ptr<Device> device = ResolveDevice(path, &rest);
  // The walk runs after ResolveDevice has released the region. The local shared_ptr keeps the
  // device alive even if another thread unregisters it meanwhile.
  return device ? device->ResolvePath(rest) : nullptr;
}

std::shared_ptr<Entry> VirtualFileSystem::CreatePath(std::string_view path, uint32_t attributes) {
  std::string rest;
  std::shared_ptr<Device> device = ResolveDevice(path, &rest);
  std::shared_ptr<Entry> entry = device ? device->root_entry() : nullptr;
  // `device` is non-null whenever `entry` is, so the order of this test guards the call.
  if (!entry || device->is_read_only()) {
    return nullptr;
  }
  // The parts are views into `rest`, which has to stay unchanged until the last component is made.
  std::vector<std::string_view> parts = string::SplitPath(rest);
  if (parts.empty()) {
    return nullptr;  // the device root always exists
  }
  // Stops before the last part: for a\b\c it finds or makes a and b, and c is left for the end.
  // Folders made here remain if a later step fails.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::shared_ptr<Entry> child = entry->GetChild(parts[i]);
    if (!child) {
      child = entry->CreateEntry(parts[i], kFileAttributeDirectory);
    }
    // Covers both a refused creation and a file lying where a folder is needed.
    if (!child || !child->is_directory()) {
      return nullptr;
    }
    entry = std::move(child);
  }
  if (entry->GetChild(parts.back())) {
    return nullptr;
  }
  return entry->CreateEntry(parts.back(), attributes);
}

bool VirtualFileSystem::DeletePath(std::string_view path, DeleteTarget target,
                                   X_STATUS* out_status) {
  // Gives the code below a place to write its status when the caller passes no pointer.
  X_STATUS unused;
  X_STATUS& status = out_status ? *out_status : unused;
  // The first walk reads the folder listings outside the region; the second makes resolution,
  // check and deletion one step for other threads.
  ResolvePath(path);
  // ResolvePath takes the region again on this thread through ResolveDevice, so this relies on the
  // region being re-entrant.
  auto lock = GlobalCriticalRegion::Acquire();
  std::shared_ptr<Entry> entry = ResolvePath(path);
  std::shared_ptr<Entry> parent = entry ? entry->parent() : nullptr;
  std::shared_ptr<Device> device = entry ? entry->device() : nullptr;
  if (!entry) {
    status = X_STATUS_OBJECT_NAME_NOT_FOUND;
    return false;
  }
  // A device root has no parent, which is how its deletion is refused here.
  if (!parent || !device || device->is_read_only()) {
    status = X_STATUS_ACCESS_DENIED;
    return false;
  }
  // The listing refuses what it already knows to be of the other kind or not empty; what the
  // host holds now is checked by the deletion itself.
  status = X_STATUS_SUCCESS;
  switch (target) {
    case DeleteTarget::kAny:
      break;
    case DeleteTarget::kFile:
      if (entry->is_directory()) {
        status = X_STATUS_FILE_IS_A_DIRECTORY;
      }
      break;
    case DeleteTarget::kEmptyDirectory:
      if (!entry->is_directory()) {
        status = X_STATUS_NOT_A_DIRECTORY;
      } else if (entry->child_count() != 0) {
        status = X_STATUS_DIRECTORY_NOT_EMPTY;
      }
      break;
  }
  if (XSucceeded(status)) {
    // The same `target` goes down with the entry, so the deletion applies the kind rule itself,
    // and its status becomes the answer.
    status = parent->Delete(entry.get(), target);
  }
  return XSucceeded(status);
}

bool VirtualFileSystem::MovePath(std::string_view from, std::string_view to) {
  std::string from_rest;
  std::string to_rest;
  std::shared_ptr<Device> device = ResolveDevice(from, &from_rest);
  std::shared_ptr<Device> to_device = ResolveDevice(to, &to_rest);
  std::shared_ptr<Entry> root = device ? device->root_entry() : nullptr;
  // Being on the same device also means sharing one root, so both remainders can be walked from
  // it. Links are resolved just once, above; later link changes do not affect this move.
  if (!root || to_device != device || device->is_read_only()) {
    return false;
  }
  std::string to_folder;
  std::string to_name;
  try {
    // Splits the destination: \saves\new.dat gives the folder to look up and the name new.dat. The
    // destination itself is not looked up here; MoveChild gets the folder and the name.
    to_folder = string::Utf8FindBasePathFromPath(to_rest, '\\');
    to_name = string::Utf8FindNameFromPath(to_rest, '\\');
  } catch (const utf8::exception&) {
    return false;
  }
  // Both walks read their listings outside the region first, then repeat under it, so that the
  // look-ups and the move are one step for other threads.
  root->ResolvePath(from_rest);
  root->ResolvePath(to_folder);
  auto lock = GlobalCriticalRegion::Acquire();
  std::shared_ptr<Entry> entry = root->ResolvePath(from_rest);
  std::shared_ptr<Entry> parent = entry ? entry->parent() : nullptr;
  std::shared_ptr<Entry> new_parent = root->ResolvePath(to_folder);
  // A null parent means that the source was not found or is the device root.
  if (!parent || !new_parent) {
    return false;
  }
  return parent->MoveChild(entry.get(), new_parent.get(), to_name);
}

X_STATUS VirtualFileSystem::OpenFile(Entry* root_entry, std::string_view path,
                                     FileDisposition disposition, uint32_t desired_access,
                                     bool is_directory, bool is_non_directory,
                                     std::unique_ptr<File>* out_file, FileAction* out_action) {
  // Cleared before anything can fail, so an early return never leaves the caller with a file from
  // a previous open.
  out_file->reset();
  desired_access = GrantedAccess(desired_access, false);

  std::shared_ptr<Entry> base;
  std::string rest;
  // A path relative to an entry is only canonicalised: no symbolic link or mount path is looked
  // up, so "game:" has no special meaning there.
  if (root_entry) {
    base = root_entry->shared_from_this();
    if (!Canonicalize(path, &rest)) {
      return X_STATUS_NO_SUCH_FILE;
    }
  } else {
    std::shared_ptr<Device> device = ResolveDevice(path, &rest);
    base = device ? device->root_entry() : nullptr;
  }
  std::shared_ptr<Device> device = base ? base->device() : nullptr;
  if (!device) {
    return X_STATUS_NO_SUCH_FILE;
  }
  // Tested after GrantedAccess has run, so a generic write request is recognised as a write too.
  if (device->is_read_only() && AccessWrites(desired_access)) {
    QOV_LOG_WARN(kLogFs, "Attempted to open read-only file/dir for write: {}", path);
    desired_access = kReducedReadAccess;
  }

  // The first walk reads any folder listing it needs outside the region; the second, under the
  // region, makes the look-up and a creation one step for other threads.
  base->ResolvePath(rest);
  auto lock = GlobalCriticalRegion::Acquire();
  std::shared_ptr<Entry> entry = base->ResolvePath(rest);
  FileAction action = FileAction::kOpened;
  if (!entry) {
    // These two need an existing entry; the other four dispositions go on to create one.
    if (disposition == FileDisposition::kOpen || disposition == FileDisposition::kOverwrite) {
      return X_STATUS_NO_SUCH_FILE;
    }
    // Only the last component is created, unlike in CreatePath. For a\b\c.bin the folder a\b must
    // resolve, else the null parent ends in access denied.
    std::shared_ptr<Entry> parent = base->ResolvePath(string::Utf8FindBasePathFromPath(rest, '\\'));
    std::string name = string::Utf8FindNameFromPath(rest, '\\');
    entry = parent ? parent->CreateEntry(name, is_directory ? kFileAttributeDirectory
                                                            : kFileAttributeNormal)
                   : nullptr;
    if (!entry) {
      return X_STATUS_ACCESS_DENIED;
    }
    action = FileAction::kCreated;
  } else {
    if (disposition == FileDisposition::kCreate) {
      return X_STATUS_OBJECT_NAME_COLLISION;
    }
    if (is_non_directory && entry->is_directory()) {
      return X_STATUS_FILE_IS_A_DIRECTORY;
    }
    // Records only what is intended; the contents are cut after the open succeeds, and the action
    // falls back to kOpened if they cannot be.
    if (disposition == FileDisposition::kSupersede) {
      action = FileAction::kSuperseded;
    } else if (disposition == FileDisposition::kOverwrite ||
               disposition == FileDisposition::kOverwriteIf) {
      action = FileAction::kOverwritten;
    }
  }

  // Still under the region, so DeletePath on another thread cannot remove the entry between its
  // look-up or creation and this open.
  X_STATUS status = entry->Open(desired_access, out_file);
  if (!XFailed(status) && *out_file &&
      (action == FileAction::kSuperseded || action == FileAction::kOverwritten)) {
    // Replacing an entry's contents needs write access; without it the entry opens unchanged.
    if ((*out_file)->can_write() && !entry->is_directory()) {
      (*out_file)->SetLength(0);
    } else {
      action = FileAction::kOpened;
    }
  }
  // Reached even when Open failed, whereas the early returns above leave *out_action untouched.
  if (out_action) {
    *out_action = action;
  }
  return status;
}

bool VirtualFileSystem::MountHostFolder(std::string_view root_name,
                                        const std::filesystem::path& host_path, bool read_only) {
  std::string mount_path = std::string(root_name) + ":";
  std::string target;
  // A link of this name has to be ruled out as well: links are applied before devices are matched,
  // so it would redirect every path meant for the new device.
  if (root_name.empty() || FindDevice(mount_path) || FindSymbolicLink(mount_path, &target)) {
    QOV_LOG_ERROR(kLogFs, "Cannot mount {} as {} (the name is empty or taken)",
                  PathToUtf8(host_path), mount_path);
    return false;
  }
  auto device = std::make_shared<HostPathDevice>(mount_path, host_path, read_only);
  if (!device->Initialize()) {
    return false;
  }
  // RegisterDevice checks the mount path again under the region, which covers a device mounted by
  // another thread since the test above.
  return RegisterDevice(std::move(device));
}

bool VirtualFileSystem::UnmountHostFolder(std::string_view root_name) {
  return UnregisterDevice(std::string(root_name) + ":");
}

bool VirtualFileSystem::MountStartupDevices(const StartupMounts& mounts) {
  auto mount_host = [this](std::string_view mount_path, const std::filesystem::path& folder,
                           bool read_only) {
    auto device = std::make_shared<HostPathDevice>(std::string(mount_path), folder, read_only);
    // Initialisation comes first, so no other thread can resolve a path into a device that is not
    // ready.
    if (!device->Initialize() || !RegisterDevice(device)) {
      return false;
    }
    QOV_LOG_INFO(kLogFs, "Mounted {} at {}{}", PathToUtf8(folder), mount_path,
                 read_only ? " (read-only)" : "");
    return true;
  };

  if (mounts.game_folder.empty() || !mount_host(kGameDevicePath, mounts.game_folder, true)) {
    QOV_LOG_ERROR(kLogFs, "Cannot mount the game folder '{}'", PathToUtf8(mounts.game_folder));
    return false;
  }
  RegisterSymbolicLink("game:", kGameDevicePath);
  RegisterSymbolicLink("d:", kGameDevicePath);

  if (!mounts.update_folder.empty()) {
    // The error_code overload reports a failed query as false instead of throwing, so a bad update
    // path ends in the warning and not in an aborted start.
    std::error_code ec;
    if (std::filesystem::is_directory(mounts.update_folder, ec) &&
        mount_host(kUpdateDevicePath, mounts.update_folder, true)) {
      RegisterSymbolicLink("update:", kUpdateDevicePath);
    } else {
      QOV_LOG_WARN(kLogFs, "Update folder '{}' not found; update: is not mounted",
                   PathToUtf8(mounts.update_folder));
    }
  }

  for (std::string_view null_path : kNullDevicePaths) {
    if (!RegisterDevice(std::make_shared<NullDevice>(std::string(null_path)))) {
      return false;
    }
  }

  bool cache_mounted = false;
  if (!mounts.cache_folder.empty()) {
    std::error_code ec;
    // The error code is not examined; whether the folder is usable is decided by mounting it.
    std::filesystem::create_directories(mounts.cache_folder, ec);
    cache_mounted = mount_host(kCacheDevicePath, mounts.cache_folder, false);
    if (cache_mounted) {
      RegisterSymbolicLink("cache:", kCacheDevicePath);
    } else {
      QOV_LOG_WARN(kLogFs, "Cache drive '{}' could not be mounted",
                   PathToUtf8(mounts.cache_folder));
    }
  }
  // Without a host folder the cache mount path still gets a device, so \Device\Harddisk0\Cache0
  // resolves. The link "cache:" is made only for a real folder.
  if (!cache_mounted &&
      !RegisterDevice(std::make_shared<NullDevice>(std::string(kCacheDevicePath)))) {
    return false;
  }
  return true;
}

}  // namespace qov::filesystem
