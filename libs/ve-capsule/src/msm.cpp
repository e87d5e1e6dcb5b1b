#include "ve_capsule/msm.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "fixed_tables.hpp"

namespace ve_capsule::msm {

namespace sp = crypto::secp256k1;
using sp::Point;
using sp::Scalar;

namespace {

// A point's Jacobian coordinates, limb for limb: the fixed generators are
// handed around as copies of the same values, so a copy matches exactly and
// any other point (a folded generator, a key) matches nothing.
struct Coordinates {
    std::uint64_t limbs[15];
    bool operator==(const Coordinates& o) const noexcept {
        return std::memcmp(limbs, o.limbs, sizeof limbs) == 0;
    }
};

Coordinates coordinates_of(const Point& p) noexcept {
    Coordinates c;
    std::memcpy(c.limbs, p.jx().limbs(), 5 * sizeof(std::uint64_t));
    std::memcpy(c.limbs + 5, p.jy().limbs(), 5 * sizeof(std::uint64_t));
    std::memcpy(c.limbs + 10, p.jz().limbs(), 5 * sizeof(std::uint64_t));
    return c;
}

struct CoordinatesHash {
    std::size_t operator()(const Coordinates& c) const noexcept {
        return static_cast<std::size_t>(c.limbs[0] ^ (c.limbs[5] << 1) ^ c.limbs[10]);
    }
};

struct FixedTables {
    std::vector<Point> points;
    std::vector<sp::LincombTable> tables;
    std::unordered_map<Coordinates, std::size_t, CoordinatesHash> index;
    // The public sums' table of the same points, built on the first public
    // sum that needs it (a prover that never verifies never pays for it).
    mutable std::once_flag sums_once;
    mutable std::unique_ptr<sp::FixedBaseMsm> sums;

    // The position of p among the kept points, or -1.
    std::ptrdiff_t position(const Point& p) const {
        const auto it = index.find(coordinates_of(p));
        return it == index.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
    }
    const sp::LincombTable* find(const Point& p) const {
        const std::ptrdiff_t at = position(p);
        return at < 0 ? nullptr : &tables[static_cast<std::size_t>(at)];
    }
    const sp::FixedBaseMsm& public_sums() const {
        std::call_once(sums_once, [this] { sums = std::make_unique<sp::FixedBaseMsm>(points); });
        return *sums;
    }
};

// From this many terms on fixed generators a public sum takes their kept
// table: below it, the table's single bucket pass (a few hundred additions
// whatever the term count) costs more than the terms themselves.
constexpr std::size_t kFixedSumTerms = 64;

std::atomic<const FixedTables*> fixed_tables{nullptr};

}  // namespace

namespace detail {

void keep_tables_for(std::span<const Point> points) {
    static std::once_flag once;
    static std::unique_ptr<FixedTables> kept;
    std::call_once(once, [&] {
        kept = std::make_unique<FixedTables>();
        kept->points.assign(points.begin(), points.end());
        kept->tables = sp::LincombTable::build(points);
        for (std::size_t i = 0; i < points.size(); ++i)
            kept->index.emplace(coordinates_of(points[i]), i);
        fixed_tables.store(kept.get(), std::memory_order_release);
    });
}

}  // namespace detail

Point generator_mul(const Scalar& s) noexcept {
    return sp::mul_base(s);
}

Point msm(std::span<const Point> points, std::span<const Scalar> scalars) {
    const std::size_t k = std::min(points.size(), scalars.size());
    if (k == 0) return Point::identity();
    // Terms on a fixed generator take its kept table (which point a term has
    // is public); the sum is the same.
    if (const FixedTables* fixed = fixed_tables.load(std::memory_order_acquire)) {
        std::vector<const sp::LincombTable*> tables(k);
        bool any = false;
        for (std::size_t i = 0; i < k; ++i) {
            tables[i] = fixed->find(points[i]);
            any |= tables[i] != nullptr;
        }
        if (any) return sp::lincomb(scalars.first(k), points.first(k), tables);
    }
    if (k == 1) return sp::mul(points[0], scalars[0]);
    // The linear combination leaves out identity points (public) and sums
    // every scalar, zero or not, in the same time: dropping zero scalars
    // here would let the running time count the zero digits of a witness.
    return sp::lincomb(scalars.first(k), points.first(k));
}

Point msm_vartime_public(std::span<const Point> points, std::span<const Scalar> scalars) {
    const std::size_t k = std::min(points.size(), scalars.size());
    // Terms on the fixed generators are gathered, one scalar per generator
    // (a generator named twice has its scalars added), and summed through
    // their kept table; the other terms go through the general sum.
    const FixedTables* fixed = fixed_tables.load(std::memory_order_acquire);
    if (fixed != nullptr && k >= kFixedSumTerms) {
        std::vector<std::ptrdiff_t> at(k);
        std::size_t on_fixed = 0;
        for (std::size_t i = 0; i < k; ++i) {
            at[i] = fixed->position(points[i]);
            on_fixed += at[i] >= 0;
        }
        if (on_fixed >= kFixedSumTerms) {
            // Any other point named more than once (a verifier joining
            // equations over the same commitments) is merged likewise.
            std::vector<Scalar> gathered(fixed->points.size());
            std::vector<Point> rest_points;
            std::vector<Scalar> rest_scalars;
            std::unordered_map<Coordinates, std::size_t, CoordinatesHash> seen;
            rest_points.reserve(k - on_fixed);
            rest_scalars.reserve(k - on_fixed);
            seen.reserve(k - on_fixed);
            for (std::size_t i = 0; i < k; ++i) {
                if (at[i] >= 0) {
                    gathered[static_cast<std::size_t>(at[i])] += scalars[i];
                    continue;
                }
                const auto [it, fresh] = seen.emplace(coordinates_of(points[i]), rest_points.size());
                if (fresh) {
                    rest_points.push_back(points[i]);
                    rest_scalars.push_back(scalars[i]);
                } else {
                    rest_scalars[it->second] += scalars[i];
                }
            }
            return fixed->public_sums().sum_var(gathered).add_var(
                sp::msm_var(rest_scalars, rest_points));
        }
    }
    return sp::msm_var(scalars.first(k), points.first(k));
}

}  // namespace ve_capsule::msm
