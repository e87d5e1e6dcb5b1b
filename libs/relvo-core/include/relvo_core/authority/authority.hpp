// The authority gate: the one lock of the group core. It guards a small
// summary of the member state the device last committed (the Gate), and
// every secret-bearing action (a frame to the group, a reply to an agent,
// the opening of the sealed password) is checked against it at the moment
// it happens. An action first takes a Ticket for the state it is prepared
// under; later it hands the ticket back to Authority::release, which checks
// it and runs the action with the lock still held, so the gate can't change
// between the check and the action.
//
// The group-loop thread and the helper's request threads share one
// Authority (a std::shared_ptr). A new one is made each time a member state
// is loaded; closing and handing the device to a setup end it for good.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "crypto/bytes.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/history/history.hpp"
#include "relvo_core/saved/membership.hpp"

namespace relvo_core::authority {

using StateId = history::HeadId;

// Which rule of Gate::allows a ticket is checked by; the number is what is
// stored.
enum class Kind : std::uint8_t {
    // The state is the active head and nothing newer is seen.
    Current = 0,
    // A change's attestation frames; the outbox checks these itself under
    // the lock, release never lets one through.
    Attestation = 1,
    // Frames of a prepared change once it is sealed.
    SealedChange = 2,
    // Any state of an unforked group.
    Unforked = 3,
    // Frames bound to the confirmed live room.
    ConfirmedRoom = 4,
    // Only in a forked group: the fork proof.
    ForkOnly = 5,
    // Always, forked or not.
    Always = 6,
};

inline constexpr std::size_t kMaxRuleData = 64;

// A kind with the data it carries: a child state id (Attestation,
// SealedChange), a room and a head state id (ConfirmedRoom), or a short tag
// the gate never reads (Unforked, Always).
class Rule {
public:
    static Rule current() noexcept { return Rule(Kind::Current); }
    static Rule attestation(const StateId& child) noexcept;
    static Rule sealed_change(const StateId& child) noexcept;
    // At most 64 bytes: tags are constants of the code, so a longer one
    // stops the program ("a ticket's data is at most 64 bytes").
    static Rule unforked(crypto::ByteView tag = {}) noexcept;
    static Rule confirmed_room(const StateId& room, const StateId& head) noexcept;
    static Rule fork_only() noexcept { return Rule(Kind::ForkOnly); }
    static Rule always(crypto::ByteView tag = {}) noexcept;

    Kind kind() const noexcept { return kind_; }
    crypto::ByteView data() const noexcept { return {data_.data(), size_}; }
    // The first 32 bytes of the data: the child of kinds 1 and 2, the room
    // of kind 4. Zero bytes for the kinds that carry less.
    StateId first() const noexcept;
    // Bytes 32 to 63: the head of kind 4.
    StateId second() const noexcept;

    bool operator==(const Rule& other) const noexcept {
        return kind_ == other.kind_ && size_ == other.size_ && data_ == other.data_;
    }

private:
    explicit Rule(Kind kind) noexcept : kind_(kind) {}
    Rule(Kind kind, crypto::ByteView data) noexcept;

    Kind kind_ = Kind::Current;
    std::uint8_t size_ = 0;
    std::array<std::uint8_t, kMaxRuleData> data_{};
};

// A snapshot taken for one action: the gate's version when it was taken,
// the state the action was prepared under, and the rule that applies. A
// plain value, copied freely. A frame that goes out without any check
// carries no ticket (an absent std::optional<Ticket>).
struct Ticket {
    std::uint64_t version = 0;
    StateId state{};
    Rule rule = Rule::current();

    Kind kind() const noexcept { return rule.kind(); }
    bool operator==(const Ticket&) const = default;
};

// The member's prepared change as the gate sees it.
struct GateCommitment {
    StateId parent{};
    StateId child{};
    // 1 prepared, 2 sealed, 3 attested.
    std::uint8_t stage = 1;

