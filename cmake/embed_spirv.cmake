# Writes a SPIR-V module as a constant word array: a header declaring it and a source defining
# it. Arguments: SPIRV (the module), HEADER, CODE (outputs), SYMBOL, NAMESPACE, INCLUDE (the
# header's include name).
file(READ ${SPIRV} bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR remainder "${digits} % 8")
if(digits EQUAL 0 OR NOT remainder EQUAL 0)
  message(FATAL_ERROR "${SPIRV} is not a whole number of 32-bit words")
endif()
if(NOT bytes MATCHES "^03022307")
  message(FATAL_ERROR "${SPIRV} does not start with the SPIR-V magic number")
endif()
math(EXPR word_count "${digits} / 8")
# Little-endian bytes to words, eight to a line.
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1, " words "${bytes}")
string(REGEX REPLACE "((0x........, ){8})" "\\1\n    " words "${words}")
string(STRIP "${words}" words)
file(WRITE ${HEADER}.tmp
"// Generated from a GLSL shader at build time; do not edit.
#pragma once

#include <cstdint>

namespace ${NAMESPACE} {
extern const uint32_t ${SYMBOL}[${word_count}];
}  // namespace ${NAMESPACE}
")
file(WRITE ${CODE}.tmp
"// Generated from a GLSL shader at build time; do not edit.
#include \"${INCLUDE}\"

namespace ${NAMESPACE} {
const uint32_t ${SYMBOL}[${word_count}] = {
    ${words}
};
}  // namespace ${NAMESPACE}
")
# Only a changed module touches its outputs, so unchanged users are not rebuilt.
file(COPY_FILE ${HEADER}.tmp ${HEADER} ONLY_IF_DIFFERENT)
file(COPY_FILE ${CODE}.tmp ${CODE} ONLY_IF_DIFFERENT)
file(REMOVE ${HEADER}.tmp ${CODE}.tmp)
