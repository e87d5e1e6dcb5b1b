// The door's turns: which TLS handshake starts next, how many run, and
// how long a line may grow. Driven without sockets: a started handshake
// is its turn, kept until the test lets it go.
#include <gtest/gtest.h>

#include <deque>
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../src/server_state.hpp"

namespace relvo_relay {
namespace {

// A connection's source: address `a` of wide network 10.`wide`/16 (its
// /24 by `a` as well, so that addresses of one wide network differ).
Address from(int wide, int a) {
    return ipv4_address({10, static_cast<std::uint8_t>(wide), static_cast<std::uint8_t>(a), 1});
}

struct Started {
    std::string who;
    int network;
    Door::Turn turn;
};

// A door whose started handshakes are kept, in the order they started.
struct Doorway {
    explicit Doorway(std::size_t per_network = Door::kPerNetwork, std::size_t in_all = Door::kInAll,
                     std::size_t line = Door::kLinePerNetwork, std::size_t lines = Door::kLineInAll,
                     Door::WhenFull when_full = Door::WhenFull::Refuse)
        : door(Door::make(per_network, in_all, line, lines, when_full)) {}

    bool wait(int wide, int a, const std::string& who) { return wait_from(from(wide, a), wide, who); }
    bool wait_from(const Address& address, int network, const std::string& who) {
        const auto place = door->wait(address, [this, who, network](Door::Turn turn) {
            if (!turn) return dropped.push_back(who);
            started.push_back({who, network, std::move(turn)});
        });
        if (place) places[who] = {address, *place};
        return place.has_value();
    }
    // The oldest handshake in progress makes its flight: its turn goes back.
    void one_done() {
        for (auto& s : started) {
            if (s.turn) {
                s.turn.give_back();
                return;
            }
        }
        FAIL() << "no handshake in progress";
    }
    bool has_started(const std::string& who) const {
        for (const auto& s : started)
            if (s.who == who) return true;
        return false;
    }

