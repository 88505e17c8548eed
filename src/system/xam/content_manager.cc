/*
 * Maps guest package records to host folders and mounts those folders as guest devices. Each
 * record passes through Locate, which settles owner, title and on-disk spelling, then through
 * PackagePathLocked or HeaderPathLocked, which answer an empty path for a refused name. Mounts are
 * tracked in mounts_ from lower-cased root name to package path, and deletion and thumbnail
 * refresh consult that map. The public operations that touch packages take mutex_ themselves, and
 * the mutex is not recursive, so code already holding it must call the private helpers and not
 * another public operation.
 */
#include "system/xam/content_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/filesystem.h"
#include "core/logging.h"
#include "core/string_util.h"
#include "filesystem/virtual_file_system.h"
#include "system/xam/user_data_file.h"

namespace qov::system::xam {
namespace {

namespace fs = std::filesystem;

// Changes only A to Z, whatever the locale; bytes of multi-byte characters pass through untouched.
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), AsciiLower);
  return out;
}

// The device names the Windows file system reserves in every folder, with or without an
// extension.
bool IsReservedDeviceName(std::string_view name) {
  // Only the part before the first dot counts: "nul.txt" gives "nul", and a name without a dot is
  // taken whole, since substr accepts npos as a length.
  std::string stem = LowerAscii(name.substr(0, name.find('.')));
  // Spaces before the dot do not make a name different to Windows, so "con .txt" is cut to "con"
  // and refused too.
  while (!stem.empty() && stem.back() == ' ')
    stem.pop_back();
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end())
    return true;
  // Matches "com1" to "com9" and "lpt1" to "lpt9" only; "com0" fails the digit test and "com10"
  // fails the length test, so both stay usable.
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// Fails without clearing `out`, which may then hold a resized or partly filled buffer; callers
// must look at the result before the bytes.
bool ReadWholeFile(const fs::path& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  // The limit is tested before the resize, so an oversized file never causes a large allocation.
  // Exactly 64 MiB is still accepted.
  if (ec || size > 64u * 1024 * 1024)
    return false;
  out->resize(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(out->data()), static_cast<std::streamsize>(size));
  // A file that became shorter after its size was taken yields fewer bytes than asked for and
  // counts as a failure.
  return static_cast<uintmax_t>(in.gcount()) == size;
}

}  // namespace

// The view points into `data` and must not outlive it; Locate copies it into a string for that
// reason.
std::string_view ContentFileName(const XCONTENT_DATA& data) {
  const size_t length = strnlen(data.file_name, sizeof(data.file_name));
  return std::string_view(data.file_name, length);
}

// The root is normalized once here because IsUnderRoot compares it component by component with a
// normalized path; a root kept as "a/./b" would never match.
ContentManager::ContentManager(filesystem::VirtualFileSystem* file_system, fs::path content_root,
                               std::function<uint32_t()> running_title_id)
    : file_system_(file_system),
      content_root_(std::move(content_root).lexically_normal()),
      running_title_id_(std::move(running_title_id)) {}

ContentManager::~ContentManager() = default;

bool ContentManager::IsValidPackageName(std::string_view name) {
  if (name.empty() || name == "." || name == "..")
    return false;
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test; the
    // cast keeps names with non-ASCII characters valid.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F)
      return false;
  }
  return !IsReservedDeviceName(name);
}

// Runs with mutex_ held and turns the record's placeholders into real values. With caller XUID 5,
// a record owner of 0 or all ones gives owner 5, a record owner of 9 stays 9, and content type 2
// gives 0 in either case.
ContentManager::Location ContentManager::Locate(uint64_t xuid,
                                                const XCONTENT_AGGREGATE_DATA& data) const {
  Location location;
  location.content_type = data.data.content_type;
  const uint64_t owner = data.xuid;
  if (location.content_type == kProtectedContentType)
    location.owner = 0;
  else
    location.owner = (owner == 0 || owner == ~uint64_t{0}) ? xuid : owner;
  location.title_id = data.title_id;
  // The callback runs under mutex_, so it must not call back into this manager. Without a callback
  // the title becomes 0.
  if (location.title_id == kRunningTitle)
    location.title_id = running_title_id_ ? running_title_id_() : 0;
  location.file_name = std::string(ContentFileName(data.data));
  // Must come last: the lookup builds its folder from the owner, title and content type filled in
  // above.
  location.file_name = ExistingPackageName(location);
  return location;
}

