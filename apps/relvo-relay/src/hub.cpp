/*
 * Keeps the state of a relay's connections, rooms and setup channels, and answers each event with
 * a list of things to send or close; it does no network work itself. A message enters through
 * begin(), which may hand back a Check; the check is run, and finish() applies the result to the
 * state as it then stands. New rooms, moves and registrations are planned in the store, taken as
 * writes, committed, and reported back, and only then are their askers answered. A ledger counts
 * the memory taken for channels, tokens and the store, so what is taken has to be given back in
 * equal amounts.
 */
#include "relvo_relay/hub.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace relvo_relay {

using frames::Key33;
using frames::RoomId;

namespace {

constexpr std::string_view kRoomPath = "/v3/room/";
constexpr std::string_view kSetupPath = "/setup/";

// Takes exactly 32 lowercase hex digits. Capitals are refused, so an id has just one spelling in a
// path.
std::optional<RoomId> lowercase_hex_id(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    RoomId id{};
    for (std::size_t i = 0; i < 32; ++i) {
        const char ch = text[i];
        int v = 0;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else return std::nullopt;
        // The even digit fills the high half of a byte and the odd one the low half: "a3" gives 10
        // << 4 = 0xa0 first, then 0xa0 | 3 = 0xa3.
        id[i / 2] = static_cast<std::uint8_t>(id[i / 2] | (i % 2 == 0 ? v << 4 : v));
    }
    return id;
}

// The rooms' share of the ledger holds the store's memory, which is the
// relay's own.
const Address kStoreHolder{};
// Groups forgotten at most in one sweep, and how often the use of a group
// that stays connected is noted, in seconds.
constexpr std::size_t kForgetAtOnce = 256;
constexpr std::uint64_t kNoteUseEvery = 3600;

// The bytes are shared and constant, so one message can stand in several queues without being
// copied.
Message text_message(std::string_view t) {
    return std::make_shared<const crypto::Bytes>(t.begin(), t.end());
}

}  // namespace

// Anything but Address reads as the total being full, so callers must have ruled out
// Spent::Nothing first.
std::string_view memory_reason(Spent spent) noexcept {
    return spent == Spent::Address ? kMemoryFromAddress : kMemoryInAll;
}

// Done has no answer of its own and would fall through to kStoreFailed; answer_when_stored() asks
// only after a put that wasn't Done.
std::string_view room_answer(Put refused) noexcept {
    switch (refused) {
        case Put::RoomsFromAddress: return kRoomsFromAddress;
        case Put::RoomsInAll: return kRoomsInAll;
        case Put::Address: return kStoreFromAddress;
        case Put::All: return kStoreInAll;
        case Put::Stopped: return kStoreStopped;
        case Put::Done:
        case Put::Failed: break;
    }
    return kStoreFailed;
}

std::string_view token_reason(Spent spent) noexcept {
    return spent == Spent::Address ? kTokenMemoryFromAddress : kTokenMemoryInAll;
}

// The path picks the kind of target and the query must then match as a whole, so "role=signer&x=1"
// is a BadRequest. A bad id is NotFound before the query is looked at.
std::expected<Target, TargetError> parse_target(std::string_view target) {
    const auto mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    // Without a '?' the mark is npos, and npos + 1 wraps to 0: the whole target would be taken for
    // the query.
    const std::string_view query =
        mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    Target t;
    std::optional<RoomId> id;
    if (path.starts_with(kRoomPath)) {
        id = lowercase_hex_id(path.substr(kRoomPath.size()));
        if (!id) return std::unexpected(TargetError::NotFound);
        if (query == "role=signer") t.kind = Target::Kind::Signer;
        else if (query == "role=requester") t.kind = Target::Kind::Requester;
        else return std::unexpected(TargetError::BadRequest);
    } else if (path.starts_with(kSetupPath)) {
        id = lowercase_hex_id(path.substr(kSetupPath.size()));
        if (!id) return std::unexpected(TargetError::NotFound);
        if (query != "single=true") return std::unexpected(TargetError::BadRequest);
        t.kind = Target::Kind::Setup;
    } else {
        return std::unexpected(TargetError::NotFound);
    }
    t.id = *id;
    return t;
}

namespace {

// A constructor's initialiser has no way to hand back an error value, so a store that can't be
// made becomes an exception here.
std::shared_ptr<Store> store_in_memory(const Limits& limits) {
    auto made = Store::in_memory(limits);
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
}

}  // namespace

// A null ledger or store is replaced by one made from the limits. The store's memory is booked at
// once, since a store handed in may already hold rooms.
Hub::Hub(const Limits& limits, std::shared_ptr<Ledger> ledger, bool wake_refusals, std::shared_ptr<Store> store)
    : limits_(limits),
      ledger_(ledger ? std::move(ledger) : std::make_shared<Ledger>(limits)),
      wake_refusals_(wake_refusals),
      write_rates_(limits),
      store_(store ? std::move(store) : store_in_memory(limits)) {
    book_store();
}

// Brings the ledger's figure for the store into line with what the store uses now, booking only
// the difference. With 1000 booked and 1400 in use it keeps 400 more; at 1100 later it lets go
// 300. If the ledger refuses, store_booked_ stays as it was, so the next call asks for the whole
// difference again.
void Hub::book_store() {
    const std::size_t now = store_->memory();
    if (now > store_booked_) {
        // The store keeps within the rooms' share itself.
        if (ledger_->keep(Kept::Rooms, kStoreHolder, now - store_booked_) == Spent::Nothing) store_booked_ = now;
    } else if (now < store_booked_) {
        ledger_->let_go(Kept::Rooms, kStoreHolder, store_booked_ - now);
        store_booked_ = now;
    }
}

namespace {

// Adds seconds to a time in milliseconds: after(5000, 10) is 15000. Both steps stop at the largest
// value instead of wrapping, because a wrapped deadline would lie in the past and run out at once.
std::uint64_t after(std::uint64_t at, std::uint64_t seconds) {
    const std::uint64_t ms = seconds > std::numeric_limits<std::uint64_t>::max() / 1000
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : seconds * 1000;
    return at > std::numeric_limits<std::uint64_t>::max() - ms ? std::numeric_limits<std::uint64_t>::max()
                                                                : at + ms;
}

}  // namespace

