// The setup of a change built from its parent and rebuilt from its
// certificate, and the material a recovered device activates, over the
// fixture group's head 2: the change device 4 confirmed.
#include <gtest/gtest.h>

#include <string>

#include "delivery_fixture.hpp"
#include "relvo_core/activate/evidence.hpp"
#include "relvo_core/setup/evidence.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/saved/head_record.hpp"

namespace {

namespace fx = relvo_core::test::fixture;
using relvo_core::test::error_of;
using relvo_core::test::must;

relvo_core::setup::Change head2_change() {
    const auto& g = fx::group();
    relvo_core::setup::Change c;
    for (auto m : g.heads[1].members) c.staying.push_back(g.key(m));
    for (auto m : g.heads[2].contributors) c.contributors.push_back(g.key(m));
    c.joining = g.key(4);
    c.recovery = g.devices[4].descriptor;
    return c;
}

// The setup the members sent device 4, from head 1 and the change alone,
// and again from the certificate the group made of it.
TEST(Setup, BuiltAndRebuiltAsTheJoiningDeviceConfirmedIt) {
    const auto& g = fx::group();
    const auto confirmed = fx::confirmation();
    const auto epoch = g.heads[1].state().group_epoch();

    auto built = relvo_core::setup::build(g.heads[1].state(), head2_change());
    ASSERT_TRUE(built) << error_of(built);
    EXPECT_FALSE(built->enrollee_binding_signature);
    built->enrollee_binding_signature = confirmed.binding;
    EXPECT_EQ(*built->digest_encoding(epoch), confirmed.setup);

    const auto rebuilt =
        relvo_core::setup::rebuild(g.heads[1].state(), g.heads[2].certificate, g.key(4),
                                   g.devices[4].descriptor, confirmed.binding);
    ASSERT_TRUE(rebuilt) << error_of(rebuilt);
    EXPECT_EQ(*rebuilt, *built);

    // A certificate of another parent: the attesters can't be named.
    EXPECT_EQ(
        error_of(relvo_core::setup::rebuild(g.heads[0].state(), g.heads[2].certificate, g.key(4),
                                            g.devices[4].descriptor, confirmed.binding)),
        "Chain(BrokenLink)");
}

TEST(Setup, BuildRefusals) {
    const auto& g = fx::group();
    const auto& parent = g.heads[1].state();
    auto twice = head2_change();
    twice.staying.push_back(twice.staying.front());
    auto outside = head2_change();
    outside.contributors.push_back(g.key(4));
    auto stranger = head2_change();
    stranger.staying.back() = g.key(4);
    auto unreviewed = head2_change();
    unreviewed.recovery = {1, 2, 3};

    constexpr const char* kOutside =
        "State(\"a change names a device outside the parent, or twice\")";
    EXPECT_EQ(error_of(relvo_core::setup::build(parent, twice)), kOutside);
    EXPECT_EQ(error_of(relvo_core::setup::build(parent, outside)), kOutside);
    EXPECT_EQ(error_of(relvo_core::setup::build(parent, stranger)), kOutside);
    EXPECT_EQ(error_of(relvo_core::setup::build(parent, unreviewed)),
              "State(\"the setup doesn't hold\")");
}

// Device 4 recovers its share at head 2 from its package: the material
// loads as its head, and carries the head's record and packages.
TEST(Activate, RecoveredReadyMakesTheDevicesMaterial) {
    const auto& g = fx::group();
    const auto packages = fx::packages(2);
    const auto record = fx::group_record(2);
    const auto& certificate = g.heads[2].certificate;
    const auto& parent = g.heads[1].state();

    const auto material = relvo_core::activate::recovered_ready(
        certificate, parent, record, packages, g.devices[4].recovery.view(), g.key(4));
    ASSERT_TRUE(material) << error_of(material);
    const auto head = relvo_core::head::Head::load(material->share.view());
    ASSERT_TRUE(head) << error_of(head);
    EXPECT_EQ(head->member_key(), g.key(4));
    EXPECT_EQ(head->public_().state_id(), g.heads[2].id);
    const auto head_record = must(relvo_core::saved::HeadRecord::from_bytes(material->head_record));
    ASSERT_TRUE(head_record.certified());
    EXPECT_EQ(head_record.certified()->certificate, certificate);
    EXPECT_EQ(head_record.certified()->group_record, record);
    ASSERT_EQ(material->packages.size(), packages.size());
    for (std::size_t k = 0; k < packages.size(); ++k)
        EXPECT_EQ(material->packages[k], must(relvo_core::history::write_cbor(packages[k])));

    // Device 3's secret doesn't open device 4's package.
    EXPECT_EQ(error_of(relvo_core::activate::recovered_ready(
                  certificate, parent, record, packages, g.devices[3].recovery.view(), g.key(4))),
              "State(\"this device's package doesn't open\")");
    // A key no package is for.
    EXPECT_EQ(error_of(relvo_core::activate::recovered_ready(
                  certificate, parent, record, packages, g.devices[4].recovery.view(),
                  relvo_core::test::secret_of(77).public_())),
              "State(\"no package for this device\")");
    // The packages must be the head's, all of them.
    const std::vector<relvo_core::test::cs::ForwardSharePackage> some(packages.begin() + 1,
                                                                      packages.end());
    EXPECT_EQ(error_of(relvo_core::activate::recovered_ready(
                  certificate, parent, record, some, g.devices[4].recovery.view(), g.key(4))),
              "State(\"the packages aren't exactly the head's\")");
    // Another head's record.
    EXPECT_NE(error_of(relvo_core::activate::recovered_ready(
                  certificate, parent, fx::group_record(1), packages, g.devices[4].recovery.view(),
                  g.key(4))),
              "ok");
}

}  // namespace
