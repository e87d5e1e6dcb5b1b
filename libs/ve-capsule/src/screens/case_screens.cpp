/*
 * Searches for small-coefficient linear relations among curve points taken from different pieces
 * of one case, and answers with a message for a relation or nullopt for none. ElGamal masks are
 * flattened into entries that carry a position and a piece, then pass a duplicate check, a
 * scalar-multiple check, a pair check and two meet-in-the-middle searches over sums of several
 * masks. Pedersen commitments are paired across pieces, then combined per statement position, and
 * the resulting sums are tested for being a small multiple of G. The first hit ends a screen.
 * Combination encodings must be filled before they are indexed or probed.
 */
#include "ve_capsule/screens/case_screens.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <utility>

#include "screens/checked_math.hpp"
#include "ve_capsule/screens/batch_affine.hpp"
#include "ve_capsule/screens/bsgs.hpp"
#include "ve_capsule/screens/parallel.hpp"
#include "ve_capsule/screens/point_keys.hpp"
#include "ve_capsule/screens/screens.hpp"

namespace ve_capsule::assembly {

using batch_affine::FePoint;
using crypto::ByteArray;
using crypto::secp256k1::AffinePoint;
using point_keys::EncodingHash;
using point_keys::negated_encoding;

namespace {

constexpr std::string_view kMaskRelation = "case pieces have a cross-piece ElGamal mask relation";
constexpr std::string_view kMaskTooMany =
    "case has too many pieces for cross-piece mask relation scan";
constexpr std::string_view kCommitmentRelation =
    "case pieces have a cross-piece Pedersen commitment relation";
constexpr std::string_view kCommitmentShape = "case proof Pedersen commitment shape mismatch";
constexpr std::string_view kCommitmentTooMany =
    "case has too many pieces for cross-piece Pedersen relation scan";

// Largest multiple c tried in the check for c·F = ±E. The work per mask grows in step with it.
constexpr std::uint16_t kScalarRelationBound = 4096;
// Bound unit for one limb or complement commitment: 2^24 = 16777216. A signed sum of three of them
// is searched up to 3·2^24 = 50331648.
constexpr std::uint64_t kLimbUnit = std::uint64_t{1} << 24;
constexpr std::uint64_t kCarryUnit = 2;
// Statement commitments 0..21 are limb and complement commitments, the rest
// carries.
constexpr std::size_t kLimbCommitments = 22;
// With 22 limb and complement commitments at positions 0..21, this leaves 10 carries at 22..31.
// The loops below index every statement with this count, so it has to agree with what
// pedersen_statement_commitments returns.
constexpr std::size_t kStatementCommitments = 32;
// Upper limit on point additions handed to the batch adder at one time in the five and six mask
// search.
constexpr std::size_t kBatch = 16384;

// Takes the first eight bytes of x as the hash. Map equality still compares all 32 bytes, so two
// keys with the same prefix cost time but never merge.
struct XKeyHash {
    std::size_t operator()(const ByteArray<32>& x) const noexcept {
        std::uint64_t h = 0;
        std::memcpy(&h, x.data(), sizeof h);
        return static_cast<std::size_t>(h);
    }
};

// Drops the leading byte of the encoding, which tells P from -P. Both signs then share one key,
// which lets a single lookup find E and -E.
ByteArray<32> x_of(const EncodedPoint& e) {
    ByteArray<32> x{};
    std::memcpy(x.data(), e.data() + 1, 32);
    return x;
}

// Whether the terms of the two halves come from more than one piece.
template <class Pieces>
bool spans_two_pieces(const Pieces& a, std::size_t a_count, const Pieces& b, std::size_t b_count) {
    const auto first = a_count > 0 ? a[0] : b[0];
    for (std::size_t i = 0; i < a_count; ++i) {
        if (a[i] != first) return true;
    }
    for (std::size_t i = 0; i < b_count; ++i) {
        if (b[i] != first) return true;
    }
    return false;
}

// Runs the mask stages in turn and stops at the first hit. Every stage returns the same message,
// so the caller cannot tell which one fired. An empty list leaves both flags false and passes.
std::optional<std::string_view> screen_mask_entries(const std::vector<MaskEntry>& entries) {
    std::vector<Point> points;
    points.reserve(entries.size());
    for (const MaskEntry& e : entries) points.push_back(e.point);
    const std::vector<EncodedPoint> encodings = codec::encode_points_public(points);

    std::unordered_map<EncodedPoint, std::uint64_t, EncodingHash> first_piece;
    first_piece.reserve(entries.size());
    bool two_pieces = false;
    bool identity = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // emplace keeps the piece of the first occurrence. That is enough: a later copy from
        // another piece differs from it and returns at once, so the copies that pass all share the
        // stored piece.
        const auto [it, inserted] = first_piece.emplace(encodings[i], entries[i].piece);
        // A repeat inside one piece is the single-core screen's business.
        if (!inserted && it->second != entries[i].piece) return kMaskRelation;
        two_pieces = two_pieces || entries[i].piece != entries[0].piece;
        identity = identity || encodings[i][0] == 0;
    }
    // With the masks of one piece only, every stage below finds nothing
    // unless a mask is the identity (which its pair and support stages
    // report): skip the searches.
    if (!two_pieces && !identity) return std::nullopt;

