/*
 * Proves and checks that a batch of committed values is in range by turning digit, multiplicity
 * and reciprocal checks into one weighted norm relation. The prover writes its witness as
 * polynomials in x, commits to their coefficients in A, B, C and D, and opens them at the
 * challenge tau through the norm argument. The verifier rebuilds the same opening from public data
 * as a list of points and scalars that must sum to the identity. Both sides must draw challenges
 * in one order: alpha after A and B, then rho, lambda, beta and delta after C, then tau after D,
 * then the fold challenges. The relation is arranged so that the coefficient of x^3 carries the
 * range statement, while the other degrees are balanced by blinding.
 */
#include "ve_capsule/proofs/range_circuit.hpp"

#include <algorithm>

#include "crypto/declassify.hpp"
#include "fatal.hpp"
#include "ve_capsule/draw.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/msm.hpp"

namespace ve_capsule::range_circuit {

namespace sp = crypto::secp256k1;
using sp::Point;
using sp::Scalar;

namespace {

// The exponents of x that carry t_1..t_7 on the right of the norm relation,
// matching the weights beta*tau^f of wnla_c.
constexpr std::array<std::int32_t, 7> kF = {-1, 1, 2, 3, 5, 6, 7};
// The l vector holds t_1..t_7, then the 16 entries of l_poly, then 9 zeros. With 32 entries here
// and 256 in n, the norm argument halves 288 entries to 144, 72, 36, 18, 9 and 5, so it runs 6
// rounds and sends 4 entries of n and 1 of l.
constexpr std::size_t kNormLLen = kHVecLen;  // 7 + 16 + 9
constexpr std::size_t kNormNLen = kGVecLen;  // 142 + 114

// Owns a fixed array of small secret integers and wipes it when dropped.
template <class T>
struct Wiped {
    T value{};
    Wiped() = default;
    explicit Wiped(const T& v) : value(v) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { crypto::wipe(&value, sizeof value); }
};

// 1 when a == b, else 0, without a branch.
std::uint64_t ct_eq(std::uint64_t a, std::uint64_t b) {
    // For x = 0 both x and 0 - x have a clear top bit, giving 1. For any other x at least one of
    // the two has it set, giving 0; x = 5, for instance, wraps 0 - x to a huge value.
    const std::uint64_t x = a ^ b;
    return ((x | (0 - x)) >> 63) ^ 1;
}

// The value slot of digit position p and its weight 16^(p mod 6) (1 for a bit).
std::size_t slot_of(std::size_t p) {
    // With 132 nibble digits, six per value, p = 13 belongs to value 13 / 6 = 2 and p = 133 is the
    // second bit, value 133 - 132 + 22 = 23.
    return p < kNibbleDigits ? p / kDigitsPerValue : p - kNibbleDigits + kLimbValues;
}
std::uint64_t weight_of(std::size_t p) {
    // Position 13 is digit 1 of its value, so its weight is 1 << 4 = 16. The largest shift is 20,
    // for the sixth nibble.
    return p < kNibbleDigits ? std::uint64_t{1} << (4 * (p % kDigitsPerValue)) : 1;
}

// Takes the inverse from the caller so that negative degrees cost no inversion here; x_inv must
// really be the inverse of x. Degree 0 gives one, and the work grows with the size of the degree,
// which is public.
Scalar power_of(const Scalar& x, const Scalar& x_inv, std::int32_t degree) {
    const Scalar& base = degree < 0 ? x_inv : x;
    Scalar out = Scalar::one();
    for (std::int32_t i = 0; i < (degree < 0 ? -degree : degree); ++i) out *= base;
    return out;
}

// For challenges and values computed from challenges alone, whose zero-ness
// may decide a refusal.
bool is_zero_public(const Scalar& s) {
    return s.is_zero();
}

SecretScalars to_scalars(std::span<const std::uint64_t> v) {
    SecretScalars out;
    out.reserve(v.size());
    for (std::uint64_t x : v) out.push_back(Scalar::from_u64(x));
    return out;
}

// The result has the length of a: a shorter b counts as zero past its end, and entries of b beyond
// a are ignored.
SecretScalars sum_lists(std::span<const Scalar> a, std::span<const Scalar> b) {
    SecretScalars out(a.begin(), a.end());
    for (std::size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] += b[i];
    return out;
}

// Random blinding entries at the positions set in `used`, zero elsewhere.
SecretScalars draw_blinding(std::uint8_t used, crypto::RandomSource& rng) {
    SecretScalars r(kBlindingLen);
    // Positions outside the mask draw nothing from rng, so the mask also decides how much
    // randomness is consumed. The branch depends on the layout, not on a secret.
    for (std::size_t i = 0; i < kBlindingLen; ++i)
        if (used >> i & 1) r[i] = draw::canonical_scalar(rng);
    return r;
}

SecretScalars draw_list(std::size_t count, crypto::RandomSource& rng) {
    SecretScalars out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(draw::canonical_scalar(rng));
    return out;
}

// e_p = (alpha + d_p)^-1 with one constant-time inversion: only whether the
// product of all denominators is zero is looked at, and for a challenge
// drawn from the transcript it never is.
error::Result<SecretScalars> reciprocals(const Scalar& alpha, std::span<const Scalar> digits) {
    const std::size_t n = digits.size();
    SecretScalars den, prefix;
    den.reserve(n);
    prefix.reserve(n);
    for (std::size_t p = 0; p < n; ++p) {
        den.push_back(alpha + digits[p]);
        // prefix[p] is the product den[0]..den[p], so the last entry is zero exactly when some
        // denominator is.
        prefix.push_back(p == 0 ? den[0] : prefix[p - 1] * den[p]);
    }
    // This has to come before prefix[n - 1] is read, which does not exist for an empty list.
    if (n == 0) return SecretScalars{};
    if (crypto::declassified(prefix[n - 1].is_zero()))
        return error::verification("range prover hit a reciprocal pole");
    Scalar inv = prefix[n - 1].inverse();
    SecretScalars e(n);
    // At the top of each pass inv is the inverse of den[0]..den[p]. With three digits, e[2] = inv
    // * den[0]*den[1] leaves 1/den[2], and multiplying inv by den[2] prepares the same step for p
    // = 1. The loop body stops at p = 1 because prefix[p - 1] has no entry for p = 0; what is left
    // in inv is then e[0].
    for (std::size_t p = n; p-- > 1;) {
        e[p] = inv * prefix[p - 1];
        inv *= den[p];
    }
    e[0] = inv;
    inv.wipe();
    return e;
}

void declassify_point(Point& p) {
    crypto::declassify(&p, sizeof p);
}

}  // namespace

// ---- Parts ----------------------------------------------------------------

std::array<std::uint64_t, kDigitCount> digit_vector(
    const std::array<std::uint32_t, kRangeValues>& v) {
    // Digits are stored lowest nibble first, so a limb value 0x12AB becomes B, A, 2, 1, 0, 0. Bits
    // above the 24th are dropped and the trailing bit values are copied unmasked, so the range
    // check in prove() has to run before this.
    std::array<std::uint64_t, kDigitCount> d{};
    for (std::size_t k = 0; k < kLimbValues; ++k)
        for (std::size_t j = 0; j < kDigitsPerValue; ++j)
            d[k * kDigitsPerValue + j] = (v[k] >> (4 * j)) & 0xF;
    for (std::size_t k = kLimbValues; k < kRangeValues; ++k)
        d[kNibbleDigits + k - kLimbValues] = v[k];
    return d;
}

std::array<std::uint64_t, kMultiplicities> multiplicities(
    const std::array<std::uint64_t, kDigitCount>& digits) {
    // m[0]..m[14] count the nibbles equal to 1..15 and m[15] counts the bits equal to 1. Zeros are
    // not counted, as their number follows from the total. Each digit is compared with every
    // symbol, so neither a branch nor an index depends on it.
    std::array<std::uint64_t, kMultiplicities> m{};
    for (std::size_t p = 0; p < kNibbleDigits; ++p)
        for (std::uint64_t k = 1; k < kMultiplicities; ++k) m[k - 1] += ct_eq(digits[p], k);
    for (std::size_t p = kNibbleDigits; p < kDigitCount; ++p)
        m[kMultiplicities - 1] += ct_eq(digits[p], 1);
    return m;
}

// Returns 1, x, x^2 and so on up to x^(count - 1), or an empty list for a count of 0.
std::vector<Scalar> powers(const Scalar& x, std::size_t count) {
    std::vector<Scalar> out;
    out.reserve(count);
    Scalar acc = Scalar::one();
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(acc);
        acc *= x;
    }
    return out;
}

