#include "ve_capsule/screens/screens.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "fatal.hpp"
#include "ve_capsule/screens/bsgs.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/screens/point_keys.hpp"

namespace ve_capsule::assembly {

using crypto::ByteArray;
using crypto::secp256k1::AffinePoint;
using crypto::secp256k1::FieldElement;
using crypto::secp256k1::Scalar;
using point_keys::EncodingHash;
using point_keys::negated_encoding;

namespace {

constexpr std::uint64_t kLimbBound = std::uint64_t{1} << 24;
constexpr std::uint64_t kKeyBound = std::uint64_t{1} << 32;
constexpr std::uint64_t kBoundaryWidth = 4096;
constexpr std::uint16_t kHMultiples = 4096;
constexpr std::size_t kCacheCapacity = 256;

constexpr std::string_view kMaskIdentity = "ElGamal mask E is the identity";
constexpr std::string_view kMaskRepeats = "ElGamal mask repeats a previous mask";
constexpr std::string_view kMaskInverts = "ElGamal mask inverts a previous mask";
constexpr std::string_view kMaskScalar = "ElGamal masks have a public scalar relation";
constexpr std::string_view kMaskSmallCoefficient =
    "ElGamal masks have a small-coefficient relation";
constexpr std::string_view kMaskGOffset = "ElGamal masks have a public G-offset relation";
constexpr std::string_view kCommitmentOpens = "Pedersen commitment has a public opening";

struct KeyTexts {
    std::optional<std::string_view> identity;
    std::string_view enumerable;
    std::string_view nums_multiple;
};

const KeyTexts& texts_for(KeyRole role) {
    static const KeyTexts recovery{"recovery public key is the identity",
                                   "recovery public key is publicly enumerable",
                                   "recovery public key is a public NUMS-generator multiple"};
    static const KeyTexts recipient{std::nullopt, "recipient key is publicly enumerable",
                                    "recipient key is a public NUMS-generator multiple"};
    static const KeyTexts access{"access key is the identity", "access key is publicly enumerable",
                                 "access key is a public NUMS-generator multiple"};
    switch (role) {
        case KeyRole::Recovery:
            return recovery;
        case KeyRole::Recipient:
            return recipient;
        case KeyRole::Access:
            break;
    }
    return access;
}

// Each encoding with its negation, sorted for membership tests.
std::vector<EncodedPoint> signed_encodings(std::span<const Point> points) {
    std::vector<EncodedPoint> out;
    out.reserve(2 * points.size());
    for (const EncodedPoint& e : codec::encode_points_public(points)) {
        out.push_back(e);
        out.push_back(negated_encoding(e));
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool sorted_contains(const std::vector<EncodedPoint>& sorted, const EncodedPoint& e) {
    return std::binary_search(sorted.begin(), sorted.end(), e);
}

struct ScreeningCache {
    ScreeningCache() { keys.reserve(kCacheCapacity); }
    std::mutex mutex;
    std::unordered_set<EncodedPoint, EncodingHash> keys;
};

ScreeningCache& screening_cache() {
    static ScreeningCache cache;
    return cache;
}

}  // namespace

// ---- Tables of public multiples --------------------------------------------

PublicGBoundaryTable PublicGBoundaryTable::create() {
    std::vector<Point> points;
    points.reserve(kBoundaryWidth + 1);
    Point c = crypto::secp256k1::mul_var(Point::generator(), Scalar::from_u64(kLimbBound));
    for (std::uint64_t i = 0; i <= kBoundaryWidth; ++i) {
        points.push_back(c);
        c = c.add_var(Point::generator());
    }
    PublicGBoundaryTable t;
    t.encodings_ = signed_encodings(points);
    return t;
}

bool PublicGBoundaryTable::contains(const EncodedPoint& encoding) const noexcept {
    return sorted_contains(encodings_, encoding);
}

SmallSignedPointTable SmallSignedPointTable::create(const Point& base, std::uint16_t count) {
    std::vector<Point> points;
    points.reserve(count);
    Point c;
    for (std::uint32_t k = 1; k <= count; ++k) {
        c = c.add_var(base);
        points.push_back(c);
    }
    SmallSignedPointTable t;
    t.encodings_ = signed_encodings(points);
    return t;
}

bool SmallSignedPointTable::contains(const EncodedPoint& encoding) const noexcept {
    return sorted_contains(encodings_, encoding);
}

const PublicGBoundaryTable& public_g_boundary_table() {
    static const PublicGBoundaryTable table = PublicGBoundaryTable::create();
    return table;
}

const SmallSignedPointTable& small_signed_h_relation_table() {
    static const SmallSignedPointTable table =
        SmallSignedPointTable::create(generators::h(), kHMultiples);
    return table;
}

// ---- Key screens -------------------------------------------------------------

bool cached_public_key_screening(const EncodedPoint& encoding) {
    ScreeningCache& cache = screening_cache();
    std::lock_guard lock(cache.mutex);
    return cache.keys.contains(encoding);
}

void cache_public_key_screening(const EncodedPoint& encoding) {
    ScreeningCache& cache = screening_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.keys.size() < kCacheCapacity) cache.keys.insert(encoding);
}

std::optional<std::string_view> degenerate_public_key(const Point& key, KeyRole role) {
    const KeyTexts& texts = texts_for(role);
    if (texts.identity && key.is_identity()) return texts.identity;
    const EncodedPoint encoding = codec::encode_point(key);
    // The cache lock is held only for the lookup and the insertion: two
    // threads may screen one key at once and both add it (the set keeps one).
    if (cached_public_key_screening(encoding)) return std::nullopt;
    if (bsgs::is_signed_g_multiple_below(key, kKeyBound)) return texts.enumerable;
    if (public_g_boundary_table().contains(encoding)) return texts.enumerable;
    if (small_signed_h_relation_table().contains(encoding)) return texts.nums_multiple;
    cache_public_key_screening(encoding);
    return std::nullopt;
}

error::Result<void> reject_degenerate_recovery_key(const Point& key, error::ErrorCtor make_error) {
    if (const auto text = degenerate_public_key(key, KeyRole::Recovery)) {
        return std::unexpected(make_error(*text));
    }
    return {};
}

// ---- ElGamal mask screens ----------------------------------------------------

namespace {

// Whether some point is exactly +-k·G with 0 <= k < kLimbBound. One batched
// pass over the whole list (a shared inversion per batch of rows) reports
// every such point, and at worst a point near the bound by x alone; only
// when it reports is each point tested exactly, which decides.
bool any_limb_g_offset(std::span<const Point> points) {
    if (!bsgs::any_signed_g_multiple_below(points, kLimbBound)) return false;
    return std::any_of(points.begin(), points.end(), [](const Point& p) {
        return bsgs::is_signed_g_multiple_below(p, kLimbBound);
    });
}

}  // namespace

std::optional<std::string_view> degenerate_elgamal_mask_basic(std::span<const Point> masks) {
    const std::vector<EncodedPoint> encodings = codec::encode_points_public(masks);
    std::unordered_set<EncodedPoint, EncodingHash> seen;
    seen.reserve(encodings.size());
    for (const EncodedPoint& e : encodings) {
        if (e[0] == 0) return kMaskIdentity;
        if (seen.contains(e)) return kMaskRepeats;
        if (seen.contains(negated_encoding(e))) return kMaskInverts;
        seen.insert(e);
    }
    return std::nullopt;
}

namespace {

// Normalised x-coordinates, each with a small value (the largest one put in
// for that x), in an open-addressing table probed by the low bits of x: the
// screened points are public and uniformly spread, so those bits serve as
// the hash.
class XTable {
public:
    explicit XTable(std::size_t capacity) : slots_(std::bit_ceil(2 * capacity + 2)) {}

