// Arming keys: the P-256 keys the helper seals this Mac's group secrets
// to. Each is an item of the key store under the service
// "com.kolvane.mac.arming" holding its wrapping key's record, with its
// metadata (mode, the key it replaces, the enrolled fingers' state, the
// public key) as JSON text. A key is named by its id, the lowercase
// hexadecimal SHA-256 of its X9.63 public key, computed and never stored;
// its account is only the item's handle.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brevant_app/keys/authenticator.hpp"
#include "brevant_app/keys/key_store.hpp"
#include "brevant_app/secure_envelope/secure_envelope.hpp"
#include "crypto/bytes.hpp"
#include "crypto/error.hpp"
#include "crypto/random.hpp"

namespace brevant_app::keys {

// How the person confirms before a key opens: any finger enrolled now or
// later, only the fingers enrolled when the key was made, or Touch ID or
// the password.
enum class ArmingMode : std::uint8_t { anyFinger, enrolledFingers, password };

// The case name: "anyFinger", "enrolledFingers", "password".
std::string_view to_string(ArmingMode mode) noexcept;
std::optional<ArmingMode> arming_mode_named(std::string_view name) noexcept;

struct ArmingKeyInfo {
    std::string id;  // 64 lowercase hexadecimal digits
    ArmingMode mode = ArmingMode::password;
    std::optional<std::string> replaces;
    std::optional<crypto::Bytes> fingers;

    bool operator==(const ArmingKeyInfo&) const = default;
};

// The lowercase hexadecimal SHA-256 of an X9.63 public key.
std::string arming_key_id(crypto::ByteView public_key);

class ArmingKey {
public:
    static constexpr std::string_view kService = "com.kolvane.mac.arming";
    static constexpr std::string_view kAccessGroup = "QMW8816TRZ.com.kolvane.mac";
    // An item's name in the store: this and its account.
    static constexpr std::string_view kItemPrefix = "arming-";
    // The context every arming envelope is sealed under.
    static constexpr std::string_view kContext = "com.kolvane.relvo";

    // One stored key as the app holds it.
    struct Record {
        ArmingKeyInfo info;
        crypto::ByteArray<65> public_key{};
        std::string account;

        bool operator==(const Record&) const = default;
    };

    // The metadata stored as the item's "generic": JSON with "mode" (its
    // case name, required), and "replaces", "fingers" and "publicKey"
    // (standard Base64) each left out when absent.
    struct Meta {
        ArmingMode mode = ArmingMode::password;
        std::optional<std::string> replaces;
        std::optional<crypto::Bytes> fingers;
        std::optional<crypto::Bytes> publicKey;

        std::string to_json() const;
        // Nothing unless the text is such an object with a known "mode"
        // and the others, when there, of their types.
        static std::optional<Meta> from_json(std::string_view text);
        bool operator==(const Meta&) const = default;
    };

    struct Failure {
        enum class Kind : std::uint8_t { keychain, accessControl };
        Kind kind = Kind::keychain;
        std::int32_t status = 0;  // keychain only
        std::string message;      // the system's text, when there is one

        static Failure keychain(std::int32_t status, std::string message = {}) {
            return {Kind::keychain, status, std::move(message)};
        }
        static Failure access_control() { return {Kind::accessControl, 0, {}}; }
        std::string to_string() const;
        bool operator==(const Failure&) const = default;
    };

    // What unsealing can fail with.
    using UnsealError = std::variant<Failure, secure_envelope::SecureEnvelopeError, AuthError, crypto::Error>;

    // The service and access group every arming item holds.
    static Attributes base_query();
    // The one item of the key under `account`.
    static Query item_query(const std::string& account);

    ArmingKey(KeyStore& store, Authenticator& authenticator, crypto::RandomSource& rng = crypto::os_random());

    // Every arming key in the store, in the store's order; an item that
    // can't be read is skipped. keychain with the store's status when the
    // store can't be read at all.
    std::expected<std::vector<Record>, Failure> list();

    // A fresh key with a fresh account, stored; for enrolledFingers with
    // the enrolled fingers' state of now.
    std::expected<Record, Failure> make(ArmingMode mode, std::optional<std::string> replaces = std::nullopt);

    // The enrolled fingers' state when biometrics can be evaluated now.
    std::optional<crypto::Bytes> current_fingers();

    // The plaintexts of the (item name, envelope) pairs in order, opened
    // with the record's key after one confirmation with `reason`, asked at
    // the first opening (none for an empty list). On any failure every
    // plaintext opened so far is wiped and nothing is returned.
    std::expected<std::vector<crypto::SecretBytes>, UnsealError> unseal(
        const Record& record, std::span<const std::pair<std::string, crypto::Bytes>> sealed,
        std::string_view reason);

private:
    KeyStore& store_;
    Authenticator& authenticator_;
    crypto::RandomSource& rng_;
};

std::string to_string(const ArmingKey::UnsealError& error);

// Zeroes a buffer in place, whatever its storage, in a way the compiler
// keeps.
inline void wipe(crypto::Bytes& bytes) noexcept { crypto::wipe(bytes); }
inline void wipe(crypto::SecretBytes& bytes) noexcept { bytes.clear(); }

}  // namespace brevant_app::keys
