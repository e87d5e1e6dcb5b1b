/*
 * Pins the text forms, payload accessors and move-only nature of relvo_core::Error. The static
 * assertions hold the type's traits at compile time; the tests build errors through its factories
 * and compare exact strings, so a change to a name, a separator or an indent fails here. Two
 * tables follow the numeric order of the enums, which makes reordering an enumerator a visible
 * change. The last test follows one payload through moves and into a Result.
 */
#include "relvo_core/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace {

using relvo_core::ChainFault;
using relvo_core::Error;

// An error is moved to its consumer, never shared or compared.
static_assert(!std::is_copy_constructible_v<Error>);
static_assert(!std::is_copy_assignable_v<Error>);
// With no copy to fall back on, a move that could throw would cost a std::vector of errors its
// strong guarantee on reallocation.
static_assert(std::is_nothrow_move_constructible_v<Error>);
// With no equality to use, the tests below compare errors by kind() or debug_string().
static_assert(!std::equality_comparable<Error>);
static_assert(sizeof(ChainFault) == 1);

// Every kind by its tag: the declared order and the names the debug form uses.
TEST(Error, KindsInDeclaredOrder) {
    // The position is the tag: Capsule is 0 and Conflict is 19. A kind inserted in the middle
    // shifts the later ones and fails, but one appended after Conflict has to be added here by
    // hand, since the loop runs over this list.
    const std::vector<std::string> names = {"Capsule",        "Frost",     "CommitmentMismatch",
                                            "BadSignerSet",   "BadGroup",  "Decrypt",
                                            "BufferTooSmall", "Malformed", "Expired",
                                            "Replayed",       "Busy",      "WrongSealed",
                                            "Piece",          "Channel",   "Pairing",
                                            "State",          "Forked",    "StaleState",
                                            "Chain",          "Conflict"};
    for (std::size_t tag = 0; tag < names.size(); ++tag)
        EXPECT_EQ(relvo_core::name(static_cast<Error::Kind>(tag)), names[tag]) << tag;

    // Positions are values here too, from UnknownAnchor at 0 to RoomList at 9.
    const std::vector<std::string> faults = {"UnknownAnchor", "BrokenLink", "Epoch", "Tombstone",
                                             "RecoveryKey",   "Unverified", "Shape", "Change",
                                             "Sibling",       "RoomList"};
    for (std::size_t v = 0; v < faults.size(); ++v) {
        // Chain shows the fault by its name alone inside the parentheses.
        EXPECT_EQ(Error::chain(static_cast<ChainFault>(v)).debug_string(),
                  "Chain(" + faults[v] + ")");
    }
}

TEST(Error, DebugForms) {
    struct Case {
        Error error;
        std::string debug;
    };
    // A plain array builds each Case in place. A std::vector filled from an initializer list would
    // copy its elements, which Error forbids. Conflict prints its key bytes in decimal, including
    // the zeros that a short initializer such as {2, 255, 16} leaves behind.
    Case cases[] = {
        {Error::busy(), "Busy"},
        {Error::stale_state(), "StaleState"},
        {Error::commitment_mismatch(), "CommitmentMismatch"},
        {Error::malformed("truncated"), R"(Malformed("truncated"))"},
        {Error::state("not a member"), R"(State("not a member"))"},
        {Error::pairing("the code didn't match"), R"(Pairing("the code didn't match"))"},
        // Quotes and backslashes are escaped as in a string literal.
        {Error::malformed(R"(say "hi" \ then)"), R"(Malformed("say \"hi\" \\ then"))"},
        {Error::state("tab\there\nline"), R"(State("tab\there\nline"))"},
        {Error::conflict({}),
         "Conflict([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
         "0, 0, 0, 0, 0, 0, 0, 0])"},
        {Error::conflict({2, 255, 16}),
         "Conflict([2, 255, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
         "0, 0, 0, 0, 0, 0, 0, 0])"},
        // The nested error shows in its own debug form.
        {Error::capsule(ve_capsule::error::Error::Verification("range proof failed")),
         R"(Capsule(Verification("range proof failed")))"},
        {Error::capsule(ve_capsule::error::Error::PointDecode("not a point")),
         R"(Capsule(PointDecode("not a point")))"},
        {Error::frost(quorix_core::Error::Kind::InvalidSignature), "Frost(InvalidSignature)"},
        {Error::channel(pelu_channel::error::ChannelError::envelope_error("no \"reader\"")),
         R"(Channel(EnvelopeError { reason: "no \"reader\"" }))"},
        {Error::channel(pelu_channel::error::ChannelError::payload_too_large(9, 8)),
         "Channel(PayloadTooLarge { size: 9, max: 8 })"},
        {Error::channel(pelu_channel::error::ChannelError::replay_detected()),
         "Channel(ReplayDetected)"},
        {Error::frost(quorix_core::Error::field(quorix_core::error::FieldError::InvalidZeroScalar)),
         "Frost(FieldError(InvalidZeroScalar))"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.debug_string(), c.debug);
}

