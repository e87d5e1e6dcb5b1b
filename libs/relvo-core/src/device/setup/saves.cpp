// What a setup makes durable through its host: the keys it makes, the
// reservation that marks the device as pairing, the undo that returns the
// device to where it was, and what each landed write continues with.
#include <utility>

#include "relvo_core/device/setup/setup.hpp"
#include "relvo_core/password/sealed.hpp"
#include "relvo_core/recovery/recovery.hpp"

namespace relvo_core::device::setup {

namespace {

namespace is = at;
namespace sg = stage;
namespace ends = end;

}  // namespace

Result<Made> Made::create(const member::Identity& identity, bool agent_host,
                          crypto::RandomSource& rng) {
    auto key = recovery::RecoveryKey::create(identity.public_key(), rng);
    if (!key) return fail(std::move(key.error()));
    auto message = key->descriptor().provenance_signing_message();
    if (!message) return fail(Error::pairing("a recovery descriptor is invalid"));
    auto signature = identity.sign(*message);
    if (!signature) return fail(std::move(signature.error()));
    auto descriptor = key->public_data(*signature);
    if (!descriptor) return fail(std::move(descriptor.error()));
    Made made;
    made.descriptor = std::move(*descriptor);
    made.recovery = key->secret().clone();
    if (agent_host) made.capsule = new_device_key(rng).to_secret_bytes();
    return made;
}

ledger::Keys Made::write(Made made, const member::KeyBytes& device_key) {
    ledger::Keys keys;
    keys.member_key = device_key;
    keys.capsule = made.capsule.has_value();
    keys.capsule_secret = made.capsule ? crypto::SecretBytes(made.capsule->view())
                                       : crypto::SecretBytes(32);
    keys.generation = 1;
    keys.recovery_secret = crypto::SecretBytes(made.recovery.view());
    return keys;
}

Result<void> Setup::run(std::vector<ledger::Write> writes, Then then) {
    auto operation = ledger_.run(std::move(writes), std::move(then));
    if (!operation) return fail(std::move(operation.error()));
    outputs_.push_back(runtime::output::Run{std::move(*operation)});
    return {};
}

Result<void> Setup::reserve() {
    if (saved_ || member_) return {};
    // From now on a restarted helper knows the device was pairing and wipes
    // what it made.
    std::vector<ledger::Write> writes;
    writes.emplace_back(ledger::Save{saved::SavedState{saved::Pairing{1}, 0}});
    return run(std::move(writes), then::Reserved{});
}

Result<void> Setup::undo(std::optional<end::Failed> failed) {
    wipe_keys();
    if (!saved_) {
        over(failed ? sg::Ended{std::move(*failed)} : sg::Ended{ends::Cancelled{}}, true);
        publish();
        return {};
    }
    std::uint32_t generation = 1;
    if (const auto* pairing = std::get_if<saved::Pairing>(&saved_->lifecycle)) {
        generation = pairing->generation;
    } else if (const auto* joining = std::get_if<saved::Joining>(&saved_->lifecycle)) {
        generation = joining->generation;
    } else {
        generation = std::get<saved::Member>(saved_->lifecycle).membership.active_generation;
    }
    const std::uint64_t sequence = saved_->revision;
    saved_.reset();
    std::vector<ledger::Write> writes;
    writes.emplace_back(ledger::Save{saved::SavedState{saved::Pairing{generation}, sequence + 1}});
    writes.emplace_back(ledger::Forget{generation});
    if (auto ran = run(std::move(writes), then::Undone{std::move(failed)}); !ran) return ran;
    at_ = is::Wait{WaitKind::Undoing, now_s()};
    return {};
}

Result<void> Setup::done(std::uint64_t id) {
    auto then = ledger_.done(id);
    if (!then) return fail(std::move(then.error()));
    auto landed_ = landed(std::move(*then));
    flush();
    publish();
    return landed_;
}

Result<void> Setup::landed(Then then) {
    if (std::holds_alternative<then::Unlocking>(then) || std::holds_alternative<then::Password>(then))
        return fail(Error::state("an operation that was a secret"));
    if (const auto* undone = std::get_if<then::Undone>(&then)) {
        wipe_keys();
        over(undone->failed ? sg::Ended{*undone->failed} : sg::Ended{ends::Cancelled{}}, true);
        publish();
        return {};
    }
    if (std::holds_alternative<then::Reserved>(then)) {
        saved_ = saved::SavedState{saved::Pairing{1}, 0};
    } else if (const auto* saved = std::get_if<then::Saved>(&then)) {
        saved_ = saved->state;
    } else {
        saved_ = std::get<then::Show>(then).state;
    }
    // A cancel never undoes the member state that just landed: the group is
    // made, and (for a pairing) the other device holds its part of it.
    if (const auto* wait = std::get_if<is::Wait>(&at_);
        wait && wait->kind == WaitKind::Cancelling && !std::holds_alternative<then::Show>(then))
        return undo();

    if (auto* show = std::get_if<then::Show>(&then)) {
        // The approver's group is saved and it has nothing more to send: it
        // leaves the channel now, even while its finish waits for the app
        // to come back, and so tells the agent host (whose side the relay
        // ends too) that its ready arrived.
        if (const auto* pairing = std::get_if<is::Pair>(&at_)) {
            const auto* saving = std::get_if<pair::Saving>(&pairing->state);
            if (saving != nullptr && !saving->saving.ready) leave();
        }
        auto parked = parking_.park(std::move(*show));
        if (!parked) return fail(std::move(parked.error()));
        if (*parked) {
            if (auto finished = finish(std::move(**parked)); !finished) fail_with(std::move(finished.error()));
        }
        return {};
    }

    if (std::holds_alternative<then::Saved>(then)) {
        if (auto joined = joiner_saved(); !joined) return joined;
    }

    const bool lost = [&] {
        if (const auto* pairing = std::get_if<is::Pair>(&at_)) return pairing->lost;
        if (const auto* join = std::get_if<is::Join>(&at_)) return join->lost;
        return false;
    }();
    if (lost && !ledger_.outstanding()) {
        held_.clear();
        connection_lost();
    }
    take_held();
    return {};
}

Result<void> Setup::finish(then::Show then) {
    if (auto* pairing = std::get_if<is::Pair>(&at_)) {
        if (auto* saving = std::get_if<pair::Saving>(&pairing->state)) {
            auto& paired = saving->saving.paired;
            if (auto installed = paired.founded().output.confirm_installed(); !installed)
                return fail(founding::founding_error(installed.error()));
            if (saving->saving.ready) {
                // The approver saves only once our ready arrives. With the
                // connection gone (the relay ends both sides together) it
                // never will: undo, so that neither device holds the group.
                if (!connection_ || pairing->lost) {
                    failure_.emplace(lost_touch());
                    return undo(ends::Failed{Reason::of(*failure_)});
                }
                auto frame = paired.send_ready(*saving->saving.ready);
                if (!frame) return fail(std::move(frame.error()));
                outbox_.push_back(std::move(*frame));
                ready_queued_ = true;
                // The approver's failed frame, if it can't keep the group,
                // comes on this channel.
                after_ready_.emplace(std::move(paired.channel()));
            }
        }
    }
    wipe_keys();
    over(std::move(then.stage), false);
    flush();
    publish();
    return {};
}

Result<void> Setup::secret(std::uint64_t id, crypto::SecretBytes secret) {
    auto answered = ledger_.answered(id, std::move(secret));
    if (!answered) return fail(std::move(answered.error()));
    if (std::holds_alternative<then::Password>(answered->then)) {
        if (auto sealed = seal_password(std::move(answered->secret)); !sealed) fail_with(std::move(sealed.error()));
    } else if (std::holds_alternative<then::Unlocking>(answered->then)) {
        if (auto unlocked = unlock(std::move(answered->secret)); !unlocked)
            fail_with(std::move(unlocked.error()));
    } else {
        fail_with(Error::state("a secret for an operation"));
    }
    flush();
    publish();
    return {};
}

void Setup::declined(std::uint64_t id) {
    auto taken = ledger_.take(id);
    if (!taken) return;
    if (std::holds_alternative<then::Unlocking>(taken->second)) {
        at_ = is::Wait{WaitKind::Locked, now_s()};
    } else {
        fail_with(Error::state("the platform declined the secret"));
    }
    flush();
    publish();
}

}  // namespace relvo_core::device::setup
