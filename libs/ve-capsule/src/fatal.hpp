// A broken invariant of the library: continuing could hand out a wrong proof
// or leak a secret, so the process stops with a fixed text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ve_capsule::detail {

[[noreturn]] inline void fatal(std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
}

}  // namespace ve_capsule::detail
