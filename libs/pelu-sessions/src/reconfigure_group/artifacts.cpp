/*
 * Checks the results of a group reconfiguration and bundles them: the child's public state, its
 * forward-share packages, its attesters and this device's share. The validators hand back a
 * checked value that the caller has to use in place of the input. from_verified_parts runs them
 * before the members sign and reads the attesters from the package entries;
 * ReconfigureGroupOutput::create runs them once signatures exist and reads the attesters from the
 * certificate. into_pending_certified_state then verifies the edge from the parent and produces
 * the form to be stored, while assemble_pending_certified_state reaches that form without packages
 * or a parent.
 */
#include "pelu_sessions/sessions/reconfigure_group/artifacts.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "crypto/p256.hpp"
#include "pelu_propagation/certified_edge/edge_bundle.hpp"
#include "pelu_propagation/certified_edge/helpers.hpp"
#include "pelu_sessions/sessions/reconfigure_group/active_state.hpp"
#include "pelu_sessions/sessions/reconfigure_group/child_state_validators.hpp"
#include "pelu_sessions/sessions/reconfigure_group/input_validators.hpp"
#include "pelu_sessions/sessions/toolkit/auth.hpp"
#include "reconfigure_group/errors.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using internal::invalid;
using internal::pass;
using pelu_types::error::CryptoError;
using pelu_types::error::Result;
using pelu_types::types::certified_state::ActiveCertifiedState;
using pelu_types::types::certified_state::PackageConstructionId;
using pelu_types::types::certified_state::PackageKey;
using pelu_types::types::certified_state::PackagePublicationRecord;
using pelu_types::types::certified_state::ThresholdAttestation;
using pelu_types::types::keyshare::hex_prefix;

namespace {

// The child's package entries as publication records under `child_state_id`,
// each with its committed hash.
std::vector<PackagePublicationRecord> records_from_entries(const ChildPublicState& child,
                                                           const StateId& child_state_id) {
    // The records keep the manifest's order. The hash is the one the child state commits to, so no
    // package has to be at hand.
    std::vector<PackagePublicationRecord> out;
    out.reserve(child.package_entries().size());
    for (const auto& entry : child.package_entries())
        out.push_back(
            {PackageKey{child_state_id, entry.logical_identity_id()}, entry.package_hash(), false});
    return out;
}

// The active state of the child with this device's share, in its stored form.
Result<PendingCertifiedState> pending_state(PendingKeyShare pending, const StateId& child_state_id,
                                            const ChildPublicState& child,
                                            const SuccessorCertificate& certificate,
                                            std::vector<PackagePublicationRecord> records,
                                            std::optional<std::string> recovery_key_reference) {
    auto active = ActiveCertifiedState::create(
        std::move(pending).into_storage_payload(), child_state_id, child_state_id, child,
        certificate, std::move(records), std::nullopt, std::move(recovery_key_reference));
    if (!active) return pass(active);
    return PendingCertifiedState::from_active_state(std::move(*active));
}

// The unattested reconfiguration certificate of `child`: the one whose
// statement the members sign.
Result<SuccessorCertificate> unattested_certificate(const ChildPublicState& child) {
    // The empty attestation list is enough for hashing and signing, which depend on the child
    // alone. With a non-zero threshold such a certificate would not pass
    // validate_certificate_attestations, so it never serves as an output.
    return SuccessorCertificate::create(child, {});
}

}  // namespace

// Decodes the stored share, compares it with the child's public state and wraps it again, so the
// result is built from the very object that passed the check. The argument is consumed on success
// and on failure alike: a caller goes on with the returned value and has nothing left to retry
// with after an error.
Result<PendingKeyShare> validate_local_child_share(PendingKeyShare pending,
                                                   const ChildPublicState& child) {
    // The stored bytes are wiped when `stored` goes out of scope, the share
    // when it does or when from_key_share consumes it.
    const auto stored = std::move(pending).into_storage_payload();
    auto share = stored.load_key_share();
    if (!share) return std::unexpected(std::move(share.error()));
    // The comparison has to come before from_key_share, which takes the decoded share away.
    if (auto ok = validate_key_share_matches_child_public_state(*share, child); !ok)
        return std::unexpected(std::move(ok.error()));
    return PendingKeyShare::from_key_share(std::move(*share));
}

