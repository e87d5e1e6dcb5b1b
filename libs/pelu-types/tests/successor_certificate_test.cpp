/*
 * Exercises successor certificates of the three transition kinds: building them, re-validating
 * them, and reading and writing their CBOR. Fixtures flow from numbered keys to participants, to a
 * child state, to a certificate without attestations whose signing message is then signed, and
 * finally to the attested certificate. Constructors derive the remaining fields and check
 * attestations, validate compares stored fields with the child and payload, and the reader
 * rebuilds a certificate and compares it with what was on the wire. Spoiled certificates are made
 * by editing a valid one through the access struct. Expected error texts are spelled out, so they
 * also fix which check fires first.
 */
#include "pelu_types/types/successor_certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "certified_fixtures.hpp"
#include "domain_test_util.hpp"
#include "pelu_types/p256_ecdsa.hpp"
#include "pelu_types/types/domain_hash.hpp"

namespace pelu_types::types::certified_state {
// Reaches into a certificate to spoil what the constructors would never make.
struct SuccessorCertificateTestAccess {
    // The reference points into the certificate itself, so an edit takes effect at once and
    // nothing is recomputed. The derived ids and hashes stay as they were, which is what the
    // spoiling tests depend on.
    static SuccessorCertificateWire& fields(SuccessorCertificate& c) { return c.f_; }
};
}  // namespace pelu_types::types::certified_state

namespace {

using namespace pelu_types;
using namespace pelu_types::types::certified_state;
using crypto::ByteArray;
using crypto::Bytes;
using pelu_types::test::ascii;
using pelu_types::test::auth_key;
using pelu_types::test::concat;
using pelu_types::test::error_text;
using pelu_types::test::fill32;
using pelu_types::test::must;
using pelu_types::test::p256_key;
using pelu_types::test::StateArgs;
using substitution::SubstitutionArtifact;
using substitution::SubstitutionEdgeContext;
using Access = SuccessorCertificateTestAccess;

// ---- an attester outside the code under test: OpenSSL alone ---------------------

struct OsslKey {
    // Each object generates a new random key. Tests must not rely on its value or on where it
    // sorts among the numbered keys, and they take its text form from compressed().
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{
        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free};

    // SEC1 compression done here by hand from OpenSSL's uncompressed point.
    ByteArray<33> compressed() const {
        // An uncompressed point is 65 bytes: the tag 04, 32 bytes of x, then 32 bytes of y.
        unsigned char buf[65];
        size_t len = 0;
        EXPECT_EQ(EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, buf,
                                                  sizeof buf, &len),
                  1);
        EXPECT_EQ(len, 65u);
        ByteArray<33> out{};
        // buf[64] is the lowest byte of y, so its last bit is the parity: an even y gives 02 and
        // an odd one 03.
        out[0] = static_cast<std::uint8_t>(0x02 | (buf[64] & 1));
        std::copy(buf + 1, buf + 33, out.begin() + 1);
        return out;
    }

    // ECDSA over SHA-256 of the message, then s made low and DER re-encoded.
    Bytes sign_low_s(const Bytes& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
        EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()), 1);
        size_t len = 0;
        // With no output buffer this call only reports an upper bound for the size. The second
        // call writes the signature and the true length, which can be shorter because DER integers
        // vary in size, hence the resize.
        EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()), 1);
        Bytes der(len);
        EXPECT_EQ(EVP_DigestSign(ctx.get(), der.data(), &len, message.data(), message.size()), 1);
        der.resize(len);

        // d2i_ECDSA_SIG moves the pointer it is given past the bytes it has read, so it gets a
        // separate variable.
        const unsigned char* p = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        const BIGNUM *r = nullptr, *s = nullptr;
        // r and s are borrowed from sig and must not be freed here. They stop being valid once sig
        // is given new values below.
        ECDSA_SIG_get0(sig, &r, &s);
        BIGNUM* n = nullptr;
        // The order of the P-256 group. If (r, s) verifies, so does (r, n - s), and the low-S rule
        // picks the smaller of the two.
        BN_hex2bn(&n, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
        BIGNUM* half = BN_dup(n);
        // Shifting right by one gives n / 2 rounded down, the largest s that still counts as low.
        BN_rshift1(half, half);
        BIGNUM* low = BN_dup(s);
        if (BN_cmp(s, half) > 0) BN_sub(low, n, s);
        // The call takes ownership of both numbers and frees the old pair. That is why r is
        // duplicated first, and why low has no BN_free of its own at the end.
        ECDSA_SIG_set0(sig, BN_dup(r), low);
        // A null out pointer makes i2d_ECDSA_SIG allocate the buffer, which then has to go back
        // through OPENSSL_free after the copy.
        unsigned char* out = nullptr;
        const int out_len = i2d_ECDSA_SIG(sig, &out);
        Bytes result(out, out + out_len);
        OPENSSL_free(out);
        ECDSA_SIG_free(sig);
        BN_free(n);
        BN_free(half);
        return result;
    }
};

// ---- fixtures --------------------------------------------------------------------

// Member i of a founding: a capsule member that joined with the group.
ChildParticipant new_capsule_member(std::uint32_t i) {
    // The index sets everything that tells members apart: member 1 gets auth_key(1), the bundle
    // made from 1 and 1001, and a 32-byte fill of 41 hex. Tests that rebuild a member by hand must
    // use the same numbers.
    return must(ChildParticipant::create(auth_key(i), std::string(kVeCapsuleRecoveryKeyType),
                                         test::capsule_bundle(i, 1000 + i), 0, MembershipKind::New,
                                         fill32(static_cast<std::uint8_t>(0x40 + i))));
}
ChildParticipant new_self_held_member(std::uint32_t i) {
    // Same membership data as a capsule member, but the recovery key is the member's own auth key
    // as bytes, to go with the self-held type.
    return must(ChildParticipant::create(auth_key(i), std::string(kSelfHeldRecoveryKeyType),
                                         test::as_bytes(auth_key(i)), 0, MembershipKind::New,
                                         fill32(static_cast<std::uint8_t>(0x40 + i))));
}
ChildParticipant new_split_member(std::uint32_t i) {
    // Carries the same bundle as a capsule member, so the two differ in the recovery key type
    // alone.
    return must(ChildParticipant::create(auth_key(i), std::string(kSplitPartialRecoveryKeyType),
                                         test::capsule_bundle(i, 1000 + i), 0, MembershipKind::New,
                                         fill32(static_cast<std::uint8_t>(0x40 + i))));
}

