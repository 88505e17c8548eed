/*
 * Zeroes the register words, copies them out as a snapshot and answers index lookups from constant
 * descriptor tables.
 */
#include "graphics/register_file.h"

#include <cstring>

#include "graphics/register_table.h"

namespace qov::graphics {

RegisterFile::RegisterFile() {
  std::memset(values_, 0, sizeof(values_));
}

void RegisterFile::CopyTo(std::span<uint32_t, kRegisterCount> out) const {
  // Guest threads may store to these words during the copy, so each word is whole but the snapshot
  // as a whole need not show one moment in time.
  for (uint32_t i = 0; i < kFirstCommandStreamOnlyRegister; ++i) {
    out[i] = Get(i);
  }
  std::memcpy(out.data() + kFirstCommandStreamOnlyRegister,
              values_ + kFirstCommandStreamOnlyRegister,
              (kRegisterCount - kFirstCommandStreamOnlyRegister) * sizeof(uint32_t));
}

const RegisterDescriptor* RegisterFile::LookupRegister(uint32_t index) {
  if (index >= kRegisterCount) {
    return nullptr;
  }
  const uint16_t slot = detail::kRegisterTables.slot[index];
  return slot != 0 ? &detail::kRegisterTables.descriptors[slot - 1] : nullptr;
}

bool RegisterFile::IsKnownRegister(uint32_t index) {
  return index < kRegisterCount && detail::kRegisterTables.valid[index] != 0;
}

}  // namespace qov::graphics
