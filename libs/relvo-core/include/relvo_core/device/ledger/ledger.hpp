// The operation ledger. A state machine of the core (the member device, or
// the setup of a device not yet a member) never waits for its host: when it
// needs a durable write to land, or a secret only the host holds, it hands
// the host a numbered operation and parks what must run once the host
// answers. The ledger keeps those continuations: at most one durable write
// in flight, any number of parked secret asks, and one counter from which
// every id of both is drawn, so no id is ever used twice and an answer that
// names an old id matches nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_core/activate/material.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/saved/saved.hpp"

namespace relvo_core::device::ledger {

// A generation's material as the store keeps it.
using Filed = activate::Material;

// Replaces the stored saved state.
struct Save {
    saved::SavedState state;
};

// Stores a generation's material beside the saved state, replacing what the
// generation held.
struct File {
    std::uint32_t generation = 0;
    Filed filed;
};

// Replaces the barrier bytes kept for a generation whose material is
// already stored.
struct Barrier {
    std::uint32_t generation = 0;
    crypto::Bytes bytes;
};

// Stores this device's long-lived keys once a setup files them: the 33-byte
// device (member) key they belong to, whether a capsule key comes with them
// and its secret (32 zero bytes for a device without one), the key-material
// generation, and the recovery secret. The secrets are wiped when dropped.
struct Keys {
    crypto::ByteArray<33> member_key{};
    bool capsule = false;
    crypto::SecretBytes capsule_secret;
    std::uint32_t generation = 1;
    crypto::SecretBytes recovery_secret;
};

// Removes a generation's material; a generation that holds nothing is no
// fault.
struct Forget {
    std::uint32_t generation = 0;
};

// One durable change to the stored state; a list of them lands as one.
using Write = std::variant<Save, File, Barrier, Keys, Forget>;

// What the host is asked to run: the writes, landed as one save, and the id
// it acknowledges them under.
struct Operation {
    std::vector<Write> writes;
    std::uint64_t id = 0;
};

// The request for one secret.
struct Ask {
    // Which secret is wanted.
    enum Kind : std::uint8_t {
        KeyShare = 0,
        GroupPassword = 1,
        RecoverySecret = 2,
        ChangeCheckpoint = 3,
    };
    // What the asking operation wants it for.
    enum Purpose : std::uint8_t {
        ChangeApproval = 0,
        ItemReadApproval = 1,
        RoomMove = 2,
        ChangePassword = 3,
        UpdateFromPackage = 4,
        Checkpoint = 5,
        // A joining device unlocks the delivery it received.
        FinishJoining = 6,
    };

    // Set by the asking operation: for example the group state it was asked
    // under.
    crypto::ByteArray<32> about{};
    // Set by the asking operation: for example the digest of the request or
    // move it serves.
    crypto::ByteArray<32> subject{};
    // The ask's id in the ledger; rewritten by reissue.
    std::uint64_t id = 0;
    std::uint32_t generation = 0;
    std::uint8_t purpose = 0;
    std::uint8_t kind = 0;

    bool operator==(const Ask&) const = default;
};

namespace detail {
Error another_outstanding() noexcept;
Error no_outstanding() noexcept;
Error no_longer_open() noexcept;
}  // namespace detail

// T is the holder's continuation: opaque here, stored, handed back or
// dropped.
template <class T>
class Ledger {
public:
    // An answered ask: the ask, its continuation and the secret.
    struct Answered {
        Ask ask;
        T then;
        crypto::SecretBytes secret;
    };

    // Parks the write's continuation and hands back the operation to run.
    // With a write already in flight: State "another operation is
    // outstanding", and the writes and continuation given are dropped.
    Result<Operation> run(std::vector<Write> writes, T then) {
        if (outstanding_) return fail(detail::another_outstanding());
        const std::uint64_t id = draw();
        outstanding_.emplace(id, std::move(then));
        return Operation{std::move(writes), id};
    }

    // The write with this id landed: its continuation. State "an
    // acknowledgement for no outstanding operation" for any other id, the
    // write in flight left in flight.
    Result<T> done(std::uint64_t id) {
        if (!outstanding_ || outstanding_->first != id) return fail(detail::no_outstanding());
        T then = std::move(outstanding_->second);
        outstanding_.reset();
        return then;
    }

    // Parks an ask under a fresh id, whatever is in flight; the ask with its
    // id goes to the host.
    Ask ask(Ask ask, T then) {
        ask.id = draw();
        asks_.insert_or_assign(ask.id, std::pair<Ask, T>{ask, std::move(then)});
        return ask;
    }

    // The host's secret for a parked ask. State "a secret for a request
    // that's no longer open" for an id parked under nothing; the secret is
    // wiped as it goes.
    Result<Answered> answered(std::uint64_t id, crypto::SecretBytes secret) {
        const auto it = asks_.find(id);
        if (it == asks_.end()) return fail(detail::no_longer_open());
        Answered out{std::move(it->second.first), std::move(it->second.second), std::move(secret)};
        asks_.erase(it);
        return out;
    }

    // Parks every ask again under a fresh id, in the order they were parked,
    // so that answers to the old ids match nothing. Nothing is emitted: the
    // holder asks again when it resumes.
    void reissue() {
        std::map<std::uint64_t, std::pair<Ask, T>> again;
        for (auto& [id, entry] : asks_) {
            entry.first.id = draw();
            again.emplace(entry.first.id, std::move(entry));
        }
        asks_ = std::move(again);
    }

    // The continuation parked with the outstanding write; null when none is.
    const T* outstanding_then() const noexcept {
        return outstanding_ ? &outstanding_->second : nullptr;
    }
    std::optional<std::uint64_t> outstanding() const noexcept {
        if (!outstanding_) return std::nullopt;
        return outstanding_->first;
    }
    std::uint64_t next() const noexcept { return next_; }
    const std::map<std::uint64_t, std::pair<Ask, T>>& asks() const noexcept { return asks_; }
    // The parked ask under an id, taken out with its continuation (an
    // operation giving up what it asked for).
    std::optional<std::pair<Ask, T>> take(std::uint64_t id) {
        const auto it = asks_.find(id);
        if (it == asks_.end()) return std::nullopt;
        auto out = std::move(it->second);
        asks_.erase(it);
        return out;
    }

private:
    std::uint64_t draw() noexcept { return next_++; }

    std::optional<std::pair<std::uint64_t, T>> outstanding_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, std::pair<Ask, T>> asks_;
};

}  // namespace relvo_core::device::ledger
