/*
 * Builds the transcript that ties a joining device to one setup, group and ceremony, and the two
 * statements that device signs. EnrolleeAdmission is filled from a setup without a binding
 * signature, encoded in a fixed order, hashed, and reduced to fingerprint indices. The confirmed
 * admission yields the consent-binding message, and require_setup_matches later holds the signed
 * setup against the confirmed digests. The auth proof is separate and shows that the enrollee
 * controls its auth key in a given ceremony with a given host. Both signature checks rebuild the
 * message from their arguments.
 */
#include "pelu_admission/enrollee.hpp"

#include <string_view>

#include "crypto/p256.hpp"
#include "pelu_ssh_auth/ecies.hpp"

namespace pelu_admission::enrollee {

namespace {

// The version and the domain go into the encoded transcript, so changing either one changes the
// digest and the indices computed from it.
constexpr std::uint8_t kAdmissionVersion = 2;
constexpr std::string_view kAdmissionDomain = "pelu.reconfigure.enrollee-admission.v1";
constexpr std::string_view kAuthProofLabel = "pelu/add-signer/enrollee-auth-key-proof/v1";
constexpr std::string_view kConsentBindingLabel = "pelu/add-signer/enrollee-consent-binding/v2";

bool is_p256_point(const Key33& key) {
    return crypto::p256::PublicKey::from_sec1(key).has_value();
}

std::unexpected<AdmissionError> mismatch(const char* text) {
    return fail(AdmissionError::mismatch(text));
}

}  // namespace

// Must run before the enrollee signs: the binding signature follows the admission, so setup_digest
// is taken without it, and require_setup_matches strips the signature again before comparing.
Result<EnrolleeAdmission> EnrolleeAdmission::for_setup(
    const Key33& host_channel_key, const Key33& enrollee_channel_key, const ReconfigureSetup& setup,
    const Bytes32& group_key, std::uint64_t parent_epoch, const Bytes32& ceremony_id) {
    if (setup.enrollee_binding_signature)
        return fail(AdmissionError::malformed(
            "the enrollee admission must precede the enrollee binding signature"));
    auto setup_digest = setup.digest(parent_epoch);
    if (!setup_digest) return fail(setup_digest.error());
    EnrolleeAdmission a;
    a.parent_state_id = setup.parent_state_id;
    a.group_key = group_key;
    // Keeping a digest in place of the roster makes the encoded size independent of the number of
    // members.
    a.child_roster_digest = crypto::sha256(setup.child_roster);
    a.setup_digest = *setup_digest;
    a.ceremony_id = ceremony_id;
    a.parent_epoch = parent_epoch;
    a.parent_threshold = setup.parent_threshold;
    a.child_threshold = setup.child_threshold;
    a.participant_count = setup.participant_count;
    a.host_channel_key = host_channel_key;
    a.enrollee_channel_key = enrollee_channel_key;
    a.enrollee_auth_key = setup.enrollee_auth_key;
    return a;
}

// Serializes the fields in an order both devices must share, since digest and sas_indices depend
// on these exact bytes. Byte fields carry a length prefix and integers are fixed-width big-endian.
// If an append fails, its error is returned and the partial buffer is dropped.
Result<crypto::Bytes> EnrolleeAdmission::encode() const {
    crypto::Bytes out;
    out.reserve(kAdmissionTranscriptSize);
    out.push_back(kAdmissionVersion);
    for (crypto::ByteView field :
         {crypto::view(kAdmissionDomain), crypto::ByteView(host_channel_key),
          crypto::ByteView(enrollee_channel_key), crypto::ByteView(parent_state_id),
          crypto::ByteView(group_key)}) {
        if (auto ok = signing::append_lp(out, field); !ok) return fail(ok.error());
    }
    crypto::append_u32_be(out, parent_threshold);
    crypto::append_u32_be(out, child_threshold);
    crypto::append_u32_be(out, participant_count);
    if (auto ok = signing::append_lp(out, enrollee_auth_key); !ok) return fail(ok.error());
    if (auto ok = signing::append_lp(out, child_roster_digest); !ok) return fail(ok.error());
    crypto::append_u64_be(out, parent_epoch);
    if (auto ok = signing::append_lp(out, setup_digest); !ok) return fail(ok.error());
    if (auto ok = signing::append_lp(out, ceremony_id); !ok) return fail(ok.error());
    return out;
}

Result<crypto::Digest32> EnrolleeAdmission::digest() const {
    auto bytes = encode();
    if (!bytes) return fail(bytes.error());
    return crypto::sha256(*bytes);
}

// The eight indices are computed from the digest of the whole encoding, so a difference in any
// encoded field, a threshold for instance, feeds a different digest into them.
Result<std::array<std::uint8_t, 8>> EnrolleeAdmission::sas_indices() const {
    auto d = digest();
    if (!d) return fail(d.error());
    return pelu_ssh_auth::ecies::emoji_fingerprint_indices_from_bytes(*d);
}

// Compares the stored channel keys, identity and ceremony with the caller's values and reports the
// first difference. Thresholds, group key and setup digest aren't compared here.
Result<void> EnrolleeAdmission::verify_channel_binding(const Key33& host_channel_key_in,
                                                       const Key33& enrollee_channel_key_in,
                                                       const Key33& enrollee_auth_key_in,
                                                       const Bytes32& ceremony_id_in) const {
    if (host_channel_key != host_channel_key_in)
        return mismatch("the admission names another host channel key");
    if (enrollee_channel_key != enrollee_channel_key_in)
        return mismatch("the admission names another enrollee channel key");
    if (enrollee_auth_key != enrollee_auth_key_in)
        return mismatch("the admission targets another enrollee identity");
    if (ceremony_id != ceremony_id_in) return mismatch("the admission names another ceremony");
    return {};
}

// Meant for the setup that comes back with the signature in it: without the signature it must give
// the confirmed digest, and the signature must be the one this device sent.
Result<void> ConfirmedEnrolleeAdmission::require_setup_matches(
    const ReconfigureSetup& setup, crypto::ByteView sent_binding_signature) const {
    // for_setup hashed the setup while it had no binding signature, so that same form has to be
    // restored before the digests can be compared.
    auto digest = setup.without_binding().digest(parent_epoch);
    if (!digest) return fail(digest.error());
    if (*digest != setup_digest) return mismatch("the setup differs from the confirmed admission");
    if (crypto::sha256(setup.child_roster) != child_roster_digest)
        return mismatch("the setup's child roster differs from the confirmed admission");
    const auto& binding = setup.enrollee_binding_signature;
    // The four-iterator std::equal compares lengths too, so a shortened or extended signature is
    // refused. The test for a missing binding has to come first because the comparison
    // dereferences it.
    if (!binding || !std::equal(binding->begin(), binding->end(), sent_binding_signature.begin(),
                                sent_binding_signature.end()))
        return mismatch("the setup's binding signature differs from the one this device sent");
    return {};
}

// Draws the inputs from the confirmed fields, so the device signs for the group, state and
// ceremony it confirmed and not for values passed in afterwards.
Result<crypto::Bytes> ConfirmedEnrolleeAdmission::consent_binding_signing_message() const {
    return enrollee_consent_binding_signing_message(enrollee_auth_key, group_key, parent_state_id,
                                                    ceremony_id);
}

// The nonce is derived and not random, so a verifier can recompute it from the same three values
// and it needn't be sent.
Result<Bytes32> enrollee_auth_proof_nonce(const Bytes32& ceremony_id, const Key33& host_auth_key,
                                          const Key33& enrollee_auth_key) {
    if (!is_p256_point(host_auth_key))
        return fail(AdmissionError::malformed("the host auth key isn't a P-256 key"));
    if (!is_p256_point(enrollee_auth_key))
        return fail(AdmissionError::malformed("the enrollee auth key isn't a P-256 key"));
    if (host_auth_key == enrollee_auth_key)
        return fail(
            AdmissionError::malformed("the auth proof's host and enrollee keys must differ"));
    // The label is constant and the inputs have fixed sizes of 32, 33 and 33 bytes, so joining
    // them without length prefixes is unambiguous. Swapping the two keys gives a different nonce.
    return crypto::Sha256()
        .update(kAuthProofLabel)
        .update(ceremony_id)
        .update(host_auth_key)
        .update(enrollee_auth_key)
        .finalize();
}

Result<crypto::Bytes> enrollee_auth_proof_signing_message(const Bytes32& ceremony_id,
                                                          const Key33& host_auth_key,
                                                          const Key33& enrollee_auth_key) {
    auto nonce = enrollee_auth_proof_nonce(ceremony_id, host_auth_key, enrollee_auth_key);
    if (!nonce) return fail(nonce.error());
    // The parts have fixed widths: 2 + 33 + 1 + 33 + 32 + 32 = 133 bytes. Their order and the
    // literal bytes are covered by the signature, so altering them breaks verification of existing
    // proofs.
    crypto::Bytes out;
    out.reserve(kAuthProofMessageSize);
    out.push_back(0x06);
    out.push_back(0xF0);
    crypto::append(out, enrollee_auth_key);
    out.push_back(0x01);
    crypto::append(out, host_auth_key);
    crypto::append(out, *nonce);
    crypto::append(out, crypto::sha256(kAuthProofLabel));
    return out;
}

// The enrollee's key both enters the message and checks the signature, while host key and ceremony
// id enter the message, so a proof made for another host or ceremony doesn't verify.
Result<void> verify_enrollee_auth_proof(const Bytes32& ceremony_id, const Key33& host_auth_key,
                                        const Key33& enrollee_auth_key,
                                        crypto::ByteView signature_der) {
    auto message =
        enrollee_auth_proof_signing_message(ceremony_id, host_auth_key, enrollee_auth_key);
    if (!message) return fail(message.error());
    return signing::verify_signature(enrollee_auth_key, signature_der, *message,
                                     "the enrollee auth proof doesn't verify");
}

// Used by the signing side through ConfirmedEnrolleeAdmission and by the verifying side below,
// which keeps both on identical bytes.
Result<crypto::Bytes> enrollee_consent_binding_signing_message(const Key33& enrollee_auth_key,
                                                               const Bytes32& group_key,
                                                               const Bytes32& parent_state_id,
                                                               const Bytes32& ceremony_id) {
    if (!is_p256_point(enrollee_auth_key))
        return fail(AdmissionError::malformed("the enrollee auth key isn't a P-256 key"));
    crypto::Bytes statement;
    // One 33-byte key and three 32-byte values make 129 bytes, and a four-byte length before each
    // of the four fields adds 16, giving 145.
    statement.reserve(145);
    for (crypto::ByteView field :
         {crypto::ByteView(enrollee_auth_key), crypto::ByteView(group_key),
          crypto::ByteView(parent_state_id), crypto::ByteView(ceremony_id)}) {
        if (auto ok = signing::append_lp(statement, field); !ok) return fail(ok.error());
    }
    return signing::canonical_message(kConsentBindingLabel, statement);
}

// Group, state and ceremony are the caller's own values, so a signature bound to different ones is
// refused even when the enrollee's key did make it.
Result<void> verify_enrollee_consent_binding(const Key33& enrollee_auth_key,
                                             crypto::ByteView signature_der,
                                             const Bytes32& group_key,
                                             const Bytes32& parent_state_id,
                                             const Bytes32& ceremony_id) {
    auto message = enrollee_consent_binding_signing_message(enrollee_auth_key, group_key,
                                                            parent_state_id, ceremony_id);
    if (!message) return fail(message.error());
    return signing::verify_signature(enrollee_auth_key, signature_der, *message,
                                     "the enrollee binding signature is missing or invalid");
}

}  // namespace pelu_admission::enrollee
