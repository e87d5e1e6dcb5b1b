/*
 * Searches component keys for linear relations with small coefficients and reports whether a
 * marked key takes part. Each key carries a ladder of its multiples and a set of their
 * x-coordinates; the probes compare sums of keys either by x, which a point shares with its
 * negation, or by whole encoding where the sign matters. Larger subset searches are split into two
 * halves that meet in a StateMap. The pair probes need two_source_offsets to have run for the same
 * pairs. Parallel results are read back in index order, so thread timing does not change the
 * verdict.
 */
#include "ve_capsule/screens/relations.hpp"

#include <algorithm>

#include "fatal.hpp"
#include "ve_capsule/screens/parallel.hpp"
#include "ve_capsule/screens/screens.hpp"

namespace ve_capsule::composite {

using crypto::secp256k1::AffinePoint;
using point_keys::negated_encoding;

namespace {

// Candidates of the mixed-coefficient probe encoded and looked up together.
constexpr std::size_t kCandidateBatch = 8192;
// The three-component and subset-target probes use the first 64 multiples.
constexpr std::size_t kLowMultiples = 64;
// One encoding can be reached by several subset states, so these are separate bits that state_map
// ORs together.
constexpr std::uint8_t kEmptyBit = 1;
constexpr std::uint8_t kUnmarkedBit = 2;
constexpr std::uint8_t kMarkedBit = 4;

// The first eight bytes are read big-endian, so prefixes sort in the same order as the byte
// strings they come from, which XKeySet's paired arrays depend on.
std::uint64_t prefix_of(const ByteArray<32>& x) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | x[i];
    return v;
}

std::uint8_t state_bit(const SubsetState& s) noexcept {
    // `nonempty` records that some coefficient was chosen, not that the point differs from the
    // identity: a non-empty state at the identity is itself a relation.
    if (!s.nonempty) return kEmptyBit;
    return s.involves_marked ? kMarkedBit : kUnmarkedBit;
}

std::vector<codec::EncodedPoint> encode_states(std::span<const SubsetState> states, bool negate) {
    std::vector<Point> points;
    points.reserve(states.size());
    for (const SubsetState& s : states) points.push_back(negate ? s.point.negate() : s.point);
    return codec::encode_points_public(points);
}

// What the subset enumerations need of a component.
struct Member {
    Point point;
    bool marked;
};

// The components other than `skip` (all of them by default), in order.
std::vector<Member> members_of(std::span<const ComponentKey> components,
                               std::size_t skip = SIZE_MAX) {
    std::vector<Member> members;
    members.reserve(components.size());
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i != skip) members.push_back({components[i].point, components[i].marked});
    }
    return members;
}

// Replaces every state s by s, then s + c·C and s - c·C for c = 1..max.
std::vector<SubsetState> subset_states(std::span<const Member> components, int max) {
    // The empty state seeds the product, and the list grows to (2·max + 1)^n entries for n
    // components: 2 components give 9 states for max = 1 and 289 for max = 8. Callers have to keep
    // n small.
    std::vector<SubsetState> states{SubsetState{}};
    std::vector<Point> multiples;
    for (const Member& component : components) {
        multiples.clear();
        Point m;
        for (int c = 0; c < max; ++c) {
            m = m.add_var(component.point);
            multiples.push_back(m);
            multiples.push_back(m.negate());
        }
        std::vector<SubsetState> next;
        next.reserve(states.size() * (multiples.size() + 1));
        for (const SubsetState& s : states) {
            next.push_back(s);
            for (const Point& step : multiples) {
                next.push_back(SubsetState{s.point.add_var(step), true,
                                           s.involves_marked || component.marked});
            }
        }
        states = std::move(next);
    }
    return states;
}

RelationVerdict first_found(std::span<const RelationVerdict> verdicts) {
    for (RelationVerdict v : verdicts) {
        if (v != RelationVerdict::None) return v;
    }
    return RelationVerdict::None;
}

}  // namespace

// ---- Tables -------------------------------------------------------------------

XKeySet XKeySet::from_keys(std::vector<ByteArray<32>> xs) {
    // Sorting comes first so that x_prefixes_[i] is the prefix of sorted_xs_[i]; contains carries
    // positions from one array to the other.
    std::sort(xs.begin(), xs.end());
    XKeySet set;
    set.x_prefixes_.reserve(xs.size());
    for (const ByteArray<32>& x : xs) set.x_prefixes_.push_back(prefix_of(x));
    set.sorted_xs_ = std::move(xs);
    return set;
}