void Hub::text(ConnId id, std::string_view t, Out& out) {
    out.push_back({id, Outgoing::Kind::Text, text_message(t), 0, {}});
}

// Marks the connection refused and queues its close, but leaves it in conns_ until closed() is
// called. From then on begin() ignores its messages. Its seat in a group and the cost of its
// channel are also given up only in closed().
void Hub::refuse(ConnId id, Conn& c, std::string_view reason, Out& out) {
    // A setup end alone that is refused ends its channel: what it held goes
    // now rather than when its close is done.
    if (holding(id)) {
        Channel& ch = channels_.at(c.target.id);
        ledger_->give(ch.owner, ch.held_bytes);
        ch.held.clear();
        ch.held_bytes = 0;
    }
    if (auto m = members_.find(c.target.id); m != members_.end()) m->second.erase(id);
    if (auto p = pending_.find(c.target.id); p != pending_.end()) p->second.erase(id);
    if (c.target.kind != Target::Kind::Setup) unfresh(id, c);
    c.state = State::Refused;
    out.push_back({id, Outgoing::Kind::Close, nullptr, kClosePolicy, std::string(reason)});
}

// Deadlines count from `accepted`, not from this call, so time spent before the hub was reached is
// part of the allowance.
std::vector<Outgoing> Hub::open(ConnId id, const Target& target, const Address& from,
                                std::uint64_t accepted, std::shared_ptr<Account> account) {
    Entry entry(*this);
    Out out;
    Conn& c = conns_[id];
    c.target = target;
    c.from = from;
    c.account = std::move(account);
    if (target.kind != Target::Kind::Setup) {
        ++room_conns_[target.id];
        // While it is listed here, forward() sends it the room's messages too, marked as held
        // until it has signed in.
        fresh_[target.id].insert(id);
        c.deadline = deadlines_.emplace(after(accepted, limits_.auth_seconds), id);
        return out;
    }

    c.state = State::Setup;
    // Only the end that makes the channel pays kChannelCost. It is taken before the channel is
    // made, so a refusal leaves no channel behind to clean up.
    if (!channels_.contains(target.id)) {
        if (const Spent spent = ledger_->take(from, kChannelCost); spent != Spent::Nothing) {
            refuse(id, c, memory_reason(spent), out);
            return out;
        }
    }
    auto [it, made] = channels_.try_emplace(target.id);
    Channel& ch = it->second;
    if (made) {
        ch.owner = from;
        ch.first = id;
        // Only the first end gets a deadline. It isn't removed when the second end comes:
        // sweep_here() then finds that holding() is false and lets it lapse.
        c.deadline = deadlines_.emplace(after(accepted, limits_.setup_wait_seconds), id);
    } else if (!ch.second) {
        // Both ends now stand joined, if the joined connections' part can
        // take them; else this end is refused and the first waits on.
        Account* mine = c.account.get();
        // The first end is still in conns_ here, because closed() drops the channel together with
        // the end that leaves.
        Account* first = conns_.at(ch.first).account.get();
        if (mine || first) {
            // One call moves both accounts, so there is no moment when one end counts as joined
            // and the other was refused. If just one end has an account, that one is asked alone.
            const Spent spent = mine ? mine->stand(Standing::Joined, first) : first->stand(Standing::Joined);
            if (spent != Spent::Nothing) {
                refuse(id, c, memory_reason(spent), out);
                return out;
            }
        }
        ch.second = id;
        // These go out in the order they came, and before any later message, since setup_message()
        // passes messages straight on only once ch.second is set.
        for (const Message& m : ch.held) out.push_back({id, Outgoing::Kind::Binary, m, 0, {}});
        // Held no more: each message now waits in the second end's queue,
        // where the server counts it.
        ledger_->give(ch.owner, ch.held_bytes);
        ch.held.clear();
        ch.held_bytes = 0;
    } else {
        refuse(id, c, kSetupFull, out);
    }
    return out;
}

// Works only on fields copied into the check, and reads nothing of the hub. An empty `failed`
// means the check passed; `done` is what finish() looks for, so a check that was never run decides
// nothing.
void Check::run() {
    done = true;
    failed = {};
    switch (kind) {
        case Kind::SignerAuth:
            if (!frames::signer_auth_verifies(auth, room)) failed = kSignerAuthFails;
            break;
        case Kind::Token:
            // The endorsement ties the token's relay key to the group and its room; the second
            // signature ties the token to that key. A token with an unendorsed key is turned down
            // without the second verification.
            if (!frames::endorsement_verifies(output_key, room_key, token.relay_key, token.endorsement)) {
                failed = kNotEndorsed;
            } else if (!frames::token_signature_verifies(token, room)) {
                failed = kTokenFails;
            }
            break;
        case Kind::RoomInit:
            if (!frames::room_init_verifies(init)) failed = kRoomInitFailed;
            break;
        case Kind::Registration:
            if (!frames::endorsement_verifies(output_key, room_key, registration.relay_key, registration.endorsement)) {
                failed = kEndorsementFailed;
            }
            break;
        case Kind::Move:
            if (!frames::move_verifies(output_key, move)) failed = kMoveFailed;
            break;
    }
}

// Takes one message all the way through in a single call: begin, check, finish, then the commit.
std::vector<Outgoing> Hub::binary(ConnId id, const Message& m, std::uint64_t now) {
    Out out;
    {
        Entry entry(*this);
        Step step = begin(id, m, now);
        out = std::move(step.out);
        // A loop, because finish() can hand back another check when the group's live room has
        // changed since the last one was made.
        while (step.check) {
            Check check = std::move(*step.check);
            check.run();
            step = finish(id, m, now, check);
            std::ranges::move(step.out, std::back_inserter(out));
        }
    }
    // Runs after the Entry above has ended, since the commit is made outside the hub. With
    // writes_off_ set, the writes stay queued in the store until take_writes() fetches them.
    if (!writes_off_) std::ranges::move(settle(), std::back_inserter(out));
    return out;
}

