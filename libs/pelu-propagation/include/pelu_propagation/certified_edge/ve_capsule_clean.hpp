// The checks of a "ve-capsule-secp256k1-v1" forward-share package before its
// target may activate it. Each helper sealed its piece of the target's new
// share in a capsule to the target's recovery key; together the pieces must
// add up to the target's certified verifying share. The package is checked
// against the certified child state: the target's recovery capability, the
// pinned capsule parameters, the auxiliary proof bundle, the fragments'
// recovery hints, the helper count, and finally the capsules as one Case
// under a context that binds all of these.
//
// Also here: how that context is made, which the reconfiguration uses both
// when it seals the capsules and when it recovers a share, and the context a
// split partial is sealed under.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "crypto/bytes.hpp"
#include "pelu_propagation/certified_edge/helpers.hpp"
#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/error.hpp"

namespace pelu_propagation::certified_edge::ve_capsule_clean {

// A Case holds at most six capsules, so a package has one to six helpers.
inline constexpr std::uint8_t kMaxCaseHelpers = 6;

// The bytes every capsule and recovery hint of one package is bound to. Its
// inputs pin the child key package, the target, its recovery key and
// capability epoch, the capsule parameters, the edge's parent state, the
// chain code and the number of helpers: any difference between sealer and
// recoverer makes recovery fail.
class VeCapsuleRecoveryContext {
public:
    // The helper count must be 1 to 6.
    static Result<VeCapsuleRecoveryContext> create(
        crypto::ByteView public_key_package, std::uint64_t capability_epoch,
        std::uint32_t group_epoch, const LogicalIdentityId& target_identity_id,
        const crypto::ByteArray<32>& params_id, const StateId& parent_state_id,
        const std::optional<crypto::ByteArray<32>>& chain_code,
        const crypto::ByteArray<33>& recovery_public_key, std::uint8_t helper_count);

    // The tagged frame of the consensus digest: 92 bytes.
    const crypto::ByteArray<92>& context_binding_bytes() const noexcept { return bytes_; }

    bool operator==(const VeCapsuleRecoveryContext&) const = default;

private:
    explicit VeCapsuleRecoveryContext(const crypto::ByteArray<92>& bytes) : bytes_(bytes) {}
    crypto::ByteArray<92> bytes_;
};

// What the metadata check establishes: the context, the target's recovery key
// (the capsules' recipient) and its certified verifying share (what the
// capsules' commitments must add up to).
struct VeCapsulePackageMetadata {
    VeCapsuleRecoveryContext recovery_context;
    ve_capsule::capsule::PublicKey recovery_key;
    ve_capsule::capsule::PublicKey target_share_key;
};

// Everything about the package except the capsules' proofs: the target's
// capability (its kind, provenance signature and pinned parameters), the
// auxiliary bundle against the child state, every fragment's recovery hint
// (alone and against its capsule's masks) and the helper count.
Result<VeCapsulePackageMetadata> check_metadata(const ChildPublicState& state,
                                                const ForwardSharePackage& package);

// The number of helpers the child manifest commits for the package's target
// (its first entry): 1 to 6.
Result<std::uint8_t> certified_helper_count(std::span<const ChildSharePackageEntry> package_entries,
                                            const ForwardSharePackage& package);

// check_metadata, then the fragments' capsules as one Case: each proof
// verifies for the recovery key under the package's context, and their
// commitments add up to the target's certified verifying share.
Result<void> verify_ve_capsule_package_construction_for_activation(
    const ChildPublicState& state, const ForwardSharePackage& package);

// A capsule library error as a validation error under `context`: the message,
// ": " and the library's text.
CryptoError ve_error(std::string_view context, std::string_view message,
                     const ve_capsule::error::Error& error);

}  // namespace pelu_propagation::certified_edge::ve_capsule_clean

namespace pelu_propagation::certified_edge::split_partial {

// The context a split partial is sealed under: exactly that of a one-helper
// capsule package with the same inputs.
class SplitPartialSealContext {
public:
    static Result<SplitPartialSealContext> create(
        crypto::ByteView public_key_package, std::uint64_t capability_epoch,
        std::uint32_t group_epoch, const LogicalIdentityId& target_identity_id,
        const crypto::ByteArray<32>& params_id, const StateId& parent_state_id,
        const std::optional<crypto::ByteArray<32>>& chain_code,
        const crypto::ByteArray<33>& recovery_public_key);

    const crypto::ByteArray<92>& context_binding_bytes() const noexcept { return bytes_; }

private:
    explicit SplitPartialSealContext(const crypto::ByteArray<92>& bytes) : bytes_(bytes) {}
    crypto::ByteArray<92> bytes_;
};

}  // namespace pelu_propagation::certified_edge::split_partial