    void put_max(const FieldElement& x, std::uint64_t value) {
        Slot& s = slots_[index_of(x)];
        s.value = s.used ? std::max(s.value, value) : value;
        s.x = x;
        s.used = true;
    }

    // The value kept for x, or nothing.
    std::optional<std::uint64_t> find(const FieldElement& x) const {
        const Slot& s = slots_[index_of(x)];
        if (!s.used) return std::nullopt;
        return s.value;
    }

private:
    struct Slot {
        FieldElement x;
        std::uint64_t value = 0;
        bool used = false;
    };

    // The slot holding x, or the free slot where it would go.
    std::size_t index_of(const FieldElement& x) const {
        const std::size_t mask = slots_.size() - 1;
        for (auto i = static_cast<std::size_t>(x.limbs()[0]);; ++i) {
            const Slot& s = slots_[i & mask];
            if (!s.used || std::equal(x.limbs(), x.limbs() + 5, s.x.limbs())) return i & mask;
        }
    }

    std::vector<Slot> slots_;
};

std::vector<AffinePoint> affine_points(std::span<const Point> points) {
    std::vector<AffinePoint> out(points.size());
    Point::batch_to_affine(points, out);
    return out;
}

// Whether some mask E_l (l != a) is c·E_a with 1 <= |c| <= m·(2·g + 1),
// searched with baby steps k·E_a for k = 1..m and giant points E_l and
// E_l ± z·T_a with T_a = 2m·E_a and z = 1..g. A match by x stands for
// |c| = 2m·z ± k, an identity giant (x(E_l) = x(z·T_a)) for |c| = 2m·z, and
// every c with 1 <= |c| <= m·(2·g + 1) lies within m of some 2m·z.
bool has_scalar_relation_below(std::span<const Point> masks, std::size_t baby_steps,
                               std::size_t giant_steps) {
    const std::size_t n = masks.size();
    const std::vector<AffinePoint> e = affine_points(masks);
    const std::vector<AffinePoint> baby = crypto::secp256k1::batch_multiples_affine(e, baby_steps);
    std::vector<AffinePoint> last(n), strides(n);
    for (std::size_t a = 0; a < n; ++a) last[a] = baby[a * baby_steps + baby_steps - 1];  // m·E_a
    crypto::secp256k1::batch_add_affine(last, last, strides);                             // 2m·E_a
    const std::vector<AffinePoint> giants =
        crypto::secp256k1::batch_multiples_affine(strides, giant_steps);

    std::vector<XTable> baby_x(n, XTable(baby_steps));
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t k = 0; k < baby_steps; ++k)
            baby_x[a].put_max(baby[a * baby_steps + k].x, 0);
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t l = 0; l < n; ++l)
            if (l != a && baby_x[a].find(e[l].x)) return true;

