// Heads. A head is one certified state of the group: who the members are,
// the group's threshold signing key and its chain code, as the library's
// successor certificate certifies them. PublicHead is the checked public
// side, the same on every device; Head is one device at a head: the public
// head with the device's own share of the group key, loaded from its stored
// certified state and checked against the public head.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "pelu_types/types/successor_certificate.hpp"
#include "quorix_core/identifier.hpp"
#include "quorix_core/keys.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/member/member.hpp"

namespace relvo_core::head {

using history::HeadId;
using pelu_types::types::certified_state::ChildPublicState;
using pelu_types::types::certified_state::SuccessorCertificate;
using pelu_types::types::keyshare::KeyShare;
using quorix_core::identifier::Identifier;
using quorix_core::keys::KeyPackage;
using quorix_core::keys::PublicKeyPackage;

// The public side of a head. Only the two constructors make one, so every
// instance has passed their checks.
class PublicHead {
public:
    // For the founding state: the founding certificate must verify on its
    // own (State "the group's certificate doesn't verify"); then as
    // certified().
    static Result<PublicHead> create(SuccessorCertificate certificate);
    // For a state whose certificate was verified elsewhere (by a history, or
    // when it was saved). In order: the state's shape (history::check_shape,
    // its error unchanged); the key package decodes (State "the group's key
    // package is malformed"); it holds exactly one verifying share per
    // member, under each member's FROST identifier, and its minimum number
    // of signers is the threshold (State "the group's key package doesn't
    // match its members"); the group key's y is even (BadGroup; Frost when
    // it doesn't encode).
    static Result<PublicHead> certified(SuccessorCertificate certificate);
    // A stored certificate's head: create() for a founding certificate (one
    // that carries its DKG proof), else certified().
    static Result<PublicHead> of_stored(SuccessorCertificate certificate);

    // Whether the key is one of the members (all 33 bytes compared).
    bool is_member(const member::KeyBytes& key) const;

    const SuccessorCertificate& certificate() const noexcept { return certificate_; }
    // The head's certified public state.
    const ChildPublicState& state() const noexcept { return certificate_.child_public_state(); }
    // The members' keys, ascending by their 33 bytes.
    const std::vector<member::KeyBytes>& members() const noexcept { return members_; }
    const PublicKeyPackage& package() const noexcept { return package_; }
    const HeadId& state_id() const noexcept { return state_id_; }
    const crypto::ByteArray<32>& chain_code() const noexcept { return chain_code_; }
    std::uint16_t threshold() const noexcept { return threshold_; }

    // Every field: whether two heads are the same state.
    bool operator==(const PublicHead&) const = default;

private:
    PublicHead(SuccessorCertificate certificate, std::vector<member::KeyBytes> members,
               PublicKeyPackage package, const crypto::ByteArray<32>& chain_code);

    SuccessorCertificate certificate_;
    std::vector<member::KeyBytes> members_;
    PublicKeyPackage package_;
    HeadId state_id_{};
    crypto::ByteArray<32> chain_code_{};
    std::uint16_t threshold_ = 0;
};

// The member's FROST identifier, derived from its key alone; State "bad
// member key" when it can't be.
Result<Identifier> identifier(const member::KeyBytes& key);

// The 32-byte x coordinate of the group key that the state's key package
// names: State "the group's key package is malformed", or Frost.
Result<crypto::ByteArray<32>> group_key(const ChildPublicState& state);

// The group key's x coordinate, as BIP-340 uses it (its compressed encoding
// without the first byte); Frost when it doesn't encode.
Result<crypto::ByteArray<32>> x_only(const PublicKeyPackage& package);

// This device at a head: what it signs and opens with. It holds the
// device's key share and FROST key package, which wipe themselves when the
// head goes; a head moves but never copies, and is never printed.
class Head {
public:
    // The device's stored certified state (its stored bytes). In order: it
    // loads (State "the saved group state doesn't check out"); no fatal fork
    // is recorded (Forked); the newest state it saw is the one it holds
    // (StaleState); the public head builds (its error unchanged); the share
    // loads, checks against the state and derives packages equal to the
    // head's, under the identifier of the member key it names, which is a
    // member, with the head's chain code (State "this device's share doesn't
    // match the group"). The stored bytes are only read; any share or key
    // package loaded on the way is wiped. `known`, when given, is a public
    // head built by PublicHead::of_stored, as this load builds one: when the
    // stored certificate equals its certificate it is taken in place of
    // building the same head again.
    static Result<Head> load(crypto::ByteView stored, const PublicHead* known = nullptr);

    // The secret is the recovery key the head names for this device: State
    // "this device isn't at its own head" when the head has no participant
    // with the device's member key, else recovery::check_key's error.
    Result<void> check_recovery(crypto::ByteView secret) const;

    const PublicHead& public_() const noexcept { return public_head_; }
    const KeyShare& key_share() const noexcept { return key_share_; }
    const KeyPackage& key_package() const noexcept { return key_package_; }
    const member::KeyBytes& member_key() const noexcept { return key_share_.own_auth_key; }

    Head(Head&&) noexcept = default;
    Head& operator=(Head&&) noexcept = default;
    Head(const Head&) = delete;
    Head& operator=(const Head&) = delete;

private:
    Head(PublicHead public_head, KeyShare key_share, KeyPackage key_package)
        : public_head_(std::move(public_head)),
          key_share_(std::move(key_share)),
          key_package_(std::move(key_package)) {}

    PublicHead public_head_;
    KeyShare key_share_;
    KeyPackage key_package_;
};

}  // namespace relvo_core::head
