// Finishing a change a device lost its place in. A change is done only when
// every device that took part holds the new head's certificate, and a
// contributor can drop out before that: the daemon restarts, the relay
// loses messages, the others certify while this device is away. The
// reconciler picks the change up from what the device saved (its commitment
// in the saved state, the checkpoint and, once sealed, the barrier: the new
// head's sealed group record), asks its peers, answers their questions with
// the barrier or the certificate, attests once it has the barrier, and
// gathers attestations until it can assemble the certificate itself. A
// device that already holds the certificate of a head on its path runs one
// too, only to answer the others.
//
// Reconcile message: a group message of kind 11 under the context
// [11][child state id][change id], at most 4 MiB, whose body is a tag and
// its data:
//   1 attestation   the sender's attestation        to every peer
//   2 certificate   a history: anchor the parent, no anchor state, one
//                   certificate                     the asker, or every peer
//   3 barrier       the new head's group record     the asker
//   4 inquiry       nothing after the tag           every peer
// A message to every peer is sealed to the peers other than this device.
//
// Sans-I/O and single-threaded like the contributor: the runtime builds it,
// feeds it frames and ticks with the time (seconds), writes the states it
// hands over and reports each write by the state's revision.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "relvo_core/change/contributor.hpp"
#include "relvo_core/change/statement.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/saved/checkpoint.hpp"
#include "relvo_core/saved/saved.hpp"

namespace relvo_core::reconcile {

using change::Id;
using change::AttestationFrame;
using change::Out;
using change::Release;
using history::ChildPublicState;
using history::SuccessorCertificate;

inline constexpr std::size_t kFrameCap = protocol::kLargeFrameCap;
// An inquiry is asked again, and a peer's answered again, only this long
// after the last time.
inline constexpr std::uint64_t kAskEvery = 120;

// The first byte of a reconcile message's body.
enum class ReconcileTag : std::uint8_t {
    Attestation = 1,
    Certificate = 2,
    Barrier = 3,
    Inquiry = 4,
};

// The release conditions of the messages the outbox holds back: a
// certificate and an inquiry go out in any unforked state (tags 6 and 5), a
// barrier once this device's change is sealed.
Release certificate_release();
Release inquiry_release();
Release barrier_release(const Id& child);

// What the reconciler holds for its change.
struct Ceremony {
    // The new head's sealed group record; none until known.
    std::optional<crypto::Bytes> barrier;
    std::shared_ptr<const saved::Checkpoint> checkpoint;
    // The parent head's group record.
    head::GroupRecord record;
    // Attester key to attestation bytes.
    std::map<member::KeyBytes, crypto::Bytes> attestations;
};
struct Certificate {
    SuccessorCertificate certificate;
};
using Holds = std::variant<Ceremony, Certificate>;

namespace step {
using change::step::Certified;
using change::step::Save;
using change::step::Send;
// Write the state, keep the barrier, then report the state's revision.
struct Barrier {
    crypto::Bytes barrier;
    saved::SavedState state;
};
// Release this device's saved attestation of the child.
struct Attest {
    Id child{};
};
}  // namespace step

using Step = std::variant<step::Send, step::Barrier, step::Save, step::Attest, step::Certified>;
using Steps = std::vector<Step>;

// A copy of the certificate in the list whose child is the given state.
std::optional<SuccessorCertificate> certificate_in(std::span<const SuccessorCertificate> list,
                                                   const Id& child);

// The certificate is of a head on the device's path: its child is on the
// room list, past the founding entry (State "that head isn't on this
// device's path"), as the same state (State "that certificate isn't for
// this device's head"), and it is authorized by the entry before it
// (history::authorization's errors). Returns that parent's state and the
// keys that authorized the certificate.
Result<std::pair<ChildPublicState, std::vector<member::KeyBytes>>> on_path(
    const saved::Membership& membership, const SuccessorCertificate& certificate);

class Reconciler {
public:
    // This device's own change from its commitment. State, in order: "not
    // a member"; "no change of this device's to reconcile" (no commitment
    // with a material generation); "this device holds the certificate";
    // "the checkpoint is for another change" (Malformed "a public state
    // doesn't hash" when its child can't be hashed); "a change with no seal
    // signature out is dropped" (prepared, nothing out); "a sealed change
    // without its barrier", then the barrier's own errors.
    static Result<Reconciler> committed(const member::KeyBytes& own, saved::SavedState saved,
                                        const head::PublicHead& head, head::GroupRecord record,
                                        std::shared_ptr<const saved::Checkpoint> checkpoint,
                                        std::optional<crypto::Bytes> barrier);
    // A member that holds the certificate of a head on its path: "not a
    // member", then on_path's errors.
    static Result<Reconciler> holding(const member::KeyBytes& own, saved::SavedState saved,
                                      SuccessorCertificate certificate,
                                      std::optional<Id> change_id);

