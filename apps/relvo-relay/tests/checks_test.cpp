// The order in which the signature checks run: the networks take turns,
// the lightest first, and none waits for ever.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/server_state.hpp"

namespace relvo_relay {
namespace {

// Checks with no threads of their own: the test takes them in turn.
struct Taken {
    Checks checks{0};
    std::vector<std::string> ran;

    void post(std::uint8_t wide, std::uint8_t a, const std::string& name) {
        checks.post(ipv4_address({10, wide, 0, a}), [this, name] { ran.push_back(name); });
    }
    // Runs the next n checks; what ran.
    std::vector<std::string> run(std::size_t n) {
        ran.clear();
        for (std::size_t i = 0; i < n; ++i) {
            auto check = checks.next();
            if (!check) break;
            (*check)();
        }
        return ran;
    }
};

using Names = std::vector<std::string>;

// Two wide networks with three checks each waiting (two of one network's
// from addresses of their own) and a device's one from a third: the
// device's goes first, then the oldest of the network with the fewest, and
// every fourth the oldest of all.
TEST(SignatureChecks, TheNetworkWithTheFewestWaitingGoesFirst) {
    Taken t;
    t.post(1, 1, "a1");
    t.post(1, 2, "a2");
    t.post(1, 1, "a3");
    t.post(2, 1, "b1");
    t.post(2, 1, "b2");
    t.post(2, 1, "b3");
    t.post(3, 1, "device");
    EXPECT_EQ(t.run(8), (Names{"device", "a1", "a2", "a3", "b1", "b2", "b3"}));
}

// A network with two checks waiting while networks with one keep coming:
// its oldest runs within four checks, its second within eight.
TEST(SignatureChecks, NoNetworkWaitsForEverBehindLighterOnes) {
    Taken t;
    t.post(9, 1, "heavy1");
    t.post(9, 2, "heavy2");
    std::vector<std::string> ran;
    for (std::uint8_t n = 10; n < 18; ++n) {
        t.post(n, 1, "light" + std::to_string(n));
        for (auto& name : t.run(1)) ran.push_back(name);
    }
    const auto at = [&](const std::string& name) { return std::find(ran.begin(), ran.end(), name) - ran.begin(); };
    EXPECT_LT(at("heavy1"), 4);
    EXPECT_LT(at("heavy2"), 8);
}

}  // namespace
}  // namespace relvo_relay
