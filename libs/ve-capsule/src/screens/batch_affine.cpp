/*
 * Adds batches of affine point pairs at the cost of one shared field inversion. Each pair is first
 * classed as an addition, a doubling or a cancellation and given one denominator; the denominators
 * are inverted together, and each sum is then finished from the kind and inverse at its own index.
 * The scratch holds the state of the last batch prepared, so it must be read with the same pairs
 * in the same order before it is reused.
 */
#include "ve_capsule/screens/batch_affine.hpp"

#include <algorithm>
#include <cstring>

#include "fatal.hpp"
#include "ve_capsule/screens/bsgs.hpp"

namespace ve_capsule::batch_affine {

namespace {

const FieldElement& three() {
    static const FieldElement v = FieldElement::from_u64(3);
    return v;
}

// x3 of a sum whose slope is known.
FieldElement sum_x(const FieldElement& lambda, const FieldElement& px, const FieldElement& qx) {
    return lambda.square() - px - qx;
}

}  // namespace

// The identity has no affine coordinates, hence the empty result. Coordinates are stored
// normalised because compressed() reads the parity of y.
std::optional<FePoint> FePoint::from_affine(const AffinePoint& a) noexcept {
    if (a.infinity) return std::nullopt;
    return FePoint{a.x.normalized(), a.y.normalized()};
}

FePoint FePoint::negate() const noexcept {
    return FePoint{x, y.negate().normalized()};
}

Point FePoint::to_point() const noexcept {
    return Point::from_affine(AffinePoint{x, y, false});
}

ByteArray<33> FePoint::compressed() const noexcept {
    ByteArray<33> out{};
    out[0] = y.is_odd() ? 0x03 : 0x02;
    const ByteArray<32> xb = x.to_bytes();
    std::memcpy(out.data() + 1, xb.data(), 32);
    return out;
}

// Reserving only avoids reallocation; a larger batch still works, since the vectors grow.
BatchAddScratch BatchAddScratch::with_capacity(std::size_t n) {
    BatchAddScratch s;
    s.pair_kinds.reserve(n);
    s.denominators.reserve(n);
    s.inverses.reserve(n);
    return s;
}

void batch_invert_into(std::span<const FieldElement> d, std::vector<FieldElement>& out) {
    out.assign(d.begin(), d.end());
    for (const FieldElement& e : out) {
        // Zero has no inverse, and inside a shared product it would spoil the results of the other
        // elements too.
        if (e.is_zero()) ve_capsule::detail::fatal("zero denominator in batch inversion");
    }
    FieldElement::batch_inverse(out, false);
}

std::vector<XKey> batch_x_keys(std::span<const Point> points) {
    std::vector<AffinePoint> affine(points.size());
    Point::batch_to_affine(points, affine);
    std::vector<XKey> out(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The identity leaves its default key in place, so out[i] still belongs to points[i].
        if (!affine[i].infinity) out[i] = XKey{true, affine[i].x.to_bytes()};
    }
    return out;
}

namespace detail {

void prepare_pairs(std::span<const Pair> pairs, BatchAddScratch& scratch) {
    scratch.pair_kinds.clear();
    scratch.denominators.clear();
    for (const auto& [p, q] : pairs) {
        if (!(p.x == q.x)) {
            scratch.pair_kinds.push_back(kAdd);
            scratch.denominators.push_back(q.x - p.x);
        } else if (!(p.y + q.y).is_zero()) {
            // On the curve, equal x means q = p or q = -p; a nonzero y sum leaves q = p, so 2y is
            // nonzero.
            scratch.pair_kinds.push_back(kDouble);
            scratch.denominators.push_back(p.y + p.y);
        } else {
            scratch.pair_kinds.push_back(kCancel);
            // p + q is the identity and needs no slope. The one keeps the lists aligned with the
            // pairs and the shared product nonzero.
            scratch.denominators.push_back(FieldElement::one());
        }
    }
    batch_invert_into(scratch.denominators, scratch.inverses);
}

std::optional<FePoint> pair_sum(const Pair& pair, std::uint8_t kind, const FieldElement& inverse) {
    const auto& [p, q] = pair;
    FieldElement lambda;
    if (kind == kAdd) {
        lambda = (q.y - p.y) * inverse;
    } else if (kind == kDouble) {
        // Tangent slope 3x^2 / 2y; the curve y^2 = x^3 + 7 adds no further term.
        lambda = three() * p.x.square() * inverse;
    } else {
        return std::nullopt;
    }
    const FieldElement x3 = sum_x(lambda, p.x, q.x).normalized();
    const FieldElement y3 = (lambda * (p.x - x3) - p.y).normalized();
    return FePoint{x3, y3};
}

}  // namespace detail

// Skips y altogether. The scratch keeps kinds and inverses afterwards, so pair_sum can still
// complete a chosen pair, as the table build does for each row's last one.
void batch_add_x_keys(std::span<const Pair> pairs, BatchAddScratch& scratch,
                      std::vector<XKey>& out) {
    detail::prepare_pairs(pairs, scratch);
    out.clear();
    out.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [p, q] = pairs[i];
        switch (scratch.pair_kinds[i]) {
            case detail::kAdd:
                out.push_back(
                    {true, sum_x((q.y - p.y) * scratch.inverses[i], p.x, q.x).to_bytes()});
                break;
            case detail::kDouble:
                out.push_back(
                    {true,
                     sum_x(three() * p.x.square() * scratch.inverses[i], p.x, p.x).to_bytes()});
                break;
            default:
                // A cancelled pair gets the default key, which is_signed_g_multiple_below reads as
                // an exact hit on a row.
                out.push_back(XKey{});
        }
    }
}

std::vector<XKey> batch_add_x_keys(std::span<const Pair> pairs) {
    BatchAddScratch scratch = BatchAddScratch::with_capacity(pairs.size());
    std::vector<XKey> out;
    batch_add_x_keys(pairs, scratch, out);
    return out;
}

bool batch_add_points_grouped(std::span<const Pair> pairs, std::span<const std::uint64_t> keys,
                              BatchAddScratch& scratch,
                              std::map<std::uint64_t, std::vector<FePoint>>& groups) {
    return batch_add_points_visit(pairs, scratch, [&](std::size_t i, std::optional<FePoint> sum) {
        // The identity cannot be stored as an FePoint, so it is signalled by true instead of being
        // filed in a group.
        if (!sum) return true;
        groups[keys[i]].push_back(*sum);
        return false;
    });
}

bool batch_add_signed_stride_x_keys_visit(std::span<const FePoint> points, const FePoint& stride,
                                          BatchAddScratch& scratch, const StrideLookup& lookup) {
    (void)scratch;  // the table's stride test keeps its own work lists
    std::vector<AffinePoint> p;
    p.reserve(points.size());
    for (const FePoint& fp : points) p.push_back(AffinePoint{fp.x, fp.y, false});
    const AffinePoint l{stride.x, stride.y, false};
    // One stride and one row serve all points. With row 3, a table index of 5 stands for 3 * 2^20
    // + 5 = 3145733 or 3 * 2^20 - 5 = 3145723, and either counts only if below the bound.
    return lookup.table.signed_stride_hits(p, std::span(&l, 1), std::span(&lookup.row, 1),
                                           lookup.row_step, lookup.bound);
}

}  // namespace ve_capsule::batch_affine