error::Result<Constraints> constraints(const Scalar& alpha, const Scalar& lambda,
                                       const Scalar& mu) {
    // inv_a[i] is 1/(alpha + i), the reciprocal a digit equal to i would have. A zero denominator
    // is refused here, since it has no inverse.
    std::array<Scalar, kMultiplicities> inv_a;
    for (std::size_t i = 0; i < kMultiplicities; ++i) {
        const Scalar den = alpha + Scalar::from_u64(i);
        if (is_zero_public(den))
            return error::verification("range pole challenge hit a symbol denominator");
        inv_a[i] = den.inverse_var();
    }
    if (is_zero_public(mu)) return error::verification("range mu challenge is zero");
    // Value slot k uses lambda^(16k), at most lambda^496 for k = 31. Powers 512 and 513 weigh the
    // reciprocal sums of the nibbles and of the bits, hence 514 entries; distinct powers keep the
    // separate checks from cancelling each other.
    const std::vector<Scalar> lp = powers(lambda, 514);
    // One entry more than there are digits, because position p reads index p + 1.
    const std::vector<Scalar> mu_inv = powers(mu.inverse_var(), kDigitCount + 1);

    Constraints k;
    k.ac.reserve(kDigitCount);
    k.bc.reserve(kDigitCount);
    for (std::size_t p = 0; p < kDigitCount; ++p) {
        const bool nibble = p < kNibbleDigits;
        // The norm weighs entry p by mu^(p+1), and the inverse power here cancels it. In the cross
        // product with the digits this leaves lambda^(16k) times digit times weight, which adds up
        // to lambda^(16k) * v_k. bc does the same for the reciprocals, and its alpha turns d_p
        // into alpha + d_p, whose product with e_p is 1.
        k.ac.push_back(lp[16 * slot_of(p)] * Scalar::from_u64(weight_of(p)) * mu_inv[p + 1]);
        k.bc.push_back((nibble ? lp[512] : lp[513]) * mu_inv[p + 1] + alpha);
    }
    // Each counted symbol s corrects a sum that first treats every digit as zero: a digit equal to
    // s contributes 1/(alpha + s) instead of 1/alpha. The bits need a single correction, for
    // symbol 1, and it must come last to line up with m[15].
    for (std::size_t s = 1; s < kMultiplicities; ++s)
        k.cc.push_back(lp[512] * (inv_a[0] - inv_a[s]));
    k.cc.push_back(lp[513] * (inv_a[0] - inv_a[1]));
    // The reciprocal sums if all digits were zero, weighted by lambda^512 and lambda^513.
    // Subtracting the inner product of cc and the multiplicities gives the real sums.
    k.s1 = (Scalar::from_u64(kNibbleDigits) * lp[512] +
            Scalar::from_u64(kDigitCount - kNibbleDigits) * lp[513]) *
           inv_a[0];
    // s2 is mu + mu^2 + ... with one power per digit: the value of the weighted sum of (alpha +
    // d_p) * e_p when every product is 1.
    Scalar mu_i = mu;
    for (std::size_t i = 1; i <= kDigitCount; ++i) {
        k.s2 += mu_i;
        mu_i *= mu;
    }
    return k;
}

