// The linking sigma proof.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "test_util.hpp"
#include "ve_capsule/msm.hpp"
#include "ve_capsule/sealing/elgamal.hpp"
#include "ve_capsule/sealing/limbs.hpp"
#include "ve_capsule/proofs/linking.hpp"
#include "ve_capsule/sealing/nonce_binding.hpp"
#include "ve_capsule/sealing/pedersen.hpp"

namespace {

using namespace ve_capsule;
using namespace ve_capsule::testing;
using error::Error;
using linking::LinkingCommitment;
using linking::LinkingResponses;

// One honest statement, its witnesses and a proof for challenge e.
struct Statement {
    Scalar x;
    // No decryption key for y is kept, because nothing in these tests decrypts. c is x*G, the
    // point that the limbs of x have to add up to.
    Point y, c;
    std::vector<elgamal::LimbCiphertext> cts;
    std::vector<Point> coms;
    // The index k ties the lists together: m[k] is the limb, r[k] the randomness that encrypt
    // returned for cts[k], and b[k] the blinding inside coms[k]. Reordering one list alone would
    // break the statement.
    SecretScalars m, r, b;

    explicit Statement(crypto::RandomSource& rng) {
        x = random_scalar(rng);
        y = random_point(rng);
        c = crypto::secp256k1::mul_base(x);
        const auto limbs = limbs::decompose_secret(x);
        for (std::size_t k = 0; k < 11; ++k) {
            auto ct = elgamal::LimbCiphertext::encrypt(limbs[k], y, rng);
            cts.push_back(ct->first);
            r.push_back(ct->second);
            m.push_back(Scalar::from_u64(limbs[k]));
            b.push_back(random_scalar(rng));
            // m.back() and b.back() belong to this k only because both were pushed just above. The
            // ciphertext and the commitment take the same limbs[k], and that equality is what the
            // proof shows.
            coms.push_back(pedersen::Commitment::point_of(m.back(), b.back()));
        }
    }

