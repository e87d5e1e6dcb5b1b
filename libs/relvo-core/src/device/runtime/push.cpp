// The member device's wake registrations: the push identity the host gives
// it, the calls to the push service (one in flight at a time, each built
// and sent under the gate) and their answers.
#include <algorithm>
#include <utility>

#include "device/runtime/timing.hpp"
#include "pelu_push_core/push.hpp"
#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/device/runtime/notices.hpp"
#include "relvo_core/device/runtime/push.hpp"
#include "relvo_core/room/room.hpp"

namespace relvo_core::device::runtime {

using internal::kNotPlanned;

namespace {
// A failed call waits this long before the registrations are planned again.
inline constexpr std::uint64_t kPushRetry = 60;

// Tells whether a registration is still in the state the call was made for: asked for a register,
// deleting for a delete. It is tested before sending and, for a delete, again when the answer
// comes, as the membership may have changed in between.
bool fits(const saved::Registration& r, const wakes::Call& call) {
    const auto status = call.op == wakes::Call::Op::Register ? saved::Registration::kAsked
                                                             : saved::Registration::kDeleting;
    return r.id == call.registration.id && r.status == status;
}
}  // namespace

// Builds the signed-over message and the request for one call, without sending it.
Result<PushRequest> prepare(const rooms::RoomList& rooms,
                            const quorix_core::keys::PublicKeyPackage& package,
                            const wakes::Call& call, std::uint64_t now) {
    const auto& first = call.registration.push_first;
    // Must come before the copy, which would write past the 33-byte array if given a longer
    // identity.
    if (first.size() != 33) return fail(Error::malformed("a push identity"));
    crypto::ByteArray<33> key{};
    std::ranges::copy(first, key.begin());
    const auto& payload = call.registration.push_second;

    // A delete needs no room signature and returns before the room lookup, so it still works when
    // the room is no longer listed.
    if (call.op == wakes::Call::Op::Delete)
        return PushRequest{PushRequest::Call::Deregister, key, payload,
                           pelu_push_core::deregister_message(key, key, payload, now),
                           std::nullopt};

    // The registration holds only the room's key, so each listed room is worked out until one has
    // that key. Ids that yield no room are passed over.
    std::optional<moves::RoomAt> named;
    for (const auto& id : rooms.ids()) {
        auto room = moves::room_at(rooms, package, id);
        if (room && room->key == call.registration.room_key) {
            named = *room;
            break;
        }
    }
    if (!named) return fail(Error::state("a wake for a room off the room list"));
    // The room key wipes itself when the room goes.
    auto room = room::Room::derive(named->chain_code, package);
    if (!room) return fail(std::move(room.error()));
    return PushRequest{PushRequest::Call::Register, key, payload,
                       pelu_push_core::identity_message(key, payload, now),
                       room->key().sign_push_register(room->output_key(), key, payload, now)};
}

// Setting the identity already held changes nothing, which avoids rebuilding the notices and
// planning again. A new one makes a plan due at once.
Result<void> Device::set_push_id(PushId id) {
    if (const auto* held = std::get_if<PushId>(&push_id); held != nullptr && *held == id) return {};
    push_id = std::move(id);
    auto made = notices_for(push_id, member(), head, *identity);
    if (!made) return fail(std::move(made.error()));
    notices = std::move(*made);
    push_at = now_s();
    tick();
    return {};
}

// An answer to an unknown call is dropped. During a write or a suspension it waits among the
// inputs, since taking it may itself need a write.
void Device::pushed(std::uint64_t call, bool ok) {
    if (!pushes.contains(call)) return;
    if (!writing() && running()) {
        take_pushed(call, ok);
        tick();
        return;
    }
    inputs.emplace_back(input::Pushed{call, ok});
}

void Device::take_pushed(std::uint64_t number, bool ok) {
    // Looked up again because an answer may have waited in the queue; a second answer to the same
    // call finds its entry gone.
    const auto it = pushes.find(number);
    if (it == pushes.end()) return;
    const wakes::Call call = std::move(it->second);
    pushes.erase(it);
    if (!ok) {
        // One failure discards the whole queue, and the next plan rebuilds it from the membership.
        // A failure at 1000 puts that plan off until 1060.
        push_queue.clear();
        push_at = now_s() + kPushRetry;
        return;
    }
    std::optional<saved::Membership> changed;
    if (call.op == wakes::Call::Op::Register) {
        // A failed result and an empty one both leave changed unset, so nothing is written for
        // them.
        if (auto confirmed = wakes::registered(member(), call); confirmed && *confirmed)
            changed = std::move(**confirmed);
    } else if (std::ranges::any_of(member().registrations, [&](const saved::Registration& r) {
                   return fits(r, call);
               })) {
        if (auto gone = member().unregistered(call.registration.id)) changed = std::move(*gone);
    }
    // If the commit is refused, a new plan is due at once. If it is accepted, push_next below
    // holds back until the write is done.
    if (changed && !commit_member(std::move(*changed), next::Plain{})) push_at = now_s();
    push_next();
}

// Sends at most one call, because a call in flight ends the loop; it goes round again only to pass
// over calls that no longer fit a registration.
void Device::push_next() {
    while (pushes.empty() && !writing() && !push_queue.empty()) {
        wakes::Call call = std::move(push_queue.front());
        push_queue.pop_front();
        if (std::ranges::none_of(member().registrations,
                                 [&](const saved::Registration& r) { return fits(r, call); }))
            continue;
        const std::uint64_t number = call_number++;
        const auto ticket = authority->ticket(head.state_id(), authority::Rule::always());
        auto sent = authority->release(ticket, [&]() -> Result<void> {
            auto request = prepare(member().rooms, head.package(), call, now_s());
            if (!request) return fail(std::move(request.error()));
            return transport->push(number, *request);
        });
        if (!sent) {
            push_queue.clear();
            push_at = now_s() + kPushRetry;
            return;
        }
        // Recorded only after a successful send, so a failed one leaves nothing waiting for an
        // answer.
        pushes.emplace(number, std::move(call));
    }
}

void Device::plan_wakes(std::uint64_t now) {
    const auto* id = std::get_if<PushId>(&push_id);
    if (id == nullptr || writing() || !pushes.empty() || !push_queue.empty() || now < push_at)
        return;
    // Cleared before planning, so later ticks don't plan again until something sets push_at to a
    // real time.
    push_at = kNotPlanned;
    auto plan = wakes::plan(member(), *id, crypto::os_random());
    if (!plan) return;
    // If the plan changes no registration, its calls can go out now. Otherwise the membership is
    // saved first and the calls travel in the continuation, as push_next would discard calls whose
    // registrations are not yet in the saved state.
    if (plan->membership == member()) {
        for (auto& call : plan->calls) push_queue.push_back(std::move(call));
        push_next();
        return;
    }
    (void)commit_member(std::move(plan->membership), next::Wakes{std::move(plan->calls)});
}

void Device::try_again() {
    held_back = false;
    change_failure.reset();
    tick();
}

}  // namespace relvo_core::device::runtime
