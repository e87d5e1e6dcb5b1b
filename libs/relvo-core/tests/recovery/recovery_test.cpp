#include "relvo_core/recovery/recovery.hpp"

#include <gtest/gtest.h>

#include <set>

#include "devices.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::recovery::check_key;
using relvo_core::recovery::inspect;
using relvo_core::recovery::pending_activation;
using relvo_core::test::error_of;
using relvo_core::test::hex;
using relvo_core::test::make_device;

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

}  // namespace
