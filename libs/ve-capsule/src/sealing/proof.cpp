/*
 * Converts a Proof to and from its fixed byte layout of 33-byte points and 32-byte scalars.
 * to_canonical_bytes walks the components through ProofWriter, and from_canonical_bytes takes them
 * back through Reader in the same order. The layout holds no lengths or tags, so position alone
 * says what a value is: a component added, removed or moved on one side must change on the other
 * as well. Undecodable points, scalars out of range, short input and leftover bytes all end in an
 * error.
 */
#include "ve_capsule/sealing/proof.hpp"

#include <optional>

#include "ve_capsule/codec.hpp"

namespace ve_capsule::assembly {

namespace sp = crypto::secp256k1;
using sp::Point;
using sp::Scalar;

namespace {

constexpr std::size_t kPointLen = 33;
constexpr std::size_t kScalarLen = 32;
constexpr std::size_t kLimbs = 11;

// Writes the components in order, leaving room for each point; the points
// are encoded together at the end with one shared inversion (they are all
// public).
class ProofWriter {
public:
    ProofWriter() { out_.reserve(kProofSize); }

    void point(const Point& p) {
        // The slot is the offset of the 33 bytes left free for this point: two points written
        // first get slots 0 and 33, and a scalar after them starts at 66.
        slots_.push_back(out_.size());
        points_.push_back(p);
        out_.resize(out_.size() + kPointLen);
    }
    void points(std::span<const Point> ps) {
        for (const Point& p : ps) point(p);
    }
    void scalars(std::span<const Scalar> ss) {
        for (const Scalar& s : ss) {
            const auto b = s.to_bytes();
            out_.insert(out_.end(), b.begin(), b.end());
        }
    }
    // Fills the slots and gives the buffer away, so it takes an rvalue: the writer is finished
    // after this call.
    crypto::Bytes finish() && {
        const auto encoded = codec::encode_points_public(points_);
        for (std::size_t i = 0; i < encoded.size(); ++i)
            std::copy(encoded[i].begin(), encoded[i].end(), out_.begin() + slots_[i]);
        return std::move(out_);
    }

private:
    crypto::Bytes out_;
    std::vector<std::size_t> slots_;
    std::vector<Point> points_;
};

// Reads count values with the given Reader method and stops at the first one that fails, so a
// short list is never returned.
template <class T>
error::Result<std::vector<T>> read_list(std::size_t count, error::Result<T> (Reader::*read)(),
                                        Reader& r) {
    std::vector<T> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto v = (r.*read)();
        if (!v) return std::unexpected(v.error());
        out.push_back(*v);
    }
    return out;
}

}  // namespace

error::Result<Point> Reader::point() {
    auto bytes = in_.take(kPointLen);
    if (!bytes) return error::point_decode("proof bytes truncated");
    return codec::decode_point(*bytes);
}

error::Result<Scalar> Reader::scalar() {
    auto bytes = in_.take(kScalarLen);
    if (!bytes) return error::point_decode("proof bytes truncated");
    // Values of n or more are refused instead of reduced, so a scalar has one accepted encoding.
    auto s = Scalar::from_bytes(*bytes);
    if (!s) return error::point_decode("non-canonical scalar (>= n)");
    return *s;
}

crypto::Bytes Proof::to_canonical_bytes() const {
    ProofWriter w;
    // The lists are written at whatever length they have, while the reader expects fixed counts,
    // so the bytes read back correctly only for a proof whose lists have those lengths.
    for (const auto& ct : ciphertexts) {
        w.point(ct.e);
        w.point(ct.d);
    }
    w.points(limb_commitments);
    w.points(complement_commitments);
    for (const Point* p : {&range_proof.a, &range_proof.b, &range_proof.c, &range_proof.d})
        w.point(*p);
    w.points(range_proof.norm.x);
    w.points(range_proof.norm.r);
    w.scalars(range_proof.norm.l);
    w.scalars(range_proof.norm.n);
    w.points(carry_commitment.carry_commitments);
    w.points(carry_commitment.announcements);
    w.scalars(carry_responses);
    w.points(linking_commitment.mask_announcements);
    w.points(linking_commitment.data_announcements);
    w.points(linking_commitment.commitment_announcements);
    w.point(linking_commitment.sum_announcement);
    w.scalars(linking_responses.z_alpha);
    w.scalars(linking_responses.z_beta);
    w.scalars(linking_responses.z_gamma);
    return std::move(w).finish();
}

error::Result<Proof> Proof::from_canonical_bytes(crypto::ByteView bytes) {
    Reader r(bytes);
    Proof p;
    p.ciphertexts.reserve(kLimbs);
    // e and d alternate as in the writer, so the eleven ciphertexts take 11 * 66 = 726 bytes.
    for (std::size_t k = 0; k < kLimbs; ++k) {
        auto e = r.point();
        if (!e) return std::unexpected(e.error());
        // Refused at once: a ciphertext whose mask is the identity carries
        // its limb in the clear.
        if (e->is_identity()) return error::degenerate("ElGamal mask E is the identity");
        auto d = r.point();
        if (!d) return std::unexpected(d.error());
        p.ciphertexts.push_back({*e, *d});
    }

    // The remaining components in order; the first failure stops the read
    // (later calls do nothing once one has failed).
    std::optional<error::Error> failed;
    auto points = [&](std::size_t n, std::vector<Point>& out) {
        if (failed) return;
        auto v = read_list<Point>(n, &Reader::point, r);
        if (v)
            out = std::move(*v);
        else
            failed = v.error();
    };
    auto scalars = [&](std::size_t n, std::vector<Scalar>& out) {
        if (failed) return;
        auto v = read_list<Scalar>(n, &Reader::scalar, r);
        if (v)
            out = std::move(*v);
        else
            failed = v.error();
    };
    auto point = [&](Point& out) {
        if (failed) return;
        auto v = r.point();
        if (v)
            out = *v;
        else
            failed = v.error();
    };

    auto& rp = p.range_proof;
    auto& lc = p.linking_commitment;
    points(kLimbs, p.limb_commitments);
    points(kLimbs, p.complement_commitments);
    point(rp.a);
    point(rp.b);
    point(rp.c);
    point(rp.d);
    points(kNormRounds, rp.norm.x);
    points(kNormRounds, rp.norm.r);
    scalars(kNormFinalL, rp.norm.l);
    scalars(kNormFinalN, rp.norm.n);
    // There is one carry commitment fewer than there are limbs, so ten points are read here.
    points(kLimbs - 1, p.carry_commitment.carry_commitments);
    points(kLimbs, p.carry_commitment.announcements);
    scalars(kLimbs, p.carry_responses);
    points(kLimbs, lc.mask_announcements);
    points(kLimbs, lc.data_announcements);
    points(kLimbs, lc.commitment_announcements);
    point(lc.sum_announcement);
    scalars(kLimbs, p.linking_responses.z_alpha);
    scalars(kLimbs, p.linking_responses.z_beta);
    scalars(kLimbs, p.linking_responses.z_gamma);
    // Tested before the end check, so a failed component reports its own error rather than
    // trailing bytes.
    if (failed) return std::unexpected(*failed);
    // Without this, one proof could be followed by arbitrary bytes and still decode, giving it
    // many encodings.
    if (!r.at_end()) return error::point_decode("trailing bytes after proof");
    return p;
}

}  // namespace ve_capsule::assembly
