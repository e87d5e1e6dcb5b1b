// Relation screens across the pieces of a case. Each piece passes the
// single-core screens on its own, yet pieces sealed by different helpers
// could still be tied together: a mask of one piece a small multiple of a
// mask of another, a few masks of several pieces that cancel, or
// commitments of different pieces adding up to a known multiple of G. These
// screens look only for relations that involve at least two pieces; the
// single-core screens cover each piece alone.
//
// Each screen returns nothing or a fixed detail text that its caller
// reports as its own error. Every point here is published (masks E = r·G,
// commitments, hints' E*), so the screens run in variable time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "ve_capsule/codec.hpp"
#include "ve_capsule/sealing/proof.hpp"

namespace ve_capsule::assembly {

using codec::EncodedPoint;
using crypto::secp256k1::Point;

inline constexpr std::size_t kMaxCrossPieces = 6;

// ---- Masks ---------------------------------------------------------------------------

// A mask with its position in the list of all masks (from 0, across the
// pieces) and its piece (from 0). Pieces give their masks in limb order,
// the pieces in case order.
struct MaskEntry {
    std::uint64_t position;
    std::uint64_t piece;
    Point point;
};

// A signed small multiple ±k·E of one mask, with that mask's position and
// piece.
struct MaskTerm {
    Point point;
    std::uint64_t position;
    std::uint64_t piece;
};

// A sum of up to three terms of different masks.
struct MaskCombination {
    static constexpr std::size_t kMaxTerms = 3;

    Point sum;
    std::array<std::uint64_t, kMaxTerms> positions{};  // of the masks used
    std::array<std::int64_t, kMaxTerms> pieces{-1, -1, -1};
    std::size_t count = 0;
    EncodedPoint encoding{};  // of sum, once fill_combination_encodings ran

    bool uses_mask(std::uint64_t position) const noexcept;
};

// The screen over the mask lists of at most six pieces, in this order: a
// seventh piece gives "case has too many pieces for cross-piece mask
// relation scan"; a mask whose encoding another piece has shown already; a
// mask of one piece that is c·F for a mask F of another and 1 <= |c| <=
// 4096; a pair a·E ± b·F (a, b in 1..2) of different pieces near a small
// multiple of G; a signed sum of five or six masks with coefficients ±1,
// or of two to four with coefficients in ±1..±2, that is the identity and
// touches two pieces. Any finding gives "case pieces have a cross-piece
// ElGamal mask relation".
std::optional<std::string_view> cross_piece_elgamal_mask_relation(
    std::span<const std::vector<Point>> pieces);

// The same over two lists, the first counting as piece 0 and the second as
// piece 1.
std::optional<std::string_view> cross_piece_elgamal_mask_relation(std::span<const Point> first,
                                                                  std::span<const Point> second);

// Whether some mask is c·F with 1 <= |c| <= bound for a mask F of another
// piece (cross_piece set) or at another position (clear). x-only, so both
// signs count.
bool has_public_scalar_mask_relation(std::span<const MaskEntry> masks, std::uint16_t bound,
                                     bool cross_piece);

// has_pair_public_g_offset_relation with the pieces as tags, pairs of one
// piece skipped.
bool has_cross_piece_pair_public_g_offset_relation(std::span<const MaskEntry> masks);

// Whether Σ c_i·E_i is the identity for s distinct masks, smallest <= s <=
// largest, every c_i in ±1..±coefficient_bound, touching two pieces. A
// largest support above 6 is reported as a relation without a search.
bool has_cross_piece_mask_relation_in_support_range(std::span<const MaskEntry> masks,
                                                    std::uint16_t coefficient_bound,
                                                    std::size_t smallest_support,
                                                    std::size_t largest_support);

// The same from support 2.
bool has_cross_piece_mask_relation_with_support(std::span<const MaskEntry> masks,
                                                std::uint16_t coefficient_bound,
                                                std::size_t largest_support);

// Appends to `out` every completion of `so_far` to exactly `size` terms
// taken at strictly increasing positions from `first` on, each of a mask
// the combination does not use yet (at most three terms). The encodings are
// left to fill_combination_encodings.
void walk_mask_combinations_exact(std::span<const MaskTerm> terms, std::size_t size,
                                  std::size_t first, const MaskCombination& so_far,
                                  std::vector<MaskCombination>& out);

// Writes every combination's encoding, one shared inversion for all.
void fill_combination_encodings(std::span<MaskCombination> combinations);

// Whether two halves whose sums cancel make a cross-piece relation: no mask
// in common, and not every term of one piece.
bool relation_exists_between_halves(const MaskCombination& a, const MaskCombination& b);

// ---- Commitments -----------------------------------------------------------------------

// A statement commitment of a piece with the bound of what it hides: 2^24
// for the limb and complement commitments, 2 for the carries.
struct CommitmentEntry {
    std::uint64_t piece;
    Point point;
    std::uint64_t bound;
};

// The screen over the statement commitments of at most six pieces: a seventh
// piece gives "case has too many pieces for cross-piece Pedersen relation
// scan", a proof without 11 + 11 + 10 commitments "case proof Pedersen
// commitment shape mismatch"; then a sum or difference of two commitments of
// different pieces, or a signed sum over the pieces' commitments at one
// position, near a multiple of G below the bound of what it hides, gives
// "case pieces have a cross-piece Pedersen commitment relation".
std::optional<std::string_view> cross_piece_pedersen_commitment_relation(
    std::span<const Proof* const> pieces);

// P_i + P_j (bound b_i + b_j) and P_i − P_j (bound max(b_i, b_j)) for every
// pair of entries of different pieces, and every commitment alone being the
// identity: whether any is ±k·G below its bound (x-only, so it may also
// report a point a little above it).
bool has_cross_piece_pair_pedersen_public_g_offset_relation(
    std::span<const CommitmentEntry> entries);

// Sums grouped by the bound below which a multiple of G would be a relation.
using CandidateMap = std::map<std::uint64_t, std::vector<Point>>;

// Files every signed sum of at least two of the points (the first one taken
// with sign +) under (number of points)·unit, saturating.
void collect_cross_piece_public_g_offset_candidates(std::span<const Point> points,
                                                    std::uint64_t unit, CandidateMap& candidates);

// Whether any candidate is ±k·G below its bound, bounds in increasing order.
bool has_public_g_offset_candidate(const CandidateMap& candidates);

}  // namespace ve_capsule::assembly
