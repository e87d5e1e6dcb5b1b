// The member device catching up: it asks the others with signed syncs while
// it is behind, saves every answer and fork proof as evidence before it
// believes anything in it, verifies the evidence once the save landed, and
// adopts a newer head, dropping what the old head started. Notices of
// another head tell it that it is behind.
#include <algorithm>
#include <utility>

#include "device/runtime/timing.hpp"
#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/evidence/evidence.hpp"
#include "relvo_core/forks/forks.hpp"
#include "relvo_core/protocol/frame.hpp"

namespace relvo_core::device::runtime {

using internal::kSyncRepeat;

namespace {
// How long a sync may wait in the outbox.
inline constexpr std::uint64_t kSyncLife = 120;
}  // namespace

std::pair<bool, bool> Device::behind() const {
    const auto& m = member();
    bool catch_up = m.newest != m.active;
    if (!catch_up)
        catch_up = std::ranges::any_of(m.rollback.entries(),
                                       [](const rooms::RollbackEntry& e) { return !e.held; });
    return {catch_up, m.live_room != m.active};
}

Result<void> Device::sync_now() {
    const saved::Membership* membership = saved.membership();
    if (membership == nullptr) return fail(Error::state("not a member"));
    const std::uint64_t now = now_s();
    auto sync = syncer.sync(*membership, *identity, now, crypto::os_random());
    if (!sync) return fail(std::move(sync.error()));
    if ((behind().first || sync_wanted) && !catching_up_since) catching_up_since = now;
    sync_wanted = false;
    const auto frame = sync->frame();
    const outbox::Pass pass{outbox::AnyPurpose{},
                            authority->ticket(head.state_id(), authority::Rule::unforked()),
                            now + kSyncLife};
    return outbox.push(frame, pieces::Route{}, pass, *identity, now_ms(), crypto::os_random());
}

Result<void> Device::catch_up() {
    const std::uint64_t now = now_s();
    const bool recent = std::ranges::any_of(
        syncer.outstanding(), [&](const auto& o) { return now < o.sent + kSyncRepeat; });
    if (recent) {
        sync_wanted = true;
        return {};
    }
    return sync_now();
}

void Device::keep_bundle(const HeadId& newest, std::optional<delivery::Bundle> kept) {
    const auto leads_to = [&](const delivery::Bundle& b) {
        const auto* state = b.newest();
        if (state == nullptr) return false;
        auto id = history::state_id(*state);
        return id && *id == newest;
    };
    if (kept && leads_to(*kept)) bundle = std::make_unique<delivery::Bundle>(std::move(*kept));
    if (bundle && !leads_to(*bundle)) bundle.reset();
}

void Device::superseded(const saved::Membership& membership) {
    drop_share();
    // Asks made for the old head's work: moves, changes and updates.
    const auto unpark_purpose = [&](auto&& drop) {
        std::set<Hash> subjects;
        for (const auto& [id, entry] : ledger.asks())
            if (drop(entry.first.purpose)) subjects.insert(entry.first.subject);
        for (const auto& subject : subjects) unpark(asks_for(subject));
    };
    unpark_purpose([](std::uint8_t p) { return p == ledger::Ask::RoomMove; });
    ceremonies.clear();
    held_rounds.clear();
    pending_saved.reset();
    end_requests();
    // The change survives only when the new head is its outcome.
    const bool survives = !membership.fork && membership.commitment &&
                          membership.commitment->child == membership.newest;
    if (!survives) {
        if (change) {
            auto* reconciling = std::get_if<changes::Reconciling>(&*change);
            if (reconciling != nullptr && changes::idle(*reconciling->reconciler))
                reconciling->queue.clear();
            else
                change.reset();
        }
        committed.reset();
        public_.next.reset();
    }
    unpark_purpose([&](std::uint8_t p) {
        return p == ledger::Ask::ChangeApproval || p == ledger::Ask::ChangePassword ||
               p == ledger::Ask::UpdateFromPackage || (p == ledger::Ask::Checkpoint && !survives);
    });
    const auto* ready = activation.ready();
    const bool keeps =
        !membership.fork && ((ready != nullptr && ready->head == membership.newest) ||
                             (activation.held() != nullptr && activation.held()->head == membership.newest));
    if (!keeps) {
        activation.wipe();
        activation = changes::Activation{};
    }
    prune_inputs();
}

Result<saved::Membership> Device::preserve_fork(saved::Membership membership) const {
    if (!membership.fork || !membership.fork_proof) return membership;
    const auto& fork = *membership.fork;
    const auto& active = head.state_id();
    if (active != fork.first && active != fork.second) return membership;
    forks::Proof proof = *membership.fork_proof;
    proof.add(head.certificate());
    return membership.with_fork_proof(proof.certificates());
}

Result<void> Device::adopt(saved::Membership membership, std::optional<delivery::Bundle> kept,
                           Next next) {
    superseded(membership);
    keep_bundle(membership.newest, std::move(kept));
    return commit_member(std::move(membership), std::move(next));
}

Result<void> Device::verify_saved(std::optional<next::Answer> answer) {
    // A gate closed while this ran (the loop is stopping, or the device is
    // being replaced) takes no commit, so the verifier refuses. That is no
    // fault: the evidence stays saved and is checked at the next load. A
    // gate never opens again once closed.
    const auto stopped_meanwhile = [this] { return authority->lock()->closed; };
    const auto& m = member();
    if (!m.checking) return fail(Error::state("no evidence is saved"));
    using Kind = evidence::Verdict::Kind;

    if (m.checking->kind == evidence::kAnswer) {
        auto verdict = evidence::verify_answer(saved, *authority, *identity);
        if (!verdict) return stopped_meanwhile() ? Result<void>{} : fail(std::move(verdict.error()));
        // An answer that brought no newer head is not taken again while its
        // sync could still be answered; after a newer head the sync stays
        // open to the answers of other members.
        if (answer && verdict->kind != Kind::Newer) fenced_answers[answer->key] = answer->until;
        switch (verdict->kind) {
            case Kind::Newer:
                catching_up_since.reset();
                sync_wanted = false;
                return adopt(std::move(verdict->membership), std::move(verdict->bundle),
                             next::Reconcile{});
            case Kind::Current: {
                catching_up_since.reset();
                sync_wanted = false;
                const auto newest = verdict->membership.newest;
                keep_bundle(newest, std::move(verdict->bundle));
                return commit_member(std::move(verdict->membership), next::Plain{});
            }
            case Kind::Witnessed: {
                auto kept = preserve_fork(std::move(verdict->membership));
                if (!kept) return fail(std::move(kept.error()));
                return adopt(std::move(*kept), std::nullopt, next::Reconcile{});
            }
            case Kind::Dropped:
                break;
        }
        return commit_member(std::move(verdict->membership), next::Plain{});
    }

    auto verdict = evidence::verify(saved, *authority);
    if (!verdict) return stopped_meanwhile() ? Result<void>{} : fail(std::move(verdict.error()));
    if (verdict->kind == Kind::Witnessed) {
        auto kept = preserve_fork(std::move(verdict->membership));
        if (!kept) return fail(std::move(kept.error()));
        return adopt(std::move(*kept), std::nullopt, next::Reconcile{});
    }
    return commit_member(std::move(verdict->membership), next::Plain{});
}

Result<void> Device::take_notice(crypto::ByteView message, bool checked) {
    if (notices) {
        const head::PublicHead* heads[] = {&head};
        auto received = notices->receive(message, heads, *identity);
        if (!received) return fail(std::move(received.error()));
        if (*received == notice::Received::OtherHead) return catch_up();
        return {};
    }
    // Without notices of its own the device only learns whether the sender
    // is at another head.
    if (checked) return {};
    const head::PublicHead* heads[] = {&head};
    auto read = protocol::Checked::read_within(message, heads, notice::kMessageCap);
    if (!read && read.error().kind() == Error::Kind::StaleState) return catch_up();
    return {};
}

Result<void> Device::take_answer(crypto::ByteView message) {
    auto unchecked = protocol::Unchecked::read(message);
    if (!unchecked) return fail(std::move(unchecked.error()));
    const std::uint64_t now = now_s();
    const auto key = unchecked->context();
    const auto until = syncer.answered_until(key, now);
    if (!until) return {};
    if (const auto it = fenced_answers.find(key); it != fenced_answers.end() && it->second > now)
        return {};
    const auto sync = syncer.answered_by(key, now);
    if (!sync) return fail(Error::state("no sync for this answer"));
    // Whether it checks decides only how the answer is remembered: the
    // answerer may sit at a head this device hasn't seen.
    const member::KeyBytes sender[] = {unchecked->sender()};
    const bool checked = unchecked->check_from(sender).has_value();
    auto fenced = evidence::fence_answer(member(), message, *sync, *identity);
    if (!fenced) {
        if (checked) fenced_answers[key] = *until;
        return fail(std::move(fenced.error()));
    }
    return commit_member(std::move(*fenced), next::Verify{next::Answer{key, *until, checked}});
}

Result<void> Device::take_fork(crypto::ByteView message) {
    if (member().fork) return {};
    auto unchecked = protocol::Unchecked::read(message);
    if (!unchecked) return fail(std::move(unchecked.error()));
    const auto& rooms = member().rooms;
    const auto position = rooms.position(unchecked->head());
    if (!position) return fail(Error::stale_state());
    const auto keys = participant_keys(rooms.states()[*position]);
    auto checked = protocol::Checked::read_from(message, keys);
    if (!checked) return fail(std::move(checked.error()));
    if (std::ranges::any_of(checked->tail(), [](std::uint8_t b) { return b != 0; }))
        return fail(Error::state("a fork notice's context"));
    auto plain = checked->open(*identity);
    if (!plain) return fail(std::move(plain.error()));
    const crypto::ByteView bytes(plain->data(), plain->size());
    auto proof = forks::Proof::from_bytes(bytes);
    if (!proof) return fail(std::move(proof.error()));
    for (const auto& certificate : proof->certificates())
        if (certificate.parent_state_id().bytes() != checked->head())
            return fail(Error::state("a fork notice's parent"));
    auto fenced = evidence::fence_fork(member(), bytes);
    if (!fenced) return fail(std::move(fenced.error()));
    return commit_member(std::move(*fenced), next::Verify{});
}

}  // namespace relvo_core::device::runtime
