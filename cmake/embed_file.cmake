# Writes a file's bytes as a constant byte array: a header declaring it and a source defining it.
# Arguments: INPUT (the file), HEADER, CODE (outputs), SYMBOL, NAMESPACE, INCLUDE (the header's
# include name), SIZE (the size the file must have; empty: any size above 0).
file(READ ${INPUT} bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR byte_count "${digits} / 2")
if(byte_count EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()
if(SIZE AND NOT byte_count EQUAL SIZE)
  message(FATAL_ERROR "${INPUT} has ${byte_count} bytes, expected ${SIZE}")
endif()
# Sixteen bytes to a line.
string(REGEX REPLACE "(..)" "0x\\1, " values "${bytes}")
string(REGEX REPLACE "((0x.., ){16})" "\\1\n    " values "${values}")
string(STRIP "${values}" values)
file(WRITE ${HEADER}.tmp
"// Generated from ${INPUT} at build time; do not edit.
#pragma once

#include <cstddef>

namespace ${NAMESPACE} {
extern const unsigned char ${SYMBOL}[${byte_count}];
}  // namespace ${NAMESPACE}
")
file(WRITE ${CODE}.tmp
"// Generated from ${INPUT} at build time; do not edit.
#include \"${INCLUDE}\"

namespace ${NAMESPACE} {
alignas(4) const unsigned char ${SYMBOL}[${byte_count}] = {
    ${values}
};
}  // namespace ${NAMESPACE}
")
# Only a changed file touches its outputs, so unchanged users are not rebuilt.
file(COPY_FILE ${HEADER}.tmp ${HEADER} ONLY_IF_DIFFERENT)
file(COPY_FILE ${CODE}.tmp ${CODE} ONLY_IF_DIFFERENT)
file(REMOVE ${HEADER}.tmp ${CODE}.tmp)
