/*
 * Decides whether a ve-capsule forward share package fits the child state it is presented with,
 * and derives the context bytes used to verify its capsules. The package check first compares the
 * target's recovery capability, the auxiliary bundle and the helper fragments with the child state
 * and the runtime parameter set. The recovery context and two parsed keys that come out of this
 * are then handed to the capsule verification. Checks stop at the first failure, so their order
 * decides which error a caller sees. The split-partial context at the end goes through the same
 * derivation with a helper count of one.
 */
#include "pelu_propagation/certified_edge/ve_capsule_clean.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "certified_edge/capsule_calls.hpp"
#include "certified_edge/errors.hpp"
#include "pelu_propagation/certified_edge/key_package_checks.hpp"
#include "pelu_types/recovery_capability.hpp"
#include "pelu_types/types/capsule_bundles.hpp"
#include "pelu_types/ve_capsule_transcript.hpp"
#include "ve_capsule/params.hpp"

namespace pelu_propagation::certified_edge::ve_capsule_clean {

using internal::invalid;
using pelu_types::recovery_capability::RecoveryKeyKind;
using pelu_types::types::certified_state::VeCapsuleSecp256k1V1AuxiliaryProofBundle;
using pelu_types::types::certified_state::VeCapsuleSecp256k1V1RecoveryPublicDataBundle;

namespace {

// The id is computed on the first call and kept. Initialising a function-local static is
// thread-safe, and the returned reference stays valid for callers that hold on to it.
const crypto::ByteArray<32>& runtime_params_id() {
    static const crypto::ByteArray<32> id = ve_capsule::params::kV1.id();
    return id;
}

// "None", or "Some([1, 2, …])" with the 32 bytes in decimal.
std::string debug_chain_code(const std::optional<crypto::ByteArray<32>>& chain_code) {
    return chain_code ? "Some(" + debug_bytes(*chain_code) + ")" : "None";
}

// Built from the constant that the range checks compare against, so the error text and the limit
// move together; a limit of 3 would read "1..=3". This is a run-time initialised global, so static
// initialisers in other translation units must not depend on it.
const std::string kCaseProfile = "1..=" + std::to_string(kMaxCaseHelpers);

// Hashes all nine inputs into the consensus digest, then turns the digest into binding bytes. No
// range check happens here; VeCapsuleRecoveryContext::create tests helper_count before it calls.
// The two epochs are neighbouring integers that convert implicitly, so swapping them would still
// compile and give a different context.
crypto::ByteArray<92> context_bytes(
    crypto::ByteView public_key_package, std::uint64_t capability_epoch, std::uint32_t group_epoch,
    const LogicalIdentityId& target_identity_id, const crypto::ByteArray<32>& params_id,
    const StateId& parent_state_id, const std::optional<crypto::ByteArray<32>>& chain_code,
    const crypto::ByteArray<33>& recovery_public_key, std::uint8_t helper_count) {
    namespace transcript = pelu_types::ve_capsule_transcript;
    const auto digest = transcript::ve_capsule_consensus_digest(
        public_key_package, capability_epoch, group_epoch, target_identity_id.bytes(), params_id,
        parent_state_id.bytes(), chain_code, recovery_public_key, helper_count);
    return transcript::ve_capsule_context_binding_bytes(digest);
}

}  // namespace

// Wraps a capsule library error as a validation error under the given context, keeping the
// library's own text: message "m" and error "e" become "m: e".
CryptoError ve_error(std::string_view context, std::string_view message,
                     const ve_capsule::error::Error& error) {
    return CryptoError::validation(std::string(context),
                                   std::string(message) + ": " + error.to_string());
}

// Refuses a helper count of 0 or above kMaxCaseHelpers before anything is hashed, so a context
// made here stands for a supported count. Both ends of the range are accepted.
Result<VeCapsuleRecoveryContext> VeCapsuleRecoveryContext::create(
    crypto::ByteView public_key_package, std::uint64_t capability_epoch, std::uint32_t group_epoch,
    const LogicalIdentityId& target_identity_id, const crypto::ByteArray<32>& params_id,
    const StateId& parent_state_id, const std::optional<crypto::ByteArray<32>>& chain_code,
    const crypto::ByteArray<33>& recovery_public_key, std::uint8_t helper_count) {
    if (helper_count < 1 || helper_count > kMaxCaseHelpers) {
        return invalid("ve_capsule_recovery_context.helper_count",
                       "ve-capsule recovery helper count is outside the supported Case profile",
                       std::nullopt, kCaseProfile, std::to_string(helper_count));
    }
    return VeCapsuleRecoveryContext(context_bytes(public_key_package, capability_epoch, group_epoch,
                                                  target_identity_id, params_id, parent_state_id,
                                                  chain_code, recovery_public_key, helper_count));
}

// Takes the count from the child manifest's entry for the package target, not from the number of
// fragments the package brings. The package therefore cannot choose the count that goes into the
// context. A target without an entry is an error rather than a count of zero.
Result<std::uint8_t> certified_helper_count(std::span<const ChildSharePackageEntry> package_entries,
                                            const ForwardSharePackage& package) {
    const auto& target = package.target_identity_id();
    const auto entry = std::find_if(
        package_entries.begin(), package_entries.end(),
        [&](const ChildSharePackageEntry& e) { return e.logical_identity_id() == target; });
    if (entry == package_entries.end()) {
        return invalid("packages", "package target is not committed by the child manifest",
                       target.debug_string(), "committed package entry", "missing");
    }
    // The size stays a size_t until the range check is done. Narrowed first, 257 contributors
    // would become 1 and pass.
    const std::size_t n = entry->contributor_set().size();
    if (n < 1 || n > kMaxCaseHelpers) {
        return invalid("packages.contributor_set",
                       "ve-capsule aggregate helper count is outside the supported Case profile",
                       target.debug_string(), kCaseProfile + " contributors", std::to_string(n));
    }
    // Lossless as long as kMaxCaseHelpers does not exceed 255; raising it beyond that needs a
    // wider return type here and in the context.
    return static_cast<std::uint8_t>(n);
}

// Yields metadata only if every check below passes. Values that appear both in the package and in
// the child state are compared before the context is built, so the context can use the state's
// copy.
Result<VeCapsulePackageMetadata> check_metadata(const ChildPublicState& state,
                                                const ForwardSharePackage& package) {
    auto found = target_participant(state, package);
    if (!found) return std::unexpected(found.error());
    const ChildParticipant& target = found->get();
    // Tested before decoding, so a participant with another key type is reported as a type
    // mismatch and not as a malformed bundle.
    if (target.recovery_key_type() !=
        pelu_types::types::certified_state::kVeCapsuleRecoveryKeyType) {
        return invalid("recovery_key_type",
                       "target participant recovery_key_type is incompatible with "
                       "ve-capsule-secp256k1-v1 verification",
                       package.target_identity_id().debug_string(),
                       std::string(pelu_types::types::certified_state::kVeCapsuleRecoveryKeyType),
                       target.recovery_key_type());
    }
    auto bundle =
        VeCapsuleSecp256k1V1RecoveryPublicDataBundle::decode(target.recovery_public_key());
    if (!bundle) return std::unexpected(bundle.error());
    const auto& capability = bundle->capability();
    // The party named in most errors below is a prefix of the auth key, while the key type error
    // above names the logical identity.
    const std::string party = hex_prefix(target.auth_key());

    // The capability states its kind separately from the participant's recovery_key_type, so
    // agreement of the latter does not settle this one.
    if (capability.recovery_key_kind() != RecoveryKeyKind::VeCapsuleSecp256k1V1) {
        return invalid("recovery_capability.recovery_key_kind",
                       "recovery capability does not carry the ve-capsule-secp256k1-v1 kind", party,
                       std::string(pelu_types::recovery_capability::wire_name(
                           RecoveryKeyKind::VeCapsuleSecp256k1V1)),
                       std::string(pelu_types::recovery_capability::debug_string(
                           capability.recovery_key_kind())));
    }
    // Checked against the auth key recorded in the child state, and before the capability's params
    // hash, key bytes and epoch are put to use.
    if (auto ok = capability.verify_provenance_signature(target.auth_key()); !ok)
        return std::unexpected(ok.error());
    const auto& runtime_id = runtime_params_id();
    // Together with the auxiliary bundle's check further down, this makes the capability, the
    // bundle and the running library agree on one id, which is why runtime_id alone can go into
    // the context. Here the pinned hash is reported as expected; the bundle's check reports the
    // runtime id as expected.
    if (capability.params_hash() != runtime_id) {
        return invalid("params_hash",
                       "runtime ve-capsule params id differs from capability pinned hash", party,
                       hex_prefix(capability.params_hash()), hex_prefix(runtime_id));
    }

    auto certified_share = target_verifying_share_bytes(state, package);
    if (!certified_share) return std::unexpected(certified_share.error());
    auto auxiliary =
        VeCapsuleSecp256k1V1AuxiliaryProofBundle::decode(package.auxiliary_proof_bundle());
    if (!auxiliary) return std::unexpected(auxiliary.error());
    if (auxiliary->params_id() != runtime_id) {
        return invalid("auxiliary_proof_bundle.params_id",
                       "ve-capsule auxiliary bundle params_id does not match runtime params", party,
                       hex_prefix(runtime_id), hex_prefix(auxiliary->params_id()));
    }
    // Compares optionals: absent on both sides passes, while a chain code present on only one side
    // is a mismatch, just as two different values are.
    if (auxiliary->chain_code() != state.chain_code()) {
        return invalid("auxiliary_proof_bundle.chain_code",
                       "ve-capsule auxiliary bundle chain_code does not match child state", party,
                       debug_chain_code(state.chain_code()),
                       debug_chain_code(auxiliary->chain_code()));
    }
    if (auxiliary->group_epoch() != state.group_epoch()) {
        return invalid("auxiliary_proof_bundle.group_epoch",
                       "ve-capsule auxiliary bundle group_epoch does not match child state", party,
                       std::to_string(state.group_epoch()),
                       std::to_string(auxiliary->group_epoch()));
    }
    const auto& carried_share = auxiliary->target_verifying_share_bytes();
    // The four-iterator form also compares lengths, so a share that is merely a prefix of the
    // other does not pass.
    if (!std::equal(carried_share.begin(), carried_share.end(), certified_share->begin(),
                    certified_share->end())) {
        return invalid("auxiliary_proof_bundle.target_verifying_share_bytes",
                       "ve-capsule auxiliary bundle target_verifying_share_bytes does not match "
                       "the certified child verifying share",
                       party, hex_prefix(*certified_share), hex_prefix(carried_share));
    }

    // Gathered in fragment order because the relation check after the loop takes all hints and
    // capsules together, whereas the form of a hint can be checked one at a time.
    std::vector<ve_capsule::provision::HintAndCapsule> hints_and_capsules;
    hints_and_capsules.reserve(package.helper_fragments().size());
    for (const auto& fragment : package.helper_fragments()) {
        // Everything a helper proves travels inside its capsule; a proof
        // bundle beside it would be bytes that nobody checks.
        if (!fragment.proof_bundle().empty()) {
            return invalid("forward_share_package",
                           "ve-capsule fragment proof_bundle must be empty",
                           hex_prefix(fragment.helper_auth_key()), "empty proof_bundle",
                           std::to_string(fragment.proof_bundle().size()) + "-byte proof_bundle");
        }
        if (auto ok = internal::validate_recovery_hint(fragment.recovery_hint()); !ok) {
            return std::unexpected(
                ve_error("forward_share_package",
                         "ve-capsule fragment recovery hint is malformed or absent", ok.error()));
        }
        // The fragment's ciphertext is its capsule. The pair is filled by position, hint first.
        hints_and_capsules.push_back({fragment.recovery_hint(), fragment.ciphertext()});
    }
    if (auto ok = internal::validate_recovery_hints_against_capsules(hints_and_capsules); !ok) {
        return std::unexpected(ve_error(
            "forward_share_package",
            "ve-capsule recovery hint has a degenerate relation to a fragment capsule mask",
            ok.error()));
    }

    // Parses the share taken from the child state, which is why a failure is reported under
    // public_key_package and not under the auxiliary bundle.
    auto target_share_key = ve_capsule::capsule::PublicKey::from_canonical_bytes(*certified_share);
    if (!target_share_key) {
        return std::unexpected(ve_error(
            "public_key_package", "certified target verifying share is not a valid secp256k1 point",
            target_share_key.error()));
    }
    const auto& key_bytes = capability.public_key_bytes();
    // Gives a wrong length its own error, and guarantees that the copy into the 33-byte array
    // below fills it exactly without running past its end.
    if (key_bytes.size() != 33) {
        return invalid("recovery_capability.public_key_bytes",
                       "ve-capsule recovery public key must be 33 bytes", party,
                       "33-byte compressed SEC1 secp256k1 public key",
                       std::to_string(key_bytes.size()) + " bytes");
    }
    auto recovery_key = ve_capsule::capsule::PublicKey::from_canonical_bytes(key_bytes);
    if (!recovery_key) {
        return std::unexpected(ve_error("recovery_capability.public_key_bytes",
                                        "ve-capsule recovery public key is invalid",
                                        recovery_key.error()));
    }
    auto helper_count = certified_helper_count(state.package_entries(), package);
    if (!helper_count) return std::unexpected(helper_count.error());
    crypto::ByteArray<33> recovery_public_key{};
    std::copy(key_bytes.begin(), key_bytes.end(), recovery_public_key.begin());
    // Two different epochs go in: the capability's own and the child state's group epoch. The
    // helper count has already been range-checked by certified_helper_count, and create checks it
    // again for callers that come by another way.
    auto context = VeCapsuleRecoveryContext::create(
        state.public_key_package(), capability.epoch(), state.group_epoch(),
        target.logical_identity_id(), runtime_id, package.from_state_id(), state.chain_code(),
        recovery_public_key, *helper_count);
    if (!context) return std::unexpected(context.error());
    // Filled by position: the recovery key goes before the target share key. Both come from the
    // same parse call, so a swap may well go unnoticed by the compiler.
    return VeCapsulePackageMetadata{std::move(*context), *recovery_key, *target_share_key};
}

// The capsule step cannot run on its own, since it needs the context and keys that check_metadata
// derives. Errors from either step reach the caller unchanged.
Result<void> verify_ve_capsule_package_construction_for_activation(
    const ChildPublicState& state, const ForwardSharePackage& package) {
    auto metadata = check_metadata(state, package);
    if (!metadata) return std::unexpected(metadata.error());
    return internal::verify_capsule_case(package, *metadata);
}

}  // namespace pelu_propagation::certified_edge::ve_capsule_clean

namespace pelu_propagation::certified_edge::split_partial {

Result<SplitPartialSealContext> SplitPartialSealContext::create(
    crypto::ByteView public_key_package, std::uint64_t capability_epoch, std::uint32_t group_epoch,
    const LogicalIdentityId& target_identity_id, const crypto::ByteArray<32>& params_id,
    const StateId& parent_state_id, const std::optional<crypto::ByteArray<32>>& chain_code,
    const crypto::ByteArray<33>& recovery_public_key) {
    // Exactly the context of a one-helper capsule package with these inputs:
    // the split partial is one sealed piece of the recovery member's share.
    auto context = ve_capsule_clean::VeCapsuleRecoveryContext::create(
        public_key_package, capability_epoch, group_epoch, target_identity_id, params_id,
        parent_state_id, chain_code, recovery_public_key, 1);
    // A count of one lies inside the supported range, so this branch matters only if create gains
    // further checks.
    if (!context) return std::unexpected(context.error());
    return SplitPartialSealContext(context->context_binding_bytes());
}

}  // namespace pelu_propagation::certified_edge::split_partial
