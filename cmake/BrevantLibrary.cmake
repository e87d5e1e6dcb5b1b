# brevant_library(<name> [NAMESPACE_DIR <dir>] [DEPS <targets>...] [PRIVATE_DEPS <targets>...]
#                 [TEST_PREFIX <prefix>])
#
# One static library per module folder: sources from src/*.cpp, public headers
# under include/, and one GoogleTest executable <name>_tests from tests/*.cpp,
# registered with CTest (each test named after TEST_PREFIX, when given);
# tests/support/*.cpp are left to the folder's own test-support library.
# Tests find the project's known-answer files through the
# BREVANT_TESTDATA_DIR definition.
function(brevant_library name)
  cmake_parse_arguments(ARG "" "TEST_PREFIX" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                     PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)

  if(BREVANT_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    # tests/support/ holds the shared fixtures' code, which its folder's
    # CMakeLists.txt compiles once into a library of its own.
    list(FILTER tests EXCLUDE REGEX "/tests/support/")
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_include_directories(${name}_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
      target_compile_definitions(${name}_tests PRIVATE BREVANT_TESTDATA_DIR="${BREVANT_TESTDATA_DIR}")
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "${ARG_TEST_PREFIX}"
                           PROPERTIES LABELS ${name})
    endif()
  endif()
endfunction()
