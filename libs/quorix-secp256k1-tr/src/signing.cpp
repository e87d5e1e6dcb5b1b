/*
 * Signs and aggregates under a group key tweaked in the Taproot manner, with a caller-supplied
 * coefficient for each signer. Both sign and aggregate first encode the coefficients and tweak
 * signers into binding bytes, then bring the key to even y, add the tweak, and hand a tweaked
 * package to the core routines. The two sides must be given the same signing package, merkle root,
 * coefficients and tweak signers, or their binding bytes or tweaked keys will differ.
 */
#include "quorix_secp256k1_tr/signing.hpp"

#include <string_view>

#include "crypto/secp256k1/schnorr.hpp"
#include "quorix_secp256k1_tr/frost_core.hpp"
#include "quorix_secp256k1_tr/keys.hpp"

namespace quorix_secp256k1_tr {

using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;
using quorix_core::Error;
using quorix_core::error::fail;
using quorix_core::error::Result;

namespace {

constexpr std::string_view kCoefficientBindingLabel = "pelu-frost-coeff-binding-v1";

// Y' = Y + t·G for the even form of the group key, or the tweak's refusal.
struct Tweaked {
    Scalar t;
    Point t_g;
    Point key;
};

// The key must already have even y, because the tweak hashes just its x-coordinate. t·G is kept
// next to the sum so that verifying shares can be moved by the same point.
Result<Tweaked> tweak_key(const Point& even_key, std::optional<crypto::ByteView> merkle_root) {
    auto t = tweak(even_key, merkle_root);
    if (!t) return fail(t.error());
    const Point t_g = crypto::secp256k1::mul_base(*t);
    return Tweaked{*t, t_g, even_key + t_g};
}

}  // namespace

// Layout: label, signer count, then identifier and coefficient per signer, then tweak signer count
// and identifiers. The counts mark where one list ends and the next begins.
Result<CoefficientBindingContext> encode_coefficient_binding_context(
    const SigningPackage& signing_package, const CoefficientMap& coefficients,
    const std::optional<TweakSigners>& tweak_signers) {
    const auto& signers = signing_package.signing_commitments();
    // Equal sizes here, together with the lookup of each signer below, prove that the coefficients
    // cover exactly the signers, with none left over.
    if (coefficients.size() != signers.size()) return fail(Error::Kind::UnknownIdentifier);

    TweakSigners effective;
    if (tweak_signers) {
        effective = *tweak_signers;
    } else {
        // Without an explicit set, all signers carry the tweak.
        for (const auto& [id, c] : signers) effective.insert(id);
    }
    for (const auto& id : effective) {
        if (!coefficients.contains(id)) return fail(Error::Kind::UnknownIdentifier);
    }
    // The counts are written as 16 bits; a longer list can't be bound.
    if (signers.size() > 0xFFFF) return fail(Error::Kind::IncorrectNumberOfCommitments);

    crypto::Bytes out;
    // The 4 is the two 16-bit counts; identifiers and scalars count 32 bytes each. With the
    // 27-byte label, 3 signers and 2 tweak signers this is 27 + 4 + 192 + 64 = 287.
    out.reserve(kCoefficientBindingLabel.size() + 4 + 64 * signers.size() + 32 * effective.size());
    crypto::append(out, crypto::view(kCoefficientBindingLabel));
    crypto::append_u16_be(out, static_cast<std::uint16_t>(signers.size()));
    for (const auto& [id, c] : signers) {
        auto coefficient = coefficients.find(id);
        if (coefficient == coefficients.end()) return fail(Error::Kind::UnknownIdentifier);
        crypto::append(out, id.serialize());
        crypto::append(out, coefficient->second.to_bytes());
    }
    // Every tweak signer has a coefficient and the coefficients are exactly
    // the signers, so |T| <= N fits too.
    crypto::append_u16_be(out, static_cast<std::uint16_t>(effective.size()));
    for (const auto& id : effective) crypto::append(out, id.serialize());
    return CoefficientBindingContext{std::move(out), std::move(effective)};
}

namespace detail {

// A digest that from_bytes does not accept as a scalar becomes an error here, whereas
// hasher_to_scalar would reduce it.
Result<Scalar> tweak_from_digest(const crypto::ByteArray<32>& digest) {
    auto t = Scalar::from_bytes(digest);
    if (!t) return fail(Error::Kind::MalformedVerifyingKey);
    return *t;
}

}  // namespace detail

// Computes the BIP-341 tweak over x(P) and the optional merkle root. A key-only output passes no
// root, and the hash then covers x(P) alone. The identity is turned away first because it has no
// x-coordinate.
Result<Scalar> tweak(const Point& p, std::optional<crypto::ByteView> merkle_root) {
    if (p.is_identity()) return fail(Error::Kind::MalformedVerifyingKey);
    auto state = crypto::secp256k1::tagged_hasher("TapTweak");
    state.update(p.x_only_var());
    if (merkle_root) state.update(*merkle_root);
    return detail::tweak_from_digest(state.finalize());
}

namespace round2 {

Result<quorix_core::round2::SignatureShare> sign(
    const SigningPackage& signing_package, const quorix_core::round1::SigningNonces& signer_nonces,
    const quorix_core::keys::KeyPackage& key_package, std::optional<crypto::ByteView> merkle_root,
    const CoefficientMap& coefficients, const std::optional<TweakSigners>& tweak_signers) {
    auto context = encode_coefficient_binding_context(signing_package, coefficients, tweak_signers);
    if (!context) return fail(context.error());

    // into_even_y consumes its argument, so it works on a clone and the caller's package stays
    // intact.
    const auto even = keys::into_even_y(key_package.clone());
    auto coefficient = coefficients.find(even.identifier());
    if (coefficient == coefficients.end()) return fail(Error::Kind::UnknownIdentifier);

    auto tweaked = tweak_key(even.verifying_key().element(), merkle_root);
    if (!tweaked) return fail(tweaked.error());

    // Only the tweak signers carry t; their coefficients sum to one, so the
    // weighted shares sum to s + t, the secret of Y'.
    const bool carries_tweak = context->tweak_signers.contains(even.identifier());
    const Scalar no_tweak;
    const Scalar& added = carries_tweak ? tweaked->t : no_tweak;
    // The verifying share moves by t·G exactly when the signing share moves by t, so the pair
    // stays consistent. The group key is the tweaked one for all signers, including those that do
    // not carry t.
    const auto tweaked_package = quorix_core::keys::KeyPackage::create(
        even.identifier(), even.signing_share() + added,
        carries_tweak ? even.verifying_share() + tweaked->t_g : even.verifying_share(),
        quorix_core::verifying_key::VerifyingKey(tweaked->key), even.min_signers());
    return quorix_core::round2::sign_with_coefficient(
        signing_package, signer_nonces, tweaked_package, coefficient->second, context->bytes);
}

}  // namespace round2

Result<quorix_core::signature::Signature> aggregate(
    const SigningPackage& signing_package,
    const quorix_core::round2::SignatureShares& signature_shares,
    const quorix_core::keys::PublicKeyPackage& public_key_package,
    std::optional<crypto::ByteView> merkle_root, const CoefficientMap& coefficients,
    const std::optional<TweakSigners>& tweak_signers) {
    auto context = encode_coefficient_binding_context(signing_package, coefficients, tweak_signers);
    if (!context) return fail(context.error());

    // The parity step has to match the one in sign: if the verifying shares were not negated for
    // an odd key, they would not fit the shares the members signed with.
    const auto even = keys::into_even_y(quorix_core::keys::PublicKeyPackage(public_key_package));
    auto tweaked = tweak_key(even.verifying_key().element(), merkle_root);
    if (!tweaked) return fail(tweaked.error());

    // Members outside the tweak signers (those of higher rank, and those that
    // did not sign) keep their untweaked verifying share.
    quorix_core::keys::PublicKeyPackage::VerifyingShares shares;
    for (const auto& [id, share] : even.verifying_shares()) {
        shares.emplace(id, context->tweak_signers.contains(id) ? share + tweaked->t_g : share);
    }
    const auto tweaked_package = quorix_core::keys::PublicKeyPackage::create(
        std::move(shares), quorix_core::verifying_key::VerifyingKey(tweaked->key),
        even.min_signers());
    // The core gets the tweaked package and the same context bytes as sign passes on, so both
    // sides work from the same binding input.
    return quorix_core::aggregate_with_coefficients(signing_package, signature_shares,
                                                    tweaked_package, coefficients, context->bytes);
}

}  // namespace quorix_secp256k1_tr
