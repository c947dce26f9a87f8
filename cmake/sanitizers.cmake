if(QUORVIK_SANITIZE)
  message(STATUS "Building with sanitizers: ${QUORVIK_SANITIZE}")
  add_compile_options(-fsanitize=${QUORVIK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUORVIK_SANITIZE})
endif()
if(QUORVIK_FUZZ)
  # Coverage instrumentation for every library the fuzz targets reach. An
  # undefined-behaviour finding stops the run like a crash, so it leaves a
  # crash file behind instead of a line in a log nobody reads.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  set(QUORVIK_TESTS OFF CACHE BOOL "" FORCE)
endif()
