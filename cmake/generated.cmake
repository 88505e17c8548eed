# The sample title (generated/sample_*): our own small guest program in the translated form, a
# library of its own. Tests and benches link it whatever translation the program is built with; its
# rows and image record are `sample::kFunctionMappings` and `sample::kImageLayout`.
set(QOV_SAMPLE_DIR ${PROJECT_SOURCE_DIR}/generated)
file(GLOB qov_sample_title_sources CONFIGURE_DEPENDS ${QOV_SAMPLE_DIR}/sample_*.cc)
add_library(qov_sample_title STATIC ${qov_sample_title_sources})
qov_target_defaults(qov_sample_title)
target_include_directories(qov_sample_title PUBLIC ${QOV_SAMPLE_DIR})
target_link_libraries(qov_sample_title PUBLIC qov_system)

# The translated title the program links: every .cc / .cpp file directly in QOV_GENERATED_DIR
# becomes the library qov_generated. The folder provides the image record `kGuestImageLayout`
# (qov/ppc/image.h), whose function rows are usually named `kGuestFunctionMappings`. The default
# folder holds the sample: there only title.cc belongs to qov_generated, which names the sample's
# record, and the sample itself comes from qov_sample_title.
file(GLOB qov_generated_sources CONFIGURE_DEPENDS
    ${QOV_GENERATED_DIR}/*.cc ${QOV_GENERATED_DIR}/*.cpp)
if(QOV_GENERATED_DIR STREQUAL QOV_SAMPLE_DIR)
  list(FILTER qov_generated_sources EXCLUDE REGEX "/sample_[^/]*$")
endif()
if(NOT qov_generated_sources)
  message(FATAL_ERROR "QOV_GENERATED_DIR (${QOV_GENERATED_DIR}) holds no translated sources")
endif()
add_library(qov_generated STATIC ${qov_generated_sources})
qov_target_defaults(qov_generated)
target_include_directories(qov_generated PUBLIC ${QOV_GENERATED_DIR})
target_link_libraries(qov_generated PUBLIC qov_system)
if(QOV_GENERATED_DIR STREQUAL QOV_SAMPLE_DIR)
  target_link_libraries(qov_generated PUBLIC qov_sample_title)
else()
  # A real translation is hundreds of thousands of machine-made lines: no warnings for it.
  target_compile_options(qov_generated PRIVATE -w)
endif()
