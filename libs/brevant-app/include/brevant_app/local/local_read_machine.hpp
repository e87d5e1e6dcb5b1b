// The app's decision about the read the helper offers to settle at this
// Mac: when to register a launch with the helper, when to start the reader,
// when to stop it and when to tell the helper the app is done. Pure: it
// takes the view's "local" object and the reader's fate and returns what to
// do; LocalReads does it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brevant_app/view/group_view.hpp"

namespace brevant_app::local {

// At most this many readers are started for one read.
inline constexpr std::uint32_t kMaxLaunches = 3;

class LocalReadMachine {
public:
    // Register a launch number and its token with the helper (launch 0x1D).
    struct Register {
        std::string receipt;
        std::uint32_t number = 0;
        bool operator==(const Register&) const = default;
    };
    // Start the reader with the token of that number.
    struct Open {
        std::string receipt;
        std::uint32_t number = 0;
        bool operator==(const Open&) const = default;
    };
    // Tell the helper the app is done with the read (done 0x1E).
    struct Done {
        std::string receipt;
        bool operator==(const Done&) const = default;
    };
    // Give the running reader a moment to end by itself, then force it.
    struct StopSoon {
        bool operator==(const StopSoon&) const = default;
    };
    struct ForceQuit {
        bool operator==(const ForceQuit&) const = default;
    };
    using Action = std::variant<Register, Open, Done, StopSoon, ForceQuit>;
    using Actions = std::vector<Action>;

    // The read being tracked.
    std::optional<std::string> receipt;
    // Launch numbers used so far for it.
    std::uint32_t launches = 0;
    // Registered with the helper, reader not started yet.
    std::optional<std::uint32_t> registering;
    // Whose reader runs.
    std::optional<std::uint32_t> running;
    // The helper reported the read bound at least once.
    bool bound = false;
    // The helper reported the read settled.
    bool settled = false;
    // The app is done with the read.
    bool finished = false;

    // The view's "local", or none.
    Actions step(const std::optional<view::LocalReadView>& local);
    Actions next_launch();
    Actions reader_ended();
    Actions bind_timed_out(std::string_view receipt, std::uint32_t number);

    bool operator==(const LocalReadMachine&) const = default;
};

}  // namespace brevant_app::local
