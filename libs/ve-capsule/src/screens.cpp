/*
 * Screens public points for relations that anyone could find by a bounded search: keys that are
 * small multiples of G or of the generator h(), ElGamal masks that are tied to each other or to G,
 * and commitments that are small multiples of G. A screen returns the text of the first finding,
 * or nullopt if its tests find nothing. Most comparisons work on encodings, in sorted tables that
 * also hold the negations or in hash sets. The tables and the cache of passed keys are built on
 * first use and shared by the whole process.
 */
#include "ve_capsule/screens.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "fatal.hpp"
#include "ve_capsule/bsgs.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/point_keys.hpp"

namespace ve_capsule::assembly {

using crypto::ByteArray;
using crypto::secp256k1::AffinePoint;
using crypto::secp256k1::Scalar;
using point_keys::EncodingHash;
using point_keys::negated_encoding;

namespace {

// 2^24 = 16777216. It limits the search for masks and commitments and is also where the boundary
// table starts; keys are searched up to the larger bound below.
constexpr std::uint64_t kLimbBound = std::uint64_t{1} << 24;
constexpr std::uint64_t kKeyBound = std::uint64_t{1} << 32;
constexpr std::uint64_t kBoundaryWidth = 4096;
constexpr std::uint16_t kHMultiples = 4096;
// Entries are not evicted: once 256 keys are stored, further keys are simply screened again each
// time.
constexpr std::size_t kCacheCapacity = 256;
// The scalar-relation stage: baby steps 1..64 of E_a, giant steps of 64·E_a.
constexpr std::uint64_t kRelationBaby = 64;
// 64 giant steps of 64 baby steps each span 64 · 64 = 4096, the limit below. The three constants
// have to change together, and has_public_scalar_relation() also writes the stride 64 out as a
// number.
constexpr std::uint64_t kRelationGiants = 64;
constexpr std::uint64_t kRelationLimit = 4096;

constexpr std::string_view kMaskIdentity = "ElGamal mask E is the identity";
constexpr std::string_view kMaskRepeats = "ElGamal mask repeats a previous mask";
constexpr std::string_view kMaskInverts = "ElGamal mask inverts a previous mask";
constexpr std::string_view kMaskScalar = "ElGamal masks have a public scalar relation";
constexpr std::string_view kMaskSmallCoefficient =
    "ElGamal masks have a small-coefficient relation";
constexpr std::string_view kMaskGOffset = "ElGamal masks have a public G-offset relation";
constexpr std::string_view kCommitmentOpens = "Pedersen commitment has a public opening";

// Without an identity text, degenerate_public_key() makes no identity test for that role.
struct KeyTexts {
    std::optional<std::string_view> identity;
    std::string_view enumerable;
    std::string_view nums_multiple;
};

// The texts view string literals, so a returned string_view stays valid after the call.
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
    // Each point gives two entries, itself and its negation, so a lookup covers both signs with
    // one search.
    std::vector<EncodedPoint> out;
    out.reserve(2 * points.size());
    for (const EncodedPoint& e : codec::encode_points_public(points)) {
        out.push_back(e);
        out.push_back(negated_encoding(e));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Binary search, so the vector must come sorted, as signed_encodings() returns it.
bool sorted_contains(const std::vector<EncodedPoint>& sorted, const EncodedPoint& e) {
    return std::binary_search(sorted.begin(), sorted.end(), e);
}

// The mutex guards keys; reserving the full capacity up front avoids rehashing while the lock is
// held.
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
    // One scalar multiplication gives 2^24·G, and each further point costs one addition of G. Both
    // ends are included, so the points run from 2^24·G to (2^24 + 4096)·G: 4097 points, 8194
    // encodings with the negations.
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
    // The counter is wider than count on purpose: with 16 bits, k <= 65535 would hold forever. c
    // starts as the identity, so the first point stored is the base itself.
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
    // A function-local static: the first caller pays for the 4096 additions, and callers on other
    // threads wait until the table is ready.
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
    // When the cache is full the key is dropped without a sign, which costs time later but does
    // not change a verdict.
    if (cache.keys.size() < kCacheCapacity) cache.keys.insert(encoding);
}

// Tests run from cheap to costly, and only a key that passes them is cached. The cache does not
// store the role, and need not: the tests after the lookup are the same for each role and differ
// only in their texts.
std::optional<std::string_view> degenerate_public_key(const Point& key, KeyRole role) {
    const KeyTexts& texts = texts_for(role);
    // Must stay ahead of the cache lookup. This test depends on the role, so an entry made under a
    // role without it would otherwise let the identity through for a stricter one.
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

// The caller picks the kind of error through make_error; the text comes from the screen.
error::Result<void> reject_degenerate_recovery_key(const Point& key, error::ErrorCtor make_error) {
    if (const auto text = degenerate_public_key(key, KeyRole::Recovery)) {
        return std::unexpected(make_error(*text));
    }
    return {};
}

// ---- ElGamal mask screens ----------------------------------------------------

std::optional<std::string_view> degenerate_elgamal_mask_basic(std::span<const Point> masks) {
    // Encoding the masks in one batch lets the loop below compare bytes in a hash set, so its cost
    // grows linearly with the number of masks instead of with the number of pairs.
    const std::vector<EncodedPoint> encodings = codec::encode_points_public(masks);
    std::unordered_set<EncodedPoint, EncodingHash> seen;
    seen.reserve(encodings.size());
    for (const EncodedPoint& e : encodings) {
        // A leading zero byte marks the encoding of the identity.
        if (e[0] == 0) return kMaskIdentity;
        if (seen.contains(e)) return kMaskRepeats;
        // Looks up the negation of the current mask among the earlier ones. For masks E, F, -E the
        // third one is caught, because its negation E is already in the set.
        if (seen.contains(negated_encoding(e))) return kMaskInverts;
        seen.insert(e);
    }
    return std::nullopt;
}

namespace {

// Whether some mask other than E_a is c·E_a with 1 <= |c| <= 4096. A giant
// point E_l ∓ Z·64·E_a whose x is that of k·E_a gives E_l = (±k ± 64·Z)·E_a;
// without y both signs stand, so |c| is 64·Z + k or |k - 64·Z|.
bool has_public_scalar_relation(std::span<const Point> masks) {
    const std::size_t n = masks.size();
    // Declared outside the loop so that the buffers are reused for each E_a.
    std::vector<Point> baby(kRelationBaby);
    std::vector<AffinePoint> baby_affine(kRelationBaby);
    std::vector<std::pair<ByteArray<32>, std::uint64_t>> baby_xs;
    std::vector<Point> giants;
    std::vector<std::uint64_t> giant_z;
    std::vector<AffinePoint> giant_affine;
    // Each mask takes its turn as E_a, since the relation is not symmetric in size: if E_2 =
    // 3·E_1, then E_1 is E_2 times the inverse of 3 modulo the group order, which is far outside
    // the limit.
    for (std::size_t a = 0; a < n; ++a) {
        Point c;
        for (std::uint64_t k = 0; k < kRelationBaby; ++k) {
            c = c.add_var(masks[a]);
            baby[k] = c;
        }
        // One shared inversion turns the whole batch affine. The masks must not be the identity;
        // degenerate_elgamal_mask() makes sure of that by running the basic screen first.
        Point::batch_to_affine(baby, baby_affine);
        baby_xs.clear();
        for (std::uint64_t k = 0; k < kRelationBaby; ++k) {
            baby_xs.emplace_back(baby_affine[k].x.to_bytes(), k + 1);
        }
        // Sorted by x for the binary search below; the second member keeps the k that belongs to
        // it.
        std::sort(baby_xs.begin(), baby_xs.end());
        const Point& stride = baby.back();  // 64·E_a

        giants.clear();
        giant_z.clear();
        for (std::size_t l = 0; l < n; ++l) {
            if (l == a) continue;
            Point minus = masks[l];
            Point plus = masks[l];
            // The step z = 0 is the mask itself, which covers |c| up to 64. It is pushed once, as
            // minus and plus are still equal.
            giants.push_back(minus);
            giant_z.push_back(0);
            for (std::uint64_t z = 1; z <= kRelationGiants; ++z) {
                minus = minus.add_var(stride.negate());
                plus = plus.add_var(stride);
                // The identity here means that E_l is exactly 64·z·E_a or its negation, which is
                // already a relation. Returning now also keeps the identity out of the batch
                // conversion below.
                if (minus.is_identity() || plus.is_identity()) return true;
                giants.push_back(minus);
                giant_z.push_back(z);
                giants.push_back(plus);
                giant_z.push_back(z);
            }
        }
        giant_affine.resize(giants.size());
        Point::batch_to_affine(giants, giant_affine);
        for (std::size_t g = 0; g < giants.size(); ++g) {
            const ByteArray<32> x = giant_affine[g].x.to_bytes();
            const auto it = std::lower_bound(
                baby_xs.begin(), baby_xs.end(), x,
                [](const auto& entry, const ByteArray<32>& key) { return entry.first < key; });
            if (it == baby_xs.end() || it->first != x) continue;
            const std::uint64_t k = it->second;
            // An x coordinate does not tell k from -k, so both candidates for |c| are formed. For
            // E_l = 200·E_a the step z = 3 leaves 8·E_a: k is 8, offset 192, sum 200 and
            // difference 184, and the sum is the true one.
            const std::uint64_t offset = 64 * giant_z[g];
            const std::uint64_t sum = offset + k;
            const std::uint64_t difference = k > offset ? k - offset : offset - k;
            if ((sum >= 1 && sum <= kRelationLimit) ||
                (difference >= 1 && difference <= kRelationLimit)) {
                return true;
            }
        }
    }
    return false;
}

// Σ c_i·E_i = 0 over all masks with c_i in -2..2, two or more non-zero, met
// in the middle: the first ⌊n/2⌋ masks' sums against the negated sums of the
// rest.
bool has_small_coefficient_relation(std::span<const Point> masks) {
    // Splitting makes the search feasible: twelve masks need two lists of 5^6 = 15625 sums instead
    // of 5^12 = 244140625 combinations. With a single mask the first half is empty and its list
    // holds just the identity.
    const std::size_t h = masks.size() / 2;
    const std::vector<MaskSum> first = bounded_mask_sums(masks.first(h));
    std::vector<Point> points;
    points.reserve(first.size());
    for (const MaskSum& s : first) points.push_back(s.point);
    const std::vector<EncodedPoint> first_encodings = codec::encode_points_public(points);
    std::unordered_map<EncodedPoint, std::uint64_t, EncodingHash> weights;
    weights.reserve(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        std::uint64_t& w = weights[first_encodings[i]];
        // Different coefficients may give the same sum. The largest weight is kept, so that a
        // trivial combination cannot hide one with more terms behind the same point; a new entry
        // starts at zero.
        w = std::max(w, first[i].weight);
    }

    const std::vector<MaskSum> second = bounded_mask_sums(masks.subspan(h));
    points.clear();
    // Negated, so that an equal encoding means first sum + second sum = 0.
    for (const MaskSum& s : second) points.push_back(s.point.negate());
    const std::vector<EncodedPoint> second_encodings = codec::encode_points_public(points);
    for (std::size_t i = 0; i < second.size(); ++i) {
        const auto it = weights.find(second_encodings[i]);
        // The all-zero combination is in both lists and meets itself with weight 0 + 0, which is
        // no relation. Asking for two or more non-zero coefficients leaves it out.
        if (it != weights.end() && it->second + second[i].weight >= 2) return true;
    }
    return false;
}

}  // namespace

// The order matters: the basic screen removes the identity, repeats and inverses, and the later
// stages count on masks that have affine coordinates. The first stage that finds something decides
// the text.
std::optional<std::string_view> degenerate_elgamal_mask(std::span<const Point> masks) {
    if (auto text = degenerate_elgamal_mask_basic(masks)) return text;
    if (masks.size() >= 2 && has_public_scalar_relation(masks)) return kMaskScalar;
    if (has_small_coefficient_relation(masks)) return kMaskSmallCoefficient;
    for (const Point& e : masks) {
        if (bsgs::is_signed_g_multiple_below(e, kLimbBound)) return kMaskGOffset;
    }
    std::vector<TaggedPoint> tagged;
    tagged.reserve(masks.size());
    // With one tag for all masks and distinct_tags false, each pair is compared.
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

// Returns 1·P to k·P for each point. The multiples lie in one flat array so that a single batch
// conversion serves them all; with k = 2, the double of point 3 is at 3 · 2 + 1 = 7. A multiple
// that FePoint does not accept makes the whole result nullopt.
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

// Tests a·E_i + b·E_j and a·E_i - b·E_j for a and b in 1..2 against small multiples of G. The
// other two sign choices are negations of these, and the search for multiples is signed. With
// distinct_tags, pairs under the same tag are skipped.
bool has_pair_public_g_offset_relation(std::span<const TaggedPoint> masks, bool distinct_tags) {
    const auto multiples = affine_relation_multiples(masks, 2);
    // Multiples that cannot be formed count as a relation, so the caller refuses the masks.
    if (!multiples) return true;

    std::vector<batch_affine::Pair> pairs;
    std::vector<std::uint64_t> bounds;
    for (std::size_t i = 0; i < masks.size(); ++i) {
        for (std::size_t j = i + 1; j < masks.size(); ++j) {
            if (distinct_tags && masks[i].tag == masks[j].tag) continue;
            for (std::uint64_t a = 1; a <= 2; ++a) {
                for (std::uint64_t b = 1; b <= 2; ++b) {
                    const FePoint& ai = (*multiples)[i][a - 1];
                    const FePoint& bj = (*multiples)[j][b - 1];
                    pairs.emplace_back(ai, bj);
                    // The bounds follow from values below 2^24. For a = 1 and b = 2 a sum stays
                    // below 3 · 2^24, while a difference lies within 2 · 2^24 on either side of
                    // zero, hence a + b here and the maximum below.
                    bounds.push_back((a + b) * kLimbBound);
                    pairs.emplace_back(ai, bj.negate());
                    bounds.push_back(std::max(a, b) * kLimbBound);
                }
            }
        }
    }
    auto scratch = batch_affine::BatchAddScratch::with_capacity(pairs.size());
    // Grouping the sums by bound lets each bound be searched once for all its points. A true
    // result from the addition itself is taken as a relation too.
    std::map<std::uint64_t, std::vector<FePoint>> groups;
    if (batch_affine::batch_add_points_grouped(pairs, bounds, scratch, groups)) return true;
    for (const auto& [bound, points] : groups) {  // increasing bounds
        if (bsgs::any_signed_fe_g_multiple_below(points, bound)) return true;
    }
    return false;
}

// Lists c_1·E_1 + ... + c_n·E_n for all coefficients in -2..2, with the number of non-zero ones as
// weight. The list grows fivefold per mask, 25 entries for two and 15625 for six, so callers must
// keep the input short. No masks give one entry, the identity with weight 0.
std::vector<MaskSum> bounded_mask_sums(std::span<const Point> masks) {
    std::vector<MaskSum> sums{{Point(), 0}};
    for (const Point& e : masks) {
        const Point minus_e = e.negate();
        const Point two_e = e.dbl();
        const Point minus_two_e = two_e.negate();
        // The entries present now stand for coefficient 0 of this mask. Stopping the inner loop at
        // the old size keeps the mask from being added to a sum that already contains it.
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
    // The shape is fixed: 11 + 11 + 10 = 32 commitments, returned in the order limb, complement,
    // carry. Other counts give nullopt.
    if (limb.size() != 11 || complement.size() != 11 || carry.size() != 10) return std::nullopt;
    std::vector<Point> out;
    out.reserve(32);
    out.insert(out.end(), limb.begin(), limb.end());
    out.insert(out.end(), complement.begin(), complement.end());
    out.insert(out.end(), carry.begin(), carry.end());
    return out;
}

// Lists of another shape also return nullopt, the same as a set without a finding, so the result
// says nothing about the counts.
std::optional<std::string_view> degenerate_pedersen_commitment(std::span<const Point> limb,
                                                               std::span<const Point> complement,
                                                               std::span<const Point> carry) {
    const auto commitments = pedersen_statement_commitments(limb, complement, carry);
    if (!commitments) return std::nullopt;
    // The carry commitments hide bits, yet take the same bound as the limbs.
    for (const Point& c : *commitments) {
        // A commitment equal to v·G or -v·G with v below 2^24 can be opened by searching for v,
        // without knowing how it was made.
        if (bsgs::is_signed_g_multiple_below(c, kLimbBound)) return kCommitmentOpens;
    }
    return std::nullopt;
}

}  // namespace ve_capsule::assembly
