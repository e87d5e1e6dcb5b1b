// Authorizer openings of a password capsule: partials made by the holders
// of additive pieces of the gate key, their 879 bytes, their checks, and
// unsealing from the recipient's key and the partials.
#include <gtest/gtest.h>

#include "capsule_fixture.hpp"
#include "ve_capsule/opening/opening.hpp"

namespace ve_capsule::testing {
namespace {

using error::Error;
using opening::Partial;

std::vector<Partial> contributions(const VerifiedCapsule& v, std::span<const PrivateKey> pieces,
                                   const PublicKey& gate, std::uint64_t seed) {
    crypto::DeterministicRandom rng(seed);
    std::vector<Partial> out;
    for (const PrivateKey& piece : pieces) {
        auto p = v.contribute_for_gate(piece, gate, rng);
        if (!p) throw std::runtime_error(p.error().to_string());
        out.push_back(std::move(*p));
    }
    return out;
}

// The item-read path: the group password's key sealed for a device's
// capsule key with the group's gate, the gate key held as three additive
// pieces by the approving members; each member's partial travels as its
// 879 bytes, is checked and weighed by the requester, which opens the
// capsule with the device's key.
TEST(Opening, ItemReadShapeEndToEnd) {
    const PrivateKey device = key("device");
    const PrivateKey gate_key = key("group-gate");
    const PublicKey gate = gate_key.public_key();
    const std::vector<PublicKey> gates = {gate};
    const PrivateKey password_key = key("password-key");
    crypto::ByteArray<33> binding = gate.to_canonical_bytes();

    crypto::DeterministicRandom seal_rng(11);
    const PublicKey device_pub = device.public_key();
    auto sealed = capsule::CapsuleBuilder<capsule::PasswordContext>(password_key.scalar(),
                                                                    device_pub, gates, binding)
                      .seal(seal_rng);
    ASSERT_TRUE(sealed) << sealed.error().to_string();
    const crypto::Bytes stored = sealed->to_canonical_bytes();

    // Each approver reads and verifies the capsule and writes its piece.
    const std::vector<PrivateKey> pieces = additive_pieces(gate_key, 3, "member");
    std::vector<crypto::Bytes> sent;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto capsule = Capsule::from_canonical_bytes(stored);
        ASSERT_TRUE(capsule);
        auto v = capsule->verify(password_key.public_key(), device_pub, gates, binding);
        ASSERT_TRUE(v) << v.error().to_string();
        crypto::DeterministicRandom rng(20 + i);
        auto partial = v->contribute_for_gate(pieces[i], gate, rng);
        ASSERT_TRUE(partial) << partial.error().to_string();
        auto bytes = partial->to_canonical_bytes();
        ASSERT_TRUE(bytes);
        ASSERT_EQ(bytes->size(), 879u);
        sent.push_back(std::move(*bytes));
    }

    // The requester reads each piece, checks it and its member's weight.
    auto capsule = Capsule::from_canonical_bytes(stored);
    ASSERT_TRUE(capsule);
    auto v = capsule->verify(password_key.public_key(), device_pub, gates, binding);
    ASSERT_TRUE(v) << v.error().to_string();
    std::vector<Partial> received;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        auto partial = Partial::from_canonical_bytes(sent[i]);
        ASSERT_TRUE(partial) << partial.error().to_string();
        EXPECT_TRUE(v->verify_partial(*partial));
        EXPECT_EQ(partial->weight, pieces[i].public_key().point());
        EXPECT_EQ(partial->gate, gate.point());
        received.push_back(std::move(*partial));
    }
    auto x = v->unseal(device, received);
    ASSERT_TRUE(x) << x.error().to_string();
    EXPECT_EQ(*x, password_key.scalar());
    EXPECT_EQ(crypto::secp256k1::mul_base(*x), capsule->commitment);
}