// Each member i gets two keys: auth_key(i) as its identity and auth_key(100 + i) as a second one.
// proof_of signs with the matching secret, so the offset of 100 has to be the same in both places.
FoundingDkgTranscriptV1 transcript_of(std::vector<std::uint32_t> members, std::uint16_t threshold) {
    std::vector<FoundingDkgTranscriptParticipantV1> ps;
    for (auto i : members)
        ps.push_back(must(FoundingDkgTranscriptParticipantV1::create(
            auth_key(i), auth_key(100 + i), Bytes{1, 2, 3, static_cast<std::uint8_t>(i)}, 0)));
    return must(FoundingDkgTranscriptV1::create(threshold, std::move(ps)));
}

// Adds one signature per participant over the transcript's signing digest, made with the key
// numbered 100 + i. The number i is not stored in the transcript, so it is found again by trying
// auth keys from 1 upward. The search does not end for a key that is not one of the numbered ones.
FoundingDkgProofV1 proof_of(const FoundingDkgTranscriptV1& t) {
    std::vector<FoundingCerteqCertificateV1> certs;
    for (const auto& p : t.participants()) {
        std::uint32_t i = 1;
        while (auth_key(i) != p.auth_key()) ++i;  // members are small scalars
        // The cast to one byte keeps this correct only while 100 + i is at most 255, so for
        // members up to 155.
        certs.push_back(must(FoundingCerteqCertificateV1::create(
            p.auth_key(), p256_ecdsa::sign_low_s_der(p256_key(static_cast<std::uint8_t>(100 + i)),
                                                     t.certeq_signing_digest()))));
    }
    auto keys = t.participant_auth_keys();
    // Every participant has signed, but the last argument names only as many keys as the
    // threshold. For members 1..3 with threshold 2 the first two of the transcript's keys are
    // kept.
    keys.resize(t.threshold());
    return must(FoundingDkgProofV1::create(t, std::move(certs), std::move(keys)));
}

// The arguments of a founding child: members 1..3, threshold 2, epoch 1.
StateArgs founding_args(std::vector<ChildParticipant> members = {}) {
    // An empty list means the default members, so a founding without members cannot be requested
    // here. Callers that want others pass them in, or clear and refill participants afterwards.
    StateArgs a;
    a.group_epoch = 1;
    if (members.empty())
        for (std::uint32_t i = 1; i <= 3; ++i) members.push_back(new_capsule_member(i));
    a.participants = std::move(members);
    return a;
}

// Builds the state with one package entry per member where its construction
// carries packages.
ChildPublicState build_state(StateArgs a) {
    // Entries are rebuilt from the current participants, so a caller may change the member list
    // freely and they still match. The none-all-live-v1 construction is left without entries.
    a.package_entries.clear();
    if (a.package_construction_id != "none-all-live-v1")
        for (const auto& p : a.participants) a.package_entries.push_back(test::entry_for(p));
    return must(a.build());
}

// Takes the live set and the hash separately from the state, so a test can attach a context that
// disagrees with the child or with the proof.
ChildPublicState with_context(ChildPublicState s, std::vector<ByteArray<33>> live,
                              const ByteArray<32>& hash) {
    return std::move(s).with_founding_context_field(
        must(FoundingContextV1::create(std::move(live), hash)));
}

// A founding child that exactly matches the transcript of members 1..3.
struct Founding {
    // Members are initialised in the order they are declared. The proof and the child both read
    // the transcript, so it has to stay first.
    FoundingDkgTranscriptV1 transcript = transcript_of({1, 2, 3}, 2);
    FoundingDkgProofV1 proof = proof_of(transcript);
    ChildPublicState child =
        with_context(build_state(founding_args()), transcript.participant_auth_keys(),
                     transcript.certeq_transcript_hash());
};

// A post-founding child: capsule members 1..3, epoch 3.
ChildPublicState reconfigure_child() {
    return must(test::capsule_state_args(3).build());
}

// Number k picks both the public key and the secret that signs, which keeps the pair matching. The
// signature is over the exact message passed in, so the caller decides which certificate it is
// good for.
ThresholdAttestation attest(std::uint8_t k, const Bytes& message) {
    return {auth_key(k), p256_ecdsa::sign_low_s_der(p256_key(k), message)};
}

// Breaks the circle between certificate and signature: the message covers the statement, which
// does not hold the attestations, so a certificate without any yields the same bytes to sign. It
// goes through create, so the result fits a reconfigure certificate and not a substitution of the
// same child.
Bytes message_for(const ChildPublicState& child) {
    return must(must(SuccessorCertificate::create(child, {})).attestation_signing_message());
}

// The signature is filler of the right length. It matters to the tests as bytes that enter hashes
// and encodings, and nothing that uses this artifact verifies it.
SubstitutionArtifact artifact(std::uint32_t retired = 3, std::uint32_t fresh = 7) {
    return must(
        SubstitutionArtifact::create(auth_key(retired), auth_key(fresh), test::filled<64>(0x5a)));
}

// Returns the marker <ok> on success, so a table can compare one string for either outcome. The
// size limit is 1 << 20, that is 1048576 bytes.
std::string decode_error(const Bytes& bytes) {
    auto r = cbor::cbor_from_slice_with_max<SuccessorCertificate>(bytes, "a certificate", 1 << 20);
    return r ? std::string("<ok>") : r.error().to_string();
}

// Stops inside the bracket on purpose: callers append the attester's hex prefix and the closing
// bracket.
const std::string kSignatureError =
    "validation error (attestations): attestation signature does not verify against "
    "the certificate statement (expected valid signature over canonical certificate "
    "attestation message, got signature verification failed) [party ";

// ---- attestations made outside the code under test -------------------------------

