# tevalo_add_test(NAME SOURCES … LIBS … [LABELS …] [TIMEOUT s] [ENV …] [COMMAND …] [SERIAL]
#                 [RESOURCE_LOCK …] [GROUP program] [DEFINITIONS …] [INCLUDES …] [DEPENDS …]
#                 [AUTOMOC] [PROGRAM_OF test] [TSAN_SKIP pattern…])
# One CTest test of GoogleTest cases. In an ASan+UBSan build (the one scripts/test runs every
# test in) label "asan" also has leaks looked for; "tsan" runs the test again in the TSan
# build; "peer" marks tests that start real servers. COMMAND replaces the
# plain run (e.g. a wrapper script; the executable's path is $<TARGET_FILE:NAME>). SERIAL runs
# it alone, for tests that measure time. RESOURCE_LOCK names what the test may not share;
# "xserver", for tests that start an X server or a window manager, is not a lock but one slot
# of the CTest resource "xserver": at most as many of them run at once as the build folder's
# xserver-resources.json has slots, so a two-core machine never starts many. DEFINITIONS,
# INCLUDES, DEPENDS and AUTOMOC are the program's compile definitions, include folders,
# targets to build first and moc. PROGRAM_OF runs the program of an earlier test (its cases again, in other
# settings) instead of building one. TSAN_SKIP names cases (GoogleTest patterns) that the TSan
# build leaves out: heavy ones that run on one thread, where it has nothing to find.
# ASAN_SKIP names cases the ASan+UBSan build cannot run, with the reason beside it.
#
# Without GROUP the test is a program of its own, NAME. With GROUP, the tests of one group are
# compiled into one program of that name, so their unity batches are full and the headers they
# share are parsed once a batch rather than once a program; each test runs only its own suites
# (GTEST_FILTER, from the TEST lines of its sources), so it still passes or fails by its own
# name. A group's tests must share their main and global test environments, all carry "asan"
# or none (the ASan build links the normal build's objects of whole programs), and name every
# suite once; definitions of one name must agree. Sources two tests share are compiled once.
#
# TEVALO_ONLY_LABEL, when set, builds and registers only the tests carrying that label, so
# the sanitizer builds compile just what they run.
set(TEVALO_ONLY_LABEL "" CACHE STRING "Build only the tests with this label")

# The slots of "xserver" that `ctest` in the build folder has: the resource file it names in
# CTestTestfile.cmake. scripts/test sizes them to the machine. Without that file ctest would
# ignore the slots and start every X server test at once.
set(TEVALO_XSERVER_SLOTS 2 CACHE STRING "X server tests a plain ctest runs at once")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/xserver-resources.json
  CONTENT "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"xserver\": [{\"id\": \"0\", \"slots\": @TEVALO_XSERVER_SLOTS@}]}]}\n"
  @ONLY)
set(CTEST_RESOURCE_SPEC_FILE ${PROJECT_BINARY_DIR}/xserver-resources.json)

# The test executables share one precompiled header of what nearly every test includes
# (GoogleTest, GoogleMock, the common standard headers): parsing them was a quarter of a
# test's compile time. Off under a compiler launcher, since ccache caches nothing that uses
# a precompiled header. Tests are built -fPIC, as the Qt ones must be, so that one header
# serves them all.
option(TEVALO_TEST_PCH "Precompile the headers every test includes (not with ccache)" ON)
set(TEVALO_TEST_PCH_SOURCE ${CMAKE_CURRENT_LIST_DIR}/TestPch.cpp)