    // x(z·T_a + E_l) = x(E_l + z·T_a) and x(z·T_a - E_l) = x(E_l - z·T_a).
    std::vector<AffinePoint> p, q;
    std::vector<std::size_t> owner;
    p.reserve(n * (n - 1) * giant_steps);
    q.reserve(p.capacity());
    owner.reserve(p.capacity());
    for (std::size_t l = 0; l < n; ++l)
        for (std::size_t a = 0; a < n; ++a) {
            if (a == l) continue;
            for (std::size_t z = 0; z < giant_steps; ++z) {
                p.push_back(giants[a * giant_steps + z]);
                q.push_back(e[l]);
                owner.push_back(a);
            }
        }
    std::vector<FieldElement> sum(p.size()), difference(p.size());
    std::vector<std::uint8_t> same_x(p.size());
    crypto::secp256k1::batch_sum_difference_x(p, q, sum, difference, same_x);
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (same_x[i]) return true;
        const XTable& t = baby_x[owner[i]];
        if (t.find(sum[i]) || t.find(difference[i])) return true;
    }
    return false;
}

// Whether some mask E_l (l != a) is c·E_a with 1 <= |c| <= 4160 = 64·65,
// which is what the screen of the masks' scalar relations answers. A first
// search to the larger bound 128·33 = 4224 costs fewer additions (1,408 baby
// steps and 16 giant points a pair against 704 and 32 for 11 masks); only
// when it reports does the search to 4160 decide.
bool has_public_scalar_relation(std::span<const Point> masks) {
    return has_scalar_relation_below(masks, 128, 16) && has_scalar_relation_below(masks, 64, 32);
}

