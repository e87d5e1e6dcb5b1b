// The relay's whole working, without sockets: which addresses it serves,
// which connections may enter which room, the rooms and groups it knows,
// the side-band answers, setup channels and forwarding. The server feeds it
// each connection's opening, binary messages and end, with the time, and
// carries out what it returns. One hub serves one relay process; it is not
// thread-safe (the server calls it from one thread of its own).
//
// A group is named by its room output key. A room (output key, room key) is
// known once a verified room-initialisation frame or a verified move made it
// so; the group's live room is its known room at the highest position (the
// initialised room has position 0, a move's target the move's epoch).
// Known rooms and their registrations are kept in the store, which holds in
// memory all the hub decides with: the hub decides and applies each change
// in memory and queues it for the store's writer, and the answer that says
// so goes once the writer has committed it (written()). Nothing the hub
// does waits on the disk.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "relvo_relay/frames.hpp"
#include "relvo_relay/limits.hpp"
#include "relvo_relay/store.hpp"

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
// How many times a side-band query is checked again when the group's live
// room changed while it was being checked, before it is answered as the
// check found.
inline constexpr int kCheckRounds = 4;
// Requester tokens one room may have remembered at once: a request uses one
// and up to twenty wake frames, so this is some two hundred requests in ten
// minutes, and it keeps the nonce memory of a room someone keys for
// themselves bounded.
inline constexpr std::size_t kTokensPerRoom = 4096;
// Relay keys a room keeps registered.
inline constexpr std::size_t kRegistrationsPerRoom = 64;
// How long the write limits may hold a connection's room making, counted
// from when the hold began, in seconds: its time to sign in doesn't run
// out while the relay itself holds the making, but once that time is up
// this bounds the wait.
inline constexpr std::uint64_t kFoundingHeldSeconds = 120;

// Close codes.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kClosePolicy = 1008;

// Answers on the side band.
inline constexpr std::string_view kRoomMade = "OK:room made";
inline constexpr std::string_view kRoomInitFailed = "ERR:room auth failed: room init";
inline constexpr std::string_view kRegistered = "OK:registered";
inline constexpr std::string_view kEndorsementFailed = "ERR:room auth failed: endorsement";
inline constexpr std::string_view kCannotResolve = "ERR:cannot resolve group for ";
inline constexpr std::string_view kMoved = "OK:moved";
inline constexpr std::string_view kMoveFailed = "ERR:room auth failed: move";
inline constexpr std::string_view kWakeRefused = "ERR:wake refused (0x05)";
inline constexpr std::string_view kUnknownFrame = "ERR:unknown relay frame";
inline constexpr std::string_view kRoomsFromAddress = "ERR:too many rooms made from this address";
inline constexpr std::string_view kRoomsInAll = "ERR:the relay holds too many rooms";
// A room or registration that the store can't take: its address's share
// (or its network's) is full, the store's budget is full, or the write
// failed.
inline constexpr std::string_view kStoreFromAddress =
    "ERR:this address or its network holds all the room space the relay gives one";
inline constexpr std::string_view kStoreInAll = "ERR:the relay's room space is full";
inline constexpr std::string_view kStoreFailed = "ERR:the relay couldn't keep it";
// A change asked of a relay whose store has failed: it takes none until it
// is started again.
inline constexpr std::string_view kStoreStopped = "ERR:the relay's store has failed; it keeps no changes until it is restarted";
// A registration past the keys a room keeps: not kept, and said so.
inline constexpr std::string_view kRegistrationsFull = "ERR:this room keeps all the relay keys it may";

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
inline constexpr std::string_view kNoAuthInTime = "no authentication in time";
inline constexpr std::string_view kNoRoomInTime = "nobody made the room in time";
inline constexpr std::string_view kFoundingHeld = "the write limits held the room's making too long";
inline constexpr std::string_view kOtherEndLate = "the other end didn't come in time";
inline constexpr std::string_view kTooManyTokens = "too many requester tokens for this room";
// Refusals of a connection over the connection limits (see the server).
inline constexpr std::string_view kConnectionsFromAddress = "too many connections from this address";
inline constexpr std::string_view kConnectionsInAll = "the relay has too many connections";
inline constexpr std::string_view kUnprovenFromAddress =
    "too many connections from this address that haven't signed in";
