/*
 * Tests forward-share records from construction through CBOR to their hashes. Fragments, one per
 * helper, are checked and gathered into a package that links two state ids; the package is then
 * encoded, decoded and hashed. The recovery-target manifest and the child topology digest get the
 * same treatment, with expected bytes assembled by hand through the CBOR writer and hashed behind
 * a text label. The small builders at the top supply valid defaults, so a test states just the
 * part it varies. Error texts are compared whole, which also pins the order of the checks.
 */
#include "pelu_types/types/forward_share.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "crypto/sha256.hpp"
#include "domain_test_util.hpp"
#include "pelu_types/types/wire/forward_share.hpp"
#include "test_util.hpp"

namespace {

using namespace pelu_types;
using namespace pelu_types::types::certified_state;
using crypto::ByteArray;
using crypto::Bytes;
using pelu_types::test::error_text;
using pelu_types::test::filled;
using pelu_types::test::must;
using pelu_types::test::p256_auth_key;
using pelu_types::test::sha256_concat;

// k selects the helper key, while the length and fill shape the ciphertext. Proof bundle and
// recovery hint are fixed but not empty, so encodings and hashes built from these fragments carry
// bytes in all four entries.
ForwardShareFragment fragment(std::uint8_t k, std::size_t ciphertext_len = 3,
                              std::uint8_t fill = 0x11) {
    return must(ForwardShareFragment::new_with_recovery_hint(
        p256_auth_key(k), Bytes(ciphertext_len, fill), Bytes{0x01, 0x20}, Bytes{0x7f}));
}

// The two state ids must differ, or ForwardSharePackage::create refuses the package. Distinct
// fills across these constants also make a swapped field visible in the encoded bytes.
const StateId kFrom(filled<32>(0xa1));
const StateId kTo(filled<32>(0xb2));
const LogicalIdentityId kTarget(filled<32>(0x33));
const ByteArray<32> kFingerprint = filled<32>(0x44);

// Fragments may be handed over in any key order, since create puts them in order, but a repeated
// helper or an empty list makes it fail. The identity and the fingerprint are fixed; tests that
// vary those call create directly.
ForwardSharePackage package(std::vector<ForwardShareFragment> fragments,
                            const StateId& from = kFrom, const StateId& to = kTo,
                            Bytes proof = Bytes{0x05, 0xff}) {
    return must(ForwardSharePackage::create(kTarget, kFingerprint, from, to, std::move(fragments),
                                            std::move(proof)));
}

// The baseline for the hash and payload tests. It builds a new package on each call, so a test can
// give one up to with_auxiliary_sealed_payload and still compare with a fresh one.
ForwardSharePackage two_helpers() {
    return package({fragment(1), fragment(2)});
}

using pelu_types::test::encode;

template <class T>
error::Result<T> decode(const Bytes& bytes) {
    // The label "a package" becomes part of the error text and package_read_error spells out the
    // same words, so the two must change together. The size limit is 1 << 22, or 4,194,304 bytes.
    return cbor::cbor_from_slice_with_max<T>(bytes, "a package", 1 << 22);
}

// Puts the decoder's outer wording in front of the inner reason. Validation failures found while
// reading are expected behind this prefix too, as text inside a serialization error.
std::string package_read_error(const std::string& reader_text) {
    return "serialization error (deserialize, a package): failed to deserialize a package "
           "payload: " +
           reader_text;
}

// Adds the generator k - 1 times, so 3 gives (G + G) + G. Zero also yields G, because the loop
// does not run; callers pass 1 or more.
ByteArray<33> secp_multiple(unsigned k) {
    auto p = crypto::secp256k1::Point::generator();
    for (unsigned i = 1; i < k; ++i) p = p + crypto::secp256k1::Point::generator();
    return *p.to_compressed();
}

// ---- fragments -----------------------------------------------------------------------

TEST(ForwardShareFragment, SizeLimitsAtTheirBoundaries) {
    const auto key = p256_auth_key(1);
    const std::string party = hex_prefix(key);
    struct Case {
        const char* name;
        std::size_t ciphertext, proof, hint;
        std::string error;  // empty: accepted
    };
    // Ciphertext must hold 1 to 262144 bytes, while the proof bundle (up to 131072) and the hint
    // (up to 128) may be empty. The oversize rows exceed one limit by a single byte and keep the
    // other sizes valid, so the named field is the one at fault.
    const Case cases[] = {
        {"all at the limit", 262144, 131072, 128, ""},
        {"proof and hint empty", 1, 0, 0, ""},
        {"ciphertext one over", 262145, 0, 0,
         "validation error (ciphertext): ciphertext exceeds maximum supported size (expected <= "
         "262144 bytes, got "
         "262145) [party " +
             party + "]"},
        {"proof one over", 1, 131073, 0,
         "validation error (proof_bundle): proof_bundle exceeds maximum supported size (expected "
         "<= 131072 bytes, "
         "got 131073) [party " +
             party + "]"},
        {"hint one over", 1, 0, 129,
         "validation error (recovery_hint): recovery_hint exceeds maximum supported size (expected "
         "<= 128 bytes, "
         "got 129) [party " +
             party + "]"},
        // The ciphertext is checked before the proof bundle.
        {"empty ciphertext, proof too long", 0, 131073, 0,
         "validation error (ciphertext): ciphertext must not be empty (expected non-empty "
         "ciphertext, got empty) "
         "[party " +
             party + "]"},
    };
    for (const auto& c : cases) {
        // The fill values carry no meaning; just the three lengths are under test.
        auto f = ForwardShareFragment::new_with_recovery_hint(key, Bytes(c.ciphertext, 1),
                                                              Bytes(c.proof, 2), Bytes(c.hint, 3));
        if (c.error.empty()) {
            ASSERT_TRUE(f) << c.name << ": " << f.error().to_string();
            EXPECT_EQ(f->ciphertext().size(), c.ciphertext) << c.name;
            EXPECT_EQ(f->proof_bundle().size(), c.proof) << c.name;
            EXPECT_EQ(f->recovery_hint().size(), c.hint) << c.name;
        } else {
            EXPECT_EQ(error_text(f), c.error) << c.name;
        }
    }

    auto bad = key;
    bad[0] = 0x04;
    // The ciphertext is empty here as well, which would be refused by itself. That helper_auth_key
    // is still the reported field shows that the key is checked first.
    auto f = ForwardShareFragment::new_with_recovery_hint(bad, Bytes(), Bytes(), Bytes());
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().validation_context()->field, "helper_auth_key");
    EXPECT_EQ(f.error().validation_context()->got, "invalid SEC1 point");
}

