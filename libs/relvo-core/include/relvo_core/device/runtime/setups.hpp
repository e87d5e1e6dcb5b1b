// A member adding a device to its group, or handing a joined device the
// state it never received, over a one-off relay setup channel. Nothing here
// is durable: the change that admits the device is the change machinery's,
// and the delivery is read from the committed state, so an attempt that
// ends (or a restart) leaves the group as the change left it; a device
// admitted without its delivery shows a deliver code and any member
// delivers again.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_core/authority/authority.hpp"
#include "relvo_core/device/runtime/transport.hpp"
#include "relvo_core/device/setup/stage.hpp"
#include "relvo_core/join/deliver.hpp"
#include "relvo_core/join/join.hpp"
#include "relvo_core/member/member.hpp"

namespace relvo_core::device::runtime::setups {

// The setup channel takes frames up to this size; a longer one fails the
// attempt.
inline constexpr std::size_t kMaxSetupFrame = 65'600;
// Frames leave the setup channel at this many bytes a second.
inline constexpr std::uint64_t kSetupPace = 262'144;
// The hello is sent again this often while nobody answers, and given up
// this long after the attempt began (milliseconds).
inline constexpr std::uint64_t kHelloEvery = 2'000;
inline constexpr std::uint64_t kHelloFor = 300'000;

// Why an attempt ended, as the byte the host loop and the panel use.
enum class EndReason : std::uint8_t {
    OtherAlreadyInGroup = 3,
    TooFewOnline = 4,
    NeedsApprover = 5,
    KeepARecipient = 6,
    Cancelled = 7,
};

// The stage the panel shows for an end reason. An attempt that failed ends
// with its reason instead (Device::fail_setup).
setup::Stage ended_stage(EndReason reason);

// Which side of the join protocol the member plays now.
namespace role {
// Waiting for the new device, then proposing.
struct Host {
    std::unique_ptr<join::Host> host;
};
// Both sides confirmed; the change is not begun yet.
struct Admitted {
    std::unique_ptr<join::Admitted> admitted;
};
// The change that adds the device runs; the delivery waits for it.
struct Changing {
    std::unique_ptr<join::Admitted> admitted;
};
// Delivering on a deliver code; waiting for the joining device's proof.
struct Deliverer {
    std::unique_ptr<join::Deliverer> deliverer;
};
// The joining device proved itself; the delivery can be built.
struct Request {
    std::unique_ptr<join::Request> request;
};
// The delivery is queued; the role is spent.
struct Finished {};
}  // namespace role

using Role = std::variant<role::Host, role::Admitted, role::Changing, role::Deliverer,
                          role::Request, role::Finished>;

// What the attempt shows once its channel is open: a "join" code with the
// room, or "working" (kind 3).
struct ShowOnConnect {
    std::uint8_t kind = 3;
    crypto::ByteArray<16> room{};
};

// A frame waiting for the setup channel, with the ticket it goes under
// (none for a delivery frame: it takes a fresh unforked one as it leaves).
struct SetupSend {
    crypto::Bytes frame;
    std::optional<authority::Ticket> ticket;
};

// The replacement that was current when an attempt began.
struct Resume {
    bool pending = false;
    member::KeyBytes device{};
};

struct Attempt {
    Role role;
    std::deque<SetupSend> sends;
    // The members away when the new device answered: offered for
    // retirement.
    std::vector<member::KeyBytes> away;
    // The devices that run the change admitting the new device, this one
    // first.
    std::vector<member::KeyBytes> contributors;
    // The opening frame, sent again while nobody answers.
    std::optional<crypto::Bytes> hello;
    std::uint64_t hello_at = 0;
    std::uint64_t hello_until = 0;
    // The device the delivery goes to (its name and id), for the progress.
    std::optional<std::pair<std::string, crypto::ByteArray<32>>> delivered;
    std::uint64_t pieces = 0;
    // Taken as the attempt began: the head's current state for a host;
    // none for a deliverer.
    std::optional<authority::Ticket> ticket;
    setup::Stage stage = setup::stage::Connecting{};
    // The id of the setup connection.
    std::uint64_t id = 0;
    std::shared_ptr<Connection> connection;
    // No frame leaves before this (milliseconds).
    std::uint64_t send_at = 0;
    std::optional<Resume> resume;
    // The new device's answer was taken once.
    bool answered = false;
    ShowOnConnect code;
    // A frame came from the other device.
    bool spoken = false;
    // When the attempt last heard from the other device or took a step of
    // its own (milliseconds): its quiet time counts from here.
    std::uint64_t heard = 0;
};

// How long, in seconds, the attempt as it stands may hear nothing before it
// ends, "the other device stopped answering"; none while it waits on
// nothing the other device sends (a code nobody scanned yet, its own
// delivery going out).
std::optional<std::uint64_t> quiet_limit(const Attempt& attempt);

namespace adding {
struct Idle {};
// The person chose to replace the away member `device` with a new device;
// `pending` until the add for it has been started.
struct Replacing {
    bool pending = false;
    member::KeyBytes device{};
};
struct Running {
    std::unique_ptr<Attempt> attempt;
};
}  // namespace adding

// What the panel's screen shows of a device being hosted.
struct Hosting {
    // While admitted or changing: the change's id, the new device's key and
    // name, the number of contributors, whether the change began.
    crypto::ByteArray<32> id{};
    std::optional<member::KeyBytes> device;
    std::string name;
    std::size_t contributors = 0;
    bool begun = false;
    // While the delivery goes out: frames sent of all of them.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> sent;
};

class Adding {
public:
    Adding() = default;
    Adding(adding::Idle) {}
    Adding(adding::Replacing replacing) : state(replacing) {}
    Adding(adding::Running running) : state(std::move(running)) {}

    std::variant<adding::Idle, adding::Replacing, adding::Running> state;

    Attempt* attempt() noexcept;
    const Attempt* attempt() const noexcept;
    const adding::Replacing* replacing() const noexcept;
    bool idle() const noexcept { return std::holds_alternative<adding::Idle>(state); }
    // What is being hosted, for the panel.
    std::optional<Hosting> hosting() const;
};

}  // namespace relvo_core::device::runtime::setups
