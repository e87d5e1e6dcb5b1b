// A case: the 1 to 6 capsules (pieces) that helpers sealed for one forward
// share, checked together. Each piece encrypts the helper's piece of the
// share to the same recipient key under the same reconfiguration context;
// the pieces' commitments must add up to the share's certified commitment,
// no piece may repeat another, and no public relation may tie the masks or
// commitments of different pieces together.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/sealing/composite.hpp"
#include "ve_capsule/sealing/context.hpp"
#include "ve_capsule/sealing/elgamal.hpp"
#include "ve_capsule/error.hpp"

// `case` is a keyword, hence the underscore.
namespace ve_capsule::case_ {

using crypto::secp256k1::Point;

inline constexpr std::size_t kMaxPieces = 6;

// What a verified case keeps of each piece.
struct PieceRecord {
    std::vector<elgamal::LimbCiphertext> ciphertexts;
    Point commitment;  // X_k
};

// A case that passed verification for one expected commitment, recipient
// key, gate list and binding. It keeps its own copies of everything.
class VerifiedCase {
public:
    std::span<const PieceRecord> pieces() const noexcept { return pieces_; }
    const composite::OpeningBinding& opening_binding() const noexcept { return binding_; }
    // The domain "pelu.session.reconfigure.ve-capsule.v1" and the binding.
    const context::OwnedContext& context() const noexcept { return context_; }
    const Point& expected_commitment() const noexcept { return expected_; }

private:
    friend class Case;
    VerifiedCase(std::vector<PieceRecord> pieces, composite::OpeningBinding binding,
                 context::OwnedContext context, const Point& expected)
        : pieces_(std::move(pieces)),
          binding_(std::move(binding)),
          context_(std::move(context)),
          expected_(expected) {}

    std::vector<PieceRecord> pieces_;
    composite::OpeningBinding binding_;
    context::OwnedContext context_;
    Point expected_;
};

class Case {
public:
    // DegenerateInput "a case needs at least one capsule", "a case exceeds
    // the maximum piece count" (seven or more).
    static error::Result<Case> create(std::vector<capsule::Capsule> capsules);

    // Checks the case, the first failure ending it:
    //  1. DegenerateInput "too many access keys" (six or more), "a case
    //     exceeds the maximum piece count";
    //  2. Verification "case piece commitments do not sum to the expected
    //     commitment";
    //  3. Verification "case contains duplicate piece cores";
    //  4. DegenerateInput "context binding is too large" (over 65,536 bytes);
    //  5. the opening binding of the recipient and access keys (its
    //     DegenerateInput errors);
    //  6. the cross-piece mask, then commitment screens (Verification, with
    //     the screen's text);
    //  7. every piece's proof under the reconfiguration domain and the
    //     binding, with the lighter per-piece mask screen (the cross-piece
    //     screen covers the masks of all pieces); its errors pass through.
    error::Result<VerifiedCase> verify(const capsule::PublicKey& expected,
                                       const capsule::PublicKey& recipient,
                                       std::span<const capsule::PublicKey> access_keys,
                                       crypto::ByteView binding) const;

    std::span<const capsule::Capsule> pieces() const noexcept { return pieces_; }

private:
    explicit Case(std::vector<capsule::Capsule> pieces) : pieces_(std::move(pieces)) {}

    std::vector<capsule::Capsule> pieces_;
};

}  // namespace ve_capsule::case_