    bool operator==(const GateCommitment&) const = default;
};

enum class Phase : std::uint8_t {
    // Evidence proved a newer state: waits for its commit.
    AwaitingState = 0,
    // Evidence proved a fork: waits for the fork's record.
    AwaitingFork = 1,
    // Saved evidence is still to be checked.
    Checking = 2,
    Open = 3,
};

struct Gate {
    // The attestation bytes of the member's prepared change, once it holds
    // them.
    std::optional<crypto::Bytes> attestation;
    // Every ticket carries it; raised by one each time evidence settles.
    std::uint64_t version = 0;
    // The saved state's version last loaded.
    std::uint64_t saved_version = 0;
    StateId active{};
    StateId newest{};
    // These three refuse everything; closed and unchecked are for good.
    bool closed = false;
    bool replacing = false;
    bool unchecked = false;
    // What follows active on the room list, when active is on it and not
    // last.
    std::optional<StateId> after_active;
    bool forked = false;
    std::optional<StateId> confirmed_room;
    Phase phase = Phase::Open;
    // In phase AwaitingState, the state whose commit reopens the gate.
    StateId awaited{};
    std::optional<GateCommitment> commitment;

    // A gate born for a loaded member state: version 0, no blocking flag,
    // open unless the member holds saved evidence still to be checked.
    static Gate born(const saved::Membership& member, std::uint64_t saved_version);

    // Copies active, newest, after_active, the commitment with its
    // attestation, the fork flag and the confirmed room from the member
    // state; leaves the versions, the blocking flags and the phase as they
    // are.
    void load(const saved::Membership& member);
    bool allows(const Ticket& ticket) const noexcept;
    // A ticket stamped with this gate's version, for a holder of the lock.
    Ticket ticket(const StateId& state, const Rule& rule) const noexcept {
        return {version, state, rule};
    }

private:
    bool change_allows(const StateId& child, std::uint8_t minimum_stage) const noexcept;
};

// The lock held, and the gate read and changed through it. The lock goes
// when the Held does.
class Held {
public:
    Gate& operator*() noexcept { return *gate_; }
    const Gate& operator*() const noexcept { return *gate_; }
    Gate* operator->() noexcept { return gate_; }
    const Gate* operator->() const noexcept { return gate_; }

private:
    friend class Authority;
    Held(std::unique_lock<std::mutex> lock, Gate& gate) noexcept
        : lock_(std::move(lock)), gate_(&gate) {}

    std::unique_lock<std::mutex> lock_;
    Gate* gate_;
};

// What Authority::release hands back for a callback returning R: R itself
// when it is a Result already, else Result<R>.
template <class R>
struct Released {
    using type = Result<R>;
};
template <class T>
struct Released<Result<T>> {
    using type = Result<T>;
};

class Authority {
public:
    explicit Authority(Gate gate) : gate_(std::move(gate)) {}
    Authority(const Authority&) = delete;
    Authority& operator=(const Authority&) = delete;

    // A new gate for a loaded member state, shared.
    static std::shared_ptr<Authority> create(const saved::Membership& member,
                                             std::uint64_t saved_version);

    // A ticket stamped, under the lock, with the gate's version.
    Ticket ticket(const StateId& state, const Rule& rule);
    Held lock();

    // Under the lock: StaleState for an Attestation ticket and for any
    // ticket the gate refuses; otherwise the callback's result, the
    // callback run with the lock held. Callbacks must not take this gate
    // again. A callback that throws lets the lock go with the exception: a
    // std::mutex carries no poison, so later users carry on with the gate as
    // it stands.
    template <class F>
    typename Released<std::invoke_result_t<F&>>::type release(const Ticket& ticket, F&& callback) {
        using R = std::invoke_result_t<F&>;
        std::lock_guard lock(mutex_);
        if (ticket.kind() == Kind::Attestation || !gate_.allows(ticket))
            return fail(Error::stale_state());
        if constexpr (std::is_void_v<R>) {
            callback();
            return {};
        } else {
            return callback();
        }
    }

    // After a durable write of the member state landed, with the saved
    // state's version: a version not above the gate's, or a closed gate,
    // changes nothing; otherwise the gate reloads and a phase the new state
    // answers reopens.
    void committed(const saved::Membership& member, std::uint64_t saved_version);
    // Brackets the host's replacement of the whole saved state: false when
    // the gate is closed or already replacing. The outcome is the host's: 0
    // replaced, 1 refused with the saved state unchanged, 2 failed; every
    // outcome but 1 closes the gate for good.
    bool begin_replace();
    void end_replace(std::uint8_t outcome);
    // The device was handed over to a setup: refuse everything, for good.
    void unchecked();
    // The loop closed or stopped, or the device retired: refuse everything,
    // for good.
    void close();

private:
    std::mutex mutex_;
    Gate gate_;
};

}  // namespace relvo_core::authority
