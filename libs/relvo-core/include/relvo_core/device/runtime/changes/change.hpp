// A membership change as a member device holds it: waiting for its
// person's approval, running with the other contributors, or being brought
// to a certified change by a reconciler. What the contributor or reconciler
// hands back becomes work items, carried out in order: frames into the
// outbox, durable writes through the ledger (one at a time, strictly in
// order), the group password asked of the host, this device's attestation
// queued for release, and a certified change saved as evidence.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_core/authority/authority.hpp"
#include "relvo_core/change/contributor.hpp"
#include "relvo_core/delivery/delivery.hpp"
#include "relvo_core/device/ledger/ledger.hpp"
#include "relvo_core/device/outbox/outbox.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/pieces/pieces.hpp"
#include "relvo_core/reconcile/reconciler.hpp"
#include "relvo_core/saved/checkpoint.hpp"
#include "relvo_core/saved/saved.hpp"

namespace relvo_core::device::runtime::changes {

using Hash = crypto::ByteArray<32>;

// A contributor's sends may wait this long while it gathers approvals, and
// at most this long in all while the ceremony runs.
inline constexpr std::uint64_t kApprovalFor = 180;
inline constexpr std::uint64_t kCeremonyFor = 600;
// Beyond a ceremony step's transfer allowance.
inline constexpr std::uint64_t kStepSlack = 60;
// Sends after the ceremony, and a reconciler's.
inline constexpr std::uint64_t kLateFor = 120;
// A change waiting for its end since a landed save is stopped this long
// after.
inline constexpr std::uint64_t kWaitFor = 120;
// Change ids a person declined that the device remembers.
inline constexpr std::size_t kMaxDeclined = 16;
// Ids of changes that ended on this device at its head, newest last: a
// setup of one of them (a relay's replay of an earlier add) starts nothing.
// The oldest goes when more end, so the list never holds a new change back.
inline constexpr std::size_t kMaxEnded = 16;

// One message to send: the sealed frame, its route in pieces, and the state
// and rule of the ticket it leaves under.
struct Message {
    crypto::Bytes frame;
    pieces::Route route;
    Hash state{};
    authority::Rule rule = authority::Rule::current();
};

namespace work {
struct Send {
    std::vector<Message> messages;
    outbox::Purpose purpose = outbox::AnyPurpose{};
    // Seconds.
    std::uint64_t until = 0;
};
// The commitment staged: the saved state, then the staged material.
struct Checkpoint {
    std::shared_ptr<const saved::Checkpoint> checkpoint;
    saved::SavedState state;
};
// The barrier of the commitment's generation, then the saved state.
struct Sealed {
    crypto::Bytes barrier;
    saved::SavedState state;
};
struct SaveState {
    saved::SavedState state;
};
// The host seals the group password for a new agent host.
struct Password {};
// This device's attestation of the child, made at release.
struct Attest {
    Hash child{};
};
// The certified change, saved as evidence.
struct Certified {
    history::History history;
};
}  // namespace work

using Work = std::variant<work::Send, work::Checkpoint, work::Sealed, work::SaveState,
                          work::Password, work::Attest, work::Certified>;

// Whether the item starts a durable operation (and so waits for the
// ledger).
bool durable(const Work& item) noexcept;

// One change this device contributes to.
struct Attempt {
    std::deque<Work> work;
    // Copies of the sends and attestations already carried out, to go out
    // again on a new room connection.
    std::vector<Work> sent;
    std::unique_ptr<change::Contributor> contributor;
};

struct Approving {
    Attempt attempt;
};
struct Contributing {
    // Seconds: since when the change waits for its end.
    std::optional<std::uint64_t> waiting;
    Attempt attempt;
};
struct Reconciling {
    std::deque<Work> queue;
    std::unique_ptr<reconcile::Reconciler> reconciler;
};

using Change = std::variant<Approving, Contributing, Reconciling>;

// The attempt of a change, when it is one.
Attempt* attempt_of(Change& change) noexcept;
const Attempt* attempt_of(const Change& change) noexcept;
// A reconciler that only answers others: it holds the certificate.
bool idle(const reconcile::Reconciler& reconciler) noexcept;
// The queue of the change's work.
std::deque<Work>& queue_of(Change& change) noexcept;

// When a contributor's attempt ends (seconds), by its step: start + 180
// while it gathers approvals; the earlier of start + 600 and its step's
// time + allowance + 60 while the ceremony runs; none after.
std::optional<std::uint64_t> deadline(const change::Contributor& contributor) noexcept;
// The `until` of the contributor's sends now.
std::uint64_t send_until(const change::Contributor& contributor, std::uint64_t now) noexcept;

// A change's checkpoint loaded back from the host, with the barrier kept
// beside the staged material.
struct Committed {
    std::shared_ptr<const saved::Checkpoint> checkpoint;
    std::optional<crypto::Bytes> barrier;
};

// The cleanup of the membership's retiring generations: a Forget of each,
// in order, then one Save of the state without them. State "not a member".
Result<std::pair<std::vector<ledger::Write>, saved::SavedState>> pruned(saved::SavedState state);

// Whether the bundle's newest state (the child of its last certificate, or
// its floor) is the state with this id.
bool names(const delivery::Bundle& bundle, const Hash& state);

}  // namespace relvo_core::device::runtime::changes
