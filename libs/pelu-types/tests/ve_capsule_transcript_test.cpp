/*
 * Pins the exact bytes that the capsule hashes are computed over by comparing library output with
 * values spelled out in hex. The first test fixes the framing: the raw tag, then for each part an
 * eight-byte big-endian length followed by its bytes. The other two build on that framing to
 * reassemble the consensus digest's input and to slice up the context binding, so when several
 * tests fail, look at the framing first.
 */
#include "pelu_types/ve_capsule_transcript.hpp"

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "domain_test_util.hpp"

namespace {

using namespace pelu_types::ve_capsule_transcript;
using pelu_types::test::filled;
using pelu_types::test::hex;

TEST(VeCapsuleTranscript, Framing) {
    EXPECT_EQ(tagged_len_prefixed_message("tag", std::span<const crypto::ByteView>{}),
              hex("746167"));
    // An empty part still adds its eight-byte zero length, so passing no parts and passing one
    // empty part encode differently.
    EXPECT_EQ(tagged_len_prefixed_message("tag", {crypto::ByteView{}}),
              hex("7461670000000000000000"));
    const auto m = tagged_len_prefixed_message("t", {hex("aa"), hex("bbcc")});
    EXPECT_EQ(m, hex("74"
                     "0000000000000001aa"
                     "0000000000000002bbcc"));
    EXPECT_EQ(tagged_len_prefixed_hash("t", {hex("aa"), hex("bbcc")}), crypto::sha256(m));
    // Moving a byte from one part to the next changes the hash.
    EXPECT_NE(tagged_len_prefixed_hash("t", {hex("aabb"), hex("cc")}),
              tagged_len_prefixed_hash("t", {hex("aa"), hex("bbcc")}));
}

TEST(VeCapsuleTranscript, ConsensusDigestFromItsDefinition) {
    const auto pkg = hex("0102030405");
    const auto target = filled<32>(1), params = filled<32>(2), from = filled<32>(3),
               code = filled<32>(4);
    const auto recovery = filled<33>(5);
    const auto digest =
        ve_capsule_consensus_digest(pkg, 7, 9, target, params, from, code, recovery, 3);

    EXPECT_EQ(kConsensusTag.size(), 40u);
    // Integers are framed as separate parts of fixed width: 7 takes eight bytes, 9 takes four, and
    // the presence byte and the closing 3 take one each.
    const auto message =
        tagged_len_prefixed_message("pelu.reconfigure.ve-capsule.consensus.v1",
                                    {pkg, hex("0000000000000007"), hex("00000009"), target, params,
                                     from, hex("01"), code, recovery, hex("03")});
    EXPECT_EQ(digest, crypto::sha256(message));

    // Absent, and present but all zero, differ by the presence byte.
    EXPECT_NE(
        ve_capsule_consensus_digest(pkg, 7, 9, target, params, from, std::nullopt, recovery, 3),
        ve_capsule_consensus_digest(pkg, 7, 9, target, params, from, filled<32>(0), recovery, 3));
}

TEST(VeCapsuleTranscript, ContextBindingBytes) {
    EXPECT_EQ(kContextBindingTag.size(), 52u);
    const auto digest = filled<32>(0xd1);
    const auto bytes = ve_capsule_context_binding_bytes(digest);
    static_assert(sizeof(bytes) == 92);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 52), std::string(kContextBindingTag));
    // The digest's length, 0x20 = 32, sits between tag and digest, which gives 52 + 8 + 32 = 92
    // bytes.
    EXPECT_EQ(crypto::Bytes(bytes.begin() + 52, bytes.begin() + 60), hex("0000000000000020"));
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), bytes.begin() + 60));
}

}  // namespace
