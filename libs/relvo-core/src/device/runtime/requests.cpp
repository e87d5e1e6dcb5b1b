// A member device's secrets and its item-read requests: the host's answers
// to parked asks, the rows of the requests this device shows, and the
// approver frames it sends for them.
#include <utility>

#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/protocol/frame.hpp"

namespace relvo_core::device::runtime {

namespace {

// How long a hello may wait to leave.
inline constexpr std::uint64_t kHelloLife = 60;
// A share taken for room moves is held this long.
inline constexpr std::uint64_t kShareLife = 900;

Error no_longer_open() noexcept {
    return Error::state("a secret for a request that's no longer open");
}

}  // namespace

// Takes the kind and context straight from the frame's bytes. A frame that can't be read gives no
// error: the route just keeps its default values.
pieces::Route route_of(crypto::ByteView frame) {
    pieces::Route route;
    if (auto read = protocol::Unchecked::read(frame)) {
        route.kind = static_cast<std::uint8_t>(read->kind());
        route.context = read->context();
    }
    return route;
}

// Refuses a secret whose ask is no longer parked, wiping it first. While a write is under way the
// secret waits in inputs, so success there means only that it was accepted; whether it could be
// used isn't known to the caller.
Result<void> Device::secret(std::uint64_t id, crypto::SecretBytes&& secret) {
    if (!running() || !ledger.asks().contains(id)) {
        secret.clear();
        return fail(no_longer_open());
    }
    if (writing()) {
        inputs.emplace_back(input::Secret{id, std::move(secret)});
        return {};
    }
    // The result is kept until after the tick, so the device also moves on when the secret was
    // refused.
    auto taken = take_secret(id, std::move(secret));
    tick();
    return taken;
}

// The ledger hands back the ask together with what was to follow it, and that alternative picks
// the method the secret goes to. A commit is refused here because it doesn't take a secret by this
// way.
Result<void> Device::take_secret(std::uint64_t id, crypto::SecretBytes secret) {
    auto answered = ledger.answered(id, std::move(secret));
    if (!answered) return fail(std::move(answered.error()));
    if (std::holds_alternative<then::Commit>(answered->then))
        return fail(Error::state("a secret for an operation"));
    if (std::holds_alternative<then::RequestShare>(answered->then))
        return request_share(answered->ask, std::move(answered->secret));
    if (std::holds_alternative<then::MoveShare>(answered->then)) {
        crypto::SecretBytes secret = std::move(answered->secret);
        // The move may have gone while the host was asked, so the need is checked again before a
        // share is made from the secret.
        if (!share_wanted(answered->ask)) {
            secret.clear();
            return fail(Error::state("the move no longer needs this share"));
        }
        // The secret is wiped before the result is looked at, so that the failing path doesn't
        // leave it behind either.
        auto own = share_of(secret.view());
        secret.clear();
        if (!own) return fail(std::move(own.error()));
        share = std::move(*own);
        // The share is held for 900 seconds: taken at second 1000, its limit is 1900. Both fields
        // are set before the rounds are replayed.
        share_until = now_s() + kShareLife;
        replay_rounds();
        return {};
    }
    if (std::holds_alternative<then::ChangeShare>(answered->then))
        return change_secret(answered->ask, std::move(answered->secret), false);
    if (std::holds_alternative<then::ChangePassword>(answered->then))
        return change_secret(answered->ask, std::move(answered->secret), true);
    if (std::holds_alternative<then::RecoveryUpdate>(answered->then))
        return recovery_update(answered->ask, std::move(answered->secret));
    // Whatever wasn't matched above ends here, so a new alternative needs its own test before this
    // line.
    return change_checkpoint(answered->ask, std::move(answered->secret));
}

// Turns the secret into this device's approval of one request. Each failure before the approval is
// made ends the request, so its row doesn't stay undecided with its ask already used up.
Result<void> Device::request_share(const ledger::Ask& ask, crypto::SecretBytes secret) {
    const Hash& digest = ask.subject;
    const auto it = requests.find(digest);
    // Three things must still hold: the row is there and undecided, its ticket still passes the
    // gate (the empty action only tests that), and the ask was made about the state that is the
    // head now. A head that moved on while the person was asked therefore voids the approval.
    const bool takes = it != requests.end() && it->second.undecided() &&
                       authority->release(it->second.ticket, [] {}).has_value() &&
                       ask.about == head.state_id();
    if (!takes) {
        end_request(digest);
        return fail(Error::state("the request no longer takes an approval"));
    }
    auto own = own_head(secret.view());
    secret.clear();
    if (!own) {
        end_request(digest);
        return fail(std::move(own.error()));
    }
    const std::uint64_t until = it->second.expires;
    auto frame = approver.approve(digest, std::move(*own), record, *identity, now_s(),
                                  crypto::os_random());
    if (!frame) {
        end_request(digest);
        return fail(std::move(frame.error()));
    }
    // Only the status changes and the row stays, because send_for takes the ticket from it.
    set_status(digest, requests::status::Approved{});
    return send_for(digest, std::move(*frame), approver::answer_tag(), until);
}

// Taking the ask out of the ledger comes first, so a second decline of the same id finds nothing
// to undo. Pruning and refreshing happen even for an unknown id.
void Device::declined(std::uint64_t id) {
    if (auto taken = ledger.take(id)) {
        const auto& [ask, then] = *taken;
        if (std::holds_alternative<then::RequestShare>(then)) {
            decline_request(ask.subject);
        } else if (std::holds_alternative<then::MoveShare>(then)) {
            // The ceremony is copied to the ended ones before it is erased, since erasing makes
            // the iterator invalid.
            if (const auto it = ceremonies.find(ask.subject); it != ceremonies.end()) {
                ended_ceremonies.insert_or_assign(it->first, it->second);
                ceremonies.erase(it);
            }
            // Rounds held for this subject go even when its ceremony was already gone.
            std::erase_if(held_rounds,
                          [&](const auto& round) { return round.first == ask.subject; });
        } else if (std::holds_alternative<then::ChangeShare>(then) ||
                   std::holds_alternative<then::ChangePassword>(then)) {
            declined_change(ask.subject, std::holds_alternative<then::ChangePassword>(then));
        } else if (std::holds_alternative<then::RecoveryUpdate>(then) ||
                   std::holds_alternative<then::ChangeCheckpoint>(then)) {
            held_back = true;
        }
    }
    prune_inputs();
    refresh();
}

// Needs no secret, unlike an approval: the frame is made from the device's own view and identity.
// A request that is already decided, or whose ticket no longer passes the gate, ends without a
// frame.
void Device::decline_request(const Hash& digest) {
    const auto it = requests.find(digest);
    if (it == requests.end() || !it->second.undecided() ||
        !authority->release(it->second.ticket, [] {})) {
        end_request(digest);
        return;
    }
    const std::uint64_t until = it->second.expires;
    auto frame = approver.decline(digest, own_view(), *identity, now_s(), crypto::os_random());
    if (!frame) {
        end_request(digest);
        return;
    }
    set_status(digest, requests::status::Declined{});
    (void)send_for(digest, std::move(*frame), approver::answer_tag(), until);
}

// Changes an existing row only: an unknown digest gives null and no new row.
requests::Row* Device::set_status(const Hash& digest, requests::Status status) {
    const auto it = requests.find(digest);
    if (it == requests.end()) return nullptr;
    it->second.status = std::move(status);
    return &it->second;
}

// The ids of the parked asks are collected before anything is removed; then the asks, the
// approver's memory and the row go together, so that none of them outlives the others.
void Device::end_request(const Hash& digest) {
    const auto ids = asks_for(digest);
    unpark(ids);
    approver.forget(digest);
    requests.erase(digest);
    prune_inputs();
}

// Collects first and unparks afterwards, so the ledger isn't changed while its asks are being
// walked. Two asks with one subject can put the same id in the list more than once.
void Device::end_requests() {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, entry] : ledger.asks()) {
        if (entry.first.purpose != ledger::Ask::ItemReadApproval) continue;
        for (const auto same : asks_for(entry.first.subject)) ids.push_back(same);
    }
    unpark(ids);
    requests.clear();
    approver = approver::Approver();
    prune_inputs();
}