// What unseal takes and what it refuses, on one capsule whose gate key is
// split into three pieces and, separately, into 64.
TEST(Opening, UnsealTakesUpTo64PartialsAndDropsBadOnes) {
    const PasswordCapsule& c = password_capsule(1);
    const VerifiedCapsule v = verified(c);
    const PrivateKey gate_key = key("gate-0");
    const PublicKey gate = gate_key.public_key();
    const std::vector<PrivateKey> pieces = additive_pieces(gate_key, 3, "piece");
    const std::vector<Partial> three = contributions(v, pieces, gate, 30);
    const Scalar x = c.secret.scalar();
    auto opens = [&](std::vector<Partial> partials) {
        auto r = v.unseal(c.device, partials);
        return r.has_value() && *r == x;
    };
    auto error_of = [&](std::vector<Partial> partials) {
        auto r = v.unseal(c.device, partials);
        return r ? Error::Verification("(opened)") : r.error();
    };

    EXPECT_TRUE(opens(three));
    // A bad partial is dropped and the others still open the capsule: a
    // changed response, an image that is not s*E, a gate of another capsule.
    Partial bad_response = three[0];
    bad_response.proof.response = bad_response.proof.response + Scalar::one();
    Partial bad_image = three[1];
    bad_image.limb_images[4] = bad_image.limb_images[4] + Point::generator();
    const PrivateKey stranger = key("stranger");
    crypto::DeterministicRandom rng(31);
    Partial foreign = three[2];
    foreign.gate = stranger.public_key().point();
    EXPECT_EQ(v.verify_partial(bad_response).error(),
              Error::Verification("DLEQ leg does not satisfy z·B = A + c·P"));
    EXPECT_EQ(v.verify_partial(bad_image).error(),
              Error::Verification("DLEQ leg does not satisfy z·B = A + c·P"));
    EXPECT_EQ(v.verify_partial(foreign).error(),
              Error::DegenerateInput("gate is not in the capsule's access-key set"));
    EXPECT_TRUE(opens({bad_response, three[0], bad_image, three[1], foreign, three[2]}));
    // The same partial twice counts once.
    EXPECT_TRUE(opens({three[0], three[1], three[0], three[2]}));

    // A member's piece sent again with a fresh nonce is a second image.
    auto again = v.contribute_for_gate(pieces[0], gate, rng);
    ASSERT_TRUE(again);
    ASSERT_FALSE(*again == three[0]);
    EXPECT_EQ(error_of({three[0], three[1], three[2], *again}),
              Error::Verification("duplicate authorizer image for one access gate"));
    // The weights must make up the gate.
    EXPECT_EQ(error_of({three[0], three[1]}),
              Error::Verification("access gate not qualifying: Σ W ≠ Y_access"));
    EXPECT_EQ(error_of({}), Error::Verification("access gate not qualifying: Σ W ≠ Y_access"));
    // Another recipient key opens nothing.
    auto wrong = v.unseal(stranger, three);
    EXPECT_EQ(wrong.error(), Error::Verification("opening failed"));

    // 64 partials open it; 65 are refused before any is looked at.
    const std::vector<Partial> many =
        contributions(v, additive_pieces(gate_key, 64, "many"), gate, 40);
    EXPECT_TRUE(opens(many));
    std::vector<Partial> too_many = many;
    too_many.push_back(Partial{});
    EXPECT_EQ(error_of(too_many),
              Error::DegenerateInput("too many authorizer partials for one opening"));
}

// The capsule's five gates each need their own weights, and each partial is
// weighed with its gate's coefficient.
TEST(Opening, EveryGateMustBeMadeUp) {
    const PasswordCapsule& c = password_capsule(5);
    const VerifiedCapsule v = verified(c);
    std::vector<Partial> partials;
    for (std::size_t g = 0; g < 5; ++g) {
        const PrivateKey gate_key = key("gate-" + std::to_string(g));
        const auto pieces = additive_pieces(gate_key, g % 2 + 1, "g" + std::to_string(g));
        for (auto& p : contributions(v, pieces, gate_key.public_key(), 50 + g))
            partials.push_back(std::move(p));
    }
    auto x = v.unseal(c.device, partials);
    ASSERT_TRUE(x) << x.error().to_string();
    EXPECT_EQ(*x, c.secret.scalar());
    partials.pop_back();  // gate 4 is now short of its key
    EXPECT_EQ(v.unseal(c.device, partials).error(),
              Error::Verification("access gate not qualifying: Σ W ≠ Y_access"));
}

