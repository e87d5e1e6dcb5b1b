// The constant-time check of a split-partial contributor's secrets: its own
// delta for the recovery target, summed with the one another contributor
// sends it into its partial sigma, and the commitment sigma*G it publishes.
// The own delta and so sigma are secret; only the commitment, public by
// design, comes out. The received delta is read in the clear: the batch
// carries it as a CBOR list of byte values, whose encoded length already
// depends on every byte (the format the capsule construction's delta batches
// share), and the channel that carries it is what keeps it secret. (The
// sealer's capsule of sigma is the capsule library's own check.)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ct.hpp"

#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_sessions/sessions/reconfigure_group/records.hpp"
#include "pelu_sessions/sessions/reconfigure_group/split_partial.hpp"
#include "pelu_types/cbor.hpp"

namespace {

namespace cs = pelu_types::types::certified_state;
namespace rg = pelu_sessions::sessions::reconfigure_group;
using crypto::secp256k1::Scalar;

template <class T, class E>
T must(std::expected<T, E> r) {
    if (!r) {
        std::printf("set-up failed: %s\n", r.error().to_string().c_str());
        std::exit(2);
    }
    return std::move(*r);
}

}  // namespace

int main() {
    ct::banner("split-partial partials");
    crypto::DeterministicRandom rng(0x5B);
    std::vector<crypto::ByteArray<33>> keys;
    for (int i = 0; i < 2; ++i)
        keys.push_back(crypto::p256::PrivateKey::generate(rng).public_key().compressed());
    std::sort(keys.begin(), keys.end());
    const auto& sender = keys[0];
    const auto& own_key = keys[1];

    const Scalar own_clear = Scalar::from_bytes_reduce(rng.array<32>());
    const Scalar received_clear = Scalar::from_bytes_reduce(rng.array<32>());
    rg::SplitPartialOwnSplitState own{own_clear, {cs::LogicalIdentityId::derive(keys[0]), {}, 0}};
    ct::secret(own.self_delta);

    // The other contributor's batch.
    const auto delta_bytes = pelu_sessions::protocol::frost::serialize_delta(received_clear);
    rg::ReconfigurePreparationDeltaBatch batch;
    batch.entries.push_back(
        {own.target.logical_identity_id, crypto::SecretBytes(delta_bytes.view())});
    pelu_types::message::ProtocolMessage message{
        1, sender, own_key, must(pelu_types::cbor::cbor_to_vec(batch)), std::nullopt};
    auto sigma = rg::split_partial_sigma(own_key, keys, own, std::vector{message});
    if (!sigma) {
        ct::check("split_partial_sigma", false);
        return ct::finish("split-partial partials");
    }
    ct::check("split_partial_sigma (read the delta, add the own one)",
              ct::public_copy(*sigma) == own_clear + received_clear);

    // The keeper's commitment: sigma*G, and no capsule.
    rg::ReconfigureGroupPreparationContext context;
    auto committed = rg::build_split_partial_commitment(context, own, *sigma);
    if (!committed) {
        ct::check("build_split_partial_commitment", false);
        return ct::finish("split-partial partials");
    }
    const auto expected = crypto::secp256k1::mul_base(own_clear + received_clear);
    ct::check(
        "build_split_partial_commitment (sigma*G, not sealed)",
        !committed->sealed && std::optional(committed->commitment) == expected.to_compressed_var());
    return ct::finish("split-partial partials");
}
