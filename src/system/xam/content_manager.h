#pragma once

// The content-package store: the title's save data and other per-user or per-title packages, kept
// as host folders under the user data folder and mounted as guest devices under the root names
// the title gives ("save" makes "save:\...").
//
// Host layout below the content root (<user data folder>/content):
//
//   <owner XUID, 16 hex digits>/<title ID, 8 hex digits>/<content type, 8 hex digits>/<file name>/
//       the package folder: what the guest sees under its root name, plus "__thumbnail.png"
//   <owner XUID>/<title ID>/headers/<content type>/<file name>.header
//       the package's stored 328-byte XCONTENT_AGGREGATE_DATA, outside the package folder so that
//       the guest's listing of the package never shows it
//
// Every first-level folder name has 16 characters, so the per-title folders that live beside them
// (<title ID, 8 hex digits>/...) never collide with a package.
//
// A package is located by (owner XUID, title ID, content type, file name): the owner is 0 for
// content type 2, else the record's owner unless that is 0 or all ones (then the XUID the caller
// gives); title ID 0xFFFFFFFF stands for the running title. File names come from the guest and
// become host folder names: a name that is empty, "." or "..", holds "/", "\", ":" or a control
// character, or is a reserved device name of the Windows file system ("CON", "nul.txt", ...) is
// refused (87 on the create path, "not found" elsewhere), and every host path the store builds is
// checked to lie under the content root before anything is made or removed. File names are
// compared without regard to case, as the guest's file system compares them: a package made as
// "Slot" is the one "SLOT" opens (an exact match first, should both exist).
//
// Headers and thumbnails are written as the profile writes its settings (user_data_file.h): a
// write that fails or is cut short keeps the old file whole.
//
// Every operation runs under the store's own lock; answers are Win32 error codes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "system/ppc_value.h"
#include "system/xtypes.h"

namespace qov::filesystem {
class VirtualFileSystem;
}

namespace qov::system::xam {

// The guest's record naming one content package (308 bytes, big-endian).
struct XCONTENT_DATA {
  be<uint32_t> device_id;
  be<uint32_t> content_type;
  be<char16_t> display_name[128];  // zero-terminated
  char file_name[42];              // zero-padded, no terminator when all 42 bytes are used
  uint8_t padding[2];
};
static_assert(sizeof(XCONTENT_DATA) == 308);

// The same widened by owner and title (328 bytes): the stored header and the listing's rows.
struct XCONTENT_AGGREGATE_DATA {
  XCONTENT_DATA data;
  uint8_t padding0[4];
  be<uint64_t> xuid;
  be<uint32_t> title_id;
  uint8_t padding1[4];
};
static_assert(sizeof(XCONTENT_AGGREGATE_DATA) == 328);
static_assert(offsetof(XCONTENT_AGGREGATE_DATA, xuid) == 312);

// The file name of a record: up to its first zero byte, at most 42 bytes.
std::string_view ContentFileName(const XCONTENT_DATA& data);

class ContentManager {
 public:
  static constexpr uint32_t kRunningTitle = 0xFFFFFFFF;
  static constexpr uint32_t kProtectedContentType = 2;  // content type stored without an owner
  static constexpr const char* kThumbnailName = "__thumbnail.png";

  static constexpr X_RESULT kSuccess = 0;
  static constexpr X_RESULT kFileNotFound = 2;
  static constexpr X_RESULT kAccessDenied = 5;
  static constexpr X_RESULT kInvalidParameter = 87;
  static constexpr X_RESULT kAlreadyExists = 183;

  // `running_title_id` answers the running title's ID (asked whenever 0xFFFFFFFF is resolved).
  ContentManager(filesystem::VirtualFileSystem* file_system, std::filesystem::path content_root,
                 std::function<uint32_t()> running_title_id);
  ~ContentManager();
  ContentManager(const ContentManager&) = delete;
  ContentManager& operator=(const ContentManager&) = delete;

