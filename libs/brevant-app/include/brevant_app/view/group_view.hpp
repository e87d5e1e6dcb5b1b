// The app's whole picture of the helper: the device group with its rows,
// warnings and waits, a pairing or adding stage, the asks and the pairing
// confirmation waiting for the person, a notice, the progress of a running
// ceremony, a read to settle at this Mac and the helper's arming status.
//
// The helper writes it as one JSON document in the view frame 0x91 after
// every hello and whenever it changes. The app never writes it: it decodes
// it whole or not at all, compares it with the one it holds, and reads it.
// Optional members may be missing or null; unknown members are ignored at
// every level; unknown texts of the enumerations and tagged kinds fail the
// whole document, except a setup end's kind, which reads as failed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brevant_app/view/step_progress.hpp"
#include "relvo_core/device/screen/screen.hpp"

namespace brevant_app::view {

enum class DeviceKind : std::uint8_t { Approver, AgentHost };

// The texts the helper writes for each case.
std::string_view wire_name(DeviceKind kind) noexcept;

// A device's status, a held-up move's warning and why the group waits are
// the group core's own values, under the core's own texts.
using Status = relvo_core::device::screen::Status;
using Warning = relvo_core::device::screen::Warning;
namespace waiting = relvo_core::device::screen::waiting;
using Waiting = relvo_core::device::screen::Waiting;
using relvo_core::device::screen::wire_name;

// One device of the group.
struct Row {
    // The device key in hexadecimal (66 lowercase digits from the helper).
    std::string key;
    std::string name;
    DeviceKind device_kind = DeviceKind::Approver;
    // The row is this Mac.
    bool this_device = false;
    Status status = Status::UpToDate;
    bool online = false;
    // The helper's time of the device's removal, carried as it comes.
    std::optional<std::uint64_t> removed_at;

    bool operator==(const Row&) const = default;
};

// A membership change that waits for this Mac's approval.
struct Approval {
    DeviceKind device_kind = DeviceKind::Approver;
    std::string name;
    std::string joining;
    std::vector<std::string> retired;
    std::int64_t threshold = 0;
    std::int64_t members = 0;
    std::int64_t members_after = 0;

    bool operator==(const Approval&) const = default;
};

// The group screen.
struct Screen {
    std::vector<Row> devices;
    // Devices on their way out.
    std::vector<Row> leaving;
    // Approvals needed, and the number of devices.
    std::int64_t threshold = 0;
    std::int64_t total = 0;
    std::optional<Warning> warning;
    std::optional<Waiting> waiting;
    std::optional<Approval> approve;

    bool operator==(const Screen&) const = default;
};

// The item read an "approveRequest" ask is about: who asks and for what.
// The person approves another device's read only seeing it.
struct AskRequest {
    struct Caller {
        std::string program;
        std::string folder;
        // The programs that started it.
        std::vector<std::string> chain;
        bool operator==(const Caller&) const = default;
    };
    // `op read` of one reference.
    struct Read {
        std::string reference;
        bool operator==(const Read&) const = default;
    };
    // `op item get` of fields of one item.
    struct ItemGet {
        std::string item;
        std::vector<std::string> fields;
        std::optional<std::string> vault;
        // Present when the helper says whether the fields are read revealed.
        std::optional<bool> reveal;
        bool operator==(const ItemGet&) const = default;
    };
    using Action = std::variant<Read, ItemGet>;

    Caller caller;
    Action action;
    std::string request_id;
    std::uint64_t expires = 0;

    bool operator==(const AskRequest&) const = default;
};

// A question put to the person at this Mac, answered by signing `message`
// with the approval key and sending `receipt` back.
struct Ask {
    std::uint64_t id = 0;
    // "approveChange", "approveRequest", ... as the helper writes it.
    std::string reason;
    std::string receipt;
    std::string message;
    std::optional<AskRequest> request;

    bool operator==(const Ask&) const = default;
};

// A pairing's emoji waiting for the person's confirmation.
struct Confirm {
    std::string receipt;
    std::string message;

