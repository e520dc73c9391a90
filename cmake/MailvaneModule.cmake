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

# mailvane_fuzz_target(NAME sources... [LIBS libs...])
# Builds the libFuzzer program fuzz_NAME (in <build>/fuzz/bin) from the
# sources, one of which defines LLVMFuzzerTestOneInput, and adds it to the
# target "mailvane_fuzz". Registers the CTest test fuzz_NAME_corpus (label
# "fuzz") that runs the program once over its seed corpus, the folder
# corpus/ next to the calling CMakeLists.txt. Only in a build with
# MAILVANE_FUZZ=ON (see fuzz/README.md). Like every program, a fuzz target
# may link any library.
function(mailvane_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT MAILVANE_FUZZ)
    message(FATAL_ERROR "mailvane_fuzz_target(${name}) needs MAILVANE_FUZZ=ON")
  endif()
  set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/corpus")
  if(NOT IS_DIRECTORY "${corpus}")
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus folder ${corpus}")
  endif()
  set(target fuzz_${name})
  add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzz/bin")
  if(NOT TARGET mailvane_fuzz)
    add_custom_target(mailvane_fuzz)
  endif()
  add_dependencies(mailvane_fuzz ${target})
  # -runs=0 runs every seed once and stops: the corpus as a regression test.
  add_test(NAME ${target}_corpus COMMAND ${target} -runs=0 "${corpus}")
  set_tests_properties(${target}_corpus PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
