/*
 * Checks the keys, tokens and frames with which a room is reached and initialised. A room is
 * derived from a chain code and a group key; its own key endorses a relay key, and the two go into
 * credentials that draw tokens and wake frames. The init frame is different: it carries a
 * signature by the group itself, made here once by a signing session and once directly with a
 * secret key. Expected layouts are built byte by byte, and tokens are also verified by a separate
 * implementation.
 */
#include <gtest/gtest.h>

#include <string>

#include "crosscheck.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/schnorr.hpp"
#include "pelu_ssh_auth/tags.hpp"
#include "relvo_core/room/room.hpp"
#include "rooms_fixture.hpp"
#include "signing_fixture.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::room::RelayCredentials;
using relvo_core::room::Room;
using relvo_core::test::error_of;
using relvo_core::test::hand_group;
using relvo_core::test::must;

// The order of secp256k1, the smallest non-zero value that is no valid secret key. The value below
// it is the largest valid one.
const auto kCurveOrder = crypto::testing::hex_array<32>(
    "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
const auto kOrderLessOne = crypto::testing::hex_array<32>(
    "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");

TEST(RelayKey, FreshKeysDrawAgainUntilValid) {
    // The random source will give 96 bytes: zero, then the order, then the order less one. The
    // first two are invalid keys, so a correct draw takes 32 bytes three times and keeps the last.
    crypto::Bytes script(32, 0);
    script.insert(script.end(), kCurveOrder.begin(), kCurveOrder.end());
    script.insert(script.end(), kOrderLessOne.begin(), kOrderLessOne.end());
    auto rng = crypto::DeterministicRandom::scripted(script);
    const auto fresh = relvo_core::room::fresh_relay_key(rng);
    EXPECT_EQ(fresh.secret.array(), kOrderLessOne);
    EXPECT_EQ(fresh.key.public_key(),
              pelu_ssh_auth::cc_key::RelayKey::from_secret_bytes(kOrderLessOne)->public_key());

    const auto bad = R"(Malformed("bad relay key"))";
    // The two values that the draw skips are refused here with an error, since a key handed in
    // can't be drawn again.
    EXPECT_EQ(error_of(RelayCredentials::from_parts(crypto::SecretArray<32>(), {})), bad);
    EXPECT_EQ(error_of(RelayCredentials::from_parts(crypto::SecretArray<32>(kCurveOrder), {})), bad);
    // The caller's copy goes with the call.
    crypto::SecretArray<32> kept(kOrderLessOne);
    const auto credentials = must(RelayCredentials::from_parts(std::move(kept), {}));
    EXPECT_EQ(kept.array(), crypto::ByteArray<32>{});
    EXPECT_EQ(credentials.key().public_key(), fresh.key.public_key());
}

// A room with relay credentials endorsed for it. The room must stay declared before the
// credentials, because members are initialised in order and the credentials' initialiser reads it.
struct Requester {
    Room room = must(Room::derive(relvo_core::test::chain_code_of(0), hand_group().package));
    RelayCredentials credentials = [this] {
        // A fixed seed gives the same relay key on each run.
        crypto::DeterministicRandom rng(5);
        auto fresh = relvo_core::room::fresh_relay_key(rng);
        const auto endorsement =
            relvo_core::room::endorse(room.key(), room.output_key(), fresh.key.public_key());
        return must(RelayCredentials::from_parts(std::move(fresh.secret), endorsement));
    }();
};

// Tokens at one time share everything up to the nonce; each verifies with
// the BIP-340 code written from the BIP (checked on its vectors first) over
// the token hash of room id, relay key, time and nonce.
TEST(RelayCredentials, TokensVerifyInPython) {
    const Requester r;
    const std::uint64_t time = 1'700'000'000;
    const auto first = r.credentials.token(r.room, time);
    const auto second = r.credentials.token(r.room, time);
    // The shared 131 bytes are the tag (1), room key (33), relay key (33) and endorsement (64).
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 131, second.begin()));
    // The time comes first in this part and is equal in both, so the difference lies in the nonce
    // and the signature over it.
    EXPECT_FALSE(std::equal(first.begin() + 131, first.end(), second.begin() + 131));
    EXPECT_EQ(first[0], 0x02);
    EXPECT_TRUE(
        std::equal(r.room.public_key().begin(), r.room.public_key().end(), first.begin() + 1));
    // 1,700,000,000 is 0x6553f100, written as eight bytes with the highest first.
    EXPECT_EQ(crypto::to_hex(crypto::ByteView(first).subspan(131, 8)), "000000006553f100");

    const auto out = relvo_core::test::crosscheck(
        "token", {{"vectors", BREVANT_TESTDATA_DIR "/bip340_test_vectors.csv"},
                  {"room_id", crypto::to_hex(r.room.id())},
                  {"tokens", {crypto::to_hex(first), crypto::to_hex(second)}}});
    // The vector count shows that the checking code itself was tested before its verdict on the
    // two tokens is used.
    EXPECT_EQ(out["vectors"], 19);
    EXPECT_EQ(out["verified"], nlohmann::json::array({true, true}));

    // A wake frame is FF 05 and a token drawn the same way.
    crypto::DeterministicRandom a(9), b(9);
    const auto wake = r.credentials.wake_frame(r.room, time, a);
    // Two bytes of prefix and a token of 235: the 131 shared bytes, 8 of time, 32 of nonce and 64
    // of signature.
    EXPECT_EQ(wake.size(), 237u);
    EXPECT_EQ(wake[0], 0xff);
    EXPECT_EQ(wake[1], 0x05);
    const auto token = r.credentials.token(r.room, time, b);
    EXPECT_TRUE(std::equal(token.begin(), token.end(), wake.begin() + 2));
}

