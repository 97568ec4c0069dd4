# Shared build rules: warning set, sanitizers, and one helper per kind of target.

set(ORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough -Werror)

# GCC 12 reports -Wrestrict, -Warray-bounds, -Wstringop-overflow and -overread on
# plain std::string copies and concatenations (known false positives in
# libstdc++'s inlined copies, which a precompiled header exposes in more files),
# so they stay off there; the sanitizer builds check such copies at run time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ORVANE_WARNINGS -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow
       -Wno-stringop-overread)
endif()

set(ORVANE_SAN_FLAGS "")
if(ORVANE_SANITIZE)
  set(ORVANE_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
elseif(ORVANE_TSAN)
  set(ORVANE_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(ORVANE_SAN_FLAGS)
  add_compile_options(${ORVANE_SAN_FLAGS})
  add_link_options(${ORVANE_SAN_FLAGS})
endif()

# Precompiled headers: GoogleTest, nlohmann json and the standard headers
# nearly every test includes are parsed once per test executable, and the
# standard headers and fmt once per library, instead of once per file. OFF
# builds every file from its own includes, which is also how a missing include
# shows up.
option(ORVANE_PCH "Precompile the headers most files of a target parse" ON)
set(ORVANE_TEST_PCH_HEADERS
    <gtest/gtest.h> <nlohmann/json.hpp> <algorithm> <atomic> <chrono> <cmath> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <sstream> <string> <thread>
    <vector>)
set(ORVANE_LIB_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <filesystem> <fstream> <functional>
    <map> <memory> <mutex> <optional> <string> <string_view> <thread> <utility> <vector>
    <fmt/format.h>)
# ccache caches files built with a precompiled header only when told that the
# header's macros and time stamps may differ from a plain parse.
if(ORVANE_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
      ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

function(orvane_warnings target)
  target_compile_options(${target} PRIVATE ${ORVANE_WARNINGS})
endfunction()

# orvane_library(<folder> [DEPS targets...] [PUBLIC_LIBS libs...])
# Every .cpp of the folder goes into the library orvane_<folder>; headers are
# included as "<folder>/<file>.h" from the source root.
function(orvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(orvane_${name} STATIC ${srcs})
    target_include_directories(orvane_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(orvane_${name} PUBLIC ${ARG_DEPS} ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  else()
    add_library(orvane_${name} INTERFACE)
    target_include_directories(orvane_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(orvane_${name} INTERFACE ${ARG_DEPS} ${ARG_PUBLIC_LIBS})
    return()
  endif()
  orvane_warnings(orvane_${name})
  list(LENGTH srcs src_count)
  if(ORVANE_PCH AND src_count GREATER 2)
    target_precompile_headers(orvane_${name} PRIVATE ${ORVANE_LIB_PCH_HEADERS})
  endif()
endfunction()

# orvane_test(<name> LIBS targets...): every *_test.cpp in the current folder
# becomes one GoogleTest executable test_<name>, discovered case by case.
function(orvane_test name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  # ThreadSanitizer runs only the concurrency tests (named for it), so only
  # the files that hold one are worth compiling under it.
  if(ORVANE_TSAN)
    set(concurrent "")
    foreach(src ${srcs})
      file(STRINGS ${src} hits REGEX "Concurren" LIMIT_COUNT 1)
      if(hits)
        list(APPEND concurrent ${src})
      endif()
    endforeach()
    set(srcs ${concurrent})
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  # A unity build batches a target's files in order; the concurrency subset
  # would batch them differently from every other configuration, so names
  # that never met elsewhere could meet here. The subset is small anyway.
  if(ORVANE_TSAN)
    set_target_properties(test_${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  orvane_warnings(test_${name})
  # Test code only drives the product's code, which keeps the build type's
  # optimisation; -O3 on test files costs about twice the compile time of -O1.
  # Under the address sanitizer, -O0 halves a test file's compile time again,
  # and the instrumentation checks test code the same at any level.
  if(ORVANE_SANITIZE)
    target_compile_options(test_${name} PRIVATE -O0)
  elseif(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(test_${name} PRIVATE -O1)
  endif()
  # A header compiled for a single test file costs what it saves.
  list(LENGTH srcs src_count)
  if(ORVANE_PCH AND src_count GREATER 1)
    target_precompile_headers(test_${name} PRIVATE ${ORVANE_TEST_PCH_HEADERS})
  endif()
  target_compile_definitions(test_${name} PRIVATE
    ORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ORVANE_TEST_BIN_DIR=${PROJECT_BINARY_DIR}")
endfunction()
