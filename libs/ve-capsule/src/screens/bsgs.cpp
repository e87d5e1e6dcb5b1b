#include "ve_capsule/screens/bsgs.hpp"

#include <algorithm>
#include <cstring>

#include "screens/checked_math.hpp"
#include "crypto/declassify.hpp"
#include "ct_util.hpp"
#include "fatal.hpp"
#include "ve_capsule/screens/parallel.hpp"

namespace ve_capsule::bsgs {

using crypto::secp256k1::AffinePoint;
using crypto::secp256k1::FieldElement;
using crypto::secp256k1::Scalar;

namespace {

constexpr std::uint64_t kGiantStep = BabyTable::kBabySteps;
// Giant steps normalised together in recovery (one inversion each).
constexpr std::size_t kGiantChunk = 1024;
constexpr std::uint64_t kLimbValueLimit = std::uint64_t{1} << 32;
constexpr std::size_t kIndexSlots = std::size_t{1} << 20;
constexpr std::size_t kPrefilterWords = (std::size_t{1} << 26) / 64;
// Index entries added together while the index is built (one inversion each).
constexpr std::size_t kBuildRow = 4096;
// How far ahead the build prefetches the slots it is about to fill.
constexpr std::size_t kPrefetchDistance = 16;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept {
    return a / b + (a % b != 0 ? 1 : 0);
}

// R = ceil(bound / 2^20) rows, refusing bounds the ladder cannot reach.
std::uint64_t rows_for(std::uint64_t bound) {
    const std::uint64_t rows = ceil_div(bound, PublicRecoveryKeyTable::kRowWidth);
    if (rows > PublicRecoveryKeyTable::kLadderRows) {
        detail::fatal("giant-row ladder shorter than the requested screen bound");
    }
    return rows;
}

}  // namespace

// ---- BabyTable ------------------------------------------------------------

namespace {

std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Four 32-bit lanes: one SSE2 or NEON register, with GCC and clang alike.
typedef std::uint32_t Lanes __attribute__((vector_size(16)));

Lanes load_lanes(const std::uint32_t* p) noexcept {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct ScanResult {
    std::uint64_t found;  // 1 when some entry matched
    std::uint64_t index;  // the matching entry (0 when none did)
};

// Compares a key with every baby key, four at a time, without a branch or an
// index that depends on the key.
ScanResult scan_baby_keys(const std::vector<std::uint32_t> (&words)[4],
                          const std::uint32_t (&key)[4]) noexcept {
    const Lanes zero{};
    const Lanes g0 = zero + key[0], g1 = zero + key[1], g2 = zero + key[2], g3 = zero + key[3];
    const Lanes step = zero + 4u;
    Lanes k = {0, 1, 2, 3};
    Lanes found = zero;
    Lanes index = zero;
    for (std::size_t i = 0; i < BabyTable::kBabySteps; i += 4) {
        const Lanes d =
            (load_lanes(words[0].data() + i) ^ g0) | (load_lanes(words[1].data() + i) ^ g1) |
            (load_lanes(words[2].data() + i) ^ g2) | (load_lanes(words[3].data() + i) ^ g3);
        const Lanes eq = reinterpret_cast<Lanes>(d == zero);  // all ones where equal
        found |= eq;
        index |= eq & k;
        k += step;
    }
    const std::uint32_t f = found[0] | found[1] | found[2] | found[3];
    const std::uint32_t x = index[0] | index[1] | index[2] | index[3];
    return ScanResult{f & 1, x};
}

// The four key words of a 16-byte encoding prefix.
void key_words_of(const std::uint8_t* prefix, std::uint32_t (&out)[4]) noexcept {
    for (int w = 0; w < 4; ++w) out[w] = load_be32(prefix + 4 * w);
}

}  // namespace

BabyTable BabyTable::create() {
    std::vector<Point> points(kBabySteps);
    Point c;  // the identity
    for (std::size_t i = 0; i < kBabySteps; ++i) {
        points[i] = c;
        c = c.add_var(Point::generator());
    }
    std::vector<AffinePoint> affine(kBabySteps);
    Point::batch_to_affine(points, affine);

    BabyTable t;
    for (auto& w : t.key_words_) w.assign(kBabySteps, 0);
    for (std::size_t i = 0; i < kBabySteps; ++i) {
        const auto p = FePoint::from_affine(affine[i]);
        if (!p) continue;  // the identity's key is zeros
        std::uint32_t words[4];
        key_words_of(p->compressed().data(), words);
        for (int w = 0; w < 4; ++w) t.key_words_[w][i] = words[w];
    }
    t.giant_ = c;
    return t;
}

std::optional<std::uint32_t> BabyTable::recover_bounded_complete(const Point& point,
                                                                 std::uint64_t bound) const {
    SecretAnswer answer = recover_bounded_secret(point, bound);
    // The answer is what the caller asked for.
    crypto::declassify(&answer, sizeof answer);
    if (answer.found == 0) return std::nullopt;
    return static_cast<std::uint32_t>(answer.value);
}

BabyTable::SecretAnswer BabyTable::recover_bounded_secret(const Point& point,
                                                          std::uint64_t bound) const {
    using namespace ct_util;
    if (bound == 0) return SecretAnswer{0, 0};
    // Candidates at or above 2^32 are refused whatever the bound, so the
    // search never needs to go further: that keeps the work finite for any
    // bound without changing an answer.
    const std::uint64_t limit = std::min(bound, kLimbValueLimit);
    const std::uint64_t giant_steps = ceil_div(limit, kGiantStep);
    const AffinePoint minus_giant = giant_.negate().to_affine_var();

    std::vector<Point> chunk(kGiantChunk);
    std::vector<FieldElement> z_inverse(kGiantChunk);
    Point current = point;
    std::uint64_t accepted = 0;
    std::uint64_t value = 0;
    ByteArray<16> prefix{};
    std::uint32_t key[4];

    for (std::uint64_t first = 0; first < giant_steps; first += kGiantChunk) {
        const auto len =
            static_cast<std::size_t>(std::min<std::uint64_t>(kGiantChunk, giant_steps - first));
        for (std::size_t t = 0; t < len; ++t) {
            chunk[t] = current;
            current = current.add_affine(minus_giant);  // constant-time mixed addition
        }
        // Normalise the chunk with one constant-time inversion; the identity
        // has Z = 0 and comes out as zeros.
        for (std::size_t t = 0; t < len; ++t) z_inverse[t] = chunk[t].jz();
        FieldElement::batch_inverse(std::span(z_inverse.data(), len), true);

        for (std::size_t t = 0; t < len; ++t) {
            const FieldElement zi2 = z_inverse[t].square();
            ByteArray<32> x = (chunk[t].jx() * zi2).to_bytes();
            const FieldElement y = chunk[t].jy() * zi2 * z_inverse[t];
            // The giant point's key: the first 16 bytes of its compressed
            // encoding, or zeros for the identity (which meets baby step 0).
            prefix[0] = static_cast<std::uint8_t>(0x02 | static_cast<std::uint8_t>(y.is_odd()));
            std::memcpy(prefix.data() + 1, x.data(), 15);
            crypto::wipe(x);
            key_words_of(prefix.data(), key);
            const auto keep = static_cast<std::uint32_t>(
                ~mask(static_cast<std::uint64_t>(chunk[t].is_identity())));
            for (std::uint32_t& w : key) w &= keep;

            const ScanResult hit = scan_baby_keys(key_words_, key);
            const std::uint64_t candidate = (first + t) * kGiantStep + hit.index;
            const std::uint64_t take = hit.found & (accepted ^ 1) & less_than(candidate, bound) &
                                       less_than(candidate, kLimbValueLimit);
            value = select(take, candidate, value);
            accepted |= take;
        }
        crypto::wipe(std::span(chunk.data(), len));
        crypto::wipe(std::span(z_inverse.data(), len));
    }
    crypto::wipe(std::span(&current, 1));
    crypto::wipe(prefix);
    crypto::wipe(std::span(key));

    // A baby key is only a 16-byte prefix: confirm the candidate exactly so
    // that a prefix collision can never yield a wrong value.
    accepted &=
        static_cast<std::uint64_t>(crypto::secp256k1::mul_base(Scalar::from_u64(value)) == point);
    return SecretAnswer{accepted, select(accepted, value, 0)};
}

const BabyTable& baby_table() {
    static const BabyTable table = BabyTable::create();
    return table;
}

// ---- PublicRecoveryKeyTable ----------------------------------------------

PublicRecoveryKeyTable PublicRecoveryKeyTable::create() {
    PublicRecoveryKeyTable t;
    t.slots_.assign(kIndexSlots, Slot{});
    t.prefilter_.assign(kPrefilterWords, 0);

    // x(j·G) for j = 1..2^19, in rows of kBuildRow: row 0 is B_i = i·G for
    // i = 1..kBuildRow, row r the sums O_r + B_i with O_r = r·kBuildRow·G,
    // added in affine form with one shared inversion per row. Only the last
    // sum of a row needs its y: it is the next row's O.
    std::vector<Point> base_points(kBuildRow);
    Point c = Point::generator();
    for (std::size_t i = 0; i < kBuildRow; ++i) {
        base_points[i] = c;
        c = c.add_var(Point::generator());
    }
    std::vector<AffinePoint> base_affine(kBuildRow);
    Point::batch_to_affine(base_points, base_affine);
    std::vector<FePoint> base;
    base.reserve(kBuildRow);
    std::vector<batch_affine::XKey> keys;
    keys.reserve(kBuildRow);
    for (const AffinePoint& a : base_affine) {
        base.push_back(*FePoint::from_affine(a));
        keys.push_back({true, base.back().x_bytes()});
    }
    t.insert_row(keys, 1);

    auto scratch = batch_affine::BatchAddScratch::with_capacity(kBuildRow);
    std::vector<batch_affine::Pair> pairs(kBuildRow);
    FePoint offset = base.back();
    for (std::uint32_t row = 1; row < kIndexEntries / kBuildRow; ++row) {
        for (std::size_t i = 0; i < kBuildRow; ++i) pairs[i] = {offset, base[i]};
        batch_affine::batch_add_x_keys(pairs, scratch, keys);
        t.insert_row(keys, row * static_cast<std::uint32_t>(kBuildRow) + 1);
        offset = *batch_affine::detail::pair_sum(pairs.back(), scratch.pair_kinds.back(),
                                                 scratch.inverses.back());
    }

    // S = 2·(2^19·G), and the ladder -(r·S) for r = 1..4096.
    t.stride_ = offset.to_point().dbl();
    std::vector<Point> multiples(kLadderRows);
    Point r = t.stride_;
    for (std::size_t i = 0; i < kLadderRows; ++i) {
        multiples[i] = r;
        r = r.add_var(t.stride_);
    }
    std::vector<AffinePoint> ladder_affine(kLadderRows);
    Point::batch_to_affine(multiples, ladder_affine);
    t.ladder_.reserve(kLadderRows);
    for (const AffinePoint& a : ladder_affine) {
        const auto fe = FePoint::from_affine(a);
        if (!fe) detail::fatal("identity in the giant-row stride ladder");
        t.ladder_.push_back(fe->negate());
    }
    return t;
}

namespace {

// The work lists of the signed-stride screens, kept per thread: they grow to
// a few hundred KiB, which would otherwise be mapped and unmapped again for
// every batch.
struct StrideLists {
    std::vector<AffinePoint> affine, points, strides;
    std::vector<std::uint64_t> rows;
    std::vector<FieldElement> sum, difference;
    std::vector<std::uint8_t> same_x;
    std::vector<std::uint32_t> top;
    std::vector<std::pair<ByteArray<32>, std::uint64_t>> candidates;  // x and its row
};

StrideLists& stride_lists() {
    thread_local StrideLists lists;
    return lists;
}

// The prefilter's bit is the top 26 bits of x: those of a normalised field
// element's top limb (bits 208..255) past this shift.
constexpr unsigned kTopShift = 22;

std::size_t prefilter_bit(const ByteArray<32>& x) noexcept {
    return std::size_t{x[0]} << 18 | std::size_t{x[1]} << 10 | std::size_t{x[2]} << 2 |
           std::size_t{x[3]} >> 6;
}

std::size_t slot_of(const ByteArray<32>& x) noexcept {
    std::uint64_t h = 0;
    std::memcpy(&h, x.data() + 8, sizeof h);
    return static_cast<std::size_t>(h) & (kIndexSlots - 1);
}

}  // namespace

bool PublicRecoveryKeyTable::prefilter_has(const ByteArray<32>& x) const noexcept {
    return prefilter_has_top(prefilter_bit(x));
}

bool PublicRecoveryKeyTable::prefilter_has_top(std::size_t t) const noexcept {
    return (prefilter_[t >> 6] >> (t & 63) & 1) != 0;
}

void PublicRecoveryKeyTable::insert_row(std::span<const batch_affine::XKey> keys,
                                        std::uint32_t first_j) {
    // The slots and prefilter words are scattered over 44 MiB: fetch them a
    // few entries ahead so that the misses overlap.
    auto prefetch = [&](std::size_t i) {
        if (i >= keys.size()) return;
        __builtin_prefetch(&slots_[slot_of(keys[i].x)], 1);
        __builtin_prefetch(&prefilter_[prefilter_bit(keys[i].x) >> 6], 1);
    };
    for (std::size_t i = 0; i < kPrefetchDistance; ++i) prefetch(i);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        prefetch(i + kPrefetchDistance);
        const ByteArray<32>& x = keys[i].x;
        const std::size_t t = prefilter_bit(x);
        prefilter_[t >> 6] |= std::uint64_t{1} << (t & 63);
        std::size_t s = slot_of(x);
        while (slots_[s].j != 0) s = (s + 1) & (kIndexSlots - 1);
        slots_[s] = Slot{x, first_j + static_cast<std::uint32_t>(i)};
    }
}

std::optional<std::uint32_t> PublicRecoveryKeyTable::index_of(
    const ByteArray<32>& x) const noexcept {
    if (!prefilter_has(x)) return std::nullopt;
    for (std::size_t s = slot_of(x);; s = (s + 1) & (kIndexSlots - 1)) {
        const Slot& slot = slots_[s];
        if (slot.j == 0) return std::nullopt;
        if (slot.x == x) return slot.j;
    }
}

bool PublicRecoveryKeyTable::signed_x_hit_below(const ByteArray<32>& x, std::uint64_t row,
                                                std::uint64_t bound) const noexcept {
    const auto j = index_of(x);
    if (!j) return false;
    const std::uint64_t a = internal::saturating_mul(row, kRowWidth);
    std::uint64_t sum = 0;
    const bool sum_hits = !__builtin_add_overflow(a, std::uint64_t{*j}, &sum) && sum < bound;
    const bool difference_hits = a >= *j && a - *j < bound;
    return sum_hits || difference_hits;
}

bool PublicRecoveryKeyTable::signed_x_hit_below(const FieldElement& x, std::uint64_t row,
                                                std::uint64_t bound) const noexcept {
    if (!prefilter_has_top(x.normalized().limbs()[4] >> kTopShift)) return false;
    return signed_x_hit_below(x.to_bytes(), row, bound);
}

bool PublicRecoveryKeyTable::signed_stride_hits(std::span<const AffinePoint> points,
                                                std::span<const AffinePoint> strides,
                                                std::span<const std::uint64_t> rows,
                                                std::uint64_t row_step, std::uint64_t bound) const {
    const std::size_t n = points.size();
    if (n == 0 || strides.empty() || rows.empty()) return false;
    auto row_of = [&](std::size_t i) { return rows[rows.size() == 1 ? 0 : i]; };
    StrideLists& lists = stride_lists();
    std::vector<FieldElement>& sum = lists.sum;
    std::vector<FieldElement>& difference = lists.difference;
    std::vector<std::uint8_t>& same_x = lists.same_x;
    std::vector<std::uint32_t>& top = lists.top;
    sum.resize(n);
    difference.resize(n);
    same_x.resize(n);
    top.resize(2 * n);
    crypto::secp256k1::batch_sum_difference_x(points, strides, sum, difference, same_x);
    // The prefilter bits of all sums first, fetched ahead: they are spread
    // over 8 MiB, and nearly every sum stops at its bit.
    for (std::size_t i = 0; i < n; ++i) {
        top[2 * i] = static_cast<std::uint32_t>(sum[i].limbs()[4] >> kTopShift);
        top[2 * i + 1] = static_cast<std::uint32_t>(difference[i].limbs()[4] >> kTopShift);
        __builtin_prefetch(&prefilter_[top[2 * i] >> 6]);
        __builtin_prefetch(&prefilter_[top[2 * i + 1] >> 6]);
    }
    // The few sums that pass the prefilter are looked up in a second pass,
    // their slots (spread over 40 MiB) fetched ahead so that the misses
    // overlap.
    auto& candidates = lists.candidates;
    candidates.clear();
    auto keep = [&](const FieldElement& x, std::uint64_t row) {
        candidates.emplace_back(x.to_bytes(), row);
        __builtin_prefetch(&slots_[slot_of(candidates.back().first)]);
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (same_x[i]) {
            // P = -L or P = L: one result is the identity, the other 2P.
            std::uint64_t offset = 0;
            if (internal::checked_mul(row_step, row_of(i), offset) && offset < bound) return true;
            AffinePoint doubled;
            crypto::secp256k1::batch_add_affine(points.subspan(i, 1), points.subspan(i, 1),
                                                std::span(&doubled, 1));
            if (signed_x_hit_below(doubled.x, row_of(i), bound)) return true;
            continue;
        }
        if (prefilter_has_top(top[2 * i])) keep(sum[i], row_of(i));
        if (prefilter_has_top(top[2 * i + 1])) keep(difference[i], row_of(i));
    }
    for (const auto& [x, row] : candidates) {
        if (signed_x_hit_below(x, row, bound)) return true;
    }
    return false;
}

bool PublicRecoveryKeyTable::row_hit_below(const ByteArray<32>& x, const Point& q,
                                           std::uint64_t row, std::uint64_t bound) const {
    const auto j = index_of(x);
    if (!j) return false;
    const std::uint64_t a = internal::saturating_mul(row, kRowWidth);
    const Point jg = crypto::secp256k1::mul_var(Point::generator(), Scalar::from_u64(*j));
    const Point rest =
        row == 0 ? q
                 : q.add_var(crypto::secp256k1::mul_var(stride_, Scalar::from_u64(row)).negate());
    // Same parity: Q - row·S = j·G, so Q = (A + j)·G; otherwise Q = (A - j)·G.
    if (jg.to_affine_var().y.is_odd() == rest.to_affine_var().y.is_odd()) {
        std::uint64_t sum = 0;
        return !__builtin_add_overflow(a, std::uint64_t{*j}, &sum) && sum < bound;
    }
    return a >= *j && a - *j < bound;
}

bool PublicRecoveryKeyTable::screen_signed_fe_chunk_below(std::span<const FePoint> points,
                                                          std::uint64_t bound,
                                                          std::uint64_t row_step,
                                                          std::uint64_t rows) const {
    rows = std::min<std::uint64_t>(rows, kLadderRows);
    // Rows are taken together while a slice is small, so that each shared
    // inversion serves a few thousand sums.
    constexpr std::size_t kPairsPerBatch = 4096;
    StrideLists& lists = stride_lists();
    std::vector<AffinePoint>& affine = lists.affine;
    std::vector<AffinePoint>& p = lists.points;
    std::vector<AffinePoint>& strides = lists.strides;
    std::vector<std::uint64_t>& pair_rows = lists.rows;
    for (std::size_t begin = 0; begin < points.size(); begin += kSliceSize) {
        const auto slice = points.subspan(begin, std::min(kSliceSize, points.size() - begin));
        affine.clear();
        for (const FePoint& fp : slice) {
            affine.push_back(AffinePoint{fp.x, fp.y, false});
            if (signed_x_hit_below(fp.x, 0, bound)) return true;
        }
        const std::uint64_t rows_per_batch =
            std::max<std::uint64_t>(1, kPairsPerBatch / slice.size());
        // Every batch takes the slice once per row: that list is laid out
        // once, each batch using as much of it as it has rows.
        p.clear();
        for (std::uint64_t r = 0; r < std::min(rows, rows_per_batch); ++r)
            p.insert(p.end(), affine.begin(), affine.end());
        for (std::uint64_t first = 1; first <= rows; first += rows_per_batch) {
            const std::uint64_t last = std::min(rows, first + rows_per_batch - 1);
            strides.clear();
            pair_rows.clear();
            for (std::uint64_t r = first; r <= last; ++r) {
                const FePoint& l = ladder_[r - 1];
                strides.insert(strides.end(), affine.size(), AffinePoint{l.x, l.y, false});
                pair_rows.insert(pair_rows.end(), affine.size(), r);
            }
            if (signed_stride_hits(std::span(p).first(strides.size()), strides, pair_rows, row_step,
                                   bound))
                return true;
        }
    }
    return false;
}

bool PublicRecoveryKeyTable::screen_signed_chunk_below(std::span<const Point> points,
                                                       std::uint64_t bound, std::uint64_t row_step,
                                                       std::uint64_t rows) const {
    std::vector<AffinePoint> affine;
    std::vector<FePoint> fe;
    for (std::size_t begin = 0; begin < points.size(); begin += kSliceSize) {
        const auto slice = points.subspan(begin, std::min(kSliceSize, points.size() - begin));
        affine.resize(slice.size());
        Point::batch_to_affine(slice, affine);
        fe.clear();
        for (const AffinePoint& a : affine) {
            const auto p = FePoint::from_affine(a);
            if (!p) return true;
            fe.push_back(*p);
        }
        if (screen_signed_fe_chunk_below(fe, bound, row_step, rows)) return true;
    }
    return false;
}

const PublicRecoveryKeyTable& public_recovery_key_table() {
    static const PublicRecoveryKeyTable table = PublicRecoveryKeyTable::create();
    return table;
}

// ---- Screens ----------------------------------------------------------------

bool is_signed_g_multiple_below(const Point& p, std::uint64_t bound) {
    const PublicRecoveryKeyTable& table = public_recovery_key_table();
    if (p.is_identity()) return bound > 0;
    const std::uint64_t rows = rows_for(bound);
    const auto ladder = table.ladder();

    batch_affine::BatchAddScratch scratch = batch_affine::BatchAddScratch::with_capacity(rows);
    std::vector<batch_affine::Pair> pairs;
    pairs.reserve(rows);
    std::vector<batch_affine::XKey> keys;
    for (const Point& q : {p, p.negate()}) {
        const FePoint qa = *FePoint::from_affine(q.to_affine_var());
        if (table.row_hit_below(qa.x_bytes(), q, 0, bound)) return true;
        pairs.clear();
        for (std::uint64_t r = 1; r <= rows; ++r) pairs.emplace_back(qa, ladder[r - 1]);
        batch_affine::batch_add_x_keys(pairs, scratch, keys);
        for (std::uint64_t r = 1; r <= rows; ++r) {
            const batch_affine::XKey& key = keys[r - 1];
            if (!key.present) {
                // Q = r·S exactly.
                if (r * PublicRecoveryKeyTable::kRowWidth < bound) return true;
            } else if (table.row_hit_below(key.x, q, r, bound)) {
                return true;
            }
        }
    }
    return false;
}

namespace {

template <class P, class ChunkScreen>
bool any_multiple_below(std::span<const P> points, std::uint64_t bound, ChunkScreen screen) {
    const std::uint64_t rows = rows_for(bound);
    return parallel::parallel_any_chunks(points.size(), [&](std::size_t begin, std::size_t end) {
        return screen(points.subspan(begin, end - begin), rows);
    });
}

}  // namespace

bool any_signed_g_multiple_below(std::span<const Point> points, std::uint64_t bound) {
    const PublicRecoveryKeyTable& table = public_recovery_key_table();
    if (points.empty()) return false;
    for (const Point& p : points) {
        if (p.is_identity()) return bound > 0;
    }
    return any_multiple_below(points, bound, [&](std::span<const Point> chunk, std::uint64_t rows) {
        return table.screen_signed_chunk_below(chunk, bound, PublicRecoveryKeyTable::kRowWidth,
                                               rows);
    });
}

bool any_signed_fe_g_multiple_below(std::span<const FePoint> points, std::uint64_t bound) {
    const PublicRecoveryKeyTable& table = public_recovery_key_table();
    if (points.empty()) return false;
    return any_multiple_below(points, bound,
                              [&](std::span<const FePoint> chunk, std::uint64_t rows) {
                                  return table.screen_signed_fe_chunk_below(
                                      chunk, bound, PublicRecoveryKeyTable::kRowWidth, rows);
                              });
}

bool any_grouped_g_multiple_below(const std::map<std::uint64_t, std::vector<FePoint>>& groups) {
    for (const auto& [bound, points] : groups) {  // increasing bounds
        if (any_signed_fe_g_multiple_below(points, bound)) return true;
    }
    return false;
}

}  // namespace ve_capsule::bsgs
