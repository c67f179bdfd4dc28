# Fails, naming each one, when a public header under ovry/ is not reached from ovry/OvryCore.h
# (directly or through a header it includes), so that the one header to start from stays whole.
# Run by ctest: cmake -DSOURCE_DIR=... -DCXX=... -P CheckOvryCoreIncludes.cmake
cmake_minimum_required(VERSION 3.25)

# Headers left out on purpose, with the reason beside each.
set(left_out
  ovry/OvryCore.h        # the header itself
  ovry/rtl/TryFinally.h  # a cleanup helper of the library's own implementation, no interface
)

# The compiler's own list of what the header reads (-MM: without the system's headers).
execute_process(
  COMMAND ${CXX} -std=c++20 -I${SOURCE_DIR} -MM -x c++ ${SOURCE_DIR}/ovry/OvryCore.h
  OUTPUT_VARIABLE dependencies ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ovry/OvryCore.h does not preprocess:\n${errors}")
endif()
string(REGEX REPLACE "[ \t\r\n\\\\]+" ";" dependencies "${dependencies}")
set(reached "")
foreach(path IN LISTS dependencies)
  if(path MATCHES "\\.h$")
    cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY ${SOURCE_DIR} NORMALIZE)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${SOURCE_DIR})
    list(APPEND reached ${path})
  endif()
endforeach()

file(GLOB_RECURSE headers RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/ovry/*.h)
list(SORT headers)
set(missing "")
foreach(header IN LISTS headers)
  if(NOT header IN_LIST reached AND NOT header IN_LIST left_out)
    string(APPEND missing "\n  ${header}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "ovry/OvryCore.h does not include these public headers:${missing}\n"
          "Include each there, or add it with its reason to the headers left out in ${CMAKE_CURRENT_LIST_FILE}.")
endif()
list(LENGTH reached count)
message(STATUS "ovry/OvryCore.h reaches every public header but those left out on purpose (${count} files read)")
