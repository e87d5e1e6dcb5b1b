// What the member device publishes for the panel: its screen of the group,
// recomputed after every change and on every tick, and handed to the group
// loop only when it differs from the one published last.
#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "relvo_core/device/runtime/device.hpp"
#include "relvo_core/device/screen/screen.hpp"
#include "relvo_core/reconcile/reconciler.hpp"
#include "relvo_core/saved/head_record.hpp"

namespace relvo_core::device::runtime {

void Device::refresh() {
    // Members that have not sent their notice for the head they should be
    // at: every member of the active head while there are no notices.
    std::set<member::KeyBytes> not_updated;
    if (!notices) {
        not_updated.insert(head.members().begin(), head.members().end());
    } else {
        std::set<member::KeyBytes> held;
        for (const auto& notice : notices->held()) held.insert(notice.item.signer);
        for (const auto& key : notices->head().members())
            if (!held.contains(key)) not_updated.insert(key);
    }

    std::vector<std::pair<Hash, const requests::Row*>> rows;
    rows.reserve(requests.size());
    for (const auto& [digest, row] : requests) rows.emplace_back(digest, &row);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.second->made < b.second->made; });

    bool share_asked = false;
    bool approval_asked = false;
    for (const auto& [id, entry] : ledger.asks()) {
        if (entry.first.purpose == ledger::Ask::RoomMove) share_asked = true;
        if (entry.first.purpose == ledger::Ask::ChangeApproval) approval_asked = true;
    }

    // The change this device contributes to, and the one its person is
    // asked to approve while that ask is out.
    std::optional<change::Approval> adding;
    std::optional<change::Approval> approving;
    if (change) {
        if (const auto* c = std::get_if<changes::Contributing>(&*change))
            adding = c->attempt.contributor->approval();
        else if (const auto* a = std::get_if<changes::Approving>(&*change); a && approval_asked)
            approving = a->attempt.contributor->approval();
    }
    // A change that stopped after this device approved it: the device it
    // was to add, and the members it would have retired, who stayed.
    std::optional<screen::Stopped> stopped;
    if (change_failure) {
        stopped = screen::Stopped{change_failure->kind == change::DeviceKind::AgentHost
                                      ? names::DeviceKind::AgentHost
                                      : names::DeviceKind::Approver,
                                  change_failure->joining, change_failure->retired};
    }
    const auto open_on = finishing_on();

    publish_progress(not_updated);
    const bool contributing =
        progress && progress->work.kind == device::progress::Work::Kind::Contributing;

    auto shown = screen::screen(screen::ScreenInputs{
        .catching_up_since = catching_up_since,
        .membership = member(),
        .head = head,
        .record = record,
        .not_updated = not_updated,
        .last_heard = last_heard,
        .open_on = open_on,
        .requests = rows,
        .now = now_s(),
        .adding = std::move(adding),
        .stopped = std::move(stopped),
        .approving = std::move(approving),
        .search_warning = search_warning,
        .share_asked = share_asked,
        .contributing = contributing,
        .own_key = identity->public_key(),
    });
    if (screen && *screen == shown) return;
    outputs.emplace_back(output::Screen{std::make_unique<screen::Screen>(shown)});
    screen = std::move(shown);
}

std::vector<member::KeyBytes> Device::finishing_on() const {
    const auto& m = member();
    if (!m.commitment || !m.commitment->generation) return {};
    const auto& c = *m.commitment;
    if (!c.seal_out && c.stage <= saved::Commitment::kPrepared) return {};
    if (change && changes::attempt_of(*change) != nullptr) return {};
    if (m.fork || m.newest != m.active) return {};
    if (reconcile::certificate_in(m.history.certificates(), c.child)) return {};
    if (!public_.next) return {};
    auto read = saved::HeadRecord::from_bytes(public_.next->head_record);
    if (!read || read->staged() == nullptr) return {};
    std::vector<member::KeyBytes> out;
    const auto own = identity->public_key();
    for (const auto& key : read->staged()->signers)
        if (key != own) out.push_back(key);
    return out;
}

}  // namespace relvo_core::device::runtime