inline constexpr std::string_view kUnprovenFromNetwork =
    "too many connections from this address's network that haven't signed in";
// Refusals of a connection, a setup channel or a requester token that the
// memory budget can't take, and of a reader that lets its queue grow.
inline constexpr std::string_view kMemoryFromAddress = "this address holds all the memory the relay gives one address";
inline constexpr std::string_view kMemoryInAll = "the relay's memory is spent";
inline constexpr std::string_view kNotReading = "the connection doesn't take its messages";
// Refusals of a requester token that the tokens' share of the memory can't
// take.
inline constexpr std::string_view kTokenMemoryFromAddress =
    "this address holds all the requester tokens the relay remembers for one address";
inline constexpr std::string_view kTokenMemoryInAll = "the relay's memory for requester tokens is spent";

// The close reason for a booking the memory limits refused, the side-band
// answer for a room or registration the store refused, and the close reason
// for a token.
std::string_view memory_reason(Spent spent) noexcept;
std::string_view room_answer(Put refused) noexcept;
std::string_view token_reason(Spent spent) noexcept;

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
// connection, or close it with a code and reason; or let a connection that
// has just been seated in its room have the messages held for it.
//
// A room connection is sent the room's messages from the moment its
// WebSocket is accepted: until its credential has checked out they are
// held (booked as its queue, `held` set), and once it is seated they go
// out ahead of everything after them (Release); a connection refused
// never has them. So a member misses nothing sent while it was signing in.
struct Outgoing {
    enum class Kind : std::uint8_t { Binary, Text, Close, Release };
    ConnId to = 0;
    Kind kind = Kind::Binary;
    Message data;  // Binary and Text
    std::uint16_t code = 0;
    std::string reason;
    bool held = false;  // Binary: to hold until the connection is seated
    // Text: the kind of side-band query it answers once its change is
    // stored (0 for any other text), for the server's log of answers.
    std::uint8_t side_band = 0;
};

// The signatures of one message, checked off the hub's thread: what the
// hub found it must check (the frame as read, and from its records the
// keys to check it against), and once `run`, what the check found. One
// message is one check: a signature, or for a requester token its
// endorsement and its signature.
struct Check {
    enum class Kind : std::uint8_t { SignerAuth, Token, RoomInit, Registration, Move };
    Kind kind = Kind::SignerAuth;
    frames::RoomId room{};  // the connection's room
    frames::SignerAuth auth{};
    frames::Token token{};
    frames::RoomInit init{};
    frames::Registration registration{};
    frames::Move move{};
    // Token, Registration, Move: the group's output key; Token: the room's
    // key; Registration: the key of the group's live room.
    crypto::ByteArray<32> output_key{};
    frames::Key33 room_key{};
    int round = 0;  // how many times it was checked before

    // Set by run(): whether it was run, and empty when every signature
    // verified, else the refusal (a close reason or an answer).
    bool done = false;
    std::string_view failed;
    void run();
};

// A remembered requester token's record, beside its nonce.
struct RememberedToken {
    std::uint64_t forget = 0;  // seconds since the Unix epoch
    std::uint64_t serial = 0;  // its place in the order taken
    frames::RoomId room{};
    Address from{};  // whose booking it is
};

// Times named `at` are milliseconds on a monotonic clock; `now` is seconds
// since the Unix epoch, against which credential times are checked.
class Hub {
public:
    // With `wake_refusals`, a wake frame is answered "ERR:wake refused
    // (0x05)" instead of nothing. What the hub keeps for clients (rooms,
    // registrations, setup channels and their holdings, remembered
    // tokens) is booked in `ledger` (one of the hub's own with the limits
    // when none is given); rooms and registrations are kept in `store` (one
    // in memory when none is given), whose memory is booked in the
    // ledger's rooms' share.
    explicit Hub(bool wake_refusals = false) : Hub(Limits{}, nullptr, wake_refusals) {}
    Hub(const Limits& limits, std::shared_ptr<Ledger> ledger, bool wake_refusals = false,
        std::shared_ptr<Store> store = nullptr);

    // A WebSocket on `target` was accepted from `from`; its TCP connection
    // was accepted at `accepted`.
    // With the connection's account, the hub moves it to the standing it
    // earns (joined, proven) as it goes.
    std::vector<Outgoing> open(ConnId conn, const Target& target, const Address& from = {},
                               std::uint64_t accepted = 0, std::shared_ptr<Account> account = nullptr);
    // A binary message of the connection, its signatures checked here.
    std::vector<Outgoing> binary(ConnId conn, const Message& message, std::uint64_t now);

