// The wallet seed list sealed to the rank-zero member's recovery key, and the
// wallet epoch material that carries it with the two public commitments of a
// new group state.
//
// Each founding and each reconfiguration that keeps a wallet publishes, for
// the new state, the wallet chain-code commitment C_w(e), the seed commitment
// C_s and the seed list sealed to the rank-zero member. The sealed list rides
// as the auxiliary sealed payload of that member's forward-share package, so
// that the member gets it back when it recovers its share from the package.
//
// Sealed payload: E (33-byte compressed secp256k1 point) ‖ nonce (12) ‖
// AES-256-GCM ciphertext with its 16-byte tag; 61 to 8,192 bytes in all.
// Key: HKDF-SHA256 with salt "pelu/wallet-seed-payload/v1" over the x
// coordinate of the shared point (e·R when sealing, d·E when opening), expanded
// to 32 bytes with info R ‖ E. Additional data: the new state's parent state id
// ‖ the recipient's logical identity id, so a payload opens only for the state
// and the member it was made for.
#pragma once

#include <cstddef>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/wallet_chain_code.hpp"

namespace pelu_sessions::wallet_seed_payload {

using pelu_types::error::Result;
using pelu_types::wallet_chain_code::WalletCommitments;
using pelu_types::wallet_chain_code::WalletSeedList;

inline constexpr std::string_view kPayloadKeySalt = "pelu/wallet-seed-payload/v1";
inline constexpr std::size_t kEphemeralKeySize = 33;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// E, the nonce and the tag of an empty ciphertext.
inline constexpr std::size_t kMinSealedLength = kEphemeralKeySize + kNonceSize + kTagSize;
// The bound of a forward-share package's auxiliary sealed payload.
inline constexpr std::size_t kMaxSealedLength = 8192;

// Seals the seed list's wire bytes to the recipient's 33-byte secp256k1
// recovery key, bound to the parent state id and the recipient's logical
// identity id. Draws the ephemeral scalar (32 bytes) and then the nonce (12
// bytes) from `rng`. The length is not bounded here; WalletEpochMaterial is.
Result<crypto::Bytes> seal_wallet_seed_payload(const crypto::ByteArray<33>& recipient_public_key,
                                               const crypto::ByteArray<32>& parent_state_id,
                                               const crypto::ByteArray<32>& recipient_logical_id,
                                               const WalletSeedList& seeds,
                                               crypto::RandomSource& rng = crypto::os_random());

// Opens a sealed payload with the recipient's 32-byte recovery secret. Checks,
// in this order: the length (61 to 8,192; nothing else is looked at before),
// E, the secret, the tag (a wrong secret, parent state id or logical identity
// id, or any tampering, all give "wallet-seed payload open failed"), then the
// seed list's own rules.
Result<WalletSeedList> open_wallet_seed_payload(crypto::ByteView recipient_secret,
                                                const crypto::ByteArray<32>& parent_state_id,
                                                const crypto::ByteArray<32>& recipient_logical_id,
                                                crypto::ByteView sealed_payload);

// The 32-byte payload key from one side's scalar and the other side's point;
// `r` and `e` are the compressed recipient and ephemeral keys, hashed in that
// order on both sides.
Result<crypto::SecretArray<32>> derive_payload_key(const crypto::secp256k1::Scalar& own_scalar,
                                                   const crypto::secp256k1::Point& other_point,
                                                   const crypto::ByteArray<33>& r,
                                                   const crypto::ByteArray<33>& e);

// A wallet epoch's commitments with the sealed seed list (1 to 8,192 bytes).
// Built only through create(), so the payload bound always holds.
class WalletEpochMaterial {
public:
    static Result<WalletEpochMaterial> create(const WalletCommitments& commitments,
                                              crypto::Bytes sealed_seed_payload);

    const crypto::Bytes& sealed_seed_payload() const noexcept { return sealed_seed_payload_; }
    const crypto::ByteArray<32>& wallet_cc_commitment() const noexcept {
        return wallet_cc_commitment_;
    }
    const crypto::ByteArray<33>& wallet_seed_commitment() const noexcept {
        return wallet_seed_commitment_;
    }

    bool operator==(const WalletEpochMaterial&) const = default;

private:
    WalletEpochMaterial() = default;
    crypto::Bytes sealed_seed_payload_;
    crypto::ByteArray<32> wallet_cc_commitment_{};
    crypto::ByteArray<33> wallet_seed_commitment_{};
};

// The material as it travels in fragment batches: a map of three byte values,
// each written as an array of one integer per byte (a byte string is read
// too). The reader only checks the CBOR; into_material() applies the lengths
// and the point check.
struct WalletEpochMaterialWire {
    crypto::Bytes wallet_cc_commitment;
    crypto::Bytes wallet_seed_commitment;
    crypto::Bytes sealed_seed_payload;

    static WalletEpochMaterialWire from_material(const WalletEpochMaterial& material);
    Result<WalletEpochMaterial> into_material() &&;

    bool operator==(const WalletEpochMaterialWire&) const = default;

    static constexpr auto cbor_record() {
        using pelu_types::cbor::field;
        using W = WalletEpochMaterialWire;
        return pelu_types::cbor::record(
            "WalletEpochMaterialWire",
            field("wallet_cc_commitment", &W::wallet_cc_commitment, pelu_types::cbor::byte_list),
            field("wallet_seed_commitment", &W::wallet_seed_commitment,
                  pelu_types::cbor::byte_list),
            field("sealed_seed_payload", &W::sealed_seed_payload, pelu_types::cbor::byte_list));
    }
};

}  // namespace pelu_sessions::wallet_seed_payload
