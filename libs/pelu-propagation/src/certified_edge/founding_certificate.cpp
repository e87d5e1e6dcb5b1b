/*
 * Verifies a certificate that has no parent state by recomputing what its child state claims from
 * the signed key generation transcript it carries, stopping at the first mismatch.
 * verify_founding_certificate sets the order: shape and frozen v1 fields, genesis binding,
 * signatures, chain code and group key, rank topology, contributors, enrollment bindings, and last
 * the checks on the child's key package. The group key summed from the round-1 commitments is
 * compared with the one in that package, and the Birkhoff parameters of the live founders select
 * the expected contributor set. The functions share no state and hand failures on through Result.
 * The optionals unwrapped on the way rely on certificate.validate() and the transition kind check
 * having passed first.
 */
#include "pelu_propagation/certified_edge/founding_certificate.hpp"

#include <algorithm>
#include <string>

#include "certified_edge/errors.hpp"
#include "crypto/debug_text.hpp"
#include "pelu_propagation/auth_key_ring.hpp"
#include "pelu_propagation/certified_edge/key_package_checks.hpp"
#include "quorix_core/keys/dkg/round1.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"
#include "quorix_secp256k1_tr/keys/dkg.hpp"

namespace pelu_propagation::certified_edge {

using internal::invalid;
using internal::violation;
using pelu_types::error::SecurityViolation;
using pelu_types::error::SerializationDirection;
using pelu_types::types::certified_state::FoundingGenesisBindingV1;
using pelu_types::types::certified_state::FoundingRosterEntryV1;
using pelu_types::types::certified_state::TransitionKind;

namespace {

// Shared by the decoding and the re-encoding failure of a round-1 package, so both carry the same
// format label and differ by direction.
constexpr std::string_view kRound1Format = "frost-dkg-round1";

// The member's FROST identifier: the ciphersuite's identifier hash of its auth
// key, refused when zero. Computed here rather than through the key
// generation's helper so that a failure names the founding.
Result<Identifier> founding_identifier(const AuthKey& auth_key) {
    // The same derivation serves the proof of knowledge check and the Birkhoff x coordinate, so an
    // auth key stands for one identifier throughout the verification.
    auto id = Identifier::create(quorix_secp256k1_tr::Secp256K1Sha256TR::HID(auth_key));
    if (!id) {
        return std::unexpected(CryptoError::primitive(
            "frost", "failed to derive founding FROST identifier: " + id.error().to_string()));
    }
    return *id;
}

// ["a", "b"]: each text quoted, so that whatever a peer sent stays on one
// line of the error.
std::string debug_texts(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) out += ", ";
        out += crypto::debug_quoted(texts[i]);
    }
    return out + "]";
}

// Keeps a missing value apart from a present one in the error text: no value gives None, the value
// 2 gives Some(2).
std::string debug_optional(const std::optional<std::size_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

}  // namespace