// The sums Σ c_i·E_i (c_i in -2..2) of a list of masks, one of each pair
// ±S, handed with their weights (the number of non-zero c_i) to
// visit(x, weight), x the sum's x-coordinate or nothing for the identity.
// S and -S share x and weight, so this covers every sum of the list. The
// empty sum comes first; then, mask by mask, the sums whose last non-zero
// coefficient is that mask's, taken with that coefficient positive:
// E + R and 2E + R for every earlier sum R, that is for R = 0 and for R = ±H
// with H each earlier representative. The last two masks E and F are taken
// together, by x alone: their twelve combinations V = a·E + b·F (one of each
// pair ±V) and H ± V for every earlier representative H, H + V and H - V
// sharing one denominator. Returns true as soon as visit does.
template <class Visit>
bool visit_signed_sums(std::span<const Point> masks, Visit&& visit) {
    if (visit(std::optional<FieldElement>{}, 0)) return true;
    const std::vector<AffinePoint> e = affine_points(masks);
    std::vector<AffinePoint> reps;  // one of each pair ±S, S not the empty sum
    std::vector<std::uint64_t> weight;
    auto visit_point = [&visit](const AffinePoint& s, std::uint64_t w) {
        return visit(s.infinity ? std::optional<FieldElement>{} : std::optional(s.x), w);
    };
    auto negated = [](AffinePoint a) {
        if (!a.infinity) a.y = a.y.negate().normalized();
        return a;
    };
    std::vector<AffinePoint> p, q, sums;
    std::vector<FieldElement> plus, minus;
    std::vector<std::uint8_t> same_x;

    // Every V of the final steps alone and H ± V for every representative H.
    auto finish = [&](std::span<const AffinePoint> steps,
                      std::span<const std::uint64_t> step_weights) {
        for (std::size_t k = 0; k < steps.size(); ++k)
            if (visit_point(steps[k], step_weights[k])) return true;
        std::vector<std::uint64_t> pw;
        p.clear();
        for (std::size_t i = 0; i < reps.size(); ++i) {
            if (reps[i].infinity) continue;
            p.push_back(reps[i]);
            pw.push_back(weight[i]);
        }
        plus.resize(p.size());
        minus.resize(p.size());
        same_x.resize(p.size());
        for (std::size_t k = 0; k < steps.size(); ++k) {
            const AffinePoint& step = steps[k];
            const std::uint64_t ws = step_weights[k];
            // H the identity: ±V.
            for (std::size_t i = 0; i < reps.size(); ++i)
                if (reps[i].infinity && visit_point(step, weight[i] + ws)) return true;
            if (step.infinity) {  // H ± V = H
                for (std::size_t i = 0; i < p.size(); ++i)
                    if (visit(std::optional(p[i].x), pw[i] + ws)) return true;
                continue;
            }
            // x(H + V) and x(H - V) = x(-H + V); H = ±V makes one of them
            // the identity and the other ±2·V.
            crypto::secp256k1::batch_sum_difference_x(p, std::span(&step, 1), plus, minus, same_x);
            for (std::size_t i = 0; i < p.size(); ++i) {
                if (same_x[i]) {
                    AffinePoint doubled;
                    crypto::secp256k1::batch_add_affine(std::span(&p[i], 1), std::span(&p[i], 1),
                                                        std::span(&doubled, 1));
                    if (visit(std::optional<FieldElement>{}, pw[i] + ws)) return true;
                    if (visit_point(doubled, pw[i] + ws)) return true;
                    continue;
                }
                if (visit(std::optional(plus[i]), pw[i] + ws)) return true;
                if (visit(std::optional(minus[i]), pw[i] + ws)) return true;
            }
        }
        return false;
    };

    for (std::size_t j = 0; j < e.size(); ++j) {
        if (j + 2 == e.size()) {
            // E, 2E, F, 2F, then a·E ± b·F for a, b in 1..2.
            AffinePoint steps[12];
            steps[0] = e[j];
            steps[2] = e[j + 1];
            AffinePoint doubles[2];
            crypto::secp256k1::batch_add_affine(std::span(e).subspan(j, 2),
                                                std::span(e).subspan(j, 2), doubles);
            steps[1] = doubles[0];
            steps[3] = doubles[1];
            const AffinePoint left[8] = {e[j], e[j], doubles[0], doubles[0],
                                         e[j], e[j], doubles[0], doubles[0]};
            const AffinePoint right[8] = {
                e[j + 1],   negated(e[j + 1]),   e[j + 1],   negated(e[j + 1]),
                doubles[1], negated(doubles[1]), doubles[1], negated(doubles[1])};
            crypto::secp256k1::batch_add_affine(left, right, std::span(&steps[4], 8));
            static constexpr std::uint64_t kWeights[12] = {1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2};
            return finish(steps, kWeights);
        }
        AffinePoint twice;
        crypto::secp256k1::batch_add_affine(std::span(&e[j], 1), std::span(&e[j], 1),
                                            std::span(&twice, 1));
        const AffinePoint steps[2] = {e[j], twice};
        if (j + 1 == e.size()) {  // a single mask
            static constexpr std::uint64_t kWeights[2] = {1, 1};
            return finish(steps, kWeights);
        }
        for (const AffinePoint& step : steps)
            if (visit_point(step, 1)) return true;
        const std::size_t m = reps.size();
        // Full points of E + H, E - H, 2E + H and 2E - H, kept as new
        // representatives together with E and 2E.
        p.clear();
        q.clear();
        for (const AffinePoint& step : steps)
            for (std::size_t i = 0; i < m; ++i) {
                p.push_back(reps[i]);
                p.push_back(negated(reps[i]));
                q.push_back(step);
                q.push_back(step);
            }
        sums.resize(p.size());
        crypto::secp256k1::batch_add_affine(p, q, sums);
        for (const AffinePoint& step : steps) {
            reps.push_back(step);
            weight.push_back(1);
        }
        for (std::size_t k = 0; k < sums.size(); ++k) {
            const std::uint64_t w = weight[(k % (2 * m)) / 2] + 1;
            if (visit_point(sums[k], w)) return true;
            reps.push_back(sums[k]);
            weight.push_back(w);
        }
    }
    return false;
}

