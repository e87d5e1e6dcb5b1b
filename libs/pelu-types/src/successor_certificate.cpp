/*
 * Builds, re-checks and decodes certificates that bind a child state to its parent, to the kind of
 * transition between them and to the attestations for it. The three create functions feed one
 * build routine, which derives the ids, payload hash and statement hash, then checks the
 * attestations. Decoding runs the same build on the transmitted child, payload and attestations
 * and compares the outcome with what was sent, so derived values are recomputed rather than
 * believed. validate repeats the structural and hash checks on a finished certificate and shares
 * the transition shape rules with build.
 */
#include "pelu_types/types/successor_certificate.hpp"

#include <algorithm>
#include <utility>

#include "crypto/debug_text.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/types/domain_hash.hpp"
#include "pelu_types/types/field_checks.hpp"
#include "validation_errors.hpp"

namespace pelu_types::types::certified_state {

namespace {

using crypto::ByteArray;
using crypto::Bytes;
using error::CryptoError;
using internal::refuse;
using substitution::SubstitutionArtifact;
using substitution::SubstitutionEdgeContext;

// ["a", "b"]: each text quoted and escaped, so that whatever a peer sent
// stays on one line of the error.
std::string debug_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) out += ", ";
        out += crypto::debug_quoted(texts[i]);
    }
    return out + "]";
}

// Keeps the ids in list order, so the order check sees the order that the attestations really
// have.
std::vector<ByteArray<33>> attester_ids(const std::vector<ThresholdAttestation>& attestations) {
    std::vector<ByteArray<33>> ids;
    ids.reserve(attestations.size());
    for (const auto& a : attestations) ids.push_back(a.attester_id);
    return ids;
}

// A certificate without attestations passes here, and no count is compared with the threshold.
// With one or more, the ids go to the shared key-order check.
error::Result<void> validate_attester_order(const std::vector<ThresholdAttestation>& attestations) {
    if (attestations.empty()) return {};
    return validate_sorted_unique_auth_keys("attestations", attester_ids(attestations));
}

// Shared by build and cbor_read, so both report a double payload with the same field and wording.
CryptoError both_payloads_error() {
    return CryptoError::validation(
        "transition_kind", "a certificate cannot carry both founding and substitution payloads",
        std::nullopt, "at most one typed transition payload",
        "founding and substitution payloads present");
}

