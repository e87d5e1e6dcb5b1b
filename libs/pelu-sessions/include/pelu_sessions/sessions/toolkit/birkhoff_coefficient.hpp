// Each signer's weight in the recombination of the group secret.
#pragma once

#include <vector>

#include "crypto/secp256k1/scalar.hpp"
#include "pelu_sessions/sessions/toolkit/signer_set.hpp"
#include "pelu_types/error.hpp"

namespace pelu_sessions::sessions::birkhoff_coefficient {

struct BirkhoffCoefficient {
    AuthKey auth_key{};
    crypto::secp256k1::Scalar coefficient;

    // One per signer, in the signer set's order. Primitive error
    // ("birkhoff", "singular Birkhoff matrix (should not happen for a valid
    // SignerSet)") if the weights don't exist.
    static pelu_types::error::Result<std::vector<BirkhoffCoefficient>> compute(
        const signer_set::SignerSet& signer_set);
};

}  // namespace pelu_sessions::sessions::birkhoff_coefficient
