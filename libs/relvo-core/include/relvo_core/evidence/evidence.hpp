// Evidence from other devices is saved first and verified later. Fencing
// checks that the evidence is addressed to this device and fits what it can
// hold, then stores it as received in the saved state's checking slot; the
// host writes that state, and only then does a verifier read the evidence
// back, check it again and in full, and decide: adopt newer heads, record a
// fork, make a joining device a member, or drop the evidence with its
// reason. Every verdict empties the slot; an error leaves it as it was.
//
// A member saves four kinds (the checking record's kind byte):
//   1 one certified step    a history with exactly one certificate; no context
//   2 a catch-up answer     the kind 13 message as received; the saved sync
//                           context of the request it answers
//   4 a fork proof          the proof's bytes as received; no context
// A joining device saves its delivery as kind 3: the kind 15 message as
// received; the expected sender's key followed by the delivery tag.
//
// Fencing never checks who sent the evidence; verifying does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "crypto/bytes.hpp"
#include "pelu_admission/enrollee.hpp"
#include "relvo_core/activate/material.hpp"
#include "relvo_core/authority/authority.hpp"
#include "relvo_core/catchup/catchup.hpp"
#include "relvo_core/delivery/delivery.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/forks/forks.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/saved/membership.hpp"
#include "relvo_core/saved/saved.hpp"
#include "ve_capsule/sealing/capsule.hpp"

namespace relvo_core::evidence {

inline constexpr std::uint8_t kStep = 1;
inline constexpr std::uint8_t kAnswer = 2;
inline constexpr std::uint8_t kDelivery = 3;
inline constexpr std::uint8_t kForkProof = 4;
// The checking slot's evidence cap.
inline constexpr std::size_t kMaxEvidenceSize = 3'708'649;

// A head after this device's newest one was proved.
struct NewerHead {
    history::HeadId head{};
    bool operator==(const NewerHead&) const = default;
};

// The group's certified history was proved to have split.
struct ForkFound {
    bool operator==(const ForkFound&) const = default;
};

// What a settled check found, as the authority gate records it.
using Finding = std::variant<NewerHead, ForkFound>;

// What verifying a member's evidence decided. The membership's slot is
// empty in every variant.
struct Verdict {
    enum class Kind : std::uint8_t {
        // Heads after this device's newest were proved and taken.
        Newer,
        // An answer proved nothing newer. Rooms the membership had marked
        // as lacking their move may have been filled from the bundle's.
        Current,
        // A fork was proved; the membership records it with a proof.
        Witnessed,
        // The evidence didn't check out, or proved nothing new.
        Dropped,
    };

    Kind kind = Kind::Dropped;
    saved::Membership membership;
    // An answer's bundle when it was checked whole (Newer and Current only).
    std::optional<delivery::Bundle> bundle;
    // Why it was dropped (Dropped only).
    std::optional<Error> reason;
};

// What verifying a joining device's delivery decided.
struct DeliveryVerdict {
    enum class Kind : std::uint8_t {
        // The delivery checked out: the state is a membership.
        Joined,
        // It didn't: the state is still joining, its slot emptied.
        Dropped,
    };

