// A new device joining an existing group inside a setup: the Joiner made
// from a member's hello or a scanned join code, its steps carried out
// (frames queued, states written), the person's confirmation filing the
// keys with the enrolment, the wait for the group's state across lost
// connections and restarts, the deliver code a waiting device shows, and
// the secret that unlocks a received delivery.
#include <algorithm>
#include <limits>
#include <utility>

#include "relvo_core/device/codes/codes.hpp"
#include "relvo_core/device/setup/setup.hpp"
#include "relvo_core/evidence/evidence.hpp"

namespace relvo_core::device::setup {

namespace {

namespace is = at;
namespace sg = stage;
namespace ends = end;

Error nothing_to_show() noexcept {
    return Error::state("nothing to show a code for");
}

}  // namespace

const saved::Joining* Setup::joining() const noexcept {
    if (!saved_) return nullptr;
    return std::get_if<saved::Joining>(&saved_->lifecycle);
}

bool Setup::bound() const noexcept {
    const auto* j = joining();
    return j != nullptr && j->enrolment.binding.has_value();
}

bool Setup::checking() const noexcept {
    const auto* j = joining();
    return j != nullptr && j->checking.has_value();
}

join::Intro Setup::join_intro() const {
    return join::Intro{.device_key = own_.identity->public_key(),
                       .kind = own_.agent_host ? names::DeviceKind::AgentHost
                                               : names::DeviceKind::Approver,
                       .recovery = descriptor_,
                       .name = own_.name,
                       .capsule_key = capsule_};
}

Result<Setup> Setup::load(Own own, std::shared_ptr<runtime::Transport> transport, Clock clock,
                          std::optional<ve_capsule::capsule::PublicKey> capsule,
                          saved::SavedState saved, crypto::RandomSource& rng) {
    const auto* joining = std::get_if<saved::Joining>(&saved.lifecycle);
    if (joining == nullptr) return fail(Error::state("not a joining device"));
    Setup setup(std::move(own), std::move(transport), std::move(clock), rng);
    setup.capsule_ = std::move(capsule);
    setup.descriptor_ = joining->enrolment.recovery_descriptor;
    setup.saved_ = std::move(saved);
    setup.at_ = is::Wait{WaitKind::Busy, setup.now_s()};
    if (!setup.bound()) {
        // The person confirmed, but no binding was made: no member can have
        // taken this device into a change, so the join is given up and what
        // it filed forgotten. Once the binding is saved it may have left,
        // and the group may certify this device: the device then waits for
        // its delivery, with its keys.
        if (auto undone = setup.undo(); !undone) return fail(std::move(undone.error()));
        setup.publish();
        return setup;
    }
    if (!setup.checking()) {
        setup.at_ = is::Wait{WaitKind::Delivery, setup.now_s()};
        setup.publish();
        return setup;
    }
    setup.ask_recovery();
    setup.publish();
    return setup;
}

// A member's join hello as the first frame of a shown code.
Result<void> Setup::start_join(crypto::ByteView hello) {
    if (auto reserved = reserve(); !reserved) return reserved;
    if (!made_) return fail(Error::pairing("no keys"));
    auto joiner = std::make_unique<join::Joiner>(join::Joiner::create(join_intro(), *rng_));
    auto first = joiner->receive(hello, now_s(), *own_.identity, *rng_);
    if (!first) return fail(std::move(first.error()));
    at_ = is::Join{std::nullopt, std::move(joiner), false};
    code_.reset();
    return step(std::move(*first));
}

Result<void> Setup::receive_join(crypto::ByteView frame) {
    auto& join = std::get<is::Join>(at_);
    // The Joiner takes its own state out and is left spent on an error; the
    // setup then fails (or waits, once its setup is saved) keeping the
    // waiting-since time.
    auto next = join.joiner->receive(frame, now_s(), *own_.identity, *rng_);
    if (!next) return fail(std::move(next.error()));
    code_.reset();
    return step(std::move(*next));
}

Result<void> Setup::step(join::Step next) {
    if (auto* save = std::get_if<join::Save>(&next)) {
        std::vector<ledger::Write> writes;
        writes.emplace_back(ledger::Save{save->state});
        if (auto ran = run(std::move(writes), then::Saved{std::move(save->state)}); !ran)
            return ran;
    } else if (auto* send = std::get_if<join::Send>(&next)) {
        for (auto& frame : send->frames) outbox_.push_back(std::move(frame));
    }
    if (auto* join = std::get_if<is::Join>(&at_);
        join && !join->since && join->joiner->state() == 8 && bound() && !checking())
        join->since = now_s();
    return {};
}

Result<void> Setup::confirm_join() {
    auto& join = std::get<is::Join>(at_);
    // The keys and the ledger are checked before the Joiner moves on, so a
    // refused confirmation leaves the join where it was.
    if (!made_) return fail(Error::state("the keys were filed already"));
    if (ledger_.outstanding()) return fail(ledger::detail::another_outstanding());
    auto confirmed = join.joiner->confirm(now_s());
    if (!confirmed) {
        auto error = std::move(confirmed.error());
        fail_setup(Reason::of(error));
        return fail(std::move(error));
    }
    auto* save = std::get_if<join::Save>(&*confirmed);
    if (save == nullptr) {
        fail_setup(Reason::of(Error::state("a confirm saves first")));
        return fail(Error::state("a confirm saves first"));
    }
    // The keys and the enrolling state land as one: a restarted device
    // never holds one without the other.
    std::vector<ledger::Write> writes;
    writes.emplace_back(Made::write(std::move(*made_), own_.identity->public_key()));
    made_.reset();
    writes.emplace_back(ledger::Save{save->state});
    return run(std::move(writes), then::Saved{std::move(save->state)});
}

// The joining steps after a Joiner's state was written.
Result<void> Setup::joiner_saved() {
    if (bound() && !checking() && std::holds_alternative<is::Wait>(at_))
        wait_for_delivery();
    if (auto* join = std::get_if<is::Join>(&at_); join && !join->lost) {
        auto next = join->joiner->saved(saved_->revision, *own_.identity);
        if (!next) {
            fail_with(std::move(next.error()));
            return {};
        }
        if (auto stepped = step(std::move(*next)); !stepped) return stepped;
    }
    if (checking() && !ledger_.outstanding()) ask_recovery();
    return {};
}

void Setup::ask_recovery() {
    at_ = is::Wait{WaitKind::Busy, now_s()};
    if (parking_.held()) return;
    const auto* j = joining();
    ledger::Ask ask;
    ask.kind = ledger::Ask::RecoverySecret;
    ask.purpose = ledger::Ask::FinishJoining;
    if (j != nullptr) {
        ask.generation = j->generation;
        // The join this secret finishes, by its ceremony.
        ask.about = j->enrolment.admission.ceremony_id;
    }
    outputs_.push_back(runtime::output::Ask{ledger_.ask(ask, then::Unlocking{})});
    publish();
}

Result<void> Setup::unlock(crypto::SecretBytes secret) {
    if (!saved_) return fail(Error::state("nothing saved"));
    auto verdict = evidence::verify_delivery(*saved_, *own_.identity, secret.view(), capsule_);
    { const crypto::SecretBytes wiped = std::move(secret); }
    if (!verdict) return fail(std::move(verdict.error()));
    if (verdict->kind == evidence::DeliveryVerdict::Kind::Dropped) {
        // The delivery didn't check out: its slot is emptied and the device
        // waits to be delivered again.
        std::vector<ledger::Write> writes;
        writes.emplace_back(ledger::Save{verdict->state});
        return run(std::move(writes), then::Saved{std::move(verdict->state)});
    }
    const auto* membership = verdict->state.membership();
    if (membership == nullptr || !verdict->material)
        return fail(Error::state("a delivery that made no member"));
    std::vector<ledger::Write> writes;
    writes.emplace_back(ledger::File{membership->active_generation, std::move(*verdict->material)});
    writes.emplace_back(ledger::Save{verdict->state});
    return run(std::move(writes), then::Show{sg::Joined{}, std::move(verdict->state)});
}

Result<void> Setup::show_again() {
    if (!std::holds_alternative<is::Wait>(at_) || !bound() || ledger_.outstanding() ||
        parking_.held())
        return fail(nothing_to_show());
    if (checking()) return fail(Error::state("a delivery is being checked"));
    auto joiner = join::Joiner::redeliver(join_intro(), *saved_, *rng_);
    if (!joiner) return fail(std::move(joiner.error()));
    at_ = is::Join{std::nullopt, std::make_unique<join::Joiner>(std::move(*joiner)), false};
    codes::Code code{codes::CodeKind::Deliver, {}};
    rng_->fill(code.room);
    code_ = code;
    connect(code.room);
    flush();
    publish();
    return {};
}

void Setup::try_again() {
    const auto* wait = std::get_if<is::Wait>(&at_);
    if (wait == nullptr || wait->kind != WaitKind::Locked || !checking()) return;
    if (ledger_.asks().empty()) ask_recovery();
    flush();
    publish();
}

// ---- what the panel shows of a join ----

std::optional<Stage> Setup::join_stage() const {
    const auto waiting = [&](std::uint64_t since) -> Stage {
        return sg::Waiting{now_s() >= since + kLongWait};
    };
    if (const auto* join = std::get_if<is::Join>(&at_)) {
        const auto& joiner = *join->joiner;
        if (joiner.state() == 2 && joiner.emoji()) return sg::Emoji{*joiner.emoji()};
        if (joiner.state() == 8 && join->since && bound() && !checking()) {
            const bool long_ = now_s() >= *join->since + kLongWait;
            // A waiting device that shows a deliver code works on its
            // redelivery until the wait is long.
            if (joiner.redelivering() && !long_) return sg::Working{};
            return waiting(*join->since);
        }
        return sg::Working{};
    }
    if (const auto* wait = std::get_if<is::Wait>(&at_)) {
        switch (wait->kind) {
            case WaitKind::Delivery:
                return waiting(wait->since);
            case WaitKind::Locked:
                return sg::Unlock{};
            default:
                return sg::Working{};
        }
    }
    return std::nullopt;
}

std::optional<progress::Progress> Setup::join_progress() {
    using progress::Progress;
    const std::vector<progress::StepName> names{progress::step::WaitingForGroup{},
                                                progress::step::Receiving{},
                                                progress::step::UnlockingAndChecking{}};
    const progress::Work work{progress::Work::Kind::Joining, {}};
    const auto* join = std::get_if<is::Join>(&at_);
    const auto* wait = std::get_if<is::Wait>(&at_);
    const auto* over = std::get_if<is::Over>(&at_);
    const int state = join ? join->joiner->state() : -1;

    const bool third = state == 9 || state == 10 ||
                       (wait && (wait->kind == WaitKind::Busy || wait->kind == WaitKind::Locked)) ||
                       (over && !over->shown && std::holds_alternative<sg::Joined>(over->stage));
    if (third) {
        transfer_seen_ = false;
        retrying_ = false;
        checked_ = true;
        return Progress::at(work, attempt_, names, 2);
    }
    if (state == 8 && !join->joiner->transfers().open().empty()) {
        const auto& open = join->joiner->transfers().open();
        const auto first = std::ranges::min_element(open, {}, &pieces::Open::serial);
        const auto& id = first->manifest.transfer_id;
        if ((transfer_seen_ && id != transfer_) || checked_) ++attempt_;
        transfer_seen_ = true;
        transfer_ = id;
        retrying_ = false;
        checked_ = false;
        if (first->manifest.count == 0) return Progress::at(work, attempt_, names, 0);
        auto out = Progress::at(work, attempt_, names, 1);
        out.count(1, progress::Count{progress::saturated(first->received),
                                     progress::saturated(first->manifest.count),
                                     progress::Count::Unit::Parts});
        return out;
    }
    if ((state >= 3 && state <= 8) || (wait && wait->kind == WaitKind::Delivery)) {
        if (transfer_seen_) {
            ++attempt_;
            retrying_ = true;
            transfer_seen_ = false;
        }
        auto out = Progress::at(work, attempt_, names, 0);
        if (retrying_) out = std::move(out).retrying();
        return out;
    }
    return std::nullopt;
}

}  // namespace relvo_core::device::setup
