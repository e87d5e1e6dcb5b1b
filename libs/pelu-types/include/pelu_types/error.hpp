// The one error type of the threshold library. Every fallible operation of the
// certified-state records, their encodings and the sister modules returns its
// value or a CryptoError; callers outside the library show, wrap or drop its
// one-line text, so to_string() is the error's outward form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pelu_types::error {

enum class Operation { Keygen, Signing, ReconfigureGroup, Repair, Refresh };

// "keygen", "signing", "reconfigure_group", "repair", "refresh".
std::string_view to_string(Operation op) noexcept;
// "Keygen", "Signing", "ReconfigureGroup", "Repair", "Refresh": the form some
// messages print instead of the display text.
std::string_view name(Operation op) noexcept;

enum class SecurityViolation {
    MaliciousParty,
    Authentication,
    DuplicateMessage,
    InsufficientAttestations
};
std::string_view to_string(SecurityViolation kind) noexcept;

enum class SerializationDirection { Serialize, Deserialize };
std::string_view to_string(SerializationDirection direction) noexcept;

// Which field or input broke which rule. `party` is the short hex prefix of the
// member's key where one member is at fault; `expected` and `got` are shown only
// when both are present.
struct ValidationContext {
    std::string field;
    std::string message;
    std::optional<std::string> party;
    std::optional<std::string> expected;
    std::optional<std::string> got;

    std::string to_string() const;
    bool operator==(const ValidationContext&) const = default;
};

class CryptoError {
  public:
    struct Validation {
        ValidationContext context;
        bool operator==(const Validation&) const = default;
    };
    struct OperationFailed {
        Operation operation;
        std::string message;
        std::optional<std::uint8_t> round;
        std::optional<std::string> party;
        bool operator==(const OperationFailed&) const = default;
    };
    struct InvalidState {
        std::string expected;
        std::string got;
        std::optional<Operation> operation;
        bool operator==(const InvalidState&) const = default;
    };
    struct Security {
        SecurityViolation kind;
        std::string message;
        std::optional<std::string> sender;
        std::optional<std::uint8_t> round;
        bool operator==(const Security&) const = default;
    };
    struct Serialization {
        SerializationDirection direction;
        std::string format;
        std::string message;
        bool operator==(const Serialization&) const = default;
    };
    struct Primitive {
        std::string primitive;
        std::string message;
        bool operator==(const Primitive&) const = default;
    };
    struct Derivation {
        std::string message;
        std::optional<std::string> path;
        bool operator==(const Derivation&) const = default;
    };

    // The variants in their fixed order (index() gives the number 0 to 6).
    using Variant = std::variant<Validation, OperationFailed, InvalidState, Security, Serialization,
                                 Primitive, Derivation>;
    enum class Kind {
        Validation,
        OperationFailed,
        InvalidState,
        Security,
        Serialization,
        Primitive,
        Derivation
    };

    CryptoError(Validation v) : v_(std::move(v)) {}
    CryptoError(OperationFailed v) : v_(std::move(v)) {}
    CryptoError(InvalidState v) : v_(std::move(v)) {}
    CryptoError(Security v) : v_(std::move(v)) {}
    CryptoError(Serialization v) : v_(std::move(v)) {}
    CryptoError(Primitive v) : v_(std::move(v)) {}
    CryptoError(Derivation v) : v_(std::move(v)) {}
    CryptoError(ValidationContext context) : v_(Validation{std::move(context)}) {}

    // The five parts of a refused input, in the order every Part lists them.
    static CryptoError validation(std::string field, std::string message,
                                  std::optional<std::string> party = std::nullopt,
                                  std::optional<std::string> expected = std::nullopt,
                                  std::optional<std::string> got = std::nullopt) {
        return ValidationContext{std::move(field), std::move(message), std::move(party),
                                 std::move(expected), std::move(got)};
    }
    static CryptoError serialization(SerializationDirection direction, std::string format,
                                     std::string message) {
        return Serialization{direction, std::move(format), std::move(message)};
    }
    static CryptoError primitive(std::string primitive, std::string message) {
        return Primitive{std::move(primitive), std::move(message)};
    }
    // What a failure of the CBOR writer becomes: direction serialize, format "cbor".
    static CryptoError from_cbor_writer(std::string description) {
        return Serialization{SerializationDirection::Serialize, "cbor", std::move(description)};
    }

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    const Variant& variant() const noexcept { return v_; }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&v_);
    }
    // The validation context, or null for the other variants.
    const ValidationContext* validation_context() const noexcept {
        const auto* v = std::get_if<Validation>(&v_);
        return v != nullptr ? &v->context : nullptr;
    }

    // The one-line display text.
    std::string to_string() const;

    bool operator==(const CryptoError&) const = default;

  private:
    Variant v_;
};

template <class T>
using Result = std::expected<T, CryptoError>;

}  // namespace pelu_types::error
