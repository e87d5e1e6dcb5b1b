// What the fuzzer of the recovery readers checks, shared with the capsule
// library's test that replays its corpus. Both readers take bytes that other
// devices made: recovery hints ride in forward-share packages, compact
// recovery payloads are assembled from them and stored until a member
// recovers its share. The first input byte picks the reader (even: a hint,
// odd: a payload), the rest is its input.
//
// Properties: bytes a reader accepts are exactly the writer's bytes for what
// was read, of the length the form gives; bytes it refuses are refused with
// one of its own errors or a point or hint error it passes on. What reads is
// then recovered with a fixed recovery key and target: a recovery succeeds
// only with a secret whose multiple of G is the target, the fixture's own
// payload gives the fixture's secret back, and a gated payload is never
// opened by the recipient alone. Each check returns a description of the
// broken property, or nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/sha256.hpp"
#include "ve_capsule/recovery/compact_payload.hpp"
#include "ve_capsule/recovery/hint.hpp"
#include "ve_capsule/recovery/recover.hpp"
#include "ve_capsule_proof_target.hpp"

namespace brevant_fuzz {

namespace ve_capsule_recovery_fuzz {

using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;
using ve_capsule::capsule::PrivateKey;
using ve_capsule::error::Error;

inline Scalar fixture_scalar(const char* label) {
    return Scalar::from_bytes_reduce(crypto::sha256(std::string("fuzz-recovery:") + label));
}

// A secret cut into two pieces (indices 2 and 7), each with a hint minted
// under a fixed ephemeral for the recovery key "recovery", and the payload
// of the two hints.
struct Fixture {
    PrivateKey recovery = *PrivateKey::from_secret(fixture_scalar("recovery").to_bytes());
    Scalar secret = fixture_scalar("piece-0") + fixture_scalar("piece-1");
    crypto::Bytes ctx = {'f', 'u', 'z', 'z'};
    crypto::Bytes epoch = {0, 0, 0, 1};
    std::vector<ve_capsule::hint::RecoveryPiece> pieces;
    crypto::Bytes payload_bytes;

    ve_capsule::hint::HintTarget target() const {
        return {crypto::secp256k1::mul_base(secret), ctx, epoch};
    }
    ve_capsule::hint::HintContext context() const {
        return {recovery.public_key().point(), target()};
    }

    Fixture() {
        const std::uint32_t indices[] = {2, 7};
        const char* pieces_labels[] = {"piece-0", "piece-1"};
        const char* ephemerals[] = {"r-0", "r-1"};
        for (int i = 0; i < 2; ++i) {
            pieces.push_back({indices[i], *ve_capsule::hint::RecoveryHint::mint_with_ephemeral(
                                              fixture_scalar(pieces_labels[i]), context(),
                                              indices[i], fixture_scalar(ephemerals[i]))});
        }
        payload_bytes = ve_capsule::compact_payload::CompactRecoveryPayload::create(
                            target().vs, {}, pieces, std::nullopt)
                            ->to_canonical_bytes();
    }
};

inline const Fixture& fixture() {
    static const Fixture f;
    return f;
}

inline bool is_hint_error(const Error& e) {
    static const Error known[] = {
        Error::PointDecode("recovery hint: truncated"),
        Error::PointDecode("recovery hint: trailing bytes"),
        Error::PointDecode("recovery hint: non-canonical ct (>= n)"),
        Error::DegenerateInput("recovery-hint ephemeral E* is the identity"),
    };
    return std::ranges::find(known, e) != std::end(known) || is_point_reader_error(e);
}

// A successful recovery must give a secret behind the fixture's target.
inline std::optional<std::string> check_recovered(const Scalar& s) {
    if (!(crypto::secp256k1::mul_base(s) == fixture().target().vs))
        return std::string("a recovery returned a secret that is not behind the target");
    return std::nullopt;
}

inline std::optional<std::string> check_hint(crypto::ByteView in) {
    using ve_capsule::hint::RecoveryHint;
    auto h = RecoveryHint::from_canonical_bytes(in);
    if (!h) {
        if (is_hint_error(h.error())) return std::nullopt;
        return "unexpected hint reader error: " + h.error().debug_string();
    }
    if (in.size() != ve_capsule::hint::kHintSize)
        return "hint: accepted " + std::to_string(in.size()) + " bytes";
    if (!std::ranges::equal(h->to_canonical_bytes(), in))
        return std::string("hint: accepted bytes that are not the writer's form");
    if (h->ephemeral.is_identity()) return std::string("hint: an identity E* accepted");

    const Fixture& f = fixture();
    const ve_capsule::hint::RecoveryPiece piece{2, *h};
    const Scalar one = Scalar::one();
    auto share = ve_capsule::hint::recover_recipient_only({&piece, 1}, {&one, 1},
                                                          f.recovery.scalar(), f.context());
    if (share) return check_recovered(*share);
    return std::nullopt;
}

inline std::optional<std::string> check_payload(crypto::ByteView in) {
    using ve_capsule::compact_payload::CompactRecoveryPayload;
    auto p = CompactRecoveryPayload::from_canonical_bytes(in);
    if (!p) {
        const Error& e = p.error();
        if (e.text().starts_with("compact recovery payload") || is_hint_error(e))
            return std::nullopt;
        return "unexpected payload reader error: " + e.debug_string();
    }
    const std::size_t expected = ve_capsule::compact_payload::encoded_size(
        p->pieces().size(), p->gates().size(), p->is_gated());
    if (in.size() != expected) return "payload: accepted " + std::to_string(in.size()) + " bytes";
    if (!std::ranges::equal(p->to_canonical_bytes(), in))
        return std::string("payload: accepted bytes that are not the writer's form");
    if (p->pieces().empty() || p->pieces().size() > 6 || p->gates().size() > 5)
        return std::string("payload: accepted a count outside its bounds");
    if (p->is_gated() == p->gates().empty())
        return std::string("payload: accepted gates without a signature or the reverse");

    const Fixture& f = fixture();
    auto secret =
        ve_capsule::recover::recover_recipient_secret_from_payload(*p, f.recovery, f.target());
    if (p->is_gated()) {
        if (secret) return std::string("a gated payload was opened by the recipient alone");
        return std::nullopt;
    }
    if (std::ranges::equal(in, f.payload_bytes)) {
        if (!secret || !(secret->scalar() == f.secret))
            return std::string("the fixture's payload does not give its secret back");
    }
    if (secret) return check_recovered(secret->scalar());
    return std::nullopt;
}

}  // namespace ve_capsule_recovery_fuzz

inline std::optional<std::string> check_ve_capsule_recovery(const std::uint8_t* data,
                                                            std::size_t size) {
    if (size == 0) return std::nullopt;
    const crypto::ByteView in(data + 1, size - 1);
    return data[0] % 2 == 0 ? ve_capsule_recovery_fuzz::check_hint(in)
                            : ve_capsule_recovery_fuzz::check_payload(in);
}

}  // namespace brevant_fuzz
