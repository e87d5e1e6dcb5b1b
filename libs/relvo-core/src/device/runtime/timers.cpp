// The member device's timer work: what is due because time passed, and when
// that next is.
#include <algorithm>
#include <set>
#include <utility>

#include "device/runtime/timing.hpp"
#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/protocol/frame.hpp"

namespace relvo_core::device::runtime {

using internal::kHeard;
using internal::kNotPlanned;
using internal::kSyncRepeat;

namespace {
// Counted in seconds from the last notice sent. The repeat happens only while the room is behind,
// as connected_work and next_tick both test.
inline constexpr std::uint64_t kNoticeRepeat = 60;
inline constexpr std::uint64_t kForkRepeat = 60;
// Notices and the fork notice wait this long in the outbox.
inline constexpr std::uint64_t kFrameLife = 60;
inline constexpr std::size_t kForkCap = 262'144;
// How long the panel shows a catch-up as just begun.
inline constexpr std::uint64_t kCatchUpShown = 120;
// The tag of a piece request's ticket.
inline constexpr std::uint8_t kPieceRequestTag = 4;

// A mark asks again for its missing pieces half way to its deadline.
std::uint64_t reask_at(const TransferMark& mark) {
    // The division rounds down: a mark with start 1000 and deadline 1601 asks again at 1300. The
    // deadline must not lie before the start, or the unsigned difference wraps to a huge value.
    return mark.start + (mark.deadline - mark.start) / 2;
}
}  // namespace

// Keeps transfer_marks and the open transfers in step. Marks past their deadline go first, then
// open transfers left without a mark, then marks whose transfer is no longer arriving. A deadline
// equal to now counts as passed.
void Device::expire(std::uint64_t now) {
    std::erase_if(transfer_marks, [&](const TransferMark& m) { return m.deadline <= now; });
    std::vector<std::pair<member::KeyBytes, pieces::TransferId>> unmarked;
    for (const auto& open : transfers.open()) {
        const bool marked = std::ranges::any_of(transfer_marks, [&](const TransferMark& m) {
            return m.sender == open.sender && m.transfer_id == open.manifest.transfer_id;
        });
        if (!marked) unmarked.emplace_back(open.sender, open.manifest.transfer_id);
    }
    // The keys were copied out above so that the list from open() isn't changed while it is
    // walked.
    for (const auto& [sender, id] : unmarked) transfers.remove(sender, id);
    // A mark left behind by a transfer that has ended would still have its deadline offered by
    // next_tick, waking the device for nothing.
    std::erase_if(transfer_marks, [&](const TransferMark& m) {
        return !transfers.arriving(m.sender, m.transfer_id);
    });
    std::erase_if(answer_marks, [&](const auto& entry) { return entry.second <= now; });
    std::erase_if(fenced_answers, [&](const auto& entry) { return entry.second <= now; });
}

// Does all that has come due, in a fixed order: stale state is dropped first, so the later steps
// don't act on it. The network and group work needs a running device, while expiry and the final
// refresh happen either way.
void Device::tick() {
    expire(now_s());
    // The end itself counts as over. next_tick offers exactly share_until, so a tick at that
    // second has to drop the share.
    if (share && now_s() >= share_until) drop_share();
    retire_moves();
    close_share_asks();
    approver.tick(now_s());

    // Collected first: ending a request changes the map.
    std::vector<Hash> ended;
    const std::uint64_t now = now_s();
    // release gets an empty action, so it serves here as a test of the ticket: a request whose
    // ticket is refused ends before its expiry.
    for (const auto& [digest, row] : requests)
        if (row.expires <= now || !authority->release(row.ticket, [] {})) ended.push_back(digest);
    for (const auto& digest : ended) end_request(digest);

    if (running()) {
        // The quiet limit is in milliseconds, unlike most times here. It must be set only while
        // adding has an attempt, since the pointer below is used without a test.
        if (const auto quiet = setup_quiet_until(); quiet && now_ms() >= *quiet) {
            const auto* a = adding.attempt();
            // In these two roles the setup waits for the group's change, so the error names that
            // change; in any other role it is the other device that fell silent.
            const bool changing = std::holds_alternative<setups::role::Admitted>(a->role) ||
                                  std::holds_alternative<setups::role::Changing>(a->role);
            fail_setup(changing ? Error::pairing("the group's change to add the device stopped")
                                : Error::pairing("the other device stopped answering"));
        }
        start_admitted();
        setup_sends();
        save_marks();
        // writing() is asked again before each group of steps, not once for all, so a write begun
        // by one group holds back those after it. A step put off this way gets its turn in a later
        // tick.
        if (!writing()) {
            join_room(now_s());
            if (std::holds_alternative<connection::Joined>(connection)) connected_work(now_s());
            start_search(now_s());
            begin_move(now_s());
        }
        if (!writing()) {
            change_limits(now_s());
            commitment_step(now_s());
        }
        // Upkeep gives way to a change that still has something queued, as well as to a write
        // under way.
        if (!writing() && !(change && !changes::queue_of(*change).empty())) material_upkeep();
        if (!writing()) plan_wakes(now_s());
        flush();
    }
    refresh();
}

// The work that needs a joined connection. A forked group gets none of the usual syncs, notices
// and piece requests, just the fork notice when a proof is held.
void Device::connected_work(std::uint64_t now) {
    const auto& m = member();
    if (m.fork) {
        // The result can be dropped because a failure leaves fork_at as it was, so the next tick
        // tries again.
        if (now >= fork_at && m.fork_proof) (void)send_fork_notice(now);
        return;
    }
    const auto [catch_up, room_behind] = behind();
    const auto last = syncer.last_sync();
    // The first sync goes out at once. Later ones need a reason and the full gap: after a sync at
    // 1000 the next can start at 1120.
    if (!last || ((catch_up || sync_wanted) && now >= *last + kSyncRepeat)) (void)sync_now();

    if (notices && (!notices->sent() || (room_behind && now >= *notices->sent() + kNoticeRepeat))) {
        auto outgoing = notices->outgoing(*identity, now, crypto::os_random());
        if (outgoing) {
            for (auto& o : *outgoing) {
                const pieces::Route route{static_cast<std::uint8_t>(protocol::MessageKind::Notice),
                                          {}, {}, {}};
                // The ticket is tied to the head the notice itself carries, o.head, and not to the
                // device's current head.
                const outbox::Pass pass{outbox::AnyPurpose{},
                                        authority->ticket(o.head, authority::Rule::unforked()),
                                        now + kFrameLife};
                (void)outbox.push(std::move(o.message), route, pass, *identity, now_ms(),
                                  crypto::os_random());
            }
        }
    }

    for (auto& mark : transfer_marks) {
        if (mark.reasked || now < reask_at(mark)) continue;
        // Set before anything can fail, so a mark asks at most once. If nothing is missing or
        // signing fails, the transfer simply runs on to its deadline.
        mark.reasked = true;
        std::vector<std::uint16_t> missing;
        for (const auto& open : transfers.open())
            if (open.sender == mark.sender && open.manifest.transfer_id == mark.transfer_id)
                missing = missing_pieces(open);
        if (missing.empty()) continue;
        auto request = pieces::PieceRequest{mark.sender, mark.transfer_id, std::move(missing)}.sign(
            *identity);
        if (!request) continue;
        const std::uint8_t tag[] = {kPieceRequestTag};
        // The request stays valid until the transfer's own deadline rather than for kFrameLife,
        // since the pieces are of use until then.
        const outbox::Pass pass{outbox::AnyPurpose{},
                                authority->ticket(head.state_id(), authority::Rule::unforked(tag)),
                                mark.deadline};
        (void)outbox.push(std::move(*request), pieces::Route{}, pass, *identity, now_ms(),
                          crypto::os_random());
    }
}

// Seals the fork proof once, keeps it in fork_message and queues it again on later calls. Both
// m.fork and m.fork_proof must be set, as connected_work checks before calling.
Result<void> Device::send_fork_notice(std::uint64_t now) {
    const auto& m = member();
    if (!fork_message) {
        // The newest head's members, less this device and less those of the
        // fork's parent that a head of the proof doesn't keep: they may be
        // the devices that forked the group.
        const auto own = identity->public_key();
        // One head that drops a key is enough to put it here. With parent members A, B and C and
        // two heads keeping A, B and A, C, both B and C are left out and A stays. If the parent's
        // room isn't in the list, the set stays empty.
        std::set<member::KeyBytes> left;
        if (const auto parent = m.rooms.position(m.fork->parent)) {
            for (const auto& key : participant_keys(m.rooms.states()[*parent]))
                for (const auto& certificate : m.fork_proof->certificates()) {
                    const auto kept = participant_keys(certificate.child_public_state());
                    if (std::ranges::find(kept, key) == kept.end()) left.insert(key);
                }
        }
        std::vector<member::KeyBytes> readers;
        for (const auto& key : participant_keys(m.rooms.states().back()))
            if (key != own && !left.contains(key)) readers.push_back(key);
        // With nobody to tell, the next attempt is put off by kForkRepeat, or each tick would do
        // this work again. fork_message stays unset, so the readers are worked out anew then.
        if (readers.empty()) {
            fork_at = now + kForkRepeat;
            return {};
        }
        auto proof = m.fork_proof->to_bytes();
        if (!proof) return fail(std::move(proof.error()));
        const auto context = protocol::make_context(protocol::MessageKind::ForkProof,
                                                    m.fork->parent, crypto::ByteArray<32>{});
        auto sealed = protocol::seal_within(context, readers, *proof, *identity, kForkCap,
                                            crypto::os_random());
        if (!sealed) return fail(std::move(sealed.error()));
        fork_message = std::move(*sealed);
    }
    const pieces::Route route{static_cast<std::uint8_t>(protocol::MessageKind::ForkProof),
                              {}, {}, {}};
    const outbox::Pass pass{outbox::AnyPurpose{},
                            authority->ticket(head.state_id(), authority::Rule::fork_only()),
                            now + kFrameLife};
    // The message is passed as an lvalue so that it remains for the next repeat. fork_at moves on
    // only after a successful push.
    auto pushed = outbox.push(*fork_message, route, pass, *identity, now_ms(), crypto::os_random());
    if (!pushed) return pushed;
    fork_at = now + kForkRepeat;
    return {};
}

// Gives the earliest moment, in Unix-style milliseconds as now_ms counts them, at which tick has
// work, or nothing if no time is planned. Its conditions mirror those in tick and connected_work:
// a time offered for work that tick would skip causes needless wakes, and one left out delays the
// work.
std::optional<std::uint64_t> Device::next_tick() const {
    const std::uint64_t now_ms = this->now_ms();
    const std::uint64_t now = now_ms / 1000;
    const bool free = !writing();
    const bool joined = std::holds_alternative<connection::Joined>(connection);
    std::optional<std::uint64_t> best;
    const auto offer = [&](std::uint64_t at) { best = best ? std::min(*best, at) : at; };

    // A send time already past is raised to now.
    if (running() && joined && !outbox.queue.empty()) offer(std::max(now_ms, outbox.next_send));
    if (const auto setup_send = next_setup_send()) offer(*setup_send);
    if (const auto quiet = setup_quiet_until()) offer(*quiet);
    if (running() && free && !name_marks.empty()) offer(now_ms);

    // kNotPlanned is the largest 64-bit value, so it must be ruled out before the multiplication,
    // which would wrap.
    if (running() && free && std::holds_alternative<PushId>(push_id) && pushes.empty() &&
        push_queue.empty() && push_at != kNotPlanned)
        offer(push_at * 1000);

    if (running() && free) {
        if (const auto live = live_at()) {
            const moves::RoomAt* current = nullptr;
            if (const auto* joining = std::get_if<connection::Joining>(&connection))
                current = &joining->room;
            if (const auto* open = std::get_if<connection::Joined>(&connection))
                current = &open->room;
            // A device that is neither joining nor joined has no current room, so it too is due at
            // join_at. One already in the live room, or on its way there, needs no wake.
            if (current == nullptr || !(*current == *live)) offer(join_at * 1000);
        }
    }

    const bool considered = running() && joined && free;
    const auto& m = member();
    const bool forked = m.fork.has_value();
    if (considered) {
        if (m.fork_proof) offer(fork_at * 1000);
        if (!forked) {
            const auto [catch_up, room_behind] = behind();
            const auto last = syncer.last_sync();
            // Zero is earlier than any other offer, so the first sync makes the tick due
            // immediately.
            if (!last)
                offer(0);
            else if (catch_up || sync_wanted)
                offer(*last * 1000 + kSyncRepeat * 1000);
            if (notices) {
                if (!notices->sent())
                    offer(0);
                else if (room_behind)
                    offer(*notices->sent() * 1000 + kNoticeRepeat * 1000);
            }
        }
        if (std::holds_alternative<search::Idle>(search)) offer(search_at * 1000);
    }

    // The half-way time counts only while connected_work could act on it; otherwise just the
    // deadline matters. A mark from 1000 to 1600 offers 1,300,000 and, once it has asked again,
    // 1,600,000.
    for (const auto& mark : transfer_marks) {
        if (considered && !forked && !mark.reasked)
            offer(reask_at(mark) * 1000);
        else
            offer(mark.deadline * 1000);
    }

    // From here on an end is offered only if it is still ahead, so one that has passed but remains
    // in place doesn't make the device tick without pause.
    if (share && share_until > now) offer(share_until * 1000);
    if (const auto& active = mover.active()) {
        const auto end = std::min(active->deadline, active->start.body.end);
        if (end > now) offer(end * 1000);
    }

    if (running() && change) {
        std::optional<std::uint64_t> limit;
        if (const auto* attempt = changes::attempt_of(*change)) {
            // One second is added so that the tick comes after the deadline's second: an end of
            // 500 is offered as 501,000.
            if (const auto ends = changes::deadline(*attempt->contributor)) limit = *ends + 1;
            else if (const auto* c = std::get_if<changes::Contributing>(&*change); c && c->waiting)
                limit = *c->waiting + changes::kWaitFor;
        } else if (const auto& r = std::get<changes::Reconciling>(*change).reconciler;
                   !changes::idle(*r)) {
            limit = r->next_inquiry();
            const auto* held = r->saved_state().membership();
            // A prepared commitment whose seal is out also has a time to give up, and the earlier
            // of that and the next inquiry is used.
            if (held != nullptr && held->commitment &&
                held->commitment->stage == saved::Commitment::kPrepared &&
                held->commitment->seal_out) {
                const auto give_up = held->commitment->prepared_at + saved::kSealOutHold;
                limit = limit ? std::min(*limit, give_up) : give_up;
            }
        }
        if (limit && *limit > now) offer(*limit * 1000);
    }

    std::optional<std::uint64_t> due = approver.next_deadline();
    for (const auto& [digest, row] : requests) due = due ? std::min(*due, row.expires) : row.expires;
    if (due && *due > now) offer(*due * 1000);

    // A member falling silent brings no event of its own, so the lapse has to be planned: one
    // heard at 1000 is offered at 1,120,000.
    for (const auto& [key, heard] : last_heard)
        if (heard + kHeard > now) offer((heard + kHeard) * 1000);
    for (const auto& [ceremony, end] : ceremonies)
        if (end > now) offer(end * 1000);
    if (catching_up_since && *catching_up_since + kCatchUpShown > now)
        offer((*catching_up_since + kCatchUpShown) * 1000);
    return best;
}

}  // namespace relvo_core::device::runtime