    if (has_public_scalar_mask_relation(entries, kScalarRelationBound, true)) return kMaskRelation;
    if (has_cross_piece_pair_public_g_offset_relation(entries)) return kMaskRelation;
    // Five or six masks are tried with coefficients ±1 only, while the next call covers two to
    // four masks with coefficients ±1 and ±2.
    if (has_cross_piece_mask_relation_in_support_range(entries, 1, 5, 6)) return kMaskRelation;
    if (has_cross_piece_mask_relation_with_support(entries, 2, 4)) return kMaskRelation;
    return std::nullopt;
}

// ---- The general support search ------------------------------------------------------

std::vector<MaskTerm> signed_multiple_terms(std::span<const MaskEntry> masks,
                                            std::uint16_t coefficient_bound) {
    std::vector<MaskTerm> terms;
    terms.reserve(masks.size() * 2 * coefficient_bound);
    // A bound of 2 gives E, -E, 2E, -2E for each mask, built by repeated addition. All four carry
    // the same position, which is how the walk avoids putting two multiples of one mask into a
    // combination.
    for (const MaskEntry& e : masks) {
        Point multiple;
        for (std::uint16_t k = 1; k <= coefficient_bound; ++k) {
            multiple = multiple.add_var(e.point);
            terms.push_back({multiple, e.position, e.piece});
            terms.push_back({multiple.negate(), e.position, e.piece});
        }
    }
    return terms;
}

// Appends one term to a copy, so the caller can reuse so_far for the next branch. There is no
// range check: the caller must ensure that so_far.count is below MaskCombination::kMaxTerms.
MaskCombination extended(const MaskCombination& so_far, const MaskTerm& t) {
    MaskCombination next = so_far;
    next.sum = so_far.count == 0 ? t.point : so_far.sum.add_var(t.point);
    next.positions[so_far.count] = t.position;
    next.pieces[so_far.count] = static_cast<std::int64_t>(t.piece);
    next.count = so_far.count + 1;
    return next;
}

// Every combination of exactly `size` terms, in first-term order; one walk
// per first term on the workers when there are several.
std::vector<MaskCombination> combinations_of_size(std::span<const MaskTerm> terms,
                                                  std::size_t size) {
    std::vector<MaskCombination> out;
    const std::size_t n = terms.size();
    if (parallel::worker_count(n) > 1) {
        // Each worker starts from one fixed first term and adds only later ones. Joining the parts
        // by index therefore gives the same order as the serial walk in the other branch.
        auto parts = parallel::parallel_map_indexed(n, [&](std::size_t i) {
            std::vector<MaskCombination> part;
            const MaskCombination first = extended(MaskCombination{}, terms[i]);
            // The walk returns without output when so_far already holds `size` terms, so a
            // combination of one term has to be stored here.
            if (size == 1) {
                part.push_back(first);
            } else {
                walk_mask_combinations_exact(terms, size, i + 1, first, part);
            }
            return part;
        });
        std::size_t total = 0;
        for (const auto& part : parts) total += part.size();
        out.reserve(total);
        for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    } else {
        walk_mask_combinations_exact(terms, size, 0, MaskCombination{}, out);
    }
    fill_combination_encodings(out);
    return out;
}

// Combinations sorted by encoding, for the meet in the middle.
struct CombinationIndex {
    std::vector<std::pair<EncodedPoint, std::size_t>> keys;

