// The member device's screen: published at load, then only when it changed.
#include <gtest/gtest.h>

#include <variant>

#include "member_device.hpp"

namespace {

namespace runtime = relvo_core::device::runtime;
namespace fixture = relvo_core::test::fixture;
using relvo_core::test::must;
using relvo_core::test::device::identity_of;
using relvo_core::test::device::Loaded;
using relvo_core::test::device::member_state;
using relvo_core::test::device::public_at;

std::size_t screens(runtime::Device& device) {
    std::size_t n = 0;
    for (const auto& output : device.take())
        n += std::holds_alternative<runtime::output::Screen>(output) ? 1 : 0;
    return n;
}

TEST(DeviceRefresh, PublishesAtLoadAndThenOnlyWhatChanged) {
    Loaded host;
    runtime::Config config{runtime::push::AtOnce{}, {}};
    auto device = must(runtime::Device::load(member_state(), public_at(0), identity_of(1),
                                             host.clock.clock(), config, host.transport));
    EXPECT_EQ(screens(device), 1u);
    ASSERT_TRUE(device.screen);
    EXPECT_EQ(device.screen->devices[0].key, fixture::group().key(1));

    device.refresh();
    device.refresh();
    EXPECT_EQ(screens(device), 0u);

    // Device 2 heard from now: one new screen, however many refreshes.
    device.last_heard[fixture::group().key(2)] = host.clock.now_s();
    device.refresh();
    device.refresh();
    EXPECT_EQ(screens(device), 1u);
    // 120 s on, device 2 is no longer online: the tick publishes it.
    host.clock.advance_s(120);
    device.tick();
    EXPECT_EQ(screens(device), 1u);
}

}  // namespace