    // Being const, this leaves the witnesses in place, so one Statement can be proved again for
    // several challenges, with a new commit for each call.
    std::pair<LinkingCommitment, LinkingResponses> prove(const Scalar& e,
                                                         crypto::RandomSource& rng) const {
        // linking_verify takes no binding, so these bytes reach the prover's commit but not the
        // check, and their content is free.
        const Bytes binding = {'s', 't', 'a', 't', 'e', 'm', 'e', 'n', 't'};
        auto com = linking::linking_commit_owned(m, r, b, y, binding, rng);
        EXPECT_TRUE(com);
        // The announcement is copied out before the state is spent. respond runs on an rvalue
        // because nonces may answer one challenge: with two answers from the same nonces, the
        // difference of the responses would reveal the witness.
        LinkingCommitment announcement = com->commitment;
        return {announcement, std::move(com->state).respond(e)};
    }
};

// The batched form of the same check: every leg weighted at random and
// summed; nothing when the terms are refused for their shape.
std::optional<bool> weighted_sum_vanishes(const Statement& st, const LinkingCommitment& com,
                                          const LinkingResponses& resp, const Scalar& e,
                                          crypto::RandomSource& rng) {
    std::vector<Scalar> w;
    // One independent weight per equation. With random weights, broken legs cancel each other only
    // with negligible chance, so a single wrong leg shows up as a sum that is not the identity.
    for (std::size_t i = 0; i < linking::kLinkingEquations; ++i) w.push_back(random_scalar(rng));
    msm::PublicTerms terms;
    // A refusal of the shape becomes nullopt, which callers can tell apart from false, a sum that
    // was formed and did not vanish.
    if (!linking::append_weighted_linking_terms(st.cts, st.coms, st.c, st.y, com, resp, e, w,
                                                terms))
        return std::nullopt;
    return terms.sum().is_identity();
}

TEST(Linking, HonestProofsVerifyForAnyChallenge) {
    crypto::DeterministicRandom rng(31);
    Statement st(rng);
    // Besides a random challenge this takes both ends of the scalar range. With 0 the statement
    // drops out of the equations, and n - 1 equals -1, so the statement enters negated.
    for (const Scalar& e : {random_scalar(rng), Scalar::zero(), n_minus_1()}) {
        auto [com, resp] = st.prove(e, rng);
        auto ok = linking::linking_verify(st.cts, st.coms, st.c, st.y, com, resp, e);
        EXPECT_TRUE(ok) << ok.error().to_string();
        // Comparing the optional with true also fails on nullopt, so an honest proof refused for
        // its shape would be noticed.
        EXPECT_EQ(weighted_sum_vanishes(st, com, resp, e, rng), true);
    }
    // With e = 0 every leg is the announcement itself.
    auto [com, resp] = st.prove(Scalar::zero(), rng);
    EXPECT_EQ(com.mask_announcements[0], crypto::secp256k1::mul_base(resp.z_beta[0]));
}

TEST(Linking, EachTamperedLegFailsWithItsText) {
    crypto::DeterministicRandom rng(32);
    Statement st(rng);
    const Scalar e = random_scalar(rng);
    const auto [com, resp] = st.prove(e, rng);
    const Point g = Point::generator();

    struct Input {
        // Points at the loop's own copy, so a change made through it is what linking_verify reads
        // afterwards. The commitment and the responses are held by value and are read back from
        // the Input.
        Statement* st;
        LinkingCommitment com;
        LinkingResponses resp;
    };
    struct Case {
        const char* what;
        std::function<void(Input&)> tamper;
        std::string text;
    };
    // A failure carries the text of the first broken leg, in the order E, D, Com, C. A response
    // used by two legs therefore gets the earlier text: z_beta,4 enters E and D and reports E,
    // z_alpha,5 enters D and Com and reports D, while z_gamma,0 first matters in Com. Y is part of
    // the D legs but not of the E legs.
    const std::vector<Case> cases = {
        {"E_0", [&](Input& in) { in.st->cts[0].e += g; }, "linking sigma: E_k leg failed"},
        {"T_E,9", [&](Input& in) { in.com.mask_announcements[9] += g; },
         "linking sigma: E_k leg failed"},
        {"z_beta,4 (E leg first)", [&](Input& in) { in.resp.z_beta[4] += Scalar::one(); },
         "linking sigma: E_k leg failed"},
        {"D_3 and Com_7",
         [&](Input& in) {
             // Two legs break at once, D at index 3 and Com at index 7, and the D text has to win.
             in.st->cts[3].d += g;
             in.st->coms[7] += g;
         },
         "linking sigma: D_k leg failed"},
        {"Y", [&](Input& in) { in.st->y += g; }, "linking sigma: D_k leg failed"},
        {"z_alpha,5 (D leg first)", [&](Input& in) { in.resp.z_alpha[5] += Scalar::one(); },
         "linking sigma: D_k leg failed"},
        {"Com_10", [&](Input& in) { in.st->coms[10] += g; }, "linking sigma: Com_k leg failed"},
        {"z_gamma,0", [&](Input& in) { in.resp.z_gamma[0] += Scalar::one(); },
         "linking sigma: Com_k leg failed"},
        {"C only", [&](Input& in) { in.st->c += g; }, "linking sigma: C leg failed"},
        {"T_C", [&](Input& in) { in.com.sum_announcement += g; }, "linking sigma: C leg failed"},
    };
    for (const auto& c : cases) {
        // A fresh copy per case keeps one case's change out of the next.
        Statement copy = st;
        Input in{&copy, com, resp};
        c.tamper(in);
        auto r = linking::linking_verify(copy.cts, copy.coms, copy.c, copy.y, in.com, in.resp, e);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), Error::Verification(c.text)) << c.what;
        // These cases leave the list lengths alone, so the batched form must get as far as a sum
        // and answer false, not nullopt.
        EXPECT_EQ(weighted_sum_vanishes(copy, in.com, in.resp, e, rng), false) << c.what;
    }
}

