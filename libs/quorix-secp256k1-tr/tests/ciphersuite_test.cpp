/*
 * Tests the ciphersuite from the bottom up: the hash-to-field expander, the derived hashes, scalar
 * and point encodings, the signature codec, and finally threshold signatures built by hand from
 * shares. Published RFC 9380, RFC 9591 and BIP-340 vectors come from test data files, and other
 * expected values are fixed in the code. Random draws use seeded or scripted generators, so a
 * failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "crypto/random.hpp"
#include "crypto/secp256k1/hash_to_curve.hpp"
#include "crypto/secp256k1/schnorr.hpp"
#include "quorix_core/frost.hpp"
#include "quorix_secp256k1_tr/ciphersuite.hpp"
#include "quorix_secp256k1_tr/hash.hpp"
#include "test_util.hpp"

namespace quorix_secp256k1_tr {
namespace {

using crypto::Bytes;
using quorix_core::identifier::Identifier;
using Suite = Secp256K1Sha256TR;
using test::concat;
using test::hex;
using test::read_testdata;
using test::scalar;

// Dereferences without a check, so the text must be the hex of a valid scalar.
Scalar scalar_hex(std::string_view h) {
    return *Scalar::from_bytes(hex(h));
}
std::string hex_of(const Scalar& s) {
    return crypto::to_hex(s.to_bytes());
}

constexpr char kN[] = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
// n − 1 is the largest scalar with a valid encoding and n the first value past it, so together
// they test the boundary from both sides.
constexpr char kNMinus1[] = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
constexpr char kQuux[] = "QUUX-V01-CS02-with-expander-SHA256-128";

// RFC 9380 K.1: the expander under every hash to field of this suite.
TEST(HashToField, ExpanderMatchesRfc9380) {
    const auto doc = nlohmann::json::parse(read_testdata("expand_message_xmd_sha256.json"));
    int checked = 0;
    for (const auto& group : doc["groups"]) {
        // The data file can hold other groups too; K.1 is the one compared here.
        if (group["appendix"] != "K.1") continue;
        const std::string dst = group["DST"];
        for (const auto& t : group["tests"]) {
            const std::string msg = t["msg"];
            // The length is hexadecimal text, and base 16 also accepts an 0x prefix: "0x20" reads
            // as 32.
            const std::size_t len = std::stoul(t["len_in_bytes"].get<std::string>(), nullptr, 16);
            const auto out =
                crypto::secp256k1::expand_message_xmd(crypto::view(msg), crypto::view(dst), len);
            ASSERT_TRUE(out);
            EXPECT_EQ(crypto::to_hex(*out), t["uniform_bytes"].get<std::string>()) << msg;
            ++checked;
        }
    }
    // Without this count the test would pass even if the filter matched no group at all.
    EXPECT_EQ(checked, 10);
}

// One 48-byte element, read big-endian and reduced modulo n; the expected
// values were computed independently from the RFC 9380 definitions.
TEST(HashToField, OneElementOf48BytesReducedModN) {
    // Mind the argument order: hash_to_scalar takes the DST first, while expand_message_xmd takes
    // the message first.
    EXPECT_EQ(hex_of(hash_to_scalar(crypto::view(kQuux), crypto::view(""))),
              "bf49427ebd8cb06f29c06b4dd96d9a22159db67ff68d8459d660a6ab51eb1e15");
    EXPECT_EQ(hex_of(hash_to_scalar(crypto::view(kQuux), crypto::view("abc"))),
              "26a475d37f1a1585e49e28e02de9fb234184bc3a1da5ccdb3f992a7c6dbcb4a2");
    // Pins the 48 bytes before reduction for the "abc" case, so a failure shows whether the
    // expander or the reduction is at fault.
    const auto wide =
        crypto::secp256k1::expand_message_xmd(crypto::view("abc"), crypto::view(kQuux), 48);
    EXPECT_EQ(crypto::to_hex(*wide),
              "2b877f5f0dfd881405426c6b87b39205ef53a548b0e4d567fc007cb37c6fa1f3b19f42871efefca518ac"
              "950c27ac4e28");
}

// The same construction under RFC 9591's own secp256k1 context string
// reproduces that RFC's nonces (H3 over randomness ‖ share), binding factors
// (H1) and the message and commitment-list hashes (H4, H5) of Appendix E.5.
TEST(HashToField, ReproducesRfc9591Secp256k1Vectors) {
    const auto f =
        nlohmann::json::parse(read_testdata("rfc9591_frost_secp256k1_sha256.json"))["fields"];
    const std::string context = "FROST-secp256k1-SHA256-v1";
    auto field = [&](const std::string& k) { return hex(f[k].get<std::string>()); };
    // The DST is the context string followed directly by the label, which is how one hash function
    // is split into separate ones.
    const Bytes nonce_dst = concat({crypto::view(context), crypto::view("nonce")});
    const Bytes rho_dst = concat({crypto::view(context), crypto::view("rho")});
    for (const std::string p : {"P1", "P3"}) {
        SCOPED_TRACE(p);
        for (const std::string kind : {"hiding", "binding"}) {
            // The nonce input is the randomness followed by the secret share; swapping them would
            // give another nonce.
            const Bytes input = concat(
                {field(p + " " + kind + "_nonce_randomness"), field(p + " participant_share")});
            EXPECT_EQ(hex_of(hash_to_scalar(nonce_dst, input)),
                      f[p + " " + kind + "_nonce"].get<std::string>());
        }
        EXPECT_EQ(hex_of(hash_to_scalar(rho_dst, field(p + " binding_factor_input"))),
                  f[p + " binding_factor"].get<std::string>());
    }

    // binding_factor_input = group key (33) ‖ H4(message) ‖ H5(commitment list) ‖ identifier.
    const Bytes input = field("P1 binding_factor_input");
    const auto h4 = hash_to_array(crypto::view(context), crypto::view("msg"), field("message"));
    // The group key fills bytes 0 to 32, so the message hash is at 33 to 64 and the
    // commitment-list hash at 65 to 96.
    EXPECT_EQ(Bytes(input.begin() + 33, input.begin() + 65), Bytes(h4.begin(), h4.end()));
    Bytes list;
    // The list runs in ascending identifier order, with identifier, hiding and binding commitment
    // per signer. Any other order changes the H5 digest.
    for (std::uint64_t i : {1, 3}) {
        const std::string p = "P" + std::to_string(i);
        crypto::append(list, scalar(i).to_bytes());
        crypto::append(list, field(p + " hiding_nonce_commitment"));
        crypto::append(list, field(p + " binding_nonce_commitment"));
    }
    const auto h5 = hash_to_array(crypto::view(context), crypto::view("com"), list);
    EXPECT_EQ(Bytes(input.begin() + 65, input.begin() + 97), Bytes(h5.begin(), h5.end()));

    // Lagrange weights at zero over {1, 3} recombine the shares into the group key.
    const std::set<Identifier> set = {*Identifier::create(scalar(1)),
                                      *Identifier::create(scalar(3))};
    Scalar secret;
    for (const auto& i : set) {
        // The identifiers are small, so the lowest word holds the whole number and gives the field
        // prefix "P1" or "P3".
        const std::string p = "P" + std::to_string(i.to_scalar().words()[0]);
        secret += *quorix_core::compute_lagrange_coefficient(set, std::nullopt, i) *
                  scalar_hex(f[p + " participant_share"].get<std::string>());
    }
    EXPECT_EQ(hex_of(secret), f["group_secret_key"].get<std::string>());
}

// Our own labels hang off "FROST-secp256k1-SHA256-TR-v1"; these values were
// computed independently from that context string.
TEST(Ciphersuite, HashesUnderOurContextString) {
    // One shared input makes the label the only difference between these hashes. A changed label
    // or context string shows up here as a changed value.
    const auto abc = crypto::view("abc");
    EXPECT_EQ(Suite::ID, "FROST-secp256k1-SHA256-TR-v1");
    EXPECT_EQ(hex_of(Suite::H1(abc)),
              "54deb1d11888a38b985c015db607e18a0e824de952d86c3e4e3f217ef2ebcbca");
    EXPECT_EQ(hex_of(Suite::H3(abc)),
              "416b6f2f191b6ef1fd7d6b91dbd67459b798f24cf520b1c1682a9f0062b726f1");
    EXPECT_EQ(hex_of(Suite::HID(abc)),
              "996f7ac46d5d9a09a1450963b1c76337ba56bbe8adacda61ae6aa2920a98fc36");
    EXPECT_EQ(hex_of(Suite::HDKG(abc)),
              "55019a63c9189256a71ea34ee5917616e8d4a368764d8fce068f5dee223074cb");
    EXPECT_EQ(crypto::to_hex(Suite::H4(abc)),
              "e87e4432a5313fa304b46904875a22c607512847e81a066fafa0120bc94149f8");
    EXPECT_EQ(crypto::to_hex(Suite::H5(abc)),
              "e7b962f766578b51a61f8394b1a1433fc6db225b2414d5f032a9482c1aa9f4c1");
    // An auth key as members hash it into their identifiers.
    EXPECT_EQ(hex_of(Suite::HID(hex("02" + std::string(64, '1')))),
              "4046e426cd316e0d538ccbf8e142522e10a53dac458d96bfcac3268bceabb49a");
}

TEST(Ciphersuite, FieldAndGroupEncodings) {
    using quorix_core::error::FieldError;
    using quorix_core::error::GroupError;
    // n itself must be refused and not silently reduced to zero; otherwise one scalar would have
    // two encodings.
    EXPECT_EQ(Secp256K1ScalarField::deserialize(hex(kN)).error(),
              Error::field(FieldError::MalformedScalar));
    EXPECT_EQ(hex_of(*Secp256K1ScalarField::deserialize(hex(kNMinus1))), kNMinus1);
    EXPECT_TRUE(Secp256K1ScalarField::deserialize(Bytes(32, 0))->is_zero());
    // 0x0102 has low byte 02, so the little-endian form starts with 02 01 and the other 30 bytes
    // are zero.
    EXPECT_EQ(crypto::to_hex(Secp256K1ScalarField::little_endian_serialize(scalar(0x0102))),
              "0201" + std::string(60, '0'));
    // Zero has no inverse, so the result is an error and not some default value.
    EXPECT_EQ(Secp256K1ScalarField::invert(Scalar::zero()).error(),
              Error::field(FieldError::InvalidZeroScalar));
    EXPECT_EQ(*Secp256K1ScalarField::invert(scalar(2)) * scalar(2), Scalar::one());

    // The identity has no encoding in this group, so code that may hold it has to treat
    // serialization as something that can fail.
    EXPECT_EQ(Secp256K1Group::serialize(Point::identity()).error(),
              Error::group(GroupError::InvalidIdentityElement));
    const auto g = *Secp256K1Group::serialize(Point::generator());
    EXPECT_EQ(*Secp256K1Group::deserialize(g), Point::generator());
    Bytes bad(g.begin(), g.end());
    // 0x04 marks an uncompressed point in SEC 1, which does not fit the compressed form that
    // serialize writes.
    bad[0] = 0x04;
    EXPECT_EQ(Secp256K1Group::deserialize(bad).error(), Error::group(GroupError::MalformedElement));
}

// BIP-340's own vectors, checked through our signature codec and verifier.
TEST(Ciphersuite, VerifiesBip340Vectors) {
    std::istringstream csv(read_testdata("bip340_test_vectors.csv"));
    std::string line;
    std::getline(csv, line);  // header
    int checked = 0;
    while (std::getline(csv, line)) {
        // getline strips just the newline, so a file with CRLF line ends would otherwise leave
        // '\r' in the last column.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> cols;
        std::stringstream ls(line);
        // Splitting at each comma is enough: the columns in use, up to index 6, come before the
        // free-text comment, the one column where a comma could appear.
        for (std::string c; std::getline(ls, c, ',');) cols.push_back(c);
        if (cols.size() < 7) continue;
        SCOPED_TRACE("vector " + cols[0]);
        const bool expected = cols[6] == "TRUE";
        const auto key = crypto::array_from_hex<32>(cols[2]);
        // Some vectors use a key x that is not on the curve; lift_x then gives no point, and that
        // counts as a refusal below.
        const auto P = Point::lift_x(*key);
        const Bytes msg = hex(cols[4]);
        const auto sig = Suite::deserialize_signature(hex(cols[5]));
        // The short circuit matters: key and signature are dereferenced only after both are known
        // to exist.
        const bool ok =
            P && sig && Suite::verify_signature(msg, *sig, VerifyingKey(*P)).has_value();
        EXPECT_EQ(ok, expected);
        if (expected) {
            // A valid signature must encode back to the same 64 bytes. The expected text goes
            // through hex and to_hex so that letter case does not matter.
            EXPECT_EQ(crypto::to_hex(*Suite::serialize_signature(*sig)),
                      crypto::to_hex(hex(cols[5])));
        }
        ++checked;
    }
    // Guards against a run that skips rows, for example because the column split went wrong.
    EXPECT_GE(checked, 15);
}

TEST(Ciphersuite, SignatureCodecRefusals) {
    using quorix_core::error::FieldError;
    using quorix_core::error::GroupError;
    const Bytes x =
        hex("0000000000000000000000000000000000000000000000000000000000000005");  // no curve point
    const Bytes R = hex("f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
    // One byte short and one byte long: the length is refused before the content is looked at as
    // point or scalar.
    EXPECT_EQ(Suite::deserialize_signature(Bytes(63, 1)).error(),
              Error(Error::Kind::MalformedSignature));
    EXPECT_EQ(Suite::deserialize_signature(Bytes(65, 1)).error(),
              Error(Error::Kind::MalformedSignature));
    // The length is right and the second half is a valid scalar, so the error can come only from
    // the x-coordinate.
    EXPECT_EQ(Suite::deserialize_signature(concat({x, Bytes(32, 1)})).error(),
              Error::group(GroupError::MalformedElement));
    // The reverse case: R is a valid x-coordinate and z is n, one past the largest scalar.
    EXPECT_EQ(Suite::deserialize_signature(concat({R, hex(kN)})).error(),
              Error::field(FieldError::MalformedScalar));
    EXPECT_EQ(Error(Error::Kind::MalformedSignature).to_string(), "Malformed signature encoding.");
}

// A key with odd y: the signature verifies because verification uses −P.
// The shares come from compute_signature_share with Lagrange weights over a
// 2-of-3 sharing of the key, so this also checks the share formula and its
// nonce negation for an odd R.
TEST(Ciphersuite, ThresholdSignatureUnderOddKeyVerifies) {
    // The fixed seed makes the mix of odd and even keys the same on each run, which the counters
    // at the end rely on.
    crypto::DeterministicRandom rng(7);
    int odd_keys = 0, odd_commitments = 0;
    for (int round = 0; round < 8; ++round) {
        // generate_nonce returns scalars whose point has even y, so round 0, which adds nothing,
        // has an even key. The offsets in later rounds are what lets odd keys turn up.
        const Scalar a0 = Suite::generate_nonce(rng).first + scalar(round);  // any secret
        const Scalar a1 = Suite::H3(crypto::view("slope " + std::to_string(round)));
        const Point P = crypto::secp256k1::mul_base(a0);
        if (!P.has_even_y()) ++odd_keys;
        // Key generation hands out even-Y key packages: negate everything for an odd key.
        const bool negate = !P.has_even_y();
        const VerifyingKey even_key(negate ? P.negate() : P);

        const std::set<Identifier> signers = {*Identifier::create(scalar(1)),
                                              *Identifier::create(scalar(3))};
        const Bytes message = hex("74657374");
        struct Signer {
            Identifier id;
            Scalar d, e, rho;
        };
        std::vector<Signer> state;
        // Starts as the identity, so the loop can add each signer's share of the commitment, d·G +
        // (e·rho)·G.
        Point R;
        for (const auto& i : signers) {
            const Scalar d = Suite::generate_nonce(rng).first;
            const Scalar e = Suite::generate_nonce(rng).first;
            const Scalar rho =
                Suite::H1(concat({i.serialize(), crypto::view(std::to_string(round))}));
            R += crypto::secp256k1::mul_base(d) + crypto::secp256k1::mul_base(e * rho);
            state.push_back({i, d, e, rho});
        }
        if (!R.has_even_y()) ++odd_commitments;
        // The challenge is computed under the even key, the same one the key packages carry.
        const Scalar c = Suite::challenge(R, even_key, message);
        Scalar z;
        for (const auto& s : state) {
            // Point of the line a0 + a1·x at the signer's identifier. For signers 1 and 3 the
            // weights give 3/2·(a0 + a1) − 1/2·(a0 + 3·a1) = a0.
            Scalar share = a0 + a1 * s.id.to_scalar();
            // Negating each share negates the combined secret, because interpolation is linear;
            // the shares then belong to even_key.
            if (negate) share = share.negate();
            const auto kp = quorix_core::keys::KeyPackage::create(
                s.id, share, crypto::secp256k1::mul_base(share), even_key, 2);
            const Scalar lambda =
                *quorix_core::compute_lagrange_coefficient(signers, std::nullopt, s.id);
            // The shares simply add up to z. No signer looks at the parity of R here;
            // compute_signature_share gets R and deals with it.
            z += Suite::compute_signature_share(R, s.d, s.e, s.rho, lambda, kp, c);
        }
        const Signature sig(R, z);
        // P and its even form must both verify, since verification brings the key to even y
        // itself.
        EXPECT_TRUE(Suite::verify_signature(message, sig, VerifyingKey(P)));
        EXPECT_TRUE(Suite::verify_signature(message, sig, even_key));

        // The 64 bytes are a plain BIP-340 signature under x(P).
        const auto bytes = *Suite::serialize_signature(sig);
        EXPECT_TRUE(crypto::secp256k1::bip340::verify(P.x_only(), message, bytes));

        // Any flipped bit of z fails (or no longer reads as a scalar).
        for (int bit = 0; bit < 256; bit += round == 0 ? 1 : 37) {
            auto flipped = bytes;
            // The first 32 bytes are x(R), so z starts at byte 32. Bit 37, for example, is bit 5
            // of byte 36.
            flipped[32 + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            const auto parsed = Suite::deserialize_signature(flipped);
            // A flip can push z to n or beyond, and the codec then refuses it, which is as good as
            // a failed verification.
            if (!parsed) continue;
            EXPECT_EQ(Suite::verify_signature(message, *parsed, VerifyingKey(P)).error(),
                      Error(Error::Kind::InvalidSignature));
        }
        // This message differs from the signed one in its last bit, 0x74 against 0x75.
        EXPECT_EQ(
            Suite::verify_signature(hex("74657375"), sig, VerifyingKey(P)).error().to_string(),
            "Invalid signature.");
    }
    // The deterministic draws cover both parities of key and commitment.
    EXPECT_GT(odd_keys, 0);
    EXPECT_LT(odd_keys, 8);
    EXPECT_GT(odd_commitments, 0);
    EXPECT_LT(odd_commitments, 8);
}

TEST(Ciphersuite, VerificationRefusesIdentityKeyAndNonce) {
    // With the identity as key, z·G = R would pass the equation for any message.
    const Scalar z = scalar(5);
    const Point R = crypto::secp256k1::mul_base(z);
    EXPECT_EQ(
        Suite::verify_signature(crypto::view("m"), Signature(R, z), VerifyingKey(Point::identity()))
            .error(),
        Error(Error::Kind::InvalidSignature));
    // Here the key is ordinary, and the nonce commitment is the identity.
    const VerifyingKey key(crypto::secp256k1::mul_base(scalar(9)));
    EXPECT_EQ(Suite::verify_signature(crypto::view("m"),
                                      Signature(Point::identity(), Scalar::zero()), key)
                  .error(),
              Error(Error::Kind::InvalidSignature));
}

TEST(Ciphersuite, ChallengeIsTheBip340Challenge) {
    const Point R = crypto::secp256k1::mul_base(scalar(11));
    const VerifyingKey key(crypto::secp256k1::mul_base(scalar(12)));
    const Bytes m = hex("00ff");
    auto tagged = crypto::secp256k1::tagged_hash("BIP0340/challenge",
                                                 concat({R.x_only(), key.element().x_only(), m}));
    // The expected value is built from the tagged hash of x(R), x(P) and the message,
    // independently of Suite::challenge.
    EXPECT_EQ(Suite::challenge(R, key, m), Scalar::from_bytes_reduce(tagged));
    // Parity does not enter the challenge: only x-coordinates are hashed.
    EXPECT_EQ(Suite::challenge(R.negate(), VerifyingKey(key.element().negate()), m),
              Suite::challenge(R, key, m));

    // tagged_hash and hasher_to_scalar, used by callers for tagged scalars of their own.
    auto state = tagged_hash(crypto::view("BIP0340/challenge"));
    state.update(concat({R.x_only(), key.element().x_only(), m}));
    EXPECT_EQ(hasher_to_scalar(std::move(state)), Suite::challenge(R, key, m));
}

TEST(Ciphersuite, GenerateNonce) {
    // Scripted draws: n and zero are drawn again; the third value is used.
    const Bytes third = hex("0000000000000000000000000000000000000000000000000000000000000003");
    // Each draw takes 32 bytes from the script: n is no valid scalar, zero is no usable nonce, and
    // 3 is the first acceptable value.
    auto rng = crypto::DeterministicRandom::scripted(concat({hex(kN), Bytes(32, 0), third}));
    const auto [k, R] = Suite::generate_nonce(rng);
    // Either sign is allowed, because the scalar is negated when its point has odd y; the next two
    // checks tie k to R and R to even y.
    EXPECT_TRUE(k == scalar(3) || k == scalar(3).negate());
    EXPECT_EQ(crypto::secp256k1::mul_base(k), R);
    EXPECT_TRUE(R.has_even_y());

    // A seeded stream checks the same properties over 32 ordinary draws.
    crypto::DeterministicRandom stream(11);
    for (int i = 0; i < 32; ++i) {
        const auto [k2, R2] = Suite::generate_nonce(stream);
        EXPECT_TRUE(R2.has_even_y());
        EXPECT_FALSE(k2.is_zero());
        EXPECT_EQ(crypto::secp256k1::mul_base(k2), R2);
    }
}

TEST(Ciphersuite, PreVerifyMakesKeyAndNonceEven) {
    // Walks G, 2·G, 3·G and so on to the first multiple with odd y, so the test needs no
    // hard-coded point.
    const Point odd = [] {
        for (std::uint64_t k = 1;; ++k) {
            auto p = crypto::secp256k1::mul_base(scalar(k));
            if (!p.has_even_y()) return p;
        }
    }();
    const auto pv =
        Suite::pre_verify(crypto::view("m"), Signature(odd, scalar(1)), VerifyingKey(odd));
    EXPECT_EQ(pv.signature.R(), odd.negate());
    EXPECT_EQ(pv.verifying_key.element(), odd.negate());
    // z stays as it was; only the two points change sign.
    EXPECT_EQ(pv.signature.z(), scalar(1));
}

}  // namespace
}  // namespace quorix_secp256k1_tr
