// Group records and seal proofs. The group password is sealed separately to
// each device that may help open it (the recipients) at every head; the set
// of sealed copies of one head is its group record. A seal statement fixes
// what the record holds: each recipient's member key, the capsule key its
// copy is sealed under and the digest of that copy. Members sign the
// statement; a statement with at least a threshold of member signatures is a
// seal proof. A device accepts a group record only at a head whose members
// signed it, and a change of members carries the record over under rules
// that stop a staying recipient's copy from being swapped.
//
// Seal statement payload (what members sign, under typed_message with the
// label "relvo.v1.seal"):
//   state id                    fixed 32
//   entry count, 1 to 10        u8
//   per entry, keys ascending:  member key (fixed 33), capsule key (bytes,
//                               always 33: 00 00 00 21 then the canonical
//                               key), sealed digest (fixed 32)
// Seal proof:
//   statement payload           bytes (cap 131,072)
//   signature count, 0 to 10    u8
//   per signature, ascending:   signer (fixed 33), signature (bytes, cap 80)
// Group record (at most 131,072 bytes whole):
//   version 1                   u8
//   state id                    fixed 32
//   seal proof                  as above
//   recipient count, 1 to 10    u8
//   per recipient, ascending:   member key (fixed 33), sealed password
//                               (bytes, cap 65,536)
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "quorix_core/keys.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/password/sealed.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::head {

inline constexpr std::string_view kSealLabel = "relvo.v1.seal";
inline constexpr std::uint8_t kGroupRecordVersion = 1;
inline constexpr std::size_t kMaxSealEntries = 10;
inline constexpr std::size_t kMaxSealSignatures = 10;
inline constexpr std::size_t kMaxRecipients = 10;
inline constexpr std::size_t kMaxSealPayloadSize = 131'072;
inline constexpr std::size_t kMaxSealedPasswordSize = 65'536;
inline constexpr std::size_t kMaxGroupRecordSize = 131'072;

// One recipient of a seal statement.
struct SealEntry {
    member::KeyBytes member_key{};
    // The canonical 33 bytes of the capsule public key the recipient's copy
    // is sealed under.
    crypto::ByteArray<33> capsule_key{};
    // tagged("relvo.v1.sealed", the recipient's sealed-password bytes).
    crypto::ByteArray<32> sealed_digest{};

    bool operator==(const SealEntry&) const = default;
};

class SealStatement {
public:
    // Sorts the entries by member key; one to ten of them, no member key
    // twice, else State "a seal statement names one to ten distinct
    // recipients".
    static Result<SealStatement> create(const history::HeadId& state_id,
                                        std::vector<SealEntry> entries);

    // The entry for the key, if the statement names it.
    const SealEntry* entry(const member::KeyBytes& key) const;

    // The payload above.
    crypto::Bytes payload() const;
    // typed_message("relvo.v1.seal", payload()).
    crypto::Bytes signing_message() const;

    const history::HeadId& state_id() const noexcept { return state_id_; }
    // Ascending by member key.
    const std::vector<SealEntry>& entries() const noexcept { return entries_; }

    bool operator==(const SealStatement&) const = default;

private:
    friend struct SealProof;
    SealStatement(const history::HeadId& state_id, std::vector<SealEntry> entries)
        : state_id_(state_id), entries_(std::move(entries)) {}

    history::HeadId state_id_{};
    std::vector<SealEntry> entries_;
};

// member::verify_signature of the signer over the statement's signing
// message; its State errors unchanged.
Result<void> check_seal_signature(const SealStatement& statement, const member::KeyBytes& signer,
                                  crypto::ByteView signature);

struct SealProof {
    SealStatement statement;
    // Signer member key to DER signature, ascending by key.
    std::map<member::KeyBytes, crypto::Bytes> signatures;

    // A proof at the reader's position. Malformed unless said: "truncated",
    // "field too long" (payload over 131,072 bytes, a capsule key over 33, a
    // signature over 80), "a seal statement's count" (not 1 to 10), the
    // capsule's error for a capsule key that isn't canonical, "seal entries
    // out of order" (keys not strictly ascending), "trailing bytes" (after
    // the last entry), "too many seal signatures" (over 10), "seal
    // signatures out of order".
    static Result<SealProof> read(wire::Reader& reader);
    // Appends the proof.
    void write(wire::Writer& writer) const;