// A list of 10 or 12 entries is refused before any group operation: with
// every point also replaced by garbage the text is still the shape text.
TEST(Linking, ShapeIsCheckedFirst) {
    crypto::DeterministicRandom rng(33);
    Statement st(rng);
    const Scalar e = random_scalar(rng);
    const auto [com, resp] = st.prove(e, rng);
    for (int delta : {-1, +1}) {
        auto resize = [delta](auto v) {
            // delta is converted to the unsigned size type, where adding -1 wraps round to the
            // intended result: 11 becomes 10 or 12. The added entry repeats the first one, so it
            // is well formed and just the count is wrong.
            v.resize(v.size() + delta, v.front());
            return v;
        };
        struct Case {
            const char* what;
            std::function<void(Statement&, LinkingCommitment&, LinkingResponses&)> change;
        };
        // Covers the eight lists of the protocol: two in the statement, three in the announcement
        // and three in the responses. The announcement for the sum is a single point and has no
        // length to get wrong.
        const std::vector<Case> cases = {
            {"ciphertexts", [&](Statement& s, auto&, auto&) { s.cts = resize(s.cts); }},
            {"commitments", [&](Statement& s, auto&, auto&) { s.coms = resize(s.coms); }},
            {"T_E", [&](auto&, LinkingCommitment& c,
                        auto&) { c.mask_announcements = resize(c.mask_announcements); }},
            {"T_D", [&](auto&, LinkingCommitment& c,
                        auto&) { c.data_announcements = resize(c.data_announcements); }},
            {"T_Com",
             [&](auto&, LinkingCommitment& c, auto&) {
                 c.commitment_announcements = resize(c.commitment_announcements);
             }},
            {"z_alpha", [&](auto&, auto&, LinkingResponses& r) { r.z_alpha = resize(r.z_alpha); }},
            {"z_beta", [&](auto&, auto&, LinkingResponses& r) { r.z_beta = resize(r.z_beta); }},
            {"z_gamma", [&](auto&, auto&, LinkingResponses& r) { r.z_gamma = resize(r.z_gamma); }},
        };
        for (const auto& c : cases) {
            Statement s = st;
            LinkingCommitment k = com;
            LinkingResponses z = resp;
            s.c += Point::generator();  // would fail the C leg
            s.cts[0].e = Point::identity();
            // Runs after the two spoiled points are set, so a list grown to 12 ciphertexts also
            // repeats the spoiled first entry.
            c.change(s, k, z);
            auto r = linking::linking_verify(s.cts, s.coms, s.c, s.y, k, z, e);
            ASSERT_FALSE(r) << c.what << delta;
            EXPECT_EQ(r.error(), Error::Verification("linking sigma: shape mismatch"))
                << c.what << delta;
            // The batched form has to make the same refusal itself: nullopt, not a sum over lists
            // that do not match.
            EXPECT_EQ(weighted_sum_vanishes(s, k, z, e, rng), std::nullopt) << c.what << delta;
        }
    }
}

TEST(Linking, CommitRefusesWrongWitnessCounts) {
    crypto::DeterministicRandom rng(34);
    Statement st(rng);
    for (std::size_t n : {10u, 12u}) {
        for (int which = 0; which < 3; ++which) {
            SecretScalars m = st.m, r = st.r, b = st.b;
            // Binds to one of the three copies, so the other two keep their 11 entries and the
            // refusal can be traced to a single list.
            SecretScalars& changed = which == 0 ? m : which == 1 ? r : b;
            changed.resize(n, Scalar::one());
            auto c = linking::linking_commit_owned(std::move(m), std::move(r), std::move(b), st.y,
                                                   {}, rng);
            ASSERT_FALSE(c);
            // A wrong witness is the prover's own bad input, hence DegenerateInput where the
            // verifier's refusals use Verification.
            EXPECT_EQ(c.error(), Error::DegenerateInput("linking sigma: witness count != L"));
        }
    }
}