    // Moves onto a newer saved state written by other work.
    Result<void> rebase(const saved::SavedState& newer);

    // The first steps after construction.
    Result<Steps> start(const member::Identity& identity, std::uint64_t now,
                        crypto::RandomSource& rng = crypto::os_random());
    // One reconcile frame from the relay, not yet opened.
    Result<Steps> receive(crypto::ByteView frame, const member::Identity& identity,
                          std::uint64_t now, crypto::RandomSource& rng = crypto::os_random());
    // The timer: asks again once the last inquiry is 120 seconds old.
    Result<Steps> tick(const member::Identity& identity, std::uint64_t now,
                       crypto::RandomSource& rng = crypto::os_random());
    // The save in flight landed. State "a save reconciliation didn't ask
    // for" for any other revision.
    Result<Steps> saved(std::uint64_t id, const member::Identity& identity, std::uint64_t now,
                        crypto::RandomSource& rng = crypto::os_random());
    // The runtime adopted the certificate: from now on this device holds it,
    // and tells every peer.
    Result<Steps> certified(const saved::SavedState& newer, const SuccessorCertificate& certificate,
                            const member::Identity& identity,
                            crypto::RandomSource& rng = crypto::os_random());
    // The message that carries this device's saved attestation to every
    // peer, made once: the same bytes give the same frame; others are State
    // "an attestation other than the one saved".
    Result<Out> attestation_frame(crypto::ByteView attestation, const member::Identity& identity,
                                  crypto::RandomSource& rng = crypto::os_random());
    // Hands out a saved state: the save in flight is its revision.
    Step save(saved::SavedState state);
    // One reconcile message (no recipient: every peer), sealed once for each
    // recipient, context and tag and sent again byte for byte after that.
    Result<Out> out(ReconcileTag tag, crypto::ByteView data, const protocol::Context& context,
                    const std::optional<member::KeyBytes>& recipient,
                    std::optional<Release> release, const member::Identity& identity,
                    crypto::RandomSource& rng);

    // What receive() and the other entry points hand each message or turn
    // to. A certificate holder never attests.
    Result<Steps> attest_now(const member::Identity& identity);
    Result<Steps> attestation(const member::KeyBytes& sender, crypto::ByteView data);
    Result<Steps> certificate(crypto::ByteView data) const;
    Result<Steps> barrier(crypto::ByteView data);
    Result<Steps> answer(const member::KeyBytes& asker, const protocol::Context& context,
                         const member::Identity& identity, std::uint64_t now,
                         crypto::RandomSource& rng);
    Result<Steps> inquiry(const member::Identity& identity, std::uint64_t now,
                          crypto::RandomSource& rng);

    const Holds& holds() const noexcept { return holds_; }
    const Id& child() const noexcept { return child_; }
    const std::optional<Id>& change_id() const noexcept { return change_id_; }
    const std::vector<member::KeyBytes>& peers() const noexcept { return peers_; }
    const saved::SavedState& saved_state() const noexcept { return copy_; }
    std::optional<std::uint64_t> saving() const noexcept { return saving_; }
    bool assembled() const noexcept { return assembled_; }
    // When tick() asks again (seconds): none while it holds the certificate,
    // a save is in flight or no inquiry is out.
    std::optional<std::uint64_t> next_inquiry() const noexcept {
        if (std::holds_alternative<Certificate>(holds_) || saving_ || !asked_) return std::nullopt;
        return last_inquiry_ + kAskEvery;
    }

private:
    Reconciler(const member::KeyBytes& own, saved::SavedState copy, const Id& parent, Holds holds)
        : own_(own), copy_(std::move(copy)), parent_(parent), holds_(std::move(holds)) {}

    using Cached = std::tuple<member::KeyBytes, protocol::Context, std::uint8_t>;

    const saved::Commitment* commitment() const noexcept;
    Ceremony* ceremony() noexcept { return std::get_if<Ceremony>(&holds_); }
    const Ceremony* ceremony() const noexcept { return std::get_if<Ceremony>(&holds_); }
    // The certificate as a history from the parent.
    Result<history::History> history_of(const SuccessorCertificate& certificate) const;
    protocol::Context context() const noexcept;

    member::KeyBytes own_{};
    saved::SavedState copy_;
    // The state id of the head the change starts from.
    Id parent_{};
    Holds holds_;
    bool assembled_ = false;
    std::vector<member::KeyBytes> peers_;
    Id child_{};
    std::optional<Id> change_id_;

    std::optional<std::uint64_t> saving_;
    bool asked_ = false;
    std::uint64_t last_inquiry_ = 0;
    std::map<member::KeyBytes, std::uint64_t> answered_;
    std::map<Cached, Out> frames_;
    std::map<member::KeyBytes, crypto::ByteArray<32>> seen_;
    // This device's attestation as released, and the frame made for it.
    AttestationFrame attestation_frame_;
};

}  // namespace relvo_core::reconcile
