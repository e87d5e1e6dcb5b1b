/*
 * Runs a table of connection openings through first_record and checks whether each is taken,
 * refused or left waiting for more bytes. Rows sit on both sides of the length limits, so moving a
 * bound by one fails a named row.
 */
#include "relvo_relay/tls_hello.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using relvo_relay::first_record;
using relvo_relay::HelloStart;

// The first bytes of a connection: a record header and a ClientHello's
// header, or what has come of them; a record taken with its size, its
// header included.
TEST(FirstRecord, TakesOnlyAWholeHelloWithinTheLimit) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        HelloStart want;
        // Counts the whole record, even bytes not yet in the input: the first row passes 9 bytes
        // and expects 5 + 516 = 521.
        std::size_t size = 0;
    };
    // Lengths are big-endian: 0x0204 is a 516-byte record body, which exactly holds a 4-byte hello
    // header and 0x000200 = 512 bytes. Four bytes still wait, but a fifth completing 0x4000 =
    // 16384 is refused at once, being over 8192.
    const std::vector<Case> cases = {
        {"a hello of 512 bytes", {0x16, 3, 1, 0x02, 0x04, 1, 0, 0x02, 0x00}, HelloStart::Take, 5 + 0x204},
        {"the largest record", {0x16, 3, 3, 0x20, 0x00, 1, 0, 0x1f, 0xfc}, HelloStart::Take, 5 + 8192},
        {"the smallest record", {0x16, 3, 1, 0x00, 0x04, 1, 0, 0, 0}, HelloStart::Take, 9},
        {"more than the headers come", {0x16, 3, 3, 0x00, 0x30, 1, 0, 0, 0x2c, 3, 3}, HelloStart::Take, 5 + 0x30},
        {"a record one byte over", {0x16, 3, 1, 0x20, 0x01, 1, 0, 0x1f, 0xfd}, HelloStart::Refuse},
        {"a hello declaring 131,396 bytes", {0x16, 3, 1, 0x40, 0x00, 1, 0x02, 0x01, 0x44}, HelloStart::Refuse},
        {"a hello past its record", {0x16, 3, 1, 0x02, 0x04, 1, 0, 0x02, 0x01}, HelloStart::Refuse},
        {"not a handshake", {0x17, 3, 3, 0x00, 0x10, 1, 0, 0, 0x0c}, HelloStart::Refuse},
        {"not a hello", {0x16, 3, 1, 0x00, 0x10, 2, 0, 0, 0x0c}, HelloStart::Refuse},
        {"not TLS", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T'}, HelloStart::Refuse},
        {"a record too short for a hello", {0x16, 3, 1, 0x00, 0x03, 1, 0, 0, 0}, HelloStart::Refuse},
        {"the record header so far", {0x16, 3, 1, 0x02}, HelloStart::Wait},
        {"a record header declaring too much, so far", {0x16, 3, 1, 0x40, 0x00}, HelloStart::Refuse},
        {"nothing yet", {}, HelloStart::Wait},
    };
    for (const auto& c : cases) {
        const auto first = first_record(c.bytes);
        EXPECT_EQ(first.start, c.want) << c.name;
        // Refuse and Wait rows leave size at 0 and promise nothing about it.
        if (c.want == HelloStart::Take) {
            EXPECT_EQ(first.size, c.size) << c.name;
        }
    }
}

}  // namespace