void VecPoly::add(std::int32_t degree, std::span<const Scalar> coeffs) {
    // A shorter list is fine and counts as zero past its end, but a longer one would make eval()
    // write beyond its output.
    if (coeffs.size() > dimension_) detail::fatal("vector polynomial term exceeds its dimension");
    terms_.emplace_back(degree, SecretScalars(coeffs.begin(), coeffs.end()));
}

SecretScalars VecPoly::eval(const Scalar& x, const Scalar& x_inv) const {
    SecretScalars out(dimension_);
    for (const auto& [degree, coeffs] : terms_) {
        const Scalar xp = power_of(x, x_inv, degree);
        for (std::size_t i = 0; i < coeffs.size(); ++i) out[i] += xp * coeffs[i];
    }
    return out;
}

Poly VecPoly::inner(const VecPoly& a, const VecPoly& b, const Scalar& w) {
    Poly out;
    const bool plain = w == Scalar::one();  // the weight is public
    // Every ordered pair is multiplied, so the product of a polynomial with itself holds each
    // cross term twice. For degrees 1 and 2 this gives degree 2 once, degree 3 twice and degree 4
    // once; the factors of 2 in p_s_poly, c_l_poly and value_weights match that doubling.
    for (const auto& [da, va] : a.terms_)
        for (const auto& [db, vb] : b.terms_)
            out.add(da + db, plain ? norm_arg::inner(va, vb) : norm_arg::weighted_inner(va, vb, w));
    return out;
}