// The commit, as the writer makes it, outside the hub.
std::vector<Outgoing> Hub::settle() {
    std::vector<Write> writes = take_writes();
    if (writes.empty()) return {};
    const bool held = store_->commit(writes);
    return written(writes, held);
}

std::vector<Write> Hub::take_writes() {
    Entry entry(*this);
    return store_->take();
}

// Notes the use of every group, whether or not its hour is up, and has the store queue all uses
// before take(), so that they are part of the batch handed back.
std::vector<Write> Hub::take_last_writes(std::uint64_t at, std::uint64_t now) {
    Entry entry(*this);
    note_use(at, now, true);
    store_->write_every_use();
    return store_->take();
}

void Hub::give_written(std::vector<Write> writes, bool held) {
    Entry entry(*this);
    store_->give_written(std::move(writes), held);
}

// Gives the store the outcome first, then works through the results in slices. Each slice opens
// its own Entry, so a large batch isn't one long stay in the hub.
std::vector<Outgoing> Hub::written(const std::vector<Write>& writes, bool held) {
    give_written(writes, held);
    Out out;
    while (more_written()) std::ranges::move(written_step(), std::back_inserter(out));
    return out;
}

std::vector<Outgoing> Hub::written_step() {
    Entry entry(*this);
    Out out;
    for (const auto& [w, held] : store_->written_some(kWrittenSlice)) {
        // Connections waiting for the room are let in before the answer goes out, so a maker who
        // reads that its room is made is already seated in it.
        if (held && (w.kind == Write::Kind::Room || w.kind == Write::Kind::Raise)) let_in(w.room, out);
        auto [first, last] = awaiting_.equal_range(w.ticket);
        for (auto a = first; a != last; ++a) {
            auto asker = conns_.find(a->second.conn);
            // closed() doesn't clear awaiting_, so an asker that has left in the meantime is
            // normal and is passed over.
            if (asker == conns_.end()) continue;
            asker->second.founding = Founding::None;
            text(a->second.conn, held ? a->second.done : kStoreFailed, out);
            // Marks the answer that text() has just added, so nothing may be pushed to `out`
            // between the two lines.
            out.back().side_band = a->second.side_band;
        }
        awaiting_.erase(first, last);
    }
    return out;
}

Hub::Step Hub::begin(ConnId id, const Message& m, std::uint64_t now) {
    Entry entry(*this);
    Step step;
    // A flag that relay_frame() sets when a rate is spent, read out below as step.later. A step
    // marked so has sent no answer and holds no check: the message is still undecided.
    later_ = false;
    auto it = conns_.find(id);
    if (it == conns_.end() || !m) return step;
    Conn& c = it->second;
    Out& out = step.out;
    // A first byte of 0xFF marks a frame for the relay itself. Anything else, an empty message
    // included, is for the other connections in the room.
    const bool for_relay = !m->empty() && (*m)[0] == 0xFF;
    switch (c.state) {
        case State::Refused:
            break;
        case State::Fresh:
            step.check = first_message(id, c, m, now, out);
            break;
        case State::Setup:
            setup_message(id, m, out);
            break;
        case State::Pending:
            // Nobody is in a room the relay doesn't keep: only its own
            // frames make sense there.
            if (!for_relay) {
                refuse(id, c, kNoSuchRoom, out);
                break;
            }
            step.check = relay_frame(id, c, m, now, out);
            // Only the frame that asks for a room to be made touches the founding state; other
            // relay frames from a waiting connection leave it as it is.
            if (m->size() >= 2 && (*m)[1] == 0x01 && c.state == State::Pending) {
                founding_begun(c, step.check.has_value(), later_, now);
            }
            break;
        case State::Signer:
        case State::Requester:
            if (for_relay) step.check = relay_frame(id, c, m, now, out);
            else forward(id, c, m, out);
            break;
    }
    step.later = std::exchange(later_, false);
    return step;
}

// Between begin() and here the connection may have been refused (its time
// ran out), let in (its room made by another) or refused for another key;
// nothing else changes a connection's state while its own message waits.
Hub::Step Hub::finish(ConnId id, const Message& m, std::uint64_t now, const Check& checked) {
    Entry entry(*this);
    Step step;
    auto it = conns_.find(id);
    // A connection that has closed since begin() gets nothing, and a check that hasn't been run is
    // dropped.
    if (it == conns_.end() || !checked.done) return step;
    Conn& c = it->second;
    switch (c.state) {
        case State::Refused:
        case State::Setup:
            break;
        case State::Fresh:
            signed_in(id, c, checked, now, step.out);
            break;
        case State::Pending:
        case State::Signer:
        case State::Requester:
            relay_frame_checked(id, c, m, checked, now, step);
            break;
    }
    return step;
}

// Gives the owner back the channel's cost and whatever is still held. held_bytes is zero by now if
// the ends were joined or the first was refused, so nothing is counted twice.
void Hub::drop_channel(std::map<RoomId, Channel>::iterator it) {
    ledger_->give(it->second.owner, it->second.held_bytes + kChannelCost);
    channels_.erase(it);
}

