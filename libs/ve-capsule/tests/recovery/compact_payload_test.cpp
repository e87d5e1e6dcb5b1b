// Compact recovery payloads: the strict byte form, its assembly from hint
// bytes, and recipient-only recovery from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capsule_fixture.hpp"
#include "ve_capsule/recovery/compact_payload.hpp"
#include "ve_capsule/recovery/provision.hpp"
#include "ve_capsule/recovery/recover.hpp"

namespace {

using namespace ve_capsule::testing;
using ve_capsule::compact_payload::CompactRecoveryPayload;
using ve_capsule::error::Error;
using ve_capsule::hint::HintTarget;
using ve_capsule::hint::RecoveryHint;
using ve_capsule::hint::RecoveryPiece;
using ve_capsule::signature::Signature;

// The context and epoch go into the one HintTarget that is used both to seal the hints and to
// recover from them.
const crypto::Bytes kPayloadContext = {'c', 't', 'x'};
const crypto::Bytes kPayloadEpoch = {0, 0, 0, 3};

// A share cut into n pieces (piece i with index 2i + 1), each with the hint
// its helper seals through provisioning.
struct Recovery {
    PrivateKey recovery = key("recovery");
    PrivateKey share = key("share");
    // Filled in the constructor body, since it needs the public key of share, which the member
    // initialiser above has already set by then.
    HintTarget target;
    // Runs parallel to hints: entry i of both describes piece i, and the methods below pair them
    // by position.
    std::vector<std::uint32_t> indices;
    std::vector<crypto::ByteArray<65>> hints;

    // Usable for n from 1 to 6 where payload() is called: assembly refuses an empty set and a set
    // of seven, and payload() dereferences the result without a check. The random source has a
    // fixed seed, so it feeds the same bytes to sealing on every run.
    explicit Recovery(std::size_t n) {
        target = {share.public_key().point(), kPayloadContext, kPayloadEpoch};
        crypto::DeterministicRandom rng(7);
        const auto pieces = additive_pieces(share, n, "piece");
        for (std::size_t i = 0; i < n; ++i) {
            // Gives 1, 3, 5 and so on: strictly increasing, as the payload requires, but with
            // gaps, so the tests also show that indices need not be consecutive.
            indices.push_back(static_cast<std::uint32_t>(2 * i + 1));
            hints.push_back(*ve_capsule::provision::seal_recovery_hint(
                pieces[i].scalar(), recovery.public_key(), target, indices.back(), rng));
        }
    }

    // The hints as raw bytes, the input that assembly takes; pieces() gives the same hints parsed,
    // as CompactRecoveryPayload::create takes them.
    std::vector<ve_capsule::provision::HintPiece> hint_pieces() const {
        std::vector<ve_capsule::provision::HintPiece> out;
        for (std::size_t i = 0; i < hints.size(); ++i) out.push_back({indices[i], hints[i]});
        return out;
    }

    crypto::Bytes payload() const {
        return *ve_capsule::provision::assemble_recipient_recovery_payload(share.public_key(),
                                                                           hint_pieces());
    }

