/*
 * Gives each signer its Birkhoff interpolation weight: the signers' keys and ranks become the
 * parameters of a linear system, and its solution is paired with the signers' auth keys by index.
 */
#include "pelu_sessions/sessions/toolkit/birkhoff_coefficient.hpp"

#include "pelu_math/birkhoff.hpp"
#include "pelu_sessions/protocol/birkhoff.hpp"

namespace pelu_sessions::sessions::birkhoff_coefficient {

pelu_types::error::Result<std::vector<BirkhoffCoefficient>> BirkhoffCoefficient::compute(
    const signer_set::SignerSet& signer_set) {
    auto params = protocol::birkhoff::to_birkhoff_parameters_from_auth_keys(signer_set.signers());
    if (!params) return std::unexpected(params.error());
    auto weights = pelu_math::birkhoff::compute_coefficients(*params);
    if (!weights) {
        return std::unexpected(pelu_types::error::CryptoError::primitive(
            "birkhoff", "singular Birkhoff matrix (should not happen for a valid SignerSet)"));
    }
    std::vector<BirkhoffCoefficient> out;
    out.reserve(weights->size());
    // The weights carry no key, so the pairing needs the i-th weight to belong to the i-th entry
    // of signers().
    for (std::size_t i = 0; i < weights->size(); ++i) {
        out.push_back(BirkhoffCoefficient{signer_set.signers()[i].first, (*weights)[i]});
    }
    return out;
}

}  // namespace pelu_sessions::sessions::birkhoff_coefficient
