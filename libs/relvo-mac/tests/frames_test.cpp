/*
 * Checks how frames are built, sent and taken apart. A body is a kind byte followed by fields,
 * each behind a four-byte big-endian length, and on the stream the whole body gets such a length
 * in front. Some tests work on bytes in memory with `body` and `fields`, others send through a
 * socket pair to `read_frame`. The refusal test also watches freed memory through a process-wide
 * observer that fills `g_freed`, so it sets and clears that observer around the one call it
 * measures.
 */
#include "relvo_mac/frames/frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "socket_pair.hpp"

namespace relvo_mac::frames {
namespace {

using crypto::Bytes;
using crypto::ByteView;
using test::SocketPair;

TEST(HelperFrame, ABodyOfOneMebibyteGoesOverAStreamAndSplitsBack) {
    // kind byte + one length word + the field: exactly 1,048,576 bytes.
    const Bytes big(kMaxBody - 5, 0x5a);
    const ByteView one_field[] = {big};
    ASSERT_EQ(body(7, one_field)->size(), kMaxBody);

    SocketPair pair;
    // A body this large may not fit in the socket's buffers, so writing on the reading thread
    // could block for good. Declared after the pair, the thread is joined before the sockets
    // close.
    std::jthread writer([&] { EXPECT_TRUE(write_frame(pair.peer.get(), 7, one_field).has_value()); });
    auto read = read_frame(pair.helper.get(), kMaxBody);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    const ByteView got = read->as_bytes();
    ASSERT_EQ(got.size(), kMaxBody);
    EXPECT_EQ(read->size(), kMaxBody);
    EXPECT_EQ(got[0], 7);
    auto split = fields(got);
    ASSERT_TRUE(split.has_value());
    ASSERT_EQ(split->size(), 1u);
    EXPECT_TRUE(std::ranges::equal((*split)[0], big));

    // One byte over: 1 for the kind, 4 for the length and 1,048,572 of field make 1,048,577.
    const Bytes one_more(kMaxBody - 4, 0);
    const ByteView too_big[] = {one_more};
    EXPECT_EQ(body(7, too_big).error().to_string(), "frame too large");
    // Many small fields add up past the limit too.
    const std::vector<ByteView> many(kMaxBody / 4, ByteView{});
    // The fields are empty, but 262,144 length words of 4 bytes fill the limit alone, and the kind
    // byte passes it.
    EXPECT_EQ(body(7, many).error().to_string(), "frame too large");
}

TEST(HelperFrame, FieldsOfBodies) {
    // The trailing-byte cases leave one to three bytes after a field, too few for a length word.
    // Four zero bytes there would be a valid empty field, as in the third case.
    struct Case {
        const char* name;
        Bytes body;
        std::optional<std::vector<Bytes>> fields;  // none: "bad field"
    } cases[] = {
        {"kind byte alone", {0x10}, std::vector<Bytes>{}},
        {"one empty field", {0x10, 0, 0, 0, 0}, std::vector<Bytes>{{}}},
        {"two fields, one empty", {0x10, 0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0}, std::vector<Bytes>{{'h', 'i'}, {}}},
        {"one trailing byte", {0x10, 0, 0, 0, 1, 'x', 0}, std::nullopt},
        {"two trailing bytes", {0x10, 0, 0, 0, 1, 'x', 0, 0}, std::nullopt},
        {"three trailing bytes", {0x10, 0, 0, 0, 1, 'x', 0, 0, 0}, std::nullopt},
        {"length running past the end", {0x10, 0, 0, 0, 3, 'x', 'y'}, std::nullopt},
        {"huge length", {0x10, 0xff, 0xff, 0xff, 0xff, 'x'}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = fields(c.body);
        if (!c.fields) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().to_string(), "bad field");
            continue;
        }
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), c.fields->size());
        for (std::size_t i = 0; i < got->size(); ++i) EXPECT_TRUE(std::ranges::equal((*got)[i], (*c.fields)[i]));
        // Written again from its fields, the body is the same bytes.
        std::vector<ByteView> views(got->begin(), got->end());
        EXPECT_EQ(*body(c.body[0], views), c.body);
    }
}

std::vector<std::pair<std::size_t, bool>> g_freed;  // size, all zero
// Reads the whole block, so it must run while the memory is still valid.
void record_freed(const void* data, std::size_t size) {
    auto* p = static_cast<const std::uint8_t*>(data);
    g_freed.emplace_back(size, std::all_of(p, p + size, [](std::uint8_t b) { return b == 0; }));
}

TEST(HelperFrame, ReadFrameRefusals) {
    struct Case {
        const char* name;
        Bytes sent;  // then the peer closes
        std::string error;
    } cases[] = {
        {"length word 0", test::u32_be(0), "bad frame"},
        {"length above the limit", test::u32_be(101), "bad frame"},
        {"length word cut short", {0, 0}, "the connection ended early"},
        {"body cut short", [] { auto b = test::u32_be(10); b.insert(b.end(), 5, 0xAA); return b; }(),
         "the connection ended early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        test::send_bytes(pair.peer.get(), c.sent);
        // Closing the sending end turns a short frame into an end of stream; left open, the read
        // would wait for more bytes.
        pair.peer.reset();
        g_freed.clear();
        crypto::detail::free_observer = record_freed;
        auto got = read_frame(pair.helper.get(), 100);
        crypto::detail::free_observer = nullptr;
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().to_string(), c.error);
        if (std::string(c.name) == "body cut short") {
            // The half-filled buffer was zeroed before it went back.
            ASSERT_EQ(g_freed.size(), 1u);
            // The size is the 10 bytes announced, not the 5 that came, and those 5 were 0xAA, so
            // zeros here show they were wiped.
            EXPECT_EQ(g_freed[0], std::make_pair(std::size_t{10}, true));
        }
    }

    // The limit is inclusive: 100 passes where 101 was refused above. The peer stays open, so the
    // read must stop at the announced length.
    SocketPair pair;
    auto exact = test::u32_be(100);
    exact.insert(exact.end(), 100, 0x01);
    test::send_bytes(pair.peer.get(), exact);
    auto got = read_frame(pair.helper.get(), 100);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->as_bytes().size(), 100u);
}

}  // namespace
}  // namespace relvo_mac::frames
