// A member device in its room: frames taken or held, item-read requests
// that become rows and asks, the person's answer through the host, and the
// room connection. The requester's side is the library's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "crosscheck.hpp"
#include "member_device.hpp"
#include "read_room.hpp"
#include "relvo_core/protocol/frame.hpp"
#include "relvo_core/room/room.hpp"

namespace relvo_core::test {
namespace {

namespace runtime = relvo_core::device::runtime;
namespace ledger = relvo_core::device::ledger;
using device::FakeConnection;
using device::Loaded;
using read::Frames;

std::vector<ledger::Ask> asks_in(const std::vector<runtime::Output>& outputs) {
    std::vector<ledger::Ask> out;
    for (const auto& o : outputs)
        if (const auto* ask = std::get_if<runtime::output::Ask>(&o)) out.push_back(ask->ask);
    return out;
}

std::vector<std::uint64_t> withdrawn_in(const std::vector<runtime::Output>& outputs) {
    std::vector<std::uint64_t> out;
    for (const auto& o : outputs)
        if (const auto* w = std::get_if<runtime::output::Withdraw>(&o)) out.push_back(w->id);
    return out;
}

// A member device of head 0 joined to the room, as a party of the read
// room: every frame of the room goes to Device::frame, and what its outbox
// sends comes back out.
struct Member {
    Loaded host;
    runtime::Device device;
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    std::size_t seen = 0;
    std::vector<ledger::Ask> asks;
    std::vector<std::uint64_t> withdrawn;

    Member(std::size_t d, std::uint64_t now) : device(host.device(d)) {
        *host.clock.ms = now * 1000;
        device.tick();
        EXPECT_EQ(host.transport->joins.size(), 1u);
        device.connected(host.transport->joins.back().join_number, connection);
        sent();  // its hello
    }

    // What left since the last call; the clock moves as the pace asks.
    Frames sent() {
        for (int guard = 0; guard < 64 && !device.outbox.queue.empty(); ++guard) {
            *host.clock.ms = std::max(*host.clock.ms, device.outbox.next_send);
            device.flush();
        }
        const auto outputs = device.take();
        for (const auto id : withdrawn_in(outputs)) withdrawn.push_back(id);
        for (auto& ask : asks_in(outputs)) asks.push_back(ask);
        Frames out(connection->room->begin() + static_cast<std::ptrdiff_t>(seen),
                   connection->room->end());
        seen = connection->room->size();
        return out;
    }

    Frames take(crypto::ByteView frame, std::uint64_t now) {
        *host.clock.ms = std::max(*host.clock.ms, now * 1000);
        device.frame(crypto::Bytes(frame.begin(), frame.end()));
        return sent();
    }

    Frames approve() {
        const auto id = asks.back().id;
        EXPECT_TRUE(device.secret(id, crypto::SecretBytes(fixture::group().stored(0, device_number()))));
        return sent();
    }
    Frames decline() {
        device.declined(asks.back().id);
        return sent();
    }
    std::size_t device_number() const {
        for (std::size_t d = 0; d < 3; ++d)
            if (fixture::group().key(d) == device.identity->public_key()) return d;
        return 99;
    }
};

struct Room : read::BasicRoom<Member> {
    Room() : BasicRoom(0, 910) {}

