# Runs clang-tidy (bugprone-*, performance-*) over every source file of ours in
# the compile database; fails when any warning is reported.
file(GLOB_RECURSE files
  ${SOURCE_DIR}/base/*.cpp ${SOURCE_DIR}/platform/*.cpp ${SOURCE_DIR}/compute/*.cpp
  ${SOURCE_DIR}/dsp/*.cpp ${SOURCE_DIR}/radio/*.cpp ${SOURCE_DIR}/scan/*.cpp
  ${SOURCE_DIR}/diag/*.cpp ${SOURCE_DIR}/gps/*.cpp ${SOURCE_DIR}/upstream/*.cpp
  ${SOURCE_DIR}/logs/*.cpp ${SOURCE_DIR}/service/*.cpp ${SOURCE_DIR}/desktop/*.cpp
  ${SOURCE_DIR}/app/*.cpp ${SOURCE_DIR}/tools/*.cpp)
execute_process(
  COMMAND ${CLANG_TIDY} -p ${BUILD_DIR} --quiet --warnings-as-errors=* --extra-arg=-Wno-unknown-warning-option
          --checks=-*,bugprone-*,performance-*,-bugprone-easily-swappable-parameters ${files}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "clang-tidy reported problems")
endif()
