/*
 * Produces member secrets, public heads, sealed passwords and signed seal proofs from small
 * numbers, so that tests can name a member or a variant by index. package_for feeds head_of, which
 * certifies a head at a chosen epoch. entry_of ties a sealed password to a member, and signed_by
 * collects the members' signatures over a statement.
 */
#include "sealing.hpp"

namespace relvo_core::test {

member::MemberSecret secret_for(std::uint32_t i) {
    crypto::ByteArray<32> scalar{};
    // Writes i big-endian into the last four bytes: 0x0102 puts 0x01 at index 30 and 0x02 at index
    // 31.
    for (int b = 0; b < 4; ++b) scalar[31 - b] = static_cast<std::uint8_t>(i >> (8 * b));
    return must(member::MemberSecret::from_bytes(scalar));
}

crypto::secp256k1::Point k1_point(std::uint64_t k) {
    return crypto::secp256k1::mul_base(crypto::secp256k1::Scalar::from_u64(k));
}

head::PublicKeyPackage package_for(std::uint32_t n, std::uint16_t threshold) {
    head::PublicKeyPackage::VerifyingShares shares;
    for (std::uint32_t i = 1; i <= n; ++i)
        shares[must(pelu_dkg::auth_key_to_identifier(auth_key(i)))] = k1_point(i);
    // The group key is searched for separately, from 1000 up to the first point with prefix 0x02;
    // it isn't computed from the shares above.
    std::uint64_t k = 1000;
    while ((*k1_point(k).to_compressed())[0] != 0x02) ++k;
    return head::PublicKeyPackage::create(std::move(shares),
                                          quorix_core::keys::VerifyingKey(k1_point(k)), threshold);
}

head::PublicHead head_of(std::uint32_t n, std::uint16_t threshold, std::uint32_t epoch) {
    auto args = head_args(n, threshold);
    args.group_epoch = epoch;
    args.public_key_package = must(package_for(n, threshold).serialize());
    return must(head::PublicHead::certified(certificate_of(must(args.build()))));
}

SealedPassword hand_sealed(std::uint8_t variant, std::size_t capsule_size) {
    const auto key =
        must(ve_capsule::capsule::PrivateKey::from_secret(fill32(variant))).public_key();
    crypto::ByteArray<kPasswordNonceSize> nonce{};
    nonce.fill(variant);
    // The variant sets the length of the last field as well as the fill: 9 gives 16 + 9 % 7 = 18
    // bytes.
    return SealedPassword(key, crypto::Bytes(capsule_size, variant), nonce,
                          crypto::Bytes(16 + variant % 7, variant));
}

head::SealEntry entry_of(std::uint32_t i, const SealedPassword& sealed, std::uint64_t capsule) {
    head::SealEntry e;
    e.member_key = auth_key(i);
    // Zero keeps the sealed password's own key; another number puts that multiple of the base
    // point in its place, while the digest below still comes from the sealed password.
    const auto point =
        capsule == 0 ? sealed.key().to_canonical_bytes() : *k1_point(capsule).to_compressed();
    e.capsule_key = point;
    e.sealed_digest = sealed.digest();
    return e;
}

head::SealProof signed_by(const head::SealStatement& statement,
                          const std::vector<std::uint32_t>& signers) {
    head::SealProof proof{statement, {}};
    // Signatures are stored by member key, so a signer listed twice leaves one entry, and an empty
    // list gives a proof without signatures.
    for (auto i : signers)
        proof.signatures[auth_key(i)] = must(secret_for(i).sign(statement.signing_message()));
    return proof;
}

}  // namespace relvo_core::test