Scalar eval_poly(const Poly& p, const Scalar& x, const Scalar& x_inv) {
    Scalar acc;
    for (const auto& [degree, c] : p.terms()) acc += c * power_of(x, x_inv, degree);
    return acc;
}

// The public part of the prover's n_poly. The verifier adds it to the commitment itself, so A and
// C need to carry only the digits and the reciprocals.
VecPoly p_n_poly(const Constraints& k) {
    VecPoly p(kDigitCount);
    p.add(2, k.ac);
    p.add(1, k.bc);
    return p;
}

Poly p_s_poly(const Constraints& k, const Scalar& mu) {
    const VecPoly pn = p_n_poly(k);
    // The norm of the public part appears in the prover's full norm too, so it is added on the
    // other side to cancel. The constant 2(s1 + s2) sits at x^3, next to the digit and reciprocal
    // checks.
    Poly p = VecPoly::inner(pn, pn, mu);
    p.add(3, Scalar::from_u64(2) * (k.s1 + k.s2));
    return p;
}

VecPoly c_l_poly(const Constraints& k, const Scalar& lambda) {
    VecPoly p(kMultiplicities);
    std::vector<Scalar> twice;
    // Doubled to match the cross terms of the norm. At x^2 it meets the multiplicities at x^1 in
    // l_poly, so the product lands on x^3.
    for (const Scalar& c : k.cc) twice.push_back(c + c);
    p.add(2, twice);
    std::vector<Scalar> neg;
    Scalar lp = lambda;
    // These entries have degree 0, and l_poly has only degrees -1 and 1, so they touch x^-1 and
    // x^1 but leave the x^3 check alone.
    for (std::size_t i = 1; i < kMultiplicities; ++i) {
        neg.push_back(lp.negate());
        lp *= lambda;
    }
    p.add(0, neg);  // its 16th entry is absent: zero
    return p;
}

std::vector<Scalar> wnla_c(const Constraints& k, const Scalar& lambda, const Scalar& beta,
                           const Scalar& tau) {
    const Scalar tau_inv = tau.inverse_var();
    std::vector<Scalar> c;
    c.reserve(kNormLLen);
    c.push_back(beta * tau_inv);
    // The degrees must stay equal to kF after its first entry, and in the same order, because
    // entry i of this vector multiplies t_(i+1) in the norm witness. The zeros added by the resize
    // below face the zero padding of that witness.
    for (std::int32_t f : {1, 2, 3, 5, 6, 7}) c.push_back(beta * power_of(tau, tau_inv, f));
    const SecretScalars cl = c_l_poly(k, lambda).eval(tau, tau_inv);
    c.insert(c.end(), cl.begin(), cl.end());
    c.resize(kNormLLen);
    return c;
}

namespace {

// 2 lambda^(16k), k = 0..31: the weights of v_hat and of o and m'.
std::vector<Scalar> value_weights(const Scalar& lambda) {
    Scalar l16 = lambda;
    // Four squarings take lambda to lambda^16.
    for (int i = 0; i < 4; ++i) l16 = l16.square();
    std::vector<Scalar> w = powers(l16, kRangeValues);
    for (Scalar& x : w) x += x;
    return w;
}

}  // namespace

Point v_hat_point(const ValueCommitments& commitments, const Scalar& lambda) {
    return msm::msm_vartime_public(commitments, value_weights(lambda));
}

std::pair<std::vector<Point>, std::vector<Scalar>> folded_commitment_terms(
    const ValueCommitments& commitments, const RangeProof& proof, const Constraints& k,
    const Challenges& ch) {
    // Each scalar is the power of tau at which the prover placed that commitment's content: D at
    // -1, B at 0 with the factor delta, A at 1, C at 2 and the value commitments at 3. The sum
    // therefore commits to t_1..t_7, l_poly and n_poly at tau, with t_0 plus p_s on G. Changing a
    // degree here requires the same change in prover_polys().
    const FrozenGenerators& gens = frozen_generators();
    const Scalar tau_inv = ch.tau.inverse_var();
    const Scalar tau2 = ch.tau.square(), tau3 = tau2 * ch.tau;
    const SecretScalars pn = p_n_poly(k).eval(ch.tau, tau_inv);

    std::vector<Point> pts;
    std::vector<Scalar> scs;
    pts.reserve(1 + kDigitCount + 4 + kRangeValues);
    scs.reserve(pts.capacity());
    pts.push_back(Point::generator());
    scs.push_back(eval_poly(p_s_poly(k, ch.mu), ch.tau, tau_inv));
    for (std::size_t j = 0; j < kDigitCount; ++j) {
        pts.push_back(gens.g_vec[j]);
        scs.push_back(pn[j]);
    }
    for (const auto& [p, s] : {std::pair{proof.d, tau_inv}, std::pair{proof.b, ch.delta},
                               std::pair{proof.a, ch.tau}, std::pair{proof.c, tau2}}) {
        pts.push_back(p);
        scs.push_back(s);
    }
    const std::vector<Scalar> w = value_weights(ch.lambda);
    for (std::size_t i = 0; i < kRangeValues; ++i) {
        pts.push_back(commitments[i]);
        scs.push_back(tau3 * w[i]);
    }
    return {std::move(pts), std::move(scs)};
}

