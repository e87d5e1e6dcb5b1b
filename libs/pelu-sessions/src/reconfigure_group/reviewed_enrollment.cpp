/*
 * Checks the inputs of a reconfiguration that concern recovery: enrollments that tie a target key,
 * its recovery public data and a rank to a package construction, pairs of retired and new keys,
 * and the child participant a forward share package is meant for. An enrollment stores its
 * construction and key type as strings, so validate() parses and compares them again, and the
 * binding hash is computed after that check has passed. Failures come back as validation errors
 * that carry the expected and the actual value.
 */
#include "pelu_sessions/sessions/reconfigure_group/reviewed_enrollment.hpp"

#include <algorithm>
#include <utility>

#include "pelu_sessions/sessions/reconfigure_group/child_state_validators.hpp"
#include "pelu_sessions/sessions/reconfigure_group/input_validators.hpp"
#include "pelu_types/types/identifiers.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

namespace {

namespace cs = pelu_types::types::certified_state;
using pelu_types::error::CryptoError;
using pelu_types::error::Result;

// The construction that the data supports must be the one asked for.
Result<void> require_supported(const AuthKey& target_auth_key, crypto::ByteView data,
                               PackageConstructionId requested) {
    // The construction is derived from the key and the data, and the request is compared with it.
    // A mismatch therefore reports the derived construction as expected and the requested one as
    // actual.
    auto supported = package_construction_for_recovery_public_data(target_auth_key, data);
    if (!supported) return std::unexpected(std::move(supported.error()));
    if (*supported == requested) return {};
    return std::unexpected(CryptoError::validation(
        "package_construction_id",
        "reviewed enrollment package construction does not match recovery public data",
        cs::hex_prefix(target_auth_key), std::string(cs::wire_name(*supported)),
        std::string(cs::wire_name(requested))));
}

}  // namespace

Result<ReviewedRecoveryEnrollmentV1> ReviewedRecoveryEnrollmentV1::create(
    const crypto::ByteArray<32>& binding_context, const AuthKey& target_auth_key,
    PackageConstructionId requested, crypto::Bytes recovery_public_data, std::uint8_t rank) {
    if (auto ok = validate_reconfigure_group_auth_key("target_auth_key", target_auth_key); !ok)
        return std::unexpected(std::move(ok.error()));
    // This check reads recovery_public_data through a view, so it has to stay ahead of the return
    // below, which moves the buffer into the enrollment.
    if (auto ok = require_supported(target_auth_key, recovery_public_data, requested); !ok)
        return std::unexpected(std::move(ok.error()));
    // The recovery key type is derived from the requested construction and is not a parameter, so
    // the two strings agree from the start.
    return ReviewedRecoveryEnrollmentV1{std::string(cs::wire_name(requested)),
                                        std::string(cs::required_recovery_key_type(requested)),
                                        std::move(recovery_public_data),
                                        binding_context,
                                        target_auth_key,
                                        rank};
}

// Covers what create() checks, but starts from the stored strings: the construction is parsed
// first, because both the expected key type and the comparison with the recovery data depend on
// it.
Result<void> ReviewedRecoveryEnrollmentV1::validate() const {
    if (auto ok = validate_reconfigure_group_auth_key("target_auth_key", target_auth_key); !ok)
        return ok;
    auto construction = cs::parse_package_construction_id(package_construction_id);
    if (!construction) return std::unexpected(std::move(construction.error()));
    const auto expected_type = cs::required_recovery_key_type(*construction);
    if (recovery_key_type != expected_type) {
        return std::unexpected(CryptoError::validation(
            "recovery_key_type",
            "reviewed enrollment recovery key type does not match package construction",
            cs::hex_prefix(target_auth_key), std::string(expected_type), recovery_key_type));
    }
    return require_supported(target_auth_key, recovery_public_data, *construction);
}

// The hash covers the binding context, the target key, the construction, the recovery data and the
// rank. The recovery key type is not passed in; validate() has already shown that it follows from
// the construction.
Result<crypto::ByteArray<32>> ReviewedRecoveryEnrollmentV1::enrollment_binding_hash() const {
    if (auto ok = validate(); !ok) return std::unexpected(std::move(ok.error()));
    // validate() has parsed the identifier once already; it cannot fail here.
    const auto construction = *cs::parse_package_construction_id(package_construction_id);
    return cs::certified_enrollment_binding_hash(cs::StateId(binding_context), target_auth_key,
                                                 construction, recovery_public_data, rank);
}

Result<SubstitutionPairing> SubstitutionPairing::create(const AuthKey& retired_auth_key,
                                                        const AuthKey& new_auth_key) {
    if (auto ok = validate_reconfigure_group_auth_key("retired_auth_key", retired_auth_key); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = validate_reconfigure_group_auth_key("new_auth_key", new_auth_key); !ok)
        return std::unexpected(std::move(ok.error()));
    if (retired_auth_key == new_auth_key) {
        return std::unexpected(CryptoError::validation(
            "new_auth_key", "substitution retired and new identities must differ",
            hex_prefix(retired_auth_key), "distinct identities", "identical"));
    }
    return SubstitutionPairing(retired_auth_key, new_auth_key);
}

// Finds the manifest entry for the package's target, checks the package against it, then looks the
// same identity up in the roster and returns that participant. The manifest check comes first
// because the later steps rely on a package that the child state has committed to.
Result<ChildParticipant> validated_recovery_target(const ChildPublicState& child,
                                                   const ForwardSharePackage& package,
                                                   const StateId& child_state_id,
                                                   std::span<const AuthKey> attester_auth_keys) {
    constexpr std::string_view kContext = "forward_share_package";
    const auto& target = package.target_identity_id();
    const auto& entries = child.package_entries();
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
        return e.logical_identity_id() == target;
    });
    if (entry == entries.end()) {
        return std::unexpected(CryptoError::validation(
            std::string(kContext),
            "target package is not committed by the certified child manifest",
            target.debug_string(), "committed package entry", "missing"));
    }
    if (auto ok = validate_package_against_manifest_entry(package, *entry, child, child_state_id,
                                                          attester_auth_keys, kContext);
        !ok)
        return std::unexpected(std::move(ok.error()));
    // The construction that selects the ciphertext caps comes from the child state, so the package
    // has no say in which limits apply to it.
    auto construction = child.package_construction();
    if (!construction) return std::unexpected(std::move(construction.error()));
    if (auto ok = package.validate_fragment_ciphertext_caps(*construction); !ok)
        return std::unexpected(std::move(ok.error()));

    // Package entries and participants are separate lists, so a manifest entry does not prove that
    // the target is on the roster.
    const auto& participants = child.participants();
    const auto member = std::find_if(participants.begin(), participants.end(), [&](const auto& p) {
        return p.logical_identity_id() == target;
    });
    if (member == participants.end()) {
        return std::unexpected(CryptoError::validation(
            std::string(kContext),
            "package target identity is absent from the certified child roster",
            target.debug_string(), "present in child roster", "missing"));
    }
    return *member;
}

}  // namespace pelu_sessions::sessions::reconfigure_group
