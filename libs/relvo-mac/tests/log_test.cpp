#include "relvo_mac/log.hpp"

#include <gtest/gtest.h>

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

// A kind's first line in a minute goes out at once; the rest are counted
// and told once that minute ends, and the next minute counts afresh, so a
// steady flood writes one line a minute.
TEST(Throttle, OneLineAMinuteForEachKindWithTheCountFoldedIn) {
    Throttle t;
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

}  // namespace
}  // namespace relvo_mac
