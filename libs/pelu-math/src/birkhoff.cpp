#include "pelu_math/birkhoff.hpp"

#include <algorithm>
#include <map>

#include "pelu_math/scalar.hpp"

namespace pelu_math::birkhoff {

namespace {

// Calls visit(indices) for every s-subset of {0 … n−1} in lexicographic
// order; stops early when visit returns true, and then returns true.
template <class Visit>
bool for_each_subset(std::size_t n, std::size_t s, Visit&& visit) {
    if (s > n) return false;
    std::vector<std::size_t> idx(s);
    for (std::size_t i = 0; i < s; ++i) idx[i] = i;
    for (;;) {
        if (visit(static_cast<const std::vector<std::size_t>&>(idx))) return true;
        // Raise the rightmost index that is below its maximum n − s + position.
        std::size_t pos = s;
        while (pos > 0 && idx[pos - 1] == n - s + (pos - 1)) --pos;
        if (pos == 0) return false;
        ++idx[pos - 1];
        for (std::size_t j = pos; j < s; ++j) idx[j] = idx[j - 1] + 1;
    }
}

std::vector<BirkhoffParameter> gather(Parameters params, const std::vector<std::size_t>& idx) {
    std::vector<BirkhoffParameter> out;
    out.reserve(idx.size());
    for (auto i : idx) out.push_back(params[i]);
    return out;
}

// Whether some weights λ make Σ λj·row_j equal to the unit vector of the
// constant term, for rows with t columns: a consistency test of the t × s
// system. Scaling a row by a non-zero pivot does not change consistency, so
// the elimination is fraction-free and needs no inversion.
bool reaches_constant_term(const std::vector<BirkhoffParameter>& subset, std::size_t t) {
    const std::size_t s = subset.size();
    std::vector<std::vector<Scalar>> sys(t, std::vector<Scalar>(s + 1));
    for (std::size_t j = 0; j < s; ++j) {
        const auto row = birkhoff_row(subset[j], t);
        for (std::size_t k = 0; k < t; ++k) sys[k][j] = row[k];
    }
    if (t > 0) sys[0][s] = Scalar::one();

    std::size_t pivot_row = 0;
    for (std::size_t j = 0; j < s && pivot_row < t; ++j) {
        std::size_t found = t;
        for (std::size_t r = pivot_row; r < t; ++r) {
            if (!sys[r][j].is_zero()) {
                found = r;
                break;
            }
        }
        if (found == t) continue;
        std::swap(sys[pivot_row], sys[found]);
        const Scalar pivot = sys[pivot_row][j];
        for (std::size_t r = pivot_row + 1; r < t; ++r) {
            if (sys[r][j].is_zero()) continue;
            const Scalar factor = sys[r][j];
            for (std::size_t c = j; c <= s; ++c)
                sys[r][c] = pivot * sys[r][c] - factor * sys[pivot_row][c];
        }
        ++pivot_row;
    }
    // Every row from pivot_row on has only zero coefficients; the system is
    // consistent when their right-hand sides are zero too.
    for (std::size_t r = pivot_row; r < t; ++r) {
        if (!sys[r][s].is_zero()) return false;
    }
    return true;
}

// Which subsets of the parameters reach the constant term for a threshold t,
// remembered for the length of one call: the signer-set searches ask the
// same question of the same small subsets many times over.
class ReachTable {
  public:
    ReachTable(Parameters params, std::size_t t) : params_(params), t_(t) {}

    bool reaches(const std::vector<std::size_t>& idx) {
        auto [it, inserted] = memo_.try_emplace(idx, false);
        if (inserted) it->second = reaches_constant_term(gather(params_, idx), t_);
        return it->second;
    }

    // The smallest s for which some s-subset of `members` reaches the
    // constant term; none when no subset of size up to t does.
    std::optional<std::size_t> effective_threshold(const std::vector<std::size_t>& members) {
        if (t_ == 0) return 0;
        if (members.size() < t_) return std::nullopt;
        std::vector<std::size_t> idx;
        for (std::size_t s = 1; s <= t_; ++s) {
            const bool found =
                for_each_subset(members.size(), s, [&](const std::vector<std::size_t>& pos) {
                    idx.clear();
                    for (auto p : pos) idx.push_back(members[p]);
                    return reaches(idx);
                });
            if (found) return s;
        }
        return std::nullopt;
    }

