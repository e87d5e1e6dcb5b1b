/*
 * Gives rooms on a list a position and a key, derived from the room's chain code and the group's
 * output key, and uses both to judge signed moves from one room to a later one. Parsing a move
 * proves only its length; check proves the signature, that both rooms are known and that their
 * order is right. with_move takes the new move as already checked, so its caller must run check
 * first.
 */
#include "relvo_core/moves/moves.hpp"

#include <algorithm>
#include <limits>

#include "crypto/cursor.hpp"
#include "pelu_ssh_auth/cc_key.hpp"
#include "pelu_ssh_auth/tags.hpp"
#include "relvo_core/room/room.hpp"

namespace relvo_core::moves {

namespace {

// room_at with the output key already computed: a check walks the whole
// list, and the key is the same for every head.
Result<RoomAt> room_at_index(const RoomList& rooms, const crypto::ByteArray<32>& output_key,
                             std::size_t index) {
    const auto& state = rooms.states()[index];
    if (!state.chain_code()) return fail(Error::state("a head with no chain code"));
    // The position is narrowed to 32 bits because check compares it with a move's epoch, which has
    // that width in the bytes.
    if (index > std::numeric_limits<std::uint32_t>::max())
        return fail(Error::state("a room's position"));
    auto key = pelu_ssh_auth::cc_key::CcKey::derive(*state.chain_code(), output_key);
    if (!key) return fail(Error::bad_group());
    return RoomAt{rooms.ids()[index], *state.chain_code(), static_cast<std::uint32_t>(index),
                  key->public_key()};
}

}  // namespace

Result<RoomAt> room_at(const RoomList& rooms, const PublicKeyPackage& package, const HeadId& head) {
    const auto index = rooms.position(head);
    if (!index) return fail(Error::state("that head isn't on the room list"));
    if (!rooms.states()[*index].chain_code())
        return fail(Error::state("a head with no chain code"));
    auto out = room::output_key(package);
    if (!out) return fail(std::move(out.error()));
    return room_at_index(rooms, *out, *index);
}

// The length test must come first, since the four reads after it are dereferenced without a test
// of their own: 4 + 33 + 33 + 64 = 134 bytes.
Result<Move> Move::from_bytes(crypto::ByteView bytes) {
    if (bytes.size() != rooms::kMoveSize) return fail(Error::malformed("a move is 134 bytes"));
    crypto::ByteReader r(bytes);
    Move m;
    m.epoch = *r.u32_be();
    m.from = *r.array<33>();
    m.to = *r.array<33>();
    m.signature = *r.array<64>();
    return m;
}

MoveBytes Move::to_bytes() const noexcept {
    MoveBytes out{};
    // Big-endian, as from_bytes reads it: the shifts run 24, 16, 8, 0, so epoch 258 becomes 00 00
    // 01 02.
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(epoch >> (24 - 8 * i));
    auto at = std::ranges::copy(from, out.begin() + 4).out;
    at = std::ranges::copy(to, at).out;
    std::ranges::copy(signature, at);
    return out;
}

crypto::ByteArray<kSidebandSize> Move::sideband() const noexcept {
    crypto::ByteArray<kSidebandSize> out{0xff, 0x03};
    const auto bytes = to_bytes();
    std::ranges::copy(bytes, out.begin() + 2);
    return out;
}

Result<Move::Rooms> Move::check(const RoomList& rooms, const PublicKeyPackage& package) const {
    auto out = room::output_key(package);
    if (!out) return fail(std::move(out.error()));
    const auto digest = pelu_ssh_auth::tags::TaggedHash::room_rotate(epoch, from, to);
    if (!pelu_ssh_auth::cc_key::CcKey::verify_with_xonly(*out, digest, signature))
        return fail(Error::state("a move the group didn't sign"));

    std::optional<RoomAt> left;
    std::optional<RoomAt> entered;
    // A move names its rooms by key, so keys are derived in list order until both match. A room
    // that can't give a key fails the whole check if it comes before that point.
    for (std::size_t k = 0; k < rooms.ids().size() && !(left && entered); ++k) {
        auto at = room_at_index(rooms, *out, k);
        if (!at) return fail(std::move(at.error()));
        if (!left && at->key == from) left = *at;
        if (!entered && at->key == to) entered = *at;
    }
    if (!left || !entered)
        return fail(Error::state("a move between rooms this device doesn't know"));
    // A target at position 5 needs epoch 5 and a source at 4 or lower. A move from a room to
    // itself fails here, as its positions are equal.
    if (epoch != entered->position || left->position >= entered->position)
        return fail(Error::state("a move's epoch isn't its target's position"));
    return Rooms{*left, *entered};
}

RollbackSet with_move(const RoomList& rooms, const RollbackSet& rollback,
                      const PublicKeyPackage& package, const HeadId& head, const Move& move) {
    const auto& entries = rollback.entries();
    const auto held = std::ranges::find(entries, head, &rooms::RollbackEntry::head);
    if (held != entries.end() && held->held) {
        // A held move that no longer checks is replaced, never kept.
        if (auto old = Move::from_bytes(*held->held)) {
            // A tie keeps the held move: one that reaches position 5 stays when the new epoch is 4
            // or 5 and gives way to 6.
            if (auto checked = old->check(rooms, package);
                checked && checked->to.position >= move.epoch)
                return rollback;
        }
    }
    return rollback.with(head, move.to_bytes());
}

}  // namespace relvo_core::moves
