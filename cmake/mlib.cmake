# One static library per module folder. Sources are every *.cpp of the folder except
# *_test.cpp (GoogleTest cases, linked into <target>_test), *_fuzz.cpp (libFuzzer entry
# points, one executable each when MLIB_FUZZ is on).
#
#   mlib_module(<target> [NETNS] [INTEROP] [LIBS <libs...>] [TEST_LIBS <libs...>] [FUZZ_LIBS <libs...>])
#
# Test cases whose suite name contains "Concurrency" are also registered as one CTest test
# <target>_concurrency labelled "concurrency", which scripts/test runs again under
# ThreadSanitizer (only for modules that have such cases). In the ThreadSanitizer build that
# test runs a small program of its own, <target>_concurrency_test, made of the test sources
# that hold such suites only, so that the phase compiles no other test source: a source with a
# concurrency suite must link on its own with the module and its TEST_LIBS.
# Suites named EnvCase* need a prepared process environment: they are not discovered, the
# module registers them itself with mlib_env_test(). Suites named Slow* (minutes, large files)
# are not discovered either: mlib_slow_test() registers them with the label "slow", which
# scripts/test leaves out. Suites named OpenGl* draw with OpenGL on an X server: mlib_gl_test()
# registers them to run under xvfb-run with the label "gl".
# With NETNS, test cases whose suite name contains "Netns" build network namespaces (tools/netlab):
# they are labelled "netns" and must finish within a minute each; they skip without root.
# With INTEROP, test cases whose suite name contains "Interop" run outside programs (ffmpeg and the
# like) as peers or oracles: they are labelled "interop" (and still run by scripts/test).
# The environment every test runs in, set as the tests' own properties, so that a test run alone
# (ctest --test-dir build/asan -R NAME) runs as scripts/test runs it: the source folder, Qt's
# offscreen platform for the widget tests, and the sanitizers' options of the build with the list of
# leaks inside system libraries that are not ours (scripts/lsan-system.supp).
#
#   mlib_test_environment(<out-var> [VAR=value...])   the list, with the extra entries last (they win)
#   mlib_test_properties(<test>... [ENV VAR=value...]) sets it on tests added with add_test
function(mlib_test_environment out)
  set(env "MLIB_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "QT_QPA_PLATFORM=offscreen")
  if(MLIB_SANITIZE STREQUAL "asan")
    list(APPEND env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1"
                    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
                    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan-system.supp")
  elseif(MLIB_SANITIZE STREQUAL "tsan")
    list(APPEND env "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 detect_deadlocks=1")
  endif()
  list(APPEND env ${ARGN})
  set(${out} "${env}" PARENT_SCOPE)
endfunction()

function(mlib_test_properties)
  cmake_parse_arguments(T "" "" "ENV" ${ARGN})
  mlib_test_environment(env ${T_ENV})
  set_tests_properties(${T_UNPARSED_ARGUMENTS} PROPERTIES ENVIRONMENT "${env}")
endfunction()

# Tests that gtest_discover_tests finds when ctest runs: their names come in the lists named (the
# TEST_LIST of each discovery); a file that ctest reads after the discoveries gives them the
# environment (call it after the discoveries of the folder it names).
#
#   mlib_discovered_test_environment(<name> LISTS <test-list>... [ENV VAR=value...])
function(mlib_discovered_test_environment target)
  cmake_parse_arguments(T "" "" "LISTS;ENV" ${ARGN})
  mlib_test_environment(env ${T_ENV})
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
  file(WRITE ${file} "foreach(t IN LISTS ${T_LISTS})\n"
                     "  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT [==[${env}]==])\n"
                     "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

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
      set(exclude "-EnvCase*:Slow*:OpenGl*")
      set(lists ${target}_TESTS)
      if(M_INTEROP)
        set(exclude "${exclude}:*Interop*")
        gtest_discover_tests(${target}_test
          DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
          TEST_FILTER "*Interop*-EnvCase*:Slow*:OpenGl*"
          TEST_LIST ${target}_interop_TESTS
          WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
          PROPERTIES TIMEOUT 300 LABELS interop)
        list(APPEND lists ${target}_interop_TESTS)
      endif()
      if(M_NETNS)
        set(exclude "${exclude}:*Netns*")
        gtest_discover_tests(${target}_test
          DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
          TEST_FILTER "*Netns*-EnvCase*:Slow*:OpenGl*"
          TEST_LIST ${target}_netns_TESTS
          WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
          PROPERTIES TIMEOUT 90 LABELS netns)
        list(APPEND lists ${target}_netns_TESTS)
      endif()
      gtest_discover_tests(${target}_test
        DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
        TEST_FILTER "${exclude}"
        TEST_LIST ${target}_TESTS
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES TIMEOUT 300)
      mlib_discovered_test_environment(${target} LISTS ${lists})
      # A test source that gains (or loses) a concurrency suite configures the build again.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tests})
      # The concurrency run is set up once the folder's CMakeLists is through, so that the
      # sources, definitions and dependencies it adds to <target>_test count too.
      # (A deferred call reads its arguments when it runs: the name is written into it now.)
      cmake_language(EVAL CODE "cmake_language(DEFER CALL mlib_concurrency_test [[${target}]])")
    endif()
  endif()

  if(MLIB_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
    foreach(f ${fuzzers})
      get_filename_component(name ${f} NAME_WE)
      add_executable(${name} ${f})
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
      # Targets that read files of the source tree (bundle, schemas) find it here: __FILE__ may be
      # relative to the build folder (the compiler cache rewrites paths under the source tree).
      target_compile_definitions(${name} PRIVATE MLIB_SOURCE_TOP="${PROJECT_SOURCE_DIR}")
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
    set_tests_properties(${target}_env_${case} PROPERTIES TIMEOUT 120)
    mlib_test_properties(${target}_env_${case} ENV "MLIB_ENV_CASE=${case}" ${ARGN})
  endif()
endfunction()

# mlib_slow_test(<target> <case> <gtest filter>): a long test, labelled "slow"; run it with
# `ctest -L slow`.
function(mlib_slow_test target case filter)
  if(MLIB_TESTS AND NOT MLIB_FUZZ AND TARGET ${target}_test)
    add_test(NAME ${target}_slow_${case} COMMAND ${target}_test --gtest_filter=${filter}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${target}_slow_${case} PROPERTIES LABELS slow TIMEOUT 3600)
    mlib_test_properties(${target}_slow_${case})
  endif()
endfunction()

# mlib_gl_test(<target> <case> <gtest filter>): cases that draw with OpenGL, in one process on a
# virtual X server of its own (xvfb-run -a, a 24-bit screen; Mesa renders in software), on Qt's
# xcb platform, labelled "gl".
function(mlib_gl_test target case filter)
  if(MLIB_TESTS AND NOT MLIB_FUZZ AND TARGET ${target}_test)
    add_test(NAME ${target}_gl_${case}
      COMMAND xvfb-run -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:${target}_test> --gtest_filter=${filter}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    # AddressSanitizer's strndup check reads past the bounded strings of the X keyboard library.
    # The leak check at exit leaves thread-local storage out of its roots: it walks the dynamic
    # TLS of every thread, the GL driver's running ones among them, and crashes now and then doing
    # so ("Tracer caught signal 11"); what that storage alone holds is the loader's (suppressed).
    set_tests_properties(${target}_gl_${case} PROPERTIES LABELS gl TIMEOUT 300 RESOURCE_LOCK xvfb
      ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::intercept_strndup=0;LSAN_OPTIONS=string_append::use_tls=0")
    mlib_test_properties(${target}_gl_${case} ENV "QT_QPA_PLATFORM=xcb")
  endif()
endfunction()

# Deferred to the end of the module's CMakeLists (see mlib_module): registers
# <target>_concurrency when a source of <target>_test holds a concurrency suite. Under
# ThreadSanitizer the test runs <target>_concurrency_test, built from those sources only with
# what <target>_test has (definitions, options, libraries, dependencies); elsewhere it runs
# <target>_test with a filter, which costs no further build.
function(mlib_concurrency_test target)
  set(all ${target}_test)
  get_target_property(srcs ${all} SOURCES)
  get_target_property(src_dir ${all} SOURCE_DIR)
  set(csrcs)
  foreach(s ${srcs})
    if(NOT IS_ABSOLUTE "${s}")
      set(s ${src_dir}/${s})
    endif()
    if(s MATCHES "_test\\.cpp$" AND EXISTS "${s}")
      file(STRINGS ${s} hits REGEX "^[A-Z_]*TEST[A-Z_]*\\([A-Za-z0-9_]*Concurrency[A-Za-z0-9_]*,")
      if(hits)
        list(APPEND csrcs ${s})
      endif()
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${s})
    endif()
  endforeach()
  # A run that selects no test would pass without checking anything.
  if(NOT csrcs)
    return()
  endif()
  set(program ${all})
  if(MLIB_SANITIZE STREQUAL "tsan")
    set(program ${target}_concurrency_test)
    add_executable(${program} ${csrcs})
    foreach(p COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES INCLUDE_DIRECTORIES LINK_LIBRARIES
              LINK_OPTIONS)
      get_target_property(v ${all} ${p})
      if(v)
        set_property(TARGET ${program} PROPERTY ${p} "${v}")
      endif()
    endforeach()
    get_target_property(deps ${all} MANUALLY_ADDED_DEPENDENCIES)
    if(deps)
      add_dependencies(${program} ${deps})
    endif()
  endif()
  add_test(NAME ${target}_concurrency COMMAND ${program} --gtest_filter=*Concurrency*
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${target}_concurrency PROPERTIES LABELS concurrency TIMEOUT 600)
  mlib_test_properties(${target}_concurrency)
endfunction()