// ---- packages ------------------------------------------------------------------------

TEST(ForwardSharePackage, FragmentsComeOutOrderedByHelperKey) {
    // Sorted by compressed bytes, which need not follow the scalars 1, 2, 3. This is the order the
    // package is expected to return.
    std::vector<ByteArray<33>> keys = {p256_auth_key(1), p256_auth_key(2), p256_auth_key(3)};
    std::sort(keys.begin(), keys.end());
    // Handed in in descending key order.
    std::vector<ForwardShareFragment> fragments;
    // The index is signed so that the countdown can pass 0 and end the loop; an unsigned one would
    // wrap around.
    for (int i = 2; i >= 0; --i)
        fragments.push_back(
            must(ForwardShareFragment::new_with_recovery_hint(keys[i], Bytes{1}, {}, {})));
    auto p = package(std::move(fragments));
    EXPECT_EQ(p.helper_auth_keys(), keys);
    EXPECT_TRUE(p.auxiliary_sealed_payload().empty());
}

// Covers the three refusals of create: a repeated helper, no fragments, and equal state ids.
// Sorting cannot repair a repeated helper, since its two keys end up side by side and the order
// must be strict; ciphertexts of 3 and 9 bytes do not make them distinct.
TEST(ForwardSharePackage, ConstructorRefusals) {
    // Same helper twice, even with different ciphertexts.
    auto dup = ForwardSharePackage::create(kTarget, kFingerprint, kFrom, kTo,
                                           {fragment(1, 3), fragment(1, 9)}, {});
    EXPECT_EQ(error_text(dup),
              "validation error (helper_fragments): auth keys must be strictly sorted and unique");
    EXPECT_EQ(error_text(ForwardSharePackage::create(kTarget, kFingerprint, kFrom, kTo, {}, {})),
              "validation error (helper_fragments): helper_fragments must not be empty (expected "
              ">= 1 helper "
              "fragment, got 0)");
    // The fragment list is valid here, so the equal state ids are the one fault.
    EXPECT_EQ(error_text(ForwardSharePackage::create(kTarget, kFingerprint, kFrom, kFrom,
                                                     {fragment(1)}, {})),
              "validation error (to_state_id): forward-share package must point to a distinct "
              "child head (expected "
              "to_state_id != from_state_id, got equal)");
}

