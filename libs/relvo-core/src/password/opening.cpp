/*
 * Lets a quorum of members open a sealed password for one device. Each signer turns its signing
 * share into a piece, and the device combines the pieces into the key that decrypts the password.
 * Every operation derives the gate from the group and verifies the capsule under it, directly or
 * through a cache of earlier checks. Making a piece and checking one follow the same sum, once on
 * secret scalars and once on public points, so the two must change together.
 */
#include "relvo_core/password/opening.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "quorix_core/frost.hpp"

namespace relvo_core {

namespace {

using crypto::secp256k1::Scalar;
using ve_capsule::capsule::Capsule;
using ve_capsule::capsule::PrivateKey;
using ve_capsule::capsule::PublicKey;
using ve_capsule::capsule::VerifiedCapsule;

// The authentication tag AES-GCM appends to the ciphertext.
constexpr std::size_t kTagSize = 16;

// The capsule of the sealed password, read from its bytes and verified for
// the recipient under the gate key: the one check every operation starts
// from.
Result<VerifiedCapsule> verify(const SealedPassword& sealed, const PublicKey& gate,
                               const PublicKey& recipient) {
    auto capsule = Capsule::from_canonical_bytes(sealed.capsule());
    if (!capsule) return fail(Error::capsule(std::move(capsule.error())));
    const PublicKey access[] = {gate};
    auto checked = capsule->verify(sealed.key(), recipient, access, gate.to_canonical_bytes());
    if (!checked) return fail(Error::capsule(std::move(checked.error())));
    return std::move(*checked);
}

Result<VerifiedCapsule> verified(const SealedPassword& sealed, const Gate& gate,
                                 const PublicKey& recipient, CapsuleChecks* checks) {
    // The cache is optional: with a null pointer the capsule is verified afresh.
    if (checks != nullptr) return checks->verified(sealed, gate.key, recipient);
    return verify(sealed, gate.key, recipient);
}

// The coefficient depends on the whole signer set, not on i alone. For identifiers 1 and 2 it is 2
// for the first and -1 for the second, so pieces made for different sets don't add up to the
// group's secret.
Result<Scalar> lagrange_at_zero(const SignerSet& signers,
                                const quorix_core::identifier::Identifier& i) {
    auto lambda = quorix_core::compute_lagrange_coefficient(signers, std::nullopt, i);
    if (!lambda) return fail(Error::frost(std::move(lambda.error())));
    return *lambda;
}

}  // namespace

Result<VerifiedCapsule> CapsuleChecks::verified(const SealedPassword& sealed, const PublicKey& gate,
                                                const PublicKey& recipient) {
    const auto key = sealed.key().to_canonical_bytes();
    const auto to = recipient.to_canonical_bytes();
    const auto through = gate.to_canonical_bytes();
    for (const auto& entry : entries_) {
        // All four must match, because a capsule verified for one recipient or gate says nothing
        // about another. The ciphertext plays no part in the verification, so it isn't compared.
        if (entry.key == key && entry.recipient == to && entry.gate == through &&
            entry.capsule == sealed.capsule()) {
            ++reused_;
            return entry.verified;
        }
    }
    auto checked = verify(sealed, gate, recipient);
    // Failures aren't kept: a bad capsule is verified again each time.
    if (!checked) return fail(std::move(checked.error()));
    // Zero capacity turns the cache off. Without this return the next line would pop from an empty
    // queue, since 0 >= 0.
    if (capacity_ == 0) return checked;
    // The entry added first leaves first, and a hit doesn't renew it: with a capacity of 2, adding
    // A, B and C leaves B and C.
    if (entries_.size() >= capacity_) entries_.pop_front();
    entries_.push_back(Entry{sealed.capsule(), key, to, through, *checked});
    return checked;
}

Result<void> check_sealed(const SealedPassword& sealed, const PublicKey& device,
                          const quorix_core::keys::PublicKeyPackage& group,
                          CapsuleChecks* checks) {
    auto gate = unlock(group);
    if (!gate) return fail(std::move(gate.error()));
    auto capsule = verified(sealed, *gate, device, checks);
    if (!capsule) return fail(std::move(capsule.error()));
    return {};
}

Result<Piece> approve(const SealedPassword& sealed, const quorix_core::keys::KeyPackage& member,
                      const quorix_core::keys::PublicKeyPackage& group, const SignerSet& signers,
                      const PublicKey& recipient, const PublicKey& expected,
                      crypto::RandomSource& rng, CapsuleChecks* checks) {
    // Compared before the share is touched, so that a member contributes only to the password its
    // caller means to approve.
    if (!(sealed.key() == expected)) return fail(Error::commitment_mismatch());
    const auto& i = member.identifier();
    // The signer set must include this member and reach its threshold: with min_signers at 2, a
    // set of this member alone is refused.
    if (!signers.contains(i) || signers.size() < member.min_signers())
        return fail(Error::bad_signer_set());
    auto gate = unlock(group);
    if (!gate) return fail(std::move(gate.error()));
    auto capsule = verified(sealed, *gate, recipient, checks);
    if (!capsule) return fail(std::move(capsule.error()));
    auto lambda = lagrange_at_zero(signers, i);
    if (!lambda) return fail(std::move(lambda.error()));

    // The identifiers and the tweak are public: only the share is secret,
    // and the sum is the same work whichever member carries the tweak.
    Scalar x = *lambda * member.signing_share();
    // The tweak must enter the total exactly once, and the first signer is a choice each member
    // can make from the set alone. With signers 1 and 2 the parts are 2*s1 + tweak and -s2, which
    // add up to the group's secret plus the tweak.
    if (*signers.begin() == i) x += gate->tweak;
    crypto::ByteArray<32> raw = x.to_bytes();
    const crypto::SecretArray<32> bytes(raw);
    // The raw bytes and the scalar are wiped before the calls below, which can fail and return
    // early.
    crypto::wipe(raw);
    x.wipe();
    auto secret = PrivateKey::from_secret(bytes.view());
    if (!secret) return fail(Error::capsule(std::move(secret.error())));
    auto piece = capsule->contribute_for_gate(*secret, gate->key, rng);
    if (!piece) return fail(Error::capsule(std::move(piece.error())));
    return std::move(*piece);
}

Result<void> check_piece(const SealedPassword& sealed,
                         const quorix_core::keys::PublicKeyPackage& group, const SignerSet& signers,
                         const quorix_core::identifier::Identifier& contributor,
                         const PublicKey& recipient, const Piece& piece,
                         CapsuleChecks* checks) {
    const auto& shares = group.verifying_shares();
    const auto share = shares.find(contributor);
    if (!signers.contains(contributor) || share == shares.end())
        return fail(Error::bad_signer_set());
    auto gate = unlock(group);
    if (!gate) return fail(std::move(gate.error()));
    auto capsule = verified(sealed, *gate, recipient, checks);
    if (!capsule) return fail(std::move(capsule.error()));
    // The proof covers the piece itself; whose piece it is gets settled by the weight further
    // down. Both checks are needed.
    if (auto proof = capsule->verify_partial(piece); !proof)
        return fail(Error::capsule(std::move(proof.error())));
    auto lambda = lagrange_at_zero(signers, contributor);
    if (!lambda) return fail(std::move(lambda.error()));

    // Everything here is public: the verifying share, the coefficient, the
    // tweak and the piece's weight.
    const Scalar tweak = *signers.begin() == contributor ? gate->tweak : Scalar::zero();
    // This is the point that belongs to the scalar x in approve: the tweak times the base point
    // plus the coefficient times the verifying share. For signers 1 and 2 it is tweak*G + 2*S1 for
    // the first and -S2 for the second.
    const auto want = crypto::secp256k1::mul_base_add_var(tweak, share->second, *lambda);
    if (!(piece.weight == want))
        return fail(Error::capsule(
            ve_capsule::error::Error::Verification("a piece that isn't its member's")));
    return {};
}

Result<std::size_t> open(const SealedPassword& sealed, const PrivateKey& device,
                         const quorix_core::keys::PublicKeyPackage& group,
                         std::span<const Piece> pieces, std::span<std::uint8_t> out,
                         CapsuleChecks* checks) {
    auto gate = unlock(group);
    if (!gate) return fail(std::move(gate.error()));
    // The recipient is the device's own public key, so a capsule sealed to another device fails
    // before any piece is used.
    auto capsule = verified(sealed, *gate, device.public_key(), checks);
    if (!capsule) return fail(std::move(capsule.error()));
    // k wipes itself, and the cipher its key, on every way out.
    auto k = capsule->unseal(device, pieces);
    if (!k) return fail(Error::capsule(std::move(k.error())));

    const auto& ciphertext = sealed.ciphertext();
    // Guards the subtraction below, which is unsigned: 15 bytes would wrap round to a huge length.
    // Exactly 16 bytes stand for an empty plaintext.
    if (ciphertext.size() < kTagSize) return fail(Error::decrypt());
    const std::size_t length = ciphertext.size() - kTagSize;
    // Tested before decryption, and the buffer is left as it was. A ciphertext of 28 bytes needs
    // room for 28 - 16 = 12.
    if (out.size() < length) return fail(Error::buffer_too_small());

    const auto cipher = aead(*k, gate->encoding());
    auto plain = cipher.open(sealed.nonce(), sealed.key().to_canonical_bytes(), ciphertext);
    if (!plain) {
        // No plaintext came out, but the caller's bytes are zeroed all the
        // same: whatever they held before must not pass for a password.
        crypto::wipe(out.first(length));
        return fail(std::move(plain.error()));
    }
    std::copy(plain->view().begin(), plain->view().end(), out.begin());
    // The caller must go by this length, since bytes of out beyond it keep what they held before.
    return plain->size();
}

}  // namespace relvo_core
