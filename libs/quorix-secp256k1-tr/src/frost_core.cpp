/*
 * Implements the two rounds of FROST signing and the aggregation of shares, with interpolation
 * coefficients supplied by the caller. A signer publishes commitments from commit, then
 * sign_with_coefficient turns its nonces and key into a share; aggregate_with_coefficients adds
 * the shares and checks the result, and looks for a culprit only if that check fails. Signers and
 * aggregator each recompute the binding factors and group commitment, so they must use the same
 * signing package and additional prefix. Both also bring the key to even y before hashing it,
 * since its encoding enters every binding factor.
 */
#include "quorix_secp256k1_tr/frost_core.hpp"

#include <vector>

#include "quorix_core/serialization.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"
#include "quorix_secp256k1_tr/keys.hpp"

namespace quorix_core {

using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;
using Suite = quorix_secp256k1_tr::Secp256K1Sha256TR;

namespace round1 {

// Hashes 32 random bytes followed by the 32-byte signing share. Mixing in the share keeps the
// nonce hard to predict even when the random source is weak.
Nonce Nonce::create(const Scalar& signing_share, crypto::RandomSource& rng) {
    crypto::SecretArray<64> input;
    rng.fill(std::span<std::uint8_t>(input.data(), 32));
    const crypto::SecretArray<32> share(signing_share.to_bytes());
    std::copy(share.array().begin(), share.array().end(), input.data() + 32);
    return Nonce(Suite::H3(input.view()));
}

std::pair<SigningNonces, SigningCommitments> commit(const Scalar& signing_share,
                                                    crypto::RandomSource& rng) {
    // The two nonces come from separate random draws and must differ. A pair may serve one
    // signature only: reusing it with another challenge lets the signing share be solved for.
    const Nonce hiding = Nonce::create(signing_share, rng);
    const Nonce binding = Nonce::create(signing_share, rng);
    auto nonces = SigningNonces::create(hiding.to_scalar(), binding.to_scalar());
    const SigningCommitments commitments = nonces.commitments();
    return {std::move(nonces), commitments};
}

}  // namespace round1

error::Result<BindingFactorList> compute_binding_factor_list(
    const SigningPackage& signing_package, const verifying_key::VerifyingKey& verifying_key,
    crypto::ByteView additional_prefix) {
    auto key = verifying_key.serialize();
    if (!key) return error::fail(key.error());
    auto list = round1::encode_group_commitments(signing_package.signing_commitments());
    if (!list) return error::fail(list.error());

    crypto::Bytes prefix;
    // Key (33), two digests (32 each), the extra prefix and one identifier (32): with an empty
    // extra prefix that is 129 bytes, so appending identifiers needs no reallocation.
    prefix.reserve(33 + 32 + 32 + additional_prefix.size() + 32);
    crypto::append(prefix, *key);
    crypto::append(prefix, Suite::H4(signing_package.message()));
    crypto::append(prefix, Suite::H5(*list));
    crypto::append(prefix, additional_prefix);
    const std::size_t prefix_size = prefix.size();

    BindingFactorList out;
    for (const auto& [id, commitments] : signing_package.signing_commitments()) {
        // Cuts the buffer back to the shared part, so that each factor hashes that part and a
        // single identifier. Otherwise the second signer's input would also contain the first
        // signer's identifier.
        prefix.resize(prefix_size);
        crypto::append(prefix, id.serialize());
        out.emplace(id, Suite::H1(prefix));
    }
    return out;
}

// Checks shares one at a time to name the signer at fault. The public key package must already
// have even y, as the one used for the failed signature did, or honest shares would be blamed.
Error detect_cheater_with_coefficients(const Point& group_commitment,
                                       const keys::PublicKeyPackage& public_key_package,
                                       const SigningPackage& signing_package,
                                       const round2::SignatureShares& signature_shares,
                                       const BindingFactorList& binding_factors,
                                       const CoefficientMap& coefficients) {
    const Scalar challenge = Suite::challenge(group_commitment, public_key_package.verifying_key(),
                                              signing_package.message());
    const bool odd_r = !group_commitment.has_even_y_var();
    for (const auto& [id, share] : signature_shares) {
        const auto& shares = public_key_package.verifying_shares();
        auto verifying_share = shares.find(id);
        if (verifying_share == shares.end()) return Error::Kind::UnknownIdentifier;
        auto coefficient = coefficients.find(id);
        if (coefficient == coefficients.end()) return Error::Kind::UnknownIdentifier;
        auto rho = binding_factors.find(id);
        if (rho == binding_factors.end()) return Error::Kind::UnknownIdentifier;
        const auto* commitments = signing_package.signing_commitment(id);
        if (commitments == nullptr) return Error::Kind::UnknownIdentifier;

        Point r_i =
            crypto::secp256k1::mul_var(commitments->binding(), rho->second) + commitments->hiding();
        // Signers negate both nonces when the group commitment has odd y, so their public
        // counterpart is negated in the same way.
        if (odd_r) r_i = r_i.negate();
        auto ok = share.verify(id, r_i, verifying_share->second, coefficient->second, challenge);
        if (!ok) return ok.error();
    }
    // Reached when each share is right by itself but the sum is not a signature, for example when
    // the coefficients do not recombine the shares to the group key. No single signer can be named
    // then.
    return Error::Kind::InvalidSignature;
}

error::Result<signature::Signature> aggregate_with_coefficients(
    const SigningPackage& signing_package, const round2::SignatureShares& signature_shares,
    const keys::PublicKeyPackage& public_key_package, const CoefficientMap& coefficients,
    crypto::ByteView additional_prefix) {
    const auto& commitments = signing_package.signing_commitments();
    // Equal sizes here and the containment test below together show that the shares come from
    // exactly the signers in the package.
    if (signature_shares.size() != commitments.size()) {
        return error::fail(Error::Kind::UnknownIdentifier);
    }
    for (const auto& [id, c] : commitments) {
        if (!signature_shares.contains(id) || !public_key_package.verifying_shares().contains(id)) {
            return error::fail(Error::Kind::UnknownIdentifier);
        }
    }

    const keys::PublicKeyPackage even = Suite::pre_aggregate(public_key_package);
    auto binding_factors =
        compute_binding_factor_list(signing_package, even.verifying_key(), additional_prefix);
    if (!binding_factors) return error::fail(binding_factors.error());
    auto group_commitment = compute_group_commitment(signing_package, *binding_factors);
    if (!group_commitment) return error::fail(group_commitment.error());

    Scalar z;
    // A plain sum is enough, because each signer has already multiplied its key share by its
    // coefficient.
    for (const auto& [id, share] : signature_shares) z += share.share();
    signature::Signature candidate(*group_commitment, z);
    // The result is verified before it is returned, so a wrong share leads to an error and never
    // to a bad signature.
    if (Suite::verify_signature(signing_package.message(), candidate, even.verifying_key())) {
        return candidate;
    }
    return error::fail(detect_cheater_with_coefficients(*group_commitment, even, signing_package,
                                                        signature_shares, *binding_factors,
                                                        coefficients));
}

namespace round2 {

error::Result<SignatureShare> sign_with_coefficient(const SigningPackage& signing_package,
                                                    const round1::SigningNonces& signer_nonces,
                                                    const keys::KeyPackage& key_package,
                                                    const Scalar& coefficient,
                                                    crypto::ByteView additional_prefix) {
    if (signing_package.signing_commitments().size() < key_package.min_signers()) {
        return error::fail(Error::Kind::IncorrectNumberOfCommitments);
    }
    const auto* own = signing_package.signing_commitment(key_package.identifier());
    if (own == nullptr) return error::fail(Error::Kind::MissingCommitment);
    // The package must list the commitments of these very nonces. Otherwise the group commitment
    // would be built from other points and the share could not fit it.
    if (!(*own == signer_nonces.commitments())) {
        return error::fail(Error::Kind::IncorrectCommitment);
    }

    // The clone leaves the caller's key package as it was. The signing share must take the sign of
    // the even-y key, because the challenge and the verifier use that key.
    const keys::KeyPackage even = quorix_secp256k1_tr::keys::into_even_y(key_package.clone());
    auto binding_factors =
        compute_binding_factor_list(signing_package, even.verifying_key(), additional_prefix);
    if (!binding_factors) return error::fail(binding_factors.error());
    auto rho = binding_factors->find(even.identifier());
    if (rho == binding_factors->end()) return error::fail(Error::Kind::UnknownIdentifier);

    auto group_commitment = compute_group_commitment(signing_package, *binding_factors);
    if (!group_commitment) return error::fail(group_commitment.error());
    const Scalar challenge =
        Suite::challenge(*group_commitment, even.verifying_key(), signing_package.message());
    // The coefficient is this signer's own, and it enters the share here, so the aggregator must
    // not apply it again.
    return SignatureShare::create(Suite::compute_signature_share(
        *group_commitment, signer_nonces.hiding(), signer_nonces.binding(), rho->second,
        coefficient, even, challenge));
}

}  // namespace round2

}  // namespace quorix_core