  private:
    Parameters params_;
    std::size_t t_;
    std::map<std::vector<std::size_t>, bool> memo_;
};

}  // namespace

std::optional<BirkhoffParameter> BirkhoffParameter::try_create(const Scalar& x,
                                                               std::uint32_t rank) {
    if (x.is_zero()) return std::nullopt;
    return BirkhoffParameter(x, rank);
}

std::vector<Scalar> birkhoff_row(const BirkhoffParameter& p, std::size_t columns) {
    std::vector<Scalar> row(columns);
    Scalar power = Scalar::one();
    for (std::size_t k = p.rank(); k < columns; ++k) {
        row[k] = scalar::falling_factorial(static_cast<std::uint32_t>(k), p.rank()) * power;
        power *= p.x();
    }
    return row;
}

matrix::Matrix birkhoff_matrix(Parameters params) {
    std::vector<matrix::Row> rows;
    rows.reserve(params.size());
    for (const auto& p : params) rows.push_back(birkhoff_row(p, params.size()));
    return matrix::Matrix(std::move(rows));
}

bool check_valid(Parameters params) {
    std::vector<std::uint32_t> ranks;
    ranks.reserve(params.size());
    for (const auto& p : params) ranks.push_back(p.rank());
    std::sort(ranks.begin(), ranks.end());
    for (std::size_t i = 0; i < ranks.size(); ++i) {
        if (ranks[i] > i) return false;
    }
    return birkhoff_matrix(params).first_row_of_inverse().has_value();
}

std::optional<std::size_t> effective_threshold(Parameters params, std::size_t t) {
    std::vector<std::size_t> all(params.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return ReachTable(params, t).effective_threshold(all);
}

std::vector<std::vector<std::size_t>> accepted_signer_sets(Parameters params, std::size_t t) {
    std::vector<std::vector<std::size_t>> out;
    if (t == 0 || t > params.size()) return out;
    ReachTable table(params, t);
    for_each_subset(params.size(), t, [&](const std::vector<std::size_t>& idx) {
        if (table.effective_threshold(idx) == t && check_valid(gather(params, idx)))
            out.push_back(idx);
        return false;
    });
    return out;
}

bool is_non_composable(Parameters params, std::size_t t) {
    for (const auto& set : accepted_signer_sets(params, t)) {
        const auto members = gather(params, set);
        const auto lambda = compute_coefficients(members);
        if (!lambda) return false;
        const std::size_t size = members.size();
        if (size < 2) continue;
        // Parts are 32-bit masks; a set this large could not be enumerated anyway.
        if (size >= 32) return false;
        std::vector<std::vector<Scalar>> rows;
        rows.reserve(size);
        for (const auto& m : members) rows.push_back(birkhoff_row(m, t));

        const std::uint64_t full = (std::uint64_t{1} << size) - 1;
        for (std::uint64_t mask = 1; mask < full; ++mask) {
            std::vector<Scalar> acc(t > 0 ? t - 1 : 0);
            bool any_weight = false;
            for (std::size_t j = 0; j < size; ++j) {
                if (((mask >> j) & 1) == 0) continue;
                any_weight = any_weight || !(*lambda)[j].is_zero();
                for (std::size_t k = 1; k < t; ++k) acc[k - 1] += (*lambda)[j] * rows[j][k];
            }
            if (!any_weight) return false;
            const bool only_constant =
                std::all_of(acc.begin(), acc.end(), [](const Scalar& v) { return v.is_zero(); });
            if (only_constant) return false;
        }
    }
    return true;
}

std::optional<Weights> compute_coefficients(Parameters params) {
    return birkhoff_matrix(params).first_row_of_inverse();
}

std::optional<Weights> compute_target_row_coefficients(Parameters params,
                                                       const BirkhoffParameter& target) {
    const std::size_t n = params.size();
    if (n == 0 || target.rank() >= n) return std::nullopt;
    const auto inverse = birkhoff_matrix(params).inverse();
    if (!inverse) return std::nullopt;
    const auto row = birkhoff_row(target, n);
    Weights weights(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (row[j].is_zero()) continue;
        for (std::size_t l = 0; l < n; ++l) weights[l] += row[j] * (*inverse)[j][l];
    }
    return weights;
}

namespace {
std::optional<Point> combine(const std::optional<Weights>& weights, std::span<const Point> points) {
    if (!weights) return std::nullopt;
    // Weights and points are public (coordinates, commitments, verifying shares).
    return crypto::secp256k1::msm_var(*weights, points);
}
}  // namespace

std::optional<Point> interpolate_target_point(Parameters params, const BirkhoffParameter& target,
                                              std::span<const Point> points) {
    if (points.size() != params.size()) return std::nullopt;
    return combine(compute_target_row_coefficients(params, target), points);
}

std::optional<Point> interpolate_constant_term_point(Parameters params,
                                                     std::span<const Point> points) {
    if (points.size() != params.size()) return std::nullopt;
    return combine(compute_coefficients(params), points);
}

}  // namespace pelu_math::birkhoff