// Σ c_i·E_i = 0 over all masks with c_i in -2..2, two or more non-zero, met
// in the middle: a sum A of the first ⌊n/2⌋ masks against a sum B of the
// rest with A = -B and weights adding up to two or more. A and -A have the
// same largest weight, so the first half's sums are kept by x alone (the
// identity apart), and every B is looked up by its own x.
bool has_small_coefficient_relation(std::span<const Point> masks) {
    const std::size_t h = masks.size() / 2;
    std::size_t sums = 1;  // 5^h
    for (std::size_t i = 0; i < h; ++i) sums *= 5;
    XTable first(sums / 2 + 1);
    std::optional<std::uint64_t> first_identity;
    visit_signed_sums(masks.first(h), [&](const std::optional<FieldElement>& x, std::uint64_t w) {
        if (x) {
            first.put_max(*x, w);
        } else {
            first_identity = std::max(first_identity.value_or(0), w);
        }
        return false;
    });
    return visit_signed_sums(
        masks.subspan(h), [&](const std::optional<FieldElement>& x, std::uint64_t w) {
            const std::optional<std::uint64_t> a = x ? first.find(*x) : first_identity;
            return a && *a + w >= 2;
        });
}

}  // namespace

std::optional<std::string_view> degenerate_elgamal_mask(std::span<const Point> masks) {
    if (auto text = degenerate_elgamal_mask_basic(masks)) return text;
    if (masks.size() >= 2 && has_public_scalar_relation(masks)) return kMaskScalar;
    if (has_small_coefficient_relation(masks)) return kMaskSmallCoefficient;
    if (any_limb_g_offset(masks)) return kMaskGOffset;
    std::vector<TaggedPoint> tagged;
    tagged.reserve(masks.size());
    for (const Point& e : masks) tagged.push_back({0, e});
    if (has_pair_public_g_offset_relation(tagged, false)) return kMaskGOffset;
    return std::nullopt;
}

namespace {

std::vector<Point> masks_of(std::span<const elgamal::LimbCiphertext> ciphertexts) {
    std::vector<Point> masks;
    masks.reserve(ciphertexts.size());
    for (const elgamal::LimbCiphertext& ct : ciphertexts) masks.push_back(ct.e);
    return masks;
}

}  // namespace

std::optional<std::string_view> degenerate_elgamal_mask_basic(
    std::span<const elgamal::LimbCiphertext> ciphertexts) {
    return degenerate_elgamal_mask_basic(masks_of(ciphertexts));
}

std::optional<std::string_view> degenerate_elgamal_mask(
    std::span<const elgamal::LimbCiphertext> ciphertexts) {
    return degenerate_elgamal_mask(masks_of(ciphertexts));
}

std::optional<std::vector<std::vector<FePoint>>> affine_relation_multiples(
    std::span<const TaggedPoint> points, std::uint16_t k) {
    std::vector<Point> multiples;
    multiples.reserve(points.size() * k);
    for (const TaggedPoint& p : points) {
        Point c;
        for (std::uint16_t i = 0; i < k; ++i) {
            c = c.add_var(p.point);
            multiples.push_back(c);
        }
    }
    std::vector<AffinePoint> affine(multiples.size());
    Point::batch_to_affine(multiples, affine);
    std::vector<std::vector<FePoint>> out(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        out[i].reserve(k);
        for (std::uint16_t j = 0; j < k; ++j) {
            const auto fe = FePoint::from_affine(affine[i * k + j]);
            if (!fe) return std::nullopt;
            out[i].push_back(*fe);
        }
    }
    return out;
}

