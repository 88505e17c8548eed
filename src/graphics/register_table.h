#pragma once

// Internal to the register file: the compile-time construction of its descriptor and validity
// tables from the rows of the register list. The rows come from the generated source
// (generate_register_tables.cmake); register_file.cc reads the finished tables.

#include <cstddef>
#include <cstdint>

#include "graphics/register_file.h"

namespace qov::graphics::detail {

struct RegisterRow {
  uint32_t index;
  RegisterDescriptor descriptor;
};

// The descriptor table as a sorted table with a dense index: slot[index] is 0 for an unnamed
// index, else 1 + the position of its descriptor. valid[index] is 1 exactly where slot is not 0.
struct RegisterTables {
  RegisterDescriptor descriptors[RegisterFile::kNamedRegisterCount];
  uint16_t slot[RegisterFile::kRegisterCount];
  uint8_t valid[RegisterFile::kRegisterCount];
};

// Fails to compile (a throw in a constant evaluation) when the rows are not in ascending index
// order, reach beyond the register file, or differ from the expected counts.
template <size_t N>
consteval RegisterTables BuildRegisterTables(const RegisterRow (&rows)[N]) {
  static_assert(N == RegisterFile::kNamedRegisterCount, "register list: wrong number of names");
  RegisterTables tables{};
  uint32_t floats = 0;
  for (size_t i = 0; i < N; ++i) {
    const RegisterRow& row = rows[i];
    if (row.index >= RegisterFile::kRegisterCount) {
      throw "register list: index beyond the register file";
    }
    if (i != 0 && row.index <= rows[i - 1].index) {
      throw "register list: indices out of order";
    }
    floats += row.descriptor.kind == RegisterKind::Float;
    tables.descriptors[i] = row.descriptor;
    tables.slot[row.index] = static_cast<uint16_t>(i + 1);
    tables.valid[row.index] = 1;
  }
  if (floats != RegisterFile::kFloatRegisterCount) {
    throw "register list: wrong number of float registers";
  }
  return tables;
}

extern const RegisterTables kRegisterTables;

}  // namespace qov::graphics::detail
