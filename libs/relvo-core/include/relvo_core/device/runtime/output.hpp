// What a state machine of the core (a member device, or a device being set
// up) hands the group loop, and what the member device parks until its host
// answers: the continuation of a ledger operation (Then) and the work that
// follows once a committed save has landed (Next).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "relvo_core/device/ledger/ledger.hpp"
#include "relvo_core/device/progress/progress.hpp"
#include "relvo_core/device/screen/screen.hpp"
#include "relvo_core/device/setup/stage.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/saved/saved.hpp"
#include "relvo_core/wakes/wakes.hpp"

namespace relvo_core::device::runtime {

namespace output {
// Make these writes durable, all or nothing, and acknowledge the id.
struct Run {
    ledger::Operation operation;
};
// Give or decline the secret the ask names.
struct Ask {
    ledger::Ask ask;
};
// Drop the ask with this id wherever it is held.
struct Withdraw {
    std::uint64_t id = 0;
};
// Publish the screen.
struct Screen {
    std::unique_ptr<screen::Screen> screen;
};
// Publish the stage of a device being added.
struct Stage {
    std::unique_ptr<setup::Stage> stage;
};
// Publish the progress; null when there is none to show.
struct Progress {
    std::unique_ptr<progress::Progress> progress;
};
// Replace the whole stored state with what the writes make (a device being
// set up only).
struct Replacement {
    ledger::Operation operation;
};
}  // namespace output

using Output = std::variant<output::Run, output::Ask, output::Withdraw, output::Screen,
                            output::Stage, output::Progress, output::Replacement>;

namespace next {
struct Plain {};
// The room search goes on.
struct Found {};
// A fenced catch-up answer: its key, the time until which it is accepted
// (seconds) and whether its signature checked.
struct Answer {
    protocol::Context key{};
    std::uint64_t until = 0;
    bool checked = false;
    bool operator==(const Answer&) const = default;
};
// Verify the evidence the landed state holds.
struct Verify {
    std::optional<Answer> answer;
};
struct Reconcile {};
// A change's save landed; the version it committed.
struct ChangeSaved {
    std::uint64_t version = 0;
};
// Move to the newest head, whose material waits in the activation.
struct Activate {};
// A move's save landed; the version it committed.
struct Moved {
    std::uint64_t version = 0;
};
// Wake registration calls to queue.
struct Wakes {
    std::vector<wakes::Call> calls;
};
}  // namespace next

using Next = std::variant<next::Plain, next::Found, next::Verify, next::Reconcile,
                          next::ChangeSaved, next::Activate, next::Moved, next::Wakes>;

namespace then {
// The durable write of a commit: the state it makes and what follows once
// it landed.
struct Commit {
    std::unique_ptr<saved::SavedState> state;
    Next next;
};
// The asks' continuations, one per purpose.
struct MoveShare {};
struct ChangeShare {};
struct ChangePassword {};
struct RecoveryUpdate {};
struct ChangeCheckpoint {};
struct RequestShare {};
}  // namespace then

using Then = std::variant<then::Commit, then::MoveShare, then::ChangeShare, then::ChangePassword,
                          then::RecoveryUpdate, then::ChangeCheckpoint, then::RequestShare>;

}  // namespace relvo_core::device::runtime
