// The statement transcript, the sigma challenge and checks, and the
// 5,363-byte proof format, on one core proof made by the real provers.
#include <gtest/gtest.h>

#include <cstring>

#include "range_fixture.hpp"
#include "ve_capsule/codec.hpp"

namespace {

using namespace ve_capsule;
using namespace ve_capsule::testing;
using assembly::Proof;
using error::Error;

// Takes one core proof through the verifier's steps and through its byte encoding. The proof is
// made once, from a fixed random seed, and shared as a constant, so a test that alters it works on
// its own copy. Verification runs on one running hash: the statement with its domain and binding
// goes in first, the range proof is checked next, and the sigma challenge comes last. The
// statement and challenge tests change one item at a time and expect another hash, while the byte
// tests pin component offsets and the exact errors for malformed input.
const CoreFixture& core() {
    static const CoreFixture f = [] {
        crypto::DeterministicRandom rng(77);
        return make_core(random_scalar(rng), rng);
    }();
    return f;
}

// The range proof's verdict and the challenge both sigma proofs answer, as a
// verifier derives them under a domain and binding.
std::pair<error::Result<void>, Scalar> verifier_side(const CoreFixture& f, const Proof& p,
                                                     crypto::ByteView domain,
                                                     crypto::ByteView binding) {
    // statement() takes the ciphertexts and commitments from the fixture's proof, so p is put into
    // a copy first; the transcript is then built over the same proof that is checked below.
    CoreFixture g = f;
    g.proof = p;
    crypto::Sha256 running =
        assembly::statement_transcript_with_binding(g.statement(), domain, binding);
    const auto v = assembly::range_statement(p.limb_commitments, p.complement_commitments,
                                             p.carry_commitment.carry_commitments);
    // The range challenges and the sigma challenge are both taken from this one hash object, with
    // the range check running first. The challenge is returned even when the verdict is a failure,
    // so a caller can look at both results for a wrong binding.
    range_circuit::TranscriptChallenges ch(running);
    auto verdict = range_circuit::verify(v, p.range_proof, ch);
    return {verdict, assembly::sigma_challenge(running, p.carry_commitment, p.linking_commitment)};
}

Scalar verifier_challenge(const CoreFixture& f) {
    auto [verdict, c] = verifier_side(f, f.proof, f.domain, f.binding);
    EXPECT_TRUE(verdict) << verdict.error().debug_string();
    return c;
}

TEST(CoreProof, RangeAndSigmaAlgebraVerify) {
    const CoreFixture& f = core();
    const Scalar c = verifier_challenge(f);
    auto ok = assembly::verify_sigma_algebra(f.proof, f.commitment, f.key, c);
    EXPECT_TRUE(ok) << ok.error().debug_string();
    // Under another binding neither the range proof nor the sigma responses hold.
    const crypto::Bytes other{1, 2, 4};
    auto [verdict, c2] = verifier_side(f, f.proof, f.domain, other);
    EXPECT_EQ(verdict.error(), Error::Verification("norm base equation failed"));
    EXPECT_FALSE(c2 == c);
    EXPECT_FALSE(assembly::verify_sigma_algebra(f.proof, f.commitment, f.key, c2));
}

TEST(CoreProof, SigmaAlgebraChecksCarryFirst) {
    const CoreFixture& f = core();
    // The challenge is computed once from the untouched proof and stays right for the edits below:
    // sigma_challenge takes the commitments and announcements but no responses.
    const Scalar c = verifier_challenge(f);
    Proof p = f.proof;
    p.linking_responses.z_gamma[3] += Scalar::one();
    EXPECT_EQ(assembly::verify_sigma_algebra(p, f.commitment, f.key, c).error(),
              Error::Verification("linking sigma: Com_k leg failed"));
    // p now carries two wrong responses, the linking one from above and this one. The error
    // changes from the linking leg to the carry check, which shows that the carry check runs
    // first.
    p.carry_responses[0] += Scalar::one();
    EXPECT_EQ(assembly::verify_sigma_algebra(p, f.commitment, f.key, c).error(),
              Error::Verification("carry residual Schnorr failed"));
    // X and Y enter only the linking legs.
    EXPECT_EQ(assembly::verify_sigma_algebra(f.proof, f.commitment + Point::generator(), f.key, c)
                  .error(),
              Error::Verification("linking sigma: C leg failed"));
    EXPECT_EQ(assembly::verify_sigma_algebra(f.proof, f.commitment, f.key + Point::generator(), c)
                  .error(),
              Error::Verification("linking sigma: D_k leg failed"));
}

// The range proof works on 32 slots: 11 limb commitments in 0 to 10, 11 complement commitments in
// 11 to 21 and 10 carry commitments in 22 to 31. The checks look at both ends of each block, so
// swapping two blocks or shifting one by a slot fails.
TEST(Statement, RangeStatementOrder) {
    crypto::DeterministicRandom rng(1);
    std::vector<Point> a, b, c;
    for (int i = 0; i < 11; ++i) a.push_back(random_point(rng));
    for (int i = 0; i < 11; ++i) b.push_back(random_point(rng));
    for (int i = 0; i < 10; ++i) c.push_back(random_point(rng));
    auto v = assembly::range_statement(a, b, c);
    EXPECT_EQ(v[0], a[0]);
    EXPECT_EQ(v[10], a[10]);
    EXPECT_EQ(v[11], b[0]);
    EXPECT_EQ(v[21], b[10]);
    EXPECT_EQ(v[22], c[0]);
    EXPECT_EQ(v[31], c[9]);
    // Short lists leave identities; long ones stop at 32 slots.
    v = assembly::range_statement(std::span(a).first(3), {}, c);
    // The lists are packed with no gaps: 3 limbs and no complements put the 10 carries in slots 3
    // to 12, and 13 to 31 stay identities.
    EXPECT_EQ(v[3], c[0]);
    EXPECT_TRUE(v[13].is_identity() && v[31].is_identity());
    c.push_back(random_point(rng));
    // 11 + 11 + 11 gives 33 points for 32 slots, so the last carry is dropped and slot 31 still
    // holds c[9].
    v = assembly::range_statement(a, b, c);
    EXPECT_EQ(v[31], c[9]);
}

// A context with a freely chosen domain and binding, where a missing binding makes binding_bytes
// fail. It owns both byte strings; domain() returns a view into the object, so the view must not
// outlive it.
class TestContext final : public context::Context {
public:
    TestContext(crypto::Bytes domain, std::optional<crypto::Bytes> binding)
        : domain_(std::move(domain)), binding_(std::move(binding)) {}
    crypto::ByteView domain() const override { return domain_; }
    error::Result<crypto::Bytes> binding_bytes() const override {
        if (!binding_) return error::degenerate("no binding here");
        return *binding_;
    }

private:
    crypto::Bytes domain_;
    std::optional<crypto::Bytes> binding_;
};

// Accepted domains have 1 to 256 bytes and accepted bindings 0 to 65,536; the cases sit on these
// limits and one step past them. Where both items are bad, as with 257 and 65,537, the domain's
// error is the one expected, so the domain is checked before the binding.
TEST(Statement, ContextLimits) {
    const CoreFixture& f = core();
    struct Case {
        std::size_t domain;
        std::optional<std::size_t> binding;
        const char* error;  // none: accepted
    };
    for (const Case& c :
         {Case{1, 0, nullptr}, Case{256, 65536, nullptr}, Case{0, 3, "context domain is empty"},
          Case{257, 3, "context domain is too large"},
          Case{0, std::nullopt, "context domain is empty"},
          Case{5, std::nullopt, "context binding_bytes failed"},
          Case{5, 65537, "context binding is too large"},
          Case{257, 65537, "context domain is too large"}}) {
        const TestContext ctx(
            crypto::Bytes(c.domain, 'd'),
            c.binding ? std::optional(crypto::Bytes(*c.binding, 'b')) : std::nullopt);
        auto t = assembly::statement_transcript(f.statement(), ctx);
        if (!c.error) {
            ASSERT_TRUE(t) << c.domain;
            // A context is only another way to hand over domain and binding: at equal bytes both
            // functions must reach the same digest, or a proof made through one would not verify
            // through the other.
            EXPECT_EQ(t->finalize(), assembly::statement_transcript_with_binding(
                                         f.statement(), ctx.domain(), *ctx.binding_bytes())
                                         .finalize());
        } else {
            ASSERT_FALSE(t) << c.error;
            EXPECT_EQ(t.error(), Error::DegenerateInput(c.error));
        }
    }
}

// Every statement item, and the framing between domain and binding, moves
// the transcript.
TEST(Statement, TranscriptBindsEveryItem) {
    const CoreFixture& f = core();
    auto digest = [&f](const CoreFixture& g, std::string_view domain, std::string_view binding) {
        return assembly::statement_transcript_with_binding(g.statement(), crypto::view(domain),
                                                           crypto::view(binding))
            .finalize();
    };
    const auto base = digest(f, "ab", "c");
    // Both pairs join to "abc", so the digests differ only if the border between domain and
    // binding is hashed too, for instance as a length.
    EXPECT_NE(digest(f, "a", "bc"), base);
    EXPECT_NE(digest(f, "ab", "d"), base);
    const Point g = Point::generator();
    const std::vector<std::function<void(CoreFixture&)>> changes = {
        [&](CoreFixture& c) { c.commitment += g; },
        [&](CoreFixture& c) { c.key += g; },
        [&](CoreFixture& c) { c.proof.ciphertexts[10].d += g; },
        [&](CoreFixture& c) {
            std::swap(c.proof.limb_commitments[0], c.proof.limb_commitments[1]);
        },
        [&](CoreFixture& c) { c.proof.complement_commitments[5] += g; },
        [&](CoreFixture& c) { c.proof.carry_commitment.carry_commitments[9] += g; },
        [&](CoreFixture& c) { c.proof.carry_commitment.carry_commitments.pop_back(); },
    };
    for (const auto& change : changes) {
        CoreFixture c = f;
        change(c);
        EXPECT_NE(digest(c, "ab", "c"), base);
    }
}

TEST(Statement, SigmaChallengeBindsEveryAnnouncement) {
    const CoreFixture& f = core();
    auto challenge = [](const Proof& p) {
        // Starting from an empty hash leaves out the statement, so only what sigma_challenge
        // itself absorbs can move the result.
        crypto::Sha256 running;
        return assembly::sigma_challenge(running, p.carry_commitment, p.linking_commitment);
    };
    const Scalar base = challenge(f.proof);
    const Point g = Point::generator();
    const std::vector<std::function<void(Proof&)>> changes = {
        [&](Proof& p) { p.carry_commitment.announcements[10] += g; },
        [&](Proof& p) { p.linking_commitment.mask_announcements[0] += g; },
        [&](Proof& p) { p.linking_commitment.data_announcements[4] += g; },
        [&](Proof& p) { p.linking_commitment.commitment_announcements[7] += g; },
        [&](Proof& p) { p.linking_commitment.sum_announcement += g; },
        [&](Proof& p) {
            std::swap(p.linking_commitment.mask_announcements,
                      p.linking_commitment.data_announcements);
        },
    };
    for (const auto& change : changes) {
        Proof p = f.proof;
        change(p);
        EXPECT_FALSE(challenge(p) == base);
    }
    // The carry commitments themselves are the statement's, not the sigma's.
    Proof p = f.proof;
    // These points are absorbed earlier, with the statement, and the last two changes in
    // TranscriptBindsEveryItem cover them. Leaving them out here is part of the fixed transcript;
    // absorbing them again would change the challenge.
    p.carry_commitment.carry_commitments[0] += g;
    EXPECT_EQ(challenge(p), base);
}

// Compares field by field with non-fatal checks, so one run reports all the listed fields that
// differ. A field added to Proof has to be added here too, or this comparison passes over it.
void expect_same(const Proof& a, const Proof& b) {
    EXPECT_EQ(a.ciphertexts, b.ciphertexts);
    EXPECT_EQ(a.limb_commitments, b.limb_commitments);
    EXPECT_EQ(a.complement_commitments, b.complement_commitments);
    EXPECT_EQ(a.range_proof.a, b.range_proof.a);
    EXPECT_EQ(a.range_proof.b, b.range_proof.b);
    EXPECT_EQ(a.range_proof.c, b.range_proof.c);
    EXPECT_EQ(a.range_proof.d, b.range_proof.d);
    EXPECT_EQ(a.range_proof.norm.x, b.range_proof.norm.x);
    EXPECT_EQ(a.range_proof.norm.r, b.range_proof.norm.r);
    EXPECT_EQ(a.range_proof.norm.l, b.range_proof.norm.l);
    EXPECT_EQ(a.range_proof.norm.n, b.range_proof.norm.n);
    EXPECT_EQ(a.carry_commitment.carry_commitments, b.carry_commitment.carry_commitments);
    EXPECT_EQ(a.carry_commitment.announcements, b.carry_commitment.announcements);
    EXPECT_EQ(a.carry_responses, b.carry_responses);
    EXPECT_EQ(a.linking_commitment.mask_announcements, b.linking_commitment.mask_announcements);
    EXPECT_EQ(a.linking_commitment.data_announcements, b.linking_commitment.data_announcements);
    EXPECT_EQ(a.linking_commitment.commitment_announcements,
              b.linking_commitment.commitment_announcements);
    EXPECT_EQ(a.linking_commitment.sum_announcement, b.linking_commitment.sum_announcement);
    EXPECT_EQ(a.linking_responses.z_alpha, b.linking_responses.z_alpha);
    EXPECT_EQ(a.linking_responses.z_beta, b.linking_responses.z_beta);
    EXPECT_EQ(a.linking_responses.z_gamma, b.linking_responses.z_gamma);
}

crypto::Bytes enc(const Point& p) {
    const auto e = codec::encode_point(p);
    return {e.begin(), e.end()};
}
crypto::Bytes enc(const Scalar& s) {
    const auto e = s.to_bytes();
    return {e.begin(), e.end()};
}

// The proof has no length fields, so each offset is the sum of the sizes before it: 11 ciphertexts
// of 66 bytes end at 726, and 11 limb commitments of 33 bytes at 1,089. The norm part has 6 x, 6
// r, 1 l and 4 n entries, 198 + 198 + 32 + 128 bytes from 1,584 to 2,140. The linking responses
// are three lists of 11 scalars, 352 bytes each, the last ending at 5,363.
TEST(ProofBytes, FixedShapeAtItsOffsets) {
    const Proof& p = core().proof;
    const crypto::Bytes bytes = p.to_canonical_bytes();
    ASSERT_EQ(bytes.size(), assembly::kProofSize);
    ASSERT_EQ(bytes.size(), 5363u);
    auto at = [&bytes](std::size_t offset, std::size_t len) {
        return crypto::Bytes(bytes.begin() + offset, bytes.begin() + offset + len);
    };
    // The first entry of every component, and the last of the record.
    EXPECT_EQ(at(0, 33), enc(p.ciphertexts[0].e));
    EXPECT_EQ(at(33, 33), enc(p.ciphertexts[0].d));
    EXPECT_EQ(at(726 - 33, 33), enc(p.ciphertexts[10].d));
    EXPECT_EQ(at(726, 33), enc(p.limb_commitments[0]));
    EXPECT_EQ(at(1089, 33), enc(p.complement_commitments[0]));
    EXPECT_EQ(at(1452, 33), enc(p.range_proof.a));
    EXPECT_EQ(at(1452 + 99, 33), enc(p.range_proof.d));
    EXPECT_EQ(at(1584, 33), enc(p.range_proof.norm.x[0]));
    EXPECT_EQ(at(1782, 33), enc(p.range_proof.norm.r[0]));
    EXPECT_EQ(at(1980, 32), enc(p.range_proof.norm.l[0]));
    EXPECT_EQ(at(2012, 32), enc(p.range_proof.norm.n[0]));
    EXPECT_EQ(at(2140, 33), enc(p.carry_commitment.carry_commitments[0]));
    EXPECT_EQ(at(2470, 33), enc(p.carry_commitment.announcements[0]));
    EXPECT_EQ(at(2833, 32), enc(p.carry_responses[0]));
    EXPECT_EQ(at(3185, 33), enc(p.linking_commitment.mask_announcements[0]));
    EXPECT_EQ(at(3548, 33), enc(p.linking_commitment.data_announcements[0]));
    EXPECT_EQ(at(3911, 33), enc(p.linking_commitment.commitment_announcements[0]));
    EXPECT_EQ(at(4274, 33), enc(p.linking_commitment.sum_announcement));
    EXPECT_EQ(at(4307, 32), enc(p.linking_responses.z_alpha[0]));
    EXPECT_EQ(at(4659, 32), enc(p.linking_responses.z_beta[0]));
    EXPECT_EQ(at(5011, 32), enc(p.linking_responses.z_gamma[0]));
    EXPECT_EQ(at(5363 - 32, 32), enc(p.linking_responses.z_gamma[10]));
    // The honest final n's last entry covers only zero witness entries.
    EXPECT_EQ(at(2012 + 96, 32), crypto::Bytes(32, 0));
}

TEST(ProofBytes, WriteReadWrite) {
    const crypto::Bytes bytes = core().proof.to_canonical_bytes();
    auto read = Proof::from_canonical_bytes(bytes);
    ASSERT_TRUE(read) << read.error().debug_string();
    expect_same(*read, core().proof);
    EXPECT_EQ(read->to_canonical_bytes(), bytes);

    // Points other than the masks E may be the identity as far as the reader
    // is concerned; they come back as 33 zero bytes.
    Proof p = core().proof;
    p.ciphertexts[3].d = Point::identity();
    p.range_proof.d = Point::identity();
    p.linking_commitment.sum_announcement = Point::identity();
    const crypto::Bytes with_identities = p.to_canonical_bytes();
    auto back = Proof::from_canonical_bytes(with_identities);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->range_proof.d.is_identity());
    EXPECT_EQ(back->to_canonical_bytes(), with_identities);
}

