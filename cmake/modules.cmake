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

function(ostrel_module)
  cmake_parse_arguments(M "" "NAME;TARGET" "DEPS;TEST_DEPS;PCH;TEST_PCH" ${ARGN})
  if(NOT M_TARGET)
    set(M_TARGET ostrel_${M_NAME})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  add_library(${M_TARGET} STATIC ${srcs})
  target_include_directories(${M_TARGET} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${M_TARGET} PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(${M_TARGET} PUBLIC ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY OSTREL_MODULE_LIBS ${M_TARGET})
  if(M_PCH)
    target_precompile_headers(${M_TARGET} PRIVATE ${M_PCH})
  endif()
  if(tests)
    add_executable(${M_NAME}_test ${tests})
    target_compile_options(${M_NAME}_test PRIVATE ${OSTREL_WARNINGS})
    target_link_libraries(${M_NAME}_test PRIVATE ${M_TARGET} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_precompile_headers(${M_NAME}_test PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${M_TEST_PCH})
    if(TARGET ostrel_fakes)
      add_dependencies(${M_NAME}_test ostrel_fakes)
    endif()
    target_compile_definitions(${M_NAME}_test PRIVATE OSTREL_TEST_BIN_DIR_DEFAULT="${CMAKE_BINARY_DIR}/testbin")
    gtest_discover_tests(${M_NAME}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 ENVIRONMENT "OSTREL_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/testbin")
  endif()
endfunction()
