// What the certified-edge fuzzer checks, shared with the test that replays
// its corpus. The input is read as every kind of outside bytes the checks
// take: a SEC1 point, an auth key, a DER signature and a key package.
// Returns a description of the broken property, or nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "crypto/secp256k1/point.hpp"
#include "pelu_propagation/auth_key_ring.hpp"
#include "pelu_propagation/certified_edge.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "quorix_core/keys.hpp"

namespace brevant_fuzz {

namespace cs = pelu_types::types::certified_state;

// The ring key and message the signature property checks against.
inline const crypto::p256::PrivateKey& edge_ring_signer() {
    static const auto key = [] {
        crypto::ByteArray<32> d{};
        // The key is scalar 7: bytes are big-endian, so setting only the last one gives a small
        // non-zero value that from_bytes takes. That is why its result is dereferenced without a
        // check.
        d[31] = 7;
        return std::move(*crypto::p256::PrivateKey::from_bytes(d));
    }();
    return key;
}
inline crypto::ByteView edge_ring_message() {
    return crypto::view("certified-edge fuzz");
}

// Two members of rank 0 at threshold 2 (P-256 keys 1·G and 2·G): the roster
// a fuzzed key package is checked against.
inline std::vector<cs::ChildParticipant> edge_roster() {
    std::vector<cs::ChildParticipant> out;
    for (std::uint8_t d : {1, 2}) {
        crypto::ByteArray<32> scalar{};
        scalar[31] = d;
        const auto key = crypto::p256::PrivateKey::from_bytes(scalar)->public_key().compressed();
        // The recovery key is given as the member's own compressed key, matching the self-held
        // type named beside it. The scalars 1 and 2 give different keys, so no member repeats.
        out.push_back(*cs::ChildParticipant::create(key, std::string(cs::kSelfHeldRecoveryKeyType),
                                                    crypto::Bytes(key.begin(), key.end()), 0,
                                                    cs::MembershipKind::Preserved, std::nullopt));
    }
    return out;
}

inline std::optional<std::string> check_point(crypto::ByteView in) {
    namespace ce = pelu_propagation::certified_edge;
    using crypto::secp256k1::Point;
    // Despite its name, the reader is expected to take several encodings: the switch below has
    // cases for tags 02 to 05. A refusal is a normal outcome and breaks no property.
    auto p = ce::point_from_compressed(in, "fuzz");
    if (!p) return std::nullopt;
    // The identity has no x or y to compare, so it must leave here, before the encodings below are
    // dereferenced. Its one allowed input is the single byte 00.
    if (p->is_identity()) {
        if (in.size() != 1 || in[0] != 0x00) return "identity from an input other than 00";
        return std::nullopt;
    }
    const auto c = *p->to_compressed();
    auto again = ce::point_from_compressed(c, "fuzz");
    if (!again || !(*again == *p)) return "compressed re-encoding does not decode to the point";
    // In all four tagged forms x fills bytes 1 to 32, right after the tag, so one comparison
    // serves them all. It reads 32 bytes of the input without a size check, relying on the reader
    // to accept no shorter non-identity point.
    if (!std::equal(c.begin() + 1, c.end(), in.begin() + 1)) return "x changed on decoding";
    switch (in[0]) {
        case 0x02:
        case 0x03:
            if (c[0] != in[0]) return "y parity changed on decoding";
            break;
        case 0x04: {
            const auto u = *p->to_uncompressed();
            // The four-iterator form compares lengths too, so bytes after the 65 of an
            // uncompressed point would be reported.
            if (!std::equal(u.begin(), u.end(), in.begin(), in.end()))
                return "uncompressed input does not re-encode to itself";
            break;
        }
        case 0x05: {
            // Tag 05 carries x alone, which fits both y and p - y. Negating the point gives the
            // other candidate. In the 65-byte form y starts at offset 33 and is big-endian, so
            // lexicographic order is numeric order. The two never tie, because p is odd and y is
            // not zero.
            const auto mine = *p->to_uncompressed(), other = *p->negate().to_uncompressed();
            if (!std::lexicographical_compare(mine.begin() + 33, mine.end(), other.begin() + 33,
                                              other.end()))
                return "compact input did not take the smaller y";
            break;
        }
        default:
            return "a point from an unknown tag";
    }
    return std::nullopt;
}

inline std::optional<std::string> check_ring(crypto::ByteView in) {
    using pelu_propagation::auth_key_ring::AuthKeyRing;
    auto ring =
        AuthKeyRing::create(std::vector<crypto::Bytes>{crypto::Bytes(in.begin(), in.end())});
    auto parsed = crypto::p256::PublicKey::from_sec1_or_compact(in);
    // The ring and the parser get the same bytes and must accept or refuse together. After this
    // line, a ring that exists also means that parsed holds a key, so it can be dereferenced
    // below.
    if (ring.has_value() != parsed.has_value()) return "ring and P-256 parser disagree on a key";
    if (!ring) return std::nullopt;
    if (ring->keys().size() != 1) return "one key gave a ring of another size";
    const auto& [normalized, key] = *ring->keys().begin();
    // The ring files a key under its compressed form, whatever encoding came in. A 65-byte
    // uncompressed input must therefore appear under 33 bytes.
    if (normalized != parsed->compressed() || !(key == *parsed)) return "key not normalized";
    // The second entry is the same point in compressed form. If the input was already compressed,
    // the two entries are identical bytes; either way the ring must refuse the repeat.
    auto twice = AuthKeyRing::create(std::vector<crypto::Bytes>{
        crypto::Bytes(in.begin(), in.end()), crypto::Bytes(normalized.begin(), normalized.end())});
    if (twice) return "a point in two encodings was accepted twice";

    static const auto signer_key = edge_ring_signer().public_key().compressed();
    static const auto fixed = *AuthKeyRing::create(
        std::span<const pelu_propagation::auth_key_ring::AuthKey>(&signer_key, 1));
    if (fixed.verify_signature(signer_key, edge_ring_message(), in)) {
        const auto sig = pelu_types::p256_ecdsa::parse_canonical_p256_der(in);
        if (!sig || sig->to_der() != crypto::Bytes(in.begin(), in.end()))
            return "a signature was accepted in a non-canonical encoding";
    }
    return std::nullopt;
}

inline std::optional<std::string> check_package(crypto::ByteView in) {
    namespace ce = pelu_propagation::certified_edge;
    if (in.empty()) return std::nullopt;
    static const auto roster = edge_roster();
    crypto::ByteArray<32> parent{};
    // Everything but the package bytes is fixed, so outcomes differ only through the input. A
    // refusal here is reported, so create has to take any non-empty package, even one that does
    // not decode; judging its content is left to the topology check.
    auto state = cs::ChildPublicState::create(cs::StateId(parent), 2, std::nullopt, 1,
                                              "none-all-live-v1", "fuzz", {}, roster, {}, {},
                                              crypto::Bytes(in.begin(), in.end()), {});
    if (!state) return "the fixed roster was refused";
    auto topology = ce::verify_child_public_key_package_topology(*state);
    if (topology) {
        // The deserialize result is dereferenced unchecked: this relies on the topology check
        // passing only packages that decode. Writing the package again must give the input
        // exactly, so one package cannot pass in two encodings.
        const auto again = quorix_core::keys::PublicKeyPackage::deserialize(in)->serialize();
        if (!again || *again != crypto::Bytes(in.begin(), in.end()))
            return "a package passed the topology check in a non-canonical encoding";
        // The algebra check must decide on anything the topology check lets through.
        (void)ce::verify_child_pkp_algebra_consistency(*state);
        (void)ce::CertifiedParentState::from_public_state(*state);
    }
    return std::nullopt;
}

inline std::optional<std::string> check_certified_edge(const std::uint8_t* data, std::size_t size) {
    const crypto::ByteView in(data, size);
    // There is no selector byte here: each check gets the whole input, and the first broken
    // property ends the run.
    if (auto broken = check_point(in)) return broken;
    if (auto broken = check_ring(in)) return broken;
    return check_package(in);
}

}  // namespace brevant_fuzz
