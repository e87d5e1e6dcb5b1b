/*
 * Tests threshold signing for Taproot keys, from the tweak up to a finished signature. Most
 * signing cases deal shares of a known secret, derive per-signer coefficients and tweak signers
 * with weights(), run both rounds, and check the result with a BIP-340 verifier that does not use
 * the threshold code. The coefficients and tweak signers are encoded into a context that feeds the
 * binding factors, so signers and aggregator must be given the same package, coefficients and
 * tweak signers. Refusal tests change one input at a time and pin the error kind, which also pins
 * the order of the checks. Random values come from seeded or scripted generators, so each run
 * repeats exactly.
 */
#include "quorix_secp256k1_tr/signing.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/secp256k1/schnorr.hpp"
#include "dealer.hpp"
#include "quorix_core/serialization.hpp"
#include "quorix_secp256k1_tr/keys.hpp"
#include "test_util.hpp"

namespace quorix_secp256k1_tr {
namespace {

using namespace test;
using crypto::Bytes;
using Kind = quorix_core::Error::Kind;

const Bytes kMessage = Bytes(32, 0x5a);

// Copies the serialized identifier into Bytes, so that it can be compared directly with a slice
// cut from an encoded context.
Bytes id_bytes(const Identifier& id) {
    const auto b = id.serialize();
    return Bytes(b.begin(), b.end());
}

// BIP-340 verification by the independent verifier of libs/crypto, under the
// output key that BIP-341 derives from x(Y) (not from our own tweak code).
bool verifies_under_output_key(const Point& group_key, std::optional<crypto::ByteView> root,
                               crypto::ByteView message,
                               const quorix_core::signature::Signature& sig) {
    // Stays empty for a key without a script tree. That is a different input from a root that is
    // present, since BIP-341 then hashes the x coordinate alone. A root that is given must be 32
    // bytes, because the copy below takes its length from the root and not from the array.
    std::optional<crypto::ByteArray<32>> root32;
    if (root) {
        root32.emplace();
        std::copy(root->begin(), root->end(), root32->begin());
    }
    // Takes x alone, so a group key with odd y needs no negation here: P and -P lead to the same
    // output key.
    auto q = crypto::secp256k1::bip341::tweak_public_key(group_key.x_only(), root32);
    if (!q) return false;
    auto bytes = Secp256K1Sha256TR::serialize_signature(sig);
    return bytes && crypto::secp256k1::bip340::verify(q->xonly, message, *bytes);
}

TEST(TaprootTweak, MatchesBip341Vectors) {
    const auto doc = nlohmann::json::parse(read_testdata("bip341_tweak_vectors.json"));
    // Counted so that an emptied or shortened vector file fails the test instead of passing with
    // no checks made.
    int checked = 0;
    for (const auto& v : doc["scriptPubKey"]) {
        const auto internal = *crypto::array_from_hex<32>(v["internalPubkey"].get<std::string>());
        const auto p = *Point::lift_x(internal);
        Bytes root;
        // An empty root could mean "null" or "zero bytes", so the calls below ask the JSON value
        // itself and pass nullopt for null. The view they pass points into this buffer, which has
        // to outlive the call.
        if (!v["merkleRoot"].is_null()) root = hex(v["merkleRoot"].get<std::string>());
        auto t = tweak(
            p, v["merkleRoot"].is_null() ? std::nullopt : std::optional<crypto::ByteView>(root));
        ASSERT_TRUE(t);
        EXPECT_EQ(crypto::to_hex(t->to_bytes()), v["tweak"].get<std::string>());
        // The output key is Q = P + t·G, compared by x. P must be the even-y point here, as lift_x
        // gives it: with the odd twin the same t would lead to another x.
        EXPECT_EQ(crypto::to_hex((p + crypto::secp256k1::mul_base(*t)).x_only()),
                  v["tweakedPubkey"].get<std::string>());
        // The odd twin of P has the same x and so the same tweak.
        EXPECT_EQ(*tweak(p.negate(), root.empty() && v["merkleRoot"].is_null()
                                         ? std::nullopt
                                         : std::optional<crypto::ByteView>(root)),
                  *t);
        ++checked;
    }
    EXPECT_EQ(checked, 7);
}

// A hash at or above n is refused, not reduced (BIP-341 refuses such a key).
TEST(TaprootTweak, RefusesDigestsAtOrAboveTheOrder) {
    // The boundary is tested from both sides: n - 1 is the largest digest accepted and n the
    // smallest one refused. The last byte of n is 0x41, so taking one from it gives 0x40 and needs
    // no borrow from the byte before.
    const auto n = crypto::secp256k1::kOrderBytes;
    auto n_minus_1 = n;
    n_minus_1[31] -= 1;
    auto ok = detail::tweak_from_digest(n_minus_1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->to_bytes(), n_minus_1);
    // Reduction would turn the first digest, n, into a tweak of 0, and the second, 2^256 - 1, into
    // 2^256 - 1 - n. Both would look like usable scalars, so the test asks for an error and not
    // just for a different value.
    for (const auto& digest :
         {n, crypto::ByteArray<32>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}) {
        auto r = detail::tweak_from_digest(digest);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::MalformedVerifyingKey);
    }
    // The identity point has no x coordinate to hash, so it must end in an error too, under the
    // same kind as a digest out of range.
    auto identity = tweak(Point::identity(), std::nullopt);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().kind(), Kind::MalformedVerifyingKey);
}

