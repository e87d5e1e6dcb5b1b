// The error of the setup-channel pieces. The device core carries it whole and
// shows it by its debug form, e.g. `PayloadTooLarge { size: 1048577, max:
// 1048576 }` or `EcdhFailed { reason: "invalid peer public key" }`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pelu_channel::error {

class ChannelError {
public:
    enum class Kind {
        EcdhFailed,  // reason
        KdfFailed,   // reason
        EncryptionFailed,
        DecryptionFailed,
        EnvelopeError,    // reason
        PayloadTooLarge,  // size, max
        ReplayDetected,
        NonceExhausted,
        EpochMismatch,  // expected, actual
    };

    static ChannelError ecdh_failed(std::string_view reason) { return {Kind::EcdhFailed, reason}; }
    static ChannelError kdf_failed(std::string_view reason) { return {Kind::KdfFailed, reason}; }
    static ChannelError encryption_failed() { return {Kind::EncryptionFailed}; }
    static ChannelError decryption_failed() { return {Kind::DecryptionFailed}; }
    static ChannelError envelope_error(std::string_view reason) {
        return {Kind::EnvelopeError, reason};
    }
    static ChannelError payload_too_large(std::uint32_t size, std::uint32_t max) {
        ChannelError e{Kind::PayloadTooLarge};
        e.a_ = size;
        e.b_ = max;
        return e;
    }
    static ChannelError replay_detected() { return {Kind::ReplayDetected}; }
    static ChannelError nonce_exhausted() { return {Kind::NonceExhausted}; }
    static ChannelError epoch_mismatch(std::uint32_t expected, std::uint32_t actual) {
        ChannelError e{Kind::EpochMismatch};
        e.a_ = expected;
        e.b_ = actual;
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    // EcdhFailed, KdfFailed and EnvelopeError; empty for the others.
    const std::string& reason() const noexcept { return reason_; }
    // PayloadTooLarge.
    std::uint32_t size() const noexcept { return kind_ == Kind::PayloadTooLarge ? a_ : 0; }
    std::uint32_t max() const noexcept { return kind_ == Kind::PayloadTooLarge ? b_ : 0; }
    // EpochMismatch.
    std::uint32_t expected() const noexcept { return kind_ == Kind::EpochMismatch ? a_ : 0; }
    std::uint32_t actual() const noexcept { return kind_ == Kind::EpochMismatch ? b_ : 0; }

    // The variant name and its named fields.
    std::string debug_string() const;

    bool operator==(const ChannelError&) const = default;

private:
    ChannelError(Kind kind, std::string_view reason = {}) : kind_(kind), reason_(reason) {}
    Kind kind_;
    std::string reason_;
    std::uint32_t a_ = 0;
    std::uint32_t b_ = 0;
};

// The variant's name, as debug_string() begins.
std::string_view name(ChannelError::Kind kind) noexcept;

template <class T>
using Result = std::expected<T, ChannelError>;

}  // namespace pelu_channel::error