namespace {

// Public points of the pair screen's first pass: -h·G with h = 1/2 mod n,
// and x(2^24·G), x(2^25·G).
struct HalfOffsets {
    FePoint minus_half_g;
    FieldElement x_2_24;
    FieldElement x_2_25;
};

const HalfOffsets& half_offsets() {
    static const HalfOffsets offsets = [] {
        const Scalar half = Scalar::from_u64(2).inverse_var();
        const auto fe = [](const Point& p) {
            const auto a = FePoint::from_affine(p.to_affine_var());
            if (!a) detail::fatal("identity among the pair screen's offsets");
            return *a;
        };
        return HalfOffsets{fe(crypto::secp256k1::mul_base(half).negate()),
                           fe(crypto::secp256k1::mul_base(Scalar::from_u64(kLimbBound))).x,
                           fe(crypto::secp256k1::mul_base(Scalar::from_u64(2 * kLimbBound))).x};
    }();
    return offsets;
}

// The pair screen's sums a·E_i + b·E_j and a·E_i - b·E_j (a, b in 1..2) of
// every pair it takes (i < j, of distinct tags when asked), with their bounds
// (a + b)·2^24 and max(a, b)·2^24; 2·E_i ± 2·E_j only with `with_doubles`.
// more(i, j) then adds any further sums of the pair.
template <class More>
void pair_sums(std::span<const TaggedPoint> masks, bool distinct_tags,
               const std::vector<std::vector<FePoint>>& multiples, bool with_doubles,
               std::vector<batch_affine::Pair>& pairs, std::vector<std::uint64_t>& bounds,
               More&& more) {
    for (std::size_t i = 0; i < masks.size(); ++i) {
        for (std::size_t j = i + 1; j < masks.size(); ++j) {
            if (distinct_tags && masks[i].tag == masks[j].tag) continue;
            for (std::uint64_t a = 1; a <= 2; ++a) {
                for (std::uint64_t b = 1; b <= 2; ++b) {
                    if (a == 2 && b == 2 && !with_doubles) continue;
                    const FePoint& ai = multiples[i][a - 1];
                    const FePoint& bj = multiples[j][b - 1];
                    pairs.emplace_back(ai, bj);
                    bounds.push_back((a + b) * kLimbBound);
                    pairs.emplace_back(ai, bj.negate());
                    bounds.push_back(std::max(a, b) * kLimbBound);
                }
            }
            more(i, j);
        }
    }
}

// A first pass that reports whenever the exact pair screen would (and, very
// rarely, when it would not), with fewer row sums. Of the eight points of a
// pair, 2·E_i + 2·E_j = 2·Q (bound 2^26) and 2·E_i - 2·E_j = 2·D (bound 2^25)
// are not screened themselves. The exact screen reports 2·Q only for
// ±k·G with k <= 2^26 + 2^19: for k even, Q = ±(k/2)·G with k/2 below 2^25 or
// at most 2^25 + 2^18 (never 2^25 itself), which the screen of Q (bound 2^25)
// reports already; for k = 2m + 1 odd, Q = ±(h + m)·G, that is Q - h·G = m·G
// or -(m + 1)·G with m + 1 <= 2^25 + 2^18, which a screen of Q - h·G to the
// bound 2^25 reports, but for ±2^25·G, compared by x. The same holds for D,
// D - h·G and half the bounds. Every sum that is the identity reports.
bool pair_g_offset_candidates(std::span<const TaggedPoint> masks, bool distinct_tags,
                              const std::vector<std::vector<FePoint>>& multiples) {
    const HalfOffsets& half = half_offsets();
    const std::size_t n = masks.size();
    // E_j - h·G and -(E_j + h·G): E_i plus them gives Q - h·G and D - h·G.
    std::vector<batch_affine::Pair> pairs;
    pairs.reserve(2 * n);
    for (std::size_t j = 0; j < n; ++j) {
        pairs.emplace_back(multiples[j][0], half.minus_half_g);
        pairs.emplace_back(multiples[j][0].negate(), half.minus_half_g);
    }
    auto scratch = batch_affine::BatchAddScratch::with_capacity(8 * n);
    std::vector<FePoint> shifted;
    shifted.reserve(2 * n);
    if (batch_affine::batch_add_points_visit(pairs, scratch, [&](std::size_t, auto sum) {
            if (!sum) return true;
            shifted.push_back(*sum);
            return false;
        }))
        return true;

    pairs.clear();
    std::vector<std::uint64_t> bounds;
    // 2·Q and 2·D are left out: Q - h·G and D - h·G stand in for them.
    pair_sums(masks, distinct_tags, multiples, false, pairs, bounds,
              [&](std::size_t i, std::size_t j) {
                  pairs.emplace_back(multiples[i][0], shifted[2 * j]);  // Q - h·G
                  bounds.push_back(2 * kLimbBound);
                  pairs.emplace_back(multiples[i][0], shifted[2 * j + 1]);  // D - h·G
                  bounds.push_back(kLimbBound);
              });
    std::map<std::uint64_t, std::vector<FePoint>> groups;
    if (batch_affine::batch_add_points_grouped(pairs, bounds, scratch, groups)) return true;
    // ±2^24·G and ±2^25·G by x, which the screens below leave out at their
    // bounds (Q and D are screened against them too, which costs nothing).
    for (const auto& [bound, points] : groups) {
        if (bound > 2 * kLimbBound) continue;
        const FieldElement& edge = bound == kLimbBound ? half.x_2_24 : half.x_2_25;
        for (const FePoint& p : points) {
            if (p.x == edge) return true;
        }
    }
    return bsgs::any_grouped_g_multiple_below(groups);
}

}  // namespace

