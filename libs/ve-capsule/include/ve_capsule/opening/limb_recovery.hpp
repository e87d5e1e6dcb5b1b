// Constant-time recovery of many small discrete logarithms at once: the
// opener's eleven limbs m·G, each below 2^24.
//
// BabyTable answers one point at a time by comparing each of its giant
// points with every baby step, 2^24 comparisons a limb. Here the giant points
// of all the points are sorted together and merged with baby steps sorted
// once for all, by fixed comparator networks: which elements a comparator
// meets, and every memory access, depends only on the number of points and
// the bound, never on the points. A scan of the merged list in that fixed
// order then finds the giant points that equal a baby step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "ve_capsule/screens/bsgs.hpp"

namespace ve_capsule::limb_recovery {

using crypto::secp256k1::Point;

// The baby steps i·G for i < 2^16, each by the first 16 bytes of its
// compressed encoding (the identity's being zeros), sorted by them. Built
// once per process on first use, then shared read-only (2 MiB).
class SortedBabyTable {
public:
    static constexpr unsigned kBabyBits = 16;
    static constexpr std::size_t kBabySteps = std::size_t{1} << kBabyBits;

    static SortedBabyTable create();

    // For every point, what BabyTable::recover_bounded_secret answers for it:
    // the m with m·G = point, m < bound and m < 2^32 (the smallest such
    // candidate when keys collide), confirmed by m·G = point; found 1 and
    // value m, or found 0 and value 0, neither declassified. The giant
    // points are point - t·2^16·G for t below min(bound, 2^32) / 2^16. The
    // points are secret: no branch and no memory index depends on them, and
    // the intermediate points and keys are wiped.
    std::vector<bsgs::BabyTable::SecretAnswer> recover_secret(std::span<const Point> points,
                                                              std::uint64_t bound) const;

    // One sorted entry: sort key, the 16 key bytes as two big-endian words,
    // and the step (the baby's i).
    struct Entry {
        std::uint64_t sort_key;
        std::uint64_t hi;
        std::uint64_t lo;
        std::uint64_t tag;
    };
    std::span<const Entry> entries() const noexcept { return entries_; }
    const Point& giant_step() const noexcept { return giant_; }  // 2^16·G

private:
    std::vector<Entry> entries_;
    Point giant_;
};

// The process-wide table, built on first use.
const SortedBabyTable& sorted_baby_table();

}  // namespace ve_capsule::limb_recovery