    // Keeps the position of each combination next to its encoding, so hits refer back to the span
    // given here. That span must keep its order while the index is in use.
    explicit CombinationIndex(std::span<const MaskCombination> combinations) {
        keys.reserve(combinations.size());
        for (std::size_t i = 0; i < combinations.size(); ++i)
            keys.emplace_back(combinations[i].encoding, i);
        std::sort(keys.begin(), keys.end());
    }

    template <class Visit>
    bool any_with_encoding(const EncodedPoint& e, Visit&& visit) const {
        auto it = std::lower_bound(keys.begin(), keys.end(), e,
                                   [](const std::pair<EncodedPoint, std::size_t>& k,
                                      const EncodedPoint& v) { return k.first < v; });
        // Different combinations can have equal sums, so the whole run of equal keys is visited.
        // The first one may be rejected by the visitor while a later one is a real relation.
        for (; it != keys.end() && it->first == e; ++it) {
            if (visit(it->second)) return true;
        }
        return false;
    }
};

// Meet in the middle: a relation of s terms splits into halves a and b with a + b = 0, so the
// encoding of a equals the negated encoding of b. For s = 3 the halves have 2 and 1 terms; for s =
// 4, 2 and 2. The caller passes smallest >= 2, so neither half is empty, and largest <= 6, so (s +
// 1) / 2 is at most 3.
bool general_support_search(std::span<const MaskEntry> masks, std::uint16_t coefficient_bound,
                            std::size_t smallest, std::size_t largest) {
    const std::vector<MaskTerm> terms = signed_multiple_terms(masks, coefficient_bound);
    const std::size_t widest = std::min<std::size_t>((largest + 1) / 2, MaskCombination::kMaxTerms);
    // Both caches get their full size up front and are filled on demand. The slots never move, so
    // the reference `lefts` stays valid when `combinations(right)` fills another slot. Sizes
    // recur: 2 to 4 masks need only the combinations of 1 and 2 terms.
    std::vector<std::optional<std::vector<MaskCombination>>> by_size(widest + 1);
    std::vector<std::optional<CombinationIndex>> index_by_size(widest + 1);
    auto combinations = [&](std::size_t size) -> const std::vector<MaskCombination>& {
        if (!by_size[size]) by_size[size] = combinations_of_size(terms, size);
        return *by_size[size];
    };
    for (std::size_t s = smallest; s <= largest; ++s) {
        const std::size_t left = (s + 1) / 2;
        const std::size_t right = s / 2;
        const std::vector<MaskCombination>& lefts = combinations(left);
        if (!index_by_size[left]) index_by_size[left].emplace(lefts);
        const CombinationIndex& index = *index_by_size[left];
        const std::vector<MaskCombination>& rights = combinations(right);
        const bool hit = parallel::parallel_any(
            std::span<const MaskCombination>(rights), [&](const MaskCombination& b) {
                // Matching encodings show only that the sums cancel. The visitor still has to
                // reject halves that share a mask, such as E against -E, and relations that lie
                // within one piece.
                return index.any_with_encoding(negated_encoding(b.encoding), [&](std::size_t a) {
                    return relation_exists_between_halves(lefts[a], b);
                });
            });
        if (hit) return true;
    }
    return false;
}

// ---- The search of five and six unit coefficients -------------------------------------

// A pair or triple of ±1 terms of masks of pairwise different pieces.
struct CompactCombination {
    EncodedPoint encoding{};
    std::array<std::uint32_t, 3> masks{};  // entry indices
    std::array<std::uint64_t, 3> pieces{};
    std::uint8_t count = 0;