bool has_pair_public_g_offset_relation(std::span<const TaggedPoint> masks, bool distinct_tags) {
    const auto multiples = affine_relation_multiples(masks, 2);
    if (!multiples) return true;
    if (!pair_g_offset_candidates(masks, distinct_tags, *multiples)) return false;

    std::vector<batch_affine::Pair> pairs;
    std::vector<std::uint64_t> bounds;
    pair_sums(masks, distinct_tags, *multiples, true, pairs, bounds,
              [](std::size_t, std::size_t) {});
    auto scratch = batch_affine::BatchAddScratch::with_capacity(pairs.size());
    std::map<std::uint64_t, std::vector<FePoint>> groups;
    if (batch_affine::batch_add_points_grouped(pairs, bounds, scratch, groups)) return true;
    return bsgs::any_grouped_g_multiple_below(groups);
}

std::vector<MaskSum> bounded_mask_sums(std::span<const Point> masks) {
    std::vector<MaskSum> sums{{Point(), 0}};
    for (const Point& e : masks) {
        const Point minus_e = e.negate();
        const Point two_e = e.dbl();
        const Point minus_two_e = two_e.negate();
        const std::size_t previous = sums.size();
        sums.reserve(previous * 5);
        for (const Point* step : {&e, &minus_e, &two_e, &minus_two_e}) {
            for (std::size_t i = 0; i < previous; ++i) {
                sums.push_back({sums[i].point.add_var(*step), sums[i].weight + 1});
            }
        }
    }
    return sums;
}

// ---- Pedersen commitment screen ------------------------------------------------

std::optional<std::vector<Point>> pedersen_statement_commitments(std::span<const Point> limb,
                                                                 std::span<const Point> complement,
                                                                 std::span<const Point> carry) {
    if (limb.size() != 11 || complement.size() != 11 || carry.size() != 10) return std::nullopt;
    std::vector<Point> out;
    out.reserve(32);
    out.insert(out.end(), limb.begin(), limb.end());
    out.insert(out.end(), complement.begin(), complement.end());
    out.insert(out.end(), carry.begin(), carry.end());
    return out;
}

std::optional<std::string_view> degenerate_pedersen_commitment(std::span<const Point> limb,
                                                               std::span<const Point> complement,
                                                               std::span<const Point> carry) {
    const auto commitments = pedersen_statement_commitments(limb, complement, carry);
    if (!commitments) return std::nullopt;
    // The carry commitments hide bits, yet take the same bound as the limbs.
    if (any_limb_g_offset(*commitments)) return kCommitmentOpens;
    return std::nullopt;
}

}  // namespace ve_capsule::assembly