// The shape rules of a founding: the child must be exactly the first state
// that the proven key generation produced.
error::Result<void> validate_founding_shape(const ChildPublicState& child,
                                            const FoundingDkgProofV1& proof) {
    const auto& context = child.founding_context();
    // Absence has to be refused first, as the checks below dereference the context.
    if (!context)
        return refuse("founding_context", "founding_roster_v1 requires founding_context",
                      "founding_context present", "absent");
    const auto& live = context->founding_live_set();
    const auto& transcript = proof.transcript();
    // With transcript participants A, B, C and a live set of A, B this refuses, even if two
    // founders would meet the threshold.
    if (live != transcript.participant_auth_keys())
        return refuse("founding_live_set",
                      "founding live set must equal the DKG transcript participant set",
                      "exact DKG participant set", "set mismatch");
    // Ties the child to one particular key generation run. The same participants could complete
    // two runs with different transcripts, which the set comparison above cannot tell apart.
    if (context->certeq_transcript_hash() != transcript.certeq_transcript_hash())
        return refuse("certeq_transcript_hash",
                      "child founding context does not commit to the proof transcript",
                      "SHA-256(proof eq_input)", "transcript hash mismatch");
    if (transcript.threshold() != child.threshold())
        return refuse("threshold", "founding proof threshold does not match child state",
                      std::to_string(child.threshold()), std::to_string(transcript.threshold()));
    const auto& participants = child.participants();
    // The binary search needs participants in ascending auth key order; in an unsorted list a
    // known founder could be reported as unknown.
    for (const auto& key : live) {
        const bool known =
            std::ranges::binary_search(participants, key, std::ranges::less{},
                                       [](const ChildParticipant& p) { return p.auth_key(); });
        if (!known)
            return refuse("founding_live_set",
                          "founding live set must be a subset of child participants",
                          "live set subset of participants", "unknown live founder");
    }
    // With a threshold of 3, live founders A and B are refused as 2 against ">= 3"; a third live
    // founder makes the check pass.
    if (live.size() < child.threshold())
        return refuse("founding_live_set", "founding live count must be at least the threshold",
                      ">= " + std::to_string(child.threshold()), std::to_string(live.size()));
    // The founding epoch is 1, not 0, so a child left at 0 is refused just like one at 2.
    if (child.group_epoch() != 1)
        return refuse("group_epoch", "certified founding must create group epoch 1", "1",
                      std::to_string(child.group_epoch()));
    if (!child.chain_code())
        return refuse("chain_code", "certified founding requires the DKG chain code",
                      "chain_code present", "absent");
    // A first state has no predecessor, so a member that is not New, or an identity already
    // retired or tombstoned, would point to history that does not exist.
    const bool all_new = std::all_of(participants.begin(), participants.end(), [](const auto& p) {
        return p.membership_kind() == MembershipKind::New;
    });
    if (!all_new || !child.retired_logical_ids().empty() || !child.tombstoned_logical_ids().empty())
        return refuse(
            "participants",
            "certified founding requires all-New participants and empty retired/tombstoned sets",
            "all New; no retired or tombstoned identities", "non-genesis membership shape");
    // The construction decides whether a member may have been absent at the founding. Take
    // participants A, B, C, live set A, B and threshold 2: the subset and threshold checks above
    // pass, ve-capsule-secp256k1-v1 accepts the dormant C, and none-all-live-v1 refuses it.
    auto construction = child.package_construction();
    if (!construction) return std::unexpected(std::move(construction.error()));
    switch (*construction) {
        case PackageConstructionId::SplitPartialSecp256k1V1:
            return refuse(
                "package_construction_id", "split-partial founding is not supported in v1",
                "none-all-live-v1 or ve-capsule-secp256k1-v1", "split-partial-secp256k1-v1");
        case PackageConstructionId::VeCapsuleSecp256k1V1:
            return {};
        case PackageConstructionId::NoneAllLiveV1: {
            // Nobody can receive a forward share under this construction, so
            // every member must have been live at the founding.
            const bool every_member_live =
                live.size() == participants.size() &&
                std::equal(live.begin(), live.end(), participants.begin(),
                           [](const auto& key, const auto& p) { return key == p.auth_key(); });
            // The size comparison above comes first because std::equal walks participants for as
            // long as live lasts and would read past the end of a shorter list. With equal sizes,
            // the pairwise comparison relies on both lists having the same order.
            if (!every_member_live)
                return refuse("founding_live_set",
                              "none-all-live-v1 requires every participant to be live",
                              "founding_live_set == participants", "dormant participant present");
            return {};
        }
    }
    return {};
}

}  // namespace

// ---- transition kind -------------------------------------------------------------

std::string_view to_string(TransitionKind kind) noexcept {
    // The codec's reader compares against wire names too, so renaming one changes what is written
    // as well as what is accepted.
    return cbor::enum_wire_name(kind);
}

void TransitionKindCodec::write(cbor::Writer& w, const TransitionKind& kind) const {
    w.put_text(to_string(kind));
}

