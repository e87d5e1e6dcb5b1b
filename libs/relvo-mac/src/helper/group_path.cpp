/*
 * Runs the worker's side of asking the other devices. It makes the request, opens the room, waits
 * until the first progress line is written, sends the request with a wake, then takes messages
 * turn by turn until the requester's outcome leaves open or someone else settles it. Progress and
 * endings go to the answering thread as reports, while the shared outcome, read under its mutex,
 * tells the worker to stop. Frames leave through the gate, which can refuse them once the group
 * has changed. Afterwards a further thread may keep the link to repeat the closing frame to late
 * devices.
 */
#include "relvo_mac/helper/group_path.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "relvo_mac/threads/start.hpp"
#include "relvo_mac/trace/trace.hpp"

namespace relvo_mac::helper {

namespace core = relvo_core;
using Kind = core::requester::Outcome::Kind;
using core::requester::Requester;
using Steady = deadline::Clock;

namespace {

std::string reach_failed(const io::Error& e) { return "couldn't reach your other devices: " + e.to_string(); }

}  // namespace

std::optional<std::string> Gated::send(approver::Link& link, crypto::ByteView frame) const {
    return send(link, {frame});
}

// The result has two layers: an empty outer one means the gate refused, an inner error means the
// link did. Queuing stops at the first frame that fails, and no text means that all were queued.
std::optional<std::string> Gated::send(approver::Link& link, std::initializer_list<crypto::ByteView> frames) const {
    auto released = gate->release(ticket, [&]() -> std::optional<io::Error> {
        for (const auto frame : frames)
            if (auto queued = link.enqueue(frame); !queued) return queued.error();
        return std::nullopt;
    });
    if (!released) return std::string(kGroupChanged);
    if (*released) return reach_failed(**released);
    return std::nullopt;
}

std::optional<Settled> GroupPath::won() const {
    std::lock_guard lock(outcome_->mutex);
    return outcome_->settled;
}

void GroupPath::run() {
    Asking& asking = *asking_;
    const auto made_at = timing_.unix_now();
    trace::mark("worker: started");
    auto made = Requester::create(asking.context(), asking.action, asking.caller, asking.identity, made_at);
    trace::mark("worker: request made");
    if (!made) {
        reports_.send(report::Failed{"couldn't make the request: " + made.error().debug_string()});
        return;
    }
    Requester requester = std::move(made->first);
    // Hands over the checks kept from an earlier approval; the answering thread stores them again
    // once this request is approved.
    requester.use_checks(std::move(asking.checks));
    const crypto::Bytes first = std::move(made->second);
    expiry_ = requester.request().request.expires;

    std::unique_ptr<approver::Link> link;
    // An empty ending means there is nothing more to tell: the result was reported already, or
    // someone else settled the request.
    auto ending = ask(link, requester, first);
    if (!ending.empty()) reports_.send(report::Failed{std::move(ending)});
}

GroupPath::Ending GroupPath::ask(std::unique_ptr<approver::Link>& link, Requester& requester,
                                 crypto::ByteView first) {
    Asking& asking = *asking_;
    const auto silently = std::string();
    const auto now = timing_.unix_now();
    // The wall-clock expiry becomes a span on the steady clock, so a later clock change doesn't
    // move the deadline. The comparison keeps the unsigned subtraction from wrapping: expiry 100
    // at time 103 gives 0 seconds.
    const auto deadline = Steady::now() + std::chrono::seconds(expiry_ > now ? expiry_ - now : 0);

    auto opened = transport_->open(asking.room, asking.credentials, deadline);
    if (!opened) return reach_failed(opened.error());
    link = std::move(*opened);
    const crypto::Bytes wake = transport_->wake(asking.room, asking.credentials);
    trace::mark("worker: room open as requester");

    // The group is asked only once the asking program has seen the first
    // line: a program that hung up right away never reaches the devices.
    {
        auto [ack, written] = acknowledgement();
        if (!reports_.send(report::ProgressAck{requester.counted(asking.context()), std::move(ack)})) return silently;
        if (!written.wait()) return silently;
        if (won()) return silently;
        trace::mark("worker: first progress line written");
    }
    // The request, then the wake for devices asleep, in one pass of the
    // gate: the wake goes only if the request did.
    if (auto failed = gated_.send(*link, {first, wake})) return std::move(*failed);

    unsigned resent = 0;
    while (!won()) {
        if (asking.disarmed()) {
            withdraw(link, requester);
            return std::string(kNeedsTouchId);
        }
        // No wait for a message is longer than one turn, so a settled outcome or a disarm is
        // noticed even while the link is silent.
        const auto until = std::min(deadline, Steady::now() + timing_.turn);
        auto incoming = link->recv(until);
        if (!incoming) return reach_failed(incoming.error());

        const auto before = requester.outcome().kind;
        core::Result<core::requester::Frames> out = core::requester::Frames{};
        if (!*incoming) {
            out = requester.tick(asking.context(), asking.identity, timing_.unix_now());
        } else if (!(*incoming)->is_frame()) {
            // The relay refused a wake: it could not reach a sleeping
            // device yet. Try again a little later, a bounded number of
            // times, each with a token of its own: the relay takes a token
            // once and closes the connection on a replayed one.
            if (resent < timing_.wake_resends) {
                std::this_thread::sleep_for(timing_.turn);
                ++resent;
                const crypto::Bytes again = transport_->wake(asking.room, asking.credentials);
                if (auto failed = gated_.send(*link, again)) return std::move(*failed);
            }
        } else {
            if (trace::on())
                trace::mark("worker: frame taken, kind",
                            trace::frame_kind((*incoming)->frame().data(), (*incoming)->frame().size()));
            out = requester.receive((*incoming)->frame(), asking.context(), asking.identity, timing_.unix_now());
            if (trace::on()) trace::mark("worker: frame handled, frames out", out ? out->size() : 0);
        }
        if (!out) return "couldn't run the request: " + out.error().debug_string();
        for (const auto& frame : *out)
            if (auto failed = gated_.send(*link, frame)) return std::move(*failed);
        // The frame that closed the request comes last in the step that
        // closed it; late devices get it again.
        const auto after = requester.outcome().kind;
        // Kept for linger, which has nothing to repeat without it and just lets the link go.
        if (before == Kind::Open && after != Kind::Open && !out->empty()) close_ = out->back();

        switch (after) {
            case Kind::Open:
                // Looked at only while the request is still open after this step, so an approval
                // that arrives in the last turn counts.
                if (Steady::now() >= deadline) return std::string(kNobodyInTime);
                if (!reports_.send(report::Progress{requester.counted(asking.context())})) {
                    // Nobody is left to answer: the request is over here.
                    withdraw(link, requester);
                    return silently;
                }
                break;
            case Kind::Approved:
                trace::mark("worker: approved, every piece in");
                // Must come before the report: linger reads both the requester and the asking
                // data, and the next line moves them away.
                linger(link, requester);
                reports_.send(std::make_unique<Won>(Won{std::move(requester), std::move(asking_)}));
                return silently;
            case Kind::Declined: {
                const auto declines = requester.outcome().decliners.size();
                linger(link, requester);
                reports_.send(report::Refused{"Declined on " + std::to_string(declines) + " of your devices."});
                return silently;
            }
            default:
                return std::string(kNobodyInTime);
        }
    }
    const auto settled = won();
    if (settled == Settled::at_the_mac || settled == Settled::asker_gone || settled == Settled::declined_at_the_mac)
        withdraw(link, requester);
    return silently;
}

// With nothing to withdraw, or on an error, no frame goes out and no thread lingers. A refused
// send is ignored; the frame is moved into the closing slot only after it was sent.
void GroupPath::withdraw(std::unique_ptr<approver::Link>& link, Requester& requester) {
    const Asking& asking = *asking_;
    auto withdrawn = requester.withdraw(asking.context(), asking.identity);
    if (!withdrawn || !*withdrawn) return;
    (void)gated_.send(*link, **withdrawn);
    close_ = std::move(**withdrawn);
    linger(link, requester);
}

// Takes the link away from the caller, whose pointer is empty afterwards.
void GroupPath::linger(std::unique_ptr<approver::Link>& link, const Requester& requester) {
    const Asking& asking = *asking_;
    Listener listener{asking.loaded.public_head, asking.identity.public_key(), requester.hellos()};
    helper::linger(std::move(link), close_, std::move(listener), gated_, expiry_, timing_);
}

void linger(std::unique_ptr<approver::Link> link, std::optional<crypto::Bytes> close, Listener listener,
            Gated gated, std::uint64_t until, const Timing& timing) {
    if (!close || !link) return;  // the link goes, and the relay connection with it
    // Without its thread the link closes here, and a device that says
    // hello late isn't told the request is over.
    auto started = threads::start([link = std::move(link), close = std::move(*close),
                                   listener = std::move(listener), gated = std::move(gated), until,
                                   timing]() mutable {
        // Ends at expiry, on a receive error or on a failed send. The receive wait is limited too,
        // so the thread doesn't stay on a silent link long after expiry.
        while (timing.unix_now() < until) {
            auto incoming = link->recv(Steady::now() + timing.linger_turn);
            if (!incoming) return;
            if (!*incoming || !(*incoming)->is_frame()) continue;
            // The send gives a text only on failure, so a close that went out keeps the loop going
            // for the next late device.
            if (listener.hellos.answer((*incoming)->frame(), listener.head, listener.self,
                                       timing.unix_now()) &&
                gated.send(*link, close))
                return;
        }
    });
    if (!started) threads::log_not_started("linger for the devices", started.error());
}

}  // namespace relvo_mac::helper