// ---- Partial bytes ------------------------------------------------------------

Partial random_partial(std::uint64_t seed) {
    crypto::DeterministicRandom rng(seed);
    Partial p;
    for (int i = 0; i < 11; ++i) p.limb_images.push_back(random_point(rng));
    for (int i = 0; i < 12; ++i) p.proof.commitments.push_back(random_point(rng));
    p.proof.response = random_scalar(rng);
    p.gate = random_point(rng);
    p.weight = random_point(rng);
    return p;
}

TEST(PartialBytes, ReadBackExactlyAndRefuseEveryOtherLength) {
    const Partial p = random_partial(1);
    const crypto::Bytes bytes = *p.to_canonical_bytes();
    ASSERT_EQ(bytes.size(), 879u);
    EXPECT_EQ(crypto::to_hex(crypto::ByteView(bytes).first(22)),
              crypto::to_hex(crypto::view("ve-capsule.partial.v1")) + "01");
    auto read = Partial::from_canonical_bytes(bytes);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, p);

    auto with = [&](auto change) {
        crypto::Bytes b = bytes;
        change(b);
        return Partial::from_canonical_bytes(b);
    };
    const crypto::Bytes n(crypto::secp256k1::kOrderBytes.begin(),
                          crypto::secp256k1::kOrderBytes.end());
    struct Case {
        const char* what;
        error::Result<Partial> result;
        const char* text;
    };
    const Case cases[] = {
        {"878 bytes", with([](crypto::Bytes& b) { b.pop_back(); }), "partial: truncated response"},
        {"880 bytes", with([](crypto::Bytes& b) { b.push_back(0); }), "partial: trailing bytes"},
        {"z = n", with([&](crypto::Bytes& b) { std::copy(n.begin(), n.end(), b.end() - 32); }),
         "partial: non-canonical response (z >= n)"},
        {"z = n, 880 bytes", with([&](crypto::Bytes& b) {
             std::copy(n.begin(), n.end(), b.end() - 32);
             b.push_back(0);
         }),
         "partial: non-canonical response (z >= n)"},
        {"16 bytes", with([](crypto::Bytes& b) { b.resize(16); }), "partial: bad magic"},
        {"magic", with([](crypto::Bytes& b) { b[20] = '2'; }), "partial: bad magic"},
        {"21 bytes", with([](crypto::Bytes& b) { b.resize(21); }), "partial: truncated header"},
        {"version", with([](crypto::Bytes& b) { b[21] = 2; }), "partial: unsupported version"},
        {"last point cut", with([](crypto::Bytes& b) { b.resize(22 + 24 * 33 + 32); }),
         "partial: truncated point"},
        {"uncompressed tag", with([](crypto::Bytes& b) { b[22 + 33] = 0x04; }),
         "non-canonical SEC1 tag: identity is 33 zero bytes, points are compressed 0x02/0x03"},
    };
    for (const Case& k : cases) {
        ASSERT_FALSE(k.result) << k.what;
        EXPECT_EQ(k.result.error(), Error::PointDecode(k.text)) << k.what;
    }
    // A z of n - 1 is a scalar; 33 zero bytes read as the identity.
    auto top = with([&](crypto::Bytes& b) {
        const auto m = n_minus_1().to_bytes();
        std::copy(m.begin(), m.end(), b.end() - 32);
        std::fill(b.begin() + 22, b.begin() + 55, 0);
    });
    ASSERT_TRUE(top) << top.error().to_string();
    EXPECT_TRUE(top->gate.is_identity());

    Partial short_one = p;
    short_one.limb_images.pop_back();
    Partial long_one = p;
    long_one.proof.commitments.push_back(Point::generator());
    for (const Partial* q : {&short_one, &long_one}) {
        EXPECT_EQ(q->to_canonical_bytes().error(),
                  Error::DegenerateInput("partial has a non-canonical segment count"));
    }
}

}  // namespace
}  // namespace ve_capsule::testing
