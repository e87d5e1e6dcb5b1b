// The approval key: this Mac's P-256 signing key for the person's
// decisions, made once at setup (its public key goes to the helper) and
// used for every approval, confirmation and decline given here.
//
// It lives only as the key store's item "approval-key":
// {"access":"userPresence","data":"<Base64 of the key's record>"}, or
// "biometryCurrentSet" with "fingers" (the enrolled fingers' state) when
// biometrics could be evaluated at making. Signing asks the person first,
// every time.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "brevant_app/keys/authenticator.hpp"
#include "brevant_app/keys/key_store.hpp"
#include "crypto/bytes.hpp"
#include "crypto/random.hpp"

namespace brevant_app::keys {

class ApprovalKey {
public:
    static constexpr std::string_view kItem = "approval-key";

    // The key's one failure: there is no approval key to sign with.
    enum class Failure : std::uint8_t { none };

    using SignError = std::variant<Failure, AuthError>;

    ApprovalKey(KeyStore& store, Authenticator& authenticator, crypto::RandomSource& rng = crypto::os_random());

    // Where the key is kept.
    std::string file_path() const;

    // A fresh key put in place of any earlier one in one step; its public
    // key, compressed (33 bytes, 0x02 or 0x03 first). The store's status
    // when it can't be written (kNotAvailable for an unusable key folder).
    std::expected<crypto::ByteArray<33>, Status> make();

    // The DER ECDSA P-256 signature over SHA-256 of `message`, after the
    // person confirmed with `reason`. Failure::none, before any prompt,
    // when the key can't be read; the confirmation's error as it is.
    std::expected<crypto::Bytes, SignError> sign(crypto::ByteView message, std::string_view reason);

    // "Turn on Touch ID approvals first." when biometrics can be evaluated
    // now, else "Turn on approvals first.".
    std::string description(Failure failure) const;

private:
    KeyStore& store_;
    Authenticator& authenticator_;
    crypto::RandomSource& rng_;
};

// The failure's description, or the confirmation's text.
std::string to_string(const ApprovalKey::SignError& error, const ApprovalKey& key);

}  // namespace brevant_app::keys
