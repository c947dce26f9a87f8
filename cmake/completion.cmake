# Writes one shell's completion script by running the built executable:
#   cmake -DQUORVIK=<exe> -DSHELL_NAME=<bash|zsh|fish> -DOUTPUT=<file> -P completion.cmake
# Fails the build when the executable fails or prints nothing, so a broken
# generator never ships an empty completion file.
foreach(var QUORVIK SHELL_NAME OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "completion.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND "${QUORVIK}" completion "${SHELL_NAME}"
  OUTPUT_VARIABLE script
  ERROR_VARIABLE errors
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "'quorvik completion ${SHELL_NAME}' failed (${rc}): ${errors}")
endif()
if(script STREQUAL "")
  message(FATAL_ERROR "'quorvik completion ${SHELL_NAME}' printed nothing")
endif()
# Written through a temporary name so an interrupted build leaves no
# half-written script that looks up to date.
file(WRITE "${OUTPUT}.tmp" "${script}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
