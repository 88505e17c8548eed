# The translated title: every .cc / .cpp file directly in QOV_GENERATED_DIR (default: the sample
# title in generated/) becomes the library qov_generated. The folder provides the function rows
# `kGuestFunctionMappings` and the image record `kGuestImageLayout` (qov/ppc/image.h).
file(GLOB qov_generated_sources CONFIGURE_DEPENDS
    ${QOV_GENERATED_DIR}/*.cc ${QOV_GENERATED_DIR}/*.cpp)
if(NOT qov_generated_sources)
  message(FATAL_ERROR "QOV_GENERATED_DIR (${QOV_GENERATED_DIR}) holds no translated sources")
endif()
add_library(qov_generated STATIC ${qov_generated_sources})
qov_target_defaults(qov_generated)
target_include_directories(qov_generated PUBLIC ${QOV_GENERATED_DIR})
target_link_libraries(qov_generated PUBLIC qov_system)
if(NOT QOV_GENERATED_DIR STREQUAL "${PROJECT_SOURCE_DIR}/generated")
  # A real translation is hundreds of thousands of machine-made lines: no warnings for it.
  target_compile_options(qov_generated PRIVATE -w)
endif()
