/*
 * Checks the byte layout of the serialized objects against hand-built byte strings, and what the
 * readers accept or refuse. Small helpers build fixed packages from known scalars and points; the
 * tests then cut, patch or extend the bytes and read them again. Package readers and writers
 * reduce failures to one general error each, while the scalar, element and signature functions
 * return specific ones. Readers take some longer or unordered forms that the writers do not
 * produce, so reading and writing again can change the bytes.
 */
#include <gtest/gtest.h>

#include <functional>

#include "quorix_core/keys.hpp"
#include "quorix_core/keys/dkg/round1.hpp"
#include "quorix_core/round1.hpp"
#include "quorix_core/serialization.hpp"
#include "quorix_core/signature.hpp"
#include "test_util.hpp"

namespace quorix_core {
namespace {

using crypto::Bytes;
using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;
using keys::KeyPackage;
using keys::PublicKeyPackage;
using test::concat;
using test::hex;
using test::id;
using test::point;
using test::scalar;
using verifying_key::VerifyingKey;

const Error kDeserialization = Error::Kind::DeserializationError;
const Error kSerialization = Error::Kind::SerializationError;
// The group order n is the smallest value a scalar decoder must refuse, and n − 1 is the largest
// it accepts.
const Bytes kN = hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
const Bytes kNMinus1 = hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");
// x = 5 is not the x-coordinate of any point of secp256k1.
const Bytes kOffCurveX = hex("0000000000000000000000000000000000000000000000000000000000000005");

Bytes bytes_of(const crypto::SecretBytes& s) {
    return Bytes(s.view().begin(), s.view().end());
}
// The identity has no compressed form, so p must be another point; the result is dereferenced
// without a check.
Bytes compressed(const Point& p) {
    const auto c = *p.to_compressed();
    return Bytes(c.begin(), c.end());
}
template <std::size_t N>
Bytes bytes_of(const crypto::ByteArray<N>& a) {
    return Bytes(a.begin(), a.end());
}

// The values are small and distinct so that a swapped field shows up: identifier 1, share 7, its
// point 7G and group key 5G.
KeyPackage key_package(std::uint16_t min_signers = 2) {
    return KeyPackage::create(id(1), scalar(7), point(7), VerifyingKey(point(5)), min_signers);
}
Bytes key_package_bytes(std::uint16_t min_signers = 2) {
    return bytes_of(*key_package(min_signers).serialize());
}

PublicKeyPackage public_package(std::optional<std::uint16_t> min) {
    return PublicKeyPackage::create({{id(1), point(2)}, {id(2), point(3)}}, VerifyingKey(point(5)),
                                    min);
}

// R is built by lift_x to have even y. The encoding drops its parity, so an odd-y R would not
// compare equal after a round trip.
signature::Signature proof() {
    return signature::Signature(*Point::lift_x(point(9).x_only()), scalar(12345));
}

TEST(Header, ChecksumOfTheContextStringHeadsEveryObject) {
    EXPECT_EQ(serialization::kContextString.size(), 28u);
    EXPECT_EQ(serialization::crc32("123456789"), 0xCBF43926u);  // the standard check value
    EXPECT_EQ(serialization::crc32(serialization::kContextString), 0x230F8AB3u);
    // One version byte 00, then the checksum with its highest byte first.
    const Bytes header = hex("00230f8ab3");
    const std::vector<Bytes> objects = {
        key_package_bytes(),
        *public_package(3).serialize(),
        *keys::dkg::round1::Package::create({point(1)}, proof()).serialize(),
        *round1::SigningCommitments::create(point(1), point(2)).serialize(),
    };
    for (const auto& o : objects) EXPECT_EQ(Bytes(o.begin(), o.begin() + 5), header);
}

TEST(Varint, LimitsOfTheReader) {
    using serialization::Reader;
    auto u64 = [](const char* h) { return Reader(hex(h)).varint_u64(); };
    auto u16 = [](const char* h) { return Reader(hex(h)).varint_u16(); };
    // Nine ff bytes supply bits 0 to 62 and the last 01 supplies bit 63.
    EXPECT_EQ(u64("ffffffffffffffffff01"), UINT64_MAX);
    EXPECT_EQ(u64("ffffffffffffffffff02"), std::nullopt);    // bit 64
    EXPECT_EQ(u64("8080808080808080808000"), std::nullopt);  // eleven bytes
    EXPECT_EQ(u64("8000"), 0u);                              // a longer form of zero
    EXPECT_EQ(u64("80"), std::nullopt);                      // truncated
    // Two groups of seven ones plus two more bits make sixteen ones; 04 in the third byte would be
    // bit 16.
    EXPECT_EQ(u16("ffff03"), 0xFFFF);
    EXPECT_EQ(u16("ffff04"), std::nullopt);
    EXPECT_EQ(u16("808080"), std::nullopt);

    serialization::Writer w;
    // 300 is 2·128 + 44, so the first byte is 44 with the top bit set (ac) and the second is 02.
    w.varint(300);
    w.varint(UINT64_MAX);
    EXPECT_EQ(w.take_public(), hex("ac02ffffffffffffffffff01"));
}

TEST(KeyPackage, LayoutAndRoundTrip) {
    const Bytes b = key_package_bytes();
    // 5 header + 32 identifier + 32 share + 33 share point + 33 group key + 1 threshold byte.
    ASSERT_EQ(b.size(), 136u);
    EXPECT_EQ(Bytes(b.begin() + 5, b.begin() + 37), bytes_of(id(1).serialize()));
    EXPECT_EQ(Bytes(b.begin() + 37, b.begin() + 69),
              hex("00000000000000000000000000000000000000000000000000000000000000"
                  "07"));
    EXPECT_EQ(Bytes(b.begin() + 69, b.begin() + 102), compressed(point(7)));
    EXPECT_EQ(Bytes(b.begin() + 102, b.begin() + 135), compressed(point(5)));
    EXPECT_EQ(b.back(), 0x02);

    const auto kp = KeyPackage::deserialize(b);
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->identifier(), id(1));
    EXPECT_EQ(kp->signing_share(), scalar(7));
    EXPECT_EQ(kp->verifying_share(), point(7));
    EXPECT_EQ(kp->verifying_key(), VerifyingKey(point(5)));
    EXPECT_EQ(kp->min_signers(), 2);
    EXPECT_EQ(bytes_of(*kp->serialize()), b);
    EXPECT_EQ(bytes_of(*kp->clone().serialize()), b);
}

TEST(KeyPackage, MinSignersVarint) {
    const Bytes b = key_package_bytes(300);
    ASSERT_EQ(b.size(), 137u);
    EXPECT_EQ(Bytes(b.end() - 2, b.end()), hex("ac02"));
    const Bytes body(b.begin(), b.end() - 2);

    // Longer forms within three bytes read as the same value; the writer
    // gives back the shortest form.
    const auto longer = KeyPackage::deserialize(concat({body, hex("ac8200")}));
    // ac 82 00 gives 44 + 2·128 + 0 = 300.
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->min_signers(), 300);
    EXPECT_EQ(bytes_of(*longer->serialize()), b);
    EXPECT_EQ(KeyPackage::deserialize(concat({body, hex("ffff03")}))->min_signers(), 0xFFFF);
    // The reader does not check the range of the threshold: even 0 comes back as a value.
    EXPECT_EQ(KeyPackage::deserialize(concat({body, hex("8000")}))->min_signers(), 0);

