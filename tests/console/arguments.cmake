# The console's command line: every argument but --help and --version is
# refused with a message and status 2, wherever it stands, before any window
# (without a display a window could not open at all). Run with
# -DPROGRAM=path [-DEMULATOR=runner].
set(cases
  "--foo"
  "COM3"
  "--help|--foo"
  "--foo|--version"
  "--version|COM1"
  "-platform|offscreen"
  "--"
  "--help=x"
  "-h"
  " ")
set(failed "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" args "${case}")
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${args}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 60)
  list(GET args 0 first)
  foreach(arg IN LISTS args)
    if(NOT arg MATCHES "^--(help|version)$")
      set(first "${arg}")
      break()
    endif()
  endforeach()
  if(NOT status STREQUAL "2")
    string(APPEND failed "  [${case}]: status ${status}, not 2\n")
  elseif(NOT err MATCHES "projector-console: unknown argument '${first}'\nUsage: projector-console ")
    string(APPEND failed "  [${case}]: standard error was: ${err}\n")
  elseif(NOT out STREQUAL "")
    string(APPEND failed "  [${case}]: standard output was: ${out}\n")
  endif()
endforeach()
# Control characters in an argument are spelled out in the message.
string(ASCII 10 lf)
string(ASCII 27 esc)
execute_process(COMMAND ${EMULATOR} ${PROGRAM} "a${lf}b${esc}[2J"
                RESULT_VARIABLE status ERROR_VARIABLE err TIMEOUT 60)
if(NOT status STREQUAL "2" OR NOT err MATCHES "unknown argument 'a\\\\x0Ab\\\\x1B\\[2J'\n")
  string(APPEND failed "  [a LF b ESC [2J]: status ${status}, standard error was: ${err}\n")
endif()
# The two arguments of the program's own still answer, also together.
foreach(case "--version" "--help" "--version|--help")
  string(REPLACE "|" ";" args "${case}")
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${args}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out TIMEOUT 60)
  if(NOT status STREQUAL "0" OR NOT out MATCHES "^(Usage: )?projector-console ")
    string(APPEND failed "  [${case}]: status ${status}, output: ${out}\n")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "projector-console's command line:\n${failed}")
endif()
