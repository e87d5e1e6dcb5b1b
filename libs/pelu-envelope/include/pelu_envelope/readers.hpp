// The multi-reader envelope: one payload encrypted once under a fresh
// content key for up to sixteen readers (compressed P-256 keys), each of
// whom opens it alone. The domain, the context, the reader list and the
// nonce travel in clear and are bound by the header digest, which is the
// body's associated data and enters every reader's wrap salt: changing any
// of them makes opening fail.
//
// Wire form (big-endian, no padding):
//   version 1 (1) ‖ domain length (2) ‖ domain ‖ context length (4) ‖ context
//   ‖ reader count (1) ‖ readers (33 each) ‖ nonce (12) ‖ body length (4) ‖
//   body ‖ per reader: wrap length (4, always 125) ‖ wrap (125)
// The header is everything from the version to the nonce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "pelu_envelope/error.hpp"

namespace pelu_envelope::readers {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kMaxDomain = 64;
inline constexpr std::size_t kMaxContext = 4096;
inline constexpr std::size_t kMaxReaders = 16;
inline constexpr std::size_t kMaxPayload = 4'194'304;      // 4 MiB
inline constexpr std::size_t kMaxBody = kMaxPayload + 16;  // with the tag
inline constexpr std::size_t kWrapSize = 125;              // v3 ciphertext of 32 bytes
inline constexpr std::string_view kHeaderLabel = "pelu/envelope/header/v1";

using ReaderKey = crypto::ByteArray<33>;
using Wrap = crypto::ByteArray<kWrapSize>;

// The caller's key agreement with its own reader key: the x coordinate of
// its secret scalar times the given point, or nothing on failure (the
// caller's own error is not carried further; opening reports "ecdh").
using KeyAgreement =
    std::function<std::optional<crypto::SecretArray<32>>(const crypto::p256::PublicKey&)>;

// Domain 1 to 64 bytes, context at most 4096 bytes, 1 to 16 readers, each a
// compressed P-256 point (the compact 0x05 form is a point but refused),
// none repeated.
Result<void> check_header(crypto::ByteView domain, crypto::ByteView context,
                          std::span<const ReaderKey> readers);

// The header bytes, for a domain, context and reader list that passed
// check_header (their lengths must fit the length fields).
crypto::Bytes header_bytes(crypto::ByteView domain, crypto::ByteView context,
                           std::span<const ReaderKey> readers, const crypto::ByteArray<12>& nonce);

// The 36-byte salt of one slot: the header digest ‖ slot as u32 big-endian.
// A slot of 2^32 or more gives Invalid "envelope slot".
Result<crypto::ByteArray<36>> wrap_salt(const crypto::Digest32& header_digest, std::uint64_t slot);

// An envelope made by seal() or from_bytes() satisfies every rule of the
// format; its fields are read-only.
class ReaderEnvelope {
public:
    // Draws the nonce, then the content key, then for each reader in order
    // its wrap's ephemeral scalar and nonce. Readers keep the given order.
    static Result<ReaderEnvelope> seal(crypto::ByteView domain, crypto::ByteView context,
                                       std::span<const ReaderKey> readers, crypto::ByteView payload,
                                       crypto::RandomSource& rng);

    // Opens as the reader `reader_key` (its first slot), calling `agree` once
    // with the wrap's ephemeral key. A key that is not a reader is refused
    // before `agree` is called.
    Result<crypto::SecretBytes> open(const ReaderKey& reader_key, const KeyAgreement& agree) const;

    crypto::Bytes to_bytes() const;
    // Every error is of kind Invalid.
    static Result<ReaderEnvelope> from_bytes(crypto::ByteView bytes);

    // SHA-256("pelu/envelope/header/v1" ‖ header bytes).
    crypto::Digest32 header_digest() const;

    const crypto::Bytes& domain() const noexcept { return domain_; }
    const crypto::Bytes& context() const noexcept { return context_; }
    const std::vector<ReaderKey>& readers() const noexcept { return readers_; }
    const crypto::ByteArray<12>& nonce() const noexcept { return nonce_; }
    const crypto::Bytes& body() const noexcept { return body_; }
    const std::vector<Wrap>& wraps() const noexcept { return wraps_; }

    bool operator==(const ReaderEnvelope&) const = default;

private:
    ReaderEnvelope() = default;

    crypto::Bytes domain_;
    crypto::Bytes context_;
    std::vector<ReaderKey> readers_;
    crypto::ByteArray<12> nonce_{};
    crypto::Bytes body_;
    std::vector<Wrap> wraps_;
};

}  // namespace pelu_envelope::readers
