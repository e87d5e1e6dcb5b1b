/*
 * Turns ranked auth keys into the coordinates that Birkhoff interpolation works on. The list form
 * runs the single-key form on its entries, so both derive the same coordinate for a key and report
 * the same errors.
 */
#include "pelu_sessions/protocol/birkhoff.hpp"

#include "pelu_dkg/identifier.hpp"

namespace pelu_sessions::protocol::birkhoff {

using pelu_types::error::CryptoError;

pelu_types::error::Result<BirkhoffParameter> to_birkhoff_parameter_from_auth_key(
    const AuthKey& auth_key, std::uint8_t rank) {
    auto id = pelu_dkg::auth_key_to_identifier(auth_key);
    if (!id) return std::unexpected(id.error());
    auto param = BirkhoffParameter::try_create(id->to_scalar(), rank);
    if (!param) {
        return std::unexpected(
            CryptoError::primitive("birkhoff", "derived participant coordinate was zero"));
    }
    return *param;
}

pelu_types::error::Result<std::vector<BirkhoffParameter>> to_birkhoff_parameters_from_auth_keys(
    std::span<const RankedKey> entries) {
    std::vector<BirkhoffParameter> out;
    out.reserve(entries.size());
    // Repeated keys are not looked for: a key listed twice gives two rows with the same x.
    for (const auto& [key, rank] : entries) {
        auto p = to_birkhoff_parameter_from_auth_key(key, rank);
        if (!p) return std::unexpected(p.error());
        out.push_back(*p);
    }
    return out;
}

}  // namespace pelu_sessions::protocol::birkhoff