// Joins the two lists into one that is sorted and free of repeats. The inputs are held to
// different rules: a repeat within the parent's list is an error, while a repeat among the retired
// ids, or a retired id that is already a parent tombstone, is folded away. Parent {3, 1} with
// retired {2, 3, 2} gives {1, 2, 3}; parent {1, 1} is refused.
Result<std::vector<LogicalIdentityId>> successor_tombstones(
    std::span<const LogicalIdentityId> parent_tombstones,
    std::span<const LogicalIdentityId> retired_logical_ids) {
    std::vector<LogicalIdentityId> out(parent_tombstones.begin(), parent_tombstones.end());
    // adjacent_find only sees neighbours, so equal ids have to be brought together first. The test
    // also has to run before the retired ids are added, or an overlap between the lists would look
    // like a duplicate parent tombstone.
    std::sort(out.begin(), out.end());
    if (std::adjacent_find(out.begin(), out.end()) != out.end()) {
        return std::unexpected(CryptoError::validation(
            "parent_tombstoned_logical_ids", "parent tombstones must be unique", std::nullopt,
            "unique parent tombstones", "duplicate parent tombstone"));
    }
    out.insert(out.end(), retired_logical_ids.begin(), retired_logical_ids.end());
    // Appending broke the order, and std::unique too removes only neighbouring repeats, hence the
    // second sort.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Returns the keys in sorted order, so the same set handed in with a different order gives the
// same result. With threshold 2 and valid keys, {B, A} comes back as {A, B}, {A} fails the size
// check at the end, and {A, A} is already refused as a duplicate.
Result<std::vector<AuthKey>> validate_attester_auth_keys(std::vector<AuthKey> attester_auth_keys,
                                                         std::uint16_t threshold) {
    const std::string t = std::to_string(threshold);
    // This comes before any look at the keys, so a threshold of 0 or 1 is what gets reported even
    // when the key list is bad as well.
    if (threshold <= 1)
        return invalid("threshold", "threshold must be >= 2, got " + t, std::nullopt, ">= 2", t);
    if (attester_auth_keys.empty()) {
        return invalid("attester_auth_keys", "attester_auth_keys must not be empty", std::nullopt,
                       ">= 1 attester", "0");
    }
    // After this sort the check below can only fire on a repeated key, not on the order the caller
    // chose.
    std::sort(attester_auth_keys.begin(), attester_auth_keys.end());
    if (std::adjacent_find(attester_auth_keys.begin(), attester_auth_keys.end()) !=
        attester_auth_keys.end()) {
        return invalid("attester_auth_keys",
                       "attester_auth_keys must be strictly sorted and unique", std::nullopt,
                       "strictly sorted unique auth keys", "duplicate or unsorted");
    }
    // The attesters are the helpers whose messages the preparation
    // authenticated: each must be a key a ceremony could check a tag with.
    if (auto keys = auth::MessageAuthenticator::new_mandatory_from_bytes(
            protocol_byte::kReconfigure, crypto::ByteArray<32>{}, attester_auth_keys);
        !keys)
        return pass(keys);
    // The size counts distinct keys because repeats were refused above; otherwise {A, A} would
    // satisfy a threshold of 2.
    if (attester_auth_keys.size() < threshold) {
        return invalid("attester_auth_keys",
                       "attester set must contain at least threshold-many helpers", std::nullopt,
                       ">= " + t, std::to_string(attester_auth_keys.size()));
    }
    return attester_auth_keys;
}

// Matches the packages one to one with the child's manifest and returns them in manifest order.
// Unique keys, equal counts and a successful lookup for each entry together make the match exact.
// For entries X and Y, packages given as {Y, X} come back as X, Y, while {X, Z} has the right
// count but fails at Y. A package made for another state id fails in the same way, since the
// lookup uses child_state_id.
Result<std::vector<ForwardSharePackage>> validate_package_bundle(
    const ChildPublicState& child, const StateId& child_state_id,
    std::span<const AuthKey> attester_auth_keys, std::vector<ForwardSharePackage> packages) {
    auto construction = child.package_construction();
    if (!construction) return pass(construction);
    // Here the manifest entries stand on their own, so even a single package is an error, and the
    // empty list is the only result.
    if (*construction == PackageConstructionId::SplitPartialSecp256k1V1) {
        if (!packages.empty()) {
            return invalid("forward_share_packages",
                           "split-partial child states carry no forward-share packages",
                           std::nullopt, "0", std::to_string(packages.size()));
        }
        return std::vector<ForwardSharePackage>{};
    }

    std::map<PackageKey, ForwardSharePackage> by_key;
    for (auto& package : packages) {
        // The key is read out before the package itself is moved into the map on the next line.
        PackageKey key{package.to_state_id(), package.target_identity_id()};
        if (!by_key.try_emplace(std::move(key), std::move(package)).second) {
            return invalid("forward_share_packages",
                           "packages must be unique by canonical package key", std::nullopt,
                           "unique package keys", "duplicate package key");
        }
    }
    const auto& entries = child.package_entries();
    // With the counts equal, the loop below needs no search for leftovers: an extra package would
    // mean that some entry finds none.
    if (by_key.size() != entries.size()) {
        return invalid("forward_share_packages",
                       "packages must cover exactly the child package manifest", std::nullopt,
                       std::to_string(entries.size()), std::to_string(by_key.size()));
    }

    std::vector<ForwardSharePackage> ordered;
    ordered.reserve(entries.size());
    for (const auto& entry : entries) {
        const auto it = by_key.find(PackageKey{child_state_id, entry.logical_identity_id()});
        if (it == by_key.end()) {
            return invalid("forward_share_packages", "missing package for committed child identity",
                           entry.logical_identity_id().debug_string(), "present", "missing");
        }
        ForwardSharePackage package = std::move(it->second);
        // Erasing makes each package usable once. A manifest that named one identity twice would
        // find nothing at its second entry.
        by_key.erase(it);
        // The caps depend on the construction and are checked first, so a package over its limits
        // does not reach the comparison with its manifest entry.
        if (auto ok = package.validate_fragment_ciphertext_caps(*construction); !ok)
            return pass(ok);
        if (auto ok = validate_package_against_manifest_entry(package, entry, child, child_state_id,
                                                              attester_auth_keys,
                                                              "forward_share_packages");
            !ok)
            return pass(ok);
        ordered.push_back(std::move(package));
    }
    return ordered;
}

// Verifies each attestation over the certificate's message and returns the keys that count towards
// the threshold. Without a substitution there must be at least threshold-many; with one there must
// be exactly threshold - 1 live ones, and the substituted slot fills the last place. For threshold
// 3 that means three or more live attestations, or two live ones plus the slot, which gives three
// keys.
Result<std::vector<AuthKey>> validate_certificate_attestations(
    const SuccessorCertificate& certificate, std::uint16_t threshold) {
    constexpr std::string_view kContext = "successor_certificate";
    const auto& attestations = certificate.attestations();
    const auto& substitution = certificate.substitution();
    if (substitution) {
        // The subtraction is unsigned, so a threshold of 0 would wrap round to a huge count
        // without its own case.
        const std::size_t live = threshold == 0 ? 0 : threshold - 1u;
        if (attestations.size() != live) {
            return invalid(std::string(kContext),
                           "a substitution certificate must carry exactly threshold - 1 live "
                           "attestations",
                           std::nullopt, "== " + std::to_string(live),
                           std::to_string(attestations.size()));
        }
        // The slot is added to the result further down. If it could attest live as well, one seat
        // would count twice and its key would appear twice in the set.
        const AuthKey& slot = substitution->artifact().retired_auth_key();
        for (const auto& a : attestations) {
            if (a.attester_id == slot) {
                return invalid(std::string(kContext),
                               "the substituted slot cannot also attest live", hex_prefix(slot),
                               "no live attestation from the substituted slot",
                               "attestation present");
            }
        }
    } else if (attestations.size() < threshold) {
        return invalid(std::string(kContext),
                       "successor_certificate must carry at least threshold-many attestations",
                       std::nullopt, ">= " + std::to_string(threshold),
                       std::to_string(attestations.size()));
    }

    // All attesters sign the same message, so it is built once before the loop.
    auto message = certificate.attestation_signing_message();
    if (!message) return pass(message);
    std::vector<AuthKey> out;
    out.reserve(attestations.size() + 1);
    for (const ThresholdAttestation& a : attestations) {
        const std::string party = hex_prefix(a.attester_id);
        auto key = crypto::p256::PublicKey::from_sec1(a.attester_id);
        if (!key) {
            return invalid(
                std::string(kContext),
                "successor_certificate attester_id is not a valid compressed P-256 point", party,
                "valid compressed P-256 auth key", "invalid SEC1 point");
        }
        // Parsing comes before verification, so an encoding the parser refuses gets its own error
        // and never reaches the curve arithmetic.
        auto signature =
            parse_canonical_attestation_signature(a.attester_id, a.signature, kContext);
        if (!signature) return pass(signature);
        if (!crypto::p256::verify(*key, *message, *signature)) {
            return invalid(std::string(kContext),
                           "successor_certificate attestation does not verify", party,
                           "valid signature over canonical certificate attestation message",
                           "signature verification failed");
        }
        out.push_back(a.attester_id);
    }
    if (substitution) {
        out.push_back(substitution->artifact().retired_auth_key());
        // The slot was appended at the end and may be out of order. Without a substitution no sort
        // takes place, and the result keeps the certificate's own attestation order.
        std::sort(out.begin(), out.end());
    }
    return out;
}

// ---- prepared artifacts ------------------------------------------------------------

Result<PreparedReconfigureGroupArtifacts> PreparedReconfigureGroupArtifacts::from_verified_parts(
    std::optional<PendingKeyShare> local_pending_share, ChildPublicState child,
    std::vector<ForwardSharePackage> packages) {
    // `local_pending_share` wipes itself on every early return.
    if (auto ok = child.validate(); !ok) return pass(ok);
    const auto& entries = child.package_entries();
    // front() on an empty list is undefined behaviour, so this test has to stand before the next
    // step.
    if (entries.empty()) {
        return invalid("package_entries",
                       "child_public_state must carry at least one package entry", std::nullopt,
                       ">= 1 package entry", "0");
    }
    // The attester set is not a parameter. The first entry's set becomes the reference and the
    // others must equal it, so that one set can be held against the threshold and used for all the
    // packages below.
    const auto& attesters = entries.front().contributor_set();
    for (const auto& entry : entries) {
        if (entry.contributor_set() != attesters) {
            return invalid(
                "package_entries",
                "all child package entries must commit the same exact attester set",
                entry.logical_identity_id().debug_string(),
                pelu_propagation::certified_edge::debug_auth_keys(attesters),
                pelu_propagation::certified_edge::debug_auth_keys(entry.contributor_set()));
        }
    }
    // `attesters` refers into `child`. The validator works on its own copy, which is what the rest
    // of the function uses, so `child` can be moved away at the end.
    auto attester_keys = validate_attester_auth_keys(attesters, child.threshold());
    if (!attester_keys) return pass(attester_keys);
    auto state_id = child.state_id();
    if (!state_id) return pass(state_id);
    auto ordered = validate_package_bundle(child, *state_id, *attester_keys, std::move(packages));
    if (!ordered) return pass(ordered);
    std::optional<PendingKeyShare> checked;
    // A share is optional. Without one, `checked` stays empty and the artifacts are still valid,
    // but durability_checkpoint refuses to make a checkpoint from them.
    if (local_pending_share) {
        auto share = validate_local_child_share(std::move(*local_pending_share), child);
        // Moving out of an optional leaves it engaged, so the reset destroys the emptied holder
        // here and not at the end of the function.
        local_pending_share.reset();
        if (!share) return pass(share);
        checked = std::move(*share);
    }
    return PreparedReconfigureGroupArtifacts(std::move(child), std::move(*ordered),
                                             std::move(*attester_keys), std::move(checked));
}

// Builds the certificate afresh on each call, from the same child state as
// attestation_signing_message does, so the hash and the message belong to one statement.
Result<crypto::ByteArray<32>> PreparedReconfigureGroupArtifacts::statement_hash() const {
    auto certificate = unattested_certificate(child_public_state_);
    if (!certificate) return pass(certificate);
    return certificate->statement_hash();
}

// This is what the members sign before a certificate with signatures exists.
// validate_certificate_attestations later asks the finished certificate for its message through
// the same method, and the two must agree byte for byte or no signature verifies.
Result<crypto::Bytes> PreparedReconfigureGroupArtifacts::attestation_signing_message() const {
    auto certificate = unattested_certificate(child_public_state_);
    if (!certificate) return pass(certificate);
    return certificate->attestation_signing_message();
}

// ---- output ------------------------------------------------------------------------

Result<ReconfigureGroupOutput> ReconfigureGroupOutput::create(
    PendingKeyShare pending, ChildPublicState child, SuccessorCertificate certificate,
    std::vector<ForwardSharePackage> packages) {
    // `pending` wipes itself on every early return.
    if (auto ok = certificate.validate(); !ok) return pass(ok);
    // The threshold is read from `child` before `child` is known to be the certificate's. That
    // order holds because a differing child is refused right below, whatever its threshold.
    auto attesters = validate_certificate_attestations(certificate, child.threshold());
    if (!attesters) return pass(attesters);
    if (certificate.child_public_state() != child) {
        // The id is computed only for the error text, and computing it can fail too, in which case
        // that error is returned.
        auto given = child.state_id();
        if (!given) return pass(given);
        return invalid("child_public_state", "child_public_state must match successor_certificate",
                       std::nullopt, certificate.child_state_id().debug_string(),
                       given->debug_string());
    }
    // The two states are now known to be equal, so the certificate's id stands for the child's.
    // The packages are checked against the attesters taken from the certificate, not against a
    // list from the caller.
    auto ordered = validate_package_bundle(child, certificate.child_state_id(), *attesters,
                                           std::move(packages));
    if (!ordered) return pass(ordered);
    // The share is decoded last, once the public parts have passed, so a bad certificate or
    // package never brings it into the open.
    auto share = validate_local_child_share(std::move(pending), child);
    if (!share) return pass(share);
    return ReconfigureGroupOutput(std::move(*share), std::move(child), std::move(certificate),
                                  std::move(*ordered));
}

// Consumes the output and gives its storable form. create never sees the parent, so this is where
// the edge from parent to child is verified, before any record is made.
Result<PendingCertifiedState> ReconfigureGroupOutput::into_pending_certified_state(
    const CertifiedParentState& parent, std::optional<std::string> recovery_key_reference) && {
    // The share leaves the output first, so it is wiped with `pending` on
    // every path below.
    PendingKeyShare pending = std::move(pending_key_share_);
    // The certificate and the packages are passed without a move because both are read again
    // below, for the records and for the active state.
    auto bundle = pelu_propagation::certified_edge::CertifiedEdgeBundle::create(
        certificate_, forward_share_packages_);
    if (!bundle) return pass(bundle);
    if (auto verified = pelu_propagation::certified_edge::verify_edge_bundle(*bundle, parent);
        !verified)
        return pass(verified);

    const StateId& child_state_id = certificate_.child_state_id();
    auto construction = child_public_state_.package_construction();
    if (!construction) return pass(construction);
    std::vector<PackagePublicationRecord> records;
    // Split-partial outputs hold an empty package list, so the hashes come from the manifest. In
    // the other branch each hash is computed from the package itself, and the records follow
    // manifest order because create stored the packages that way.
    if (*construction == PackageConstructionId::SplitPartialSecp256k1V1) {
        records = records_from_entries(child_public_state_, child_state_id);
    } else {
        records.reserve(forward_share_packages_.size());
        for (const auto& package : forward_share_packages_) {
            auto hash = package.package_hash();
            if (!hash) return pass(hash);
            records.push_back(
                {PackageKey{package.to_state_id(), package.target_identity_id()}, *hash, false});
        }
    }
    return pending_state(std::move(pending), child_state_id, child_public_state_, certificate_,
                         std::move(records), std::move(recovery_key_reference));
}

// The only check made directly here is that the share fits the child. Unlike
// into_pending_certified_state it takes neither a parent nor packages, so it verifies no edge, and
// the records come from the manifest whatever the construction.
Result<PendingCertifiedState> assemble_pending_certified_state(
    const ChildPublicState& child, const StateId& child_state_id,
    const SuccessorCertificate& certificate, PendingKeyShare pending,
    std::optional<std::string> recovery_key_reference) {
    auto share = validate_local_child_share(std::move(pending), child);
    if (!share) return pass(share);
    return pending_state(std::move(*share), child_state_id, child, certificate,
                         records_from_entries(child, child_state_id),
                         std::move(recovery_key_reference));
}

}  // namespace pelu_sessions::sessions::reconfigure_group
