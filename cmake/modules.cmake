# One static library per module and one GoogleTest executable beside it.
#
#   ostrel_module(NAME store DIR internal/store DEPS ostrel_obs ... [PCH <hdr>...])
#
# Sources are globbed (CONFIGURE_DEPENDS) so adding a file needs no edit here:
# every *.cc that is not *_test.cc goes into the library, every *_test.cc into
# <NAME>_test.
# Designated initialisers leave fields at their defaults on purpose.
set(OSTREL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers
  # g++ 12's flow warnings misfire at -O2/-O3 inside the standard library and
  # Beast; they stay visible in optimised builds but do not fail them.
  $<$<NOT:$<CONFIG:Debug>>:-Wno-error=stringop-overflow -Wno-error=array-bounds
    -Wno-error=maybe-uninitialized -Wno-error=restrict -Wno-error=free-nonheap-object>)

# Headers precompiled once and shared by every module library and every test
# program (REUSE_FROM): the standard library, fmt, nlohmann and, for tests,
# GoogleTest. Only third-party and standard headers, so a missing include of
# a project header still fails. base has its own (the carriers link base).
set(OSTREL_PCH_HEADERS <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <utility> <variant> <vector> <fmt/format.h> <nlohmann/json.hpp>)

# Off by default: in the sanitizer build, loading a precompiled header
# (130-175 MB) cost more than parsing what a file includes, for small and
# large files alike.
option(OSTREL_PCH "Build with precompiled headers" OFF)

function(ostrel_shared_pch)
  if(NOT OSTREL_PCH)
    return()
  endif()
  add_library(ostrel_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cc)
  target_link_libraries(ostrel_pch PUBLIC base)
  target_compile_options(ostrel_pch PRIVATE ${OSTREL_WARNINGS})
  target_precompile_headers(ostrel_pch PRIVATE ${OSTREL_PCH_HEADERS})
  add_library(ostrel_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cc)
  target_link_libraries(ostrel_test_pch PUBLIC base GTest::gmock GTest::gtest)
  target_compile_options(ostrel_test_pch PRIVATE ${OSTREL_WARNINGS})
  target_precompile_headers(ostrel_test_pch PRIVATE ${OSTREL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# By default each test program runs as a few CTest tests, each one process
# running a share of the cases (GoogleTest's sharding), about
# OSTREL_TESTS_PER_SHARD cases each: starting a sanitizer build of a test
# program costs more than most of its cases, so one process per case spent
# most of the suite's time starting processes. OSTREL_TEST_PER_CASE=ON
# registers every case on its own instead (ctest -R Suite.Case).
option(OSTREL_TEST_PER_CASE "Register every GoogleTest case as its own CTest test" OFF)
set(OSTREL_TESTS_PER_SHARD 25 CACHE STRING "Test cases per CTest shard of a test program")

function(ostrel_add_test_shards target)
  set(count 0)
  foreach(src ${ARGN})
    file(STRINGS ${src} cases REGEX "^ *(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
    list(LENGTH cases n)
    math(EXPR count "${count} + ${n}")
  endforeach()
  math(EXPR shards "(${count} + ${OSTREL_TESTS_PER_SHARD} - 1) / ${OSTREL_TESTS_PER_SHARD}")
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${target}.${i} COMMAND ${target})
    set_tests_properties(${target}.${i} PROPERTIES TIMEOUT 900 ENVIRONMENT
      "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i};OSTREL_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/testbin")
  endforeach()
endfunction()

# Unity builds: each module library and test program compiles its sources in
# batches of OSTREL_UNITY_BATCH files, one translation unit per batch, so the
# headers they share (the standard library, fmt, nlohmann, Asio, GoogleTest)
# are parsed and their templates instantiated once per batch instead of once
# per file. Helpers private to a file (anonymous namespace, static) must then
# have names unique within their module; a file that cannot share a unit is
# listed in its module's UNITY_SKIP. Files with their own compile definitions
# are left out by CMake itself.
option(OSTREL_UNITY "Compile each module in batches of files (unity build)" ON)
set(OSTREL_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")

function(ostrel_unity target)
  if(OSTREL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${OSTREL_UNITY_BATCH})
    # fmt declares its formatters' format() in core.h and defines it in
    # format.h; g++ never instantiates one a file used before a later file of
    # the batch brought the definition (an undefined symbol at link time).
    set_property(TARGET ${target} PROPERTY UNITY_BUILD_CODE_BEFORE_INCLUDE "#include <fmt/format.h>")
    # g++ takes a file included into the batch for a header, and warns when a
    # class there holds a type from the file's anonymous namespace.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

function(ostrel_module)
  cmake_parse_arguments(M "" "NAME;TARGET" "DEPS;TEST_DEPS;PCH;TEST_PCH;UNITY_SKIP;SUBDIRS" ${ARGN})
  if(NOT M_TARGET)
    set(M_TARGET ostrel_${M_NAME})
  endif()
  # SUBDIRS: folders of the same library, kept apart only to keep each folder small.
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(test_globs ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(sub ${M_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cc)
    list(APPEND test_globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*_test.cc)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  add_library(${M_TARGET} STATIC ${srcs})
  ostrel_unity(${M_TARGET})
  foreach(skip ${M_UNITY_SKIP})
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${skip} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  target_include_directories(${M_TARGET} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${M_TARGET} PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(${M_TARGET} PUBLIC ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY OSTREL_MODULE_LIBS ${M_TARGET})
  if(NOT OSTREL_PCH)
  elseif(M_PCH)
    target_precompile_headers(${M_TARGET} PRIVATE ${M_PCH})
  elseif(TARGET ostrel_pch)
    target_precompile_headers(${M_TARGET} REUSE_FROM ostrel_pch)
  endif()
  if(tests)
    add_executable(${M_NAME}_test ${tests})
    ostrel_unity(${M_NAME}_test)
    target_compile_options(${M_NAME}_test PRIVATE ${OSTREL_WARNINGS})
    target_link_libraries(${M_NAME}_test PRIVATE ${M_TARGET} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(NOT OSTREL_PCH)
    elseif(M_TEST_PCH OR NOT TARGET ostrel_test_pch)
      target_precompile_headers(${M_NAME}_test PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${M_TEST_PCH})
    else()
      target_precompile_headers(${M_NAME}_test REUSE_FROM ostrel_test_pch)
    endif()
    if(TARGET ostrel_fakes)
      add_dependencies(${M_NAME}_test ostrel_fakes)
    endif()
    target_compile_definitions(${M_NAME}_test PRIVATE OSTREL_TEST_BIN_DIR_DEFAULT="${CMAKE_BINARY_DIR}/testbin")
    # Sanitizer start-up and the loader's relocations cost a large test
    # program over a second per process; without PIE most relocations go.
    target_link_options(${M_NAME}_test PRIVATE -no-pie)
    if(OSTREL_TEST_PER_CASE)
      gtest_discover_tests(${M_NAME}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 120 ENVIRONMENT "OSTREL_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/testbin")
    else()
      ostrel_add_test_shards(${M_NAME}_test ${tests})
    endif()
  endif()
endfunction()
