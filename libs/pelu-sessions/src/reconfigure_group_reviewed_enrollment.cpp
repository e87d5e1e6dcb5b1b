/*
 * Builds, rechecks and hashes an enrollment record that ties a target auth key to recovery public
 * data. Creation starts from a typed construction and stores its names as strings, while
 * validation parses the stored string back into a construction. Both paths end in the same
 * comparison with what the data itself supports. Hashing always validates first, so an invalid
 * record yields an error and no hash.
 */
#include "pelu_sessions/sessions/reconfigure_group/reviewed_enrollment.hpp"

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
    // This call also runs the full enrollment checks on the data, so a match below means more than
    // equal identifiers.
    auto supported = package_construction_for_recovery_public_data(target_auth_key, data);
    if (!supported) return std::unexpected(std::move(supported.error()));
    if (*supported == requested) return {};
    // The error gives the construction found in the data as the expected value and the requested
    // one as the actual value.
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
    // The data is only viewed here and is moved into the record afterwards, so this check has to
    // precede the return.
    if (auto ok = require_supported(target_auth_key, recovery_public_data, requested); !ok)
        return std::unexpected(std::move(ok.error()));
    // Both strings are derived from the requested construction, so a caller cannot supply a type
    // that disagrees with it. The binding context and rank are stored as given.
    return ReviewedRecoveryEnrollmentV1{std::string(cs::wire_name(requested)),
                                        std::string(cs::required_recovery_key_type(requested)),
                                        std::move(recovery_public_data),
                                        binding_context,
                                        target_auth_key,
                                        rank};
}

// Works from the stored fields alone and assumes nothing about how the record was filled in. The
// binding context and rank are not examined.
Result<void> ReviewedRecoveryEnrollmentV1::validate() const {
    if (auto ok = validate_reconfigure_group_auth_key("target_auth_key", target_auth_key); !ok)
        return ok;
    auto construction = cs::parse_package_construction_id(package_construction_id);
    if (!construction) return std::unexpected(std::move(construction.error()));
    const auto expected_type = cs::required_recovery_key_type(*construction);
    // Compared before the recovery data is decoded, so a wrong type string is reported as such
    // even if the data is bad too.
    if (recovery_key_type != expected_type) {
        return std::unexpected(CryptoError::validation(
            "recovery_key_type",
            "reviewed enrollment recovery key type does not match package construction",
            cs::hex_prefix(target_auth_key), std::string(expected_type), recovery_key_type));
    }
    return require_supported(target_auth_key, recovery_public_data, *construction);
}

// Nothing is cached: each call repeats the whole validation, including the provenance signature
// check.
Result<crypto::ByteArray<32>> ReviewedRecoveryEnrollmentV1::enrollment_binding_hash() const {
    if (auto ok = validate(); !ok) return std::unexpected(std::move(ok.error()));
    // validate() has parsed the identifier once already; it cannot fail here.
    const auto construction = *cs::parse_package_construction_id(package_construction_id);
    // recovery_key_type is not passed to the hash; it follows from the construction, as validate()
    // has just confirmed.
    return cs::certified_enrollment_binding_hash(cs::StateId(binding_context), target_auth_key,
                                                 construction, recovery_public_data, rank);
}

}  // namespace pelu_sessions::sessions::reconfigure_group
