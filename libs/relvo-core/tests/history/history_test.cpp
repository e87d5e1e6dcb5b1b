// The history's byte form, its caps and the shape rule, over hand-made
// records. Verification of real certified steps is in
// history_chain_test.cpp, over the fixture group.
#include "relvo_core/history/history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hand_made.hpp"
#include "relvo_core/wire/wire.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::history::check_shape;
using relvo_core::history::History;
using relvo_core::history::read_cbor;
using relvo_core::test::child_certificate;
using relvo_core::test::error_of;
using relvo_core::test::fill32;
using relvo_core::test::head_args;
using relvo_core::test::hex;
using relvo_core::test::id_of;
using relvo_core::test::must;
using relvo_core::test::cs::ChildPublicState;
using relvo_core::test::cs::SuccessorCertificate;

// Expected from check_shape itself and from verify() when the state a walk starts from is out of
// shape.
constexpr const char* kShape = "Chain(Shape)";

ChildPublicState head_state() {
    return must(head_args().build());
}

// A public key package too large for any head: the state's CBOR grows with it.
crypto::Bytes huge_package(std::size_t n) {
    // The filler doesn't have to parse as a package, as the tests that use it expect a refusal for
    // size.
    return crypto::Bytes(n, 0x5a);
}

TEST(HistoryBytes, RoundTripWithAndWithoutAnAnchorState) {
    const auto anchor_state = head_state();
    const auto anchor = id_of(anchor_state);
    // Both are made on the same anchor, not the second on the first. Creating and reading a
    // history take them all the same: whether steps follow one another is left to verify().
    const std::vector<SuccessorCertificate> certificates = {child_certificate(anchor, 1),
                                                            child_certificate(anchor, 2)};
    // Both forms go through the same checks, since the optional state shifts everything after the
    // flag.
    for (bool with_state : {false, true}) {
        const auto history = must(History::create(
            anchor, with_state ? std::optional(anchor_state) : std::nullopt, certificates));
        const auto bytes = must(history.to_bytes());
        // version, anchor, flag, [state], count, certificates.
        EXPECT_EQ(bytes[0], 1);
        // The version takes byte 0 and the anchor the 32 bytes from 1 to 32, which puts the flag
        // at 33.
        EXPECT_TRUE(std::equal(anchor.begin(), anchor.end(), bytes.begin() + 1));
        EXPECT_EQ(bytes[33], with_state ? 1 : 0);
        const auto back = History::from_bytes(bytes);
        ASSERT_TRUE(back) << error_of(back);
        EXPECT_EQ(*back, history);
        // Written again, the history gives the same bytes, not just an equal value.
        EXPECT_EQ(must(back->to_bytes()), bytes);
    }
    // A carried anchor state counts in the comparison, even with the same anchor and certificates.
    EXPECT_FALSE(must(History::create(anchor, std::nullopt, certificates)) ==
                 must(History::create(anchor, anchor_state, certificates)));
}

