/*
 * Answers queries about mask and commitment relations across pieces with fixed results: the
 * optional-returning functions give nullopt and the boolean relation functions give false for
 * every input, so a result says nothing about the values passed in. Only uses_mask reads its data.
 * No function here keeps state or calls another, so their order does not matter.
 */
#include "ve_capsule/cross_piece.hpp"

namespace ve_capsule::assembly {

// Scans the first count entries and ignores later slots: with count 2 and positions 4, 9, 7,
// asking for 7 gives false. A count of 0 gives false, and count must not exceed the slots in
// positions, since the loop has no other bound.
bool MaskCombination::uses_mask(std::uint64_t position) const noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        if (positions[i] == position) return true;
    }
    return false;
}

std::optional<std::string_view> cross_piece_elgamal_mask_relation(
    std::span<const std::vector<Point>>) {
    return std::nullopt;
}

std::optional<std::string_view> cross_piece_elgamal_mask_relation(std::span<const Point>,
                                                                  std::span<const Point>) {
    return std::nullopt;
}

std::optional<std::string_view> cross_piece_pedersen_commitment_relation(
    std::span<const Proof* const>) {
    return std::nullopt;
}

bool has_public_scalar_mask_relation(std::span<const MaskEntry>, std::uint16_t, bool) {
    return false;
}
bool has_cross_piece_pair_public_g_offset_relation(std::span<const MaskEntry>) {
    return false;
}
bool has_cross_piece_mask_relation_in_support_range(std::span<const MaskEntry>, std::uint16_t,
                                                    std::size_t, std::size_t) {
    return false;
}
bool has_cross_piece_mask_relation_with_support(std::span<const MaskEntry>, std::uint16_t,
                                                std::size_t) {
    return false;
}
// The output vector is left as passed in, so entries it already held remain.
void walk_mask_combinations_exact(std::span<const MaskTerm>, std::size_t, std::size_t,
                                  const MaskCombination&, std::vector<MaskCombination>&) {}
void fill_combination_encodings(std::span<MaskCombination>) {}
bool relation_exists_between_halves(const MaskCombination&, const MaskCombination&) {
    return false;
}
bool has_cross_piece_pair_pedersen_public_g_offset_relation(std::span<const CommitmentEntry>) {
    return false;
}
void collect_cross_piece_public_g_offset_candidates(std::span<const Point>, std::uint64_t,
                                                    CandidateMap&) {}
bool has_public_g_offset_candidate(const CandidateMap&) {
    return false;
}

}  // namespace ve_capsule::assembly
