// The relay's rules without sockets, where the clock is ours to set: the
// credential window, nonce memory, rooms made while signers wait, moves and
// the live room, and setup channels.
#include <gtest/gtest.h>

#include "crypto/secp256k1/schnorr.hpp"
#include "pelu_relay_core/auth_v3.hpp"
#include "pelu_ssh_auth/cc_key.hpp"
#include "pelu_ssh_auth/room.hpp"
#include "pelu_ssh_auth/tags.hpp"
#include "relvo_relay/hub.hpp"

namespace {

using namespace relvo_relay;
using crypto::ByteArray;
using crypto::Bytes;
using pelu_ssh_auth::cc_key::CcKey;
using pelu_ssh_auth::cc_key::RelayKey;
namespace tags = pelu_ssh_auth::tags;
namespace bip340 = crypto::secp256k1::bip340;

constexpr std::uint64_t kNow = 1'700'000'000;

ByteArray<32> filled(std::uint8_t b) {
    ByteArray<32> a{};
    a.fill(b);
    return a;
}

ByteArray<64> group_sign(const ByteArray<32>& secret, const crypto::Digest32& digest) {
    return *bip340::sign(secret, digest, ByteArray<32>{});
}

struct TestGroup {
    explicit TestGroup(std::uint8_t seed)
        : secret(*crypto::secp256k1::bip341::tweak_secret_key(filled(seed), std::nullopt)),
          output(*bip340::xonly_public_key(secret)) {}
    ByteArray<32> secret;  // the tweaked key's secret
    ByteArray<32> output;
};

struct TestRoom {
    TestRoom(const TestGroup& g, std::uint8_t chain)
        : group(g), key(*CcKey::derive(filled(chain), g.output)),
          id(pelu_ssh_auth::room::room_id_bytes(g.output, key.public_key())) {}
    const TestGroup& group;
    CcKey key;
    frames::RoomId id;

