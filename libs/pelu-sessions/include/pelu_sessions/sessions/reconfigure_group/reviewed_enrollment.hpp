// Small records and checks that the reconfiguration's parts share:
//
// - the reviewed enrollment of a new member's recovery side: which package
//   construction its share will travel under and the recovery public data
//   that fits it, bound to a 32-byte context (the parent state id) and the
//   member's auth key and rank. Its binding hash is what the new member's
//   child participant record carries, so the certified child state pins
//   exactly the recovery key that the contributors reviewed;
// - the recovery target a received forward-share package is for, checked
//   against the certified child state before anything is opened;
// - the pairing of the retired and the new member of a substitution;
// - the framing of the substitution binding hash and the short key text of
//   the error values, both kept from their one implementation in pelu-types.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "crypto/bytes.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "pelu_types/types/participants.hpp"
#include "pelu_types/ve_capsule_transcript.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using pelu_types::types::certified_state::ChildParticipant;
using pelu_types::types::certified_state::ChildPublicState;
using pelu_types::types::certified_state::ForwardSharePackage;
using pelu_types::types::certified_state::PackageConstructionId;
using pelu_types::types::certified_state::StateId;

// The lowercase hex of the first four bytes (all of them when fewer): how
// the error values of the reconfiguration name keys, ids and hashes.
using pelu_types::types::keyshare::hex_prefix;
// SHA-256 of the tag as it is, then each part preceded by its length as a
// u64 big-endian; no parts gives SHA-256 of the tag alone.
using pelu_types::ve_capsule_transcript::tagged_len_prefixed_hash;

// The fields are public because an enrollment may be stored or received as
// it is; validate() is the check for such a value, and create() only makes
// values that pass it.
struct ReviewedRecoveryEnrollmentV1 {
    // "none-all-live-v1", "ve-capsule-secp256k1-v1" or "split-partial-secp256k1-v1".
    std::string package_construction_id;
    // The recovery key type that belongs to the construction.
    std::string recovery_key_type;
    crypto::Bytes recovery_public_data;
    crypto::ByteArray<32> binding_context{};
    AuthKey target_auth_key{};
    std::uint8_t rank = 0;

    // The target auth key must be a P-256 key (context "target_auth_key"),
    // and the recovery public data must support exactly the requested
    // construction; otherwise context "package_construction_id", "reviewed
    // enrollment package construction does not match recovery public data",
    // expected the supported construction, got the requested one.
    static pelu_types::error::Result<ReviewedRecoveryEnrollmentV1> create(
        const crypto::ByteArray<32>& binding_context, const AuthKey& target_auth_key,
        PackageConstructionId requested, crypto::Bytes recovery_public_data, std::uint8_t rank);

    // The rules of create() on the stored fields, after the construction
    // identifier parses and the recovery key type is the construction's
    // (context "recovery_key_type").
    pelu_types::error::Result<void> validate() const;

    // validate(), then certified_enrollment_binding_hash of the binding
    // context, target auth key, construction, recovery public data and rank.
    pelu_types::error::Result<crypto::ByteArray<32>> enrollment_binding_hash() const;

    bool operator==(const ReviewedRecoveryEnrollmentV1&) const = default;
};

// The member that leaves and the member that takes its place in a
// substitution. Only create() makes one, so a pairing always holds two
// distinct valid P-256 auth keys.
class SubstitutionPairing {
public:
    // Both keys pass validate_reconfigure_group_auth_key (contexts
    // "retired_auth_key", then "new_auth_key"); equal keys are refused with
    // context "new_auth_key", "substitution retired and new identities must
    // differ", party the retired key's prefix, expected "distinct
    // identities", got "identical".
    static pelu_types::error::Result<SubstitutionPairing> create(const AuthKey& retired_auth_key,
                                                                 const AuthKey& new_auth_key);

    const AuthKey& retired_auth_key() const noexcept { return retired_auth_key_; }
    const AuthKey& new_auth_key() const noexcept { return new_auth_key_; }
    bool operator==(const SubstitutionPairing&) const = default;

private:
    SubstitutionPairing(const AuthKey& retired, const AuthKey& successor)
        : retired_auth_key_(retired), new_auth_key_(successor) {}
    AuthKey retired_auth_key_{};
    AuthKey new_auth_key_{};
};

// The member of the certified child state that a received package is for.
// In order: the child's manifest must hold an entry for the package's target
// (context "forward_share_package", "target package is not committed by the
// certified child manifest"); the package must match that entry and the
// child edge (validate_package_against_manifest_entry, context
// "forward_share_package"); its fragments must fit the child's construction;
// and the target must be in the child roster ("package target identity is
// absent from the certified child roster").
pelu_types::error::Result<ChildParticipant> validated_recovery_target(
    const ChildPublicState& child, const ForwardSharePackage& package,
    const StateId& child_state_id, std::span<const AuthKey> attester_auth_keys);

}  // namespace pelu_sessions::sessions::reconfigure_group