    std::vector<RecoveryPiece> pieces() const {
        std::vector<RecoveryPiece> out;
        for (std::size_t i = 0; i < hints.size(); ++i)
            out.push_back({indices[i], *RecoveryHint::from_canonical_bytes(hints[i])});
        return out;
    }
};

// The error the reader gives for these bytes. If they are accepted, it returns a Verification
// error instead, which matches no expected entry of the reader table, so a wrongly accepted form
// fails its comparison rather than passing unnoticed.
Error refusal(crypto::ByteView bytes) {
    auto p = CompactRecoveryPayload::from_canonical_bytes(bytes);
    return p ? Error::Verification("accepted") : p.error();
}

// Overwrites four bytes in big-endian order, so 5 becomes 00 00 00 05. The buffer must already
// reach at + 4, as nothing here grows it.
void put_u32(crypto::Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

TEST(CompactPayload, RecipientOnlyPayloadsRecoverTheSealedShare) {
    // One piece and six are the smallest and largest counts a payload may hold; zero and seven are
    // refused in the tests below.
    for (std::size_t n : {1u, 6u}) {
        const Recovery r(n);
        const crypto::Bytes bytes = r.payload();
        // The bytes before the first piece number 76, each piece takes 69 (a 4-byte index and a
        // 65-byte hint), and a 4-byte gate count of zero closes the payload: 76 + 69 + 4 = 149,
        // and 76 + 6·69 + 4 = 494.
        EXPECT_EQ(bytes.size(), n == 1 ? 149u : 494u);
        auto payload = CompactRecoveryPayload::from_canonical_bytes(bytes);
        ASSERT_TRUE(payload) << payload.error().debug_string();
        EXPECT_FALSE(payload->is_gated());
        EXPECT_EQ(payload->pieces().size(), n);
        EXPECT_EQ(payload->to_canonical_bytes(), bytes);
        // The 65 bytes of a piece after its index are the hint's own.
        EXPECT_TRUE(std::equal(r.hints[0].begin(), r.hints[0].end(), bytes.begin() + 76 + 4));

        auto secret = ve_capsule::recover::recover_recipient_secret_from_payload(
            *payload, r.recovery, r.target);
        ASSERT_TRUE(secret) << secret.error().debug_string();
        EXPECT_EQ(secret->scalar(), r.share.scalar()) << n;

        // Another recovery key unmasks something else.
        EXPECT_EQ(
            ve_capsule::recover::recover_recipient_secret_from_payload(*payload, key("stranger"),
                                                                       r.target)
                .error(),
            Error::Verification("recovered secret does not reconstruct the certified target VS"));
    }
}

TEST(CompactPayload, RecoveryRefusesGatedPayloadsFirstThenAnotherTarget) {
    const Recovery r(2);
    auto gated = CompactRecoveryPayload::create(r.target.vs, {pub("gate").point()}, r.pieces(),
                                                Signature::schnorr({}));
    // The payload must exist before it is dereferenced below, so a failed creation ends the test
    // here.
    ASSERT_TRUE(gated);
    // Refused before the target is compared, with a context that would fail
    // every later check too.
    const HintTarget wrong{pub("elsewhere").point(), {}, {}};
    EXPECT_EQ(
        ve_capsule::recover::recover_recipient_secret_from_payload(*gated, r.recovery, wrong)
            .error(),
        Error::Verification(
            "recipient-only recovery rejects a gated payload; gated recovery is interactive"));
    // The same wrong target with a payload that has no gates: it gets past the gating check, so
    // the refusal now comes from comparing the target. The recovery key is the right one, so it
    // cannot be the cause.
    auto plain = CompactRecoveryPayload::from_canonical_bytes(r.payload());
    EXPECT_EQ(
        ve_capsule::recover::recover_recipient_secret_from_payload(*plain, r.recovery, wrong)
            .error(),
        Error::Verification("compact recovery payload target does not match the certified target"));
}

TEST(CompactPayload, CreateChecksInOrderAndSortsTheGates) {
    const Recovery r(2);
    const auto pieces = r.pieces();
    const Point vs = r.target.vs;
    const Point g1 = pub("gate-1").point(), g2 = pub("gate-2").point();
    // Seven copies of one piece also share one index, so the expected text shows that the count is
    // checked before the index order. The six equal gates below do the same for the gate cap and
    // the duplicate check.
    const std::vector<RecoveryPiece> seven(7, pieces[0]);
    const Signature sig = Signature::schnorr({});
    // Keeps the two sealed hints and changes only their indices, so that the order of the indices
    // is the only thing wrong with the list.
    auto reindexed = [&](std::uint32_t a, std::uint32_t b) {
        return std::vector<RecoveryPiece>{{a, pieces[0].hint}, {b, pieces[1].hint}};
    };
    // Each row expects one refusal text. A default Point() is the identity, used both as target
    // and as gate. The duplicate gate row puts another gate between the equal ones, so comparing
    // neighbours in the order given would not find it.
    const struct {
        const char* name;
        Point target;
        std::vector<Point> gates;
        std::vector<RecoveryPiece> pieces;
        std::optional<Signature> signature;
        const char* text;
    } cases[] = {
        {"VS identity",
         Point(),
         {},
         pieces,
         std::nullopt,
         "compact recovery payload VS is the identity"},
        {"no pieces", vs, {}, {}, std::nullopt, "compact recovery payload has no pieces"},
        {"seven pieces",
         vs,
         {},
         seven,
         std::nullopt,
         "compact recovery payload has too many pieces"},
        {"indices 3, 3",
         vs,
         {},
         reindexed(3, 3),
         std::nullopt,
         "compact recovery payload pieces are not in strictly increasing index order"},
        {"indices 5, 2",
         vs,
         {},
         reindexed(5, 2),
         std::nullopt,
         "compact recovery payload pieces are not in strictly increasing index order"},
        {"six gates", vs, std::vector<Point>(6, g1), pieces, sig,
         "compact recovery payload has too many gates"},
        {"identity gate",
         vs,
         {g1, Point()},
         pieces,
         sig,
         "compact recovery payload gate is the identity"},
        {"duplicate gate",
         vs,
         {g1, g2, g1},
         pieces,
         sig,
         "compact recovery payload has a duplicate gate"},
        {"gates without signature",
         vs,
         {g1},
         pieces,
         std::nullopt,
         "compact recovery payload must be gated (roster + signature) or recipient-only "
         "(neither)"},
        {"signature without gates",
         vs,
         {},
         pieces,
         sig,
         "compact recovery payload must be gated (roster + signature) or recipient-only "
         "(neither)"},
    };
    for (const auto& c : cases) {
        auto p = CompactRecoveryPayload::create(c.target, c.gates, c.pieces, c.signature);
        ASSERT_FALSE(p) << c.name;
        EXPECT_EQ(p.error(), Error::DegenerateInput(c.text)) << c.name;
    }

    auto gated = CompactRecoveryPayload::create(vs, {g1, g2, pub("gate-3").point()}, pieces, sig);
    ASSERT_TRUE(gated);
    // Creation sorts the gates by their compressed bytes, whatever order the caller gave. The
    // strict comparison also rules out equal neighbours.
    const auto gates = gated->gates();
    for (std::size_t i = 1; i < gates.size(); ++i)
        EXPECT_LT(*gates[i - 1].to_compressed(), *gates[i].to_compressed());
    const crypto::Bytes bytes = gated->to_canonical_bytes();
    // By the layout, two pieces and three gates take 76 + 2·69 + 4 + 3·33 + 65 = 382 bytes, the
    // last 65 being a scheme byte and a 64-byte signature.
    EXPECT_EQ(bytes.size(), ve_capsule::compact_payload::encoded_size(2, 3, true));
    auto back = CompactRecoveryPayload::from_canonical_bytes(bytes);
    ASSERT_TRUE(back) << back.error().debug_string();
    EXPECT_TRUE(back->is_gated());
    EXPECT_EQ(back->to_canonical_bytes(), bytes);
}

// The offsets used here: magic in bytes 0 to 37, version at 38, VS at 39 to 71, piece count at 72
// to 75, then the pieces from 76. With two pieces the gate count is at 214, followed by the
// 33-byte gates and the signature, if there are any.
TEST(CompactPayload, ReaderRefusesEveryOtherForm) {
    const Recovery r(2);
    const crypto::Bytes plain = r.payload();  // 218 bytes: 80 + 2·69
    const std::size_t gate_count_at = 76 + 2 * 69;
    auto gated_payload =
        CompactRecoveryPayload::create(r.target.vs, {pub("gate-1").point(), pub("gate-2").point()},
                                       r.pieces(), Signature::schnorr({}));
    const crypto::Bytes gated = gated_payload->to_canonical_bytes();

    // Takes the bytes by value, so each change works on its own copy and plain and gated stay
    // intact for the next case.
    auto edit = [](crypto::Bytes b, auto change) {
        change(b);
        return b;
    };
    auto prefix = [&](std::size_t n) { return crypto::Bytes(plain.begin(), plain.begin() + n); };
    // The two gates written in the other order.
    const crypto::Bytes swapped_gates = edit(gated, [&](crypto::Bytes& b) {
        // The first gate lies at 218 to 250 and the second at 251 to 283. Both still decode as
        // points, so only their order is wrong, and the reader must refuse it rather than sort it
        // silently.
        std::swap_ranges(b.begin() + gate_count_at + 4, b.begin() + gate_count_at + 37,
                         b.begin() + gate_count_at + 37);
    });
    const crypto::Bytes equal_gates = edit(gated, [&](crypto::Bytes& b) {
        std::copy(b.begin() + gate_count_at + 4, b.begin() + gate_count_at + 37,
                  b.begin() + gate_count_at + 37);
    });
    // Piece indices 5, 2 and 3, 3 in otherwise good bytes.
    const crypto::Bytes indices_5_2 = edit(plain, [&](crypto::Bytes& b) {
        put_u32(b, 76, 5);
        put_u32(b, 76 + 69, 2);
    });
    const crypto::Bytes indices_3_3 = edit(plain, [&](crypto::Bytes& b) {
        put_u32(b, 76, 3);
        put_u32(b, 76 + 69, 3);
    });
    // The gate count stays zero, which means no signature follows, so these 65 bytes are left
    // over. The opposite case below keeps two gates and cuts off the 65 bytes the count calls for.
    crypto::Bytes with_signature = plain;
    with_signature.push_back(0x01);
    with_signature.resize(with_signature.size() + 64, 0);
    const crypto::Bytes no_signature(gated.begin(), gated.end() - 65);
    const crypto::Bytes scheme_2 = edit(gated, [](crypto::Bytes& b) { b[b.size() - 65] = 0x02; });
    crypto::Bytes long_signature = gated;
    long_signature.push_back(0);
    // A count of 7 over bytes that hold no piece at all, and a count of 2
    // over one piece's bytes.
    crypto::Bytes count_7 = prefix(72);
    // No piece follows, so the count is wrong in two ways; the expected text shows that the cap is
    // checked before the remaining input. The gate count of 6 below tests the same order.
    crypto::append_u32_be(count_7, 7);
    // The count field in plain already says 2, so cutting after the first piece is enough.
    crypto::Bytes count_2 = prefix(76 + 69);
    const crypto::Bytes gates_6 =
        edit(plain, [&](crypto::Bytes& b) { put_u32(b, gate_count_at, 6); });
    const crypto::Bytes gates_1 =
        edit(plain, [&](crypto::Bytes& b) { put_u32(b, gate_count_at, 1); });
    // Offset 80 is the first byte of the first hint, just after its 4-byte index, where a point's
    // tag is expected.
    const crypto::Bytes bad_hint = edit(plain, [](crypto::Bytes& b) { b[80] = 0x05; });
    // All 33 bytes of VS become zero, which is the encoding of the identity. It decodes, so the
    // refusal is DegenerateInput rather than PointDecode.
    const crypto::Bytes identity_vs =
        edit(plain, [](crypto::Bytes& b) { std::fill(b.begin() + 39, b.begin() + 72, 0); });
    const crypto::Bytes version_2 = edit(plain, [](crypto::Bytes& b) { b[38] = 2; });
    const crypto::Bytes magic = edit(plain, [](crypto::Bytes& b) { b[0] = 'V'; });

    auto decode = [](const char* t) { return Error::PointDecode(t); };
    const struct {
        const char* name;
        crypto::Bytes bytes;
        Error error;
    } cases[] = {
        {"37 bytes", prefix(37), decode("compact recovery payload: bad magic")},
        {"another magic", magic, decode("compact recovery payload: bad magic")},
        {"38 bytes", prefix(38), decode("compact recovery payload: truncated")},
        {"version 2", version_2, decode("compact recovery payload: unsupported version")},
        {"71 bytes", prefix(71), decode("compact recovery payload: truncated")},
        {"75 bytes", prefix(75), decode("compact recovery payload: truncated")},
        {"VS identity", identity_vs,
         Error::DegenerateInput("compact recovery payload VS is the identity")},
        {"piece count 7", count_7, decode("compact recovery payload: list count exceeds cap")},
        {"piece count 2, one piece", count_2,
         decode("compact recovery payload: list count exceeds input")},
        {"a bad hint", bad_hint,
         decode("non-canonical SEC1 tag: identity is 33 zero bytes, points are compressed "
                "0x02/0x03")},
        {"no gate count", prefix(gate_count_at + 3), decode("compact recovery payload: truncated")},
        {"gate count 6", gates_6, decode("compact recovery payload: list count exceeds cap")},
        {"gate count 1, no gate", gates_1,
         decode("compact recovery payload: list count exceeds input")},
        {"indices 5, 2", indices_5_2,
         Error::DegenerateInput(
             "compact recovery payload pieces are not in strictly increasing index order")},
        {"indices 3, 3", indices_3_3,
         Error::DegenerateInput(
             "compact recovery payload pieces are not in strictly increasing index order")},
        {"recipient-only with a signature", with_signature,
         decode("compact recovery payload: trailing bytes")},
        {"gated without its signature", no_signature,
         decode("compact recovery payload: truncated")},
        {"gated, scheme 2", scheme_2,
         decode("compact recovery payload: unsupported signature scheme")},
        {"gated, 65 signature bytes", long_signature,
         decode("compact recovery payload: trailing bytes")},
        {"gates out of order", swapped_gates,
         decode("compact recovery payload: non-canonical encoding")},
        {"equal gates", equal_gates,
         Error::DegenerateInput("compact recovery payload has a duplicate gate")},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.bytes), c.error) << c.name;
}

TEST(CompactPayload, AssemblyRefusesBadPieceSets) {
    const Recovery r(2);
    const auto pieces = r.hint_pieces();
    // Reads the error directly, so it is meant only for piece sets that assembly refuses.
    auto assemble = [&](std::vector<ve_capsule::provision::HintPiece> p) {
        return ve_capsule::provision::assemble_recipient_recovery_payload(r.share.public_key(), p)
            .error();
    };
    EXPECT_EQ(assemble({}),
              Error::DegenerateInput("recipient recovery payload needs at least one piece"));
    // The copies repeat one index as well, yet the piece count is what gets reported, so it is
    // checked first.
    EXPECT_EQ(assemble(std::vector<ve_capsule::provision::HintPiece>(7, pieces[0])),
              Error::DegenerateInput("recipient recovery payload exceeds the maximum piece count"));
    EXPECT_EQ(assemble({pieces[1], pieces[0]}),
              Error::DegenerateInput(
                  "compact recovery payload pieces are not in strictly increasing index order"));
    // One byte short of the 65 a hint takes. It is a view into r.hints, so r must outlive it. The
    // index and the first piece stay good, which leaves the length as the only fault.
    const crypto::ByteView short_hint = crypto::ByteView(r.hints[1]).first(64);
    EXPECT_EQ(assemble({pieces[0], {pieces[1].index, short_hint}}),
              Error::PointDecode("recovery hint: truncated"));
}

}  // namespace
