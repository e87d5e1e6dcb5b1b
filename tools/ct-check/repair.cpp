// The constant-time check of share repair: a helper weights its secret share
// by its (public) Birkhoff coefficient for the lost share and splits the
// product into random parts, one per helper; each helper sums the parts it
// receives. The parts and the sums stay secret end to end (they travel
// encrypted), so nothing about them may steer a branch.
#include <map>
#include <vector>

#include "ct.hpp"

#include "pelu_math/birkhoff.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "quorix_secp256k1_tr/keys/repairable.hpp"

namespace {

using crypto::secp256k1::Scalar;
using quorix_core::identifier::Identifier;

}  // namespace

int main() {
    ct::banner("share repair");
    crypto::DeterministicRandom public_rng(0x4E);
    ct::SecretRandom rng(0x4F);

    // Three helpers of ranks 0, 0, 1 rebuild the rank-0 share of a fourth
    // member at x = 104.
    std::vector<Identifier> helpers;
    std::vector<pelu_math::birkhoff::BirkhoffParameter> params;
    const std::uint32_t ranks[3] = {0, 0, 1};
    for (std::uint64_t i = 0; i < 3; ++i) {
        helpers.push_back(*Identifier::create(Scalar::from_u64(101 + i)));
        params.push_back(*pelu_math::birkhoff::BirkhoffParameter::try_create(
            Scalar::from_u64(101 + i), ranks[i]));
    }
    const auto target =
        *pelu_math::birkhoff::BirkhoffParameter::try_create(Scalar::from_u64(104), 0);
    const auto weights = *pelu_math::birkhoff::compute_target_row_coefficients(params, target);

    std::map<Identifier, std::vector<Scalar>> received;
    Scalar expected_total;
    for (std::size_t i = 0; i < helpers.size(); ++i) {
        const Scalar clear = Scalar::from_bytes_reduce(public_rng.array<32>());
        expected_total += weights[i] * clear;
        Scalar share = clear;
        ct::secret(share);
        auto deltas = pelu_sessions::protocol::frost::rts_part1_with_coefficient(
            helpers, helpers[i], share, weights[i], pelu_types::error::Operation::Repair, rng);
        if (!deltas) {
            ct::check("rts_part1_with_coefficient", false);
            return ct::finish("ct-check-repair");
        }
        for (const auto& [to, delta] : *deltas) received[to].push_back(delta);
    }
    // Every helper's sum; together they make the lost share.
    Scalar total;
    for (const auto& [helper, deltas] : received) {
        const Scalar sigma = quorix_secp256k1_tr::keys::repairable::repair_share_part2(deltas);
        total += ct::public_copy(sigma);
    }
    ct::check("rts_part1_with_coefficient (weighted split) and repair_share_part2 (sum)",
              total == expected_total);
    return ct::finish("ct-check-repair");
}
