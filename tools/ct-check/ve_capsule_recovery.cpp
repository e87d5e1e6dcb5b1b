// The constant-time check of recovery hints: minting a hint with a secret
// share and a secret ephemeral r (given, and drawn from a secret random
// source through provisioning), and recovering from hints and from a
// compact payload with the recipient's secret key (the Diffie-Hellman
// points, the masks, the unmasked shares, their weighted sum and the final
// check against VS). The hints, E* = r·G and whether a recovery matched VS
// are public by design; they are checked against the expected answers.
#include <cstdio>
#include <string>
#include <vector>

#include "ct.hpp"

#include "crypto/secp256k1/point.hpp"
#include "crypto/sha256.hpp"
#include "ve_capsule/recovery/compact_payload.hpp"
#include "ve_capsule/recovery/hint.hpp"
#include "ve_capsule/recovery/provision.hpp"
#include "ve_capsule/recovery/recover.hpp"

namespace {

using namespace crypto;
using namespace crypto::secp256k1;
namespace vc = ve_capsule;
using vc::capsule::PrivateKey;
using vc::hint::HintContext;
using vc::hint::HintTarget;
using vc::hint::RecoveryHint;
using vc::hint::RecoveryPiece;

using ct::check;

Scalar scalar_of(const char* label) {
    return Scalar::from_bytes_reduce(sha256(std::string("ct-recovery:") + label));
}

// A private key whose scalar is marked secret (the key hands its scalar out
// read-only; marking memory changes nothing in it).
PrivateKey secret_key(const Scalar& s) {
    PrivateKey k = *PrivateKey::from_secret(s.to_bytes());
    ct::secret_bytes(const_cast<Scalar*>(&k.scalar()), sizeof(Scalar));
    return k;
}

}  // namespace

int main() {
    ct::banner("ve-capsule recovery hints");
    const Bytes ctx = {'c', 't', 'x'};
    const Bytes epoch = {0, 0, 0, 1};
    const Scalar y_value = scalar_of("recovery");
    const Scalar piece0 = scalar_of("piece-0");
    const Scalar piece1 = scalar_of("piece-1");
    const Scalar share = piece0 + piece1;
    const Point recipient = mul_base(y_value);
    const HintTarget target{mul_base(share), ctx, epoch};
    const HintContext context{recipient, target};

    // Minting with a given r: the share and r are secret.
    Scalar s0 = piece0;
    Scalar r = scalar_of("ephemeral");
    const Point expected_e = mul_base(r);
    ct::secret(s0);
    ct::secret(r);
    auto minted = RecoveryHint::mint_with_ephemeral(s0, context, 0, r);
    check("mint_with_ephemeral", minted.has_value() && minted->ephemeral == expected_e);

    // Provisioning draws r from the random source, which is secret too.
    Scalar s1 = piece1;
    ct::secret(s1);
    ct::SecretRandom srng(7);
    auto provisioned =
        vc::provision::seal_recovery_hint(s1, vc::capsule::PublicKey(recipient), target, 5, srng);
    check("seal_recovery_hint", provisioned.has_value());
    if (!minted || !provisioned) return ct::finish("ct-check-ve_capsule_recovery");

    // Recovery with the recipient's secret key.
    const std::vector<RecoveryPiece> pieces = {
        {0, *minted}, {5, *RecoveryHint::from_canonical_bytes(*provisioned)}};
    const std::vector<Scalar> weights(2, Scalar::one());
    Scalar y = y_value;
    ct::secret(y);
    auto recovered = vc::hint::recover_recipient_only(pieces, weights, y, context);
    if (recovered) ct::public_(*recovered);  // the caller's answer
    check("recover_recipient_only", recovered.has_value() && *recovered == share);

    Scalar stranger = scalar_of("stranger");
    ct::secret(stranger);
    auto refused = vc::hint::recover_recipient_only(pieces, weights, stranger, context);
    check("recover_recipient_only with another key fails", !refused.has_value());

    // From a compact payload, as a recovering member does.
    auto payload =
        vc::compact_payload::CompactRecoveryPayload::create(target.vs, {}, pieces, std::nullopt);
    check("the payload of the two hints", payload.has_value());
    if (!payload) return ct::finish("ct-check-ve_capsule_recovery");
    const PrivateKey key = secret_key(y_value);
    auto secret = vc::recover::recover_recipient_secret_from_payload(*payload, key, target);
    bool same = false;
    if (secret) {
        Scalar got = secret->scalar();
        ct::public_(got);
        same = got == share;
    }
    check("recover_recipient_secret_from_payload", same);
    return ct::finish("ct-check-ve_capsule_recovery");
}
