// The second step of share repair: a helper adds up the parts it received.
#pragma once

#include <span>

#include "quorix_core/keys/repairable.hpp"

namespace quorix_secp256k1_tr::keys::repairable {

using quorix_core::keys::repairable::Delta;

// Sigma: the sum of the received parts (0 for none). The Sigmas of all
// helpers add up to the lost share when each helper weighted its share by its
// interpolation coefficient for the lost member.
crypto::secp256k1::Scalar repair_share_part2(std::span<const Delta> deltas);

}  // namespace quorix_secp256k1_tr::keys::repairable
