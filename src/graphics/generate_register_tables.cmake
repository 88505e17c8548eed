# Turns the register list (register_list.txt) into the two generated files of the register file:
#   SOURCE_OUT  the rows of the descriptor table, from which register_table.h builds the dense
#               descriptor and validity tables at compile time;
#   HEADER_OUT  graphics/register_names.h, one index constant per named register.
# Run as a script: cmake -DLIST=... -DSOURCE_OUT=... -DHEADER_OUT=... -P this file.
# A malformed line, an index out of order or beyond the register file stops the build with the
# line's text.

cmake_minimum_required(VERSION 3.25)

foreach(var LIST SOURCE_OUT HEADER_OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "generate_register_tables: ${var} is not set")
  endif()
endforeach()

file(STRINGS "${LIST}" lines ENCODING UTF-8)

set(rows "")
set(names "")
set(previous -1)
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^([0-9A-F][0-9A-F][0-9A-F][0-9A-F]) ([A-Z][A-Z0-9_]*) (Word|Float)$")
    message(FATAL_ERROR "register list: malformed line '${line}'")
  endif()
  set(hex "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(kind "${CMAKE_MATCH_3}")
  math(EXPR index "0x${hex}")
  if(index LESS_EQUAL previous)
    message(FATAL_ERROR "register list: '${line}' is not above the index before it")
  endif()
  if(index GREATER_EQUAL 20483)
    message(FATAL_ERROR "register list: '${line}' lies beyond the register file")
  endif()
  set(previous ${index})
  math(EXPR count "${count} + 1")
  string(APPEND rows "    {0x${hex}, {RegisterKind::${kind}, \"${name}\"}},\n")
  string(APPEND names "inline constexpr uint32_t ${name} = 0x${hex};\n")
endforeach()

set(banner "// Generated from src/graphics/register_list.txt by generate_register_tables.cmake; do not edit.")

set(source "${banner}

#include \"graphics/register_table.h\"

namespace qov::graphics::detail {
namespace {

constexpr RegisterRow kRows[] = {
${rows}};

}  // namespace

constinit const RegisterTables kRegisterTables = BuildRegisterTables(kRows);

}  // namespace qov::graphics::detail
")

set(header "${banner}
#pragma once

// The index of every named register of the GPU register file (${count} names), under the
// register's own name: RegisterFile::Get(reg::CP_RB_WPTR).

#include <cstdint>

namespace qov::graphics::reg {

${names}
}  // namespace qov::graphics::reg
")

# Rewritten only when the text changes, so an unchanged list recompiles nothing.
file(CONFIGURE OUTPUT "${SOURCE_OUT}" CONTENT "${source}" @ONLY)
file(CONFIGURE OUTPUT "${HEADER_OUT}" CONTENT "${header}" @ONLY)
