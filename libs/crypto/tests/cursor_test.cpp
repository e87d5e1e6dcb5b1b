/*
 * Writes big-endian integers and raw bytes with ByteWriter, compares the exact hex, then reads the
 * same values back in order with ByteReader. The second test holds the reader to all-or-nothing
 * reads: one that asks for more than is left fails and leaves the position where it was.
 */
#include <gtest/gtest.h>

#include "crypto/cursor.hpp"

namespace crypto {
namespace {

TEST(ByteCursor, ReadsWhatTheWriterWrote) {
    ByteWriter w;
    w.u8(0xAB).u16_be(0x0102).u32_be(0x03040506).u64_be(0x0708090A0B0C0D0EULL).bytes(view("xyz"));
    EXPECT_EQ(to_hex(w.view()), "ab0102030405060708090a0b0c0d0e78797a");

    const Bytes bytes = std::move(w).take();
    ByteReader r(bytes);
    EXPECT_EQ(r.u8(), 0xAB);
    EXPECT_EQ(r.u16_be(), 0x0102);
    EXPECT_EQ(r.u32_be(), 0x03040506u);
    EXPECT_EQ(r.u64_be(), 0x0708090A0B0C0D0EULL);
    // peek() does not consume the byte: the array read below still starts at 'x'.
    EXPECT_EQ(r.peek(), 'x');
    auto tail = r.array<3>();
    ASSERT_TRUE(tail);
    EXPECT_EQ((*tail)[2], 'z');
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(r.position(), bytes.size());
}

TEST(ByteCursor, ShortReadsFailAndLeaveTheCursor) {
    const Bytes bytes = {1, 2, 3};
    ByteReader r(bytes);
    EXPECT_FALSE(r.u32_be());
    EXPECT_FALSE(r.take(4));
    EXPECT_FALSE(r.array<4>());
    EXPECT_EQ(r.position(), 0u);
    EXPECT_EQ(r.u16_be(), 0x0102);
    EXPECT_FALSE(r.u16_be());
    EXPECT_EQ(r.remaining(), 1u);
    // rest() also consumes what it returns, so the cursor is at the end afterwards.
    EXPECT_EQ(r.rest().size(), 1u);
    EXPECT_TRUE(r.at_end());
    EXPECT_FALSE(r.u8());
    EXPECT_FALSE(r.peek());
    EXPECT_TRUE(r.take(0));
}

}  // namespace
}  // namespace crypto
