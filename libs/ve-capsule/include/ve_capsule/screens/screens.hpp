// Degeneracy screens of one sealed core: keys, ElGamal masks and Pedersen
// commitments whose discrete logarithms are small, repeated or tied together
// by small public relations are refused, when sealing and when verifying.
//
// Each screen returns nothing when its input passes and a fixed lower-case
// detail text when it fails; the caller wraps the text as DegenerateInput
// while sealing and Verification while verifying. The screened points are
// all published in the capsule (keys, masks E = r·G, commitments), so the
// screens run in variable time on public values; none touches a scalar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "ve_capsule/screens/batch_affine.hpp"
#include "ve_capsule/codec.hpp"
#include "ve_capsule/sealing/elgamal.hpp"
#include "ve_capsule/error.hpp"

namespace ve_capsule::assembly {

using batch_affine::FePoint;
using codec::EncodedPoint;
using crypto::secp256k1::Point;

// ---- Tables of public multiples --------------------------------------------

// The encodings of ±(2^24 + i)·G for i = 0..4096: the signed multiples of G
// just above the limb bound (8194 encodings).
class PublicGBoundaryTable {
public:
    static PublicGBoundaryTable create();
    bool contains(const EncodedPoint& encoding) const noexcept;
    std::size_t size() const noexcept { return encodings_.size(); }

private:
    std::vector<EncodedPoint> encodings_;  // sorted
};

// The encodings of ±k·B for k = 1..count.
class SmallSignedPointTable {
public:
    static SmallSignedPointTable create(const Point& base, std::uint16_t count);
    bool contains(const EncodedPoint& encoding) const noexcept;
    std::size_t size() const noexcept { return encodings_.size(); }

private:
    std::vector<EncodedPoint> encodings_;  // sorted
};

// The process-wide instances, built on first use and then read-only.
const PublicGBoundaryTable& public_g_boundary_table();
// ±k·H for k = 1..4096, H the hiding generator.
const SmallSignedPointTable& small_signed_h_relation_table();

// ---- Key screens -------------------------------------------------------------

// Keys that passed the key screen, at most 256 of them (then nothing more is
// added and nothing evicted): a key seen before skips the 2^32 search.
bool cached_public_key_screening(const EncodedPoint& encoding);
void cache_public_key_screening(const EncodedPoint& encoding);

// Which key a screen looks at; it picks the detail texts.
enum class KeyRole {
    Recovery,   // the encryption key of a core: "recovery public key ..."
    Recipient,  // the composite recipient key: "recipient key ..."
    Access,     // a composite access key: "access key ..."
};

// The key screen, in this order: the identity (not for the recipient key,
// whose caller refuses it first; the recipient identity fails the next test),
// a key in the cache passes at once, ±k·G with k < 2^32 and the boundary
// multiples of G give "... is publicly enumerable", ±k·H with 1 <= k <= 4096
// gives "... is a public NUMS-generator multiple"; a passing key is cached.
std::optional<std::string_view> degenerate_public_key(const Point& key, KeyRole role);

// The key screen of an encryption key, its finding turned into an error by
// make_error (DegenerateInput while sealing, Verification while verifying).
error::Result<void> reject_degenerate_recovery_key(const Point& key, error::ErrorCtor make_error);

// ---- ElGamal mask screens ----------------------------------------------------

// A mask with a tag: 0 inside one core, the piece number across the pieces of
// a case.
struct TaggedPoint {
    std::uint64_t tag;
    Point point;
};

// A sum of masks with the number of masks that took part in it.
struct MaskSum {
    Point point;
    std::uint64_t weight;
};

// The masks in limb order: the identity, a repeated mask and a mask that
// inverts an earlier one.
std::optional<std::string_view> degenerate_elgamal_mask_basic(std::span<const Point> masks);

// The full mask screen, first failing stage wins: the basic screen; a mask
// that is c·E_a for 1 <= |c| <= 4096 (read from x-coordinates, so some
// multiples up to 4160 fail too); a relation Σ c_i·E_i = 0 with c_i in -2..2
// and at least two non-zero; a mask ±k·G below 2^24; a pair a·E_i ± b·E_j
// (a, b in 1..2) that is a small public multiple of G.
std::optional<std::string_view> degenerate_elgamal_mask(std::span<const Point> masks);

// The same two screens over the masks E of limb ciphertexts.
std::optional<std::string_view> degenerate_elgamal_mask_basic(
    std::span<const elgamal::LimbCiphertext> ciphertexts);
std::optional<std::string_view> degenerate_elgamal_mask(
    std::span<const elgamal::LimbCiphertext> ciphertexts);

// Whether a·E_i + b·E_j is ±k·G below (a + b)·2^24, or a·E_i - b·E_j below
// max(a, b)·2^24, for some pair i < j and a, b in {1, 2} (pairs of equal
// tags skipped when distinct_tags is set). The screen is x-only, so it may
// also report a point a little above its bound, never miss one below it.
bool has_pair_public_g_offset_relation(std::span<const TaggedPoint> masks, bool distinct_tags);

// For each point its multiples 1·P .. k·P in affine form (one inversion for
// all), or nothing when any of them is the identity.
std::optional<std::vector<std::vector<FePoint>>> affine_relation_multiples(
    std::span<const TaggedPoint> points, std::uint16_t k);

// Every Σ c_i·E_i with c_i in {-2, -1, 0, 1, 2} and its weight (the number of
// non-zero c_i), 5^m entries, the empty sum (the identity, weight 0) first.
std::vector<MaskSum> bounded_mask_sums(std::span<const Point> masks);

// ---- Pedersen commitment screen ------------------------------------------------

// The 32 statement commitments of a proof (11 limb, 11 complement and 10
// carry commitments, in that order), or nothing for any other shape.
std::optional<std::vector<Point>> pedersen_statement_commitments(std::span<const Point> limb,
                                                                 std::span<const Point> complement,
                                                                 std::span<const Point> carry);

// "Pedersen commitment has a public opening" when one of the 32 statement
// commitments is ±k·G below 2^24. A proof of another shape passes here: its
// shape is refused by the proof checks.
std::optional<std::string_view> degenerate_pedersen_commitment(std::span<const Point> limb,
                                                               std::span<const Point> complement,
                                                               std::span<const Point> carry);

}  // namespace ve_capsule::assembly
