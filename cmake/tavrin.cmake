# Helpers shared by every module's CMakeLists.txt.

set(TAVRIN_SHARED_DIR "${CMAKE_SOURCE_DIR}/../shared" CACHE PATH "shared design data and test vectors")

# tavrin_library(NAME SOURCES a.cpp ... DEPS lib ...)
# A static library for one module; its headers are found as "<module>/<file>.h"
# relative to src/daemon or src/.
function(tavrin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/daemon)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tavrin_test(NAME SOURCES a_test.cpp ... DEPS lib ...)
# One GoogleTest executable per module, registered with CTest. Tests find the
# shared test-vector folder and the build's bin folder through testsupport.
function(tavrin_test name)
  if(NOT TAVRIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tavrin_testsupport GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 300)
endfunction()