// Each step returns its error at once, so a result exists after all of them have passed. It
// carries the attesters, which are the whole live set in order, and the contributors, which are
// the first admissible subset of that set recomputed here rather than taken from the proof.
Result<VerifiedSuccessorCertificate> verify_founding_certificate(
    const SuccessorCertificate& certificate) {
    // For a founding certificate this already guarantees the founding
    // context, the chain code and the proof below are present, the live set
    // is the transcript's participants and sits in the roster, and the child
    // commits to the transcript.
    if (auto ok = certificate.validate(); !ok) return std::unexpected(ok.error());

    const auto kind = certificate.transition_kind();
    // This must come before the dereferences below: validate() guarantees the founding context,
    // chain code and proof for this kind of certificate, so with another kind those optionals may
    // be empty.
    if (kind != TransitionKind::Founding) {
        return invalid("transition_kind",
                       "parentless founding verification requires founding_roster_v1", std::nullopt,
                       std::string(kFoundingProtocolFamily),
                       std::string(pelu_types::types::certified_state::to_string(kind)));
    }
    const ChildPublicState& child = certificate.child_public_state();
    if (child.protocol_family() != kFoundingProtocolFamily) {
        return invalid("protocol_family", "founding protocol family is not the frozen v1 family",
                       std::nullopt, std::string(kFoundingProtocolFamily), child.protocol_family());
    }
    const std::vector<std::string> frozen_capabilities{std::string(kFoundingDkgProofCapability)};
    // Vector comparison covers length and order, so an additional capability or a repeated one is
    // refused just like a missing one.
    if (child.required_capabilities() != frozen_capabilities) {
        return invalid("required_capabilities", "founding capability set is not the frozen v1 set",
                       std::nullopt, debug_texts(frozen_capabilities),
                       debug_texts(child.required_capabilities()));
    }
    // Present: the shape rules of the certificate guarantee it (see above).
    const auto& context = *child.founding_context();
    const auto& proof = *certificate.founding_dkg_proof();
    const auto& transcript = proof.transcript();
    const auto& chain_code = *child.chain_code();

    auto package = load_child_public_key_package(child);
    if (!package) return std::unexpected(package.error());
    auto group_point = founding_public_key_package_group_point(*package);
    if (!group_point) return std::unexpected(group_point.error());
    // The x coordinate alone enters the genesis binding, and a point and its negation share it.
    // The full point is therefore kept for the comparison with the transcript's group point
    // further down, which does tell the two apart.
    auto x_only = x_only_of(*group_point, "public_key_package");
    if (!x_only) return std::unexpected(x_only.error());

    // The genesis binding is computed before any signature is looked at: a
    // certificate whose child differs from what the founders hashed is
    // refused on that alone.
    std::vector<FoundingRosterEntryV1> roster;
    roster.reserve(child.participants().size());
    // The roster entries come from all child participants, including founders who took no live
    // part. The live set goes into the binding as a separate argument.
    for (const auto& p : child.participants()) {
        auto entry = FoundingRosterEntryV1::create(p.auth_key(), p.rank());
        if (!entry) return std::unexpected(entry.error());
        roster.push_back(*entry);
    }
    // Threshold, group key, chain code, transcript hash, live set and roster all go into one hash,
    // so a change to one of them in the child shows up as a different parent id. The roster is
    // moved away here, which is why the rank check below builds its own list from the participants
    // again.
    auto binding = FoundingGenesisBindingV1::create(child.threshold(), *x_only, chain_code,
                                                    context.certeq_transcript_hash(),
                                                    context.founding_live_set(), std::move(roster));
    if (!binding) return std::unexpected(binding.error());
    auto binding_hash = binding->hash();
    if (!binding_hash) return std::unexpected(binding_hash.error());
    // With no parent to point at, a founding certificate carries the hash of its genesis binding
    // in the parent id field.
    if (*binding_hash != certificate.parent_state_id().bytes()) {
        return invalid("parent_state_id",
                       "founding parent id does not match the recomputed genesis binding",
                       std::nullopt, "recomputed founding genesis binding", "binding mismatch");
    }

    // Two separate sets of signatures are needed: the CertEq ones cover the transcript's digest
    // and are made with host keys, the attestations cover the certificate's own message and are
    // made with auth keys.
    if (auto ok = verify_founding_certeq_signatures(proof); !ok) return std::unexpected(ok.error());
    auto attesters = verify_founding_attestations(certificate, context.founding_live_set());
    if (!attesters) return std::unexpected(attesters.error());

    // The child's copy of the chain code was used in the binding above. Comparing it with the
    // transcript's value ties it to what the founders signed during key generation.
    if (transcript.chain_code() != chain_code) {
        return invalid("chain_code",
                       "founding child chain code does not derive from the signed DKG transcript",
                       std::nullopt, "tagged_hash(BIP DKG/chain_code, eq_input)",
                       "chain-code mismatch");
    }
    // The group key is worked out again from the founders' commitments, so the key in the child's
    // package is accepted because it matches the transcript and not because the package states it.
    auto dkg_point = founding_dkg_group_point(transcript);
    if (!dkg_point) return std::unexpected(dkg_point.error());
    // The key generation's point is even-Y, so a package holding the odd-Y
    // point of the same x fails here.
    if (!(*dkg_point == *group_point)) {
        return violation(SecurityViolation::MaliciousParty,
                         "founding DKG constant commitments do not match the child group key");
    }

    // The list keeps the transcript's participant order. The rank check returns its parameters in
    // the same order and the signer sets hold positions in them, so live[i] must stay the founder
    // behind parameter i.
    std::vector<RankedEntry> live;
    live.reserve(transcript.participants().size());
    for (const auto& p : transcript.participants()) live.emplace_back(p.auth_key(), p.rank());
    std::vector<RankedEntry> full;
    full.reserve(child.participants().size());
    for (const auto& p : child.participants()) full.emplace_back(p.auth_key(), p.rank());

    // Live founders and full roster are checked separately, as passing for one does not cover the
    // other: with threshold 2, an absent founder of rank 2 is refused by the second call. The
    // parameters of the live set alone are kept, since contributors are chosen among live
    // founders.
    auto live_parameters =
        verify_founding_rank_topology("founding_live_set", live, child.threshold());
    if (!live_parameters) return std::unexpected(live_parameters.error());
    if (auto ok = verify_founding_rank_topology("participants", full, child.threshold()); !ok)
        return std::unexpected(ok.error());

    // The rank check above guarantees at least one set.
    const auto sets =
        pelu_math::birkhoff::accepted_signer_sets(*live_parameters, child.threshold());
    // The positions in the first set are turned back into auth keys. If that set is {0, 1}, the
    // proof must name live[0] and live[1] in that order; naming live[0] and live[2] is refused
    // even when that pair is admissible too, so that the choice of contributors is fixed by the
    // live set.
    std::vector<AuthKey> contributors;
    for (std::size_t i : sets.front()) contributors.push_back(live[i].first);
    if (contributors != proof.contributor_set()) {
        return invalid("contributor_set",
                       "founding contributors are not the first admissible sorted-key subset",
                       std::nullopt, "lexicographically first admissible threshold subset",
                       "different admissible subset");
    }

    if (auto ok = verify_founding_enrollment_bindings(certificate); !ok)
        return std::unexpected(ok.error());
    // The comparison above covers the group key of the child's package and nothing else in it, so
    // the child goes through two further package checks before the certificate counts as verified.
    if (auto ok = verify_child_public_key_package_topology(child); !ok)
        return std::unexpected(ok.error());
    if (auto ok = verify_child_pkp_algebra_consistency(child); !ok)
        return std::unexpected(ok.error());

    return VerifiedSuccessorCertificate{certificate, std::move(*attesters),
                                        std::move(contributors)};
}

