#include "ve_capsule/opening/limb_recovery.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "crypto/bytes.hpp"
#include "ct_util.hpp"
#include "fatal.hpp"
#include "ve_capsule/screens/batch_affine.hpp"

namespace ve_capsule::limb_recovery {

using crypto::secp256k1::AffinePoint;
using crypto::secp256k1::FieldElement;
using crypto::secp256k1::Scalar;
using Entry = SortedBabyTable::Entry;

namespace {

constexpr std::uint64_t kLimbValueLimit = std::uint64_t{1} << 32;
// Giant points normalised together (one constant-time inversion each).
constexpr std::size_t kGiantChunk = 1024;
// Where the step sits in an entry's tag; below it a giant's point number,
// and bit 0 marks a giant.
constexpr unsigned kStepShift = 40;

// An entry's key: the first 16 bytes of the compressed encoding, as two
// big-endian words. Babies sort before giants of the same key (bit 0 of the
// sort key), and the babies' keys differ above bit 0 (checked when the table
// is built), so every giant follows the one baby it can equal.
std::uint64_t sort_key(std::uint64_t hi, std::uint64_t giant) noexcept {
    return (hi & ~std::uint64_t{1}) | giant;
}

std::uint64_t load_be64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// The key words of an affine point given by Jacobian coordinates and the
// inverse of Z (zero for the identity, whose key is zeros), without a branch
// on the point.
void key_of(const Point& p, const FieldElement& z_inverse, std::uint64_t& hi,
            std::uint64_t& lo) noexcept {
    const FieldElement zi2 = z_inverse.square();
    crypto::ByteArray<32> x = (p.jx() * zi2).to_bytes();
    const FieldElement y = p.jy() * zi2 * z_inverse;
    std::uint8_t prefix[16];
    prefix[0] = static_cast<std::uint8_t>(0x02 | static_cast<std::uint8_t>(y.is_odd()));
    std::memcpy(prefix + 1, x.data(), 15);
    const std::uint64_t keep = ~ct_util::mask(static_cast<std::uint64_t>(p.is_identity()));
    hi = load_be64(prefix) & keep;
    lo = load_be64(prefix + 8) & keep;
    crypto::wipe(x);
    crypto::wipe(prefix, sizeof prefix);
}

// Two 64-bit lanes: one SSE2 or NEON register, with GCC and clang alike.
typedef std::uint64_t Lanes2 __attribute__((vector_size(16)));

// Puts the entry with the smaller sort key first, by masks alone.
inline void compare_exchange(Entry& a, Entry& b) noexcept {
    const std::uint64_t m = ct_util::mask(ct_util::less_than(b.sort_key, a.sort_key));
    const Lanes2 mm = {m, m};
    Lanes2 va[2], vb[2];
    std::memcpy(va, &a, sizeof va);
    std::memcpy(vb, &b, sizeof vb);
    for (int k = 0; k < 2; ++k) {
        const Lanes2 t = (va[k] ^ vb[k]) & mm;
        va[k] ^= t;
        vb[k] ^= t;
    }
    std::memcpy(&a, va, sizeof va);
    std::memcpy(&b, vb, sizeof vb);
}

// ---- Comparator networks ----------------------------------------------------
//
// Batcher's odd-even merge for runs of any lengths: merging x and y merges
// their even-indexed entries into v and their odd-indexed ones into w, then
// compares w_i with v_(i+1); the merged run is v_0, min(w_0, v_1),
// max(w_0, v_1), min(w_1, v_2), ... A run is a list of buffer positions in
// ascending order; each comparator puts the smaller entry at its first
// position. Sorting is merging sorted halves.

using Positions = std::vector<std::uint32_t>;

Positions merge_network(const Positions& a, const Positions& b, Positions& pairs) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (a.size() == 1 && b.size() == 1) {
        pairs.push_back(a[0]);
        pairs.push_back(b[0]);
        return {a[0], b[0]};
    }
    Positions ae, ao, be, bo;
    for (std::size_t i = 0; i < a.size(); ++i) (i % 2 == 0 ? ae : ao).push_back(a[i]);
    for (std::size_t i = 0; i < b.size(); ++i) (i % 2 == 0 ? be : bo).push_back(b[i]);
    const Positions v = merge_network(ae, be, pairs);
    const Positions w = merge_network(ao, bo, pairs);
    Positions out;
    out.reserve(v.size() + w.size());
    out.push_back(v[0]);
    for (std::size_t i = 0; i < w.size() || i + 1 < v.size(); ++i) {
        if (i < w.size() && i + 1 < v.size()) {
            pairs.push_back(w[i]);
            pairs.push_back(v[i + 1]);
        }
        if (i < w.size()) out.push_back(w[i]);
        if (i + 1 < v.size()) out.push_back(v[i + 1]);
    }
    return out;
}

Positions sort_network(const Positions& a, Positions& pairs) {
    if (a.size() <= 1) return a;
    const auto half = static_cast<std::ptrdiff_t>(a.size() / 2);
    const Positions low = sort_network(Positions(a.begin(), a.begin() + half), pairs);
    const Positions high = sort_network(Positions(a.begin() + half, a.end()), pairs);
    return merge_network(low, high, pairs);
}

// The comparators that sort the giants (at positions n..n+m-1) and merge them
// with the sorted babies (0..n-1), and the merged list's order.
struct Network {
    Positions pairs;
    Positions order;
};

Network build_network(std::size_t n, std::size_t m) {
    Positions babies(n), giants(m);
    for (std::size_t i = 0; i < n; ++i) babies[i] = static_cast<std::uint32_t>(i);
    for (std::size_t i = 0; i < m; ++i) giants[i] = static_cast<std::uint32_t>(n + i);
    Network net;
    const Positions sorted = sort_network(giants, net.pairs);
    net.order = merge_network(babies, sorted, net.pairs);
    return net;
}

// Networks are public and depend on the number of giants only: built once
// per count and kept (the opener always asks for the same count).
const Network& network_for(std::size_t n, std::size_t m) {
    static std::mutex mutex;
    static std::map<std::size_t, std::unique_ptr<const Network>> cache;
    const std::lock_guard lock(mutex);
    auto& slot = cache[m];
    if (!slot) slot = std::make_unique<const Network>(build_network(n, m));
    return *slot;
}

}  // namespace