  const std::filesystem::path& content_root() const { return content_root_; }

  // Whether a guest file name may become a package folder name (see above).
  static bool IsValidPackageName(std::string_view name);

  // The stored headers of every package of (owner, title, content type), in byte order of their
  // folder names; a package whose header is missing or damaged gets one made from its location.
  // The device id is not read.
  void ListContent(std::vector<XCONTENT_AGGREGATE_DATA>* out, uint32_t device_id, uint64_t xuid,
                   uint32_t content_type, uint32_t title_id);
  bool ContentExists(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data);
  // Makes the package folder and mounts it under `root_name`: 0; 183 when the root name is taken
  // or the folder exists; 5 when the folders cannot be made; 87 for a refused file name.
  X_RESULT CreateContent(std::string_view root_name, uint64_t xuid,
                         const XCONTENT_AGGREGATE_DATA& data);
  // Mounts the existing package: 0; 2 when it is missing (or its name is refused); 183 when the
  // root name is taken.
  X_RESULT OpenContent(std::string_view root_name, uint64_t xuid,
                       const XCONTENT_AGGREGATE_DATA& data);
  // Unmounts the package mounted under `root_name`: 0, or 2 when none is.
  X_RESULT CloseContent(std::string_view root_name);
  // Stores the header (title 0xFFFFFFFF becomes the running title, owner all ones `xuid`),
  // replacing the old one whole: 0; 2 when the name is refused; 112 when the device is full, 5
  // when the file cannot be written otherwise (the old header stays, and the reason is logged).
  X_RESULT WriteContentHeader(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data);
  // Removes the package folder with its contents and its header: 0; 5 while it is mounted or when
  // the removal fails; 2 when it does not exist.
  X_RESULT DeleteContent(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data);
  // The whole thumbnail file: 0, or 2 when it is missing or unreadable.
  X_RESULT GetContentThumbnail(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data,
                               std::vector<uint8_t>* out_bytes);
  // Writes the thumbnail, making the package folder when missing, replacing the old one whole: 0;
  // 112 when the device is full, 5 when the file cannot be written otherwise (the old thumbnail
  // stays, and the reason is logged); 2 when the folder still does not exist or the name is
  // refused.
  X_RESULT SetContentThumbnail(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data,
                               std::span<const uint8_t> bytes);

  // The package folder a record names, or empty for a refused name (for tests and diagnostics).
  std::filesystem::path ResolvePackagePath(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data);

 private:
  struct Location {
    uint64_t owner = 0;
    uint32_t title_id = 0;
    uint32_t content_type = 0;
    std::string file_name;
  };
  // Under the lock: the location names the package folder that exists (see
  // ExistingPackageName).
  Location Locate(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data) const;
  // The name of the existing package folder that `location` names without regard to case, or
  // its own file name when none exists.
  std::string ExistingPackageName(const Location& location) const;
  std::filesystem::path TypeFolder(uint64_t owner, uint32_t title_id, uint32_t content_type) const;
  std::filesystem::path HeaderFolder(uint64_t owner, uint32_t title_id,
                                     uint32_t content_type) const;
  std::filesystem::path PackagePathLocked(const Location& location) const;
  std::filesystem::path HeaderPathLocked(const Location& location) const;
  // True when `path` lies strictly below the content root.
  bool IsUnderRoot(const std::filesystem::path& path) const;
  bool IsMountedLocked(const std::filesystem::path& package) const;
  // Rereads the guest's listing of the package's root after a write straight to the host.
  void RefreshMountLocked(const std::filesystem::path& package);
  X_RESULT MountLocked(std::string_view root_name, const std::filesystem::path& package);

  filesystem::VirtualFileSystem* file_system_;
  std::filesystem::path content_root_;
  std::function<uint32_t()> running_title_id_;
  std::mutex mutex_;
  // Mounted packages by root name (as the guest gave it).
  std::map<std::string, std::filesystem::path> mounts_;
};

}  // namespace qov::system::xam