// Every BIP-341 key-path vector's internal key, dealt to a flat 2-of-3 group
// (every pair of signers) and to a ranked pair with ranks {0, 1}, signs under
// the vector's own tweaked key. Half the internal keys have odd y, so both
// parities of the group key go through the even-Y choreography.
TEST(Signing, DealtGroupsSignUnderTheBip341OutputKey) {
    const auto doc = nlohmann::json::parse(read_testdata("bip341_tweak_vectors.json"));
    crypto::DeterministicRandom rng(1);
    int odd = 0, runs = 0;
    for (const auto& v : doc["keyPathSpending"]) {
        const auto secret = *Scalar::from_bytes(hex(v["internalPrivkey"].get<std::string>()));
        // Declared before the view that points into it and inside the loop, so each vector starts
        // without a root and the view stays valid through all four signing runs below.
        Bytes root;
        std::optional<crypto::ByteView> merkle_root;
        if (!v["merkleRoot"].is_null()) {
            root = hex(v["merkleRoot"].get<std::string>());
            merkle_root = root;
        }
        // The vector's output key, from its tweaked secret key.
        const auto tweaked_secret =
            *crypto::array_from_hex<32>(v["tweakedPrivkey"].get<std::string>());
        // Comes from the vector's own tweaked private key, which makes it an expected value that
        // owes nothing to the tweak code under test.
        const auto output_key = *crypto::secp256k1::bip340::xonly_public_key(tweaked_secret);
        if (!crypto::secp256k1::mul_base(secret).has_even_y()) ++odd;

        // Arguments are the secret, the threshold and one rank per member: three members of rank 0
        // here, and one each of rank 0 and rank 1 in the next call. Both groups share the secret,
        // so one output key serves for both.
        const auto flat = deal(secret, 2, {0, 0, 0}, rng);
        const auto ranked = deal(secret, 2, {0, 1}, rng);
        // The numbers are positions in the dealt key list, not identifiers. The three flat pairs
        // are all the ways to pick 2 of 3, which shows that the signature does not depend on who
        // signs.
        const std::vector<std::pair<const Dealt*, std::vector<std::size_t>>> cases = {
            {&flat, {0, 1}}, {&flat, {0, 2}}, {&flat, {1, 2}}, {&ranked, {0, 1}}};
        for (const auto& [dealt, members] : cases) {
            // The weights are worked out again for each member set, because a signer's coefficient
            // depends on who else signs.
            auto run =
                sign_with(*dealt, members, kMessage, merkle_root, weights(*dealt, members), rng);
            ASSERT_TRUE(run.signature) << run.signature.error().debug_string();
            const auto bytes = *Secp256K1Sha256TR::serialize_signature(*run.signature);
            EXPECT_TRUE(crypto::secp256k1::bip340::verify(output_key, kMessage, bytes));
            // Reaches the output key by a second route, from the dealt group key and the root. A
            // dealer that built the wrong group key would show up here.
            EXPECT_TRUE(verifies_under_output_key(dealt->group_key(), merkle_root, kMessage,
                                                  *run.signature));
            ++runs;
        }
    }
    // 7 vectors times 4 member sets. As with the counter above, this catches a vector file that
    // lost entries.
    EXPECT_EQ(runs, 28);
    // Strictly between 0 and 7 means that at least one key had odd y and at least one had even y,
    // so neither branch goes untested.
    EXPECT_GT(odd, 0);
    EXPECT_LT(odd, 7);
}