TEST(ForwardSharePackage, SealedPayloadLimit) {
    auto at_limit = two_helpers().with_auxiliary_sealed_payload(Bytes(8192, 9));
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->auxiliary_sealed_payload().size(), 8192u);
    EXPECT_EQ(error_text(two_helpers().with_auxiliary_sealed_payload(Bytes(8193, 9))),
              "validation error (auxiliary_sealed_payload): auxiliary sealed payload exceeds the "
              "maximum length "
              "(expected <= 8192 bytes, got 8193)");
    // An empty payload compares equal to one that was not set, so a package does not distinguish
    // the two. The hash and CBOR tests below depend on this.
    auto empty = two_helpers().with_auxiliary_sealed_payload({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, two_helpers());
}

TEST(ForwardSharePackage, CiphertextCapsPerConstruction) {
    // One ciphertext is at the fragment maximum and the other at the minimum of one byte, and both
    // constructions must accept the pair.
    auto p = package({fragment(1, 262144), fragment(2, 1)});
    EXPECT_TRUE(p.validate_fragment_ciphertext_caps(PackageConstructionId::VeCapsuleSecp256k1V1));
    EXPECT_TRUE(
        p.validate_fragment_ciphertext_caps(PackageConstructionId::SplitPartialSecp256k1V1));

    // The first fragment in key order is the one named.
    const auto first = p.helper_auth_keys()[0];
    // Read back from the package because the test does not assume which key sorts first; the
    // length is either 262144 or 1. The cap for none-all-live-v1 is 0 and fragments cannot have an
    // empty ciphertext, so whichever comes first must fail.
    const auto first_len = p.helper_fragments()[0].ciphertext().size();
    EXPECT_EQ(error_text(p.validate_fragment_ciphertext_caps(PackageConstructionId::NoneAllLiveV1)),
              "validation error (ciphertext): forward-share fragment ciphertext exceeds the "
              "per-construction cap "
              "(expected <= 0 bytes for none-all-live-v1, got " +
                  std::to_string(first_len) + ") [party " + hex_prefix(first) + "]");
}

TEST(ForwardSharePackage, HashCoversEverythingButTheStateIds) {
    const auto base = must(two_helpers().package_hash());

    // Not covered: the state ids. Consumers compare them with the edge.
    EXPECT_EQ(
        must(package({fragment(1), fragment(2)}, StateId(filled<32>(7)), StateId(filled<32>(8)))
                 .package_hash()),
        base);
    // Setting an empty payload must leave the hash alone, as it adds no entry to the hashed map.
    EXPECT_EQ(must(must(two_helpers().with_auxiliary_sealed_payload({})).package_hash()), base);

    struct Case {
        const char* name;
        ForwardSharePackage p;
    };
    // Each row departs from the baseline in one covered part. The ciphertext row changes helper
    // 2's fill from 0x11 to 0x12 at the same length, so the content and not just the size has to
    // reach the hash.
    Case cases[] = {
        {"sealed payload", must(two_helpers().with_auxiliary_sealed_payload(Bytes{1}))},
        {"one ciphertext byte", package({fragment(1), fragment(2, 3, 0x12)})},
        {"one more helper", package({fragment(1), fragment(2), fragment(3)})},
        {"proof bundle", package({fragment(1), fragment(2)}, kFrom, kTo, Bytes{0x05})},
        {"target identity",
         must(ForwardSharePackage::create(LogicalIdentityId(filled<32>(0x34)), kFingerprint, kFrom,
                                          kTo, {fragment(1), fragment(2)}, {0x05, 0xff}))},
        {"target fingerprint",
         must(ForwardSharePackage::create(kTarget, filled<32>(0x45), kFrom, kTo,
                                          {fragment(1), fragment(2)}, {0x05, 0xff}))},
    };
    for (const auto& c : cases) EXPECT_NE(must(c.p.package_hash()), base) << c.name;
}

