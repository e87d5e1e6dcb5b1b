// The threshold opening of a sealed password. The one-time secret k of a
// sealed password sits in a capsule whose one access key is the group's
// gate GK = P + t·G. Its private key s + t is never assembled: each signer i
// of an approved read contributes a piece made with
//   x_i = λ_i·s_i  (+ t for the smallest identifier of the signer set),
// λ_i the Lagrange coefficient of i over the set at zero, so that the x_i
// of the set add up to s + t. The recipient device checks each piece, then
// rebuilds k from the pieces and its own capsule key, and decrypts.
//
// Every call verifies the capsule again from the sealed password's bytes
// and keeps nothing between calls.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The sealed password's capsule verifies for the recipient device's key
// under the group's gate, committed to the sealed password's key K: the
// gate's error, then the capsule's reader and verification errors. The
// ciphertext can't be checked without k and isn't.
Result<void> check_sealed(const SealedPassword& sealed,
                          const ve_capsule::capsule::PublicKey& device,
                          const quorix_core::keys::PublicKeyPackage& group);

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
                      const ve_capsule::capsule::PublicKey& expected, crypto::RandomSource& rng);

// Whether `piece` is the contributor's piece for the signer set. In order:
// the contributor is in the set and the package holds its verifying share
// (BadSignerSet); the capsule checks as in check_sealed; the piece's proof
// holds for the capsule (its capsule error); its weight is λ_i·Y_i (plus t·G
// for the set's smallest identifier), otherwise the capsule's Verification
// error "a piece that isn't its member's".
Result<void> check_piece(const SealedPassword& sealed,
                         const quorix_core::keys::PublicKeyPackage& group, const SignerSet& signers,
                         const quorix_core::identifier::Identifier& contributor,
                         const ve_capsule::capsule::PublicKey& recipient, const Piece& piece);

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
                         std::span<const Piece> pieces, std::span<std::uint8_t> out);

}  // namespace relvo_core