    std::shared_ptr<Door> door;
    std::vector<Started> started;
    // Those whose place went to a lighter network, told so, in order.
    std::vector<std::string> dropped;
    // Each one waiting's place in line.
    std::map<std::string, std::pair<Address, std::uint64_t>> places;
    void leave(const std::string& who) { door->leave(places.at(who).first, places.at(who).second); }
};

// Busy networks' handshakes are waiting when a device from a network of
// its own comes; until the device's handshake starts, each busy network
// starts at most one more: one turn of each, never its whole line.
TEST(Door, AnUntouchedNetworkWaitsBehindAtMostOneTurnOfEachBusyNetwork) {
    struct Case {
        const char* name;
        int networks;     // busy wide networks
        int each;         // handshakes waiting in each
        bool interleave;  // arrived network after network, or all mixed
    };
    for (const Case& c : {Case{"one /16", 1, 400, false}, Case{"a crowd of 256 /16s", 256, 4, true},
                          Case{"a crowd, one network after another", 256, 4, false},
                          Case{"a few heavy networks", 8, 100, true}}) {
        SCOPED_TRACE(c.name);
        Doorway d;
        if (c.interleave) {
            for (int k = 0; k < c.each; ++k)
                for (int n = 0; n < c.networks; ++n) ASSERT_TRUE(d.wait(n, k % 200, "flood"));
        } else {
            for (int n = 0; n < c.networks; ++n)
                for (int k = 0; k < c.each; ++k) ASSERT_TRUE(d.wait(n, k % 200, "flood"));
        }
        // Some of the flood is through meanwhile.
        for (int i = 0; i < 20; ++i) d.one_done();
        const std::size_t before = d.started.size();
        ASSERT_TRUE(d.wait_from(ipv4_address({11, 0, 0, 1}), -1, "device"));
        while (!d.has_started("device")) {
            ASSERT_LT(d.started.size(), before + 10'000) << "the device never started";
            d.one_done();
        }
        std::map<int, int> turns;  // flood handshakes started after the device came, by network
        for (std::size_t i = before; i < d.started.size(); ++i)
            if (d.started[i].who == "flood") ++turns[d.started[i].network];
        for (const auto& [network, n] : turns) EXPECT_LE(n, 1) << "network " << network << " went " << n << " times";
        EXPECT_LE(turns.size(), static_cast<std::size_t>(c.networks));
    }
}

// A network holds at most its share of the handshakes in progress: the
// rest of its line waits, and another network's handshake starts at once;
// the next of its own starts when a turn of its own is given back (the
// turn given back when the handshake goes, too).
TEST(Door, ANetworkOverItsShareWaitsInItsOwnLine) {
    Doorway d(2, 8);
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(d.wait(1, k, "a" + std::to_string(k)));
    ASSERT_EQ(d.started.size(), 2u);
    EXPECT_EQ(d.door->in_progress(), 2u);
    EXPECT_EQ(d.door->waiting(), 3u);
    ASSERT_TRUE(d.wait(2, 0, "b"));
    ASSERT_EQ(d.started.size(), 3u);
    EXPECT_EQ(d.started.back().who, "b");
    // b's going frees no turn of a's network.
    d.started.back().turn.give_back();
    EXPECT_EQ(d.started.size(), 3u);
    // a0 goes (its turn dropped with it): a2 starts.
    { const Door::Turn gone = std::move(d.started.front().turn); }
    ASSERT_EQ(d.started.size(), 4u);
    EXPECT_EQ(d.started.back().who, "a2");
    EXPECT_EQ(d.door->in_progress(), 2u);
}

// Nothing starts past the bound in all; each turn given back starts the
// next, the network with the least in hand first.
TEST(Door, AtMostTheBoundInAllRunAndEachTurnGivenBackStartsTheNext) {
    Doorway d(2, 3);
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(d.wait(n, 0, "n" + std::to_string(n)));
    ASSERT_TRUE(d.wait(0, 1, "n0 again"));
    ASSERT_EQ(d.started.size(), 3u);
    EXPECT_EQ(d.door->in_progress(), 3u);
    d.one_done();
    // n3 has nothing in hand, n0 one: n3 first.
    ASSERT_EQ(d.started.size(), 4u);
    EXPECT_EQ(d.started.back().who, "n3");
    d.one_done();
    ASSERT_EQ(d.started.size(), 5u);
    EXPECT_EQ(d.started.back().who, "n0 again");
}

// A network's line and the lines in all have so many places: a connection
// that finds none isn't taken (its start is never called) and the rest
// are served as before; places come back as handshakes start.
TEST(Door, TheLinesAreBounded) {
    Doorway d(1, 1, 3, 5);
    ASSERT_TRUE(d.wait(1, 0, "running"));
    for (int k = 1; k <= 3; ++k) EXPECT_TRUE(d.wait(1, k, "a")) << k;
    EXPECT_FALSE(d.wait(1, 4, "refused"));
    EXPECT_TRUE(d.wait(2, 0, "b0"));
    EXPECT_TRUE(d.wait(3, 0, "c0"));
    EXPECT_FALSE(d.wait(4, 0, "refused"));
    EXPECT_EQ(d.door->waiting(), 5u);
    for (int i = 0; i < 6; ++i) d.one_done();
    EXPECT_FALSE(d.has_started("refused"));
    EXPECT_EQ(d.started.size(), 6u);
    EXPECT_TRUE(d.wait(4, 0, "d0"));
    EXPECT_TRUE(d.has_started("d0"));
}

// Where asked to, lines full in all make room for a network lighter than
// the one with the most waiting: that network's newest is told it has no
// turn (its connection is then cut), and never started. A network's own
// full line, or one as heavy as the heaviest, still finds no place.
TEST(Door, FullLinesMakeRoomFromTheNetworkWithTheMostWaiting) {
    Doorway d(1, 1, 4, 6, Door::WhenFull::MakeRoom);
    ASSERT_TRUE(d.wait(1, 0, "running"));
    for (int k = 1; k <= 4; ++k) ASSERT_TRUE(d.wait(1, k, "a" + std::to_string(k)));
    ASSERT_TRUE(d.wait(2, 0, "b0"));
    ASSERT_TRUE(d.wait(2, 1, "b1"));
    EXPECT_FALSE(d.wait(1, 5, "refused"));  // its own line is full
    EXPECT_TRUE(d.wait(3, 0, "c0"));        // a4 makes way
    EXPECT_TRUE(d.wait(4, 0, "d0"));        // a3 makes way
    EXPECT_FALSE(d.wait(4, 1, "refused"));  // 2 waiting of 1 and of 2 against its 1
    EXPECT_EQ(d.door->waiting(), 6u);
    EXPECT_EQ(d.dropped, (std::vector<std::string>{"a4", "a3"}));
    d.leave("a4");  // its cut finds nothing to give back
    EXPECT_EQ(d.door->waiting(), 6u);
    for (int i = 0; i < 7; ++i) d.one_done();
    std::vector<std::string> started;
    for (const auto& s : d.started) started.push_back(s.who);
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{"a1", "a2", "b0", "b1", "c0", "d0", "running"}));
}

// A connection cut while it waits gives its place back at once: the line
// has room for another, and its start is never called.
TEST(Door, AConnectionThatLeavesGivesItsPlaceBackAtOnce) {
    Doorway d(1, 1, 3, 5);
    ASSERT_TRUE(d.wait(1, 0, "running"));
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(d.wait(1, k, "a" + std::to_string(k)));
    EXPECT_FALSE(d.wait(1, 4, "refused"));
    d.leave("a2");
    EXPECT_EQ(d.door->waiting(), 2u);
    EXPECT_TRUE(d.wait(1, 5, "in a2's place"));
    for (int i = 0; i < 3; ++i) d.one_done();
    EXPECT_FALSE(d.has_started("a2"));
    EXPECT_TRUE(d.has_started("a3"));
    EXPECT_TRUE(d.has_started("in a2's place"));
    EXPECT_EQ(d.door->waiting(), 0u);
}

}  // namespace
}  // namespace relvo_relay
