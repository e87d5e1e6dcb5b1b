// The operation ledger and the suspension slot: one write in flight, asks
// parked under ids from the same counter, answers that match nothing
// refused, and the renumbering on suspend.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "relvo_core/device/ledger/ledger.hpp"
#include "relvo_core/device/suspension/suspension.hpp"
#include "test_util.hpp"

namespace {

namespace ledger = relvo_core::device::ledger;
using relvo_core::device::suspension::Suspension;
using relvo_core::test::error_of;

// Continuations may own secrets, so the ledger must take them by move only.
struct Then {
    std::string tag;
    explicit Then(std::string t) : tag(std::move(t)) {}
    Then(Then&&) = default;
    Then& operator=(Then&&) = default;
};

std::vector<ledger::Write> writes(std::uint32_t generation) {
    std::vector<ledger::Write> out;
    out.emplace_back(ledger::Forget{generation});
    return out;
}

ledger::Ask ask_for(std::uint8_t purpose, std::uint8_t subject) {
    ledger::Ask a;
    a.subject.fill(subject);
    a.generation = 2;
    a.purpose = purpose;
    a.kind = ledger::Ask::KeyShare;
    return a;
}

constexpr const char* kNoOutstanding = "State(\"an acknowledgement for no outstanding operation\")";
constexpr const char* kNoLongerOpen = "State(\"a secret for a request that's no longer open\")";

TEST(Ledger, OneWriteInFlight) {
    ledger::Ledger<Then> l;
    auto first = l.run(writes(4), Then("first"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, 1u);
    ASSERT_EQ(first->writes.size(), 1u);
    EXPECT_EQ(std::get<ledger::Forget>(first->writes[0]).generation, 4u);

    // A second write waits for nothing: it is refused, the first untouched.
    EXPECT_EQ(error_of(l.run(writes(5), Then("second"))),
              "State(\"another operation is outstanding\")");
    EXPECT_EQ(l.outstanding(), 1u);

    // An ask in between draws from the same counter; its id acknowledges
    // nothing.
    const auto parked = l.ask(ask_for(1, 7), Then("ask"));
    EXPECT_EQ(parked.id, 2u);
    EXPECT_EQ(error_of(l.done(2)), kNoOutstanding);
    EXPECT_EQ(error_of(l.done(9)), kNoOutstanding);
    EXPECT_EQ(l.outstanding(), 1u);

    auto landed = l.done(1);
    ASSERT_TRUE(landed);
    EXPECT_EQ(landed->tag, "first");
    EXPECT_EQ(error_of(l.done(1)), kNoOutstanding);
    EXPECT_FALSE(l.outstanding());

    // The next write's id is one more than the last drawn, by write or ask.
    auto next = l.run(writes(6), Then("third"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, 3u);
}

TEST(Ledger, AnswersMatchOnlyOpenAsks) {
    ledger::Ledger<Then> l;
    const auto first = l.ask(ask_for(1, 0xAA), Then("a"));
    const auto second = l.ask(ask_for(2, 0xBB), Then("b"));
    EXPECT_EQ(l.asks().size(), 2u);

    auto answered = l.answered(second.id, crypto::SecretBytes(crypto::Bytes{1, 2, 3}));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->ask, second);
    EXPECT_EQ(answered->then.tag, "b");
    EXPECT_EQ(answered->secret.view().size(), 3u);

    EXPECT_EQ(error_of(l.answered(second.id, crypto::SecretBytes(4))), kNoLongerOpen);
    EXPECT_EQ(error_of(l.answered(77, crypto::SecretBytes(4))), kNoLongerOpen);
    ASSERT_EQ(l.asks().size(), 1u);
    EXPECT_EQ(l.asks().begin()->first, first.id);
}

TEST(Ledger, ReissueRenumbersInOrder) {
    ledger::Ledger<Then> l;
    // Ids 1 to 4: a write that landed, an answered ask, another write that
    // landed, and a write still in flight.
    ASSERT_TRUE(l.run({}, Then("1")));
    ASSERT_TRUE(l.done(1));
    ASSERT_TRUE(l.answered(l.ask(ask_for(1, 2), Then("2")).id, {}));
    ASSERT_TRUE(l.run({}, Then("3")));
    ASSERT_TRUE(l.done(3));
    ASSERT_TRUE(l.run({}, Then("4")));
    EXPECT_EQ(l.ask(ask_for(1, 5), Then("five")).id, 5u);
    EXPECT_EQ(l.ask(ask_for(2, 6), Then("six")).id, 6u);
    ASSERT_EQ(l.next(), 7u);

    l.reissue();
    std::vector<std::pair<std::uint64_t, std::string>> now;
    for (const auto& [id, entry] : l.asks()) {
        EXPECT_EQ(entry.first.id, id);
        now.emplace_back(id, entry.second.tag);
    }
    EXPECT_EQ(now, (std::vector<std::pair<std::uint64_t, std::string>>{{7, "five"}, {8, "six"}}));
    // The write in flight is no ask: it stays as it was.
    EXPECT_EQ(l.outstanding(), 4u);

    // An answer to the old number is refused; the new number finds the ask.
    EXPECT_EQ(error_of(l.answered(5, crypto::SecretBytes(4))), kNoLongerOpen);
    auto answered = l.answered(7, crypto::SecretBytes(4));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->then.tag, "five");
    EXPECT_EQ(answered->ask.subject, ask_for(1, 5).subject);
    EXPECT_EQ(answered->ask.id, 7u);

    // With nothing parked, reissuing draws nothing.
    ledger::Ledger<Then> empty;
    empty.reissue();
    EXPECT_EQ(empty.next(), 1u);
    EXPECT_TRUE(empty.asks().empty());
}

TEST(Suspension, HoldsOneContinuationUntilResumed) {
    Suspension<Then> s;
    // Running: a continuation comes straight back to be run.
    auto now = s.park(Then("at once"));
    ASSERT_TRUE(now);
    ASSERT_TRUE(*now);
    EXPECT_EQ((*now)->tag, "at once");
    EXPECT_FALSE(s.resume());

    s.hold();
    s.hold();
    auto kept = s.park(Then("kept"));
    ASSERT_TRUE(kept);
    EXPECT_FALSE(*kept);
    EXPECT_EQ(error_of(s.park(Then("second"))), "State(\"a second continuation parked\")");

    auto resumed = s.resume();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->tag, "kept");
    EXPECT_FALSE(s.held());
    // Resumed with nothing held: no continuation.
    s.hold();
    EXPECT_FALSE(s.resume());
}

}  // namespace
