# The console's window at another density under Wine: sets the prefix's
# pixels per inch (Wine reads LogPixels when each program starts), runs the
# window's density tests there, and sets the value back, whatever their
# outcome. Run with -DEMULATOR=runner -DPROGRAM=console_tests -DPIXELS_PER_INCH=N
# [-DSKIP=tests:left:out].
set(key "HKCU\\Control Panel\\Desktop")
execute_process(COMMAND ${EMULATOR} reg query ${key} /v LogPixels
                RESULT_VARIABLE absent OUTPUT_VARIABLE before ERROR_QUIET)
set(previous "")
if(absent EQUAL 0 AND before MATCHES "REG_DWORD[ \t]+(0x[0-9a-fA-F]+)")
  math(EXPR previous "${CMAKE_MATCH_1}")
endif()
execute_process(COMMAND ${EMULATOR} reg add ${key} /v LogPixels /t REG_DWORD
                        /d ${PIXELS_PER_INCH} /f
                RESULT_VARIABLE set OUTPUT_QUIET ERROR_QUIET)
if(NOT set EQUAL 0)
  message(FATAL_ERROR "could not set LogPixels to ${PIXELS_PER_INCH} (status ${set})")
endif()
set(ENV{CONSOLE_TEST_PIXELS_PER_INCH} ${PIXELS_PER_INCH})
execute_process(COMMAND ${EMULATOR} ${PROGRAM} "--gtest_filter=DpiTest.*-${SKIP}"
                RESULT_VARIABLE status TIMEOUT 240)
if(previous STREQUAL "")
  execute_process(COMMAND ${EMULATOR} reg delete ${key} /v LogPixels /f
                  OUTPUT_QUIET ERROR_QUIET)
else()
  execute_process(COMMAND ${EMULATOR} reg add ${key} /v LogPixels /t REG_DWORD /d ${previous} /f
                  OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the density tests at ${PIXELS_PER_INCH} pixels per inch: status ${status}")
endif()
