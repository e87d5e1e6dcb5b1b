// A system bus that never stops talking, at a socket of a test's own,
// served by a thread of this object's until it goes: it takes a
// connection, answers its Hello (and whatever else it asks, with nothing),
// then sends it logind's PropertiesChanged for a session, one after
// another, as fast as the caller reads them, for `lasting`.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>

#include "served.hpp"

namespace fake_logind {

class FloodingBus {
public:
    FloodingBus(const std::filesystem::path& path, std::chrono::milliseconds lasting);

    bool up() const noexcept { return served_.up(); }
    // Signals sent so far.
    long sent() const noexcept { return sent_.load(); }
    // Callers that closed their connection while the flood still lasted.
    int left_mid_flood() const noexcept { return left_mid_flood_.load(); }

private:
    void serve(int listener, int stop);

    std::chrono::milliseconds lasting_;
    std::atomic<long> sent_{0};
    std::atomic<int> left_mid_flood_{0};
    // Last: it serves once the rest is made, and stops first.
    Served served_;
};

}  // namespace fake_logind
