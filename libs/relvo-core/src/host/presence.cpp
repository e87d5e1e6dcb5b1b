/*
 * Drives the group loop on a thread of its own and carries its effects out on the platform.
 * Presence::start moves a Driven into that thread, where run waits for an inbox event or the
 * loop's next deadline and then calls turn or tick. Both end in carry, which feeds the platform's
 * answers back into the loop until no effects are left. The view and context are shared with the
 * Presence, whose stop() joins the thread before it blanks the view.
 */
#include "relvo_core/host/presence.hpp"

#include <algorithm>
#include <deque>
#include <type_traits>
#include <variant>

namespace relvo_core::host {

// Milliseconds to wait, capped at kLongestWait, which also serves when there is no deadline. The
// comparison comes before the subtraction because the values are unsigned: deadline 1500 at 1200
// leaves 300, but at 1600 it must give 0 rather than wrap to a huge wait.
std::uint64_t wait_for(std::optional<std::uint64_t> deadline, std::uint64_t now) noexcept {
    if (!deadline) return kLongestWait;
    return std::min(*deadline > now ? *deadline - now : 0, kLongestWait);
}

Driven Driven::create(std::unique_ptr<Platform> platform, std::shared_ptr<Network> network,
                      Clock clock, device::runtime::Config config, crypto::RandomSource& random) {
    return Driven(Loop::with(std::move(network), std::move(clock), std::move(config), random),
                  std::move(platform));
}

void Driven::tell_key() {
    auto key = platform_->approval_key();
    // key_ starts out unset, so the first call reports even an absent key; later calls speak up
    // only on a change.
    if (key_ && *key_ == key) return;
    key_ = key;
    // Nothing a new key changes needs an effect run.
    (void)loop_.input(event::ApprovalKey{std::move(key)});
}

Result<void> Driven::start() {
    tell_key();
    loop_.begin_load();
    // The load's effects and their answers are worked through before the first tick, so that tick
    // acts on a loop that has already taken them in.
    if (auto carried = carry(loop_.take_effects()); !carried) return carried;
    return tick();
}

Result<void> Driven::tick() {
    if (loop_.stopped()) return std::unexpected(Error::state("the group loop has stopped"));
    // A running device takes precedence over a setup; with neither, the tick still carries out
    // what the loop has queued.
    if (auto* device = loop_.device()) {
        device->tick();
    } else if (auto* setup = loop_.setup()) {
        setup->tick();
    }
    loop_.carry_out();
    loop_.show_waiting();
    return carry(loop_.take_effects());
}

Result<void> Driven::turn(Event event) {
    // The key is refreshed first, so the event is handled under the key the platform holds now.
    tell_key();
    return carry(loop_.input(std::move(event)));
}

// Works first in, first out: with effects A and B, where A's answer produces C, the order is A, B,
// C. Answers go back into the loop on this same thread, so the call returns only when the queue
// has drained.
Result<void> Driven::carry(std::vector<Effect> effects) {
    std::deque<Effect> queue(std::make_move_iterator(effects.begin()),
                             std::make_move_iterator(effects.end()));
    // A Fail effect doesn't cut the run short. The remaining effects are still carried out, and
    // the first error is the one returned.
    std::optional<Error> failed;
    while (!queue.empty()) {
        Effect effect = std::move(queue.front());
        queue.pop_front();
        std::optional<Event> answer;
        std::visit(
            [&](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, effect::Ask>) {
                    auto secret = platform_->secret(e.ask);
                    // The host's locked buffer is copied into the core's
                    // own wiping bytes and dropped (zeroed) at once.
                    if (auto* locked = std::get_if<crypto::LockedSecret>(&secret))
                        answer = event::Secret{e.stamp, e.number,
                                               crypto::SecretBytes(locked->as_bytes())};
                    else
                        answer = event::SecretAbsent{e.stamp, e.number,
                                                     std::get<Absent>(secret).not_held};
                } else if constexpr (std::is_same_v<E, effect::Write>) {
                    // The host reports its own error; the loop only learns
                    // that the write didn't land.
                    if (platform_->run(std::move(e.writes)))
                        answer = event::Written{e.stamp, e.operation};
                    else
                        answer = event::WriteFailed{e.stamp, e.operation};
                } else if constexpr (std::is_same_v<E, effect::ReplaceState>) {
                    // Success and failure travel in the same event here, unlike Write, which has
                    // one event for each.
                    answer = event::Replaced{e.stamp, e.operation,
                                             platform_->replace(std::move(e.writes))};
                } else if constexpr (std::is_same_v<E, effect::Load>) {
                    auto stored = platform_->load();
                    if (stored)
                        answer = event::Loaded{e.stamp, e.number, std::move(*stored)};
                    else
                        answer = event::LoadFailed{e.stamp, e.number, std::move(stored.error())};
                } else if constexpr (std::is_same_v<E, effect::Newcomer>) {
                    auto own = platform_->newcomer(std::move(e.name));
                    if (own)
                        answer = event::NewKeys{e.stamp, e.number, std::move(*own)};
                    else
                        answer = event::NewKeysFailed{e.stamp, e.number, std::move(own.error())};
                } else if constexpr (std::is_same_v<E, effect::Wipe>) {
                    platform_->wipe();
                } else if constexpr (std::is_same_v<E, effect::Fail>) {
                    if (!failed) failed = std::move(e.error);
                } else if constexpr (std::is_same_v<E, effect::SetupEnded>) {
                    platform_->setup_ended(e.end, e.reason);
                } else {
                    // Forgotten asks: this host keeps none parked.
                }
            },
            effect);
        if (!answer) continue;
        for (auto& next : loop_.input(std::move(*answer))) queue.push_back(std::move(next));
    }
    if (failed) return std::unexpected(std::move(*failed));
    return {};
}