    // The same in steps, so that signatures are checked off the hub's
    // thread: begin() (on it) gives what to send, or a check to run; once
    // it has run (elsewhere), finish() (on the hub's thread again)
    // applies what it found, or gives the check back to
    // run again when the hub's records it was made from have changed.
    //
    // A side-band query past its connection's or its address's queries
    // for this second is left for later (nothing done, nothing counted):
    // the server takes nothing more from the connection until it gives the
    // query to begin() again, so a flood of them costs the relay no more
    // than the queries it checks.
    struct Step {
        std::vector<Outgoing> out;
        std::optional<Check> check;
        bool later = false;
    };
    Step begin(ConnId conn, const Message& message, std::uint64_t now);
    Step finish(ConnId conn, const Message& message, std::uint64_t now, const Check& checked);

    // The store's writes, which a server commits off the hub on a thread
    // of its own: whether any are queued, the store, and what they came
    // to: the answers that waited for them, and the pending signers let
    // into rooms now stored. What a commit came to is handed over with
    // give_written() and applied a slice at a time, each written_step()
    // applying at most kWrittenSlice writes, until more_written() is
    // false; written() does it all at once. A hub without a server
    // (writes_off() not called) commits them itself at the end of
    // binary() and sweep().
    static constexpr std::size_t kWrittenSlice = 256;
    void writes_off() noexcept { writes_off_ = true; }
    bool writes_queued() const noexcept { return store_->queued(); }
    std::vector<Write> take_writes();
    // What is queued, for the last commit before the relay stops: with
    // every group's use (as of `at` on the steady clock in ms and `now` in
    // seconds since the epoch), however recently noted.
    std::vector<Write> take_last_writes(std::uint64_t at, std::uint64_t now);
    const std::shared_ptr<Store>& store() const noexcept { return store_; }
    void give_written(std::vector<Write> writes, bool held);
    std::vector<Outgoing> written_step();
    bool more_written() const noexcept { return store_->more_written(); }
    std::vector<Outgoing> written(const std::vector<Write>& writes, bool held);
    // Commits what is queued, here and now; what it came to.
    std::vector<Outgoing> settle();
    // The connection ended (for whatever reason); forget it.
    std::vector<Outgoing> closed(ConnId conn, std::uint64_t at = 0);
    // Closes the room connections that haven't authenticated in time or
    // whose room nobody made in that time (a signer's credential for a room
    // nobody has made proves nothing; the time doesn't run out while the
    // relay itself has the room's making in hand: held by the write
    // limits, up to kFoundingHeldSeconds past it, checked or being
    // stored), and the setup channels whose second
    // end hasn't come in time, notes in the
    // store when groups were last used, forgets the groups that have had no
    // connection for the idle time, and the requester tokens remembered
    // long enough by `now`.
    std::vector<Outgoing> sweep(std::uint64_t at, std::uint64_t now);

    // Whether the connection's messages are being held: the first end of a
    // setup channel whose second end hasn't come.
    bool holding(ConnId conn) const;
    // Refuses such a connection as a full queue (its message would not fit
    // under the byte limits).
    std::vector<Outgoing> refuse_held(ConnId conn);

