// What the capsule-bytes fuzzer checks, shared with the capsule library's
// test that replays its corpus, so a crash input found by the fuzzer fails
// the normal test run too. The first input byte picks the reader, the rest
// is its input; each check returns a description of the broken property, or
// nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/codec.hpp"

namespace brevant_fuzz {

inline std::optional<std::string> check_ve_capsule_codec(const std::uint8_t* data,
                                                         std::size_t size) {
    namespace vc = ve_capsule;
    using Kind = vc::error::Error::Kind;
    if (size == 0) return std::nullopt;
    const crypto::ByteView in(data + 1, size - 1);
    auto same = [&in](crypto::ByteView out) { return std::ranges::equal(out, in); };
    switch (data[0] % 4) {
        case 0: {  // the point codec: what it accepts it writes back unchanged
            auto p = vc::codec::decode_point(in);
            if (!p) {
                if (p.error().kind() != Kind::PointDecode) return "decode_point: wrong error kind";
                // A well-tagged 33-byte encoding is refused only off the curve.
                if (in.size() == 33 && (in[0] == 2 || in[0] == 3) &&
                    crypto::secp256k1::Point::from_sec1(in))
                    return "decode_point refused a curve point";
                return std::nullopt;
            }
            if (!same(vc::codec::encode_point(*p))) return "decode_point: not canonical";
            return std::nullopt;
        }
        case 1: {  // public keys: never the identity
            auto k = vc::capsule::PublicKey::from_canonical_bytes(in);
            if (!k) return std::nullopt;
            if (k->point().is_identity()) return "public key: identity accepted";
            if (!same(k->to_canonical_bytes())) return "public key: not canonical";
            return std::nullopt;
        }
        case 2: {  // private keys: exactly the 32-byte scalars 1..n-1
            auto k = vc::capsule::PrivateKey::from_secret(in);
            if (!k) {
                if (k.error().kind() != Kind::DegenerateInput)
                    return "private key: wrong error kind";
                return std::nullopt;
            }
            if (!k->to_secret_bytes().equals(in)) return "private key: not canonical";
            if (k->scalar().is_zero()) return "private key: zero accepted";
            return std::nullopt;
        }
        default: {  // the capsule prefix: magic, version, commitment
            auto p = vc::capsule::decode_capsule_prefix(in);
            if (!p) {
                if (p.error().kind() != Kind::PointDecode)
                    return "capsule prefix: wrong error kind";
                return std::nullopt;
            }
            crypto::Bytes again = vc::capsule::encode_capsule_prefix(p->commitment);
            again.insert(again.end(), p->proof_bytes.begin(), p->proof_bytes.end());
            if (!same(again)) return "capsule prefix: not canonical";
            return std::nullopt;
        }
    }
}

}  // namespace brevant_fuzz
