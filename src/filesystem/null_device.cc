/*
 * Implements a device whose only entry is its root directory. The root is built once on demand,
 * its Open hands out files that remember their granted rights, and those rights alone decide how
 * reads, writes and length changes are answered, since no data is kept.
 */
#include "filesystem/null_device.h"

#include "filesystem/access.h"

namespace qov::filesystem {
namespace {

class NullFile final : public File {
 public:
  NullFile(uint32_t file_access, std::shared_ptr<Entry> entry)
      : File(file_access, std::move(entry)) {}

  X_STATUS ReadSync(std::span<uint8_t> buffer, uint64_t offset, size_t* out_bytes_read) override {
    *out_bytes_read = 0;
    return can_read() ? X_STATUS_SUCCESS : X_STATUS_ACCESS_DENIED;
  }
  X_STATUS WriteSync(std::span<const uint8_t> buffer, uint64_t offset,
                     size_t* out_bytes_written) override {
    if (!can_write()) {
      *out_bytes_written = 0;
      return X_STATUS_ACCESS_DENIED;
    }
    *out_bytes_written = buffer.size();
    // Reporting the full size makes the discarded write look complete: a 512-byte buffer answers
    // 512.
    return X_STATUS_SUCCESS;
  }
  X_STATUS SetLength(uint64_t length) override {
    return can_write() ? X_STATUS_SUCCESS : X_STATUS_ACCESS_DENIED;
  }
};

// The device root; it has no children and nothing can be made below it.
class NullEntry final : public Entry {
 public:
  explicit NullEntry(std::weak_ptr<Device> device) : Entry(std::move(device), nullptr, "") {
    set_attributes(kFileAttributeDirectory);
  }

  // shared_from_this() needs a shared_ptr to own the entry already, which root_entry() arranges.
  // Rights are not refused here; the file answers for them on each later call.
  X_STATUS Open(uint32_t desired_access, std::unique_ptr<File>* out_file) override {
    *out_file =
        std::make_unique<NullFile>(GrantedAccess(desired_access, false), shared_from_this());
    return X_STATUS_SUCCESS;
  }

 protected:
  std::shared_ptr<Entry> CreateEntryInternal(std::string_view, uint32_t) override {
    return nullptr;
  }
  X_STATUS DeleteEntryInternal(Entry*, DeleteKind) override { return X_STATUS_ACCESS_DENIED; }
};

}  // namespace

NullDevice::NullDevice(std::string mount_path) : Device(std::move(mount_path)) {}

NullDevice::~NullDevice() = default;

std::shared_ptr<Entry> NullDevice::root_entry() {
  // Made on first use: the root refers to its device weakly, which needs the device's owner.
  std::call_once(root_once_, [this] { root_ = std::make_shared<NullEntry>(weak_from_this()); });
  // Threads that race here wait in call_once, so all of them get the same root.
  return root_;
}

}  // namespace qov::filesystem
