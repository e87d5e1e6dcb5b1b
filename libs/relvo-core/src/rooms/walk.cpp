/*
 * Follows remembered moves from room to room along the room list, towards the first room on the
 * membership's path, and notes where they run out. A rollback entry without a move is a mark for
 * the room where a walk stopped. After a newer room is confirmed, confirmed walks from the room
 * that was live before and marks the stopping place; fill_missing takes offered entries and walks
 * again for each mark. walk takes a membership by value and hands it back, perhaps with more
 * moves, so callers must go on with the returned one.
 */
#include "relvo_core/rooms/walk.hpp"

#include <algorithm>
#include <vector>

#include "crypto/cursor.hpp"

namespace relvo_core::rooms {

namespace {

// Moves are followed at most this far: a room list holds 65 heads.
constexpr std::size_t kMaxFollowed = kMaxStates;

// The set without the first entry for `head` that holds no move. The set
// has no removal of its own; its byte form rebuilds it exactly.
RollbackSet without_mark(const RollbackSet& set, const HeadId& head) {
    crypto::ByteWriter w;
    const auto& entries = set.entries();
    const auto marked = std::ranges::find_if(
        entries, [&](const RollbackEntry& e) { return e.head == head && !e.held; });
    w.u8(static_cast<std::uint8_t>(entries.size() - (marked == entries.end() ? 0 : 1)));
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it == marked) continue;
        w.bytes(it->head).u8(it->held ? 1 : 0);
        if (it->held) w.bytes(*it->held);
    }
    // A set of at most eight well-formed entries always reads back.
    return *RollbackSet::from_bytes(w.view());
}

std::optional<std::size_t> index_of(const RoomList& rooms, const HeadId& head) {
    return rooms.position(head);
}

}  // namespace

std::optional<Held> move_in(const RoomList& rooms, const PublicKeyPackage& package,
                            std::span<const RollbackEntry> entries, const HeadId& head) {
    std::optional<crypto::ByteArray<33>> room;
    for (const auto& entry : entries) {
        if (entry.head != head || !entry.held) continue;
        if (!room) {
            auto at = moves::room_at(rooms, package, head);
            if (!at) return std::nullopt;
            room = at->key;
        }
        auto move = moves::Move::from_bytes(*entry.held);
        if (!move) continue;
        auto checked = move->check(rooms, package);
        // A move that checks out but leaves from another room is passed over, as is one that can't
        // be read, and the next entry for the same head gets its turn.
        if (!checked || checked->from.key != *room) continue;
        return Held{*move, checked->to.head, checked->to.position};
    }
    return std::nullopt;
}

std::optional<Held> move_in(const saved::Membership& membership, const PublicKeyPackage& package,
                            std::span<const RollbackEntry> entries, const HeadId& head) {
    return move_in(membership.rooms, package, entries, head);
}

std::optional<Held> held_move(const saved::Membership& membership, const PublicKeyPackage& package,
                              const HeadId& head) {
    return move_in(membership.rooms, package, membership.rollback.entries(), head);
}

Walked walk(saved::Membership membership, const PublicKeyPackage& package, const HeadId& start,
            std::optional<std::span<const RollbackEntry>> extra) {
    const auto path = membership.path();
    if (path.empty() || membership.rooms.ids().empty()) return {std::move(membership), {}};
    const auto t = index_of(membership.rooms, path.front());
    auto p = index_of(membership.rooms, start);
    if (!t || !p) return {std::move(membership), {}};

    // One round per listed room is enough for moves that lead forward, and the limit ends the walk
    // if they circle.
    const std::size_t rounds = membership.rooms.ids().size();
    for (std::size_t round = 0; round < rounds; ++round) {
        // A result without a stopped head means the target was reached or passed. The early
        // returns above give the same when the path is empty or a room isn't listed.
        if (*p >= *t) return {std::move(membership), {}};
        // Copied rather than referenced, because membership may be replaced further down in the
        // same round.
        const HeadId x = membership.rooms.ids()[*p];
        const auto own = held_move(membership, package, x);
        if (!extra) {
            if (!own) return {std::move(membership), x};
            p = own->position;
            continue;
        }
        const auto theirs = move_in(membership, package, *extra, x);
        // An offered move wins only when it reaches further. From room 2, with an own move to 4,
        // an offered one to 6 is stored and followed, while one to 4 leaves the set alone.
        if (theirs && (!own || own->position < theirs->position)) {
            auto set =
                moves::with_move(membership.rooms, membership.rollback, package, x, theirs->move);
            auto saved = membership.with_rollback(std::move(set));
            if (!saved) return {std::move(membership), x};
            membership = std::move(*saved);
            p = theirs->position;
        } else if (own) {
            p = own->position;
        } else {
            return {std::move(membership), x};
        }
    }
    if (*p < *t) {
        // The head is copied first because the braced return moves the membership before its
        // second value is read.
        const HeadId at = membership.rooms.ids()[*p];
        return {std::move(membership), at};
    }
    return {std::move(membership), {}};
}