Point folded_commitment(const ValueCommitments& commitments, const RangeProof& proof,
                        const Constraints& k, const Challenges& ch) {
    const auto [pts, scs] = folded_commitment_terms(commitments, proof, k, ch);
    return msm::msm_vartime_public(pts, scs);
}

namespace {

// The blinding terms of a commitment layout: r_i on G (i = 0) or H_(i-1),
// for the positions set in `used`.
void append_blinding_terms(std::span<const Scalar> r, std::uint8_t used, std::vector<Point>& pts,
                           SecretScalars& scs) {
    const FrozenGenerators& gens = frozen_generators();
    for (std::size_t i = 0; i < std::min(r.size(), kBlindingLen); ++i) {
        // An entry of r outside the mask is left out of the commitment, even if it is not zero.
        if (!(used >> i & 1)) continue;
        pts.push_back(i == 0 ? Point::generator() : gens.h_vec[i - 1]);
        scs.push_back(r[i]);
    }
}

// The bounds of the digits and multiplicities that prove() builds: nibbles
// and bits below 2^4, counts of at most 132 digits below 2^8.
constexpr unsigned kDigitBits = 4;
constexpr unsigned kMultiplicityBits = 8;

// 1 when every scalar is below 2^bits, without a branch on any of them.
std::uint64_t all_below(std::span<const Scalar> v, unsigned bits) {
    std::uint64_t high = 0;
    for (const Scalar& s : v) {
        const std::uint64_t* w = s.words();
        // The shift binds tighter than the ORs, so it applies to the lowest word alone and the
        // upper three must be zero. bits has to be below 64.
        high |= w[0] >> bits | w[1] | w[2] | w[3];
    }
    return ct_eq(high, 0);
}

// commit_layout(r, used, l, n) when every l_k is below 2^8 and every n_j
// below 2^4: the blindings through msm, l and n through bit-plane sums, which
// take a few complete additions per term instead of a full multiplication.
Point commit_small_layout(std::span<const Scalar> r, std::uint8_t used, std::span<const Scalar> l,
                          std::span<const Scalar> n) {
    const FrozenGenerators& gens = frozen_generators();
    // H_0..H_6 are taken by the blindings r_1..r_7, so l starts at H_7 and has kHVecLen - 7
    // places. Longer lists are cut, here and in commit_layout(), so that both give the same point
    // for small inputs.
    l = l.first(std::min(l.size(), kHVecLen - 7));
    n = n.first(std::min(n.size(), kGVecLen));
    std::vector<Point> pts;
    SecretScalars scs;
    append_blinding_terms(r, used, pts, scs);
    const Point blinding = msm::msm(pts, scs);
    const Point counts =
        sp::lincomb_small(l, std::span(gens.h_vec).subspan(7, l.size()), kMultiplicityBits);
    const Point digits = sp::lincomb_small(n, std::span(gens.g_vec).first(n.size()), kDigitBits);
    return blinding + counts + digits;
}

}  // namespace

// Computes r_0*G + sum r_i*H_(i-1) + sum l_k*H_(7+k) + sum n_j*G_j, over the blinding positions in
// the mask. Empty l or n simply add no terms, which is how B and C leave theirs out.
Point commit_layout(std::span<const Scalar> r, std::uint8_t used, std::span<const Scalar> l,
                    std::span<const Scalar> n) {
    const FrozenGenerators& gens = frozen_generators();
    l = l.first(std::min(l.size(), kHVecLen - 7));
    n = n.first(std::min(n.size(), kGVecLen));
    std::vector<Point> pts;
    SecretScalars scs;
    pts.reserve(kBlindingLen + l.size() + n.size());
    scs.reserve(pts.capacity());
    append_blinding_terms(r, used, pts, scs);
    for (std::size_t k = 0; k < l.size(); ++k) {
        pts.push_back(gens.h_vec[7 + k]);
        scs.push_back(l[k]);
    }
    for (std::size_t j = 0; j < n.size(); ++j) {
        pts.push_back(gens.g_vec[j]);
        scs.push_back(n[j]);
    }
    return msm::msm(pts, scs);
}

