#include "game/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace tolvane {

namespace {

constexpr uint64_t kKeyHashStart = 0x14650FB0739D0383ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr std::string_view kNamespacePrefix = "Local\\";
constexpr std::string_view kNamePrefix = "TOLVANEZaradu-";

std::filesystem::path CanonicalFolder(const std::filesystem::path& folder) {
  std::error_code error;
  // weakly_canonical resolves the existing leading part and appends the rest; it fails only for
  // errors other than a missing element (a loop of links, an unreadable folder).
  std::filesystem::path canonical = std::filesystem::weakly_canonical(folder, error);
  if (error)
    return folder;
  canonical = canonical.lexically_normal();
  // "a/b/." normalises to "a/b/": the same folder as "a/b".
  if (!canonical.has_filename() && canonical.has_relative_path()) {
    canonical = canonical.parent_path();
  }
  return canonical;
}

}  // namespace

std::string SingleInstanceKey(const std::filesystem::path& folder) {
  std::string text = CanonicalFolder(folder).generic_string();
  uint64_t hash = kKeyHashStart;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 'A' && byte <= 'Z')
      byte = static_cast<unsigned char>(byte - 'A' + 'a');
    hash ^= byte;
    hash *= kFnvPrime;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key(16, '0');
  for (int i = 15; i >= 0; --i) {
    key[i] = kDigits[hash & 0xF];
    hash >>= 4;
  }
  return key;
}

std::string SingleInstanceMutexName(const std::string& key) {
  std::string name(kNamespacePrefix);
  name += kNamePrefix;
  name += key;
  return name;
}

std::filesystem::path SingleInstanceLockPath(const std::filesystem::path& folder) {
  std::filesystem::path base;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
    base = runtime;
  } else {
    std::error_code error;
    base = std::filesystem::temp_directory_path(error);
    if (error)
      base = "/tmp";
  }
  const std::string name = SingleInstanceMutexName(SingleInstanceKey(folder));
  return base / name.substr(kNamespacePrefix.size());
}

bool AcquireSingleInstance(const std::filesystem::path& folder) {
  if (folder.empty())
    return true;
  const std::filesystem::path lock_path = SingleInstanceLockPath(folder);
  // No link is followed: in a shared temporary folder another user's link must not make us open
  // a file of theirs.
  const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return true;  // no guard possible: run unguarded
  int result;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const bool taken = errno == EWOULDBLOCK;
    close(fd);
    return !taken;
  }
  // The descriptor stays open on purpose until the process ends: the kernel drops the lock then,
  // whichever way the process ends.
  return true;
}

}  // namespace tolvane
