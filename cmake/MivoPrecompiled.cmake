# A precompiled header for the tests: GoogleTest and the standard headers most tests include are
# parsed once per build rather than once per test file. Every test executable (any target of
# this project that links GTest::gtest) reuses the one that mivo_test_pch builds with the same
# flags, so that a test added anywhere under tests/ gets it without a word. MIVO_PRECOMPILE=OFF
# builds the tests without.
#
# The tool has none: most of its files' compile time goes to instantiating CLI11 and
# nlohmann-json, which a precompiled header does not save, and one with those headers costs each
# of its small files more than it saves the large ones.
option(MIVO_PRECOMPILE "Precompile the tests' headers" ON)

set(MIVO_TEST_PCH_HEADERS <gtest/gtest.h> <atomic> <chrono> <functional> <memory> <mutex> <string>
    <thread> <vector>)

# The target whose precompiled header the tests share; call where the tests are defined, so that
# it gets their warnings and sanitizer flags.
function(mivo_add_test_pch)
  if(NOT MIVO_PRECOMPILE)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/mivo_test_pch.cpp CONTENT "int main() {}\n")
  add_executable(mivo_test_pch EXCLUDE_FROM_ALL ${CMAKE_CURRENT_BINARY_DIR}/mivo_test_pch.cpp)
  target_link_libraries(mivo_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(mivo_test_pch PRIVATE ${MIVO_TEST_PCH_HEADERS})
endfunction()

# Gives every test executable among the targets named the tests' precompiled header.
function(mivo_use_pch)
  if(NOT MIVO_PRECOMPILE)
    return()
  endif()
  foreach(target ${ARGN})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" OR target STREQUAL "mivo_test_pch")
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(TARGET mivo_test_pch AND "GTest::gtest" IN_LIST libs)
      target_precompile_headers(${target} REUSE_FROM mivo_test_pch)
    endif()
  endforeach()
endfunction()
