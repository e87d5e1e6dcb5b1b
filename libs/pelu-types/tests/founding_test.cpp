/*
 * Tests the founding types from the outside: transcripts, certificates, proofs and genesis
 * bindings are built through their create functions, then checked for stored order, exact bytes,
 * hashes and refusal texts. Small fixtures derive each member from a number k, so a test can name
 * keys, packages and signatures by that number. Expected bytes are assembled by hand and hashed
 * through OpenSSL here, which keeps them apart from the code under test. The CBOR tests at the end
 * decode what the types encode, then feed the reader a valid proof with one part spoiled at a time
 * and match the refusal text.
 */
#include "pelu_types/types/founding.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "domain_test_util.hpp"
#include "test_util.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/types/identifiers.hpp"

namespace {

using namespace pelu_types;
using namespace pelu_types::types::certified_state;
using crypto::ByteArray;
using crypto::Bytes;
using pelu_types::test::ascii;
using pelu_types::test::concat;
using pelu_types::test::hex_array;
using pelu_types::test::p256_auth_key;
using pelu_types::test::p256_key;
using Key = ByteArray<33>;
using Participant = FoundingDkgTranscriptParticipantV1;

// ---- an independent SHA-256 (OpenSSL directly), for recomputing hashes ----------

ByteArray<32> ossl_sha256(const Bytes& data) {
    ByteArray<32> out{};
    unsigned int len = 0;
    // EVP_Digest returns 1 on success. The check is an EXPECT because gtest's ASSERT macros return
    // without a value and so cannot stand in a function that returns one; after a failure the
    // digest is still returned and the test is already marked failed.
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
    return out;
}
ByteArray<32> ossl_tagged_hash(std::string_view tag, const Bytes& msg) {
    // The tag's own digest goes in front of the message twice, so 64 bytes precede msg and the
    // same message under two tags gives unrelated hashes.
    const auto t = ossl_sha256(Bytes(tag.begin(), tag.end()));
    return ossl_sha256(concat({t, t, msg}));
}

// ---- fixtures ------------------------------------------------------------------

Bytes seeded_package(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    // The sum is cut to one byte, so the pattern wraps at 256: seed 1 gives 1, 8, 15 and so on.
    // Different members' packages differ from the first byte, so swapped packages would show up in
    // a byte comparison.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// Member k: auth key from scalar k, host key from scalar 100 + k.
Participant participant(std::uint8_t k, std::size_t package_size, std::uint8_t rank = 0) {
    // The offset of 100 keeps host keys apart from auth keys for the small member numbers used
    // here: members 1 to 11 take scalars 1 to 11 and 101 to 111.
    auto p = Participant::create(p256_auth_key(k), p256_auth_key(100 + k), seeded_package(package_size, k),
                                 rank);
    EXPECT_TRUE(p) << p.error().to_string();
    return *p;
}

std::vector<Participant> sorted_by_key(std::vector<Participant> ps) {
    // Order follows the bytes of the compressed key, not the member number, so tests must not
    // assume that member 1 comes first. The list is taken by value and the caller's copy stays as
    // it was.
    std::sort(ps.begin(), ps.end(),
              [](const auto& a, const auto& b) { return a.auth_key() < b.auth_key(); });
    return ps;
}

// A canonical CertEq signature by member k's host key over the digest.
Bytes certeq_signature(std::uint8_t k, const ByteArray<32>& digest) {
    // The signing key is the host key, scalar 100 + k, while the certificate built from this
    // signature names the member by the auth key, scalar k.
    return p256_ecdsa::sign_low_s_der(p256_key(100 + k), digest);
}

FoundingCerteqCertificateV1 certificate(std::uint8_t k, const FoundingDkgTranscriptV1& t) {
    // The digest comes from the transcript passed in, so a certificate belongs to one transcript.
    // Member k need not be in it: certificate(4, t) makes a well-formed certificate from an
    // outsider.
    auto c = FoundingCerteqCertificateV1::create(p256_auth_key(k),
                                                 certeq_signature(k, t.certeq_signing_digest()));
    EXPECT_TRUE(c) << c.error().to_string();
    return *c;
}

// Members 1..3, threshold 2, contributors 1 and 2.
struct ThreeMembers {
    // Package sizes 40, 41 and 42 differ, so each participant's encoding has a length of its own.
    FoundingDkgTranscriptV1 transcript = *FoundingDkgTranscriptV1::create(
        2, {participant(1, 40), participant(2, 41), participant(3, 42)});
    // Certificates go in as 3, 1, 2 and contributors as 2, 1 on purpose: create has to bring both
    // into auth-key order itself. Exactly two contributors are named because the threshold is 2.
    FoundingDkgProofV1 proof() const {
        return *FoundingDkgProofV1::create(
            transcript,
            {certificate(3, transcript), certificate(1, transcript), certificate(2, transcript)},
            {p256_auth_key(2), p256_auth_key(1)});
    }
};

template <class T>
void expect_error(const error::Result<T>& r, const std::string& text, const std::string& name) {
    // ASSERT needs a void function and leaves only this helper, not the calling test. A case that
    // is wrongly accepted is reported by name, r.error() is not read on a success, and the
    // caller's loop goes on to the next case.
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().to_string(), text) << name;
}

std::string founding_auth_key_error(const std::string& field, const Key& k) {
    // The same short hex prefix appears twice in the message, once after "auth key" and once in
    // the trailing party tag. Only the field name differs between callers.
    const auto p = hex_prefix(k);
    return "validation error (" + field + "): auth key " + p +
           " is not a valid compressed P-256 point: signature error (expected valid compressed "
           "P-256 auth key, got "
           "invalid SEC1 point) [party " +
           p + "]";
}

Key bad_founding_key() {
    Key k = p256_auth_key(9);
    // A compressed SEC1 point starts with 0x02 or 0x03. 0x04 marks the uncompressed form, which
    // needs 65 bytes, so these 33 bytes cannot parse as a point although the x-coordinate is
    // untouched.
    k[0] = 0x04;
    return k;
}

// ---- eq_input and its hashes ---------------------------------------------------

TEST(FoundingTranscript, FlatEqInputLayoutAndHashes) {
    // The second package has 300 bytes so that its length needs more than one byte: 300 is 0x012c,
    // written as 00 00 01 2c. With short packages alone, a wrong byte order or width could be
    // harder to notice.
    auto a = participant(1, 5), b = participant(2, 300);
    auto t = FoundingDkgTranscriptV1::create(2, {a, b});
    ASSERT_TRUE(t) << t.error().to_string();
    const auto ps = sorted_by_key({a, b});

    // Built here byte by byte: u16 t, u16 n, then per participant in auth-key
    // order key, host key, u32 length, package; no rank section.
    Bytes want = {0x00, 0x02, 0x00, 0x02};
    for (const auto& p : ps) {
        const auto n = p.round1_package().size();
        // The two high length bytes can be fixed at zero because the packages here are shorter
        // than 65536 bytes.
        want = concat({want, p.auth_key(), p.host_public_key(),
                       Bytes{0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                       p.round1_package()});
    }
    const Bytes eq = t->eq_input();
    // 4 bytes for the two counts, 2 * (33 + 33 + 4) = 140 for keys and lengths, then 5 + 300
    // package bytes: 449 in all.
    EXPECT_EQ(eq.size(), 4u + 140u + 5u + 300u);
    EXPECT_EQ(eq, want);
    // Comparing backwards from the end shows that the last participant's package closes the input,
    // so nothing is appended when all ranks are zero.
    EXPECT_TRUE(
        std::equal(ps[1].round1_package().rbegin(), ps[1].round1_package().rend(), eq.rbegin()));

    // Three hashes cover the same bytes. The chain code and the signing digest each use their own
    // tag, while the transcript hash is plain SHA-256 with no tag.
    EXPECT_EQ(t->chain_code(), ossl_tagged_hash("BIP DKG/chain_code", want));
    EXPECT_EQ(t->certeq_signing_digest(), ossl_tagged_hash("ChillDKG/certeq", want));
    EXPECT_EQ(t->certeq_transcript_hash(), ossl_sha256(want));
    EXPECT_EQ(t->participant_auth_keys(), (std::vector<Key>{ps[0].auth_key(), ps[1].auth_key()}));

    // The same participants in the other order: the same transcript and values.
    auto r = FoundingDkgTranscriptV1::create(2, {b, a});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *t);
    EXPECT_EQ(r->eq_input(), eq);
    EXPECT_EQ(r->chain_code(), t->chain_code());
    EXPECT_EQ(r->certeq_signing_digest(), t->certeq_signing_digest());
    EXPECT_EQ(r->certeq_transcript_hash(), t->certeq_transcript_hash());
}

TEST(FoundingTranscript, RankedEqInputEndsWithRanksAndEveryRank) {
    // One nonzero rank is enough to bring in the rank section. Rank 1 is allowed because it is
    // below the threshold of 3.
    auto t = FoundingDkgTranscriptV1::create(
        3, {participant(1, 10), participant(2, 11, 1), participant(3, 12)});
    ASSERT_TRUE(t) << t.error().to_string();
    const Bytes eq = t->eq_input();
    // Each participant takes 70 bytes plus its package, and the tail takes 5 for the word "ranks"
    // and 3 for one byte per member: 4 + 80 + 81 + 82 + 8 = 255.
    ASSERT_EQ(eq.size(), 4u + (70u + 10u) + (70u + 11u) + (70u + 12u) + 5u + 3u);
    Bytes ranks;
    // Ranks are read from the stored participants, so they follow auth-key order and not the order
    // in which the members were passed to create.
    for (const auto& p : t->participants()) ranks.push_back(p.rank());
    EXPECT_EQ(Bytes(eq.end() - 8, eq.end()), concat({ascii("ranks"), ranks}));
    // Members 1 and 3 have rank zero and are still written. Leaving zeros out would make it
    // unclear which member a rank belongs to.
    EXPECT_EQ(std::count(ranks.begin(), ranks.end(), 0), 2);
    // The flat transcript of the same members differs only by that tail.
    auto flat = FoundingDkgTranscriptV1::create(
        3, {participant(1, 10), participant(2, 11), participant(3, 12)});
    EXPECT_EQ(flat->eq_input(), Bytes(eq.begin(), eq.end() - 8));
    EXPECT_EQ(t->chain_code(), ossl_tagged_hash("BIP DKG/chain_code", eq));
}

// ---- constructor refusals ------------------------------------------------------

TEST(FoundingTranscript, ParticipantAndTranscriptRefusals) {
    // 65536 bytes is the largest accepted package and 65537 the first refused one, so the two
    // calls pin the bound from both sides.
    const auto max_ok =
        Participant::create(p256_auth_key(1), p256_auth_key(2), seeded_package(65536, 1), 0);
    EXPECT_TRUE(max_ok);
    expect_error(Participant::create(p256_auth_key(1), p256_auth_key(2), seeded_package(65537, 1), 0),
                 "validation error (round1_package): round1_package exceeds maximum supported size "
                 "(expected <= "
                 "65536 bytes, got 65537)",
                 "oversize package");
    expect_error(Participant::create(p256_auth_key(1), p256_auth_key(2), {}, 0),
                 "validation error (round1_package): round1_package must not be empty (expected "
                 "1..=65536 public "
                 "FROST round-1 bytes, got empty)",
                 "empty package");
    expect_error(Participant::create(bad_founding_key(), p256_auth_key(2), seeded_package(3, 1), 0),
                 founding_auth_key_error("auth_key", bad_founding_key()), "bad auth key");
    expect_error(Participant::create(p256_auth_key(1), bad_founding_key(), seeded_package(3, 1), 0),
                 founding_auth_key_error("host_public_key", bad_founding_key()), "bad host key");

    std::vector<Participant> eleven;
    // One-byte packages are the smallest allowed, so only the number of members can be at fault in
    // the case that uses this list.
    for (std::uint8_t k = 1; k <= 11; ++k) eleven.push_back(participant(k, 1));
    const auto p1 = participant(1, 4), p2 = participant(2, 4);
    struct Case {
        const char* name;
        std::uint16_t threshold;
        std::vector<Participant> ps;
        std::string error;
    };
    // Several cases break more than one rule, and the expected text fixes which check speaks
    // first. Changing the order of checks in create changes these messages even if the same inputs
    // are still refused.
    const Case cases[] = {
        // The threshold is looked at before anything else, even a bad list.
        {"threshold 1",
         1,
         {p1, p1},
         "validation error (threshold): founding DKG threshold must be >= 2 (expected >= 2, got "
         "1)"},
        // Eleven: the group bound comes before comparing the threshold with the count.
        {"eleven", 12, eleven,
         "validation error (participants): group count exceeds the certified-state bound (expected "
         "<= 10, got 11)"},
        {"threshold above count",
         3,
         {p1, p2},
         "validation error (threshold): founding DKG threshold exceeds participant count (expected "
         "<= 2, got 3)"},
        {"same key twice",
         2,
         {p1, p1},
         "validation error (participants): auth keys must be strictly sorted and unique"},
        {"rank equals threshold",
         2,
         {p1, participant(2, 4, 2)},
         "validation error (participants): founding DKG participant rank must be below the "
         "threshold (expected "
         "rank < 2, got 2)"},
    };
    for (const auto& c : cases)
        expect_error(FoundingDkgTranscriptV1::create(c.threshold, c.ps), c.error, c.name);
    // The accepted neighbour of the last case: with threshold 2, rank 1 passes and rank 2 is
    // refused.
    EXPECT_TRUE(FoundingDkgTranscriptV1::create(2, {p1, participant(2, 4, 1)}));
}

TEST(FoundingProof, CertificateRefusals) {
    // The digest can be arbitrary because create receives only a key and a signature. It can judge
    // the signature's form but has no message to check it against.
    const ByteArray<32> digest = pelu_types::test::filled<32>(7);
    const Bytes good = certeq_signature(1, digest);
    ASSERT_TRUE(FoundingCerteqCertificateV1::create(p256_auth_key(1), good));

    // The high-S twin: the same r, s replaced by n - s.
    auto sig = *p256_ecdsa::parse_canonical_p256_der(good);
    const auto& n = crypto::p256::order();
    // Subtracts from the last, least significant byte upwards, carrying a borrow. With 0x10 in n
    // and 0x20 in s, d is -16, so 240 is stored and 1 is taken from the next byte. Since s is
    // smaller than n, no borrow is left at the end.
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        int d = n[i] - sig.s[i] - borrow;
        borrow = d < 0;
        sig.s[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    const Bytes high_s = sig.to_der();
    // The general parser must still accept the twin. Otherwise the refusal below could come from
    // broken DER and would say nothing about the low-S rule.
    ASSERT_TRUE(crypto::p256::parse_der(high_s));

    Bytes junk73(73, 0x01);
    // The outer header is consistent, a sequence tag and a length of 71 for the 71 bytes that
    // follow, but the contents are not two integers. At 73 bytes the input is under the limit of
    // 80 and so reaches the DER check.
    junk73[0] = 0x30;
    junk73[1] = 71;
    const std::string not_canonical =
        "validation error (signature): CertEq signature is not canonical low-S DER (expected "
        "canonical low-S DER "
        "P-256 signature, got malformed, non-canonical, or high-S DER)";
    struct Case {
        const char* name;
        Key key;
        Bytes sig;
        std::string error;
    };
    // Length is judged before form: the 81-byte input is not valid DER either, yet the size error
    // is expected. The trailing-byte case shows that a valid signature followed by one extra byte
    // is refused, not trimmed.
    const Case cases[] = {
        {"81 bytes", p256_auth_key(1), Bytes(81, 0x30),
         "validation error (signature): signature exceeds maximum supported size (expected <= 80 "
         "bytes, got 81)"},
        {"73 bytes", p256_auth_key(1), junk73, not_canonical},
        {"high-S", p256_auth_key(1), high_s, not_canonical},
        {"trailing byte", p256_auth_key(1), concat({good, Bytes{0}}), not_canonical},
        {"empty",
         p256_auth_key(1),
         {},
         "validation error (signature): signature must not be empty (expected canonical low-S DER "
         "P-256 signature, "
         "got empty)"},
        {"bad key", bad_founding_key(), good, founding_auth_key_error("participant_auth_key", bad_founding_key())},
    };
    for (const auto& c : cases)
        expect_error(FoundingCerteqCertificateV1::create(c.key, c.sig), c.error, c.name);
}

TEST(FoundingProof, CoverageAndContributors) {
    ThreeMembers m;
    const auto& t = m.transcript;
    auto proof = m.proof();
    // Handed over in any order, kept in auth-key order.
    std::vector<Key> keys = t.participant_auth_keys();
    ASSERT_EQ(proof.certeq_certificates().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(proof.certeq_certificates()[i].participant_auth_key(), keys[i]);
    EXPECT_TRUE(std::is_sorted(proof.contributor_set().begin(), proof.contributor_set().end()));

    const std::string coverage =
        "validation error (certeq_certificates): CertEq certificates must cover exactly the DKG "
        "participant set "
        "(expected one certificate per DKG participant, got certificate coverage mismatch)";
    // Member 4 signs the same digest but is not in the transcript, so c4 is well formed and can
    // fail only on membership.
    const auto c1 = certificate(1, t), c2 = certificate(2, t), c3 = certificate(3, t),
               c4 = certificate(4, t);
    const std::vector<Key> two = {p256_auth_key(1), p256_auth_key(2)};
    struct Case {
        const char* name;
        std::vector<FoundingCerteqCertificateV1> certs;
        std::vector<Key> contributors;
        std::string error;
    };
    // The foreign case has the right number of certificates, three, so counting alone would not
    // catch it. The doubled cases also have the right count, and they expect the uniqueness error
    // in place of the coverage or subset one. Three contributors are refused because the set must
    // match the threshold of 2 exactly, not merely reach it.
    const Case cases[] = {
        {"missing", {c1, c2}, two, coverage},
        {"extra", {c1, c2, c3, c4}, two, coverage},
        {"foreign", {c1, c2, c4}, two, coverage},
        {"twice",
         {c1, c2, c2},
         two,
         "validation error (certeq_certificates): auth keys must be strictly sorted and unique"},
        {"three contributors",
         {c1, c2, c3},
         {p256_auth_key(1), p256_auth_key(2), p256_auth_key(3)},
         "validation error (contributor_set): founding contributor set must contain exactly "
         "threshold members "
         "(expected 2, got 3)"},
        {"non-participant",
         {c1, c2, c3},
         {p256_auth_key(1), p256_auth_key(4)},
         "validation error (contributor_set): founding contributors must be DKG participants "
         "(expected "
         "contributor_set subset of DKG participants, got non-participant contributor)"},
        {"repeated contributor",
         {c1, c2, c3},
         {p256_auth_key(1), p256_auth_key(1)},
         "validation error (contributor_set): auth keys must be strictly sorted and unique"},
    };
    for (const auto& c : cases)
        expect_error(FoundingDkgProofV1::create(t, c.certs, c.contributors), c.error, c.name);
}

TEST(FoundingGenesis, BindingRulesAndHash) {
    // create checks that the group key is a valid secp256k1 x-coordinate, so arbitrary filler
    // bytes, as used for the next two values, would not do here.
    const auto G =
        hex_array<32>("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    const auto cc = pelu_types::test::filled<32>(0xcc), th = pelu_types::test::filled<32>(0x7a);
    auto entry = [](std::uint8_t k, std::uint8_t rank) {
        return *FoundingRosterEntryV1::create(p256_auth_key(k), rank);
    };
    // The roster is deliberately out of order and holds one member, 3, who is not live. That makes
    // the live count 2 and the full count 3, so a mix-up of the two would show.
    const std::vector<FoundingRosterEntryV1> roster = {entry(3, 0), entry(1, 1), entry(2, 0)};
    const std::vector<Key> live = {p256_auth_key(2), p256_auth_key(1)};

    auto b = FoundingGenesisBindingV1::create(2, G, cc, th, live, roster);
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(b->live_party_count(), 2);
    EXPECT_EQ(b->full_party_count(), 3);
    // Other input orders: the same binding and the same hash, which is the
    // label followed by the binding's CBOR.
    auto b2 = FoundingGenesisBindingV1::create(2, G, cc, th, {live[1], live[0]},
                                               {roster[2], roster[0], roster[1]});
    ASSERT_TRUE(b2);
    EXPECT_EQ(*b2, *b);
    EXPECT_EQ(*b2->hash(), *b->hash());
    EXPECT_EQ(
        *b->hash(),
        ossl_sha256(concat({ascii("pelu/founding-genesis-binding/v1"), *cbor::cbor_to_vec(*b)})));

    // The live set may equal the whole roster; a strict subset is not required.
    std::vector<Key> all_live = {p256_auth_key(1), p256_auth_key(2), p256_auth_key(3)};
    auto full = FoundingGenesisBindingV1::create(2, G, cc, th, all_live, roster);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->live_party_count(), full->full_party_count());

    struct Case {
        const char* name;
        std::uint16_t threshold;
        ByteArray<32> group_key;
        std::vector<Key> live;
        std::vector<FoundingRosterEntryV1> roster;
        std::string error;
    };
    // The threshold is limited by the live members, not the roster: 3 is refused with two live
    // keys although the roster has three entries. An empty live set is reported as such before its
    // count is compared with the threshold. A roster key counts as repeated even when the two
    // entries carry different ranks, as with member 1 at ranks 0 and 1.
    const Case cases[] = {
        {"threshold 1", 1, G, live, roster,
         "validation error (threshold): founding threshold must be >= 2 (expected >= 2, got 1)"},
        {"zero group key",
         2,
         {},
         live,
         roster,
         "validation error (group_public_key): group public key is not a valid secp256k1 x-only "
         "point (expected "
         "valid secp256k1 x-only group public key, got invalid x-coordinate)"},
        {"empty live set",
         2,
         G,
         {},
         roster,
         "validation error (ranked_full_roster): founding live and full rosters must not be empty "
         "(expected "
         "non-empty live and full rosters, got empty roster)"},
        {"live below threshold", 3, G, live, roster,
         "validation error (threshold): founding threshold exceeds live party count (expected <= "
         "2, got 3)"},
        {"live key not in roster",
         2,
         G,
         {p256_auth_key(1), p256_auth_key(4)},
         roster,
         "validation error (founding_live_set): founding live set must be a subset of the full "
         "roster (expected "
         "founding_live_set subset of ranked_full_roster, got live key absent from full roster)"},
        {"roster key twice",
         2,
         G,
         live,
         {entry(1, 0), entry(2, 0), entry(1, 1)},
         "validation error (ranked_full_roster): auth keys must be strictly sorted and unique"},
    };
    for (const auto& c : cases)
        expect_error(
            FoundingGenesisBindingV1::create(c.threshold, c.group_key, cc, th, c.live, c.roster),
            c.error, c.name);
    expect_error(FoundingRosterEntryV1::create(bad_founding_key(), 0), founding_auth_key_error("auth_key", bad_founding_key()),
                 "roster entry");
}

// ---- CBOR ----------------------------------------------------------------------

using pelu_types::test::encode;

TEST(FoundingCbor, RosterEntryAndBindingBytes) {
    const Key k = p256_auth_key(1);
    auto e = FoundingRosterEntryV1::create(k, 1);
    const Bytes bytes = *cbor::cbor_to_vec(*e);
    // Map head 1, "auth_key" with its head 9, byte-string head 2, key 33, "rank" with its head 5,
    // value 1: 51 bytes.
    ASSERT_EQ(bytes.size(), 51u);
    EXPECT_EQ(bytes, concat({Bytes{0xa2, 0x68}, ascii("auth_key"), Bytes{0x58, 0x21}, k,
                             Bytes{0x64}, ascii("rank"), Bytes{0x01}}));
    // 24 is the first integer that does not fit into the CBOR head byte. It is written as 0x18
    // followed by the value, which makes the entry one byte longer.
    const Bytes wide = *cbor::cbor_to_vec(*FoundingRosterEntryV1::create(k, 24));
    EXPECT_EQ(wide.size(), 52u);
    EXPECT_EQ(Bytes(wide.end() - 2, wide.end()), (Bytes{0x18, 24}));

    const auto G =
        hex_array<32>("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    // The same 32 bytes serve as group key, chain code and transcript hash, because only the start
    // of the encoding is compared.
    auto b =
        FoundingGenesisBindingV1::create(2, G, G, G, {p256_auth_key(1), p256_auth_key(2)},
                                         {*FoundingRosterEntryV1::create(p256_auth_key(1), 0),
                                          *FoundingRosterEntryV1::create(p256_auth_key(2), 0)});
    const Bytes bb = *cbor::cbor_to_vec(*b);
    // 0xa8 opens a map of eight entries and 0x69 a text of nine bytes. With the name and the
    // one-byte value 2, that makes 1 + 1 + 9 + 1 = 12 bytes.
    EXPECT_EQ(Bytes(bb.begin(), bb.begin() + 12),
              concat({Bytes{0xa8, 0x69}, ascii("threshold"), Bytes{0x02}}));
}

TEST(FoundingCbor, ProofRoundTripAndTolerantForms) {
    ThreeMembers m;
    const auto proof = m.proof();
    const Bytes bytes = *cbor::cbor_to_vec(proof);
    auto back =
        cbor::cbor_from_slice_with_max<FoundingDkgProofV1>(bytes, "a founding proof", 65536);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, proof);
    EXPECT_EQ(*cbor::cbor_to_vec(*back), bytes);
    EXPECT_EQ(*proof.transition_payload_hash(),
              ossl_sha256(concat({ascii("pelu/founding-dkg-proof/v1"), bytes})));

    // Keys in another order, "transcript" as a byte-string key, a byte
    // string for a round-1 package: the same proof, but not the same bytes,
    // so the canonical decoder refuses it.
    const auto& ps = m.transcript.participants();
    // Only the form changes here. The lists keep their stored order, because the reader refuses
    // reordered lists even where it accepts reordered map keys.
    const Bytes tolerant = encode([&](cbor::Writer& w) {
        w.put_map_head(3);
        w.put_text("contributor_set");
        cbor::write(w, proof.contributor_set(), cbor::vec_byte_array_33);
        w.put_text("certeq_certificates");
        cbor::write(w, proof.certeq_certificates());
        w.put_bytes(crypto::view("transcript"));
        w.put_map_head(2);
        w.put_text("participants");
        w.put_array_head(ps.size());
        for (const auto& p : ps) {
            w.put_map_head(4);
            w.put_text("rank");
            w.put_uint(p.rank());
            w.put_text("round1_package");
            w.put_bytes(p.round1_package());
            w.put_text("host_public_key");
            w.put_bytes(p.host_public_key());
            w.put_text("auth_key");
            w.put_bytes(p.auth_key());
        }
        w.put_text("threshold");
        w.put_uint(m.transcript.threshold());
    });
    auto tol =
        cbor::cbor_from_slice_with_max<FoundingDkgProofV1>(tolerant, "a founding proof", 65536);
    ASSERT_TRUE(tol) << tol.error().to_string();
    EXPECT_EQ(*tol, proof);
    auto strict = cbor::cbor_from_slice_canonical<FoundingDkgProofV1>("founding_dkg_proof",
                                                                      "founding proof", tolerant);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().to_string(),
              "validation error (founding_dkg_proof): founding proof is not canonically encoded "
              "(expected canonical "
              "CBOR encoding, got non-canonical encoding)");

    // The optional reader: null and undefined are absent.
    for (std::uint8_t simple : {0xf6, 0xf7}) {
        auto r = cbor::cbor_from_slice_with_max<std::optional<FoundingDkgProofV1>>(
            Bytes{simple}, "x", 16, optional_founding_dkg_proof);
        // Two layers are checked: r tells whether decoding succeeded, and the optional inside it
        // whether a proof was present. An absent proof is a success with an empty optional, not an
        // error.
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_value());
    }
}

// A proof map built from parts, so that one part at a time can be spoiled.
struct ProofParts {
    std::uint16_t threshold = 2;
    std::vector<Bytes> participants;  // encoded participant maps
    std::vector<Bytes> certificates;  // encoded certificate maps
    std::vector<Key> contributors;
    std::optional<Bytes> participants_raw;  // replaces the participants array

