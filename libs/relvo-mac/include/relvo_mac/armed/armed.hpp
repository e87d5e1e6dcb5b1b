// The armed store: the secrets the app lent the helper, held masked in
// locked memory, with the arming key and the counters that tell an arming
// prepared earlier whether the store moved on meanwhile. One per process,
// behind one mutex.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "relvo_mac/armed/sealing_key.hpp"
#include "relvo_mac/envelope/envelope.hpp"
#include "relvo_mac/hardening/locked_secret.hpp"
#include "relvo_mac/io/error.hpp"

namespace relvo_mac::armed {

using MemberKey = crypto::ByteArray<33>;

// Which secret: slots order by kind, then generation.
struct Slot {
    envelope::Kind kind = envelope::Kind::Share;
    std::uint32_t generation = 0;

    auto operator<=>(const Slot&) const = default;
    bool operator==(const Slot&) const = default;
};

// One secret as two locked buffers of equal length: a random pad and the
// secret XOR the pad, so neither alone reveals it. Both are zeroed and
// unlocked when it is dropped.
class Masked {
public:
    // The operating system's error when a buffer can't be locked.
    static io::Result<Masked> create(crypto::ByteView secret,
                                   crypto::RandomSource& rng = crypto::os_random());
    // The secret unmasked into a fresh locked buffer.
    io::Result<hardening::LockedSecret> unmask() const;

    crypto::ByteView pad() const noexcept { return pad_.as_bytes(); }
    crypto::ByteView masked() const noexcept { return masked_.as_bytes(); }
    std::size_t len() const noexcept { return pad_.len(); }

private:
    Masked(hardening::LockedSecret pad, hardening::LockedSecret masked)
        : pad_(std::move(pad)), masked_(std::move(masked)) {}

    hardening::LockedSecret pad_;
    hardening::LockedSecret masked_;
};

// A slot with its value, ready to be put.
struct Ready {
    Slot slot;
    Masked value;
};

// Drops the shares and checkpoint shares of one generation.
struct DropGeneration {
    std::uint32_t generation = 0;
};

using Change = std::variant<Ready, DropGeneration>;

// Changes in order, and the member key the secrets belong to.
struct Prepared {
    std::vector<Change> changes;
    std::optional<MemberKey> identity;
};

// The last handout of envelopes.
struct Offer {
    std::vector<Slot> slots;
    crypto::ByteArray<16> ticket{};
    std::uint64_t epoch = 0;
    MemberKey member_key{};
};

// What was loaded, for reconciling the store with it.
struct NoState {};
struct Setup {};
struct Member {
    // The slots of shares and checkpoint shares the membership keeps sealed
    // records for.
    std::set<Slot> sealed;
};
using Loaded = std::variant<NoState, Setup, Member>;

struct Armed {
    std::optional<SealingKey> key;
    std::optional<Offer> offer;
    // Request workers carry a clone while they hold armed material; the
    // store is free when this is the only holder.
    std::shared_ptr<const int> hold = std::make_shared<const int>(0);
    std::map<Slot, Masked> secrets;
    std::uint64_t epoch = 0;
    std::uint64_t version = 0;
    std::uint64_t key_generation = 0;
    std::optional<MemberKey> identity;
    bool disarming = false;

    // Nothing when the slot isn't armed or a disarm is under way; the
    // operating system's error when the new buffer can't be locked.
    io::Result<std::optional<hardening::LockedSecret>> get(envelope::Kind kind,
                                                           std::uint32_t generation) const;
    // Takes the app's arming key, unless a disarm is under way; the same key
    // again changes nothing. A new key ends the offer and every arming
    // prepared under the old one.
    void arm(SealingKey key);
    // Records an offer of the slots for the member and answers its fresh
    // ticket; nothing while a disarm is under way.
    std::optional<crypto::ByteArray<16>> hand_out(const MemberKey& member_key, std::vector<Slot> slots,
                                                  crypto::RandomSource& rng = crypto::os_random());
    void commit(Prepared prepared);
    // Commits an arming prepared while the store was let go: taken only if
    // no disarm, wipe or key change came in between.
    bool commit_arming(std::uint64_t offer_epoch, std::uint64_t started_key_generation, Prepared prepared);
    void reconcile(const std::optional<MemberKey>& identity, const Loaded& loaded);
    // Forgets the key, the identity and every secret, and ends a disarm.
    void wipe();
    // No request worker holds a clone of `hold`.
    bool free() const noexcept { return hold.use_count() == 1; }

private:
    void adopt(const std::optional<MemberKey>& identity);
};

// The process's store and its mutex.
struct Store {
    std::mutex mutex;
    Armed armed;
    // How often the mutex was taken through lock(): lets tests see that a
    // path never touched the store.
    std::atomic<std::uint64_t> taken{0};
};

class Locked {
public:
    explicit Locked(Store& store) : lock_(store.mutex), armed_(&store.armed) { ++store.taken; }
    Armed& operator*() const noexcept { return *armed_; }
    Armed* operator->() const noexcept { return armed_; }

private:
    std::unique_lock<std::mutex> lock_;
    Armed* armed_;
};

inline Locked lock(Store& store) { return Locked(store); }

}  // namespace relvo_mac::armed
