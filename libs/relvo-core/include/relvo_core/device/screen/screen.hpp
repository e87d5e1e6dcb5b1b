// What the panel shows of the group: one row per device with its state, the
// devices still to leave, a warning when a move is held up, why the group
// waits, the change the person is asked to approve and the open item-read
// requests. `screen` computes it from a snapshot of the member device; the
// device hands it to the group loop only when it differs from the last one
// published, so every part compares field by field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_core/action/action.hpp"
#include "relvo_core/change/approval.hpp"
#include "relvo_core/device/runtime/requests.hpp"
#include "relvo_core/head/group_record.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/names/names.hpp"
#include "relvo_core/request/request.hpp"
#include "relvo_core/saved/membership.hpp"

namespace relvo_core::device::screen {

// A member counts as online while a group message from it was opened less
// than this many seconds ago.
inline constexpr std::uint64_t kPresentFor = 120;
// A catch-up that has run this long without an answer makes the group
// unreachable.
inline constexpr std::uint64_t kCatchUpFor = 120;

enum class Status : std::uint8_t {
    UpToDate = 0,
    NotOnline = 1,
    NotUpdated = 2,
    Lost = 3,
    Joining = 4,
    Leaving = 5,
    WaitingToLeave = 6,
};

// The status as the panel's view names it ("upToDate", ...).
std::string_view wire_name(Status status) noexcept;

struct Row {
    // The time the name book recorded for the device's removal, in seconds.
    std::optional<std::uint64_t> removed_at;
    std::string name;
    bool agent_host = false;
    bool this_device = false;
    bool online = false;
    Status status = Status::UpToDate;
    member::KeyBytes key{};

    bool operator==(const Row&) const = default;
};

// A move held up: the members that have not taken up the active head, and
// the devices that wait to leave.
struct Warning {
    std::vector<std::string> not_updated;
    std::vector<std::string> leaving;

    bool operator==(const Warning&) const = default;
};

namespace waiting {
struct Forked {
    bool operator==(const Forked&) const = default;
};
// A change stopped before it added a device: that device's name and the
// names of the devices it listed.
struct ChangeStopped {
    std::string joining;
    std::vector<std::string> kept;
    bool operator==(const ChangeStopped&) const = default;
};
struct CantReach {
    bool operator==(const CantReach&) const = default;
};
struct Updating {
    bool operator==(const Updating&) const = default;
};
// The devices on which Brevant must be opened to finish a change.
struct FinishingChange {
    std::vector<std::string> open_on;
    bool operator==(const FinishingChange&) const = default;
};
struct FinishMoving {
    bool operator==(const FinishMoving&) const = default;
};
struct Changing {
    bool operator==(const Changing&) const = default;
};
}  // namespace waiting

// Why the group waits; the variants in their order.
using Waiting =
    std::variant<waiting::Forked, waiting::ChangeStopped, waiting::CantReach, waiting::Updating,
                 waiting::FinishingChange, waiting::FinishMoving, waiting::Changing>;

// The reason as the panel's view names it ("forked", ...).
std::string_view wire_name(const Waiting& waiting) noexcept;

// An open item-read request as the panel holds it: a copy of its row
// without the row's gate ticket, and the 32-byte digest that names the
// request.
struct ShownRequest {
    request::Caller caller;
    action::Action action;
    // Seconds: when the request was made (the list's order) and when it
    // expires.
    std::uint64_t made = 0;
    std::uint64_t expires = 0;
    runtime::requests::Status status;
    crypto::ByteArray<32> id{};

    bool operator==(const ShownRequest&) const = default;
};

struct Screen {
    // The active head's members, this device first and the others in the
    // head's order, then a device being added.
    std::vector<Row> devices;
    // Members of the heads between the live room's and the active one that
    // the active head no longer holds, by key.
    std::vector<Row> leaving;
    // The open item-read requests; the panel's JSON leaves them out.
    std::vector<ShownRequest> requests;
    std::optional<Warning> warning;
    std::optional<change::Approval> approve;
    std::optional<Waiting> waiting;
    // The active head's member count and signing threshold.
    std::uint64_t total = 0;
    std::uint16_t threshold = 0;

    bool operator==(const Screen&) const = default;
};

// A change that stopped before it added its device: the kind and key of
// that device and the members it listed.
struct Stopped {
    names::DeviceKind kind = names::DeviceKind::Approver;
    member::KeyBytes key{};
    std::vector<member::KeyBytes> kept;

    bool operator==(const Stopped&) const = default;
};

// A read-only snapshot of the member device.
struct ScreenInputs {
    // Seconds; when the running catch-up began.
    std::optional<std::uint64_t> catching_up_since;
    const saved::Membership& membership;
    const head::PublicHead& head;
    const head::GroupRecord& record;
    // Members of the active head that have not sent their notice for it.
    const std::set<member::KeyBytes>& not_updated;
    // Seconds; when a group message from each member was last opened.
    const std::map<member::KeyBytes, std::uint64_t>& last_heard;
    // The devices on which a change must be finished, in order.
    std::span<const member::KeyBytes> open_on;
    // The request rows by digest, ordered by when they were made and then by
    // digest.
    std::span<const std::pair<crypto::ByteArray<32>, const runtime::requests::Row*>> requests;
    // Seconds.
    std::uint64_t now = 0;
    // The change this device contributes to.
    std::optional<change::Approval> adding;
    std::optional<Stopped> stopped;
    // The change the person is asked to approve.
    std::optional<change::Approval> approving;
    // The last room search found none of the group's rooms at the relay.
    bool search_warning = false;
    // A share for a room move is asked for.
    bool share_asked = false;
    // The progress shown is of this device contributing to a change.
    bool contributing = false;
    member::KeyBytes own_key{};
};

Screen screen(const ScreenInputs& inputs);

}  // namespace relvo_core::device::screen