// Searches the compact prefixes first, then compares full keys inside the run that shares the
// prefix, since equal prefixes do not prove equal keys.
bool XKeySet::contains(const ByteArray<32>& x) const noexcept {
    const std::uint64_t p = prefix_of(x);
    auto it = std::lower_bound(x_prefixes_.begin(), x_prefixes_.end(), p);
    if (it == x_prefixes_.end() || *it != p) return false;
    const auto first = sorted_xs_.begin() + (it - x_prefixes_.begin());
    const auto last =
        sorted_xs_.begin() + (std::upper_bound(it, x_prefixes_.end(), p) - x_prefixes_.begin());
    return std::binary_search(first, last, x);
}

ComponentRelationTable ComponentRelationTable::create(const Point& c) {
    std::vector<Point> multiples(kMultiples);
    Point sum;
    for (std::size_t k = 0; k < kMultiples; ++k) {
        sum = sum.add_var(c);
        multiples[k] = sum;
    }
    std::vector<AffinePoint> affine(kMultiples);
    Point::batch_to_affine(multiples, affine);
    ComponentRelationTable table;
    table.ladder_.reserve(kMultiples);
    std::vector<ByteArray<32>> xs;
    xs.reserve(kMultiples);
    for (const AffinePoint& a : affine) {
        const auto p = FePoint::from_affine(a);
        // secp256k1 has a prime order close to 2^256, so a short ladder meets the identity only if
        // C is the identity; such a key must be turned away before this call.
        if (!p) detail::fatal("identity in window-table ladder");
        table.ladder_.push_back(*p);
        // x is shared by P and -P, so the set answers for k·C and -k·C at once.
        xs.push_back(p->x_bytes());
    }
    table.xs_ = XKeySet::from_keys(std::move(xs));
    return table;
}

ComponentKey ComponentKey::create(const Point& point, bool marked) {
    return ComponentKey{ComponentRelationTable::create(point), point, marked};
}

std::vector<ComponentKey> build_component_keys(std::span<const Point> points,
                                               const std::vector<bool>& marked) {
    return parallel::parallel_map_indexed(points.size(), [&](std::size_t i) {
        // A `marked` shorter than `points` leaves the remaining keys unmarked; the size test has
        // to come before the access.
        return ComponentKey::create(points[i], i < marked.size() && marked[i]);
    });
}

// ---- Shared steps ----------------------------------------------------------------

std::vector<ByteArray<32>> signed_offset_x_keys(const Point& base,
                                                std::span<const FePoint> offsets) {
    const auto b = FePoint::from_affine(base.to_affine_var());
    if (!b) detail::fatal("identity component reached the offset-set builder");
    std::vector<batch_affine::Pair> pairs;
    pairs.reserve(2 * offsets.size());
    for (const FePoint& o : offsets) {
        pairs.emplace_back(*b, o);
        pairs.emplace_back(*b, o.negate());
    }
    std::vector<ByteArray<32>> out;
    out.reserve(pairs.size());
    for (const batch_affine::XKey& key : batch_affine::batch_add_x_keys(pairs)) {
        // A sum that is the identity has no x-coordinate and is dropped, so positions in the
        // result do not line up with the offsets; it serves as a set.
        if (key.present) out.push_back(key.x);
    }
    return out;
}

std::vector<SubsetState> signed_subset_states(std::span<const ComponentKey> components) {
    return subset_states(members_of(components), 1);
}

std::vector<SubsetState> mixed_coefficient_subset_states(std::span<const ComponentKey> components) {
    return subset_states(members_of(components), 8);
}

StateMap state_map(std::span<const SubsetState> states) {
    const std::vector<codec::EncodedPoint> encodings = encode_states(states, false);
    StateMap map;
    map.reserve(states.size());
    for (std::size_t i = 0; i < states.size(); ++i) map[encodings[i]] |= state_bit(states[i]);
    return map;
}

// ---- Probes ------------------------------------------------------------------------

