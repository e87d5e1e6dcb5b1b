// Forward-share packages: how a member of a child state that does not hold
// its new share yet receives it, one sealed fragment from each helper of the
// parent state. And the recovery-target manifest of the split-partial
// construction, with the child-topology digest it commits to.
//
// PACKAGE HASH AND STATE IDS. package_hash() covers the target, the
// fragments, the auxiliary proof bundle and the sealed payload, but NOT
// from_state_id or to_state_id: two packages that differ only in their state
// ids hash alike. The hash is what a child state's package entry commits to
// and every member computes it the same way, so it cannot change. Whoever
// accepts a package for an edge (a ceremony, an edge verifier, the delivery
// of a package to a new device) must therefore compare from_state_id and
// to_state_id with the parent and child of that edge itself; a matching hash
// alone does not say which edge the package was made for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/id_codecs.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/participants.hpp"

namespace pelu_types::types::certified_state {

inline constexpr std::string_view kForwardSharePackageLabel = "pelu/forward-share-package/v1";
inline constexpr std::string_view kSplitPartialManifestLabel =
    "pelu/split-partial-recovery-manifest/v1";
inline constexpr std::string_view kChildTopologyLabel = "pelu/child-topology/v1";

inline constexpr std::size_t kMaxFragmentCiphertext = 262144;
inline constexpr std::size_t kMaxFragmentProofBundle = 131072;
inline constexpr std::size_t kMaxFragmentRecoveryHint = 128;
inline constexpr std::size_t kMaxAuxiliarySealedPayload = 8192;

// The largest fragment ciphertext a construction carries: none for
// "none-all-live-v1" (every member is live, nothing is forwarded).
std::size_t fragment_ciphertext_cap(PackageConstructionId construction) noexcept;

// One helper's contribution to a package: its auth key, the ciphertext of
// its piece sealed for the target, proof material and a recovery hint.
class ForwardShareFragment {
  public:
    // The auth key must be a P-256 point; the ciphertext 1 to 262144 bytes,
    // the proof bundle at most 131072 and the hint at most 128 (both may be
    // empty).
    static error::Result<ForwardShareFragment> new_with_recovery_hint(
        const crypto::ByteArray<33>& helper_auth_key, crypto::Bytes ciphertext,
        crypto::Bytes proof_bundle, crypto::Bytes recovery_hint);

    const crypto::ByteArray<33>& helper_auth_key() const noexcept { return helper_auth_key_; }
    const crypto::Bytes& ciphertext() const noexcept { return ciphertext_; }
    const crypto::Bytes& proof_bundle() const noexcept { return proof_bundle_; }
    const crypto::Bytes& recovery_hint() const noexcept { return recovery_hint_; }

    bool operator==(const ForwardShareFragment&) const = default;

    // {"helper_auth_key", "ciphertext", "proof_bundle", "recovery_hint"};
    // the reader rebuilds the fragment through its constructor.
    static void cbor_write(cbor::Writer& w, const ForwardShareFragment& f);
    static cbor::ReadResult<ForwardShareFragment> cbor_read(cbor::Reader& r);
    static constexpr std::string_view cbor_expecting = "struct ForwardShareFragmentWire";

  private:
    ForwardShareFragment() = default;
    crypto::ByteArray<33> helper_auth_key_{};
    crypto::Bytes ciphertext_;
    crypto::Bytes proof_bundle_;
    crypto::Bytes recovery_hint_;
};

// The package for one target between a parent and a child state. See the top
// of this file for what package_hash() does not cover.
class ForwardSharePackage {
  public:
    // At least one fragment, no helper twice (the fragments are stored
    // ascending by helper key) and distinct state ids. The proof bundle has
    // no bound here and the construction's ciphertext cap is not applied
    // (see validate_fragment_ciphertext_caps); the sealed payload is empty.
    static error::Result<ForwardSharePackage> create(
        const LogicalIdentityId& target_identity_id,
        const crypto::ByteArray<32>& target_recovery_key_fingerprint, const StateId& from_state_id,
        const StateId& to_state_id, std::vector<ForwardShareFragment> helper_fragments,
        crypto::Bytes auxiliary_proof_bundle);

    // The package with this sealed payload (at most 8192 bytes; empty means
    // none) in place of the old one. The package is consumed either way.
    error::Result<ForwardSharePackage> with_auxiliary_sealed_payload(crypto::Bytes payload) &&;

    // Every fragment's ciphertext within the construction's cap, or the first
    // fragment that is not. Always fails for "none-all-live-v1", which
    // carries no packages.
    error::Result<void> validate_fragment_ciphertext_caps(PackageConstructionId construction) const;

    // The helpers' auth keys in fragment order (ascending).
    std::vector<crypto::ByteArray<33>> helper_auth_keys() const;

    // SHA-256 of "pelu/forward-share-package/v1" and the CBOR of the package
    // without its state ids (ForwardSharePackageHashInput).
    error::Result<crypto::ByteArray<32>> package_hash() const;

    const LogicalIdentityId& target_identity_id() const noexcept { return target_identity_id_; }
    const crypto::ByteArray<32>& target_recovery_key_fingerprint() const noexcept {
        return target_recovery_key_fingerprint_;
    }
    const StateId& from_state_id() const noexcept { return from_state_id_; }
    const StateId& to_state_id() const noexcept { return to_state_id_; }
    const std::vector<ForwardShareFragment>& helper_fragments() const noexcept {
        return helper_fragments_;
    }
    const crypto::Bytes& auxiliary_proof_bundle() const noexcept { return auxiliary_proof_bundle_; }
    const crypto::Bytes& auxiliary_sealed_payload() const noexcept {
        return auxiliary_sealed_payload_;
    }

