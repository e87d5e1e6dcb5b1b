// Successor certificates: the statement that one certified group state (the
// child) succeeds another (the parent, named only by its StateId), with the
// attestations of the members that vouch for it.
//
// READ THIS BEFORE TRUSTING A CERTIFICATE. A SuccessorCertificate that exists
// (built here, or decoded from CBOR) has passed checks of FORM only:
//
//   - the child state is well formed and the derived fields (child id, kind,
//     payload hash, protocol family, capabilities, statement hash) agree
//     with it;
//   - the kind agrees with its typed payload and with the shape of the child;
//   - every attestation carries a valid P-256 key and a canonical low-S DER
//     signature, the attesters are strictly ascending and unique, and - for
//     reconfigure and substitution certificates only - each signature verifies
//     under the attester's OWN key over the statement.
//
// It has NOT been checked that the attesters are members of the parent
// state, that there are enough of them for the parent's threshold, that the
// parent is the state the caller believes it is, or - for a founding
// certificate - that any attestation signature verifies, that the founders
// are the proven live set, that the CertEq signatures verify, or that the
// parent id is the genesis binding of the child. A stranger can make a
// certificate that passes everything here with keys of his own. Those
// questions belong to the verifiers of certified edges, which hold the parent
// state; only their verdict makes a certificate trustworthy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/substitution.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/founding.hpp"
#include "pelu_types/types/id_codecs.hpp"
#include "pelu_types/types/identifiers.hpp"

namespace pelu_types::types::certified_state {

// ---- transition kind -------------------------------------------------------------

enum class TransitionKind { Founding, Reconfigure, Substitution };

constexpr auto cbor_enum_variants(TransitionKind) {
    return std::array{
        cbor::EnumVariant<TransitionKind>{TransitionKind::Founding, "founding_roster_v1"},
        cbor::EnumVariant<TransitionKind>{TransitionKind::Reconfigure, "reconfigure_roster_v1"},
        cbor::EnumVariant<TransitionKind>{TransitionKind::Substitution, "substitution_roster_v1"}};
}
// "founding_roster_v1", "reconfigure_roster_v1" or "substitution_roster_v1":
// the display form and the CBOR form.
std::string_view to_string(TransitionKind kind) noexcept;

// The kind as its text. Reading also takes a byte string with the same bytes.
struct TransitionKindCodec {
    void write(cbor::Writer& w, const TransitionKind& kind) const;
    cbor::ReadResult<TransitionKind> read(cbor::Reader& r, cbor::as<TransitionKind>) const;
    std::string expecting() const { return "enum"; }
};
inline constexpr TransitionKindCodec transition_kind_codec{};

// ---- attestation -----------------------------------------------------------------

// One member's attestation: its auth key and its ECDSA P-256 signature over
// the certificate's attestation_signing_message(). Not checked on its own;
// the certificate checks it when it is built.
struct ThresholdAttestation {
    crypto::ByteArray<33> attester_id{};
    crypto::Bytes signature;  // canonical low-S DER

    bool operator==(const ThresholdAttestation&) const = default;

    static constexpr auto cbor_record() {
        using A = ThresholdAttestation;
        return cbor::record("ThresholdAttestation",
                            cbor::field("attester_id", &A::attester_id, cbor::byte_array_33),
                            cbor::field("signature", &A::signature, cbor::byte_list));
    }
};

// The attester's verifying key and its parsed signature: the form an
// attestation must have to be carried at all. Says nothing about what the
// signature signs.
struct AttestationCarryingForm {
    crypto::p256::PublicKey verifying_key;
    crypto::p256::Signature signature;
};
error::Result<AttestationCarryingForm> validate_threshold_attestation_carrying_form(
    const ThresholdAttestation& attestation);

// ---- transition statement ------------------------------------------------------

// What is hashed and signed: parent id, child id, kind, payload hash,
// protocol family and capabilities. A view of a certificate's fields (or of
// the values a certificate is being built from); it must not outlive them.
class TransitionStatement {
  public:
    TransitionStatement(const StateId& parent_state_id, const StateId& child_state_id,
                        TransitionKind transition_kind,
                        const crypto::ByteArray<32>& transition_payload_hash,
                        const std::string& protocol_family,
                        const std::vector<std::string>& required_capabilities) noexcept
        : parent_state_id_(&parent_state_id),
          child_state_id_(&child_state_id),
          transition_kind_(transition_kind),
          transition_payload_hash_(&transition_payload_hash),
          protocol_family_(&protocol_family),
          required_capabilities_(&required_capabilities) {}

