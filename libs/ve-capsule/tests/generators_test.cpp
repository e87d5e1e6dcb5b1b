// The hiding generator H and the frozen vector generators.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "crypto/secp256k1/hash_to_curve.hpp"
#include "crypto/sha256.hpp"
#include "test_util.hpp"
#include "ve_capsule/codec.hpp"
#include "ve_capsule/generators.hpp"

namespace {

using namespace ve_capsule;
using namespace ve_capsule::testing;
using crypto::secp256k1::hash_to_curve;

std::string enc_hex(const Point& p) {
    return crypto::to_hex(codec::encode_point(p));
}

// Eight threads meet at a barrier and ask for H at once. ctest runs every
// test in its own process, so this is the cache's first use.
TEST(Generators, HFromRacingThreadsIsOnePoint) {
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<const Point*> seen(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = &generators::h();
        });
    threads.clear();  // joins
    for (const Point* p : seen) {
        EXPECT_EQ(p, seen[0]);  // one cache, built once
        EXPECT_EQ(*p, generators::derive_h());
    }
}

// Reference values from an independent Python implementation of RFC 9380's
// secp256k1_XMD:SHA-256_SSWU_RO_ (checked against the RFC's J.8.1 vectors)
// run on the same messages and tags.
TEST(Generators, MatchAnIndependentHashToCurve) {
    EXPECT_EQ(enc_hex(generators::h()),
              "02460a164ac67bea239d4995793e179a3f4adfc260e0a2074c93e83228af8a5482");
    const auto& gens = range_circuit::frozen_generators();
    EXPECT_EQ(enc_hex(gens.g_vec[0]),
              "039f9a09e582176af08566638dc4e381d5ade30b4c95f4545a15bf78e8ff1e5248");
    EXPECT_EQ(enc_hex(gens.g_vec[1]),
              "03a25cb3dec17d1bb6f3f13c6de67bf4da12af43998e57110e06bbfae2c2407413");
    EXPECT_EQ(enc_hex(gens.g_vec[255]),
              "025122c381e70dfa88b090b75a12d89b98ea8e9436a9ce499ac28270a60eb16663");
    EXPECT_EQ(enc_hex(gens.h_vec[1]),
              "03dbeb283f67d0d9f15e83fa264a05646d9c257d13598647a8b2e942f127a7f11f");
    EXPECT_EQ(enc_hex(gens.h_vec[31]),
              "03d744a2d21c025587388297d2a90ff30192a4422dd4a9e40f9aa544eb06493f1d");
    EXPECT_EQ(crypto::to_hex(gens.digest),
              "2ef4f1c69287203c8da10886f4c4d0d617dd942a9c16833288da68e221d54ddc");
}

// Every generator is the hash to curve of its message under its tag, with
// the messages spelled out here byte by byte; H_0 is H itself, and the
// digest follows its definition.
TEST(Generators, FrozenSetFollowsItsDefinition) {
    const auto& gens = range_circuit::frozen_generators();
    EXPECT_EQ(&gens, &range_circuit::frozen_generators());
    EXPECT_EQ(gens.h_vec[0], generators::h());

    const Bytes h_msg = {'h', 'i', 'd', 'i', 'n', 'g', '-', 'g',
                         'e', 'n', 'e', 'r', 'a', 't', 'o', 'r'};
    const std::string_view h_dst =
        "ec-segve-secp256k1-v1:NUMS:H:RFC9380:secp256k1_XMD:SHA-256_SSWU_RO_";
    ASSERT_EQ(h_dst.size(), 67u);
    EXPECT_EQ(generators::h(), *hash_to_curve(h_msg, crypto::view(h_dst)));

    const std::string_view g_dst =
        "ec-segve-secp256k1-v1:NUMS:GVEC:RFC9380:secp256k1_XMD:SHA-256_SSWU_RO_";
    const std::string_view hv_dst =
        "ec-segve-secp256k1-v1:NUMS:HVEC:RFC9380:secp256k1_XMD:SHA-256_SSWU_RO_";
    ASSERT_EQ(g_dst.size(), 70u);
    auto message = [](std::string_view prefix, unsigned i) {
        Bytes m(prefix.begin(), prefix.end());
        m.push_back(static_cast<std::uint8_t>(i >> 8));
        m.push_back(static_cast<std::uint8_t>(i & 0xff));
        return m;
    };
    // G_0's message is the 19-byte prefix and 00 00; H_31's ends in 00 1F.
    EXPECT_EQ(message("vector-generator-g-", 0).size(), 21u);
    EXPECT_EQ(message("vector-generator-h-", 31).back(), 0x1f);
    for (unsigned i = 0; i < 256; ++i)
        ASSERT_EQ(gens.g_vec[i],
                  *hash_to_curve(message("vector-generator-g-", i), crypto::view(g_dst)))
            << "G_" << i;
    for (unsigned j = 1; j < 32; ++j)
        ASSERT_EQ(gens.h_vec[j],
                  *hash_to_curve(message("vector-generator-h-", j), crypto::view(hv_dst)))
            << "H_" << j;

    Bytes pre;
    crypto::append_u32_be(pre, 36);
    crypto::append(pre, crypto::view("ve-capsule.bppp.generators-digest.v1"));
    crypto::append_u32_be(pre, 256);
    for (const Point& p : gens.g_vec) {
        crypto::append_u32_be(pre, 33);
        crypto::append(pre, codec::encode_point(p));
    }
    crypto::append_u32_be(pre, 32);
    for (const Point& p : gens.h_vec) {
        crypto::append_u32_be(pre, 33);
        crypto::append(pre, codec::encode_point(p));
    }
    EXPECT_EQ(pre.size(), 4 + 36 + 4 + 256 * 37 + 4 + 32 * 37);
    EXPECT_EQ(gens.digest, crypto::sha256(pre));
}

}  // namespace