std::vector<Outgoing> Hub::closed(ConnId id, std::uint64_t at) {
    Entry entry(*this);
    Out out;
    auto it = conns_.find(id);
    if (it == conns_.end()) return out;
    // A copy, because the target is still needed after the connection has been erased.
    const Target target = it->second.target;
    if (it->second.deadline) deadlines_.erase(*it->second.deadline);

    if (target.kind == Target::Kind::Setup) {
        auto ch = channels_.find(target.id);
        std::optional<ConnId> other;
        if (ch == channels_.end()) {
            conns_.erase(it);
            return out;
        }
        // When either end of a channel leaves, the channel ends for both. The other end is only
        // told to close here; its own entry goes when closed() is called for it.
        if (ch->second.first == id) {
            other = ch->second.second;
        } else if (ch->second.second == id) {
            other = ch->second.first;
        } else {
            conns_.erase(it);
            return out;  // a refused third end
        }
        drop_channel(ch);
        conns_.erase(it);
        if (other) {
            // From here on begin() drops what the other end sends. Its own closed() will find no
            // channel, or a newer one under the same id that it has no part in, which is then left
            // alone.
            if (auto o = conns_.find(*other); o != conns_.end()) o->second.state = State::Refused;
            out.push_back({*other, Outgoing::Kind::Close, nullptr, kCloseNormal,
                           std::string(kOtherEndLeft)});
        }
        return out;
    }
    unfresh(id, it->second);
    // Must come before the erase below, since the group to count down is known only from the
    // connection.
    unseat(it->second, at);
    overdue_.erase(id);
    conns_.erase(it);
    if (auto m = members_.find(target.id); m != members_.end()) {
        m->second.erase(id);
        if (m->second.empty()) members_.erase(m);
    }
    if (auto p = pending_.find(target.id); p != pending_.end()) {
        p->second.erase(id);
        if (p->second.empty()) pending_.erase(p);
    }
    // Counts room connections from open() to here, refused ones included, so each one must be
    // taken off exactly once.
    if (auto n = room_conns_.find(target.id); n != room_conns_.end() && --n->second == 0) {
        room_conns_.erase(n);
    }
    return out;
}

// `at` is in milliseconds and is compared with deadlines; `now` is in seconds and serves tokens,
// rates and the store. Swapping them would end deadlines or forget groups at the wrong time.
std::vector<Outgoing> Hub::sweep(std::uint64_t at, std::uint64_t now) {
    Out out;
    {
        Entry entry(*this);
        sweep_here(at, now, out);
    }
    if (!writes_off_) std::ranges::move(settle(), std::back_inserter(out));
    return out;
}

void Hub::sweep_here(std::uint64_t at, std::uint64_t now, Out& out) {
    forget_tokens(now);
    // Deadlines are kept in order of time, so the first one still to come ends the loop.
    while (!deadlines_.empty() && deadlines_.begin()->first <= at) {
        const ConnId id = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        auto it = conns_.find(id);
        if (it == conns_.end()) continue;
        Conn& c = it->second;
        // The stored iterator points at the entry just erased. Left in place, closed() or seat()
        // would erase it a second time.
        c.deadline.reset();
        if (c.state == State::Fresh) {
            refuse(id, c, kNoAuthInTime, out);
        } else if (c.state == State::Pending) {
            // Not while the relay itself has the room's making in hand.
            if (c.founding != Founding::None || store_->being_made(c.target.id)) overdue_.insert(id);
            else refuse(id, c, kNoRoomInTime, out);
        } else if (holding(id)) {
            refuse(id, c, kOtherEndLate, out);
        }
    }
    sweep_overdue(now, out);
    note_use(at, now);
    // Groups unused for the idle time, a batch a sweep; one with a seated
    // connection is in use, whatever the store last noted.
    const std::uint64_t unused_since = now > limits_.room_idle_seconds ? now - limits_.room_idle_seconds : 0;
    // One batch at a time in the writer's queue: a disk that is slow to
    // take them leaves the rest for later sweeps.
    if (now > limits_.room_idle_seconds && !store_->forgetting()) {
        std::vector<std::pair<crypto::ByteArray<32>, std::uint64_t>> in_use;
        for (const auto& key : store_->unused_since(unused_since, kForgetAtOnce)) {
            if (auto g = groups_.find(key); g != groups_.end() && g->second.connections > 0) {
                // Noted as used now, so that groups with seated connections don't come back as
                // unused in sweep after sweep and take up places in the batch.
                in_use.emplace_back(key, now);
                g->second.noted = now;
                continue;
            }
            store_->forget_group(key);
        }
        store_->used(std::move(in_use));
    }
    // After the forgetting, which takes the uses of the groups it forgets.
    store_->write_uses_due(now);
}

// Follows what became of a frame that makes a room: Held when it must wait for a rate, Checking
// when a check was made, None when it was answered at once. held_since is set only on entering
// Held, so trying the same frame again doesn't restart the waiting time.
void Hub::founding_begun(Conn& c, bool checking, bool later, std::uint64_t now) {
    if (later) {
        if (c.founding != Founding::Held) c.held_since = now;
        c.founding = Founding::Held;
    } else {
        c.founding = checking ? Founding::Checking : Founding::None;
    }
}

// Goes through the connections whose deadline passed while their room was being made. One that has
// left or been let in is forgotten, one with nothing in hand any more or held too long is refused,
// and the rest wait for the next sweep. refuse() doesn't touch overdue_, so the iterator stays
// valid.
void Hub::sweep_overdue(std::uint64_t now, Out& out) {
    for (auto it = overdue_.begin(); it != overdue_.end();) {
        auto conn = conns_.find(*it);
        if (conn == conns_.end() || conn->second.state != State::Pending) {
            it = overdue_.erase(it);
            continue;
        }
        Conn& c = conn->second;
        // Taking the smaller of the two keeps a clock set back from wrapping: held_since 500 and
        // now 490 gives 490 - 490 = 0.
        if (c.founding == Founding::Held && now - std::min(now, c.held_since) >= kFoundingHeldSeconds) {
            refuse(*it, c, kFoundingHeld, out);
        } else if (c.founding == Founding::None && !store_->being_made(c.target.id)) {
            refuse(*it, c, kNoRoomInTime, out);
        } else {
            ++it;
            continue;
        }
        it = overdue_.erase(it);
    }
}

