/*
 * Pins down the value semantics of the setup stages and of the change approval, using plain values
 * with no device or relay running. One test fixes the numeric positions of some stages, ends and
 * refusals, then checks that equality looks into the data a stage carries; the other does the same
 * for an approval, one altered field at a time.
 */
#include "relvo_core/device/setup/stage.hpp"

#include <gtest/gtest.h>

#include "relvo_core/change/approval.hpp"
#include "relvo_core/device/setup/own.hpp"

namespace {

namespace setup = relvo_core::device::setup;
namespace stage = relvo_core::device::setup::stage;

// The panel and the group view name stages and ends by their position, so
// the order is part of the value.
TEST(Stage, VariantsInOrderAndCompareByValue) {
    // Positions count from zero, so Ended at 11 is the twelfth alternative; inserting one ahead of
    // it shifts its number and fails here.
    EXPECT_EQ(setup::Stage(stage::Showing{}).index(), 1u);
    EXPECT_EQ(setup::Stage(stage::Emoji{}).index(), 3u);
    EXPECT_EQ(setup::Stage(stage::Waiting{}).index(), 8u);
    EXPECT_EQ(setup::Stage(stage::Ended{}).index(), 11u);
    EXPECT_EQ(setup::End(setup::end::Failed{setup::Reason::of(relvo_core::Error::state("why"))}).index(), 2u);
    EXPECT_EQ(static_cast<int>(setup::Refusal::KeepARecipient), 6);

    // Only the last of the eight entries changes, so a comparison that stops early would call the
    // two codes equal.
    const relvo_core::device::codes::EmojiCode emoji{"a", "b", "c", "d", "e", "f", "g", "h"};
    auto other = emoji;
    other[7] = "\u2601\uFE0F";
    EXPECT_EQ(setup::Stage(stage::Emoji{emoji}), setup::Stage(stage::Emoji{emoji}));
    EXPECT_NE(setup::Stage(stage::Emoji{emoji}), setup::Stage(stage::Emoji{other}));
    EXPECT_NE(setup::Stage(stage::Waiting{false}), setup::Stage(stage::Waiting{true}));
    EXPECT_NE(setup::Stage(stage::Paired{}), setup::Stage(stage::Joined{}));

    const stage::Newcomer newcomer{1, "Mac", {relvo_core::member::KeyBytes{2}}};
    auto renamed = newcomer;
    renamed.name = "Mac mini";
    auto rekeyed = newcomer;
    rekeyed.keys[0][32] = 1;
    EXPECT_EQ(setup::Stage(newcomer), setup::Stage(stage::Newcomer(newcomer)));
    EXPECT_NE(setup::Stage(newcomer), setup::Stage(renamed));
    EXPECT_NE(setup::Stage(newcomer), setup::Stage(rekeyed));

    // The reason sits two variants deep, an end inside a stage, and equality has to reach it.
    const auto refused = [](setup::Refusal r) {
        return setup::Stage(stage::Ended{setup::end::Refused{r}});
    };
    EXPECT_EQ(refused(setup::Refusal::AlreadyInGroup), refused(setup::Refusal::AlreadyInGroup));
    EXPECT_NE(refused(setup::Refusal::AlreadyInGroup), refused(setup::Refusal::NotInGroup));
    EXPECT_NE(refused(setup::Refusal::AlreadyInGroup),
              setup::Stage(stage::Ended{setup::end::Cancelled{}}));
}

TEST(Approval, ComparesFieldByField) {
    using relvo_core::change::Approval;
    // Each altered copy must really differ from this base: retired starts with one key so that
    // clearing it counts as a change.
    const Approval base{"iPhone", relvo_core::change::DeviceKind::Approver, {2}, {{3}}, 2, 3, 4};
    EXPECT_EQ(base, base);
    std::vector<Approval> changed(6, base);
    changed[0].name = "iPad";
    changed[1].kind = relvo_core::change::DeviceKind::AgentHost;
    changed[2].joining[32] = 1;
    changed[3].retired.clear();
    changed[4].threshold = 3;
    changed[5].members_after = 3;
    for (const auto& c : changed) EXPECT_NE(c, base);
}

}  // namespace
