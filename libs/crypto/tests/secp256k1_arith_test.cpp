// Field and scalar arithmetic against OpenSSL's big numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "crypto/secp256k1/field.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "secp256k1/field_impl.hpp"
#include "secp256k1/field_x8.hpp"
#include "secp256k1_reference.hpp"
#include "test_util.hpp"

namespace crypto::secp256k1 {
namespace {

using test::Bn;
using test::bn_from;
using test::bn_hex;
using test::bn_to32;

// The field prime p = 2^256 - 2^32 - 977 and, below it, the group order n. Both are hex strings
// because the fixtures parse them into big numbers with bn_hex.
const char* kP = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F";
const char* kN = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";

// Random values biased towards the edges: all-ones limbs and values just
// below and above the modulus exercise the carries and the reductions.
ByteArray<32> interesting(DeterministicRandom& rng, const BIGNUM* modulus, BN_CTX* ctx) {
    // The last byte selects the case and the first byte supplies the small offset, so the two
    // choices are independent. Remainders 3, 4 and 5 all fall to the default, so about half of the
    // results are plain random residues.
    ByteArray<32> b = rng.array<32>();
    switch (b[31] % 6) {
        case 0: {  // modulus - small
            // Gives modulus - 1 to modulus - 4. With b[0] = 7, 7 % 4 is 3, so 4 is subtracted.
            Bn m(BN_dup(modulus));
            BN_sub_word(m.get(), 1 + b[0] % 4);
            return bn_to32(m.get());
        }
        case 1:
            // Each byte becomes all ones or all zeros according to its own low bit, giving long
            // runs of equal bits across limb borders. This case needs b[31] = 6k + 1, which is
            // odd, so the lowest byte always becomes 0xFF and the result is never zero.
            for (int i = 0; i < 32; ++i) b[i] = (b[i] & 1) ? 0xFF : 0x00;
            return b;
        case 2: {  // small
            ByteArray<32> s{};
            // Yields 0, 1 or 2, so zero turns up regularly and callers must cope with it wherever
            // an inverse is taken.
            s[31] = b[0] % 3;
            return s;
        }
        default: {
            // Thirty-two random bytes can encode a number at or above the modulus, which
            // from_bytes refuses, hence the reduction before encoding.
            Bn v = bn_from(b);
            BN_nnmod(v.get(), v.get(), modulus, ctx);
            return bn_to32(v.get());
        }
    }
}

// An operand as the arithmetic hands it from one operation to the next:
// weakly normalised limbs (0..3 below 2^53, limb 4 below 2^49) whose value
// may be at or above p, down to the largest limbs allowed. `value` is the
// canonical residue, for the reference.
struct Unreduced {
    FieldElement fe;
    ByteArray<32> value;
};

// Draws five limbs and works out the residue they stand for with big numbers alone, so the
// expected value does not depend on the field code under test.
Unreduced unreduced(DeterministicRandom& rng, const BIGNUM* p, BN_CTX* ctx) {
    // One bit more than the canonical widths of 52 and 48 bits. Every entry is all ones, so it
    // serves both as the largest value and as the mask for a random limb.
    constexpr std::uint64_t kTop[5] = {(1ULL << 53) - 1, (1ULL << 53) - 1, (1ULL << 53) - 1,
                                       (1ULL << 53) - 1, (1ULL << 49) - 1};
    std::uint64_t limbs[5];
    // One byte holds four two-bit selectors. Limb 4 wraps round to the selector of limb 0, so
    // those two share a shape. For 0x04, limb 1 reads 1 and is zero, while the other four read 0
    // and sit at their top.
    const auto shape = rng.array<1>()[0];
    for (int i = 0; i < 5; ++i) {
        const auto r = rng.array<8>();
        std::uint64_t v = 0;
        for (auto b : r) v = v << 8 | b;
        // Each limb at its top, at zero, or anywhere below the top.
        switch ((shape >> (i % 4 * 2)) & 3) {
            case 0:
                limbs[i] = kTop[i];
                break;
            case 1:
                limbs[i] = 0;
                break;
            default:
                limbs[i] = v & kTop[i];
        }
    }
    Unreduced u;
    u.fe = fe::make(limbs[0], limbs[1], limbs[2], limbs[3], limbs[4]);
    Bn v(BN_new()), limb(BN_new());
    BN_zero(v.get());
    // Horner's rule from the top limb: shift by 52 bits, then add. It has to be an addition, since
    // bit 52 of a limb overlaps the lowest bit of the next one and must carry into it.
    for (int i = 4; i >= 0; --i) {
        BN_lshift(v.get(), v.get(), 52);
        BN_set_word(limb.get(), limbs[i]);
        BN_add(v.get(), v.get(), limb.get());
    }
    // With every limb at its top the sum is a little over 2^257 and so exceeds 2p. A full modular
    // reduction is needed here, as one subtraction of p would not do.
    BN_nnmod(v.get(), v.get(), p, ctx);
    u.value = bn_to32(v.get());
    return u;
}

// Shared by the field tests. GoogleTest builds a fresh fixture for each test, so the BN_CTX
// belongs to one test and is freed with it.
class FieldTest : public ::testing::Test {
protected:
    BN_CTX* ctx = BN_CTX_new();
    Bn p = bn_hex(kP);
    ~FieldTest() override { BN_CTX_free(ctx); }

