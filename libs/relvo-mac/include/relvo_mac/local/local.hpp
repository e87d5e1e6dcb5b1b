// Reads settled at the Mac. Every agent read is also offered to the person
// sitting at the Mac, who may settle it there instead of on their other
// devices: declining it with a signature of the app's approval key, or
// approving it by launching the reader app. The reader claims the read with
// the one-time secret of its launch, runs `op` as the person and hands the
// value back here; the request takes whichever result comes first.
//
// The registry is shared by the request's answering thread, the panel and
// the reader service's handler, under one mutex. Its version rises with
// every change the panel shows; the wake-up is called, outside the mutex,
// whenever an operation changed it.
//
// Reader service messages (helper frames, one per message):
//   0x20 reader -> helper  the one-time secret (32 bytes): claim the first read
//   0x21 reader -> helper  the value (at most 65,472 bytes)
//   0x22 reader -> helper  no fields: the reader gives the read up
//   0x92 helper -> reader  the op path, the expiry (8 bytes, big-endian Unix
//                          seconds), then each op argument: run op with these
//   0x93 helper -> reader  no fields: the value or the decline was received
// Anything malformed, unexpected or unauthorised ends the reader's
// connection with no reply and no change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "relvo_core/action/action.hpp"
#include "relvo_mac/hardening/locked_secret.hpp"
#include "relvo_mac/helper/lines.hpp"
#include "relvo_mac/helper/outcome.hpp"
#include "relvo_mac/onepassword/checks.hpp"
#include "relvo_mac/xpc/connection.hpp"

namespace relvo_mac::local {

using Receipt = crypto::ByteArray<16>;

inline constexpr std::uint8_t kClaim = 0x20;
inline constexpr std::uint8_t kValue = 0x21;
inline constexpr std::uint8_t kGiveUp = 0x22;
inline constexpr std::uint8_t kAccepted = 0x92;
inline constexpr std::uint8_t kReceived = 0x93;
// A value travels back to the agent in one reply of at most 65,535 bytes;
// the reader's limit leaves room below that.
inline constexpr std::size_t kMaxValue = 65472;

// What the person is shown of the read.
struct Details {
    std::string program;
    std::string folder;
    relvo_core::action::Read read;
};

// A settled result: the reader's value (in locked memory), a result without
// a value (the reader gave up, the read was dismissed, the app went away,
// or the value could not be locked), or a decline signed at the Mac.
struct Value {
    hardening::LockedSecret bytes;
};
struct NoValue {};
struct Decline {};
using Handed = std::variant<Value, NoValue, Decline>;

struct Entry {
    // The reader connection that claimed the read, while it is attached.
    std::optional<xpc::Connection> reader;
    Details details;
    std::string op_path;
    // "--account", the account, then the read's own op arguments.
    std::vector<std::string> op_args;
    // What the app signs to decline.
    crypto::Bytes decline_message;
    Receipt receipt{};
    // Unix seconds after which the request is over.
    std::uint64_t expiry = 0;
    // The highest launch number the app sent; 0 when never launched.
    std::uint32_t launched = 0;
    // Until the read is settled; then the entry only lingers for display.
    bool open = true;
    // The one-time reader secret of the latest launch, wiped when used or
    // settled.
    std::optional<crypto::SecretArray<32>> secret;
    bool bound = false;
    // The app went away while a reader was bound: kept until the expiry.
    bool kept_for_expiry = false;
};

struct Inner {
    std::vector<Entry> queue;
    std::map<Receipt, Handed> results;
    std::uint64_t session = 0;
    std::uint64_t version = 0;
    bool present = false;

    // Records a result unless the receipt has one: the first result wins,
    // and a dropped value is wiped.
    void result(const Receipt& receipt, Handed handed);
    // Drops settled entries that are no longer shown; whether any went.
    bool prune(std::uint64_t now);
    Entry* find(const Receipt& receipt);
};

// SHA-256 over the program, the folder, the expiry (8 bytes big-endian) and
// each of the read's op arguments (without the account), each item behind
// its length as 4 bytes big-endian (0xFFFFFFFF for 2^32 or more).
crypto::Digest32 decline_digest(const Details& details, std::uint64_t expiry);

// Whether the bytes are exactly 32 long and equal the secret, comparing
// every byte whatever the first difference.
bool same(const crypto::SecretArray<32>& secret, crypto::ByteView bytes);

class LocalRead;

class Local : public std::enable_shared_from_this<Local> {
public:
    using Wake = std::function<void()>;
    // Unix seconds.
    using Clock = std::function<std::uint64_t()>;