// A ranked set signs only when the tweak goes to the rank-0 signers alone:
// tweaking every signer adds (λ0 + λ1)·t ≠ t. Each share is consistent on its
// own, so no single signer is blamed.
TEST(Signing, RankedSetNeedsTheRankZeroTweakSigners) {
    crypto::DeterministicRandom rng(2);
    const auto ranked = deal(Scalar::from_u64(12345), 2, {0, 1}, rng);
    auto w = weights(ranked, {0, 1});
    ASSERT_TRUE(w.tweak_signers);
    EXPECT_EQ(w.tweak_signers->size(), 1u);
    // An empty optional stands for "every signer adds the tweak", not for "no one does". That
    // suits a flat set, where the Lagrange coefficients sum to 1: at x = 1 and 2 they are 2 and
    // -1, so the shares add t exactly once.
    w.tweak_signers.reset();
    auto run = sign_with(ranked, {0, 1}, kMessage, std::nullopt, w, rng);
    ASSERT_FALSE(run.signature);
    // The kind matters as much as the failure: InvalidSignatureShare would mean that an honest
    // signer was accused.
    EXPECT_EQ(run.signature.error().kind(), Kind::InvalidSignature);
}

TEST(Signing, BadSharesNameTheLowestCulprit) {
    crypto::DeterministicRandom rng(3);
    const auto flat = deal(Scalar::from_u64(777), 2, {0, 0, 0}, rng);
    const std::vector<std::size_t> all = {0, 1, 2};
    const auto w = weights(flat, all);
    std::vector<Identifier> ids;
    for (const auto& k : flat.keys) ids.push_back(k.identifier());
    // "Lowest" refers to the order of identifiers, which need not be the order in which the keys
    // were dealt. After sorting, ids[1] is certain to be below ids[2].
    std::sort(ids.begin(), ids.end());

    // Adding one leaves a well-formed scalar, so the share is turned down by the check of its
    // value against the signer's verifying share and not as malformed input.
    auto bump = [](quorix_core::round2::SignatureShares& shares, const Identifier& id) {
        auto& s = shares.at(id);
        s = quorix_core::round2::SignatureShare::create(s.share() + Scalar::one());
    };
    // One bad share: exactly that signer.
    for (const auto& bad : ids) {
        auto run = sign_with(flat, all, kMessage, std::nullopt, w, rng,
                             [&](auto& shares) { bump(shares, bad); });
        ASSERT_FALSE(run.signature);
        EXPECT_EQ(run.signature.error().kind(), Kind::InvalidSignatureShare);
        EXPECT_EQ(run.signature.error().culprits(), std::vector<Identifier>{bad});
    }
    // Two bad shares: the lower identifier only.
    auto run = sign_with(flat, all, kMessage, std::nullopt, w, rng, [&](auto& shares) {
        // The higher identifier is changed first, so the expected culprit, ids[1], can't come from
        // the order of the changes. ids[0] stays honest, which also shows that the search passes
        // over good shares.
        bump(shares, ids[2]);
        bump(shares, ids[1]);
    });
    ASSERT_FALSE(run.signature);
    EXPECT_EQ(run.signature.error().culprits(), std::vector<Identifier>{ids[1]});

    // The same detection for a ranked pair, on the rank-1 signer.
    const auto ranked = deal(Scalar::from_u64(778), 2, {0, 1}, rng);
    // A rank-1 share is checked with its own coefficient and takes no part in the tweak. The
    // culprit is still found, so the share check must use the same weights as signing did.
    run = sign_with(ranked, {0, 1}, kMessage, std::nullopt, weights(ranked, {0, 1}), rng,
                    [&](auto& shares) { bump(shares, ranked.keys[1].identifier()); });
    ASSERT_FALSE(run.signature);
    EXPECT_EQ(run.signature.error().culprits(),
              std::vector<Identifier>{ranked.keys[1].identifier()});
}

