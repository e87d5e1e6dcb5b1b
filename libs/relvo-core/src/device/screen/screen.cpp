/*
 * Turns one set of ScreenInputs into the Screen to show: device rows, leaving rows, a warning,
 * what the group waits for, and the open requests. Nothing in the inputs is changed, and the time
 * comes from them too, so equal inputs give an equal Screen. The order in screen() matters: device
 * rows are made first, then leaving rows, and the names in the warning and the waiting state are
 * looked up in both. The two wire_name functions turn states into fixed strings by position.
 */
#include "relvo_core/device/screen/screen.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace relvo_core::device::screen {

namespace {

// The rows made so far, so that a device keeps one name wherever it shows.
struct Namer {
    // These are references, so the inputs and both row lists must outlive the Namer, and it sees
    // the lists as they stand at the time of a lookup.
    const ScreenInputs& in;
    const std::vector<Row>& devices;
    const std::vector<Row>& leaving;

    std::optional<std::string> from_book(const member::KeyBytes& key) const {
        const auto& names = in.membership.book.names();
        const auto it = names.find(key);
        if (it == names.end()) return std::nullopt;
        return it->second;
    }

    // The book's name, else the default of the group record's kind.
    std::string recorded(const member::KeyBytes& key) const {
        if (auto name = from_book(key)) return *std::move(name);
        return std::string(names::default_name(in.record.kind(key) ? names::DeviceKind::AgentHost
                                                                   : names::DeviceKind::Approver));
    }

