/*
 * Builds, reads and checks the signed message that starts a move from a device's live room to the
 * room of its active head, and stores the finished move in the saved state. A received start goes
 * through start_for, which ties it to its sender and context, checks it against this device's own
 * membership and refuses it if a usable move is already held. Parsing alone covers form and
 * signature, so a start from from_bytes still needs check. Once the move is signed, take_done
 * checks it and returns the state to save, if anything changed.
 */
#include "relvo_core/moves/start.hpp"

#include <algorithm>
#include <limits>

#include "crypto/sha256.hpp"
#include "relvo_core/rooms/walk.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::moves {

namespace {

Error signers_error() {
    return Error::state("a move start's signers aren't t members of the head");
}

}  // namespace

// Works out both ends of the move from this device's own saved state, so that check can compare a
// start's claims with them. The membership must be current at this head and its live room
// confirmed before either room is looked up.
Result<Rooms> rooms(const saved::Membership& membership, const head::PublicHead& head) {
    if (membership.active != head.state_id())
        return fail(Error::state("this device isn't current at that head"));
    if (!membership.live_confirmed)
        return fail(Error::state("this device hasn't confirmed its live room"));
    auto live = room_at(membership.rooms, head.package(), membership.live_room);
    if (!live) return fail(std::move(live.error()));
    auto target = room_at(membership.rooms, head.package(), head.state_id());
    if (!target) return fail(std::move(target.error()));
    // Equal positions are refused too: a device whose live room is already the active head's room
    // has nowhere to move.
    if (live->position >= target->position)
        return fail(Error::state("the active head's room isn't after the live room"));
    return Rooms{*live, *target};
}

// Fields are read in the order to_bytes writes them, so a change to one needs the same change in
// the other.
Result<StartBody> StartBody::read(crypto::ByteView bytes) {
    wire::Reader r(bytes);
    StartBody b;
    auto target = r.fixed<32>();
    if (!target) return fail(std::move(target.error()));
    b.target = *target;
    auto live_key = r.fixed<33>();
    if (!live_key) return fail(std::move(live_key.error()));
    b.live_key = *live_key;
    auto live_position = r.u32();
    if (!live_position) return fail(std::move(live_position.error()));
    b.live_position = *live_position;
    auto target_position = r.u32();
    if (!target_position) return fail(std::move(target_position.error()));
    b.target_position = *target_position;
    auto attempt = r.fixed<32>();
    if (!attempt) return fail(std::move(attempt.error()));
    b.attempt = *attempt;
    auto end = r.u64();
    if (!end) return fail(std::move(end.error()));
    b.end = *end;

    auto n = r.u8();
    if (!n) return fail(std::move(n.error()));
    // Refusing zero here is what lets from_bytes take signers.front() without a test of its own.
    if (*n == 0 || *n > kMaxSigners) return fail(Error::malformed("a move start's signers"));
    for (std::uint8_t k = 0; k < *n; ++k) {
        auto key = r.fixed<member::kKeySize>();
        if (!key) return fail(std::move(key.error()));
        b.signers.push_back(*key);
    }
    auto m = r.u32();
    if (!m) return fail(std::move(m.error()));
    // The count is bounded before the loop, so a large claimed number can't make it read and store
    // notices without limit.
    if (*m > kMaxNotices) return fail(Error::malformed("a move start's notices"));
    for (std::uint32_t k = 0; k < *m; ++k) {
        auto notice = notice::Notice::read(r);
        if (!notice) return fail(std::move(notice.error()));
        b.notices.push_back(std::move(*notice));
    }
    if (auto done = r.finish(); !done) return fail(std::move(done.error()));
    return b;
}

crypto::Bytes StartBody::to_bytes() const {
    wire::Writer w;
    w.fixed(target).fixed(live_key).u32(live_position).u32(target_position);
    w.fixed(attempt).u64(end);
    // The count is one byte and is clamped so that it can't wrap: 256 signers would give 255, not
    // 0.
    w.u8(static_cast<std::uint8_t>(std::min<std::size_t>(signers.size(), 255)));
    for (const auto& s : signers) w.fixed(s);
    w.u32(static_cast<std::uint32_t>(notices.size()));
    for (const auto& n : notices) w.fixed(n.to_bytes());
    return std::move(w).take();
}

// The identity must belong to the first of the signers, or the reparse at the end fails. The
// rooms, times and notices aren't judged here; that is left to check.
Result<MoveStart> MoveStart::sign(const RoomAt& live, const RoomAt& target,
                                  const AttemptId& attempt, std::uint64_t end,
                                  std::vector<member::KeyBytes> signers,
                                  const std::vector<notice::Notice>& notices,
                                  const member::Identity& identity) {
    const StartBody body{target.head, live.key, live.position, target.position, attempt,
                         end,         std::move(signers), notices};
    auto item = signed_::SignedItem::sign(kStartLabel, body.to_bytes(), identity);
    if (!item) return fail(std::move(item.error()));
    // Reading the new item back puts a start made here through the same limits, signature test and
    // starter rule as one that was received.
    return from_bytes(item->to_bytes());
}

Result<MoveStart> MoveStart::from_bytes(crypto::ByteView bytes) {
    auto item = signed_::SignedItem::from_bytes(bytes, kMaxStartBody);
    if (!item) return fail(std::move(item.error()));
    // The signature is verified under the start label before the body is parsed, so the fields are
    // read only from bytes the signer signed for this use.
    if (auto ok = item->verify(kStartLabel); !ok) return fail(std::move(ok.error()));
    auto body = StartBody::read(item->body);
    if (!body) return fail(std::move(body.error()));
    if (body->signers.front() != item->signer)
        return fail(Error::state("a move start not signed by its starter"));
    return MoveStart{std::move(*body), std::move(*item)};
}

