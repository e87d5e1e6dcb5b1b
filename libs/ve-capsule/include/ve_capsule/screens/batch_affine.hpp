// Batched affine point arithmetic for the degeneracy screens.
//
// The screens compare very many sums and differences of public points by
// their x-coordinates. Keeping the points affine and inverting the
// denominators of a whole batch of additions together (one field inversion
// per batch, through crypto's batch inversion) makes each addition a handful
// of multiplications. Every routine here works on public points only: the
// arithmetic is variable-time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/field.hpp"
#include "crypto/secp256k1/point.hpp"

namespace ve_capsule::bsgs {
class PublicRecoveryKeyTable;
}

namespace ve_capsule::batch_affine {

using crypto::ByteArray;
using crypto::secp256k1::AffinePoint;
using crypto::secp256k1::FieldElement;
using crypto::secp256k1::Point;

// A point that is not the identity, as its normalised affine coordinates.
struct FePoint {
    FieldElement x;
    FieldElement y;

    // Nothing for the identity: callers take that as the sign that an
    // identity was met.
    static std::optional<FePoint> from_affine(const AffinePoint& a) noexcept;
    FePoint negate() const noexcept;
    Point to_point() const noexcept;
    ByteArray<32> x_bytes() const noexcept { return x.to_bytes(); }
    // The 33-byte compressed SEC1 form (0x02/0x03 by the parity of y, then x).
    ByteArray<33> compressed() const noexcept;
};

// An x-coordinate result of a batch: absent when the point is the identity
// (x is then all zeros and carries nothing).
struct XKey {
    bool present = false;
    ByteArray<32> x{};
};

using Pair = std::pair<FePoint, FePoint>;

// Work lists for batches of up to `capacity` additions, owned by one caller
// or one worker and reused across batches without reallocation. The running
// products of the inversion live inside crypto's batch inversion.
class BatchAddScratch {
public:
    static BatchAddScratch with_capacity(std::size_t n);

    std::vector<std::uint8_t> pair_kinds;  // batch_add_x_keys, batch_add_points_visit
    std::vector<FieldElement> denominators;
    std::vector<FieldElement> inverses;
};

// Inverts every element with one field inversion; `out` receives 1/d_i in the
// same order. A zero has no inverse: it stops the process with "zero
// denominator in batch inversion" (the callers' denominators are never zero).
void batch_invert_into(std::span<const FieldElement> d, std::vector<FieldElement>& out);

// One XKey per point, the identity giving an absent key; one shared inversion.
std::vector<XKey> batch_x_keys(std::span<const Point> points);

// The x-coordinate of P + Q for every pair, in pair order: a pair (P, P) is
// doubled, a pair (P, -P) gives an absent key.
std::vector<XKey> batch_add_x_keys(std::span<const Pair> pairs);
void batch_add_x_keys(std::span<const Pair> pairs, BatchAddScratch& scratch,
                      std::vector<XKey>& out);

namespace detail {
enum : std::uint8_t { kAdd = 0, kDouble = 1, kCancel = 2 };
// Decides the kind of every pair and inverts the denominators into scratch.
void prepare_pairs(std::span<const Pair> pairs, BatchAddScratch& scratch);
// The sum of pair i of a prepared batch; nothing when it is the identity.
std::optional<FePoint> pair_sum(const Pair& pair, std::uint8_t kind, const FieldElement& inverse);
}  // namespace detail

// Adds every pair with one shared inversion and hands each sum, in pair order,
// to visit(index, sum) (sum is nothing for the identity). The visitor returns
// true to stop the batch; the routine then returns true.
template <class Visitor>
bool batch_add_points_visit(std::span<const Pair> pairs, BatchAddScratch& scratch,
                            Visitor&& visit) {
    detail::prepare_pairs(pairs, scratch);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (visit(i, detail::pair_sum(pairs[i], scratch.pair_kinds[i], scratch.inverses[i]))) {
            return true;
        }
    }
    return false;
}

// The public-G-offset screens' visitor: every sum is filed, as an FePoint,
// under its pair's key (keys[i] for pair i) in `groups`, lists growing in pair
// order; true as soon as a sum is the identity (earlier sums already filed).
bool batch_add_points_grouped(std::span<const Pair> pairs, std::span<const std::uint64_t> keys,
                              BatchAddScratch& scratch,
                              std::map<std::uint64_t, std::vector<FePoint>>& groups);

// What the signed-stride routine looks x-coordinates up in: the row width m,
// the row index j, the bound B and the recovery-key table.
struct StrideLookup {
    std::uint64_t row_step;
    std::uint64_t row;
    std::uint64_t bound;
    const bsgs::PublicRecoveryKeyTable& table;
};

// For every point P forms x(P + L) and x(P - L) with one inversion shared by
// the whole batch (both use the denominator x(L) - x(P)) and tests each with
// table.signed_x_hit_below(x, row, bound). Where P = L or P = -L one result
// is the identity, a hit when row_step * row does not overflow and is below
// the bound, and the other one the doubling. True at the first hit. This is
// the table's signed_stride_hits for one stride and one row (which keeps its
// own work lists: scratch is not used).
bool batch_add_signed_stride_x_keys_visit(std::span<const FePoint> points, const FePoint& stride,
                                          BatchAddScratch& scratch, const StrideLookup& lookup);

}  // namespace ve_capsule::batch_affine
