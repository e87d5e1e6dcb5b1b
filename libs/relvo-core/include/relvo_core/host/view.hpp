// What the group loop publishes for the panel: the questions put to the
// person at the Mac, the screen of the group, a setup's stage, a problem
// text and the progress of a running operation. The loop thread writes it
// under the view's lock only when something the panel compares changed,
// raising its change count by one, and wakes the panel's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_core/device/ledger/ledger.hpp"
#include "relvo_core/device/progress/progress.hpp"
#include "relvo_core/device/screen/screen.hpp"
#include "relvo_core/device/setup/stage.hpp"
#include "relvo_core/host/panel_messages.hpp"

namespace relvo_core::host {

// A question put to the person: the device's ask it answers, the reference
// the app sends back, and the panel-approval message the app signs (over
// the ask's subject).
struct PersonAsk {
    device::ledger::Ask ask;
    AskReference reference;
    crypto::Bytes message;

    // Why the person is asked: the ask's purpose (0 approve a change, 1
    // approve a request, 2 finish a move, ...).
    std::uint8_t reason() const noexcept { return ask.purpose; }

    bool operator==(const PersonAsk&) const = default;
};

// The emoji of a pairing code waiting for the person's confirmation.
struct Confirmation {
    AskReference reference;
    crypto::Bytes message;

    bool operator==(const Confirmation&) const = default;
};

// What the loop holds, as the panel shows it.
enum class Shown : std::uint8_t {
    Nothing = 0,
    Setup = 1,
    Device = 2,
    // The saved state could not be read.
    Unreadable = 3,
};

// No scan has an outcome to show.
inline constexpr std::uint8_t kNoScanOutcome = 7;

struct View {
    // One more at every publication.
    std::uint64_t count = 0;
    Shown shown = Shown::Nothing;
    std::uint8_t scan_outcome = kNoScanOutcome;
    std::optional<device::screen::Screen> screen;
    std::optional<device::setup::Stage> stage;
    std::optional<std::string> problem;
    std::optional<Confirmation> confirm;
    std::vector<PersonAsk> asks;
    std::optional<device::progress::Progress> progress;
};

// The view shared with the panel's thread, which waits on `changed`.
struct SharedView {
    std::mutex mutex;
    std::condition_variable changed;
    View view;
};

}  // namespace relvo_core::host
