/*
 * Pins the byte layouts of the push statements and relay credentials, and checks that the
 * credentials' signatures cover the intended values. Expected bytes are put together by hand or
 * cut out at literal offsets, so a reordered or resized field fails here. The credential tests
 * build the same room from constant fills, then verify each signature against a separately
 * computed tagged hash.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crypto/bytes.hpp"
#include "crypto/testing.hpp"
#include "pelu_push_core/push.hpp"
#include "pelu_relay_core/auth_v3.hpp"
#include "pelu_ssh_auth/cc_key.hpp"
#include "pelu_ssh_auth/room.hpp"
#include "pelu_ssh_auth/tags.hpp"

namespace {

using crypto::ByteArray;
using crypto::Bytes;
using crypto::ByteView;
using crypto::testing::ascii;
using crypto::testing::concat;
using crypto::testing::filled;
using pelu_ssh_auth::cc_key::CcKey;
using pelu_ssh_auth::cc_key::RelayKey;
using pelu_ssh_auth::tags::TaggedHash;

template <std::size_t N>
ByteArray<N> slice(ByteView bytes, std::size_t at) {
    // There is no bounds check: at + N must not exceed the size of bytes.
    ByteArray<N> out{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
    return out;
}

constexpr std::uint64_t kTime = 0x0000'0000'6A5B'4C3Du;
// kTime written out big-endian by hand; its four low bytes all differ, so a wrong byte order would
// show.
const Bytes kTimeBytes = {0, 0, 0, 0, 0x6A, 0x5B, 0x4C, 0x3D};

TEST(PushStatements, LayoutsWithAndWithoutAToken) {
    // The two keys have different fills, so swapping them in the deregister message would fail the
    // comparison below.
    const auto key = filled<33>(0x02);
    const auto other = filled<33>(0x03);
    const Bytes token = ascii("apns-token");

    // With an empty token only the fixed parts remain: 22 + 33 + 8 = 63 here, and 24 + 66 + 8 = 98
    // for deregistering.
    EXPECT_EQ(pelu_push_core::identity_message(key, {}, kTime).size(), 63u);
    EXPECT_EQ(pelu_push_core::deregister_message(key, other, {}, kTime).size(), 98u);
    EXPECT_EQ(pelu_push_core::identity_message(key, token, kTime),
              concat({ascii("pelu-push-identity-v1:"), key, token, kTimeBytes}));
    EXPECT_EQ(pelu_push_core::deregister_message(key, other, token, kTime),
              concat({ascii("pelu-push-deregister-v1:"), key, other, token, kTimeBytes}));
}

struct Room {
    // Must stay the first member: members are initialised in declaration order, and both ids below
    // are computed from this key.
    CcKey cc = *CcKey::derive(filled<32>(0x21), filled<32>(0x43));
    ByteArray<16> id = pelu_ssh_auth::room::room_id_bytes(filled<32>(0x43), cc.public_key());
    std::string id_text = pelu_ssh_auth::room::room_id(filled<32>(0x43), cc.public_key());
};

TEST(RelayCredentials, SignerCredentialVerifiesOverTheRoomIdText) {
    const Room room;
    // The text form takes 32 bytes against 16 for the raw id, so the two give different input to
    // the signature.
    ASSERT_EQ(room.id_text.size(), 32u);
    const auto cred =
        pelu_relay_core::auth_v3::signer_auth(room.cc, crypto::view(room.id_text), kTime);
    ASSERT_EQ(cred.size(), 106u);
    EXPECT_EQ(cred[0], 1);
    EXPECT_EQ(slice<33>(cred, 1), room.cc.public_key());
    // The time starts after the tag and key, 1 + 33 = 34, and the signature after its 8 bytes, at
    // 42.
    EXPECT_EQ(Bytes(cred.begin() + 34, cred.begin() + 42), kTimeBytes);
    const auto sig = slice<64>(cred, 42);
    EXPECT_TRUE(CcKey::verify_with_xonly(room.cc.xonly_public_key(),
                                         TaggedHash::signer_auth(crypto::view(room.id_text), kTime),
                                         sig));
    // The id is signed as given: not over the raw 16 bytes, nor at another time.
    EXPECT_FALSE(CcKey::verify_with_xonly(room.cc.xonly_public_key(),
                                          TaggedHash::signer_auth(room.id, kTime), sig));
    EXPECT_FALSE(CcKey::verify_with_xonly(
        room.cc.xonly_public_key(), TaggedHash::signer_auth(crypto::view(room.id_text), kTime + 1),
        sig));
}

TEST(RelayCredentials, RequesterCredentialCarriesItsPartsAndVerifies) {
    const Room room;
    const RelayKey relay = *RelayKey::from_secret_bytes(filled<32>(0x65));
    // Uses the same 0x43 fill from which Room derives its key and ids.
    const auto endorsement = room.cc.sign_relay_endorsement(filled<32>(0x43), relay.public_key());
    const auto nonce = filled<32>(0x99);

    const auto cred = pelu_relay_core::auth_v3::requester_auth(relay, room.cc.public_key(),
                                                               endorsement, room.id, kTime, nonce);
    ASSERT_EQ(cred.size(), 235u);
    EXPECT_EQ(cred[0], 2);
    EXPECT_EQ(slice<33>(cred, 1), room.cc.public_key());
    EXPECT_EQ(slice<33>(cred, 34), relay.public_key());
    EXPECT_EQ(slice<64>(cred, 67), endorsement);
    // The endorsement ends at 67 + 64 = 131, the time at 139 and the nonce at 171, which leaves 64
    // bytes for the signature.
    EXPECT_EQ(Bytes(cred.begin() + 131, cred.begin() + 139), kTimeBytes);
    EXPECT_EQ(slice<32>(cred, 139), nonce);
    // Checked with the relay key, not the room's. The hash also covers the relay public key, which
    // requester_auth doesn't pass to sign_token.
    EXPECT_TRUE(CcKey::verify_with_xonly(
        relay.xonly_public_key(),
        TaggedHash::relay_token(room.id, relay.public_key(), kTime, nonce), slice<64>(cred, 171)));

    // Same second, fresh nonce: another credential and another signature.
    const auto again = pelu_relay_core::auth_v3::requester_auth(
        relay, room.cc.public_key(), endorsement, room.id, kTime, filled<32>(0x9A));
    EXPECT_NE(slice<32>(again, 139), nonce);
    EXPECT_NE(slice<64>(again, 171), slice<64>(cred, 171));
}

}  // namespace
