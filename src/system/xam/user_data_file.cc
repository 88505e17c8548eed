/*
 * Writes user data by making the parent folders and then replacing the whole file, turning an
 * errno from either step into a Win32 code and a log text.
 */
#include "system/xam/user_data_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "core/filesystem.h"

namespace qov::system::xam {

namespace {

UserDataWrite Failed(const char* step, int error_number) {
  UserDataWrite out;
  // A used-up quota and an exceeded file-size limit count as a full disk, like ENOSPC.
  out.result = error_number == ENOSPC || error_number == EDQUOT || error_number == EFBIG
                   ? kUserDataDiskFull
                   : kUserDataAccessDenied;
  out.reason =
      fmt::format("{} failed: {} (errno {})", step, std::strerror(error_number), error_number);
  return out;
}

}  // namespace

UserDataWrite WriteUserDataFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return Failed("making the folder", ec.value());
  filesystem::ReplaceFileError error;
  // The view carries its length, so zero bytes in the data do not cut it short.
  if (!filesystem::ReplaceFileContents(
          path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
          &error)) {
    return Failed(error.step, error.error_number);
  }
  return {};
}

}  // namespace qov::system::xam