cbor::ReadResult<TransitionKind> TransitionKindCodec::read(cbor::Reader& r,
                                                           cbor::as<TransitionKind>) const {
    // Peeking leaves the item unread, so the branch that fits its type can still read it whole.
    // The name may come as a text string or a byte string; other CBOR types are refused.
    auto head = r.peek_head();
    if (!head) return std::unexpected(std::move(head.error()));
    std::string name;
    if (head->major == cbor::Major::Text) {
        auto text = r.read_text(expecting());
        if (!text) return std::unexpected(std::move(text.error()));
        name = std::move(*text);
    } else if (head->major == cbor::Major::Bytes) {
        Bytes raw;
        if (auto ok = r.read_byte_string(raw); !ok) return std::unexpected(std::move(ok.error()));
        // The bytes are taken over unchanged; a name that matches no variant ends in the error
        // below.
        name.assign(raw.begin(), raw.end());
    } else {
        return r.refuse_next(expecting());
    }
    constexpr auto variants = cbor_enum_variants(TransitionKind{});
    // Fills up as the loop goes on. A match returns early and leaves it partly filled; reaching
    // the end means it holds the complete list, which the error then uses.
    std::array<std::string_view, variants.size()> names{};
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (variants[i].wire_name == name) return variants[i].value;
        names[i] = variants[i].wire_name;
    }
    return cbor::read_fail(cbor::text::unknown_variant(name, names));
}

// ---- attestations ----------------------------------------------------------------

error::Result<AttestationCarryingForm> validate_threshold_attestation_carrying_form(
    const ThresholdAttestation& attestation) {
    // Checks form alone, a parseable key and a canonical signature, without looking at a message.
    // The parsed pair is returned so that build can verify without decoding again, and the hex
    // prefix tells which attester an error is about.
    const std::string party = hex_prefix(attestation.attester_id);
    auto key = crypto::p256::PublicKey::from_sec1(attestation.attester_id);
    if (!key)
        return std::unexpected(CryptoError::validation(
            "attestations", "attester_id is not a valid compressed P-256 point", party,
            "valid compressed P-256 auth key", "invalid SEC1 point"));
    // If (r, s) verifies under ECDSA, so does (r, n - s). Demanding low S and canonical DER leaves
    // one accepted encoding, so nobody can change a signature's bytes and still have it pass.
    auto signature = p256_ecdsa::parse_canonical_p256_der(attestation.signature);
    if (!signature)
        return std::unexpected(CryptoError::validation(
            "attestations", "attestation signature must be canonical low-S DER", party,
            "canonical low-S DER-encoded P-256 ECDSA signature",
            "malformed, non-canonical, or high-S DER"));
    return AttestationCarryingForm{std::move(*key), *signature};
}

// ---- certificate: construction ---------------------------------------------------

error::Result<SuccessorCertificate> SuccessorCertificate::create(
    ChildPublicState child, std::vector<ThresholdAttestation> attestations) {
    // With neither payload set, build treats the certificate as a reconfiguration.
    return build(std::move(child), std::move(attestations), std::nullopt, std::nullopt);
}

error::Result<SuccessorCertificate> SuccessorCertificate::create_founding(
    ChildPublicState child, FoundingDkgProofV1 proof,
    std::vector<ThresholdAttestation> attestations) {
    // Passing the proof makes build choose the founding kind, hash the proof into the statement
    // and hold the child to the founding rules.
    return build(std::move(child), std::move(attestations), std::move(proof), std::nullopt);
}

error::Result<SuccessorCertificate> SuccessorCertificate::create_substitution(
    ChildPublicState child, const ByteArray<32>& ceremony_id, SubstitutionArtifact artifact,
    std::vector<ThresholdAttestation> attestations) {
    if (auto ok = artifact.validate(); !ok) return std::unexpected(std::move(ok.error()));
    // Wraps the ceremony id with the artifact before build, since the payload hash covers both and
    // so ties the attestations to this ceremony.
    auto context = SubstitutionEdgeContext::create(ceremony_id, std::move(artifact));
    if (!context) return std::unexpected(std::move(context.error()));
    return build(std::move(child), std::move(attestations), std::nullopt, std::move(*context));
}