// Adds up the constant-term commitments of all participants, which gives the commitment to the
// joint secret, and then brings the sum to even Y. A package adds its term after its encoding,
// proof of knowledge and number of coefficients have been checked. An empty participant list
// leaves the sum at the identity and is refused by the check after the loop.
Result<Point> founding_dkg_group_point(const FoundingDkgTranscriptV1& transcript) {
    using quorix_core::keys::dkg::round1::Package;
    Point sum = Point::identity();
    for (const auto& p : transcript.participants()) {
        auto package = Package::deserialize(p.round1_package());
        if (!package) {
            return internal::serialization(
                SerializationDirection::Deserialize, kRound1Format,
                "failed to deserialize founding round-1 package: " + package.error().to_string());
        }
        // The decoder tolerates trailing bytes and long varints; the
        // transcript every founder signed must hold the one canonical form.
        auto encoded = package->serialize();
        if (!encoded) {
            return internal::serialization(
                SerializationDirection::Serialize, kRound1Format,
                "failed to serialize founding round-1 package: " + encoded.error().to_string());
        }
        if (*encoded != p.round1_package()) {
            return invalid("round1_package", "founding round-1 package is not canonically encoded",
                           std::nullopt, "canonical FROST round-1 package",
                           "non-canonical encoding");
        }
        // The identifier comes from the auth key of this transcript entry and is part of what the
        // proof covers, so a package placed under another founder's entry does not verify. Without
        // the proof, a constant term could be chosen from the other founders' commitments to steer
        // the sum.
        auto id = founding_identifier(p.auth_key());
        if (!id) return std::unexpected(id.error());
        if (!quorix_core::keys::dkg::verify_proof_of_knowledge(*id, package->commitment(),
                                                               package->proof_of_knowledge())) {
            return violation(SecurityViolation::Authentication,
                             "founding round-1 proof of knowledge is invalid", std::nullopt, 1);
        }
        const auto& commitment = package->commitment();
        // A polynomial for threshold t has degree t - 1 and so t coefficients, each with its
        // commitment: threshold 3 needs exactly three. A longer list would raise the number of
        // shares needed above the declared threshold, a shorter one would lower it.
        if (commitment.size() != transcript.threshold()) {
            return invalid("round1_package",
                           "founding round-1 commitment degree does not match the threshold",
                           std::nullopt, std::to_string(transcript.threshold()),
                           std::to_string(commitment.size()));
        }
        sum = sum + commitment.front();
    }
    // Tested before the parity, because the identity has no Y coordinate and cannot serve as a
    // group key.
    if (sum.is_identity()) {
        return invalid("round1_package",
                       "founding DKG constant-term commitments sum to the identity", std::nullopt,
                       "non-identity group key", "identity");
    }
    // Negation keeps x and flips the parity of Y. It is applied once to the finished sum;
    // normalising the individual commitments instead would give a different point.
    if (!sum.has_even_y()) sum = sum.negate();
    return sum;
}