    const StateId& parent_state_id() const noexcept { return *parent_state_id_; }
    const StateId& child_state_id() const noexcept { return *child_state_id_; }
    TransitionKind transition_kind() const noexcept { return transition_kind_; }
    const crypto::ByteArray<32>& transition_payload_hash() const noexcept {
        return *transition_payload_hash_;
    }
    const std::string& protocol_family() const noexcept { return *protocol_family_; }
    const std::vector<std::string>& required_capabilities() const noexcept {
        return *required_capabilities_;
    }

    // Written only.
    static constexpr auto cbor_record() {
        using S = TransitionStatement;
        using cbor::field;
        return cbor::record(
            "TransitionStatement", field("parent_state_id", &S::parent_state_id),
            field("child_state_id", &S::child_state_id),
            field("transition_kind", &S::transition_kind, transition_kind_codec),
            field("transition_payload_hash", &S::transition_payload_hash, cbor::byte_array_32),
            field("protocol_family", &S::protocol_family),
            field("required_capabilities", &S::required_capabilities));
    }

  private:
    const StateId* parent_state_id_;
    const StateId* child_state_id_;
    TransitionKind transition_kind_;
    const crypto::ByteArray<32>* transition_payload_hash_;
    const std::string* protocol_family_;
    const std::vector<std::string>* required_capabilities_;
};

// ---- certificate ---------------------------------------------------------------

// The certificate's fields as they travel: the reading form, and also how a
// certificate keeps them. The child is optional here only because a state
// cannot be made empty; in a certificate it is always present.
struct SuccessorCertificateWire {
    StateId parent_state_id;
    std::optional<ChildPublicState> child_public_state;
    StateId child_state_id;
    TransitionKind transition_kind = TransitionKind::Reconfigure;
    crypto::ByteArray<32> transition_payload_hash{};
    std::string protocol_family;
    std::vector<std::string> required_capabilities;
    crypto::ByteArray<32> certificate_statement_hash{};
    std::vector<ThresholdAttestation> attestations;
    std::optional<FoundingDkgProofV1> founding_dkg_proof;
    std::optional<substitution::SubstitutionEdgeContext> substitution;

    bool operator==(const SuccessorCertificateWire&) const = default;

    static constexpr auto cbor_record() {
        using W = SuccessorCertificateWire;
        using cbor::field;
        return cbor::record(
            "SuccessorCertificateWire", field("parent_state_id", &W::parent_state_id),
            // Required although held in an optional: a missing key is refused.
            cbor::Field<W, decltype(&W::child_public_state), cbor::CustomCodec<ChildPublicState>>{
                "child_public_state", &W::child_public_state, {}, cbor::Presence::Required},
            field("child_state_id", &W::child_state_id),
            field("transition_kind", &W::transition_kind, transition_kind_codec),
            field("transition_payload_hash", &W::transition_payload_hash, cbor::byte_array_32),
            field("protocol_family", &W::protocol_family),
            field("required_capabilities", &W::required_capabilities),
            field("certificate_statement_hash", &W::certificate_statement_hash,
                  cbor::byte_array_32),
            field("attestations", &W::attestations),
            field("founding_dkg_proof", &W::founding_dkg_proof),
            field("substitution", &W::substitution));
    }
};

class SuccessorCertificate {
  public:
    // A reconfigure certificate: no typed payload; the payload hash is the
    // child's state id. Every attestation must verify under its attester's
    // own key.
    static error::Result<SuccessorCertificate> create(
        ChildPublicState child, std::vector<ThresholdAttestation> attestations);
    // A founding certificate carrying the DKG proof. The attestations are
    // checked for form only: their signatures are NOT verified here.
    static error::Result<SuccessorCertificate> create_founding(
        ChildPublicState child, FoundingDkgProofV1 proof,
        std::vector<ThresholdAttestation> attestations);
    // A substitution certificate carrying the edge context of the ceremony id
    // and the artifact. Every attestation must verify under its attester's
    // own key.
    static error::Result<SuccessorCertificate> create_substitution(
        ChildPublicState child, const crypto::ByteArray<32>& ceremony_id,
        substitution::SubstitutionArtifact artifact,
        std::vector<ThresholdAttestation> attestations);

