# Precompiled headers: the standard library (and, for the test programs,
# GoogleTest and the JSON library) is parsed once per build instead of once
# per translation unit.
#
# Two headers are built, each by a target of its own that compiles nothing
# else, and every user reuses its artifact (REUSE_FROM): one for the
# libraries (position-independent code) and one for the test programs. A
# precompiled header is only used with the flags it was built with, so each
# user must compile with the same flags as its header's target: the
# libraries keep the build's flags, the test programs' own files all take
# brevant_test_flags() below. A mismatch is not an error: the compiler warns
# (-Winvalid-pch) and reads the headers as text.
#
# With ccache, a reused header needs `sloppiness = pch_defines,time_macros`
# (set for the build's own launcher in the top-level CMakeLists.txt).

set(BREVANT_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <expected>
  <filesystem> <functional> <limits> <map> <memory> <mutex> <optional> <set> <span>
  <string> <string_view> <tuple> <type_traits> <unordered_map> <utility> <variant>
  <vector>)

# The test programs' own files: optimised less than the libraries they test
# (-O1 where the build optimises). Nothing but the test program itself
# compiles them; the benchmarks and the constant-time checks that include
# test fixtures compile those in their own files, with the build's flags.
function(brevant_test_flags target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O1>)
endfunction()

set(pch_dir "${CMAKE_CURRENT_BINARY_DIR}/brevant-pch")
file(WRITE "${pch_dir}/empty.cpp" "// The precompiled header's own translation unit.\n")

add_library(brevant-library-pch STATIC "${pch_dir}/empty.cpp")
set_target_properties(brevant-library-pch PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_precompile_headers(brevant-library-pch PRIVATE ${BREVANT_PCH_STD_HEADERS})

# brevant_library_pch(<target>): a library's sources start from the shared header.
function(brevant_library_pch target)
  target_precompile_headers(${target} REUSE_FROM brevant-library-pch)
endfunction()

if(BREVANT_BUILD_TESTS)
  find_package(nlohmann_json 3 REQUIRED)
  add_library(brevant-test-pch STATIC "${pch_dir}/empty.cpp")
  target_link_libraries(brevant-test-pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  brevant_test_flags(brevant-test-pch)
  target_precompile_headers(brevant-test-pch PRIVATE
    ${BREVANT_PCH_STD_HEADERS} <fstream> <sstream> <thread>
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)

  # brevant_test_program(<target>): a test program's files take the test
  # flags and start from the tests' shared header.
  function(brevant_test_program target)
    brevant_test_flags(${target})
    target_precompile_headers(${target} REUSE_FROM brevant-test-pch)
  endfunction()
endif()
