// What the fuzzers of sealed capsules and authorizer partials check, shared
// with the capsule library's test that replays their corpora. Both readers
// take bytes from other devices: capsule bytes from a sealed password or a
// reconfiguration record, partials from the approvers of an item read.
//
// Properties: bytes a reader accepts are exactly the bytes the writer gives
// back for what was read, and of the right length; bytes it refuses are
// refused with one of its own errors. What reads is then checked against one
// fixed capsule (sealed once per process): no capsule bytes other than the
// fixture's verify, and a partial verifies only with the weight of one of the
// fixture's three gate-key pieces. Each check returns a description of the
// broken property, or nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/opening/opening.hpp"
#include "ve_capsule_proof_target.hpp"

namespace brevant_fuzz {

namespace ve_capsule_fuzz {

using ve_capsule::capsule::PrivateKey;
using ve_capsule::capsule::PublicKey;
using ve_capsule::error::Error;

inline PrivateKey fixture_key(const char* label) {
    return *PrivateKey::from_secret(crypto::sha256(std::string("fuzz-key:") + label));
}

// A password capsule with one gate, the gate key split into three pieces,
// and a partial of each piece, all from fixed randomness.
struct Fixture {
    PrivateKey secret = fixture_key("secret");
    PrivateKey device = fixture_key("device");
    PrivateKey gate = fixture_key("gate");
    std::vector<PrivateKey> pieces;
    crypto::ByteArray<33> binding{};
    crypto::Bytes capsule_bytes;
    std::optional<ve_capsule::capsule::VerifiedCapsule> verified;
    std::vector<crypto::Bytes> partial_bytes;

    std::vector<PublicKey> gates() const { return {gate.public_key()}; }

    Fixture() {
        using namespace ve_capsule::capsule;
        binding = gate.public_key().to_canonical_bytes();
        crypto::DeterministicRandom rng(0xF0220);
        const PublicKey recipient = device.public_key();
        auto capsule =
            CapsuleBuilder<PasswordContext>(secret.scalar(), recipient, gates(), binding).seal(rng);
        if (!capsule) std::abort();
        capsule_bytes = capsule->to_canonical_bytes();
        verified.emplace(*capsule->verify(secret.public_key(), recipient, gates(), binding));
        pieces.push_back(fixture_key("piece-0"));
        pieces.push_back(fixture_key("piece-1"));
        const auto last = gate.scalar() - pieces[0].scalar() - pieces[1].scalar();
        pieces.push_back(*PrivateKey::from_secret(last.to_bytes()));
        for (const PrivateKey& piece : pieces) {
            auto partial = verified->contribute_for_gate(piece, gate.public_key(), rng);
            partial_bytes.push_back(*partial->to_canonical_bytes());
        }
    }
};

inline const Fixture& fixture() {
    static const Fixture f;
    return f;
}

}  // namespace ve_capsule_fuzz

inline std::optional<std::string> check_ve_capsule(const std::uint8_t* data, std::size_t size) {
    using namespace ve_capsule_fuzz;
    namespace vc = ve_capsule;
    const crypto::ByteView bytes(data, size);
    auto capsule = vc::capsule::Capsule::from_canonical_bytes(bytes);
    if (!capsule) {
        static const Error known[] = {
            Error::PointDecode("capsule: bad magic"),
            Error::PointDecode("capsule: truncated header"),
            Error::PointDecode("capsule: unsupported version"),
            Error::PointDecode("capsule: truncated commitment"),
            Error::PointDecode("capsule: non-canonical encoding"),
        };
        if (std::ranges::find(known, capsule.error()) != std::end(known) ||
            is_proof_reader_error(capsule.error()) || is_point_reader_error(capsule.error()))
            return std::nullopt;
        return "unexpected capsule reader error: " + capsule.error().debug_string();
    }
    if (size != vc::capsule::kCapsuleSize) return "accepted " + std::to_string(size) + " bytes";
    if (!std::ranges::equal(capsule->to_canonical_bytes(), bytes))
        return std::string("accepted bytes that are not the writer's form");

    const Fixture& f = fixture();
    auto verified =
        capsule->verify(f.secret.public_key(), f.device.public_key(), f.gates(), f.binding);
    const bool is_fixture = std::ranges::equal(bytes, f.capsule_bytes);
    if (verified.has_value() != is_fixture)
        return is_fixture
                   ? "the fixture capsule does not verify: " + verified.error().debug_string()
                   : std::string("capsule bytes other than the fixture's verify");
    return std::nullopt;
}

inline std::optional<std::string> check_ve_capsule_partial(const std::uint8_t* data,
                                                           std::size_t size) {
    using namespace ve_capsule_fuzz;
    namespace vc = ve_capsule;
    const crypto::ByteView bytes(data, size);
    auto partial = vc::opening::Partial::from_canonical_bytes(bytes);
    if (!partial) {
        const std::string& text = partial.error().text();
        if (partial.error().kind() == Error::Kind::PointDecode &&
            (text.starts_with("partial: ") || is_point_reader_error(partial.error())))
            return std::nullopt;
        return "unexpected partial reader error: " + partial.error().debug_string();
    }
    if (size != vc::opening::kPartialSize) return "accepted " + std::to_string(size) + " bytes";
    auto again = partial->to_canonical_bytes();
    if (!again || !std::ranges::equal(*again, bytes))
        return std::string("accepted bytes that are not the writer's form");

    const Fixture& f = fixture();
    if (auto ok = f.verified->verify_partial(*partial); ok) {
        const bool known_weight = std::ranges::any_of(f.pieces, [&](const PrivateKey& piece) {
            return piece.public_key().point() == partial->weight;
        });
        if (!known_weight) return std::string("a partial with a foreign weight verifies");
    }
    return std::nullopt;
}

}  // namespace brevant_fuzz
