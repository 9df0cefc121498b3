# Compiles a file including the public header as C++17: the compile must
# fail, and its only error must be the header's own line.
execute_process(
  COMMAND ${CXX} -std=c++17 -fsyntax-only -I${INCLUDE} -I${GENERATED} ${SOURCE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "a C++17 compile of the header succeeded")
endif()
string(REGEX MATCHALL "error:[^\n]*" errors "${err}")
list(LENGTH errors count)
string(FIND "${errors}" "kestrelmod needs C++20" at)
if(NOT count EQUAL 1 OR at EQUAL -1)
  message(FATAL_ERROR "expected the one #error line, got:\n${err}")
endif()