    std::string opened() {
        std::vector<std::uint8_t> out(64);
        auto n = requester->open(own.context(), read::records().devices[0], now, out, rng);
        if (!n) return n.error().debug_string();
        return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
    }
};

TEST(DeviceRequests, AReadApprovedThroughTheHost) {
    Room room;
    Member one(1, room.now), two(2, room.now);
    room.approvers = {&one, &two};
    room.open_request();
    const auto digest = room.requester->digest();
    for (auto* m : {&one, &two}) {
        ASSERT_EQ(m->asks.size(), 1u);
        EXPECT_EQ(m->asks[0].purpose, ledger::Ask::ItemReadApproval);
        EXPECT_EQ(m->asks[0].kind, ledger::Ask::KeyShare);
        EXPECT_EQ(m->asks[0].subject, digest);
        EXPECT_EQ(m->asks[0].about, fixture::group().heads[0].id);
        ASSERT_TRUE(m->device.requests.contains(digest));
        EXPECT_TRUE(m->device.requests.at(digest).undecided());
    }

    room.carry(one.approve());
    ASSERT_EQ(room.requester->outcome().kind, requester::Outcome::Kind::Approved);
    EXPECT_EQ(room.opened(), read::records().password);
    for (auto* m : {&one, &two}) {
        const auto* ended = std::get_if<runtime::requests::status::Ended>(
            &m->device.requests.at(digest).status);
        ASSERT_NE(ended, nullptr);
        EXPECT_EQ(ended->outcome, static_cast<std::uint8_t>(protocol::Outcome::Kind::Approved));
        EXPECT_EQ(ended->signers, room.signers_of({0, 1}));
        EXPECT_EQ(ended->own, m == &one);
        EXPECT_TRUE(m->device.ledger.asks().empty());
    }
    // Both asks are gone from the host: device 1's answered, device 2's
    // withdrawn once the close ended the request.
    EXPECT_EQ(one.withdrawn, std::vector<std::uint64_t>{one.asks[0].id});
    EXPECT_EQ(two.withdrawn, std::vector<std::uint64_t>{two.asks[0].id});
}

TEST(DeviceRequests, AReadDeclinedThroughTheHost) {
    Room room;
    Member one(1, room.now), two(2, room.now);
    room.approvers = {&one, &two};
    room.open_request();
    const auto digest = room.requester->digest();
    room.carry(one.decline());
    EXPECT_TRUE(std::holds_alternative<runtime::requests::status::Declined>(
        one.device.requests.at(digest).status));
    room.carry(two.decline());
    ASSERT_EQ(room.requester->outcome().kind, requester::Outcome::Kind::Declined);
    for (auto* m : {&one, &two}) {
        const auto* ended = std::get_if<runtime::requests::status::Ended>(
            &m->device.requests.at(digest).status);
        ASSERT_NE(ended, nullptr);
        EXPECT_EQ(ended->outcome, static_cast<std::uint8_t>(protocol::Outcome::Kind::Declined));
        EXPECT_TRUE(ended->own);
    }
}

using read::request_frame;

TEST(DeviceRequests, RowsOnePerRequestAndAtMost1024) {
    Loaded host;
    auto device = host.device(1);
    const auto frame = request_frame(host.clock.now_s(), 31);
    device.frame(frame);
    device.frame(frame);
    EXPECT_EQ(device.requests.size(), 1u);
    EXPECT_EQ(asks_in(device.take()).size(), 1u);

    // A full table takes no new request.
    const auto row = device.requests.begin()->second;
    for (std::uint32_t i = 0; device.requests.size() < runtime::requests::kMaxRows; ++i) {
        runtime::Hash digest{};
        std::copy_n(reinterpret_cast<const std::uint8_t*>(&i), 4, digest.begin() + 1);
        digest[0] = 0xee;
        device.requests.emplace(digest, row);
    }
    device.frame(request_frame(host.clock.now_s(), 32));
    EXPECT_EQ(device.requests.size(), runtime::requests::kMaxRows);
    EXPECT_TRUE(asks_in(device.take()).empty());
}

TEST(DeviceRequests, ARowWhoseTicketTheGateRefusesEnds) {
    Loaded host;
    auto device = host.device(1);
    device.frame(request_frame(host.clock.now_s(), 33));
    const auto asks = asks_in(device.take());
    ASSERT_EQ(asks.size(), 1u);
    // A commit moves the active head: the row's ticket is refused, though
    // the request hasn't expired, and the tick after the commit ends it.
    ASSERT_TRUE(device.commit_member(fixture::member_at(2), runtime::next::Plain{}));
    ASSERT_TRUE(device.done(device.ledger.outstanding().value()));
    EXPECT_TRUE(device.requests.empty());
    EXPECT_EQ(withdrawn_in(device.take()), std::vector<std::uint64_t>{asks[0].id});
}

TEST(DeviceRequests, ExpiredRowsEndAtTheTick) {
    Loaded host;
    auto device = host.device(1);
    device.frame(request_frame(host.clock.now_s(), 34));
    ASSERT_EQ(device.requests.size(), 1u);
    const auto expires = device.requests.begin()->second.expires;
    EXPECT_EQ(device.next_tick(), std::optional<std::uint64_t>(
                                      std::min(expires, device.approver.next_deadline().value()) *
                                      1000));
    *host.clock.ms = expires * 1000;
    device.tick();
    EXPECT_TRUE(device.requests.empty());
}

TEST(DeviceSecrets, AnAnswerTheRequestNoLongerTakes) {
    Loaded host;
    auto device = host.device(1);
    device.frame(request_frame(host.clock.now_s(), 35));
    const auto ask = asks_in(device.take()).at(0);
    ASSERT_NE(device.set_status(ask.subject, runtime::requests::status::Approved{}), nullptr);
    crypto::SecretBytes share(fixture::group().stored(0, 1));
    EXPECT_EQ(error_of_void(device.secret(ask.id, std::move(share))),
              state_text("the request no longer takes an approval"));
    EXPECT_TRUE(device.requests.empty());
    crypto::SecretBytes again(fixture::group().stored(0, 1));
    EXPECT_EQ(error_of_void(device.secret(ask.id, std::move(again))),
              state_text("a secret for a request that's no longer open"));
    EXPECT_EQ(again.size(), 0u);  // refused where it stood
    EXPECT_EQ(device.set_status(ask.subject, runtime::requests::status::Declined{}), nullptr);
}

TEST(DeviceSecrets, ASecretBeforeTheAppWentAwayIsRefused) {
    Loaded host;
    auto device = host.device(1);
    device.frame(request_frame(host.clock.now_s(), 36));
    const auto ask = asks_in(device.take()).at(0);
    device.suspend();
    crypto::SecretBytes share(fixture::group().stored(0, 1));
    EXPECT_EQ(error_of_void(device.secret(ask.id, std::move(share))),
              state_text("a secret for a request that's no longer open"));
    EXPECT_EQ(share.size(), 0u);
    ASSERT_TRUE(device.resume());
    const auto again = asks_in(device.take());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].id, ask.id);
    EXPECT_EQ(again[0].subject, ask.subject);
    // Under its new id the share is taken and the approval queued.
    ASSERT_TRUE(device.secret(again[0].id, crypto::SecretBytes(fixture::group().stored(0, 1))));
    EXPECT_TRUE(std::holds_alternative<runtime::requests::status::Approved>(
        device.requests.at(ask.subject).status));
    EXPECT_EQ(device.outbox.queue.size(), 1u);
}