// A payload moves to a line of its own, indented by four spaces and followed by a comma. A kind
// without one, such as Busy, stays on a single line.
TEST(Error, PrettyFormPutsThePayloadOnItsOwnLine) {
    EXPECT_EQ(Error::malformed("truncated").pretty_debug_string(),
              "Malformed(\n    \"truncated\",\n)");
    EXPECT_EQ(Error::chain(ChainFault::Sibling).pretty_debug_string(), "Chain(\n    Sibling,\n)");
    EXPECT_EQ(Error::busy().pretty_debug_string(), "Busy");
    // Only the outer error is spread out; the nested one keeps its one-line debug form.
    EXPECT_EQ(
        Error::capsule(ve_capsule::error::Error::DegenerateInput("public key is the identity"))
            .pretty_debug_string(),
        "Capsule(\n    DegenerateInput(\"public key is the identity\"),\n)");
}

// Each accessor answers only for its own kinds and otherwise gives an empty optional or a null
// pointer, so callers test the result before using it.
TEST(Error, TextAndPayloads) {
    EXPECT_EQ(Error::malformed("truncated").text(), "truncated");
    EXPECT_EQ(Error::pairing("p").text(), "p");
    EXPECT_EQ(Error::state("s").text(), "s");
    EXPECT_FALSE(Error::busy().text());
    // Chain and Conflict do carry a payload, but not as text, so text() is empty for them as it is
    // for Busy.
    EXPECT_FALSE(Error::chain(ChainFault::Epoch).text());
    EXPECT_FALSE(Error::conflict({}).text());

    EXPECT_EQ(Error::chain(ChainFault::RoomList).chain_fault(), ChainFault::RoomList);
    EXPECT_FALSE(Error::malformed("x").chain_fault());

    const Error::MemberKeyBytes key{3, 1, 4};
    // The temporary error lives until the end of the full expression, so the pointer is used
    // within the statement that obtained it.
    ASSERT_NE(Error::conflict(key).conflict_key(), nullptr);
    EXPECT_EQ(*Error::conflict(key).conflict_key(), key);
    EXPECT_EQ(Error::busy().conflict_key(), nullptr);

    // Named, unlike the temporaries above, because its pointer is read over several statements.
    const Error frost = Error::frost(quorix_core::Error::Kind::IncorrectCommitment);
    ASSERT_NE(frost.frost_error(), nullptr);
    EXPECT_EQ(frost.frost_error()->kind(), quorix_core::Error::Kind::IncorrectCommitment);
    EXPECT_EQ(Error::busy().frost_error(), nullptr);

    const Error capsule = Error::capsule(ve_capsule::error::Error::Verification("v"));
    ASSERT_NE(capsule.capsule_error(), nullptr);
    EXPECT_EQ(capsule.capsule_error()->kind(), ve_capsule::error::Error::Kind::Verification);
    EXPECT_EQ(capsule.capsule_error()->text(), "v");
    EXPECT_EQ(frost.capsule_error(), nullptr);

    const Error channel = Error::channel(pelu_channel::error::ChannelError::ecdh_failed("r"));
    ASSERT_NE(channel.channel_error(), nullptr);
    EXPECT_EQ(channel.channel_error()->kind(), pelu_channel::error::ChannelError::Kind::EcdhFailed);
    EXPECT_EQ(channel.channel_error()->reason(), "r");
    EXPECT_EQ(capsule.channel_error(), nullptr);
}

TEST(Error, MovesKeepTheirPayload) {
    // An empty culprit list still prints, as "culprits: []", which shows that the nested payload
    // survived the move.
    Error a = Error::frost(quorix_core::Error::invalid_signature_share({}));
    Error b = std::move(a);
    EXPECT_EQ(b.kind(), Error::Kind::Frost);
    EXPECT_EQ(b.debug_string(), "Frost(InvalidSignatureShare { culprits: [] })");
    // The second move goes through fail() into a Result, which then tests false and gives the
    // error back through error().
    relvo_core::Result<int> r = relvo_core::fail(std::move(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Frost);
}

}  // namespace
