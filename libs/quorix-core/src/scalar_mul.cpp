/*
 * Adds up scalar-times-point products with one chain of doublings shared by all terms. Each scalar
 * becomes signed digits and each point a table of multiples, and the main loop adds or subtracts
 * table entries from the top digit down. The running time depends on the scalars.
 */
#include "quorix_core/scalar_mul.hpp"

#include <algorithm>
#include <vector>

namespace quorix_core::scalar_mul {

std::array<std::int8_t, 257> non_adjacent_form(const Scalar& k) {
    // Width-5 digits are zero or odd and at most 15 in size, so narrowing them to int8_t loses
    // nothing.
    std::array<int, 257> digits{};
    crypto::secp256k1::wnaf(k, 5, digits);
    std::array<std::int8_t, 257> out{};
    std::transform(digits.begin(), digits.end(), out.begin(),
                   [](int d) { return static_cast<std::int8_t>(d); });
    return out;
}

LookupTable5 LookupTable5::from(const Point& p) {
    LookupTable5 t;
    const Point p2 = p.dbl();
    t.entries_[0] = p;
    // Stepping by 2P fills the table with P, 3P, 5P and so on.
    for (std::size_t i = 1; i < t.entries_.size(); ++i) t.entries_[i] = t.entries_[i - 1] + p2;
    return t;
}

Point VartimeMultiscalarMul::vartime_multiscalar_mul(std::span<const Scalar> scalars,
                                                     std::span<const Point> points) {
    const std::size_t n = std::min(scalars.size(), points.size());
    std::vector<std::array<std::int8_t, 257>> nafs;
    std::vector<LookupTable5> tables;
    nafs.reserve(n);
    tables.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        nafs.push_back(non_adjacent_form(scalars[i]));
        tables.push_back(LookupTable5::from(points[i]));
    }
    Point acc;
    for (int pos = 256; pos >= 0; --pos) {
        // A digit added at position pos is doubled pos more times, which gives it the weight
        // 2^pos.
        acc = acc.dbl();
        for (std::size_t i = 0; i < n; ++i) {
            const int d = nafs[i][static_cast<std::size_t>(pos)];
            if (d > 0) {
                acc = acc + tables[i].select(static_cast<unsigned>(d));
            } else if (d < 0) {
                acc = acc - tables[i].select(static_cast<unsigned>(-d));
            }
        }
    }
    return acc;
}

}  // namespace quorix_core::scalar_mul
