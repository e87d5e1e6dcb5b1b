/*
 * Builds, writes and reads the payload that carries the recovery pieces for one target point,
 * either alone or with a list of gate points and a signature. create() holds the rules and sorts
 * the gates by encoding; from_canonical_bytes() parses, hands the parts to create() and then
 * compares a fresh encoding with the input. So both ways of making a payload keep the same rules,
 * and one payload has one accepted byte form.
 */
#include "ve_capsule/recovery/compact_payload.hpp"

#include <algorithm>

#include "crypto/cursor.hpp"
#include "ve_capsule/codec.hpp"

namespace ve_capsule::compact_payload {

namespace {

error::Result<Point> read_point(crypto::ByteReader& r) {
    // The callers have checked that 33 bytes are left.
    return codec::decode_point(*r.take(33));
}

}  // namespace

// The checks run before anything is stored, so a returned payload has a target that is not the
// identity, 1 to kMaxPieces pieces with rising indices, and distinct gates.
error::Result<CompactRecoveryPayload> CompactRecoveryPayload::create(
    const Point& target, std::vector<Point> gates, std::vector<hint::RecoveryPiece> pieces,
    std::optional<signature::Signature> signature) {
    if (target.is_identity())
        return error::degenerate("compact recovery payload VS is the identity");
    if (pieces.empty()) return error::degenerate("compact recovery payload has no pieces");
    if (pieces.size() > kMaxPieces)
        return error::degenerate("compact recovery payload has too many pieces");
    // Strict order also rules out duplicates: indices 1, 3, 3 fail at the third piece. Pieces out
    // of order are refused, while gates are sorted further down.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i].index <= pieces[i - 1].index)
            return error::degenerate(
                "compact recovery payload pieces are not in strictly increasing index order");
    }
    if (gates.size() > kMaxGates)
        return error::degenerate("compact recovery payload has too many gates");
    for (const Point& g : gates) {
        if (g.is_identity())
            return error::degenerate("compact recovery payload gate is the identity");
    }
    const std::vector<codec::EncodedPoint> encodings = codec::encode_points_public(gates);
    // Sorts positions instead of points, so the gates are encoded in one batch and the comparisons
    // work on the finished encodings.
    std::vector<std::size_t> order(gates.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return encodings[a] < encodings[b]; });
    // After the sort equal encodings are neighbours, so one pass finds a duplicate.
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (encodings[order[i]] == encodings[order[i - 1]])
            return error::degenerate("compact recovery payload has a duplicate gate");
    }
    // The two sides are equal in just the mixed cases: no gates but a signature (true == true), or
    // gates without a signature (false == false).
    if (gates.empty() == signature.has_value())
        return error::degenerate(
            "compact recovery payload must be gated (roster + signature) or recipient-only "
            "(neither)");

    CompactRecoveryPayload out;
    out.target_ = target;
    out.pieces_ = std::move(pieces);
    out.gates_.reserve(gates.size());
    for (std::size_t i : order) out.gates_.push_back(gates[i]);
    out.signature_ = std::move(signature);
    return out;
}

// Writes magic, version, target, piece count, the pieces as index and hint, gate count, gates,
// then the scheme byte and the signature if there is one. from_canonical_bytes() must read the
// same order.
crypto::Bytes CompactRecoveryPayload::to_canonical_bytes() const {
    crypto::ByteWriter w(encoded_size(pieces_.size(), gates_.size(), is_gated()));
    w.bytes(crypto::view(kMagic)).u8(kVersion).bytes(codec::encode_point(target_));
    w.u32_be(static_cast<std::uint32_t>(pieces_.size()));
    for (const hint::RecoveryPiece& p : pieces_) {
        w.u32_be(p.index).bytes(p.hint.to_canonical_bytes());
    }
    // Written even when it is zero, since the reader learns from this count whether a signature
    // follows.
    w.u32_be(static_cast<std::uint32_t>(gates_.size()));
    for (const codec::EncodedPoint& g : codec::encode_points_public(gates_)) w.bytes(g);
    if (signature_) w.u8(kSchnorrScheme).bytes(signature_->bytes());
    return std::move(w).take();
}

error::Result<CompactRecoveryPayload> CompactRecoveryPayload::from_canonical_bytes(
    crypto::ByteView bytes) {
    crypto::ByteReader r(bytes);
    auto magic = r.take(kMagic.size());
    if (!magic || !std::ranges::equal(*magic, crypto::view(kMagic)))
        return error::point_decode("compact recovery payload: bad magic");
    auto version = r.u8();
    if (!version) return error::point_decode("compact recovery payload: truncated");
    if (*version != kVersion)
        return error::point_decode("compact recovery payload: unsupported version");
    if (r.remaining() < 33) return error::point_decode("compact recovery payload: truncated");
    auto target = read_point(r);
    if (!target) return std::unexpected(target.error());

    auto piece_count = r.u32_be();
    if (!piece_count) return error::point_decode("compact recovery payload: truncated");
    if (*piece_count > kMaxPieces)
        return error::point_decode("compact recovery payload: list count exceeds cap");
    // Holds the count against the bytes present before memory is reserved for it. The unchecked
    // dereferences in the loop below depend on this test.
    if (r.remaining() < std::size_t{*piece_count} * (4 + hint::kHintSize))
        return error::point_decode("compact recovery payload: list count exceeds input");
    std::vector<hint::RecoveryPiece> pieces;
    pieces.reserve(*piece_count);
    for (std::uint32_t i = 0; i < *piece_count; ++i) {
        const std::uint32_t index = *r.u32_be();
        auto h = hint::RecoveryHint::from_canonical_bytes(*r.take(hint::kHintSize));
        if (!h) return std::unexpected(h.error());
        pieces.push_back({index, std::move(*h)});
    }

    auto gate_count = r.u32_be();
    if (!gate_count) return error::point_decode("compact recovery payload: truncated");
    if (*gate_count > kMaxGates)
        return error::point_decode("compact recovery payload: list count exceeds cap");
    // The same guard for the gates: read_point() dereferences its 33 bytes without a test of its
    // own.
    if (r.remaining() < std::size_t{*gate_count} * 33)
        return error::point_decode("compact recovery payload: list count exceeds input");
    std::vector<Point> gates;
    gates.reserve(*gate_count);
    for (std::uint32_t i = 0; i < *gate_count; ++i) {
        auto g = read_point(r);
        if (!g) return std::unexpected(g.error());
        gates.push_back(*g);
    }

    std::optional<signature::Signature> sig;
    if (gates.empty()) {
        if (!r.at_end()) return error::point_decode("compact recovery payload: trailing bytes");
    } else {
        auto scheme = r.u8();
        if (!scheme) return error::point_decode("compact recovery payload: truncated");
        if (*scheme != kSchnorrScheme)
            return error::point_decode("compact recovery payload: unsupported signature scheme");
        auto sig_bytes = r.array<64>();
        if (!sig_bytes) return error::point_decode("compact recovery payload: truncated");
        if (!r.at_end()) return error::point_decode("compact recovery payload: trailing bytes");
        sig = signature::Signature::schnorr(*sig_bytes);
    }

    auto payload = create(*target, std::move(gates), std::move(pieces), std::move(sig));
    if (!payload) return std::unexpected(payload.error());
    // create() sorts the gates, so an input that lists them in another order parses well but
    // encodes differently, and is refused here.
    if (!std::ranges::equal(payload->to_canonical_bytes(), bytes))
        return error::point_decode("compact recovery payload: non-canonical encoding");
    return payload;
}

}  // namespace ve_capsule::compact_payload
