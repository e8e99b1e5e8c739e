# Fails when a C++ file of the tree differs from what clang-format makes of it
# under the tree's .clang-format. Run as: cmake -DROOT=... -DCLANG_FORMAT=... -P
file(GLOB_RECURSE sources
     "${ROOT}/src/*.cpp" "${ROOT}/src/*.h" "${ROOT}/include/*.h" "${ROOT}/host/*.cpp" "${ROOT}/host/*.h"
     "${ROOT}/tests/*.cpp" "${ROOT}/tests/*.h" "${ROOT}/bench/*.cpp" "${ROOT}/bench/*.h"
     "${ROOT}/fuzz/*.cpp" "${ROOT}/fuzz/*.h")
list(FILTER sources EXCLUDE REGEX "/fuzz/corpus/")
execute_process(COMMAND "${CLANG_FORMAT}" --dry-run --Werror ${sources}
                RESULT_VARIABLE result ERROR_VARIABLE messages)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "clang-format would change these files:\n${messages}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files follow .clang-format")
