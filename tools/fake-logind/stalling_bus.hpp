// A system bus that keeps its callers waiting, at a socket of a test's
// own, served by a thread of this object's until it goes:
//
// - silent: takes every connection and never says a word;
// - hello: the bus behind authenticates the caller, and nothing it says
//   after the caller's BEGIN (the answer to Hello first) ever comes;
// - late: every byte the bus behind says comes `late` after it said it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "served.hpp"

namespace fake_logind {

class StallingBus {
public:
    enum class Stall { silent, hello, late };

    // `behind`: the socket of the bus behind (none for silent).
    StallingBus(const std::filesystem::path& path, Stall stall, std::filesystem::path behind = {},
                std::chrono::milliseconds late = std::chrono::seconds(2));
    StallingBus(const StallingBus&) = delete;
    StallingBus& operator=(const StallingBus&) = delete;

    bool up() const noexcept { return served_.up(); }
    // Connections taken so far.
    int connections() const noexcept { return connections_.load(); }

private:
    void serve(int listener, int stop);

    Stall stall_;
    std::filesystem::path behind_;
    std::chrono::milliseconds late_;
    std::atomic<int> connections_{0};
    // Last: it serves once the rest is made, and stops first.
    Served served_;
};

}  // namespace fake_logind
