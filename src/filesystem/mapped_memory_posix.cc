// Memory-mapped host files over mmap. The view starts at the page that holds the offset; the
// object hands out the address of the offset itself.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/filesystem.h"
#include "filesystem/mapped_memory.h"

namespace qov::memory {
namespace {

class PosixMappedMemory final : public MappedMemory {
 public:
  PosixMappedMemory(void* base, size_t mapped_length, uint8_t* data, size_t size)
      : MappedMemory(data, size), base_(base), mapped_length_(mapped_length) {}
  ~PosixMappedMemory() override { ::munmap(base_, mapped_length_); }

  bool Flush() override { return ::msync(base_, mapped_length_, MS_SYNC) == 0; }

 private:
  void* base_;
  size_t mapped_length_;
};

}  // namespace

std::unique_ptr<MappedMemory> MappedMemory::Open(const std::filesystem::path& path, Mode mode,
                                                 uint64_t offset, uint64_t length) {
  const bool writable = mode == Mode::kReadWrite;
  // A FIFO, socket or device node is refused at once (with a warning), never waited on.
  int fd = qov::filesystem::OpenRegularFileOrFolder(path, writable ? O_RDWR : O_RDONLY);
  if (fd < 0) {
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  if (length == 0) {
    length = offset < file_size ? file_size - offset : 0;
  }
  // An empty window, or one past the end of a file that may not grow, cannot be mapped: touching
  // a mapped page beyond the end of the file would fault.
  if (length == 0 || offset > UINT64_MAX - length ||
      (!writable && offset + length > file_size)) {
    ::close(fd);
    return nullptr;
  }
  if (writable && offset + length > file_size &&
      ::ftruncate(fd, static_cast<off_t>(offset + length)) != 0) {
    ::close(fd);
    return nullptr;
  }
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t aligned_offset = offset & ~(page - 1);
  const uint64_t lead = offset - aligned_offset;
  const size_t mapped_length = static_cast<size_t>(lead + length);
  void* base = ::mmap(nullptr, mapped_length, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                      MAP_SHARED, fd, static_cast<off_t>(aligned_offset));
  ::close(fd);  // the mapping keeps the file open
  if (base == MAP_FAILED) {
    return nullptr;
  }
  return std::make_unique<PosixMappedMemory>(base, mapped_length, static_cast<uint8_t*>(base) + lead,
                                             static_cast<size_t>(length));
}

}  // namespace qov::memory