TEST(ForwardSharePackage, HashInputIsThePackageFormWithoutTheStateIds) {
    // Both map sizes are tried because the sealed payload is an optional entry, and the number of
    // entries is itself part of the hashed bytes.
    for (bool with_payload : {false, true}) {
        auto p = two_helpers();
        if (with_payload) p = must(std::move(p).with_auxiliary_sealed_payload(Bytes{0x00, 0x30}));
        const Bytes full = must(cbor::cbor_to_vec(p));
        // A CBOR map with fewer than 24 entries keeps its count in the low bits of the first byte:
        // 0xa6 means six entries and 0xa7 seven, the extra one being the sealed payload.
        EXPECT_EQ(full[0], with_payload ? 0xa7 : 0xa6);

        // The expected hash input: the package's bytes with its head lowered by
        // two and the two state-id entries cut out.
        const Bytes from_entry = encode([&](cbor::Writer& w) {
            w.put_text("from_state_id");
            w.put_bytes(kFrom.bytes());
            w.put_text("to_state_id");
            w.put_bytes(kTo.bytes());
        });
        auto at = std::search(full.begin(), full.end(), from_entry.begin(), from_entry.end());
        // Must stop the test if the run is missing, because the code below steps past it from this
        // position.
        ASSERT_NE(at, full.end());
        Bytes expected(full.begin(), at);
        expected.insert(expected.end(), at + static_cast<std::ptrdiff_t>(from_entry.size()),
                        full.end());
        // Two entries were removed, so the head goes from 0xa6 to 0xa4, or from 0xa7 to 0xa5.
        // Plain subtraction works because these counts stay within the first byte.
        expected[0] = static_cast<std::uint8_t>(full[0] - 2);

        EXPECT_EQ(must(cbor::cbor_to_vec(ForwardSharePackageHashInput(p))), expected);
        // The label is followed directly by the map bytes, with no length or separator between
        // them. Changing the label changes all package hashes.
        EXPECT_EQ(must(p.package_hash()),
                  sha256_concat({crypto::view("pelu/forward-share-package/v1"), expected}));
    }
}

// ---- package CBOR --------------------------------------------------------------------

TEST(ForwardSharePackageCbor, RoundTripsAndTheSealedPayloadComesLast) {
    // The fragments go in with scalar 3 before scalar 1, so the round trip must hold whatever
    // order the caller used.
    auto p = must(package({fragment(3), fragment(1)}).with_auxiliary_sealed_payload(Bytes{0xaa}));
    const Bytes bytes = must(cbor::cbor_to_vec(p));
    const Bytes tail = encode([](cbor::Writer& w) {
        w.put_text("auxiliary_sealed_payload");
        w.put_byte_list(Bytes{0xaa});
    });
    // Without this check, a short encoding would move the iterator below to before the start of
    // the buffer.
    ASSERT_GE(bytes.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(),
                           bytes.end() - static_cast<std::ptrdiff_t>(tail.size())));
    auto back = decode<ForwardSharePackage>(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, p);
    // Comparing the re-encoded bytes as well as the values confirms that reading and writing again
    // reproduces the same encoding, and with it the same hash input.
    EXPECT_EQ(must(cbor::cbor_to_vec(*back)), bytes);
}