    Target target(Target::Kind kind) const { return {kind, id}; }
    Message auth(std::uint64_t t, const CcKey* by = nullptr) const {
        const std::string text = frames::room_id_hex(id);
        const auto a = pelu_relay_core::auth_v3::signer_auth(by ? *by : key, crypto::view(text), t);
        return std::make_shared<const Bytes>(a.begin(), a.end());
    }
    Message token(const RelayKey& relay, std::uint64_t t, const ByteArray<32>& nonce) const {
        const auto e = key.sign_relay_endorsement(group.output, relay.public_key());
        const auto a =
            pelu_relay_core::auth_v3::requester_auth(relay, key.public_key(), e, id, t, nonce);
        return std::make_shared<const Bytes>(a.begin(), a.end());
    }
    Message init() const {
        frames::RoomInit i{group.output, key.public_key(), 0, {}};
        i.signature = group_sign(group.secret, tags::TaggedHash::room_init(group.output, i.room_key, 0));
        return std::make_shared<const Bytes>(frames::write(i));
    }
    Message registration(const RelayKey& relay) const {
        frames::Registration r{relay.public_key(),
                               key.sign_relay_endorsement(group.output, relay.public_key())};
        return std::make_shared<const Bytes>(frames::write(r));
    }
};

Message move(const TestRoom& from, const TestRoom& to, std::uint32_t epoch) {
    frames::Move m{epoch, from.key.public_key(), to.key.public_key(), {}};
    m.signature = group_sign(from.group.secret, tags::TaggedHash::room_rotate(epoch, m.from, m.to));
    return std::make_shared<const Bytes>(frames::write(m));
}

Message bytes(std::string_view s) { return std::make_shared<const Bytes>(s.begin(), s.end()); }

RelayKey relay_key(std::uint8_t b) { return *RelayKey::from_secret_bytes(filled(b)); }

std::string text_of(const std::vector<Outgoing>& out) {
    if (out.size() != 1 || out[0].kind != Outgoing::Kind::Text) return "<not one text>";
    return std::string(out[0].data->begin(), out[0].data->end());
}

std::string closed_why(const std::vector<Outgoing>& out) {
    if (out.size() != 1 || out[0].kind != Outgoing::Kind::Close) return "<not one close>";
    return std::to_string(out[0].code) + " " + out[0].reason;
}

TEST(Target, OnlyTheRelaysAddresses) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    struct Row {
        std::string target;
        std::optional<Target::Kind> kind;
        TargetError error = TargetError::NotFound;
    };
    const std::vector<Row> rows = {
        {"/v3/room/" + id + "?role=signer", Target::Kind::Signer},
        {"/v3/room/" + id + "?role=requester", Target::Kind::Requester},
        {"/setup/" + id + "?single=true", Target::Kind::Setup},
        {"/v3/room/" + id + "?role=admin", std::nullopt, TargetError::BadRequest},
        {"/v3/room/" + id, std::nullopt, TargetError::BadRequest},
        {"/v3/room/" + id + "?", std::nullopt, TargetError::BadRequest},
        {"/v3/room/" + id + "?role=signer&x=1", std::nullopt, TargetError::BadRequest},
        {"/setup/" + id + "?single=false", std::nullopt, TargetError::BadRequest},
        {"/v3/room/0123456789ABCDEF0123456789abcdef?role=signer", std::nullopt},
        {"/v3/room/" + id.substr(1) + "?role=signer", std::nullopt},
        {"/v3/room/" + id + "0?role=signer", std::nullopt},
        {"/v3/room/" + id + "/?role=signer", std::nullopt},
        {"/v2/room/" + id + "?role=signer", std::nullopt},
        {"/", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto t = parse_target(row.target);
        if (row.kind) {
            ASSERT_TRUE(t) << row.target;
            EXPECT_EQ(t->kind, *row.kind) << row.target;
            EXPECT_EQ(frames::room_id_hex(t->id), id);
        } else {
            ASSERT_FALSE(t) << row.target;
            EXPECT_EQ(t.error(), row.error) << row.target;
        }
    }
}

TEST(Hub, CredentialTimesWithinFiveMinutesAndNoncesRememberedTenMinutes) {
    const TestGroup g(1);
    const TestRoom a(g, 10);
    Hub hub;
    ConnId next = 1;
    hub.open(next, a.target(Target::Kind::Signer));
    ASSERT_TRUE(hub.binary(next, a.auth(kNow), kNow).empty());
    ASSERT_EQ(text_of(hub.binary(next++, a.init(), kNow)), kRoomMade);

    struct Row {
        std::uint64_t time;
        bool taken;
    };
    for (const Row& row : {Row{kNow - 300, true}, Row{kNow + 300, true}, Row{kNow - 301, false},
                           Row{kNow + 301, false}}) {
        hub.open(next, a.target(Target::Kind::Signer));
        const auto out = hub.binary(next++, a.auth(row.time), kNow);
        EXPECT_EQ(out.empty(), row.taken) << row.time;
        if (!row.taken) {
            EXPECT_EQ(closed_why(out), "1008 " + std::string(kOutOfWindow));
        }
    }

    const RelayKey relay = relay_key(3);
    const Message first = a.token(relay, kNow, filled(9));
    hub.open(next, a.target(Target::Kind::Requester));
    ASSERT_TRUE(hub.binary(next++, first, kNow + 300).empty());
    // Replayed at the last second the token's time still allows.
    hub.open(next, a.target(Target::Kind::Requester));
    EXPECT_EQ(closed_why(hub.binary(next++, first, kNow + 300)), "1008 " + std::string(kReplayed));
    // Long after, the nonce is forgotten: a new token may carry it again.
    const std::uint64_t later = kNow + 300 + kNonceMemory + 1;
    hub.open(next, a.target(Target::Kind::Requester));
    EXPECT_TRUE(hub.binary(next++, a.token(relay, later, filled(9)), later).empty());
}

TEST(Hub, SignersWaitingForTheirRoomAreLetInWhenItIsMade) {
    const TestGroup g(1);
    const TestRoom a(g, 10), other(g, 11);
    Hub hub;
    for (ConnId c : {1, 2, 3}) hub.open(c, a.target(Target::Kind::Signer));
    EXPECT_TRUE(hub.binary(1, a.auth(kNow), kNow).empty());
    EXPECT_TRUE(hub.binary(2, a.auth(kNow), kNow).empty());
    // Signed over the room's id, but with a key that turns out not to be
    // the room's.
    EXPECT_TRUE(hub.binary(3, a.auth(kNow, &other.key), kNow).empty());

    // Before the room is known: no data, and side-band queries can't be
    // resolved.
    EXPECT_EQ(text_of(hub.binary(2, a.registration(relay_key(3)), kNow)),
              std::string(kCannotResolve) + frames::room_id_hex(a.id));
    EXPECT_EQ(text_of(hub.binary(2, move(a, other, 1), kNow)),
              std::string(kCannotResolve) + frames::room_id_hex(a.id));

    const auto made = hub.binary(1, a.init(), kNow);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].to, 3u);
    EXPECT_EQ(made[0].code, kClosePolicy);
    EXPECT_EQ(made[0].reason, kNotRoomKey);
    EXPECT_EQ(made[1].to, 1u);
    EXPECT_EQ(std::string(made[1].data->begin(), made[1].data->end()), kRoomMade);

    const auto sent = hub.binary(2, bytes("hello"), kNow);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, 1u);
    EXPECT_TRUE(hub.binary(3, bytes("dropped"), kNow).empty());
    // Made again: the same answer, nothing changes.
    EXPECT_EQ(text_of(hub.binary(2, a.init(), kNow)), kRoomMade);
}

