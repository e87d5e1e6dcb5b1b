// Sealing one core and the capsule around it: the password capsule's bytes
// and checks, the limits of the contexts, every proof component bound by
// verification, and a seal replayed from its random source.
#include <gtest/gtest.h>

#include <functional>

#include "capsule_fixture.hpp"
#include "range_fixture.hpp"
#include "screen_util.hpp"
#include "ve_capsule/sealing/assembly.hpp"
#include "ve_capsule/sealing/capsule.hpp"
#include "ve_capsule/sealing/composite.hpp"
#include "ve_capsule/generators.hpp"
#include "ve_capsule/sealing/limbs.hpp"

namespace ve_capsule::testing {
namespace {

using error::Error;
using Kind = error::Error::Kind;

// Seals secrets for a recipient and a list of gate keys, then verifies, unseals or rejects the
// results. The work is reached at three levels: the capsule builder with its typed contexts, the
// composite functions on plain points and an explicit context, and the assembly core with its size
// limits. Several tests start from a valid capsule, change one input and expect a particular error
// or kind of error. Two others pin exact bytes: the framing of the seal binding, and the replay of
// a seal from its scripted random source.
crypto::Bytes bytes_of(std::size_t n, std::uint8_t fill) {
    return crypto::Bytes(n, fill);
}

// ---- The password capsule --------------------------------------------------

class PasswordCapsuleWithKeys : public ::testing::TestWithParam<std::size_t> {};

// The parameter is the number of access keys. The size stays at 5,414 bytes for each of them, 51
// more than the proof's 5,363, because the keys are not stored: verify gets them, the expected X
// and the binding from the caller.
TEST_P(PasswordCapsuleWithKeys, SealsToBytesThatReadBackAndVerify) {
    const PasswordCapsule& c = password_capsule(GetParam());
    EXPECT_EQ(c.capsule.commitment, c.secret.public_key().point());

    const crypto::Bytes bytes = c.capsule.to_canonical_bytes();
    ASSERT_EQ(bytes.size(), 5414u);
    auto read = Capsule::from_canonical_bytes(bytes);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->to_canonical_bytes(), bytes);
    crypto::Bytes longer = bytes;
    longer.push_back(0);
    // Both refusals are the proof reader's own, for one byte too many and one too few, so the
    // proof has to be the last thing in the capsule's bytes.
    EXPECT_EQ(Capsule::from_canonical_bytes(longer).error(),
              Error::PointDecode("trailing bytes after proof"));
    EXPECT_EQ(Capsule::from_canonical_bytes(crypto::ByteView(bytes).first(5413)).error(),
              Error::PointDecode("proof bytes truncated"));

    auto v = read->verify(c.secret.public_key(), c.device.public_key(), c.access_keys, c.binding);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(v->commitment(), c.capsule.commitment);
    EXPECT_EQ(v->ciphertexts().size(), 11u);
    EXPECT_EQ(v->opening_binding().gates.size(), GetParam());
    EXPECT_TRUE(std::ranges::equal(v->context().binding(), c.binding));

    // The gates may come in any order: the binding is the same.
    std::vector<PublicKey> reversed(c.access_keys.rbegin(), c.access_keys.rend());
    // Reversing changes nothing for zero or one key, so the run with five is the one that tests
    // this.
    auto again = read->verify(c.secret.public_key(), c.device.public_key(), reversed, c.binding);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->opening_binding().aggregate_key, v->opening_binding().aggregate_key);
    EXPECT_EQ(again->opening_binding().list_digest, v->opening_binding().list_digest);
    EXPECT_EQ(again->opening_binding().gate_list_digest, v->opening_binding().gate_list_digest);

    if (GetParam() == 0) {
        // Without gates the recipient alone opens it, and a partial for a
        // gate the capsule does not have is refused and left out.
        const PrivateKey stranger = key("stranger");
        crypto::DeterministicRandom rng(3);
        auto foreign = v->contribute_for_gate(stranger, stranger.public_key(), rng);
        EXPECT_EQ(foreign.error(),
                  Error::DegenerateInput("gate is not in the capsule's access-key set"));
        // An empty list of partials is enough here, and the result is the secret scalar itself,
        // not only a key that matches X.
        auto x = v->unseal(c.device, {});
        ASSERT_TRUE(x) << x.error().to_string();
        EXPECT_EQ(*x, c.secret.scalar());
    }
}

// Zero is the recipient-only capsule, and five is the largest accepted number: six are refused in
// the next test.
INSTANTIATE_TEST_SUITE_P(ZeroOneAndFive, PasswordCapsuleWithKeys, ::testing::Values(0u, 1u, 5u));