// ---- The prover's polynomials -----------------------------------------------

std::pair<Poly, Poly> norm_relation(const ProverPolys& polys, const Constraints& k,
                                    const Challenges& ch) {
    // The left side collects what ends up on G. The right side is what the norm argument computes,
    // the inner product of c and l plus the weighted norm of n. prover_polys() calls this before
    // r_d is added, when the two sides still differ; afterwards they should agree in every degree.
    Poly left = polys.t[0];
    const Poly p_s = p_s_poly(k, ch.mu);
    for (const auto& [d, c] : p_s.terms()) left.add(d, c);

    Poly right;
    for (std::size_t i = 0; i < kF.size(); ++i)
        for (const auto& [d, c] : polys.t[i + 1].terms()) right.add(d + kF[i], ch.beta * c);
    const Poly linear = VecPoly::inner(c_l_poly(k, ch.lambda), polys.l_poly, Scalar::one());
    for (const auto& [d, c] : linear.terms()) right.add(d, c);
    const Poly norm = VecPoly::inner(polys.n_poly, polys.n_poly, ch.mu);
    for (const auto& [d, c] : norm.terms()) right.add(d, c);
    return {std::move(left), std::move(right)};
}

error::Result<ProverPolys> prover_polys(const RangeWitness& witness, const ProverVectors& v,
                                        const Constraints& k, const Challenges& ch) {
    // The r_d entries below are solved by dividing by beta.
    if (is_zero_public(ch.beta)) return error::verification("range beta challenge is zero");

    ProverPolys polys;
    polys.l_poly.add(-1, v.ls);
    polys.l_poly.add(1, v.multiplicities);
    polys.n_poly.add(-1, v.ns);
    // Digits plus bc at x and reciprocals plus ac at x^2 multiply to degree 3 in the norm. The
    // random ns at x^-1 hides both when n_poly is opened at tau.
    polys.n_poly.add(1, sum_lists(v.digits, k.bc));
    polys.n_poly.add(2, sum_lists(v.reciprocals, k.ac));

    // o = 2 sum lambda^(16k) v_k and m' = 2 sum lambda^(16k) r_k: the value
    // and blinding of v_hat, which the verifier weighs with tau^3.
    const std::vector<Scalar> w = value_weights(ch.lambda);
    Scalar o, m_prime;
    for (std::size_t i = 0; i < kRangeValues; ++i) {
        o += w[i] * Scalar::from_u64(witness.values[i]);
        m_prime += w[i] * witness.blindings[i];
    }
    for (std::size_t i = 0; i < kBlindingLen; ++i) {
        // B enters the folded commitment with the scalar delta and no power of tau, so its
        // blindings take the same factor at degree 0.
        polys.t[i].add(0, ch.delta * v.r_b[i]);
        polys.t[i].add(1, v.r_a[i]);
        polys.t[i].add(2, v.r_c[i]);
    }
    // The value part o belongs to G and so to t_0; the blinding part m' belongs to H_0 and so to
    // t_1.
    polys.t[0].add(3, o);
    polys.t[1].add(3, m_prime);
    o.wipe();
    m_prime.wipe();

    // r^D_0 enters only the left side, at x^-1; r^D_i (i >= 1) only the
    // right, at x^(f_(i-1) - 1) with the factor beta. Solve each against
    // everything else in its degree.
    auto [left, right] = norm_relation(polys, k, ch);
    const Scalar beta_inv = ch.beta.inverse_var();
    polys.r_d.resize(kBlindingLen);
    polys.r_d[0] = right.coeff(-1) - left.coeff(-1);
    for (std::size_t i = 1; i < kBlindingLen; ++i) {
        // kF minus 1 gives the degrees -2, 0, 1, 2, 4, 5 and 6, and r^D_0 covers -1. Each is
        // corrected by exactly one entry, so the equations are independent. Degree 3 is absent, as
        // kF has no 4: a false range statement would leave a mismatch there that no blinding can
        // absorb.
        const std::int32_t d = kF[i - 1] - 1;
        polys.r_d[i] = beta_inv * (left.coeff(d) - right.coeff(d));
    }
    // Added only now, because norm_relation() above had to see the polynomials without the values
    // being solved for.
    for (std::size_t i = 0; i < kBlindingLen; ++i) polys.t[i].add(-1, polys.r_d[i]);
    return polys;
}

