# One static library per module folder. Sources are every *.cpp of the folder except
# *_test.cpp (GoogleTest cases, linked into <target>_test), *_fuzz.cpp (libFuzzer entry
# points, one executable each when MLIB_FUZZ is on).
#
#   mlib_module(<target> [NETNS] [INTEROP] [LIBS <libs...>] [TEST_LIBS <libs...>] [FUZZ_LIBS <libs...>])
#
# Test cases whose suite name contains "Concurrency" are also registered as one CTest test
# labelled "concurrency", which scripts/test runs again under ThreadSanitizer (only for
# modules that have such cases).
# Suites named EnvCase* need a prepared process environment: they are not discovered, the
# module registers them itself with mlib_env_test(). Suites named Slow* (minutes, large files)
# are not discovered either: mlib_slow_test() registers them with the label "slow", which
# scripts/test leaves out.
# With NETNS, test cases whose suite name contains "Netns" build network namespaces (tools/netlab):
# they are labelled "netns" and must finish within a minute each; they skip without root.
# With INTEROP, test cases whose suite name contains "Interop" run outside programs (ffmpeg and the
# like) as peers or oracles: they are labelled "interop" (and still run by scripts/test).
function(mlib_module target)
  cmake_parse_arguments(M "NETNS;INTEROP" "" "LIBS;TEST_LIBS;FUZZ_LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/lib/mlib ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC Threads::Threads ${M_LIBS})

  if(MLIB_TESTS AND NOT MLIB_FUZZ)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${target}_test ${tests})
      target_link_libraries(${target}_test PRIVATE ${target} ${M_TEST_LIBS} GTest::gmock GTest::gtest_main)
      set(exclude "-EnvCase*:Slow*")
      if(M_INTEROP)
        set(exclude "${exclude}:*Interop*")
        gtest_discover_tests(${target}_test
          DISCOVERY_MODE PRE_TEST
          TEST_FILTER "*Interop*-EnvCase*:Slow*"
          WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
          PROPERTIES TIMEOUT 300 LABELS interop ENVIRONMENT "MLIB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
      endif()
      if(M_NETNS)
        set(exclude "${exclude}:*Netns*")
        gtest_discover_tests(${target}_test
          DISCOVERY_MODE PRE_TEST
          TEST_FILTER "*Netns*-EnvCase*:Slow*"
          WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
          PROPERTIES TIMEOUT 90 LABELS netns ENVIRONMENT "MLIB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
      endif()
      gtest_discover_tests(${target}_test
        DISCOVERY_MODE PRE_TEST
        TEST_FILTER "${exclude}"
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES TIMEOUT 300 ENVIRONMENT "MLIB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
      # The concurrency run exists only for modules that have such suites: a run that selects
      # no test would pass without checking anything.
      set(has_concurrency FALSE)
      foreach(t ${tests})
        file(STRINGS ${t} hits REGEX "^[A-Z_]*TEST[A-Z_]*\\([A-Za-z0-9_]*Concurrency[A-Za-z0-9_]*,")
        if(hits)
          set(has_concurrency TRUE)
        endif()
      endforeach()
      # A test source that gains (or loses) such a suite configures the build again.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tests})
      if(has_concurrency)
        add_test(NAME ${target}_concurrency
          COMMAND ${target}_test --gtest_filter=*Concurrency*
          WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        set_tests_properties(${target}_concurrency PROPERTIES LABELS concurrency TIMEOUT 600
          ENVIRONMENT "MLIB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
      endif()
    endif()
  endif()

  if(MLIB_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
    foreach(f ${fuzzers})
      get_filename_component(name ${f} NAME_WE)
      add_executable(${name} ${f})
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${name} PRIVATE ${target} ${M_FUZZ_LIBS})
    endforeach()
  endif()
endfunction()

# mlib_env_test(<target> <case> <gtest filter> <VAR=value>...): one process with its own
# environment for tests that read the environment once per process (logger levels, paths).
function(mlib_env_test target case filter)
  if(MLIB_TESTS AND NOT MLIB_FUZZ AND TARGET ${target}_test)
    add_test(NAME ${target}_env_${case} COMMAND ${target}_test --gtest_filter=${filter}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${target}_env_${case} PROPERTIES
      ENVIRONMENT "MLIB_ENV_CASE=${case};${ARGN}" TIMEOUT 120)
  endif()
endfunction()

# mlib_slow_test(<target> <case> <gtest filter>): a long test, labelled "slow"; run it with
# `ctest -L slow`.
function(mlib_slow_test target case filter)
  if(MLIB_TESTS AND NOT MLIB_FUZZ AND TARGET ${target}_test)
    add_test(NAME ${target}_slow_${case} COMMAND ${target}_test --gtest_filter=${filter}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${target}_slow_${case} PROPERTIES LABELS slow TIMEOUT 3600
      ENVIRONMENT "MLIB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