// Refusals that come before any proof work or random draw.
TEST(PasswordCapsule, RefusesKeySetsAndCommitmentsBeforeAnyWork) {
    const PrivateKey secret = key("secret");
    const PublicKey recipient = pub("device");
    const auto binding = password_binding();
    // All seal attempts in this test share one counting source, so the single check that filled is
    // 0 covers the five of them together. A refusal moved behind the first draw would show up
    // there.
    CountingRandom rng(1);

    auto six = capsule::CapsuleBuilder<capsule::PasswordContext>(secret.scalar(), recipient,
                                                                 gates(6), binding)
                   .seal(rng);
    EXPECT_EQ(six.error(), Error::DegenerateInput("too many access keys"));
    // 65,537 is already one byte over the limit, before the seal binding adds its own bytes to it.
    auto huge = capsule::CapsuleBuilder<capsule::SplitPartialContext>(secret.scalar(), recipient,
                                                                      {}, bytes_of(65537, 7))
                    .seal(rng);
    EXPECT_EQ(huge.error(), Error::DegenerateInput("context binding is too large"));
    // The equal keys are not neighbours, so comparing each key only with the one before it, in the
    // order given, would miss them.
    const std::vector<PublicKey> twice = {pub("gate-0"), pub("gate-1"), pub("gate-0")};
    auto dup = capsule::CapsuleBuilder<capsule::PasswordContext>(secret.scalar(), recipient, twice,
                                                                 binding)
                   .seal(rng);
    EXPECT_EQ(dup.error(), Error::DegenerateInput("duplicate access key"));
    auto no_recipient = capsule::CapsuleBuilder<capsule::PasswordContext>(
                            secret.scalar(), PublicKey(Point::identity()), gates(1), binding)
                            .seal(rng);
    EXPECT_EQ(no_recipient.error(), Error::DegenerateInput("recipient key is the identity"));
    // A degenerate encryption key is refused before anything is drawn.
    const context::OwnedContext ctx(crypto::view("test"), crypto::ByteView());
    auto small = assembly::seal(secret.scalar(), g_mul(1 << 20), ctx, rng);
    EXPECT_EQ(small.error(), Error::DegenerateInput("recovery public key is publicly enumerable"));
    EXPECT_EQ(rng.filled, 0u);

    // Verification looks at X first, then at the number of keys; this
    // capsule has no proof at all, so any proof work would fail otherwise.
    const Capsule bare{secret.public_key().point(), {}};
    auto other = bare.verify(pub("other"), recipient, gates(1), binding);
    EXPECT_EQ(other.error(),
              Error::Verification("capsule commitment does not match expected public key"));
    auto too_many = bare.verify(secret.public_key(), recipient, gates(6), binding);
    EXPECT_EQ(too_many.error(), Error::DegenerateInput("too many access keys"));
}

// A capsule checks only under the context, X and keys it was sealed for.
TEST(PasswordCapsule, RefusesAnotherDomainBindingXOrY) {
    const PasswordCapsule& c = password_capsule(1);
    const auto& proof = c.capsule.proof;
    const Point x = c.capsule.commitment;
    const Point recipient = c.device.public_key().point();
    const std::vector<Point> keys = points(c.access_keys);
    const context::OwnedContext right(crypto::view("relvo.v1.password"), c.binding);
    // The unchanged inputs have to verify at this level first; without that, the cases below could
    // fail for a reason in their own setup. It also ties the domain to the literal text used here.
    ASSERT_TRUE(composite::verify_with_binding(proof, x, recipient, keys, right));

    auto other_binding = c.binding;
    other_binding[32] ^= 1;
    const context::OwnedContext wrong_binding(crypto::view("relvo.v1.password"), other_binding);
    const context::OwnedContext wrong_domain(crypto::view("relvo.v1.passwore"), c.binding);
    const context::OwnedContext empty_domain(crypto::ByteView(), c.binding);
    const std::vector<Point> other_gates = points(gates(2));
    // One other gate key in place of the capsule's own keeps the number of keys at one, so the
    // key's value is tested and not the count.
    const std::vector<Point> gate1 = {other_gates[1]};

    struct Case {
        const char* what;
        // Held by reference, so the contexts above must live as long as the table.
        const context::Context& context;
        Point x;
        Point recipient;
        std::vector<Point> keys;
        Kind kind;
    };
    const Case cases[] = {
        {"binding", wrong_binding, x, recipient, keys, Kind::Verification},
        {"domain", wrong_domain, x, recipient, keys, Kind::Verification},
        {"X", right, x + Point::generator(), recipient, keys, Kind::Verification},
        {"Y through the recipient", right, x, pub("stranger").point(), keys, Kind::Verification},
        {"Y through the gates", right, x, recipient, gate1, Kind::Verification},
        {"Y without gates", right, x, recipient, {}, Kind::Verification},
        {"empty domain", empty_domain, x, recipient, keys, Kind::DegenerateInput},
    };
    for (const Case& k : cases) {
        auto r = composite::verify_with_binding(proof, k.x, k.recipient, k.keys, k.context);
        ASSERT_FALSE(r) << k.what;
        // Only the kind is compared, since the wording depends on which check notices the change
        // first; the empty domain has its text checked below.
        EXPECT_EQ(r.error().kind(), k.kind) << k.what << ": " << r.error().to_string();
    }
    EXPECT_EQ(composite::verify_with_binding(proof, x, recipient, keys, empty_domain).error(),
              Error::DegenerateInput("context domain is empty"));

    // The same through the capsule interface.
    auto v = c.capsule.verify(c.secret.public_key(), c.device.public_key(), c.access_keys,
                              other_binding);
    EXPECT_EQ(v.error().kind(), Kind::Verification);
}