TEST(Hub, MovesDecideTheLiveRoom) {
    const TestGroup g(1), stranger(2);
    const TestRoom a(g, 10), b(g, 11), c(g, 12), elsewhere(stranger, 13);
    const RelayKey relay = relay_key(3);
    Hub hub;
    hub.open(1, a.target(Target::Kind::Signer));
    hub.binary(1, a.auth(kNow), kNow);
    ASSERT_EQ(text_of(hub.binary(1, a.init(), kNow)), kRoomMade);

    struct Row {
        const char* what;
        Message frame;
        std::string_view answer;
    };
    const Message full = move(a, c, 2);
    const Message cut = std::make_shared<const Bytes>(full->begin(), full->end() - 3);
    const std::vector<Row> rows = {
        {"a to b", move(a, b, 1), kMoved},
        {"again", move(a, b, 1), kMoved},
        {"b to c at b's own position", move(b, c, 1), kMoveFailed},
        {"from a room never known", move(elsewhere, c, 5), kMoveFailed},
        {"signed by another group", move(TestRoom(stranger, 10), c, 5), kMoveFailed},
        {"133 bytes", cut, kMoveFailed},
        {"under the old live room", a.registration(relay), kNotLiveRoom},
        {"under the live room", b.registration(relay), kRegistered},
        {"under a room of another group", elsewhere.registration(relay), kEndorsementFailed},
        {"a to c", move(a, c, 2), kMoved},
        {"b now old", b.registration(relay), kNotLiveRoom},
        {"c live", c.registration(relay), kRegistered},
        {"a relay frame nobody knows", bytes("\xff\x07"), kUnknownFrame},
        {"a wake from a signer", bytes("\xff\x05"), kUnknownFrame},
        {"a lone 0xff", bytes("\xff"), kUnknownFrame},
    };
    for (const auto& row : rows) EXPECT_EQ(text_of(hub.binary(1, row.frame, kNow)), row.answer) << row.what;

    // Signers of the rooms that moves made come in as members.
    hub.open(2, c.target(Target::Kind::Signer));
    EXPECT_TRUE(hub.binary(2, c.auth(kNow), kNow).empty());
    hub.open(3, c.target(Target::Kind::Signer));
    EXPECT_TRUE(hub.binary(3, c.auth(kNow), kNow).empty());
    const auto sent = hub.binary(2, bytes("in c"), kNow);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, 3u);
}

TEST(Hub, SetupChannelsHoldForTheSecondEndAndEndTogether) {
    const Target t{Target::Kind::Setup, frames::RoomId{}};
    Hub hub;
    EXPECT_TRUE(hub.open(1, t).empty());
    EXPECT_TRUE(hub.binary(1, bytes("one"), kNow).empty());
    EXPECT_TRUE(hub.binary(1, bytes("\xff\x02 not for the relay"), kNow).empty());
    const auto joined = hub.open(2, t);
    ASSERT_EQ(joined.size(), 2u);
    EXPECT_EQ(*joined[0].data, *bytes("one"));
    EXPECT_EQ(*joined[1].data, *bytes("\xff\x02 not for the relay"));
    EXPECT_EQ(closed_why(hub.open(3, t)), "1008 " + std::string(kSetupFull));
    EXPECT_TRUE(hub.closed(3).empty());  // the refused third changes nothing

    const auto back = hub.binary(2, bytes("two"), kNow);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].to, 1u);
    EXPECT_EQ(closed_why(hub.closed(1)), "1000 " + std::string(kOtherEndLeft));
    EXPECT_TRUE(hub.closed(2).empty());

    // The id is free again; an end alone may hold only so much.
    hub.open(4, t);
    for (std::size_t i = 0; i < kQueueMessages; ++i) ASSERT_TRUE(hub.binary(4, bytes("x"), kNow).empty());
    EXPECT_EQ(closed_why(hub.binary(4, bytes("x"), kNow)), "1008 " + std::string(kSetupHeld));
}

}  // namespace
