// Baby-step giant-step tables over secp256k1: recovering small discrete
// logarithms when a capsule is opened, and deciding whether a public point is
// a small signed multiple of G when keys, masks and commitments are screened.
//
// Both tables are built once per process on first use and then shared
// read-only by every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "ve_capsule/screens/batch_affine.hpp"

namespace ve_capsule::bsgs {

using batch_affine::FePoint;
using crypto::ByteArray;
using crypto::secp256k1::Point;

// The baby steps i·G for i = 0..4095 (entry 0 the identity) and the giant
// step 4096·G, for recovering limb values below 2^24 from m·G.
class BabyTable {
public:
    static constexpr std::size_t kBabySteps = 4096;

    static BabyTable create();

    // The m with m·G = point, m < bound and m < 2^32, or nothing. The point is
    // secret (it is an opened limb), so the search is constant-time: it makes
    // every giant step and compares every giant point with every baby step
    // whatever the answer, branches on nothing derived from the point and
    // wipes its intermediate points. Only the answer leaves it.
    std::optional<std::uint32_t> recover_bounded_complete(const Point& point,
                                                          std::uint64_t bound) const;

    // The same search for a caller that keeps the answer secret too (the
    // opener recomposes the limbs into the sealed secret): found is 1 or 0
    // and value the logarithm (0 when none was found), neither declassified.
    struct SecretAnswer {
        std::uint64_t found;
        std::uint64_t value;
    };
    SecretAnswer recover_bounded_secret(const Point& point, std::uint64_t bound) const;

    const Point& giant_step() const noexcept { return giant_; }

private:
    // The first 16 bytes of the compressed encoding of i·G (the identity's
    // being zeros) as four big-endian 32-bit words, one array per word: every
    // giant point is compared with every entry, four entries at a time.
    std::vector<std::uint32_t> key_words_[4];
    Point giant_;
};

// The process-wide baby-step table, built on first use.
const BabyTable& baby_table();

// The table of the signed-multiple screens. Row r answers for the points
// r·S ± j·G with S = 2^20·G and 1 <= j <= 2^19 (and r·S itself for r >= 1);
// rows 0..R together cover every k·G with 0 <= k <= R·2^20 + 2^19, and the
// 4096 ladder rows reach bounds up to 2^32.
class PublicRecoveryKeyTable {
public:
    static constexpr std::uint64_t kRowWidth = std::uint64_t{1} << 20;
    static constexpr std::uint32_t kIndexEntries = std::uint32_t{1} << 19;
    static constexpr std::size_t kLadderRows = 4096;
    static constexpr std::size_t kSliceSize = 16384;

    static PublicRecoveryKeyTable create();

    PublicRecoveryKeyTable(PublicRecoveryKeyTable&&) noexcept = default;
    PublicRecoveryKeyTable& operator=(PublicRecoveryKeyTable&&) noexcept = default;
    PublicRecoveryKeyTable(const PublicRecoveryKeyTable&) = delete;
    PublicRecoveryKeyTable& operator=(const PublicRecoveryKeyTable&) = delete;

    // The j in 1..2^19 with x(j·G) = x, or nothing.
    std::optional<std::uint32_t> index_of(const ByteArray<32>& x) const noexcept;

    // Exact test of one row: x is the x-coordinate of Q - row·S, which the
    // caller has formed; the sign is resolved by the parities of y.
    bool row_hit_below(const ByteArray<32>& x, const Point& q, std::uint64_t row,
                       std::uint64_t bound) const;
    // x-only test of one row: admits both row·2^20 + j and row·2^20 - j, so it
    // errs only towards reporting.
    bool signed_x_hit_below(const ByteArray<32>& x, std::uint64_t row,
                            std::uint64_t bound) const noexcept;

    // The same test on a field element holding x (normalised or not): most
    // x are refused by the prefilter before any byte of x is formed.
    bool signed_x_hit_below(const crypto::secp256k1::FieldElement& x, std::uint64_t row,
                            std::uint64_t bound) const noexcept;

    // The signed-stride test of every pair (P_i, L_i) of affine points that
    // are not the identity, in row r_i (strides[0] and rows[0] for every i
    // when those lists hold one entry): x(P_i + L_i) and x(P_i - L_i) are
    // tested with signed_x_hit_below(x, r_i, bound); where P_i = ±L_i one of
    // the two is the identity, a hit when row_step·r_i does not overflow and
    // is below the bound, and the other one the doubling 2·P_i. One shared
    // inversion for all pairs; true when any test hits.
    bool signed_stride_hits(std::span<const crypto::secp256k1::AffinePoint> points,
                            std::span<const crypto::secp256k1::AffinePoint> strides,
                            std::span<const std::uint64_t> rows, std::uint64_t row_step,
                            std::uint64_t bound) const;

    // Whether any point is caught by the x-only rule in rows 0..rows (at most
    // the ladder's length), in slices of at most 16,384 points with one shared
    // inversion per row; an identity among projective points is a hit.
    bool screen_signed_chunk_below(std::span<const Point> points, std::uint64_t bound,
                                   std::uint64_t row_step, std::uint64_t rows) const;
    bool screen_signed_fe_chunk_below(std::span<const FePoint> points, std::uint64_t bound,
                                      std::uint64_t row_step, std::uint64_t rows) const;

    // Entry r - 1 is -(r·S), for r = 1..4096.
    std::span<const FePoint> ladder() const noexcept { return ladder_; }
    const Point& row_stride() const noexcept { return stride_; }

private:
    PublicRecoveryKeyTable() = default;
    bool prefilter_has(const ByteArray<32>& x) const noexcept;
    // The prefilter's bit t: the top 26 bits of an x.
    bool prefilter_has_top(std::size_t t) const noexcept;
    // Adds x(j·G) for j = first_j, first_j + 1, ... in key order.
    void insert_row(std::span<const batch_affine::XKey> keys, std::uint32_t first_j);

    // Open addressing, 2^20 slots of a 32-byte x and its j (0 marks a free
    // slot), probed linearly from the x's bytes 8..15.
    struct Slot {
        ByteArray<32> x;
        std::uint32_t j;
    };
    std::vector<Slot> slots_;
    // Bit t set for the top 26 bits t of every x in the index: rejects nearly
    // every other x without touching the slots.
    std::vector<std::uint64_t> prefilter_;
    std::vector<FePoint> ladder_;
    Point stride_;
};

// The process-wide recovery-key table, built on first use.
const PublicRecoveryKeyTable& public_recovery_key_table();

// Exact: whether P = k·G or P = -k·G for an integer 0 <= k < bound (the
// identity counts when bound > 0). A bound above 2^32 stops the process with
// "giant-row ladder shorter than the requested screen bound".
bool is_signed_g_multiple_below(const Point& p, std::uint64_t bound);

// Whether any point is ±k·G with 0 <= k < bound; may also report a point
// caught by the x-only rule. Spread over worker threads in chunks.
bool any_signed_g_multiple_below(std::span<const Point> points, std::uint64_t bound);
bool any_signed_fe_g_multiple_below(std::span<const FePoint> points, std::uint64_t bound);

// The same over sums filed by bound (as batch_add_points_grouped files them):
// whether any is ±k·G with k below its own bound, the smallest bounds first.
bool any_grouped_g_multiple_below(const std::map<std::uint64_t, std::vector<FePoint>>& groups);

}  // namespace ve_capsule::bsgs