TEST(SuccessorCertificate, AttestationFromOpenSslVerifiesAndAFlippedBitDoesNot) {
    const auto child = reconfigure_child();
    const Bytes message = message_for(child);

    // The message: the canonical frame around the statement's CBOR.
    const auto cert0 = must(SuccessorCertificate::create(child, {}));
    const Bytes statement = must(cbor::cbor_to_vec(cert0.statement()));
    const auto L = statement.size();
    // The outer tag has no length, the domain has two bytes (00 1e is 30, the length of its text)
    // and the statement has four, highest byte first. The expected bytes are put together by hand
    // so that a change in framing shows up.
    EXPECT_EQ(message,
              concat({ascii("pelu/p256-canonical-message/v1"), Bytes{0x00, 0x1e},
                      ascii("pelu/transition-certificate/v1"),
                      Bytes{static_cast<std::uint8_t>(L >> 24), static_cast<std::uint8_t>(L >> 16),
                            static_cast<std::uint8_t>(L >> 8), static_cast<std::uint8_t>(L)},
                      statement}));
    // The statement hash uses the same domain text but no lengths: SHA-256 over the domain
    // followed directly by the statement.
    EXPECT_EQ(must(cert0.statement_hash()),
              test::sha256_concat({crypto::view("pelu/transition-certificate/v1"), statement}));

    // A fresh key is not one of the child's members, and the certificate below is still built.
    // Construction verifies a signature under the attester's own key; it does not compare that key
    // with the participants.
    const OsslKey outsider;
    const ThresholdAttestation good{outsider.compressed(), outsider.sign_low_s(message)};
    // The random key may sort before or after key 1, so this also depends on create putting the
    // attestations in order.
    const auto cert = SuccessorCertificate::create(child, {good, attest(1, message)});
    ASSERT_TRUE(cert) << cert.error().to_string();
    EXPECT_TRUE(cert->validate());
    // And through the CBOR reader, which rebuilds and so verifies again.
    const Bytes bytes = must(cbor::cbor_to_vec(*cert));
    EXPECT_EQ(decode_error(bytes), "<ok>");

    // One flipped bit in the signature's s: still canonical, no longer valid.
    ThresholdAttestation flipped = good;
    flipped.signature.back() ^= 0x01;
    // Makes sure the altered signature still passes the form check. Otherwise the error that
    // follows could come from the encoding and not from verification.
    ASSERT_TRUE(p256_ecdsa::parse_canonical_p256_der(flipped.signature));
    const std::string party = hex_prefix(good.attester_id);
    EXPECT_EQ(error_text(SuccessorCertificate::create(child, {flipped, attest(1, message)})),
              kSignatureError + party + "]");

    // The same junk on the wire: the reader reports the constructor's text.
    // Attestations come last in the map, so the last byte is the low byte of
    // the last attester's s.
    Bytes tampered = bytes;
    tampered.back() ^= 0x01;
    // Whether the last attester is the random key or key 1 varies from run to run, so the party in
    // the message varies too. That is why just the fixed part of the text is searched for.
    const std::string decoded = decode_error(tampered);
    EXPECT_NE(
        decoded.find("attestation signature does not verify against the certificate statement"),
        std::string::npos)
        << decoded;

    // A founding certificate takes the same junk signature: its attestations
    // are checked for form only.
    Founding f;
    EXPECT_TRUE(SuccessorCertificate::create_founding(f.child, f.proof, {flipped}));
    // A high-S twin is refused by every kind on its form.
    auto sig = must(crypto::p256::parse_der(good.signature));
    const auto& n = crypto::p256::order();
    int borrow = 0;
    // Computes n - s by hand, from the lowest byte (index 31) up to the highest. If n[i] is 81,
    // s[i] is 96 and there is no borrow, d is -15, the byte stored is 241 and 1 is borrowed from
    // the next byte. As s is smaller than n, no borrow is left at the end.
    for (int i = 31; i >= 0; --i) {
        int d = n[i] - sig.s[i] - borrow;
        borrow = d < 0;
        sig.s[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    // This twin satisfies the ECDSA equation as well as the original does, so its refusal can only
    // come from the low-S rule.
    const ThresholdAttestation high_s{good.attester_id, sig.to_der()};
    const std::string form_error =
        "validation error (attestations): attestation signature must be canonical low-S "
        "DER (expected canonical low-S DER-encoded P-256 ECDSA signature, got malformed, "
        "non-canonical, or high-S DER) [party " +
        party + "]";
    EXPECT_EQ(error_text(SuccessorCertificate::create(child, {high_s})), form_error);
    EXPECT_EQ(error_text(SuccessorCertificate::create_founding(f.child, f.proof, {high_s})),
              form_error);
    EXPECT_EQ(error_text(SuccessorCertificate::create_substitution(child, fill32(1), artifact(),
                                                                   {high_s})),
              form_error);
}

// ---- construction ---------------------------------------------------------------

TEST(SuccessorCertificate, ReconfigureAndSubstitutionDerivedFields) {
    const auto child = reconfigure_child();
    const Bytes message = message_for(child);
    // Given as 3, 1, 2 so that the input is not already in the order the certificate must keep.
    auto cert = SuccessorCertificate::create(
        child, {attest(3, message), attest(1, message), attest(2, message)});
    ASSERT_TRUE(cert) << cert.error().to_string();
    EXPECT_EQ(cert->transition_kind(), TransitionKind::Reconfigure);
    EXPECT_EQ(cert->parent_state_id(), child.parent_state_id());
    EXPECT_EQ(cert->child_state_id(), must(child.state_id()));
    // A reconfigure has no payload of its own, so the payload hash is the child state id itself.
    EXPECT_EQ(cert->transition_payload_hash(), cert->child_state_id().bytes());
    EXPECT_EQ(cert->protocol_family(), child.protocol_family());
    EXPECT_EQ(cert->required_capabilities(), child.required_capabilities());
    EXPECT_EQ(cert->certificate_statement_hash(), must(cert->statement_hash()));
    // Handed over in any order, kept ascending.
    const auto& atts = cert->attestations();
    EXPECT_TRUE(std::is_sorted(atts.begin(), atts.end(), [](const auto& a, const auto& b) {
        return a.attester_id < b.attester_id;
    }));
    EXPECT_TRUE(cert->validate());
    EXPECT_TRUE(SuccessorCertificate::create(child, {}));

    const std::string order_error =
        "validation error (attestations): auth keys must be strictly sorted and unique";
    // Sorting cannot cure a repeated attester: the two equal keys end up side by side, and the
    // strict order rule refuses them.
    EXPECT_EQ(
        error_text(SuccessorCertificate::create(child, {attest(1, message), attest(1, message)})),
        order_error);

    // Substitution: the payload hash is the edge context's.
    auto sub_child = reconfigure_child();
    // The same two steps as message_for, but through create_substitution. Child, ceremony id and
    // artifact must be the same in both calls, or the signatures would not fit the second
    // certificate.
    auto sub0 =
        must(SuccessorCertificate::create_substitution(sub_child, fill32(0xc1), artifact(), {}));
    const Bytes sub_message = must(sub0.attestation_signing_message());
    auto sub = SuccessorCertificate::create_substitution(
        sub_child, fill32(0xc1), artifact(), {attest(2, sub_message), attest(1, sub_message)});
    ASSERT_TRUE(sub) << sub.error().to_string();
    EXPECT_EQ(sub->transition_kind(), TransitionKind::Substitution);
    EXPECT_EQ(sub->transition_payload_hash(), sub->substitution()->transition_payload_hash());
    EXPECT_TRUE(sub->validate());
    // A reconfigure attestation does not carry over to a substitution of the same child.
    EXPECT_EQ(error_text(SuccessorCertificate::create_substitution(
                  sub_child, fill32(0xc1), artifact(), {attest(1, message)})),
              kSignatureError + hex_prefix(auth_key(1)) + "]");
}

// A founding certificate is built here with no attestations, and its payload hash comes from the
// DKG proof and not from the child. The second half shows the reverse rule: a child made for
// founding cannot be the target of a reconfigure.
TEST(SuccessorCertificate, FoundingAttestationsAndPayload) {
    Founding f;
    auto cert = SuccessorCertificate::create_founding(f.child, f.proof, {});
    ASSERT_TRUE(cert) << cert.error().to_string();
    EXPECT_EQ(cert->transition_kind(), TransitionKind::Founding);
    EXPECT_EQ(cert->transition_payload_hash(), must(f.proof.transition_payload_hash()));
    EXPECT_EQ(to_string(cert->transition_kind()), "founding_roster_v1");
    EXPECT_TRUE(cert->validate());
    // The founding child carries a context, so it cannot be reconfigured to.
    EXPECT_EQ(error_text(SuccessorCertificate::create(f.child, {})),
              "validation error (founding_context): non-founding transition kinds reject "
              "founding_context (expected "
              "founding_context absent, got present)");
    // Here the construction id is what the error names, so this child is stopped by the rule on
    // none-all-live-v1 and not by the one on founding_context.
    auto self_held = must(test::self_held_state_args(3).build());
    EXPECT_EQ(error_text(SuccessorCertificate::create(self_held, {})),
              "validation error (package_construction_id): none-all-live-v1 is a "
              "certified-founding construction "
              "(expected a post-founding construction, got none-all-live-v1)");
}

// ---- the founding shape table -------------------------------------------------------

TEST(SuccessorCertificate, FoundingShapeTable) {
    const auto t = transcript_of({1, 2, 3}, 2);
    const auto proof = proof_of(t);
    const auto live = t.participant_auth_keys();
    const auto hash = t.certeq_transcript_hash();
    // State, live set and hash are separate arguments, so a row can make one of them wrong and
    // leave the others as the proof expects.
    auto child = [&](StateArgs a, std::vector<ByteArray<33>> l, ByteArray<32> h) {
        return with_context(build_state(std::move(a)), std::move(l), h);
    };
    // Applies one change to a fresh copy of the valid founding arguments, so rows do not affect
    // each other.
    auto args = [](auto change) {
        StateArgs a = founding_args();
        change(a);
        return a;
    };
    const auto plain = args([](StateArgs&) {});
    // Same members but threshold 3. The row that uses it also takes this transcript's hash, so the
    // hash check passes and the threshold mismatch is what gets reported.
    const auto proof3 = proof_of(transcript_of({1, 2, 3}, 3));
    // Its live set 1, 2, 4 is set against a child with members 1, 2, 3. Context and proof then
    // agree with each other, and the subset rule is the one that fails.
    const auto t124 = transcript_of({1, 2, 4}, 2);

    // The construction id has to change along with the members: it makes build_state leave out
    // package entries and turns on the rule that every participant is live.
    auto self_held = [](std::vector<std::uint32_t> ids) {
        StateArgs a = founding_args();
        a.package_construction_id = "none-all-live-v1";
        a.participants.clear();
        for (auto i : ids) a.participants.push_back(new_self_held_member(i));
        return a;
    };
    auto capsule = [](std::vector<std::uint32_t> ids) {
        std::vector<ChildParticipant> ps;
        for (auto i : ids) ps.push_back(new_capsule_member(i));
        return founding_args(std::move(ps));
    };
    auto split = args([](StateArgs& a) {
        a.package_construction_id = "split-partial-secp256k1-v1";
        a.participants.clear();
        for (std::uint32_t i = 1; i <= 3; ++i) a.participants.push_back(new_split_member(i));
    });
    auto one_preserved = founding_args();
    // Keeps member 1's key and bundle (1 and 1001) and changes only its membership to Preserved,
    // which is created without the 32-byte value that new members carry.
    one_preserved.participants[0] = must(ChildParticipant::create(
        auth_key(1), std::string(kVeCapsuleRecoveryKeyType), test::capsule_bundle(1, 1001), 0,
        MembershipKind::Preserved, std::nullopt));
    // Key 91 belongs to no member, so the tombstone is the only departure from a valid founding.
    auto tombstone = args(
        [](StateArgs& a) { a.tombstoned_logical_ids = {LogicalIdentityId::derive(auth_key(91))}; });

    // Holds a plain pointer to the proof, so the proofs are locals that live as long as the table.
    // A null pointer stands for no proof.
    struct Case {
        const char* name;
        ChildPublicState child;
        TransitionKind kind;
        const FoundingDkgProofV1* proof;
        std::string error;  // empty: passes
    };
    const std::string prefix = "validation error (";
    // Not const, because one row is completed after the list. Each row calls the shape check
    // directly, which needs no finished certificate and so can be given pairings that the
    // constructors would not form.
    std::vector<Case> cases = {
        {"exact founding", child(plain, live, hash), TransitionKind::Founding, &proof, ""},
        {"no founding context", build_state(plain), TransitionKind::Founding, &proof,
         "founding_context): founding_roster_v1 requires founding_context (expected "
         "founding_context present, got "
         "absent)"},
        {"live set differs from transcript", child(plain, {live[0], live[1]}, hash),
         TransitionKind::Founding, &proof,
         "founding_live_set): founding live set must equal the DKG transcript participant set "
         "(expected exact DKG "
         "participant set, got set mismatch)"},
        {"transcript hash differs", child(plain, live, fill32(9)), TransitionKind::Founding, &proof,
         "certeq_transcript_hash): child founding context does not commit to the proof transcript "
         "(expected "
         "SHA-256(proof eq_input), got transcript hash mismatch)"},
        {"proof threshold 3, child 2",
         child(plain, live, proof3.transcript().certeq_transcript_hash()), TransitionKind::Founding,
         &proof3,
         "threshold): founding proof threshold does not match child state (expected 2, got 3)"},
        {"live founder not a member",
         child(capsule({1, 2, 3}), t124.participant_auth_keys(), t124.certeq_transcript_hash()),
         TransitionKind::Founding, nullptr, ""},  // proof filled in below
        {"epoch 2", child(args([](StateArgs& a) { a.group_epoch = 2; }), live, hash),
         TransitionKind::Founding, &proof,
         "group_epoch): certified founding must create group epoch 1 (expected 1, got 2)"},
        {"no chain code", child(args([](StateArgs& a) { a.chain_code.reset(); }), live, hash),
         TransitionKind::Founding, &proof,
         "chain_code): certified founding requires the DKG chain code (expected chain_code "
         "present, got absent)"},
        {"a preserved member", child(one_preserved, live, hash), TransitionKind::Founding, &proof,
         "participants): certified founding requires all-New participants and empty "
         "retired/tombstoned sets "
         "(expected all New; no retired or tombstoned identities, got non-genesis membership "
         "shape)"},
        {"a tombstone", child(tombstone, live, hash), TransitionKind::Founding, &proof,
         "participants): certified founding requires all-New participants and empty "
         "retired/tombstoned sets "
         "(expected all New; no retired or tombstoned identities, got non-genesis membership "
         "shape)"},
        {"split-partial", child(split, live, hash), TransitionKind::Founding, &proof,
         "package_construction_id): split-partial founding is not supported in v1 (expected "
         "none-all-live-v1 or "
         "ve-capsule-secp256k1-v1, got split-partial-secp256k1-v1)"},
        {"capsule with a dormant member", child(capsule({1, 2, 3, 4}), live, hash),
         TransitionKind::Founding, &proof, ""},
        {"all-live with every member live", child(self_held({1, 2, 3}), live, hash),
         TransitionKind::Founding, &proof, ""},
        {"all-live with a dormant member", child(self_held({1, 2, 3, 4}), live, hash),
         TransitionKind::Founding, &proof,
         "founding_live_set): none-all-live-v1 requires every participant to be live (expected "
         "founding_live_set == "
         "participants, got dormant participant present)"},
        {"founding kind without proof", child(plain, live, hash), TransitionKind::Founding, nullptr,
         "transition_kind): transition kind and typed payload do not pair (expected matching "
         "transition kind and "
         "payload, got founding_roster_v1)"},
        {"reconfigure kind with proof", child(plain, live, hash), TransitionKind::Reconfigure,
         &proof,
         "transition_kind): transition kind and typed payload do not pair (expected matching "
         "transition kind and "
         "payload, got reconfigure_roster_v1)"},
    };
    const auto proof124 = proof_of(t124);
    // Index 5, counted from 0, is the row for a live founder who is not a member. A row inserted
    // before it shifts the index, and this would then overwrite the wrong case.
    cases[5].proof = &proof124;
    cases[5].error =
        "founding_live_set): founding live set must be a subset of child participants (expected "
        "live set subset of "
        "participants, got unknown live founder)";
    for (const auto& c : cases) {
        auto r = SuccessorCertificate::validate_transition_shape(c.child, c.kind, c.proof, nullptr);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().to_string(), prefix + c.error) << c.name;
        }
    }
    // Substitution pairs only with its context and never with a proof.
    const auto ctx = must(SubstitutionEdgeContext::create(fill32(1), artifact()));
    // A child without founding context, so the general rules for non-founding kinds pass and only
    // the pairing of kind and payload decides the results below.
    const auto post = reconfigure_child();
    EXPECT_TRUE(SuccessorCertificate::validate_transition_shape(post, TransitionKind::Substitution,
                                                                nullptr, &ctx));
    // The casts are needed because all three tuples must have the same type; a bare nullptr would
    // give its element a type of its own. The rows are a substitution with an extra proof, one
    // without its context, and a reconfigure with a context.
    for (auto [kind, p, s] :
         {std::tuple{TransitionKind::Substitution, &proof, &ctx},
          std::tuple{TransitionKind::Substitution, (const FoundingDkgProofV1*)nullptr,
                     (const SubstitutionEdgeContext*)nullptr},
          std::tuple{TransitionKind::Reconfigure, (const FoundingDkgProofV1*)nullptr, &ctx}}) {
        auto r = SuccessorCertificate::validate_transition_shape(post, kind, p, s);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().to_string().find("transition kind and typed payload do not pair"),
                  std::string::npos);
    }
}

