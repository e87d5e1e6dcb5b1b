// Dense square matrices over the secp256k1 scalar field and the Gauss-Jordan
// reduction behind every interpolation weight. The matrices here are built
// from public coordinates (identifiers and ranks), so the elimination may
// branch on zero entries.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "crypto/secp256k1/scalar.hpp"

namespace pelu_math::matrix {

using Scalar = crypto::secp256k1::Scalar;
using Row = std::vector<Scalar>;

// Reduces `rows` in place over its first m columns. The row length is that of
// the first row. Returns false when some column among the first m has no
// non-zero pivot (the square part is singular), or when the rows are fewer
// than m, shorter than m or not all of one length; true after m pivots.
bool gauss_jordan_reduce(std::vector<Row>& rows, std::size_t m);

class Matrix {
  public:
    Matrix() = default;
    // Every row should hold rows.size() entries; a matrix that doesn't has
    // no inverse (the two operations below give none).
    explicit Matrix(std::vector<Row> rows);

    std::size_t dimension() const noexcept { return rows_.size(); }
    const std::vector<Row>& rows() const noexcept { return rows_; }
    const Row& operator[](std::size_t i) const { return rows_[i]; }

    // The first row of the inverse (the weights that recover the constant
    // term), or none when the matrix is singular. Dimension 0 gives an empty row.
    std::optional<Row> first_row_of_inverse() const;
    // The inverse, or none when singular. Dimension 0 gives the empty matrix.
    std::optional<Matrix> inverse() const;

  private:
    bool is_square() const noexcept;
    std::vector<Row> rows_;
};

}  // namespace pelu_math::matrix