std::string ContentManager::ExistingPackageName(const Location& location) const {
  // The guest's names are case-insensitive, the host's are not: a package is found under the
  // folder name it was made with, the exact name first, then the first (in byte order) that
  // differs from it only in case.
  if (!IsValidPackageName(location.file_name))
    return location.file_name;
  const fs::path folder = TypeFolder(location.owner, location.title_id, location.content_type);
  std::error_code ec;
  if (fs::is_directory(folder / location.file_name, ec))
    return location.file_name;
  std::string found;
  // The error_code overloads keep a missing type folder from throwing; the iterator then equals
  // `end`, nothing is found, and the caller gets its own spelling back.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec))
      continue;
    std::string name = it->path().filename().string();
    if (string::Utf8EqualsCaseInsensitive(name, location.file_name) &&
        (found.empty() || name < found)) {
      found = std::move(name);
    }
  }
  return found.empty() ? location.file_name : found;
}

// Fixed-width upper-case hex gives each triple one spelling: owner 0, title 0x1234 and type 1
// become "0000000000000000/00001234/00000001" below the root.
fs::path ContentManager::TypeFolder(uint64_t owner, uint32_t title_id,
                                    uint32_t content_type) const {
  return content_root_ / fmt::format("{:016X}", owner) / fmt::format("{:08X}", title_id) /
         fmt::format("{:08X}", content_type);
}

// "headers" sits beside the content type folders and cannot be mistaken for one, as their names
// are eight hex digits.
fs::path ContentManager::HeaderFolder(uint64_t owner, uint32_t title_id,
                                      uint32_t content_type) const {
  return content_root_ / fmt::format("{:016X}", owner) / fmt::format("{:08X}", title_id) /
         "headers" / fmt::format("{:08X}", content_type);
}

// Works on the path text alone, so it can judge a path before anything exists there.
bool ContentManager::IsUnderRoot(const fs::path& path) const {
  // Normalizing first folds the climbs away: with root "/u/content", the path
  // "/u/content/a/../../x" becomes "/u/x" and fails at the third component.
  const fs::path normal = path.lexically_normal();
  auto root_it = content_root_.begin();
  auto it = normal.begin();
  for (; root_it != content_root_.end(); ++root_it, ++it) {
    if (root_it->empty())
      continue;  // the trailing empty element of a root ending in a separator
    if (it == normal.end() || *it != *root_it)
      return false;
  }
  // Strictly below: at least one component more, none of which climbs.
  bool any = false;
  for (; it != normal.end(); ++it) {
    if (*it == ".." || *it == ".")
      return false;
    // A trailing separator yields an empty component, which does not count; the root itself
    // therefore answers false, with or without one.
    if (!it->empty())
      any = true;
  }
  return any;
}

// An empty path is the refusal signal. Callers must test for it before touching the disk, since
// each of them maps it to its own error code.
fs::path ContentManager::PackagePathLocked(const Location& location) const {
  if (!IsValidPackageName(location.file_name))
    return {};
  fs::path path =
      TypeFolder(location.owner, location.title_id, location.content_type) / location.file_name;
  return IsUnderRoot(path) ? path : fs::path();
}

fs::path ContentManager::HeaderPathLocked(const Location& location) const {
  if (!IsValidPackageName(location.file_name))
    return {};
  fs::path path = HeaderFolder(location.owner, location.title_id, location.content_type) /
                  (location.file_name + ".header");
  return IsUnderRoot(path) ? path : fs::path();
}

fs::path ContentManager::ResolvePackagePath(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data) {
  std::lock_guard lock(mutex_);
  return PackagePathLocked(Locate(xuid, data));
}

bool ContentManager::IsMountedLocked(const fs::path& package) const {
  // The map is keyed by root name, so finding a package means scanning the values. Plain path
  // equality is enough because Locate gives the on-disk spelling: "SLOT" and "Slot" reach the same
  // path once the folder exists.
  for (const auto& [root, path] : mounts_) {
    if (path == package)
      return true;
  }
  return false;
}

