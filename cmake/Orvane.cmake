# Shared build rules: warning set, sanitizers, and one helper per kind of target.

set(ORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough -Werror)

# GCC 12 reports -Wrestrict on plain std::string assignments at -O2/-O3
# (a known false positive in libstdc++'s inlined copies), so it stays off there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ORVANE_WARNINGS -Wno-restrict)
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
endfunction()

# orvane_test(<name> LIBS targets...): every *_test.cpp in the current folder
# becomes one GoogleTest executable test_<name>, discovered case by case.
function(orvane_test name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  orvane_warnings(test_${name})
  target_compile_definitions(test_${name} PRIVATE
    ORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ORVANE_TEST_BIN_DIR=${PROJECT_BINARY_DIR}")
endfunction()
