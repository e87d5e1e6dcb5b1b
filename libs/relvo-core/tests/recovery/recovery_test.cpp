#include "relvo_core/recovery/recovery.hpp"

#include <gtest/gtest.h>

#include <set>

#include "devices.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::recovery::check_key;
using relvo_core::recovery::inspect;
using relvo_core::recovery::named_key;
using relvo_core::recovery::pending_activation;
using relvo_core::recovery::RecoveryKey;
using relvo_core::test::error_of;
using relvo_core::test::hex;
using relvo_core::test::make_device;
using relvo_core::test::must;

constexpr const char* kNotOurs = R"(State("the recovery key isn't this device's"))";

TEST(Recovery, PendingActivationDigest) {
    // Computed with Python's hashlib: SHA-256 of the label, a zero byte and
    // the compressed P-256 generator.
    const auto key = crypto::testing::hex_array<33>(
        "036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
    EXPECT_EQ(pending_activation(key),
              crypto::testing::hex_array<32>(
                  "ba7e399db1793dbd47abed6b2f955a7d92b07deb59822848e70e6a45abc59893"));
    std::set<crypto::ByteArray<32>> digests{pending_activation(key)};
    for (std::size_t bit = 0; bit < 33 * 8; ++bit) {
        auto flipped = key;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        digests.insert(pending_activation(flipped));
    }
    EXPECT_EQ(digests.size(), 33u * 8 + 1);
}

TEST(Recovery, InspectAcceptsOnlyTheDevicesOwnDescriptor) {
    const auto device = make_device(1);
    const auto other = make_device(2);
    const auto key = device.member.public_();
    EXPECT_TRUE(inspect(key, device.descriptor));
    EXPECT_FALSE(inspect(other.member.public_(), device.descriptor));
    EXPECT_FALSE(inspect(key, other.descriptor));
    // Signed by the device, but bound to another device's activation.
    const auto misbound = make_device(1, pending_activation(other.member.public_()));
    EXPECT_FALSE(inspect(key, misbound.descriptor));
    EXPECT_FALSE(
        inspect(key, crypto::ByteView(device.descriptor).first(device.descriptor.size() - 1)));
    EXPECT_FALSE(inspect(key, crypto::Bytes(16'385, 0)));
}

TEST(Recovery, CheckKeyTakesTheDescriptorsOwnSecretOnly) {
    const auto device = make_device(1);
    const auto other = make_device(2);
    const auto key = device.member.public_();
    EXPECT_EQ(error_of(check_key(key, device.descriptor, device.recovery.view())), "ok");
    EXPECT_EQ(error_of(check_key(key, device.descriptor, other.recovery.view())), kNotOurs);
    EXPECT_EQ(error_of(check_key(key, device.descriptor, crypto::Bytes(32, 0))), kNotOurs);
    EXPECT_EQ(error_of(check_key(key, device.descriptor, crypto::Bytes(31, 1))), kNotOurs);
    EXPECT_EQ(
        error_of(check_key(other.member.public_(), device.descriptor, device.recovery.view())),
        kNotOurs);
    EXPECT_EQ(error_of(check_key(key, hex("00"), device.recovery.view())), kNotOurs);
}

// A device makes its key, has its member key vouch for it, and publishes a
// descriptor that every other device takes for that device only.
TEST(RecoveryKey, MakesTheDevicesDescriptor) {
    const auto device = make_device(1);
    const auto other = make_device(2);
    const auto auth = device.member.public_();
    crypto::DeterministicRandom rng(31);
    const auto key = must(RecoveryKey::create(auth, rng));
    EXPECT_EQ(key.activation(), pending_activation(auth));
    EXPECT_EQ(key.params_id(), pelu_admission::recovery::pinned_params_id());

    const auto message = key.descriptor().provenance_signing_message();
    ASSERT_TRUE(message);
    const auto descriptor = must(key.public_data(must(device.member.sign(*message))));
    EXPECT_TRUE(inspect(auth, descriptor));
    EXPECT_FALSE(inspect(other.member.public_(), descriptor));
    EXPECT_EQ(must(named_key(auth, descriptor)), key.public_key());
    EXPECT_EQ(must(relvo_core::recovery::public_key(key.secret().view())), key.public_key());
    EXPECT_EQ(error_of(check_key(auth, descriptor, key.secret().view())), "ok");
    EXPECT_EQ(error_of(check_key(auth, descriptor, crypto::Bytes(32, 0))), kNotOurs);
    EXPECT_EQ(error_of(check_key(auth, descriptor, other.recovery.view())), kNotOurs);
    EXPECT_EQ(error_of(named_key(other.member.public_(), descriptor)), kNotOurs);
    EXPECT_EQ(error_of(named_key(auth, hex("00"))), kNotOurs);

    // Vouched for by another device's key: refused before it leaves.
    const auto invalid = R"(Pairing("a recovery descriptor is invalid"))";
    EXPECT_EQ(error_of(key.public_data(must(other.member.sign(*message)))), invalid);
    EXPECT_EQ(error_of(key.public_data(hex("3006020101020101"))), invalid);
}

TEST(RecoveryKey, PublicKeyOfAStoredSecret) {
    const auto device = make_device(3);
    EXPECT_EQ(must(relvo_core::recovery::public_key(device.recovery.view())),
              must(named_key(device.member.public_(), device.descriptor)));
    const auto not_a_key = R"(State("the recovery key isn't a key"))";
    const auto n = hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    for (const auto& secret : {crypto::Bytes(32, 0), n, crypto::Bytes(31, 1), crypto::Bytes(33, 1)})
        EXPECT_EQ(error_of(relvo_core::recovery::public_key(secret)), not_a_key)
            << crypto::to_hex(secret);
}

}  // namespace
