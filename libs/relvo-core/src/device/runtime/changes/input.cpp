// Change messages (group message kind 9) and reconcile messages (kind 11)
// as they reach a member device.
#include <algorithm>
#include <utility>

#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/protocol/frame.hpp"

namespace relvo_core::device::runtime {

// Ignores a message that doesn't list this device as a reader, then opens the body before looking
// at the change state, so a body that fails to open is reported even when no change runs. With no
// change under way a setup creates a contributor and goes to begin(). Otherwise the message goes
// to the running contributor, and its steps go to contributed().
Result<void> Device::take_change(const protocol::Checked& message) {
    const auto own = identity->public_key();
    const auto& readers = message.envelope().readers();
    if (std::ranges::find(readers, own) == readers.end()) return {};
    auto body = message.open(*identity);
    if (!body) return fail(std::move(body.error()));
    const auto context =
        protocol::make_context(protocol::MessageKind::Change, message.head(), message.tail());
    const std::uint64_t now = now_s();

    // An idle reconciler counts as no change here and can give way to a setup. A busy one keeps
    // its place, and the message is dropped further down.
    auto* reconciling = change ? std::get_if<changes::Reconciling>(&*change) : nullptr;
    if (!change || (reconciling != nullptr && changes::idle(*reconciling->reconciler))) {
        // Only a setup message starts a contribution.
        if (body->empty() || body->view()[0] != 0) return {};
        // declined_change() stops recording refusals once the set holds kMaxDeclined entries. New
        // setups are ignored from then on, because a refusal of one could no longer be remembered.
        if (declined_changes.contains(message.tail()) ||
            declined_changes.size() >= changes::kMaxDeclined)
            return {};
        // An attempt that ended here is over for its host as well: its
        // setup again is a replay, and would hold this device in a change
        // nobody runs while the host's next add waits for it.
        if (std::ranges::find(ended_changes, message.tail()) != ended_changes.end()) return {};
        auto contributor = change::Contributor::create(at(), own, message.sender(), context,
                                                       body->view(), now, crypto::os_random());
        if (!contributor) return fail(std::move(contributor.error()));
        begin(std::make_unique<change::Contributor>(std::move(*contributor)));
        return {};
    }
    if (reconciling != nullptr) return {};

    // The dereference relies on each alternative other than Reconciling holding an attempt, as
    // Reconciling has returned by now.
    auto& contributor = *changes::attempt_of(*change)->contributor;
    // The last second still counts: with a deadline of 100, a message at 100 is taken and one at
    // 101 stops the change.
    if (const auto ends = changes::deadline(contributor); ends && now > *ends) {
        stop_change();
        return fail(Error::state("the change's attempt has ended"));
    }
    contributor.notices_missing(at().missing);
    auto steps = [&]() -> Result<change::Steps> {
        if (auto rebased = contributor.rebase(saved); !rebased) return fail(std::move(rebased.error()));
        return contributor.receive(message.sender(), context, body->view(), *identity, now,
                                   crypto::os_random());
    }();
    if (!steps) {
        // A member that says two things about the change ends it.
        if (steps.error().kind() == Error::Kind::Conflict) stop_change();
        // Other errors leave the attempt in place, so a later message can still carry it on.
        return fail(std::move(steps.error()));
    }
    contributed(std::move(*steps));
    return {};
}

// Needs change to hold a Reconciling, which take_reconcile() ensures on both of its paths. An
// error leaves the reconciler where it is.
Result<void> Device::to_reconciler(crypto::ByteView message) {
    auto& reconciler = *std::get<changes::Reconciling>(*change).reconciler;
    if (auto rebased = reconciler.rebase(saved); !rebased) return rebased;
    auto steps = reconciler.receive(message, *identity, now_s(), crypto::os_random());
    if (!steps) return fail(std::move(steps.error()));
    reconciled(std::move(*steps));
    return {};
}

Result<void> Device::take_reconcile(crypto::ByteView message) {
    auto unchecked = protocol::Unchecked::read(message);
    if (!unchecked) return fail(std::move(unchecked.error()));
    const auto& child = unchecked->head();
    auto* reconciling = change ? std::get_if<changes::Reconciling>(&*change) : nullptr;
    if (reconciling != nullptr && reconciling->reconciler->child() == child)
        return to_reconciler(message);
    // A message about another child never pushes out a running attempt or a busy reconciler; only
    // an idle reconciler is replaced.
    if (change && (reconciling == nullptr || !changes::idle(*reconciling->reconciler))) return {};

    const auto& m = member();
    auto certificate = reconcile::certificate_in(m.history.certificates(), child);
    if (!certificate && child == head.state_id()) certificate = head.certificate();
    if (!certificate) return {};
    // Built before change is assigned, so a failure here leaves an idle reconciler in place.
    auto reconciler = reconcile::Reconciler::holding(identity->public_key(), saved,
                                                     std::move(*certificate), std::nullopt);
    if (!reconciler) return fail(std::move(reconciler.error()));
    change = changes::Reconciling{
        {}, std::make_unique<reconcile::Reconciler>(std::move(*reconciler))};
    return to_reconciler(message);
}

}  // namespace relvo_core::device::runtime