    // In order: bit 16 set, a continuation bit in the third byte, three inputs that end too soon,
    // and a form of four bytes.
    for (const char* tail : {"ac8204", "ac8280", "ac82", "ac", "", "80808000"}) {
        SCOPED_TRACE(tail);
        EXPECT_EQ(KeyPackage::deserialize(concat({body, hex(tail)})).error(), kDeserialization);
    }
}

TEST(KeyPackage, ReaderRefusalsAndLeniencies) {
    const Bytes good = key_package_bytes();
    struct Case {
        const char* name;
        std::function<Bytes(Bytes)> mutate;
    };
    // Makes a mutation that overwrites bytes from the given offset on; the replacement must fit
    // inside the object. Both arguments are captured by copy because the returned function
    // outlives this call.
    auto set = [](std::size_t offset, Bytes with) {
        return [offset, with](Bytes b) {
            std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
            return b;
        };
    };
    // Offsets follow the layout: 0 version, 1 checksum, 5 identifier, 37 share, 69 share point,
    // 102 group key. A prefix or an x-coordinate may be wrong on its own, so both are tried.
    const std::vector<Case> refused = {
        {"version byte 0x01", set(0, {0x01})},
        {"ciphersuite check 23 0f 8a b4", set(1, hex("230f8ab4"))},
        {"zero identifier", set(5, Bytes(32, 0))},
        {"identifier n", set(5, kN)},
        {"signing share n", set(37, kN)},
        {"verifying share prefix 0x04", set(69, {0x04})},
        {"verifying share prefix 0x00", set(69, {0x00})},
        {"verifying key with no curve point", set(102, concat({hex("02"), kOffCurveX}))},
        {"verifying key x >= p", set(102, concat({hex("02"), Bytes(32, 0xff)}))},
        {"cut after the verifying key", [](Bytes b) { return Bytes(b.begin(), b.begin() + 135); }},
        {"cut inside the header", [](Bytes b) { return Bytes(b.begin(), b.begin() + 3); }},
        {"empty", [](Bytes) { return Bytes{}; }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyPackage::deserialize(c.mutate(good)).error(), kDeserialization);
    }

    // Bytes after the object are not read.
    EXPECT_EQ(bytes_of(*KeyPackage::deserialize(concat({good, hex("deadbeef")}))->serialize()),
              good);
    // Prefix 0x05 reads the point with that x and even y.
    const auto alias = KeyPackage::deserialize(set(69, {0x05})(good));
    ASSERT_TRUE(alias);
    // The expected point is built by lift_x, so the check holds whatever the parity of 7G.
    EXPECT_EQ(alias->verifying_share(), *Point::lift_x(point(7).x_only()));
}

