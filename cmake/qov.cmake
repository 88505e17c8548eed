# Build helpers shared by every folder: one library per subsystem folder, one GoogleTest executable
# per test folder, one benchmark program per bench folder.

macro(qov_configure_toolchain)
  # The host is x86-64 with AVX2; the byte-swapping copies and text routines rely on it without a
  # run-time check. A baseline-compiled start-up check refuses older processors (core/cpu_check.cc).
  add_compile_options(-march=x86-64-v3)
  add_compile_options(-fno-strict-aliasing)
  if(QOV_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    add_compile_definitions(QOV_SANITIZER_ADDRESS=1)
  elseif(QOV_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
    add_compile_definitions(QOV_SANITIZER_THREAD=1)
  elseif(NOT QOV_SANITIZE STREQUAL "")
    message(FATAL_ERROR "QOV_SANITIZE must be empty, 'address' or 'thread' (got '${QOV_SANITIZE}')")
  endif()
endmacro()

set(QOV_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# Applies the project's include roots and warnings to one of our own targets.
function(qov_target_defaults target)
  target_include_directories(${target} PUBLIC
      ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/share)
  target_compile_options(${target} PRIVATE ${QOV_WARNINGS})
endfunction()

# qov_add_library(NAME DIR dir [DEPS ...] [EXCLUDE regex])
# Every .cc file directly inside DIR belongs to the library (subfolders are libraries of their own).
function(qov_add_library name)
  cmake_parse_arguments(ARG "OBJECT" "DIR;EXCLUDE" "DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cc ${ARG_DIR}/*.h ${ARG_DIR}/*.S)
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(ARG_OBJECT)
    add_library(${name} OBJECT ${srcs} ${ARG_EXTRA_SOURCES})
  else()
    add_library(${name} STATIC ${srcs} ${ARG_EXTRA_SOURCES})
  endif()
  qov_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# qov_add_test(NAME DIR dir [DEPS ...] [LABELS ...])
# One GoogleTest executable for a test folder; each test becomes a ctest entry.
function(qov_add_test name)
  cmake_parse_arguments(ARG "" "DIR;TIMEOUT" "DEPS;LABELS;EXTRA_SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cc)
  add_executable(${name} ${srcs} ${ARG_EXTRA_SOURCES})
  qov_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 120
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${name};${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# qov_add_bench(NAME DIR dir [DEPS ...])
function(qov_add_bench name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cc)
  add_executable(${name} ${srcs})
  qov_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
