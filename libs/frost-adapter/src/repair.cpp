/*
 * Splits one helper's signing share, weighted by a coefficient, into a part for each helper, and
 * turns a library error into the adapter's own error type.
 */
#include "crypto/random.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "quorix_core/keys/repairable.hpp"

namespace pelu_sessions::protocol::frost {

Result<std::map<Identifier, Scalar>> rts_part1_with_coefficient(
    const std::vector<Identifier>& helpers, const Identifier& own_identifier,
    const Scalar& own_signing_share, const Scalar& coefficient, Operation operation,
    crypto::RandomSource& rng) {
    auto deltas = quorix_core::keys::repairable::repair_share_part1_with_coefficient(
        helpers, own_identifier, own_signing_share, rng, coefficient);
    if (!deltas) {
        // The caller's operation leads the text, so one failure can read "repair failed" or
        // "reconfigure_group failed".
        return std::unexpected(CryptoError::OperationFailed{
            operation, "RTS part 1 failed: " + deltas.error().to_string(), 1, std::nullopt});
    }
    return std::move(*deltas);
}

}  // namespace pelu_sessions::protocol::frost
