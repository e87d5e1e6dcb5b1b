// The keychain envelope: one secret of this Mac sealed by HPKE (base mode,
// DHKEM(P-256, HKDF-SHA256), HKDF-SHA256, AES-256-GCM) to the app's arming
// key. The helper seals; only the app, with Touch ID, opens.
//
//   "SENV" | version 1 | u16 length of the encapsulated key (65)
//   | encapsulated key | AES-256-GCM ciphertext and tag
//
// The 72-byte header is the additional authenticated data, and the key
// schedule's info binds the slot's account name and the recipient's id, so an
// envelope opens only under the name and for the key it was sealed for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "relvo_mac/armed/sealing_key.hpp"

namespace relvo_mac::envelope {

inline constexpr std::string_view kMagic = "SENV";
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 4 + 1 + 2 + 65;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::string_view kLabel = "pelu-keychain-envelope-v1";
inline constexpr std::string_view kContext = "com.kolvane.relvo";

// Which secret an envelope holds; the codes also order the armed secrets.
enum class Kind : std::uint8_t { Share = 0, Checkpoint = 1, Recovery = 2, Device = 3 };

// "share", "checkpoint", "recovery", "device".
std::string_view to_string(Kind kind) noexcept;

struct Slot {
    std::uint32_t generation = 0;  // 0 for the recovery key and the device key
    crypto::ByteArray<33> key{};   // this device's member key, compressed
    Kind kind = Kind::Share;

    // "<kind>/<key in 66 lowercase hex digits>/<generation in decimal>": the
    // keychain item's account, at most 88 bytes.
    std::string account() const;

    bool operator==(const Slot&) const = default;
};

// The four-field info of the key schedule, each field with a u32 length:
// the label, the context, the account and the recipient's id. The app
// builds its side with the same function.
crypto::Bytes info(std::string_view context, std::string_view account, const crypto::Digest32& recipient_id);
// The same under kContext, the context of every envelope the helper seals.
crypto::Bytes info(std::string_view account, const crypto::Digest32& recipient_id);

// The envelope, or nothing when sealing failed. The secret is only read; the
// caller keeps it and wipes it.
std::optional<crypto::Bytes> seal(crypto::ByteView secret, const Slot& slot,
                                  const armed::SealingKey& recipient,
                                  crypto::RandomSource& rng = crypto::os_random());
// The same under any context and item name.
std::optional<crypto::Bytes> seal(crypto::ByteView secret, std::string_view context, std::string_view account,
                                  const armed::SealingKey& recipient,
                                  crypto::RandomSource& rng = crypto::os_random());

}  // namespace relvo_mac::envelope
