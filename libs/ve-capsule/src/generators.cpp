/*
 * Derives the library's generators by hashing fixed messages to the curve, then freezes the range
 * circuit's two vectors together with a digest of them. h() and frozen_generators() each compute
 * their value on first use and return the same object from then on. Building the frozen set also
 * hands G and both vectors to the multiplication-table store, so later msm calls on those points
 * can find their tables.
 */
#include "ve_capsule/generators.hpp"

#include <memory>
#include <vector>

#include "crypto/secp256k1/hash_to_curve.hpp"
#include "crypto/sha256.hpp"
#include "fatal.hpp"
#include "fixed_tables.hpp"
#include "ve_capsule/codec.hpp"
#include "ve_capsule/proofs/dleq.hpp"

namespace ve_capsule {

using crypto::secp256k1::Point;

namespace generators {

Point derive_h() {
    auto p =
        crypto::secp256k1::hash_to_curve(crypto::view(kHidingMessage), crypto::view(kHidingDst));
    if (!p) detail::fatal("fixed 67-byte DST satisfies the RFC 9380 1..=255 length bound");
    return *p;
}

const Point& h() {
    static const Point cached = derive_h();
    return cached;
}

Point derive_vector_generator(crypto::ByteView dst, crypto::ByteView prefix, std::uint16_t index) {
    // The hashed message is the prefix followed by the index as two big-endian bytes: index 258
    // adds 01 02.
    crypto::Bytes msg(prefix.begin(), prefix.end());
    crypto::append_u16_be(msg, index);
    auto p = crypto::secp256k1::hash_to_curve(msg, dst);
    if (!p) detail::fatal("fixed sub-255-byte DSTs satisfy the RFC 9380 length bound");
    return *p;
}

}  // namespace generators

namespace range_circuit {

namespace {

std::unique_ptr<FrozenGenerators> build_frozen_generators() {
    auto gens = std::make_unique<FrozenGenerators>();
    // Both vector lengths must stay within 65536, or the cast to 16 bits would wrap and repeat
    // generators.
    for (std::size_t i = 0; i < kGVecLen; ++i)
        gens->g_vec[i] = generators::derive_vector_generator(crypto::view(generators::kGVecDst),
                                                             crypto::view(generators::kGVecPrefix),
                                                             static_cast<std::uint16_t>(i));
    // Slot 0 is the shared h(), so the derived entries start at index 1.
    gens->h_vec[0] = generators::h();
    for (std::size_t j = 1; j < kHVecLen; ++j)
        gens->h_vec[j] = generators::derive_vector_generator(crypto::view(generators::kHVecDst),
                                                             crypto::view(generators::kHVecPrefix),
                                                             static_cast<std::uint16_t>(j));

    crypto::Sha256 h;
    dleq::absorb_nonce_field(h, "ve-capsule.bppp.generators-digest.v1");
    auto absorb_list = [&h](std::span<const Point> points) {
        crypto::Bytes count;
        crypto::append_u32_be(count, static_cast<std::uint32_t>(points.size()));
        h.update(count);
        for (const auto& e : codec::encode_points_public(points)) dleq::absorb_nonce_field(h, e);
    };
    // Each list goes in as a 32-bit count and then its encoded points, so moving a point from one
    // list to the other changes the digest, as does reordering them.
    absorb_list(gens->g_vec);
    absorb_list(gens->h_vec);
    gens->digest = h.finalize();

    // The provers' constant-time sums run over these generators and G again
    // and again: their multiplication tables are built once, here.
    std::vector<Point> fixed{Point::generator()};
    fixed.insert(fixed.end(), gens->g_vec.begin(), gens->g_vec.end());
    fixed.insert(fixed.end(), gens->h_vec.begin(), gens->h_vec.end());
    msm::detail::keep_tables_for(fixed);
    return gens;
}

}  // namespace

const FrozenGenerators& frozen_generators() {
    static const std::unique_ptr<FrozenGenerators> gens = build_frozen_generators();
    return *gens;
}

}  // namespace range_circuit

}  // namespace ve_capsule
