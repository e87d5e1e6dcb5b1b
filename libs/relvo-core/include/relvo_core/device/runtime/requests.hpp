// The item-read requests a member device shows and answers: one row per
// request that passed the approver, keyed by the request's digest, with the
// gate ticket every frame about it leaves under.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "relvo_core/action/action.hpp"
#include "relvo_core/authority/authority.hpp"
#include "relvo_core/member/member.hpp"
#include "relvo_core/request/request.hpp"

namespace relvo_core::device::runtime::requests {

// The most rows a device keeps; a further new request is dropped.
inline constexpr std::size_t kMaxRows = 1024;

namespace status {
// Waiting for the person.
struct Undecided {
    bool operator==(const Undecided&) const = default;
};
struct Approved {
    bool operator==(const Approved&) const = default;
};
struct Declined {
    bool operator==(const Declined&) const = default;
};
// The requester closed the request: its outcome byte, the signers (or
// decliners) it names, and whether this device is among them.
struct Ended {
    std::vector<member::KeyBytes> signers;
    std::uint8_t outcome = 0;
    bool own = false;
    bool operator==(const Ended&) const = default;
};
// The request ran out without an answer from this device.
struct Expired {
    bool operator==(const Expired&) const = default;
};
}  // namespace status

using Status = std::variant<status::Undecided, status::Approved, status::Declined, status::Ended,
                            status::Expired>;

struct Row {
    request::Caller caller;
    action::Action action;
    // Seconds: when the request was made (the panel orders by it) and when
    // it expires.
    std::uint64_t made = 0;
    std::uint64_t expires = 0;
    Status status = status::Undecided{};
    // Kind 0, for the active head when the row was made.
    authority::Ticket ticket;

    bool undecided() const noexcept { return std::holds_alternative<status::Undecided>(status); }
};

}  // namespace relvo_core::device::runtime::requests
