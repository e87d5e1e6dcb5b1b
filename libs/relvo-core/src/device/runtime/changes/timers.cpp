// The timers' change work: a change attempt stopped when its time is up, a
// commitment given up or reconciled, and the newest head's key material
// found, stored and activated.
#include <utility>

#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/reconcile/reconciler.hpp"

namespace relvo_core::device::runtime {

// Applies two limits with different edges. The deadline has passed only when now is greater than
// it, while a wait is over as soon as now reaches its start plus kWaitFor. A reconciler has no
// attempt and isn't limited here.
void Device::change_limits(std::uint64_t now) {
    if (!change) return;
    const auto* attempt = changes::attempt_of(*change);
    if (attempt == nullptr) return;
    if (const auto ends = changes::deadline(*attempt->contributor); ends && now > *ends) {
        stop_change();
        return;
    }
    if (const auto* c = std::get_if<changes::Contributing>(&*change);
        c != nullptr && c->waiting && now >= *c->waiting + changes::kWaitFor)
        stop_change();
}

// Takes one step per call: gives the commitment up, moves a started reconciler on, asks for the
// checkpoint, or starts reconciling from it. A running attempt holds all of this back.
void Device::commitment_step(std::uint64_t now) {
    if (change && changes::attempt_of(*change) != nullptr) return;
    const auto& m = member();
    if (m.fork || !m.commitment) return;
    const auto& c = *m.commitment;
    const auto* reconciling = change ? std::get_if<changes::Reconciling>(&*change) : nullptr;
    const bool started = reconciling != nullptr && !changes::idle(*reconciling->reconciler);
    if (saved::may_give_up(c, now)) {
        if (started) change.reset();
        // The checkpoint and the staged material belong to the commitment being given up, so they
        // go along with it.
        committed.reset();
        public_.next.reset();
        if (auto given_up = m.discard(now)) (void)commit_member(std::move(*given_up), next::Plain{});
        return;
    }
    if (started) {
        (void)reconcile();
        return;
    }
    // While a newer head waits to be activated nothing is started here; material_upkeep() has to
    // bring that head in first.
    if (!(c.generation || c.stage >= saved::Commitment::kSealed || c.seal_out) ||
        m.newest != m.active)
        return;
    // Once the certificate is held the change's outcome comes as a new head.
    if (reconcile::certificate_in(m.history.certificates(), c.child)) return;
    if (!committed || !committed->checkpoint) {
        ask_checkpoint();
        return;
    }
    reconcile_committed();
}

// Also one step per call, with pruning of retired generations ahead of any work on a new head.
// Finding the material, storing it and activating it can therefore take several calls.
void Device::material_upkeep() {
    const auto& m = member();
    if (!m.retiring.empty()) {
        auto cleaned = changes::pruned(saved::SavedState{saved::Member{m}, saved.revision + 1});
        if (cleaned)
            (void)run_writes(std::move(cleaned->first), std::move(cleaned->second), next::Plain{});
        return;
    }
    if (m.fork || m.newest == m.active || m.checking) return;
    // The stored state is ready already, so the material isn't prepared again. Activation also
    // needs the matching Ready material in memory, and without it this call does nothing.
    if (m.pending && m.pending->ready && m.pending->head == m.newest) {
        if (const auto* ready = activation.ready(); ready != nullptr && ready->head == m.newest)
            activate_newest();
        return;
    }
    const auto newest = m.newest;
    if (auto material = material_for(newest))
        make_ready(newest, std::move(material->first), material->second);
}

// The activated head, its name book and the pruning go into one state under one revision, so the
// new head is never saved with the old names. Any failure before the write leaves the saved state
// as it was.
void Device::activate_newest() {
    const auto& m = member();
    auto book = book_at(m.newest);
    auto activated = m.activate();
    if (!activated) return;
    if (book) {
        auto named = activated->with_book(std::move(*book));
        if (!named) return;
        activated = std::move(named);
    }
    auto cleaned =
        changes::pruned(saved::SavedState{saved::Member{std::move(*activated)}, saved.revision + 1});
    if (!cleaned) return;
    // The approval is kept when the write fails, because book_at() needs its name on the next try.
    if (run_writes(std::move(cleaned->first), std::move(cleaned->second), next::Activate{}))
        change_approval.reset();
}

}  // namespace relvo_core::device::runtime