TEST(ForwardSharePackageCbor, FragmentForm) {
    // The fragment maps are part of the package hash: pin them byte for byte.
    const auto key = p256_auth_key(1);
    // The byte values sit where a CBOR integer grows from one byte to two: 0x17 (23) still fits in
    // the head byte, while 0x18 (24) needs a second. The proof bundle is left empty to pin that
    // form as well.
    const auto f = must(ForwardShareFragment::new_with_recovery_hint(key, Bytes{0x00, 0x18, 0xff},
                                                                     Bytes{}, Bytes{0x17}));
    // Entry order matters as much as content. The key goes through put_bytes and the other three
    // values through put_byte_list; swapping these calls would describe a different form.
    const Bytes expected = encode([&](cbor::Writer& w) {
        w.put_map_head(4);
        w.put_text("helper_auth_key");
        w.put_bytes(key);
        w.put_text("ciphertext");
        w.put_byte_list(Bytes{0x00, 0x18, 0xff});
        w.put_text("proof_bundle");
        w.put_byte_list(Bytes{});
        w.put_text("recovery_hint");
        w.put_byte_list(Bytes{0x17});
    });
    const Bytes bytes = must(cbor::cbor_to_vec(f));
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(bytes[0], 0xa4);
    auto back = decode<ForwardShareFragment>(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, f);
}

// Writes a package map by hand: the fragments as given, the sealed payload
// entry only when asked for.
Bytes package_bytes(const std::function<void(cbor::Writer&)>& fragments_value,
                    std::optional<Bytes> sealed_payload = std::nullopt) {
    // Bypasses ForwardSharePackage::create, so lists that create would reorder or refuse can reach
    // the reader unchanged.
    return encode([&](cbor::Writer& w) {
        // The count must match the entries written below. A present but empty payload still counts
        // as a seventh entry, unlike std::nullopt.
        w.put_map_head(sealed_payload ? 7 : 6);
        w.put_text("target_identity_id");
        w.put_bytes(kTarget.bytes());
        w.put_text("target_recovery_key_fingerprint");
        w.put_bytes(kFingerprint);
        w.put_text("from_state_id");
        w.put_bytes(kFrom.bytes());
        w.put_text("to_state_id");
        w.put_bytes(kTo.bytes());
        w.put_text("helper_fragments");
        // The callback must write exactly one CBOR value, as it supplies the value for the key
        // just written.
        fragments_value(w);
        w.put_text("auxiliary_proof_bundle");
        w.put_byte_list(Bytes{0x05, 0xff});
        if (sealed_payload) {
            w.put_text("auxiliary_sealed_payload");
            w.put_byte_list(*sealed_payload);
        }
    });
}

auto fragments_in(std::vector<ForwardShareFragment> list) {
    // The list is moved into the closure, which therefore owns it and can be called after this
    // function has returned. Fragments are written in the order given, without sorting.
    return [list = std::move(list)](cbor::Writer& w) {
        w.put_array_head(list.size());
        for (const auto& f : list) cbor::write(w, f);
    };
}