# A new test program (a group's or a lone test's), without its sources.
function(_tevalo_add_test_program program)
  add_executable(${program})
  target_link_libraries(${program} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(TEVALO_TEST_PCH AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    # Made by the first test, in the tests' folder and so with their compile options.
    if(NOT TARGET tevalo-test-pch)
      add_executable(tevalo-test-pch ${TEVALO_TEST_PCH_SOURCE})
      target_link_libraries(tevalo-test-pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
      # -pthread everywhere: clang refuses a header compiled without it in a source with it
      # (some test programs get it from pkg-config).
      target_compile_options(tevalo-test-pch PRIVATE -fPIC -pthread)
      target_precompile_headers(tevalo-test-pch PRIVATE
        <gtest/gtest.h> <gmock/gmock.h> <chrono> <functional> <map> <memory> <mutex> <optional>
        <string> <thread> <vector>)
      # The same and the Qt headers most tests include, for the programs that link Qt (in
      # builds with the Qt parts); chosen at the end. With the Qt modules' macros that QTest
      # looks at (QT_GUI_LIB, QT_WIDGETS_LIB), so that its widget helpers are there.
      if(TARGET Qt6::Widgets AND TARGET Qt6::Test)
        add_executable(tevalo-test-pch-qt ${TEVALO_TEST_PCH_SOURCE})
        # QTest's headers, not its target: that defines the user's folders, which differ.
        target_link_libraries(tevalo-test-pch-qt PRIVATE GTest::gtest GTest::gmock
          GTest::gtest_main Qt6::Widgets)
        target_include_directories(tevalo-test-pch-qt PRIVATE
          $<TARGET_PROPERTY:Qt6::Test,INTERFACE_INCLUDE_DIRECTORIES>)
        target_compile_options(tevalo-test-pch-qt PRIVATE -fPIC -pthread)
        target_precompile_headers(tevalo-test-pch-qt PRIVATE
          <gtest/gtest.h> <gmock/gmock.h> <chrono> <functional> <map> <memory> <mutex>
          <optional> <string> <thread> <vector>
          <QApplication> <QCheckBox> <QComboBox> <QCoreApplication> <QDir> <QImage>
          <QJsonArray> <QJsonDocument> <QJsonObject> <QKeyEvent> <QLabel> <QLineEdit>
          <QMainWindow> <QMenu> <QPainter> <QPointer> <QPushButton> <QSignalSpy> <QString>
          <QTest> <QTimer> <QUrl> <QWidget>)
      endif()
    endif()
    target_compile_options(${program} PRIVATE -fPIC -pthread)
    # Which header: chosen at the end, when the program's libraries are known.
    set_property(GLOBAL APPEND PROPERTY TEVALO_TEST_PCH_PROGRAMS ${program})
  endif()
endfunction()

# Sources that include GLib's headers: Qt's `signals` macro breaks them, so such a source is
# never compiled beside Qt's headers (in a unity batch or with the Qt test header).
set(TEVALO_GLIB_INCLUDE_REGEX "^#include <(gio|glib|gobject|libsecret)[/-]")

# Whether TARGET links Qt, directly or through the project's libraries, into OUT.
function(_tevalo_links_qt target out)
  set(${out} FALSE PARENT_SCOPE)
  set(pending ${target})
  set(seen)
  while(pending)
    list(POP_FRONT pending t)
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(t MATCHES "^Qt6::")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
    foreach(lib ${libs} ${interface})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      if(NOT lib MATCHES "NOTFOUND$" AND NOT lib MATCHES "^\\$<")
        list(APPEND pending ${lib})
      endif()
    endforeach()
  endwhile()
endfunction()

# Each test program's precompiled header: the Qt programs' also holds the Qt headers most
# of them include (their batches compile in 30% less time; the header costs a tenth of what
# it saves), the others' only GoogleTest and the standard headers.
function(_tevalo_test_pch_assign)
  get_property(programs GLOBAL PROPERTY TEVALO_TEST_PCH_PROGRAMS)
  foreach(program ${programs})
    _tevalo_links_qt(${program} qt)
    # Not where GLib's headers are included: Qt's `signals` macro breaks them.
    if(qt)
      get_target_property(sources ${program} SOURCES)
      foreach(src ${sources})
        if(src MATCHES "\\.(cpp|cc|cxx)$" AND EXISTS ${src})
          file(STRINGS ${src} glib REGEX "${TEVALO_GLIB_INCLUDE_REGEX}"
            LIMIT_COUNT 1)
          if(glib)
            set(qt FALSE)
            break()
          endif()
        endif()
      endforeach()
    endif()
    if(qt AND TARGET tevalo-test-pch-qt)
      target_precompile_headers(${program} REUSE_FROM tevalo-test-pch-qt)
    else()
      target_precompile_headers(${program} REUSE_FROM tevalo-test-pch)
    endif()
  endforeach()
endfunction()

# What a group's tests must share, into OUT: the sources that hold a main or register a global
# test environment (their registering lines, which differ between environments), since every
# test of a program runs under all of them.
function(_tevalo_test_harness sources out)
  set(harness)
  foreach(src ${sources})
    if(NOT EXISTS ${src} OR NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    file(STRINGS ${src} main REGEX "^int main\\(")
    if(main)
      list(APPEND harness "main:${src}")
    endif()
    file(STRINGS ${src} environments REGEX "AddGlobalTestEnvironment\\(|^[A-Z_]*TEST_ENVIRONMENT;")
    foreach(line ${environments})
      string(STRIP "${line}" line)
      list(APPEND harness "environment:${line}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES harness)
  list(SORT harness)
  set(${out} "${harness}" PARENT_SCOPE)
endfunction()

# The GoogleTest suites the sources define, into OUT.
function(_tevalo_test_suites sources out)
  set(suites)
  foreach(src ${sources})
    if(NOT EXISTS ${src} OR NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    file(STRINGS ${src} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    foreach(line ${lines})
      # The kind too: it says how the suite's cases are named.
      if(line MATCHES "^[ \t]*([A-Z_]+)\\([ \t]*([A-Za-z_][A-Za-z0-9_]*)")
        list(APPEND suites "${CMAKE_MATCH_1}:${CMAKE_MATCH_2}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} "${suites}" PARENT_SCOPE)
endfunction()

# The program that runs test NAME (the group's or its own), into OUT; empty if not built here.
function(tevalo_test_program name out)
  get_property(program GLOBAL PROPERTY TEVALO_TEST_PROGRAM_${name})
  set(${out} "${program}" PARENT_SCOPE)
endfunction()

function(tevalo_add_test name)
  cmake_parse_arguments(T "SERIAL;AUTOMOC" "TIMEOUT;GROUP;PROGRAM_OF"
    "SOURCES;LIBS;LABELS;ENV;COMMAND;RESOURCE_LOCK;DEFINITIONS;INCLUDES;DEPENDS;TSAN_SKIP;ASAN_SKIP"
    ${ARGN})
  if(TEVALO_ONLY_LABEL AND NOT TEVALO_ONLY_LABEL IN_LIST T_LABELS)
    return()
  endif()
  if(T_PROGRAM_OF)
    get_property(program GLOBAL PROPERTY TEVALO_TEST_PROGRAM_${T_PROGRAM_OF})
    get_property(filter GLOBAL PROPERTY TEVALO_TEST_FILTER_${T_PROGRAM_OF})
    if(NOT program OR T_SOURCES OR T_GROUP)
      message(FATAL_ERROR "tevalo_add_test(${name}): PROGRAM_OF needs an earlier test built "
        "here, and no SOURCES or GROUP")
    endif()
    set_property(GLOBAL PROPERTY TEVALO_TEST_PROGRAM_${name} ${program})
    _tevalo_register_test(${name} ${program} "${filter}")
    return()
  endif()
  set(program ${name})
  if(T_GROUP)
    set(program ${T_GROUP})
  endif()
  set_property(GLOBAL PROPERTY TEVALO_TEST_PROGRAM_${name} ${program})
  set(sources)
  foreach(src ${T_SOURCES})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    list(APPEND sources ${src})
  endforeach()
  set(asan FALSE)
  if("asan" IN_LIST T_LABELS)
    set(asan TRUE)
  endif()
  _tevalo_test_harness("${sources}" harness)

  if(TARGET ${program})
    if(NOT T_GROUP)
      message(FATAL_ERROR "tevalo_add_test(${name}): a target of that name exists already")
    endif()
    get_target_property(first ${program} TEVALO_TEST_FIRST)
    get_target_property(group_asan ${program} TEVALO_TEST_ASAN)
    get_target_property(group_harness ${program} TEVALO_TEST_HARNESS)
    if(NOT group_asan STREQUAL asan)
      message(FATAL_ERROR "tevalo_add_test(${name}): group ${program} mixes tests with and "
        "without the label asan (${first}); the ASan build reuses whole programs")
    endif()
    if(NOT "${group_harness}" STREQUAL "${harness}")
      message(FATAL_ERROR "tevalo_add_test(${name}): its main or global test environments "
        "(${harness}) differ from those of ${first} in group ${program} (${group_harness})")
    endif()
  else()
    _tevalo_add_test_program(${program})
    set_target_properties(${program} PROPERTIES TEVALO_TEST_FIRST ${name} TEVALO_TEST_ASAN ${asan}
      TEVALO_TEST_HARNESS "${harness}" TEVALO_TEST_SOURCES "")
  endif()

  # Sources, each once a program.
  get_target_property(known ${program} TEVALO_TEST_SOURCES)
  set(new)
  foreach(src ${sources})
    if(NOT src IN_LIST known)
      list(APPEND new ${src})
    endif()
  endforeach()
  set_property(TARGET ${program} APPEND PROPERTY TEVALO_TEST_SOURCES ${new})
  if(new)
    target_sources(${program} PRIVATE ${new})
  endif()

  target_link_libraries(${program} PRIVATE ${T_LIBS})
  foreach(definition ${T_DEFINITIONS})
    string(REGEX REPLACE "=.*" "" macro "${definition}")
    get_target_property(defined ${program} TEVALO_TEST_DEFINITION_${macro})
    if(defined AND NOT defined STREQUAL definition)
      message(FATAL_ERROR "tevalo_add_test(${name}): ${definition} differs from ${defined} in "
        "group ${program}")
    endif()
    if(NOT defined)
      set_target_properties(${program} PROPERTIES TEVALO_TEST_DEFINITION_${macro} "${definition}")
      target_compile_definitions(${program} PRIVATE "${definition}")
    endif()
  endforeach()
  if(T_INCLUDES)
    target_include_directories(${program} PRIVATE ${T_INCLUDES})
  endif()
  if(T_DEPENDS)
    add_dependencies(${program} ${T_DEPENDS})
  endif()
  if(T_AUTOMOC)
    set_target_properties(${program} PROPERTIES AUTOMOC ON)
  endif()

  set(filter)
  if(T_GROUP)
    # Each suite belongs to one test of the group, which runs only its own.
    _tevalo_test_suites("${sources}" suites)
    if(NOT suites)
      message(FATAL_ERROR "tevalo_add_test(${name}): no TEST in its sources to select it by")
    endif()
    foreach(entry ${suites})
      string(REGEX REPLACE ":.*" "" kind "${entry}")
      string(REGEX REPLACE ".*:" "" suite "${entry}")
      get_target_property(owner ${program} TEVALO_TEST_SUITE_${suite})
      if(owner AND NOT owner STREQUAL name)
        message(FATAL_ERROR "tevalo_add_test(${name}): suite ${suite} is also ${owner}'s, in "
          "group ${program}; rename one")
      endif()
      set_target_properties(${program} PROPERTIES TEVALO_TEST_SUITE_${suite} ${name})
      # Plain and fixture cases are Suite.Case; parameterised ones Prefix/Suite.Case/N; typed
      # ones Suite/N.Case or Prefix/Suite/N.Case.
      if(kind STREQUAL "TEST_P")
        list(APPEND filter "*/${suite}.*")
      elseif(kind MATCHES "^TYPED_TEST")
        list(APPEND filter "${suite}/*" "*/${suite}/*")
      else()
        list(APPEND filter "${suite}.*")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES filter)
    list(JOIN filter ":" filter)
    if("${T_COMMAND}" MATCHES "--gtest_filter")
      message(FATAL_ERROR "tevalo_add_test(${name}): a grouped test is chosen by GTEST_FILTER; "
        "its COMMAND may not pass --gtest_filter")
    endif()
    string(REPLACE ";" "," listed "${sources}")
    set_property(GLOBAL APPEND PROPERTY TEVALO_TEST_GROUPS_LISTING "${program}\t${name}\t${listed}")
  endif()

  set_property(GLOBAL PROPERTY TEVALO_TEST_FILTER_${name} "${filter}")
  _tevalo_register_test(${name} ${program} "${filter}")
endfunction()

# The CTest test NAME running PROGRAM (with FILTER, its suites), from tevalo_add_test's T_…
macro(_tevalo_register_test name program filter)
  if(T_COMMAND)
    string(REPLACE "$<TARGET_FILE:${name}>" "$<TARGET_FILE:${program}>" command "${T_COMMAND}")
    add_test(NAME ${name} COMMAND ${command})
  else()
    add_test(NAME ${name} COMMAND ${program})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  if(T_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(T_RESOURCE_LOCK)
    # Started first (ctest runs dearer tests first): sharing few slots, they are the longest
    # chain.
    set_tests_properties(${name} PROPERTIES COST 1000)
    if("xserver" IN_LIST T_RESOURCE_LOCK)
      set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "xserver:1")
      list(REMOVE_ITEM T_RESOURCE_LOCK xserver)
    endif()
    if(T_RESOURCE_LOCK)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
    endif()
  endif()
  set(_gtest_filter "${filter}")
  set(_skipped)
  if(TEVALO_SANITIZE STREQUAL "thread")
    set(_skipped ${T_TSAN_SKIP})
  elseif(TEVALO_SANITIZE STREQUAL "address")
    set(_skipped ${T_ASAN_SKIP})
  endif()
  if(_skipped)
    if("${_gtest_filter}" STREQUAL "")
      set(_gtest_filter "*")
    endif()
    list(JOIN _skipped ":" _skipped)
    string(APPEND _gtest_filter "-${_skipped}")
  endif()
  if(NOT "${_gtest_filter}" STREQUAL "")
    list(APPEND T_ENV "GTEST_FILTER=${_gtest_filter}")
  endif()
  if(TEVALO_SANITIZE STREQUAL "address" AND NOT "asan" IN_LIST T_LABELS)
    # Leaks are looked for in the tests labelled asan; the others drive Qt programs whose
    # system libraries (D-Bus, fontconfig) keep memory to the end. The quarantine as
    # scripts/test sets it for the others.
    list(APPEND T_ENV "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:quarantine_size_mb=32")
  endif()
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endmacro()

# Unity builds (TEVALO_UNITY_BUILD, which scripts/test turns on): the libraries and programs
# are compiled TEVALO_UNITY_BATCH_SIZE sources at a time, so the standard and Qt headers that
# are most of a small source's compile time are parsed once a batch; the tests too, four
# fifths of the build. Never a source that includes GLib's headers (Qt's `signals` macro
# breaks them) or compiles stb_image into itself. A name that two sources of one target both define in an unnamed namespace
# stops such a build: rename one, or give its helpers a namespace of the file's own.
option(TEVALO_UNITY_BUILD "Compile the libraries and programs in batches of sources" OFF)
set(TEVALO_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch in unity builds")
# Sources compiled on their own in unity builds (GLib's headers are found below). A test
# source whose helpers share names with another's keeps them in a namespace of its own, named
# after the file, rather than being listed here.
set(TEVALO_UNITY_SKIP)
# More of them, for one build folder (scripts/test adds the sources a failed batch names).
set(TEVALO_UNITY_SKIP_MORE "" CACHE STRING "More sources to compile on their own in unity builds")

# Every target of DIR and its subfolders.
function(_tevalo_all_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _tevalo_all_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once, at the end of the top CMakeLists.txt, when every target is known; so folders
# added later are covered without a line of their own.
function(tevalo_finish_targets)
  _tevalo_test_pch_assign()
  # Which test of which group has which sources, for checks of the names they define.
  get_property(listing GLOBAL PROPERTY TEVALO_TEST_GROUPS_LISTING)
  list(JOIN listing "\n" listing)
  file(WRITE ${CMAKE_BINARY_DIR}/test-groups.txt "${listing}\n")
  if(NOT TEVALO_UNITY_BUILD)
    return()
  endif()
  _tevalo_all_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${TEVALO_UNITY_BATCH_SIZE})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # A source's own types that use its unnamed namespace are no fault in a batch either.
      target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
    get_target_property(sources ${t} SOURCES)
    foreach(src ${sources})
      if(NOT src MATCHES "\\.(cpp|cc|cxx|c)$" OR src MATCHES "[$<>]")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
      if(relative IN_LIST TEVALO_UNITY_SKIP OR relative IN_LIST TEVALO_UNITY_SKIP_MORE)
        set_source_files_properties(${path} TARGET_DIRECTORY ${t}
          PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      elseif(EXISTS ${path})
        # GLib's headers, or a static copy of stb_image of the source's own (two in a batch
        # define it twice).
        file(STRINGS ${path} alone
          REGEX "${TEVALO_GLIB_INCLUDE_REGEX}|^#define STB_IMAGE_IMPLEMENTATION"
          LIMIT_COUNT 1)
        if(alone)
          set_source_files_properties(${path} TARGET_DIRECTORY ${t}
            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# The quickest linker at hand (TEVALO_LINKER: auto, mold, lld, gold, bfd or default): GNU ld
# is a good part of the time it takes to link a hundred test programs.
set(TEVALO_LINKER "auto" CACHE STRING "Linker: auto (mold, else lld, else the default), mold, lld, gold, bfd or default")
function(_tevalo_use_linker)
  if(TEVALO_LINKER STREQUAL "default")
    return()
  endif()
  if(TEVALO_LINKER STREQUAL "auto")
    set(candidates mold lld)
  else()
    set(candidates ${TEVALO_LINKER})
  endif()
  include(CheckLinkerFlag)
  foreach(linker ${candidates})
    string(MAKE_C_IDENTIFIER "TEVALO_HAVE_LD_${linker}" have)
    check_linker_flag(CXX "-fuse-ld=${linker}" ${have})
    if(${have})
      add_link_options(-fuse-ld=${linker})
      message(STATUS "Linking with ${linker}")
      return()
    endif()
  endforeach()
  if(NOT TEVALO_LINKER STREQUAL "auto")
    message(FATAL_ERROR "TEVALO_LINKER=${TEVALO_LINKER}, but the compiler cannot link with it")
  endif()
endfunction()
_tevalo_use_linker()
