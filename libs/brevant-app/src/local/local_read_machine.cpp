/*
 * Turns successive views of a local read, and news of its reader process, into actions for the
 * caller to perform. Each launch is first registered, then opened once the view's launched count
 * reaches its number; when its reader ends, the next launch is registered or the read finishes.
 * The state belongs to one receipt and is replaced by another's only when no reader is running.
 */
#include "brevant_app/local/local_read_machine.hpp"

namespace brevant_app::local {

using Actions = LocalReadMachine::Actions;

Actions LocalReadMachine::step(const std::optional<view::LocalReadView>& local) {
    if (!local) return {};
    const auto& v = *local;
    if (receipt == v.receipt) {
        if (finished) return {};
        bound = bound || v.bound;
        Actions actions;
        if (v.settled && !settled) {
            settled = true;
            if (!running) {
                registering.reset();
                // A read nobody launched for needs no done: the helper had
                // nothing of the app's to forget.
                if (v.launched != 0) {
                    finished = true;
                    actions.push_back(Done{*receipt});
                }
            } else {
                actions.push_back(StopSoon{});
            }
        }
        // With registering at 1, a view whose launched is 0 waits and one with 1 opens reader 1.
        // Clearing registering keeps a repeated view from opening it twice.
        if (registering && v.launched >= *registering && !settled) {
            const auto number = *registering;
            registering.reset();
            running = number;
            actions.push_back(Open{v.receipt, number});
        }
        return actions;
    }
    // The old reader ends first; its end brings the next view's read in.
    if (running) return {};
    *this = LocalReadMachine{};
    receipt = v.receipt;
    settled = v.settled;
    if (settled) return {};
    return next_launch();
}

Actions LocalReadMachine::next_launch() {
    if (!receipt) return {};
    if (launches >= kMaxLaunches) {
        finished = true;
        return {Done{*receipt}};
    }
    ++launches;
    registering = launches;
    return {Register{*receipt, launches}};
}

Actions LocalReadMachine::reader_ended() {
    if (!running || finished) return {};
    running.reset();
    // A bound or settled read gets no further launch, however its reader ended.
    if (bound || settled) {
        finished = true;
        return {Done{*receipt}};
    }
    return next_launch();
}

Actions LocalReadMachine::bind_timed_out(std::string_view x, std::uint32_t number) {
    if (receipt == x && running == number && !bound && !finished) return {ForceQuit{}};
    return {};
}

}  // namespace brevant_app::local
