// The member's side of adding a device: the setup channel, the join
// protocol's host and deliverer, the person's choices, and the paced,
// gated sends.
#include <algorithm>
#include <utility>

#include "device/runtime/timing.hpp"
#include "relvo_core/device/runtime/changes/change.hpp"
#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/evidence/evidence.hpp"
#include "relvo_core/history/history.hpp"

namespace relvo_core::device::runtime {

using internal::kHeard;

namespace setups {

// The quiet time must cover the approval, the ceremony and the late span one after the other. If
// it were shorter, a setup could be ended as silent while the group's change was still within its
// time.
static_assert(setup::kQuietWhileTheGroupChanges >= changes::kApprovalFor + changes::kCeremonyFor + changes::kLateFor);

// There is no default label, so a reason without a case of its own would leave the switch and end
// as Cancelled.
setup::Stage ended_stage(EndReason reason) {
    using setup::Refusal;
    switch (reason) {
        case EndReason::OtherAlreadyInGroup:
            return setup::stage::Ended{setup::end::Refused{Refusal::OtherAlreadyInGroup}};
        case EndReason::TooFewOnline:
            return setup::stage::Ended{setup::end::Refused{Refusal::TooFewOnline}};
        case EndReason::NeedsApprover:
            return setup::stage::Ended{setup::end::Refused{Refusal::NeedsApprover}};
        case EndReason::KeepARecipient:
            return setup::stage::Ended{setup::end::Refused{Refusal::KeepARecipient}};
        case EndReason::Cancelled:
            break;
    }
    return setup::stage::Ended{setup::end::Cancelled{}};
}

// Gives the silence allowed in seconds, or nothing when silence doesn't end the setup. With a join
// code shown there is no limit until the other side speaks; with kind 3 the limit starts as soon
// as the hello is no longer repeated. After that the role decides.
std::optional<std::uint64_t> quiet_limit(const Attempt& a) {
    // A join code shown waits for a person to scan it; a scanned code's
    // device is already there and answers at once.
    // Nor while this device still repeats its hello, which has its own
    // time.
    if (!a.connection || (!a.spoken && (a.code.kind != 3 || a.hello))) return std::nullopt;
    if (const auto* host = std::get_if<role::Host>(&a.role)) {
        // This device's person chooses or compares the emoji; then the new
        // device's person compares them and consents.
        if (std::holds_alternative<setup::stage::Newcomer>(a.stage) ||
            std::holds_alternative<setup::stage::Emoji>(a.stage))
            return setup::kQuietWhilePersonActs;
        const auto* proposed = host->host->proposed();
        // Once confirmed here, the wait is for the person at the new device, so the longer limit
        // applies although the stage is already Working.
        if (proposed != nullptr && proposed->confirmed) return setup::kQuietWhilePersonActs;
        return setup::kQuietBetweenSteps;
    }
    // The group's change that admits the device: the members' own steps,
    // counted from when it began.
    if (std::holds_alternative<role::Admitted>(a.role) ||
        std::holds_alternative<role::Changing>(a.role))
        return setup::kQuietWhileTheGroupChanges;
    if (std::holds_alternative<role::Deliverer>(a.role) ||
        std::holds_alternative<role::Request>(a.role))
        return setup::kQuietBetweenSteps;
    // Its own delivery going out.
    return std::nullopt;
}

// Null in every state but Running. The pointer dies when adding is assigned, so a caller must ask
// for it again after a call that can end the setup.
Attempt* Adding::attempt() noexcept {
    auto* running = std::get_if<adding::Running>(&state);
    return running != nullptr ? running->attempt.get() : nullptr;
}

const Attempt* Adding::attempt() const noexcept {
    const auto* running = std::get_if<adding::Running>(&state);
    return running != nullptr ? running->attempt.get() : nullptr;
}

const adding::Replacing* Adding::replacing() const noexcept {
    return std::get_if<adding::Replacing>(&state);
}

// Describes the device being added from two sources: the admitted data while the change is ahead
// or running, and the saved name and nonce once the delivery is queued and that data is gone.
std::optional<Hosting> Adding::hosting() const {
    const Attempt* a = attempt();
    if (a == nullptr) return std::nullopt;
    const join::Admitted* admitted = nullptr;
    bool begun = false;
    if (const auto* r = std::get_if<role::Admitted>(&a->role)) admitted = r->admitted.get();
    if (const auto* r = std::get_if<role::Changing>(&a->role)) {
        admitted = r->admitted.get();
        begun = true;
    }
    if (admitted != nullptr)
        return Hosting{admitted->nonce,         admitted->newcomer.device_key,
                       admitted->newcomer.name, a->contributors.size(),
                       begun,                   std::nullopt};
    if (std::holds_alternative<role::Finished>(a->role) && a->delivered &&
        std::holds_alternative<setup::stage::Working>(a->stage)) {
        const std::uint64_t waiting = a->sends.size();
        // Progress comes from what is still queued: 10 pieces with 4 waiting means 6 sent. Frames
        // queued before the delivery can make the queue longer than the pieces, and then the count
        // stays 0 and doesn't wrap around.
        const std::uint64_t sent = a->pieces > waiting ? a->pieces - waiting : 0;
        return Hosting{a->delivered->second,   std::nullopt, a->delivered->first,
                       a->contributors.size(), true,         std::pair{sent, a->pieces}};
    }
    return std::nullopt;
}

}  // namespace setups

namespace {

// A member without an entry counts as not heard, and so does one last heard exactly kHeard ago.
bool heard(const std::map<member::KeyBytes, std::uint64_t>& last_heard,
           const member::KeyBytes& key, std::uint64_t now) {
    const auto it = last_heard.find(key);
    return it != last_heard.end() && now < it->second + kHeard;
}

bool on_newest(const saved::Membership& m) {
    return !m.fork && m.active == m.newest;
}
}  // namespace

std::optional<std::uint64_t> Device::setup_id() const {
    if (const auto* a = adding.attempt()) return a->id;
    return std::nullopt;
}

// Does nothing unless a replacement is waiting, so it can be called on any refusal.
void Device::drop_replacement() {
    if (const auto* replacing = adding.replacing()) {
        name_marks.insert_or_assign(replacing->device, std::uint8_t{0});
        adding = setups::adding::Idle{};
    }
}

// With a pair code this device goes to the scanned room; without a code it makes up a random room
// and shows a join code for it.
Result<void> Device::add(std::optional<codes::Code> code) {
    // A refusal also gives up the replacement that was waiting for this setup. The check for a
    // running setup doesn't use it, since adding can't be Running and Replacing at once.
    const auto refuse = [&](Error error) -> Result<void> {
        drop_replacement();
        return fail(std::move(error));
    };
    if (!running()) return refuse(Error::state("the app is in the background"));
    if (adding.attempt() != nullptr) return fail(Error::state("another setup is running"));
    if (writing() || changing() || !on_newest(member()))
        return refuse(Error::state("this device can't start a change now"));
    if (code && code->kind != codes::CodeKind::Pair)
        return refuse(Error::state("a member adds a device from a pair code"));

    auto host = std::make_unique<join::Host>(join::Host::create(identity->public_key()));
    // The hello is copied out before the host is moved into the role; it is repeated from that
    // copy.
    crypto::Bytes hello = host->hello();
    setups::ShowOnConnect show;
    if (code) {
        // Kind 3 marks a room that came from a scanned code, so setup_connected goes to Working
        // and shows no code.
        show = {3, code->room};
    } else {
        crypto::os_random().fill(show.room);
        show = {static_cast<std::uint8_t>(codes::CodeKind::Join), show.room};
    }
    const std::uint64_t now = now_ms();
    // Success is returned even if the transport refuses the room: start_setup then ends the
    // attempt, and the ended stage tells of the failure.
    start_setup(show.room, setups::role::Host{std::move(host)}, std::move(hello),
                now + setups::kHelloFor, show);
    return {};
}

Result<void> Device::deliver(const codes::Code& code) {
    if (code.kind != codes::CodeKind::Deliver) return fail(Error::state("a deliver code, to deliver"));
    if (!running()) return fail(Error::state("the app is in the background"));
    if (adding.attempt() != nullptr) return fail(Error::state("another setup is running"));
    auto deliverer = join::Deliverer::create(code, identity->public_key());
    if (!deliverer) return fail(std::move(deliverer.error()));
    crypto::Bytes hello = deliverer->hello();
    // The hello's limit is the present moment, so setup_sends queues it once and then drops it,
    // where a host repeats its own.
    start_setup(code.room,
                setups::role::Deliverer{std::make_unique<join::Deliverer>(std::move(*deliverer))},
                std::move(hello), now_ms(), setups::ShowOnConnect{3, code.room});
    return {};
}

void Device::start_setup(const crypto::ByteArray<16>& room, setups::Role role,
                         std::optional<crypto::Bytes> hello, std::uint64_t hello_until,
                         setups::ShowOnConnect code) {
    auto attempt = std::make_unique<setups::Attempt>();
    attempt->id = next_setup_id++;
    // The ticket binds the frames of a hosted setup to the head at its start. A deliverer gets
    // none, and its frames are judged by a fresh ticket when they are sent.
    if (!std::holds_alternative<setups::role::Deliverer>(role))
        attempt->ticket = authority->ticket(head.state_id(), authority::Rule::current());
    // This must be read before adding becomes Running below, which destroys the waiting
    // replacement.
    if (const auto* replacing = adding.replacing())
        attempt->resume = setups::Resume{replacing->pending, replacing->device};
    attempt->role = std::move(role);
    attempt->hello = std::move(hello);
    attempt->hello_at = now_ms();
    attempt->hello_until = hello_until;
    attempt->code = code;
    const std::uint64_t id = attempt->id;
    // The attempt has to be in place before the transport is asked, because both publish_setup and
    // fail_setup do nothing without one.
    adding = setups::adding::Running{std::move(attempt)};
    if (auto asked = transport->setup(id, room); asked)
        publish_setup();
    else
        fail_setup(asked.error());
}

void Device::setup_connected(std::uint64_t id, std::shared_ptr<Connection> connection) {
    auto* a = adding.attempt();
    // A connection for another id goes out of scope here, released.
    if (a == nullptr || a->id != id) return;
    a->connection = std::move(connection);
    if (a->code.kind != 3)
        a->stage = setup::stage::Showing{
            codes::Code{static_cast<codes::CodeKind>(a->code.kind), a->code.room}};
    else
        a->stage = setup::stage::Working{};
    // Sending may fail and end the attempt; publish_setup looks it up again and then publishes
    // nothing more.
    setup_sends();
    publish_setup();
}

void Device::setup_frame(std::uint64_t id, crypto::Bytes frame) {
    auto* a = adding.attempt();
    if (a == nullptr || a->id != id) return;
    // The size is checked before any state changes or the frame reaches the join protocol.
    if (frame.size() > setups::kMaxSetupFrame) {
        fail_setup(Error::pairing("message too long"));
        return;
    }
    // The other side has spoken.
    a->hello.reset();
    // From now on silence counts, also for a join code that was shown: quiet_limit looks at this
    // flag.
    a->spoken = true;
    a->heard = now_ms();
    if (auto* host = std::get_if<setups::role::Host>(&a->role)) {
        // This fixed message isn't a step of the join protocol, so it must be recognised before
        // the host tries to read the frame.
        if (std::ranges::equal(frame, join::kAlreadyInGroup)) {
            end_setup(setups::EndReason::OtherAlreadyInGroup);
            return;
        }
        if (auto received = host->host->receive(frame); !received) {
            fail_setup(received.error());
            return;
        }
        if (auto moved = host_moved(); !moved) {
            fail_setup(moved.error());
            return;
        }
    } else if (auto* deliverer = std::get_if<setups::role::Deliverer>(&a->role)) {
        auto received = deliverer->deliverer->receive(frame);
        if (!received) {
            fail_setup(received.error());
            return;
        }
        // An empty result means the deliverer needs more frames. Otherwise the request takes over
        // the role, which destroys the deliverer, and the delivery goes out at once if this device
        // is on the newest state.
        if (*received) {
            a->role = setups::role::Request{std::make_unique<join::Request>(std::move(**received))};
            deliver_if_held();
        }
    }
    // The calls above can end the attempt, so the old pointer is only compared here and not used
    // until it proves current.
    if (adding.attempt() != a) return;
    setup_sends();
    publish_setup();
}

// Looks at how far the host has come and takes whichever steps are due, so it can be called after
// a received frame and after the person's confirmation alike.
Result<void> Device::host_moved() {
    auto* a = adding.attempt();
    if (a == nullptr) return {};
    auto* host = std::get_if<setups::role::Host>(&a->role);
    if (host == nullptr) return {};

    const join::Newcomer* newcomer = host->host->newcomer();
    // The answered flag makes this step happen once; later frames don't return the person to the
    // choice or rebuild the list of members away.
    if (newcomer != nullptr && host->host->at() >= 3 && !a->answered) {
        a->answered = true;
        const auto own = identity->public_key();
        const std::uint64_t now = now_s();
        for (const auto& key : participant_keys(head.state()))
            if (key != own && !heard(last_heard, key, now)) a->away.push_back(key);
        // The replacement, if any, is now this newcomer's business.
        a->resume.reset();
        // The 1 for an agent host is what choose tests later. The list of members away is fixed
        // here, and choose accepts only these for retiring.
        a->stage = setup::stage::Newcomer{
            static_cast<std::uint8_t>(newcomer->kind == names::DeviceKind::AgentHost ? 1 : 0),
            newcomer->name, a->away};
    }

    // The new device revealed its nonce: the emoji can be shown.
    const auto* proposed = host->host->proposed();
    // Only Working leads to the emoji, so the choice comes first. Once confirmed, a later call
    // doesn't show them again.
    if (proposed != nullptr && proposed->emoji && !proposed->confirmed &&
        std::holds_alternative<setup::stage::Working>(a->stage))
        a->stage = setup::stage::Emoji{*proposed->emoji};

    auto handover = host->host->admitted();
    if (!handover) return fail(std::move(handover.error()));
    if (!*handover) return {};
    // The frame is queued first, so it goes out ahead of anything added later. Setting the role
    // then destroys the host, and the pointer to it must not be used any more.
    a->sends.push_back({std::move((*handover)->frame), a->ticket});
    a->role =
        setups::role::Admitted{std::make_unique<join::Admitted>(std::move((*handover)->admitted))};
    a->stage = setup::stage::Adding{};
    // This may fail the setup and still return here, so callers look the attempt up again before
    // they use it.
    start_admitted();
    return {};
}

// Settles who stays and who contributes, then proposes the change. Where the choice can't work,
// the setup is ended and success returned: the ended stage carries the reason. An error means the
// choice wasn't taken at all.
Result<void> Device::choose(const std::vector<member::KeyBytes>& retire) {
    auto* a = adding.attempt();
    if (a == nullptr) return fail(Error::state("no device is being added"));
    const auto* newcomer = std::get_if<setup::stage::Newcomer>(&a->stage);
    if (newcomer == nullptr) return fail(Error::state("nothing to choose yet"));
    for (const auto& key : retire)
        if (std::ranges::find(a->away, key) == a->away.end())
            return fail(Error::state("only a member that's away can be retired"));
    const bool agent_host = newcomer->device_kind == 1;
    const auto retired = [&](const member::KeyBytes& key) {
        return std::ranges::find(retire, key) != retire.end();
    };
    const auto members = participant_keys(head.state());

    // Unless an agent host is being added, at least one member that stays must have a true
    // record.kind, or the setup ends.
    if (!agent_host && std::ranges::none_of(members, [&](const member::KeyBytes& key) {
            return !retired(key) && record.kind(key);
        })) {
        end_setup(setups::EndReason::KeepARecipient);
        return {};
    }

    const auto own = identity->public_key();
    const std::uint64_t now = now_s();
    std::vector<member::KeyBytes> candidates;
    // A member marked for retiring is left out even if it has been heard again since the list was
    // made.
    for (const auto& key : members)
        if (key != own && !retired(key) && heard(last_heard, key, now)) candidates.push_back(key);
    // Members with a false record.kind come first, then those heard latest, then the smaller key,
    // so that the order is always the same. If A is true and heard at 90, B false at 50 and C
    // false at 70, the order is C, B, A. The lookups can't fail, as each candidate has an entry.
    std::ranges::sort(candidates, [&](const member::KeyBytes& x, const member::KeyBytes& y) {
        const bool rx = record.kind(x);
        const bool ry = record.kind(y);
        if (rx != ry) return !rx;
        const auto hx = last_heard.at(x);
        const auto hy = last_heard.at(y);
        if (hx != hy) return hx > hy;
        return x < y;
    });
    const std::size_t threshold = head.threshold();
    std::vector<member::KeyBytes> contributors{own};
    // This device fills one place itself: a threshold of 3 takes at most two candidates, a
    // threshold of 1 takes none.
    for (std::size_t i = 0; i < candidates.size() && i + 1 < threshold; ++i)
        contributors.push_back(candidates[i]);
    const bool approver_in =
        std::ranges::any_of(contributors, [&](const auto& key) { return !record.kind(key); });
    // When an agent host is being added, one contributor must have a false record.kind, as
    // start_admitted needs it for the sealer. For an agent host both shortages end with
    // NeedsApprover.
    if (contributors.size() < threshold || (agent_host && !approver_in)) {
        end_setup(agent_host ? setups::EndReason::NeedsApprover : setups::EndReason::TooFewOnline);
        return {};
    }

    std::vector<member::KeyBytes> staying;
    for (const auto& key : members)
        if (!retired(key)) staying.push_back(key);
    // A copy is kept because the proposal takes the list itself; start_admitted and hosting read
    // this one.
    a->contributors = contributors;
    auto* host = std::get_if<setups::role::Host>(&a->role);
    if (host == nullptr) return fail(Error::state("not hosting"));
    auto proposal = host->host->propose(head.state(), std::move(staying), std::move(contributors));
    if (!proposal) {
        end_setup(setups::EndReason::KeepARecipient);
        return {};
    }
    a->sends.push_back({std::move(proposal->frame), a->ticket});
    // The emoji follow the new device's reveal.
    a->stage = setup::stage::Working{};
    setup_sends();
    publish_setup();
    return {};
}

Result<void> Device::confirm_add() {
    auto* a = adding.attempt();
    if (a == nullptr) return fail(Error::state("no device is being added"));
    auto* host = std::get_if<setups::role::Host>(&a->role);
    if (host == nullptr || !std::holds_alternative<setup::stage::Emoji>(a->stage))
        return fail(Error::state("nothing to confirm"));
    if (host->host->proposed() == nullptr) return fail(Error::state("nothing to confirm yet"));
    host->host->confirm();
    // Set before host_moved, which may go on to Adding; setting it afterwards would overwrite that
    // stage.
    a->stage = setup::stage::Working{};
    if (auto moved = host_moved(); !moved) {
        fail_setup(moved.error());
        return {};
    }
    setup_sends();
    publish_setup();
    return {};
}

void Device::start_admitted() {
    auto* a = adding.attempt();
    // During a write the role stays Admitted and nothing is lost: a later call can start the
    // change from there.
    if (a == nullptr || writing()) return;
    auto* admitted = std::get_if<setups::role::Admitted>(&a->role);
    if (admitted == nullptr) return;
    // A new agent host gets the group password sealed by the first
    // contributor that can open it; an approver needs no sealer.
    std::optional<member::KeyBytes> sealer;
    if (admitted->admitted->newcomer.kind == names::DeviceKind::AgentHost) {
        const auto it = std::ranges::find_if(
            a->contributors, [&](const member::KeyBytes& key) { return !record.kind(key); });
        if (it != a->contributors.end()) sealer = *it;
    }
    const std::uint64_t id = a->id;
    auto hosted = host(*admitted->admitted, sealer);
    // Hosting sends; look the attempt up again.
    a = adding.attempt();
    // The id is compared too, so that a different attempt isn't taken for this one.
    if (a == nullptr || a->id != id) return;
    admitted = std::get_if<setups::role::Admitted>(&a->role);
    if (admitted == nullptr) return;
    if (!hosted) {
        fail_setup(hosted.error());
        return;
    }
    // The new role is built before the old one is destroyed, so the admitted data passes over
    // whole.
    a->role = setups::role::Changing{std::move(admitted->admitted)};
    // The quiet time for the group's change counts from here.
    a->heard = now_ms();
    // The head may hold the new member already, and then the delivery needn't wait for another
    // call.
    deliver_if_held();
}

// Delivers once the group's state allows it. Returning without a failure means not yet, with the
// role unchanged, so the call can be repeated when the state moves. A hosted change must first
// show the newcomer in the head; a request only needs this device to be on the newest state.
void Device::deliver_if_held() {
    auto* a = adding.attempt();
    if (a == nullptr) return;
    auto* changing = std::get_if<setups::role::Changing>(&a->role);
    auto* request = std::get_if<setups::role::Request>(&a->role);
    if (changing == nullptr && request == nullptr) return;
    if (changing != nullptr && !head.is_member(changing->admitted->newcomer.device_key)) return;
    if (!on_newest(member())) return;

    auto bundle = delivery::Bundle::of(member(), record_bytes, public_.packages);
    if (!bundle) {
        fail_setup(bundle.error());
        return;
    }
    // Only a change this device hosted is compared with a consent, because only then does it hold
    // the admission and the new device's signature. A request skips these checks.
    if (changing != nullptr) {
        const auto& admitted = *changing->admitted;
        const auto& binding = admitted.setup.enrollee_binding_signature;
        if (!binding) {
            fail_setup(Error::pairing("the new device gave no consent"));
            return;
        }
        auto checked = bundle->history.verify(std::nullopt);
        if (!checked) {
            fail_setup(checked.error());
            return;
        }
        auto verified = std::move(*checked).whole();
        if (!verified) {
            fail_setup(verified.error());
            return;
        }
        // The verified history must contain the very change the new device agreed to. This comes
        // before any delivery frame is queued, so a mismatch sends none of them.
        if (!evidence::confirmed_change(*verified, admitted.admission, admitted.newcomer.recovery,
                                        *binding)) {
            fail_setup(Error::pairing("the group's change isn't the one the new device consented to"));
            return;
        }
    }
    auto frames = changing != nullptr
                      ? changing->admitted->deliver(*bundle, now_s(), *identity)
                      : request->request->deliver(*bundle, now_s(), *identity);
    if (!frames) {
        fail_setup(frames.error());
        return;
    }
    if (changing != nullptr) {
        // Name and nonce are copied for hosting, because the Finished role below destroys the
        // admitted data. The number of pieces is kept as the total for its progress.
        a->delivered = std::pair{changing->admitted->newcomer.name, changing->admitted->nonce};
        a->pieces = frames->size();
    }
    // No ticket is stored with these frames: the attempt's own was made for the head before the
    // change, so setup_sends makes one for the head at the time of sending.
    for (auto& frame : *frames) a->sends.push_back({std::move(frame), std::nullopt});
    a->role = setups::role::Finished{};
    a->stage = setup::stage::Working{};
    setup_sends();
    publish_setup();
}

void Device::setup_sends() {
    auto* a = adding.attempt();
    if (!running() || a == nullptr || !a->connection) return;
    const std::uint64_t now = now_ms();
    // A hello is queued only when nothing else waits, so repeats don't pile up behind a slow or
    // closed gate.
    if (a->hello && now >= a->hello_at && a->sends.empty()) {
        a->sends.push_back({*a->hello, a->ticket});
        a->hello_at = now + setups::kHelloEvery;
        // The hello is dropped when its next turn would fall after its limit. If the turns were
        // 2000 apart and the limit 30000, the one queued at 28001 would be the last.
        if (a->hello_until < now + setups::kHelloEvery) a->hello.reset();
    }
    while (!a->sends.empty() && now >= a->send_at) {
        auto& next = a->sends.front();
        const authority::Ticket ticket =
            next.ticket ? *next.ticket
                        : authority->ticket(head.state_id(), authority::Rule::unforked());
        // Tells a gate that refused from a connection that failed, since both come back as an
        // error in sent.
        bool tried = false;
        auto sent = authority->release(ticket, [&]() -> Result<void> {
            tried = true;
            return a->connection->send(next.frame);
        });
        if (!sent) {
            // A gate that waits for evidence only delays the frame.
            if (!tried && authority->lock()->phase != authority::Phase::Open) return;
            fail_setup(sent.error());
            return;
        }
        // The length is read before the pop, which destroys the frame that next refers to.
        const std::uint64_t length = next.frame.size();
        // Each frame takes its length over kSetupPace in milliseconds, rounded up. With now at
        // 5000, send_at at 4000 and a frame of half kSetupPace bytes, the next may go at 5500.
        // Starting from now where that is later means idle time doesn't build up into a burst, and
        // a frame that isn't empty ends the loop for this call.
        a->send_at = std::max(a->send_at, now) +
                     (length * 1000 + setups::kSetupPace - 1) / setups::kSetupPace;
        a->sends.pop_front();
    }
    if (a->sends.empty() && std::holds_alternative<setups::role::Finished>(a->role) &&
        std::holds_alternative<setup::stage::Working>(a->stage)) {
        // The device has its delivery.
        outputs.emplace_back(
            output::Stage{std::make_unique<setup::Stage>(setup::stage::Added{})});
        // Copied out because assigning adding destroys the attempt. host_moved clears resume once
        // it has a newcomer, so one that is still here belongs to a replacement that was waiting
        // when this setup started, and it goes back to waiting.
        const auto resume = a->resume;
        if (resume)
            adding = setups::adding::Replacing{resume->pending, resume->device};
        else
            adding = setups::adding::Idle{};
        const auto* replacing = adding.replacing();
        // A pending replacement starts now if no write is under way and no name marks are left.
        // Pending is cleared first, so the new attempt carries it as already started. A refusal
        // has no caller to go to and is kept in setup_error.
        if (replacing != nullptr && replacing->pending && !writing() && name_marks.empty()) {
            adding = setups::adding::Replacing{false, replacing->device};
            if (auto added = add(std::nullopt); !added) setup_error = std::move(added.error());
        }
    }
}

// Gives the time in milliseconds when setup_sends next has work; a time already past means now.
// While the gate isn't open there is none, because trying again wouldn't move the frame. Queued
// frames come before the hello, as they do in setup_sends.
std::optional<std::uint64_t> Device::next_setup_send() const {
    const auto* a = adding.attempt();
    if (!running() || a == nullptr || !a->connection) return std::nullopt;
    if (authority->lock()->phase != authority::Phase::Open) return std::nullopt;
    if (!a->sends.empty()) return a->send_at;
    if (a->hello) return a->hello_at;
    return std::nullopt;
}

void Device::publish_setup() {
    if (auto* a = adding.attempt()) {
        // A step taken: the quiet time counts anew.
        a->heard = now_ms();
        // The output gets its own copy of the stage, so later steps don't change what was already
        // published.
        outputs.emplace_back(output::Stage{std::make_unique<setup::Stage>(a->stage)});
    }
}

std::optional<std::uint64_t> Device::setup_quiet_until() const {
    const auto* a = adding.attempt();
    if (!running() || a == nullptr) return std::nullopt;
    const auto limit = setups::quiet_limit(*a);
    if (!limit) return std::nullopt;
    // The limit is in seconds and heard in milliseconds: heard at 50000 with a limit of 30 gives
    // 80000.
    return a->heard + *limit * 1000;
}

void Device::cancel_setup() {
    // A pending replacement has no attempt yet, so it is dropped without an ended stage being put
    // out.
    if (const auto* replacing = adding.replacing(); replacing != nullptr && replacing->pending) {
        drop_replacement();
        return;
    }
    if (adding.attempt() != nullptr) end_setup(setups::EndReason::Cancelled);
}

void Device::end_setup(setups::EndReason reason) {
    end_attempt(setups::ended_stage(reason));
}

void Device::fail_setup(const Error& why) {
    end_attempt(setup::stage::Ended{setup::end::Failed{setup::Reason::of(why)}});
}

// Both end_setup and fail_setup finish here. With no attempt left it does nothing, so a second
// failure after the first doesn't put out another ended stage.
void Device::end_attempt(setup::Stage stage) {
    const auto* a = adding.attempt();
    if (a == nullptr) return;
    // This must happen before adding is reset, which destroys the attempt and the device key it
    // holds.
    if (a->resume) name_marks.insert_or_assign(a->resume->device, std::uint8_t{0});
    // The attempt goes, its channel with it.
    adding = setups::adding::Idle{};
    outputs.emplace_back(output::Stage{std::make_unique<setup::Stage>(std::move(stage))});
}

}  // namespace relvo_core::device::runtime
