// The member device's timer work: what is due because time passed, and when
// that next is.
#include <algorithm>
#include <utility>

#include "relvo_core/device/runtime/device.hpp"

namespace relvo_core::device::runtime {

void Device::expire(std::uint64_t now) {
    std::erase_if(transfer_marks, [&](const TransferMark& m) { return m.deadline <= now; });
    std::vector<std::pair<member::KeyBytes, pieces::TransferId>> unmarked;
    for (const auto& open : transfers.open()) {
        const bool marked = std::ranges::any_of(transfer_marks, [&](const TransferMark& m) {
            return m.sender == open.sender && m.transfer_id == open.manifest.transfer_id;
        });
        if (!marked) unmarked.emplace_back(open.sender, open.manifest.transfer_id);
    }
    for (const auto& [sender, id] : unmarked) transfers.remove(sender, id);
    std::erase_if(transfer_marks, [&](const TransferMark& m) {
        return !transfers.arriving(m.sender, m.transfer_id);
    });
    std::erase_if(answer_marks, [&](const auto& entry) { return entry.second <= now; });
    std::erase_if(fenced_answers, [&](const auto& entry) { return entry.second <= now; });
}

void Device::tick() {
    expire(now_s());
    if (share && now_s() >= share_until) share.reset();
    approver.tick(now_s());

    // Collected first: ending a request changes the map.
    std::vector<Hash> ended;
    const std::uint64_t now = now_s();
    for (const auto& [digest, row] : requests)
        if (row.expires <= now || !authority->release(row.ticket, [] {})) ended.push_back(digest);
    for (const auto& digest : ended) end_request(digest);

    if (running()) {
        if (!writing()) join_room(now_s());
        flush();
    }
    refresh();
}

std::optional<std::uint64_t> Device::next_tick() const {
    const std::uint64_t now_ms = this->now_ms();
    const std::uint64_t now = now_ms / 1000;
    const bool free = !writing();
    const bool joined = std::holds_alternative<connection::Joined>(connection);
    std::optional<std::uint64_t> best;
    const auto offer = [&](std::uint64_t at) { best = best ? std::min(*best, at) : at; };

    if (running() && joined && !outbox.queue.empty()) offer(std::max(now_ms, outbox.next_send));

    if (running() && free) {
        if (const auto live = live_at()) {
            const moves::RoomAt* current = nullptr;
            if (const auto* joining = std::get_if<connection::Joining>(&connection))
                current = &joining->room;
            if (const auto* open = std::get_if<connection::Joined>(&connection))
                current = &open->room;
            if (current == nullptr || !(*current == *live)) offer(join_at * 1000);
        }
    }

    const bool considered = running() && joined && free;
    const bool forked = member().fork.has_value();
    for (const auto& mark : transfer_marks) {
        const std::uint64_t reask = mark.start + (mark.deadline - mark.start) / 2;
        if (considered && !forked && !mark.reasked)
            offer(reask * 1000);
        else
            offer(mark.deadline * 1000);
    }

    std::optional<std::uint64_t> due = approver.next_deadline();
    for (const auto& [digest, row] : requests) due = due ? std::min(*due, row.expires) : row.expires;
    if (due && *due > now) offer(*due * 1000);
    return best;
}

}  // namespace relvo_core::device::runtime
