# quorvik_module(name DEPS ...): one static library per source folder, built
# from every .cpp beside this CMakeLists.txt except *_test.cpp, plus one gtest
# executable <name>_test from the *_test.cpp files when there are any.
function(quorvik_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(lib quorvik_${name})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${M_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${M_DEPS})
  endif()
  if(QUORVIK_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${lib} quorvik_testutil ${M_TEST_DEPS}
      GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name}_test PRIVATE
      QUORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QUORVIK_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata")
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS unit)
  endif()
endfunction()
