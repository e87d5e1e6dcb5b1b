/*
 * Encodes a message to CBOR and reads it back with a maximum of 1000, then encodes a list of two
 * copies and checks that the canonical reader accepts it.
 */
#include <gtest/gtest.h>

#include "pelu_types/message.hpp"

using namespace pelu_types;

TEST(Smoke, RoundTrip) {
    message::ProtocolMessage m;
    m.round = 1;
    m.data = {1, 2, 30};
    auto b = cbor::cbor_to_vec(m);
    ASSERT_TRUE(b);
    auto back = cbor::cbor_from_slice_with_max<message::ProtocolMessage>(*b, "x", 1000);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, m);
    auto list = cbor::cbor_to_vec(std::vector<message::ProtocolMessage>{m, m});
    ASSERT_TRUE(list);
    auto canon = cbor::cbor_from_slice_canonical<std::vector<message::ProtocolMessage>>("f", "n", *list);
    ASSERT_TRUE(canon) << canon.error().to_string();
}
