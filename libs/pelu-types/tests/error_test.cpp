/*
 * Pins the exact wording of CryptoError messages and checks the enum texts, the position of one
 * alternative in the variant, and equality. display_cases builds a table of errors, through
 * factory functions or directly from the alternative structs, and one test renders the rows and
 * compares whole strings. The remaining tests cover what the table cannot show: that a bare
 * ValidationContext renders like the error wrapping it, that operations have two spellings, and
 * that equality looks at contents. A change to a template, an optional part or an enum text
 * therefore has to be made here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelu_types/error.hpp"

using pelu_types::error::CryptoError;
using pelu_types::error::Operation;
using pelu_types::error::SecurityViolation;
using pelu_types::error::SerializationDirection;
using pelu_types::error::ValidationContext;

namespace {

// One row: a ready-built error and the complete text it must render to, with no partial matching.
struct Case {
    CryptoError error;
    std::string text;
};

// The rows are grouped by alternative, and optional parts are left out one at a time so that each
// bracketed suffix is seen both present and absent.
std::vector<Case> display_cases() {
    using E = CryptoError;
    // Stands for an absent text part. Absent rounds and operations are written std::nullopt
    // instead, because an optional string does not convert to those types.
    const std::optional<std::string> none;
    // E::validation takes the party before expected and got, while the text prints it last. With
    // "<= 10" but no "11" the whole parenthesis disappears, yet a party given beside it still
    // shows, so the two suffixes are decided separately.
    return {
        // Validation: expected/got only together, then the party.
        {E::validation("threshold", "too small"), "validation error (threshold): too small"},
        {E::validation("threshold", "too small", none, "<= 10", "11"),
         "validation error (threshold): too small (expected <= 10, got 11)"},
        {E::validation("threshold", "too small", none, "<= 10", none),
         "validation error (threshold): too small"},
        {E::validation("threshold", "too small", none, none, "11"),
         "validation error (threshold): too small"},
        {E::validation("auth_key", "bad key", "020a1b3c"),
         "validation error (auth_key): bad key [party 020a1b3c]"},
        {E::validation("auth_key", "bad key", "020a1b3c", "<= 10", "11"),
         "validation error (auth_key): bad key (expected <= 10, got 11) [party 020a1b3c]"},
        {E::validation("auth_key", "bad key", "020a1b3c", "x", none),
         "validation error (auth_key): bad key [party 020a1b3c]"},
        {E::validation("auth_key", "bad key", "020a1b3c", none, "y"),
         "validation error (auth_key): bad key [party 020a1b3c]"},
        {E::validation("participants", "group count exceeds the certified-state bound", none,
                       "<= 10", "11"),
         "validation error (participants): group count exceeds the certified-state bound (expected "
         "<= 10, got 11)"},
        // OperationFailed: round before party; round 0 still shown.
        {E::OperationFailed{Operation::Keygen, "no quorum", std::nullopt, none},
         "keygen failed: no quorum"},
        {E::OperationFailed{Operation::Signing, "no quorum", 0, none},
         "signing failed: no quorum [round 0]"},
        {E::OperationFailed{Operation::ReconfigureGroup, "stuck", std::nullopt, "0211..ab12"},
         "reconfigure_group failed: stuck [party 0211..ab12]"},
        {E::OperationFailed{Operation::Repair, "stuck", 255, "p"},
         "repair failed: stuck [round 255] [party p]"},
        {E::OperationFailed{Operation::Refresh, "m", 3, none}, "refresh failed: m [round 3]"},
        // InvalidState.
        {E::InvalidState{"round 2", "round 1", std::nullopt},
         "invalid state: expected round 2, got round 1"},
        {E::InvalidState{"round 2", "round 1", Operation::ReconfigureGroup},
         "invalid state: expected round 2, got round 1 [operation reconfigure_group]"},
        // Security: sender before round.
        {E::Security{SecurityViolation::MaliciousParty, "bad share", none, std::nullopt},
         "security violation (malicious_party): bad share"},
        {E::Security{SecurityViolation::Authentication, "bad tag", "0211..ab12", std::nullopt},
         "security violation (authentication): bad tag [sender 0211..ab12]"},
        {E::Security{SecurityViolation::InsufficientAttestations, "2 of 3", none, 7},
         "security violation (insufficient_attestations): 2 of 3 [round 7]"},
        {E::Security{SecurityViolation::DuplicateMessage, "duplicate message received",
                     "02ab..cdef", 2},
         "security violation (duplicate_message): duplicate message received [sender 02ab..cdef] "
         "[round 2]"},
        // Serialization, Primitive, Derivation.
        {E::serialization(SerializationDirection::Deserialize, "a child roster", "failed"),
         "serialization error (deserialize, a child roster): failed"},
        {E::from_cbor_writer("out of memory"),
         "serialization error (serialize, cbor): out of memory"},
        {E::primitive("hkdf", "failed to derive persisted key share integrity key"),
         "hkdf error: failed to derive persisted key share integrity key"},
        {E::Derivation{"bad index", std::nullopt}, "derivation failed: bad index"},
        {E::Derivation{"bad index", "m/0/1"}, "derivation failed: bad index [path m/0/1]"},
    };
}

}  // namespace

TEST(CryptoError, EveryDisplayTemplateAndOptionalPart) {
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports all the
    // rows that differ.
    for (const auto& c : display_cases()) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(CryptoError, ValidationContextDisplaysLikeTheVariant) {
    // With all five parts filled, the comparison below takes in the optional clauses as well as
    // the fixed text.
    ValidationContext ctx{"f", "m", "p", "e", "g"};
    // This shows that the two renderings agree, not what they say; the wording itself is pinned by
    // the table.
    EXPECT_EQ(ctx.to_string(), CryptoError(ctx).to_string());
    EXPECT_EQ(CryptoError(ctx).kind(), CryptoError::Kind::Validation);
    // The null check must stop the test, since the next line dereferences the result. Each line
    // builds its own temporary error and uses the pointer within the same expression; a pointer
    // into that temporary would dangle if it were stored.
    ASSERT_NE(CryptoError(ctx).validation_context(), nullptr);
    EXPECT_EQ(*CryptoError(ctx).validation_context(), ctx);
}

TEST(CryptoError, EnumTextsAndNames) {
    // to_string gives the lower-case form seen in messages, such as "reconfigure_group", and name
    // gives the enumerator's spelling. The list is kept by hand, so a new operation is not covered
    // until it gets a row.
    const std::vector<std::pair<Operation, std::pair<std::string_view, std::string_view>>> ops = {
        {Operation::Keygen, {"keygen", "Keygen"}},
        {Operation::Signing, {"signing", "Signing"}},
        {Operation::ReconfigureGroup, {"reconfigure_group", "ReconfigureGroup"}},
        {Operation::Repair, {"repair", "Repair"}},
        {Operation::Refresh, {"refresh", "Refresh"}},
    };
    for (const auto& [op, texts] : ops) {
        EXPECT_EQ(to_string(op), texts.first);
        EXPECT_EQ(name(op), texts.second);
    }
    EXPECT_EQ(to_string(SecurityViolation::InsufficientAttestations), "insufficient_attestations");
    EXPECT_EQ(to_string(SerializationDirection::Serialize), "serialize");
}

TEST(CryptoError, VariantOrderAndEquality) {
    // The index counts from zero, so Derivation must stay the seventh alternative. Inserting or
    // moving an alternative ahead of it fails here, while appending one after it does not.
    EXPECT_EQ(CryptoError(CryptoError::Derivation{"x", std::nullopt}).variant().index(), 6u);
    EXPECT_EQ(CryptoError::primitive("frost", "m").kind(), CryptoError::Kind::Primitive);
    EXPECT_EQ(CryptoError::primitive("frost", "m"), CryptoError::primitive("frost", "m"));
    // The messages match and just the primitive's name differs, so equality has to compare that
    // name too.
    EXPECT_NE(CryptoError::primitive("frost", "m"), CryptoError::primitive("hkdf", "m"));
}
