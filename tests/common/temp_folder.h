#pragma once

// A private temporary folder for one test: made fresh under the system's temporary folder,
// removed with everything in it (folders whose permissions a test took away included) when the
// object goes.

#include <filesystem>
#include <string>
#include <string_view>

namespace qov::test {

class TempFolder {
 public:
  // The folder's name starts with `prefix`; the rest is unique. A folder that cannot be made
  // fails the running test (and path() is then empty).
  explicit TempFolder(std::string_view prefix = "qov-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

  // Writes `bytes` as the whole file at `relative` (missing folders on the way are made) and
  // returns the file's path.
  std::filesystem::path Write(const std::filesystem::path& relative, std::string_view bytes) const;
  // The whole file at `relative`; empty when it cannot be read.
  std::string Read(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

// The whole file at `path`; empty when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& path);
// Writes `bytes` as the whole file at `path`; false when it cannot be written.
bool WriteWholeFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qov::test