// ---- validate ----------------------------------------------------------------------

TEST(SuccessorCertificate, ValidateCatchesEverySpoiledField) {
    // The base certificate is valid, and every row spoils one stored field of a copy. The rest is
    // left alone, so the message tells which comparison noticed the change.
    const auto child = reconfigure_child();
    const Bytes message = message_for(child);
    const auto good =
        must(SuccessorCertificate::create(child, {attest(1, message), attest(2, message)}));
    // The expected texts are taken from the valid certificate before anything is spoiled.
    const auto id = good.child_state_id();
    const std::string id_text = id.debug_string();
    const std::string hash_text = hex_prefix(good.certificate_statement_hash());

    struct Case {
        const char* name;
        std::function<void(SuccessorCertificateWire&)> spoil;
        std::string error;
    };
    const Case cases[] = {
        {"parent id", [](auto& f) { f.parent_state_id = StateId(fill32(1)); },
         "validation error (parent_state_id): certificate parent_state_id does not match "
         "child_public_state "
         "(expected " +
             child.parent_state_id().debug_string() + ", got " + StateId(fill32(1)).debug_string() +
             ")"},
        {"child id", [](auto& f) { f.child_state_id = StateId(fill32(2)); },
         "validation error (child_state_id): certificate child_state_id does not match "
         "child_public_state hash "
         "(expected " +
             id_text + ", got " + StateId(fill32(2)).debug_string() + ")"},
        {"reconfigure payload", [](auto& f) { f.transition_payload_hash = fill32(3); },
         "validation error (transition_payload_hash): transition_payload_hash must equal "
         "child_state_id in v1 "
         "(expected " +
             hex_prefix(id.bytes()) + ", got 03030303)"},
        {"protocol family", [](auto& f) { f.protocol_family = "other"; },
         "validation error (protocol_family): certificate protocol_family does not match "
         "child_public_state "
         "(expected frost-secp256k1-tr, got other)"},
        {"capabilities",
         [](auto& f) {
             // The second capability contains a quote, to show that names are escaped in the
             // message: x"y is printed with a backslash before the quote.
             f.required_capabilities = {"recovery", "x\"y"};
         },
         "validation error (required_capabilities): certificate capabilities do not match "
         "child_public_state "
         "(expected [\"recovery\", \"wallet\"], got [\"recovery\", \"x\\\"y\"])"},
        {"statement hash", [](auto& f) { f.certificate_statement_hash = fill32(4); },
         "validation error (certificate_statement_hash): certificate statement hash does not match "
         "canonical "
         "statement (expected " +
             hash_text + ", got 04040404)"},
        {"attestations reordered", [](auto& f) { std::swap(f.attestations[0], f.attestations[1]); },
         "validation error (attestations): auth keys must be strictly sorted and unique"},
        {"kind without payload", [](auto& f) { f.transition_kind = TransitionKind::Founding; },
         "validation error (transition_kind): transition kind and typed payload do not pair "
         "(expected matching "
         "transition kind and payload, got founding_roster_v1)"},
    };
    // Several spoiled fields would also change the statement hash. The protocol family is one, as
    // the end of this part shows, yet the error names the field itself, so the field comparisons
    // have to run before the hash comparison.
    for (const auto& c : cases) {
        SuccessorCertificate cert = good;
        c.spoil(Access::fields(cert));
        EXPECT_EQ(error_text(cert.validate()), c.error) << c.name;
    }
    // validate does not look at signatures at all.
    SuccessorCertificate junk = good;
    // Three bytes that are not even DER. Signatures are checked when a certificate is constructed,
    // and the reader goes through the constructors, so validate alone does not replace either.
    Access::fields(junk).attestations[0].signature = {1, 2, 3};
    EXPECT_TRUE(junk.validate());
    // The statement is made from the stored fields, not the child's.
    SuccessorCertificate altered = good;
    // Editing a stored field while the child stays the same must change the computed hash. The
    // stored certificate_statement_hash is not touched by this.
    Access::fields(altered).protocol_family = "other";
    EXPECT_NE(must(altered.statement_hash()), must(good.statement_hash()));

    // Founding and substitution payload hashes.
    Founding f;
    auto founding = must(SuccessorCertificate::create_founding(f.child, f.proof, {}));
    // For a founding the reference value is computed from the proof, so the expected text takes it
    // from f.proof and not from the child id.
    Access::fields(founding).transition_payload_hash = fill32(5);
    EXPECT_EQ(error_text(founding.validate()),
              "validation error (transition_payload_hash): transition_payload_hash must commit to "
              "the founding DKG "
              "proof (expected " +
                  hex_prefix(must(f.proof.transition_payload_hash())) + ", got 05050505)");
    auto sub = must(SuccessorCertificate::create_substitution(child, fill32(6), artifact(), {}));
    // Saved before the field is overwritten, because the message must still name the correct hash.
    const auto sub_hash = sub.transition_payload_hash();
    Access::fields(sub).transition_payload_hash = fill32(6);
    EXPECT_EQ(error_text(sub.validate()),
              "validation error (transition_payload_hash): transition_payload_hash must commit to "
              "the substitution "
              "context (expected " +
                  hex_prefix(sub_hash) + ", got 06060606)");
}

