/*
 * Builds the errors of the FROST layer and turns them into text. An error is a kind plus, for some
 * kinds, a payload: a list of culprits, one optional culprit, or a one-byte inner code. The
 * factories set kind and payload together, and the accessors and the debug text look at the kind
 * before touching the payload. Both text forms draw on one table that pairs a kind's name with its
 * message.
 */
#include "quorix_core/error.hpp"

namespace quorix_core::error {

std::string debug_string(GroupError e) {
    switch (e) {
        case GroupError::MalformedElement:
            return "MalformedElement";
        case GroupError::InvalidIdentityElement:
            return "InvalidIdentityElement";
        case GroupError::InvalidNonPrimeOrderElement:
            return "InvalidNonPrimeOrderElement";
    }
    // Reached when the value matches none of the enumerators above, for instance after a cast from
    // a stray number, so the function still returns a string.
    return "GroupError";
}

std::string debug_string(FieldError e) {
    switch (e) {
        case FieldError::MalformedScalar:
            return "MalformedScalar";
        case FieldError::InvalidZeroScalar:
            return "InvalidZeroScalar";
    }
    return "FieldError";
}

// Takes a list because several signers can be at fault in one signing; the other culprit-carrying
// factories take at most one.
Error Error::invalid_signature_share(std::vector<identifier::Identifier> culprits) {
    Error e(Kind::InvalidSignatureShare);
    e.culprits_ = std::move(culprits);
    return e;
}

// The culprit may be absent: SecretShare::verify passes nullopt, as it reports a bad share without
// saying who sent it.
Error Error::invalid_secret_share(std::optional<identifier::Identifier> culprit) {
    Error e(Kind::InvalidSecretShare);
    e.culprit_ = std::move(culprit);
    return e;
}

// Here the culprit is required, although it is kept in the same optional member that
// invalid_secret_share fills.
Error Error::invalid_proof_of_knowledge(const identifier::Identifier& culprit) {
    Error e(Kind::InvalidProofOfKnowledge);
    e.culprit_ = culprit;
    return e;
}

// The inner code shares one byte with group(), so the byte means nothing without the kind. A new
// inner enum stored this way must fit in 8 bits.
Error Error::field(FieldError f) {
    Error e(Kind::FieldError);
    e.inner_ = static_cast<std::uint8_t>(f);
    return e;
}

Error Error::group(GroupError g) {
    Error e(Kind::GroupError);
    e.inner_ = static_cast<std::uint8_t>(g);
    return e;
}

// The kind test has to precede the cast: a code stored by group() would otherwise be read as a
// FieldError value.
std::optional<FieldError> Error::field_error() const noexcept {
    if (kind_ != Kind::FieldError) return std::nullopt;
    return static_cast<FieldError>(inner_);
}

std::optional<GroupError> Error::group_error() const noexcept {
    if (kind_ != Kind::GroupError) return std::nullopt;
    return static_cast<GroupError>(inner_);
}

namespace {

// Both pointers refer to string literals, which live as long as the program, so returning this by
// value leaves nothing dangling.
struct KindText {
    const char* name;
    const char* text;
};

KindText describe(Error::Kind kind) {
    using K = Error::Kind;
    // There is no default label, which lets compilers warn when a new kind is added without an
    // entry. The names are also the first part of the debug text, so changing one changes that
    // output.
    switch (kind) {
        case K::InvalidMinSigners:
            return {"InvalidMinSigners",
                    "min_signers must be at least 2 and not larger than max_signers"};
        case K::InvalidMaxSigners:
            return {"InvalidMaxSigners", "max_signers must be at least 2"};
        case K::InvalidCoefficients:
            return {"InvalidCoefficients", "coefficients must have min_signers-1 elements"};
        case K::MalformedIdentifier:
            return {"MalformedIdentifier", "Malformed identifier is unserializable."};
        case K::DuplicatedIdentifier:
            return {"DuplicatedIdentifier", "Duplicated identifier."};
        case K::UnknownIdentifier:
            return {"UnknownIdentifier", "Unknown identifier."};
        case K::IncorrectNumberOfIdentifiers:
            return {"IncorrectNumberOfIdentifiers", "Incorrect number of identifiers."};
        case K::MalformedSigningKey:
            return {"MalformedSigningKey", "Malformed signing key encoding."};
        case K::MalformedVerifyingKey:
            return {"MalformedVerifyingKey", "Malformed verifying key encoding."};
        case K::MalformedSignature:
            return {"MalformedSignature", "Malformed signature encoding."};
        case K::InvalidSignature:
            return {"InvalidSignature", "Invalid signature."};
        case K::DuplicatedShares:
            return {"DuplicatedShares", "Duplicated shares provided."};
        case K::IncorrectNumberOfShares:
            return {"IncorrectNumberOfShares", "Incorrect number of shares."};
        case K::IdentityCommitment:
            return {"IdentityCommitment", "Commitment equals the identity."};
        case K::MissingCommitment:
            return {"MissingCommitment",
                    "The Signing Package must contain the participant's Commitment."};
        case K::IncorrectCommitment:
            return {"IncorrectCommitment", "The participant's commitment is incorrect."};
        case K::IncorrectNumberOfCommitments:
            return {"IncorrectNumberOfCommitments", "Incorrect number of commitments."};
        case K::InvalidSignatureShare:
            return {"InvalidSignatureShare", "Invalid signature share."};
        case K::InvalidSecretShare:
            return {"InvalidSecretShare", "Invalid secret share."};
        case K::PackageNotFound:
            return {"PackageNotFound", "Round 1 package not found for Round 2 participant."};
        case K::IncorrectNumberOfPackages:
            return {"IncorrectNumberOfPackages", "Incorrect number of packages."};
        case K::IncorrectPackage:
            return {"IncorrectPackage", "The incorrect package was specified."};
        case K::DKGNotSupported:
            return {"DKGNotSupported", "The ciphersuite does not support DKG."};
        case K::InvalidProofOfKnowledge:
            return {"InvalidProofOfKnowledge", "The proof of knowledge is not valid."};
        case K::FieldError:
            return {"FieldError", "Error in scalar Field."};
        case K::GroupError:
            return {"GroupError", "Error in elliptic curve Group."};
        case K::InvalidCoefficient:
            return {"InvalidCoefficient", "Invalid coefficient"};
        case K::IdentifierDerivationNotSupported:
            return {"IdentifierDerivationNotSupported",
                    "The ciphersuite does not support deriving identifiers from strings."};
        case K::UnsupportedCiphersuite:
            return {"UnsupportedCiphersuite", "Unsupported ciphersuite."};
        case K::SerializationError:
            return {"SerializationError", "Error serializing value."};
        case K::DeserializationError:
            return {"DeserializationError", "Error deserializing value."};
    }
    // Fallback for a value outside the listed kinds; callers can therefore use both pointers
    // without a null check.
    return {"Unknown", "Unknown error."};
}

}  // namespace

// Gives the general message alone. Culprits and inner codes show up in debug_string() but not
// here.
std::string Error::to_string() const {
    return describe(kind_).text;
}

// Starts from the kind's name and appends the payload where there is one. A malformed scalar reads
// "FieldError(MalformedScalar)", while a kind without payload, such as InvalidSignature, stays a
// bare name.
std::string Error::debug_string() const {
    std::string out = describe(kind_).name;
    switch (kind_) {
        case Kind::InvalidSignatureShare: {
            out += " { culprits: [";
            // The separator goes before each entry but the first, so an empty list prints as "{
            // culprits: [] }".
            for (std::size_t i = 0; i < culprits_.size(); ++i) {
                if (i != 0) out += ", ";
                out += culprits_[i].debug_string();
            }
            out += "] }";
            break;
        }
        case Kind::InvalidSecretShare:
            out += " { culprit: ";
            // The culprit is wrapped in Some(...) here, because its absence is a normal state for
            // this kind. The proof-of-knowledge case below prints the identifier bare.
            out += culprit_ ? "Some(" + culprit_->debug_string() + ")" : std::string("None");
            out += " }";
            break;
        case Kind::InvalidProofOfKnowledge:
            out +=
                " { culprit: " + (culprit_ ? culprit_->debug_string() : std::string("None")) + " }";
            break;
        case Kind::FieldError:
            // Dereferencing is sound because this case has already fixed the kind, and
            // field_error() is empty only for other kinds.
            out += "(" + error::debug_string(*field_error()) + ")";
            break;
        case Kind::GroupError:
            out += "(" + error::debug_string(*group_error()) + ")";
            break;
        default:
            break;
    }
    return out;
}

}  // namespace quorix_core::error
