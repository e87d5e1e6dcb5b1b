/*
 * Works out which push registrations a membership should have and which calls bring it there. plan
 * compares the rooms from wanted with the stored registrations and returns an updated membership
 * copy together with the calls, sending nothing itself. registered then marks an answered call as
 * confirmed, and notice_ready looks for such a confirmed entry. Registrations move between asked,
 * confirmed and deleting, and the id ties an answer to its entry.
 */
#include "relvo_core/wakes/wakes.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "relvo_core/moves/moves.hpp"

namespace relvo_core::wakes {
namespace {

using saved::Registration;

bool under(const Registration& r, const device::runtime::PushId& push) {
    return r.push_first == push.first && r.push_second == push.second;
}

// Changing direction takes a new id, so a late answer to the earlier request no longer matches in
// registered.
Registration fresh(const Registration& from, std::uint8_t status, crypto::RandomSource& rng) {
    Registration r = from;
    r.id = rng.array<16>();
    r.status = status;
    return r;
}

}  // namespace

Result<std::vector<RoomKey>> wanted(const saved::Membership& membership) {
    auto package = membership.group();
    if (!package) return fail(std::move(package.error()));
    const auto live = membership.rooms.position(membership.live_room);
    const auto active = membership.rooms.position(membership.active);
    if (!live || !active) return fail(Error::state("that head isn't on the room list"));
    std::vector<RoomKey> out;
    // Both ends are included: live at position 2 and active at 4 give the keys of rooms 2, 3 and
    // 4. If live came after active, the list would be empty.
    for (std::size_t i = *live; i <= *active; ++i) {
        auto at = moves::room_at(membership.rooms, *package, membership.rooms.ids()[i]);
        if (!at) return fail(std::move(at.error()));
        out.push_back(at->key);
    }
    return out;
}

Result<Plan> plan(const saved::Membership& membership, const device::runtime::PushId& push,
                  crypto::RandomSource& rng) {
    auto want = wanted(membership);
    if (!want) return fail(std::move(want.error()));
    // Changes go into this copy while the loops walk the original, so replacing an entry can't
    // disturb the iteration. On an error the caller's membership is untouched.
    saved::Membership copy = membership;
    std::vector<Call> registers;
    std::vector<Call> deletes;
    const auto replace = [&](const Registration& old, Registration now) -> Result<void> {
        auto next = copy.replace_registration(old.id, now);
        if (!next) return fail(std::move(next.error()));
        copy = std::move(*next);
        return {};
    };
    for (const auto& r : membership.registrations) {
        // An entry is kept only if both the push identity and the room still fit; a new push
        // identity therefore retires every older registration.
        const bool wanted_here = under(r, push) && std::ranges::find(*want, r.room_key) != want->end();
        if (!wanted_here) {
            Registration deleting = r;
            // An entry already being deleted keeps its id, so planning again repeats the same
            // delete call.
            if (r.status != Registration::kDeleting) {
                deleting = fresh(r, Registration::kDeleting, rng);
                if (auto ok = replace(r, deleting); !ok) return fail(std::move(ok.error()));
            }
            deletes.push_back(Call{Call::Op::Delete, std::move(deleting)});
        } else if (r.status == Registration::kAsked) {
            // Still unanswered, so the same request is repeated under its old id. A confirmed
            // entry that is still wanted matches neither branch and needs no call.
            registers.push_back(Call{Call::Op::Register, r});
        } else if (r.status == Registration::kDeleting) {
            // The room is wanted again while its deletion is pending, so the entry turns back into
            // a request.
            auto asking = fresh(r, Registration::kAsked, rng);
            if (auto ok = replace(r, asking); !ok) return fail(std::move(ok.error()));
            registers.push_back(Call{Call::Op::Register, std::move(asking)});
        }
    }
    // At most two push identities at once: new ones wait while two older
    // ones are still being deleted.
    std::set<std::pair<crypto::Bytes, crypto::Bytes>> older;
    // Counts distinct identities, not entries, and includes those turned to deleting just above.
    // With A stored and B current the size is 1 and B may register; with A and B stored and C
    // current it is 2 and C waits for a later plan.
    for (const auto& r : membership.registrations)
        if (!under(r, push)) older.emplace(r.push_first, r.push_second);
    if (older.size() < 2) {
        for (const auto& key : *want) {
            // Looks at the original list in any status, since the first loop has already dealt
            // with entries for this push identity and room.
            const bool held = std::ranges::any_of(membership.registrations, [&](const Registration& r) {
                return under(r, push) && r.room_key == key;
            });
            if (held) continue;
            Registration r;
            r.id = rng.array<16>();
            r.room_key = key;
            r.push_first = push.first;
            r.push_second = push.second;
            r.status = Registration::kAsked;
            auto next = copy.register_(r);
            if (!next) return fail(std::move(next.error()));
            copy = std::move(*next);
            registers.push_back(Call{Call::Op::Register, std::move(r)});
        }
    }
    // Registers go ahead of deletes, so a caller working in order asks for new registrations
    // before giving up old ones.
    registers.insert(registers.end(), std::make_move_iterator(deletes.begin()),
                     std::make_move_iterator(deletes.end()));
    return Plan{std::move(copy), std::move(registers)};
}

// An empty optional means the answer no longer applies and there is nothing to save; it isn't an
// error.
Result<std::optional<saved::Membership>> registered(const saved::Membership& membership,
                                                    const Call& call) {
    const auto it = std::ranges::find_if(membership.registrations, [&](const Registration& r) {
        return r.id == call.registration.id;
    });
    // The entry must still be asked and carry the same room and push identity. A second answer to
    // the same call finds it confirmed and changes nothing.
    if (it == membership.registrations.end() || it->status != Registration::kAsked ||
        it->room_key != call.registration.room_key || it->push_first != call.registration.push_first ||
        it->push_second != call.registration.push_second)
        return std::optional<saved::Membership>{};
    Registration confirmed = *it;
    confirmed.status = Registration::kConfirmed;
    auto next = membership.replace_registration(it->id, confirmed);
    if (!next) return fail(std::move(next.error()));
    return std::optional<saved::Membership>(std::move(*next));
}

Result<bool> notice_ready(const saved::Membership& membership, const history::HeadId& head,
                          const device::runtime::PushId& push) {
    auto package = membership.group();
    if (!package) return fail(std::move(package.error()));
    auto at = moves::room_at(membership.rooms, *package, head);
    if (!at) return fail(std::move(at.error()));
    return std::ranges::any_of(membership.registrations, [&](const Registration& r) {
        // A request that is merely asked doesn't count, as its answer hasn't been recorded yet.
        return under(r, push) && r.room_key == at->key && r.status == Registration::kConfirmed;
    });
}

}  // namespace relvo_core::wakes
