// Bundles a member makes of its membership: for a joining device (the whole
// history from its floor) and for a catch-up answer (from a head the asker
// holds), over hand-made memberships.
#include <gtest/gtest.h>

#include <vector>

#include "delivery_support.hpp"
#include "relvo_core/delivery/delivery.hpp"
#include "saved_fixture.hpp"

namespace {

using relvo_core::delivery::Bundle;
using relvo_core::test::chain;
using relvo_core::test::error_of;
using relvo_core::test::member_of;
using relvo_core::test::must;
using relvo_core::test::package_for;

// Arbitrary bytes: making and reading a bundle carry the group record along without parsing it.
const crypto::Bytes kRecord{9, 8, 7};

// The membership knows heads 0 to 3 with its floor at 1, so the bundle is anchored at head 1 and
// its certificates lead on to head 3.
TEST(BundleOf, CarriesTheWholeHistoryFromTheFloorAndRoundTrips) {
    auto m = member_of(chain(), 4, 1, 3);
    m.rollback = relvo_core::test::sample_rollback();
    const std::vector<crypto::Bytes> stored{package_for(0x20), package_for(0x10)};

    const auto bundle = Bundle::of(m, kRecord, stored);
    ASSERT_TRUE(bundle) << error_of(bundle);
    EXPECT_EQ(bundle->history.anchor(), chain().ids[1]);
    // A joining device holds no earlier head, so the anchor's state has to travel with its id.
    // Answers to a catch-up leave it out.
    ASSERT_TRUE(bundle->history.anchor_state());
    EXPECT_EQ(*bundle->history.anchor_state(), chain().states[1]);
    EXPECT_EQ(bundle->history.certificates(), m.history.certificates());
    EXPECT_EQ(bundle->rooms, must(m.rooms.to_bytes()));
    EXPECT_EQ(bundle->rollback, m.rollback);
    EXPECT_EQ(bundle->record, kRecord);
    ASSERT_EQ(bundle->packages.size(), 2u);
    // The packages were stored as 0x20, 0x10 and come out sorted by owner, as a reader demands.
    EXPECT_EQ(bundle->packages[0].target_identity_id().bytes(), relvo_core::test::fill32(0x10));
    ASSERT_TRUE(bundle->newest());
    EXPECT_EQ(*bundle->newest(), chain().states[3]);

    const auto read = Bundle::from_bytes(must(bundle->to_bytes()));
    ASSERT_TRUE(read) << error_of(read);
    EXPECT_EQ(*read, *bundle);
}

TEST(BundleOf, Refusals) {
    auto forked = member_of(chain(), 4, 1, 3);
    // Apart from this mark the membership equals `current` below, so the fork alone causes the
    // refusal.
    forked.fork =
        relvo_core::forks::Fork{chain().ids[2], chain().ids[3], relvo_core::test::fill32(0xf0)};
    // Knows head 3 like `current`, but itself stands at head 2.
    const auto behind = member_of(chain(), 4, 1, 2);
    const auto current = member_of(chain(), 4, 1, 3);
    std::vector<crypto::Bytes> eleven;
    for (std::uint8_t k = 0; k < 11; ++k) eleven.push_back(package_for(k));

    struct Case {
        const char* what;
        // Held by reference, so the memberships above must outlive the table of cases.
        const relvo_core::saved::Membership& membership;
        std::vector<crypto::Bytes> packages;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"forked", forked, {}, "State(\"only a current member delivers\")"},
        {"a newer head seen", behind, {}, "State(\"only a current member delivers\")"},
        // What no receiver would read is refused when it's made.
        {"two packages for one owner",
         current,
         {package_for(0x20), package_for(0x10), package_for(0x20, 0x77)},
         "Malformed(\"a bundle's packages aren't sorted by owner\")"},
        {"eleven packages", current, eleven, "Malformed(\"a bundle holds too many packages\")"},
        {"a package that isn't one", current, {crypto::Bytes{0xa0}}, "Malformed(\"a package\")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(Bundle::of(c.membership, kRecord, c.packages)), c.expected) << c.what;

    // A group record at the receivers' cap travels; one byte more is refused
    // when the bundle is made, as the receivers would refuse it.
    const auto largest = Bundle::of(current, crypto::Bytes(131'072, 5), {});
    ASSERT_TRUE(largest) << error_of(largest);
    EXPECT_EQ(must(Bundle::from_bytes(must(largest->to_bytes()))), *largest);
    EXPECT_EQ(error_of(Bundle::of(current, crypto::Bytes(131'073, 5), {})),
              "Malformed(\"field too long\")");
}

// The member knows heads 0 to 4, with its floor at 1. An answer can start at any head from the
// floor to the newest, and carries the certificates after it.
TEST(BundleAnswering, HistoryStartsAtTheAskersHead) {
    const auto m = member_of(chain(), 5, 1, 4);
    const auto& ids = chain().ids;

    const auto from_middle = Bundle::answering(m, ids[2], kRecord, {});
    ASSERT_TRUE(from_middle) << error_of(from_middle);
    EXPECT_EQ(from_middle->history.anchor(), ids[2]);
    // The asker named this head because it holds it, so only the id is sent.
    EXPECT_FALSE(from_middle->history.anchor_state());
    // certs[k] leads from head k to head k + 1, so an asker at head 2 gets certs[2] and certs[3],
    // which make heads 3 and 4.
    EXPECT_EQ(from_middle->history.certificates(),
              (std::vector(chain().certs.begin() + 2, chain().certs.begin() + 4)));

    // The floor itself still counts as reached: three certificates, for heads 2, 3 and 4.
    const auto from_floor = Bundle::answering(m, ids[1], kRecord, {});
    ASSERT_TRUE(from_floor) << error_of(from_floor);
    EXPECT_EQ(from_floor->history.certificates().size(), 3u);

    // An asker that's already up to date gets a bundle, not an error, but its history names no
    // state. newest() is then null, so callers must check it, and seal refuses such a bundle.
    const auto from_newest = Bundle::answering(m, ids[4], kRecord, {});
    ASSERT_TRUE(from_newest) << error_of(from_newest);
    EXPECT_TRUE(from_newest->history.certificates().empty());
    EXPECT_EQ(from_newest->newest(), nullptr);

    constexpr const char* kDoesntReach = "State(\"the history doesn't reach that head\")";
    // Head 0 lies below the floor and head 7 beyond the newest head known; both give the same
    // text.
    EXPECT_EQ(error_of(Bundle::answering(m, ids[0], kRecord, {})), kDoesntReach);
    EXPECT_EQ(error_of(Bundle::answering(m, ids[7], kRecord, {})), kDoesntReach);
    // Head 2 is within this history, so the refusal is due to the member standing at head 3 while
    // it knows head 4.
    EXPECT_EQ(error_of(Bundle::answering(member_of(chain(), 5, 1, 3), ids[2], kRecord, {})),
              "State(\"only a current member delivers\")");
}

}  // namespace
