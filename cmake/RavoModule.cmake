# ravo_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One folder, one static library: every .cpp directly in the folder and in its
# detail/ and internal/ subfolders. Unit tests are tests/*_test.cpp beside the
# code, built into one <name>_tests program and registered with CTest under
# the label "unit". Fuzz targets are fuzz/*_fuzz.cpp (built only with RAVO_FUZZ).
function(ravo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/detail/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)

  if(RAVO_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${name}_tests
        PROPERTIES LABELS unit ENVIRONMENT "RAVO_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}"
        DISCOVERY_TIMEOUT 60)
    endif()
  endif()

  if(RAVO_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
    foreach(f ${fuzzers})
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      target_link_libraries(${fname} PRIVATE ${name})
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
      add_dependencies(fuzzers ${fname})
      set_property(GLOBAL APPEND PROPERTY RAVO_FUZZERS ${fname})
    endforeach()
  endif()
endfunction()

# ravo_program(<name> SOURCES <files>... DEPS <targets>... [VERSION <a.b.c.d>]):
# one of the shipped programs, with its file version stamped in (the
# project's version unless VERSION gives another, as a test build does).
function(ravo_program name)
  cmake_parse_arguments(ARG "" "VERSION" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_VERSION)
    set(ARG_VERSION ${PROJECT_VERSION})
  endif()
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/version_stamp.cpp)
  target_compile_definitions(${name} PRIVATE RAVO_FILE_VERSION="${ARG_VERSION}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()
