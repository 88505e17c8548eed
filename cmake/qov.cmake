# Build helpers shared by every folder: one library per subsystem folder, one GoogleTest executable
# per test folder, one benchmark program per bench folder.

macro(qov_configure_toolchain)
  # The host is x86-64 with AVX2; the byte-swapping copies and text routines rely on it without a
  # run-time check. A baseline-compiled start-up check refuses older processors (core/cpu_check.cc).
  add_compile_options(-march=x86-64-v3)
  add_compile_options(-fno-strict-aliasing)
  # Every build keeps frame pointers: the freeze reports walk the frame chain of a stuck thread.
  add_compile_options(-fno-omit-frame-pointer)
  # Log records and stub lines carry repository-relative source paths ("src/kernel/xam/...").
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
  # mold links the big test executables several times faster than GNU ld (0.6 s against 3-5 s
  # for one suite), and links sit at the end of every build's critical path.
  if(QOV_USE_MOLD)
    find_program(QOV_MOLD mold)
    if(QOV_MOLD)
      add_link_options(-fuse-ld=mold)
    endif()
  endif()
  # Trees that only run tests (the sanitizer, translation and fuzz trees of the test command) need
  # no more debug information than backtraces use: line tables and function names. They compile
  # and link faster and take a fraction of the disk.
  if(QOV_DEBUG_INFO STREQUAL "lines")
    add_compile_options(-g1)
  elseif(NOT QOV_DEBUG_INFO STREQUAL "full")
    message(FATAL_ERROR "QOV_DEBUG_INFO must be 'full' or 'lines' (got '${QOV_DEBUG_INFO}')")
  endif()
  if(QOV_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    add_compile_definitions(QOV_SANITIZER_ADDRESS=1)
  elseif(QOV_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
    add_compile_definitions(QOV_SANITIZER_THREAD=1)
  elseif(QOV_SANITIZE STREQUAL "fuzzer")
    # The fuzz targets' build (clang, scripts/fuzz.sh): everything instrumented for libFuzzer,
    # AddressSanitizer and UBSan; only the fuzz targets link libFuzzer itself.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    add_compile_definitions(QOV_SANITIZER_ADDRESS=1 QOV_FUZZING=1)
  elseif(NOT QOV_SANITIZE STREQUAL "")
    message(FATAL_ERROR
        "QOV_SANITIZE must be empty, 'address', 'thread' or 'fuzzer' (got '${QOV_SANITIZE}')")
  endif()
endmacro()

set(QOV_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# Applies the project's include roots and warnings to one of our own targets.
function(qov_target_defaults target)
  target_include_directories(${target} PUBLIC
      ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/share
      ${PROJECT_BINARY_DIR}/shaders)
  target_compile_options(${target} PRIVATE ${QOV_WARNINGS})
endfunction()

# The tests' own sources compile with -Og: the code under test keeps the tree's optimisation, while
# the test bodies (thousands of assertion macros, heavy on templates) compile in about half the
# time of -O2 and stay easy to step through.
function(qov_test_code_options target)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" OR CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -Og)
  endif()
endfunction()

# qov_add_library(NAME DIR dir [DEPS ...] [EXCLUDE regex])
# Every .cc file directly inside DIR belongs to the library (subfolders are libraries of their own).
#
# Units that register something from a static initialiser (settings above all) must survive
# linking, although nothing refers to them: every static library made here is linked whole into
# every executable of the build that links it (qov_finish_link_rules below), and the program links
# every library of src/ and share/ (qov_link_every_library), so each setting reaches it.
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
    set_property(GLOBAL APPEND PROPERTY QOV_WHOLE_LIBRARIES ${name})
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${ARG_DIR})
  if(folder MATCHES "^(src|share)/")
    set_property(GLOBAL APPEND PROPERTY QOV_PRODUCT_LIBRARIES ${name})
  endif()
  qov_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The executables made in `dir` and the folders below it.
function(_qov_executables out dir)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _qov_executables(sub ${subdir})
    list(APPEND found ${sub})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The libraries of qov_add_library that `target` links, directly or through other libraries.
function(_qov_linked_whole_libraries out target)
  get_property(whole GLOBAL PROPERTY QOV_WHOLE_LIBRARIES)
  set(seen)
  set(found)
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    if(current IN_LIST whole)
      list(APPEND found ${current})
    endif()
    get_target_property(type ${current} TYPE)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(item IN LISTS links)
      # Private dependencies of static libraries come as $<LINK_ONLY:name>; other expressions and
      # CMake's own scope markers name none of our libraries.
      if(item MATCHES "^\\$<LINK_ONLY:([^>]+)>$")
        set(item ${CMAKE_MATCH_1})
      endif()
      if(TARGET ${item})
        list(APPEND queue ${item})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Runs once the whole project is read: every executable that links libraries of qov_add_library
# loads them whole, whoever wrote its target_link_libraries, so no member that only registers
# itself is dropped. The archives are named once, ahead of everything else on the link line; where
# the usual link order names them again, nothing more is taken from them.
function(qov_finish_link_rules)
  # A library that hands its own objects to its consumers would bring them twice now.
  get_property(whole GLOBAL PROPERTY QOV_WHOLE_LIBRARIES)
  foreach(library IN LISTS whole)
    get_target_property(sources ${library} INTERFACE_SOURCES)
    if(sources MATCHES "TARGET_OBJECTS")
      message(FATAL_ERROR "${library} passes objects to its consumers (${sources}); every library "
          "of qov_add_library is linked whole, so a unit that registers itself survives as a "
          "member of the library: make it one")
    endif()
  endforeach()
  get_property(every GLOBAL PROPERTY QOV_LINK_EVERY_LIBRARY)
  get_property(products GLOBAL PROPERTY QOV_PRODUCT_LIBRARIES)
  foreach(target IN LISTS every)
    target_link_libraries(${target} PRIVATE ${products})
  endforeach()
  _qov_executables(targets ${PROJECT_SOURCE_DIR})
  foreach(target IN LISTS targets)
    _qov_linked_whole_libraries(libraries ${target})
    if(libraries)
      list(TRANSFORM libraries REPLACE "(.+)" "$<TARGET_FILE:\\1>")
      list(JOIN libraries "," files)
      target_link_options(${target} PRIVATE "LINKER:--whole-archive,${files},--no-whole-archive")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qov_finish_link_rules)

# Links every library of src/ and share/ into the program, also those made after this call, so
# that every setting defined there reaches it (the program's help lists them all; a test checks
# that against the sources).
function(qov_link_every_library target)
  set_property(GLOBAL APPEND PROPERTY QOV_LINK_EVERY_LIBRARY ${target})
endfunction()

# Links the emulated system libraries (src/kernel) into an executable. They are OBJECT libraries,
# whose objects reach only targets that link them directly: every executable that runs exports,
# and every one linking the translated title (which calls exports by name), calls this.
function(qov_link_kernel target)
  target_link_libraries(${target} PRIVATE qov_kernel_xboxkrnl qov_kernel_xam qov_kernel_xam_apps
      qov_kernel_crt)
endfunction()

# The ctest properties of one discovery of a test executable's tests. ENVIRONMENT holds VAR=value
# entries, UNSET names variables removed from the environment the tests inherit.
function(_qov_discover_tests name timeout labels environment unset)
  cmake_parse_arguments(ARG "RUN_SERIAL" "SUFFIX;FILTER" "" ${ARGN})
  set(properties LABELS "${name};${labels}" TIMEOUT ${timeout})
  if(ARG_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(environment)
    string(REPLACE ";" "\\;" environment "${environment}")
    list(APPEND properties ENVIRONMENT "${environment}")
  endif()
  if(unset)
    list(TRANSFORM unset APPEND "=unset:")
    string(REPLACE ";" "\\;" unset "${unset}")
    list(APPEND properties ENVIRONMENT_MODIFICATION "${unset}")
  endif()
  set(extra)
  if(ARG_SUFFIX)
    list(APPEND extra TEST_SUFFIX ${ARG_SUFFIX})
  endif()
  if(ARG_FILTER)
    list(APPEND extra TEST_FILTER ${ARG_FILTER})
  endif()
  gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 120
      DISCOVERY_MODE PRE_TEST
      ${extra}
      PROPERTIES ${properties})
endfunction()

# qov_add_test(NAME DIR dir [DEPS ...] [LABELS ...] [ENVIRONMENT VAR=value ...] [UNSET VAR ...]
#              [PRIVATE_DISPLAY] [RUN_SERIAL])
# One GoogleTest executable for a test folder; each test becomes a ctest entry, run with the given
# environment. With PRIVATE_DISPLAY every test runs on an X server of its own
# (scripts/private_display.sh), so that windows of tests running beside it cannot take its focus
# or its keys. With RUN_SERIAL no other test runs beside them (tests that need whole cores).
function(qov_add_test name)
  cmake_parse_arguments(ARG "PRIVATE_DISPLAY;RUN_SERIAL" "DIR;TIMEOUT"
      "DEPS;LABELS;EXTRA_SOURCES;ENVIRONMENT;UNSET" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cc)
  add_executable(${name} ${srcs} ${ARG_EXTRA_SOURCES})
  qov_test_code_options(${name})
  if(ARG_PRIVATE_DISPLAY)
    set_target_properties(${name} PROPERTIES
        CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/private_display.sh)
  endif()
  qov_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  # The helpers every suite may use (tests/common: the log capture, temporary folders, the
  # environment guard).
  if(TARGET qov_test_common)
    target_link_libraries(${name} PRIVATE qov_test_common)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_property(TARGET ${name} PROPERTY QOV_TEST_TIMEOUT ${ARG_TIMEOUT})
  set(serial)
  if(ARG_RUN_SERIAL)
    set(serial RUN_SERIAL)
  endif()
  _qov_discover_tests(${name} ${ARG_TIMEOUT} "${ARG_LABELS}" "${ARG_ENVIRONMENT}" "${ARG_UNSET}"
      ${serial})
endfunction()

# qov_add_test_run(NAME SUFFIX suffix [FILTER pattern] [ENVIRONMENT VAR=value ...] [UNSET VAR ...])
# Runs tests of an existing test executable once more, each as "<test><suffix>", in another
# environment: for behaviour fixed when the process starts (a variable a static initialiser reads).
function(qov_add_test_run name)
  cmake_parse_arguments(ARG "" "SUFFIX;FILTER" "ENVIRONMENT;UNSET" ${ARGN})
  get_property(timeout TARGET ${name} PROPERTY QOV_TEST_TIMEOUT)
  _qov_discover_tests(${name} ${timeout} "" "${ARG_ENVIRONMENT}" "${ARG_UNSET}"
      SUFFIX ${ARG_SUFFIX} FILTER "${ARG_FILTER}")
endfunction()

# qov_add_test_library(NAME SOURCES ... [DEPS ...])
# A library of helpers that test executables link (captures, fixtures, harnesses). Its headers are
# included from the tests folder ("common/log_capture.h").
function(qov_add_test_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  qov_target_defaults(${name})
  qov_test_code_options(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} GTest::gmock GTest::gtest)
endfunction()

# qov_add_bench(NAME DIR dir [DEPS ...])
function(qov_add_bench name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cc)
  add_executable(${name} ${srcs})
  qov_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# qov_add_shaders(OUT_VAR TARGET_ENV vulkan1.x [NAMESPACE ns] [VALIDATOR_OPTIONS ...]
#                 SOURCES dir/name.stage ...)
# Build-time shaders: each GLSL file (stage from its extension: vert, frag, comp, geom, tesc,
# tese) is compiled by glslangValidator to SPIR-V for TARGET_ENV and embedded as a constant word
# array in a generated source, which is appended to OUT_VAR (pass it to qov_add_library's
# EXTRA_SOURCES). For `dir/name.stage` in a folder below src/ (or below the repository root
# otherwise), code includes "<that folder>/dir/name_stage.h" and reads the array `name_stage`
# (NAMESPACE, default qov::shaders; its size is sizeof). Every module gets a ctest entry running
# spirv-val for the same environment (with VALIDATOR_OPTIONS, such as --scalar-block-layout).
find_program(QOV_GLSLANG_VALIDATOR glslangValidator REQUIRED)
find_program(QOV_SPIRV_VAL spirv-val REQUIRED)
set(QOV_EMBED_SPIRV_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_spirv.cmake)
set(QOV_SHADER_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/shaders)

function(qov_add_shaders out_var)
  cmake_parse_arguments(ARG "" "TARGET_ENV;NAMESPACE" "SOURCES;VALIDATOR_OPTIONS" ${ARGN})
  if(NOT ARG_TARGET_ENV MATCHES "^vulkan1\\.[0-3]$")
    message(FATAL_ERROR "qov_add_shaders: TARGET_ENV must be vulkan1.0 to vulkan1.3")
  endif()
  if(NOT ARG_NAMESPACE)
    set(ARG_NAMESPACE qov::shaders)
  endif()
  file(RELATIVE_PATH folder_in_src ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(folder_in_src MATCHES "^\\.\\.")
    file(RELATIVE_PATH folder_in_src ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(generated ${${out_var}})
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source_path ${source} ABSOLUTE)
    get_filename_component(source_dir ${source} DIRECTORY)
    get_filename_component(name ${source} NAME_WE)
    get_filename_component(stage ${source} LAST_EXT)
    string(SUBSTRING ${stage} 1 -1 stage)
    set(symbol ${name}_${stage})
    set(include_name ${folder_in_src}/${source_dir}/${symbol}.h)
    string(REGEX REPLACE "/+" "/" include_name ${include_name})
    string(REGEX REPLACE "^/" "" include_name ${include_name})
    set(header ${QOV_SHADER_INCLUDE_ROOT}/${include_name})
    string(REGEX REPLACE "\\.h$" ".cc" code ${header})
    string(REGEX REPLACE "\\.h$" ".spv" spirv ${header})
    get_filename_component(output_dir ${header} DIRECTORY)
    add_custom_command(OUTPUT ${spirv}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
        COMMAND ${QOV_GLSLANG_VALIDATOR} --quiet --target-env ${ARG_TARGET_ENV}
            --depfile ${spirv}.d -o ${spirv} ${source_path}
        DEPENDS ${source_path}
        DEPFILE ${spirv}.d
        COMMENT "Compiling shader ${include_name}"
        VERBATIM)
    add_custom_command(OUTPUT ${header} ${code}
        COMMAND ${CMAKE_COMMAND} -DSPIRV=${spirv} -DHEADER=${header} -DCODE=${code}
            -DSYMBOL=${symbol} -DNAMESPACE=${ARG_NAMESPACE} -DINCLUDE=${include_name}
            -P ${QOV_EMBED_SPIRV_SCRIPT}
        DEPENDS ${spirv} ${QOV_EMBED_SPIRV_SCRIPT}
        VERBATIM)
    list(APPEND generated ${code} ${header})
    string(REPLACE ";" "," options "${ARG_VALIDATOR_OPTIONS}")
    set_property(GLOBAL APPEND PROPERTY QOV_SPIRV_MODULES
        "${include_name}|${spirv}|${ARG_TARGET_ENV}|${options}")
  endforeach()
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()

# qov_embed_file(OUT_VAR SYMBOL name INPUT path [SIZE bytes] [NAMESPACE ns])
# A data file (a font, for example) embedded at build time as a constant byte array `name`
# (NAMESPACE, default qov::embedded; its size is sizeof), declared in "<folder>/name.h" for the
# calling folder below src/ (or below the repository root otherwise). The generated source is
# appended to OUT_VAR (pass it to qov_add_library's EXTRA_SOURCES). With SIZE the build fails when
# the file does not have exactly that many bytes.
set(QOV_EMBED_FILE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(qov_embed_file out_var)
  cmake_parse_arguments(ARG "" "SYMBOL;INPUT;SIZE;NAMESPACE" "" ${ARGN})
  if(NOT ARG_SYMBOL OR NOT ARG_INPUT)
    message(FATAL_ERROR "qov_embed_file: SYMBOL and INPUT are required")
  endif()
  if(NOT ARG_NAMESPACE)
    set(ARG_NAMESPACE qov::embedded)
  endif()
  file(RELATIVE_PATH folder_in_src ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(folder_in_src MATCHES "^\\.\\.")
    file(RELATIVE_PATH folder_in_src ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(include_name ${folder_in_src}/${ARG_SYMBOL}.h)
  string(REGEX REPLACE "^/" "" include_name ${include_name})
  set(header ${QOV_SHADER_INCLUDE_ROOT}/${include_name})
  string(REGEX REPLACE "\\.h$" ".cc" code ${header})
  get_filename_component(output_dir ${header} DIRECTORY)
  add_custom_command(OUTPUT ${header} ${code}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${ARG_INPUT} -DHEADER=${header} -DCODE=${code}
          -DSYMBOL=${ARG_SYMBOL} -DNAMESPACE=${ARG_NAMESPACE} -DINCLUDE=${include_name}
          -DSIZE=${ARG_SIZE} -P ${QOV_EMBED_FILE_SCRIPT}
      DEPENDS ${ARG_INPUT} ${QOV_EMBED_FILE_SCRIPT}
      COMMENT "Embedding ${include_name}"
      VERBATIM)
  set(${out_var} ${${out_var}} ${code} ${header} PARENT_SCOPE)
endfunction()

# Adds the spirv-val entries of every module of qov_add_shaders (called once the tests are
# enabled).
function(qov_add_spirv_validation_tests)
  get_property(modules GLOBAL PROPERTY QOV_SPIRV_MODULES)
  foreach(module IN LISTS modules)
    string(REPLACE "|" ";" fields "${module}")
    list(GET fields 0 name)
    list(GET fields 1 spirv)
    list(GET fields 2 env)
    list(GET fields 3 options)
    string(REPLACE "," ";" options "${options}")
    add_test(NAME spirv_val.${name} COMMAND ${QOV_SPIRV_VAL} --target-env ${env} ${options} ${spirv})
    set_tests_properties(spirv_val.${name} PROPERTIES LABELS spirv)
  endforeach()
endfunction()