// ---- Context limits ------------------------------------------------------------

TEST(ReconfigureCapsule, TheSealBindingBytesAreCountedAgainstTheLimit) {
    const PrivateKey secret = key("secret");
    const PublicKey recipient = pub("recovery");
    using Builder = capsule::CapsuleBuilder<capsule::ReconfigureShareContext>;

    // The seal binding adds 107 bytes: 65,429 inner bytes make exactly 65,536.
    const crypto::Bytes most = bytes_of(65429, 0x5A);
    crypto::DeterministicRandom rng(2);
    auto sealed = Builder(secret.scalar(), recipient, {}, most).seal(rng);
    ASSERT_TRUE(sealed) << sealed.error().to_string();
    const context::OwnedContext ctx(crypto::view(capsule::ReconfigureShareContext::kDomain), most);
    auto binding = composite::verify_with_binding(sealed->proof, sealed->commitment,
                                                  recipient.point(), {}, ctx);
    ASSERT_TRUE(binding) << binding.error().to_string();
    EXPECT_EQ(assembly::validate_context_limits(composite::SealContext(ctx, *binding))->size(),
              65536u);

    // One byte more passes the builder but not the core's check.
    const crypto::Bytes over = bytes_of(65430, 0x5A);
    // 65,430 + 107 = 65,537, one over the limit. The builder sees only the inner bytes, which are
    // within it, so the refusal has to come from the check on the framed binding.
    auto refused = Builder(secret.scalar(), recipient, {}, over).seal(rng);
    EXPECT_EQ(refused.error(), Error::DegenerateInput("context binding is too large"));
    const context::OwnedContext over_ctx(crypto::view("d"), over);
    EXPECT_EQ(assembly::validate_context_limits(composite::SealContext(over_ctx, *binding)).error(),
              Error::DegenerateInput("context binding is too large"));

    // An empty inner binding is still framed, as an item of length 0.
    const context::OwnedContext empty(crypto::view("d"), crypto::ByteView());
    auto bytes = composite::SealContext(empty, *binding).binding_bytes();
    ASSERT_TRUE(bytes);
    // Each item has a 4-byte big-endian length before it: 0x1a = 26 for the label, 0 for the inner
    // binding, 0x21 = 33 for the key and 0x20 = 32 for the digest. Four lengths and 26 + 33 + 32
    // bytes give 16 + 91 = 107, the overhead used above. A change to this layout changes the
    // transcript, so capsules sealed before it would no longer verify.
    crypto::Bytes expected = hex("0000001a");
    crypto::append(expected, crypto::view("ve-capsule.seal-binding.v1"));
    crypto::append(expected, hex("00000000"
                                 "00000021"));
    crypto::append(expected, codec::encode_point(recipient.point()));
    crypto::append(expected, hex("00000020"));
    crypto::append(expected, binding->gate_list_digest);
    EXPECT_EQ(*bytes, expected);
    // 257 is one byte over the domain limit. SealContext passes the inner context's domain on, so
    // the limit still holds for it, and the empty binding leaves nothing else to refuse.
    const context::OwnedContext long_domain(bytes_of(257, 'd'), crypto::ByteView());
    EXPECT_EQ(
        assembly::validate_context_limits(composite::SealContext(long_domain, *binding)).error(),
        Error::DegenerateInput("context domain is too large"));
}

