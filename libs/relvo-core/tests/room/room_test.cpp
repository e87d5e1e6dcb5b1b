#include "relvo_core/room/room.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/secp256k1/point.hpp"
#include "pelu_ssh_auth/tags.hpp"
#include "rooms_fixture.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::room::Room;
using relvo_core::test::error_of;
using relvo_core::test::hand_group;
using relvo_core::test::must;
using PKP = quorix_core::keys::PublicKeyPackage;

PKP package_at(const crypto::secp256k1::Point& p) {
    return PKP::create({}, quorix_core::keys::VerifyingKey(p), 2);
}

// The output key is BIP-341's tweaked key with no script tree, whatever the
// y parity the package holds the key with.
TEST(RoomOutputKey, IsTheTaprootOutputKey) {
    // bip-0341 wallet-test-vectors.json, scriptPubKey[0].
    const auto internal = crypto::testing::hex_array<32>(
        "d6889cb081036e0faefa3a35157ad71086b123b2b144b649798b494c300a961d");
    const auto tweaked = crypto::testing::hex_array<32>(
        "53a1f6e454df1aa2776a2814a721372d6258050de330b3c6d10ee8f4e0dda343");
    const auto p = *crypto::secp256k1::Point::lift_x(internal);
    EXPECT_EQ(must(relvo_core::room::output_key(package_at(p))), tweaked);
    EXPECT_EQ(must(relvo_core::room::output_key(package_at(-p))), tweaked);

    EXPECT_EQ(error_of(relvo_core::room::output_key(package_at(crypto::secp256k1::Point()))),
              "Frost(GroupError(InvalidIdentityElement))");
}

TEST(Room, IdAuthenticationAndEndorsement) {
    const auto group = hand_group();
    const auto room = must(Room::derive(relvo_core::test::chain_code_of(0), group.package));
    EXPECT_EQ(room.public_key()[0], 0x02);

    // The id: SHA-256 of output key and room key, 16 bytes, lowercase text.
    crypto::Sha256 h;
    h.update(room.output_key()).update(room.public_key());
    const auto digest = h.finalize();
    const std::string text = room.id_hex();
    EXPECT_EQ(text, crypto::to_hex(crypto::ByteView(digest).first(16)));
    EXPECT_EQ(text.size(), 32u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);

    // Another chain code or another group key: another room.
    const auto other_code = must(Room::derive(relvo_core::test::chain_code_of(1), group.package));
    const auto other_group =
        must(Room::derive(relvo_core::test::chain_code_of(0), hand_group(99).package));
    EXPECT_NE(other_code.id_hex(), text);
    EXPECT_NE(other_group.id_hex(), text);
    EXPECT_NE(other_group.output_key(), room.output_key());

    // Signer authentication: tag, room key, time, and the room key's
    // signature over the id's text and the time.
    const std::uint64_t time = 1'700'000'123;
    const auto auth = relvo_core::room::signer_auth(room.key(), room, time);
    EXPECT_EQ(auth[0], 0x01);
    EXPECT_TRUE(std::equal(room.public_key().begin(), room.public_key().end(), auth.begin() + 1));
    EXPECT_EQ(crypto::to_hex(crypto::ByteView(auth).subspan(34, 8)), "000000006553f17b");
    crypto::ByteArray<64> sig;
    std::copy_n(auth.begin() + 42, 64, sig.begin());
    crypto::ByteArray<32> xonly;
    std::copy_n(room.public_key().begin() + 1, 32, xonly.begin());
    EXPECT_TRUE(pelu_ssh_auth::cc_key::CcKey::verify_with_xonly(
        xonly, pelu_ssh_auth::tags::TaggedHash::signer_auth(crypto::view(text), time), sig));

    // The endorsement verifies under the room key over output key, room
    // key and relay key.
    crypto::ByteArray<33> relay{0x02};
    relay[32] = 9;
    const auto endorsement = relvo_core::room::endorse(room.key(), room.output_key(), relay);
    const auto message =
        crypto::testing::concat({crypto::ByteView(room.output_key()),
                                 crypto::ByteView(room.public_key()), crypto::ByteView(relay)});
    EXPECT_TRUE(pelu_ssh_auth::cc_key::CcKey::verify_with_xonly(
        xonly, pelu_ssh_auth::tags::tagged_hash("pelu-relay-endorse-v1", message), endorsement));
}

}  // namespace