RelationVerdict has_unit_signed_subset_relation(std::span<const ComponentKey> components) {
    // Meets in the middle: a relation s + t = 0, with s from the first half and t from the second,
    // shows up as -t among the first half's sums. For 6 components that takes 27 states a half in
    // place of 729 in one list.
    const std::vector<Member> members = members_of(components);
    const std::size_t h = members.size() / 2;
    const StateMap first = state_map(subset_states(std::span(members).first(h), 1));
    const std::vector<SubsetState> second = subset_states(std::span(members).subspan(h), 1);
    const std::vector<codec::EncodedPoint> negated = encode_states(second, true);
    for (std::size_t i = 0; i < second.size(); ++i) {
        const auto it = first.find(negated[i]);
        if (it == first.end()) continue;
        const std::uint8_t f = it->second;
        const SubsetState& t = second[i];
        // An empty t looks up the identity, which the empty s is bound to match; a further bit
        // there means that first-half keys alone sum to the identity.
        if (!t.nonempty) {
            // The empty first-half state does not count against an empty t.
            if (f & kUnmarkedBit) return RelationVerdict::Unmarked;
            if (f & kMarkedBit) return RelationVerdict::Marked;
        } else if (t.involves_marked) {
            return RelationVerdict::Marked;
        } else {
            // kEmptyBit here means that t alone is the identity. When the point is reached both
            // with and without a marked key, the unmarked way decides.
            if (f & (kEmptyBit | kUnmarkedBit)) return RelationVerdict::Unmarked;
            if (f & kMarkedBit) return RelationVerdict::Marked;
        }
    }
    return RelationVerdict::None;
}

RelationVerdict has_unit_target_two_source_relation(std::span<const ComponentKey> components,
                                                    std::size_t a, std::size_t t,
                                                    const PairOffsetMap& offsets) {
    // Looks for C_i ± k·C_a = ±m·C_t, with k and m within the ladders and i running over the other
    // components. Comparing x alone covers both signs of m.
    bool unmarked = false;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i == a || i == t) continue;
        const auto entry = offsets.find({a, i});
        // `offsets` must come from two_source_offsets for a pair list that contains (a, t); a
        // missing entry is fatal.
        if (entry == offsets.end()) detail::fatal("no entry found for key");
        for (const ByteArray<32>& x : entry->second) {
            if (!components[t].table.contains(x)) continue;
            if (components[a].marked || components[t].marked || components[i].marked) {
                return RelationVerdict::Marked;
            }
            unmarked = true;
            // The marks depend on a, t and i, not on x, so more matches for this i change nothing;
            // another i may still turn the verdict into Marked.
            break;
        }
    }
    return unmarked ? RelationVerdict::Unmarked : RelationVerdict::None;
}

RelationVerdict has_low_coefficient_three_component_relation(
    const ComponentKey& a, const ComponentKey& b, std::span<const RelationTarget> targets) {
    // Looks for i·A ± j·B = ±k·T with i, j and k up to 64: the 2·64·64 = 8192 sums go into one
    // set, in which the targets' multiples are looked up. A's coefficient can stay positive
    // because negating the whole relation keeps x.
    const auto la = a.table.ladder();
    const auto lb = b.table.ladder();
    std::vector<batch_affine::Pair> pairs;
    pairs.reserve(2 * kLowMultiples * kLowMultiples);
    for (std::size_t i = 0; i < kLowMultiples; ++i) {
        for (std::size_t j = 0; j < kLowMultiples; ++j) {
            pairs.emplace_back(la[i], lb[j]);
            pairs.emplace_back(la[i], lb[j].negate());
        }
    }
    std::vector<ByteArray<32>> xs;
    xs.reserve(pairs.size());
    for (const batch_affine::XKey& key : batch_affine::batch_add_x_keys(pairs)) {
        if (key.present) xs.push_back(key.x);
    }
    const XKeySet sums = XKeySet::from_keys(std::move(xs));

    bool unmarked = false;
    for (const RelationTarget& target : targets) {
        const std::size_t count = std::min(kLowMultiples, target.ladder.size());
        for (std::size_t k = 0; k < count; ++k) {
            if (!sums.contains(target.ladder[k].x_bytes())) continue;
            if (a.marked || b.marked || target.marked) return RelationVerdict::Marked;
            unmarked = true;
            break;
        }
    }
    return unmarked ? RelationVerdict::Unmarked : RelationVerdict::None;
}