// One finished round 1 for a flat 2-of-3 group, from which tests build packages for any subset of
// signers. Member order matters: rng has to be declared before flat, whose initializer draws from
// it.
struct PackageFixture {
    crypto::DeterministicRandom rng{4};
    Dealt flat = deal(Scalar::from_u64(99), 2, {0, 0, 0}, rng);
    std::vector<quorix_core::round1::SigningNonces> nonces;
    quorix_core::round1::CommitmentsMap commitments;

    PackageFixture() {
        for (const auto& k : flat.keys) {
            auto [n, c] = quorix_core::round1::commit(k.signing_share(), rng);
            commitments.emplace(k.identifier(), c);
            // Kept in dealing order, so nonces[i] belongs to flat.keys[i], while commitments are
            // looked up by identifier. Tests rely on this pairing, and break it on purpose to
            // provoke a commitment mismatch.
            nonces.push_back(std::move(n));
        }
    }
    // Takes positions in flat.keys and copies the matching commitments, so several packages can be
    // made from the same round 1.
    quorix_core::SigningPackage package(const std::vector<std::size_t>& members) const {
        quorix_core::round1::CommitmentsMap m;
        for (auto i : members) {
            m.emplace(flat.keys[i].identifier(), commitments.at(flat.keys[i].identifier()));
        }
        return quorix_core::SigningPackage::create(std::move(m), kMessage);
    }
};

// Encodes the context and derives the binding factors under the dealt group key. It returns a
// value, so it uses EXPECT: the ASSERT macros of GoogleTest need a function returning void.
quorix_core::BindingFactorList factors(const quorix_core::SigningPackage& package,
                                       const Dealt& dealt, const CoefficientMap& coefficients,
                                       const std::optional<TweakSigners>& tweak_signers) {
    auto context = encode_coefficient_binding_context(package, coefficients, tweak_signers);
    EXPECT_TRUE(context);
    auto list = quorix_core::compute_binding_factor_list(
        package, dealt.public_key_package.verifying_key(), context->bytes);
    EXPECT_TRUE(list);
    return *list;
}

TEST(CoefficientBinding, ContextLayout) {
    PackageFixture f;
    const auto package = f.package({0, 1, 2});
    const auto w = weights(f.flat, {0, 1, 2});
    auto all = encode_coefficient_binding_context(package, w.coefficients, std::nullopt);
    ASSERT_TRUE(all);
    // 31 is the 27-byte label plus two 2-byte counts. Three coefficient entries of 64 bytes and
    // three tweak signers of 32 bytes bring the total to 31 + 192 + 96 = 319.
    ASSERT_EQ(all->bytes.size(), 31u + 64 * 3 + 32 * 3);
    EXPECT_EQ(Bytes(all->bytes.begin(), all->bytes.begin() + 27),
              Bytes(crypto::view("pelu-frost-coeff-binding-v1").begin(),
                    crypto::view("pelu-frost-coeff-binding-v1").end()));
    // The number of coefficients is a big-endian 16-bit value, so 3 is written 00 03. The entries
    // start right after it, at 27 + 2 = 29.
    EXPECT_EQ(all->bytes[27], 0);
    EXPECT_EQ(all->bytes[28], 3);
    std::size_t off = 29;
    // Walking the map in its own order also checks that the entries are sorted by identifier.
    // Signers that wrote them in different orders would derive different binding factors.
    for (const auto& [id, c] : w.coefficients) {
        EXPECT_EQ(Bytes(all->bytes.begin() + off, all->bytes.begin() + off + 32), id_bytes(id));
        const auto cb = c.to_bytes();
        EXPECT_EQ(Bytes(all->bytes.begin() + off + 32, all->bytes.begin() + off + 64),
                  Bytes(cb.begin(), cb.end()));
        off += 64;
    }
    // By now off is 29 + 3 · 64 = 221, where the second count starts. The tweak signers follow
    // from 223 to the end at 319.
    EXPECT_EQ(all->bytes[off], 0);
    EXPECT_EQ(all->bytes[off + 1], 3);
    // With no tweak signers named, the encoder fills in the whole signer set. The choice is thus
    // spelled out in the bytes and not left implied.
    EXPECT_EQ(all->tweak_signers.size(), 3u);

    const Identifier only = f.flat.keys[1].identifier();
    auto one = encode_coefficient_binding_context(package, w.coefficients, TweakSigners{only});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->bytes.size(), 31u + 64 * 3 + 32);
    // Read from the end: 32 bytes of identifier, and before them the 2-byte count, now 00 01.
    EXPECT_EQ(Bytes(one->bytes.end() - 34, one->bytes.end() - 32), (Bytes{0, 1}));
    EXPECT_EQ(Bytes(one->bytes.end() - 32, one->bytes.end()), id_bytes(only));
}

