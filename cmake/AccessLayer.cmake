# One static library per layer. Every .cpp file in the layer's folder belongs to it,
# so adding a unit needs no edit here.
#
#   access_layer(core DEPS access_rtl)
#
# creates the target access_core and records it in the global list of layers,
# in the order the layers are declared (lowest first).
function(access_layer name)
  cmake_parse_arguments(L "" "" "DEPS;SYSLIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  string(REPLACE "/" "_" _target "access_${name}")
  add_library(${_target} STATIC ${_srcs})
  target_include_directories(${_target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${_target} PUBLIC ${L_DEPS} ${L_SYSLIBS})
  set_property(GLOBAL APPEND PROPERTY ACCESS_LAYERS ${_target})
endfunction()

# One GoogleTest executable per test folder, registered with ctest as one test.
#
#   access_test(core LIBS access_core)
#
# The folder must define AccessTestStartup() and AccessTestShutdown(), which the
# shared test main calls around the test run.
function(access_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  string(REPLACE "/" "_" _target "test_${name}")
  add_executable(${_target} ${_srcs} ${PROJECT_SOURCE_DIR}/tests/common/TestMain.cpp)
  target_include_directories(${_target} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${_target} PRIVATE
    ACCESS_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${_target} PRIVATE ${T_LIBS} GTest::gtest)
  add_test(NAME ${_target} COMMAND ${_target} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${_target} PROPERTIES
    ENVIRONMENT "ACCESS_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
