// Certified history: how one device proves to another that a head follows
// from a state they both know. A history names an anchor (a state the
// receiver should hold, or whose public state the history carries) and up to
// nine successor certificates, each certifying the next state from the one
// before. Verifying replays every step with the library's edge verifier and
// with the rules this system adds: a group keeps a fixed shape, and every
// change adds exactly one device under the attestation of exactly a
// threshold of staying members.
//
// Wire layout:
//   version 1                      u8
//   anchor                         fixed 32
//   anchor flag                    u8: 0 no anchor state, 1 one follows
//   anchor state (flag 1)          bytes (cap 32,768): canonical CBOR
//   certificate count, 0 to 9      u8
//   per certificate                bytes (cap 65,536): canonical CBOR
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/forward_share.hpp"
#include "pelu_types/types/successor_certificate.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/member/member.hpp"

namespace relvo_core::history {

using pelu_types::types::certified_state::ChildPublicState;
using pelu_types::types::certified_state::ForwardSharePackage;
using pelu_types::types::certified_state::SuccessorCertificate;

// A state id: the 32 bytes that name a head everywhere in the core.
using HeadId = crypto::ByteArray<32>;

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kMaxCertificates = 9;
inline constexpr std::size_t kMaxCertificateSize = 65'536;
inline constexpr std::size_t kMaxStateSize = 32'768;
// 1 + 32 + 1 + 4 + 32,768 + 1 + 9 × (4 + 65,536).
inline constexpr std::size_t kMaxSize = 622'667;

// The state's id (SHA-256 of its label and canonical CBOR), or Malformed
// "a public state doesn't hash".
Result<HeadId> state_id(const ChildPublicState& state);

// A certified-state record's canonical CBOR, or Malformed "couldn't encode".
Result<crypto::Bytes> write_cbor(const ChildPublicState& record);
Result<crypto::Bytes> write_cbor(const ForwardSharePackage& record);
Result<crypto::Bytes> write_cbor(const SuccessorCertificate& record);

// One certified-state record from outside: decoded under the cap, then
// encoded again, and accepted only when that encoding is the input byte for
// byte. Any failure is Malformed with the caller's text (`what`). Defined
// for ChildPublicState, ForwardSharePackage and SuccessorCertificate.
template <class Record>
Result<Record> read_cbor(crypto::ByteView bytes, StaticText what, std::size_t cap);

// The shape every head must have; every failure but the encoding one is
// Chain(Shape): the construction is "ve-capsule-secp256k1-v1", there is a
// chain code, the canonical CBOR (Malformed "couldn't encode" when it can't
// be made) is at most 32,768 bytes, the threshold is 2 to 6, there are from
// threshold to 10 participants, and every rank is 0.
Result<void> check_shape(const ChildPublicState& state);

// The parent members that attested one step, as the edge verifier reports
// them. The certificate must name the parent (Chain(BrokenLink)); when the
// verifier refuses it, the fault is named by the first of: the epoch doesn't
// advance by one (Epoch), tombstones aren't the parent's plus the child's
// retirements (Tombstone), a kept member's recovery key changed
// (RecoveryKey), anything else (Unverified).
Result<std::vector<member::KeyBytes>> authorization(const SuccessorCertificate& certificate,
                                                    const ChildPublicState& parent);

// One certified step: authorization, the child's shape, the same threshold
// (Shape), exactly a threshold of attesters, all staying members of the
// child, a reconfigure certificate and exactly one new member (each
// Change). Returns the child's public state.
Result<ChildPublicState> verify_step(const SuccessorCertificate& certificate,
                                     const ChildPublicState& parent);

// The chain a history proved: states[0] is the anchor's state, and
// certificates[k] certifies states[k + 1] from states[k]. Only verification
// makes one, so holding one means every step checked.
class VerifiedHistory {
public:
    const std::vector<ChildPublicState>& states() const noexcept { return states_; }
    const std::vector<SuccessorCertificate>& certificates() const noexcept { return certificates_; }

    // The first min(k, number of certificates) steps.
    VerifiedHistory truncated(std::size_t k) const;

    bool operator==(const VerifiedHistory&) const = default;

private:
    friend class History;
    explicit VerifiedHistory(ChildPublicState start) { states_.push_back(std::move(start)); }

    std::vector<ChildPublicState> states_;
    std::vector<SuccessorCertificate> certificates_;
};

// The longest verified beginning of a history, and the fault at which
// verification stopped, if it did.
class Checked {
public:
    const VerifiedHistory& verified() const noexcept { return verified_; }
    // Null when the whole history verified.
    const Error* fault() const noexcept { return fault_ ? &*fault_ : nullptr; }

    // The whole history, or the fault (what verified before it is dropped).
    Result<VerifiedHistory> whole() &&;

private:
    friend class History;
    Checked(VerifiedHistory verified, std::optional<Error> fault)
        : verified_(std::move(verified)), fault_(std::move(fault)) {}

    VerifiedHistory verified_;
    std::optional<Error> fault_;
};

class History {
public:
    // The only constructor. In order: more than nine certificates (Malformed
    // "a history holds too many certificates"); each certificate encodes
    // ("couldn't encode") within 65,536 bytes ("a history's certificate is
    // too large"); the anchor state, when given, encodes within 32,768 bytes
    // ("a history's anchor state is too large"), hashes ("a public state
    // doesn't hash") and is the anchor ("a history's anchor state isn't its
    // anchor").
    static Result<History> create(const HeadId& anchor,
                                  std::optional<ChildPublicState> anchor_state,
                                  std::vector<SuccessorCertificate> certificates);

    // The layout above; Malformed "couldn't encode" when a record can't be.
    Result<crypto::Bytes> to_bytes() const;
    // Malformed "truncated", "unknown history version", "field too long", "a
    // history's anchor flag", "a history's anchor state", "a history holds
    // too many certificates", "a history's certificate", "trailing bytes",
    // or an error of create(). Counts and flags are checked before any
    // record is decoded.
    static Result<History> from_bytes(crypto::ByteView bytes);

    // Replays the certificates from the start. With held states, the start
    // is the first held state whose id is the anchor, and the held states
    // after it must be the history's states at their positions
    // (Chain(Sibling) otherwise); an empty list or no match is
    // Chain(UnknownAnchor). Without, the start is the history's own anchor
    // state (Chain(UnknownAnchor) when it has none). A start out of shape is
    // returned as the error; a failing step ends the walk and becomes the
    // fault of the result, which keeps the steps before it.
    Result<Checked> verify(std::optional<std::span<const ChildPublicState>> held) const;

    const HeadId& anchor() const noexcept { return anchor_; }
    const std::optional<ChildPublicState>& anchor_state() const noexcept { return anchor_state_; }
    const std::vector<SuccessorCertificate>& certificates() const noexcept { return certificates_; }

    bool operator==(const History&) const = default;

private:
    History(const HeadId& anchor, std::optional<ChildPublicState> anchor_state,
            std::vector<SuccessorCertificate> certificates)
        : anchor_(anchor),
          anchor_state_(std::move(anchor_state)),
          certificates_(std::move(certificates)) {}

    HeadId anchor_{};
    std::optional<ChildPublicState> anchor_state_;
    std::vector<SuccessorCertificate> certificates_;
};

}  // namespace relvo_core::history
