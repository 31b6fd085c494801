# qel_test(NAME SOURCES file... LIBS lib... [LABELS label...] [TIMEOUT s] [LOCKS lock...] [ALONE])
# Registers one CTest test made of GoogleTest sources. Labels: "unit" runs in the sanitizer passes too.
#
# Test sources of one folder that share their labels are built into one executable (`qel_tests_<folder>_<labels>`)
# as a unity build: the Asio, Beast and JSON templates they all instantiate are then compiled once per batch instead
# of once per file, which halves the suite's build. Each CTest test still runs only its own tests: it starts the
# shared executable with a filter of the suites its sources define (read from the `TEST(Suite, …)` and
# `TEST_F(Suite, …)` lines). A test whose suite name another test of the group already uses, or one marked ALONE,
# gets an executable of its own. After the call, QEL_TEST_TARGET names the executable, for definitions and
# dependencies that the test needs.
enable_testing()
set(QEL_TEST_UNITY ON CACHE BOOL "Build the test executables as unity builds")
# The published Noise vectors: the project's own copy in `handshake/testdata` (its `noise/*.json`), unless
# QEL_TESTDATA names another folder when the build is configured.
if(DEFINED ENV{QEL_TESTDATA} AND NOT "$ENV{QEL_TESTDATA}" STREQUAL "")
  set(QEL_TESTDATA_DEFAULT "$ENV{QEL_TESTDATA}")
else()
  set(QEL_TESTDATA_DEFAULT "${PROJECT_SOURCE_DIR}/handshake/testdata")
endif()
set(QEL_TESTDATA "${QEL_TESTDATA_DEFAULT}" CACHE PATH "Folder of the published Noise test vectors")

# The suite names that a test source defines, appended to the variable OUT.
function(qel_test_suites out)
  set(suites)
  foreach(src IN LISTS ARGN)
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(STRINGS ${path} lines REGEX "^TEST(_F)?\\([A-Za-z0-9_]+,")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^TEST(_F)?\\(([A-Za-z0-9_]+),.*" "\\2" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} ${suites} PARENT_SCOPE)
endfunction()

# The executable that takes a test's sources: created on first use with GoogleTest.
function(qel_test_executable target)
  if(TARGET ${target})
    return()
  endif()
  add_executable(${target})
  set_property(GLOBAL APPEND PROPERTY QEL_TEST_EXECUTABLES ${target})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main qel_asio)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${QEL_TEST_UNITY} UNITY_BUILD_BATCH_SIZE 6)
endfunction()

function(qel_test name)
  cmake_parse_arguments(T "ALONE" "TIMEOUT" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
  qel_test_suites(suites ${T_SOURCES})
  if(NOT suites)
    message(FATAL_ERROR "qel_test(${name}): no TEST or TEST_F lines found in ${T_SOURCES}")
  endif()

  # The group: this folder's tests with the same labels, unless a suite name is taken there already.
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" folder "${folder}")
  list(JOIN T_LABELS "_" labels)
  set(group qel_tests_${folder}_${labels})
  get_property(taken GLOBAL PROPERTY QEL_SUITES_${group})
  foreach(suite IN LISTS suites)
    if(suite IN_LIST taken)
      set(T_ALONE TRUE)
    endif()
  endforeach()
  if(T_ALONE)
    set(group ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY QEL_SUITES_${group} ${suites})
  endif()

  qel_test_executable(${group})
  target_sources(${group} PRIVATE ${T_SOURCES})
  target_link_libraries(${group} PRIVATE ${T_LIBS})
  foreach(label IN LISTS T_LABELS)
    set_property(GLOBAL APPEND PROPERTY QEL_TESTS_LABELLED_${label} ${group})
  endforeach()

  set(filter)
  foreach(suite IN LISTS suites)
    list(APPEND filter "${suite}.*")
  endforeach()
  list(JOIN filter ":" filter)
  add_test(NAME ${name} COMMAND ${group} --gtest_filter=${filter})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  # A time limit only catches a test that hangs: under a sanitizer at -O0, on a loaded machine, a test runs several
  # times slower (a test of 2 s alone took 30 s with every core busy), so the limit grows with it, to at least 2
  # minutes.
  if(QEL_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
    if(T_TIMEOUT LESS 120)
      set(T_TIMEOUT 120)
    endif()
  endif()
  # A filter that selects nothing would pass silently: count that as a failure.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
    FAIL_REGULAR_EXPRESSION "Running 0 tests from"
    ENVIRONMENT "QEL_TESTDATA=${QEL_TESTDATA};QEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # Window tests share one virtual display, and their screenshots see every window on it: one at a time.
  if("gui" IN_LIST T_LABELS)
    list(APPEND T_LOCKS display)
  endif()
  if(T_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
  endif()
  set(QEL_TEST_TARGET ${group} PARENT_SCOPE)
endfunction()

# After every folder: one target per label that builds the executables of the tests with that label
# (`qel_tests_unit`, `qel_tests_runtime`, …), so a pass can build just what it runs.
function(qel_test_label_targets)
  foreach(label unit runtime browser gui)
    get_property(targets GLOBAL PROPERTY QEL_TESTS_LABELLED_${label})
    if(targets)
      list(REMOVE_DUPLICATES targets)
      add_custom_target(qel_tests_${label})
      add_dependencies(qel_tests_${label} ${targets})
    endif()
  endforeach()
endfunction()
