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
    for (const auto& [id, entry] : ledger.asks())
        if (entry.first.purpose == ledger::Ask::RoomMove) share_asked = true;

    publish_progress(not_updated);
    const bool contributing =
        progress && progress->work.kind == device::progress::Work::Kind::Contributing;

    // Until the device runs changes, nothing it holds is a change to add,
    // approve, finish or report as stopped.
    auto shown = screen::screen(screen::ScreenInputs{
        .catching_up_since = catching_up_since,
        .membership = member(),
        .head = head,
        .record = record,
        .not_updated = not_updated,
        .last_heard = last_heard,
        .open_on = {},
        .requests = rows,
        .now = now_s(),
        .adding = std::nullopt,
        .stopped = std::nullopt,
        .approving = std::nullopt,
        .search_warning = search_warning,
        .share_asked = share_asked,
        .contributing = contributing,
        .own_key = identity->public_key(),
    });
    if (screen && *screen == shown) return;
    outputs.emplace_back(output::Screen{std::make_unique<screen::Screen>(shown)});
    screen = std::move(shown);
}

}  // namespace relvo_core::device::runtime
