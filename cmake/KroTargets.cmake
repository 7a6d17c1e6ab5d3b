# Helpers that turn the folder layout into targets.
#
# kro_library(<folder> [DEPS targets...])
#   Builds every .cpp/.S under <folder> (recursively) into the static library
#   kro_<folder>. New files are picked up at configure time (CONFIGURE_DEPENDS),
#   so adding a class needs no edit here.
function(kro_library folder)
  cmake_parse_arguments(KL "" "" "DEPS" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.S)
  # A program's entry file (<Name>Main.cpp) builds its executable, not the
  # library: a library object defining main would take the place of the
  # tests' own.
  list(FILTER srcs EXCLUDE REGEX "Main\\.cpp$")
  if(srcs)
    add_library(kro_${name} STATIC ${srcs})
    target_include_directories(kro_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(kro_${name} PUBLIC ${KL_DEPS})
  else()
    add_library(kro_${name} INTERFACE)
    target_include_directories(kro_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(kro_${name} INTERFACE ${KL_DEPS})
  endif()
endfunction()

# kro_tests(<folder> <library>)
#   One GoogleTest executable test_<folder> from tests/<folder>/*.cpp; every
#   test case is reported to CTest on its own.
function(kro_tests folder lib)
  string(REPLACE "/" "_" name "${folder}")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  # Programs kept with the tests (<Name>Main.cpp) build executables of their own.
  list(FILTER srcs EXCLUDE REGEX "Main\\.cpp$")
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
      KRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KRO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The time-outs only catch a hang: on a loaded machine single tests took
  # over a minute, and listing a large test program takes more than the
  # default five seconds of its discovery.
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 300 ENVIRONMENT "KRO_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# kro_benches()
#   bench/<name>.cpp becomes bench_<name>, linked with every project library.
#   Benchmarks are run by hand (bench/README.md), never by CTest.
function(kro_benches)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
  foreach(src ${srcs})
    get_filename_component(n ${src} NAME_WE)
    add_executable(bench_${n} ${src})
    target_link_libraries(bench_${n} PRIVATE kro_framework kro_crypto kro_base benchmark::benchmark)
  endforeach()
endfunction()

# kro_run_long_tests_first()
#   CTest starts the tests of highest COST first. Without the timings of an
#   earlier run (a fresh clone), the end-to-end and long tests of the
#   calling folder (label e2e or long, or a name starting with E2E. or
#   Long.) get their time limit as their cost, so that on few cores the
#   longest ones start at once instead of last. Called at the end of the
#   folder: cmake_language(DEFER CALL kro_run_long_tests_first).
function(kro_run_long_tests_first)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t ${tests})
    get_test_property(${t} LABELS labels)
    if(NOT (t MATCHES "^(E2E|Long)\\." OR "e2e" IN_LIST labels OR "long" IN_LIST labels))
      continue()
    endif()
    get_test_property(${t} COST cost)
    get_test_property(${t} TIMEOUT timeout)
    if(NOT cost AND timeout)
      set_tests_properties(${t} PROPERTIES COST ${timeout})
    endif()
  endforeach()
endfunction()