TEST(ProofBytes, ReaderRefusals) {
    const crypto::Bytes good = core().proof.to_canonical_bytes();
    const crypto::Bytes n(crypto::secp256k1::kOrderBytes.begin(),
                          crypto::secp256k1::kOrderBytes.end());
    crypto::Bytes n_minus_1 = n;
    // The order is big-endian and odd, so its last byte is not zero and the subtraction needs no
    // borrow. This is the largest scalar the reader accepts.
    n_minus_1[31] -= 1;
    struct Case {
        const char* name;
        std::function<void(crypto::Bytes&)> change;
        std::optional<Error> error;  // none: accepted
    };
    auto put = [](std::size_t offset, const crypto::Bytes& v) {
        // The value is captured by copy, since the returned function runs only later, in the loop.
        // It overwrites bytes in place and leaves the length alone, so a case built with it tests
        // the content and not the size.
        return [offset, v](crypto::Bytes& b) { std::copy(v.begin(), v.end(), b.begin() + offset); };
    };
    const crypto::Bytes zeros(33, 0);
    const Error truncated = Error::PointDecode("proof bytes truncated");
    const Error non_canonical = Error::PointDecode("non-canonical scalar (>= n)");
    const Error mask = Error::DegenerateInput("ElGamal mask E is the identity");
    // The offsets pick entries within the components: 2012 + 64 is the third final n, 2833 + 320
    // the eleventh carry response, and 5 * 66 the sixth E. The 32 bytes of 0xFF written as an x
    // exceed the field prime, so that case is refused for its size.
    const std::vector<Case> cases = {
        {"5,362 bytes", [](crypto::Bytes& b) { b.pop_back(); }, truncated},
        {"5,364 bytes", [](crypto::Bytes& b) { b.push_back(0); },
         Error::PointDecode("trailing bytes after proof")},
        {"empty", [](crypto::Bytes& b) { b.clear(); }, truncated},
        {"a first E cut short", [](crypto::Bytes& b) { b.resize(32); }, truncated},
        {"final l = n", put(1980, n), non_canonical},
        {"final n = n", put(2012 + 64, n), non_canonical},
        {"carry response = n", put(2833 + 320, n), non_canonical},
        {"last response = n", put(5363 - 32, n), non_canonical},
        {"all ones scalar", put(4307, crypto::Bytes(32, 0xFF)), non_canonical},
        {"final l = n - 1", put(1980, n_minus_1), std::nullopt},
        {"first E the identity", put(0, zeros), mask},
        {"sixth E the identity", put(5 * 66, zeros), mask},
        // Refused as soon as it is read, whatever follows.
        {"E the identity, then truncated",
         [&](crypto::Bytes& b) {
             // The second E fills bytes 66 to 98, and the cut at 106 leaves 7 bytes of its D. The
             // mask error, and not the truncation one, shows that E is checked before D is read.
             put(66, zeros)(b);
             b.resize(66 + 40);
         },
         mask},
        {"a D the identity", put(33, zeros), std::nullopt},
        {"A the identity", put(1452, zeros), std::nullopt},
        {"a bad tag", put(726, crypto::Bytes(1, 0x05)),
         Error::PointDecode(
             "non-canonical SEC1 tag: identity is 33 zero bytes, points are compressed 0x02/0x03")},
        {"zero tag with a non-zero x", put(1584, crypto::Bytes(1, 0x00)),
         Error::PointDecode(
             "non-canonical SEC1 tag: identity is 33 zero bytes, points are compressed 0x02/0x03")},
        {"x not on the curve", put(2140 + 1, crypto::Bytes(32, 0xFF)),
         Error::PointDecode("point is not on the secp256k1 curve or x >= p")},
    };
    for (const Case& c : cases) {
        crypto::Bytes b = good;
        c.change(b);
        auto r = Proof::from_canonical_bytes(b);
        if (!c.error) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().debug_string();
            EXPECT_EQ(r->to_canonical_bytes(), b) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name;
        }
    }
}

}  // namespace