    // Re-checks everything the constructors establish, except the form and
    // verification of the attestation signatures.
    error::Result<void> validate() const;

    // The rules that tie a kind to its payload and to the shape of the child.
    // Null pointers stand for absent payloads.
    static error::Result<void> validate_transition_shape(
        const ChildPublicState& child, TransitionKind kind,
        const FoundingDkgProofV1* founding_dkg_proof,
        const substitution::SubstitutionEdgeContext* substitution);

    // The statement made from the certificate's stored fields.
    TransitionStatement statement() const noexcept;
    // SHA-256 of "pelu/transition-certificate/v1" and the statement's CBOR;
    // attestation messages of the ceremonies carry it.
    error::Result<crypto::ByteArray<32>> statement_hash() const;
    // The bytes every attester signs (and every verifier checks against): the
    // statement's CBOR in the canonical P-256 message frame.
    error::Result<crypto::Bytes> attestation_signing_message() const;

    const StateId& parent_state_id() const noexcept { return f_.parent_state_id; }
    const ChildPublicState& child_public_state() const noexcept { return *f_.child_public_state; }
    const StateId& child_state_id() const noexcept { return f_.child_state_id; }
    TransitionKind transition_kind() const noexcept { return f_.transition_kind; }
    const crypto::ByteArray<32>& transition_payload_hash() const noexcept {
        return f_.transition_payload_hash;
    }
    const std::string& protocol_family() const noexcept { return f_.protocol_family; }
    const std::vector<std::string>& required_capabilities() const noexcept {
        return f_.required_capabilities;
    }
    const crypto::ByteArray<32>& certificate_statement_hash() const noexcept {
        return f_.certificate_statement_hash;
    }
    // Ascending by attester_id. Form-checked only; see the top of this file.
    const std::vector<ThresholdAttestation>& attestations() const noexcept {
        return f_.attestations;
    }
    const std::optional<FoundingDkgProofV1>& founding_dkg_proof() const noexcept {
        return f_.founding_dkg_proof;
    }
    const std::optional<substitution::SubstitutionEdgeContext>& substitution() const noexcept {
        return f_.substitution;
    }

    bool operator==(const SuccessorCertificate&) const = default;

    // A map of 9 entries, or 10 with the typed payload last. The reader
    // rebuilds the certificate through the constructor its payload selects
    // (so decoding a reconfigure or substitution certificate verifies every
    // attestation signature against its attester's key) and refuses input
    // whose values the rebuild does not reproduce. A decoded certificate is
    // no more trustworthy than a built one: see the top of this file.
    static void cbor_write(cbor::Writer& w, const SuccessorCertificate& c);
    static cbor::ReadResult<SuccessorCertificate> cbor_read(cbor::Reader& r);
    static constexpr std::string_view cbor_expecting = "struct SuccessorCertificateWire";

  private:
    friend struct SuccessorCertificateTestAccess;  // tests spoil fields that the constructors would
                                                   // refuse
    explicit SuccessorCertificate(SuccessorCertificateWire f) : f_(std::move(f)) {}

    static error::Result<SuccessorCertificate> build(
        ChildPublicState child, std::vector<ThresholdAttestation> attestations,
        std::optional<FoundingDkgProofV1> founding_dkg_proof,
        std::optional<substitution::SubstitutionEdgeContext> substitution);

    SuccessorCertificateWire f_;
};

}  // namespace pelu_types::types::certified_state