// ---- Prove and verify ------------------------------------------------------------

// The challenges drawn once C is in the transcript (rho, lambda, beta,
// delta, and mu = rho^2): the prover and the verifier draw them alike.
static void draw_after_c(Challenges& ch, CircuitChallenges& circuit, const Point& c) {
    // mu must be the square of rho: the norm argument takes them as r and q and its folding relies
    // on q = r^2.
    const auto rlbd = circuit.rho_lambda_beta_delta(c);
    ch.rho = rlbd[0];
    ch.lambda = rlbd[1];
    ch.beta = rlbd[2];
    ch.delta = rlbd[3];
    ch.mu = ch.rho.square();
}

error::Result<RangeProof> prove(const ValueCommitments& commitments, const RangeWitness& witness,
                                CircuitChallenges& circuit, norm_arg::FoldChallenges& fold,
                                crypto::RandomSource& rng) {
    // One flag over all slots; a caller's witness is either valid or a bug,
    // so the flag itself tells nothing about valid values.
    std::uint32_t bad = 0;
    // Limb values must be below 2^24 and bit values below 2. The shifts leave only the excess
    // bits, and OR-ing them all means the one branch does not show which value failed.
    for (std::size_t k = 0; k < kRangeValues; ++k)
        bad |= witness.values[k] >> (k < kLimbValues ? 24 : 1);
    if (crypto::declassified(bad) != 0)
        return error::degenerate("range witness value out of range");

    const Wiped digits(digit_vector(witness.values));
    const Wiped counts(multiplicities(digits.value));
    const SecretScalars d = to_scalars(digits.value);
    const SecretScalars m = to_scalars(counts.value);
    return prove_inner(commitments, witness, d, m, circuit, fold, rng);
}

error::Result<RangeProof> prove_inner(const ValueCommitments& commitments,
                                      const RangeWitness& witness, std::span<const Scalar> digits,
                                      std::span<const Scalar> multiplicities,
                                      CircuitChallenges& circuit, norm_arg::FoldChallenges& fold,
                                      crypto::RandomSource& rng) {
    (void)commitments;  // bound through the transcript the caller absorbed them into
    // Takes digits and multiplicities as given, without checking that they match the witness
    // values. If they do not, the x^3 coefficients differ and the resulting proof should fail to
    // verify.
    const FrozenGenerators& gens = frozen_generators();
    RangeProof proof;
    Challenges ch;

    const SecretScalars r_a = draw_blinding(kUsedA, rng);
    const SecretScalars r_b = draw_blinding(kUsedB, rng);
    const SecretScalars r_c = draw_blinding(kUsedC, rng);
    // The digits and multiplicities that prove() builds are always small,
    // whatever the values: whether they are depends only on how the caller
    // made them, so the flag is public. Other scalars take the general sum.
    const bool small = crypto::declassified(all_below(digits, kDigitBits) &
                                            all_below(multiplicities, kMultiplicityBits)) != 0;
    proof.a = small ? commit_small_layout(r_a, kUsedA, multiplicities, digits)
                    : commit_layout(r_a, kUsedA, multiplicities, digits);
    // B holds only blindings, so it can be sent before alpha is known.
    proof.b = commit_layout(r_b, kUsedB, {}, {});
    declassify_point(proof.a);  // A, B, C and D are sent in the proof
    declassify_point(proof.b);
    ch.alpha = circuit.alpha(proof.a, proof.b);

    // The reciprocals depend on alpha, which in turn depends on A. The digits are thus fixed
    // before the challenge that tests them is drawn.
    auto e = reciprocals(ch.alpha, digits);
    if (!e) return std::unexpected(e.error());
    proof.c = commit_layout(r_c, kUsedC, {}, *e);
    declassify_point(proof.c);
    draw_after_c(ch, circuit, proof.c);
    auto k = constraints(ch.alpha, ch.lambda, ch.mu);
    if (!k) return std::unexpected(k.error());

    // Fresh masks for l_poly and n_poly at x^-1. D commits to them along with r_d, which is why
    // r_d must be solved before D can be formed.
    const SecretScalars ls = draw_list(kMultiplicities, rng);
    const SecretScalars ns = draw_list(kDigitCount, rng);
    const ProverVectors vectors{digits, multiplicities, *e, r_a, r_b, r_c, ls, ns};
    auto polys = prover_polys(witness, vectors, *k, ch);
    if (!polys) return std::unexpected(polys.error());
    proof.d = commit_layout(polys->r_d, 0xFF, ls, ns);
    declassify_point(proof.d);
    ch.tau = circuit.tau(proof.d);
    if (is_zero_public(ch.tau)) return error::verification("range tau challenge is zero");

    // The norm witness at tau: l = t_1..t_7, l_poly, zeros; n = n_poly, zeros.
    const Scalar tau_inv = ch.tau.inverse_var();
    SecretScalars l;
    l.reserve(kNormLLen);
    // t_0 is left out because its value sits on G, where the norm argument expects the number
    // computed from l and n. The order here has to match wnla_c().
    for (std::size_t i = 1; i < kBlindingLen; ++i)
        l.push_back(eval_poly(polys->t[i], ch.tau, tau_inv));
    const SecretScalars l_tau = polys->l_poly.eval(ch.tau, tau_inv);
    l.insert(l.end(), l_tau.begin(), l_tau.end());
    l.resize(kNormLLen);
    SecretScalars n = polys->n_poly.eval(ch.tau, tau_inv);
    n.resize(kNormNLen);

    const norm_arg::NormArg params{std::vector<Point>(gens.g_vec.begin(), gens.g_vec.end()),
                                   std::vector<Point>(gens.h_vec.begin(), gens.h_vec.end()),
                                   wnla_c(*k, ch.lambda, ch.beta, ch.tau),
                                   Point::generator(),
                                   ch.rho,
                                   ch.mu};
    // The two supports tell the prover that the entries beyond them are the zeros padded above, so
    // it can skip their terms.
    auto norm = norm_arg::NormArg::prove(params, fold, std::move(l), std::move(n), kNormLSupport,
                                         kDigitCount);
    if (!norm) return std::unexpected(norm.error());
    proof.norm = std::move(*norm);
    return proof;
}

