#pragma once

// Conditions under which the user's data cannot be written, for checks that run in a fresh
// process (testing::ExpectInFreshProcess): each changes the process while its scope lives.
//   kFullDevice: a file-size limit of 256 bytes (RLIMIT_FSIZE), with SIGXFSZ ignored as the
//     program ignores it, so that a write passing the limit fails part-way (EFBIG), as one does
//     on a device that fills up;
//   kReadOnlyFolder: `folder` (mode 0555) may not be written. A root test process would write
//     there all the same, so it runs with effective user id 65534 meanwhile, the folders from
//     `top` down to `folder` opened for reading and searching.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace qov::test {

enum class UnwritableUserData { kFullDevice, kReadOnlyFolder };

class UnwritableScope {
 public:
  static constexpr rlim_t kFileSizeLimit = 256;

  UnwritableScope(UnwritableUserData kind, const std::filesystem::path& folder,
                  const std::filesystem::path& top)
      : kind_(kind), folder_(folder) {
    if (kind_ == UnwritableUserData::kFullDevice) {
      std::signal(SIGXFSZ, SIG_IGN);
      getrlimit(RLIMIT_FSIZE, &saved_);
      rlimit limit = saved_;
      limit.rlim_cur = kFileSizeLimit;
      setrlimit(RLIMIT_FSIZE, &limit);
      return;
    }
    for (std::filesystem::path p = folder_.parent_path(); !p.empty(); p = p.parent_path()) {
      ::chmod(p.c_str(), 0755);
      if (p == top || p == p.parent_path())
        break;
    }
    ::chmod(folder_.c_str(), 0555);
    if (::geteuid() == 0)
      dropped_ = ::seteuid(65534) == 0;
  }
  ~UnwritableScope() {
    if (kind_ == UnwritableUserData::kFullDevice) {
      setrlimit(RLIMIT_FSIZE, &saved_);
      return;
    }
    if (dropped_)
      (void)::seteuid(0);
    ::chmod(folder_.c_str(), 0755);
  }
  UnwritableScope(const UnwritableScope&) = delete;
  UnwritableScope& operator=(const UnwritableScope&) = delete;

 private:
  UnwritableUserData kind_;
  std::filesystem::path folder_;
  rlimit saved_{};
  bool dropped_ = false;
};

}  // namespace qov::test
