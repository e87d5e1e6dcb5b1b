// The constant-time check of the founding's own work on the wallet seed: the
// draw of a seed from a secret source (random_wallet_seed) and its sealing by
// the rank-zero founder (seal_founding_wallet_seed: the wallet chain code, its
// commitment, the seed commitment and the sealed one-seed list). The seed,
// the chain code and the payload's ephemeral scalar stay secret; whether a
// draw was a usable scalar, the commitments and the sealed bytes are public.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ct.hpp"

#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "crypto/sha256.hpp"
#include "pelu_sessions/sessions/founding.hpp"
#include "pelu_sessions/wallet_seed_payload.hpp"
#include "pelu_types/recovery_capability.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/participants.hpp"
#include "pelu_types/wallet_chain_code.hpp"
#include "ve_capsule/params.hpp"

namespace {

using ct::must;
namespace cs = pelu_types::types::certified_state;
namespace founding = pelu_sessions::sessions::founding;
namespace wcc = pelu_types::wallet_chain_code;
using namespace crypto;
using namespace crypto::secp256k1;

// The rank-zero founder of a founding, with its capsule recovery key d·G in
// a capability (the founding does not check the provenance signature here).
cs::ChildParticipant wallet_founder(const ByteArray<33>& auth_key, const ByteArray<33>& recovery) {
    namespace rc = pelu_types::recovery_capability;
    ByteArray<32> digest{};
    digest.fill(0xA5);
    auto capability = must(rc::RecoveryCapability::create(
        cs::LogicalIdentityId::derive(auth_key).bytes(), 1,
        rc::RecoveryKeyKind::VeCapsuleSecp256k1V1, ve_capsule::params::kV1.id(),
        Bytes(recovery.begin(), recovery.end()), Bytes(auth_key.begin(), auth_key.end()),
        Bytes{1, 2, 3}, digest));
    auto bundle =
        must(cs::VeCapsuleSecp256k1V1RecoveryPublicDataBundle::create(std::move(capability)));
    return must(cs::ChildParticipant::create(auth_key, std::string(cs::kVeCapsuleRecoveryKeyType),
                                             must(bundle.encode()), 0, cs::MembershipKind::New,
                                             ByteArray<32>{}));
}

}  // namespace

int main() {
    ct::banner("founding wallet seed");
    DeterministicRandom rng(0xF0);

    // The draw: the same stream, marked secret and not.
    {
        ct::SecretRandom secret_rng(0x5D);
        auto seed = founding::random_wallet_seed(secret_rng);
        ct::public_(seed);
        DeterministicRandom clear(0x5D);
        auto want = founding::random_wallet_seed(clear);
        bool same = seed.has_value() && want.has_value();
        if (same) {
            ct::public_bytes(seed->bytes().data(), 32);
            same = seed->bytes().equals(want->bytes().view());
        }
        ct::check("random_wallet_seed (draw, canonical non-zero check)", same);
    }

    // The seal by the rank-zero founder.
    const auto auth_key = p256::PrivateKey::generate(rng).public_key().compressed();
    const ByteArray<32> d_bytes = sha256("ct-check founding recovery key");
    const auto recovery = *mul_base(*Scalar::from_bytes(d_bytes)).to_compressed();
    pelu_sessions::sessions::reconfigure_group::ReconfigureGroupPreparationContext context;
    context.parent_state_id = cs::StateId(sha256("ct-check genesis binding"));
    context.child_participants.push_back(wallet_founder(auth_key, recovery));
    const auto parent = context.parent_state_id.bytes();

    const ByteArray<32> seed_bytes = sha256("ct-check founding seed");
    auto seed = must(wcc::WalletSeed::create(seed_bytes));
    ct::secret_bytes(const_cast<std::uint8_t*>(seed.bytes().data()), 32);
    ct::SecretRandom secret_rng(0x5E);
    auto sealed =
        founding::seal_founding_wallet_seed(std::move(seed), context, auth_key, secret_rng);
    ct::public_(sealed);
    bool same = sealed.has_value();
    if (same) {
        const auto& material = sealed->material;
        ct::public_bytes(material.sealed_seed_payload().data(),
                         material.sealed_seed_payload().size());
        ct::public_bytes(material.wallet_cc_commitment().data(), 32);
        ct::public_bytes(material.wallet_seed_commitment().data(), 33);
        ct::public_bytes(sealed->wallet_chain_code.data(), 32);
        // The same values from the seed in the clear.
        const auto clear = must(wcc::WalletSeed::create(seed_bytes));
        const auto chain_code = wcc::wallet_chain_code_v1(clear, parent);
        same = sealed->wallet_chain_code.equals(chain_code.view()) &&
               material.wallet_cc_commitment() ==
                   wcc::wallet_cc_commitment_v1(1, parent, chain_code.array()) &&
               material.wallet_seed_commitment() == must(wcc::wallet_seed_commitment(clear));
        auto opened = pelu_sessions::wallet_seed_payload::open_wallet_seed_payload(
            d_bytes, parent, context.child_participants[0].logical_identity_id().bytes(),
            material.sealed_seed_payload());
        same = same && opened.has_value() && opened->seeds().size() == 1 &&
               opened->seeds()[0].bytes().equals(seed_bytes);
    }
    ct::check("seal_founding_wallet_seed (cc_w, C_w, C_s, sealed list)", same);
    return ct::finish("ct-check-founding");
}
