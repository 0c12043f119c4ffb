# Helpers shared by the module, test and tool CMake files.

set(VANTOR_WARNINGS -Wall -Wextra -Wno-unused-parameter)

# vantor_module(<name> SOURCES ... DEPENDS ... [PRIVATE_DEPENDS ...])
# Builds the static library vantor_<name> from src/<name>; headers are included
# as "<name>/header.h" from the src/ root.
function(vantor_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  add_library(vantor_${name} STATIC ${M_SOURCES})
  target_include_directories(vantor_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(vantor_${name} PRIVATE ${VANTOR_WARNINGS})
  target_link_libraries(vantor_${name} PUBLIC ${M_DEPENDS} PRIVATE ${M_PRIVATE_DEPENDS})
endfunction()

# vantor_test(<name> SOURCES ... DEPENDS ... [OWN_MAIN] [TEST_PROPERTIES <property> <value> ...])
# One GoogleTest executable; every test case becomes a CTest test. The shared main
# initialises the process as the program does; OWN_MAIN leaves that to the test.
# TEST_PROPERTIES are added to every test case (for example FIXTURES_REQUIRED resource_kit).
function(vantor_test name)
  cmake_parse_arguments(T "OWN_MAIN" "" "SOURCES;DEPENDS;TEST_PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${VANTOR_WARNINGS})
  if(T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE ${T_DEPENDS} vantor_test_support GTest::gtest_main GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${T_DEPENDS} vantor_test_main GTest::gtest GTest::gmock)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # A test that calls GTEST_SKIP counts as skipped in CTest's summary, not as passed.
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "VANTOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
                                  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
                                  ${T_TEST_PROPERTIES})
endfunction()
