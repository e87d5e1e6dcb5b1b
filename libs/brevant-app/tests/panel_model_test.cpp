// The panel model's rules over fakes: what it sends on which connection,
// and what it keeps of the person's choices.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "panel_model_fixture.hpp"

namespace brevant_app::panel::test {
namespace {

using Heard = PanelConnection::Heard;
using Kind = PanelConnection::Kind;

std::string hex_frame(std::uint8_t kind, std::vector<crypto::Bytes> parts) {
    const std::vector<crypto::ByteView> views(parts.begin(), parts.end());
    return crypto::to_hex(*helper::frames::frame(kind, views));
}

const std::string kLost = "02" + std::string(64, 'a');
const std::string kAway = "03" + std::string(64, 'b');
const std::string kNewcomerKey = "02" + std::string(64, 'c');

GroupView newcomer(std::vector<std::string> away) {
    auto v = with_screen({row(kLost, view::Status::Lost), row(kAway, view::Status::NotOnline),
                          row(kNewcomerKey, view::Status::Joining)});
    v.stage = view::stage::Newcomer{view::DeviceKind::Approver, "Kim's iPhone", std::move(away)};
    return v;
}

TEST_F(PanelModelTest, AModelMadeWithAViewIsStartedAndNeverConnects) {
    auto preview = make(with_screen());
    EXPECT_TRUE(preview->started());
    const int attempts = fake.attempts;
    preview->start();
    loop.advance(std::chrono::seconds(5));
    EXPECT_EQ(fake.attempts, attempts);
    // The app's own model was not started with a view, and connected once.
    EXPECT_FALSE(make()->started());
    EXPECT_EQ(attempts, 1);
}

TEST_F(PanelModelTest, PresenceGoesOutAtTheFirstViewOfEachConnectionAndAtEveryChange) {
    // SetUp's first view, on connection 1, said the person is here.
    EXPECT_EQ(std::ranges::count(first_view, "1c0000000101"), 1) << ::testing::PrintToString(first_view);

    // Later views on that connection: nothing.
    model->apply(with_screen(), 1);
    model->apply(newcomer({kLost}), 1);
    EXPECT_EQ(count_kind(kinds(), Kind::present), 0u);

    // A change between views goes out at once.
    session.set_lock(true);
    loop.run_posted();
    EXPECT_EQ(sent(), std::vector<std::string>{"1c0000000100"});

    // Once the helper is unreachable, changes go nowhere until the next
    // connection's first view.
    model->heard(Heard{Heard::Unreachable{}}, 1);
    session.set_lock(false);
    loop.run_posted();
    EXPECT_TRUE(sent().empty());
    model->apply(with_screen(), 2);
    EXPECT_EQ(sent(), std::vector<std::string>{"1c0000000101"});
    EXPECT_EQ(model->presence_sent(), 2);
}

TEST_F(PanelModelTest, AnObserverAddedWhileTheModelNotifiesLeavesTheOthersWhole) {
    // A window that a change opens (the request window) starts observing
    // from inside that change's notification, and the list of observers
    // grows under the loop that calls them.
    std::vector<int> heard(3, 0);
    int added_heard = 0;
    std::vector<std::unique_ptr<std::uint8_t[]>> reused;
    model->observe([&](PanelModel::Field) {
        ++heard[0];
        if (added_heard > 0 || !reused.empty()) return;
        for (int i = 0; i < 100; ++i) model->observe([&](PanelModel::Field) { ++added_heard; });
        // What the list held before it grew is freed: take it back at once
        // and clear it, as the app's next allocations would.
        for (std::size_t size = 32; size <= 32 * 256; size += 32) {
            reused.emplace_back(new std::uint8_t[size]);
            std::fill_n(reused.back().get(), size, std::uint8_t{0});
        }
    });
    model->observe([&](PanelModel::Field) { ++heard[1]; });
    model->observe([&](PanelModel::Field) { ++heard[2]; });

    model->heard(Heard{Heard::NotOurHelper{}}, 1);
    EXPECT_GT(heard[0], 0);
    EXPECT_EQ(heard[1], heard[0]);
    EXPECT_EQ(heard[2], heard[0]);
    ASSERT_FALSE(reused.empty());

    // The observers added hear every later change, as the others do.
    const auto before = heard;
    model->heard(Heard{Heard::View{with_screen()}}, 2);
    const int later = heard[1] - before[1];
    EXPECT_GT(later, 0);
    EXPECT_EQ(heard[0] - before[0], later);
    EXPECT_EQ(added_heard % 100, 0);
    EXPECT_GE(added_heard, 100 * later);
}

TEST_F(PanelModelTest, AnObserverRemovedWhileTheModelNotifiesHearsNoMore) {
    // A window that a change closes stops observing from inside that
    // change's notification; one may also stop by itself.
    std::vector<int> heard(3, 0);
    std::uint64_t second = 0, third = 0;
    const auto base = model->observers();
    model->observe([&](PanelModel::Field) {
        ++heard[0];
        model->unobserve(second);
    });
    second = model->observe([&](PanelModel::Field) { ++heard[1]; });
    third = model->observe([&](PanelModel::Field) {
        ++heard[2];
        model->unobserve(third);
    });
    model->heard(Heard{Heard::NotOurHelper{}}, 1);
    model->heard(Heard{Heard::View{with_screen()}}, 2);
    EXPECT_GE(heard[0], 2);
    EXPECT_EQ(heard[1], 0);
    EXPECT_EQ(heard[2], 1);
    EXPECT_EQ(model->observers(), base + 1);
}

TEST_F(PanelModelTest, AViewClearsNotOurHelperAndUnreachableLeavesIt) {
    model->heard(Heard{Heard::NotOurHelper{}}, 1);
    EXPECT_TRUE(model->not_our_helper());
    EXPECT_FALSE(model->view());
    model->heard(Heard{Heard::Unreachable{}}, 2);
    EXPECT_TRUE(model->not_our_helper());
    model->heard(Heard{Heard::View{with_screen()}}, 3);
    EXPECT_FALSE(model->not_our_helper());
    EXPECT_TRUE(model->view());
    model->heard(Heard{Heard::Unreachable{}}, 3);
    EXPECT_FALSE(model->not_our_helper());
    EXPECT_FALSE(model->view());
}

TEST_F(PanelModelTest, ANewcomerWithNothingAwayIsAnsweredOnce) {
    model->apply(newcomer({}), 1);
    EXPECT_EQ(sent(), std::vector<std::string>{"15"});
    model->apply(newcomer({}), 1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(PanelModelTest, TheLostDevicesArePresetForRemovalAndThePersonsChoiceKeptForTheSameStage) {
    std::vector<PanelModel::Field> changes;
    model->observe([&](PanelModel::Field f) { changes.push_back(f); });
    model->apply(newcomer({kLost, kAway}), 1);
    EXPECT_EQ(model->removing(), (std::set<std::string>{kLost}));
    // Devices away are waited for: nothing is chosen for the person.
    EXPECT_EQ(count_kind(kinds(), Kind::choose), 0u);

    model->set_removing({kLost, kAway});
    auto later = newcomer({kLost, kAway});
    later.notice = "something else changed";
    model->apply(later, 1);
    EXPECT_EQ(model->removing(), (std::set<std::string>{kLost, kAway}));

    // An equal value notifies nobody.
    changes.clear();
    model->set_removing({kLost, kAway});
    model->apply(later, 1);
    EXPECT_TRUE(changes.empty());

    // The view lost in between: the same stage presets again.
    model->heard(Heard{Heard::Unreachable{}}, 1);
    model->apply(newcomer({kLost, kAway}), 2);
    EXPECT_EQ(model->removing(), (std::set<std::string>{kLost}));
}

TEST_F(PanelModelTest, PairingGoesOutOnceOnAConnectionAfterTheFloorOnceTheHelperHoldsTheKey) {
    const auto pair_name = hex_frame(0x1a, {crypto::Bytes(host.begin(), host.end())});
    using Asking = PairRequest::Asking;

    // The helper doesn't hold the key yet: nothing, and the request stays.
    model->set_pairing(PairRequest{Asking{0, std::nullopt}});
    auto elsewhere = with_screen();
    elsewhere.arming = report(std::string(64, 'e'), std::nullopt, true, true);
    model->apply(elsewhere, 2);
    EXPECT_EQ(count_kind(kinds(), Kind::pair), 0u);
    EXPECT_EQ(model->pairing(), (PairRequest{Asking{0, std::nullopt}}));

    model->set_pairing(PairRequest{Asking{3, std::nullopt}});
    model->apply(holding(), 3);
    EXPECT_EQ(count_kind(kinds(), Kind::pair), 0u);

    model->apply(holding(), 4);
    const auto on_4 = sent();
    EXPECT_EQ(std::ranges::count(on_4, pair_name), 1) << ::testing::PrintToString(on_4);
    EXPECT_EQ(model->pairing(), (PairRequest{Asking{3, 4}}));

    auto again = holding();
    again.notice = "a second view";
    model->apply(again, 4);
    EXPECT_EQ(count_kind(kinds(), Kind::pair), 0u);

    // The helper pairs: the request is held by this connection until the
    // pairing ends.
    GroupView pairing = holding();
    pairing.stage = view::stage::Emoji{{"🐶", "🍎"}};
    model->apply(pairing, 4);
    EXPECT_EQ(model->pairing(), (PairRequest{Asking{3, 4}}));
    EXPECT_EQ(count_kind(kinds(), Kind::pair), 0u);
    // The same helper, still pairing, on the next connection: not asked
    // again.
    model->apply(pairing, 5);
    EXPECT_EQ(count_kind(kinds(), Kind::pair), 0u);
    EXPECT_EQ(model->pairing(), (PairRequest{Asking{3, 5}}));
    // A helper that started again has lost the pairing: asked once again.
    model->apply(holding(), 6);
    EXPECT_EQ(std::ranges::count(sent(), pair_name), 1);
    EXPECT_EQ(model->pairing(), (PairRequest{Asking{3, 6}}));
    // The helper is paired, with no setup window following it: the request
    // ends, and no later connection asks the paired helper again.
    auto paired = holding(with_screen());
    paired.stage = view::stage::Paired{};
    model->apply(paired, 6);
    EXPECT_EQ(model->pairing(), PairRequest{});
    model->apply(holding(with_screen()), 7);
    model->apply(holding(with_screen()), 8);
    EXPECT_EQ(count_kind(kinds(), Kind::pair), 0u);

    // A helper in a group already (pairing again) is asked once all the
    // same, and the request ends with the group's next view.
    model->set_pairing(PairRequest{Asking{7, std::nullopt}});
    model->pair_if_needed();
    EXPECT_EQ(std::ranges::count(sent(), pair_name), 1);
    model->apply(holding(with_screen()), 8);
    EXPECT_EQ(model->pairing(), PairRequest{});
    EXPECT_EQ(count_kind(kinds(), Kind::pair), 0u);

    // A machine without a name pairs as "Mac".
    host.clear();
    model->set_pairing(PairRequest{Asking{0, std::nullopt}});
    model->apply(holding(), 9);
    const auto on_9 = sent();
    EXPECT_EQ(std::ranges::count(on_9, "1a000000034d6163"), 1) << ::testing::PrintToString(on_9);
}

TEST_F(PanelModelTest, ChooseLeavesOutTextsThatArentHexadecimal) {
    model->set_removing({kLost, "not hexadecimal", kAway});
    EXPECT_TRUE(model->choose());
    EXPECT_EQ(sent(), std::vector<std::string>{
                          hex_frame(0x15, {*crypto::from_hex(kLost), *crypto::from_hex(kAway)})});
    model->set_removing({});
    EXPECT_TRUE(model->choose());
    EXPECT_EQ(sent(), std::vector<std::string>{"15"});
}

TEST_F(PanelModelTest, AsksCountOnlyWithAGroupScreen) {
    view::Ask ask{1, "approveChange", "00", "00", std::nullopt};
    GroupView v;
    v.asks = {ask};
    model->apply(v, 1);
    EXPECT_FALSE(model->has_asks());
    v.screen = with_screen().screen;
    model->apply(v, 1);
    EXPECT_TRUE(model->has_asks());
    v.asks.clear();
    model->apply(v, 1);
    EXPECT_FALSE(model->has_asks());
    v.confirm = view::Confirm{"00", "00"};
    model->apply(v, 1);
    EXPECT_TRUE(model->has_asks());
}

}  // namespace
}  // namespace brevant_app::panel::test
