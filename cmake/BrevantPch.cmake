# Precompiled headers for the test programs: the standard library,
# GoogleTest, gMock and nlohmann::json, parsed once per build instead of
# once per test file.
#
# The header is built by a target of its own that compiles nothing else,
# and every test program reuses its artifact (REUSE_FROM). A precompiled
# header is only used with the flags it was built with, and the test
# programs all compile with the build's flags (no -fPIC, the same
# optimisation and warnings); definitions of their own (the test data's
# folders and the programs they run) appear in none of these headers. A
# mismatch is not an error: the compiler warns (-Winvalid-pch) and reads
# the headers as text. The app's Qt code has headers of its own
# (apps/brevant).
#
# With ccache, a compile that uses a precompiled header is cached only
# with `sloppiness = pch_defines,time_macros` (set for the build's own
# launcher in the top-level CMakeLists.txt).

set(BREVANT_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <expected>
  <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set>
  <span> <sstream> <string> <string_view> <thread> <tuple> <type_traits> <unordered_map>
  <utility> <variant> <vector>)

set(BREVANT_PCH_DIR "${CMAKE_CURRENT_BINARY_DIR}/brevant-pch")
file(WRITE "${BREVANT_PCH_DIR}/empty.cpp" "// The precompiled header's own translation unit.\n")

if(BREVANT_BUILD_TESTS)
  find_package(nlohmann_json 3 REQUIRED)
  add_library(brevant-test-pch STATIC "${BREVANT_PCH_DIR}/empty.cpp")
  target_link_libraries(brevant-test-pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_precompile_headers(brevant-test-pch PRIVATE
    ${BREVANT_PCH_STD_HEADERS} <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)

  # brevant_test_program(<target>): the test program's files start from the
  # tests' shared header.
  function(brevant_test_program target)
    target_precompile_headers(${target} REUSE_FROM brevant-test-pch)
  endfunction()
endif()