SortedBabyTable SortedBabyTable::create() {
    const AffinePoint g = Point::generator().to_affine();
    // i·G for i = 1..2^16 (the last one is the giant step).
    const std::vector<AffinePoint> multiples =
        crypto::secp256k1::batch_multiples_affine(std::span(&g, 1), kBabySteps);
    SortedBabyTable t;
    t.entries_.resize(kBabySteps);
    t.entries_[0] = Entry{0, 0, 0, 0};  // the identity
    for (std::size_t i = 1; i < kBabySteps; ++i) {
        const auto fe = batch_affine::FePoint::from_affine(multiples[i - 1]);
        if (!fe) detail::fatal("identity among the baby steps");
        const crypto::ByteArray<33> c = fe->compressed();
        const std::uint64_t hi = load_be64(c.data()), lo = load_be64(c.data() + 8);
        t.entries_[i] = Entry{sort_key(hi, 0), hi, lo, std::uint64_t{i} << kStepShift};
    }
    std::sort(t.entries_.begin(), t.entries_.end(),
              [](const Entry& a, const Entry& b) { return a.sort_key < b.sort_key; });
    for (std::size_t i = 1; i < kBabySteps; ++i) {
        if (t.entries_[i].sort_key == t.entries_[i - 1].sort_key)
            detail::fatal("baby-step keys collide");
    }
    t.giant_ = Point::from_affine(multiples.back());
    return t;
}

