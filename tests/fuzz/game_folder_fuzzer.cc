// Fuzz target for the game-folder check: the input becomes a game folder's "default.xex" and
// "default.xexp", which ValidateGameFolder and the header reader must judge without a crash and
// without a read outside the files.
//
// Input: a 32-bit little-endian length n, then n bytes of "default.xex" (or all that is left),
// then the rest as "default.xexp"; with nothing left over there is no patch file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "game/game_folder.h"

namespace {

// The game folder of this process, removed again when it exits.
struct FuzzFolderHolder {
  FuzzFolderHolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qov-game-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      std::abort();
    path = pattern;
  }
  ~FuzzFolderHolder() {
    std::error_code error;
    std::filesystem::remove_all(path, error);
  }
  std::filesystem::path path;
};

const std::filesystem::path& FuzzFolder() {
  static const FuzzFolderHolder folder;
  return folder.path;
}

void WriteOrRemove(const std::filesystem::path& path, const uint8_t* data, size_t size,
                   bool present) {
  unlink(path.c_str());
  if (!present)
    return;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0)
      std::abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t image_size = 0;
  if (size >= 4) {
    std::memcpy(&image_size, data, 4);
    data += 4;
    size -= 4;
  }
  const size_t image_bytes = image_size < size ? image_size : size;
  const std::filesystem::path& folder = FuzzFolder();
  WriteOrRemove(folder / "default.xex", data, image_bytes, true);
  WriteOrRemove(folder / "default.xexp", data + image_bytes, size - image_bytes,
                image_bytes < size);

  const int32_t status = tolvane::ValidateGameFolder(folder);
  if (status < tolvane::kGameFolderValid || status > tolvane::kPatchWrongSource)
    std::abort();
  // The reader's own entries, on both files.
  for (const char* name : {"default.xex", "default.xexp"}) {
    tolvane::XexHeaderFile file;
    if (!file.Open(folder / name))
      continue;
    uint32_t source = 0;
    uint32_t target = 0;
    file.ReadDeltaPatchVersions(&source, &target);
    uint32_t value = 0;
    file.ReadBigEndianU32(file.header_size(), &value);
    file.ReadBigEndianU32(static_cast<uint64_t>(file.file_size()) - 4, &value);
  }
  return 0;
}
