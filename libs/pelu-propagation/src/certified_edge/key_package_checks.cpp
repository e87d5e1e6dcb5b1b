/*
 * Checks the FROST public key package carried inside a child public state, first for its form
 * (canonical bytes, threshold, one share per participant) and then for its algebra (the published
 * shares really share the group key). Each function decodes the package again from the state, so
 * no decoded object passes between them. The algebra check does not compare counts or the embedded
 * threshold, so the topology check has to run before it. The remaining function picks out one
 * participant's share for a forward share package. Failures come back as errors that name the
 * field at fault.
 */
#include "pelu_propagation/certified_edge/key_package_checks.hpp"

#include <set>
#include <vector>

#include "certified_edge/errors.hpp"
#include "pelu_dkg/identifier.hpp"
#include "pelu_math/birkhoff.hpp"

namespace pelu_propagation::certified_edge {

using internal::invalid;
using internal::violation;
using pelu_math::birkhoff::BirkhoffParameter;
using pelu_types::error::SecurityViolation;
using pelu_types::error::SerializationDirection;

// Rules out packages with surplus shares, which verify_child_pkp_algebra_consistency would not
// notice, because that function only looks up the shares of the listed participants.
Result<void> verify_child_public_key_package_topology(const ChildPublicState& state) {
    auto package = load_child_public_key_package(state);
    if (!package) return std::unexpected(package.error());

    // The decoder takes entries in any order, a repeated identifier and a
    // loose min_signers tail; only the writer's own bytes are accepted, so
    // that every member hashes one encoding of one package.
    auto reencoded = package->serialize();
    if (!reencoded) {
        return internal::serialization(
            SerializationDirection::Serialize, "frost-public-key-package",
            "failed to serialize child PublicKeyPackage: " + reencoded.error().to_string());
    }
    if (*reencoded != state.public_key_package()) {
        return invalid("public_key_package", "child PublicKeyPackage bytes are not canonical",
                       std::nullopt, "canonical serialized PublicKeyPackage",
                       "non-canonical serialized PublicKeyPackage");
    }

    // The package may decode without an embedded threshold, so absence is reported separately
    // before the value is dereferenced.
    const auto min_signers = package->min_signers();
    if (!min_signers) {
        return invalid("threshold", "child PublicKeyPackage is missing min_signers", std::nullopt,
                       "embedded threshold present", "missing");
    }
    if (*min_signers != state.threshold()) {
        return invalid(
            "threshold", "child PublicKeyPackage min_signers does not match child threshold",
            std::nullopt, std::to_string(state.threshold()), std::to_string(*min_signers));
    }

    const auto& shares = package->verifying_shares();
    const auto& participants = state.participants();
    if (shares.size() != participants.size()) {
        return invalid("public_key_package",
                       "child PublicKeyPackage party count does not match child participant count",
                       std::nullopt, std::to_string(participants.size()),
                       std::to_string(shares.size()));
    }

    // The pairwise comparison below needs both sides in identifier order, which the set gives to
    // the derived side. It also exposes repeats: three participants whose identifiers are a, a and
    // b leave two entries, which cannot match three shares.
    std::set<Identifier> derived;
    for (const auto& p : participants) {
        auto id = pelu_dkg::auth_key_to_identifier(p.auth_key());
        if (!id) return std::unexpected(id.error());
        derived.insert(*id);
    }
    // The sizes are compared first because this form of std::equal takes no end for its second
    // range and would read past the last share if there were more derived identifiers than shares.
    const bool same =
        derived.size() == shares.size() &&
        std::equal(derived.begin(), derived.end(), shares.begin(),
                   [](const Identifier& a, const auto& entry) { return a == entry.first; });
    if (!same) {
        return invalid(
            "public_key_package",
            "child participant auth-key identifiers do not match PublicKeyPackage shares",
            std::nullopt, "exact participant identifier set", "identifier-set mismatch");
    }
    return {};
}

// Turns each participant into a Birkhoff parameter (coordinate and rank) and a curve point, then
// interpolates the constant term for every accepted signer set and compares it with the group key.
// The work is done on public points, so no secret share is needed.
Result<void> verify_child_pkp_algebra_consistency(const ChildPublicState& state) {
    auto package = load_child_public_key_package(state);
    if (!package) return std::unexpected(package.error());

    const auto& participants = state.participants();
    // The two vectors are filled in step, one entry per participant in roster order, because the
    // signer sets below are lists of indices into both. A participant skipped in one but not in
    // the other would pair a share with the wrong coordinate.
    std::vector<BirkhoffParameter> parameters;
    std::vector<Point> points;
    parameters.reserve(participants.size());
    points.reserve(participants.size());
    for (const auto& p : participants) {
        auto id = pelu_dkg::auth_key_to_identifier(p.auth_key());
        if (!id) return std::unexpected(id.error());
        auto x = identifier_x_scalar(*id);
        if (!x) return std::unexpected(x.error());
        auto parameter = BirkhoffParameter::try_create(*x, p.rank());
        if (!parameter) {
            // An identifier is never zero, so this cannot happen; kept as an
            // error rather than an assumption.
            return std::unexpected(
                CryptoError::primitive("birkhoff", "derived participant coordinate was zero"));
        }
        const auto share = package->verifying_shares().find(*id);
        if (share == package->verifying_shares().end()) {
            return invalid("public_key_package", "missing verifying share for participant",
                           hex_prefix(p.auth_key()), "verifying share present", "missing");
        }
        // The compressed encoding is the bridge from the FROST library's element type to the Point
        // type used by the interpolation.
        auto bytes = internal::serialize_element(share->second, "frost-verifying-share",
                                                 "child verifying share");
        if (!bytes) return std::unexpected(bytes.error());
        auto point = point_from_compressed(*bytes, "verifying_share");
        if (!point) return std::unexpected(point.error());
        parameters.push_back(*parameter);
        points.push_back(*point);
    }

    auto key_bytes = internal::serialize_element(package->verifying_key().element(),
                                                 "frost-verifying-key", "child group key");
    if (!key_bytes) return std::unexpected(key_bytes.error());
    auto group_key = point_from_compressed(*key_bytes, "verifying_key");
    if (!group_key) return std::unexpected(group_key.error());

    const std::size_t k = state.threshold();
    const auto sets = pelu_math::birkhoff::accepted_signer_sets(parameters, k);
    // With no accepted set the loop below would run zero times, and the package would pass without
    // a single share having been compared with the group key.
    if (sets.empty()) {
        return invalid("participants", "child topology has no Birkhoff-admissible signer set",
                       std::nullopt, "at least one accepted signer set", "none");
    }
    std::vector<BirkhoffParameter> set_parameters;
    std::vector<Point> set_points;
    // One matching set is not enough: a wrong share held by a participant outside that set would
    // go unseen. Each accepted set therefore has to give the same group key.
    for (const auto& set : sets) {
        set_parameters.clear();
        set_points.clear();
        for (std::size_t i : set) {
            set_parameters.push_back(parameters[i]);
            set_points.push_back(points[i]);
        }
        // The parameters and points of a set must be in the same order here, which holds because
        // both were pushed from the same index.
        const auto interpolated =
            pelu_math::birkhoff::interpolate_constant_term_point(set_parameters, set_points);
        if (!interpolated) {
            return invalid("public_key_package",
                           "accepted signer set has a singular Birkhoff matrix", std::nullopt,
                           "invertible matrix for accepted set", "singular");
        }
        if (!(*interpolated == *group_key)) {
            return violation(SecurityViolation::MaliciousParty,
                             "child verifying-share map is not a valid sharing of the group key");
        }
    }
    // This test looks at coordinates, ranks and threshold but not at the share values, so a child
    // whose shares all interpolate correctly can still be refused here.
    if (!pelu_math::birkhoff::is_non_composable(parameters, k)) {
        return violation(SecurityViolation::MaliciousParty,
                         "child topology admits stale-share composition");
    }
    return {};
}

// Resolves the forward package to a participant, derives the identifier from that participant's
// auth key and returns the matching share in its 33-byte compressed form. It does not repeat the
// canonical, threshold or algebra checks, so a caller that depends on those must run them itself.
Result<crypto::ByteArray<33>> target_verifying_share_bytes(const ChildPublicState& state,
                                                           const ForwardSharePackage& package) {
    auto target = target_participant(state, package);
    if (!target) return std::unexpected(target.error());
    const ChildParticipant& participant = target->get();
    auto id = pelu_dkg::auth_key_to_identifier(participant.auth_key());
    if (!id) return std::unexpected(id.error());
    auto pkp = load_child_public_key_package(state);
    if (!pkp) return std::unexpected(pkp.error());
    // Decoding says nothing about which identifiers are present, so the lookup can miss and must
    // be tested before the share is read.
    const auto share = pkp->verifying_shares().find(*id);
    if (share == pkp->verifying_shares().end()) {
        return invalid(
            "public_key_package", "child PublicKeyPackage is missing the target verifying share",
            hex_prefix(participant.auth_key()), "target verifying share present", "missing");
    }
    return internal::serialize_element(share->second, "frost-verifying-share",
                                       "child verifying share");
}

}  // namespace pelu_propagation::certified_edge