// Returns the attester keys in live set order once every signature holds. The comparison of keys
// comes first, so the signature loop deals with exactly the expected founders, each in its own
// place.
Result<std::vector<AuthKey>> verify_founding_attestations(const SuccessorCertificate& certificate,
                                                          std::span<const AuthKey> live_set) {
    const auto& attestations = certificate.attestations();
    // Exactly the live founders, position by position: one missing, one
    // extra, or the same founders in another order are all refused.
    const bool exact = std::equal(
        attestations.begin(), attestations.end(), live_set.begin(), live_set.end(),
        [](const auto& attestation, const AuthKey& key) { return attestation.attester_id == key; });
    if (!exact) {
        return violation(SecurityViolation::InsufficientAttestations,
                         "founding attestations must equal the proven live set exactly");
    }
    auto ring = auth_key_ring::AuthKeyRing::create(live_set);
    if (!ring) return std::unexpected(ring.error());
    // All attesters sign the same message, so it is built once before the loop.
    auto message = certificate.attestation_signing_message();
    if (!message) return std::unexpected(message.error());
    std::vector<AuthKey> attesters;
    attesters.reserve(attestations.size());
    for (const auto& attestation : attestations) {
        if (!ring->verify_signature(attestation.attester_id, *message, attestation.signature)) {
            return violation(SecurityViolation::Authentication,
                             "invalid founding certificate attestation");
        }
        attesters.push_back(attestation.attester_id);
    }
    return attesters;
}

// Turns each entry into a Birkhoff parameter, with the identifier as x coordinate and the rank as
// derivative order, and tests the resulting set as a whole. The parameters come back in the order
// of the entries, which the caller relies on to map positions to keys. The context is used as the
// field name in errors, so a failure tells the live set from the full roster.
Result<std::vector<BirkhoffParameter>> verify_founding_rank_topology(
    std::string_view context, std::span<const RankedEntry> entries, std::uint16_t threshold) {
    const std::string field(context);
    for (const auto& [key, rank] : entries) {
        // The sharing polynomial has degree threshold - 1, so its derivative of order threshold is
        // zero and a share of that rank would carry nothing. With threshold 3, ranks 0, 1 and 2
        // pass and rank 3 is refused.
        if (rank >= threshold) {
            return invalid(field, "founding rank must be below the declared threshold",
                           std::nullopt, "rank < " + std::to_string(threshold),
                           std::to_string(rank));
        }
    }
    std::vector<BirkhoffParameter> parameters;
    parameters.reserve(entries.size());
    for (const auto& [key, rank] : entries) {
        auto id = founding_identifier(key);
        if (!id) return std::unexpected(id.error());
        auto x = identifier_x_scalar(*id);
        if (!x) return std::unexpected(x.error());
        auto parameter = BirkhoffParameter::try_create(*x, rank);
        if (!parameter) {
            // An identifier is never zero, so this cannot happen; kept as an
            // error rather than an assumption.
            return std::unexpected(
                CryptoError::primitive("birkhoff", "derived founding coordinate was zero"));
        }
        parameters.push_back(*parameter);
    }
    if (!pelu_math::birkhoff::check_valid(parameters)) {
        return invalid(field, "founding rank topology violates the Tassa/Birkhoff rule",
                       std::nullopt, "valid canonical rank topology", "invalid topology");
    }
    const auto effective = pelu_math::birkhoff::effective_threshold(parameters, threshold);
    // Comparing optionals refuses a missing effective threshold along with a different one: for a
    // declared threshold of 3, both None and Some(4) fail here.
    if (effective != std::optional<std::size_t>(threshold)) {
        return invalid(field, "founding rank topology changes the effective threshold",
                       std::nullopt, std::to_string(threshold), debug_optional(effective));
    }
    // The caller takes the front of this same list without testing it, so an empty one has to be
    // refused here.
    if (pelu_math::birkhoff::accepted_signer_sets(parameters, threshold).empty()) {
        return invalid(field, "founding rank topology has no admissible threshold subset",
                       std::nullopt, "at least one admissible subset", "none");
    }
    // Reported as a security violation rather than an invalid field. The field name leads the
    // message instead, as in "participants admits stale-share composition".
    if (!pelu_math::birkhoff::is_non_composable(parameters, threshold)) {
        return violation(SecurityViolation::MaliciousParty,
                         field + " admits stale-share composition");
    }
    return parameters;
}

