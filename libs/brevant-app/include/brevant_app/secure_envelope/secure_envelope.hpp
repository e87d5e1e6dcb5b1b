// The app's keychain envelopes: parsing and opening the envelopes the
// helper seals to an arming key, their HPKE info, and the wrapping key (the
// arming key's private half) with its stored record.
//
// HPKE base mode, DHKEM(P-256, HKDF-SHA256), HKDF-SHA256, AES-256-GCM; the
// header is the additional data. The layout and the info are the helper's
// own (relvo_mac::envelope); the checks here are the app's.
//
// This machine has no Secure Enclave: every wrapping key the app holds is a
// software P-256 key, and its record carries the raw private scalar. So the
// record's bytes are secret: they are made and read in wiped buffers, and
// every copy of the scalar is wiped once the key is built.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/bytes.hpp"
#include "crypto/error.hpp"
#include "crypto/p256.hpp"
#include "crypto/random.hpp"

namespace brevant_app::secure_envelope {

// Which kind of wrapping key a caller takes.
enum class KeyPolicy : std::uint8_t { requireSecureEnclave, softwareForTesting };

// The record's "backing": "secure-enclave" or "software".
std::string_view backing(KeyPolicy policy) noexcept;

// The module's errors. The message is the text; a backing mismatch names
// the backing wanted and the one found.
struct SecureEnvelopeError {
    enum class Kind : std::uint8_t { secureEnclaveUnavailable, malformedEnvelope, malformedKeyRecord, keyBackingMismatch };
    Kind kind = Kind::malformedEnvelope;
    std::string message;   // empty for keyBackingMismatch
    std::string expected;  // keyBackingMismatch only
    std::string found;     // keyBackingMismatch only

    static SecureEnvelopeError secureEnclaveUnavailable(std::string_view message);
    static SecureEnvelopeError malformedEnvelope(std::string_view message);
    static SecureEnvelopeError malformedKeyRecord(std::string_view message);
    static SecureEnvelopeError keyBackingMismatch(std::string_view expected, std::string_view found);

    // The message; for a mismatch,
    // keyBackingMismatch(expected: "<expected>", found: "<found>").
    std::string to_string() const;
    bool operator==(const SecureEnvelopeError&) const = default;
};

// What opening or restoring can fail with: the module's error, or the
// cryptography's own (an HPKE failure, a scalar that is no key) unchanged.
using Error = std::variant<SecureEnvelopeError, crypto::Error>;
std::string to_string(const Error& error);

// The private key envelopes are sealed to.
class WrappingKey {
public:
    enum class Kind : std::uint8_t { secureEnclave, software };

    // A software key holding `key`.
    static WrappingKey software(crypto::p256::PrivateKey key);

    // The key a record names, under `policy`: the record is JSON with
    // exactly "version" (1), "backing" and "keyData" (standard padded
    // Base64). Errors in this order: "Wrapping-key record failed to
    // decode: " and the decoder's text; "Wrapping-key record has unsupported
    // version " and the number; keyBackingMismatch; then the key itself (a
    // "secure-enclave" record never restores here: there is no enclave).
    static std::expected<WrappingKey, Error> create(crypto::ByteView record, KeyPolicy policy);

    WrappingKey(WrappingKey&&) noexcept;
    WrappingKey& operator=(WrappingKey&&) noexcept;
    ~WrappingKey();

    Kind kind() const noexcept { return kind_; }
    const crypto::p256::PublicKey& public_key() const noexcept;
    // The public key in X9.63 form: 0x04, X, Y.
    const crypto::ByteArray<65>& recipient_key() const noexcept;
    const crypto::p256::PrivateKey& private_key() const noexcept;

    // {"version":1,"backing":"software","keyData":"<44 Base64 characters>"},
    // in a buffer that wipes itself.
    crypto::SecretBytes record() const;

private:
    WrappingKey(Kind kind, crypto::p256::PrivateKey key);
    Kind kind_;
    std::unique_ptr<crypto::p256::PrivateKey> key_;
};

// The three parts of an envelope, copied out of it.
struct ParsedEnvelope {
    crypto::Bytes header;            // everything before the ciphertext
    crypto::Bytes encapsulatedKey;   // X9.63 P-256 point
    crypto::Bytes ciphertext;        // with its 16-byte tag
};

// The envelope's parts, or malformedEnvelope with, in this order:
// "Envelope shorter than fixed header", "Envelope magic mismatch",
// "Envelope has unsupported version <byte>", "Envelope truncated",
// "Envelope encapsulated key is not a valid P-256 point".
std::expected<ParsedEnvelope, SecureEnvelopeError> parse(crypto::ByteView envelope);

// The HPKE info: the label, the context, the item name and the SHA-256 of
// the recipient's X9.63 key, each behind its 32-bit big-endian length.
crypto::Bytes info(std::string_view context, std::string_view name, const crypto::p256::PublicKey& recipient);

// The plaintext, or the parse error, or HPKE's failure unchanged (a wrong
// key, name or context, or any changed byte).
std::expected<crypto::SecretBytes, Error> open(crypto::ByteView envelope, std::string_view context,
                                               std::string_view name, const WrappingKey& key);

// An envelope of `plaintext` for `recipient`, as the helper seals them.
std::expected<crypto::Bytes, Error> seal(crypto::ByteView plaintext, std::string_view context, std::string_view name,
                                         const crypto::p256::PublicKey& recipient,
                                         crypto::RandomSource& rng = crypto::os_random());

// A fresh software key under softwareForTesting; secureEnclaveUnavailable,
// "Secure Enclave required for the keychain envelope wrapping key", under
// requireSecureEnclave.
std::expected<WrappingKey, SecureEnvelopeError> make_wrapping_key(KeyPolicy policy,
                                                                  crypto::RandomSource& rng = crypto::os_random());

// Whether parse() takes the bytes.
bool is_envelope(crypto::ByteView envelope);

}  // namespace brevant_app::secure_envelope
