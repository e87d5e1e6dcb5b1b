/*
 * Generates and checks recovery key pairs and builds or validates the public recovery data tied to
 * a participant's authentication key. A descriptor first yields the message to be signed, and the
 * resulting signature is then passed to the step that encodes the public data. The reading side
 * decodes that data and repeats the signature and participant checks, adding a check of the
 * parameter profile and the public key. Failures travel as error values that wrap the underlying
 * error.
 */
#include "pelu_admission/recovery.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "pelu_types/types/capsule_bundles.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/participants.hpp"
#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/params.hpp"

namespace pelu_admission::recovery {

namespace {

namespace cs = pelu_types::types::certified_state;
namespace rc = pelu_types::recovery_capability;

// A random 32-byte value falls outside the valid secp256k1 scalars with a chance of about 1 in
// 2^128, so eight refusals in a row point to a failing random source, not to bad luck. The bound
// keeps such a source from looping forever.
constexpr int kMaxKeyDraws = 8;

std::unexpected<ReconfigureError> fail(ReconfigureError e) {
    return std::unexpected(std::move(e));
}

CryptoError authentication(std::string message) {
    return pelu_types::error::CryptoError::Security{
        pelu_types::error::SecurityViolation::Authentication, std::move(message), std::nullopt,
        std::nullopt};
}

// The size test must come first, because std::equal takes the length from a alone and would read
// past the end of a shorter b. The comparison can stop at the first difference, so its timing
// depends on the content: use it for public values, not for secrets.
bool same_bytes(crypto::ByteView a, crypto::ByteView b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::string ReconfigureError::to_string() const {
    return std::visit([](const auto& e) { return e.to_string(); }, v_);
}

CryptoError invalid(std::string context, std::string message) {
    return CryptoError::validation(std::move(context), std::move(message));
}

CryptoError cryptographic(std::string message) {
    return CryptoError::primitive("ve-capsule keygen", std::move(message));
}

// Draws candidates until one parses as a private key, then derives the public bytes from it and
// exports the secret. Success means that the exported secret was parsed again and gave the same
// public key.
ReconfigureResult<RecoveryKeyMaterial> generate_recovery_key(crypto::RandomSource& rng) {
    std::optional<ve_capsule::capsule::PrivateKey> key;
    for (int draw = 0; draw < kMaxKeyDraws && !key; ++draw) {
        crypto::SecretArray<32> candidate;
        rng.fill(candidate.span());
        // Whether the draw is a canonical non-zero scalar is public (the
        // capsule library declassifies it): a refused draw is thrown away,
        // and what it reveals is only that a discarded value was n or more.
        auto parsed = ve_capsule::capsule::PrivateKey::from_secret(candidate.view());
        if (parsed) key.emplace(std::move(*parsed));
    }
    if (!key) return fail(cryptographic("ve-capsule keygen failed to sample a canonical scalar"));

    RecoveryKeyMaterial out;
    out.public_key_bytes = key->public_key().to_canonical_bytes();
    out.secret = key->to_secret_bytes();
    // Read the secret back as the device will when it loads it, so that a
    // key that could not be loaded or that names another public key is
    // never handed out.
    auto reread = ve_capsule::capsule::PrivateKey::from_secret(out.secret.view());
    if (!reread)
        return fail(cryptographic("ve-capsule keygen produced non-canonical secret material"));
    if (reread->public_key().to_canonical_bytes() != out.public_key_bytes)
        return fail(cryptographic("ve-capsule keygen secret does not derive the public key"));
    return out;
}

// The identifier is computed on the first call and kept for the life of the program, so the
// returned reference stays valid. Initialisation of a local static is thread-safe.
const crypto::ByteArray<32>& pinned_params_id() noexcept {
    static const crypto::ByteArray<32> id = ve_capsule::params::kV1.id();
    return id;
}

// The profile is compared before the key is looked at, so a descriptor made for other parameters
// is reported as such even if its key is also bad. The length test gives a wrong size its own
// message, ahead of the parser's.
ReconfigureResult<void> check_recovery_public_key(const crypto::ByteArray<32>& params_hash,
                                                  crypto::ByteView public_key_bytes) {
    if (params_hash != pinned_params_id())
        return fail(invalid(
            "params_hash",
            "ve-capsule recovery descriptor params_hash does not match the pinned v1 deployment "
            "profile"));
    if (public_key_bytes.size() != 33)
        return fail(invalid("public_key_bytes", "ve-capsule recovery public key must be 33 bytes"));
    if (auto key = ve_capsule::capsule::PublicKey::from_canonical_bytes(public_key_bytes); !key)
        return fail(invalid(
            "public_key_bytes",
            "ve-capsule recovery descriptor public key is invalid: " + key.error().to_string()));
    return {};
}

// Faults in the public half come back as validation errors, while a secret that does not parse or
// does not match comes back as an authentication error. The public checks run first, so the secret
// is not parsed when they fail.
ReconfigureResult<void> check_recovery_key(const crypto::ByteArray<32>& params_hash,
                                           crypto::ByteView public_key_bytes,
                                           crypto::ByteView secret_bytes) {
    if (auto ok = check_recovery_public_key(params_hash, public_key_bytes); !ok) return ok;
    auto key = ve_capsule::capsule::PrivateKey::from_secret(secret_bytes);
    if (!key)
        return fail(
            authentication("ve-capsule recovery key material secret is not a canonical scalar"));
    // The derived public key is public by design (the capsule library
    // declassifies it), so the comparison may take its time.
    if (!same_bytes(key->public_key().to_canonical_bytes(), public_key_bytes))
        return fail(authentication(
            "ve-capsule recovery key material secret does not derive the supplied public key"));
    return {};
}

// The fields set here must stay in step with those given to RecoveryCapability::create in
// public_data(). If one side changed alone, a signature over this message would no longer match
// the capability it is checked against. The participant identifier is derived from auth_key, not
// stored separately.
ReconfigureResult<crypto::Bytes> RecoveryDescriptor::provenance_signing_message() const {
    rc::ProvenanceInputs inputs;
    inputs.participant_id = cs::LogicalIdentityId::derive(auth_key).bytes();
    inputs.epoch = epoch;
    inputs.recovery_key_kind = rc::RecoveryKeyKind::VeCapsuleSecp256k1V1;
    inputs.params_hash = params_hash;
    inputs.public_key_bytes = public_key_bytes;
    inputs.provenance_key_id = provenance_key_id;
    inputs.activation_state_digest = activation_state_digest;
    auto message = rc::recovery_capability_provenance_signing_message(inputs);
    if (!message) return fail(std::move(message.error()));
    return std::move(*message);
}

// Expects a signature by the key behind auth_key over provenance_signing_message(). It is verified
// before the bundle is built, so a wrong signature yields an error and no bytes. The encoded
// result must also pass participant_check().
ReconfigureResult<crypto::Bytes> RecoveryDescriptor::public_data(
    crypto::ByteView provenance_signature) const {
    auto capability = RecoveryCapability::create(
        cs::LogicalIdentityId::derive(auth_key).bytes(), epoch,
        rc::RecoveryKeyKind::VeCapsuleSecp256k1V1, params_hash, public_key_bytes, provenance_key_id,
        crypto::Bytes(provenance_signature.begin(), provenance_signature.end()),
        activation_state_digest);
    if (!capability) return fail(std::move(capability.error()));
    if (auto ok = capability->verify_provenance_signature(auth_key); !ok)
        return fail(std::move(ok.error()));
    auto bundle = cs::VeCapsuleSecp256k1V1RecoveryPublicDataBundle::create(std::move(*capability));
    if (!bundle) return fail(std::move(bundle.error()));
    auto bytes = bundle->encode();
    if (!bytes) return fail(std::move(bytes.error()));
    if (auto ok = participant_check(auth_key, *bytes); !ok) return fail(std::move(ok.error()));
    return std::move(*bytes);
}

// Decoding alone proves nothing about who made the data, so the signature is checked against the
// auth_key the caller expects, not one taken from the data. The capability is returned as a copy
// because the reference points into the local bundle.
ReconfigureResult<RecoveryCapability> validate_recovery_public_data(
    const Key33& auth_key, crypto::ByteView recovery_public_data) {
    auto bundle = cs::VeCapsuleSecp256k1V1RecoveryPublicDataBundle::decode(recovery_public_data);
    if (!bundle) return fail(std::move(bundle.error()));
    const auto& capability = bundle->capability();
    if (auto ok = capability.verify_provenance_signature(auth_key); !ok)
        return fail(std::move(ok.error()));
    if (auto ok =
            check_recovery_public_key(capability.params_hash(), capability.public_key_bytes());
        !ok)
        return fail(std::move(ok.error()));
    if (auto ok = participant_check(auth_key, recovery_public_data); !ok)
        return fail(std::move(ok.error()));
    return capability;
}

// Builds a participant only to learn whether its constructor accepts the pair, then discards it.
// The remaining arguments are the same on each call, so they carry no information about the real
// member.
ReconfigureResult<void> participant_check(const Key33& auth_key,
                                          crypto::ByteView recovery_public_data) {
    auto participant = cs::ChildParticipant::create(
        auth_key, std::string(cs::kVeCapsuleRecoveryKeyType),
        crypto::Bytes(recovery_public_data.begin(), recovery_public_data.end()), 0,
        cs::MembershipKind::Preserved, std::nullopt);
    if (!participant) return fail(std::move(participant.error()));
    return {};
}

}  // namespace pelu_admission::recovery