    // Rows already made win over the book, device rows before leaving ones. This matters for a
    // joining device, whose default name comes from its setup and not from the group record.
    std::string operator()(const member::KeyBytes& key) const {
        for (const auto* rows : {&devices, &leaving})
            for (const auto& row : *rows)
                if (row.key == key) return row.name;
        return recorded(key);
    }
};

// This device counts as online without being heard. For others the end is exclusive: at exactly
// kPresentFor after the last message the device is offline.
bool online(const ScreenInputs& in, const member::KeyBytes& key) {
    if (key == in.own_key) return true;
    const auto it = in.last_heard.find(key);
    return it != in.last_heard.end() && in.now < it->second + kPresentFor;
}

std::optional<std::uint64_t> removed_at(const ScreenInputs& in, const member::KeyBytes& key) {
    const auto& removed = in.membership.book.removed();
    const auto it = removed.find(key);
    if (it == removed.end()) return std::nullopt;
    return it->second.time;
}

bool contains(std::span<const member::KeyBytes> keys, const member::KeyBytes& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// True while the live room is not yet the active one, that is, while the group still has to move.
bool move_pending(const ScreenInputs& in) {
    return in.membership.live_room != in.membership.active;
}

std::vector<Row> device_rows(const ScreenInputs& in, const Namer& name) {
    // This device first; the others keep the head's order.
    std::vector<member::KeyBytes> keys;
    keys.reserve(in.head.members().size());
    if (in.head.is_member(in.own_key)) keys.push_back(in.own_key);
    for (const auto& key : in.head.members())
        if (key != in.own_key) keys.push_back(key);

    std::vector<Row> rows;
    // One extra place is for the joining device's row.
    rows.reserve(keys.size() + 1);
    for (const auto& key : keys) {
        Row row;
        row.key = key;
        // Uses recorded rather than the full lookup, since the device rows are still being made
        // and there is nothing to find in them.
        row.name = name.recorded(key);
        row.agent_host = in.record.kind(key);
        row.this_device = key == in.own_key;
        row.removed_at = removed_at(in, key);
        row.online = online(in, key);
        // The first match decides, so the order is a ranking: a key that is both retired by the
        // current setup and replaced in the book shows as Leaving, not Lost. Being online counts
        // only when nothing above applies.
        if (row.this_device)
            row.status = Status::UpToDate;
        else if (in.adding && contains(in.adding->retired, key))
            row.status = Status::Leaving;
        else if (in.membership.book.replaced().contains(key))
            row.status = Status::Lost;
        else if (move_pending(in) && in.not_updated.contains(key))
            row.status = Status::NotUpdated;
        else
            row.status = row.online ? Status::UpToDate : Status::NotOnline;
        rows.push_back(std::move(row));
    }
    if (in.adding) {
        const auto& key = in.adding->joining;
        // The kind is taken from the setup, not from the group record, which the other rows use.
        const auto kind = in.adding->kind == change::DeviceKind::AgentHost
                              ? names::DeviceKind::AgentHost
                              : names::DeviceKind::Approver;
        Row row;
        row.key = key;
        row.name = name.from_book(key).value_or(std::string(names::default_name(kind)));
        row.agent_host = kind == names::DeviceKind::AgentHost;
        row.this_device = key == in.own_key;
        row.removed_at = removed_at(in, key);
        row.online = online(in, key);
        row.status = Status::Joining;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Lists devices that take part in a room from the live one up to, but not including, the active
// one, yet are not in the head. With live at position 2 and active at 5, rooms 2, 3 and 4 are
// searched. If either room is unknown or live isn't behind active, there are none.
std::vector<Row> leaving_rows(const ScreenInputs& in, const Namer& name) {
    const auto& list = in.membership.rooms;
    const auto live = list.position(in.membership.live_room);
    const auto active = list.position(in.membership.active);
    if (!live || !active || *live >= *active) return {};

    // A set, because the same device can take part in several of these rooms and must get one row.
    std::set<member::KeyBytes> keys;
    for (std::size_t i = *live; i < *active; ++i)
        for (const auto& participant : list.states()[i].participants()) {
            const auto& key = participant.auth_key();
            if (key != in.own_key && !in.head.is_member(key)) keys.insert(key);
        }

    std::vector<Row> rows;
    rows.reserve(keys.size());
    const auto& removed = in.membership.book.removed();
    for (const auto& key : keys) {
        Row row;
        row.key = key;
        row.name = name(key);
        const auto it = removed.find(key);
        // The kind comes from the book's removal entry; a device without one is shown as not an
        // agent host.
        row.agent_host = it != removed.end() && it->second.kind == names::DeviceKind::AgentHost;
        row.removed_at = removed_at(in, key);
        row.online = online(in, key);
        row.status = Status::WaitingToLeave;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Picks a single reason to show, so the order of the tests is their priority. A fork hides
// everything else, and a stopped change hides a lost connection.
std::optional<Waiting> waiting_for(const ScreenInputs& in, const Namer& name) {
    const auto& membership = in.membership;
    if (membership.fork) return waiting::Forked{};
    if (in.stopped) {
        waiting::ChangeStopped stopped;
        stopped.joining = name.from_book(in.stopped->key)
                              .value_or(std::string(names::default_name(in.stopped->kind)));
        for (const auto& key : in.stopped->kept) stopped.kept.push_back(name(key));
        return stopped;
    }
    // Catching up turns into a failure to reach the group once kCatchUpFor has passed, with the
    // exact end included.
    if (in.search_warning ||
        (in.catching_up_since && in.now >= *in.catching_up_since + kCatchUpFor))
        return waiting::CantReach{};
    if (membership.newest != membership.active) return waiting::Updating{};
    if (!in.open_on.empty()) {
        waiting::FinishingChange finishing;
        for (const auto& key : in.open_on) finishing.open_on.push_back(name(key));
        return finishing;
    }
    if (in.contributing) return waiting::Changing{};
    if (in.share_asked) return waiting::FinishMoving{};
    return std::nullopt;
}

}  // namespace

std::string_view wire_name(Status status) noexcept {
    // The order must follow the values of Status. The remainder keeps the index inside the array:
    // a value of 7 would give the first name.
    static constexpr std::array<std::string_view, 7> names{
        "upToDate", "notOnline", "notUpdated", "lost", "joining", "leaving", "waitingToLeave"};
    return names[static_cast<std::size_t>(status) % names.size()];
}

std::string_view wire_name(const Waiting& waiting) noexcept {
    // Indexed by the variant's alternative, so this order must match the one in which Waiting
    // lists them, not the order of the tests in waiting_for.
    static constexpr std::array<std::string_view, 7> names{
        "forked",          "changeStopped", "cantReach", "updating",
        "finishingChange", "finishMoving",  "changing"};
    return names[waiting.index()];
}

Screen screen(const ScreenInputs& in) {
    Screen out;
    // out.devices is still empty while its rows are made and is filled when the call returns; the
    // Namer on the next line then finds them.
    out.devices = device_rows(in, Namer{in, out.devices, out.leaving});
    out.leaving = leaving_rows(in, Namer{in, out.devices, out.leaving});
    const Namer name{in, out.devices, out.leaving};

    if (move_pending(in) && !out.leaving.empty()) {
        Warning warning;
        for (const auto& key : in.head.members())
            if (in.not_updated.contains(key)) warning.not_updated.push_back(name(key));
        // The warning needs both sides: someone waiting to leave and at least one member of the
        // head who hasn't updated.
        if (!warning.not_updated.empty()) {
            for (const auto& row : out.leaving) warning.leaving.push_back(row.name);
            out.warning = std::move(warning);
        }
    }
    out.waiting = waiting_for(in, name);
    out.requests.reserve(in.requests.size());
    for (const auto& [digest, row] : in.requests)
        out.requests.push_back(
            {row->caller, row->action, row->made, row->expires, row->status, digest});
    out.approve = in.approving;
    // Counts the head's members, so a device still joining has a row but isn't in the total: three
    // members and one joining give four rows and a total of 3.
    out.total = in.head.members().size();
    out.threshold = in.head.threshold();
    return out;
}

}  // namespace relvo_core::device::screen
