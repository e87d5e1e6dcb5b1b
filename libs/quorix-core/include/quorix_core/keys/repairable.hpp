// The first step of share repair: a helper splits its weighted signing share
// into random parts, one for each helper, that add up to the weighted share.
// The weight is the helper's interpolation coefficient for the lost share,
// worked out by the caller (a Birkhoff coefficient for ranked groups).
#pragma once

#include <map>
#include <set>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "quorix_core/error.hpp"
#include "quorix_core/identifier.hpp"

namespace quorix_core::keys::repairable {

using Scalar = crypto::secp256k1::Scalar;
using identifier::Identifier;

// One part that one helper sends to another. Secret; wiped when dropped.
using Delta = Scalar;
using Deltas = std::map<Identifier, Delta>;

// Splits ξ·s over the helpers. Fewer than two helpers: IncorrectNumberOfIdentifiers;
// the own identifier not among them: UnknownIdentifier; a repeated helper:
// DuplicatedIdentifier. The coefficient is used as given.
error::Result<Deltas> repair_share_part1_with_coefficient(const std::vector<Identifier>& helpers,
                                                          const Identifier& own_identifier,
                                                          const Scalar& own_signing_share,
                                                          crypto::RandomSource& rng,
                                                          const Scalar& coefficient);

// Pairs the helpers in ascending order with the random scalars; the largest
// helper gets w minus their sum, so the parts add up to exactly w. An empty
// helper set: IncorrectNumberOfIdentifiers.
error::Result<Deltas> distribute_weighted_share(const std::set<Identifier>& helpers,
                                                const std::vector<Scalar>& random_scalars,
                                                const Scalar& weighted_value);

}  // namespace quorix_core::keys::repairable