    Bytes encode_proof() const {
        return encode([&](cbor::Writer& w) {
            w.put_map_head(3);
            w.put_text("transcript");
            w.put_map_head(2);
            w.put_text("threshold");
            w.put_uint(threshold);
            w.put_text("participants");
            // A raw replacement brings its own CBOR head, so writing an array head as well would
            // wrap it in a list and test something else.
            if (!participants_raw) w.put_array_head(participants.size());
            w.put_text("");  // placeholder, removed below
            w.put_text("certeq_certificates");
            // The head announces as many items as will be spliced in later. It is taken from the
            // same vector, so a case that changes the list keeps the frame well formed.
            w.put_array_head(certificates.size());
            w.put_text("");
            w.put_text("contributor_set");
            w.put_array_head(contributors.size());
            for (const auto& k : contributors) w.put_bytes(k);
        });
    }
};

// Splices encoded parts in place of the empty-text placeholders (0x60).
Bytes splice(Bytes frame, const std::vector<Bytes>& first, const std::vector<Bytes>& second) {
    // Works only while the first two 0x60 bytes of the frame are the placeholders. The key names
    // and small numbers before them do not produce that byte, but a threshold of 96 would be
    // written as 0x18 0x60 and be taken for a hole.
    Bytes out;
    int hole = 0;
    for (auto b : frame) {
        // After the second hole, 0x60 is copied like any other byte, since the contributor keys
        // that follow may contain it. Inserted parts are not scanned, so they may contain it too.
        if (b == 0x60 && hole < 2) {
            for (const auto& part : hole == 0 ? first : second)
                out.insert(out.end(), part.begin(), part.end());
            ++hole;
            continue;
        }
        out.push_back(b);
    }
    return out;
}

Bytes proof_bytes(const ProofParts& p) {
    std::vector<Bytes> first = p.participants;
    // The raw value goes in as the single part of the first hole, and the normal participant maps
    // are dropped.
    if (p.participants_raw) first = {*p.participants_raw};
    return splice(p.encode_proof(), first, p.certificates);
}

TEST(FoundingCbor, ReaderRefusals) {
    ThreeMembers m;
    const auto proof = m.proof();
    ProofParts good;
    for (const auto& p : m.transcript.participants())
        good.participants.push_back(*cbor::cbor_to_vec(p));
    for (const auto& c : proof.certeq_certificates())
        good.certificates.push_back(*cbor::cbor_to_vec(c));
    good.contributors = proof.contributor_set();
    ASSERT_TRUE(cbor::cbor_from_slice_with_max<FoundingDkgProofV1>(proof_bytes(good), "p", 65536));
    // The unspoiled parts must rebuild the real encoding byte for byte. Only then can a refusal
    // further down be put down to the one part that was changed.
    ASSERT_EQ(proof_bytes(good), *cbor::cbor_to_vec(proof));

    auto reversed = [](auto v) {
        std::reverse(v.begin(), v.end());
        return v;
    };
    // The first stored participant is also the one replaced in the cases below. Reusing its auth
    // key keeps the list in order, so the ordering rule cannot be what fails.
    const auto& p0 = m.transcript.participants()[0];
    auto participant_map = [&](bool fifth, bool with_rank) {
        return encode([&](cbor::Writer& w) {
            // The head has to match the entries written below: 5 with both flags set, 3 with
            // neither. A wrong count would break the CBOR itself and hide the field error being
            // tested.
            w.put_map_head(3 + (fifth ? 1 : 0) + (with_rank ? 1 : 0));
            w.put_text("auth_key");
            w.put_bytes(p0.auth_key());
            w.put_text("host_public_key");
            w.put_bytes(p0.host_public_key());
            w.put_text("round1_package");
            w.put_byte_list(p0.round1_package());
            if (with_rank) {
                w.put_text("rank");
                w.put_uint(0);
            }
            if (fifth) {
                w.put_text("note");
                w.put_uint(0);
            }
        });
    };
    std::vector<Key> eleven;
    for (std::uint8_t k = 1; k <= 11; ++k) eleven.push_back(p256_auth_key(k));
    std::vector<Bytes> eleven_participants;
    for (std::uint8_t k = 1; k <= 11; ++k)
        eleven_participants.push_back(*cbor::cbor_to_vec(participant(k, 1)));
    std::sort(eleven_participants.begin(), eleven_participants.end(),
              [](const Bytes& a, const Bytes& b) {
                  // The auth key starts at offset 12, after the map head (1), the text head and
                  // "auth_key" (9) and the byte-string head (2), and ends before 45. Sorting by it
                  // leaves the number of participants as the only thing wrong with the list.
                  return Bytes(a.begin() + 12, a.begin() + 45) <
                         Bytes(b.begin() + 12, b.begin() + 45);  // by auth key
              });

    struct Case {
        const char* name;
        ProofParts parts;
        std::string text;
    };
    std::vector<Case> cases;
    auto with = [&](const char* name, auto change, std::string text) {
        // Each case starts from a fresh copy of the good parts, so a change made for one case does
        // not carry over to the next.
        ProofParts p = good;
        change(p);
        cases.push_back({name, p, std::move(text)});
    };
    // The reader is stricter than create: create sorts whatever order it is handed, while encoded
    // lists must already be in auth-key order.
    with(
        "participants descending",
        [&](ProofParts& p) { p.participants = reversed(p.participants); },
        "founding DKG transcript participants are not canonically ordered");
    with(
        "certificates descending",
        [&](ProofParts& p) { p.certificates = reversed(p.certificates); },
        "founding DKG proof sets are not canonically ordered");
    with(
        "contributors descending",
        [&](ProofParts& p) { p.contributors = reversed(p.contributors); },
        "founding DKG proof sets are not canonically ordered");
    // All four known fields are present as well, so the refusal shows that an unknown field is an
    // error and is not skipped.
    with(
        "fifth participant key",
        [&](ProofParts& p) { p.participants[0] = participant_map(true, true); },
        "unknown field `note`, expected one of `auth_key`, `host_public_key`, `round1_package`, "
        "`rank`");
    with(
        "participant without rank",
        [&](ProofParts& p) { p.participants[0] = participant_map(false, false); },
        "missing field `rank`");
    // These keys are in member order, not sorted, yet the length error is expected: the count is
    // judged before the order.
    with(
        "eleven contributors", [&](ProofParts& p) { p.contributors = eleven; },
        "invalid length 11, expected array of 33-byte arrays");
    with(
        "eleven participants", [&](ProofParts& p) { p.participants = eleven_participants; },
        "group count exceeds the certified-state bound");
    // A byte string is read as a list of integers, so the first element, 5, meets the reader where
    // a participant map should stand.
    with(
        "participants as a byte string",
        [&](ProofParts& p) {
            p.participants_raw = encode([](cbor::Writer& w) { w.put_bytes(Bytes{5, 6}); });
        },
        "invalid type: integer `5`, expected struct FoundingDkgTranscriptParticipantV1Wire");
    // 0x40 is a byte string of length zero. It holds no element that could have the wrong type, so
    // decoding gets as far as the transcript rules, where threshold 2 exceeds zero participants.
    with(
        "participants as an empty byte string",
        [&](ProofParts& p) { p.participants_raw = Bytes{0x40}; },
        "founding DKG threshold exceeds participant count");  // an empty list
    with(
        "threshold 0", [&](ProofParts& p) { p.threshold = 0; },
        "founding DKG threshold must be >= 2");
    for (const auto& c : cases) {
        // The limit of 1 << 20 bytes is far above any of these inputs, so size cannot be the
        // reason for a refusal.
        auto r = cbor::cbor_from_slice_with_max<FoundingDkgProofV1>(proof_bytes(c.parts),
                                                                    "a founding proof", 1 << 20);
        ASSERT_FALSE(r) << c.name;
        // Searches for a fragment, because the full message may carry more text around the part
        // that matters to the case.
        EXPECT_NE(r.error().to_string().find(c.text), std::string::npos)
            << c.name << ": " << r.error().to_string();
    }
}

TEST(FoundingCbor, DerSignatureIsAByteList) {
    // A DER signature of 70 to 72 bytes: array head 98 and the length, then
    // one or two bytes per signature byte.
    const auto proof = ThreeMembers().proof();
    for (const auto& c : proof.certeq_certificates()) {
        const Bytes bytes = *cbor::cbor_to_vec(c);
        // Adds up to 67: map head, text head, the 20 characters of "participant_auth_key",
        // byte-string head of 2, the key, text head, and the 9 characters of "signature". The
        // value of the signature field starts at that offset.
        const std::size_t head = 1 + 1 + 20 + 2 + 33 + 1 + 9;  // map, key, 33-byte key, "signature"
        // Stops the test before the two reads below could run past the end of a shorter encoding.
        ASSERT_GT(bytes.size(), head + 2);
        // 0x98 is an array head whose length follows in one byte, the form for 24 to 255 elements.
        // A byte string of this length would start with 0x58 instead.
        EXPECT_EQ(bytes[head], 0x98);
        EXPECT_EQ(bytes[head + 1], c.signature().size());
    }
}

}  // namespace
