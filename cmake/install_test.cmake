# Installs the build tree into a scratch prefix and checks what landed
# there: the executable and the three completion scripts, each of which its
# shell must be able to parse.
#   cmake -DBUILD_DIR=<dir> -DSCRATCH=<dir> -P install_test.cmake
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${SCRATCH}"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}${err}")
endif()

set(failures "")
execute_process(COMMAND "${SCRATCH}/bin/quorvik" version
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^quorvik ")
  string(APPEND failures "bin/quorvik version did not run (${rc}): ${out}${err}\n")
endif()
foreach(entry
    "bash|share/bash-completion/completions/quorvik|-n"
    "zsh|share/zsh/site-functions/_quorvik|-n"
    "fish|share/fish/vendor_completions.d/quorvik.fish|--no-execute")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 shell)
  list(GET entry 1 rel)
  list(GET entry 2 check_flag)
  set(path "${SCRATCH}/${rel}")
  if(NOT EXISTS "${path}")
    string(APPEND failures "${rel} is missing\n")
    continue()
  endif()
  file(SIZE "${path}" size)
  if(size EQUAL 0)
    string(APPEND failures "${rel} is empty\n")
    continue()
  endif()
  find_program(shell_exe ${shell} NO_CACHE)
  if(NOT shell_exe)
    message(STATUS "${shell} is not installed: ${rel} is not parsed")
    continue()
  endif()
  execute_process(COMMAND "${shell_exe}" ${check_flag} "${path}"
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(APPEND failures "${shell} cannot parse ${rel}:\n${err}\n")
  endif()
  unset(shell_exe)
endforeach()

file(REMOVE_RECURSE "${SCRATCH}")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
