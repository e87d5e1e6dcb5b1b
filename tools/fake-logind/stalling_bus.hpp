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
#include <thread>

namespace fake_logind {

class StallingBus {
public:
    enum class Stall { silent, hello, late };

    // `behind`: the socket of the bus behind (none for silent).
    StallingBus(const std::filesystem::path& path, Stall stall, std::filesystem::path behind = {},
                std::chrono::milliseconds late = std::chrono::seconds(2));
    ~StallingBus();
    StallingBus(const StallingBus&) = delete;
    StallingBus& operator=(const StallingBus&) = delete;

    bool up() const noexcept { return listener_ >= 0; }
    // Connections taken so far.
    int connections() const noexcept { return connections_.load(); }

private:
    void serve();

    Stall stall_;
    std::filesystem::path behind_;
    std::chrono::milliseconds late_;
    int listener_ = -1;
    int stop_ = -1;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace fake_logind
