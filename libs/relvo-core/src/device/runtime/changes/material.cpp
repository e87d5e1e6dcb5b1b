// The key material a certified change gives a member device: found from
// the device's checkpoint or from a delivered bundle with its recovery
// secret, stored durably, then activated with the name book the change
// leaves and the retired generations forgotten.
#include <algorithm>
#include <utility>

#include "relvo_core/activate/evidence.hpp"
#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/reconcile/reconciler.hpp"
#include "relvo_core/saved/head_record.hpp"

namespace relvo_core::device::runtime {

namespace {
// Compares the kind alone, so a listed ask of that kind about another head or change counts too.
// This keeps repeated timer calls from raising an ask that is still listed.
bool asked(const ledger::Ledger<Then>& ledger, std::uint8_t kind) {
    return std::ranges::any_of(ledger.asks(),
                               [&](const auto& entry) { return entry.second.first.kind == kind; });
}
}  // namespace

Result<std::pair<head::PublicHead, history::ChildPublicState>> Device::head_and_parent(
    const HeadId& id) const {
    const auto* m = saved.membership();
    if (m == nullptr) return fail(Error::state("not a member"));
    auto certificate = reconcile::certificate_in(m->history.certificates(), id);
    if (!certificate)
        return fail(Error::state("the history holds no certificate for that head"));
    auto certified = head::PublicHead::certified(std::move(*certificate));
    if (!certified) return fail(std::move(certified.error()));
    const auto position = m->rooms.position(id);
    // The parent is the state one position earlier: position 3 reads states()[2]. Position 0 has
    // to fail here, since subtracting one from it would index outside the list.
    if (!position || *position == 0) return fail(Error::state("the newest head has no parent here"));
    return std::pair{std::move(*certified), m->rooms.states()[*position - 1]};
}

// Tries material already held in the activation, then this device's own checkpoint, then the
// delivered bundle. The bundle yields nothing at once: it only raises an ask, and
// recovery_update() later leaves the opened material as Held for another call to find. The bool
// tells make_ready() whether to keep the share.
std::optional<std::pair<activate::Material, bool>> Device::material_for(const HeadId& id) {
    if (auto* held = activation.held(); held != nullptr && held->head == id) {
        auto taken = activation.take();
        auto& material = *taken.held();
        return std::pair{std::move(material.material), material.keep_share};
    }
    auto found = head_and_parent(id);
    if (!found) return std::nullopt;
    const auto& m = member();
    // Only a commitment to this very child, with a generation and at least the sealed stage, can
    // use the checkpoint. While the checkpoint isn't loaded the bundle isn't tried; a later call
    // goes on once change_checkpoint() has filled committed.
    if (m.commitment && m.commitment->child == id && m.commitment->generation &&
        m.commitment->stage >= saved::Commitment::kSealed) {
        if (!committed || !committed->checkpoint) {
            ask_checkpoint();
            return std::nullopt;
        }
        // The new head's group record is the barrier the change sealed.
        const auto& barrier = committed->barrier ? committed->barrier
                              : public_.next  ? public_.next->barrier
                                              : std::nullopt;
        // The barrier loaded with the checkpoint goes before the one in public_.next. With
        // neither, or when contributor_ready() fails, the bundle is the remaining way.
        if (barrier) {
            auto made = activate::contributor_ready(*committed->checkpoint,
                                                    found->first.certificate(), found->second,
                                                    *barrier);
            if (made) return std::pair{std::move(*made), true};
        }
    }
    if (bundle && changes::names(*bundle, id) && !held_back &&
        !asked(ledger, ledger::Ask::RecoverySecret)) {
        ledger::Ask ask;
        ask.about = id;
        // recovery_update() compares this with the newest head when the secret arrives, so an
        // answer for a head that has been overtaken is refused.
        ask.subject = id;
        ask.generation = m.active_generation;
        ask.purpose = ledger::Ask::UpdateFromPackage;
        ask.kind = ledger::Ask::RecoverySecret;
        outputs.emplace_back(output::Ask{ledger.ask(ask, then::RecoveryUpdate{})});
    }
    return std::nullopt;
}

// Has two outcomes. When ready_room() gives no generation, a pruned state is written and the
// material waits as Held. Otherwise the key file and the ready state are written together, and the
// activation becomes Ready for activate_newest().
void Device::make_ready(const HeadId& id, activate::Material material, bool keep_share) {
    // The material wipes its share on every path that drops it.
    auto found = head_and_parent(id);
    if (!found) return;
    auto room = member().ready_room(id);
    if (!room) return;
    const std::uint64_t version = saved.revision;
    if (!room->second) {
        // Material for another head was waiting: it is given up first, and
        // this material waits until that is stored.
        activation = changes::Activation{changes::activation::Held{id, std::move(material), keep_share}};
        auto cleaned = changes::pruned(saved::SavedState{saved::Member{std::move(room->first)},
                                                         version + 1});
        // The activation is Held already, so a failed pruning doesn't lose the material:
        // material_for() hands it out again on the next call.
        if (!cleaned) return;
        (void)run_writes(std::move(cleaned->first), std::move(cleaned->second), next::Plain{});
        return;
    }
    const std::uint32_t generation = *room->second;
    const bool changed = !(room->first == member());
    auto readied = room->first.ready(found->first, material, identity->public_key());
    // Dropping the bundle keeps material_for() from asking for its recovery secret again and again
    // when the material doesn't fit the room.
    if (!readied) {
        bundle.reset();
        return;
    }
    std::vector<ledger::Write> writes;
    // Each saved state takes its own revision. From revision 7, a changed room is saved as 8 and
    // the ready state as 9; with an unchanged room the ready state is 8.
    std::uint64_t next_version = version + 1;
    if (changed) {
        writes.emplace_back(
            ledger::Save{saved::SavedState{saved::Member{std::move(room->first)}, next_version}});
        ++next_version;
    }
    // The file is listed ahead of the ready state, so that a stop between the two writes doesn't
    // leave a state calling material ready that was never filed. It gets a clone because the
    // share, head record and packages are moved into the activation below.
    writes.emplace_back(ledger::File{generation, material.clone()});
    saved::SavedState state{saved::Member{std::move(*readied)}, next_version};
    writes.emplace_back(ledger::Save{state});

    std::optional<crypto::SecretBytes> share;
    if (keep_share) share = std::move(material.share);
    activation = changes::Activation{changes::activation::Ready{
        Public{std::move(material.head_record), std::move(material.packages), std::nullopt,
               std::nullopt},
        std::move(share), id}};
    (void)run_writes(std::move(writes), std::move(state), next::Plain{});
}

// Raises no second checkpoint ask while one is listed, and none without public_.next, because
// change_checkpoint() rebuilds the checkpoint from the record and packages staged there. The
// subject and generation set here are what it compares with the commitment when the secret comes
// back.
void Device::ask_checkpoint() {
    const auto& m = member();
    if (held_back || m.fork || !public_.next || asked(ledger, ledger::Ask::ChangeCheckpoint)) return;
    if (!m.commitment || !m.commitment->generation) return;
    ledger::Ask ask;
    ask.about = head.state_id();
    ask.subject = m.commitment->change;
    ask.generation = *m.commitment->generation;
    ask.purpose = ledger::Ask::Checkpoint;
    ask.kind = ledger::Ask::ChangeCheckpoint;
    outputs.emplace_back(output::Ask{ledger.ask(ask, then::ChangeCheckpoint{})});
}

// Works out the name book as the change leaves it, from the head record of the Ready activation.
// The result is empty when that record isn't for this head or when no name changes, and
// activate_newest() then keeps the book it has.
std::optional<names::Book> Device::book_at(const HeadId& id) const {
    const auto* ready = activation.ready();
    if (ready == nullptr) return std::nullopt;
    auto read = saved::HeadRecord::from_bytes(ready->public_.head_record);
    if (!read || read->certified() == nullptr) return std::nullopt;
    const auto& certificate = read->certified()->certificate;
    if (certificate.child_state_id().bytes() != id) return std::nullopt;
    const auto after = participant_keys(certificate.child_public_state());
    const auto in_after = [&](const member::KeyBytes& key) {
        return std::ranges::find(after, key) != after.end();
    };

    const auto& m = member();
    names::Book book = m.book;
    // The approved name is used only if its key is in the new state and not yet in the current
    // head, so an approval whose device didn't join names nobody.
    if (change_approval && in_after(change_approval->joining) &&
        !head.is_member(change_approval->joining)) {
        const auto kind = change_approval->kind == change::DeviceKind::AgentHost
                              ? names::DeviceKind::AgentHost
                              : names::DeviceKind::Approver;
        book.suggest(change_approval->joining, crypto::view(change_approval->name), kind);
    }
    const std::uint64_t now = now_s();
    // Keys in the current head but not in the new state are marked removed: with members A, B, C
    // before and A, C, D after, that is B alone.
    for (const auto& key : head.members()) {
        if (in_after(key)) continue;
        // A recipient of the head's group record is an agent host.
        book.removed(key, record.kind(key) ? names::DeviceKind::AgentHost : names::DeviceKind::Approver,
                     now);
    }
    if (book == m.book) return std::nullopt;
    return book;
}

}  // namespace relvo_core::device::runtime