TEST(Linking, StatementBoundNonces) {
    crypto::DeterministicRandom rng(35);
    const auto seed = rng.array<32>();
    const Bytes binding = {1, 2, 3};
    const Scalar w = random_scalar(rng);
    // The nonce is a function of its inputs: the same five give the same value, and the lines
    // below change label, index, witness or binding one at a time. The dependence on the witness
    // matters because a nonce shared by two statements could give the witnesses away.
    const Scalar k = linking::statement_bound_nonce(seed, "alpha", 3, w, binding);
    EXPECT_EQ(k, linking::statement_bound_nonce(seed, "alpha", 3, w, binding));
    EXPECT_NE(k, linking::statement_bound_nonce(seed, "alpha", 3, w + Scalar::one(), binding));
    EXPECT_NE(k, linking::statement_bound_nonce(seed, "beta", 3, w, binding));
    EXPECT_NE(k, linking::statement_bound_nonce(seed, "alpha", 4, w, binding));
    EXPECT_NE(k, linking::statement_bound_nonce(seed, "alpha", 3, w, Bytes{1, 2}));
    // Value computed with Python's hashlib: SHA-256 over the framed fields
    // "ve-capsule.linking-sigma.nonce.v1", 01 02 03, the seed 00..1f,
    // "gamma", 00 00 00 07, the witness 2^255 and the counter byte 00,
    // reduced modulo n.
    crypto::ByteArray<32> fixed_seed{};
    for (std::size_t i = 0; i < 32; ++i) fixed_seed[i] = static_cast<std::uint8_t>(i);
    // 80 followed by 62 zero digits is 64 hex digits, or 2^255. That is below the group order, so
    // the scalar is not reduced on the way in.
    const Scalar witness = scalar_hex("80" + std::string(62, '0'));
    EXPECT_EQ(
        crypto::to_hex(
            linking::statement_bound_nonce(fixed_seed, "gamma", 7, witness, binding).to_bytes()),
        "163064449834be10f25023a0c5241ffa7b578bad7d2446cb1355915b110343f9");
}

}  // namespace

namespace {

using namespace ve_capsule;
using namespace ve_capsule::testing;

// The statement binding of a fixed core whose points are small multiples of
// G (k*G for the k given per item below), one range-proof point the
// identity. The digest and length were computed by an independent Python
// script from the byte layout (framed items; counted lists as the framed
// 4-byte count and framed items), with H and the generator digest from its
// own RFC 9380 hash to curve.
TEST(LinkingNonceBinding, MatchesAnIndependentEncoding) {
    auto kg = [](std::uint64_t k) { return crypto::secp256k1::mul_base(Scalar::from_u64(k)); };
    // Gives n consecutive multiples of G, from*G up to (from + n - 1)*G. The starting values used
    // below keep the runs apart, so swapping two lists or two entries changes the bytes and with
    // them the digest.
    auto run = [&](std::uint64_t from, std::size_t n) {
        std::vector<Point> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back(kg(from + i));
        return v;
    };
    std::vector<elgamal::LimbCiphertext> cts;
    for (std::uint64_t k = 0; k < 11; ++k) cts.push_back({kg(3 + k), kg(20 + k)});
    const Point x = kg(1), y = kg(2);
    const auto limb = run(40, 11), comp = run(60, 11), carry = run(80, 10), ann = run(100, 11);
    const auto xs = run(130, 6), rs = run(140, 6);
    const std::vector<Scalar> l = {Scalar::from_u64(5)};
    const std::vector<Scalar> n = {Scalar::from_u64(6), Scalar::from_u64(7), Scalar::from_u64(8),
                                   Scalar::from_u64(9)};
    const assembly::StatementView st{x, y, cts, limb, comp, carry};
    const assembly::RangeProofView rp{{kg(120), Point::identity(), kg(122), kg(123)}, xs, rs, l, n};
    // Parentheses select the count-and-value constructor: 33 bytes of 0xab. Braces would make a
    // list of two bytes.
    const Bytes binding(33, 0xab);
    const Bytes out =
        assembly::linking_nonce_binding(st, crypto::view("relvo.v1.password"), binding, ann, rp);
    // Checked apart from the digest, so that a missing or extra item can be told from wrong
    // content.
    EXPECT_EQ(out.size(), 3974u);
    EXPECT_EQ(crypto::to_hex(crypto::sha256(out)),
              "4af718145a75953fc5aff366c13eaf47510998f48d2e808c11186715f2f70601");
    // The identity B is written as 33 zero bytes, framed.
    const Bytes framed_identity = [] {
        // The frame is a 4-byte big-endian length, 33, followed by that many bytes, hence the 37
        // in the resize. A compressed point starts with 02 or 03, so no other point here encodes
        // to 33 zeros.
        Bytes b = {0, 0, 0, 33};
        b.resize(37, 0);
        return b;
    }();
    EXPECT_NE(std::search(out.begin(), out.end(), framed_identity.begin(), framed_identity.end()),
              out.end());
}

}  // namespace