// ---- The proof's components --------------------------------------------------------

// Any change to any of the 18 components of the proof fails verification.
TEST(CoreProof, ChangingAnyComponentFailsVerification) {
    const PasswordCapsule& c = password_capsule(1);
    const Point x = c.capsule.commitment;
    const Point recipient = c.device.public_key().point();
    const std::vector<Point> keys = points(c.access_keys);
    const context::OwnedContext ctx(crypto::view("relvo.v1.password"), c.binding);
    const Point g = Point::generator();
    const Scalar one = Scalar::one();
    using assembly::Proof;

    struct Case {
        const char* component;
        std::function<void(Proof&)> change;
        const char* text;  // nullptr: a failure of the range proof's checks
    };
    // The announcements are hashed into the sigma challenge, so changing one of them, even a
    // linking one, makes the responses answer the wrong challenge. The carry check runs first and
    // is therefore the one that reports it. Linking responses are not hashed, so the challenge
    // stays right, the carry check passes and a linking leg fails instead.
    const char* const kCarry = "carry residual Schnorr failed";
    // The changes add the generator or one, so a changed point or scalar is still well formed and
    // differs from the old value; what fails is verification and not decoding. Among the linking
    // responses, the D leg catches a wrong alpha, the E leg a wrong beta and the Com leg a wrong
    // gamma.
    const Case cases[] = {
        {"limb ciphertexts", [&](Proof& p) { p.ciphertexts[3].d = p.ciphertexts[3].d + g; },
         nullptr},
        {"limb commitments", [&](Proof& p) { p.limb_commitments[0] = p.limb_commitments[0] + g; },
         nullptr},
        {"complement commitments",
         [&](Proof& p) { p.complement_commitments[10] = p.complement_commitments[10] + g; },
         nullptr},
        {"range points", [&](Proof& p) { p.range_proof.c = p.range_proof.c + g; }, nullptr},
        {"norm X points", [&](Proof& p) { p.range_proof.norm.x[2] = p.range_proof.norm.x[2] + g; },
         nullptr},
        {"norm R points", [&](Proof& p) { p.range_proof.norm.r[5] = p.range_proof.norm.r[5] + g; },
         nullptr},
        {"norm final l", [&](Proof& p) { p.range_proof.norm.l[0] = p.range_proof.norm.l[0] + one; },
         nullptr},
        {"norm final n", [&](Proof& p) { p.range_proof.norm.n[3] = p.range_proof.norm.n[3] + one; },
         nullptr},
        {"carry commitments",
         [&](Proof& p) {
             p.carry_commitment.carry_commitments[9] = p.carry_commitment.carry_commitments[9] + g;
         },
         nullptr},
        {"carry announcements",
         [&](Proof& p) {
             p.carry_commitment.announcements[4] = p.carry_commitment.announcements[4] + g;
         },
         kCarry},
        {"carry responses", [&](Proof& p) { p.carry_responses[7] = p.carry_responses[7] + one; },
         kCarry},
        {"linking E announcements",
         [&](Proof& p) {
             p.linking_commitment.mask_announcements[1] =
                 p.linking_commitment.mask_announcements[1] + g;
         },
         kCarry},
        {"linking D announcements",
         [&](Proof& p) {
             p.linking_commitment.data_announcements[6] =
                 p.linking_commitment.data_announcements[6] + g;
         },
         kCarry},
        {"linking Com announcements",
         [&](Proof& p) {
             p.linking_commitment.commitment_announcements[8] =
                 p.linking_commitment.commitment_announcements[8] + g;
         },
         kCarry},
        {"linking C announcement",
         [&](Proof& p) {
             p.linking_commitment.sum_announcement = p.linking_commitment.sum_announcement + g;
         },
         kCarry},
        {"linking alpha responses",
         [&](Proof& p) { p.linking_responses.z_alpha[2] = p.linking_responses.z_alpha[2] + one; },
         "linking sigma: D_k leg failed"},
        {"linking beta responses",
         [&](Proof& p) { p.linking_responses.z_beta[2] = p.linking_responses.z_beta[2] + one; },
         "linking sigma: E_k leg failed"},
        {"linking gamma responses",
         [&](Proof& p) { p.linking_responses.z_gamma[2] = p.linking_responses.z_gamma[2] + one; },
         "linking sigma: Com_k leg failed"},
    };
    for (const Case& k : cases) {
        Proof changed = c.capsule.proof;
        k.change(changed);
        auto r = composite::verify_with_binding(changed, x, recipient, keys, ctx);
        ASSERT_FALSE(r) << k.component;
        EXPECT_EQ(r.error().kind(), Kind::Verification) << k.component;
        if (k.text != nullptr) {
            EXPECT_EQ(r.error().text(), k.text) << k.component;
        } else {
            // Everything the transcript absorbs before the range proof's
            // challenges changes them, so the range proof is what fails.
            EXPECT_TRUE(r.error().text().starts_with("range") ||
                        r.error().text().starts_with("norm"))
                << k.component << ": " << r.error().text();
        }
    }

    // The shape is checked before any transcript work.
    Proof short_one = c.capsule.proof;
    short_one.ciphertexts.pop_back();
    Proof long_one = c.capsule.proof;
    // An eleventh carry commitment would make 33 range commitments, and range_statement stops at
    // 32 slots, so the extra point would not reach the range proof's statement. The shape check is
    // what refuses it.
    long_one.carry_commitment.carry_commitments.push_back(g);
    for (const Proof* p : {&short_one, &long_one}) {
        EXPECT_EQ(composite::verify_with_binding(*p, x, recipient, keys, ctx).error(),
                  Error::Verification("proof shape mismatch"));
    }
}