error::Result<void> verify(const ValueCommitments& commitments, const RangeProof& proof,
                           CircuitChallenges& circuit, norm_arg::FoldChallenges& fold) {
    msm::PublicTerms terms;
    // The terms start empty here, so the sum covers this proof alone.
    if (auto ok = verify_terms(commitments, proof, circuit, fold, terms); !ok) return ok;
    if (!terms.sum().is_identity()) return error::verification("norm base equation failed");
    return {};
}

error::Result<void> verify_terms(const ValueCommitments& commitments, const RangeProof& proof,
                                 CircuitChallenges& circuit, norm_arg::FoldChallenges& fold,
                                 msm::PublicTerms& out) {
    // Checked before any challenge is drawn, so a proof with an identity point is refused early.
    for (const Point* p : {&proof.a, &proof.b, &proof.c, &proof.d})
        if (p->is_identity()) return error::verification("range identity flight point");

    Challenges ch;
    ch.alpha = circuit.alpha(proof.a, proof.b);
    // The challenges are drawn in the same order and from the same points as in prove_inner(); any
    // difference would give other values and make valid proofs fail.
    draw_after_c(ch, circuit, proof.c);
    auto k = constraints(ch.alpha, ch.lambda, ch.mu);
    if (!k) return std::unexpected(k.error());
    ch.tau = circuit.tau(proof.d);
    // Both are needed as non-zero: tau is inverted below, and beta = 0 would remove t_1..t_7 from
    // the relation.
    if (is_zero_public(ch.tau) || is_zero_public(ch.beta))
        return error::verification("range challenge is zero");

    const FrozenGenerators& gens = frozen_generators();
    const norm_arg::NormArg params{std::vector<Point>(gens.g_vec.begin(), gens.g_vec.end()),
                                   std::vector<Point>(gens.h_vec.begin(), gens.h_vec.end()),
                                   wnla_c(*k, ch.lambda, ch.beta, ch.tau),
                                   Point::generator(),
                                   ch.rho,
                                   ch.mu};
    const auto [pts, scs] = folded_commitment_terms(commitments, proof, *k, ch);
    // Success here means only that the proof is well formed and its terms were appended to out.
    // The caller still has to check that they sum to the identity, as verify() does. On an error
    // nothing has been appended.
    return norm_arg::NormArg::verify_terms(params, pts, scs, fold, proof.norm, out);
}

}  // namespace ve_capsule::range_circuit
