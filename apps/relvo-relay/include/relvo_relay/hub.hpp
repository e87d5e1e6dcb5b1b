// The relay's whole working, without sockets: which addresses it serves,
// which connections may enter which room, the rooms and groups it knows,
// the side-band answers, setup channels and forwarding. The server feeds it
// each connection's opening, binary messages and end, with the time, and
// carries out what it returns. One hub serves one relay process; it is not
// thread-safe (the server holds a lock around every call).
//
// A group is named by its room output key. A room (output key, room key) is
// known once a verified room-initialisation frame or a verified move made it
// so; the group's live room is its known room at the highest position (the
// initialised room has position 0, a move's target the move's epoch).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "relvo_relay/frames.hpp"

namespace relvo_relay {

using ConnId = std::uint64_t;
using Message = std::shared_ptr<const crypto::Bytes>;

// The largest message a client may send or receive.
inline constexpr std::size_t kMaxMessage = 263'168;
// What one connection may have waiting to go out, or a setup channel may
// hold for an end that hasn't joined yet. The byte cap is what stops a
// reader that has stopped reading; the count is set high enough that a
// burst of small frames toward a healthy reader on a busy machine, whose
// strand runs late, is not taken for one.
inline constexpr std::size_t kQueueMessages = 4096;
inline constexpr std::size_t kQueueBytes = 8u << 20;
// How long a requester token's nonce is remembered, in seconds.
inline constexpr std::uint64_t kNonceMemory = 600;

// Close codes.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kClosePolicy = 1008;

// Answers on the side band.
inline constexpr std::string_view kRoomMade = "OK:room made";
inline constexpr std::string_view kRoomInitFailed = "ERR:room auth failed: room init";
inline constexpr std::string_view kRegistered = "OK:registered";
inline constexpr std::string_view kNotLiveRoom = "ERR:room auth failed: not the live room";
inline constexpr std::string_view kEndorsementFailed = "ERR:room auth failed: endorsement";
inline constexpr std::string_view kCannotResolve = "ERR:cannot resolve group for ";
inline constexpr std::string_view kMoved = "OK:moved";
inline constexpr std::string_view kMoveFailed = "ERR:room auth failed: move";
inline constexpr std::string_view kWakeRefused = "ERR:wake refused (0x05)";
inline constexpr std::string_view kUnknownFrame = "ERR:unknown relay frame";

// Reasons of a refused connection (close code 1008).
inline constexpr std::string_view kNotSignerAuth = "not a signer authentication";
inline constexpr std::string_view kSignerAuthFails = "the signer authentication doesn't verify";
inline constexpr std::string_view kOutOfWindow = "the time is more than 300 seconds off";
inline constexpr std::string_view kNotRoomKey = "not this room's key";
inline constexpr std::string_view kNotToken = "not a requester token";
inline constexpr std::string_view kNoSuchRoom = "no such room";
inline constexpr std::string_view kNotEndorsed = "the relay key isn't endorsed by the room key";
inline constexpr std::string_view kTokenFails = "the requester token doesn't verify";
inline constexpr std::string_view kReplayed = "the requester token was used before";
inline constexpr std::string_view kSetupFull = "the setup channel already has two ends";
inline constexpr std::string_view kSetupHeld = "too much is held for an end that hasn't joined";
inline constexpr std::string_view kOtherEndLeft = "the other end left";

struct Target {
    enum class Kind : std::uint8_t { Signer, Requester, Setup };
    Kind kind = Kind::Signer;
    frames::RoomId id{};
};

enum class TargetError : std::uint8_t {
    NotFound,    // 404: no such path
    BadRequest,  // 400: a known path with another query
};

// "/v3/room/" + 32 lowercase hex + "?role=signer" or "?role=requester";
// "/setup/" + 32 lowercase hex + "?single=true". Nothing else.
std::expected<Target, TargetError> parse_target(std::string_view target);

// What the server does for the hub: send a binary or text message to a
// connection, or close it with a code and reason.
struct Outgoing {
    enum class Kind : std::uint8_t { Binary, Text, Close };
    ConnId to = 0;
    Kind kind = Kind::Binary;
    Message data;  // Binary and Text
    std::uint16_t code = 0;
    std::string reason;
};

class Hub {
public:
    // With `wake_refusals`, a wake frame is answered "ERR:wake refused
    // (0x05)" instead of nothing.
    explicit Hub(bool wake_refusals = false) : wake_refusals_(wake_refusals) {}

    // A WebSocket on `target` was accepted.
    std::vector<Outgoing> open(ConnId conn, const Target& target);
    // A binary message of the connection; `now` in seconds since the epoch.
    std::vector<Outgoing> binary(ConnId conn, const Message& message, std::uint64_t now);
    // The connection ended (for whatever reason); forget it.
    std::vector<Outgoing> closed(ConnId conn);

private:
    enum class State : std::uint8_t {
        Fresh,      // room connection before its first message
        Pending,    // signer of a room not known yet
        Signer,
        Requester,
        Setup,
        Refused,    // being closed by the relay; its messages are dropped
    };
    struct Conn {
        Target target;
        State state = State::Fresh;
        frames::Key33 room_key{};  // Pending: the key it signed in with
    };
    struct Room {
        crypto::ByteArray<32> output_key{};
        frames::Key33 room_key{};
        std::uint32_t position = 0;
        std::set<frames::Key33> registered;
    };
    struct Group {
        std::vector<frames::RoomId> rooms;
        frames::RoomId live{};
    };
    struct Channel {
        ConnId first = 0;
        std::optional<ConnId> second;
        std::vector<Message> held;  // from the first end, before the second came
        std::size_t held_bytes = 0;
    };
    using Out = std::vector<Outgoing>;

    void first_message(ConnId id, Conn& c, const Message& m, std::uint64_t now, Out& out);
    // Empty when the token is good for the room (its nonce then remembered);
    // else the refusal.
    std::string_view check_token(const frames::Token& t, const frames::RoomId& room,
                                 std::uint64_t now);
    void relay_frame(ConnId id, Conn& c, const Message& m, std::uint64_t now, Out& out);
    void forward(ConnId id, const Conn& c, const Message& m, Out& out);
    void setup_message(ConnId id, const Message& m, Out& out);
    // Makes a room known (or moves it up to `position`) and lets in the
    // pending signers of its id.
    void know(const frames::RoomId& id, const crypto::ByteArray<32>& output_key,
              const frames::Key33& room_key, std::uint32_t position, Out& out);
    void refuse(ConnId id, Conn& c, std::string_view reason, Out& out);
    static void text(ConnId id, std::string_view t, Out& out);

    bool wake_refusals_;
    std::map<ConnId, Conn> conns_;
    std::map<frames::RoomId, Room> rooms_;
    std::map<crypto::ByteArray<32>, Group> groups_;
    std::map<frames::RoomId, std::set<ConnId>> members_;  // signers and requesters
    std::map<frames::RoomId, std::set<ConnId>> pending_;
    std::map<frames::RoomId, Channel> channels_;
    std::map<crypto::ByteArray<32>, std::uint64_t> nonces_;           // nonce → forget at
    std::deque<std::pair<std::uint64_t, crypto::ByteArray<32>>> nonce_order_;
};

}  // namespace relvo_relay
