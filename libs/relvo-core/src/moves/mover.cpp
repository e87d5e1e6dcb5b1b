/*
 * Runs the group signing that moves a live room to a target room, and has the result saved.
 * begin() signs a start and gives it to accept(), as receive() does with a start from another
 * device; later steps go to round(), which feeds the signing attempt and sends this device's next
 * message. When the signing finishes, round() checks the move, asks for a Save and sets saving_,
 * and saved() must then be called with the matching revision before another move can begin.
 * active_ is the one running attempt, held_ keeps known starts and failed_ the attempts not to
 * take up again.
 */
#include "relvo_core/moves/mover.hpp"

#include <algorithm>
#include <limits>

#include "crypto/sha256.hpp"
#include "pelu_sessions/sessions/signing.hpp"

namespace relvo_core::moves {

namespace {

using protocol::MessageKind;

// Adds without wrapping round. If now is 5 below the maximum, adding 10 gives the maximum; a
// wrapped sum would be a tiny number, and so a deadline already past.
std::uint64_t plus(std::uint64_t now, std::uint64_t seconds) {
    return now > std::numeric_limits<std::uint64_t>::max() - seconds
               ? std::numeric_limits<std::uint64_t>::max()
               : now + seconds;
}

// The share signs for the head only when it holds the head's group key and
// chain code: a share of another head would sign a rotation the group
// can't check, or derive the wrong rooms.
Result<void> check_share(const KeyShare& share, const head::PublicHead& head) {
    auto x = head::x_only(head.package());
    if (!x) return relvo_core::fail(std::move(x.error()));
    if (share.group_public_key != *x || share.chain_code != head.state().chain_code())
        return relvo_core::fail(Error::state("the share isn't one of the active head's"));
    return {};
}

// Keeps the given order and leaves out this device, which needs no sealed copy of its own message.
std::vector<member::KeyBytes> others(std::span<const member::KeyBytes> keys,
                                     const member::KeyBytes& own) {
    std::vector<member::KeyBytes> out;
    for (const auto& k : keys)
        if (k != own) out.push_back(k);
    return out;
}

}  // namespace

// Seals a finished move for the given readers. The 33-byte live key goes into the context as its
// 32-byte SHA-256 hash, and the move's bytes are the payload.
Result<crypto::Bytes> done(const Move& move, const history::HeadId& head,
                           std::span<const member::KeyBytes> readers,
                           const crypto::ByteArray<33>& live_key, const member::Identity& identity,
                           crypto::RandomSource& rng) {
    const auto context = protocol::make_context(MessageKind::MoveDone, head, crypto::sha256(live_key));
    const auto bytes = move.to_bytes();
    return protocol::seal_within(context, readers, bytes, identity, kMoveMessageCap, rng);
}

// Puts the step number in front of the data, inside the sealed plaintext, where receive() splits
// it off again. The attempt id goes into the context, and round() uses it to match a message to
// its attempt. The readers are the start's other signers, not the whole group.
Result<crypto::Bytes> Mover::seal(const MoveStart& start, std::uint8_t step, crypto::ByteView data,
                                  const member::Identity& identity,
                                  crypto::RandomSource& rng) const {
    crypto::Bytes plaintext;
    plaintext.reserve(1 + data.size());
    plaintext.push_back(step);
    plaintext.insert(plaintext.end(), data.begin(), data.end());
    const auto readers = others(start.body.signers, identity.public_key());
    const auto context =
        protocol::make_context(MessageKind::MoveSeal, start.body.target, start.body.attempt);
    return protocol::seal_within(context, readers, plaintext, identity, kMoveMessageCap, rng);
}

// The step must already be in active.frames, as at() throws otherwise. The expiry is the earlier
// of the start's end and the round deadline: with an end of 500 and a deadline of 430 it is 430. A
// later round can move the deadline, but not an expiry already handed out.
MoveOut Mover::out(const Active& active, std::uint8_t step) const {
    return MoveOut{active.frames.at(step),
                   active.start.body.attempt,
                   active.rooms.live.head,
                   active.rooms.target.head,
                   step,
                   std::min(active.start.body.end, active.deadline)};
}

// Remembers the id along with its start's end, so that accept() refuses the same start if it comes
// again and passes over it when it looks for the lowest. Does nothing when no attempt is running.
void Mover::fail_active() {
    if (!active_) return;
    failed_[active_->start.body.attempt] = active_->start.body.end;
    active_.reset();
}

// Leaves saving_ alone, so a finished move that waits for its save can still complete through
// saved().
void Mover::retire() {
    fail_active();
}

Result<Send> Mover::begin(const saved::SavedState& state, const head::PublicHead& head,
                          const KeyShare& share, const notice::Notices& notices,
                          std::vector<member::KeyBytes> signers, const member::Identity& identity,
                          std::uint64_t now, crypto::RandomSource& rng) {
    if (saving_) return relvo_core::fail(Error::state("a move is still being saved"));
    const auto* membership = state.membership();
    if (!membership) return relvo_core::fail(Error::state("not a member"));
    if (auto ok = check_share(share, head); !ok) return relvo_core::fail(std::move(ok.error()));
    // The held notices are signed into the start below, so they must belong to this head and be
    // complete.
    if (notices.head().state_id() != head.state_id() || !notices.complete())
        return relvo_core::fail(Error::state("not every member's notice is held"));
    auto found = rooms(*membership, head);
    if (!found) return relvo_core::fail(std::move(found.error()));
    const auto attempt = rng.array<32>();
    auto start = MoveStart::sign(found->live, found->target, attempt, plus(now, kStartLifetime),
                                 std::move(signers), notices.held(), identity);
    if (!start) return relvo_core::fail(std::move(start.error()));
    // Our own start takes the same path as a received one. It can lose to a lower id already held
    // for the same live room; the call then returns an error, though the start stays in held_.
    return accept(*membership, head, share, *start, identity, now, rng);
}

Result<Send> Mover::accept(const saved::Membership& membership, const head::PublicHead& head,
                           const KeyShare& share, const MoveStart& start,
                           const member::Identity& identity, std::uint64_t now,
                           crypto::RandomSource& rng) {
    if (auto ok = check_share(share, head); !ok) return relvo_core::fail(std::move(ok.error()));
    const auto own = identity.public_key();
    auto found = start.check(membership, head, own, now);
    if (!found) return relvo_core::fail(std::move(found.error()));
    if (usable(membership, head.package()))
        return relvo_core::fail(Error::state("a move to this head is already held"));

    const auto& id = start.body.attempt;
    if (active_) {
        // A timed-out attempt is put aside first. If the given start is that same attempt and its
        // end is still ahead, the failed_ check below refuses it instead of starting it afresh.
        if (now >= active_->deadline || now >= active_->start.body.end) {
            fail_active();
        } else if (active_->start.body.attempt == id) {
            if (!(active_->start == start))
                return relvo_core::fail(Error::state("a different start under one attempt id"));
            // The starter's step 0 came again: a signer that lost this
            // device's first round gets it once more.
            Send again;
            if (active_->frames.contains(1)) again.frames.push_back(out(*active_, 1));
            return again;
        }
    }

    std::erase_if(failed_, [&](const auto& entry) { return now >= entry.second; });
    if (failed_.contains(id))
        return relvo_core::fail(Error::state("that move attempt failed; a new one can follow"));

    // Starts are held per target head. Ended ones are dropped before the cap is tested, so they
    // don't take up places, and a start that is already held isn't added twice.
    auto& held = held_[start.body.target];
    std::erase_if(held, [&](const MoveStart& s) { return now >= s.body.end; });
    const auto same = std::ranges::find(held, id, [](const MoveStart& s) { return s.body.attempt; });
    if (same != held.end()) {
        if (!(*same == start)) return relvo_core::fail(Error::state("a different start under one attempt id"));
    } else if (held.size() < kMaxHeldStarts) {
        held.push_back(start);
    } else {
        return relvo_core::fail(Error::state("too many move starts for this head"));
    }

    // Every signer picks the same start out of the ones it holds, so the
    // group converges on one attempt however the starts arrived.
    const MoveStart* lowest = nullptr;
    for (const auto& s : held) {
        if (s.body.live_key != start.body.live_key ||
            s.body.live_position != start.body.live_position || failed_.contains(s.body.attempt))
            continue;
        if (!lowest || s.body.attempt < lowest->body.attempt) lowest = &s;
    }
    if (!lowest) return relvo_core::fail(Error::state("that move start isn't held"));
    // Taking ids by their first byte, say 05 is running. If 02 arrives it is the lowest and
    // replaces 05 below. If 07 arrives it gets this error but stays in held_, and can be taken
    // when it is given again after the lower ones have failed or ended.
    if (lowest->body.attempt != id) return relvo_core::fail(Error::state("a lower move attempt is under way"));

    // What gets signed is fixed by the share, the live room's chain code, the target's position
    // and the start's ceremony value, so the signers of one start work on the same rotation.
    auto intent = pelu_sessions::sessions::signing::SigningIntent::room_rotate(
        share, found->live.chain_code, found->target.position, start.ceremony());
    if (!intent) return relvo_core::fail(Error::state("pelu refused the move"));
    auto attempt = attempt::Attempt::create(share, *intent, start.body.signers, own, rng);
    if (!attempt) return relvo_core::fail(std::move(attempt.error()));
    auto first = attempt->outgoing(identity);
    if (!first) return relvo_core::fail(std::move(first.error()));
    if (!*first) return relvo_core::fail(Error::state("a signing session finished before it started"));

    std::map<std::uint8_t, crypto::Bytes> frames;
    // The starter alone sends step 0, which carries the start itself. Every signer, the starter
    // included, sends its first signing message as step 1.
    if (start.starter() == own) {
        auto zero = seal(start, 0, start.to_bytes(), identity, rng);
        if (!zero) return relvo_core::fail(std::move(zero.error()));
        frames.emplace(0, std::move(*zero));
    }
    auto one = seal(start, 1, **first, identity, rng);
    if (!one) return relvo_core::fail(std::move(one.error()));
    frames.emplace(1, std::move(*one));

    // Comes after the new attempt and its frames are made, so an error on the way leaves a running
    // attempt in place. The replaced one goes to failed_ and isn't picked again before its end.
    fail_active();
    // The final 1 is the round this device has reached, as its first message is already made. The
    // two empty containers are filled by round().
    active_.emplace(Active{std::move(*attempt), start, *found, plus(now, kRoundWait),
                           std::move(frames), {}, {}, 1});
    Send send;
    // The map is walked in key order, so a starter's step 0 goes out ahead of its step 1.
    for (const auto& [step, _] : active_->frames) send.frames.push_back(out(*active_, step));
    return send;
}

Result<std::vector<Step>> Mover::receive(const saved::SavedState& state,
                                         const head::PublicHead& head, const KeyShare& share,
                                         const protocol::Checked& message,
                                         const member::Identity& identity, std::uint64_t now,
                                         crypto::RandomSource& rng) {
    if (saving_) return relvo_core::fail(Error::state("a move is still being saved"));
    // Other kinds of message are no error here; they just give no steps.
    if (message.kind() != MessageKind::MoveSeal) return std::vector<Step>{};
    auto plaintext = message.open(identity);
    if (!plaintext) return relvo_core::fail(std::move(plaintext.error()));
    if (plaintext->empty()) return relvo_core::fail(Error::malformed("a move round"));
    const auto* membership = state.membership();
    if (!membership) return relvo_core::fail(Error::state("not a member"));
    const crypto::ByteView whole = plaintext->view();
    const std::uint8_t step = whole[0];
    const auto rest = whole.subspan(1);

    // Step 0 carries a start and not a signing round. The context is rebuilt from the message so
    // that bound_start() has the sender and the context beside the bytes.
    if (step == 0) {
        const auto context =
            protocol::make_context(message.kind(), message.head(), message.tail());
        auto start = bound_start(rest, message.sender(), context);
        if (!start) return relvo_core::fail(std::move(start.error()));
        auto sent = accept(*membership, head, share, *start, identity, now, rng);
        if (!sent) return relvo_core::fail(std::move(sent.error()));
        return std::vector<Step>{std::move(*sent)};
    }
    // The message's tail is the attempt id that seal() put into the context. whole goes along with
    // rest because round() hashes the step byte too.
    return round(state, head, message.sender(), message.tail(), step, whole, rest, identity, now,
                 rng);
}

Result<std::vector<Step>> Mover::round(const saved::SavedState& state,
                                       const head::PublicHead& head,
                                       const member::KeyBytes& sender, const AttemptId& attempt,
                                       std::uint8_t step, crypto::ByteView plaintext,
                                       crypto::ByteView frame,
                                       const member::Identity& identity, std::uint64_t now,
                                       crypto::RandomSource& rng) {
    const auto own = identity.public_key();
    // Rounds of another attempt, or from a device that doesn't sign this
    // one, are none of this attempt's business: a late signer of a replaced
    // attempt is no fault.
    if (!active_ || active_->start.body.attempt != attempt || sender == own ||
        std::ranges::find(active_->start.body.signers, sender) == active_->start.body.signers.end())
        return std::vector<Step>{};
    // Running out of time isn't the sender's fault, so the attempt is marked failed and the
    // message dropped without an error.
    if (now >= active_->deadline || now >= active_->start.body.end) {
        fail_active();
        return std::vector<Step>{};
    }
    auto labelled = attempt::Attempt::round_of(frame);
    if (!labelled) return relvo_core::fail(std::move(labelled.error()));
    // received and frames are keyed by the step byte, while the attempt gets the frame with its
    // own label. If the two differed, repeats would be looked up under the wrong step.
    if (*labelled != step) return relvo_core::fail(Error::state("a move round labelled as another"));

    // Hashes the opened plaintext, not the sealed message, so the same round sealed afresh still
    // counts as a repeat. Different contents under one sender and step are reported as a conflict
    // that names the sender.
    const auto digest = crypto::sha256(plaintext);
    const auto key = std::pair{sender, step};
    if (const auto seen = active_->received.find(key); seen != active_->received.end()) {
        if (seen->second != digest) return relvo_core::fail(Error::conflict(sender));
        // The sender missed this device's message of the step: send it once.
        if (active_->answered.insert(key).second && active_->frames.contains(step))
            return std::vector<Step>{Send{{out(*active_, step)}}};
        return std::vector<Step>{};
    }

    // receive() has already refused a state without a membership, so the pointer isn't null here.
    const auto* membership = state.membership();
    auto found = rooms(*membership, head);
    if (!found) return relvo_core::fail(std::move(found.error()));
    // The start was accepted for the rooms as they stood then. If they have changed, the signature
    // would be for a pair this device no longer has, so the attempt ends.
    if (*found != active_->rooms) {
        fail_active();
        return relvo_core::fail(Error::state("this device's rooms changed during the move"));
    }
    // A round is noted in received only after the attempt has taken it, so a refused one doesn't
    // block a good one from the same sender. Each round taken renews the deadline; repeats don't,
    // and the start's end stays the outer limit.
    if (auto ok = active_->attempt.take(sender, frame); !ok) return relvo_core::fail(std::move(ok.error()));
    active_->received.emplace(key, digest);
    active_->deadline = plus(now, kRoundWait);

    Send send;
    bool finished = false;
    // Runs until the attempt needs more input, so one message can bring out several of ours. Each
    // pass makes this device's next message or finds that none is left, which means the signing is
    // done.
    while (active_->attempt.ready()) {
        // A failed computation ends the attempt without an error, and messages gathered in this
        // call are dropped.
        if (!active_->attempt.process()) {
            fail_active();
            return std::vector<Step>{};
        }
        auto next = active_->attempt.outgoing(identity);
        if (!next) return relvo_core::fail(std::move(next.error()));
        if (!*next) {
            finished = true;
            break;
        }
        // Round 1 gives step 2, and so on up to 255, where it stays. One more in eight bits would
        // wrap to 0, the step number of a start.
        const std::uint8_t mine = active_->round == 255 ? 255 : active_->round + 1;
        auto sealed = seal(active_->start, mine, **next, identity, rng);
        if (!sealed) return relvo_core::fail(std::move(sealed.error()));
        // Kept so that a signer who repeats this step can be sent these sealed bytes again.
        active_->frames[mine] = std::move(*sealed);
        active_->round = mine;
        send.frames.push_back(out(*active_, mine));
    }

    std::vector<Step> steps;
    if (!finished) {
        if (!send.frames.empty()) steps.emplace_back(std::move(send));
        return steps;
    }

    // Taking the attempt out first leaves active_ empty on every path below, whether the move is
    // saved or an error is returned.
    Active active = std::move(*active_);
    active_.reset();
    const auto& signature = active.attempt.signature();
    if (!signature) return relvo_core::fail(Error::state("a finished move without its signature"));
    auto bytes = signature->serialize();
    if (!bytes) return relvo_core::fail(Error::state("a move signature isn't 64 bytes"));
    const auto& live = active.rooms.live;
    const auto& target = active.rooms.target;
    const Move move{*bytes, target.position, live.key, target.key};
    if (auto ok = move.check(membership->rooms, head.package()); !ok)
        return relvo_core::fail(std::move(ok.error()));
    auto rollback =
        with_move(membership->rooms, membership->rollback, head.package(), live.head, move);
    const auto& entries = rollback.entries();
    // with_move() returns a rollback and no error, so the move is looked up again in the result.
    // The save goes ahead only if the live head's entry holds exactly these bytes.
    const auto entry = std::ranges::find(entries, live.head, &rooms::RollbackEntry::head);
    if (entry == entries.end() || entry->held != move.to_bytes())
        return relvo_core::fail(Error::state("the finished move wouldn't be saved"));
    auto changed = membership->with_rollback(std::move(rollback));
    if (!changed) return relvo_core::fail(std::move(changed.error()));

    saved::SavedState next;
    next.lifecycle = saved::Member{std::move(*changed)};
    next.revision = state.revision + 1;
    // saved() has to be called with this revision: a state at 41 gives 42. Until then begin() and
    // receive() refuse to work.
    saving_ = Saving{next.revision, move, live};
    // A last round made in this call goes out ahead of the save, so the other signers needn't wait
    // for this device's storage.
    if (!send.frames.empty()) steps.emplace_back(std::move(send));
    steps.emplace_back(Save{std::move(next)});
    return steps;
}

// The move is announced only after it has been stored. The message goes to all other members of
// the head, not just to those who signed.
Result<std::vector<Step>> Mover::saved(std::uint64_t sequence, const head::PublicHead& head,
                                       const member::Identity& identity,
                                       crypto::RandomSource& rng) {
    if (!saving_) return relvo_core::fail(Error::state("no move is being saved"));
    if (saving_->sequence != sequence) return relvo_core::fail(Error::state("a save this move didn't ask for"));
    const auto readers = others(head.members(), identity.public_key());
    auto message = done(saving_->move, head.state_id(), readers, saving_->live.key, identity, rng);
    if (!message) return relvo_core::fail(std::move(message.error()));
    Done finished{saving_->move.sideband(), std::move(*message)};
    // Cleared last, so if sealing fails above, saved() can be called again with the same sequence.
    saving_.reset();
    return std::vector<Step>{std::move(finished)};
}

// Lists, in the start's order, the signers behind the furthest step seen, this device's own round
// included. With our round at 2, one signer at 3, another at 2 and a third unheard, the top is 3
// and the last two are listed. When all are level the list is empty.
std::vector<member::KeyBytes> Mover::silent(const member::KeyBytes& own) const {
    if (!active_) return {};
    std::map<member::KeyBytes, std::uint8_t> furthest;
    std::uint8_t top = active_->round;
    for (const auto& [key, _] : active_->received) {
        auto& f = furthest[key.first];
        f = std::max(f, key.second);
        top = std::max(top, key.second);
    }
    std::vector<member::KeyBytes> out;
    for (const auto& s : active_->start.body.signers) {
        if (s == own) continue;
        const auto f = furthest.find(s);
        // A signer not heard from counts as 0. The top is at least 1, because an attempt starts at
        // round 1, so such a signer is listed from the beginning.
        if ((f == furthest.end() ? 0 : f->second) < top) out.push_back(s);
    }
    return out;
}

// Takes the values that out() put into a MoveOut and tells whether that frame still belongs to the
// running attempt; a replaced, failed or timed-out attempt gives false. The frame's own expiry is
// tested as well as the current deadline, which may have moved on since the frame was made.
bool Mover::holds(const AttemptId& attempt, const history::HeadId& live,
                  const history::HeadId& target, std::uint64_t expiry, std::uint64_t now) const {
    return now < expiry && !saving_ && active_ && active_->start.body.attempt == attempt &&
           active_->rooms.live.head == live && active_->rooms.target.head == target &&
           now < active_->start.body.end && now < active_->deadline;
}

}  // namespace relvo_core::moves
