#include "pelu_math/matrix.hpp"

#include <utility>

namespace pelu_math::matrix {

bool gauss_jordan_reduce(std::vector<Row>& rows, std::size_t m) {
    if (m == 0) return true;
    if (rows.size() < m) return false;
    // Every row is as long as the first and covers the pivot columns; a
    // ragged system has no pivots to find, and indexing it would run off
    // the shorter rows.
    const std::size_t width = rows.front().size();
    if (width < m) return false;
    for (const auto& row : rows) {
        if (row.size() != width) return false;
    }
    for (std::size_t pos = 0; pos < m; ++pos) {
        std::size_t found = m;
        for (std::size_t r = pos; r < m; ++r) {
            if (!rows[r][pos].is_zero()) {
                found = r;
                break;
            }
        }
        if (found == m) return false;
        std::swap(rows[pos], rows[found]);

        // Entries are public coordinates, so the variable-time inverse is fine.
        const Scalar inv = rows[pos][pos].inverse_var();
        if (inv.is_zero()) return false;
        for (auto& v : rows[pos]) v *= inv;
        const Row pivot = rows[pos];

        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (r == pos || rows[r][pos].is_zero()) continue;
            const Scalar factor = rows[r][pos];
            for (std::size_t c = 0; c < width; ++c) rows[r][c] -= factor * pivot[c];
        }
    }
    return true;
}

Matrix::Matrix(std::vector<Row> rows) : rows_(std::move(rows)) {}

bool Matrix::is_square() const noexcept {
    for (const auto& row : rows_) {
        if (row.size() != rows_.size()) return false;
    }
    return true;
}

std::optional<Row> Matrix::first_row_of_inverse() const {
    const std::size_t n = dimension();
    if (n == 0) return Row{};
    if (!is_square()) return std::nullopt;
    // Solve Mᵀ·y = e0: y is the first row of M⁻¹.
    std::vector<Row> system(n, Row(n + 1));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) system[i][j] = rows_[j][i];
        system[i][n] = i == 0 ? Scalar::one() : Scalar::zero();
    }
    if (!gauss_jordan_reduce(system, n)) return std::nullopt;
    Row out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = system[i][n];
    return out;
}

std::optional<Matrix> Matrix::inverse() const {
    const std::size_t n = dimension();
    if (n == 0) return Matrix{};
    if (!is_square()) return std::nullopt;
    std::vector<Row> system(n, Row(2 * n));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) system[i][j] = rows_[i][j];
        system[i][n + i] = Scalar::one();
    }
    if (!gauss_jordan_reduce(system, n)) return std::nullopt;
    std::vector<Row> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i].assign(system[i].begin() + static_cast<std::ptrdiff_t>(n), system[i].end());
    return Matrix(std::move(out));
}

}  // namespace pelu_math::matrix