TEST(HistoryBytes, CreateRefusals) {
    const auto state = head_state();
    const auto anchor = id_of(state);
    const auto certificate = child_certificate(anchor, 1);

    // Ten is refused and nine is accepted, which puts the cap at nine. One certificate is repeated
    // throughout, so only the number of them can matter.
    EXPECT_EQ(error_of(History::create(anchor, std::nullopt,
                                       std::vector<SuccessorCertificate>(10, certificate))),
              R"(Malformed("a history holds too many certificates"))");
    EXPECT_EQ(error_of(History::create(anchor, std::nullopt,
                                       std::vector<SuccessorCertificate>(9, certificate))),
              "ok");
    EXPECT_EQ(error_of(History::create(fill32(0), state, {})),
              R"(Malformed("a history's anchor state isn't its anchor"))");

    auto big = head_args();
    // The package alone is larger than both caps, 32,768 bytes for a state and 65,536 for a
    // certificate, so one state serves for both refusals below.
    big.public_key_package = huge_package(70'000);
    const auto big_state = must(big.build());
    EXPECT_EQ(error_of(History::create(anchor, std::nullopt,
                                       {relvo_core::test::certificate_of(big_state)})),
              R"(Malformed("a history's certificate is too large"))");
    // Given with its own id, so the refusal is for its size and not for a wrong anchor.
    EXPECT_EQ(error_of(History::create(id_of(big_state), big_state, {})),
              R"(Malformed("a history's anchor state is too large"))");
}

TEST(HistoryBytes, ReadingRefusals) {
    const auto state = head_state();
    const auto anchor = id_of(state);
    // The smallest histories of both forms, with no certificates. The cases below cut or alter
    // their bytes.
    const auto with_state = must(must(History::create(anchor, state, {})).to_bytes());
    const auto bare = must(must(History::create(anchor, std::nullopt, {})).to_bytes());
    // Puts a valid version and anchor in front, so each case starts at the flag. The parts are
    // views of temporaries that live until the call's full expression ends, long enough for them
    // to be copied here.
    auto build = [&](std::initializer_list<crypto::ByteView> rest) {
        crypto::Bytes b = hex("01");
        b.insert(b.end(), anchor.begin(), anchor.end());
        for (auto part : rest) b.insert(b.end(), part.begin(), part.end());
        return b;
    };
    // Would fail if decoded as a record, so an error that names the flag or the count shows that
    // reading stopped before it.
    const crypto::Bytes garbage(40, 0xee);
    // After the flag and the count, of one byte each, a record has a length of four bytes, high
    // byte first. In 000100010001 the flag is 0, the count 1 and the length 0x00010001, or 65,537.
    // No record bytes follow, yet the error is "field too long" and not "truncated": the length is
    // held to its cap before the bytes are looked for. With length 5 and a single byte behind it,
    // the cap is kept and the answer is "truncated". The byte a0 is an empty CBOR map: well
    // formed, but neither a state nor a certificate.
    const std::vector<relvo_core::test::ReadCase> cases = {
        {"empty", {}, R"(Malformed("truncated"))"},
        {"version 2", hex("02"), R"(Malformed("unknown history version"))"},
        {"32 bytes", crypto::Bytes(bare.begin(), bare.begin() + 32), R"(Malformed("truncated"))"},
        {"no anchor flag", crypto::Bytes(bare.begin(), bare.begin() + 33),
         R"(Malformed("truncated"))"},
        // The flag and the count are refused before a record is decoded.
        {"anchor flag 2", build({hex("02"), garbage}), R"(Malformed("a history's anchor flag"))"},
        {"count 10", build({hex("000a"), garbage}),
         R"(Malformed("a history holds too many certificates"))"},
        {"no count", build({hex("00")}), R"(Malformed("truncated"))"},
        {"anchor state of 32,769 bytes", build({hex("0100008001")}),
         R"(Malformed("field too long"))"},
        {"anchor state not a state", build({hex("0100000001a0"), hex("00")}),
         R"(Malformed("a history's anchor state"))"},
        {"certificate of 65,537 bytes", build({hex("000100010001")}),
         R"(Malformed("field too long"))"},
        {"certificate not a certificate", build({hex("000100000001a0")}),
         R"(Malformed("a history's certificate"))"},
        {"certificate cut short", build({hex("00010000000500")}), R"(Malformed("truncated"))"},
        {"a byte left over", build({hex("0000"), hex("00")}), R"(Malformed("trailing bytes"))"},
        {"another anchor than the state's",
         [&] {
             auto b = with_state;
             // Byte 1 is the first of the anchor. The state behind it still decodes, but its id no
             // longer matches.
             b[1] ^= 1;
             return b;
         }(),
         R"(Malformed("a history's anchor state isn't its anchor"))"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(History::from_bytes(c.bytes)), c.error) << c.name;
    // The control: the bytes that the last case alters read well as they are.
    EXPECT_EQ(error_of(History::from_bytes(with_state)), "ok");
}

TEST(HistoryCbor, ReadTakesTheCanonicalBytesUnderTheCapOnly) {
    const auto state = head_state();
    const auto bytes = must(relvo_core::history::write_cbor(state));
    // The cap is inclusive: bytes of just that length are read, and with a cap one lower the same
    // bytes are refused.
    EXPECT_EQ(must(read_cbor<ChildPublicState>(bytes, "a state", bytes.size())), state);
    EXPECT_EQ(error_of(read_cbor<ChildPublicState>(bytes, "a state", bytes.size() - 1)),
              R"(Malformed("a state"))");
    // The cap is far above the length here, so it's the extra byte after a complete state that is
    // refused.
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_EQ(error_of(read_cbor<ChildPublicState>(longer, "a state", 1 << 20)),
              R"(Malformed("a state"))");
    // Well-formed bytes of one type aren't read as another.
    EXPECT_EQ(error_of(read_cbor<SuccessorCertificate>(bytes, "a certificate", 1 << 20)),
              R"(Malformed("a certificate"))");
}

TEST(HistoryShape, EveryRuleOfTheShape) {
    EXPECT_EQ(error_of(check_shape(head_state())), "ok");
    // The largest shape accepted: ten members and threshold 6. Eleven members and threshold 7 are
    // refused below.
    EXPECT_EQ(error_of(check_shape(must(head_args(10, 6).build()))), "ok");

    struct Case {
        const char* name;
        pelu_types::test::StateArgs args;
    };
    std::vector<Case> cases;
    {
        auto a = pelu_types::test::self_held_state_args(3);
        cases.push_back({"another construction", a});
    }
    {
        auto a = head_args();
        a.chain_code.reset();
        cases.push_back({"no chain code", a});
    }
    {
        auto a = head_args();
        // Already over the limit before the rest of the state is added.
        a.public_key_package = huge_package(33'000);
        cases.push_back({"over 32,768 bytes", a});
    }
    // Seven members are within the limit, as the ten above show, so the threshold is what is
    // refused.
    cases.push_back({"threshold 7", head_args(7, 7)});
    {
        auto a = head_args();
        a.participants[1] = pelu_types::test::capsule_member(2, 1);
        // The entry is made again from the changed member, so that the two agree and the rank is
        // what stands out.
        a.package_entries[1] = pelu_types::test::entry_for(a.participants[1]);
        cases.push_back({"a rank 1", a});
    }
    // Each of these still builds: the state's own constructor accepts them, and only check_shape
    // turns them down.
    for (const auto& c : cases)
        EXPECT_EQ(error_of(check_shape(must(c.args.build()))), kShape) << c.name;

    // States no constructor makes: eleven participants, and fewer
    // participants than the threshold.
    using Access = pelu_types::types::certified_state::ChildPublicStateTestAccess;
    // Three members and the eight numbered 4 to 11 make eleven. They are added to the finished
    // state directly, past the checks of its constructor.
    auto eleven = head_state();
    for (std::uint32_t i = 4; i <= 11; ++i)
        Access::participants(eleven).push_back(pelu_types::test::capsule_member(i, 0));
    EXPECT_EQ(error_of(check_shape(eleven)), kShape);
    // Starts as three members with threshold 3; taking one away leaves two, fewer than have to
    // sign.
    auto short_of = must(head_args(3, 3).build());
    Access::participants(short_of).pop_back();
    EXPECT_EQ(error_of(check_shape(short_of)), kShape);
}

TEST(HistoryVerify, AHistoryWithoutStepsNeedsItsAnchor) {
    const auto state = head_state();
    const auto anchor = id_of(state);
    const auto bare = must(History::create(anchor, std::nullopt, {}));
    const std::vector<ChildPublicState> other = {must(head_args(4).build())};
    // The anchor comes second, so it has to be found by its id and not by its place in the list.
    const std::vector<ChildPublicState> held = {other[0], state};

    auto checked = bare.verify(held);
    ASSERT_TRUE(checked) << error_of(checked);
    EXPECT_EQ(checked->fault(), nullptr);
    // whole() takes the result by move, so the fault is checked before this and the result isn't
    // used after it.
    auto whole = std::move(*checked).whole();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->states(), std::vector<ChildPublicState>{state});
    EXPECT_TRUE(whole->certificates().empty());
    // Asking for more steps than there are gives the whole history back: here 3 of none.
    EXPECT_EQ(whole->truncated(3), *whole);

    // An empty list, a list without the anchor and no list at all give the same error.
    const std::vector<ChildPublicState> none;
    EXPECT_EQ(error_of(bare.verify(none)), "Chain(UnknownAnchor)");
    EXPECT_EQ(error_of(bare.verify(other)), "Chain(UnknownAnchor)");
    EXPECT_EQ(error_of(bare.verify(std::nullopt)), "Chain(UnknownAnchor)");

    // A history that carries its anchor state verifies with nothing held.
    const auto carried = must(History::create(anchor, state, {}));
    auto own = carried.verify(std::nullopt);
    ASSERT_TRUE(own) << error_of(own);
    EXPECT_EQ(own->verified().states().size(), 1u);

    // A start out of shape is the result's error, not a fault.
    const auto seven = must(head_args(7, 7).build());
    // Its id matches, so create() accepts it: the shape isn't checked until the history is
    // verified.
    const auto bad_start = must(History::create(id_of(seven), seven, {}));
    EXPECT_EQ(error_of(bad_start.verify(std::nullopt)), kShape);
}

}  // namespace
