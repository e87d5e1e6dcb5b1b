#include "relvo_mac/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace relvo_mac {
namespace {

using Lines = std::vector<std::string>;

Throttle::Kind refusals_of(const std::string& who) {
    return {who, "refused: " + who, [who](std::uint64_t n) { return who + ": " + std::to_string(n); }};
}
const Throttle::Kind kNobody = refusals_of("uid 65534");
const Throttle::Kind kDaemon = refusals_of("uid 1");
constexpr std::uint64_t kMinute = Throttle::kMinuteMs;
constexpr std::size_t kMost = Throttle::kMostKinds;

Throttle throttle() {
    return Throttle([](std::uint64_t n) { return "others: " + std::to_string(n); });
}

// A kind's first line in a minute goes out at once; the rest are counted
// and told once that minute ends, and the next minute counts afresh, so a
// steady flood writes one line a minute.
TEST(Throttle, OneLineAMinuteForEachKindWithTheCountFoldedIn) {
    auto t = throttle();
    EXPECT_EQ(t.note(kNobody, 1000), Lines{kNobody.line});
    for (std::uint64_t i = 1; i < 312; ++i) EXPECT_EQ(t.note(kNobody, 1000 + i), Lines{});
    // Another kind has minutes of its own.
    EXPECT_EQ(t.note(kDaemon, 5000), Lines{kDaemon.line});
    EXPECT_EQ(t.next_due(), 1000 + kMinute);
    EXPECT_EQ(t.due(1000 + kMinute - 1), Lines{});
    EXPECT_EQ(t.due(1000 + kMinute), Lines{"uid 65534: 312"});

    // Still flooding: counted, never logged on its own.
    EXPECT_EQ(t.note(kNobody, 2000 + kMinute), Lines{});
    EXPECT_EQ(t.note(kNobody, 3000 + kMinute), Lines{});
    // A minute that ended is told before the line that comes with a note.
    EXPECT_EQ(t.note(kNobody, 1000 + 2 * kMinute),
              Lines{"uid 65534: 2"});
    // uid 1 had one connection, already told: its minute ends in silence.
    EXPECT_EQ(t.due(5000 + kMinute), Lines{});
    EXPECT_EQ(t.due(1000 + 3 * kMinute), Lines{"uid 65534: 1"});
    // A quiet minute closes the kind; the next one starts with its line.
    EXPECT_EQ(t.due(1000 + 4 * kMinute), Lines{});
    EXPECT_EQ(t.next_due(), std::nullopt);
    EXPECT_EQ(t.note(kNobody, 1000 + 5 * kMinute), Lines{kNobody.line});
}

Throttle::Kind uid(std::uint32_t n) { return refusals_of("uid " + std::to_string(n)); }

// However many kinds come, only kMostKinds are followed at once: the rest
// are counted together and told in one line when their minute ends. Once
// the followed kinds' minutes end, new kinds have lines of their own again.
TEST(Throttle, AtMostAFewDozenLinesAMinuteWhateverTheNumberOfKinds) {
    auto t = throttle();
    Lines lines;
    for (std::uint32_t i = 0; i < 2000; ++i) {
        const auto got = t.note(uid(10000 + i), 1000 + i);
        lines.insert(lines.end(), got.begin(), got.end());
    }
    Lines first;
    for (std::uint32_t i = 0; i < kMost; ++i) first.push_back(uid(10000 + i).line);
    EXPECT_EQ(lines, first);
    // The followed kinds had one each, already told; the rest end with
    // their minute, which began with the first of them.
    EXPECT_EQ(t.due(1000 + kMost - 1 + kMinute), Lines{});
    EXPECT_EQ(t.next_due(), 1000 + kMost + kMinute);
    EXPECT_EQ(t.due(1000 + kMost + kMinute), Lines{"others: " + std::to_string(2000 - kMost)});
    // Like any kind's, their next minute counts afresh and a quiet one
    // closes them.
    EXPECT_EQ(t.due(1000 + kMost + 2 * kMinute), Lines{});
    EXPECT_EQ(t.next_due(), std::nullopt);
    EXPECT_EQ(t.note(uid(1), 2000 + 2 * kMinute), Lines{uid(1).line});

    // A range of 65,536 uids, each coming back again and again, for ten
    // minutes: every minute of the log holds a bounded number of lines.
    auto flood = throttle();
    std::vector<std::size_t> per_minute(11, 0);
    std::uint32_t next = 0;
    for (std::uint64_t now = 0; now < 10 * kMinute; now += 7) {
        per_minute[now / kMinute] += flood.note(uid(100000 + next), now).size();
        next = (next + 1) % 65536;
    }
    per_minute[10] += flood.due(11 * kMinute).size();
    for (std::size_t m = 0; m < per_minute.size(); ++m) {
        SCOPED_TRACE(m);
        // Each followed kind's first line and its count; the others' count.
        EXPECT_LE(per_minute[m], 2 * kMost + 1);
    }
    EXPECT_GE(*std::max_element(per_minute.begin(), per_minute.end()), kMost);
}

// A refused peer is known by why it was refused and by its uid and its gid:
// an agent of the owner's that comes back every fifty seconds keeps its
// kind open for good, yet another program of the owner's, under another
// group or refused for another reason, gets a line of its own.
TEST(Throttle, TheOwnersRefusedProgramsAreToldApart) {
    const auto agent = refused_peer("not the app", std::pair{501u, 20u}, "agent");
    EXPECT_EQ(agent.counted(1), "refused 1 connection of uid 501, gid 20 in the last minute (not the app)");
    EXPECT_EQ(agent.counted(312), "refused 312 connections of uid 501, gid 20 in the last minute (not the app)");
    EXPECT_EQ(refused_peer("unidentified", std::nullopt, "x").counted(2),
              "refused 2 connections of an unidentified caller in the last minute (unidentified)");

    const struct {
        const char* what;
        Throttle::Kind kind;
    } cases[] = {
        {"another group", refused_peer("not the app", std::pair{501u, 80u}, "another group")},
        {"another reason", refused_peer("not the owner", std::pair{501u, 20u}, "another reason")},
        {"another user", refused_peer("not the app", std::pair{502u, 20u}, "another user")},
        {"unidentified", refused_peer("unidentified", std::nullopt, "unidentified")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = throttle();
        EXPECT_EQ(t.note(agent, 0), Lines{"agent"});
        std::uint64_t now = 0;
        for (int i = 0; i < 5; ++i) (void)t.note(agent, now += 50'000);
        EXPECT_EQ(t.note(c.kind, now + 1), Lines{c.what});
        // The agent itself is still only counted.
        EXPECT_EQ(t.note(agent, now + 2), Lines{});
    }
}

}  // namespace
}  // namespace relvo_mac
