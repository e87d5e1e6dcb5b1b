// The group loop's thread. Driven holds the host loop with the host's
// Platform: it runs each effect the loop asks for and feeds the answer back
// into the loop at once, in the same turn. Presence owns the thread that
// runs it, waiting on the inbox for the next event or the held runtime's
// next deadline, never more than a second.
//
// The helper builds the inbox and the Driven when it starts, starts the
// thread, hands copies of the inbox to its panel handler, relay threads and
// arming code, and stops the thread through Presence::stop (on its own
// thread, never the loop's). A loop that ends on an error ends the helper,
// which its service manager then starts again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/host/inbox.hpp"
#include "relvo_core/host/loop.hpp"
#include "relvo_core/host/platform.hpp"

namespace relvo_core::host {

// The longest the loop waits without a timer turn.
inline constexpr std::uint64_t kLongestWait = 1000;

// How long to wait for the next event, in milliseconds: until the deadline,
// but not below zero nor above a second; a second without one.
std::uint64_t wait_for(std::optional<std::uint64_t> deadline, std::uint64_t now) noexcept;

class Driven {
public:
    static Driven create(std::unique_ptr<Platform> platform, std::shared_ptr<Network> network,
                         Clock clock, device::runtime::Config config,
                         crypto::RandomSource& random = crypto::os_random());

    // The first turn: the approval key, the first load, the effects it
    // brings, then a timer turn.
    Result<void> start();
    // A timer turn: the held runtime's timers, then its outputs. State "the
    // group loop has stopped" once the loop has.
    Result<void> tick();
    // Polls the approval key; a changed one reaches the loop as event 37.
    // Timer turns don't poll it: only events and the start do.
    void tell_key();
    // Runs the effects in order against the Platform, feeding each answer
    // back to the loop at once and running what that queues. A Fail effect
    // ends the run with its error once the rest is run.
    Result<void> carry(std::vector<Effect> effects);
    // One event: the key is polled, the loop takes the event and its
    // effects are run.
    Result<void> turn(Event event);

    Loop& loop() noexcept { return loop_; }
    const Loop& loop() const noexcept { return loop_; }
    Platform& platform() noexcept { return *platform_; }

private:
    Driven(Loop loop, std::unique_ptr<Platform> platform)
        : loop_(std::move(loop)), platform_(std::move(platform)) {}

    Loop loop_;
    std::unique_ptr<Platform> platform_;
    // None until polled; then the last answer.
    std::optional<std::optional<crypto::Bytes>> key_;
};

class Presence {
public:
    // Starts the loop thread on `driven` and the receiving side of `inbox`.
    // `ended` runs on the loop thread with the loop's result when it ends.
    static std::unique_ptr<Presence> start(Driven driven, std::pair<Inbox, Receiver> inbox,
                                           std::function<void(const Result<void>&)> ended = {});

    // The thread's body: start, then turns until the loop stops (success)
    // or fails (its error).
    static Result<void> run(Driven& driven, Receiver receiver);

    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;
    ~Presence();

    // Another copy of the sending side.
    Inbox inbox() const { return inbox_; }
    const std::shared_ptr<SharedView>& view() const noexcept { return view_; }
    const std::shared_ptr<ContextSlot>& context() const noexcept { return context_; }

    // Closes the published context, tells the loop to stop, waits for its
    // thread, and leaves the panel an empty view with a raised count. Not
    // on the loop thread.
    void stop();

private:
    Presence(Inbox inbox, std::shared_ptr<SharedView> view, std::shared_ptr<ContextSlot> context)
        : inbox_(std::move(inbox)), view_(std::move(view)), context_(std::move(context)) {}

    Inbox inbox_;
    std::shared_ptr<SharedView> view_;
    std::shared_ptr<ContextSlot> context_;
    std::thread thread_;
    bool stopped_ = false;
};

}  // namespace relvo_core::host
