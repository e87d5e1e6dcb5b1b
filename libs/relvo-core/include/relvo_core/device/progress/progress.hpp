// What the panel shows of a running multi-step operation (adding a device,
// a change, catching up, a move): its steps and where it stands. Published
// only when it differs from the last one, so equality is structural.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"

namespace relvo_core::device::progress {

// Which operation, with what tells two runs of one kind apart.
struct Work {
    enum class Kind : std::uint8_t {
        Adding = 0,
        Contributing = 1,
        Joining = 2,
        CatchingUp = 3,
        Moving = 4,
    };
    Kind kind = Kind::Adding;
    // 32 bytes for Adding, Contributing and Moving; none or 16 for Joining
    // and CatchingUp.
    crypto::Bytes payload;

    bool operator==(const Work&) const = default;
};

enum class State : std::uint8_t { Done = 0, Now = 1, Ahead = 2 };

struct Count {
    enum class Unit : std::uint8_t { Devices = 0, Approvals = 1, Parts = 2 };
    std::uint32_t done = 0;
    std::uint32_t of = 0;
    Unit unit = Unit::Devices;

    bool operator==(const Count&) const = default;
};

namespace step {
struct Approvals {
    bool operator==(const Approvals&) const = default;
};
struct NewKeys {
    bool operator==(const NewKeys&) const = default;
};
struct Sealing {
    bool operator==(const Sealing&) const = default;
};
struct Checking {
    bool operator==(const Checking&) const = default;
};
// Material sent to the named device.
struct Sending {
    std::string to;
    bool operator==(const Sending&) const = default;
};
struct WaitingForGroup {
    bool operator==(const WaitingForGroup&) const = default;
};
struct Receiving {
    bool operator==(const Receiving&) const = default;
};
struct UnlockingAndChecking {
    bool operator==(const UnlockingAndChecking&) const = default;
};
struct AskingGroup {
    bool operator==(const AskingGroup&) const = default;
};
struct Opening {
    bool operator==(const Opening&) const = default;
};
struct DevicesUpdated {
    bool operator==(const DevicesUpdated&) const = default;
};
struct SigningMove {
    bool operator==(const SigningMove&) const = default;
};
struct ConfirmingMove {
    bool operator==(const ConfirmingMove&) const = default;
};
}  // namespace step

// The names of steps, in their stored order.
using StepName =
    std::variant<step::Approvals, step::NewKeys, step::Sealing, step::Checking, step::Sending,
                 step::WaitingForGroup, step::Receiving, step::UnlockingAndChecking,
                 step::AskingGroup, step::Opening, step::DevicesUpdated, step::SigningMove,
                 step::ConfirmingMove>;

struct Step {
    std::vector<std::string> waiting_for;
    StepName name;
    std::optional<Count> count;
    bool retrying = false;
    State state = State::Ahead;

    bool operator==(const Step&) const = default;
};

struct Progress {
    std::vector<Step> steps;
    std::size_t now = 0;
    std::uint32_t attempt = 1;
    Work work;

    // The steps named, the one at `index` (the last when it is past the
    // end) current, those before it done. No names stops the program ("a
    // progress has at least one step").
    static Progress at(Work work, std::uint32_t attempt, std::vector<StepName> names,
                       std::size_t index);
    // The devices the current step waits for.
    Progress waiting_for(std::vector<std::string> names) &&;
    // The current step is being tried again.
    Progress retrying() &&;
    // Sets the count of step `index` unless that step is ahead.
    void count(std::size_t index, Count count);

    bool operator==(const Progress&) const = default;
};

// A count saturated to what a u32 holds.
std::uint32_t saturated(std::size_t n) noexcept;

}  // namespace relvo_core::device::progress