TEST(DeviceSecrets, ADeclineTheGateRefusesSendsNothing) {
    Loaded host;
    auto device = host.device(1);
    device.frame(request_frame(host.clock.now_s(), 37));
    const auto ask = asks_in(device.take()).at(0);
    device.authority->close();
    device.declined(ask.id);
    EXPECT_TRUE(device.requests.empty());
    EXPECT_TRUE(device.outbox.queue.empty());
}

TEST(DeviceSecrets, HeldWhileAWriteIsOutAndDroppedOnceItsAskIsGone) {
    Loaded host;
    auto device = host.device(1);
    device.frame(request_frame(host.clock.now_s(), 38));
    device.frame(request_frame(host.clock.now_s(), 39));
    const auto asks = asks_in(device.take());
    ASSERT_EQ(asks.size(), 2u);
    ASSERT_TRUE(device.commit_member(device.member(), runtime::next::Plain{}));
    ASSERT_TRUE(device.secret(asks[0].id, crypto::SecretBytes(fixture::group().stored(0, 1))));
    ASSERT_TRUE(device.secret(asks[1].id, crypto::SecretBytes(fixture::group().stored(0, 1))));
    EXPECT_EQ(device.inputs.size(), 2u);
    // The first request ends while its secret waits: the next pruning drops
    // that secret; the other is taken once the write lands.
    device.end_request(asks[0].subject);
    ASSERT_EQ(device.inputs.size(), 1u);
    EXPECT_EQ(std::get<runtime::input::Secret>(device.inputs[0]).id, asks[1].id);
    ASSERT_TRUE(device.done(device.ledger.outstanding().value()));
    EXPECT_TRUE(device.inputs.empty());
    EXPECT_TRUE(std::holds_alternative<runtime::requests::status::Approved>(
        device.requests.at(asks[1].subject).status));
}