// ---- CBOR ---------------------------------------------------------------------------

// The text keys of the certificate map, in order, with the entry count.
std::vector<std::string> top_keys(const Bytes& bytes) {
    // Walks the outer map once and skips each value whole, so keys inside the child or a payload
    // are not collected. Results are dereferenced unchecked, so the bytes must be a well-formed
    // map with text keys.
    cbor::Reader r(bytes);
    auto map = r.enter_map();
    std::vector<std::string> keys;
    for (;;) {
        auto more = map->next(r);
        if (!*more) break;
        keys.emplace_back(*r.read_key());
        // The value has to be passed over before the next call to map->next, or the reader would
        // stand on a value where it expects a key.
        EXPECT_TRUE(r.skip());
    }
    return keys;
}

TEST(SuccessorCertificateCbor, MapShapesAndRoundTrips) {
    // These nine keys come first and in this order for each kind; a typed payload follows as a
    // tenth entry. Reordering them changes the encoded bytes.
    const std::vector<std::string> nine = {
        "parent_state_id",       "child_public_state",         "child_state_id",
        "transition_kind",       "transition_payload_hash",    "protocol_family",
        "required_capabilities", "certificate_statement_hash", "attestations"};
    const auto child = reconfigure_child();
    const Bytes message = message_for(child);
    Founding f;
    // The founding certificate reuses an attestation signed for the reconfigure message. That
    // works because founding attestations are checked for form and not verified.
    const auto certs = {
        must(SuccessorCertificate::create(child, {attest(1, message)})),
        must(SuccessorCertificate::create_founding(f.child, f.proof, {attest(1, message)})),
        must(SuccessorCertificate::create_substitution(child, fill32(1), artifact(), {})),
    };
    const std::vector<std::string> last = {"attestations", "founding_dkg_proof", "substitution"};
    std::size_t i = 0;
    for (const auto& cert : certs) {
        const Bytes bytes = must(cbor::cbor_to_vec(cert));
        auto keys = top_keys(bytes);
        // a9 is the head of a map with nine entries and aa of one with ten, so an absent payload
        // is left out and not written as null.
        EXPECT_EQ(bytes[0], i == 0 ? 0xa9 : 0xaa);
        EXPECT_EQ(keys.back(), last[i]);
        EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 9), nine);
        auto back =
            cbor::cbor_from_slice_with_max<SuccessorCertificate>(bytes, "a certificate", 1 << 20);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, cert);
        EXPECT_EQ(must(cbor::cbor_to_vec(*back)), bytes);
        ++i;
    }

    // An empty capability list is the one-byte empty array in the statement.
    StateArgs a = test::capsule_state_args(3);
    a.required_capabilities.clear();
    auto bare = must(SuccessorCertificate::create(must(a.build()), {}));
    const Bytes st = must(cbor::cbor_to_vec(bare.statement()));
    // 75 is 60 plus 15 in hex, a text of 21 bytes, the length of required_capabilities. 80 is the
    // array with no items.
    const Bytes tail = concat({Bytes{0x75}, ascii("required_capabilities"), Bytes{0x80}});
    // Compares from the back, so it checks that the statement ends with these bytes. It therefore
    // also fixes required_capabilities as the last entry of the statement.
    EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), st.rbegin()));
}