    // Unwraps the strict decoder, which yields no value at or above p, so callers must pass
    // canonical bytes.
    FieldElement fe(const ByteArray<32>& b) { return FieldElement::from_bytes(b).value(); }
    // Computes the expected result modulo p as canonical bytes, ready to compare with to_bytes().
    // The operation 'i' inverts a and ignores b, so callers simply pass a twice.
    ByteArray<32> ref(const ByteArray<32>& a, const ByteArray<32>& b, char op) {
        Bn x = bn_from(a), y = bn_from(b), r(BN_new());
        switch (op) {
            case '+':
                BN_mod_add(r.get(), x.get(), y.get(), p.get(), ctx);
                break;
            case '-':
                BN_mod_sub(r.get(), x.get(), y.get(), p.get(), ctx);
                break;
            case '*':
                BN_mod_mul(r.get(), x.get(), y.get(), p.get(), ctx);
                break;
            case 'i':
                // Zero has no inverse and BN_mod_inverse would fail on it. The field code returns
                // zero for the inverse of zero, and the reference follows that convention.
                if (BN_is_zero(x.get()))
                    BN_zero(r.get());
                else
                    BN_mod_inverse(r.get(), x.get(), p.get(), ctx);
                break;
        }
        return bn_to32(r.get());
    }
};

TEST_F(FieldTest, ArithmeticAgreesWithBigNumbers) {
    BREVANT_SEEDED_RANDOM(rng, 1);
    for (int i = 0; i < 400; ++i) {
        auto a = interesting(rng, p.get(), ctx), b = interesting(rng, p.get(), ctx);
        FieldElement x = fe(a), y = fe(b);
        ASSERT_EQ((x + y).to_bytes(), ref(a, b, '+'));
        ASSERT_EQ((x - y).to_bytes(), ref(a, b, '-'));
        ASSERT_EQ((x * y).to_bytes(), ref(a, b, '*'));
        ASSERT_EQ(x.square().to_bytes(), ref(a, a, '*'));
        // Negation is checked as 0 - a, with an all-zero array as the first operand.
        ASSERT_EQ((-x).to_bytes(), ref(ByteArray<32>{}, a, '-'));
        ASSERT_EQ(x.inverse().to_bytes(), ref(a, a, 'i'));
        ASSERT_EQ(x.inverse_var().to_bytes(), ref(a, a, 'i'));
        // The number 65535 as a big-endian field value: only the last two bytes are set. The
        // reference can then treat mul_small as an ordinary product.
        ByteArray<32> k65535{};
        k65535[30] = k65535[31] = 0xFF;
        ASSERT_EQ(x.mul_small(65535).to_bytes(), ref(a, k65535, '*'));
        // Long chains of unnormalised intermediate results stay correct.
        FieldElement chain = x;
        // Each step maps c to (2c - y)x + y without ever converting to bytes. With x = 3 and y =
        // 1, the first step takes 3 to (6 - 1) * 3 + 1 = 16.
        for (int k = 0; k < 8; ++k) chain = (chain + chain - y) * x + y;
        FieldElement again = x;
        // The same recurrence, but every step passes through canonical bytes and the reference.
        // The limbs of the two results may differ, so the final comparison relies on == comparing
        // values and not representations.
        for (int k = 0; k < 8; ++k)
            again = fe(ref(ref(ref(again.to_bytes(), again.to_bytes(), '+'), b, '-'), a, '*')) + y;
        ASSERT_EQ(chain, again);
    }
}

// The same operations on operands that are not fully reduced: every
// operation must accept what any other hands it.
TEST_F(FieldTest, UnreducedOperandsAgreeWithBigNumbers) {
    BREVANT_SEEDED_RANDOM(rng, 6);
    for (int i = 0; i < 400; ++i) {
        const Unreduced a = unreduced(rng, p.get(), ctx);
        const Unreduced b = unreduced(rng, p.get(), ctx);
        const FieldElement& x = a.fe;
        const FieldElement& y = b.fe;
        // Encoding has to reduce fully by itself, since x may hold p or more at this point.
        ASSERT_EQ(x.to_bytes(), a.value);
        ASSERT_EQ(x.normalized().to_bytes(), a.value);
        // The variable-time normalisation gives the same canonical limbs.
        FieldElement canonical = x, quick = x;
        // Both routines work in place, so each gets its own copy. The limbs are compared directly
        // because == would also accept two different representations of one value.
        fe::normalize(fe::L(canonical));
        fe::normalize_var(fe::L(quick));
        ASSERT_TRUE(std::equal(quick.limbs(), quick.limbs() + 5, canonical.limbs()));
        ASSERT_EQ(x == fe(a.value), true);
        ASSERT_EQ(x.is_zero(), a.value == ByteArray<32>{});
        ASSERT_EQ(x.is_odd(), (a.value[31] & 1) != 0);
        ASSERT_EQ((x + y).to_bytes(), ref(a.value, b.value, '+'));
        ASSERT_EQ((x - y).to_bytes(), ref(a.value, b.value, '-'));
        ASSERT_EQ((x * y).to_bytes(), ref(a.value, b.value, '*'));
        ASSERT_EQ(x.square().to_bytes(), ref(a.value, a.value, '*'));
        ASSERT_EQ((-x).to_bytes(), ref(ByteArray<32>{}, a.value, '-'));
        ASSERT_EQ(x.inverse().to_bytes(), ref(a.value, a.value, 'i'));
        ASSERT_EQ(x.inverse_var().to_bytes(), ref(a.value, a.value, 'i'));
        // A product of x with itself is a square for any x, zero included, so a root must exist.
        ASSERT_EQ((x * x).sqrt().has_value(), true);
        ASSERT_EQ(x.sqrt().has_value(), fe(a.value).is_square_var());
        // Zero tests on the raw differences the point formulas make (limbs up
        // to 2^56): a multiple of p is zero in any representation.
        ASSERT_EQ(fe::is_zero(fe::sub_raw_k<16>(x, y)), a.value == b.value ? 1U : 0U);
        // Both operands have the same residue but often different limbs. The raw difference is
        // then a multiple of p whose limbs need not be zero, and is_zero must still recognise it.
        ASSERT_EQ(fe::is_zero(fe::sub_raw_k<16>(x, fe(a.value))), 1U);
        // (x - y) + (y - x) is zero modulo p whatever x and y are, so this holds without any
        // reference value.
        ASSERT_EQ(fe::is_zero(fe::add_raw(fe::sub_raw(x, y), fe::sub_raw(y, x))), 1U);
    }
    // p itself, and p + 1, in limbs: zero and one.
    const FieldElement p_limbs =
        fe::make(0xFFFFEFFFFFC2FULL, fe::kM52, fe::kM52, fe::kM52, fe::kM48);
    // The limbs are far from zero here, so a test that only looked for zero limbs would fail.
    EXPECT_TRUE(p_limbs.is_zero());
    EXPECT_EQ(p_limbs.to_bytes(), ByteArray<32>{});
    EXPECT_EQ(p_limbs + FieldElement::one(), FieldElement::one());
    EXPECT_TRUE(p_limbs.inverse().is_zero());
    EXPECT_TRUE(p_limbs.inverse_var().is_zero());
    // Weakly normalised values at and just above p, at 2^256 - 1 and with
    // limb 0 past 52 bits reach their canonical limbs through the quick
    // normalisation too.
    for (const FieldElement& v :
         {p_limbs, fe::make(0xFFFFEFFFFFC30ULL, fe::kM52, fe::kM52, fe::kM52, fe::kM48),
          fe::make(fe::kM52, fe::kM52, fe::kM52, fe::kM52, fe::kM48),
          fe::make(fe::kM52 + 5, fe::kM52, fe::kM52, fe::kM52, fe::kM48 - 1),
          fe::make(fe::kM52 + 5, fe::kM52, 7, fe::kM52, fe::kM48),
          fe::make(0xFFFFEFFFFFC2EULL, fe::kM52, fe::kM52, fe::kM52, fe::kM48)}) {
        // A limb 0 of kM52 + 5 is 2^52 + 4: it keeps 4 and carries 1. Limbs 1 to 3 at kM52 each
        // turn to 0 and pass the carry on, so a top limb of kM48 - 1 ends at kM48. In the entry
        // with 7 in limb 2, the carry stops there and makes it 8.
        FieldElement canonical = v, quick = v;
        fe::normalize(fe::L(canonical));
        fe::normalize_var(fe::L(quick));
        EXPECT_TRUE(std::equal(quick.limbs(), quick.limbs() + 5, canonical.limbs()));
    }
}

#if BREVANT_HAVE_X8
// The eight-lane arithmetic of the public batched sums, on the same edge
// operands, lane by lane: every result agrees with the reference and is
// tight (each multiply-add reads only 52 bits of a limb), so results feed
// further operations as they stand.
struct LaneResults {
    // One array per operation, indexed by lane. in_a and in_b are the operands loaded into lanes
    // and read straight back, which checks the conversion by itself.
    std::array<FieldElement, 8> in_a, in_b, mul, sqr, sub, sub2, add, negated, chained;
    // False when the batched inversion refuses its input. The inverse array is then left unfilled
    // and must not be read.
    bool inverted = false;
    std::array<FieldElement, 8> inverse;
};

// Runs all the vector operations in one place and hands back ordinary field elements, so the
// checks themselves need no vector code. Call it only once has_x8() has returned true.
BREVANT_X8_TARGET LaneResults eight_lane_results(const std::array<FieldElement, 8>& a,
                                                 const std::array<FieldElement, 8>& b) {
    const fe8::F x = fe8::from_lanes(a.data()), y = fe8::from_lanes(b.data());
    const fe8::F m = fe8::mul(x, y);
    // The order must match the list of output pointers below, as results are paired by index
    // alone. The mask 0x5A is 01011010 in binary, so lanes 1, 3, 4 and 6 are negated. The last
    // entry is m^2 * (m - x - y), which feeds results into further operations without normalising
    // them.
    fe8::F parts[9] = {x,
                       y,
                       m,
                       fe8::sqr(x),
                       fe8::sub(x, y),
                       fe8::sub2(x, y, m),
                       fe8::add(x, y),
                       fe8::negate_where(x, 0x5A),
                       fe8::mul(fe8::sqr(m), fe8::sub2(m, x, y))};
    LaneResults r;
    std::array<FieldElement, 8>* outs[9] = {&r.in_a, &r.in_b, &r.mul,     &r.sqr,    &r.sub,
                                            &r.sub2, &r.add,  &r.negated, &r.chained};
    for (int i = 0; i < 9; ++i)
        for (unsigned k = 0; k < 8; ++k) (*outs[i])[k] = fe8::lane(parts[i], k);
    fe8::F inv;
    r.inverted = fe8::inverse_lanes_var(x, inv);
    if (r.inverted)
        for (unsigned k = 0; k < 8; ++k) r.inverse[k] = fe8::lane(inv, k);
    return r;
}

// Checks limb widths only: 52 bits for limbs 0 to 3 and 49 for limb 4. The value may still be p or
// more. Joining the four limbs with OR finds a high bit in any of them with a single shift.
bool tight(const FieldElement& f) {
    const std::uint64_t* l = f.limbs();
    return (l[0] | l[1] | l[2] | l[3]) >> 52 == 0 && l[4] >> 49 == 0;
}

TEST_F(FieldTest, EightLaneArithmeticAgreesWithBigNumbers) {
    // The check has to come before the first call to eight_lane_results, whose instructions such a
    // processor could not run.
    if (!fe8::has_x8()) GTEST_SKIP() << "this processor has no 52-bit multiply-add";
    BREVANT_SEEDED_RANDOM(rng, 61);
    for (int round = 0; round < 100; ++round) {
        std::array<FieldElement, 8> a, b;
        for (unsigned k = 0; k < 8; ++k) {
            // Only the limbs are kept; the canonical value is recovered later with to_bytes().
            a[k] = unreduced(rng, p.get(), ctx).fe;
            b[k] = unreduced(rng, p.get(), ctx).fe;
        }
        // A zero lane (p itself in round 1) stops the batched inversion.
        if (round == 1) a[3] = fe::make(0xFFFFEFFFFFC2FULL, fe::kM52, fe::kM52, fe::kM52, fe::kM48);
        const LaneResults r = eight_lane_results(a, b);
        bool any_zero = false;
        for (unsigned k = 0; k < 8; ++k) {
            const ByteArray<32> va = a[k].to_bytes(), vb = b[k].to_bytes();
            const ByteArray<32> prod = ref(va, vb, '*');
            const ByteArray<32> diff = ref(va, vb, '-');
            // Compares canonical bytes, so a lane holding p counts as zero just like one with zero
            // limbs.
            any_zero |= va == ByteArray<32>{};
            for (const auto* f : {&r.in_a[k], &r.in_b[k], &r.mul[k], &r.sqr[k], &r.sub[k],
                                  &r.sub2[k], &r.add[k], &r.negated[k], &r.chained[k]})
                ASSERT_TRUE(tight(*f)) << round << " " << k;
            ASSERT_EQ(r.in_a[k].to_bytes(), va);
            ASSERT_EQ(r.mul[k].to_bytes(), prod);
            ASSERT_EQ(r.sqr[k].to_bytes(), ref(va, va, '*'));
            ASSERT_EQ(r.sub[k].to_bytes(), diff);
            ASSERT_EQ(r.sub2[k].to_bytes(), ref(diff, prod, '-'));
            ASSERT_EQ(r.add[k].to_bytes(), ref(va, vb, '+'));
            // Bit k of the mask governs lane k. Lanes whose bit is clear must come back unchanged.
            ASSERT_EQ(r.negated[k].to_bytes(),
                      (0x5A >> k) & 1 ? ref(ByteArray<32>{}, va, '-') : va);
            // Rebuilds the chained result one reference operation at a time: the square of the
            // product, times the product less a and less b.
            const ByteArray<32> m2 = ref(prod, prod, '*');
            ASSERT_EQ(r.chained[k].to_bytes(), ref(m2, ref(ref(prod, va, '-'), vb, '-'), '*'));
        }
        // The inversion is all or nothing: a single zero lane makes it fail for all eight.
        ASSERT_EQ(r.inverted, !any_zero) << round;
        if (r.inverted) {
            for (unsigned k = 0; k < 8; ++k)
                ASSERT_EQ(r.inverse[k].to_bytes(), ref(a[k].to_bytes(), a[k].to_bytes(), 'i'));
        }
    }
}

#endif  // BREVANT_HAVE_X8

// The constant-time inversions run a fixed number of division steps: powers
// of two and their negatives (long runs of halvings) and random values must
// all come back as inverses, in the field and modulo n.
TEST(ConstantTimeInverse, FixedStepCountReachesTheInverse) {
    BREVANT_SEEDED_RANDOM(rng, 9);
    std::vector<ByteArray<32>> inputs;
    for (int k = 0; k < 256; ++k) {
        ByteArray<32> b{};
        // Sets the single bit of 2^k in big-endian order. For k = 10 this is byte 30 with value 4,
        // that is 4 * 256 = 1024.
        b[31 - k / 8] = static_cast<std::uint8_t>(1u << (k % 8));
        inputs.push_back(b);
    }
    for (int i = 0; i < 2000; ++i) {
        ByteArray<32> b;
        rng.fill(b);
        inputs.push_back(b);
    }
    for (const ByteArray<32>& b : inputs) {
        // The reducing decoder is needed because random bytes may lie at or above p. The same
        // holds for n in the scalar loop below.
        for (const FieldElement& x :
             {FieldElement::from_bytes_reduce(b), -FieldElement::from_bytes_reduce(b)}) {
            // Zero has no inverse, so the product check below could not hold for it.
            if (x.is_zero()) continue;
            ASSERT_EQ(x.inverse(), x.inverse_var());
            // Comparing the two inversions would miss an error they share; multiplying back to one
            // does not depend on either being right.
            ASSERT_EQ(x * x.inverse(), FieldElement::one());
        }
        for (const Scalar& k : {Scalar::from_bytes_reduce(b), -Scalar::from_bytes_reduce(b)}) {
            if (k.is_zero()) continue;
            ASSERT_EQ(k.inverse(), k.inverse_var());
            ASSERT_EQ(k * k.inverse(), Scalar::one());
        }
    }
}

TEST_F(FieldTest, SquareRootsAndSquares) {
    BREVANT_SEEDED_RANDOM(rng, 2);
    int squares = 0;
    for (int i = 0; i < 200; ++i) {
        FieldElement x = fe(interesting(rng, p.get(), ctx));
        auto r = (x * x).sqrt();
        ASSERT_TRUE(r);
        // A nonzero square has two roots, and the test accepts either, since x itself may be the
        // one that sqrt does not return.
        EXPECT_TRUE(*r == x || *r == -x);
        EXPECT_TRUE((x * x).is_square_var());
        auto s = x.sqrt();
        // Half of the nonzero residues are squares, so both outcomes occur. The root finder and
        // the square test must agree on each.
        EXPECT_EQ(s.has_value(), x.is_square_var());
        if (s) {
            ++squares;
            EXPECT_EQ(s->square(), x);
        }
    }
    // Guards against a sqrt that refuses nearly everything, which the agreement check alone could
    // let through. The bound is well below the roughly 100 squares expected from 200 values.
    EXPECT_GT(squares, 50);
    EXPECT_FALSE(FieldElement::one().negate().sqrt());  // p = 3 mod 4: -1 is not a square
    EXPECT_EQ(FieldElement::zero().sqrt(), FieldElement::zero());
}

TEST_F(FieldTest, EncodingRefusesValuesAtOrAboveP) {
    auto pb = bn_to32(p.get());
    EXPECT_FALSE(FieldElement::from_bytes(pb));
    ByteArray<32> ones;
    ones.fill(0xFF);
    EXPECT_FALSE(FieldElement::from_bytes(ones));
    // 2^256 - 1 reduces to 2^32 + 976.
    EXPECT_EQ(FieldElement::from_bytes_reduce(ones), FieldElement::from_u64(0x1000003D0));
    EXPECT_EQ(FieldElement::from_bytes_reduce(pb), FieldElement::zero());
    // The last byte of p is 0x2F, so p - 1 needs no borrow. It is the largest encoding that the
    // strict decoder accepts.
    pb[31] -= 1;
    auto pm1 = FieldElement::from_bytes(pb);
    ASSERT_TRUE(pm1);
    EXPECT_EQ(pm1->to_bytes(), pb);
    EXPECT_EQ(*pm1 + FieldElement::one(), FieldElement::zero());
    EXPECT_TRUE((*pm1 + FieldElement::one()).is_zero());
    EXPECT_FALSE(pm1->is_odd());  // p - 1 is even
    // The value would be in range, but an encoding of 31 bytes is refused for its length.
    EXPECT_FALSE(FieldElement::from_bytes(ByteView(pb.data(), 31)));
}

TEST_F(FieldTest, BatchInverseKeepsZeros) {
    BREVANT_SEEDED_RANDOM(rng, 3);
    // Runs the same checks with the flag both off and on, as either path must treat zeros alike.
    for (bool ct : {false, true}) {
        std::vector<FieldElement> v, orig;
        // Zeros land at indices 0, 4 and 8: the first, the middle and the last of nine entries.
        for (int i = 0; i < 9; ++i)
            v.push_back(i % 4 == 0 ? FieldElement::zero() : fe(interesting(rng, p.get(), ctx)));
        // batch_inverse overwrites its input, so the originals are kept for multiplying back.
        orig = v;
        FieldElement::batch_inverse(v, ct);
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Zeros must stay zero without spoiling their neighbours, as a zero would if it
            // entered a product shared by the batch.
            if (orig[i].is_zero())
                EXPECT_TRUE(v[i].is_zero());
            else
                EXPECT_EQ(v[i] * orig[i], FieldElement::one());
        }
    }
    // An empty batch has no first or last element and must simply return.
    std::vector<FieldElement> empty;
    FieldElement::batch_inverse(empty);
}

class ScalarTest : public ::testing::Test {
protected:
    BN_CTX* ctx = BN_CTX_new();
    Bn n = bn_hex(kN);
    ~ScalarTest() override { BN_CTX_free(ctx); }
    // Accepts canonical bytes below n only, like its field counterpart.
    Scalar sc(const ByteArray<32>& b) { return Scalar::from_bytes(b).value(); }
};

TEST_F(ScalarTest, ArithmeticAgreesWithBigNumbers) {
    BREVANT_SEEDED_RANDOM(rng, 4);
    for (int i = 0; i < 400; ++i) {
        auto a = interesting(rng, n.get(), ctx), b = interesting(rng, n.get(), ctx);
        Scalar x = sc(a), y = sc(b);
        Bn xa = bn_from(a), yb = bn_from(b), r(BN_new());
        BN_mod_add(r.get(), xa.get(), yb.get(), n.get(), ctx);
        ASSERT_EQ((x + y).to_bytes(), bn_to32(r.get()));
        BN_mod_sub(r.get(), xa.get(), yb.get(), n.get(), ctx);
        ASSERT_EQ((x - y).to_bytes(), bn_to32(r.get()));
        BN_mod_mul(r.get(), xa.get(), yb.get(), n.get(), ctx);
        ASSERT_EQ((x * y).to_bytes(), bn_to32(r.get()));
        // Forms -x as (1 - x) mod n, less 1. For x = 1 the first step gives 0 and the second -1,
        // which the final reduction turns into n - 1.
        BN_mod_sub(r.get(), BN_value_one(), xa.get(), n.get(), ctx);
        BN_sub_word(r.get(), 1);
        BN_nnmod(r.get(), r.get(), n.get(), ctx);
        ASSERT_EQ((-x).to_bytes(), bn_to32(r.get()));
        // BN_mod_inverse fails for zero, so there is no reference value; the inverse of zero is
        // checked in the next test.
        if (!x.is_zero()) {
            BN_mod_inverse(r.get(), xa.get(), n.get(), ctx);
            ASSERT_EQ(x.inverse().to_bytes(), bn_to32(r.get()));
            ASSERT_EQ(x.inverse_var().to_bytes(), bn_to32(r.get()));
        }
        // 64-byte and 48-byte reductions.
        ByteArray<64> wide;
        std::copy(a.begin(), a.end(), wide.begin());
        auto raw = rng.array<32>();
        std::copy(raw.begin(), raw.end(), wide.begin() + 32);
        // Every seventh round uses 2^512 - 1, the largest 64-byte input, to drive the reduction to
        // its upper limit.
        if (i % 7 == 0) wide.fill(0xFF);
        Bn w = bn_from(wide);
        BN_nnmod(r.get(), w.get(), n.get(), ctx);
        ASSERT_EQ(Scalar::from_bytes_reduce_wide(wide).to_bytes(), bn_to32(r.get()));
        ASSERT_EQ(Scalar::reduce_be(wide).to_bytes(), bn_to32(r.get()));
        // Skips the first 16 bytes, leaving the low half of the first operand followed by the
        // random bytes.
        Bn w48 = bn_from(ByteView(wide.data() + 16, 48));
        BN_nnmod(r.get(), w48.get(), n.get(), ctx);
        ASSERT_EQ(Scalar::reduce_be(ByteView(wide.data() + 16, 48)).to_bytes(), bn_to32(r.get()));
        // The temporary big number lives until the end of the full statement, so its pointer stays
        // valid during the call.
        BN_nnmod(r.get(), bn_from(raw).get(), n.get(), ctx);
        ASSERT_EQ(Scalar::from_bytes_reduce(raw).to_bytes(), bn_to32(r.get()));
    }
}

TEST_F(ScalarTest, RangeParityAndOrdering) {
    ByteArray<32> nb = kOrderBytes;
    EXPECT_FALSE(Scalar::from_bytes(nb));
    EXPECT_TRUE(Scalar::from_bytes_reduce(nb).is_zero());
    nb[31] -= 1;  // n - 1
    Scalar nm1 = sc(nb);
    EXPECT_EQ(nm1, -Scalar::one());
    EXPECT_TRUE((nm1 + Scalar::one()).is_zero());
    EXPECT_TRUE(nm1.is_high());
    EXPECT_FALSE(Scalar::one().is_high());
    // n/2 itself is low, n/2 + 1 is high.
    Scalar half =
        Scalar::from_bytes(
            *array_from_hex<32>("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF5D576E7357A4501DDFE92F46681B20A0"))
            .value();
    // Here half is (n - 1) / 2, so 2 * half + 1 = n and half + 1 is the negative of half. Of any
    // nonzero scalar and its negative, exactly one is therefore high.
    EXPECT_FALSE(half.is_high());
    EXPECT_TRUE((half + Scalar::one()).is_high());
    EXPECT_TRUE((-Scalar::zero()).is_zero());
    EXPECT_TRUE(Scalar::zero().inverse().is_zero());
    EXPECT_TRUE(Scalar::one().is_one());
    EXPECT_TRUE(Scalar::from_u64(2).is_even());
    // In bytes this is 01 00 against 00 FF, so the result is right only if the more significant
    // part decides.
    EXPECT_EQ(Scalar::from_u64(256).compare_var(Scalar::from_u64(255)),
              std::strong_ordering::greater);
    EXPECT_EQ(nm1.compare_var(Scalar::one()), std::strong_ordering::greater);
    EXPECT_EQ(Scalar::one().compare_var(Scalar::one()), std::strong_ordering::equal);
    EXPECT_FALSE(Scalar::from_bytes(ByteView(nb.data(), 31)));
    EXPECT_TRUE(Scalar::reduce_be({}).is_zero());

    Scalar x = Scalar::from_u64(5);
    // A flag of 0 leaves the value alone and 1 negates it. In select, 1 picks the second argument
    // and 0 the first.
    x.conditional_negate(0);
    EXPECT_EQ(x, Scalar::from_u64(5));
    x.conditional_negate(1);
    EXPECT_EQ(x, -Scalar::from_u64(5));
    EXPECT_EQ(Scalar::select(Scalar::one(), x, 1), x);
    EXPECT_EQ(Scalar::select(Scalar::one(), x, 0), Scalar::one());
}

TEST_F(ScalarTest, DestructionWipesTheValue) {
    // The bytes must outlive the object to be inspected afterwards, so the scalar is built in a
    // plain buffer with placement new. The buffer needs the alignment of Scalar, and the
    // destructor is called by hand exactly once.
    alignas(Scalar) unsigned char storage[sizeof(Scalar)];
    auto* s = new (storage) Scalar(-Scalar::one());
    ASSERT_FALSE(s->is_zero());
    s->~Scalar();
    for (unsigned char b : storage) EXPECT_EQ(b, 0);
}

TEST_F(ScalarTest, BitsAcrossWordBoundaries) {
    auto b =
        *array_from_hex<32>("F123456789ABCDEF0FEDCBA987654321DEADBEEFCAFEBABE0123456789ABCDEF");
    Scalar s = sc(b);
    // The first argument is the lowest bit position, counted from the least significant end, and
    // the second is the number of bits. The value is below n, so decoding leaves its bits as
    // written.
    EXPECT_EQ(s.bits(0, 4), 0xFu);
    // The top four bits of word 0 are 0 and the lowest four of word 1 are 0xE, which lands above
    // them and gives 0xE0.
    EXPECT_EQ(s.bits(60, 8), 0xE0u);  // bits 60..67 straddle words 0 and 1
    EXPECT_EQ(s.bits(252, 4), 0xFu);
    EXPECT_EQ(s.bits(252, 8), 0xFu);  // nothing above bit 255
    EXPECT_EQ(s.bits(256, 4), 0u);
    // The upper half of word 0, taken at the full width of 32 bits.
    EXPECT_EQ(s.bits(32, 32), 0x01234567u);
}

TEST_F(ScalarTest, LongInputsReduceByHornerRule) {
    // 96 bytes: 2^512 * a + b mod n.
    BREVANT_SEEDED_RANDOM(rng, 5);
    Bytes v(96);
    rng.fill(v);
    Bn r(BN_new());
    // The reference reduces the whole 768-bit number in one step, so it shares nothing with a
    // reduction done piece by piece.
    BN_nnmod(r.get(), bn_from(v).get(), n.get(), ctx);
    EXPECT_EQ(Scalar::reduce_be(v).to_bytes(), bn_to32(r.get()));
}

}  // namespace
}  // namespace crypto::secp256k1