// Pairs certificates with transcript participants by position and checks each signature against
// one common digest. A list that is too short fails at the first participant without a
// certificate.
Result<void> verify_founding_certeq_signatures(const FoundingDkgProofV1& proof) {
    const auto digest = proof.transcript().certeq_signing_digest();
    const auto& participants = proof.transcript().participants();
    const auto& certificates = proof.certeq_certificates();
    for (std::size_t i = 0; i < participants.size(); ++i) {
        const auto& participant = participants[i];
        // The size test must stay first, since it keeps the index in the second condition within
        // the list.
        if (i >= certificates.size() ||
            certificates[i].participant_auth_key() != participant.auth_key()) {
            return invalid("certeq_certificates",
                           "CertEq certificate does not align with the transcript participant",
                           std::nullopt, "auth-key aligned certificate", "alignment mismatch");
        }
        // The host key, not the auth key: CertEq is signed inside the key
        // generation, where a founder speaks with its host key.
        const AuthKey host_key = participant.host_public_key();
        // A ring of this single key ties the signature to this founder; another founder's host key
        // is not in it.
        auto ring = auth_key_ring::AuthKeyRing::create(std::span<const AuthKey>(&host_key, 1));
        if (!ring) return std::unexpected(ring.error());
        if (!ring->verify_signature(host_key, digest, certificates[i].signature())) {
            return violation(SecurityViolation::Authentication, "invalid founding CertEq signature",
                             std::nullopt, 3);
        }
    }
    return {};
}

// Recomputes the binding hash of every roster participant, live or not, from the parent id, auth
// key, package construction, recovery key and rank. Changing one of these in the child without
// renewing the hash is refused.
Result<void> verify_founding_enrollment_bindings(const SuccessorCertificate& certificate) {
    const ChildPublicState& state = certificate.child_public_state();
    auto construction = state.package_construction();
    if (!construction) return std::unexpected(construction.error());
    for (const auto& p : state.participants()) {
        const auto expected = pelu_types::types::certified_state::certified_enrollment_binding_hash(
            state.parent_state_id(), p.auth_key(), *construction, p.recovery_public_key(),
            p.rank());
        const auto& carried = p.enrollment_binding_hash();
        // An absent binding gets its own error, and the test has to precede the dereference in the
        // comparison below.
        if (!carried) {
            return invalid("enrollment_binding_hash",
                           "founding participant is missing its enrollment binding", std::nullopt,
                           "binding present", "absent");
        }
        if (*carried != expected) {
            return invalid("enrollment_binding_hash",
                           "founding enrollment binding does not match the certified fields",
                           std::nullopt, "recomputed binding", "binding mismatch");
        }
    }
    return {};
}

}  // namespace pelu_propagation::certified_edge
