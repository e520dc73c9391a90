# Helpers that keep every module's CMakeLists.txt short.

# mailvane_test(NAME sources... [LIBS libs...] [LABELS labels...])
# Builds a GoogleTest program and registers each of its tests with CTest.
# The program sees MAILVANE_TEST_SOURCE_DIR and MAILVANE_TEST_BINARY_DIR as
# string macros.
# Tests that start real daemons get the label "daemon"; thread tests "threads".
function(mailvane_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Where the sources (fixtures, demo messages) and the built programs are.
  target_compile_definitions(${name} PRIVATE
    MAILVANE_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MAILVANE_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(properties TIMEOUT ${ARG_TIMEOUT})
  # An empty LABELS value would swallow the next property name.
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
