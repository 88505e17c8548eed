# Writes the program's build stamps (OUT, a header): the release version (VERSION), the short git
# revision of the source folder (SOURCE_DIR), whether it has uncommitted changes, and the build
# time in UTC. Run at every build; the header is rewritten, with a new time, only when the revision
# or the dirty flag changed, so an unchanged checkout rebuilds nothing.
set(revision "unknown")
set(dirty 0)
find_program(git_program git)
if(git_program)
  execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
      OUTPUT_VARIABLE head RESULT_VARIABLE head_result OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
  if(head_result EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(revision ${head})
    execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} status --porcelain
        --untracked-files=no OUTPUT_VARIABLE changes ERROR_QUIET)
    if(NOT changes STREQUAL "")
      set(dirty 1)
    endif()
  endif()
endif()
set(key "// stamps: ${VERSION} ${revision} ${dirty}")
if(EXISTS ${OUT})
  file(STRINGS ${OUT} first_line LIMIT_COUNT 1)
  if(first_line STREQUAL key)
    return()
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUT} "${key}
#pragma once
#define QOV_BUILD_VERSION \"${VERSION}\"
#define QOV_BUILD_REVISION \"${revision}\"
#define QOV_BUILD_DIRTY ${dirty}
#define QOV_BUILD_DATE_UTC \"${date}\"
")
