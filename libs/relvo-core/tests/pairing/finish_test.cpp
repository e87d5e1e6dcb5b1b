#include <gtest/gtest.h>

#include <string>

#include "relvo_core/pairing/paired.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::pairing::read_ready;
using relvo_core::pairing::read_sealed;
using relvo_core::pairing::write_sealed;
using relvo_core::test::error_of;

crypto::Bytes ready(std::string_view label, std::size_t payload) {
    crypto::Bytes out(label.begin(), label.end());
    out.resize(out.size() + payload, 0xa5);
    return out;
}

// The ready message: the label, then the sender's seal signature of 1 to 80
// bytes.
TEST(Finish, ReadyFrames) {
    const auto refused = R"(Pairing("the other device didn't finish pairing"))";
    const struct {
        const char* name;
        crypto::Bytes plaintext;
        const char* error;
    } cases[] = {
        {"label alone", ready("relvo.v1.ready", 0), refused},
        {"one byte", ready("relvo.v1.ready", 1), "ok"},
        {"80 bytes", ready("relvo.v1.ready", 80), "ok"},
        {"81 bytes", ready("relvo.v1.ready", 81), refused},
        {"last label byte differs", ready("relvo.v1.readz", 70), refused},
        {"empty", {}, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(read_ready(c.plaintext)), c.error);
    }
    EXPECT_EQ(*read_ready(ready("relvo.v1.ready", 80)), crypto::Bytes(80, 0xa5));
}

// The sealed-password frame: two length-prefixed fields, nothing after.
TEST(Finish, SealedPasswordFrames) {
    crypto::DeterministicRandom rng(4);
    const relvo_core::SealedPassword sealed(relvo_core::new_device_key(rng).public_key(),
                                            crypto::Bytes(40, 1), crypto::ByteArray<12>{},
                                            crypto::Bytes(30, 2));
    const auto good = write_sealed(sealed, crypto::Bytes(72, 3));
    const auto read = *read_sealed(good);
    EXPECT_EQ(read.sealed, sealed);
    EXPECT_EQ(read.signature, crypto::Bytes(72, 3));

    auto trailing = good;
    trailing.push_back(0);
    auto long_sealed = good;
    long_sealed[1] = 0x01;  // 65,536 + the real length
    const struct {
        const char* name;
        crypto::Bytes plaintext;
        const char* error;
    } cases[] = {
        {"an 80-byte signature", write_sealed(sealed, crypto::Bytes(80, 3)), "ok"},
        {"an 81-byte signature", write_sealed(sealed, crypto::Bytes(81, 3)),
         R"(Malformed("field too long"))"},
        {"a byte after the signature", trailing, R"(Malformed("trailing bytes"))"},
        {"a sealed password over 65,536", long_sealed, R"(Malformed("field too long"))"},
        {"cut short", crypto::Bytes(good.begin(), good.end() - 1), R"(Malformed("truncated"))"},
        {"another version", [&] { auto p = good; p[4] = 2; return p; }(),
         R"(Malformed("unknown sealed password version"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(read_sealed(c.plaintext)), c.error);
    }
}

}  // namespace