    bool uses_mask(std::uint32_t m) const noexcept {
        for (std::size_t i = 0; i < count; ++i) {
            if (masks[i] == m) return true;
        }
        return false;
    }
};

// Called for halves whose sums already cancel. A shared mask would merge into another coefficient
// or vanish, so it disqualifies the match; what remains counts if its masks come from at least two
// pieces.
bool compact_relation_exists_between_halves(const CompactCombination& a,
                                            const CompactCombination& b) {
    for (std::size_t i = 0; i < b.count; ++i) {
        if (a.uses_mask(b.masks[i])) return false;
    }
    return spans_two_pieces(a.pieces, a.count, b.pieces, b.count);
}

// Sums that cancelled have no FePoint and all share the value-initialized encoding.
EncodedPoint encoding_of(const std::optional<FePoint>& p) {
    return p ? p->compressed() : EncodedPoint{};
}

// Matches pairs against triples for five masks and triples against triples for six. Each half
// takes at most one mask from a piece, so a match takes at most two. Terms lie two per mask: +E of
// mask m at index 2m and -E at 2m + 1, so term 7 is -E of mask 3.
bool unit_support_five_or_six(std::span<const MaskEntry> masks) {
    // +E then -E for every mask, affine.
    std::vector<Point> term_points;
    term_points.reserve(2 * masks.size());
    for (const MaskEntry& e : masks) {
        term_points.push_back(e.point);
        term_points.push_back(e.point.negate());
    }
    std::vector<AffinePoint> affine(term_points.size());
    Point::batch_to_affine(term_points, affine);
    std::vector<FePoint> terms;
    terms.reserve(affine.size());
    for (const AffinePoint& a : affine) {
        const auto fe = FePoint::from_affine(a);
        // A point that cannot be held as an FePoint is reported as a relation. Skipping it instead
        // would shift the later terms and break the index / 2 mapping used by mask_of and
        // piece_of.
        if (!fe) return true;
        terms.push_back(*fe);
    }
    auto mask_of = [](std::size_t term) { return static_cast<std::uint32_t>(term / 2); };
    auto piece_of = [&](std::size_t term) { return masks[term / 2].piece; };

    // Pairs of terms of different pieces, with their sums.
    struct PairRecord {
        std::uint32_t p;
        std::uint32_t q;
        std::optional<FePoint> sum;
    };
    std::vector<PairRecord> pair_records;
    std::vector<batch_affine::Pair> batch;
    for (std::size_t p = 0; p < terms.size(); ++p) {
        for (std::size_t q = p + 1; q < terms.size(); ++q) {
            // This also keeps +E and -E of one mask apart, since they share a piece. Two masks of
            // different pieces give four pairs: (0,2), (0,3), (1,2) and (1,3).
            if (piece_of(p) == piece_of(q)) continue;
            pair_records.push_back(
                {static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(q), std::nullopt});
            batch.emplace_back(terms[p], terms[q]);
        }
    }
    auto scratch = batch_affine::BatchAddScratch::with_capacity(std::min(batch.size(), kBatch));
    for (std::size_t begin = 0; begin < batch.size(); begin += kBatch) {
        const auto chunk = std::span<const batch_affine::Pair>(batch).subspan(
            begin, std::min(kBatch, batch.size() - begin));
        batch_affine::batch_add_points_visit(chunk, scratch,
                                             [&](std::size_t i, std::optional<FePoint> sum) {
                                                 // The visitor's index counts from the start of the
                                                 // chunk, so `begin` is added to reach the matching
                                                 // record. pair_records and batch were filled in step
                                                 // and have equal length.
                                                 pair_records[begin + i].sum = sum;
                                                 return false;
                                             });
    }
    std::vector<CompactCombination> pairs;
    pairs.reserve(pair_records.size());
    for (const PairRecord& r : pair_records) {
        CompactCombination c;
        c.encoding = encoding_of(r.sum);
        c.masks = {mask_of(r.p), mask_of(r.q), 0};
        c.pieces = {piece_of(r.p), piece_of(r.q), 0};
        c.count = 2;
        pairs.push_back(c);
    }

    // Triples: every pair extended by a later term of a third piece, the
    // sums added in batches. A pair that cancels gives the term itself.
    std::vector<CompactCombination> triples;
    std::vector<CompactCombination> pending;
    // Maps an addition in the batch to its triple in `pending`. The two lists can differ in
    // length, because a triple whose pair cancelled needs no addition.
    std::vector<std::size_t> pending_of_batch;
    batch.clear();
    // Writes the finished sums into the waiting triples, moves those to `triples` and empties all
    // three lists together. Clearing only some of them would leave pending_of_batch pointing at
    // the wrong entries.
    auto flush = [&] {
        batch_affine::batch_add_points_visit(
            batch, scratch, [&](std::size_t i, std::optional<FePoint> sum) {
                pending[pending_of_batch[i]].encoding = encoding_of(sum);
                return false;
            });
        triples.insert(triples.end(), pending.begin(), pending.end());
        batch.clear();
        pending.clear();
        pending_of_batch.clear();
    };
    for (const PairRecord& r : pair_records) {
        // Starting after q makes the term indices increase, so each choice of three terms appears
        // once. Three masks in three pieces give 2^3 = 8 triples.
        for (std::size_t t = r.q + 1; t < terms.size(); ++t) {
            if (piece_of(t) == piece_of(r.p) || piece_of(t) == piece_of(r.q)) continue;
            CompactCombination c;
            c.masks = {mask_of(r.p), mask_of(r.q), mask_of(t)};
            c.pieces = {piece_of(r.p), piece_of(r.q), piece_of(t)};
            c.count = 3;
            if (r.sum) {
                pending_of_batch.push_back(pending.size());
                batch.emplace_back(*r.sum, terms[t]);
            } else {
                c.encoding = terms[t].compressed();
            }
            pending.push_back(c);
            if (batch.size() == kBatch) flush();
        }
    }
    // Handles the last, partly filled batch and also triples that wait without any addition. It
    // must come before the sort, since until then some encodings are blank or some triples are
    // absent.
    flush();

    std::sort(triples.begin(), triples.end(),
              [](const CompactCombination& a, const CompactCombination& b) {
                  return a.encoding < b.encoding;
              });
    // Looks up the negated sum of a half among the sorted triples and walks the whole run of equal
    // encodings, as a match that shares a mask does not rule out the next one.
    auto probe = [&](const CompactCombination& half) {
        const EncodedPoint target = negated_encoding(half.encoding);
        auto it = std::lower_bound(
            triples.begin(), triples.end(), target,
            [](const CompactCombination& c, const EncodedPoint& e) { return c.encoding < e; });
        for (; it != triples.end() && it->encoding == target; ++it) {
            if (compact_relation_exists_between_halves(*it, half)) return true;
        }
        return false;
    };
    if (parallel::parallel_any(std::span<const CompactCombination>(pairs), probe)) return true;
    return parallel::parallel_any(std::span<const CompactCombination>(triples), probe);
}

// ---- Commitments -------------------------------------------------------------------------

void collect_signed_sums(std::span<const Point> points, std::size_t i, const Point& sum,
                         std::uint64_t count, std::uint64_t unit, CandidateMap& candidates) {
    // Each point is skipped, added or subtracted, but the first one used is only added, because
    // flipping all signs would merely negate the sum. Sums of at least two points are stored under
    // count · unit. Three points give 10 sums: 6 from pairs and 4 from triples. The number grows
    // roughly as 3^n, so callers have to keep the list short.
    if (i == points.size()) {
        if (count >= 2) {
            candidates[internal::saturating_mul(count, unit)].push_back(sum);
        }
        return;
    }
    collect_signed_sums(points, i + 1, sum, count, unit, candidates);
    // While count is 0, `sum` is just a placeholder and is replaced by the point rather than added
    // to.
    collect_signed_sums(points, i + 1, count == 0 ? points[i] : sum.add_var(points[i]), count + 1,
                        unit, candidates);
    if (count > 0) {
        collect_signed_sums(points, i + 1, sum.add_var(points[i].negate()), count + 1, unit,
                            candidates);
    }
}

}  // namespace

