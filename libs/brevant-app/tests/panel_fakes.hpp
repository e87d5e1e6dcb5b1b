// The person's session and the reader launcher as the panel model's tests
// and benchmarks play them.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "brevant_app/local/reader_launcher.hpp"
#include "brevant_app/presence/presence.hpp"

namespace brevant_app::panel::test {

// A session that is unlocked with input just now until the test locks it.
struct FakeSession final : presence::PresenceSource {
    std::optional<bool> lock = false;
    std::vector<std::function<void()>> observers;
    std::optional<bool> locked() override { return lock; }
    std::optional<double> idle_seconds() override { return 0.0; }
    void on_lock_changed(std::function<void()> changed) override { observers.push_back(std::move(changed)); }
    void set_lock(bool value) {
        lock = value;
        for (auto& o : observers) o();
    }
};

struct NoLauncher final : local::ReaderLauncher {
    int launches = 0;
    void launch(local::Token, Completion completion) override {
        ++launches;
        completion(nullptr);
    }
    bool prompt_showing() override { return false; }
};

}  // namespace brevant_app::panel::test