// A certificate map built from a (possibly spoiled) certificate's fields.
Bytes written(SuccessorCertificate cert,
              const std::function<void(SuccessorCertificateWire&)>& spoil) {
    // The certificate arrives by value, so the caller's object keeps its fields. The writer puts
    // out the fields as they stand, which is how inconsistent bytes can be produced at all.
    spoil(Access::fields(cert));
    return must(cbor::cbor_to_vec(cert));
}

// The reader rebuilds the certificate and refuses when the result differs from what it read. Wrong
// derived fields and attestations out of order therefore share one general message, while input
// that the rebuild itself refuses keeps its more precise text.
TEST(SuccessorCertificateCbor, ReaderRefusesWhatTheRebuildDoesNotReproduce) {
    const auto child = reconfigure_child();
    const Bytes message = message_for(child);
    const auto reconf =
        must(SuccessorCertificate::create(child, {attest(1, message), attest(2, message)}));
    Founding f;
    const auto founding =
        must(SuccessorCertificate::create_founding(f.child, f.proof, {attest(1, message)}));
    const std::string not_canonical = "successor_certificate is not canonical";

    struct Case {
        const char* name;
        Bytes bytes;
        std::string text;
    };
    // In the row where a founding is called a reconfigure, the text shows that the rebuild went by
    // the payload present: building that child as a reconfigure would have failed on
    // founding_context instead.
    const Case cases[] = {
        {"child id", written(reconf, [](auto& w) { w.child_state_id = StateId(fill32(2)); }),
         not_canonical},
        {"protocol family", written(reconf, [](auto& w) { w.protocol_family = "other"; }),
         not_canonical},
        {"statement hash",
         written(reconf, [](auto& w) { w.certificate_statement_hash = fill32(3); }), not_canonical},
        {"attestations descending",
         written(reconf, [](auto& w) { std::swap(w.attestations[0], w.attestations[1]); }),
         not_canonical},
        {"founding called reconfigure",
         written(founding, [](auto& w) { w.transition_kind = TransitionKind::Reconfigure; }),
         not_canonical},
        {"both payloads",
         written(founding,
                 [](auto& w) {
                     // The reader must refuse this before rebuilding, since two payloads would
                     // leave it open which constructor to use.
                     w.substitution = must(SubstitutionEdgeContext::create(fill32(1), artifact()));
                 }),
         "validation error (transition_kind): a certificate cannot carry both founding and "
         "substitution payloads "
         "(expected at most one typed transition payload, got founding and substitution payloads "
         "present)"},
        {"repeated attester",
         written(reconf, [](auto& w) { w.attestations[1] = w.attestations[0]; }),
         "validation error (attestations): auth keys must be strictly sorted and unique"},
    };
    for (const auto& c : cases) {
        const std::string e = decode_error(c.bytes);
        EXPECT_NE(e.find(c.text), std::string::npos) << c.name << ": " << e;
    }
    // The unspoiled forms decode.
    EXPECT_EQ(decode_error(written(reconf, [](auto&) {})), "<ok>");
    EXPECT_EQ(decode_error(written(founding, [](auto&) {})), "<ok>");
}