TEST(DeviceSecrets, RequestsAreTakenOnlyAtTheNewestHeadThroughAnOpenGate) {
    const auto& g = fixture::group();
    Loaded host;
    EXPECT_TRUE(host.device(1).takes_requests());

    auto behind = fixture::member_at(2);
    behind.active = g.heads[0].id;
    auto device = must(host.load(1, saved::SavedState{saved::Member{behind}, 3},
                                 device::public_at(0)));
    EXPECT_FALSE(device.takes_requests());
    device.frame(request_frame(host.clock.now_s(), 40));
    EXPECT_TRUE(device.requests.empty());

    auto checking = fixture::member_at(1);
    checking.checking = saved::Checking{1, crypto::Bytes(8, 1), crypto::Bytes(4, 2)};
    EXPECT_FALSE(must(host.load(1, saved::SavedState{saved::Member{checking}, 3},
                                device::public_at(0)))
                     .takes_requests());
}

TEST(DeviceFrames, SizesHeldInputsAndKindsNobodyTakes) {
    const auto& g = fixture::group();
    Loaded host;
    auto device = host.device(1);

    // A kind-2 approval is the requester's: read, heard from, ignored.
    crypto::DeterministicRandom rng(5);
    const auto approval = must(protocol::seal_within(
        protocol::make_context(protocol::MessageKind::Approval, g.heads[0].id,
                               crypto::ByteArray<32>{}),
        std::vector<member::KeyBytes>{g.key(1)}, crypto::Bytes{1}, g.secret(0), 262'144, rng));
    device.frame(approval);
    EXPECT_EQ(device.last_heard.at(g.key(0)), host.clock.now_s());
    EXPECT_TRUE(device.requests.empty());
    // Nothing for the host but the screen, which now shows device 0 online.
    const auto outputs = device.take();
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<runtime::output::Screen>(outputs[0]));
    for (const auto& row : std::get<runtime::output::Screen>(outputs[0]).screen->devices) {
        if (row.key == g.key(0)) { EXPECT_TRUE(row.online); }
    }
    device.last_heard.clear();
    device.frame({});
    EXPECT_TRUE(device.last_heard.empty());

    // Held while a write is out: up to 262,144 bytes, and 128 inputs of
    // any kind, a held secret among them.
    device.frame(request_frame(host.clock.now_s(), 41));
    const auto ask = asks_in(device.take()).at(0);
    ASSERT_TRUE(device.commit_member(device.member(), runtime::next::Plain{}));
    device.frame(crypto::Bytes(262'145, 0x20));
    EXPECT_TRUE(device.inputs.empty());
    device.frame(crypto::Bytes(262'144, 0x20));
    ASSERT_TRUE(device.secret(ask.id, crypto::SecretBytes(g.stored(0, 1))));
    EXPECT_EQ(device.inputs.size(), 2u);
    for (int i = 0; i < 126; ++i) device.frame(crypto::Bytes{0x20, static_cast<std::uint8_t>(i)});
    EXPECT_EQ(device.inputs.size(), 128u);
    device.frame(crypto::Bytes{0x21});
    EXPECT_EQ(device.inputs.size(), 128u);
    EXPECT_EQ(std::get<runtime::input::Frame>(device.inputs.back()).bytes,
              (crypto::Bytes{0x20, 125}));
}

TEST(DeviceFrames, HeldFramesAreTakenInOrderOnceTheWriteLands) {
    Loaded host;
    auto device = host.device(1);
    std::vector<crypto::Bytes> frames;
    for (std::uint64_t seed : {51, 52, 53}) frames.push_back(request_frame(host.clock.now_s(), seed));
    ASSERT_TRUE(device.commit_member(device.member(), runtime::next::Plain{}));
    for (const auto& f : frames) device.frame(f);
    EXPECT_EQ(device.inputs.size(), 3u);
    EXPECT_TRUE(device.requests.empty());
    (void)device.take();
    ASSERT_TRUE(device.done(device.ledger.outstanding().value()));
    EXPECT_TRUE(device.inputs.empty());
    // Their asks were parked in arrival order.
    const auto asks = asks_in(device.take());
    ASSERT_EQ(asks.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        auto unchecked = must(protocol::Unchecked::read(frames[i]));
        EXPECT_EQ(asks[i].subject, unchecked.tail());
    }
}

TEST(DeviceFrames, ALongMessageIsMarkedWhileItArrives) {
    const auto& g = fixture::group();
    Loaded host;
    auto device = host.device(1);
    crypto::DeterministicRandom rng(9);
    const auto context = protocol::make_context(protocol::MessageKind::Reconcile, g.heads[0].id,
                                                crypto::ByteArray<32>{});
    const auto message = must(protocol::seal_within(
        context, std::vector<member::KeyBytes>{g.key(1), g.key(2)}, crypto::Bytes(200'000, 7),
        g.secret(0), 262'144, rng));
    const pieces::Route route{11, context, {}, {}};
    pieces::TransferId id{};
    id.fill(0x5a);
    const auto now = host.clock.now_s();
    const auto sending = must(pieces::Sending::create(false, route, message, id, now, g.secret(0)));
    const auto& frames = sending.frames();
    ASSERT_EQ(frames.size(), 3u);  // the manifest and two pieces

    device.frame(frames[0]);
    device.frame(frames[1]);
    ASSERT_EQ(device.transfer_marks.size(), 1u);
    const auto mark = device.transfer_marks[0];
    EXPECT_EQ(mark.sender, g.key(0));
    EXPECT_EQ(mark.transfer_id, id);
    EXPECT_EQ(mark.kind, 11);
    EXPECT_EQ(mark.start, now);
    EXPECT_EQ(mark.deadline, now + 120);
    EXPECT_EQ(runtime::missing_pieces(device.transfers.open().at(0)),
              std::vector<std::uint16_t>{1});
    EXPECT_EQ(device.next_tick(), std::optional<std::uint64_t>(mark.deadline * 1000));

    // Whole: the mark goes, and the message is read as its manifest said.
    device.frame(frames[2]);
    EXPECT_TRUE(device.transfer_marks.empty());
    EXPECT_TRUE(device.transfers.open().empty());
    EXPECT_EQ(device.last_heard.at(g.key(0)), now);

    // A transfer whose mark runs out goes with it.
    device.frame(frames[0]);
    ASSERT_EQ(device.transfers.open().size(), 1u);
    *host.clock.ms = (now + 120) * 1000;
    device.frame(crypto::Bytes{});
    EXPECT_TRUE(device.transfer_marks.empty());
    EXPECT_TRUE(device.transfers.open().empty());
}

TEST(DeviceRoom, JoiningTheLiveRoom) {
    Loaded host;
    auto device = host.device(1);
    host.transport->refuse_joins = true;
    device.tick();
    ASSERT_EQ(host.transport->joins.size(), 1u);
    EXPECT_EQ(device.join_number, 0u);
    EXPECT_EQ(device.join_at, host.clock.now_s() + 5);
    EXPECT_EQ(device.next_tick(), device.join_at * 1000);
    host.clock.advance_s(4);
    device.tick();
    EXPECT_EQ(host.transport->joins.size(), 1u);

    host.transport->refuse_joins = false;
    host.clock.advance_s(1);
    ASSERT_TRUE(device.hello());
    device.tick();
    ASSERT_EQ(host.transport->joins.size(), 2u);
    EXPECT_EQ(host.transport->joins[1].join_number, 0u);
    EXPECT_EQ(device.join_number, 1u);
    EXPECT_TRUE(device.outbox.queue.empty());
    const auto live = device.live_at().value();
    EXPECT_EQ(host.transport->joins[1].room.room, live);
    EXPECT_TRUE(std::holds_alternative<runtime::connection::Joining>(device.connection));
    device.tick();
    EXPECT_EQ(host.transport->joins.size(), 2u);  // joining that room already

    // A report for another join lets its connection go.
    auto stale = std::make_shared<FakeConnection>();
    device.connected(7, stale);
    EXPECT_EQ(stale.use_count(), 1);
    EXPECT_TRUE(std::holds_alternative<runtime::connection::Joining>(device.connection));

    auto open = std::make_shared<FakeConnection>();
    device.connected(0, open);
    ASSERT_TRUE(std::holds_alternative<runtime::connection::Joined>(device.connection));
    // The hello went out on the new connection, after a sync and the
    // notices that a new connection sends at once.
    while (!device.outbox.queue.empty()) {
        *host.clock.ms = std::max(*host.clock.ms, device.outbox.next_send);
        device.flush();
    }
    ASSERT_EQ(open->room->size(), 3u);
    EXPECT_EQ(open->room->at(0).at(0), 'S');
    EXPECT_EQ(must(protocol::Unchecked::read(open->room->at(1))).kind(),
              protocol::MessageKind::Notice);
    EXPECT_EQ(must(protocol::Unchecked::read(open->room->back())).kind(),
              protocol::MessageKind::Hello);

    device.disconnected(3);
    EXPECT_TRUE(std::holds_alternative<runtime::connection::Joined>(device.connection));
    ASSERT_TRUE(device.hello());
    device.disconnected(0);
    EXPECT_TRUE(std::holds_alternative<runtime::connection::NotJoined>(device.connection));
    EXPECT_EQ(device.join_at, host.clock.now_s() + 5);
    EXPECT_TRUE(device.outbox.queue.empty());
}

TEST(DeviceRoom, TheLiveRoomForRequestThreads) {
    const auto& g = fixture::group();
    Loaded host;
    auto device = host.device(1);
    const auto live = device.live_room().value();
    const auto room = must(room::Room::derive(*g.heads[0].state().chain_code(), device.head.package()));
    EXPECT_EQ(live.output_key, room.output_key());
    EXPECT_EQ(live.room_key, room.public_key());
    const auto checked = crosscheck("endorsement",
                                    {{"output_key", crypto::to_hex(live.output_key)},
                                     {"room_key", crypto::to_hex(live.room_key)},
                                     {"relay_key", crypto::to_hex(device.relay_key)},
                                     {"signature", crypto::to_hex(live.endorsement)}});
    EXPECT_TRUE(checked.at("verified").get<bool>());
    auto spoiled = live.endorsement;
    spoiled[5] ^= 1;
    EXPECT_FALSE(crosscheck("endorsement", {{"output_key", crypto::to_hex(live.output_key)},
                                            {"room_key", crypto::to_hex(live.room_key)},
                                            {"relay_key", crypto::to_hex(device.relay_key)},
                                            {"signature", crypto::to_hex(spoiled)}})
                     .at("verified")
                     .get<bool>());
}

}  // namespace
}  // namespace relvo_core::test
