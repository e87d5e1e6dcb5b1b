// The host's secrets for a change: this device's key share when its person
// approves, the group password when it seals it for a new agent host, its
// recovery secret to open its package of the newest head, and the
// checkpoint of its commitment loaded back.
#include <utility>

#include "relvo_core/activate/evidence.hpp"
#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/password/sealed.hpp"
#include "relvo_core/saved/head_record.hpp"

namespace relvo_core::device::runtime {

// Takes the answer to an ask for the group password or for this device's key share, turns it into
// contributor steps and passes them to contributed(). On each path the secret is cleared as soon
// as it has been sealed or read as a share, before the result is checked, so an error can't leave
// it behind.
Result<void> Device::change_secret(const ledger::Ask& ask, crypto::SecretBytes secret,
                                   bool password) {
    const auto id = change_id();
    // The answer can come after its change has ended or another has taken its place. It is then
    // refused, and whatever change runs now is left alone.
    if (!id || *id != ask.subject) {
        secret.clear();
        if (password) return fail(Error::state("the change no longer needs the password"));
        return fail(Error::state("the change no longer needs this share"));
    }
    // Relies on change_id() giving a value only while change holds an attempt.
    auto& contributor = *changes::attempt_of(*change)->contributor;
    const std::uint64_t now = now_s();

    std::optional<KeyShare> share;
    std::optional<SealedPassword> sealed;
    if (password) {
        const auto& key = contributor.capsule_key();
        // A missing capsule key becomes a failed result instead of an early return, so both
        // failures pass through the same clearing and stopping below.
        Result<SealedPassword> made =
            key ? relvo_core::seal(secret.view(), *key, head.package(), crypto::os_random())
                : fail(Error::state("this device doesn't seal the password now"));
        secret.clear();
        if (!made) {
            stop_change();
            return fail(std::move(made.error()));
        }
        sealed = std::move(*made);
    } else {
        auto own = share_of(secret.view());
        secret.clear();
        if (!own) {
            stop_change();
            return fail(std::move(own.error()));
        }
        share = std::move(*own);
    }
    if (const auto ends = changes::deadline(contributor); ends && now > *ends) {
        stop_change();
        return fail(Error::state("the change's attempt has ended"));
    }
    contributor.notices_missing(at().missing);
    auto steps = [&]() -> Result<change::Steps> {
        if (auto rebased = contributor.rebase(saved); !rebased) return fail(std::move(rebased.error()));
        // Exactly one of sealed and share was filled above, the one password selects, and the two
        // calls here depend on that.
        if (password) return contributor.capsule(std::move(*sealed), *identity, now, crypto::os_random());
        return contributor.approve(std::move(*share), *identity, now, crypto::os_random());
    }();
    // Unlike take_change(), each error ends the attempt, whatever its kind: the secret is cleared
    // and its sealed or parsed form has been given up, so nothing is left to try again with.
    if (!steps) {
        stop_change();
        return fail(std::move(steps.error()));
    }
    // Approved: the ceremony runs.
    if (auto* approving = std::get_if<changes::Approving>(&*change))
        change = changes::Contributing{std::nullopt, std::move(approving->attempt)};
    // Comes after the switch from Approving to Contributing, so the steps are handled in the state
    // that follows approval.
    contributed(std::move(*steps));
    return {};
}

// A refused password ends the change through stop_change(). A refused share drops the change and
// records its subject, which take_change() looks up before it accepts a setup.
void Device::declined_change(const Hash& subject, bool password) {
    if (password) {
        stop_change();
        return;
    }
    // The person said no: the change goes, and isn't taken again.
    if (change_id() != subject) return;
    change.reset();
    // At the limit the subject goes unrecorded, yet the refusal still holds, because take_change()
    // accepts no setup at all while the set is full.
    if (declined_changes.size() < changes::kMaxDeclined) declined_changes.insert(subject);
}

// Opens the bundle for the newest head and leaves the material as Held. Nothing is stored here:
// material_for() picks it up, and make_ready() does the writing.
Result<void> Device::recovery_update(const ledger::Ask& ask, crypto::SecretBytes secret) {
    if (ask.subject != member().newest) {
        secret.clear();
        return fail(Error::state("the device no longer needs this update"));
    }
    if (!bundle || !changes::names(*bundle, ask.subject)) {
        secret.clear();
        return fail(Error::state("no answer for the newest head to open"));
    }
    auto found = head_and_parent(ask.subject);
    if (!found) {
        secret.clear();
        return fail(std::move(found.error()));
    }
    auto material = activate::recovered_ready(found->first.certificate(), found->second,
                                              bundle->record, bundle->packages, secret.view(),
                                              identity->public_key());
    // The call above works on a view into the secret, so clearing has to wait until it has
    // returned.
    secret.clear();
    if (!material) return fail(std::move(material.error()));
    activation = changes::Activation{
        changes::activation::Held{ask.subject, std::move(*material), true}};
    return {};
}

// Rebuilds the checkpoint of the commitment from the secret and the material staged in
// public_.next, then leaves it in committed, where material_for() and commitment_step() look for
// it.
Result<void> Device::change_checkpoint(const ledger::Ask& ask, crypto::SecretBytes secret) {
    const auto refuse = [&](Error error) -> Result<void> {
        secret.clear();
        return fail(std::move(error));
    };
    const auto& m = member();
    if (m.fork) return refuse(Error::state("a forked group finishes no change"));
    if (!m.commitment || m.commitment->change != ask.subject || !m.commitment->generation ||
        *m.commitment->generation != ask.generation)
        return refuse(Error::state("the change no longer needs its checkpoint"));
    if (!public_.next) return refuse(Error::state("no staged material"));
    auto read = saved::HeadRecord::from_bytes(public_.next->head_record);
    if (!read) return refuse(std::move(read.error()));
    const auto* staged = read->staged();
    if (staged == nullptr) return refuse(Error::state("the commitment's record isn't staged"));
    auto packages = saved::packages_from_bytes(public_.next->packages);
    if (!packages) return refuse(std::move(packages.error()));
    // The secret moves into the checkpoint here, which is why the errors after this use fail() and
    // not refuse().
    auto checkpoint = std::make_shared<const saved::Checkpoint>(
        std::move(secret), staged->state, std::move(*packages), staged->signers);
    auto child = checkpoint->child_id();
    if (!child) return fail(std::move(child.error()));
    // The earlier checks matched only the ask with the commitment. This one compares the child
    // that the rebuilt checkpoint leads to, and committed is set only once it agrees.
    if (*child != m.commitment->child) return fail(Error::state("a checkpoint for another change"));
    committed = changes::Committed{std::move(checkpoint), public_.next->barrier};
    return {};
}

}  // namespace relvo_core::device::runtime