TEST(PublicKeyPackage, LayoutAndTheOptionalMinSigners) {
    const Bytes absent = *public_package(std::nullopt).serialize();
    // Header, count byte, 65 bytes per entry (32 identifier, 33 point), then the 33-byte key: 169
    // in all.
    EXPECT_EQ(absent.size(), 5u + 1u + 65u * 2u + 33u);
    // A present threshold adds the tag 01 and a varint; an absent one adds nothing at all, not
    // even a 00 tag.
    EXPECT_EQ(*public_package(3).serialize(), concat({absent, hex("0103")}));
    EXPECT_EQ(public_package(3).serialize()->size(), 5u + 1u + 65u * 2u + 33u + 2u);
    EXPECT_EQ(*public_package(300).serialize(), concat({absent, hex("01ac02")}));

    struct Case {
        const char* tail;
        std::optional<std::uint16_t> min;
    };
    // The tail is optional, so a wrong tag, a missing value or a varint out of range reads as no
    // threshold instead of an error. In the last case the threshold 3 is complete and the extra
    // bytes are ignored.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"0103", 3},
        {"00", std::nullopt},
        {"02", std::nullopt},
        {"01", std::nullopt},
        {"01ac8200", 300},
        {"01ac8204", std::nullopt},
        {"0180808000", std::nullopt},
        {"0103ffff", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        const auto p = PublicKeyPackage::deserialize(concat({absent, hex(c.tail)}));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->min_signers(), c.min);
        // A bad tail must not disturb the fields read before it.
        EXPECT_EQ(p->verifying_shares().size(), 2u);
        EXPECT_EQ(p->verifying_key(), VerifyingKey(point(5)));
    }
}