// Everything bound into the context moves every signer's binding factor.
TEST(CoefficientBinding, ChangesEveryBindingFactor) {
    PackageFixture f;
    const auto package = f.package({0, 1, 2});
    const auto w = weights(f.flat, {0, 1, 2});
    const auto base = factors(package, f.flat, w.coefficients, std::nullopt);

    auto changed = w.coefficients;
    // One coefficient of one signer moves by one, yet the loop below expects the factors of the
    // other two signers to change as well.
    changed.begin()->second += Scalar::one();
    const auto other_coefficient = factors(package, f.flat, changed, std::nullopt);
    const auto other_tweak =
        factors(package, f.flat, w.coefficients, TweakSigners{f.flat.keys[0].identifier()});
    for (const auto& [id, rho] : base) {
        EXPECT_FALSE(rho == other_coefficient.at(id));
        EXPECT_FALSE(rho == other_tweak.at(id));
    }

    // Another signer set: the common signers' factors move too.
    const auto pair = f.package({0, 1});
    const auto pw = weights(f.flat, {0, 1});
    const auto pair_factors = factors(pair, f.flat, pw.coefficients, std::nullopt);
    // Loops over the smaller list, whose two signers are both in base. The other way round, at()
    // would be asked for a third signer that the pair doesn't have.
    for (const auto& [id, rho] : pair_factors) EXPECT_FALSE(rho == base.at(id));
}

