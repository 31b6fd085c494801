# What keeps a cold build cheap (a fresh clone with an empty compiler cache, as CI has), applied by
# qel_speed_up_targets() once every folder has made its targets:
# - Precompiled headers (QEL_PCH): the Asio, Beast, JSON and standard headers of cmake/precompiled.h, and for the
#   test executables GoogleTest's too, are parsed once per build folder (the targets qel_pch_plain and
#   qel_pch_tests, each also in a -pthread form) and the targets linked with Asio reuse them: every such target
#   with clang (the sanitizer builds), only the test executables with g++.
# - Line tables only (QEL_LEAN_DEBUG_INFO): what the program does not ship (the test executables, the benchmarks
#   and the stand-ins of the peers) is compiled with -g1 instead of the build type's full debug information, the
#   most expensive part of a g++ -O2 -g build. Backtraces and sanitizer reports keep their file and line; the
#   program and its libraries (everything qel-orvane and the stand-in gateway it ships are linked from) keep what
#   the build type gives them.
# - Test code at -Og (QEL_QUICK_TEST_CODE): in an optimised g++ build the test executables' own sources (and the
#   header they precompile) are compiled with -Og, which builds in about a third less time than -O2. The program,
#   its libraries, the stand-ins and the benchmarks keep the build type's optimisation, so the suite on that build
#   runs the program's compiled sources as they ship. Not its header-only code: a template or inline function of
#   the program's headers that a test's source uses (the runtime kit's queues, say) is compiled into the test at
#   -Og, and the linker keeps that copy, the test's objects coming first, for the program's calls too. The
#   sanitizer builds are left at their -O0.
# - lld links what the program does not ship (in a sanitizer build, everything): the default linker takes several
#   times longer over the test executables' debug information. The program itself is linked as before.
option(QEL_PCH "Precompile the third-party headers that nearly every file includes" ON)
option(QEL_LEAN_DEBUG_INFO "Compile tests, benchmarks and stand-ins with line tables only (-g1)" ON)
option(QEL_QUICK_TEST_CODE "Compile the test executables' own sources with -Og in an optimised g++ build" ON)
find_program(QEL_LLD ld.lld)
set(QEL_TEST_CODE_OPTIONS)
if(QEL_QUICK_TEST_CODE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT QEL_SANITIZE)
  set(QEL_TEST_CODE_OPTIONS -Og)
endif()

if(QEL_LLD AND QEL_SANITIZE)
  add_link_options(-fuse-ld=lld)
endif()
if(QEL_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang records the header's time in the precompiled header by default; without it, ccache can reuse the file.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

# The precompiled header of a kind ("plain", or "tests" with GoogleTest too), for targets compiled with or without
# -pthread (the window libraries' flags bring it; both compilers refuse a precompiled header made the other way):
# made on first use, its name in the variable OUT.
function(qel_pch_target out kind pthread)
  set(target qel_pch_${kind})
  if(pthread)
    string(APPEND target _pthread)
  endif()
  if(NOT TARGET ${target})
    add_library(${target} OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled.cc)
    target_link_libraries(${target} PRIVATE Boost::headers nlohmann_json::nlohmann_json)
    set(headers ${PROJECT_SOURCE_DIR}/cmake/precompiled.h)
    if(kind STREQUAL "tests")
      target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock)
      list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    if(pthread)
      target_compile_options(${target} PRIVATE -pthread)
    endif()
    if(kind STREQUAL "tests")  # compiled as the test executables, or g++ refuses the header
      target_compile_options(${target} PRIVATE ${QEL_TEST_CODE_OPTIONS})
      if(QEL_LEAN_DEBUG_INFO)
        target_compile_options(${target} PRIVATE -g1)
      endif()
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endif()
  set(${out} ${target} PARENT_SCOPE)
endfunction()

# Whether TARGET is compiled with -pthread, from the usage requirements of what it links, in the variable OUT.
function(qel_compiled_with_pthread out target)
  get_target_property(queue ${target} LINK_LIBRARIES)
  set(seen)
  set(found OFF)
  while(queue)
    list(POP_FRONT queue dep)
    if(dep MATCHES "^\\$<LINK_ONLY:" OR NOT TARGET ${dep} OR dep IN_LIST seen)
      continue()  # linked only: its usage requirements stop there
    endif()
    list(APPEND seen ${dep})
    get_target_property(options ${dep} INTERFACE_COMPILE_OPTIONS)
    if("-pthread" IN_LIST options)
      set(found ON)
      break()
    endif()
    get_target_property(links ${dep} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND queue ${links})
    endif()
  endwhile()
  get_target_property(options ${target} COMPILE_OPTIONS)
  if("-pthread" IN_LIST options)
    set(found ON)
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Every target made in DIR and the folders below it, appended to the variable OUT.
function(qel_targets_below out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qel_targets_below(below ${sub})
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The project's targets that the given ones are linked from, themselves included, in the variable OUT.
function(qel_linked_closure out)
  set(seen)
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue target)
    if(NOT TARGET ${target} OR target IN_LIST seen)
      continue()
    endif()
    get_target_property(imported ${target} IMPORTED)
    if(imported)
      continue()
    endif()
    list(APPEND seen ${target})
    get_target_property(type ${target} TYPE)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface_links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link AND TARGET ${link})
        list(APPEND queue ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(qel_speed_up_targets)
  qel_targets_below(targets ${PROJECT_SOURCE_DIR})
  set(shipped_roots qel_gateway_standin)
  if(TARGET qel-orvane)
    list(APPEND shipped_roots qel-orvane)
  endif()
  qel_linked_closure(shipped ${shipped_roots})
  get_property(tests GLOBAL PROPERTY QEL_TEST_EXECUTABLES)
  get_property(build_options DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cc$")
    if(NOT sources OR target STREQUAL "qel_asio")
      continue()  # C only; Asio's and Beast's compiled part defines what the precompiled header declares
    endif()
    # A target compiled with sanitizers of its own choosing cannot take a header precompiled with the build's.
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(options)
      list(REMOVE_ITEM options ${build_options})
    endif()
    set(own_sanitizers OFF)
    if(options MATCHES "-f(no-)?sanitize")
      set(own_sanitizers ON)
    endif()
    # The header declares Asio's and Beast's compiled part (qel_asio) and refers to it: only targets linked with it
    # can take it.
    qel_linked_closure(linked ${target})
    # With g++ only the test executables take it: at -O2 g++ spends its time optimising, and on the program's own
    # files the header saved nothing measurable (while each form of it takes some 25 s to make), so the program
    # builds exactly as before.
    set(takes_pch ${QEL_PCH})
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT target IN_LIST tests)
      set(takes_pch OFF)
    endif()
    if(takes_pch AND NOT own_sanitizers AND "qel_asio" IN_LIST linked)
      set(kind plain)
      if(target IN_LIST tests)
        set(kind tests)
      endif()
      qel_compiled_with_pthread(pthread ${target})
      qel_pch_target(pch ${kind} ${pthread})
      target_precompile_headers(${target} REUSE_FROM ${pch})
    endif()
    if(target IN_LIST tests)
      target_compile_options(${target} PRIVATE ${QEL_TEST_CODE_OPTIONS})
    endif()
    if(target IN_LIST shipped)
      continue()
    endif()
    if(QEL_LEAN_DEBUG_INFO)
      target_compile_options(${target} PRIVATE -g1)
    endif()
    if(QEL_LLD AND NOT QEL_SANITIZE AND type MATCHES "^(EXECUTABLE|SHARED_LIBRARY)$")
      target_link_options(${target} PRIVATE -fuse-ld=lld)
    endif()
  endforeach()
endfunction()
