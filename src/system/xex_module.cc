/*
 * Takes an executable from file bytes to guest memory in stages: decode, optional patch,
 * placement, and only then the move into image_. SetupLibraryImports and Unload work from the
 * state a successful Load leaves and do nothing without it. Import slots are written straight into
 * the placed image, so they are filled after Load.
 */
#include "system/xex_module.h"

#include <cstring>

#include "core/logging.h"
#include "system/image_placement.h"
#include "system/memory.h"
#include "system/xtypes.h"

namespace qov::runtime {

XexModule::~XexModule() { Unload(); }

uint32_t XexModule::Load(std::span<const uint8_t> image_file,
                         std::optional<std::span<const uint8_t>> patch_file,
                         const system::ImageKeys& keys, std::string* error) {
  if (loaded_) {
    if (error) *error = "a module is already loaded";
    return X_STATUS_UNSUCCESSFUL;
  }
  // The image range is checked against guest memory before anything of the image's size is
  // allocated; a range guest memory cannot take fails as placement would.
  bool range_refused = false;
  // Each call overwrites range_refused, so after a failed decode or patch the flag tells a range
  // that guest memory refused from a malformed file, and picks the status returned.
  const system::ImageRangeCheck range_check = [&](uint32_t base, uint32_t size, std::string* why) {
    range_refused = !system::CheckImageRange(*memory_, base, size, why);
    return !range_refused;
  };
  system::ExecutableImage image;
  // The size test keeps memcmp inside files shorter than four bytes. The literal is split because
  // \x7FE would be read as one hex escape.
  const bool is_elf = image_file.size() >= 4 && std::memcmp(image_file.data(), "\x7F" "ELF", 4) == 0;
  bool ok = is_elf ? system::DecodeElf(image_file, &image, error, range_check)
                   : system::DecodeXex(image_file, keys, &image, error, range_check);
  if (!ok)
    return range_refused ? X_STATUS_NO_MEMORY : X_STATUS_INVALID_IMAGE_FORMAT;
  if (patch_file) {
    system::ExecutableImage patched;
    std::string why;
    if (patch_file->empty()) {
      if (error)
        *error = "title update: the patch file is empty";
      return X_STATUS_INVALID_IMAGE_FORMAT;
    }
    // The patch reads the decoded base image while it builds the new one, hence the separate
    // output object.
    if (!system::ApplyXexPatch(image, *patch_file, keys, &patched, &why, range_check)) {
      if (error)
        *error = "title update: " + why;
      return range_refused ? X_STATUS_NO_MEMORY : X_STATUS_INVALID_IMAGE_FORMAT;
    }
    image = std::move(patched);
  }
  if (!system::PlaceImageInGuestMemory(*memory_, image, error)) return X_STATUS_NO_MEMORY;
  // Assigned only after placement succeeded, so a failed Load leaves image_ as it was.
  image_ = std::move(image);
  // The image's bytes now live in guest memory; keep the headers and fields only.
  image_.image.clear();
  image_.image.shrink_to_fit();
  loaded_ = true;
  return X_STATUS_SUCCESS;
}

void XexModule::SetupLibraryImports(const VariableImportResolver& resolver) {
  if (!loaded_) return;
  for (const auto& library : image_.imports) {
    for (const auto& record : library.records) {
      if (record.type != 0) continue;  // function thunks: translated code calls the host function
      VariableImportAnswer answer;
      if (resolver) answer = resolver(library.name, record.ordinal);
      uint8_t* slot = memory_->GuestToHost(record.address);
      // An address of 0 counts as unimplemented, as does an empty resolver.
      if (answer.address && *answer.address != 0) {
        StoreBE32(slot, *answer.address);
        QOV_LOG_DEBUG(kLogSys, "Patched variable import {}:{:#x} ({}) -> {:#x}", library.name,
                      record.ordinal, answer.name, *answer.address);
      } else {
        // Ordinal 0x1234 keeps 0x234 and stores 0xD234BEEF.
        StoreBE32(slot, UnimplementedVariablePlaceholder(record.ordinal));
        QOV_LOG_WARN(kLogSys, "Variable import {}:{:#x} ({}) not implemented", library.name,
                     record.ordinal, answer.name);
      }
    }
  }
}

void XexModule::Unload() {
  if (!loaded_) return;
  system::RemoveImageFromGuestMemory(*memory_, image_.image_base);
  // Makes a second call, such as the destructor's after an explicit Unload, do nothing.
  loaded_ = false;
}

}  // namespace qov::runtime
