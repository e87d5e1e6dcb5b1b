// Composite sealing: a capsule is sealed to one recipient key R and at most
// five access keys (the gates) K_1..K_g. The key list is put in one canonical
// order, screened for keys and key sets with public relations, and
// aggregated into the encryption key of the core,
//   Y = a_R*R + sum_j a_j*K_j,
// with coefficients hashed from the whole list, so that opening needs the
// recipient's key and, for every gate, decryption shares whose weights add
// up to that gate. The result is the opening binding; the caller's context
// is wrapped into a SealContext that binds it into the core's statement.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "ve_capsule/sealing/assembly.hpp"
#include "ve_capsule/codec.hpp"
#include "ve_capsule/sealing/context.hpp"
#include "ve_capsule/error.hpp"
#include "ve_capsule/sealing/proof.hpp"

namespace ve_capsule::composite {

using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;

inline constexpr std::size_t kMaxAccessKeys = 5;
inline constexpr std::size_t kBindingCacheEntries = 64;

// One gate of a canonical list: the key and its 33-byte encoding.
struct CanonicalGate {
    Point point;
    codec::EncodedPoint encoding;
};

// The keys sorted by their encodings (bytewise, ascending). DegenerateInput
// "too many access keys" for six or more keys, "duplicate access key" when
// two encodings are equal. No keys give an empty list.
error::Result<std::vector<CanonicalGate>> canonical_gates(std::span<const Point> keys);

// SHA-256 over the framed label "ve-capsule.key-aggregation-list.v1", the
// framed encoding of R, the gate count (4 bytes) and each gate framed. The
// key of the opening-binding cache and the input of every coefficient.
crypto::ByteArray<32> aggregation_list_digest(const Point& recipient,
                                              std::span<const CanonicalGate> gates);

// The first non-zero of SHA-256(framed "ve-capsule.key-aggregation-coeff.v1",
// framed list digest, framed role, framed key encoding, framed counter byte)
// mod n for the counters 0..255; 1 if all 256 are zero. Roles: "recipient",
// "gate".
Scalar aggregation_coefficient(const crypto::ByteArray<32>& list_digest, std::string_view role,
                               const codec::EncodedPoint& key);

// SHA-256 over the framed label "ve-capsule.gate-list.v1", the gate count
// (4 bytes) and the gates' encodings, bare.
crypto::ByteArray<32> gate_list_digest(std::span<const CanonicalGate> gates);

// The aggregation of one recipient key and its canonical gates. All public.
struct OpeningBinding {
    std::vector<Point> gates;               // K_1..K_g, canonical order
    std::vector<Scalar> gate_coefficients;  // a_1..a_g
    Point aggregate_key;                    // Y
    Point recipient_key;                    // R
    Scalar recipient_coefficient;           // a_R (1 without gates)
    crypto::ByteArray<32> list_digest;      // aggregation_list_digest, the cache key
    crypto::ByteArray<32> gate_list_digest;

    // What the seal binding bytes bind of it besides Y (which the statement
    // holds): the recipient key and the gate-list digest.
    const Point& binding_point() const noexcept { return recipient_key; }
    const crypto::ByteArray<32>& binding_digest() const noexcept { return gate_list_digest; }

    // a_j of a gate of this binding; nothing for another point.
    std::optional<Scalar> coefficient_of(const Point& gate) const;
    bool has_gate(const Point& gate) const { return coefficient_of(gate).has_value(); }
};

// The relation screens of a key set (R first, then the gates; at least one
// gate). One gate: a shared multiple i*R = +-j*K (i, j up to 4096) gives
// "recipient/access keys have a public scalar relation". Two or more: shared
// multiples between any two keys ("access keys have a public scalar
// relation", or the recipient text when R is one of them), then the pair
// probes over every ordered pair of keys, the mixed-coefficient,
// low-coefficient subset-target and unit subset probes, each reporting
// "access keys have a public linear relation" or "recipient/access keys
// have a public linear relation" when the relation involves R. All
// DegenerateInput; the work runs on the screening workers.
error::Result<void> reject_component_relations(const Point& recipient,
                                               std::span<const Point> gates);

// Builds the binding, screening the keys first: "recipient key is the
// identity"; the per-key screens (lowest failing key first: R, then the
// gates); "access-key list sums to the identity"; the relation screens;
// "weighted access-key list sums to the identity". All DegenerateInput. A key
// set seen before is answered from a process-wide cache of the first 64
// distinct sets without screening again.
error::Result<OpeningBinding> opening_binding_from_canonical(const Point& recipient,
                                                             std::span<const CanonicalGate> gates);

// canonical_gates, then opening_binding_from_canonical.
error::Result<OpeningBinding> opening_binding(const Point& recipient, std::span<const Point> keys);

// The caller's context with the opening binding bound in: the same domain,
// and as binding bytes four framed items: "ve-capsule.seal-binding.v1", the
// inner binding bytes, the binding point's encoding (33 bytes) and the
// binding digest (32 bytes), 107 bytes more than the inner binding. Holds a
// reference to the inner context, which must outlive it.
class SealContext final : public context::Context {
public:
    static constexpr std::string_view kLabel = "ve-capsule.seal-binding.v1";
    static constexpr std::size_t kOverhead = 4 * 4 + kLabel.size() + 33 + 32;

    SealContext(const context::Context& inner, const OpeningBinding& binding)
        : inner_(&inner),
          binding_point_(codec::encode_point(binding.binding_point())),
          binding_digest_(binding.binding_digest()) {}

    crypto::ByteView domain() const override { return inner_->domain(); }
    // Fails only when the inner context cannot give its binding bytes.
    error::Result<crypto::Bytes> binding_bytes() const override;

private:
    const context::Context* inner_;
    codec::EncodedPoint binding_point_;
    crypto::ByteArray<32> binding_digest_;
};

struct Prepared {
    OpeningBinding binding;
    SealContext context;
};

// canonical_gates, opening_binding_from_canonical, and the SealContext
// around `inner`; the first error is returned.
error::Result<Prepared> prepare(const Point& recipient, std::span<const Point> access_keys,
                                const context::Context& inner);

// prepare, then the core sealed to the aggregate key under the SealContext.
error::Result<assembly::SealedCore> seal(const Scalar& x, const Point& recipient,
                                         std::span<const Point> access_keys,
                                         const context::Context& inner, crypto::RandomSource& rng);

// prepare, then the core verified against the aggregate key under the
// SealContext; the opening binding on success.
error::Result<OpeningBinding> verify_with_binding(const assembly::Proof& proof, const Point& x,
                                                  const Point& recipient,
                                                  std::span<const Point> access_keys,
                                                  const context::Context& inner);

namespace detail {
// Test seams: the number of entries in the opening-binding cache, and how
// many key sets have been screened in full by this process.
std::size_t opening_binding_cache_size();
std::size_t opening_binding_screenings();
}  // namespace detail

}  // namespace ve_capsule::composite
