/*
 * Pins down what an Error says about itself. The first test checks the fixed display text of the
 * error kinds; the second checks the debug form, which also carries the culprits or the inner
 * field or group error. Both build plain kinds straight from the enum and data-carrying ones
 * through the factory functions, with small identifiers from the test helpers. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "quorix_core/error.hpp"
#include "test_util.hpp"

namespace quorix_core {
namespace {

using K = Error::Kind;
using test::id;

TEST(Error, DisplayTexts) {
    // The display text leaves out the data: the rows with culprits 1 and 2, culprit 3 and no
    // culprit all expect a plain sentence.
    const std::vector<std::pair<Error, const char*>> cases = {
        {K::InvalidMinSigners, "min_signers must be at least 2 and not larger than max_signers"},
        {K::InvalidMaxSigners, "max_signers must be at least 2"},
        {K::InvalidCoefficients, "coefficients must have min_signers-1 elements"},
        {K::MalformedIdentifier, "Malformed identifier is unserializable."},
        {K::DuplicatedIdentifier, "Duplicated identifier."},
        {K::UnknownIdentifier, "Unknown identifier."},
        {K::IncorrectNumberOfIdentifiers, "Incorrect number of identifiers."},
        {K::MalformedSigningKey, "Malformed signing key encoding."},
        {K::MalformedVerifyingKey, "Malformed verifying key encoding."},
        {K::MalformedSignature, "Malformed signature encoding."},
        {K::InvalidSignature, "Invalid signature."},
        {K::DuplicatedShares, "Duplicated shares provided."},
        {K::IncorrectNumberOfShares, "Incorrect number of shares."},
        {K::IdentityCommitment, "Commitment equals the identity."},
        {K::MissingCommitment, "The Signing Package must contain the participant's Commitment."},
        {K::IncorrectCommitment, "The participant's commitment is incorrect."},
        {K::IncorrectNumberOfCommitments, "Incorrect number of commitments."},
        {Error::invalid_signature_share({id(1), id(2)}), "Invalid signature share."},
        {Error::invalid_secret_share(id(3)), "Invalid secret share."},
        {Error::invalid_secret_share(std::nullopt), "Invalid secret share."},
        {K::PackageNotFound, "Round 1 package not found for Round 2 participant."},
        {K::IncorrectNumberOfPackages, "Incorrect number of packages."},
        {K::IncorrectPackage, "The incorrect package was specified."},
        {K::DKGNotSupported, "The ciphersuite does not support DKG."},
        {Error::invalid_proof_of_knowledge(id(4)), "The proof of knowledge is not valid."},
        {Error::field(error::FieldError::InvalidZeroScalar), "Error in scalar Field."},
        {Error::group(error::GroupError::MalformedElement), "Error in elliptic curve Group."},
        {K::InvalidCoefficient, "Invalid coefficient"},
        {K::IdentifierDerivationNotSupported,
         "The ciphersuite does not support deriving identifiers from strings."},
        {K::SerializationError, "Error serializing value."},
        {K::DeserializationError, "Error deserializing value."},
    };
    // Every variant but UnsupportedCiphersuite, whose text is free.
    std::set<Error::Kind> kinds;
    // The set drops repeated kinds, so it measures how many kinds the table covers, not how many
    // rows it has.
    for (const auto& c : cases) kinds.insert(c.first.kind());
    // The table has 31 rows, but invalid_secret_share appears twice, with and without a culprit,
    // which leaves 30 kinds. A new kind needs its own row and a higher number here.
    EXPECT_EQ(kinds.size(), 30u);
    // The match is exact, including the final period, which some texts have and others lack.
    for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
    EXPECT_FALSE(Error(K::UnsupportedCiphersuite).to_string().empty());
}

TEST(Error, DebugFormsCarryTheData) {
    // Identifiers print as 64 hex digits, most significant first, so 1 and 2 differ only in the
    // last digit.
    const std::string one =
        "Identifier(\"0000000000000000000000000000000000000000000000000000000000000001\")";
    const std::string two =
        "Identifier(\"0000000000000000000000000000000000000000000000000000000000000002\")";
    // Several culprits print as a bracketed list in the order they were given.
    EXPECT_EQ(Error::invalid_signature_share({id(1), id(2)}).debug_string(),
              "InvalidSignatureShare { culprits: [" + one + ", " + two + "] }");
    EXPECT_EQ(Error::invalid_secret_share(id(1)).debug_string(),
              "InvalidSecretShare { culprit: Some(" + one + ") }");
    // A missing culprit is printed as None rather than left out, so the two forms of this error
    // stay distinguishable in logs.
    EXPECT_EQ(Error::invalid_secret_share(std::nullopt).debug_string(),
              "InvalidSecretShare { culprit: None }");
    EXPECT_EQ(Error::invalid_proof_of_knowledge(id(2)).debug_string(),
              "InvalidProofOfKnowledge { culprit: " + two + " }");
    // Field and group errors wrap the name of the inner error in parentheses, while a kind without
    // data, such as InvalidSignature below, prints its bare name.
    EXPECT_EQ(Error::group(error::GroupError::InvalidNonPrimeOrderElement).debug_string(),
              "GroupError(InvalidNonPrimeOrderElement)");
    EXPECT_EQ(Error::field(error::FieldError::MalformedScalar).debug_string(),
              "FieldError(MalformedScalar)");
    EXPECT_EQ(Error(K::InvalidSignature).debug_string(), "InvalidSignature");
    EXPECT_EQ(error::debug_string(error::GroupError::MalformedElement), "MalformedElement");
    EXPECT_EQ(error::debug_string(error::GroupError::InvalidIdentityElement),
              "InvalidIdentityElement");

    // The accessors must return the stored data itself, not just its printed form.
    EXPECT_EQ(Error::invalid_signature_share({id(1)}).culprits(), std::vector{id(1)});
    EXPECT_EQ(Error::group(error::GroupError::MalformedElement).group_error(),
              error::GroupError::MalformedElement);
    // An error of another kind has no group error to give, so the result tests false.
    EXPECT_FALSE(Error(K::InvalidSignature).group_error());
    // Equality looks at the data as well as the kind: these two share the kind and the display
    // text and differ only in the culprit.
    EXPECT_NE(Error::invalid_secret_share(id(1)), Error::invalid_secret_share(std::nullopt));
}

}  // namespace
}  // namespace quorix_core