// Edits the encoded bytes of one plain reconfigure certificate, without payload or attestations,
// to separate forms that the reader tolerates from those it refuses. Since CBOR maps state their
// size up front, an edit that adds or removes an entry must also replace the head byte.
TEST(SuccessorCertificateCbor, TolerantFormsAndMapRules) {
    const auto child = reconfigure_child();
    const auto cert = must(SuccessorCertificate::create(child, {}));
    const Bytes bytes = must(cbor::cbor_to_vec(cert));
    // The body after the map head: nine entries.
    const Bytes body(bytes.begin() + 1, bytes.end());
    // Writes the short text form, where the length is part of the head byte. It holds up to 23
    // bytes; at 24 the byte would be 78, which means that a separate length follows. The longest
    // text used here has 21.
    auto key = [](std::string_view k) {
        return concat({Bytes{static_cast<std::uint8_t>(0x60 + k.size())}, ascii(k)});
    };

    // "founding_dkg_proof": null and "substitution": undefined beside the
    // nine keys: the same certificate, but not the canonical bytes.
    const Bytes with_nulls = concat({Bytes{0xab}, body, key("founding_dkg_proof"), Bytes{0xf6},
                                     key("substitution"), Bytes{0xf7}});
    // The head ab counts eleven entries, the nine plus two empty payloads. The ordinary reader
    // treats null and undefined as no payload and gives back an equal certificate.
    auto back =
        cbor::cbor_from_slice_with_max<SuccessorCertificate>(with_nulls, "a certificate", 1 << 20);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, cert);
    // The canonical reader also requires the exact bytes. The same certificate encodes to nine
    // entries, so the form with eleven is refused.
    EXPECT_FALSE(cbor::cbor_from_slice_canonical<SuccessorCertificate>("certificate", "certificate",
                                                                       with_nulls));
    EXPECT_TRUE(
        cbor::cbor_from_slice_canonical<SuccessorCertificate>("certificate", "certificate", bytes));

    // A null (or undefined) child is no absent payload: the child's own
    // reader refuses it on the spot, as any item that is not a map.
    const Bytes child_entry = concat({key("child_public_state"), must(cbor::cbor_to_vec(child))});
    for (std::uint8_t simple : {std::uint8_t{0xf6}, std::uint8_t{0xf7}}) {
        Bytes spoiled = bytes;
        auto at =
            std::search(spoiled.begin(), spoiled.end(), child_entry.begin(), child_entry.end());
        ASSERT_NE(at, spoiled.end());
        // Skips the one-byte text head and the 18 bytes of the key, so pos is where the value
        // starts, 19 bytes after the match. It is kept as an offset because the erase and insert
        // below invalidate iterators.
        const auto pos = (at - spoiled.begin()) + 1 + std::string_view("child_public_state").size();
        // Removes the whole encoded child but leaves its key, so the number of entries and the map
        // head stay right.
        spoiled.erase(spoiled.begin() + pos,
                      spoiled.begin() + (at - spoiled.begin()) + child_entry.size());
        spoiled.insert(spoiled.begin() + pos, simple);
        EXPECT_EQ(decode_error(spoiled),
                  "serialization error (deserialize, a certificate): failed to deserialize a "
                  "certificate payload: invalid type: " +
                      std::string(simple == 0xf6 ? "null" : "undefined") + ", expected map");
    }

    // transition_kind as a byte string is taken; an unknown kind is not.
    const Bytes kind_text = concat({key("transition_kind"), key("reconfigure_roster_v1")});
    // Swaps the key and value of transition_kind for the given bytes in a fresh copy. The entry
    // count does not change, so the map head can stay.
    auto replace = [&](const Bytes& with) {
        Bytes out = bytes;
        auto at = std::search(out.begin(), out.end(), kind_text.begin(), kind_text.end());
        EXPECT_NE(at, out.end());
        const auto pos = at - out.begin();
        out.erase(out.begin() + pos, out.begin() + pos + kind_text.size());
        out.insert(out.begin() + pos, with.begin(), with.end());
        return out;
    };
    // 55 is 40 plus 15 in hex, the head of a byte string with 21 bytes, holding the same
    // characters as the text form.
    Bytes as_bytes = concat({key("transition_kind"), Bytes{0x55}, ascii("reconfigure_roster_v1")});
    EXPECT_EQ(decode_error(replace(as_bytes)), "<ok>");
    EXPECT_NE(
        decode_error(replace(concat({key("transition_kind"), key("reconfigure_roster_v2")})))
            .find("unknown variant `reconfigure_roster_v2`, expected one of `founding_roster_v1`, "
                  "`reconfigure_roster_v1`, `substitution_roster_v1`"),
        std::string::npos);
    EXPECT_NE(decode_error(replace(concat({key("transition_kind"), Bytes{0x01}})))
                  .find("invalid type: integer `1`, expected enum"),
              std::string::npos);

    // A twelfth key, a missing key, an attestation with a third key.
    EXPECT_NE(decode_error(concat({Bytes{0xaa}, body, key("note"), Bytes{0x00}}))
                  .find("unknown field `note`"),
              std::string::npos);
    // Cutting here relies on attestations being the last entry, which holds because this
    // certificate has no typed payload. Everything from the key onward is dropped.
    const Bytes att_key = key("attestations");
    Bytes no_att(bytes.begin(),
                 std::search(bytes.begin(), bytes.end(), att_key.begin(), att_key.end()));
    // Eight entries are left, so the head goes from a9 to a8. With the old count the reader would
    // run out of input instead of reporting the missing field.
    no_att[0] = 0xa8;
    EXPECT_NE(decode_error(no_att).find("missing field `attestations`"), std::string::npos)
        << decode_error(no_att);
    // 81 opens an array of one and a3 a map of three entries. The signature is an empty array, yet
    // the expected text is about note, so the unknown key must be reported ahead of any complaint
    // about the signature.
    const Bytes odd_attestation =
        concat({no_att, att_key, Bytes{0x81, 0xa3}, key("attester_id"), Bytes{0x58, 0x21},
                auth_key(1), key("signature"), Bytes{0x80}, key("note"), Bytes{0x00}});
    Bytes odd = odd_attestation;
    // The copied head still says eight entries; with attestations added back it must say nine.
    odd[0] = 0xa9;
    EXPECT_NE(decode_error(odd).find("unknown field `note`, expected `attester_id` or `signature`"),
              std::string::npos)
        << decode_error(odd);
}