// ---- Masks ---------------------------------------------------------------------------

bool MaskCombination::uses_mask(std::uint64_t position) const noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        if (positions[i] == position) return true;
    }
    return false;
}

std::optional<std::string_view> cross_piece_elgamal_mask_relation(
    std::span<const std::vector<Point>> pieces) {
    if (pieces.size() > kMaxCrossPieces) return kMaskTooMany;
    std::vector<MaskEntry> entries;
    for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
        // The running size serves as position, so it is unique over all pieces. Later checks rely
        // on this to tell one mask from another.
        for (const Point& e : pieces[piece]) entries.push_back({entries.size(), piece, e});
    }
    return screen_mask_entries(entries);
}

std::optional<std::string_view> cross_piece_elgamal_mask_relation(std::span<const Point> first,
                                                                  std::span<const Point> second) {
    std::vector<MaskEntry> entries;
    entries.reserve(first.size() + second.size());
    for (const Point& e : first) entries.push_back({entries.size(), 0, e});
    for (const Point& e : second) entries.push_back({entries.size(), 1, e});
    return screen_mask_entries(entries);
}

bool has_public_scalar_mask_relation(std::span<const MaskEntry> masks, std::uint16_t bound,
                                     bool cross_piece) {
    // One record per x coordinate: the first mask that had it, and whether a different position or
    // piece had it too. The flags matter when the first holder is the mask under test, as the
    // record would otherwise look like a match with itself.
    struct Seen {
        std::uint64_t position;
        std::uint64_t piece;
        bool other_position = false;
        bool other_piece = false;
    };
    std::vector<Point> points;
    points.reserve(masks.size());
    for (const MaskEntry& e : masks) points.push_back(e.point);
    const std::vector<EncodedPoint> encodings = codec::encode_points_public(points);
    std::unordered_map<ByteArray<32>, Seen, XKeyHash> seen;
    seen.reserve(masks.size());
    std::vector<TaggedPoint> screened;  // the masks that are not the identity
    std::vector<std::size_t> screened_entry;
    for (std::size_t i = 0; i < masks.size(); ++i) {
        // c·F is never the identity for a mask F that is not and 1 <= c <=
        // 4096, and a repeated identity is the duplicate screen's finding.
        if (encodings[i][0] == 0) continue;
        const auto [it, inserted] =
            seen.try_emplace(x_of(encodings[i]), masks[i].position, masks[i].piece);
        if (!inserted) {
            it->second.other_position =
                it->second.other_position || it->second.position != masks[i].position;
            it->second.other_piece = it->second.other_piece || it->second.piece != masks[i].piece;
        }
        // The tag is a constant 0 because each point is expanded on its own. The real position and
        // piece are read from `masks` through screened_entry, which is needed since skipped
        // identities shift the indices.
        screened.push_back({0, masks[i].point});
        screened_entry.push_back(i);
    }
    // Each mask F has its multiples c·F looked up by x, which finds E = c·F and E = -c·F alike.
    // Every mask takes the role of F in turn, so F = c·E is found as well. `seen` is complete by
    // now and only read by the workers.
    return parallel::parallel_any_chunks(screened.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s) {
            const MaskEntry& e = masks[screened_entry[s]];
            const auto multiples =
                affine_relation_multiples(std::span<const TaggedPoint>(&screened[s], 1), bound);
            if (!multiples) return true;
            for (const FePoint& m : (*multiples)[0]) {
                const auto it = seen.find(m.x_bytes());
                if (it == seen.end()) continue;
                const Seen& hit = it->second;
                // With c = 1 every mask finds its own record, so a hit alone proves nothing. If x
                // came from piece 0 and again from piece 1, a mask of piece 0 sees its own piece
                // as the first holder, and other_piece supplies the answer.
                const bool relation = cross_piece
                                          ? hit.piece != e.piece || hit.other_piece
                                          : hit.position != e.position || hit.other_position;
                if (relation) return true;
            }
        }
        return false;
    });
}

