// What the host loop asks of the host's platform: the loop itself calls
// nothing outside the core. The loop thread runs each effect against the
// Platform and feeds its answer back as an event in the same turn, carrying
// the effect's stamp and number so that a stale answer is recognised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "relvo_core/device/codes/codes.hpp"
#include "relvo_core/device/ledger/ledger.hpp"
#include "relvo_core/device/setup/stage.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/host/network.hpp"

namespace relvo_core::host {

namespace effect {
// Kinds 0 to 3 (the secret's kind): Platform::secret, answered by event 26
// or 28.
struct Ask {
    Stamp stamp;
    std::uint64_t number = 0;
    device::ledger::Ask ask;
};
// Kind 4: Platform::run, answered by event 24 or 25.
struct Write {
    Stamp stamp;
    std::uint64_t operation = 0;
    std::vector<device::ledger::Write> writes;
};
// Kind 6: the loop forgot an ask it had sent; this host keeps no parked
// asks, so nothing is run.
struct ForgetAsk {
    Stamp stamp;
    std::uint64_t number = 0;
};
// Kind 7: Platform::replace, answered by event 36.
struct ReplaceState {
    Stamp stamp;
    std::uint64_t operation = 0;
    std::vector<device::ledger::Write> writes;
};
// Kind 8: Platform::load, answered by event 32 or 33.
struct Load {
    Stamp stamp;
    std::uint64_t number = 0;
};
// Kind 9: a new device's keys, for the code that asked (none for a
// pairing this device starts) and this device's name; answered by event 34
// or 35.
struct Newcomer {
    Stamp stamp;
    std::uint64_t number = 0;
    std::optional<device::codes::Code> code;
    std::string name;
};
// Kind 10: Platform::wipe.
struct Wipe {};
// Kind 11: the loop stopped on this error; the loop thread ends with it.
struct Fail {
    Error error;
};
// Kind 12: Platform::setup_ended: a setup ended other than by finishing,
// with why it failed as the panel shows it, when it failed for a reason.
struct SetupEnded {
    device::setup::End end;
    std::optional<std::string> reason;
};
}  // namespace effect

using Effect =
    std::variant<effect::Ask, effect::Write, effect::ForgetAsk, effect::ReplaceState, effect::Load,
                 effect::Newcomer, effect::Wipe, effect::Fail, effect::SetupEnded>;

// The effect's kind: 0 to 3 for an ask (its secret's kind), then 4 and 6
// to 12 as above; 5 is not used.
std::uint8_t kind(const Effect& effect) noexcept;

}  // namespace relvo_core::host
