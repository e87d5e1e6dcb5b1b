/*
 * Encrypts a list of wallet seeds to a secp256k1 public key, decrypts it again, and carries the
 * sealed bytes together with the wallet commitments. Sealing draws an ephemeral key, derives an
 * AES-256-GCM key from the shared point by HKDF, and writes ephemeral key, nonce and ciphertext in
 * a row. Opening splits the same layout and reaches the same key through derive_payload_key. The
 * two ids are authenticated but not part of the payload, so the opener must supply the same ones.
 * The epoch material never opens the payload; its wire form is checked for lengths on the way in.
 */
#include "pelu_sessions/wallet_seed_payload.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "crypto/aead.hpp"
#include "crypto/declassify.hpp"
#include "crypto/hkdf.hpp"

namespace pelu_sessions::wallet_seed_payload {

namespace {

using crypto::ByteArray;
using crypto::ByteView;
using crypto::secp256k1::AffinePoint;
using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;
using pelu_types::error::CryptoError;

// Errors of sealing and opening carry the first name; errors about the epoch material's payload
// carry the second.
constexpr std::string_view kPayloadField = "auxiliary_sealed_payload";
constexpr std::string_view kMaterialField = "sealed_seed_payload";
// A source that gives eight unusable scalars in a row is broken; stop rather
// than loop.
constexpr int kMaxEphemeralDraws = 8;

std::unexpected<CryptoError> seal_error(std::string message) {
    return std::unexpected(CryptoError::validation(std::string(kPayloadField), std::move(message)));
}

std::unexpected<CryptoError> material_error(std::string_view field, std::string message) {
    return std::unexpected(CryptoError::validation(std::string(field), std::move(message)));
}

// Points and coordinates carry no destructor that wipes them; the shared
// point is secret, so its copies are wiped by hand.
template <class T>
void wipe_object(T& value) noexcept {
    // Overwriting an object byte by byte is only defined for trivially copyable types, so other
    // types are stopped at compile time.
    static_assert(std::is_trivially_copyable_v<T>);
    crypto::wipe(&value, sizeof value);
}

// A uniformly drawn non-zero scalar below the group order, or nothing when
// the source keeps giving unusable values.
std::optional<Scalar> draw_ephemeral_scalar(crypto::RandomSource& rng) {
    for (int i = 0; i < kMaxEphemeralDraws; ++i) {
        // A draw that is not below the group order is thrown away and not reduced, because
        // reducing would favour small scalars. Each pass has its own buffer, so no rejected bytes
        // are carried over.
        crypto::SecretArray<32> raw;
        rng.fill(raw.span());
        auto scalar = Scalar::from_bytes(raw.array());
        // Whether a draw was usable tells nothing about the scalar kept.
        if (scalar && !crypto::declassified(scalar->is_zero())) return scalar;
    }
    return std::nullopt;
}

// The compressed form of a point that is public by design (E, or the
// recipient's key recomputed from its secret) although computed from a secret.
std::optional<ByteArray<33>> public_compressed(Point point) {
    // The point was taken by value, so only this copy is marked as public and the caller's stays
    // as it was.
    crypto::declassify(&point, sizeof point);
    return point.to_compressed();
}

// Bytes 0 to 31 hold the parent state id and bytes 32 to 63 the recipient id. With both lengths
// fixed, two different pairs of ids can never give the same 64 bytes.
ByteArray<64> additional_data(const ByteArray<32>& parent_state_id,
                              const ByteArray<32>& recipient_logical_id) {
    ByteArray<64> aad{};
    std::copy(parent_state_id.begin(), parent_state_id.end(), aad.begin());
    std::copy(recipient_logical_id.begin(), recipient_logical_id.end(), aad.begin() + 32);
    return aad;
}

}  // namespace

// The sender passes its ephemeral scalar with the recipient's point, the recipient its own scalar
// with the ephemeral point, and both products are the same shared point. The arguments r and e do
// not swap with the side: r is always the recipient's key and e the ephemeral one, or the two keys
// would differ.
Result<crypto::SecretArray<32>> derive_payload_key(const Scalar& own_scalar,
                                                   const Point& other_point, const ByteArray<33>& r,
                                                   const ByteArray<33>& e) {
    Point shared = crypto::secp256k1::mul(other_point, own_scalar);
    AffinePoint affine = shared.to_affine();
    wipe_object(shared);
    // Only a zero scalar gives the identity here (the group has prime order and
    // the point was parsed as a curve point); both callers refuse that scalar
    // openly, so whether it happened is public.
    if (crypto::declassified(affine.infinity)) {
        wipe_object(affine);
        return seal_error("shared secret x-coordinate is not 32 bytes");
    }
    // Only the x coordinate enters the key. The plain array is wiped as soon as the self-wiping
    // copy exists.
    ByteArray<32> x_bytes = affine.x.to_bytes();
    wipe_object(affine);
    const crypto::SecretArray<32> x(x_bytes);
    crypto::wipe(x_bytes);

    const crypto::SecretArray<32> prk =
        crypto::hkdf_extract(crypto::view(kPayloadKeySalt), x.view());
    // The info string holds r in bytes 0 to 32 and e in bytes 33 to 65, which ties the key to both
    // public keys: the same shared secret with another r or e expands to another key.
    ByteArray<66> info{};
    std::copy(r.begin(), r.end(), info.begin());
    std::copy(e.begin(), e.end(), info.begin() + 33);
    crypto::SecretArray<32> key;
    if (!crypto::hkdf_expand(prk.view(), info, key.span()))
        return seal_error("wallet-seed payload key derivation failed");  // key wipes itself
    return key;
}

Result<crypto::Bytes> seal_wallet_seed_payload(const ByteArray<33>& recipient_public_key,
                                               const ByteArray<32>& parent_state_id,
                                               const ByteArray<32>& recipient_logical_id,
                                               const WalletSeedList& seeds,
                                               crypto::RandomSource& rng) {
    // The recipient key is parsed before any randomness is drawn, so a bad key does not advance
    // the source.
    const auto recipient = Point::from_sec1(recipient_public_key);
    if (!recipient)
        return seal_error(
            "wallet-seed payload recipient key is not a valid compressed secp256k1 point");

    auto ephemeral = draw_ephemeral_scalar(rng);
    if (!ephemeral) {
        return std::unexpected(
            CryptoError::primitive("secp256k1 scalar generation",
                                   "failed to sample a canonical nonzero ephemeral scalar"));
    }
    const auto e_bytes = public_compressed(crypto::secp256k1::mul_base(*ephemeral));
    if (!e_bytes) return seal_error("ephemeral public key is not 33 bytes");
    // The recipient's original bytes go in as r, and they must equal what the opener recomputes
    // from its secret.
    auto key = derive_payload_key(*ephemeral, *recipient, recipient_public_key, *e_bytes);
    // The scalar is wiped before the result is looked at, so it is gone whether the derivation
    // worked or not. Anyone holding it could derive the payload key again.
    ephemeral->wipe();
    if (!key) return std::unexpected(std::move(key.error()));

    // The nonce is drawn after the ephemeral scalar. With a seeded source this order decides the
    // output bytes, so swapping the draws would change them.
    const auto nonce = rng.array<kNonceSize>();
    auto plaintext = seeds.to_wire_bytes();
    if (!plaintext) return std::unexpected(std::move(plaintext.error()));
    auto sealed = crypto::aes256gcm_seal(key->view(), nonce,
                                         additional_data(parent_state_id, recipient_logical_id),
                                         plaintext->view());
    if (!sealed) return seal_error("wallet-seed payload seal failed");

    crypto::Bytes out;
    // The opener finds the parts by their fixed sizes alone, since no lengths are written: the
    // ephemeral key, the nonce, and the ciphertext with its tag as the rest.
    out.reserve(kEphemeralKeySize + kNonceSize + sealed->size());
    crypto::append(out, *e_bytes);
    crypto::append(out, nonce);
    crypto::append(out, *sealed);
    return out;
}

Result<WalletSeedList> open_wallet_seed_payload(ByteView recipient_secret,
                                                const ByteArray<32>& parent_state_id,
                                                const ByteArray<32>& recipient_logical_id,
                                                ByteView sealed_payload) {
    // Both bounds come before any slicing or curve work. The fixed-size copy and the subspans
    // below read without further checks and rely on the lower one.
    if (sealed_payload.size() < kMinSealedLength)
        return seal_error("wallet-seed payload is too short");
    if (sealed_payload.size() > kMaxSealedLength)
        return seal_error("wallet-seed payload exceeds the maximum sealed length");

    ByteArray<33> e_bytes{};
    std::copy_n(sealed_payload.begin(), kEphemeralKeySize, e_bytes.begin());
    const auto ephemeral = Point::from_sec1(e_bytes);
    if (!ephemeral)
        return seal_error(
            "wallet-seed payload ephemeral key is not a valid compressed secp256k1 point");

    const auto secret = Scalar::from_bytes(recipient_secret);
    // Whether the caller's secret is a usable key is public: it is refused openly.
    if (!secret || crypto::declassified(secret->is_zero()))
        return seal_error("recovery secret is not a canonical secp256k1 scalar");
    // The public key is recomputed and not asked of the caller, so r agrees with the sender's only
    // when this secret belongs to the key the payload was sealed to.
    const auto r_bytes = public_compressed(crypto::secp256k1::mul_base(*secret));
    if (!r_bytes) return seal_error("recovery public key is not 33 bytes");

    const auto key = derive_payload_key(*secret, *ephemeral, *r_bytes, e_bytes);
    if (!key) return std::unexpected(key.error());

    const ByteView nonce = sealed_payload.subspan(kEphemeralKeySize, kNonceSize);
    const ByteView ciphertext = sealed_payload.subspan(kEphemeralKeySize + kNonceSize);
    // A wrong key, nonce, id or ciphertext all fail the same tag check, so one message covers
    // them. The seed list is decoded only after the tag has matched.
    const auto plaintext = crypto::aes256gcm_open(
        key->view(), nonce, additional_data(parent_state_id, recipient_logical_id), ciphertext);
    if (!plaintext) return seal_error("wallet-seed payload open failed");
    return WalletSeedList::from_wire_bytes(plaintext->view());
}

// Only the size is tested here. Whether the bytes decrypt shows up first in
// open_wallet_seed_payload, which needs the recipient's secret.
Result<WalletEpochMaterial> WalletEpochMaterial::create(const WalletCommitments& commitments,
                                                        crypto::Bytes sealed_seed_payload) {
    if (sealed_seed_payload.empty())
        return material_error(kMaterialField,
                              "wallet epoch material requires a sealed seed payload");
    if (sealed_seed_payload.size() > kMaxSealedLength)
        return material_error(kMaterialField,
                              "wallet seed payload exceeds the package carrier limit");
    WalletEpochMaterial material;
    material.sealed_seed_payload_ = std::move(sealed_seed_payload);
    material.wallet_cc_commitment_ = commitments.wallet_cc_commitment();
    material.wallet_seed_commitment_ = commitments.wallet_seed_commitment();
    return material;
}

// The commitments go from fixed arrays into byte vectors, so the wire type no longer guarantees
// their lengths and into_material has to check them again.
WalletEpochMaterialWire WalletEpochMaterialWire::from_material(
    const WalletEpochMaterial& material) {
    const auto& cw = material.wallet_cc_commitment();
    const auto& cs = material.wallet_seed_commitment();
    return WalletEpochMaterialWire{crypto::Bytes(cw.begin(), cw.end()),
                                   crypto::Bytes(cs.begin(), cs.end()),
                                   material.sealed_seed_payload()};
}

// Callable on an rvalue only, because the sealed payload is moved out of the record. To keep the
// record, convert a copy.
Result<WalletEpochMaterial> WalletEpochMaterialWire::into_material() && {
    // Both length checks must stay ahead of the copies into the fixed arrays: a commitment of 33
    // bytes would otherwise be written past the end of the 32-byte cw.
    if (wallet_cc_commitment.size() != 32)
        return material_error("wallet_cc_commitment",
                              "wallet chain-code commitment must be exactly 32 bytes");
    if (wallet_seed_commitment.size() != 33)
        return material_error("wallet_seed_commitment",
                              "wallet seed commitment must be exactly 33 bytes");
    ByteArray<32> cw{};
    ByteArray<33> cs{};
    std::copy(wallet_cc_commitment.begin(), wallet_cc_commitment.end(), cw.begin());
    std::copy(wallet_seed_commitment.begin(), wallet_seed_commitment.end(), cs.begin());
    // The lengths are right by now, but the commitments can still be refused for their content,
    // and that error is passed on unchanged.
    auto commitments = WalletCommitments::create(cw, cs);
    if (!commitments) return std::unexpected(std::move(commitments.error()));
    return WalletEpochMaterial::create(*commitments, std::move(sealed_seed_payload));
}

}  // namespace pelu_sessions::wallet_seed_payload