RelationVerdict has_low_coefficient_signed_subset_target_relation(
    std::span<const ComponentKey> components) {
    std::vector<Point> points;
    for (std::size_t t = 0; t < components.size(); ++t) {
        // The sums leave out C_t, so a match means that k·C_t, k up to 64, is plus or minus a
        // signed sum of other components. Rebuilding the states per target costs n·3^(n-1) in
        // total: 405 for 5 components.
        const std::vector<SubsetState> states = subset_states(members_of(components, t), 1);
        points.clear();
        for (const SubsetState& s : states) points.push_back(s.point);
        const std::vector<batch_affine::XKey> keys = batch_affine::batch_x_keys(points);

        const auto ladder = components[t].table.ladder();
        std::vector<ByteArray<32>> target_xs;
        for (std::size_t k = 0; k < kLowMultiples && k < ladder.size(); ++k) {
            target_xs.push_back(ladder[k].x_bytes());
        }
        const XKeySet targets = XKeySet::from_keys(std::move(target_xs));
        for (std::size_t i = 0; i < states.size(); ++i) {
            // Keys stay aligned with states here, absent ones included. The empty state is the
            // identity, has no x and is passed over, so a match involves a component besides C_t.
            if (!keys[i].present || !targets.contains(keys[i].x)) continue;
            return components[t].marked || states[i].involves_marked ? RelationVerdict::Marked
                                                                     : RelationVerdict::Unmarked;
        }
    }
    return RelationVerdict::None;
}

RelationVerdict mixed_relation_probe_result(const StateMap& first_half,
                                            std::span<const Point> candidates,
                                            std::span<const SubsetState> second_half_states,
                                            bool target_marked) {
    // Entry i of `candidates` must be built from entry i of `second_half_states`. Whole encodings
    // are compared, so a match has the right sign as well.
    const std::vector<codec::EncodedPoint> encodings = codec::encode_points_public(candidates);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto it = first_half.find(encodings[i]);
        if (it == first_half.end()) continue;
        const SubsetState& s2 = second_half_states[i];
        // c·C_t = s1 + s2 needs some non-zero coefficient besides c: with an
        // empty s2 the empty s1 does not count.
        const std::uint8_t f =
            s2.nonempty ? it->second
                        : static_cast<std::uint8_t>(it->second & (kUnmarkedBit | kMarkedBit));
        if (f == 0) continue;
        // A marked way to reach s1 is enough for Marked, even if an unmarked one reaches the same
        // point.
        return target_marked || s2.involves_marked || (f & kMarkedBit) ? RelationVerdict::Marked
                                                                       : RelationVerdict::Unmarked;
    }
    return RelationVerdict::None;
}

RelationVerdict mixed_coefficient_relation_for_target(std::span<const ComponentKey> components,
                                                      std::size_t t) {
    // Solves c·C_t = s1 + s2, with c in 1..8 and the other coefficients in -8..8, by looking up
    // c·C_t - s2 among the sums s1.
    const std::vector<Member> others = members_of(components, t);
    // Rounds up so that the stored half is never the smaller: 5 other components put 17^3 = 4913
    // states in the map and leave 17^2·8 = 2312 candidates to look up.
    const std::size_t h = (others.size() + 1) / 2;
    const StateMap first = state_map(subset_states(std::span(others).first(h), 8));
    const std::vector<SubsetState> second = subset_states(std::span(others).subspan(h), 8);

    const ComponentKey& target = components[t];
    std::vector<Point> multiples;  // c·C_t for c = 1..8
    for (std::size_t c = 0; c < 8; ++c) multiples.push_back(target.table.ladder()[c].to_point());

    std::vector<Point> candidates;
    std::vector<SubsetState> candidate_states;
    candidates.reserve(kCandidateBatch);
    candidate_states.reserve(kCandidateBatch);
    // Both lists are cleared together to stay aligned, and keep their reserved capacity for the
    // next batch.
    auto probe = [&] {
        const RelationVerdict v =
            mixed_relation_probe_result(first, candidates, candidate_states, target.marked);
        candidates.clear();
        candidate_states.clear();
        return v;
    };
    for (const SubsetState& s2 : second) {
        const Point minus_s2 = s2.point.negate();
        for (const Point& m : multiples) {
            candidates.push_back(m.add_var(minus_s2));
            candidate_states.push_back(s2);
            // Probing by batch bounds the memory for candidates and lets an early match end the
            // search; 8192 candidates cover 1024 states s2.
            if (candidates.size() == kCandidateBatch) {
                if (const RelationVerdict v = probe(); v != RelationVerdict::None) return v;
            }
        }
    }
    return candidates.empty() ? RelationVerdict::None : probe();
}