bool has_cross_piece_pair_public_g_offset_relation(std::span<const MaskEntry> masks) {
    std::vector<TaggedPoint> tagged;
    tagged.reserve(masks.size());
    for (const MaskEntry& e : masks) tagged.push_back({e.piece, e.point});
    return has_pair_public_g_offset_relation(tagged, true);
}

bool has_cross_piece_mask_relation_in_support_range(std::span<const MaskEntry> masks,
                                                    std::uint16_t coefficient_bound,
                                                    std::size_t smallest_support,
                                                    std::size_t largest_support) {
    // A relation among more masks than the searches reach is refused
    // rather than passed unchecked.
    if (largest_support > 6) return true;
    // One mask cannot span two pieces, so support starts at 2. A range that is empty after this
    // adjustment has nothing to find.
    const std::size_t smallest = std::max<std::size_t>(smallest_support, 2);
    if (largest_support < smallest) return false;
    // Only the exact request (1, 5, 6) takes the compact search; (1, 4, 6), for example, goes to
    // the general one. The general halves may hold several masks of one piece, the compact ones
    // may not.
    if (coefficient_bound == 1 && smallest_support == 5 && largest_support == 6)
        return unit_support_five_or_six(masks);
    return general_support_search(masks, coefficient_bound, smallest, largest_support);
}