// ---- Replaying a seal -------------------------------------------------------------

// The random draws come in a fixed order, the first three being s_0, t_0
// and r_0 of limb 0, so a seal replays from its random source. x = n - 1
// has a complement of 0 and x = 0 one of n - 1: both seal and verify.
TEST(Seal, ReplaysFromItsRandomSourceInDrawOrder) {
    const Scalar s0 = Scalar::from_bytes_reduce(crypto::sha256("s0"));
    const Scalar t0 = Scalar::from_bytes_reduce(crypto::sha256("t0"));
    const Scalar r0 = Scalar::from_bytes_reduce(crypto::sha256("r0"));
    crypto::Bytes script;
    // 96 bytes in the order of the draws. The scalars are already reduced, so their bytes are
    // canonical and can come back from the source as the same values.
    for (const Scalar* v : {&s0, &t0, &r0}) crypto::append(script, v->to_bytes());

    const PublicKey recipient = pub("device");
    const context::OwnedContext ctx(crypto::view("relvo.v1.password"), password_binding());
    auto seal = [&](const Scalar& x) {
        // A new source for each call, with the same script and seed, so that a second seal sees
        // the same draws from the start.
        auto rng = crypto::DeterministicRandom::scripted(script, 9);
        return composite::seal(x, recipient.point(), points(gates(1)), ctx, rng);
    };
    const limbs::LimbVector n1 = limbs::decompose(n_minus_1());
    const Point h = generators::h();
    for (const Scalar& x : {n_minus_1(), Scalar::zero()}) {
        auto first = seal(x);
        ASSERT_TRUE(first) << first.error().to_string();
        const auto& p = first->proof;
        const limbs::LimbVector m = limbs::decompose(x);
        // The complement is n - 1 - x, which does not wrap for a reduced scalar. For x = n - 1 it
        // is 0, and for x = 0 it is n - 1, so the two runs swap the limb vectors.
        const limbs::LimbVector m_bar = limbs::decompose(n_minus_1() - x);
        EXPECT_EQ(m_bar[0], m[0] == 0 ? n1[0] : 0u);
        // The three equalities fix the draws: s_0 goes into the limb commitment, t_0 into the
        // complement commitment, and r_0 makes the mask E. Moving one of these draws in the seal
        // breaks them, and with that the replay from a recorded source.
        EXPECT_EQ(p.limb_commitments[0],
                  crypto::secp256k1::mul_base_add(Scalar::from_u64(m[0]), h, s0));
        EXPECT_EQ(p.complement_commitments[0],
                  crypto::secp256k1::mul_base_add(Scalar::from_u64(m_bar[0]), h, t0));
        EXPECT_EQ(p.ciphertexts[0].e, crypto::secp256k1::mul_base(r0));
        auto binding = composite::verify_with_binding(p, first->commitment, recipient.point(),
                                                      points(gates(1)), ctx);
        EXPECT_TRUE(binding) << binding.error().to_string();

        // One value is enough for the replay. Comparing whole capsules covers what is drawn after
        // the three scripted scalars as well.
        if (x == n_minus_1()) {
            auto second = seal(x);
            ASSERT_TRUE(second);
            const Capsule a{first->commitment, p};
            const Capsule b{second->commitment, second->proof};
            EXPECT_EQ(a.to_canonical_bytes(), b.to_canonical_bytes());
        }
    }
}

}  // namespace
}  // namespace ve_capsule::testing
