#include "ve_capsule/recovery/recover.hpp"

#include <vector>

#include "crypto/secp256k1/scalar.hpp"

namespace ve_capsule::recover {

using crypto::secp256k1::Scalar;

error::Result<capsule::PrivateKey> recover_recipient_secret_from_payload(
    const compact_payload::CompactRecoveryPayload& payload,
    const capsule::PrivateKey& recipient_secret, const hint::HintTarget& context) {
    if (payload.is_gated())
        return error::verification(
            "recipient-only recovery rejects a gated payload; gated recovery is interactive");
    if (!(payload.target() == context.vs))
        return error::verification(
            "compact recovery payload target does not match the certified target");
    const std::vector<Scalar> weights(payload.pieces().size(), Scalar::one());
    const hint::HintContext full{recipient_secret.public_key().point(), context};
    auto secret =
        hint::recover_recipient_only(payload.pieces(), weights, recipient_secret.scalar(), full);
    if (!secret) return std::unexpected(secret.error());
    // The sum times G is VS, which is never the identity: the scalar is a
    // valid key. Every copy of its bytes is wiped.
    crypto::ByteArray<32> raw = secret->to_bytes();
    const crypto::SecretArray<32> bytes(raw);
    crypto::wipe(raw);
    return capsule::PrivateKey::from_secret(bytes.view());
}

}  // namespace ve_capsule::recover