Result<saved::Membership> mark(saved::Membership membership, const HeadId& head) {
    const auto& entries = membership.rollback.entries();
    if (std::ranges::any_of(entries,
                            [&](const RollbackEntry& e) { return e.head == head && !e.held; }))
        return membership;
    // An existing entry for head is overwritten, so a move it still holds is dropped in favour of
    // the mark.
    return membership.with_rollback(membership.rollback.with(head, std::nullopt));
}

Result<saved::SavedState> confirmed(const saved::SavedState& state, const HeadId& head) {
    const auto* membership = state.membership();
    if (!membership) return fail(Error::state("not a member"));
    auto package = membership->group();
    if (!package) return fail(std::move(package.error()));
    const HeadId live = membership->live_room;

    auto next = membership->confirm_room(head);
    if (!next) return fail(std::move(next.error()));
    const auto h = index_of(next->rooms, head);
    const auto l = index_of(next->rooms, live);
    if (!h || !l) return fail(Error::state("that head isn't on the room list"));
    // Only a change to a newer room needs a walk, and it starts at the room that was live before
    // confirm_room.
    if (*h > *l) {
        auto walked = walk(std::move(*next), *package, live);
        if (walked.stopped) {
            auto marked = mark(std::move(walked.membership), *walked.stopped);
            if (!marked) return fail(std::move(marked.error()));
            next = std::move(*marked);
        } else {
            next = std::move(walked.membership);
        }
    }
    saved::SavedState out = state;
    std::get<saved::Member>(out.lifecycle).membership = std::move(*next);
    out.revision = state.revision + 1;
    return out;
}

Result<saved::Membership> fill_missing(const saved::Membership& membership,
                                       const PublicKeyPackage& package,
                                       std::span<const RollbackEntry> answer) {
    // Gathered up front because the loop below rewrites the rollback set as it goes.
    std::vector<HeadId> marked;
    for (const auto& e : membership.rollback.entries())
        if (!e.held) marked.push_back(e.head);

    saved::Membership copy = membership;
    for (const HeadId& x : marked) {
        if (!index_of(copy.rooms, x)) continue;

        // Every remembered room whose held moves lead here, oldest first,
        // then the marked room itself.
        std::vector<HeadId> starts;
        for (const auto& e : copy.rollback.entries()) {
            HeadId at = e.head;
            for (std::size_t n = 0; n < kMaxFollowed; ++n) {
                auto next = held_move(copy, package, at);
                if (!next) break;
                at = next->to;
                if (at == x) {
                    starts.push_back(e.head);
                    break;
                }
            }
        }
        const auto rank = [&](const HeadId& h) {
            return index_of(copy.rooms, h).value_or(kMaxStates);
        };
        std::ranges::stable_sort(starts, {}, rank);
        starts.push_back(x);

        HeadId mark_at = x;
        bool stopped = false;
        for (const HeadId& s : starts) {
            auto walked = walk(std::move(copy), package, s, answer);
            copy = std::move(walked.membership);
            stopped = walked.stopped.has_value();
            // One walk that arrives settles this mark. Otherwise mark_at ends at the furthest
            // stop: for a mark at 2 with stops at 2 and 5, it is 5.
            if (!stopped) break;
            if (const auto i = index_of(copy.rooms, *walked.stopped); i && *i > rank(mark_at))
                mark_at = *walked.stopped;
        }

        auto unmarked = copy.with_rollback(without_mark(copy.rollback, x));
        if (!unmarked) return fail(std::move(unmarked.error()));
        copy = std::move(*unmarked);
        // The loop leaves on the first arrival, so stopped is true here only if every start fell
        // short. The old mark is gone either way, and a new one is set only in that case.
        if (stopped) {
            auto remarked = mark(std::move(copy), mark_at);
            if (!remarked) return fail(std::move(remarked.error()));
            copy = std::move(*remarked);
        }
    }
    return copy;
}

}  // namespace relvo_core::rooms