// Binding factors recomputed outside this code base (a plain Python model of
// the hashes over the same fixture): peers that run other builds must derive
// the same factors, so the tags, the prefix order and the context bytes are
// pinned here, not just checked for consistency.
TEST(CoefficientBinding, BindingFactorsMatchAnIndependentModel) {
    std::vector<Identifier> ids;
    for (int i = 1; i <= 3; ++i) ids.push_back(member_id(i));
    // Values are handed out by sorted position, so the outside model needs just the order of the
    // identifiers and not the order in which they were made.
    std::sort(ids.begin(), ids.end());
    quorix_core::round1::CommitmentsMap commitments;
    CoefficientMap coefficients;
    // Position k gets hiding commitment (10 + k)·G, binding commitment (20 + k)·G and coefficient
    // 3 + 2k. The coefficients are therefore 3, 5 and 7, all different, so a swap of two entries
    // would change the result.
    for (std::size_t k = 0; k < ids.size(); ++k) {
        commitments.emplace(ids[k], quorix_core::round1::SigningCommitments::create(
                                        crypto::secp256k1::mul_base(Scalar::from_u64(10 + k)),
                                        crypto::secp256k1::mul_base(Scalar::from_u64(20 + k))));
        coefficients.emplace(ids[k], Scalar::from_u64(3 + 2 * k));
    }
    const auto package = quorix_core::SigningPackage::create(std::move(commitments), kMessage);
    // Naming a single tweak signer makes the pinned factors cover a tweak list that differs from
    // the signer set.
    auto context = encode_coefficient_binding_context(package, coefficients, TweakSigners{ids[1]});
    ASSERT_TRUE(context);
    const quorix_core::verifying_key::VerifyingKey key(
        crypto::secp256k1::mul_base(Scalar::from_u64(99)));
    auto list = quorix_core::compute_binding_factor_list(package, key, context->bytes);
    ASSERT_TRUE(list);
    // Pairs of identifier and binding factor in ascending order of identifier, the order in which
    // the list is walked below.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"26b28006f9948e3095b85dcdee71c55dcc24fd7bc5885025f52c567f50f0f465",
         "ab3ba2cb4146e3de00b0a1958c744f605923123c2838fe83ebb0a4741a24cd1a"},
        {"36672620da441d8ae7e833f091c089f85a732d807497820b9563cdf34bcfb8fc",
         "ae7d18a580eef71868b6d820660833f04ada1db1738a9cfb58a397ba5a9e712d"},
        {"40f6c414f343ec66b07c75bc1890a3489c05220fe29e046646383b7004efee52",
         "ab4dad6eb379cdf03ca5f12c9ec8f825f787f450ce543199c3ae0b332904b716"},
    };
    // Must stop the test on a mismatch, because the loop indexes expected by position.
    ASSERT_EQ(list->size(), expected.size());
    std::size_t i = 0;
    for (const auto& [id, rho] : *list) {
        EXPECT_EQ(crypto::to_hex(id.serialize()), expected[i].first);
        EXPECT_EQ(crypto::to_hex(rho.to_bytes()), expected[i].second);
        ++i;
    }
}

TEST(Signing, RefusalsOfSignAndAggregate) {
    PackageFixture f;
    const auto package = f.package({0, 1});
    const auto w = weights(f.flat, {0, 1});
    const auto& key0 = f.flat.keys[0];
    // Signs as member 0 each time. The last parameter picks whose nonces are used, so a test can
    // pair this key with another member's round 1.
    auto sign0 = [&](const quorix_core::SigningPackage& p, const CoefficientMap& c,
                     const std::optional<TweakSigners>& t, std::size_t nonce = 0) {
        return round2::sign(p, f.nonces[nonce], key0, std::nullopt, c, t);
    };
    // The ASSERT leaves just this lambda, so one refusal that fails to happen doesn't hide the
    // ones after it.
    auto expect = [](const auto& r, Kind kind) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), kind) << r.error().debug_string();
    };

    // The coefficient map has to name exactly the signers of the package {0, 1}. This one has
    // member 2 in addition, and the next one lacks member 1.
    auto more = w.coefficients;
    more.emplace(f.flat.keys[2].identifier(), Scalar::one());
    auto fewer = w.coefficients;
    fewer.erase(f.flat.keys[1].identifier());
    // A real member of the group, but not a signer in this package. Belonging to the group is not
    // enough to carry the tweak.
    const TweakSigners stranger = {f.flat.keys[2].identifier()};
    expect(sign0(package, more, std::nullopt), Kind::UnknownIdentifier);
    expect(sign0(package, fewer, std::nullopt), Kind::UnknownIdentifier);
    expect(sign0(package, w.coefficients, stranger), Kind::UnknownIdentifier);

    // Nonces of another signer's round 1: the package's commitment differs.
    expect(sign0(package, w.coefficients, std::nullopt, 1), Kind::IncorrectCommitment);
    // A package without the signer: its coefficient is missing first; the
    // FROST step itself refuses the package.
    const auto without = f.package({1, 2});
    expect(sign0(without, weights(f.flat, {1, 2}).coefficients, std::nullopt),
           Kind::UnknownIdentifier);
    // Calls the core step directly with a coefficient of one and an empty context. That goes
    // around the coefficient lookup, which would otherwise fail first and hide this error.
    expect(
        quorix_core::round2::sign_with_coefficient(without, f.nonces[0], key0, Scalar::one(), {}),
        Kind::MissingCommitment);
    const auto alone = f.package({0});
    // The map matches the one-signer package, so the name checks pass and the refusal comes from
    // the count: one commitment against a threshold of two.
    CoefficientMap solo = {{key0.identifier(), Scalar::one()}};
    expect(sign0(alone, solo, std::nullopt), Kind::IncorrectNumberOfCommitments);

    // The aggregator refuses the same coefficient maps.
    quorix_core::round2::SignatureShares shares;
    // Real shares from both signers, so that the refusals below can be traced to the one argument
    // that was changed.
    for (std::size_t i = 0; i < 2; ++i) {
        shares.emplace(f.flat.keys[i].identifier(),
                       *round2::sign(package, f.nonces[i], f.flat.keys[i], std::nullopt,
                                     w.coefficients, std::nullopt));
    }
    const auto& pub = f.flat.public_key_package;
    expect(aggregate(package, shares, pub, std::nullopt, more, std::nullopt),
           Kind::UnknownIdentifier);
    expect(aggregate(package, shares, pub, std::nullopt, fewer, std::nullopt),
           Kind::UnknownIdentifier);
    expect(aggregate(package, shares, pub, std::nullopt, w.coefficients, stranger),
           Kind::UnknownIdentifier);
    auto missing = shares;
    missing.erase(missing.begin());
    expect(aggregate(package, missing, pub, std::nullopt, w.coefficients, std::nullopt),
           Kind::UnknownIdentifier);
    // The same shares with unchanged arguments do aggregate. Without this, the refusals above
    // could all stem from a broken setup.
    EXPECT_TRUE(aggregate(package, shares, pub, std::nullopt, w.coefficients, std::nullopt));
}