    // An empty registry in session 0, version 0, with nobody present.
    static std::shared_ptr<Local> create(Wake wake, Clock clock = helper::now,
                                         crypto::RandomSource& random = crypto::os_random());

    // The registry's mutex with its contents. Letting go calls the wake-up
    // when the version changed meanwhile.
    class Locked {
    public:
        explicit Locked(Local& local);
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        ~Locked();

        Inner& operator*() const noexcept { return local_.inner_; }
        Inner* operator->() const noexcept { return &local_.inner_; }

    private:
        Local& local_;
        std::unique_lock<std::mutex> lock_;
        std::uint64_t version_;
    };
    Locked lock() { return Locked(*this); }

    // Offers a read to the person at the Mac: no local read while nobody is
    // present.
    std::optional<LocalRead> offer(Details details, std::string op_path, std::vector<std::string> op_args,
                                   std::uint64_t expiry);

    // The version, and the first entry as the panel shows it (null when the
    // queue is empty).
    std::pair<std::uint64_t, nlohmann::json> view();

    // The app's commands, each for the session it is in; another session's
    // are ignored.
    void launch(std::uint64_t session, const Receipt& receipt, std::uint32_t launch,
                crypto::SecretArray<32> secret);
    void decline(std::uint64_t session, const Receipt& receipt, crypto::ByteView signature,
                 const std::optional<crypto::ByteArray<33>>& approval_key);
    void done(std::uint64_t session, const Receipt& receipt);
    void present(std::uint64_t session, bool present);
    // A newer app session begins: everything of the old one is settled.
    void app_gone(std::uint64_t session);

    // Serves the reader service on the listener: peers of the allowed user
    // running in the app's group; a thread that can't start is the error.
    io::Result<void> serve_readers(const xpc::Connection& listener, std::uint32_t allowed_uid,
                                   std::uint32_t app_gid);

    // One delivery of the reader service: a message, or none once the
    // connection has ended.
    void reader_message(const xpc::Connection& peer, std::optional<crypto::ByteView> body);

    // A value from the reader bound to the entry at `position`, under the
    // lock: whether the caller must cancel the connection.
    static bool handed(Inner& inner, std::size_t position, const xpc::Connection& connection,
                       crypto::ByteView value);

private:
    friend class LocalRead;
    Local(Wake wake, Clock clock, crypto::RandomSource& random)
        : wake_(std::move(wake)), clock_(std::move(clock)), random_(random) {}

    std::mutex mutex_;
    Inner inner_;
    Wake wake_;
    Clock clock_;
    crypto::RandomSource& random_;
};

// The request's handle on its local read. Dropping it voids the read.
class LocalRead {
public:
    LocalRead(std::shared_ptr<Local> local, const Receipt& receipt)
        : local_(std::move(local)), receipt_(receipt) {}
    LocalRead(LocalRead&& other) noexcept : local_(std::move(other.local_)), receipt_(other.receipt_) {}
    LocalRead& operator=(LocalRead&&) = delete;
    LocalRead(const LocalRead&) = delete;
    LocalRead& operator=(const LocalRead&) = delete;
    ~LocalRead() { void_(); }

    const Receipt& receipt() const noexcept { return receipt_; }

    // The read's result, taken; a decline is left for claim_decline.
    std::optional<Handed> take();

    // Takes a decline at the Mac for the request: true, with the outcome
    // set to "declined at the Mac", when the person declined, every line
    // reached the asking program, it is still there, and the read has not
    // expired.
    bool claim_decline(int agent_connection, helper::Outcome& outcome, std::uint64_t expiry,
                       const helper::Lines& lines);

    // Settles the read for good: its result goes, its reader is cut.
    void void_();

private:
    std::shared_ptr<Local> local_;
    Receipt receipt_;
};

}  // namespace relvo_mac::local
