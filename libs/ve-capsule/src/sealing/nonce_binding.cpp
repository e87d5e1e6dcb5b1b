/*
 * Serialises a proof's statement, its announcements and its range proof into one framed byte
 * string. Points pass through a queue: first all are added and encoded in one batch, then they are
 * taken out one by one while the bytes are written. The queue has no labels, so the order of the
 * add calls and the order of the push_points calls must match exactly; a swap in one of them would
 * put points under the wrong heading.
 */
#include "ve_capsule/sealing/nonce_binding.hpp"

#include <vector>

#include "ve_capsule/codec.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/sealing/limbs.hpp"
#include "ve_capsule/proofs/transcript.hpp"

namespace ve_capsule::assembly {

using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;
using transcript::push_framed;

namespace {

// Every point of the binding, encoded with one shared inversion (all of
// them are public), handed out in the order they were added.
class Points {
public:
    void add(const Point& p) { points_.push_back(p); }
    void add(std::span<const Point> ps) { points_.insert(points_.end(), ps.begin(), ps.end()); }
    void encode() { encoded_ = codec::encode_points_public(points_); }
    // Needs encode() first, and must not be called more often than points were added, since
    // nothing checks the index.
    const codec::EncodedPoint& next() { return encoded_[next_++]; }

private:
    std::vector<Point> points_;
    std::vector<codec::EncodedPoint> encoded_;
    std::size_t next_ = 0;
};

void push_count(crypto::Bytes& out, std::size_t count) {
    crypto::Bytes be;
    crypto::append_u32_be(be, static_cast<std::uint32_t>(count));
    push_framed(out, be);
}

void push_points(crypto::Bytes& out, Points& enc, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) push_framed(out, enc.next());
}

void push_scalars(crypto::Bytes& out, std::span<const Scalar> scalars) {
    push_count(out, scalars.size());
    for (const Scalar& s : scalars) push_framed(out, s.to_bytes());
}

}  // namespace

crypto::Bytes linking_nonce_binding(const StatementView& st, crypto::ByteView domain,
                                    crypto::ByteView binding,
                                    std::span<const Point> carry_announcements,
                                    const RangeProofView& rp) {
    Points enc;
    enc.add(st.x);
    enc.add(st.y);
    enc.add(generators::h());
    for (const auto& ct : st.ciphertexts) {
        enc.add(ct.e);
        enc.add(ct.d);
    }
    enc.add(st.limb_commitments);
    enc.add(st.complement_commitments);
    enc.add(st.carry_points);
    enc.add(carry_announcements);
    enc.add(rp.points);
    enc.add(rp.first_points);
    enc.add(rp.second_points);
    enc.encode();

    crypto::Bytes out;
    push_framed(out, "ve-capsule.linking-sigma.nonce-binding.v1");
    push_framed(out, crypto::Bytes{0x01});
    // Each number is framed as two big-endian bytes, so 256 is written as 01 00.
    for (std::uint16_t v : {256, 24, 11, 16, 6}) {
        crypto::Bytes be;
        crypto::append_u16_be(be, v);
        push_framed(out, be);
    }
    push_framed(out, crypto::secp256k1::kOrderBytes);
    push_framed(out, domain);
    push_framed(out, binding);
    push_points(out, enc, 3);  // X, Y, H
    push_framed(out, range_circuit::frozen_generators().digest);
    push_scalars(out, limbs::limb_weights());
    push_count(out, st.ciphertexts.size());
    // Each ciphertext added two points, e then d, so eleven of them take 22 here.
    push_points(out, enc, 2 * st.ciphertexts.size());
    // The counts fix where each list ends: lists of 11 and 11 points and lists of 12 and 10 would
    // otherwise give the same bytes.
    for (std::size_t n : {st.limb_commitments.size(), st.complement_commitments.size(),
                          st.carry_points.size(), carry_announcements.size()}) {
        push_count(out, n);
        push_points(out, enc, n);
    }
    push_points(out, enc, rp.points.size());
    for (std::size_t n : {rp.first_points.size(), rp.second_points.size()}) {
        push_count(out, n);
        push_points(out, enc, n);
    }
    push_scalars(out, rp.first_scalars);
    push_scalars(out, rp.second_scalars);
    return out;
}

}  // namespace ve_capsule::assembly