bool has_cross_piece_mask_relation_with_support(std::span<const MaskEntry> masks,
                                                std::uint16_t coefficient_bound,
                                                std::size_t largest_support) {
    return has_cross_piece_mask_relation_in_support_range(masks, coefficient_bound, 2,
                                                          largest_support);
}

void walk_mask_combinations_exact(std::span<const MaskTerm> terms, std::size_t size,
                                  std::size_t first, const MaskCombination& so_far,
                                  std::vector<MaskCombination>& out) {
    // Guards the fixed arrays in MaskCombination against a size beyond their capacity. A so_far
    // that is already full yields nothing.
    if (size == 0 || size > MaskCombination::kMaxTerms || so_far.count >= size) return;
    for (std::size_t p = first; p < terms.size(); ++p) {
        // Skips further multiples of a mask already used. Since the recursion goes on from p + 1,
        // each set of terms is produced once: terms E0, -E0, E1, -E1 with size 2 give four
        // combinations.
        if (so_far.uses_mask(terms[p].position)) continue;
        MaskCombination next = extended(so_far, terms[p]);
        if (next.count == size) {
            out.push_back(std::move(next));
        } else {
            walk_mask_combinations_exact(terms, size, p + 1, next, out);
        }
    }
}

// Encodes all sums in one batch and writes them back by index. Until this has run, the encodings
// cannot serve as search keys.
void fill_combination_encodings(std::span<MaskCombination> combinations) {
    std::vector<Point> sums;
    sums.reserve(combinations.size());
    for (const MaskCombination& c : combinations) sums.push_back(c.sum);
    const std::vector<EncodedPoint> encodings = codec::encode_points_public(sums);
    for (std::size_t i = 0; i < combinations.size(); ++i) combinations[i].encoding = encodings[i];
}

// Assumes the caller has already found that the two sums cancel. It decides only whether the masks
// are disjoint and come from more than one piece.
bool relation_exists_between_halves(const MaskCombination& a, const MaskCombination& b) {
    for (std::size_t i = 0; i < b.count; ++i) {
        if (a.uses_mask(b.positions[i])) return false;
    }
    return spans_two_pieces(a.pieces, a.count, b.pieces, b.count);
}

// ---- Commitments -----------------------------------------------------------------------