RelationVerdict has_mixed_coefficient_signed_subset_target_relation(
    std::span<const ComponentKey> components) {
    // Each target is searched on its own; then the lowest index with a relation decides, even if a
    // later one is Marked and it is not.
    const std::vector<RelationVerdict> verdicts = parallel::parallel_map_indexed(
        components.size(),
        [&](std::size_t t) { return mixed_coefficient_relation_for_target(components, t); });
    return first_found(verdicts);
}

PairRelationVerdicts pair_component_relation(std::span<const ComponentKey> components,
                                             std::size_t a, std::size_t t,
                                             const PairOffsetMap& offsets) {
    PairRelationVerdicts out;
    out.two_source = has_unit_target_two_source_relation(components, a, t, offsets);
    // A two-source hit settles the pair and spares the 8192 sums of the three-component probe.
    if (out.two_source != RelationVerdict::None) return out;
    std::vector<RelationTarget> targets;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i != a && i != t)
            targets.push_back({components[i].marked, components[i].table.ladder()});
    }
    out.three_component =
        has_low_coefficient_three_component_relation(components[a], components[t], targets);
    return out;
}

PairOffsetMap two_source_offsets(std::span<const ComponentKey> components,
                                 std::span<const std::pair<std::size_t, std::size_t>> pairs) {
    std::vector<std::pair<std::size_t, std::size_t>> needed;
    for (const auto& [a, t] : pairs) {
        for (std::size_t i = 0; i < components.size(); ++i) {
            if (i != a && i != t) needed.emplace_back(a, i);
        }
    }
    // Pairs with the same a ask for the same entries: (0, 1) and (0, 2) among 4 components both
    // need (0, 3). Sorting brings the repeats together, as unique drops adjacent ones only.
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    std::vector<std::vector<ByteArray<32>>> keys =
        parallel::parallel_map_indexed(needed.size(), [&](std::size_t n) {
            const auto& [a, i] = needed[n];
            // The set for (a, i) holds x(C_i ± k·C_a): i is the base and a supplies the ladder,
            // the roles that the two-source probe expects.
            return signed_offset_x_keys(components[i].point, components[a].table.ladder());
        });
    PairOffsetMap map;
    for (std::size_t n = 0; n < needed.size(); ++n) map.emplace(needed[n], std::move(keys[n]));
    return map;
}

RelationVerdict has_pair_component_relation(
    std::span<const ComponentKey> components,
    std::span<const std::pair<std::size_t, std::size_t>> pairs, const PairOffsetMap& offsets) {
    const std::vector<PairRelationVerdicts> results =
        parallel::parallel_map_indexed(pairs.size(), [&](std::size_t n) {
            return pair_component_relation(components, pairs[n].first, pairs[n].second, offsets);
        });
    // Results are read in pair order, so an earlier pair's three-component verdict comes before a
    // later pair's two-source one.
    for (const PairRelationVerdicts& r : results) {
        if (r.two_source != RelationVerdict::None) return r.two_source;
        if (r.three_component != RelationVerdict::None) return r.three_component;
    }
    return RelationVerdict::None;
}

// ---- Per-key screen --------------------------------------------------------------

error::Result<void> screen_component_key(std::size_t index, const Point& key) {
    const auto role = index == 0 ? assembly::KeyRole::Recipient : assembly::KeyRole::Access;
    // degenerate_public_key takes its own lock around the shared cache, so this can run on several
    // threads at once.
    if (const auto text = assembly::degenerate_public_key(key, role))
        return error::degenerate(*text);
    return {};
}

error::Result<void> screen_component_keys(const Point& recipient,
                                          std::span<const Point> access_keys) {
    // Slot 0 is the recipient and slot i the access key i - 1. When several keys fail, the scan
    // below returns the error of the lowest slot, so the recipient's comes first.
    const std::vector<error::Result<void>> results =
        parallel::parallel_map_indexed(access_keys.size() + 1, [&](std::size_t i) {
            return screen_component_key(i, i == 0 ? recipient : access_keys[i - 1]);
        });
    for (const error::Result<void>& r : results) {
        if (!r) return r;
    }
    return {};
}

}  // namespace ve_capsule::composite