void ContentManager::RefreshMountLocked(const fs::path& package) {
  // The loop goes on after a match, because mounts_ can hold one package under several root names.
  // file_system_ needs no null test here: entries are added only after it has mounted something.
  for (const auto& [root, path] : mounts_) {
    if (path != package)
      continue;
    if (auto entry = file_system_->ResolvePath(root + ":\\"))
      entry->Refresh();
  }
}

// Root names are compared by their lower-cased key, so "Save" is taken while "save" is mounted.
// The entry is recorded only after the file system accepts the mount, which keeps mounts_ free of
// roots that do not exist; an empty name or a failed mount gives the same answer as a taken one.
X_RESULT ContentManager::MountLocked(std::string_view root_name, const fs::path& package) {
  const std::string key = LowerAscii(root_name);
  if (root_name.empty() || mounts_.count(key))
    return kAlreadyExists;
  if (!file_system_ || !file_system_->MountHostFolder(root_name, package, false))
    return kAlreadyExists;
  mounts_.emplace(key, package);
  return kSuccess;
}

// Appends to `out` without clearing it. The package folders decide what is listed; headers only
// supply the details, so a header without a folder gives no row.
void ContentManager::ListContent(std::vector<XCONTENT_AGGREGATE_DATA>* out, uint32_t device_id,
                                 uint64_t xuid, uint32_t content_type, uint32_t title_id) {
  std::lock_guard lock(mutex_);
  if (title_id == kRunningTitle)
    title_id = running_title_id_ ? running_title_id_() : 0;
  const fs::path folder = TypeFolder(xuid, title_id, content_type);
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec))
      continue;
    std::string name = it->path().filename().string();
    // The length test protects the copy into the 42-byte file_name below; a name of exactly 42
    // bytes fits and has no terminator.
    if (IsValidPackageName(name) && name.size() <= sizeof(XCONTENT_DATA::file_name))
      names.push_back(std::move(name));
  }
  // Directory iteration has no defined order, so sorting is what makes the listing repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const Location location{xuid, title_id, content_type, name};
    XCONTENT_AGGREGATE_DATA record;
    std::memset(&record, 0, sizeof(record));
    std::vector<uint8_t> bytes;
    const fs::path header = HeaderPathLocked(location);
    // The stored header is the record's raw big-endian memory, so it is copied back without
    // conversion, and any size other than 328 bytes sends the package to the fallback.
    if (!header.empty() && ReadWholeFile(header, &bytes) && bytes.size() == sizeof(record)) {
      std::memcpy(&record, bytes.data(), sizeof(record));
    } else {
      // A package folder without a usable header (made by hand, or its header lost) still lists,
      // named after its folder.
      QOV_LOG_WARN(kLogKrnl, "Content package {} has no readable header; listing it by name",
                   filesystem::PathToUtf8(folder / name));
      record.data.device_id = 1;
      record.data.content_type = content_type;
      std::memcpy(record.data.file_name, name.data(), name.size());
      // Each byte widens to one unit through unsigned char, so 0xE9 becomes 0x00E9 and not 0xFFE9.
      // The bound of 127 keeps the last unit zero as terminator.
      for (size_t i = 0; i < name.size() && i < 127; ++i)
        record.data.display_name[i] = static_cast<char16_t>(static_cast<unsigned char>(name[i]));
      record.xuid = xuid;
      record.title_id = title_id;
    }
    out->push_back(record);
  }
}

bool ContentManager::ContentExists(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data) {
  std::lock_guard lock(mutex_);
  const fs::path package = PackagePathLocked(Locate(xuid, data));
  std::error_code ec;
  return !package.empty() && fs::is_directory(package, ec);
}

X_RESULT ContentManager::CreateContent(std::string_view root_name, uint64_t xuid,
                                       const XCONTENT_AGGREGATE_DATA& data) {
  std::lock_guard lock(mutex_);
  const fs::path package = PackagePathLocked(Locate(xuid, data));
  if (package.empty())
    return kInvalidParameter;
  // Tested before any folder is made, so a taken root name leaves the disk unchanged; MountLocked
  // tests it again for its other caller.
  if (mounts_.count(LowerAscii(root_name)))
    return kAlreadyExists;
  std::error_code ec;
  // Anything at that path blocks the create, a plain file included.
  if (fs::exists(package, ec))
    return kAlreadyExists;
  fs::create_directories(package, ec);
  if (ec || !fs::is_directory(package, ec))
    return kAccessDenied;
  const X_RESULT result = MountLocked(root_name, package);
  if (result != kSuccess) {
    // Leave no empty package behind for a create that did not happen.
    fs::remove(package, ec);
  }
  return result;
}

