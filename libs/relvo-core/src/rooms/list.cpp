/*
 * Keeps two bounded records, in memory and as bytes: the chain of a group's public states, and the
 * moves remembered for its rooms. A RoomList is checked by verified, which from_bytes ends in, and
 * grows through push; both demand linked parents, a founding context on the first state alone,
 * epochs rising by one and a limit on each encoded state. Its ids stay parallel to its states, so
 * an index means the same in both. A RollbackSet is changed by taking the copy that with returns,
 * and new heads go at its end.
 */
#include "relvo_core/rooms/list.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "relvo_core/wire/wire.hpp"

namespace relvo_core::rooms {

namespace {

Error broken() noexcept {
    return Error::chain(ChainFault::RoomList);
}

// The epoch a state at `index` must have on a list that starts at `first`;
// none when it would overflow 32 bits.
std::optional<std::uint32_t> epoch_at(std::uint32_t first, std::size_t index) noexcept {
    // Subtracting first from the maximum keeps the test itself from overflowing. With first at
    // 4294967294, index 1 gives 4294967295 and index 2 gives none.
    if (index > std::numeric_limits<std::uint32_t>::max() - first) return std::nullopt;
    return static_cast<std::uint32_t>(first + index);
}

}  // namespace

Result<RoomList> RoomList::from_bytes(crypto::ByteView bytes, const HeadId& head) {
    wire::Reader r(bytes);
    auto count = r.u8();
    if (!count) return fail(std::move(count.error()));
    if (*count == 0 || *count > kMaxStates) return fail(Error::malformed("a room list's count"));

    std::vector<ChildPublicState> states;
    states.reserve(*count);
    for (std::uint8_t i = 0; i < *count; ++i) {
        auto state_bytes = r.bytes(kMaxStateSize);
        if (!state_bytes) return fail(std::move(state_bytes.error()));
        auto state = history::read_cbor<ChildPublicState>(
            *state_bytes, "a room list's public state", kMaxStateSize);
        if (!state) return fail(std::move(state.error()));
        states.push_back(std::move(*state));
    }
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    return verified(std::move(states), head);
}

Result<RoomList> RoomList::verified(std::vector<ChildPublicState> states, const HeadId& head) {
    // An empty list has to be turned away first, since front and back are read below and push
    // later relies on a first state.
    if (states.empty() || states.size() > kMaxStates) return fail(broken());
    for (const auto& state : states) {
        auto bytes = history::write_cbor(state);
        if (!bytes) return fail(std::move(bytes.error()));
        if (bytes->size() > kMaxStateSize) return fail(broken());
    }
    std::vector<HeadId> ids;
    ids.reserve(states.size());
    for (const auto& state : states) {
        auto id = history::state_id(state);
        if (!id) return fail(std::move(id.error()));
        ids.push_back(*id);
    }
    // The last id is pinned to head and each later state names its parent by id, so this test and
    // the next together tie the whole list to that one head.
    if (ids.back() != head) return fail(broken());
    for (std::size_t k = 1; k < states.size(); ++k) {
        if (states[k].parent_state_id().bytes() != ids[k - 1]) return fail(broken());
    }
    if (!states.front().founding_context()) return fail(broken());
    for (std::size_t k = 1; k < states.size(); ++k) {
        if (states[k].founding_context()) return fail(broken());
    }
    const std::uint32_t first = states.front().group_epoch();
    for (std::size_t k = 1; k < states.size(); ++k) {
        const auto expected = epoch_at(first, k);
        if (!expected || states[k].group_epoch() != *expected) return fail(broken());
    }

    RoomList list;
    list.states_ = std::move(states);
    list.ids_ = std::move(ids);
    return list;
}

Result<void> RoomList::push(ChildPublicState state) {
    if (states_.size() >= kMaxStates || state.founding_context()) return fail(broken());
    // The new state takes index states_.size(), so a list of three states that starts at epoch 7
    // accepts only epoch 10 next.
    const auto expected = epoch_at(states_.front().group_epoch(), states_.size());
    if (state.parent_state_id().bytes() != ids_.back() || !expected ||
        state.group_epoch() != *expected)
        return fail(broken());
    auto bytes = history::write_cbor(state);
    if (!bytes) return fail(std::move(bytes.error()));
    if (bytes->size() > kMaxStateSize) return fail(broken());
    auto id = history::state_id(state);
    if (!id) return fail(std::move(id.error()));
    // Every check, and the id, come before the first append, so a refused state leaves the list as
    // it was. Both vectors grow together to keep their indexes matching.
    states_.push_back(std::move(state));
    ids_.push_back(*id);
    return {};
}

Result<crypto::Bytes> RoomList::to_bytes() const {
    wire::Writer w;
    w.u8(static_cast<std::uint8_t>(states_.size()));
    for (const auto& state : states_) {
        auto bytes = history::write_cbor(state);
        if (!bytes) return fail(std::move(bytes.error()));
        w.bytes(*bytes);
    }
    return std::move(w).take();
}

std::optional<std::size_t> RoomList::position(const HeadId& head) const {
    const auto found = std::ranges::find(ids_, head);
    if (found == ids_.end()) return std::nullopt;
    return static_cast<std::size_t>(found - ids_.begin());
}

Result<RollbackSet> RollbackSet::from_bytes(crypto::ByteView bytes) {
    wire::Reader r(bytes);
    auto count = r.u8();
    if (!count) return fail(std::move(count.error()));
    if (*count > kMaxRollbackEntries)
        return fail(Error::malformed("a rollback set holds too many moves"));

    RollbackSet set;
    set.entries_.reserve(*count);
    for (std::uint8_t i = 0; i < *count; ++i) {
        RollbackEntry entry;
        auto head = r.fixed<32>();
        if (!head) return fail(std::move(head.error()));
        entry.head = *head;
        auto flag = r.u8();
        if (!flag) return fail(std::move(flag.error()));
        // A flag of 1 is followed by a move and 0 by nothing; an entry without a move is still
        // kept, as a mark for its head.
        if (*flag == 1) {
            auto move = r.fixed<kMoveSize>();
            if (!move) return fail(std::move(move.error()));
            entry.held = *move;
        } else if (*flag != 0) {
            return fail(Error::malformed("a rollback entry's flag"));
        }
        set.entries_.push_back(entry);
    }
    if (auto end = r.finish(); !end) return fail(std::move(end.error()));
    return set;
}

crypto::Bytes RollbackSet::to_bytes() const {
    wire::Writer w(kMaxRollbackSize);
    w.u8(static_cast<std::uint8_t>(entries_.size()));
    for (const auto& entry : entries_) {
        w.fixed(entry.head).u8(entry.held ? 1 : 0);
        if (entry.held) w.fixed(*entry.held);
    }
    return std::move(w).take();
}

RollbackSet RollbackSet::with(const HeadId& head, std::optional<MoveBytes> move) const {
    RollbackSet out = *this;
    const auto found = std::ranges::find(out.entries_, head, &RollbackEntry::head);
    if (found != out.entries_.end()) {
        // The entry keeps its place, so an update doesn't make it count as newer. Passing no move
        // clears the one held and leaves a bare mark.
        found->held = move;
        return out;
    }
    out.entries_.push_back(RollbackEntry{head, move});
    // Forgetting the oldest room is never an error: its move is the one a
    // member is least likely to need again.
    if (out.entries_.size() > kMaxRollbackEntries) out.entries_.erase(out.entries_.begin());
    return out;
}

std::vector<RollbackEntry> RollbackSet::on(const RoomList& rooms) const {
    std::vector<RollbackEntry> out;
    for (const auto& entry : entries_) {
        // The entries keep their order, and marks without a move are included as well.
        if (rooms.position(entry.head)) out.push_back(entry);
    }
    return out;
}

}  // namespace relvo_core::rooms
