// The group loop's input: everything that reaches the device's state
// machine from outside comes in as one of these events through the loop's
// inbox (frames and answers of the relay, the app's commands and signed
// answers, the arming code), or is made by the loop itself from the answer
// of a platform call in the same turn. An event's number is its place in
// the variant, and every number is kept even where nothing in this system
// sends that event.
//
// Events that answer a transport or a platform call carry the stamp they
// were asked under; the loop drops one whose stamp is not the current one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_core/device/runtime/transport.hpp"
#include "relvo_core/device/setup/own.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/host/network.hpp"
#include "relvo_core/host/panel_messages.hpp"
#include "relvo_core/host/platform.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/saved/membership.hpp"

namespace relvo_core::host {

// A setup channel is named by the number the runtime gave Transport::setup.
using ChannelId = std::uint64_t;

namespace event {
// 0: the room joined under this join number is open.
struct Connected {
    Stamp stamp;
    std::uint64_t join = 0;
    std::shared_ptr<device::runtime::Connection> connection;
};
// 1: the room of this join closed or failed.
struct Disconnected {
    Stamp stamp;
    std::uint64_t join = 0;
};
// 2: a frame of the room; not stamped.
struct Frame {
    crypto::Bytes bytes;
};
// 3: the relay's answer to a side-band query, or none.
struct Sideband {
    Stamp stamp;
    std::uint64_t query = 0;
    std::optional<crypto::Bytes> answer;
};
// 4: a setup channel is open.
struct SetupConnected {
    Stamp stamp;
    ChannelId channel = 0;
    std::shared_ptr<device::runtime::Connection> connection;
};
// 5: a setup channel closed.
struct SetupClosed {
    Stamp stamp;
    ChannelId channel = 0;
};
// 6: a frame of a setup channel.
struct SetupFrame {
    Stamp stamp;
    ChannelId channel = 0;
    crypto::Bytes bytes;
};
// 7: the person approved an ask: its reference and the approval key's DER
// signature over its message.
struct Approve {
    AskReference reference;
    crypto::Bytes signature;
};
// 8: the person confirmed the emoji shown.
struct Confirm {
    AskReference reference;
    crypto::Bytes signature;
};
// 9: a confirm without a signature; not sent in this system.
struct ConfirmUnsigned {
    Stamp stamp;
    std::uint64_t ask = 0;
};
// 10: the person declined an ask.
struct Decline {
    AskReference reference;
};
// 11: a scanned pairing code, with this device's name for the keys a new
// device needs; not sent in this system.
struct Scan {
    std::string code;
    std::string name;
};
// 12: a push identity; not sent in this system.
struct NewPushId {
    device::runtime::PushId push_id;
};
// 13: the outcome of a push-service call; not sent in this system.
struct Pushed {
    Stamp stamp;
    std::uint64_t call = 0;
    bool ok = false;
};
// 14: not sent in this system.
struct EndReplace {};
// 15: not sent in this system.
struct TryAgain {};
// 16: add a device.
struct Add {};
// 17: pair this device, under this name.
struct Pair {
    std::string name;
};
// 18: the members chosen to stay in a change.
struct Choose {
    std::vector<crypto::Bytes> keys;
};
// 19: cancel what is being set up.
struct Cancel {};
// 20: show the code again.
struct ShowAgain {};
// 21: rename a member.
struct Rename {
    member::KeyBytes key{};
    std::string name;
};
// 22: replace a member by a new device.
struct Replace {
    member::KeyBytes key{};
};
// 23: the panel closed its notice.
struct Close {};
// 24: the platform ran the writes of this operation.
struct Written {
    Stamp stamp;
    std::uint64_t operation = 0;
};
// 25: the platform failed to run them.
struct WriteFailed {
    Stamp stamp;
    std::uint64_t operation = 0;
};
// 26: the platform's secret for the ask sent under this number.
struct Secret {
    Stamp stamp;
    std::uint64_t number = 0;
    crypto::SecretBytes secret;
};
// 27: not sent in this system.
struct SecretDeclined {
    Stamp stamp;
    std::uint64_t number = 0;
};
// 28: no secret: not held at all (the flag), or not armed now.
struct SecretAbsent {
    Stamp stamp;
    std::uint64_t number = 0;
    bool not_held = false;
};
// 29: not sent in this system.
struct SecretOpen {
    Stamp stamp;
    std::uint64_t number = 0;
};
// 30: the secrets were armed.
struct Armed {};
// 31: the secrets were disarmed.
struct Disarmed {};
// 32: the stored state, for the load under this number.
struct Loaded {
    Stamp stamp;
    std::uint64_t number = 0;
    Stored stored;
};
// 33: the stored state could not be read.
struct LoadFailed {
    Stamp stamp;
    std::uint64_t number = 0;
    Error error;
};
// 34: a new device's keys, for the key request under this number.
struct NewKeys {
    Stamp stamp;
    std::uint64_t number = 0;
    device::setup::Own own;
};
// 35: the keys could not be made.
struct NewKeysFailed {
    Stamp stamp;
    std::uint64_t number = 0;
    Error error;
};
// 36: the outcome of a replacement of the stored state (0 replaced, 1
// refused, 2 failed).
struct Replaced {
    Stamp stamp;
    std::uint64_t operation = 0;
    std::uint8_t outcome = 0;
};
// 37: the app's approval key changed.
struct ApprovalKey {
    std::optional<crypto::Bytes> key;
};
// 38: not sent in this system.
struct Suspend {};
// 39: not sent in this system.
struct Resume {};
// 40: stop the loop.
struct Stop {};
}  // namespace event

using Event = std::variant<
    event::Connected, event::Disconnected, event::Frame, event::Sideband, event::SetupConnected,
    event::SetupClosed, event::SetupFrame, event::Approve, event::Confirm, event::ConfirmUnsigned,
    event::Decline, event::Scan, event::NewPushId, event::Pushed, event::EndReplace,
    event::TryAgain, event::Add, event::Pair, event::Choose, event::Cancel, event::ShowAgain,
    event::Rename, event::Replace, event::Close, event::Written, event::WriteFailed, event::Secret,
    event::SecretDeclined, event::SecretAbsent, event::SecretOpen, event::Armed, event::Disarmed,
    event::Loaded, event::LoadFailed, event::NewKeys, event::NewKeysFailed, event::Replaced,
    event::ApprovalKey, event::Suspend, event::Resume, event::Stop>;

static_assert(std::variant_size_v<Event> == 41);

// The event's number, 0 to 40.
inline std::size_t number(const Event& event) noexcept {
    return event.index();
}

// A room frame or a setup frame: the events the inbox counts in flight.
inline bool is_frame(const Event& event) noexcept {
    return std::holds_alternative<event::Frame>(event) ||
           std::holds_alternative<event::SetupFrame>(event);
}

}  // namespace relvo_core::host
