// The constant-time check of a helper's sigma in a share construction: its
// own delta for a child member and the deltas the other helpers sent it (as
// they arrive, 32 secret bytes each) are read and added up. Deltas and sigma
// stay secret; only which child member and which helpers are involved is
// public.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ct.hpp"

#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "pelu_sessions/sessions/reconfigure_group/share_construction.hpp"
#include "pelu_types/types/participants.hpp"

namespace {

using ct::must;
namespace cs = pelu_types::types::certified_state;
namespace rg = pelu_sessions::sessions::reconfigure_group;
using crypto::secp256k1::Scalar;

}  // namespace

int main() {
    ct::banner("share construction sigma");
    crypto::DeterministicRandom rng(0x53);
    const auto key = crypto::p256::PrivateKey::generate(rng).public_key().compressed();
    const auto child = must(cs::ChildParticipant::create(
        key, std::string(cs::kSelfHeldRecoveryKeyType), crypto::Bytes(key.begin(), key.end()), 0,
        cs::MembershipKind::Preserved, std::nullopt));

    // The answer, from values that are not marked.
    std::vector<Scalar> clear;
    for (int i = 0; i < 3; ++i) clear.push_back(Scalar::from_bytes_reduce(rng.array<32>()));
    const Scalar want = clear[0] + clear[1] + clear[2];

    rg::SelfDeltaMap self;
    Scalar own = clear[0];
    ct::secret(own);
    self.emplace(child.logical_identity_id(), own);
    std::vector<rg::ReceivedDeltaBatch> batches;
    for (int i = 1; i < 3; ++i) {
        rg::ReceivedDeltaBatch batch;
        batch.sender = crypto::p256::PrivateKey::generate(rng).public_key().compressed();
        crypto::SecretBytes delta(clear[i].to_bytes());
        ct::secret_bytes(delta.data(), delta.size());
        batch.deltas.emplace(child.logical_identity_id(), std::move(delta));
        batches.push_back(std::move(batch));
    }
    auto sigma = rg::round2_child_sigma(self, batches, child);
    ct::check("round2_child_sigma (own delta first, then each batch's)",
              sigma.has_value() && ct::public_copy(*sigma) == want);
    return ct::finish("ct-check-share_construction");
}