// An identity commitment can't be encoded for the binding factors, so both
// signing and aggregation fail with the group error before the identity check
// of the group commitment is reached.
TEST(Signing, IdentityCommitmentFailsWithTheGroupErrorFirst) {
    PackageFixture f;
    const auto w = weights(f.flat, {0, 1});
    for (const bool hiding : {true, false}) {
        // A copy of the map that can be edited; the package it came from is a temporary and is
        // gone after this statement.
        auto m = f.package({0, 1}).signing_commitments();
        // The change is made to the other signer's entry. Member 0's own commitment still matches
        // its nonces, so the signing call below can't stop at IncorrectCommitment.
        auto& other = m.at(f.flat.keys[1].identifier());
        other = hiding ? quorix_core::round1::SigningCommitments::create(Point::identity(),
                                                                         other.binding())
                       : quorix_core::round1::SigningCommitments::create(other.hiding(),
                                                                         Point::identity());
        const auto package = quorix_core::SigningPackage::create(m, kMessage);
        auto share = round2::sign(package, f.nonces[0], f.flat.keys[0], std::nullopt,
                                  w.coefficients, std::nullopt);
        ASSERT_FALSE(share);
        EXPECT_EQ(share.error().kind(), Kind::GroupError);
        EXPECT_EQ(share.error().to_string(), "Error in elliptic curve Group.");

        quorix_core::round2::SignatureShares shares;
        for (std::size_t i = 0; i < 2; ++i) {
            // Placeholder shares are enough, since aggregation must fail while deriving the
            // binding factors, before the value of a share matters.
            shares.emplace(f.flat.keys[i].identifier(),
                           quorix_core::round2::SignatureShare::create(Scalar::one()));
        }
        auto sig = aggregate(package, shares, f.flat.public_key_package, std::nullopt,
                             w.coefficients, std::nullopt);
        ASSERT_FALSE(sig);
        EXPECT_EQ(sig.error().kind(), Kind::GroupError);

        // The group commitment's own check, reached directly.
        quorix_core::BindingFactorList list;
        // Made-up factors of one stand in for the derived ones, which can't be computed from this
        // package. That lets the test reach the identity check.
        for (const auto& [id, c] : m) list.emplace(id, Scalar::one());
        auto r = quorix_core::compute_group_commitment(package, list);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::IdentityCommitment);
    }
}

