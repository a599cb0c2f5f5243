# Builds TARGETS in the Ninja tree TREE twice: the first brings them up to
# date, the second must find nothing to do. A command whose output is never
# up to date (the asset table once ran at every build) shows here as work
# in the second build, with ninja's reason for it.
#
#   cmake -DTREE=DIR -DTARGETS=a;b -P second_build.cmake
foreach(pass IN ITEMS first second)
  set(explain)
  if(pass STREQUAL second)
    set(explain -- -d explain)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${TREE} --target ${TARGETS} ${explain}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the ${pass} build of ${TARGETS} failed:\n${out}${err}")
  endif()
endforeach()
# What the second build did, less the check of the globbed folders that
# every build runs (it only lists folders, and builds nothing).
string(REGEX REPLACE "[^\n]*(VerifyGlobs|verify_globs|Re-checking globbed)[^\n]*\n" "" work "${out}${err}")
string(STRIP "${work}" work)
if(NOT work STREQUAL "ninja: no work to do.")
  message(FATAL_ERROR "the second build of ${TARGETS} with nothing changed did work:\n${work}")
endif()
message(STATUS "the second build of ${TARGETS} did nothing")
