# The sample title (generated/sample_*): our own small guest program in the translated form, a
# library of its own. Tests and benches link it whatever translation the program is built with; its
# rows and image record are `sample::kFunctionMappings` and `sample::kImageLayout`.
set(QOV_SAMPLE_DIR ${PROJECT_SOURCE_DIR}/generated)
file(GLOB qov_sample_title_sources CONFIGURE_DEPENDS ${QOV_SAMPLE_DIR}/sample_*.cc)
add_library(qov_sample_title STATIC ${qov_sample_title_sources})
qov_target_defaults(qov_sample_title)
target_include_directories(qov_sample_title PUBLIC ${QOV_SAMPLE_DIR})
target_link_libraries(qov_sample_title PUBLIC qov_system)

# Guest functions bound to the game layer. For each guest address below, the function-table row and
# every direct call from generated code reach the game layer's host function (the second field),
# while the generated translation stays callable under a second name, its own name followed by
# "_translated". The three replaced functions first, then the 36 functions of the start-up probe.
set(QOV_GUEST_FUNCTION_BINDINGS
    82CAE118:PresentIntervalOverride
    8251E6D0:ClothHandshakeOverride
    82CFD800:UntileCoherencyOverride)
foreach(address
    827E18B0 827E18E0 827E1950 827E19F0 827E1A58 827E1AC0 827E1B30
    827DEAB8 827E74D0 827E7F90 82804D78
    827E0F28 827E0FA0 827E0FD8 827E1030 827E1210 827E12D0 827E1440 827E1588 827E15E0 827E16D8
    827E16F0 827E1B80 827E1D20 827E1E20 827E2200 827E2310 827E2430 827E2610 827E27B0 827E29E0
    827E5578 827E55E0 827E58B0 827E5988 82804E98)
  list(APPEND QOV_GUEST_FUNCTION_BINDINGS ${address}:StartupProbe_sub_${address})
endforeach()

# The bindings reach the generated code through one header, force-included before anything else in
# every source of a bound library (qov_bind_guest_functions). It defines the definition and
# declaration macros of the translated form, PPC_FUNC and PPC_EXTERN_FUNC, so that
#   - every translated function has C linkage, so the game layer names it whatever namespace the
#     translation keeps its functions in;
#   - PPC_FUNC(sub_X) and PPC_EXTERN_FUNC(sub_X) of a bound address define and declare
#     sub_X_translated (the translation under its second name);
#   - the name sub_X itself is a macro for the game layer's function, so the direct calls and the
#     function row `{0xX, sub_X}` reach the game layer.
# A translation folder's own helper header therefore defines PPC_FUNC and PPC_EXTERN_FUNC only when
# they are not yet defined (as generated/sample_ppc.h does), and defines and declares each function
# through them.
set(QOV_GUEST_BINDINGS_HEADER ${PROJECT_BINARY_DIR}/generated_bindings/qov_guest_bindings.h)
set(qov_bindings_text "#pragma once\n\n// Made by cmake/generated.cmake: the guest functions bound to the game layer.\n\n")
string(APPEND qov_bindings_text "#include <cstdint>\n\n#include \"qov/ppc/context.h\"\n\n")
string(APPEND qov_bindings_text "#define QOV_GUEST_FUNCTION_BINDINGS 1\n")
string(APPEND qov_bindings_text "#define QOV_PPC_THIRD_(a, b, c, ...) c\n")
string(APPEND qov_bindings_text
    "#define QOV_PPC_PICK_(probe, bound, plain) QOV_PPC_THIRD_(probe, bound, plain, )\n")
