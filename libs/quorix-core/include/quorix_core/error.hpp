// The FROST error value. Its display texts are quoted by callers that wrap a
// FROST failure, so they are fixed; the data a variant carries (culprits,
// inner kinds) shows only in the debug form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quorix_core/identifier.hpp"

namespace quorix_core::error {

enum class GroupError : std::uint8_t {
    MalformedElement,
    InvalidIdentityElement,
    InvalidNonPrimeOrderElement,
};

enum class FieldError : std::uint8_t {
    MalformedScalar,
    InvalidZeroScalar,
};

// The variant name ("MalformedElement", ...).
std::string debug_string(GroupError e);
std::string debug_string(FieldError e);

class Error {
  public:
    enum class Kind : std::uint8_t {
        InvalidMinSigners,
        InvalidMaxSigners,
        InvalidCoefficients,
        MalformedIdentifier,
        DuplicatedIdentifier,
        UnknownIdentifier,
        IncorrectNumberOfIdentifiers,
        MalformedSigningKey,
        MalformedVerifyingKey,
        MalformedSignature,
        InvalidSignature,
        DuplicatedShares,
        IncorrectNumberOfShares,
        IdentityCommitment,
        MissingCommitment,
        IncorrectCommitment,
        IncorrectNumberOfCommitments,
        InvalidSignatureShare,
        InvalidSecretShare,
        PackageNotFound,
        IncorrectNumberOfPackages,
        IncorrectPackage,
        DKGNotSupported,
        InvalidProofOfKnowledge,
        FieldError,
        GroupError,
        InvalidCoefficient,
        IdentifierDerivationNotSupported,
        UnsupportedCiphersuite,
        SerializationError,
        DeserializationError,
    };

    // A variant without data. The variants with data have their own factories;
    // given here they carry empty culprits and the first inner kind.
    Error(Kind kind) noexcept
        : kind_(kind) {}  // NOLINT: implicit, so `return Error::Kind::X` reads well

    static Error invalid_signature_share(std::vector<identifier::Identifier> culprits);
    static Error invalid_secret_share(std::optional<identifier::Identifier> culprit);
    static Error invalid_proof_of_knowledge(const identifier::Identifier& culprit);
    static Error field(FieldError e);
    static Error group(GroupError e);

    Kind kind() const noexcept { return kind_; }
    // InvalidSignatureShare: the signers whose shares failed.
    const std::vector<identifier::Identifier>& culprits() const noexcept { return culprits_; }
    // InvalidSecretShare (optional) and InvalidProofOfKnowledge.
    const std::optional<identifier::Identifier>& culprit() const noexcept { return culprit_; }
    std::optional<FieldError> field_error() const noexcept;
    std::optional<GroupError> group_error() const noexcept;

    // The fixed English text, without any carried data.
    std::string to_string() const;
    // The variant name with its data, e.g. GroupError(MalformedElement) or
    // InvalidSignatureShare { culprits: [Identifier("…")] }.
    std::string debug_string() const;

    bool operator==(const Error&) const = default;

  private:
    Kind kind_;
    std::vector<identifier::Identifier> culprits_;
    std::optional<identifier::Identifier> culprit_;
    std::uint8_t inner_ = 0;  // FieldError or GroupError value
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
    return std::unexpected(std::move(e));
}

}  // namespace quorix_core::error

namespace quorix_core {
using error::Error;
}  // namespace quorix_core