std::vector<bsgs::BabyTable::SecretAnswer> SortedBabyTable::recover_secret(
    std::span<const Point> points, std::uint64_t bound) const {
    using namespace ct_util;
    const std::size_t count = points.size();
    std::vector<bsgs::BabyTable::SecretAnswer> out(count, {0, 0});
    if (count == 0 || bound == 0) return out;
    // Candidates at or above 2^32 are refused whatever the bound, as
    // BabyTable refuses them.
    const std::uint64_t limit = std::min(bound, kLimbValueLimit);
    const std::uint64_t steps = limit / kBabySteps + (limit % kBabySteps != 0 ? 1 : 0);
    const std::size_t n = kBabySteps, m = count * steps;

    std::vector<Entry> buf(n + m);
    std::copy(entries_.begin(), entries_.end(), buf.begin());

    // The giant points point - t·2^16·G, by constant-time mixed additions,
    // normalised a chunk at a time with one constant-time inversion.
    const AffinePoint minus_giant = giant_.negate().to_affine_var();
    std::vector<Point> chunk(kGiantChunk);
    std::vector<FieldElement> z_inverse(kGiantChunk);
    for (std::size_t p = 0; p < count; ++p) {
        Point current = points[p];
        for (std::uint64_t first = 0; first < steps; first += kGiantChunk) {
            const auto len =
                static_cast<std::size_t>(std::min<std::uint64_t>(kGiantChunk, steps - first));
            for (std::size_t t = 0; t < len; ++t) {
                chunk[t] = current;
                current = current.add_affine(minus_giant);
            }
            for (std::size_t t = 0; t < len; ++t) z_inverse[t] = chunk[t].jz();
            FieldElement::batch_inverse(std::span(z_inverse.data(), len), true);
            for (std::size_t t = 0; t < len; ++t) {
                Entry& e = buf[n + p * steps + first + t];
                key_of(chunk[t], z_inverse[t], e.hi, e.lo);
                e.sort_key = sort_key(e.hi, 1);
                e.tag = 1 | std::uint64_t{p} << 1 | (first + t) << kStepShift;
            }
            crypto::wipe(std::span(chunk.data(), len));
            crypto::wipe(std::span(z_inverse.data(), len));
        }
        crypto::wipe(std::span(&current, 1));
    }

    // Sort the giants and merge them with the babies: a fixed sequence of
    // compare-exchanges over fixed positions.
    const Network& net = network_for(n, m);
    for (std::size_t k = 0; k < net.pairs.size(); k += 2)
        compare_exchange(buf[net.pairs[k]], buf[net.pairs[k + 1]]);

    // In merged order each giant follows the baby with the same sort key, if
    // there is one: carry the last baby seen, and take a giant equal to it
    // (all 16 key bytes) as the candidate t·2^16 + i of its point, keeping
    // the smallest one below the bound, which is BabyTable's first hit.
    std::uint64_t carry_hi = ~std::uint64_t{0}, carry_lo = ~std::uint64_t{0}, carry_step = 0;
    std::vector<std::uint64_t> best(count, ~std::uint64_t{0}), found(count, 0);
    for (const std::uint32_t pos : net.order) {
        const Entry& e = buf[pos];
        const std::uint64_t giant = e.tag & 1;
        const std::uint64_t baby = mask(giant ^ 1);
        carry_hi ^= (carry_hi ^ e.hi) & baby;
        carry_lo ^= (carry_lo ^ e.lo) & baby;
        carry_step ^= (carry_step ^ (e.tag >> kStepShift)) & baby;
        const std::uint64_t candidate = (e.tag >> kStepShift) << kBabyBits | carry_step;
        const std::uint64_t take = giant & is_zero((e.hi ^ carry_hi) | (e.lo ^ carry_lo)) &
                                   less_than(candidate, bound) &
                                   less_than(candidate, kLimbValueLimit);
        const std::uint64_t owner = (e.tag >> 1) & ((std::uint64_t{1} << (kStepShift - 1)) - 1);
        for (std::size_t p = 0; p < count; ++p) {
            const std::uint64_t better = take & is_zero(owner ^ p) & less_than(candidate, best[p]);
            best[p] = select(better, candidate, best[p]);
            found[p] |= better;
        }
    }
    crypto::wipe(std::span(buf.data() + n, m));
    crypto::wipe(std::span(&carry_hi, 1));
    crypto::wipe(std::span(&carry_lo, 1));
    crypto::wipe(std::span(&carry_step, 1));

    // A key is only a 16-byte prefix: confirm each candidate exactly so that
    // a prefix collision can never yield a wrong value.
    for (std::size_t p = 0; p < count; ++p) {
        const std::uint64_t value = select(found[p], best[p], 0);
        const std::uint64_t accepted =
            found[p] & static_cast<std::uint64_t>(
                           crypto::secp256k1::mul_base(Scalar::from_u64(value)) == points[p]);
        out[p] = {accepted, select(accepted, value, 0)};
    }
    crypto::wipe(std::span(best));
    crypto::wipe(std::span(found));
    return out;
}

const SortedBabyTable& sorted_baby_table() {
    static const SortedBabyTable table = SortedBabyTable::create();
    return table;
}

}  // namespace ve_capsule::limb_recovery