// The steps depend on each other: the child is validated before its id is taken, the statement
// needs the kind and payload hash, and the signature checks need the statement. A failure returns
// an error, so no partly filled certificate gets out.
error::Result<SuccessorCertificate> SuccessorCertificate::build(
    ChildPublicState child, std::vector<ThresholdAttestation> attestations,
    std::optional<FoundingDkgProofV1> founding_dkg_proof,
    std::optional<SubstitutionEdgeContext> substitution) {
    if (auto ok = child.validate(); !ok) return std::unexpected(std::move(ok.error()));
    // Makes the result independent of the order in which attestations were collected. Sorting does
    // not remove duplicates: attesters B, A, A become A, A, B, and the repeated id is left for the
    // order check below.
    std::sort(attestations.begin(), attestations.end(),
              [](const auto& a, const auto& b) { return a.attester_id < b.attester_id; });
    if (auto ok = validate_attester_order(attestations); !ok)
        return std::unexpected(std::move(ok.error()));
    auto child_state_id = child.state_id();
    if (!child_state_id) return std::unexpected(std::move(child_state_id.error()));

    SuccessorCertificateWire f;
    f.parent_state_id = child.parent_state_id();
    f.child_state_id = *child_state_id;
    f.protocol_family = child.protocol_family();
    f.required_capabilities = child.required_capabilities();
    // Asked before the branches, which would take the founding path; the shape check would then
    // refuse with its less telling pairing error.
    if (founding_dkg_proof && substitution) return std::unexpected(both_payloads_error());
    if (founding_dkg_proof) {
        f.transition_kind = TransitionKind::Founding;
        auto hash = founding_dkg_proof->transition_payload_hash();
        if (!hash) return std::unexpected(std::move(hash.error()));
        f.transition_payload_hash = *hash;
    } else if (substitution) {
        f.transition_kind = TransitionKind::Substitution;
        f.transition_payload_hash = substitution->transition_payload_hash();
    } else {
        f.transition_kind = TransitionKind::Reconfigure;
        // Without a typed payload there is nothing more to commit to, so the child id fills the
        // slot; validate holds a reconfiguration to the same equality.
        f.transition_payload_hash = f.child_state_id.bytes();
    }
    // Payloads go in as pointers, null when absent, so that build and validate can share the rules
    // without copying.
    if (auto ok = validate_transition_shape(child, f.transition_kind,
                                            founding_dkg_proof ? &*founding_dkg_proof : nullptr,
                                            substitution ? &*substitution : nullptr);
        !ok)
        return std::unexpected(std::move(ok.error()));

    // Made of six values that do not include the attestations, so adding or dropping an
    // attestation leaves the signed message and the statement hash unchanged.
    const TransitionStatement statement(f.parent_state_id, f.child_state_id, f.transition_kind,
                                        f.transition_payload_hash, f.protocol_family,
                                        f.required_capabilities);
    auto message = canonical_signing_message(statement);
    if (!message) return std::unexpected(std::move(message.error()));
    // One malformed or failing attestation rejects the whole certificate; bad entries are not
    // skipped.
    for (const auto& attestation : attestations) {
        auto form = validate_threshold_attestation_carrying_form(attestation);
        if (!form) return std::unexpected(std::move(form.error()));
        // A founding's attesters are the founders, whose standing only the
        // founding verifier can judge; here their attestations need form only.
        if (f.transition_kind == TransitionKind::Founding) continue;
        // The message comes from the values derived above, so an attestation made for another
        // child, kind or payload does not verify.
        if (!crypto::p256::verify(form->verifying_key, *message, form->signature))
            return std::unexpected(CryptoError::validation(
                "attestations",
                "attestation signature does not verify against the certificate statement",
                hex_prefix(attestation.attester_id),
                "valid signature over canonical certificate attestation message",
                "signature verification failed"));
    }
    auto statement_hash = canonical_hash(statement);
    if (!statement_hash) return std::unexpected(std::move(statement_hash.error()));
    f.certificate_statement_hash = *statement_hash;

    // Moved in last, because the shape check, the statement and the signature loop above still
    // read from these objects.
    f.child_public_state = std::move(child);
    f.attestations = std::move(attestations);
    f.founding_dkg_proof = std::move(founding_dkg_proof);
    f.substitution = std::move(substitution);
    return SuccessorCertificate(std::move(f));
}

// ---- certificate: checks ---------------------------------------------------------

