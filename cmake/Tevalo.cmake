# tevalo_add_test(NAME SOURCES … LIBS … [LABELS …] [TIMEOUT s] [ENV …] [COMMAND …] [SERIAL]
#                 [RESOURCE_LOCK …])
# One GoogleTest executable, registered as one CTest test. Label "asan" runs it again in
# the ASan+UBSan build, "tsan" in the TSan build, "peer" marks tests that start real
# servers. COMMAND replaces the plain run (e.g. a wrapper script; the executable's path is
# $<TARGET_FILE:NAME>). SERIAL runs it alone, for tests that measure time. RESOURCE_LOCK names
# what the test may not share: "xserver" for tests that start an X server or a window manager,
# so a two-core machine never starts many of them at once.
#
# TEVALO_ONLY_LABEL, when set, builds and registers only the tests carrying that label, so
# the sanitizer builds compile just what they run.
set(TEVALO_ONLY_LABEL "" CACHE STRING "Build only the tests with this label")

# The test executables share one precompiled header of what nearly every test includes
# (GoogleTest, GoogleMock, the common standard headers): parsing them was a quarter of a
# test's compile time. Off under a compiler launcher, since ccache caches nothing that uses
# a precompiled header. Tests are built -fPIC, as the Qt ones must be, so that one header
# serves them all.
option(TEVALO_TEST_PCH "Precompile the headers every test includes (not with ccache)" ON)
set(TEVALO_TEST_PCH_SOURCE ${CMAKE_CURRENT_LIST_DIR}/TestPch.cpp)

function(tevalo_add_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV;COMMAND;RESOURCE_LOCK" ${ARGN})
  if(TEVALO_ONLY_LABEL AND NOT TEVALO_ONLY_LABEL IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(TEVALO_TEST_PCH AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    # Made by the first test, in the tests' folder and so with their compile options.
    if(NOT TARGET tevalo-test-pch)
      add_executable(tevalo-test-pch ${TEVALO_TEST_PCH_SOURCE})
      target_link_libraries(tevalo-test-pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_options(tevalo-test-pch PRIVATE -fPIC)
      target_precompile_headers(tevalo-test-pch PRIVATE
        <gtest/gtest.h> <gmock/gmock.h> <chrono> <functional> <map> <memory> <mutex> <optional>
        <string> <thread> <vector>)
    endif()
    target_compile_options(${name} PRIVATE -fPIC)
    target_precompile_headers(${name} REUSE_FROM tevalo-test-pch)
  endif()
  if(T_COMMAND)
    add_test(NAME ${name} COMMAND ${T_COMMAND})
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  if(T_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(T_RESOURCE_LOCK)
    # Started first (ctest runs dearer tests first): taking turns, they are the longest chain.
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}" COST 1000)
  endif()
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()
