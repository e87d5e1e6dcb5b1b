// A saved record's one-byte flag, read back: 0 or 1, anything else malformed.
#pragma once

#include <utility>

#include "relvo_core/error.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::saved::internal {

inline Result<bool> read_flag(wire::Reader& r) {
    auto flag = r.u8();
    if (!flag) return fail(std::move(flag.error()));
    if (*flag > 1) return fail(Error::malformed("a flag"));
    return *flag == 1;
}

}  // namespace relvo_core::saved::internal