error::Result<void> SuccessorCertificate::validate_transition_shape(
    const ChildPublicState& child, TransitionKind kind,
    const FoundingDkgProofV1* founding_dkg_proof, const SubstitutionEdgeContext* substitution) {
    // Spells out the pairings: reconfigure with no payload, substitution with just an edge
    // context, founding with just a proof. Others, such as a substitution without its context,
    // reach the refusal at the end. build derives the kind from the payload, while validate passes
    // the stored kind, where a mismatch can show.
    const bool post_founding =
        (kind == TransitionKind::Reconfigure && !founding_dkg_proof && !substitution) ||
        (kind == TransitionKind::Substitution && substitution && !founding_dkg_proof);
    if (post_founding) {
        // A founding context describes the first state, so a later child must not carry one.
        if (child.founding_context())
            return refuse("founding_context",
                          "non-founding transition kinds reject founding_context",
                          "founding_context absent", "present");
        auto construction = child.package_construction();
        if (!construction) return std::unexpected(std::move(construction.error()));
        // This construction depends on the whole membership being live at the founding, a
        // condition checked in validate_founding_shape and not on this path.
        if (*construction == PackageConstructionId::NoneAllLiveV1)
            return refuse("package_construction_id",
                          "none-all-live-v1 is a certified-founding construction",
                          "a post-founding construction", "none-all-live-v1");
        return {};
    }
    if (kind == TransitionKind::Founding && founding_dkg_proof && !substitution)
        return validate_founding_shape(child, *founding_dkg_proof);
    return refuse("transition_kind", "transition kind and typed payload do not pair",
                  "matching transition kind and payload", std::string(to_string(kind)));
}

// Recomputes the derived fields from the child and the payload and compares them with the stored
// ones. Attestations are checked for order here; their form and signatures are dealt with in
// build.
error::Result<void> SuccessorCertificate::validate() const {
    const ChildPublicState& child = child_public_state();
    if (auto ok = child.validate(); !ok) return std::unexpected(std::move(ok.error()));
    if (f_.parent_state_id != child.parent_state_id())
        return refuse("parent_state_id",
                      "certificate parent_state_id does not match child_public_state",
                      child.parent_state_id().debug_string(), f_.parent_state_id.debug_string());
    auto child_state_id = child.state_id();
    if (!child_state_id) return std::unexpected(std::move(child_state_id.error()));
    if (*child_state_id != f_.child_state_id)
        return refuse("child_state_id",
                      "certificate child_state_id does not match child_public_state hash",
                      child_state_id->debug_string(), f_.child_state_id.debug_string());
    const auto* proof = f_.founding_dkg_proof ? &*f_.founding_dkg_proof : nullptr;
    const auto* context = f_.substitution ? &*f_.substitution : nullptr;
    // Must come before the switch, which dereferences proof and context: once this passes,
    // Founding is known to have a proof and Substitution a context.
    if (auto ok = validate_transition_shape(child, f_.transition_kind, proof, context); !ok)
        return std::unexpected(std::move(ok.error()));
    switch (f_.transition_kind) {
        case TransitionKind::Founding: {
            auto hash = proof->transition_payload_hash();
            if (!hash) return std::unexpected(std::move(hash.error()));
            if (*hash != f_.transition_payload_hash)
                return refuse("transition_payload_hash",
                              "transition_payload_hash must commit to the founding DKG proof",
                              hex_prefix(*hash), hex_prefix(f_.transition_payload_hash));
            break;
        }
        case TransitionKind::Reconfigure:
            if (f_.transition_payload_hash != f_.child_state_id.bytes())
                return refuse("transition_payload_hash",
                              "transition_payload_hash must equal child_state_id in v1",
                              hex_prefix(f_.child_state_id.bytes()),
                              hex_prefix(f_.transition_payload_hash));
            break;
        case TransitionKind::Substitution: {
            if (auto ok = context->artifact().validate(); !ok)
                return std::unexpected(std::move(ok.error()));
            const auto hash = context->transition_payload_hash();
            if (hash != f_.transition_payload_hash)
                return refuse("transition_payload_hash",
                              "transition_payload_hash must commit to the substitution context",
                              hex_prefix(hash), hex_prefix(f_.transition_payload_hash));
            break;
        }
    }
    if (f_.protocol_family != child.protocol_family())
        return refuse("protocol_family",
                      "certificate protocol_family does not match child_public_state",
                      child.protocol_family(), f_.protocol_family);
    if (f_.required_capabilities != child.required_capabilities())
        return refuse(
            "required_capabilities", "certificate capabilities do not match child_public_state",
            debug_list(child.required_capabilities()), debug_list(f_.required_capabilities));
    // Left until the fields under the hash have been matched with the child and payload, so a
    // wrong field is reported by name and not as a bare hash mismatch.
    auto statement_hash = this->statement_hash();
    if (!statement_hash) return std::unexpected(std::move(statement_hash.error()));
    if (*statement_hash != f_.certificate_statement_hash)
        return refuse("certificate_statement_hash",
                      "certificate statement hash does not match canonical statement",
                      hex_prefix(*statement_hash), hex_prefix(f_.certificate_statement_hash));
    return validate_attester_order(f_.attestations);
}

