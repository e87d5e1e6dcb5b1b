// The group loop for real: this Mac's member state in a state folder, the
// loop started on the relay transport against the real relay program, in
// the fixture group's room that two of its members unlocked there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "arming_fixture.hpp"
#include "attempt_driver.hpp"
#include "fixture_room.hpp"
#include "relay_fixture.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_mac/presence/presence.hpp"
#include "relvo_mac/relay/transport.hpp"

namespace relvo_mac::presence {
namespace {

using namespace relvo_mac::arming::test;
using namespace std::chrono_literals;
using relvo_relay_testing::RelayProcess;
namespace host = relvo_core::host;

// The room of head 0 and its initialisation frame: the group's threshold
// signature over the room's counter 0, made by the head's first two
// members, each in a signing attempt of its own.
struct FixtureRoom {
    FixtureRoom() : init(test::init_frame_of_head_0(room)) {}

    crypto::Bytes auth() const {
        const auto a = relvo_core::room::signer_auth(room->key(), *room, test::unix_now());
        return crypto::Bytes(a.begin(), a.end());
    }

    std::optional<relvo_core::room::Room> room;
    crypto::Bytes init;
};

TEST(GroupLoopOnTheRelay, JoinsTheLiveRoomAsASignerAndPublishesItsHead) {
    RelayProcess relay{test::test_ca()};
    const relay::Settings settings{relay.url(), test::test_ca().ca()};
    const FixtureRoom room;

    // A signer of the group makes the room at the relay and stays in it.
    auto other = relay::RoomTransport::open(settings, relay::signer_url(relay.url(), room.room->id_hex()),
                                            room.auth(), relay::Clock::now() + 10s);
    ASSERT_TRUE(other) << other.error().to_string();
    ASSERT_TRUE(other->send(room.init));
    const auto made = other->recv(relay::Clock::now() + 10s);
    ASSERT_TRUE(made) << made.error().to_string();
    ASSERT_TRUE(made->is_text());
    EXPECT_EQ(made->text(), "OK:room made");

    Folder f;
    f.write(member_parts());
    std::vector<std::string> ended;
    std::mutex ended_mutex;
    auto started = start(f.saved, f.armed, f.dir.path(), settings, {}, [&](const relvo_core::Result<void>& r) {
        std::lock_guard lock(ended_mutex);
        ended.push_back(r ? "ok" : r.error().debug_string());
    });
    ASSERT_TRUE(started) << started.error().to_string();
    auto& presence = *started;

    // The loop publishes the head it stands at for request workers.
    std::optional<host::Context> context;
    ASSERT_TRUE(test::eventually(
        [&] {
            std::lock_guard lock(presence->context()->mutex);
            context = presence->context()->context;
            return context.has_value();
        },
        30s));
    EXPECT_EQ(context->active, fixture::group().heads[0].id);

    // Joined, it greets the room: the relay forwards only a member's frames,
    // and only to the other members of the live room.
    const auto greeting = other->recv(relay::Clock::now() + 30s);
    ASSERT_TRUE(greeting) << greeting.error().to_string();
    EXPECT_FALSE(greeting->is_text());
    EXPECT_FALSE(greeting->bytes.empty());

    presence->stop();
    std::lock_guard lock(ended_mutex);
    EXPECT_EQ(ended, std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace relvo_mac::presence