TEST(ForwardSharePackageCbor, ReaderRefusals) {
    auto f1 = fragment(1), f2 = fragment(2);
    // The order of the two compressed keys is found by comparison instead of being assumed from
    // the scalars, so lo and hi hold whichever fragments sort first and second.
    const bool f1_first = f1.helper_auth_key() < f2.helper_auth_key();
    auto lo = f1_first ? f1 : f2;
    auto hi = f1_first ? f2 : f1;

    // In ascending order the same bytes are read.
    EXPECT_TRUE(decode<ForwardSharePackage>(package_bytes(fragments_in({lo, hi}))));

    auto raw_fragment = [](const std::function<void(cbor::Writer&)>& entries, std::uint64_t n) {
        // Captures by copy because the closure outlives the parameters. The entry count n is
        // passed separately and has to agree with what entries writes: 3 without the hint, 4 for a
        // full fragment.
        return [=](cbor::Writer& w) {
            w.put_array_head(1);
            w.put_map_head(n);
            entries(w);
        };
    };
    const auto key = p256_auth_key(1);
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    // Descending helpers are refused as not canonical, although create would accept and sort the
    // same fragments: the reader does not quietly reorder. A repeated helper gets the
    // constructor's own error instead. In the byte-string row the complaint is about the element
    // 7, not about the container.
    const Case cases[] = {
        {"descending helpers", package_bytes(fragments_in({hi, lo})),
         "forward_share_package is not canonical"},
        {"same helper twice", package_bytes(fragments_in({lo, lo})),
         "validation error (helper_fragments): auth keys must be strictly sorted and unique"},
        {"no fragments", package_bytes(fragments_in({})),
         "validation error (helper_fragments): helper_fragments must not be empty (expected >= 1 "
         "helper fragment, "
         "got 0)"},
        {"fragments as a byte string",
         package_bytes([](cbor::Writer& w) { w.put_bytes(Bytes{0x07}); }),
         "invalid type: integer `7`, expected struct ForwardShareFragmentWire"},
        {"fragment without recovery_hint",
         package_bytes(raw_fragment(
             [&](cbor::Writer& w) {
                 w.put_text("helper_auth_key");
                 w.put_bytes(key);
                 w.put_text("ciphertext");
                 w.put_byte_list(Bytes{1});
                 w.put_text("proof_bundle");
                 w.put_byte_list({});
             },
             3)),
         "missing field `recovery_hint`"},
        {"fragment with empty ciphertext",
         package_bytes(raw_fragment(
             [&](cbor::Writer& w) {
                 // The map is complete and well formed, so the refusal comes from the fragment's
                 // own validation, with the same text the constructor gives.
                 w.put_text("helper_auth_key");
                 w.put_bytes(key);
                 w.put_text("ciphertext");
                 w.put_byte_list({});
                 w.put_text("proof_bundle");
                 w.put_byte_list({});
                 w.put_text("recovery_hint");
                 w.put_byte_list({});
             },
             4)),
         "validation error (ciphertext): ciphertext must not be empty (expected non-empty "
         "ciphertext, got empty) "
         "[party " +
             hex_prefix(key) + "]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text(decode<ForwardSharePackage>(c.bytes)), package_read_error(c.error)) << c.name;

    // An extra key in a fragment map.
    const Bytes extra = package_bytes([&](cbor::Writer& w) {
        w.put_array_head(1);
        // The four known entries are valid and the head counts the fifth, so the unfamiliar key is
        // the sole fault. It must be refused, not skipped.
        w.put_map_head(5);
        w.put_text("helper_auth_key");
        w.put_bytes(key);
        w.put_text("ciphertext");
        w.put_byte_list(Bytes{1});
        w.put_text("proof_bundle");
        w.put_byte_list({});
        w.put_text("recovery_hint");
        w.put_byte_list({});
        w.put_text("note");
        w.put_uint(1);
    });
    EXPECT_EQ(error_text(decode<ForwardSharePackage>(extra)),
              package_read_error("unknown field `note`, expected one of `helper_auth_key`, `ciphertext`, "
                         "`proof_bundle`, "
                         "`recovery_hint`"));
}

TEST(ForwardSharePackageCbor, EmptySealedPayloadReadsAsNone) {
    // Passing Bytes{} writes the payload entry with nothing in it, giving a seven-entry map that
    // the package writer itself does not produce.
    auto p = decode<ForwardSharePackage>(package_bytes(fragments_in({fragment(1)}), Bytes{}));
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_TRUE(p->auxiliary_sealed_payload().empty());
    const Bytes again = must(cbor::cbor_to_vec(*p));
    // Writing the package again drops the empty entry, so the result has six entries (0xa6) and
    // equals the form written without a payload. Here reading and writing do not reproduce the
    // input bytes.
    EXPECT_EQ(again[0], 0xa6);
    EXPECT_EQ(again, package_bytes(fragments_in({fragment(1)})));
}

// ---- recovery-target manifest --------------------------------------------------------

const ByteArray<32> kTargetId = filled<32>(0x61);
// These digests and the parent id are not tied to the points, so arbitrary distinct fills serve,
// and a mix-up between fields would show in the encoded manifest.
const ByteArray<32> kTopology = filled<32>(0x62);
const ByteArray<32> kSealed = filled<32>(0x63);
const StateId kParent(filled<32>(0x64));

// Varies the four points and the group epoch, and keeps the recovery epoch at 7. It returns the
// Result unopened so that tests can examine refusals as well.
error::Result<RecoveryTargetManifest> manifest(const ByteArray<33>& a, const ByteArray<33>& b,
                                               const ByteArray<33>& vs, const ByteArray<33>& k,
                                               std::uint32_t group_epoch = 0) {
    return RecoveryTargetManifest::create(kTargetId, a, b, vs, k, kTopology, kSealed, kParent,
                                          group_epoch, 7);
}

TEST(RecoveryTargetManifest, PartialCommitmentsMustSumToTheVerifyingShare) {
    // Small multiples make the sums easy to follow: G + G = 2G is accepted, G + 2G = 3G uses the
    // addition of two different points, and G + G against G is a mismatch.
    const auto g = secp_multiple(1), g2 = secp_multiple(2), g3 = secp_multiple(3);
    // A = B = G: the doubling case of the addition.
    auto m = manifest(g, g, g2, g3);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_TRUE(m->validate());
    // K_rec is not tied to the others.
    EXPECT_TRUE(manifest(g, g, g2, g));
    EXPECT_TRUE(manifest(g, g2, g3, g2));

    EXPECT_EQ(error_text(manifest(g, g, g, g3)),
              "validation error (vs_rec): partial commitments must sum to the recovery target's "
              "verifying share (A "
              "+ B == VS_rec) (expected A + B == VS_rec, got sum mismatch)");

    // The points are decoded in the order A, B, VS_rec, K_rec.
    auto bad = g;
    bad[0] = 0x05;
    // A and K_rec are both undecodable, and the error must name a_point, the earlier of the two.
    auto both_bad = manifest(bad, g, g2, bad);
    ASSERT_FALSE(both_bad);
    EXPECT_EQ(both_bad.error().validation_context()->field, "a_point");
    EXPECT_EQ(both_bad.error().to_string(),
              "validation error (a_point): invalid compressed secp256k1 point: invalid a_point: "
              "compressed SEC1 "
              "point must start with 0x02 or 0x03");
    // A + B equals VS_rec here, so the sum cannot be the cause and the failure has to come from
    // decoding the last point.
    auto k_bad = manifest(g, g, g2, bad);
    ASSERT_FALSE(k_bad);
    EXPECT_EQ(k_bad.error().validation_context()->field, "k_rec");
}

TEST(RecoveryTargetManifest, DigestIsOverTheTenKeyMap) {
    const auto g = secp_multiple(1), g2 = secp_multiple(2);
    auto m = must(manifest(g, g, g2, g, 0));
    const Bytes bytes = must(cbor::cbor_to_vec(m));
    // 0xaa is the head of a ten-entry map: eight entries are written in the head block below and
    // two in the tail.
    EXPECT_EQ(bytes[0], 0xaa);
    // ... "group_epoch" 0 "recovery_epoch" 7, at the very end.
    const Bytes tail = encode([](cbor::Writer& w) {
        w.put_text("group_epoch");
        w.put_uint(0);
        w.put_text("recovery_epoch");
        w.put_uint(7);
    });
    // The key "group_epoch" takes one head byte and 11 characters, so its value is at offset 12.
    // An epoch of zero is written out as 0x00, not left out as an empty sealed payload is.
    EXPECT_EQ(tail[12], 0x00);
    ASSERT_GE(bytes.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(),
                           bytes.end() - static_cast<std::ptrdiff_t>(tail.size())));

    const Bytes head = encode([&](cbor::Writer& w) {
        // Announces ten entries though eight follow in this block; the tail appended afterwards
        // supplies the other two.
        w.put_map_head(10);
        w.put_text("recovery_target_id");
        w.put_bytes(kTargetId);
        w.put_text("a_point");
        w.put_bytes(g);
        w.put_text("b_point");
        w.put_bytes(g);
        w.put_text("vs_rec");
        w.put_bytes(g2);
        w.put_text("k_rec");
        w.put_bytes(g);
        w.put_text("child_topology_digest");
        w.put_bytes(kTopology);
        w.put_text("sealed_partial_digest");
        w.put_bytes(kSealed);
        w.put_text("parent_state_id");
        w.put_bytes(kParent.bytes());
    });
    Bytes whole = head;
    whole.insert(whole.end(), tail.begin(), tail.end());
    EXPECT_EQ(bytes, whole);
    EXPECT_EQ(must(m.manifest_digest()),
              sha256_concat({crypto::view("pelu/split-partial-recovery-manifest/v1"), bytes}));
    // Raising the group epoch from 0 to 1 with the points unchanged must be enough to change the
    // digest.
    EXPECT_NE(must(must(manifest(g, g, g2, g, 1)).manifest_digest()), must(m.manifest_digest()));
}

// ---- child topology ------------------------------------------------------------------

ChildParticipant member(std::uint8_t k, std::uint8_t rank) {
    // The auth key's own bytes serve as the recovery key, matching the self-held type. The
    // remaining inputs are fixed, so members differ by key and rank alone.
    const auto key = p256_auth_key(k);
    return must(ChildParticipant::create(key, std::string(kSelfHeldRecoveryKeyType),
                                         Bytes(key.begin(), key.end()), rank,
                                         MembershipKind::Preserved, std::nullopt));
}

TEST(ChildTopologyDigest, IndependentOfMemberOrder) {
    std::vector<ChildParticipant> members = {member(1, 0), member(2, 1), member(3, 0)};
    std::vector<ChildParticipant> sorted = members;
    std::sort(sorted.begin(), sorted.end(),
              [](const ChildParticipant& a, const ChildParticipant& b) {
                  return a.auth_key() < b.auth_key();
              });
    // The hashed body is a two-element array: the number passed as the first argument, then the
    // members sorted by auth key. The sort is done here by hand, so the expected value does not
    // rely on the function under test.
    const Bytes expected_body = encode([&](cbor::Writer& w) {
        w.put_array_head(2);
        w.put_uint(2);
        w.put_array_head(sorted.size());
        for (const auto& p : sorted) cbor::write(w, p);
    });
    const auto expected = sha256_concat({crypto::view("pelu/child-topology/v1"), expected_body});

    std::vector<ChildParticipant> order = members;
    // next_permutation moves forward from the current order and stops after the last one, so
    // starting from the sorted list is what makes the loop visit all 3! = 6 orders. The same
    // comparison must be used in both places.
    std::sort(order.begin(), order.end(), [](const ChildParticipant& a, const ChildParticipant& b) {
        return a.auth_key() < b.auth_key();
    });
    do {
        const auto before = order;
        // The call may need a sorted list internally, but the copy taken before it shows that any
        // sorting is done on its own data.
        EXPECT_EQ(must(child_topology_digest(2, order)), expected);
        EXPECT_EQ(order, before);  // the caller's list is left alone
    } while (std::next_permutation(order.begin(), order.end(),
                                   [](const ChildParticipant& a, const ChildParticipant& b) {
                                       return a.auth_key() < b.auth_key();
                                   }));
    EXPECT_NE(must(child_topology_digest(3, members)), expected);
    // Member 2 has rank 0 here instead of 1, with the same keys and number, so the digest must
    // cover ranks as well as membership.
    const std::vector<ChildParticipant> flat = {member(1, 0), member(2, 0), member(3, 0)};
    EXPECT_NE(must(child_topology_digest(2, flat)), expected);
}

}  // namespace
