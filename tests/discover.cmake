# discover_tests(target): the tests of one GoogleTest program as CTest tests.
#
# On Linux every test at once. Under Wine two things are added:
# - tests/wine/differences.txt names the tests that cannot hold under Wine
#   (each with its reason); they are left out of the run there.
# - The tests that collect debugger output share the system-wide debugger
#   output buffer, so they hold a resource lock and never run at once.

include(GoogleTest)

if(WIN32)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${CMAKE_SOURCE_DIR}/tests/wine/differences.txt)
  file(STRINGS ${CMAKE_SOURCE_DIR}/tests/wine/differences.txt WINE_DIFFERENCE_LINES
       REGEX "^[A-Za-z0-9_/.*]+ ")
  set(WINE_SKIPPED "")
  foreach(line IN LISTS WINE_DIFFERENCE_LINES)
    string(REGEX REPLACE " .*" "" name "${line}")
    list(APPEND WINE_SKIPPED "${name}")
  endforeach()
  list(JOIN WINE_SKIPPED ":" WINE_SKIPPED)
  # Tests that use linktest::DebugOutput.
  set(DEBUG_OUTPUT_TESTS "ReadThread.CloseWhileIdleEndsWithoutHangup:TraceSession.*")
endif()

function(discover_tests target)
  if(NOT WIN32)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
    return()
  endif()
  set(skip "${WINE_SKIPPED}")
  if(skip STREQUAL "")
    set(skip "NONE")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120
                       TEST_FILTER "-${skip}:${DEBUG_OUTPUT_TESTS}"
                       PROPERTIES TIMEOUT 300)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120
                       TEST_FILTER "${DEBUG_OUTPUT_TESTS}"
                       PROPERTIES TIMEOUT 300 RESOURCE_LOCK debug_output)
endfunction()
