// Cases of sealed pieces, end to end: helpers seal their pieces of a share
// to a recovery key with a recovery hint each; the case of the capsules
// verifies against the share's commitment, the hints check against the
// capsules, and the recovery key's holder gets the share back from the
// compact payload of the hints. Each test seals only the pieces it needs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capsule_fixture.hpp"
#include "screen_util.hpp"
#include "ve_capsule/sealing/case.hpp"
#include "ve_capsule/recovery/compact_payload.hpp"
#include "ve_capsule/recovery/provision.hpp"
#include "ve_capsule/recovery/recover.hpp"

namespace {

using namespace ve_capsule::testing;
using ve_capsule::case_::Case;
using ve_capsule::error::Error;
using ve_capsule::hint::HintTarget;
using ve_capsule::hint::RecoveryHint;
using ve_capsule::provision::HintAndCapsule;

const crypto::Bytes kCaseEpoch = {0, 0, 0, 9};

crypto::Bytes binding_bytes(std::size_t n = 72) {
    crypto::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
}

// A share of the recovery key "recovery" cut into pieces, each sealed by
// its helper as a capsule and a hint with the piece's index.
struct SealedShare {
    PrivateKey recovery = key("recovery");
    PrivateKey share = key("share");
    crypto::Bytes binding = binding_bytes();
    std::vector<PrivateKey> pieces;
    std::vector<Capsule> capsules;
    std::vector<crypto::Bytes> capsule_bytes;
    std::vector<crypto::ByteArray<65>> hints;

    HintTarget target() const { return {share.public_key().point(), binding, kCaseEpoch}; }

    // Seals the first `sealed` of n pieces.
    SealedShare(std::size_t n, std::size_t sealed) : pieces(additive_pieces(share, n, "piece")) {
        crypto::DeterministicRandom rng(21);
        const PublicKey recipient = recovery.public_key();
        for (std::size_t i = 0; i < sealed; ++i) {
            auto c =
                ve_capsule::capsule::CapsuleBuilder<ve_capsule::capsule::ReconfigureShareContext>(
                    pieces[i].scalar(), recipient, {}, binding)
                    .seal(rng);
            if (!c) throw std::runtime_error("sealing failed: " + c.error().to_string());
            capsule_bytes.push_back(c->to_canonical_bytes());
            capsules.push_back(std::move(*c));
            hints.push_back(*ve_capsule::provision::seal_recovery_hint(
                pieces[i].scalar(), recipient, target(), static_cast<std::uint32_t>(i), rng));
        }
    }

