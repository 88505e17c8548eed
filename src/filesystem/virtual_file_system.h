#pragma once

// The guest's file namespace: a list of devices, each at a mount path ("\Device\Cdrom0"), and
// symbolic links that name a path prefix ("game:" for "\Device\Cdrom0").
//
// Resolving a guest path: the text is canonicalised ('/' and '\' both separate, empty parts,
// "." and ".." resolved; ".." never climbs above the first part or a device name, so guest text
// can never leave a device's root), the longest symbolic link whose name is a case-insensitive
// prefix ending at a separator is replaced by its target, and the device whose mount path is the
// longest such prefix resolves the rest below its root.
//
// Device registration and the link and device look-ups run under the global critical region; the
// walk below a device's root takes it per step (see entry.h).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/device.h"
#include "filesystem/entry.h"
#include "filesystem/entry_values.h"
#include "filesystem/file.h"

namespace qov::filesystem {

// The host folders behind the guest devices that exist from start-up.
struct StartupMounts {
  // "game:" and "d:" (read-only). Must exist.
  std::filesystem::path game_folder;
  // "update:" (read-only); empty or missing: not mounted (a warning when missing).
  std::filesystem::path update_folder;
  // The utility cache drive "cache:" (writable, made when missing); empty: no cache drive.
  std::filesystem::path cache_folder;
};

// Mount paths of the start-up devices.
inline constexpr std::string_view kGameDevicePath = "\\Device\\Cdrom0";
inline constexpr std::string_view kUpdateDevicePath = "\\Device\\Update";
inline constexpr std::string_view kCacheDevicePath = "\\Device\\Harddisk0\\Cache0";
inline constexpr std::string_view kNullDevicePaths[] = {
    "\\Device\\Harddisk0\\Partition0",
    "\\Device\\Harddisk0\\Cache1",
};

class VirtualFileSystem {
 public:
  VirtualFileSystem();
  ~VirtualFileSystem();
  VirtualFileSystem(const VirtualFileSystem&) = delete;
  VirtualFileSystem& operator=(const VirtualFileSystem&) = delete;

  // Mounts the start-up devices: the game folder at kGameDevicePath with the links "game:" and
  // "d:", the update folder at kUpdateDevicePath with "update:", the null devices, and the cache
  // drive at kCacheDevicePath with "cache:". False (logged) when the game folder cannot be mounted
  // or a device cannot be registered; the runtime then fails with "Failed to set up VFS".
  bool MountStartupDevices(const StartupMounts& mounts);

  // Adds an initialised device. False when a device already has that mount path (ignoring case).
  bool RegisterDevice(std::shared_ptr<Device> device);
  bool UnregisterDevice(std::string_view mount_path);
  std::shared_ptr<Device> FindDevice(std::string_view mount_path);

  // A link from `path` (for example "game:") to `target` (for example "\Device\Cdrom0"); a link
  // of the same name is replaced.
  bool RegisterSymbolicLink(std::string_view path, std::string_view target);
  bool UnregisterSymbolicLink(std::string_view path);
  bool FindSymbolicLink(std::string_view path, std::string* out_target);

  // Mounts a host folder under a root name ("save" makes "save:\..."), as the content store does
  // for a package. False when the folder is missing or the name is taken.
  bool MountHostFolder(std::string_view root_name, const std::filesystem::path& host_path,
                       bool read_only);
  bool UnmountHostFolder(std::string_view root_name);

  // The entry at a guest path, or null (see entry.h for what holding it keeps alive).
  std::shared_ptr<Entry> ResolvePath(std::string_view path);
  // Creates every missing intermediate directory and then the last component with `attributes`.
  // Null when the last component exists, the device is read-only or the host refuses.
  std::shared_ptr<Entry> CreatePath(std::string_view path, uint32_t attributes);
  // What DeletePath may remove (entry.h).
  using DeleteTarget = DeleteKind;
  // Deletes the entry at `path` when it is what `target` allows. False when nothing resolves, the
  // entry is a device root or not of the kind asked for, the device is read-only or the host
  // refuses; `out_status` (when given) gets the reason as Entry::Delete answers it, with
  // X_STATUS_OBJECT_NAME_NOT_FOUND when nothing resolves. The kind is judged by the host in the
  // same step as it deletes: a directory is removed only while empty and a file only while it is
  // one, whatever the folder's listing says. Resolution, the check and the deletion are one step
  // under the global critical region.
  bool DeletePath(std::string_view path, DeleteTarget target = DeleteTarget::kAny,
                  X_STATUS* out_status = nullptr);
  // Moves (renames) the entry at `from` to the path `to`, both resolved as every path is, and
  // keeps the entry tree in step (see Entry::MoveChild). False when `from` resolves to nothing or
  // to a device root, the paths lie on different devices or on a read-only one, the folder of
  // `to` is missing, an entry already lies at `to` (nothing is ever replaced), a directory would
  // go into itself or below itself, or the host refuses.
  bool MovePath(std::string_view from, std::string_view to);

  // Opens (and per `disposition` creates or truncates) the entry at `path`, relative to
  // `root_entry` when one is given (the caller holds it). Generic rights in `desired_access` become
  // data rights (GrantedAccess); a write request on a read-only device is logged and goes on with
  // read access (0x80000001).
  // Answers X_STATUS_NO_SUCH_FILE when an open or overwrite disposition finds nothing,
  // X_STATUS_OBJECT_NAME_COLLISION when create finds an entry, X_STATUS_FILE_IS_A_DIRECTORY when
  // `is_non_directory` meets a directory, X_STATUS_ACCESS_DENIED when making the entry fails, else
  // the entry's open status.
  X_STATUS OpenFile(Entry* root_entry, std::string_view path, FileDisposition disposition,
                    uint32_t desired_access, bool is_directory, bool is_non_directory,
                    std::unique_ptr<File>* out_file, FileAction* out_action);

 private:
  struct SymbolicLink {
    std::string path;
    std::string target;
  };

  // The canonical form of a guest path with symbolic links applied; false for text that is not
  // UTF-8.
  bool ApplyLinksLocked(std::string_view path, std::string* out_path);
  // The device for a canonical, linked path and the rest of the path below its root.
  std::shared_ptr<Device> FindDeviceForPathLocked(std::string_view path,
                                                  std::string_view* out_rest);
  // The device for a guest path and the canonical path below its root. Takes the region only for
  // the look-up, so that the walk below the root can read the host outside it.
  std::shared_ptr<Device> ResolveDevice(std::string_view path, std::string* out_rest);

  std::vector<std::shared_ptr<Device>> devices_;
  std::vector<SymbolicLink> symbolic_links_;
};

}  // namespace qov::filesystem
