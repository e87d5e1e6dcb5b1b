// The capsule's fixed generators, whose constant-time multiplication tables
// msm::msm keeps once they are known (internal to the library).
#pragma once

#include <span>

#include "crypto/secp256k1/point.hpp"

namespace ve_capsule::msm::detail {

// Builds and keeps the tables of these points (public, fixed for the
// process's life); from then on msm::msm reads a term's table from here when
// its point is one of them, coordinate for coordinate, and
// msm::msm_vartime_public sums the terms on them through one fixed-base
// table (built on first need). The first call wins.
void keep_tables_for(std::span<const crypto::secp256k1::Point> points);

}  // namespace ve_capsule::msm::detail
