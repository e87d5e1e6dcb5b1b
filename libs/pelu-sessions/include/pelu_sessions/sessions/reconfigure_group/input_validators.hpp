// Checks that a reconfiguration runs on its inputs before any ceremony step:
// every auth key that enters the ceremony must be a real P-256 key, every
// attestation signature must be in its one canonical form, this device's
// share must belong to the certified parent, the parent's recovery keys are
// gathered for the continuity check of the child, and a rank-zero member of
// a group with a wallet must bring the seed list that re-derives its chain
// code.
//
// Each is a pure function; the first rule that fails decides the error.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/identifiers.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "pelu_types/types/participants.hpp"
#include "pelu_types/wallet_chain_code.hpp"

namespace pelu_sessions::sessions::reconfigure_group {

using pelu_types::types::certified_state::ChildParticipant;
using pelu_types::types::certified_state::ChildPublicState;
using pelu_types::types::certified_state::LogicalIdentityId;
using pelu_types::types::certified_state::StateId;
using pelu_types::types::keyshare::KeyShare;
using pelu_types::wallet_chain_code::WalletSeedList;

// The 33 bytes must decode as a compressed SEC1 P-256 point. Otherwise a
// validation error under `context`: "auth_key is not a valid compressed SEC1
// P-256 verifying key", party the key's hex prefix, expected "valid
// compressed SEC1 P-256 public key", got "invalid auth key".
pelu_types::error::Result<void> validate_reconfigure_group_auth_key(std::string_view context,
                                                                    const AuthKey& auth_key);

// The signature when its bytes are the canonical low-S DER of a P-256 ECDSA
// signature. Whatever else is wrong, one error under `context`: "attestation
// signature is not canonical low-S DER", party the attester's prefix.
pelu_types::error::Result<crypto::p256::Signature> parse_canonical_attestation_signature(
    const AuthKey& attester_auth_key, crypto::ByteView signature, std::string_view context);

// Parent member → the recovery-key fingerprint its preserved successor must
// carry, one entry per parent participant.
using ParentRecoveryKeyFingerprintMap = std::map<LogicalIdentityId, crypto::ByteArray<32>>;

// The parent auth keys must be unique and exactly the participants' keys. A
// participant of a package-free parent (recovery key type
// "none-all-live-self-held-v1") holds no recovery key of its own; it is
// mapped to the fingerprint it has as a split-partial member whose recovery
// key is its auth key, which is what a preserved member of a child carries.
// Everyone else keeps the fingerprint stored with it.
pelu_types::error::Result<ParentRecoveryKeyFingerprintMap> parent_recovery_key_fingerprint_map(
    std::span<const AuthKey> parent_auth_keys,
    std::span<const ChildParticipant> parent_participants);

// What the ceremony keeps of a checked parent.
struct CompleteReconfigurationParent {
    StateId parent_state_id;
    ParentRecoveryKeyFingerprintMap recovery_key_fingerprints;
};

// In order: the parent is a valid certified state (its id is taken);
// this device's share belongs to it; no child participant reuses one of the
// parent's tombstoned identities; the fingerprint map of the share's roster
// and the parent's participants; the preserved child members keep their
// parent recovery keys.
pelu_types::error::Result<CompleteReconfigurationParent> validate_complete_reconfiguration_parent(
    const KeyShare& key_share, const ChildPublicState& parent,
    std::span<const ChildParticipant> child_participants);

// The outcome of the wallet check. The seed list is secret and wipes itself.
struct ReconfigurationWalletInput {
    std::optional<WalletSeedList> wallet_seed_list;
    // The parent carries a wallet chain-code commitment.
    bool wallet_parent = false;
};

// A seed list is brought exactly when the parent has a wallet and this
// device holds rank 0; then the list's newest seed must re-derive the
// parent's commitments and this share's wallet chain code (shown by
// fingerprint only when it does not). The list given is taken over, and
// wiped on every failure.
pelu_types::error::Result<ReconfigurationWalletInput> validate_reconfiguration_wallet_input(
    const KeyShare& key_share, const ChildPublicState& parent,
    std::optional<WalletSeedList> wallet_seed_list);

// The operation failure (reconfigure_group) when this device is the child's
// single rank-zero member of a group with a wallet and holds no seed list:
// "rank-zero participant is missing wallet seed material".
pelu_types::error::CryptoError missing_wallet_seed_material_error();
// The operation failure (reconfigure_group) when the preparation ended
// without final fragments for a child identity: "missing final package
// fragments for child identity".
pelu_types::error::CryptoError missing_final_package_fragments_error();

}  // namespace pelu_sessions::sessions::reconfigure_group
