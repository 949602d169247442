# Helpers shared by every subsystem's CMakeLists.txt.

# Designated initializers that leave members at their defaults are the
# intended way to pass options structs, so missing initializers are no fault.
set(ZELVORN_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# A tiny target that owns the precompiled header; every library reuses it.
add_library(zelvorn_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_compile_options(zelvorn_pch PRIVATE ${ZELVORN_WARNINGS})
target_link_libraries(zelvorn_pch PUBLIC nlohmann_json::nlohmann_json zelvorn::fmt)
target_precompile_headers(zelvorn_pch PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pch.hpp)

# zelvorn_library(<name> DEPS <targets...>)
# Builds every .cpp file of the current source directory (recursively) into
# the static library zelvorn_<name>; headers are included as "<subsys>/x.hpp".
function(zelvorn_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT srcs)
    message(STATUS "zelvorn_${name}: no sources yet, skipped")
    return()
  endif()
  add_library(zelvorn_${name} STATIC ${srcs})
  target_include_directories(zelvorn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(zelvorn_${name} PRIVATE ${ZELVORN_WARNINGS})
  target_link_libraries(zelvorn_${name} PUBLIC nlohmann_json::nlohmann_json zelvorn::fmt ${ARG_DEPS})
  target_precompile_headers(zelvorn_${name} REUSE_FROM zelvorn_pch)
  set_property(GLOBAL APPEND PROPERTY ZELVORN_LIBRARIES zelvorn_${name})
endfunction()

# zelvorn_test(<name> DEPS <targets...>)
# Builds every .cpp file of the current test directory into test_<name> and
# registers its cases with CTest.
function(zelvorn_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^zelvorn_" AND NOT TARGET ${dep})
      message(STATUS "test_${name}: ${dep} missing, skipped")
      return()
    endif()
  endforeach()
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(test_${name} PRIVATE ${ZELVORN_WARNINGS})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_precompile_headers(test_${name} REUSE_FROM zelvorn_pch)
  target_compile_definitions(test_${name} PRIVATE
    ZELVORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZELVORN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Tests against a real libvirt daemon (suites named RealLibvirt*) share the
  # lock `libvirt`: each starts its own daemon, and several at once on a
  # loaded machine start too slowly to be tested fairly.
  set(env "ZELVORN_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZELVORN_BINARY_DIR=${PROJECT_BINARY_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-RealLibvirt*"
    PROPERTIES ENVIRONMENT "${env}")
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "RealLibvirt*"
    PROPERTIES ENVIRONMENT "${env}" RESOURCE_LOCK libvirt)
endfunction()
