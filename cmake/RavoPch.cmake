# Parsing the same heavy headers in every file was most of the build's time:
# the standard library's <filesystem>, <thread>, <future>, ... everywhere,
# and gtest in every test. They are parsed once into a precompiled header
# owned by a small target of its own, one for the libraries and one for the
# test programs, and the other targets reuse it.
#
# Reuse needs the same compiler flags (hence -pthread everywhere); definitions
# a target adds for itself do not matter as long as the headers below do not
# read them. GCC 12 then sees libstdc++'s own string copies as out of bounds
# and overlapping (its headers no longer count as system headers there):
# those three warnings are off where the header is reused.

set(ravo_std_headers
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <deque>
  <filesystem> <fstream> <functional> <future> <map> <memory> <mutex>
  <optional> <set> <sstream> <string> <string_view> <system_error> <thread>
  <vector>
  # The logging's fmt (through foundation/log.h, in nearly every file), the
  # JSON layer's RapidJSON and the bus's boost::any: each read by a hundred
  # files or more. None of them is configured by macros this project sets.
  <fmt/format.h> <fmt/printf.h> <rapidjson/document.h> <rapidjson/stringbuffer.h>
  <rapidjson/writer.h> <boost/any.hpp>)

add_library(ravo_lib_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_owner.cpp)
target_compile_options(ravo_lib_pch PRIVATE -pthread)
# The same definitions (FMT_SHARED, Boost's) as the targets that reuse it.
target_link_libraries(ravo_lib_pch PRIVATE fmt::fmt Boost::headers)
target_precompile_headers(ravo_lib_pch PRIVATE ${ravo_std_headers})

if(RAVO_TESTS)
  add_executable(ravo_test_pch ${CMAKE_CURRENT_LIST_DIR}/pch_owner_main.cpp)
  target_link_libraries(ravo_test_pch PRIVATE GTest::gtest Threads::Threads fmt::fmt Boost::headers)
  target_compile_options(ravo_test_pch PRIVATE -pthread)
  target_precompile_headers(ravo_test_pch PRIVATE <gtest/gtest.h> ${ravo_std_headers})
endif()

function(ravo_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    ravo_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

set(gcc_pch_quiet "$<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread>")
# The test programs' own code is compiled without optimisation outside the
# sanitizer build: most of a test file's time was generating code for gtest's
# assertions, and the code under test lives in the libraries, which keep theirs.
if(NOT RAVO_SANITIZE)
  set(test_opt -O0)
endif()
if(RAVO_TESTS)
  target_compile_options(ravo_test_pch PRIVATE ${test_opt})
endif()
ravo_targets_below(${PROJECT_SOURCE_DIR} all_targets)
foreach(t ${all_targets})
  get_target_property(type ${t} TYPE)
  get_target_property(libs ${t} LINK_LIBRARIES)
  if(t MATCHES "^ravo_(lib|test)_pch$")
    continue()
  elseif(type STREQUAL "STATIC_LIBRARY")
    target_precompile_headers(${t} REUSE_FROM ravo_lib_pch)
    target_compile_options(${t} PRIVATE -pthread ${gcc_pch_quiet})
  elseif(RAVO_TESTS AND type STREQUAL "EXECUTABLE" AND "GTest::gtest" IN_LIST libs)
    target_precompile_headers(${t} REUSE_FROM ravo_test_pch)
    target_compile_options(${t} PRIVATE -pthread ${gcc_pch_quiet} ${test_opt})
  endif()
endforeach()