    bool operator==(const Confirm&) const = default;
};

// How a setup ended other than by finishing.
namespace end {
struct Refused {
    // "alreadyInGroup", "tooFewOnline", ... as the helper writes it.
    std::string refusal;
    bool operator==(const Refused&) const = default;
};
struct Cancelled {
    bool operator==(const Cancelled&) const = default;
};
// Also every end whose kind the app doesn't know.
struct Failed {
    // Why, as the helper says it; none for an end the app doesn't know.
    std::optional<std::string> reason;
    bool operator==(const Failed&) const = default;
};
}  // namespace end
using End = std::variant<end::Refused, end::Cancelled, end::Failed>;

// The stage of a pairing, joining or adding under way.
namespace stage {
struct Showing {
    // The pairing link to show as a code to scan.
    std::string link;
    bool operator==(const Showing&) const = default;
};
struct Emoji {
    std::vector<std::string> emoji;
    bool operator==(const Emoji&) const = default;
};
struct Newcomer {
    DeviceKind device_kind = DeviceKind::Approver;
    std::string name;
    std::vector<std::string> away;
    bool operator==(const Newcomer&) const = default;
};
struct Waiting {
    // The wait for the group's delivery has run ten minutes.
    bool long_ = false;
    bool operator==(const Waiting&) const = default;
};
struct Ended {
    End end;
    bool operator==(const Ended&) const = default;
};
struct Connecting {
    bool operator==(const Connecting&) const = default;
};
struct Working {
    bool operator==(const Working&) const = default;
};
struct Unlock {
    bool operator==(const Unlock&) const = default;
};
struct Adding {
    bool operator==(const Adding&) const = default;
};
struct Added {
    bool operator==(const Added&) const = default;
};
struct Paired {
    bool operator==(const Paired&) const = default;
};
struct Joined {
    bool operator==(const Joined&) const = default;
};
}  // namespace stage
using Stage = std::variant<stage::Showing, stage::Emoji, stage::Newcomer, stage::Waiting,
                           stage::Ended, stage::Connecting, stage::Working, stage::Unlock,
                           stage::Adding, stage::Added, stage::Paired, stage::Joined>;

// "showing", "ended", ...
std::string_view wire_name(const Stage& stage) noexcept;

// The helper's arming status.
struct Arming {
    // The identity of the arming key the helper holds.
    std::optional<std::string> key;
    // The identity of the key its saved secrets are sealed to.
    std::optional<std::string> sealed_to;
    bool open = false;
    bool whole = false;
    bool disarming = false;

    bool operator==(const Arming&) const = default;
};

// The first read the helper offers to settle at this Mac.
struct LocalReadView {
    // What is to be read: a reference, or fields of an item.
    struct Read {
        std::optional<std::string> reference;
        std::optional<std::string> item;
        std::optional<std::string> vault;
        std::optional<std::vector<std::string>> fields;
        // Present when the helper says whether the fields are read revealed.
        std::optional<bool> reveal;
        bool operator==(const Read&) const = default;
    };

    // 32 lowercase hexadecimal digits of the read's 16-byte receipt.
    std::string receipt;
    std::string program;
    std::string folder;
    Read read;
    // The highest launch number the helper accepted (0: none).
    std::uint32_t launched = 0;
    // A reader claimed the read with a valid token.
    bool bound = false;
    // The read no longer waits.
    bool settled = false;
    // The bytes a decline at this Mac signs, in hexadecimal; empty when the
    // helper offers no decline.
    std::optional<std::string> decline;

    bool operator==(const LocalReadView&) const = default;
};

// Why a document didn't decode: where (a path such as
// "screen.devices[0].status", empty for the document itself) and what.
struct DecodeFailure {
    std::string where;
    std::string problem;

    std::string to_string() const;
    bool operator==(const DecodeFailure&) const = default;
};

struct GroupView {
    using Screen = view::Screen;
    using Row = view::Row;
    using DeviceKind = view::DeviceKind;
    using Status = view::Status;
    using Warning = view::Warning;
    using Waiting = view::Waiting;
    using Approval = view::Approval;
    using Ask = view::Ask;
    using AskRequest = view::AskRequest;
    using Confirm = view::Confirm;
    using Stage = view::Stage;
    using End = view::End;
    using Arming = view::Arming;

    std::optional<Screen> screen;
    std::optional<Stage> stage;
    std::vector<Ask> asks;
    std::optional<Confirm> confirm;
    std::optional<std::string> notice;
    // The helper has the app's approval public key on file.
    bool approval_key = false;
    std::optional<StepProgress> progress;
    std::optional<LocalReadView> local;
    std::optional<Arming> arming;

    // One JSON document, UTF-8, as the helper writes it: the view, or why
    // not. Nothing of a document that fails is kept.
    static std::expected<GroupView, DecodeFailure> decode(std::span<const std::uint8_t> json);
    static std::expected<GroupView, DecodeFailure> decode(std::string_view json);

    // The view before any has arrived: nothing at all, no approval key.
    static GroupView empty() { return {}; }

    // A pairing under way: no group screen yet, and a stage of showing,
    // emoji, waiting, connecting, working or unlock.
    bool is_pairing() const noexcept;

    // Every member, nested ones and list order included.
    bool operator==(const GroupView&) const = default;
};

}  // namespace brevant_app::view