// A fork, or an active state that isn't the newest, rules requests out at once. Otherwise a fresh
// ticket for the head is released with an empty action, which asks the gate without doing
// anything.
bool Device::takes_requests() const {
    const auto& m = member();
    if (m.fork || m.newest != m.active) return false;
    const auto ticket = authority->ticket(head.state_id(), authority::Rule::current());
    return authority->release(ticket, [] {}).has_value();
}

Result<void> Device::hello() {
    const std::uint64_t now = now_s();
    auto frame = approver::Approver::hello(own_view(), *identity, now, crypto::os_random());
    if (!frame) return fail(std::move(frame.error()));
    const auto route = route_of(*frame);
    // This pass isn't tied to a request, so its ticket is made for the present head. A hello made
    // at second 1000 may leave until 1060.
    const outbox::Pass pass{outbox::AnyPurpose{},
                            authority->ticket(head.state_id(), authority::Rule::current()),
                            now + kHelloLife};
    return outbox.push(std::move(*frame), route, pass, *identity, now_ms(), crypto::os_random());
}

// A request whose row has gone drops the frame and still reports success.
Result<void> Device::send_for(const Hash& digest, crypto::Bytes frame,
                              const approver::AttemptTag& tag, std::uint64_t until) {
    const auto it = requests.find(digest);
    if (it == requests.end()) return {};
    // The route must be read before the frame is moved into the outbox.
    const auto route = route_of(frame);
    // The pass carries the ticket stored in the row, not a new one for the present head, so the
    // gate judges the frame by the ticket its request came with.
    const outbox::Pass pass{outbox::ApprovalOf{digest, tag}, it->second.ticket, until};
    return outbox.push(std::move(frame), route, pass, *identity, now_ms(), crypto::os_random());
}

}  // namespace relvo_core::device::runtime