// Notes in the store when each group was last used: a group with a seated
// connection now (once an hour while it stays, or every one with `all`),
// one whose last connection left when it left. The store keeps them on
// disk at a coarse grain (see Store::used).
void Hub::note_use(std::uint64_t at, std::uint64_t now, bool all) {
    std::vector<std::pair<crypto::ByteArray<32>, std::uint64_t>> uses;
    for (auto g = groups_.begin(); g != groups_.end();) {
        Group& group = g->second;
        if (group.connections > 0) {
            // A group noted at 7200 is noted again from 10800 on. group.note asks for it sooner,
            // when the group has just gained its first connection.
            if (all || group.note || group.noted + kNoteUseEvery <= now) {
                uses.emplace_back(g->first, now);
                group.noted = now;
                group.note = false;
            }
            ++g;
            continue;
        }
        // last_left is in the millisecond clock, so it is turned into an age and taken from `now`.
        // Left at 65000 with `at` 95000 is 30 seconds ago; with now at 1000 the use is noted as
        // 970.
        const std::uint64_t ago = at > group.last_left ? (at - group.last_left) / 1000 : 0;
        uses.emplace_back(g->first, now > ago ? now - ago : 0);
        // An empty group stays in groups_ just long enough for its last use to be noted here.
        g = groups_.erase(g);
    }
    store_->used(std::move(uses));
}

// Makes a connection whose state the caller has already set a full member of its room. It loses
// its deadline and leaves fresh_, so forward() now reaches it through members_ and no longer as
// held.
void Hub::seat(ConnId id, Conn& c, const crypto::ByteArray<32>& output_key, Out& out) {
    unfresh(id, c);
    if (c.deadline) {
        deadlines_.erase(*c.deadline);
        c.deadline.reset();
    }
    members_[c.target.id].insert(id);
    // Remembered on the connection so that unseat() counts down the same group that is counted up
    // here.
    c.group = output_key;
    Group& group = groups_[output_key];
    if (group.connections++ == 0) group.note = true;
    if (c.account) c.account->stand(Standing::Proven);
    // Sent only if forward() queued something while this connection was signing in.
    if (c.held) out.push_back({id, Outgoing::Kind::Release, nullptr, 0, {}});
}

// Does nothing for a connection that was never seated, and clearing c.group makes a second call
// harmless to the count. The time is noted only when the last connection of the group goes.
void Hub::unseat(Conn& c, std::uint64_t at) {
    if (!c.group) return;
    if (auto g = groups_.find(*c.group); g != groups_.end() && g->second.connections > 0) {
        if (--g->second.connections == 0) g->second.last_left = at;
    }
    c.group.reset();
}

// True for a setup end that is still alone on its channel: the one case where a channel may hold
// messages.
bool Hub::holding(ConnId id) const {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.state != State::Setup) return false;
    auto ch = channels_.find(it->second.target.id);
    return ch != channels_.end() && ch->second.first == id && !ch->second.second;
}

std::vector<Outgoing> Hub::refuse_held(ConnId id) {
    Entry entry(*this);
    Out out;
    if (holding(id)) refuse(id, conns_.at(id), kSetupHeld, out);
    return out;
}

// Finding nothing is fine, so signed_in(), refuse(), seat() and closed() can each call it for the
// same connection. Empty sets are erased, so a room is listed only while someone is signing in.
void Hub::unfresh(ConnId id, const Conn& c) {
    auto f = fresh_.find(c.target.id);
    if (f == fresh_.end()) return;
    f->second.erase(id);
    if (f->second.empty()) fresh_.erase(f);
}

// Reads the sign-in and turns down what needs no signature work to refuse. A signer's room may be
// unknown, as the signer may be about to make it; a requester needs a room that exists.
std::optional<Check> Hub::first_message(ConnId id, Conn& c, const Message& m, std::uint64_t now, Out& out) {
    if (c.target.kind == Target::Kind::Requester) {
        auto token = frames::read_token(*m);
        if (!token) {
            refuse(id, c, kNotToken, out);
            return std::nullopt;
        }
        return token_check(id, c, *token, now, out);
    }
    auto auth = frames::read_signer_auth(*m);
    std::string_view no;
    if (!auth) no = kNotSignerAuth;
    else if (!frames::within_window(auth->time, now)) no = kOutOfWindow;
    else if (auto known = room_to_enter(c.target.id); known && auth->room_key != known->room_key) no = kNotRoomKey;
    if (!no.empty()) {
        refuse(id, c, no, out);
        return std::nullopt;
    }
    Check check;
    check.kind = Check::Kind::SignerAuth;
    check.room = c.target.id;
    check.auth = *auth;
    return check;
}

// The credential checked: the connection is seated in its room (proven,
// with what was held for it let go), or waits for its room as pending, or
// is refused.
void Hub::signed_in(ConnId id, Conn& c, const Check& checked, std::uint64_t now, Out& out) {
    if (!checked.failed.empty()) return refuse(id, c, checked.failed, out);
    const RoomId& room = c.target.id;
    // Looked up again, because the room may have been made or have changed while the signature was
    // being checked.
    const auto known = room_to_enter(room);
    if (checked.kind == Check::Kind::Token) {
        if (!known) return refuse(id, c, kNoSuchRoom, out);
        // The endorsement was verified against checked.room_key, so its result counts only while
        // the room still has that key.
        if (known->room_key != checked.room_key) return refuse(id, c, kNotRoomKey, out);
        // Remembered only after its signatures passed, so a token that fails them uses none of the
        // room's or the address's share.
        if (auto no = remember_token(checked.token, room, c.from, now); !no.empty()) return refuse(id, c, no, out);
        c.state = State::Requester;
    } else if (known) {
        if (checked.auth.room_key != known->room_key) return refuse(id, c, kNotRoomKey, out);
        c.state = State::Signer;
    } else {
        // Waits for its room, unproven, until the deadline it came with.
        unfresh(id, c);
        c.state = State::Pending;
        // Kept for later: relay_frame() accepts a new room only under this key, and let_in()
        // admits the connection only if the finished room has it.
        c.room_key = checked.auth.room_key;
        pending_[room].insert(id);
        return;
    }
    seat(id, c, known->output_key, out);
}