// ---- certificate: statement ------------------------------------------------------

TransitionStatement SuccessorCertificate::statement() const noexcept {
    return TransitionStatement(f_.parent_state_id, f_.child_state_id, f_.transition_kind,
                               f_.transition_payload_hash, f_.protocol_family,
                               f_.required_capabilities);
}

// Computes the hash anew instead of returning the stored field, which is what lets validate
// compare the two.
error::Result<ByteArray<32>> SuccessorCertificate::statement_hash() const {
    return canonical_hash(statement());
}

// Gives the bytes that build verifies attestations against, so a signature over this message is
// what a rebuild expects.
error::Result<Bytes> SuccessorCertificate::attestation_signing_message() const {
    return canonical_signing_message(statement());
}

// ---- certificate: CBOR -----------------------------------------------------------

void SuccessorCertificate::cbor_write(cbor::Writer& w, const SuccessorCertificate& c) {
    cbor::write(w, c.f_);
}

cbor::ReadResult<SuccessorCertificate> SuccessorCertificate::cbor_read(cbor::Reader& r) {
    auto wire = cbor::read<SuccessorCertificateWire>(r);
    if (!wire) return std::unexpected(std::move(wire.error()));
    // The wire struct keeps the child optional, so a missing one has to be refused before the
    // rebuild dereferences it.
    if (!wire->child_public_state)
        return cbor::read_fail(cbor::text::invalid_type("null", ChildPublicState::cbor_expecting));
    // Needed although build has the same refusal: the rebuild below tests for the proof first and
    // passes on that alone, so build would not see the second payload.
    if (wire->founding_dkg_proof && wire->substitution)
        return std::unexpected(cbor::ReadError::from(both_payloads_error()));

    // The payload present picks the constructor; the kind and every derived
    // field the map carries are outputs of the rebuild, never inputs.
    error::Result<SuccessorCertificate> rebuilt = [&]() -> error::Result<SuccessorCertificate> {
        // Wire values are passed as copies, because the comparison after the rebuild still needs
        // them intact.
        if (wire->founding_dkg_proof)
            return create_founding(*wire->child_public_state, *wire->founding_dkg_proof,
                                   wire->attestations);
        if (wire->substitution)
            return create_substitution(*wire->child_public_state, wire->substitution->ceremony_id(),
                                       wire->substitution->artifact(), wire->attestations);
        return create(*wire->child_public_state, wire->attestations);
    }();
    if (!rebuilt) return std::unexpected(cbor::ReadError::from(rebuilt.error()));
    // Catches what the rebuild changed. Attestations sent as B, A come back sorted as A, B, so the
    // sent form is refused; a wrong kind, id or hash in the map shows up the same way.
    if (rebuilt->f_ != *wire) return cbor::read_fail("successor_certificate is not canonical");
    return std::move(*rebuilt);
}

}  // namespace pelu_types::types::certified_state