std::optional<std::string_view> cross_piece_pedersen_commitment_relation(
    std::span<const Proof* const> pieces) {
    // The limit also caps the signed-sum stage below, which takes one point per piece at each
    // position and grows exponentially with their number.
    if (pieces.size() > kMaxCrossPieces) return kCommitmentTooMany;
    std::vector<std::vector<Point>> by_position(kStatementCommitments);
    std::vector<CommitmentEntry> entries;
    entries.reserve(pieces.size() * kStatementCommitments);
    for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
        // Every pointer in `pieces` must be non-null. One proof of the wrong shape ends the whole
        // scan with the shape message.
        const Proof& proof = *pieces[piece];
        const auto commitments =
            pedersen_statement_commitments(proof.limb_commitments, proof.complement_commitments,
                                           proof.carry_commitment.carry_commitments);
        if (!commitments) return kCommitmentShape;
        for (std::size_t pos = 0; pos < kStatementCommitments; ++pos) {
            const Point& c = (*commitments)[pos];
            by_position[pos].push_back(c);
            entries.push_back({piece, c, pos < kLimbCommitments ? kLimbUnit : kCarryUnit});
        }
    }
    // This stage compares any two positions of different pieces. The next one combines any number
    // of pieces, but only within the same position.
    if (has_cross_piece_pair_pedersen_public_g_offset_relation(entries)) return kCommitmentRelation;
    CandidateMap candidates;
    for (std::size_t pos = 0; pos < kStatementCommitments; ++pos) {
        collect_cross_piece_public_g_offset_candidates(
            by_position[pos], pos < kLimbCommitments ? kLimbUnit : kCarryUnit, candidates);
    }
    if (has_public_g_offset_candidate(candidates)) return kCommitmentRelation;
    return std::nullopt;
}

bool has_cross_piece_pair_pedersen_public_g_offset_relation(
    std::span<const CommitmentEntry> entries) {
    std::vector<Point> points;
    points.reserve(entries.size());
    for (const CommitmentEntry& e : entries) points.push_back(e.point);
    std::vector<AffinePoint> affine(points.size());
    Point::batch_to_affine(points, affine);
    std::vector<FePoint> fe;
    fe.reserve(affine.size());
    for (const AffinePoint& a : affine) {
        const auto p = FePoint::from_affine(a);
        // A commitment without an FePoint form counts as a relation. Dropping it would also break
        // the shared indexing of `fe` and `entries`.
        if (!p) return true;
        fe.push_back(*p);
    }

    std::vector<batch_affine::Pair> pairs;
    std::vector<std::uint64_t> bounds;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
            if (entries[i].piece == entries[j].piece) continue;
            pairs.emplace_back(fe[i], fe[j]);
            // For values from 0 up to their bounds, a sum can reach the total of both, while a
            // difference stays within the larger. A limb and a carry give 16777216 + 2 = 16777218
            // for the sum and 16777216 for the difference. Each bound must be pushed together with
            // its pair, as the two lists are matched by index.
            bounds.push_back(internal::saturating_add(entries[i].bound, entries[j].bound));
            pairs.emplace_back(fe[i], fe[j].negate());
            bounds.push_back(std::max(entries[i].bound, entries[j].bound));
        }
    }
    auto scratch = batch_affine::BatchAddScratch::with_capacity(pairs.size());
    // Sums are grouped by bound so that each group is searched with the range that fits it.
    std::map<std::uint64_t, std::vector<FePoint>> groups;
    if (batch_affine::batch_add_points_grouped(pairs, bounds, scratch, groups)) return true;
    return bsgs::any_grouped_g_multiple_below(groups);
}

void collect_cross_piece_public_g_offset_candidates(std::span<const Point> points,
                                                    std::uint64_t unit, CandidateMap& candidates) {
    // Count 0 marks the start, so the Point() passed here never enters a sum. With fewer than two
    // points nothing is collected.
    collect_signed_sums(points, 0, Point(), 0, unit, candidates);
}

bool has_public_g_offset_candidate(const CandidateMap& candidates) {
    // The key is the search range for all sums stored under it, and the first group with a hit
    // settles the answer.
    for (const auto& [bound, sums] : candidates) {  // increasing bounds
        if (bsgs::any_signed_g_multiple_below(sums, bound)) return true;
    }
    return false;
}

}  // namespace ve_capsule::assembly