    bool operator==(const ForwardSharePackage&) const = default;

    // A map of 6 entries, or 7 with the sealed payload last when it is not
    // empty. The reader rebuilds the package through create() and
    // with_auxiliary_sealed_payload() and refuses fragments that were not in
    // ascending helper order.
    static void cbor_write(cbor::Writer& w, const ForwardSharePackage& p);
    static cbor::ReadResult<ForwardSharePackage> cbor_read(cbor::Reader& r);
    static constexpr std::string_view cbor_expecting = "struct ForwardSharePackageWire";

  private:
    ForwardSharePackage() = default;
    LogicalIdentityId target_identity_id_;
    crypto::ByteArray<32> target_recovery_key_fingerprint_{};
    StateId from_state_id_;
    StateId to_state_id_;
    std::vector<ForwardShareFragment> helper_fragments_;
    crypto::Bytes auxiliary_proof_bundle_;
    crypto::Bytes auxiliary_sealed_payload_;
};

// For the split-partial construction: binds a recovery target to the partial
// commitments A and B (A + B must be its verifying share VS_rec), to its
// recovery key K_rec, the child topology, the sealed partial, the parent
// state and the epochs. Only its digest leaves this module.
class RecoveryTargetManifest {
  public:
    // All four points must be compressed non-identity secp256k1 points
    // (checked in the order A, B, VS_rec, K_rec) and A + B must equal VS_rec.
    static error::Result<RecoveryTargetManifest> create(
        const crypto::ByteArray<32>& recovery_target_id, const crypto::ByteArray<33>& a_point,
        const crypto::ByteArray<33>& b_point, const crypto::ByteArray<33>& vs_rec,
        const crypto::ByteArray<33>& k_rec, const crypto::ByteArray<32>& child_topology_digest,
        const crypto::ByteArray<32>& sealed_partial_digest, const StateId& parent_state_id,
        std::uint32_t group_epoch, std::uint64_t recovery_epoch);

    // Runs create() again on the fields.
    error::Result<void> validate() const;

    // validate(), then SHA-256 of "pelu/split-partial-recovery-manifest/v1"
    // and the manifest's CBOR.
    error::Result<crypto::ByteArray<32>> manifest_digest() const;

    const crypto::ByteArray<32>& recovery_target_id() const noexcept { return recovery_target_id_; }
    const crypto::ByteArray<33>& a_point() const noexcept { return a_point_; }
    const crypto::ByteArray<33>& b_point() const noexcept { return b_point_; }
    const crypto::ByteArray<33>& vs_rec() const noexcept { return vs_rec_; }
    const crypto::ByteArray<33>& k_rec() const noexcept { return k_rec_; }
    const crypto::ByteArray<32>& child_topology_digest() const noexcept {
        return child_topology_digest_;
    }
    const crypto::ByteArray<32>& sealed_partial_digest() const noexcept {
        return sealed_partial_digest_;
    }
    const StateId& parent_state_id() const noexcept { return parent_state_id_; }
    std::uint32_t group_epoch() const noexcept { return group_epoch_; }
    std::uint64_t recovery_epoch() const noexcept { return recovery_epoch_; }

    bool operator==(const RecoveryTargetManifest&) const = default;

    // Written only (for the digest): a map of always 10 entries.
    static constexpr auto cbor_record() {
        using cbor::field;
        using M = RecoveryTargetManifest;
        return cbor::record(
            "RecoveryTargetManifest",
            field("recovery_target_id", &M::recovery_target_id, cbor::byte_array_32),
            field("a_point", &M::a_point, cbor::byte_array_33),
            field("b_point", &M::b_point, cbor::byte_array_33),
            field("vs_rec", &M::vs_rec, cbor::byte_array_33),
            field("k_rec", &M::k_rec, cbor::byte_array_33),
            field("child_topology_digest", &M::child_topology_digest, cbor::byte_array_32),
            field("sealed_partial_digest", &M::sealed_partial_digest, cbor::byte_array_32),
            field("parent_state_id", &M::parent_state_id), field("group_epoch", &M::group_epoch),
            field("recovery_epoch", &M::recovery_epoch));
    }

  private:
    RecoveryTargetManifest() = default;
    crypto::ByteArray<32> recovery_target_id_{};
    crypto::ByteArray<33> a_point_{};
    crypto::ByteArray<33> b_point_{};
    crypto::ByteArray<33> vs_rec_{};
    crypto::ByteArray<33> k_rec_{};
    crypto::ByteArray<32> child_topology_digest_{};
    crypto::ByteArray<32> sealed_partial_digest_{};
    StateId parent_state_id_;
    std::uint32_t group_epoch_ = 0;
    std::uint64_t recovery_epoch_ = 0;
};

// SHA-256 of "pelu/child-topology/v1" and the CBOR array [threshold, [the
// participants' maps ascending by auth key]]: the same members in any order
// give the same digest. The list passed in is not changed.
error::Result<crypto::ByteArray<32>> child_topology_digest(
    std::uint16_t threshold, std::span<const ChildParticipant> participants);

}  // namespace pelu_types::types::certified_state