X_RESULT ContentManager::OpenContent(std::string_view root_name, uint64_t xuid,
                                     const XCONTENT_AGGREGATE_DATA& data) {
  std::lock_guard lock(mutex_);
  const fs::path package = PackagePathLocked(Locate(xuid, data));
  std::error_code ec;
  if (package.empty() || !fs::is_directory(package, ec))
    return kFileNotFound;
  return MountLocked(root_name, package);
}

X_RESULT ContentManager::CloseContent(std::string_view root_name) {
  std::lock_guard lock(mutex_);
  auto it = mounts_.find(LowerAscii(root_name));
  if (it == mounts_.end())
    return kFileNotFound;
  // The file system gets the root name as the caller spelled it, while the map is searched by its
  // lower-cased key.
  if (file_system_)
    file_system_->UnmountHostFolder(root_name);
  mounts_.erase(it);
  return kSuccess;
}

X_RESULT ContentManager::WriteContentHeader(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data) {
  std::lock_guard lock(mutex_);
  // Only this copy has its placeholders replaced, so that the stored header keeps its meaning when
  // another title runs; Locate resolves the original record by itself for the path.
  XCONTENT_AGGREGATE_DATA record = data;
  if (record.title_id == kRunningTitle)
    record.title_id = running_title_id_ ? running_title_id_() : 0;
  if (record.xuid == ~uint64_t{0})
    record.xuid = xuid;
  const fs::path header = HeaderPathLocked(Locate(xuid, data));
  if (header.empty())
    return kFileNotFound;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  const UserDataWrite written = WriteUserDataFile(header, std::span(bytes, sizeof(record)));
  if (!written) {
    QOV_LOG_WARN(kLogKrnl, "Content header {} not written: {}", filesystem::PathToUtf8(header),
                 written.reason);
  }
  return written.result;
}

X_RESULT ContentManager::DeleteContent(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data) {
  std::lock_guard lock(mutex_);
  // Resolved once, before the removal. Afterwards the folder is gone and a second lookup would
  // return the guest's spelling, so deleting "SLOT" could miss the header stored as "Slot.header".
  const Location location = Locate(xuid, data);
  const fs::path package = PackagePathLocked(location);
  std::error_code ec;
  if (package.empty() || !fs::is_directory(package, ec))
    return kFileNotFound;
  if (IsMountedLocked(package))
    return kAccessDenied;
  fs::remove_all(package, ec);
  if (ec || fs::exists(package, ec))
    return kAccessDenied;
  // The header goes last and its removal does not affect the answer, since existence and listing
  // both depend on the package folder.
  const fs::path header = HeaderPathLocked(location);
  if (!header.empty())
    fs::remove(header, ec);
  return kSuccess;
}

X_RESULT ContentManager::GetContentThumbnail(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data,
                                             std::vector<uint8_t>* out_bytes) {
  std::lock_guard lock(mutex_);
  out_bytes->clear();
  const fs::path package = PackagePathLocked(Locate(xuid, data));
  if (package.empty() || !ReadWholeFile(package / kThumbnailName, out_bytes)) {
    // Clears again because a failed read may leave a resized buffer behind.
    out_bytes->clear();
    return kFileNotFound;
  }
  return kSuccess;
}

X_RESULT ContentManager::SetContentThumbnail(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data,
                                             std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  const fs::path package = PackagePathLocked(Locate(xuid, data));
  if (package.empty())
    return kFileNotFound;
  std::error_code ec;
  fs::create_directories(package, ec);
  // This test decides, not the error from the call above, so a folder that already exists is
  // enough.
  if (!fs::is_directory(package, ec))
    return kFileNotFound;
  const UserDataWrite written = WriteUserDataFile(package / kThumbnailName, bytes);
  if (!written) {
    QOV_LOG_WARN(kLogKrnl, "Content thumbnail of {} not written: {}",
                 filesystem::PathToUtf8(package), written.reason);
    return written.result;
  }
  // Reached only after a successful write; for a package that is not mounted it does nothing.
  RefreshMountLocked(package);
  return kSuccess;
}

}  // namespace qov::system::xam