// Serves both a requester's first message and a later wake frame. The room's keys are copied into
// the check, so running it needs no look at the hub.
std::optional<Check> Hub::token_check(ConnId id, Conn& c, const frames::Token& t, std::uint64_t now, Out& out) {
    forget_tokens(now);
    const auto known = room_to_enter(c.target.id);
    std::string_view no;
    if (!known) no = kNoSuchRoom;
    else if (t.room_key != known->room_key) no = kNotRoomKey;
    else if (!frames::within_window(t.time, now)) no = kOutOfWindow;
    else if (nonces_.contains(t.nonce)) no = kReplayed;
    if (!no.empty()) {
        refuse(id, c, no, out);
        return std::nullopt;
    }
    Check check;
    check.kind = Check::Kind::Token;
    check.room = c.target.id;
    check.token = t;
    check.output_key = known->output_key;
    check.room_key = known->room_key;
    return check;
}

// Returns an empty view once the token is remembered, or else the reason to refuse it.
std::string_view Hub::remember_token(const frames::Token& t, const RoomId& room_id, const Address& from,
                                     std::uint64_t now) {
    forget_tokens(now);
    // Tested again after token_check(): the same token may have been in two checks at once, and
    // only the first to finish may use it.
    if (nonces_.contains(t.nonce)) return kReplayed;
    auto count = tokens_.find(room_id);
    const std::size_t remembered = count == tokens_.end() ? 0 : count->second;
    if (remembered >= kTokensPerRoom) return kTooManyTokens;
    // The tokens' share full in all: the room with the most tokens gives up
    // its oldest, so that rooms keyed for a flood crowd out only each
    // other, and a room that is itself the heaviest only its own. (A token
    // let go early could be used again until its time is out, by whoever
    // holds it: it has crossed nothing but TLS to the relay.)
    Spent spent = ledger_->keep(Kept::Tokens, from, kTokenCost);
    // Making room helps only when the total is full. When the address has used up its own share,
    // the loop is skipped and the token is refused.
    while (spent == Spent::All && !token_weights_.empty()) {
        // Copied, not referenced, since forget_token() erases this very entry. The set is ordered
        // by count, so its last entry is the heaviest room, found anew each round.
        const auto [heaviest, heavy_room] = *token_weights_.rbegin();
        const auto mine = tokens_.find(room_id);
        // A tie goes against the room that is asking: with 5 tokens here and 5 in the heaviest it
        // gives up its own oldest, while with 4 against 9 the other room does.
        const RoomId victim = mine != tokens_.end() && mine->second >= heaviest ? room_id : heavy_room;
        // Entries are ordered by room and then by serial, so the first one found for the room is
        // its oldest token.
        auto oldest = room_tokens_.lower_bound({victim, 0});
        if (oldest == room_tokens_.end() || oldest->first != victim) break;
        forget_token(token_order_.at(oldest->second));
        spent = ledger_->keep(Kept::Tokens, from, kTokenCost);
    }
    if (spent != Spent::Nothing) return token_reason(spent);
    const std::uint64_t forget = now > std::numeric_limits<std::uint64_t>::max() - kNonceMemory
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : now + kNonceMemory;
    const std::uint64_t serial = ++token_serial_;
    auto it = nonces_.emplace(t.nonce, RememberedToken{forget, serial, room_id, from}).first;
    token_order_.emplace(serial, it);
    room_tokens_.emplace(room_id, serial);
    std::size_t& n = tokens_[room_id];
    // The count is part of the key, so the old entry must go before the count changes: from 2 to
    // 3, {2, room} is erased and {3, room} put in. A room with no tokens yet has no entry.
    if (n > 0) token_weights_.erase({n, room_id});
    ++n;
    token_weights_.emplace(n, room_id);
    return {};
}

// Takes the token out of the order, the room's list, the counts and the ledger together; these
// must agree, or remember_token() would pick a token that is gone. The nonce is erased last,
// because `old` refers to the data inside it.
void Hub::forget_token(std::map<crypto::ByteArray<32>, RememberedToken>::iterator it) {
    const RememberedToken& old = it->second;
    token_order_.erase(old.serial);
    room_tokens_.erase({old.room, old.serial});
    if (auto n = tokens_.find(old.room); n != tokens_.end()) {
        token_weights_.erase({n->second, old.room});
        if (--n->second == 0) tokens_.erase(n);
        else token_weights_.emplace(n->second, old.room);
    }
    ledger_->let_go(Kept::Tokens, old.from, kTokenCost);
    nonces_.erase(it);
}

// Tokens are forgotten in the order they were taken, each kept for the same
// time: the oldest first.
void Hub::forget_tokens(std::uint64_t now) {
    while (!token_order_.empty() && token_order_.begin()->second->second.forget <= now) {
        forget_token(token_order_.begin()->second);
    }
}

// Allows a query if both the connection and its address have some left for this second. With a
// limit of 3 for a connection, its fourth query in the same second gets false. Neither count is
// raised unless both allow it.
bool Hub::query_allowed(Conn& c, std::uint64_t now) {
    if (c.queries_second != now) {
        c.queries_second = now;
        c.queries = 0;
    }
    if (queries_second_ != now) {
        queries_second_ = now;
        // Clearing each new second also keeps the map to the addresses that asked within the
        // current one. The reference below is taken after this, as clearing would leave it
        // dangling.
        queries_by_address_.clear();
    }
    std::size_t& from_here = queries_by_address_[c.from];
    if (c.queries >= limits_.queries_per_connection || from_here >= limits_.queries_per_address) return false;
    ++c.queries;
    ++from_here;
    return true;
}