    std::vector<HintAndCapsule> pairs() const {
        std::vector<HintAndCapsule> out;
        for (std::size_t i = 0; i < hints.size(); ++i) out.push_back({hints[i], capsule_bytes[i]});
        return out;
    }
};

TEST(TwoPieceCase, VerifiesOnOneAndEightWorkersAndItsHintsRecoverTheShare) {
    const SealedShare s(2, 2);
    auto c = Case::create(s.capsules);
    ASSERT_TRUE(c);
    for (const char* threads : {"1", "8"}) {
        ThreadsSetting setting(threads);
        auto v = c->verify(s.share.public_key(), s.recovery.public_key(), {}, s.binding);
        ASSERT_TRUE(v) << threads << " worker(s): " << v.error().debug_string();
        ASSERT_EQ(v->pieces().size(), 2u);
        EXPECT_EQ(v->pieces()[1].commitment, s.capsules[1].commitment);
        EXPECT_EQ(v->pieces()[1].ciphertexts, s.capsules[1].proof.ciphertexts);
        EXPECT_EQ(v->expected_commitment(), s.share.public_key().point());
        EXPECT_TRUE(std::ranges::equal(v->context().binding(), s.binding));
        EXPECT_TRUE(std::ranges::equal(
            v->context().domain(),
            crypto::view(std::string_view("pelu.session.reconfigure.ve-capsule.v1"))));
    }

    for (const auto& h : s.hints) EXPECT_TRUE(ve_capsule::provision::validate_recovery_hint(h));
    EXPECT_TRUE(ve_capsule::provision::validate_recovery_hints_against_capsules(s.pairs()));

    const std::vector<ve_capsule::provision::HintPiece> pieces = {{0, s.hints[0]}, {1, s.hints[1]}};
    auto bytes =
        ve_capsule::provision::assemble_recipient_recovery_payload(s.share.public_key(), pieces);
    ASSERT_TRUE(bytes) << bytes.error().debug_string();
    auto payload =
        ve_capsule::compact_payload::CompactRecoveryPayload::from_canonical_bytes(*bytes);
    ASSERT_TRUE(payload) << payload.error().debug_string();
    auto secret = ve_capsule::recover::recover_recipient_secret_from_payload(*payload, s.recovery,
                                                                             s.target());
    ASSERT_TRUE(secret) << secret.error().debug_string();
    EXPECT_EQ(secret->scalar(), s.share.scalar());
}

TEST(Case, RefusesBadPieceSetsBeforeCheckingProofs) {
    const SealedShare s(2, 1);
    const Capsule& c0 = s.capsules[0];
    const PublicKey x0(c0.commitment);
    const PublicKey recipient = s.recovery.public_key();

    EXPECT_EQ(Case::create({}).error(),
              Error::DegenerateInput("a case needs at least one capsule"));
    EXPECT_EQ(Case::create(std::vector<Capsule>(7, c0)).error(),
              Error::DegenerateInput("a case exceeds the maximum piece count"));
    EXPECT_TRUE(Case::create(std::vector<Capsule>(6, c0)));

    const Case twice = *Case::create({c0, c0});
    EXPECT_EQ(twice.verify(PublicKey(c0.commitment.dbl()), recipient, {}, s.binding).error(),
              Error::Verification("case contains duplicate piece cores"));
    const Case one = *Case::create({c0});
    EXPECT_EQ(one.verify(s.share.public_key(), recipient, {}, s.binding).error(),
              Error::Verification("case piece commitments do not sum to the expected commitment"));
    EXPECT_EQ(one.verify(x0, recipient, gates(6), s.binding).error(),
              Error::DegenerateInput("too many access keys"));
    EXPECT_EQ(one.verify(x0, recipient, {}, binding_bytes(65537)).error(),
              Error::DegenerateInput("context binding is too large"));
    EXPECT_EQ(one.verify(x0, PublicKey(Point()), {}, s.binding).error(),
              Error::DegenerateInput("recipient key is the identity"));
    // A binding that fits on its own but not once the seal context wraps it
    // is refused by the piece's proof check.
    EXPECT_EQ(one.verify(x0, recipient, {}, binding_bytes(65430)).error(),
              Error::DegenerateInput("context binding is too large"));

    // One piece whose commitment is the expected one verifies.
    auto v = one.verify(x0, recipient, {}, s.binding);
    EXPECT_TRUE(v) << v.error().debug_string();
}

TEST(HintsAgainstCapsules, RefuseHintsTiedToTheCapsulesMasks) {
    const SealedShare s(2, 2);
    const crypto::Bytes& capsule = s.capsule_bytes[0];
    const auto& masks = s.capsules[0].proof.ciphertexts;
    auto forged = [](const Point& e) {
        return RecoveryHint{e, Scalar::from_u64(1)}.to_canonical_bytes();
    };
    const auto on_mask = forged(masks[3].e);
    const auto twice_minus_mask = forged(mul_signed(masks[5].e, -2));
    const auto twice_hint =
        forged(mul_signed(RecoveryHint::from_canonical_bytes(s.hints[0])->ephemeral, 2));
    const crypto::ByteView short_hint = crypto::ByteView(s.hints[0]).first(40);
    const crypto::Bytes short_capsule(capsule.begin(), capsule.end() - 1);

    const Error relation =
        Error::Verification("case pieces have a cross-piece ElGamal mask relation");
    const struct {
        const char* name;
        std::vector<HintAndCapsule> pairs;
        std::optional<Error> error;
    } cases[] = {
        {"the helper's own hint", {{s.hints[0], capsule}}, std::nullopt},
        {"E* one of the capsule's masks", {{on_mask, capsule}}, relation},
        {"E* -2 times a mask", {{twice_minus_mask, capsule}}, relation},
        {"E* of one hint twice another's",
         {{s.hints[0], capsule}, {twice_hint, s.capsule_bytes[1]}},
         Error::Verification("ElGamal masks have a public scalar relation")},
        {"seven pairs", std::vector<HintAndCapsule>(7, {s.hints[0], capsule}),
         Error::DegenerateInput("too many pieces for the recovery-hint cross-scheme screen")},
        {"a short hint", {{short_hint, capsule}}, Error::PointDecode("recovery hint: truncated")},
        {"a short capsule",
         {{s.hints[0], short_capsule}},
         Error::PointDecode("proof bytes truncated")},
    };
    for (const auto& c : cases) {
        auto r = ve_capsule::provision::validate_recovery_hints_against_capsules(c.pairs);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().debug_string();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().debug_string();
        }
    }
    EXPECT_EQ(ve_capsule::provision::validate_recovery_hint(short_hint).error(),
              Error::PointDecode("recovery hint: truncated"));
}

}  // namespace