using PKP = quorix_core::keys::PublicKeyPackage;

// The group key of a share, as the room takes it.
PKP package_of_share(const pelu_types::types::keyshare::KeyShare& share) {
    // The share holds only the key's x coordinate, and lift_x picks the point with even y.
    return PKP::create(
        {},
        quorix_core::keys::VerifyingKey(*crypto::secp256k1::Point::lift_x(share.group_public_key)),
        2);
}

// The group's own threshold signature, made by members in a signing
// session on the room-initialisation intent, unlocks the room; one over
// another counter doesn't.
TEST(Room, InitFrameTakesOnlyTheGroupsSignatureOverCounterZero) {
    namespace signing = pelu_sessions::test::signing;
    const auto& group = signing::flat_2_of_3();
    const auto share = group.share(0);
    const auto package = package_of_share(share);
    const auto room = must(Room::derive(*share.chain_code, package));
    // The room must arrive at the same key as the signing sessions do from the share alone.
    EXPECT_EQ(room.public_key(),
              pelu_sessions::sessions::signing::derive_cc_key_for_share(share)->public_key());

    // Runs a whole session between members 0 and 1, two being the threshold, and takes the first
    // signature it yields. Only the counter varies between calls.
    auto sign = [&](std::uint32_t counter) {
        const auto intent = pelu_sessions::sessions::signing::SigningIntent::room_init(
            share, counter, crypto::ByteArray<32>{0x1e});
        return signing::start(group, *intent, {0, 1}).finish().front();
    };
    const auto signature = sign(0);
    const auto frame = must(room.init_frame(package, signature));
    // 2 + 32 + 33 + 4 + 64: prefix, output key, room key, counter and signature.
    EXPECT_EQ(frame.size(), 135u);
    crypto::Bytes want{0xff, 0x01};
    crypto::append(want, room.output_key());
    crypto::append(want, room.public_key());
    crypto::append(want, crypto::Bytes(4, 0));
    crypto::append(want, signature);
    EXPECT_EQ(crypto::to_hex(frame), crypto::to_hex(want));

    // This is a genuine group signature, but over counter 1. The frame is checked against counter
    // 0, so it doesn't verify.
    EXPECT_EQ(error_of(room.init_frame(package, sign(1))), "Frost(InvalidSignature)");
}

// Both signatures cover the same digest and come from the same group secret; only the taproot
// tweak separates the accepted one from the refused one.
TEST(Room, InitFrameWantsTheTweakedKey) {
    namespace k1 = crypto::secp256k1;
    const auto group = hand_group();
    const auto room = must(Room::derive(relvo_core::test::chain_code_of(0), group.package));
    const auto digest =
        pelu_ssh_auth::tags::TaggedHash::room_init(room.output_key(), room.public_key(), 0);
    // No script tree is given, so the tweak depends on the group key alone, as for the room's
    // output key.
    const auto tweaked = *k1::bip341::tweak_secret_key(group.secret, std::nullopt);
    const auto good = *k1::bip340::sign(tweaked, digest, crypto::ByteArray<32>{});
    const auto untweaked = *k1::bip340::sign(group.secret, digest, crypto::ByteArray<32>{});
    // error_of gives "ok" when there is no error.
    EXPECT_EQ(error_of(room.init_frame(group.package, good)), "ok");
    EXPECT_EQ(error_of(room.init_frame(group.package, untweaked)), "Frost(InvalidSignature)");
    // The identity as group key: no output key, so no frame.
    EXPECT_EQ(error_of(room.init_frame(
                  PKP::create({}, quorix_core::keys::VerifyingKey(k1::Point()), 2), good)),
              "Frost(GroupError(InvalidIdentityElement))");
}

}  // namespace