// Spells out the entire encoding instead of a prefix and a length, so any change to key order, key
// text or head bytes fails here. The heads 6b, 68, 70, 6c and 74 announce texts of 11, 8, 16, 12
// and 20 bytes; 58 20, 58 21 and 58 40 announce byte strings of 32, 33 and 64.
TEST(SubstitutionContextCbor, Is244BytesInTheFixedLayout) {
    const auto ctx = must(SubstitutionEdgeContext::create(fill32(0xc1), artifact(3, 7)));
    const Bytes want = concat(
        {Bytes{0xa2, 0x6b}, ascii("ceremony_id"), Bytes{0x58, 0x20}, fill32(0xc1), Bytes{0x68},
         ascii("artifact"), Bytes{0xa3, 0x70}, ascii("retired_auth_key"), Bytes{0x58, 0x21},
         auth_key(3), Bytes{0x6c}, ascii("new_auth_key"), Bytes{0x58, 0x21}, auth_key(7),
         Bytes{0x74}, ascii("possession_signature"), Bytes{0x58, 0x40}, test::filled<64>(0x5a)});
    // Checks the handwritten bytes first, so that a slip in the expectation is told apart from a
    // wrong encoding.
    ASSERT_EQ(want.size(), 244u);
    EXPECT_EQ(must(cbor::cbor_to_vec(ctx)), want);
}

}  // namespace
