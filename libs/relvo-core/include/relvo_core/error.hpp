// The one error type of the group core. Every fallible operation of the core
// returns its value or one Error; nothing in the core throws or stops on bad
// input. The error has a debug rendering and no other text form: hosts log it
// in that form. A person is shown one text of it, by one rule (`shown`):
// the three text-carrying kinds (Malformed, Pairing, State) by their text
// alone, every other error by its debug form.
//
// An error is moved to whoever handles it, never shared: it has no copy and
// no equality (tests compare debug forms or kinds and texts).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "crypto/bytes.hpp"
#include "pelu_channel/error.hpp"
#include "quorix_core/error.hpp"
#include "ve_capsule/error.hpp"

namespace relvo_core {

// Which rule a certified chain of group states broke. One byte, in this order.
enum class ChainFault : std::uint8_t {
    UnknownAnchor,
    BrokenLink,
    Epoch,
    Tombstone,
    RecoveryKey,
    Unverified,
    Shape,
    Change,
    Sibling,
    RoomList,
};

// The kind's name ("BrokenLink"): its debug form.
std::string_view debug_string(ChainFault fault) noexcept;

// Which failure of the setup channel a Pairing error is, given where the
// channel raises it. What a failure means to the code that handles it is
// read from this, never from its text, so rewording a text can't change it.
enum class ChannelFault : std::uint8_t {
    KeyLength,     // a received channel key isn't 33 bytes
    KeyNotAPoint,  // nor a compressed P-256 point
    KeyInvalid,    // the agreement with it failed
    Unmade,        // the keys didn't derive
    TooLong,       // a message or frame over the channel's limit
    Unsealed,      // the send counter ran out
    Changed,       // a frame that doesn't open as the next one
};

// The fixed text of a Malformed, Pairing or State error. The texts are part
// of the core's behaviour and live for the whole program; the constructor is
// consteval, so only a literal or another constant can become one and an
// error can never hold a view of a buffer that goes away.
class StaticText {
public:
    consteval StaticText(const char* text) : text_(text) {}       // NOLINT: implicit from a literal
    consteval StaticText(std::string_view text) : text_(text) {}  // NOLINT

    constexpr std::string_view view() const noexcept { return text_; }

private:
    std::string_view text_;
};

class Error {
public:
    // The variants, in their declared order.
    enum class Kind : std::uint8_t {
        Capsule,
        Frost,
        CommitmentMismatch,
        BadSignerSet,
        BadGroup,
        Decrypt,
        BufferTooSmall,
        Malformed,
        Expired,
        Replayed,
        Busy,
        WrongSealed,
        Piece,
        Channel,
        Pairing,
        State,
        Forked,
        StaleState,
        Chain,
        Conflict,
    };

    using MemberKeyBytes = crypto::ByteArray<33>;

    static Error capsule(ve_capsule::error::Error error) noexcept;
    static Error frost(quorix_core::Error error) noexcept;
    static Error commitment_mismatch() noexcept { return Error(Kind::CommitmentMismatch); }
    static Error bad_signer_set() noexcept { return Error(Kind::BadSignerSet); }
    static Error bad_group() noexcept { return Error(Kind::BadGroup); }
    static Error decrypt() noexcept { return Error(Kind::Decrypt); }
    static Error buffer_too_small() noexcept { return Error(Kind::BufferTooSmall); }
    static Error malformed(StaticText text) noexcept { return Error(Kind::Malformed, text); }
    static Error expired() noexcept { return Error(Kind::Expired); }
    static Error replayed() noexcept { return Error(Kind::Replayed); }
    static Error busy() noexcept { return Error(Kind::Busy); }
    static Error wrong_sealed() noexcept { return Error(Kind::WrongSealed); }
    static Error piece() noexcept { return Error(Kind::Piece); }
    static Error channel(pelu_channel::error::ChannelError error) noexcept;
    static Error pairing(StaticText text) noexcept { return Error(Kind::Pairing, text); }
    // A Pairing error of the setup channel: its text, and which failure it
    // is. Its debug form and text are those of a Pairing error.
    static Error pairing(StaticText text, ChannelFault fault) noexcept;
    static Error state(StaticText text) noexcept { return Error(Kind::State, text); }
    static Error forked() noexcept { return Error(Kind::Forked); }
    static Error stale_state() noexcept { return Error(Kind::StaleState); }
    static Error chain(ChainFault fault) noexcept;
    // One member sent two different messages where one is allowed; the key
    // (a compressed P-256 point) names that member.
    static Error conflict(const MemberKeyBytes& member) noexcept;

    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() = default;

    Kind kind() const noexcept { return kind_; }

    // The fixed text of Malformed, Pairing and State; none for the others.
    std::optional<std::string_view> text() const noexcept;
    // The payloads; null or none for the other kinds.
    const ve_capsule::error::Error* capsule_error() const noexcept;
    const quorix_core::Error* frost_error() const noexcept;
    const pelu_channel::error::ChannelError* channel_error() const noexcept;
    std::optional<ChainFault> chain_fault() const noexcept;
    // Which failure of the setup channel this is; none for an error the
    // channel didn't raise.
    std::optional<ChannelFault> channel_fault() const noexcept;
    const MemberKeyBytes* conflict_key() const noexcept;

    // The variant's name, with its payload's own debug form in parentheses:
    // Busy, Malformed("truncated"), Chain(BrokenLink), Conflict([2, 17, ...]).
    std::string debug_string() const;
    // The same with the payload on a line of its own, four blanks in:
    // "Malformed(\n    \"truncated\",\n)". Unit variants are the name alone.
    std::string pretty_debug_string() const;

    // What a person is shown of this error, in the panel and in a failed
    // setup's reason: the text alone of a Malformed, Pairing or State
    // error, and the debug form of any other (or of one whose text is
    // empty), so it is never empty.
    std::string shown() const;

private:
    // A channel failure's text with its fault.
    struct FaultText {
        StaticText text;
        ChannelFault fault;
    };
    using Payload = std::variant<std::monostate, StaticText, FaultText, ChainFault, MemberKeyBytes,
                                 ve_capsule::error::Error, quorix_core::Error,
                                 pelu_channel::error::ChannelError>;

    explicit Error(Kind kind) noexcept : kind_(kind) {}
    Error(Kind kind, Payload payload) noexcept : kind_(kind), payload_(std::move(payload)) {}

    // The payload's debug form, or nothing for a unit variant.
    std::optional<std::string> payload_debug_string() const;

    Kind kind_;
    Payload payload_;
};

// The variant's name ("Malformed").
std::string_view name(Error::Kind kind) noexcept;

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) noexcept {
    return std::unexpected<Error>(std::move(error));
}

}  // namespace relvo_core
