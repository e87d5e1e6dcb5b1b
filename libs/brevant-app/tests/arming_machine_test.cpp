/*
 * Runs ArmingMachine through a table of cases, comparing the actions each pass returns and then
 * the state and the keys left at the end. The passes of a case share one machine, so the marks and
 * key changes of one pass decide what the next may return; giving the same report again is how a
 * case shows that an action is not asked for twice. Further tests look at the hand-over marks
 * directly and at how the current and the target key are picked from the list.
 */
#include "brevant_app/arming/arming_machine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brevant_app::arming {
namespace {

using M = ArmingMachine;
using Actions = std::vector<M::Action>;

ArmingKeyInfo key(std::string id, ArmingMode mode = ArmingMode::anyFinger, std::optional<std::string> replaces = {},
                  std::optional<crypto::Bytes> fingers = {}) {
    return {std::move(id), mode, std::move(replaces), std::move(fingers)};
}

// The flags default to false, so a case can leave them out; when given, they go in the order open,
// whole, disarming.
Report report(std::optional<std::string> held, std::optional<std::string> sealed, bool open = false, bool whole = false,
              bool disarming = false) {
    return {std::move(held), std::move(sealed), open, whole, disarming};
}

// Two sets of fingers whose bytes matter only in that they differ.
const crypto::Bytes P{1, 2, 3}, Q{4, 5, 6};
constexpr auto any = ArmingMode::anyFinger;
constexpr auto enrolled = ArmingMode::enrolledFingers;

// One case: a machine, then passes of (report, connection, here, mode,
// fingers) each with the actions it must return; then the state and the
// machine's keys afterwards.
struct Pass {
    std::optional<Report> report;
    std::int64_t connection = 1;
    bool here = true;
    ArmingMode mode = any;
    std::optional<crypto::Bytes> fingers;
    Actions expected;
};
struct Case {
    std::string name;
    std::vector<ArmingKeyInfo> keys;
    std::vector<Pass> passes;
    M::State state = M::State::ready;
    std::vector<std::string> keys_after;
    // Runs once the keys are set and before the first pass, for a mark that must already be in
    // place; the default does nothing.
    std::function<void(M&)> before = [](M&) {};
};

// In deleteThenRekey the helper is sealed to C and N replaces C, which leaves O over: the first
// pass returns Delete of O, then Rekey from C to N, and the same report again returns nothing. O
// leaves the machine's keys at once, while C stays beside N, as the report still names C.
std::vector<Case> cases() {
    const auto K = report(std::nullopt, std::nullopt);
    const auto sealedK = report("K", "K");
    const auto whole = report("C", "C", true, true);
    return {
        {"noReport", {key("K")}, {{std::nullopt, 1, true, any, {}, {}}}, M::State::ready, {"K"}},
        {"noReportNoKeys", {}, {{std::nullopt, 1, true, any, {}, {}}}, M::State::noKey, {}},
        {"disarming",
         {key("K")},
         {{report(std::nullopt, "K", false, false, true), 1, true, any, {}, {}}},
         M::State::needsTouchID,
         {"K"}},
        {"handOverOncePerReportAndConnection",
         {key("K")},
         {{K, 1, true, any, {}, {M::HandOver{"K"}}},
          {K, 1, true, any, {}, {}},
          {K, 2, true, any, {}, {M::HandOver{"K"}}},
          {report("K", std::nullopt), 2, true, any, {}, {}}},
         M::State::ready,
         {"K"}},
        {"unsealOncePerConnection",
         {key("K")},
         {{sealedK, 1, true, any, {}, {M::Unseal{}}}, {sealedK, 1, true, any, {}, {}}},
         M::State::needsTouchID,
         {"K"}},
        {"noUnsealWhileAway", {key("K")}, {{sealedK, 1, false, any, {}, {}}}, M::State::needsTouchID, {"K"}},
        {"noUnsealOnceCancelled",
         {key("K")},
         {{sealedK, 1, true, any, {}, {}}},
         M::State::needsTouchID,
         {"K"},
         [](M& m) { m.cancelled = true; }},
        {"lostKeyHandsOverTheLastKey",
         {key("A"), key("B")},
         {{report(std::nullopt, "X"), 1, true, any, {}, {M::HandOver{"B"}}},
          {report("B", "X"), 1, true, any, {}, {}}},
         M::State::lostKey,
         {"A", "B"}},
        {"deleteThenRekey",
         {key("C"), key("N", any, "C"), key("O")},
         {{whole, 1, true, any, {}, {M::Delete{{"O"}}, M::Rekey{"C", "N"}}}, {whole, 1, true, any, {}, {}}},
         M::State::ready,
         {"C", "N"}},
        {"modeChangedMakesAKey",
         {key("C")},
         {{whole, 1, true, enrolled, {}, {M::MakeKey{enrolled, "C"}}}},
         M::State::ready,
         {"C"}},
        {"sameFingers", {key("C", enrolled, {}, P)}, {{whole, 1, true, enrolled, P, {}}}, M::State::ready, {"C"}},
        {"otherFingers",
         {key("C", enrolled, {}, P)},
         {{whole, 1, true, enrolled, Q, {M::MakeKey{enrolled, "C"}}}},
         M::State::ready,
         {"C"}},
        {"fingersUnknown", {key("C", enrolled, {}, P)}, {{whole, 1, true, enrolled, {}, {}}}, M::State::ready, {"C"}},
        {"openButNotWhole",
         {key("C"), key("N", any, "C")},
         {{report("C", "C", true, false), 1, true, enrolled, {}, {}}},
         M::State::ready,
         {"C", "N"}},
    };
}

class Machine : public ::testing::TestWithParam<Case> {};

TEST_P(Machine, DecidesAsTheReportSays) {
    const Case& c = GetParam();
    M m;
    m.keys = c.keys;
    c.before(m);
    std::optional<Report> last;
    for (std::size_t i = 0; i < c.passes.size(); ++i) {
        const auto& p = c.passes[i];
        const M before = m;
        // The call changes `m`, so the order of passes matters: report K on connection 1 gives a
        // hand-over, K on 1 again gives nothing, and K on 2 gives the hand-over once more.
        EXPECT_EQ(m.actions(p.report, p.connection, p.here, p.mode, p.fingers), p.expected) << "pass " << i;
        // A report the machine ignores leaves every mark as it was.
        if (!p.report || p.report->disarming) {
            EXPECT_EQ(m, before);
        }
        last = p.report;
    }
    // The state is asked with the last pass's report even when that is empty: one key then gives
    // ready, and no key gives noKey.
    EXPECT_EQ(m.state(last), c.state);
    std::vector<std::string> ids;
    for (const auto& k : m.keys) ids.push_back(k.id);
    // Compared in order, because the order of the list decides which key is picked as current or
    // target.
    EXPECT_EQ(ids, c.keys_after);
}

// GoogleTest takes the case's name into the test's name, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Machine, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The marks: a hand-over is forgotten once the helper holds the key, and
// `cancelled` is the panel model's alone.
TEST(Machine, MarksClearOnlyAsTheHelperTakesTheKey) {
    M m;
    m.keys = {key("K")};
    const auto none = report(std::nullopt, std::nullopt);
    ASSERT_EQ(m.actions(none, 1, true, any, {}), Actions{M::HandOver{"K"}});
    EXPECT_EQ(m.handed_for, none);
    EXPECT_EQ(m.handed_on, 1);
    EXPECT_TRUE(m.actions(report("K", std::nullopt), 1, true, any, {}).empty());
    EXPECT_FALSE(m.handed_for);
    EXPECT_FALSE(m.handed_on);
    m.cancelled = true;
    (void)m.actions(report("K", "K"), 1, true, any, {});
    EXPECT_TRUE(m.cancelled);
}

// The derived keys: with nothing sealed, the first key that replaces none.
TEST(Machine, CurrentAndTargetKeys) {
    M m;
    EXPECT_EQ(m.current_key(std::nullopt), nullptr);
    EXPECT_EQ(m.target_key(std::nullopt), nullptr);
    // N comes first but replaces C, so it is passed over and C is current. A report sealed to D
    // picks D instead, wherever it stands in the list.
    m.keys = {key("N", any, "C"), key("C"), key("D")};
    EXPECT_EQ(m.current_key(std::nullopt)->id, "C");
    EXPECT_EQ(m.current_key(report(std::nullopt, "D"))->id, "D");
    // X is none of the machine's keys, so there is no current key, yet there is still a target: D,
    // the last in the list.
    EXPECT_EQ(m.current_key(report(std::nullopt, "X")), nullptr);
    EXPECT_EQ(m.target_key(report(std::nullopt, "X"))->id, "D");
    m.keys = {key("N", any, "C")};
    // With no key that replaces none, the pick falls back to N rather than to nothing.
    EXPECT_EQ(m.current_key(std::nullopt)->id, "N");
}

}  // namespace
}  // namespace brevant_app::arming