    Kind kind = Kind::Dropped;
    saved::SavedState state;
    // This device's key material for the newest head (Joined only).
    std::optional<activate::Material> material;
    // Why it was dropped (Dropped only).
    std::optional<Error> reason;
};

// A catch-up answer opened: the request digest at its head and the bundle.
struct Opened {
    crypto::ByteArray<32> digest{};
    delivery::Bundle bundle;
};

// Saving a member's evidence. Each refuses a forked membership (Forked) and
// ends with Membership::fence: Malformed "saved evidence is too large", State
// "other evidence is still being checked" (the same record again is saved
// again).

// An answer to the outstanding request `sync`, in order: Malformed "an
// answer is too large"; the saved sync context's reader; the message's
// reader; State "an answer to another sync, or for another device" (its
// context isn't kind 13 with the request's last head and nonce, or it isn't
// sealed to this device alone); opened(); State "an answer to another sync"
// (another request's digest); State "the history doesn't fit what this
// device can hold".
Result<saved::Membership> fence_answer(const saved::Membership& membership,
                                       crypto::ByteView message, const catchup::Sync& sync,
                                       const member::Identity& identity);
// A fork proof: its reader; Chain(UnknownAnchor) when its first parent isn't
// on the room list; State "the fork evidence doesn't fit what this device
// holds" when a certificate's step doesn't.
Result<saved::Membership> fence_fork(const saved::Membership& membership, crypto::ByteView proof);
// One certified step (kind 1): State "an answer is fenced as it arrived"
// (kind 2), "a fork is fenced with fence_fork" (any other kind), "a
// certificate is one step, with nothing else", "the history doesn't fit
// what this device can hold".
Result<saved::Membership> fence(const saved::Membership& membership, std::uint8_t kind,
                                const history::History& history, crypto::ByteView context);

// Verifying a member's evidence. Both hold the authority gate's lock for
// their whole run, so a finding and the stale tickets it makes are one
// step for every request thread. Errors (nothing decided): State "not a
// member", "no evidence is saved", "save the result already found first"
// (the gate waits for a finding to be committed, or was loaded from
// another saved state); for verify_answer State "the saved evidence isn't
// an answer", for verify State "an answer is verified with verify_answer";
// and the failures of taking heads, recording a fork and emptying the slot.
Result<Verdict> verify_answer(const saved::SavedState& state, authority::Authority& authority,
                              const member::Identity& identity);
// Never Current.
Result<Verdict> verify(const saved::SavedState& state, authority::Authority& authority);

// The answer's plaintext for this device: State "a message didn't open";
// Malformed "an answer" (under 32 bytes); the bundle reader's errors. The
// plaintext is wiped whatever the outcome.
Result<Opened> opened(const protocol::Unchecked& message, const member::Identity& identity);

// The verdict of a history that claims to extend this device's, under the
// gate's lock.
Result<Verdict> settle(const saved::Membership& membership, authority::Held& gate,
                       const history::History& history);

// The membership with the fork recorded (an earlier fork is kept) and a
// proof of the sibling and of this device's own certificates of the fork's
// two children.
Result<saved::Membership> witnessed(const saved::Membership& membership, const forks::Fork& fork,
                                    history::SuccessorCertificate sibling);

// Records a finding on the gate: its version rises by one, so every ticket
// taken before is stale; a fork makes it wait for the fork's record, and a
// newer head, unless a fork is awaited already, for that head's commit.
void record(authority::Held& gate, const Finding& finding);

// A joining device's delivery.

// Saves a received delivery expected from `sender`: the message's reader;
// addressed(); SavedState::fence_delivery ("not a joining device",
// "another delivery is still being checked").
Result<saved::SavedState> fence_delivery(const saved::SavedState& state, crypto::ByteView message,
                                         const member::KeyBytes& sender);
// The delivery's addressing, in order: State "not a joining device"; State
// "a delivery's context" (32 bytes or fewer); State "a delivery from or for
// someone else" unless the context is 65 bytes, the message is kind 15 from
// the key the context names and carries the context's tag, is sealed to
// this device alone, and the tag is the enrolment's challenge (when it has
// one) or its admission's ceremony id.
Result<void> addressed(const saved::Lifecycle& lifecycle, const saved::Enrolment& enrolment,
                       const protocol::Unchecked& message, crypto::ByteView context);
// Verifies the saved delivery with the device's keys. Errors: State "not a
// joining device", "no delivery is saved", and a failure to empty the slot;
// every other failure drops the delivery with its reason.
Result<DeliveryVerdict> verify_delivery(
    const saved::SavedState& state, const member::Identity& identity,
    crypto::ByteView recovery_secret,
    const std::optional<ve_capsule::capsule::PublicKey>& capsule_key);
// The position in `verified` of the parent of the change this device
// confirmed, in order: State "the delivery doesn't pass through the
// confirmed parent"; "the delivery's parent isn't the confirmed one"; the
// setup's rebuild error; "the change that added this device isn't the
// confirmed one"; "the head that added this device isn't the confirmed
// one"; "the head doesn't add this device"; "the head doesn't add this
// device as it confirmed".
Result<std::size_t> confirmed_change(const history::VerifiedHistory& verified,
                                     const pelu_admission::enrollee::EnrolleeAdmission& admission,
                                     crypto::ByteView recovery_descriptor,
                                     crypto::ByteView binding);

}  // namespace relvo_core::evidence
