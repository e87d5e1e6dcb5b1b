// Admitting one new device (the enrollee) into an existing group through an
// add-signer change. The host member binds the enrollee to the change's
// setup, to both ends of their setup channel and to the ceremony in an
// EnrolleeAdmission; both devices show the eight emoji of its digest, so the
// people compare them before anything is signed. The enrollee proves it holds
// its auth key (the auth proof) and, after its person confirmed the emoji,
// signs the consent binding that the contributors later check.
//
//   host:     setup without binding → EnrolleeAdmission::for_setup → show
//             sas_indices(), send encode() and the setup bytes
//   enrollee: sign enrollee_auth_proof_signing_message; read the admission
//             back, verify_channel_binding, show sas_indices(); once
//             confirmed keep a ConfirmedEnrolleeAdmission and sign its
//             consent_binding_signing_message
//   host:     verify_enrollee_consent_binding, then place the signature into
//             the setup as its enrollee_binding_signature
//   enrollee: when the change arrives, require_setup_matches
#pragma once

#include <array>
#include <cstdint>

#include "crypto/bytes.hpp"
#include "crypto/sha256.hpp"
#include "pelu_admission/error.hpp"
#include "pelu_admission/reconfigure_setup.hpp"
#include "pelu_admission/signing.hpp"

namespace pelu_admission::enrollee {

using reconfigure_setup::ReconfigureSetup;

inline constexpr std::size_t kAdmissionTranscriptSize = 354;
inline constexpr std::size_t kAuthProofMessageSize = 133;

struct EnrolleeAdmission {
    Bytes32 parent_state_id{};
    // The parent state's x-only group public key.
    Bytes32 group_key{};
    // SHA-256 of the setup's child roster bytes.
    Bytes32 child_roster_digest{};
    // The setup's digest without a binding signature, under parent_epoch.
    Bytes32 setup_digest{};
    Bytes32 ceremony_id{};
    std::uint64_t parent_epoch = 0;
    std::uint16_t parent_threshold = 0;
    std::uint16_t child_threshold = 0;
    std::uint16_t participant_count = 0;
    Key33 host_channel_key{};
    Key33 enrollee_channel_key{};
    Key33 enrollee_auth_key{};

    // The admission of a setup that does not yet carry a binding signature
    // (Malformed "the enrollee admission must precede the enrollee binding
    // signature" otherwise).
    static Result<EnrolleeAdmission> for_setup(const Key33& host_channel_key,
                                               const Key33& enrollee_channel_key,
                                               const ReconfigureSetup& setup,
                                               const Bytes32& group_key, std::uint64_t parent_epoch,
                                               const Bytes32& ceremony_id);

    // The 354-byte admission transcript, version 2; the one canonical form.
    Result<crypto::Bytes> encode() const;
    // SHA-256 of the transcript.
    Result<crypto::Digest32> digest() const;
    // The eight 6-bit emoji indices of the digest.
    Result<std::array<std::uint8_t, 8>> sas_indices() const;

    // The joining device's check that the admission it read names its own
    // channel end, the host's, itself and the ceremony; Mismatch naming the
    // first field that differs (host channel key, enrollee channel key,
    // enrollee identity, ceremony).
    Result<void> verify_channel_binding(const Key33& host_channel_key,
                                        const Key33& enrollee_channel_key,
                                        const Key33& enrollee_auth_key,
                                        const Bytes32& ceremony_id) const;

    bool operator==(const EnrolleeAdmission&) const = default;
};

// The admission after the joining device's person confirmed the emoji. The
// device stores it together with the binding signature it sent.
struct ConfirmedEnrolleeAdmission : EnrolleeAdmission {
    ConfirmedEnrolleeAdmission() = default;
    explicit ConfirmedEnrolleeAdmission(const EnrolleeAdmission& admission)
        : EnrolleeAdmission(admission) {}

    // The delivered change's setup must be the one confirmed (its digest
    // without binding and its child roster) and carry exactly the binding
    // signature this device sent. Mismatch otherwise.
    Result<void> require_setup_matches(const ReconfigureSetup& setup,
                                       crypto::ByteView sent_binding_signature) const;
    // The consent-binding signing message of this admission's enrollee auth
    // key, group key, parent state id and ceremony id.
    Result<crypto::Bytes> consent_binding_signing_message() const;

    bool operator==(const ConfirmedEnrolleeAdmission&) const = default;
};

// SHA-256("pelu/add-signer/enrollee-auth-key-proof/v1" ‖ ceremony id ‖ host
// auth key ‖ enrollee auth key). Both keys must be P-256 points and differ:
// a proof in which the host names itself as the enrollee proves nothing.
Result<Bytes32> enrollee_auth_proof_nonce(const Bytes32& ceremony_id, const Key33& host_auth_key,
                                          const Key33& enrollee_auth_key);
// 06 F0 ‖ enrollee auth key ‖ 01 ‖ host auth key ‖ nonce ‖ SHA-256 of the
// proof label (133 bytes); the joining device signs it with its auth key.
Result<crypto::Bytes> enrollee_auth_proof_signing_message(const Bytes32& ceremony_id,
                                                          const Key33& host_auth_key,
                                                          const Key33& enrollee_auth_key);
// Malformed "the enrollee auth proof doesn't verify" unless the signature
// holds under the enrollee auth key.
Result<void> verify_enrollee_auth_proof(const Bytes32& ceremony_id, const Key33& host_auth_key,
                                        const Key33& enrollee_auth_key,
                                        crypto::ByteView signature_der);

// canonical_message("pelu/add-signer/enrollee-consent-binding/v2", lp enrollee
// auth key ‖ lp group key ‖ lp parent state id ‖ lp ceremony id).
Result<crypto::Bytes> enrollee_consent_binding_signing_message(const Key33& enrollee_auth_key,
                                                               const Bytes32& group_key,
                                                               const Bytes32& parent_state_id,
                                                               const Bytes32& ceremony_id);
// Malformed "the enrollee binding signature is missing or invalid" unless the
// signature holds under the enrollee auth key.
Result<void> verify_enrollee_consent_binding(const Key33& enrollee_auth_key,
                                             crypto::ByteView signature_der,
                                             const Bytes32& group_key,
                                             const Bytes32& parent_state_id,
                                             const Bytes32& ceremony_id);

}  // namespace pelu_admission::enrollee