// Returns this device's own view of the two rooms once the start's time, signers, rooms and
// notices all agree with the membership and head. The end time is exclusive: a start whose end
// equals now has expired.
Result<Rooms> MoveStart::check(const saved::Membership& membership, const head::PublicHead& head,
                               const member::KeyBytes& own, std::uint64_t now) const {
    if (now >= body.end) return fail(Error::state("an expired move start"));
    // Saturates instead of adding blindly. With now close to the 64-bit maximum, the sum would
    // wrap to a small number and refuse starts that are within the limit.
    const auto latest = now > std::numeric_limits<std::uint64_t>::max() - kMaxStartAhead
                            ? std::numeric_limits<std::uint64_t>::max()
                            : now + kMaxStartAhead;
    if (body.end > latest) return fail(Error::state("a move start that lasts too long"));
    if (std::ranges::find(body.signers, own) == body.signers.end())
        return fail(Error::state("a move start that doesn't name this device"));

    const auto& signers = body.signers;
    if (signers.size() != head.threshold()) return fail(signers_error());
    // Strictly ascending after the starter: no key twice among the rest.
    for (std::size_t k = 2; k < signers.size(); ++k)
        if (!(signers[k - 1] < signers[k])) return fail(signers_error());
    const auto& members = head.members();
    for (std::size_t k = 0; k < signers.size(); ++k) {
        // The ascending test leaves the starter out, so a list such as C, A, C gets past it and is
        // caught here.
        if (k > 0 && signers[k] == signers.front()) return fail(signers_error());
        // The binary search needs the head's members in ascending order, and so does the
        // comparison with the sorted notice signers further down.
        if (!std::ranges::binary_search(members, signers[k])) return fail(signers_error());
    }

    auto found = rooms(membership, head);
    if (!found) return fail(std::move(found.error()));
    if (found->live.key != body.live_key || found->live.position != body.live_position ||
        found->target.head != body.target || found->target.position != body.target_position)
        return fail(Error::state("a move start that isn't from this device's live room to its head"));

    std::vector<member::KeyBytes> noticed;
    for (const auto& n : body.notices) {
        if (auto ok = n.verify(head); !ok) return fail(std::move(ok.error()));
        noticed.push_back(n.item.signer);
    }
    // Sorting and dropping repeats makes the comparison independent of order and of a member's
    // extra notices: B, A, B becomes A, B. One missing member still makes the lists differ.
    std::ranges::sort(noticed);
    noticed.erase(std::ranges::unique(noticed).begin(), noticed.end());
    if (noticed != members) return fail(Error::state("a move start without every member's notice"));
    return *found;
}

// Hashes the domain and then the whole signed item, not just chosen fields, so devices arrive at
// the same value only if they hold the same start bytes.
crypto::ByteArray<32> MoveStart::ceremony() const {
    crypto::Sha256 h;
    h.update(crypto::view(kCeremonyDomain));
    h.update(item.to_bytes());
    return h.finalize();
}

Result<MoveStart> bound_start(crypto::ByteView bytes, const member::KeyBytes& sender,
                              const protocol::Context& context) {
    auto start = MoveStart::from_bytes(bytes);
    if (!start) return start;
    const auto& b = start->body;
    if (start->item.signer != sender ||
        !std::equal(b.target.begin(), b.target.end(), context.begin() + 1) ||
        !std::equal(b.attempt.begin(), b.attempt.end(), context.begin() + 33))
        return fail(Error::state("a move start from someone else"));
    return start;
}

Result<Started> start_for(const saved::Membership& membership, const head::PublicHead& head,
                          const member::KeyBytes& own, const protocol::Checked& message,
                          crypto::ByteView start, std::uint64_t now) {
    const auto context = protocol::make_context(message.kind(), message.head(), message.tail());
    auto bound = bound_start(start, message.sender(), context);
    if (!bound) return fail(std::move(bound.error()));
    if (auto ok = bound->check(membership, head, own, now); !ok) return fail(std::move(ok.error()));
    // Reached only after check has passed. A held move from the live room to some other head
    // doesn't count as usable and doesn't block a new start.
    if (usable(membership, head.package()))
        return fail(Error::state("a move to this head is already held"));
    return Started{bound->body.attempt, bound->body.end};
}

bool usable(const saved::Membership& membership, const PublicKeyPackage& package) {
    const auto held = rooms::held_move(membership, package, membership.live_room);
    return held && held->to == membership.active;
}

// Has three outcomes: an error for a move that can't be read or checked, an empty optional when
// there is nothing new to save, and otherwise a new state. The state passed in is left as it is.
Result<std::optional<saved::SavedState>> take_done(const saved::SavedState& state,
                                                   const PublicKeyPackage& package,
                                                   crypto::ByteView bytes) {
    const auto* membership = state.membership();
    if (!membership) return fail(Error::state("not a member"));
    auto move = Move::from_bytes(bytes);
    if (!move) return fail(std::move(move.error()));
    auto checked = move->check(membership->rooms, package);
    if (!checked) return fail(std::move(checked.error()));
    auto rollback =
        with_move(membership->rooms, membership->rollback, package, checked->from.head, *move);
    // with_move hands back an equal set when the held move already reaches as far, so receiving
    // the same move twice doesn't raise the revision.
    if (rollback == membership->rollback) return std::optional<saved::SavedState>();
    auto changed = membership->with_rollback(std::move(rollback));
    if (!changed) return fail(std::move(changed.error()));
    // Built fresh instead of copied: a field of the saved state that isn't set here takes its
    // default, not its old value.
    saved::SavedState out;
    out.lifecycle = saved::Member{std::move(*changed)};
    out.revision = state.revision + 1;
    return std::optional<saved::SavedState>(std::move(out));
}

}  // namespace relvo_core::moves