// What can be refused without a signature is refused here; what is left
// becomes a check, counted against the connection's and its address's
// queries, or waits when they are spent for this second.
std::optional<Check> Hub::relay_frame(ConnId id, Conn& c, const Message& m, std::uint64_t now, Out& out) {
    const crypto::Bytes& b = *m;
    const RoomId& here = c.target.id;
    // A frame of 0xFF alone has no kind; -1 sends it to the default case.
    const int kind = b.size() >= 2 ? b[1] : -1;
    Check check;
    check.room = here;
    const auto answer = [&](std::string_view t) -> std::optional<Check> {
        text(id, t, out);
        return std::nullopt;
    };
    const auto cannot_resolve = [&] {
        text(id, std::string(kCannotResolve) + frames::room_id_hex(here), out);
        return std::nullopt;
    };
    const auto later = [&]() -> std::optional<Check> {
        later_ = true;
        return std::nullopt;
    };

    switch (kind) {
        case 0x01: {
            auto init = frames::read_room_init(b);
            // The id must follow from the two keys in the frame, so a connection can make only the
            // room it is standing at. One that is waiting must also use the key it signed in with.
            const bool good = init && init->counter == 0 &&
                              frames::room_id(init->output_key, init->room_key) == here &&
                              (c.state != State::Pending || init->room_key == c.room_key);
            if (!good) return answer(kRoomInitFailed);
            // A room already known needs no new write, so the write rate isn't asked. The query
            // comes last because query_allowed() counts it: a frame held back for the write rate
            // would otherwise spend a query on each try.
            if (!find_room(here) && !write_allowed(c, now)) return later();
            if (!query_allowed(c, now)) return later();
            check.kind = Check::Kind::RoomInit;
            check.init = *init;
            return check;
        }
        case 0x02: {
            const auto known = find_room(here);
            if (!known) return cannot_resolve();
            auto reg = frames::read_registration(b);
            if (!reg) return answer(kEndorsementFailed);
            const auto live = live_room(known->output_key);
            if (!live) return answer(kEndorsementFailed);
            // A key that is already registered adds no write, so it can pass even when the write
            // rate is spent.
            if (!store_->registered(live->id, reg->relay_key) && !write_allowed(c, now)) return later();
            if (!query_allowed(c, now)) return later();
            // One check, against the group's live room: an endorsement by
            // any other room is refused alike.
            check.kind = Check::Kind::Registration;
            check.registration = *reg;
            check.output_key = known->output_key;
            check.room_key = live->room_key;
            return check;
        }
        case 0x03: {
            const auto known = find_room(here);
            if (!known) return cannot_resolve();
            auto mv = frames::read_move(b);
            if (!mv || mv->to[0] != 0x02 || !move_fits(known->output_key, *mv)) return answer(kMoveFailed);
            // The group's own rate is asked here too, besides the address's.
            if (!write_allowed(c, now, &known->output_key)) return later();
            if (!query_allowed(c, now)) return later();
            check.kind = Check::Kind::Move;
            check.move = *mv;
            check.output_key = known->output_key;
            return check;
        }
        case 0x05: {
            if (c.state != State::Requester) return answer(kUnknownFrame);
            auto token = frames::read_wake(b);
            if (!token) {
                // Unlike the other frames, a wake that can't be read closes the connection instead
                // of getting a text answer.
                refuse(id, c, kNotToken, out);
                return std::nullopt;
            }
            if (!query_allowed(c, now)) return later();
            return token_check(id, c, *token, now, out);
        }
        default:
            return answer(kUnknownFrame);
    }
}

// The room moved from must be known, belong to this group and stand at a position below the new
// epoch: from position 4, epoch 5 or 9 fits and 4 doesn't. It is asked before the check and again
// after it, since another move may have been stored in between.
bool Hub::move_fits(const crypto::ByteArray<32>& output_key, const frames::Move& mv) {
    const auto from = find_room(frames::room_id(output_key, mv.from));
    return from && from->output_key == output_key && from->position < mv.epoch;
}

// Can be empty even for a known room's group, so callers test the result before using its key.
std::optional<StoredRoom> Hub::live_room(const crypto::ByteArray<32>& output_key) {
    const auto id = store_->live_room(output_key);
    return id ? find_room(*id) : std::nullopt;
}

void Hub::relay_frame_checked(ConnId id, Conn& c, const Message& m, const Check& checked, std::uint64_t now,
                              Step& step) {
    Out& out = step.out;
    const RoomId& here = c.target.id;
    const auto cannot_resolve = [&] { text(id, std::string(kCannotResolve) + frames::room_id_hex(here), out); };

    switch (checked.kind) {
        case Check::Kind::SignerAuth:
            return;
        case Check::Kind::RoomInit: {
            // The check is over whatever its result, so this comes before the early returns;
            // otherwise a failed frame would keep an overdue connection waiting.
            if (c.state == State::Pending) c.founding = Founding::None;
            if (!checked.failed.empty()) return text(id, checked.failed, out);
            const frames::RoomInit& init = checked.init;
            if (c.state == State::Pending && init.room_key != c.room_key) return text(id, kRoomInitFailed, out);
            // The maker waits for its room while it is stored.
            if (know(id, kRoomMade, here, init.output_key, m, c.from, now, out) && c.state == State::Pending) {
                c.founding = Founding::Storing;
            }
            return;
        }
        case Check::Kind::Registration: {
            const auto known = find_room(here);
            if (!known) return cannot_resolve();
            const auto live = live_room(known->output_key);
            if (!live) return text(id, kEndorsementFailed, out);
            if (live->room_key != checked.room_key) {
                // The group moved while the endorsement was checked: check
                // it against the room that is live now.
                if (checked.round + 1 >= kCheckRounds) return text(id, kEndorsementFailed, out);
                Check again = checked;
                again.round = checked.round + 1;
                again.done = false;
                again.failed = {};
                again.room_key = live->room_key;
                step.check = again;
                return;
            }
            // Read only now that the keys are known to match: a failure against the former room's
            // key says nothing about the live one.
            if (!checked.failed.empty()) return text(id, checked.failed, out);
            // A room that has kept its share of keys keeps no more, and
            // says so: "OK:registered" only for a key kept.
            const frames::Registration& reg = checked.registration;
            if (live->registrations >= kRegistrationsPerRoom && !store_->registered(live->id, reg.relay_key)) {
                return text(id, kRegistrationsFull, out);
            }
            const Planned planned = store_->add_registration(live->id, reg.relay_key, *m, c.from);
            answer_when_stored(id, kRegistered, planned, c.from, nullptr, now, out, m);
            return;
        }
        case Check::Kind::Move: {
            const auto known = find_room(here);
            if (!known) return cannot_resolve();
            if (!checked.failed.empty()) return text(id, checked.failed, out);
            const auto output_key = known->output_key;
            const frames::Move& mv = checked.move;
            if (!move_fits(output_key, mv)) return text(id, kMoveFailed, out);
            const RoomId to = frames::room_id(output_key, mv.to);
            know(id, kMoved, to, output_key, m, c.from, now, out, &output_key);
            return;
        }
        case Check::Kind::Token: {
            if (!checked.failed.empty()) return refuse(id, c, checked.failed, out);
            if (!room_to_enter(here)) return refuse(id, c, kNoSuchRoom, out);
            // A wake's token is remembered like a sign-in's, so the same token can't be used for
            // both or sent twice while it is remembered.
            if (auto no = remember_token(checked.token, here, c.from, now); !no.empty()) return refuse(id, c, no, out);
            // This relay has no push service to wake anyone with.
            if (wake_refusals_) text(id, kWakeRefused, out);
            return;
        }
    }
}