Result<void> Presence::run(Driven& driven, Receiver receiver) {
    if (auto started = driven.start(); !started) return started;
    for (;;) {
        auto& loop = driven.loop();
        // Checked on each pass, so a loop stopped by an event or by a closed receiver ends the
        // thread with success. An error from start, tick or turn ends it with that error instead.
        if (loop.stopped()) return {};
        // Worked out afresh each time, since the event just handled may have moved the deadline.
        const std::uint64_t wait = wait_for(loop.next_tick(), loop.now_ms());
        auto received = receiver.receive_for(wait);
        if (std::holds_alternative<Receiver::Timeout>(received)) {
            if (auto ticked = driven.tick(); !ticked) return ticked;
        } else if (std::holds_alternative<Receiver::Closed>(received)) {
            loop.stop();
        } else if (auto turned = driven.turn(std::move(std::get<Event>(received))); !turned) {
            return turned;
        }
    }
}

std::unique_ptr<Presence> Presence::start(Driven driven, std::pair<Inbox, Receiver> inbox,
                                          std::function<void(const Result<void>&)> ended) {
    // Fetched before driven is moved into the thread's closure below; after that move this
    // function can no longer ask it for them.
    auto view = driven.loop().view();
    auto context = driven.loop().context();
    std::unique_ptr<Presence> presence(
        new Presence(inbox.first, std::move(view), std::move(context)));
    presence->thread_ = std::thread([driven = std::move(driven), receiver = std::move(inbox.second),
                                     ended = std::move(ended)]() mutable {
        const auto result = run(driven, std::move(receiver));
        // Runs on the loop's thread, so the callback must not be the one to call stop(), which
        // joins that same thread.
        if (ended) ended(result);
    });
    return presence;
}

void Presence::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (stopped_) return;
    stopped_ = true;
    close(*context_);
    (void)inbox_.send(event::Stop{});
    // The thread has to be gone before the view is blanked, or it could publish over the empty
    // one.
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(view_->mutex);
        // The count carries on through the reset: after 7 the blank view gets 8, so a watcher that
        // compares counts sees a change.
        const std::uint64_t count = view_->view.count + 1;
        view_->view = View{};
        view_->view.count = count;
    }
    view_->changed.notify_all();
}

Presence::~Presence() {
    stop();
}

}  // namespace relvo_core::host
