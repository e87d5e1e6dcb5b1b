// Relation probes among a few components (the recipient and access keys of
// an opening binding, or ElGamal masks across the pieces of a case): do small
// public coefficients tie them together? Every probe compares x-coordinates,
// so a match means equality up to sign and every relation is a signed one.
//
// The probes answer with a verdict; the callers turn it into their own error
// text (a relation that involves a marked component, such as the recipient
// key, gets the text that names it). All inputs are public points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "ve_capsule/screens/batch_affine.hpp"
#include "ve_capsule/codec.hpp"
#include "ve_capsule/error.hpp"
#include "ve_capsule/screens/point_keys.hpp"

namespace ve_capsule::composite {

using batch_affine::FePoint;
using crypto::ByteArray;
using crypto::secp256k1::Point;

// x-coordinates sorted for lookup: a binary search on the first 8 bytes,
// then on all 32.
class XKeySet {
public:
    static XKeySet from_keys(std::vector<ByteArray<32>> xs);
    bool contains(const ByteArray<32>& x) const noexcept;

    std::span<const std::uint64_t> x_prefixes() const noexcept { return x_prefixes_; }
    std::span<const ByteArray<32>> sorted_xs() const noexcept { return sorted_xs_; }

private:
    std::vector<std::uint64_t> x_prefixes_;
    std::vector<ByteArray<32>> sorted_xs_;
};

// The multiples k·C for k = 1..4096 of one component, in order, and their
// x-coordinates for lookup.
class ComponentRelationTable {
public:
    static constexpr std::size_t kMultiples = 4096;

    // C must not be the identity ("identity in window-table ladder" stops the
    // process otherwise: the callers screen the identity first).
    static ComponentRelationTable create(const Point& c);

    std::span<const FePoint> ladder() const noexcept { return ladder_; }
    const XKeySet& xs() const noexcept { return xs_; }
    bool contains(const ByteArray<32>& x) const noexcept { return xs_.contains(x); }

private:
    std::vector<FePoint> ladder_;
    XKeySet xs_;
};

struct ComponentKey {
    ComponentRelationTable table;
    Point point;
    // The recipient key in an opening binding; the caller's per-mask flag in
    // the mask screens.
    bool marked = false;

    static ComponentKey create(const Point& point, bool marked);
};

// One component key per point, built on the screening workers.
std::vector<ComponentKey> build_component_keys(std::span<const Point> points,
                                               const std::vector<bool>& marked);

// A signed combination of components.
struct SubsetState {
    Point point;
    bool nonempty = false;         // some coefficient is not zero
    bool involves_marked = false;  // a marked component has a non-zero coefficient
};

// What a probe found: no relation, a relation among unmarked components only,
// or one that involves a marked component.
enum class RelationVerdict { None, Unmarked, Marked };

// The x-coordinates of B + O_j and B - O_j for every offset in order, results
// that are the identity left out. B must not be the identity ("identity
// component reached the offset-set builder" stops the process otherwise).
std::vector<ByteArray<32>> signed_offset_x_keys(const Point& base,
                                                std::span<const FePoint> offsets);

// All 3^m combinations Σ ε_i·C_i with ε_i in {-1, 0, 1}; each state s is
// replaced, in order, by s, s + C, s - C for every component in order.
std::vector<SubsetState> signed_subset_states(std::span<const ComponentKey> components);
// All 17^m combinations with coefficients -8..8 (successors s, s + C, s - C,
// s + 2C, s - 2C, ..., s + 8C, s - 8C).
std::vector<SubsetState> mixed_coefficient_subset_states(std::span<const ComponentKey> components);

// The meet-in-the-middle map: encoding of a first-half state -> the union of
// 1 (an empty state), 2 (a nonempty unmarked one), 4 (one that involves a
// marked component) over the states with that point.
using StateMap = std::unordered_map<codec::EncodedPoint, std::uint8_t, point_keys::EncodingHash>;
StateMap state_map(std::span<const SubsetState> states);

// Σ ε_i·C_i = 0 with ε_i in {-1, 0, 1}, not all zero.
RelationVerdict has_unit_signed_subset_relation(std::span<const ComponentKey> components);

// For the pair (a, i): signed_offset_x_keys(C_i, ladder of C_a).
using PairOffsetMap = std::map<std::pair<std::size_t, std::size_t>, std::vector<ByteArray<32>>>;

// C_i ± j·C_a = ±k·C_t with j, k in 1..4096, for every component i other than
// a and t. `offsets` must hold the pair (a, i) of every such i ("no entry
// found for key" stops the process otherwise).
RelationVerdict has_unit_target_two_source_relation(std::span<const ComponentKey> components,
                                                    std::size_t a, std::size_t t,
                                                    const PairOffsetMap& offsets);

// A target of the three-component probe.
struct RelationTarget {
    bool marked;
    std::span<const FePoint> ladder;
};

// i·A ± j·B = ±k·T with i, j, k in 1..64, for each target T.
RelationVerdict has_low_coefficient_three_component_relation(
    const ComponentKey& a, const ComponentKey& b, std::span<const RelationTarget> targets);

// Σ ε_i·C_i = ±k·C_t with ε_i in {-1, 0, 1} over the components other than
// t and k in 1..64, for each component t in order.
RelationVerdict has_low_coefficient_signed_subset_target_relation(
    std::span<const ComponentKey> components);

// c·C_t = Σ ε_i·C_i with c in 1..8 and ε_i in -8..8 over the other components.
RelationVerdict mixed_coefficient_relation_for_target(std::span<const ComponentKey> components,
                                                      std::size_t t);

// The first match of candidate points (c·C_t - s2) in the first-half map,
// each candidate with its second-half state.
RelationVerdict mixed_relation_probe_result(const StateMap& first_half,
                                            std::span<const Point> candidates,
                                            std::span<const SubsetState> second_half_states,
                                            bool target_marked);

// The previous probe with every component as target, on the workers; the
// verdict of the lowest target index that has one.
RelationVerdict has_mixed_coefficient_signed_subset_target_relation(
    std::span<const ComponentKey> components);

// The two verdicts of the pair relation task for (a, t): the two-source probe,
// then, only when it found nothing, the three-component probe with A = C_a,
// B = C_t and every other component as a target.
struct PairRelationVerdicts {
    RelationVerdict two_source = RelationVerdict::None;
    RelationVerdict three_component = RelationVerdict::None;
};
PairRelationVerdicts pair_component_relation(std::span<const ComponentKey> components,
                                             std::size_t a, std::size_t t,
                                             const PairOffsetMap& offsets);

// The offsets the two-source probe needs for these (a, t) pairs.
PairOffsetMap two_source_offsets(std::span<const ComponentKey> components,
                                 std::span<const std::pair<std::size_t, std::size_t>> pairs);

// The pair relation task for every pair on the workers; the first verdict
// other than None in pair order (the two-source verdict of a pair first).
RelationVerdict has_pair_component_relation(
    std::span<const ComponentKey> components,
    std::span<const std::pair<std::size_t, std::size_t>> pairs, const PairOffsetMap& offsets);

// ---- Per-key screen of an opening binding ---------------------------------------

// Task `index` of the opening binding's key screen: index 0 is the recipient
// key (whose identity the caller has refused), index i >= 1 access key i - 1.
// The key screen of the capsule with the recipient or access texts, as a
// DegenerateInput error.
error::Result<void> screen_component_key(std::size_t index, const Point& key);

// The per-key screen of the recipient and every access key, on the workers;
// the error of the lowest failing index.
error::Result<void> screen_component_keys(const Point& recipient,
                                          std::span<const Point> access_keys);

}  // namespace ve_capsule::composite