    // At the head of this public state, in order: its id (Malformed "a
    // public state doesn't hash") is the statement's (StaleState otherwise);
    // every recipient is a participant (State "a sealed password's
    // recipient isn't a member"); each signer, in order, is a participant
    // (State "a seal signature isn't from a member") whose signature
    // verifies; there are at least a threshold of signatures (State "too few
    // members signed the seal statement").
    Result<void> verify_at(const pelu_types::types::certified_state::ChildPublicState& state) const;

    bool operator==(const SealProof&) const = default;
};

class GroupRecord {
public:
    // A recipient's entry and sealed password, both held by the record.
    struct Recipient {
        const SealEntry* entry = nullptr;
        const SealedPassword* sealed = nullptr;
    };

    // The one constructor. In order: the proof verifies at the head (its
    // error unchanged); the sealed passwords are one per statement entry
    // (State "the sealed passwords aren't one for each recipient"); for each
    // entry in key order its password digests to the entry's digest
    // (WrongSealed) and encodes in at most 65,536 bytes (Malformed "a sealed
    // password is too large"); the record encodes in at most 131,072 bytes
    // (Malformed "a group record is too large").
    static Result<GroupRecord> new_at(
        const pelu_types::types::certified_state::ChildPublicState& state, SealProof proof,
        std::vector<std::pair<member::KeyBytes, SealedPassword>> recipients);

    // Reads a record and builds it with new_at at that head. Malformed unless
    // said: over 131,072 bytes "a group record is too large" before anything
    // is read; "truncated"; "unknown group record version"; the proof's
    // errors; "a group record's state id" (the record's and the statement's
    // differ); "bad recipient count" (0 or over 10); "recipients out of
    // order"; "field too long"; the sealed password's errors; "trailing
    // bytes"; then new_at's.
    static Result<GroupRecord> from_bytes_at(
        crypto::ByteView bytes, const pelu_types::types::certified_state::ChildPublicState& state);

    crypto::Bytes to_bytes() const;

    // The entry and sealed password of the device, when the statement names
    // it and the record holds its copy.
    std::optional<Recipient> for_recipient(const member::KeyBytes& key) const;
    // Whether the key is one of the record's recipients (the devices that
    // open the password: agent hosts).
    bool kind(const member::KeyBytes& key) const;

    // The carry-over rule of a change. Every entry of the parent whose key
    // is a participant of the successor state (a staying recipient) must be
    // in the successor's statement unchanged (State "a staying recipient's
    // seal changed"). The successor may name no new recipient, or one that
    // is a participant of the successor marked new; anything else is State
    // "a new recipient isn't the device the change adds".
    static Result<void> check_successor(
        std::span<const SealEntry> parent_entries, const SealStatement& successor,
        const pelu_types::types::certified_state::ChildPublicState& successor_state);

    // An upper bound of the successor record's encoding: each staying
    // recipient's sealed password (State "a staying recipient the record
    // doesn't name" when this record lacks it) plus 37; when the change adds
    // a recipient, a password sealed to a throwaway capsule key under the
    // group's gate plus 4,133 (room for 4,096 bytes of password); 102 per
    // statement entry, 109 per expected seal signature and 72 for the fixed
    // fields. The throwaway key and the sealing temporaries are wiped.
    Result<std::size_t> successor_bound(std::span<const member::KeyBytes> staying, bool adds,
                                        std::size_t signatures,
                                        const quorix_core::keys::PublicKeyPackage& group,
                                        crypto::RandomSource& rng) const;

    const SealProof& proof() const noexcept { return proof_; }
    const SealStatement& statement() const noexcept { return proof_.statement; }
    const history::HeadId& state_id() const noexcept { return proof_.statement.state_id(); }
    // Ascending by member key.
    const std::map<member::KeyBytes, SealedPassword>& recipients() const noexcept {
        return recipients_;
    }

    bool operator==(const GroupRecord&) const = default;

private:
    GroupRecord(SealProof proof, std::map<member::KeyBytes, SealedPassword> recipients)
        : proof_(std::move(proof)), recipients_(std::move(recipients)) {}

    SealProof proof_;
    std::map<member::KeyBytes, SealedPassword> recipients_;
};

}  // namespace relvo_core::head