string(APPEND qov_bindings_text "#define PPC_FUNC(name) extern \"C\" void QOV_PPC_PICK_(QOV_BOUND_##name, name##_translated, name)(PPCContext& ctx, uint8_t* base)\n")
string(APPEND qov_bindings_text "#define PPC_EXTERN_FUNC(name) extern \"C\" void QOV_PPC_PICK_(QOV_BOUND_##name, name##_translated, name)(PPCContext& ctx, uint8_t* base)\n\n")
foreach(binding IN LISTS QOV_GUEST_FUNCTION_BINDINGS)
  string(REPLACE ":" ";" parts ${binding})
  list(GET parts 0 address)
  list(GET parts 1 host)
  string(APPEND qov_bindings_text "#define QOV_BOUND_sub_${address} ~, ~\n")
  string(APPEND qov_bindings_text "#define sub_${address} ${host}\n")
  string(APPEND qov_bindings_text "extern \"C\" void ${host}(PPCContext& ctx, uint8_t* base);\n")
endforeach()
file(CONFIGURE OUTPUT ${QOV_GUEST_BINDINGS_HEADER} CONTENT "${qov_bindings_text}")

function(qov_bind_guest_functions target)
  target_compile_options(${target} PRIVATE -include ${QOV_GUEST_BINDINGS_HEADER})
endfunction()

# The sample title bound to the game layer (the program over the sample and the game layer's
# tests link it). Its namespace is renamed so that an executable may link it beside the plain
# sample (the guest test harness brings that one): `sample_bound::kFunctionMappings` and
# `sample_bound::kImageLayout`.
add_library(qov_sample_title_bound STATIC ${qov_sample_title_sources})
qov_target_defaults(qov_sample_title_bound)
qov_bind_guest_functions(qov_sample_title_bound)
target_compile_definitions(qov_sample_title_bound PRIVATE sample=sample_bound)
target_include_directories(qov_sample_title_bound PUBLIC ${QOV_SAMPLE_DIR})
target_link_libraries(qov_sample_title_bound PUBLIC qov_system)

# The translated title the program links: every .cc / .cpp file directly in QOV_GENERATED_DIR
# becomes the library qov_generated. The folder provides the image record `kGuestImageLayout`
# (qov/ppc/image.h), whose function rows are usually named `kGuestFunctionMappings`. The default
# folder holds the sample: there only title.cc belongs to qov_generated, which names the sample's
# record, and the sample itself comes from qov_sample_title.
# qov_generated_bound is the same title with the game layer's bindings (the program and the game
# layer's tests link it); qov_generated keeps the plain translations for everything else. Only the
# library that a target being built needs is compiled.
file(GLOB qov_generated_sources CONFIGURE_DEPENDS
    ${QOV_GENERATED_DIR}/*.cc ${QOV_GENERATED_DIR}/*.cpp)
if(QOV_GENERATED_DIR STREQUAL QOV_SAMPLE_DIR)
  list(FILTER qov_generated_sources EXCLUDE REGEX "/sample_[^/]*$")
endif()
if(NOT qov_generated_sources)
  message(FATAL_ERROR "QOV_GENERATED_DIR (${QOV_GENERATED_DIR}) holds no translated sources")
endif()
foreach(library qov_generated qov_generated_bound)
  add_library(${library} STATIC ${qov_generated_sources})
  qov_target_defaults(${library})
  target_include_directories(${library} PUBLIC ${QOV_GENERATED_DIR})
  target_link_libraries(${library} PUBLIC qov_system)
  if(NOT QOV_GENERATED_DIR STREQUAL QOV_SAMPLE_DIR)
    # A real translation is hundreds of thousands of machine-made lines: no warnings for it.
    target_compile_options(${library} PRIVATE -w)
  endif()
endforeach()
qov_bind_guest_functions(qov_generated_bound)
if(QOV_GENERATED_DIR STREQUAL QOV_SAMPLE_DIR)
  target_link_libraries(qov_generated PUBLIC qov_sample_title)
  target_compile_definitions(qov_generated_bound PRIVATE sample=sample_bound)
  target_link_libraries(qov_generated_bound PUBLIC qov_sample_title_bound)
endif()
