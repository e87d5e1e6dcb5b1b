// The threshold opening of a sealed password. The one-time secret k of a
// sealed password sits in a capsule whose one access key is the group's
// gate GK = P + t·G. Its private key s + t is never assembled: each signer i
// of an approved read contributes a piece made with
//   x_i = λ_i·s_i  (+ t for the smallest identifier of the signer set),
// λ_i the Lagrange coefficient of i over the set at zero, so that the x_i
// of the set add up to s + t. The recipient device checks each piece, then
// rebuilds k from the pieces and its own capsule key, and decrypts.
//
// Every call verifies the capsule from the sealed password's bytes, unless
// it is given a CapsuleChecks that already holds that exact verification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <span>

#include "crypto/random.hpp"
#include "quorix_core/identifier.hpp"
#include "quorix_core/keys.hpp"
#include "relvo_core/error.hpp"
#include "relvo_core/password/sealed.hpp"
#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/opening/opening.hpp"

namespace relvo_core {

// The FROST identifiers of one signing attempt's signers, in their order
// (by scalar value): the first is the one whose piece carries the tweak.
using SignerSet = std::set<quorix_core::identifier::Identifier>;

// A member's piece of the gate's private key for one sealed password and
// one signer set: a capsule partial with its proof and its weight x_i·G.
using Piece = ve_capsule::opening::Partial;

// The capsules verified here, each kept with everything its verification
// read: the capsule's bytes, the committed key K, the recipient's key and
// the gate key (which fixes the access list and the context binding). A
// capsule is taken from here only when all four are byte for byte the same
// as in a verification that passed; any other capsule is verified in full,
// and only a passed verification is kept. So a check through CapsuleChecks
// gives what verifying again would. It holds public values only, at most
// `capacity` of them, the oldest going first. Not for use from two threads
// at once: it belongs to the one object whose calls it serves.
class CapsuleChecks {
public:
    explicit CapsuleChecks(std::size_t capacity = 4) noexcept : capacity_(capacity) {}

    std::size_t size() const noexcept { return entries_.size(); }
    // How many checks were answered from here rather than verified.
    std::uint64_t reused() const noexcept { return reused_; }

    // The capsule of `sealed` verified for `recipient` under `gate`: from
    // here when these exact inputs verified before, otherwise verified now
    // (and kept when it passes).
    Result<ve_capsule::capsule::VerifiedCapsule> verified(
        const SealedPassword& sealed, const ve_capsule::capsule::PublicKey& gate,
        const ve_capsule::capsule::PublicKey& recipient);

private:
    struct Entry {
        crypto::Bytes capsule;
        crypto::ByteArray<33> key;
        crypto::ByteArray<33> recipient;
        crypto::ByteArray<33> gate;
        ve_capsule::capsule::VerifiedCapsule verified;
    };
    std::size_t capacity_;
    std::deque<Entry> entries_;
    std::uint64_t reused_ = 0;
};

// The sealed password's capsule verifies for the recipient device's key
// under the group's gate, committed to the sealed password's key K: the
// gate's error, then the capsule's reader and verification errors. The
// ciphertext can't be checked without k and isn't.
// With `checks`, the capsule's verification goes through it (here and in
// the calls below).
Result<void> check_sealed(const SealedPassword& sealed,
                          const ve_capsule::capsule::PublicKey& device,
                          const quorix_core::keys::PublicKeyPackage& group,
                          CapsuleChecks* checks = nullptr);

// This member's piece for the signer set, to open the copy sealed to
// `recipient`. In order: the sealed password's key must be `expected`
// (CommitmentMismatch); the member's identifier is in the set and the set
// holds at least the package's minimum of signers (BadSignerSet); the
// capsule checks as in check_sealed; the Lagrange coefficient (Frost); x_i
// must be a valid capsule private key, and the contribution is made with it
// (capsule errors). The DLEQ nonce is drawn from rng. x_i is wiped on every
// path.
Result<Piece> approve(const SealedPassword& sealed, const quorix_core::keys::KeyPackage& member,
                      const quorix_core::keys::PublicKeyPackage& group, const SignerSet& signers,
                      const ve_capsule::capsule::PublicKey& recipient,
                      const ve_capsule::capsule::PublicKey& expected, crypto::RandomSource& rng,
                      CapsuleChecks* checks = nullptr);

// Whether `piece` is the contributor's piece for the signer set. In order:
// the contributor is in the set and the package holds its verifying share
// (BadSignerSet); the capsule checks as in check_sealed; the piece's proof
// holds for the capsule (its capsule error); its weight is λ_i·Y_i (plus t·G
// for the set's smallest identifier), otherwise the capsule's Verification
// error "a piece that isn't its member's".
Result<void> check_piece(const SealedPassword& sealed,
                         const quorix_core::keys::PublicKeyPackage& group, const SignerSet& signers,
                         const quorix_core::identifier::Identifier& contributor,
                         const ve_capsule::capsule::PublicKey& recipient, const Piece& piece,
                         CapsuleChecks* checks = nullptr);

// Opens the password into `out` and returns its length. In order: the
// capsule checks for d·G as in check_sealed; k is rebuilt from d and the
// pieces (at most 64; the capsule's errors); a ciphertext under 16 bytes is
// Decrypt; `out` must hold the plaintext (BufferTooSmall); the decryption's
// tag must verify, otherwise the bytes of `out` it would have written are
// zeroed and the result is Decrypt. Nothing is written to `out` except on
// success; k and the AEAD key are wiped on every path.
Result<std::size_t> open(const SealedPassword& sealed,
                         const ve_capsule::capsule::PrivateKey& device,
                         const quorix_core::keys::PublicKeyPackage& group,
                         std::span<const Piece> pieces, std::span<std::uint8_t> out,
                         CapsuleChecks* checks = nullptr);

}  // namespace relvo_core
