/*
 * Turns a recipient key and a set of access keys into one aggregate key, and seals or verifies a
 * proof under it. opening_binding sorts the access keys; opening_binding_from_canonical then
 * screens them for public relations, derives coefficients from a digest of the whole list and sums
 * the weighted keys. prepare joins that binding to the caller's context, and both seal and
 * verify_with_binding go through it, so the same inputs give both sides the same key and context
 * bytes. Bindings that pass go into a process-wide cache guarded by a mutex.
 */
#include "ve_capsule/sealing/composite.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "crypto/sha256.hpp"
#include "ve_capsule/proofs/dleq.hpp"
#include "ve_capsule/msm.hpp"
#include "ve_capsule/screens/parallel.hpp"
#include "ve_capsule/screens/relations.hpp"
#include "ve_capsule/proofs/transcript.hpp"

namespace ve_capsule::composite {

namespace sp = crypto::secp256k1;
using dleq::absorb_nonce_field;

namespace {

constexpr std::string_view kListLabel = "ve-capsule.key-aggregation-list.v1";
constexpr std::string_view kCoefficientLabel = "ve-capsule.key-aggregation-coeff.v1";
constexpr std::string_view kGateListLabel = "ve-capsule.gate-list.v1";

void absorb_count(crypto::Sha256& h, std::size_t n) {
    h.update(transcript::frame_length(n));
}

// ---- The opening-binding cache --------------------------------------------

// The first 64 distinct key sets this process has bound, never evicted. The
// lock is held only to search or append, never while screening: two threads
// may screen one key set at once, and the first to append wins.
struct BindingCache {
    std::mutex mutex;
    std::vector<std::pair<crypto::ByteArray<32>, OpeningBinding>> entries;
};

BindingCache& binding_cache() {
    static BindingCache cache;
    return cache;
}

// Counts screenings started, including those that end in an error; cache hits and identity
// recipients do not raise it.
std::atomic<std::size_t> full_screenings{0};

std::optional<OpeningBinding> cached_binding(const crypto::ByteArray<32>& key) {
    BindingCache& cache = binding_cache();
    const std::lock_guard lock(cache.mutex);
    for (const auto& [k, binding] : cache.entries) {
        if (k == key) return binding;
    }
    return std::nullopt;
}

// The search is repeated under this lock because another thread may have stored the same key since
// the caller's lookup. Once the cache is full a new binding is dropped, and that key set is
// screened again on every later call.
void cache_binding(const crypto::ByteArray<32>& key, const OpeningBinding& binding) {
    BindingCache& cache = binding_cache();
    const std::lock_guard lock(cache.mutex);
    if (cache.entries.size() >= kBindingCacheEntries) return;
    for (const auto& entry : cache.entries) {
        if (entry.first == key) return;
    }
    cache.entries.emplace_back(key, binding);
}

// Whether two relation tables hold a common x-coordinate: i*A = +-j*B for
// some i, j in 1..4096. Both lists are sorted, so one merge walk decides.
bool tables_share_entry(const ComponentRelationTable& a, const ComponentRelationTable& b) {
    const auto xa = a.xs().sorted_xs();
    const auto xb = b.xs().sorted_xs();
    std::size_t i = 0, j = 0;
    while (i < xa.size() && j < xb.size()) {
        if (xa[i] == xb[j]) return true;
        // The smaller head cannot occur in the rest of the other sorted list, so it can be
        // dropped. With {3, 7} and {5, 7}, 3 goes, then 5, and the two 7s match.
        if (xa[i] < xb[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    return false;
}

std::unexpected<error::Error> linear_relation(RelationVerdict verdict) {
    return error::degenerate(verdict == RelationVerdict::Marked
                                 ? "recipient/access keys have a public linear relation"
                                 : "access keys have a public linear relation");
}

}  // namespace

// ---- Canonical list, digests and coefficients --------------------------------

error::Result<std::vector<CanonicalGate>> canonical_gates(std::span<const Point> keys) {
    if (keys.size() > kMaxAccessKeys) return error::degenerate("too many access keys");
    std::vector<CanonicalGate> gates;
    gates.reserve(keys.size());
    for (const Point& k : keys) gates.push_back({k, codec::encode_point(k)});
    // Sorting by encoding makes the result independent of the caller's order, so one key set gives
    // one digest and one cache entry. It also puts equal keys side by side, which the neighbour
    // test below relies on.
    std::sort(gates.begin(), gates.end(), [](const CanonicalGate& a, const CanonicalGate& b) {
        return a.encoding < b.encoding;
    });
    for (std::size_t i = 1; i < gates.size(); ++i) {
        if (gates[i - 1].encoding == gates[i].encoding)
            return error::degenerate("duplicate access key");
    }
    return gates;
}

crypto::ByteArray<32> aggregation_list_digest(const Point& recipient,
                                              std::span<const CanonicalGate> gates) {
    // This digest is the cache key and the seed of each coefficient, so it has to cover the
    // recipient and the full gate list. The gates must already be in canonical order, or one set
    // would give several digests.
    crypto::Sha256 h;
    absorb_nonce_field(h, kListLabel);
    absorb_nonce_field(h, codec::encode_point(recipient));
    absorb_count(h, gates.size());
    for (const CanonicalGate& g : gates) absorb_nonce_field(h, g.encoding);
    return h.finalize();
}

Scalar aggregation_coefficient(const crypto::ByteArray<32>& list_digest, std::string_view role,
                               const codec::EncodedPoint& key) {
    // The counter is hashed last so that a digest reducing to zero can be tried again with a new
    // input: a zero coefficient would drop its key from the aggregate. In practice counter 0 is
    // enough.
    for (unsigned counter = 0; counter < 256; ++counter) {
        crypto::Sha256 h;
        absorb_nonce_field(h, kCoefficientLabel);
        absorb_nonce_field(h, list_digest);
        absorb_nonce_field(h, role);
        absorb_nonce_field(h, key);
        const std::uint8_t byte = static_cast<std::uint8_t>(counter);
        absorb_nonce_field(h, crypto::ByteView(&byte, 1));
        const Scalar a = Scalar::from_bytes_reduce(h.finalize());
        if (!a.is_zero()) return a;
    }
    return Scalar::one();
}

crypto::ByteArray<32> gate_list_digest(std::span<const CanonicalGate> gates) {
    // Covers the gates alone, without the recipient, so it stays the same when one gate list is
    // used with different recipients.
    crypto::Sha256 h;
    absorb_nonce_field(h, kGateListLabel);
    absorb_count(h, gates.size());
    for (const CanonicalGate& g : gates) h.update(g.encoding);
    return h.finalize();
}

std::optional<Scalar> OpeningBinding::coefficient_of(const Point& gate) const {
    // gates and gate_coefficients run in parallel, so the index of the matching gate picks its
    // coefficient; a key that is not among the gates gives nullopt.
    for (std::size_t j = 0; j < gates.size() && j < gate_coefficients.size(); ++j) {
        if (gates[j] == gate) return gate_coefficients[j];
    }
    return std::nullopt;
}

// ---- Screens and the binding ---------------------------------------------------

error::Result<void> reject_component_relations(const Point& recipient,
                                               std::span<const Point> gates) {
    std::vector<Point> points{recipient};
    points.insert(points.end(), gates.begin(), gates.end());
    std::vector<bool> marked(points.size(), false);
    // Index 0 is the recipient, and its mark lets a verdict tell relations that involve it from
    // relations among access keys alone.
    marked[0] = true;
    const std::vector<ComponentKey> keys = build_component_keys(points, marked);

    // Scalar relations i*C_a = +-j*C_b between any two keys, pairs in order.
    for (std::size_t a = 0; a < keys.size(); ++a) {
        for (std::size_t b = a + 1; b < keys.size(); ++b) {
            if (tables_share_entry(keys[a].table, keys[b].table)) {
                return error::degenerate(a == 0
                                             ? "recipient/access keys have a public scalar relation"
                                             : "access keys have a public scalar relation");
            }
        }
    }
    if (gates.size() < 2) return {};

    // Ordered pairs, so both (a, t) and (t, a) are listed: three keys give six pairs. The offsets
    // are built for this exact list, and the same list must go to the pair screen.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t a = 0; a < keys.size(); ++a) {
        for (std::size_t t = 0; t < keys.size(); ++t) {
            if (a != t) pairs.emplace_back(a, t);
        }
    }
    const PairOffsetMap offsets = two_source_offsets(keys, pairs);
    if (const auto v = has_pair_component_relation(keys, pairs, offsets);
        v != RelationVerdict::None)
        return linear_relation(v);
    if (const auto v = has_mixed_coefficient_signed_subset_target_relation(keys);
        v != RelationVerdict::None)
        return linear_relation(v);
    if (const auto v = has_low_coefficient_signed_subset_target_relation(keys);
        v != RelationVerdict::None)
        return linear_relation(v);
    if (const auto v = has_unit_signed_subset_relation(keys); v != RelationVerdict::None)
        return linear_relation(v);
    return {};
}

error::Result<OpeningBinding> opening_binding_from_canonical(const Point& recipient,
                                                             std::span<const CanonicalGate> gates) {
    const crypto::ByteArray<32> list_digest = aggregation_list_digest(recipient, gates);
    // A hit skips the screening below, which holds because a binding is stored only after it has
    // passed and the digest covers every key.
    if (auto hit = cached_binding(list_digest)) return std::move(*hit);

    if (recipient.is_identity()) return error::degenerate("recipient key is the identity");
    std::vector<Point> gate_points;
    gate_points.reserve(gates.size());
    for (const CanonicalGate& g : gates) gate_points.push_back(g.point);
    ++full_screenings;
    if (auto ok = screen_component_keys(recipient, gate_points); !ok)
        return std::unexpected(ok.error());

    OpeningBinding binding;
    binding.gates = gate_points;
    binding.recipient_key = recipient;
    binding.list_digest = list_digest;
    // With no gates the coefficient stays one and weighted stays the identity, so the aggregate
    // key is the recipient key itself.
    binding.recipient_coefficient = Scalar::one();
    Point weighted;  // the identity
    if (!gates.empty()) {
        // K and -K have different encodings and so pass the duplicate test, yet their sum is the
        // identity; this unweighted sum refuses such lists.
        Point plain;
        for (const Point& k : gate_points) plain = plain.add_var(k);
        if (plain.is_identity()) return error::degenerate("access-key list sums to the identity");
        if (auto ok = reject_component_relations(recipient, gate_points); !ok)
            return std::unexpected(ok.error());
        binding.recipient_coefficient =
            aggregation_coefficient(list_digest, "recipient", codec::encode_point(recipient));
        // Coefficients are appended in the order of gates, which both the weighted sum and
        // coefficient_of depend on.
        for (const CanonicalGate& g : gates)
            binding.gate_coefficients.push_back(
                aggregation_coefficient(list_digest, "gate", g.encoding));
        weighted = msm::msm_vartime_public(gate_points, binding.gate_coefficients);
        if (weighted.is_identity())
            return error::degenerate("weighted access-key list sums to the identity");
    }
    binding.aggregate_key = sp::mul_var(recipient, binding.recipient_coefficient).add_var(weighted);
    binding.gate_list_digest = gate_list_digest(gates);
    // Each failure above returns before this point, so a rejected key set is never cached and is
    // screened again next time.
    cache_binding(list_digest, binding);
    return binding;
}

error::Result<OpeningBinding> opening_binding(const Point& recipient, std::span<const Point> keys) {
    auto gates = canonical_gates(keys);
    if (!gates) return std::unexpected(gates.error());
    return opening_binding_from_canonical(recipient, *gates);
}

// ---- Seal context and composite sealing ------------------------------------------

error::Result<crypto::Bytes> SealContext::binding_bytes() const {
    auto inner = inner_->binding_bytes();
    if (!inner) return std::unexpected(inner.error());
    // Each part is framed on its own, which fixes the boundaries between label, inner binding,
    // point and digest, so bytes cannot shift from one part to the next unnoticed.
    crypto::Bytes out;
    out.reserve(kOverhead + inner->size());
    transcript::push_framed(out, kLabel);
    transcript::push_framed(out, *inner);
    transcript::push_framed(out, binding_point_);
    transcript::push_framed(out, binding_digest_);
    return out;
}

error::Result<Prepared> prepare(const Point& recipient, std::span<const Point> access_keys,
                                const context::Context& inner) {
    auto binding = opening_binding(recipient, access_keys);
    if (!binding) return std::unexpected(binding.error());
    // The context is built before the binding is moved out on the next line. It reads inner
    // through inner_ later, so inner must outlive the returned Prepared.
    SealContext context(inner, *binding);
    return Prepared{std::move(*binding), context};
}

error::Result<assembly::SealedCore> seal(const Scalar& x, const Point& recipient,
                                         std::span<const Point> access_keys,
                                         const context::Context& inner, crypto::RandomSource& rng) {
    auto prepared = prepare(recipient, access_keys, inner);
    if (!prepared) return std::unexpected(prepared.error());
    return assembly::seal(x, prepared->binding.aggregate_key, prepared->context, rng);
}

error::Result<OpeningBinding> verify_with_binding(const assembly::Proof& proof, const Point& x,
                                                  const Point& recipient,
                                                  std::span<const Point> access_keys,
                                                  const context::Context& inner) {
    auto prepared = prepare(recipient, access_keys, inner);
    if (!prepared) return std::unexpected(prepared.error());
    if (auto ok = assembly::verify(proof, x, prepared->binding.aggregate_key, prepared->context);
        !ok)
        return std::unexpected(ok.error());
    // The binding is handed over only after the proof has passed, so the caller can use its keys
    // and coefficients without deriving them again.
    return std::move(prepared->binding);
}

namespace detail {

std::size_t opening_binding_cache_size() {
    BindingCache& cache = binding_cache();
    const std::lock_guard lock(cache.mutex);
    return cache.entries.size();
}

std::size_t opening_binding_screenings() {
    return full_screenings.load();
}

}  // namespace detail

}  // namespace ve_capsule::composite
