# The three build-time texts of the version command: the project version, the
# git commit when the source is a checkout, and the build date.
set(QUORVIK_BUILD_VERSION "${PROJECT_VERSION}")
set(QUORVIK_BUILD_COMMIT "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _commit)
    set(QUORVIK_BUILD_COMMIT "${_commit}")
  endif()
endif()
string(TIMESTAMP QUORVIK_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