    // Known rooms and groups (in the store).
    std::size_t rooms() const noexcept { return store_->rooms(); }
    std::size_t groups() const { return store_->groups(); }
    std::size_t connections() const noexcept { return conns_.size(); }

private:
    enum class State : std::uint8_t {
        Fresh,      // room connection before its first message
        Pending,    // signer of a room not known yet, until its deadline
        Signer,
        Requester,
        Setup,
        Refused,    // being closed by the relay; its messages are dropped
    };
    // Pending: where the relay is with the room's making the connection
    // sent, if it has it in hand.
    enum class Founding : std::uint8_t {
        None,
        Held,      // past the write limits (or the query limits) for now
        Checking,  // its signature being checked
        Storing,   // its write queued or being committed
    };
    struct Conn {
        Target target;
        State state = State::Fresh;
        Founding founding = Founding::None;
        std::uint64_t held_since = 0;  // Held: since when (seconds since the epoch)
        frames::Key33 room_key{};  // Pending: the key it signed in with
        Address from{};
        std::shared_ptr<Account> account;  // none in a hub without a server
        bool held = false;  // the room's messages were held for it
        // Signer or Requester: the group it counts as a connection of.
        std::optional<crypto::ByteArray<32>> group;
        // Its place in deadlines_ until it is due or the connection ends.
        std::optional<std::multimap<std::uint64_t, ConnId>::iterator> deadline;
        // Side-band queries checked in the second `queries_second`.
        std::uint64_t queries_second = 0;
        std::size_t queries = 0;
    };
    // A group with a seated connection, or whose use is still to be noted
    // in the store.
    struct Group {
        std::size_t connections = 0;  // seated signers and requesters
        std::uint64_t last_left = 0;  // when its last connection ended (ms)
        bool note = false;            // its use is to be noted at the next sweep
        std::uint64_t noted = 0;      // the time last noted (seconds since the epoch)
    };
    struct Channel {
        Address owner{};  // the first end's address, which its booking is on
        ConnId first = 0;
        std::optional<ConnId> second;
        std::vector<Message> held;  // from the first end, before the second came
        std::size_t held_bytes = 0;
    };
    using Out = std::vector<Outgoing>;

    // The first message: what to check of it, or the refusal.
    std::optional<Check> first_message(ConnId id, Conn& c, const Message& m, std::uint64_t now, Out& out);
    void signed_in(ConnId id, Conn& c, const Check& checked, std::uint64_t now, Out& out);
    // The cheap part of a requester token's checks (the room, its key and
    // the time), before its signatures; the refusal, or the check to run.
    std::optional<Check> token_check(ConnId id, Conn& c, const frames::Token& t, std::uint64_t now, Out& out);
    // Remembers a checked token's nonce; empty, or the refusal.
    std::string_view remember_token(const frames::Token& t, const frames::RoomId& room, const Address& from,
                                    std::uint64_t now);
    // Whether one more side-band query of the connection may be checked
    // this second (it is then counted).
    bool query_allowed(Conn& c, std::uint64_t now);
    // A room connection no longer waiting for its credential's check.
    void unfresh(ConnId id, const Conn& c);
    // Forgets the tokens remembered long enough by `now`.
    void forget_tokens(std::uint64_t now);
    std::optional<Check> relay_frame(ConnId id, Conn& c, const Message& m, std::uint64_t now, Out& out);
    void relay_frame_checked(ConnId id, Conn& c, const Message& m, const Check& checked, std::uint64_t now,
                             Step& step);
    // Whether a move leaves a room of the group for a later position.
    bool move_fits(const crypto::ByteArray<32>& output_key, const frames::Move& mv);
    // The group's live room, as stored.
    std::optional<StoredRoom> live_room(const crypto::ByteArray<32>& output_key);
    void forward(ConnId id, const Conn& c, const Message& m, Out& out);
    void setup_message(ConnId id, const Message& m, Out& out);
    // A known room, as the store has it in memory.
    std::optional<StoredRoom> find_room(const frames::RoomId& id) const { return store_->room(id); }
    // A room connections may be seated in: known and stored, not only
    // being made (a seat rests on the room being kept).
    std::optional<StoredRoom> room_to_enter(const frames::RoomId& id) const {
        return store_->being_made(id) ? std::nullopt : store_->room(id);
    }
    // What begin() did with a Pending connection's room making: held it,
    // gave it to be checked, or answered it.
    static void founding_begun(Conn& c, bool checking, bool later, std::uint64_t now);
    // Closes the connections whose time ran out while the relay had their
    // room's making in hand, once it no longer has (or it held it too
    // long).
    void sweep_overdue(std::uint64_t now, Out& out);
    // Books the store's memory, as it is now, in the ledger's rooms' share.
    void book_store();
    // Each entry point's scope: inside the hub (so not on the database),
    // and the store's memory booked as the entry point leaves it.
    struct Entry {
        explicit Entry(Hub& hub) noexcept : hub(hub) {}
        ~Entry() { hub.book_store(); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        Hub& hub;
        Store::InHub in_hub;
    };
    // Keeps a room made by `frame` (or moves it up) in the store: known at
    // once in memory, and `done` answered to the asker once stored (at
    // once if it already was), or the store's refusal.
    bool know(ConnId asker, std::string_view done, const frames::RoomId& id,
              const crypto::ByteArray<32>& output_key, const Message& frame, const Address& maker,
              std::uint64_t now, Out& out, const crypto::ByteArray<32>* moved_group = nullptr);
    // The answer `done` to the connection once the write `planned` is
    // committed (at once when none was needed), counted against the
    // asker's write limits when it queued one; or the refusal.
    // Whether the answer waits for the commit.
    bool answer_when_stored(ConnId asker, std::string_view done, const Planned& planned, const Address& from,
                            const crypto::ByteArray<32>* moved_group, std::uint64_t now, Out& out,
                            const Message& query);
    // A stored room's pending signers are let in.
    void let_in(const frames::RoomId& id, Out& out);
    // Whether the connection's address (and the group, for a move) may ask
    // for a write now.
    bool write_allowed(const Conn& c, std::uint64_t now, const crypto::ByteArray<32>* moved_group = nullptr);
    // Seats a signer or requester whose credential checked out in its room:
    // counted for the room's group, proven, with no deadline, and given
    // what was held for it while it signed in. unseat takes its count back
    // (at `at`, on the monotonic clock).
    void seat(ConnId id, Conn& c, const crypto::ByteArray<32>& output_key, Out& out);
    void unseat(Conn& c, std::uint64_t at);
    void sweep_here(std::uint64_t at, std::uint64_t now, Out& out);
    // Notes in the store when each group in groups_ was used (see sweep).
    void note_use(std::uint64_t at, std::uint64_t now, bool all = false);
    // Forgets one remembered token (its nonce, its places in order and its
    // booking).
    void forget_token(std::map<crypto::ByteArray<32>, RememberedToken>::iterator it);
    void drop_channel(std::map<frames::RoomId, Channel>::iterator it);
    void refuse(ConnId id, Conn& c, std::string_view reason, Out& out);
    static void text(ConnId id, std::string_view t, Out& out);