// Has the store plan a room, for a new one as well as for a move. Returns true only if the answer
// now waits for a write; in the other cases the asker has been answered already.
bool Hub::know(ConnId asker, std::string_view done, const RoomId& id, const crypto::ByteArray<32>& output_key,
               const Message& frame, const Address& maker, std::uint64_t now, Out& out,
               const crypto::ByteArray<32>* moved_group) {
    const Planned planned = store_->add_room(id, output_key, *frame, maker, now);
    if (planned.put == Put::Done && !find_room(id)) {
        text(asker, kStoreFailed, out);
        return false;
    }
    // Ticket 0 means there is no write to wait for, so those waiting are let in now instead of in
    // written_step().
    if (planned.put == Put::Done && planned.ticket == 0) let_in(id, out);
    return answer_when_stored(asker, done, planned, maker, moved_group, now, out, frame);
}

// Answers at once on a refusal or when nothing needs writing; otherwise files the answer under the
// write's ticket, where written_step() finds it.
bool Hub::answer_when_stored(ConnId asker, std::string_view done, const Planned& planned, const Address& from,
                             const crypto::ByteArray<32>* moved_group, std::uint64_t now, Out& out,
                             const Message& query) {
    if (planned.put != Put::Done) {
        text(asker, room_answer(planned.put), out);
        return false;
    }
    // Spent only when this request queued a write of its own, so asking again for one that is
    // already queued costs nothing. The rates count in milliseconds.
    if (planned.queued_now) write_rates_.spend(from, now * 1000, moved_group);
    if (planned.ticket == 0) {
        text(asker, done, out);
        return false;
    }
    // Keeps the kind byte of the frame being answered, so that the later answer can carry it; 0
    // stands for a query that wasn't a relay frame.
    const bool side_band = query && query->size() >= 2 && (*query)[0] == 0xFF;
    awaiting_.emplace(planned.ticket, Awaiting{asker, done, side_band ? (*query)[1] : std::uint8_t{0}});
    return true;
}

bool Hub::write_allowed(const Conn& c, std::uint64_t now, const crypto::ByteArray<32>* moved_group) {
    return write_rates_.allowed(c.from, now * 1000, moved_group);
}

void Hub::let_in(const RoomId& id, Out& out) {
    auto waiting = pending_.find(id);
    if (waiting == pending_.end()) return;
    const auto room = room_to_enter(id);
    if (!room) return;
    // Moved out and erased before the loop, because refuse() looks in pending_ and would erase
    // from the set being walked.
    const std::set<ConnId> conns = std::move(waiting->second);
    pending_.erase(waiting);
    for (ConnId p : conns) {
        // Present for each id, since closed() takes a connection out of pending_ when it erases
        // it.
        Conn& c = conns_.at(p);
        if (c.room_key == room->room_key) {
            c.state = State::Signer;
            seat(p, c, room->output_key, out);
        } else {
            refuse(p, c, kNotRoomKey, out);
        }
    }
}

// Sends the same shared message to everyone else in the room. Connections that are signing in get
// it marked as held, and a signer still waiting for its room gets nothing.
void Hub::forward(ConnId id, const Conn& c, const Message& m, Out& out) {
    if (auto room = members_.find(c.target.id); room != members_.end()) {
        for (ConnId other : room->second) {
            if (other != id) out.push_back({other, Outgoing::Kind::Binary, m, 0, {}});
        }
    }
    if (auto signing_in = fresh_.find(c.target.id); signing_in != fresh_.end()) {
        for (ConnId other : signing_in->second) {
            // Tells seat() that there is something to release once this connection is let in.
            conns_.at(other).held = true;
            out.push_back({other, Outgoing::Kind::Binary, m, 0, {}, true});
        }
    }
}

void Hub::setup_message(ConnId id, const Message& m, Out& out) {
    Conn& c = conns_.at(id);
    auto it = channels_.find(c.target.id);
    if (it == channels_.end()) return;
    Channel& ch = it->second;
    if (ch.second) {
        const ConnId other = ch.first == id ? *ch.second : ch.first;
        out.push_back({other, Outgoing::Kind::Binary, m, 0, {}});
        return;
    }
    // Alone so far: hold the messages, in order, for the end that comes, as
    // far as this end's own queue and the relay's byte limits allow.
    const std::size_t cost = message_cost(m->capacity());
    // The ledger is asked last, so when the queue's own limits are reached nothing has been taken
    // for this message. refuse() then gives back only the bytes held before it.
    if (ch.held.size() + 1 > kQueueMessages || ch.held_bytes + cost > kQueueBytes ||
        ledger_->take(ch.owner, cost) != Spent::Nothing) {
        return refuse(id, c, kSetupHeld, out);
    }
    ch.held.push_back(m);
    // Must match what was taken from the ledger, since open(), refuse() and drop_channel() give
    // back exactly this sum.
    ch.held_bytes += cost;
}

}  // namespace relvo_relay