TEST(PublicKeyPackage, EntriesAreReadInAnyOrderAndWrittenInOrder) {
    const Bytes header = hex("00230f8ab3");
    auto entry = [](std::uint64_t i, std::uint64_t k) {
        return concat({id(i).serialize(), compressed(point(k))});
    };
    const Bytes key = compressed(point(5));

    // Entry 2 comes first in the input, but the map orders by identifier, so the output matches
    // the usual package.
    const auto swapped =
        PublicKeyPackage::deserialize(concat({header, hex("02"), entry(2, 3), entry(1, 2), key}));
    ASSERT_TRUE(swapped);
    EXPECT_EQ(swapped->verifying_shares().begin()->first, id(1));
    EXPECT_EQ(*swapped->serialize(), *public_package(std::nullopt).serialize());

    // With a repeated identifier the later entry wins: 4G replaces 2G, and one share remains from
    // a count of two.
    const auto repeated =
        PublicKeyPackage::deserialize(concat({header, hex("02"), entry(1, 2), entry(1, 4), key}));
    ASSERT_TRUE(repeated);
    ASSERT_EQ(repeated->verifying_shares().size(), 1u);
    EXPECT_EQ(repeated->verifying_shares().at(id(1)), point(4));

    const auto empty = PublicKeyPackage::deserialize(concat({header, hex("00"), key}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->verifying_shares().empty());

    // With a count of 3 and two entries, only the 33 key bytes are left for a third entry of 65.
    // The last two inputs have a zero identifier and no key.
    for (const Bytes& b :
         {concat({header, hex("03"), entry(1, 2), entry(2, 3), key}),  // count too large
          concat({header, hex("ffffffffffffffffff01"), key}),          // 2^64 − 1 entries
          concat({header, hex("ffffffffffffffffff02"), key}),          // count over 64 bits
          concat({header, hex("01"), Bytes(32, 0), compressed(point(2)), key}),
          concat({header, hex("01"), entry(1, 2)})}) {
        EXPECT_EQ(PublicKeyPackage::deserialize(b).error(), kDeserialization);
    }
}

TEST(PublicKeyPackage, Equality) {
    EXPECT_EQ(public_package(3), public_package(3));
    // Each pair below differs in one field: the threshold twice, then a share point, then the
    // group key.
    EXPECT_NE(public_package(std::nullopt), public_package(3));
    EXPECT_NE(public_package(2), public_package(3));
    EXPECT_NE(public_package(3), PublicKeyPackage::create({{id(1), point(2)}, {id(2), point(4)}},
                                                          VerifyingKey(point(5)), 3));
    EXPECT_NE(public_package(3), PublicKeyPackage::create({{id(1), point(2)}, {id(2), point(3)}},
                                                          VerifyingKey(point(6)), 3));
}

TEST(Writers, RefuseTheIdentity) {
    // The identity has no compressed form, so it is put in one point field at a time: share point,
    // public share, group key, binding commitment, and in a round-one package a commitment and the
    // R of the proof.
    const Point o = Point::identity();
    EXPECT_EQ(
        KeyPackage::create(id(1), scalar(1), o, VerifyingKey(point(1)), 2).serialize().error(),
        kSerialization);
    EXPECT_EQ(PublicKeyPackage::create({{id(1), o}}, VerifyingKey(point(1)), 2).serialize().error(),
              kSerialization);
    EXPECT_EQ(PublicKeyPackage::create({}, VerifyingKey(o), 2).serialize().error(), kSerialization);
    EXPECT_EQ(round1::SigningCommitments::create(point(1), o).serialize().error(), kSerialization);
    EXPECT_EQ(keys::dkg::round1::Package::create({point(1), o}, proof()).serialize().error(),
              kSerialization);
    EXPECT_EQ(keys::dkg::round1::Package::create({point(1)}, signature::Signature(o, scalar(1)))
                  .serialize()
                  .error(),
              kSerialization);
}

TEST(Round1Package, LayoutAndProofLength) {
    using keys::dkg::round1::Package;
    const auto pkg = Package::create({point(1), point(2), point(3)}, proof());
    const Bytes b = *pkg.serialize();
    // 5 header, 1 count, 99 for three points and 65 for the proof with its length byte: 170.
    ASSERT_EQ(b.size(), 5u + 1u + 33u * 3u + 65u);
    EXPECT_EQ(b[5], 0x03);
    // The proof carries its own length, 64, as one byte right after the points.
    EXPECT_EQ(b[5 + 1 + 99], 0x40);
    const auto back = Package::deserialize(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, pkg);

    const Bytes header = hex("00230f8ab3");
    const Bytes sig(b.end() - 64, b.end());
    // The reader accepts a package without commitments; the proof is still read in full.
    const auto none = Package::deserialize(concat({header, hex("00"), hex("40"), sig}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->commitment().empty());
    EXPECT_EQ(none->proof_of_knowledge(), proof());

    // In order: length 63, length 65, a proof cut short, an R off the curve, a z equal to n, and a
    // count of 1 with no point, where the length byte 40 is read as a point prefix.
    for (const Bytes& bad :
         {concat({header, hex("00"), hex("3f"), Bytes(sig.begin(), sig.end() - 1)}),
          concat({header, hex("00"), hex("41"), sig, hex("00")}),
          concat({header, hex("00"), hex("40"), Bytes(sig.begin(), sig.end() - 1)}),
          concat({header, hex("00"), hex("40"), kOffCurveX, Bytes(sig.begin() + 32, sig.end())}),
          concat({header, hex("00"), hex("40"), Bytes(sig.begin(), sig.begin() + 32), kN}),
          concat({header, hex("01"), hex("40"), sig})}) {
        EXPECT_EQ(Package::deserialize(bad).error(), kDeserialization);
    }
}

TEST(SigningCommitments, RoundTrip) {
    using round1::SigningCommitments;
    const auto c = SigningCommitments::create(point(11), point(12));
    const Bytes b = *c.serialize();
    ASSERT_EQ(b.size(), 71u);
    EXPECT_EQ(Bytes(b.begin() + 5, b.begin() + 38), compressed(point(11)));
    EXPECT_EQ(*SigningCommitments::deserialize(b), c);
    // Hiding and binding are not interchangeable, so swapping them must break equality.
    EXPECT_NE(SigningCommitments::create(point(12), point(11)), c);
    EXPECT_EQ(SigningCommitments::deserialize(Bytes(b.begin(), b.end() - 1)).error(),
              kDeserialization);
}

TEST(Encodings, ScalarsAndElements) {
    using namespace serialization;
    EXPECT_EQ(deserialize_scalar(kN).error(), Error::field(error::FieldError::MalformedScalar));
    EXPECT_EQ(crypto::to_hex(deserialize_scalar(kNMinus1)->to_bytes()), crypto::to_hex(kNMinus1));
    // Zero is a valid scalar here, although a zero identifier is refused in a key package.
    EXPECT_TRUE(deserialize_scalar(Bytes(32, 0))->is_zero());
    EXPECT_EQ(deserialize_scalar(Bytes(31, 0)).error(),
              Error::field(error::FieldError::MalformedScalar));

    const auto malformed = Error::group(error::GroupError::MalformedElement);
    const Bytes x = compressed(point(7));
    // The x-coordinate stays valid, so the prefix alone causes the refusal.
    for (std::uint8_t prefix : {0x00, 0x01, 0x04, 0x06}) {
        Bytes b = x;
        b[0] = prefix;
        EXPECT_EQ(deserialize_element(b).error(), malformed);
    }
    Bytes alias = x;
    alias[0] = 0x05;
    EXPECT_TRUE(deserialize_element(alias)->has_even_y());
    EXPECT_EQ(deserialize_element(alias)->x_only(), point(7).x_only());
    EXPECT_EQ(deserialize_element(concat({hex("03"), kOffCurveX})).error(), malformed);
    EXPECT_EQ(deserialize_element(Bytes(33, 0)).error(), malformed);
    EXPECT_EQ(*deserialize_element(x), point(7));
    EXPECT_EQ(serialize_element(Point::identity()).error(),
              Error::group(error::GroupError::InvalidIdentityElement));
}

TEST(Signature, Codec) {
    using signature::Signature;
    const Point R = *Point::lift_x(point(9).x_only());
    const Signature sig(R, scalar(77));
    const auto b = *sig.serialize();
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 32), bytes_of(R.x_only()));
    EXPECT_EQ(*Signature::deserialize(b), sig);
    // R is always read back with even y.
    EXPECT_EQ(Signature::deserialize(*Signature(R.negate(), scalar(77)).serialize())->R(), R);

    // The length is checked first, so 63 and 65 bytes give the signature error before any field is
    // decoded.
    EXPECT_EQ(Signature::deserialize(Bytes(b.begin(), b.end() - 1)).error(),
              Error(Error::Kind::MalformedSignature));
    EXPECT_EQ(Signature::deserialize(concat({b, hex("00")})).error(),
              Error(Error::Kind::MalformedSignature));
    // With 64 bytes the error comes from the field at fault: R first, then z.
    EXPECT_EQ(Signature::deserialize(concat({kOffCurveX, Bytes(b.begin() + 32, b.end())})).error(),
              Error::group(error::GroupError::MalformedElement));
    EXPECT_EQ(Signature::deserialize(concat({Bytes(b.begin(), b.begin() + 32), kN})).error(),
              Error::field(error::FieldError::MalformedScalar));
    EXPECT_EQ(Signature(Point::identity(), scalar(1)).serialize().error(),
              Error::group(error::GroupError::InvalidIdentityElement));
}

}  // namespace
}  // namespace quorix_core
