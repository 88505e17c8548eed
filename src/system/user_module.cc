/*
 * Turns an executable image, from a guest file or host memory, into a loaded module, and answers
 * questions about it afterwards. LoadFromFile reads the image and its optional title update and
 * passes both to LoadFromMemory, which drops the previous image, lets the XexModule decode the new
 * one, resolves variable imports and copies the headers into guest memory. The query methods read
 * the XexModule's image, while header lookups also need the guest copy. Unload undoes both and
 * leaves the object ready for another load.
 */
#include "system/user_module.h"

#include <cstring>
#include <vector>

#include "core/logging.h"
#include "filesystem/access.h"
#include "filesystem/entry.h"
#include "filesystem/file.h"
#include "filesystem/virtual_file_system.h"
#include "system/export_table.h"
#include "system/memory.h"
#include "system/runtime.h"

namespace qov::system {
namespace {

// 1 MiB, that is 0x100000 bytes.
constexpr uint32_t kDefaultStackSize = 1024 * 1024;
// STATUS_NOT_FOUND: the header lacks the key.
constexpr X_STATUS kStatusNotFound = 0xC0000225;

// Reads a whole file through the file system; false with `status` when it cannot be opened.
bool ReadGuestFile(filesystem::VirtualFileSystem* vfs, std::string_view path,
                   std::vector<uint8_t>* out, X_STATUS* status) {
  std::unique_ptr<filesystem::File> file;
  filesystem::FileAction action{};
  *status = vfs->OpenFile(nullptr, path, filesystem::FileDisposition::kOpen,
                          filesystem::kFileReadData, false, true, &file, &action);
  if (XFailed(*status) || !file) {
    // An open that succeeds but yields no file counts as a missing file, so callers can rely on a
    // failure status whenever this returns false.
    if (!XFailed(*status)) *status = X_STATUS_NO_SUCH_FILE;
    return false;
  }
  const uint64_t size = file->entry()->size();
  // Bounds the host allocation below: exactly 1 GiB (0x40000000 bytes) still passes, one byte more
  // is refused.
  if (size > (1ull << 30)) {
    *status = X_STATUS_NO_MEMORY;
    return false;
  }
  out->assign(size, 0);
  size_t read = 0;
  *status = size ? file->ReadSync(*out, 0, &read) : X_STATUS_SUCCESS;
  file.reset();
  if (XFailed(*status)) return false;
  // A read may deliver fewer bytes than the entry's size; cutting the buffer keeps the zero fill
  // from passing as file content.
  out->resize(read);
  return true;
}

}  // namespace

// The resolver captures only the table registry, not this module, so the registry must outlive
// every call to it. Without a runtime or tables the result is an empty function. An export that is
// found but not yet mapped still returns its name, with the address left at its default.
runtime::VariableImportResolver UserModule::MakeImportResolver() const {
  Runtime* runtime = kernel_state_ ? kernel_state_->runtime() : nullptr;
  runtime::ExportTableRegistry* tables = runtime ? runtime->export_tables() : nullptr;
  if (!tables)
    return nullptr;
  return [tables](const std::string& library, uint16_t ordinal) {
    runtime::VariableImportAnswer answer;
    const runtime::Export* row = tables->GetExportByOrdinal(library, ordinal);
    if (!row)
      return answer;
    answer.name = row->name;
    // A variable resolves once its address has been mapped into the row.
    if ((row->tags & runtime::Export::kTagImplemented) && row->data != 0) {
      answer.address = static_cast<uint32_t>(row->data);
    }
    return answer;
  };
}

UserModule::UserModule(KernelState* kernel_state) : XModule(kernel_state, "") {}

// The header copy lives in the guest's system heap, which destroying the members alone would not
// give back.
UserModule::~UserModule() { Unload(); }

X_STATUS UserModule::LoadFromFile(std::string_view path) {
  // Set before any loading, since LoadFromMemory names the image by path() in its log lines.
  set_path(path);

  filesystem::VirtualFileSystem* vfs = kernel_state_->file_system();
  std::vector<uint8_t> image, patch;
  // This initial value is what gets returned when there is no file system, because the read is
  // then skipped.
  X_STATUS status = X_STATUS_UNSUCCESSFUL;
  if (!vfs || !ReadGuestFile(vfs, path, &image, &status)) {
    QOV_LOG_ERROR(kLogSys, "Unable to read the executable image {} (status {:08X})", path, status);
    return XFailed(status) ? status : X_STATUS_UNSUCCESSFUL;
  }
  // Only a missing file means there is no title update: one that exists but cannot be opened or
  // read (a folder, no permission, not a regular file) fails the load like a broken patch, since
  // running the base instead would silently drop the update.
  const std::string patch_path = std::string(path) + "p";
  if (!ReadGuestFile(vfs, patch_path, &patch, &status)) {
    if (status != X_STATUS_NO_SUCH_FILE) {
      QOV_LOG_ERROR(kLogSys,
                    "Unable to load the executable image {}: title update {} cannot be read "
                    "(status {:08X})",
                    path, patch_path, status);
      return status;
    }
    QOV_LOG_INFO(kLogSys, "No title update at {}", patch_path);
    return LoadFromMemory(image, std::nullopt);
  }
  // An update file of zero bytes also arrives here, as a patch that is present but empty, so the
  // loader judges it instead of it counting as no update.
  return LoadFromMemory(image, patch, patch_path);
}

X_STATUS UserModule::LoadFromMemory(std::span<const uint8_t> image,
                                    std::optional<std::span<const uint8_t>> patch,
                                    std::string_view patch_name) {
  // Must come before the new load: CopyHeaderToGuest overwrites guest_header_, and the address of
  // an earlier copy would be lost unfreed.
  Unload();
  xex_module_ = std::make_unique<runtime::XexModule>(kernel_state_->memory());
  std::string error;
  X_STATUS status = xex_module_->Load(image, patch, ImageKeysFromSettings(), &error);
  if (XFailed(status)) {
    QOV_LOG_ERROR(kLogSys, "Unable to load the executable image {}: {}", path(), error);
    // With the pointer null, the queries fall back to their unloaded answers, such as title ID 0
    // and a 1 MiB stack.
    xex_module_.reset();
    return status;
  }
  if (patch) {
    QOV_LOG_INFO(kLogSys, "Applying title update {}",
                 patch_name.empty() ? "(in memory)" : patch_name);
  }
  xex_module_->SetupLibraryImports(MakeImportResolver());
  // Reports nothing back: if the copy cannot be made the load still succeeds, and only
  // GetOptHeaderGuest fails later.
  CopyHeaderToGuest();
  const auto& img = xex_module_->image();
  QOV_LOG_INFO(kLogSys,
               "Loaded {} at {:08X} ({:08X} bytes): title {:08X}, version {:08X}, entry {:08X}",
               path().empty() ? module_name() : path(), img.image_base, img.image_size,
               img.title_id, img.version, img.entry_point);
  return X_STATUS_SUCCESS;
}

void UserModule::Unload() {
  if (guest_header_) {
    if (memory::Memory* memory = kernel_state_ ? kernel_state_->memory() : nullptr)
      memory->SystemHeapFree(guest_header_);
    // Zeroing the address makes a repeated call harmless, as when the destructor runs after an
    // explicit Unload.
    guest_header_ = 0;
    guest_header_size_ = 0;
  }
  xex_module_.reset();
}

void UserModule::CopyHeaderToGuest() {
  const ExecutableImage& img = xex_module_->image();
  memory::Memory* memory = kernel_state_ ? kernel_state_->memory() : nullptr;
  if (img.kind == ExecutableImage::Kind::kElf || img.headers.empty() || !memory ||
      img.headers.size() > UINT32_MAX)
    return;
  // The size check above keeps this narrowing from cutting the length.
  const auto size = static_cast<uint32_t>(img.headers.size());
  const uint32_t address = memory->SystemHeapAlloc(size, 32, 1);
  if (!address) {
    QOV_LOG_WARN(kLogSys, "No guest memory for the image header copy ({:#x} bytes)", size);
    return;
  }
  std::memcpy(memory->GuestToHost(address), img.headers.data(), size);
  // Set only once the bytes are in place, so a nonzero guest_header_ always means a complete copy
  // of guest_header_size_ bytes.
  guest_header_ = address;
  guest_header_size_ = size;
}

X_STATUS UserModule::GetOptHeaderGuest(uint32_t key, uint32_t* out_value) const {
  if (!xex_module_ || !guest_header_)
    return X_STATUS_UNSUCCESSFUL;
  for (const XexOptionalHeader& header : xex_module_->image().optional_headers) {
    if (header.key != key)
      continue;
    // The low byte selects the form. Key 0x00040006 has low byte 6, so its value is an offset into
    // the header area: with the copy at 0x30001000 and a value of 0x200, the guest gets
    // 0x30001200. A key ending in 00 or 01 returns the value itself.
    const uint32_t low = key & 0xFF;
    if (low == 0 || low == 1) {
      *out_value = header.value;
      return X_STATUS_SUCCESS;
    }
    // The header parser has checked every block against the header area; a data offset past the
    // copy is treated as absent rather than handed to the guest.
    if (header.value >= guest_header_size_)
      break;
    *out_value = guest_header_ + header.value;
    return X_STATUS_SUCCESS;
  }
  *out_value = 0;
  // Reached both when no key matches and when the matching header's offset lies beyond the copy.
  return kStatusNotFound;
}

X_STATUS UserModule::GetResource(std::string_view name, uint32_t* out_address, uint32_t* out_size) {
  if (!xex_module_)
    return X_STATUS_UNSUCCESSFUL;
  for (const ImageResource& resource : xex_module_->image().resources) {
    // The first entry with the name wins if the list repeats it.
    if (resource.name == name) {
      *out_address = resource.address;
      *out_size = resource.size;
      return X_STATUS_SUCCESS;
    }
  }
  return X_STATUS_UNSUCCESSFUL;
}

uint32_t UserModule::title_id() const {
  return xex_module_ && xex_module_->image().kind != ExecutableImage::Kind::kElf
             ? xex_module_->title_id() : 0;
}

uint32_t UserModule::entry_point() const {
  return xex_module_ ? xex_module_->entry_point() : 0;
}

uint32_t UserModule::stack_size() const {
  if (!xex_module_) return kDefaultStackSize;
  const auto& img = xex_module_->image();
  // A stack size of 0 in the image means it gives none.
  if (img.kind == ExecutableImage::Kind::kElf || img.default_stack_size == 0) {
    return kDefaultStackSize;
  }
  return img.default_stack_size;
}

TitleImageInfo UserModule::image_info() const {
  TitleImageInfo info;
  info.title_id = title_id();
  info.entry_point = entry_point();
  info.default_stack_size = stack_size();
  // Without TLS information the TLS fields keep the defaults of TitleImageInfo.
  if (xex_module_ && xex_module_->image().tls) {
    const TlsInfo& tls = *xex_module_->image().tls;
    info.tls_slot_count = tls.slot_count;
    info.tls_raw_data_address = tls.raw_data_address;
    info.tls_raw_data_size = tls.raw_data_size;
    info.tls_data_size = tls.data_size;
  }
  return info;
}

}  // namespace qov::system