TEST(Round1, CommitDrawsHidingThenBindingFromRandomnessAndShare) {
    const Bytes script(64, 0);
    // The script is the bytes 0 to 63, so each byte tells its place in the stream and a swapped or
    // overlapping draw gives a different nonce.
    auto rng = crypto::DeterministicRandom::scripted(Bytes{[] {
        Bytes b(64);
        for (std::size_t i = 0; i < 64; ++i) b[i] = static_cast<std::uint8_t>(i);
        return b;
    }()});
    const Scalar share = Scalar::from_u64(42);
    auto [nonces, commitments] = quorix_core::round1::commit(share, rng);
    // Rebuilds a nonce as H3(32 random bytes ‖ share), where first is the position of the first
    // random byte: 0 for hiding, and 32 for binding, which covers bytes 32 to 63.
    auto expected = [&](std::uint8_t first) {
        Bytes input;
        for (std::uint8_t i = 0; i < 32; ++i) input.push_back(first + i);
        crypto::append(input, share.to_bytes());
        return Secp256K1Sha256TR::H3(input);
    };
    EXPECT_EQ(nonces.hiding(), expected(0));
    EXPECT_EQ(nonces.binding(), expected(32));
    EXPECT_EQ(commitments, nonces.commitments());
    EXPECT_EQ(commitments.hiding(), crypto::secp256k1::mul_base(nonces.hiding()));
    EXPECT_EQ(commitments.binding(), crypto::secp256k1::mul_base(nonces.binding()));
}

TEST(EvenY, NegatesOddPackagesTogether) {
    crypto::DeterministicRandom rng(5);
    // Find a dealt key with odd y.
    Scalar secret = Scalar::from_u64(2);
    while (crypto::secp256k1::mul_base(secret).has_even_y()) secret += Scalar::one();
    const auto d = deal(secret, 2, {0, 0}, rng);

    const auto& kp = d.keys[0];
    // Works on a clone, because the original odd-y package is needed for the comparisons that
    // follow.
    const auto even = keys::into_even_y(kp.clone());
    EXPECT_TRUE(even.verifying_key().element().has_even_y());
    // Negating the secret s to n - s turns the group key P into -P, which has the same x and an
    // even y. The share and its verifying share must change sign together, or the share would no
    // longer match its public half.
    EXPECT_EQ(even.signing_share(), kp.signing_share().negate());
    EXPECT_EQ(even.verifying_share(), kp.verifying_share().negate());
    EXPECT_EQ(even.identifier(), kp.identifier());
    EXPECT_EQ(even.min_signers(), kp.min_signers());
    // A flag that says "even" leaves it as it is.
    EXPECT_EQ(keys::into_even_y(kp.clone(), true).signing_share(), kp.signing_share());

    const auto pub = keys::into_even_y(quorix_core::keys::PublicKeyPackage(d.public_key_package));
    for (const auto& [id, share] : pub.verifying_shares()) {
        EXPECT_EQ(share, d.public_key_package.verifying_shares().at(id).negate());
    }
    // Aggregation starts from the package as it was dealt, so this hook has to arrive at the same
    // even-y package as the signers do.
    EXPECT_EQ(Secp256K1Sha256TR::pre_aggregate(d.public_key_package), pub);
    // After key generation both halves go through one call. If just one were negated, the signer's
    // share would not fit the verifying share that the others hold.
    auto [k2, p2] = Secp256K1Sha256TR::post_dkg(
        kp.clone(), quorix_core::keys::PublicKeyPackage(d.public_key_package));
    EXPECT_EQ(k2.signing_share(), even.signing_share());
    EXPECT_EQ(p2, pub);
    const quorix_core::verifying_key::VerifyingKey vk(d.group_key());
    EXPECT_EQ(keys::into_even_y(vk).element(), d.group_key().negate());
    // A second pass must change nothing. Otherwise a key that was already made even would flip
    // back to odd when another step normalizes it again.
    EXPECT_EQ(keys::into_even_y(keys::into_even_y(vk)), keys::into_even_y(vk));
}

}  // namespace
}  // namespace quorix_secp256k1_tr
