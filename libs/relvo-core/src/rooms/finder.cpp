/*
 * Searches for a room that the relay accepts, as a state machine that hands out one op at a time
 * through next and takes its reply through answer. Heads are tried from the active one back to the
 * live one, then once more among the older ones. When a room registers, answer returns a state to
 * save, and next goes on only when given a state that shows the room as live and confirmed. Moves
 * held from that room are then replayed, and the heads from the active one down to it are asked
 * again.
 */
#include "relvo_core/rooms/finder.hpp"

#include <algorithm>

#include "relvo_core/rooms/walk.hpp"

namespace relvo_core::rooms {

namespace {

Error not_listed() {
    return Error::state("that head isn't on the room list");
}

}  // namespace

Result<std::size_t> position(std::span<const HeadId> ids, const HeadId& head) {
    const auto it = std::ranges::find(ids, head);
    if (it == ids.end()) return fail(not_listed());
    return static_cast<std::size_t>(it - ids.begin());
}

std::vector<HeadId> newest_first(std::span<const HeadId> ids, std::size_t newer,
                                 std::size_t older) {
    std::vector<HeadId> out;
    // Counting from newer + 1 lets the loop stop at older = 0 without an unsigned wrap. With newer
    // 3 and older 1 it gives ids 3, 2, 1; with newer below older it gives nothing.
    for (std::size_t k = newer + 1; k > older; --k) out.push_back(ids[k - 1]);
    return out;
}

Result<Finder> Finder::create(const saved::Membership& membership,
                              const crypto::ByteArray<33>& relay_key) {
    const auto& ids = membership.rooms.ids();
    auto c = position(ids, membership.live_room);
    if (!c) return fail(std::move(c.error()));
    auto h = position(ids, membership.active);
    if (!h) return fail(std::move(h.error()));
    Finder f;
    // Both ends are included. If the active head is the older of the two the list is empty, and
    // step turns to the rooms older than the live one.
    const auto heads = newest_first(ids, *h, *c);
    f.heads_.assign(heads.begin(), heads.end());
    f.via_ = membership.live_room;
    f.relay_key_ = relay_key;
    return f;
}

Result<Found> Finder::next(const saved::SavedState& state, std::uint64_t now) {
    if (waiting_) return fail(Error::state("an op is waiting for its answer"));
    const auto* membership = state.membership();
    if (!membership) return fail(Error::state("not a member"));
    auto package = membership->group();
    if (!package) return fail(std::move(package.error()));

    if (confirmed_) {
        const HeadId h = *confirmed_;
        // confirmed_ is cleared only after this test, so a call made too early fails and can be
        // repeated once the state is saved.
        if (membership->live_room != h || !membership->live_confirmed)
            return fail(Error::state("save the confirmed room first"));
        confirmed_.reset();
        if (h == membership->active) return Settled{};
        // Each room sets off a replay at most once. The heads queued below end with h itself, so
        // without this a second registration of h would start the same round again.
        if (!replayed_.insert(h).second) return Settled{};
        HeadId at = h;
        // Each move starts where the last one led, and the cap also ends a chain that circles.
        while (moves_.size() < kMaxReplayed) {
            auto held = held_move(*membership, *package, at);
            if (!held) break;
            moves_.push_back(held->move);
            at = held->to;
        }
        if (moves_.empty()) return Settled{};
        const auto& ids = membership->rooms.ids();
        auto newer = position(ids, membership->active);
        if (!newer) return fail(std::move(newer.error()));
        auto older = position(ids, h);
        if (!older) return fail(std::move(older.error()));
        const auto heads = newest_first(ids, *newer, *older);
        heads_.assign(heads.begin(), heads.end());
    }
    return step(*membership, *package, now);
}

Result<Found> Finder::step(const saved::Membership& membership,
                           const quorix_core::keys::PublicKeyPackage& package, std::uint64_t now) {
    // Moves go before heads. The front one stays queued until its answer arrives, so an op that
    // fails or has to go through another room is built again from the same move.
    if (!moves_.empty()) {
        const auto band = moves_.front().sideband();
        return op(crypto::Bytes(band.begin(), band.end()), Query{Kind::Replay, {}}, membership,
                  package, now);
    }
    if (heads_.empty()) {
        if (widened_) return GaveUp{};
        widened_ = true;
        const auto& ids = membership.rooms.ids();
        auto c = position(ids, membership.live_room);
        if (!c) return fail(std::move(c.error()));
        // With the live room at index 0 nothing is older, and *c - 1 would wrap. At index 3 the
        // heads tried are 2, 1 and 0.
        if (*c == 0) return GaveUp{};
        const auto older = newest_first(ids, *c - 1, 0);
        heads_.assign(older.begin(), older.end());
    }
    return room_query(membership, package, now);
}

Result<Found> Finder::room_query(const saved::Membership& membership,
                                 const quorix_core::keys::PublicKeyPackage& package,
                                 std::uint64_t now) {
    const HeadId x = heads_.front();
    auto at = moves::room_at(membership.rooms, package, x);
    if (!at) return fail(std::move(at.error()));
    auto room = room::Room::derive(at->chain_code, package);
    if (!room) return fail(std::move(room.error()));
    const auto endorsement = room::endorse(room->key(), room->output_key(), relay_key_);
    crypto::Bytes bytes;
    bytes.reserve(kRoomQuerySize);
    bytes.push_back(0xff);
    bytes.push_back(0x02);
    bytes.insert(bytes.end(), relay_key_.begin(), relay_key_.end());
    bytes.insert(bytes.end(), endorsement.begin(), endorsement.end());
    // The room key goes (and wipes itself) with `room` here.
    return op(std::move(bytes), Query{Kind::Room, x}, membership, package, now);
}

Result<Found> Finder::op(crypto::Bytes bytes, Query query, const saved::Membership& membership,
                         const quorix_core::keys::PublicKeyPackage& package, std::uint64_t now) {
    Op out{std::move(bytes), std::nullopt, 0};
    // connection_ counts the queries on the current connection, and below the limit an op goes out
    // with no connect part. Otherwise a new sign-in is made through the via room, which need not
    // be the room being asked about.
    if (connection_ && *connection_ < kQueriesPerConnection) {
        ++*connection_;
    } else {
        // The number is used up even when signing in fails below, so that
        // no answer on an older connection is ever taken for this one.
        ++connection_number_;
        auto at = moves::room_at(membership.rooms, package, via_);
        if (!at) return fail(std::move(at.error()));
        auto room = room::Room::derive(at->chain_code, package);
        if (!room) return fail(std::move(room.error()));
        out.connect = Connect{*at, room->output_key(), room::signer_auth(room->key(), *room, now)};
        connection_ = 1;
    }
    out.number = connection_number_;
    waiting_ = query;
    return out;
}

Result<Found> Finder::answer(const saved::SavedState& state, std::uint32_t number,
                             std::optional<crypto::ByteView> bytes, std::uint64_t now) {
    if (!waiting_ || !connection_ || number != connection_number_)
        return fail(Error::state("no op is waiting for an answer there"));
    const Query query = *waiting_;
    // Cleared before anything else because next refuses to run while an op is waiting.
    waiting_.reset();
    const auto* membership = state.membership();
    if (!membership) return fail(Error::state("not a member"));

    switch (Answer::read(bytes)) {
        case Answer::Kind::Registered:
            if (query.kind == Kind::Replay) {
                moves_.pop_front();
                return next(state, now);
            }
            heads_.clear();
            confirmed_ = query.head;
            {
                auto saved = confirmed(state, query.head);
                if (!saved) return fail(std::move(saved.error()));
                return Save{std::move(*saved)};
            }
        case Answer::Kind::RoomAuthFailed:
            if (query.kind == Kind::Replay)
                moves_.pop_front();
            else
                heads_.pop_front();
            return next(state, now);
        case Answer::Kind::CannotResolve:
            return resolve_elsewhere(state, *membership, now);
        case Answer::Kind::Other:
            if (query.kind == Kind::Replay) {
                moves_.pop_front();
                return next(state, now);
            }
            // The head stays at the front of the queue, so a later next asks about it again on a
            // new connection.
            connection_.reset();
            return GaveUp{};
        case Answer::Kind::Unreadable:
            break;
    }
    connection_.reset();
    return GaveUp{};
}

Result<Found> Finder::resolve_elsewhere(const saved::SavedState& state,
                                        const saved::Membership& membership, std::uint64_t now) {
    // Nothing is popped from the queues, so the same query goes out again, on a new connection
    // through another room.
    connection_.reset();
    unresolved_.insert(via_);
    const auto& ids = membership.rooms.ids();
    auto v = position(ids, via_);
    if (!v) return fail(std::move(v.error()));
    // Older rooms first, nearest first; then from the newest back to the
    // via room itself.
    std::vector<HeadId> order(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(*v));
    std::ranges::reverse(order);
    // With five rooms and the via room at index 2 the order is 1, 0, 4, 3, 2. The last is already
    // in unresolved_, and since each call adds a room there, the retries end in Unreachable.
    for (std::size_t k = ids.size(); k > *v; --k) order.push_back(ids[k - 1]);
    const auto next_via =
        std::ranges::find_if(order, [&](const HeadId& h) { return !unresolved_.contains(h); });
    if (next_via == order.end()) return Unreachable{};
    via_ = *next_via;
    return next(state, now);
}

}  // namespace relvo_core::rooms
