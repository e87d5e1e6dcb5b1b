// What the capsule proof reader's fuzzer checks, shared with the test that
// replays its corpus: bytes the reader accepts are exactly the bytes the
// writer gives back for what was read (5,363 of them), and bytes it refuses
// are refused with one of the reader's own errors. Returns a description of
// the broken property, or nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "ve_capsule/sealing/proof.hpp"

namespace brevant_fuzz {

// The errors the proof reader refuses with; the capsule reader, which reads
// a proof inside a capsule, passes them on.
inline bool is_proof_reader_error(const ve_capsule::error::Error& e) {
    using ve_capsule::error::Error;
    static const Error known[] = {
        Error::PointDecode("proof bytes truncated"),
        Error::PointDecode("non-canonical scalar (>= n)"),
        Error::PointDecode("trailing bytes after proof"),
        Error::PointDecode("non-canonical SEC1 tag: identity is 33 zero bytes, points are "
                           "compressed 0x02/0x03"),
        Error::PointDecode("point is not on the secp256k1 curve or x >= p"),
        Error::DegenerateInput("ElGamal mask E is the identity"),
    };
    return std::ranges::find(known, e) != std::end(known);
}

// The errors of the SEC1 point reader, which the capsule, partial and
// recovery readers pass on.
inline bool is_point_reader_error(const ve_capsule::error::Error& e) {
    using ve_capsule::error::Error;
    static const Error known[] = {
        Error::PointDecode("SEC1 point must be exactly 33 bytes"),
        Error::PointDecode(
            "non-canonical SEC1 tag: identity is 33 zero bytes, points are compressed 0x02/0x03"),
        Error::PointDecode("point is not on the secp256k1 curve or x >= p"),
    };
    return std::ranges::find(known, e) != std::end(known);
}

inline std::optional<std::string> check_ve_capsule_proof(const std::uint8_t* data,
                                                         std::size_t size) {
    const crypto::ByteView bytes(data, size);
    auto proof = ve_capsule::assembly::Proof::from_canonical_bytes(bytes);
    if (!proof) {
        if (is_proof_reader_error(proof.error())) return std::nullopt;
        return "unexpected reader error: " + proof.error().debug_string();
    }
    if (size != ve_capsule::assembly::kProofSize)
        return "accepted " + std::to_string(size) + " bytes";
    const crypto::Bytes again = proof->to_canonical_bytes();
    if (again.size() != size || !std::equal(again.begin(), again.end(), data))
        return std::string("accepted bytes that are not the writer's form");
    return std::nullopt;
}

}  // namespace brevant_fuzz
