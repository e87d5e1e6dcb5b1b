// The real relvo-relay and its store's file: what it answers once the file
// is taken from under it, and who may use its folder meanwhile.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>

#include "relvo_relay/hub.hpp"
#include "relvo_relay/store.hpp"
#include "relvo_relay_testing/client.hpp"
#include "relvo_relay_testing/relay_process.hpp"
#include "relvo_relay_testing/rooms.hpp"

namespace {

using relvo_relay::Target;
using relvo_relay_testing::Client;
using relvo_relay_testing::RelayProcess;
using relvo_relay_testing::TempDir;
using relvo_relay_testing::test_ca;
using relvo_relay_testing::TestGroup;
using relvo_relay_testing::TestRoom;
using relvo_relay_testing::unix_now;

// The text a connection is answered with next, or what came instead.
std::string answer(Client& c) {
    const auto got = c.recv();
    if (!got) return "<nothing>";
    return got->text ? got->as_text() : "<binary>";
}

// A signer in the room, signed in (seated once the room is known).
std::unique_ptr<Client> signer(boost::asio::io_context& io, boost::asio::ssl::context& tls, std::uint16_t port,
                               const TestRoom& room) {
    auto c = Client::connect(io, tls, port, room.path(Target::Kind::Signer));
    if (c && !c->send(*room.auth(unix_now()))) return nullptr;
    return c;
}

// rooms.db, its log and its index removed under a running relay: no change is
// answered "OK:" from then on (the one that found the file gone, and every
// one after it, are refused), while a room already known goes on serving
// its members; a second relay on the same folder is refused; started
// again, the relay takes changes again.
TEST(RelayStore, ItsFileRemovedTheRelayKeepsNoMoreChangesAndItsFolder) {
    TempDir store;
    auto tls = relvo_relay_testing::client_tls(test_ca().ca().string());
    boost::asio::io_context io;
    const TestGroup g(0x51), h(0x53), k(0x55);
    const TestRoom a(g, 0x52), c(h, 0x54), d(k, 0x56);
    {
        RelayProcess relay(test_ca(), {"--store", store.path().string()});
        auto first = signer(io, *tls, relay.port(), a);
        ASSERT_TRUE(first && first->send(*a.init()));
        ASSERT_EQ(answer(*first), relvo_relay::kRoomMade);
        auto second = signer(io, *tls, relay.port(), a);
        ASSERT_TRUE(second);

        for (const char* file : {"rooms.db", "rooms.db-wal", "rooms.db-shm"}) {
            ASSERT_TRUE(std::filesystem::remove(store.path() / file)) << file;
        }
        auto maker = signer(io, *tls, relay.port(), c);
        ASSERT_TRUE(maker && maker->send(*c.init()));
        const std::string found_gone = answer(*maker);
        EXPECT_TRUE(found_gone.starts_with("ERR:")) << found_gone;
        ASSERT_TRUE(first->send(*a.registration(*pelu_ssh_auth::cc_key::RelayKey::from_secret_bytes(
            relvo_relay_testing::filled(7)))));
        EXPECT_EQ(answer(*first), relvo_relay::kStoreStopped);
        auto later = signer(io, *tls, relay.port(), d);
        ASSERT_TRUE(later && later->send(*d.init()));
        EXPECT_EQ(answer(*later), relvo_relay::kStoreStopped);

        // The room known goes on.
        const crypto::Bytes hello{'h', 'i'};
        ASSERT_TRUE(second->send(hello));
        const auto heard = first->recv();
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->bytes, hello);

        const auto& ca = test_ca();
        const auto beside = relvo_relay_testing::run({RELVO_RELAY_PROGRAM, "--listen", "localhost:0", "--cert",
                                                      ca.cert().string(), "--key", ca.key().string(), "--store",
                                                      store.path().string()},
                                                     std::chrono::seconds(20));
        EXPECT_EQ(beside.status, 1) << beside.out;
        EXPECT_TRUE(relay.running());
    }
    RelayProcess again(test_ca(), {"--store", store.path().string()});
    auto maker = signer(io, *tls, again.port(), c);
    ASSERT_TRUE(maker && maker->send(*c.init()));
    EXPECT_EQ(answer(*maker), relvo_relay::kRoomMade);
}

}  // namespace
