// Members as Birkhoff coordinates: x is the member's FROST identifier (the
// hash of its auth key), the rank is its derivative order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pelu_math/birkhoff.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"

namespace pelu_sessions::protocol::birkhoff {

using pelu_math::birkhoff::BirkhoffParameter;
using sessions::AuthKey;
using sessions::RankedKey;

// The identifier's error unchanged; primitive error ("birkhoff", "derived
// participant coordinate was zero") if x is zero.
pelu_types::error::Result<BirkhoffParameter> to_birkhoff_parameter_from_auth_key(
    const AuthKey& auth_key, std::uint8_t rank);
// In the given order; the first error stops the conversion.
pelu_types::error::Result<std::vector<BirkhoffParameter>> to_birkhoff_parameters_from_auth_keys(
    std::span<const RankedKey> entries);

}  // namespace pelu_sessions::protocol::birkhoff
