# The layer order: src/layers.txt names each layer (a folder under src/) and
# the layers it builds on directly, lowest first. It is read once here.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/layers.txt _layer_lines)
set(ACCESS_LAYER_ORDER "")
foreach(_line IN LISTS _layer_lines)
  string(REGEX REPLACE "#.*" "" _line "${_line}")
  string(STRIP "${_line}" _line)
  if(_line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" _words "${_line}")
  list(POP_FRONT _words _name)
  list(APPEND ACCESS_LAYER_ORDER ${_name})
  set(ACCESS_LAYER_DEPS_${_name} ${_words})
endforeach()

# The library target of a layer: access_<layer>, "/" becoming "_".
function(access_layer_target name out)
  string(REPLACE "/" "_" _t "access_${name}")
  set(${out} ${_t} PARENT_SCOPE)
endfunction()

# One static library per layer. Every .cpp file in the layer's folder belongs to it,
# so adding a unit needs no edit here; the libraries it links are those of the
# layers src/layers.txt names for it.
#
#   access_layer(sqlite SYSLIBS SQLite::SQLite3)
#
# creates the target access_sqlite and records it in the global list of layers.
function(access_layer name)
  cmake_parse_arguments(L "" "" "DEPS;SYSLIBS" ${ARGN})
  if(L_DEPS)
    message(WARNING "access_layer(${name}): DEPS ignored; a layer's dependencies are stated "
                    "in src/layers.txt")
  endif()
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "access_layer(${name}): unknown arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT name IN_LIST ACCESS_LAYER_ORDER)
    message(FATAL_ERROR "access_layer(${name}): the layer is not listed in src/layers.txt")
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  access_layer_target(${name} _target)
  add_library(${_target} STATIC ${_srcs})
  target_include_directories(${_target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  set(_deps "")
  foreach(_d IN LISTS ACCESS_LAYER_DEPS_${name})
    access_layer_target(${_d} _dt)
    if(NOT TARGET ${_dt})
      if(EXISTS ${PROJECT_SOURCE_DIR}/src/${_d})
        message(FATAL_ERROR "access_layer(${name}): ${_d} must be added before it")
      endif()
      continue()  # a listed layer whose folder is not there yet
    endif()
    list(APPEND _deps ${_dt})
  endforeach()
  target_link_libraries(${_target} PUBLIC ${_deps} ${L_SYSLIBS})
  set_property(GLOBAL APPEND PROPERTY ACCESS_LAYERS ${_target})
endfunction()

# The compile settings every test executable shares, and the target that
# carries them with the precompiled GoogleTest header: the shared test main.
#
# What keeps a clean build short: test code is compiled at -O1 in optimised
# builds (the code under test keeps the build type's level; test bodies are
# mostly table walks and gtest macros, for which -O3 costs more time than it
# saves), and GoogleTest's header is precompiled once for all test
# executables instead of parsed in every file. A precompiled header is used
# only under the same options, so the test targets leave position-independent
# code to the compiler's default (CMake adds -Winvalid-pch, which reports a
# mismatch).
function(access_test_settings target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE ACCESS_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # GoogleTest's assertions are statements of their own that expand to an
  # if-else; GCC's -Wdangling-else takes "if (C) EXPECT_EQ(...);" for an
  # ambiguous else, which it is not.
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>
                                           -Wno-dangling-else)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_libraries(${target} PRIVATE GTest::gtest)
endfunction()

function(access_test_main)
  add_library(access_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/common/TestMain.cpp)
  access_test_settings(access_test_main)
  target_precompile_headers(access_test_main PRIVATE <gtest/gtest.h>)
endfunction()

# One GoogleTest executable per test folder, registered with ctest as one test.
#
#   access_test(core LIBS access_core)
#
# Every .cpp file in the folder belongs to it, so a new test file needs no edit
# here. The folder must define AccessTestStartup() and AccessTestShutdown(),
# which the shared test main calls around the test run.
function(access_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  string(REPLACE "/" "_" _target "test_${name}")
  add_executable(${_target} ${_srcs})
  access_test_settings(${_target})
  target_precompile_headers(${_target} REUSE_FROM access_test_main)
  target_link_libraries(${_target} PRIVATE ${T_LIBS} access_test_main)
  add_test(NAME ${_target} COMMAND ${_target} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${_target} PROPERTIES
    ENVIRONMENT "ACCESS_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # Under a sanitizer the largest executables run for many minutes on a
  # loaded machine: a limit of an hour stops a hung test without cutting
  # those short (a --timeout on the command line does not override it).
  if(ACCESS_SANITIZE OR ACCESS_TSAN)
    set_tests_properties(${_target} PROPERTIES TIMEOUT 3600)
  endif()
endfunction()