    Limits limits_;
    std::shared_ptr<Ledger> ledger_;
    bool wake_refusals_;
    bool writes_off_ = false;
    WriteRates write_rates_;
    // Answers that wait for a write (by its ticket) to be committed.
    struct Awaiting {
        ConnId conn = 0;
        std::string_view done;
        std::uint8_t side_band = 0;  // the query's kind
    };
    std::multimap<std::uint64_t, Awaiting> awaiting_;
    std::map<ConnId, Conn> conns_;
    // Room connections by the room they opened, known or not.
    std::map<frames::RoomId, std::size_t> room_conns_;
    // When to close a connection that may not have authenticated yet, or
    // whose room may not be made yet.
    std::multimap<std::uint64_t, ConnId> deadlines_;
    // Pending connections whose time ran out while the relay had their
    // room's making in hand.
    std::set<ConnId> overdue_;
    std::shared_ptr<Store> store_;
    // The store's memory as booked in the ledger.
    std::size_t store_booked_ = 0;
    std::map<crypto::ByteArray<32>, Group> groups_;
    std::map<frames::RoomId, std::set<ConnId>> members_;  // signers and requesters
    // Room connections whose credential hasn't checked out yet, by room:
    // the room's messages are held for them.
    std::map<frames::RoomId, std::set<ConnId>> fresh_;
    // Side-band queries checked from each address in the second
    // `queries_second_`.
    std::uint64_t queries_second_ = 0;
    std::map<Address, std::size_t> queries_by_address_;
    bool later_ = false;  // begin(): the query waits for the next second
    std::map<frames::RoomId, std::set<ConnId>> pending_;
    std::map<frames::RoomId, Channel> channels_;
    // Remembered requester tokens: by nonce; in the order they were taken
    // (each is kept for the same time, so the oldest is forgotten first);
    // in that order within each room; how many each room has, and the rooms
    // by that number, so that when the tokens' share is full the heaviest
    // room gives up its oldest.
    std::map<crypto::ByteArray<32>, RememberedToken> nonces_;
    std::map<std::uint64_t, std::map<crypto::ByteArray<32>, RememberedToken>::iterator> token_order_;
    std::set<std::pair<frames::RoomId, std::uint64_t>> room_tokens_;
    std::map<frames::RoomId, std::size_t> tokens_;
    std::set<std::pair<std::size_t, frames::RoomId>> token_weights_;
    std::uint64_t token_serial_ = 0;
};

}  // namespace relvo_relay
