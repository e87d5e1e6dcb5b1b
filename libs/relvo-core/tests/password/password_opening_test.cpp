// The threshold opening of the fixture group's sealed password: every pair
// of signers opens it, whichever member carries the tweak; a piece holds
// only for its own signer set; and the refusals of each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/secp256k1/point.hpp"
#include "fixture_group.hpp"
#include "quorix_core/frost.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/password/opening.hpp"

namespace {

using relvo_core::Piece;
using relvo_core::SealedPassword;
using relvo_core::SignerSet;
using relvo_core::head::Head;
using relvo_core::test::error_of;
using relvo_core::test::hex;
using relvo_core::test::must;
using ve_capsule::capsule::PrivateKey;

namespace fixture = relvo_core::test::fixture;

// records.json: the password sealed to devices 0 and 1 under the group's
// gate (a change keeps the group key, so every head opens the same copies).
struct Records {
    std::string password;
    std::vector<SealedPassword> sealed;  // by device
    std::vector<PrivateKey> devices;     // capsule keys, by device
};

const Records& records() {
    static const Records r = [] {
        const auto json = relvo_core::test::read_json("relvo-core/records.json");
        Records out;
        out.password = json.at("password").get<std::string>();
        for (const auto& recipient : json.at("recipients")) {
            out.sealed.push_back(
                must(SealedPassword::from_bytes(hex(recipient.at("sealed").get<std::string>()))));
            auto device =
                PrivateKey::from_secret(hex(recipient.at("capsule_secret").get<std::string>()));
            if (!device)
                throw std::runtime_error("a capsule secret: " + device.error().to_string());
            out.devices.push_back(std::move(*device));
        }
        return out;
    }();
    return r;
}

// Every member of a head, loaded from its stored state.
std::vector<Head> heads_at(std::size_t h) {
    std::vector<Head> out;
    for (auto d : fixture::group().heads[h].members)
        out.push_back(must(Head::load(fixture::group().stored(h, d))));
    return out;
}

SignerSet signer_set(const std::vector<Head>& heads, std::initializer_list<std::size_t> members) {
    SignerSet s;
    for (auto m : members) s.insert(heads[m].key_package().identifier());
    return s;
}

// The pieces of the members for device 0's copy, each checked.
std::vector<Piece> pieces_of(const std::vector<Head>& heads,
                             const std::vector<std::size_t>& members, const SealedPassword& sealed,
                             crypto::RandomSource& rng) {
    const auto& group = heads[0].public_().package();
    const auto recipient = records().devices[0].public_key();
    SignerSet signers;
    for (auto m : members) signers.insert(heads[m].key_package().identifier());
    std::vector<Piece> pieces;
    for (auto m : members) {
        auto piece = must(relvo_core::approve(sealed, heads[m].key_package(), group, signers,
                                              recipient, sealed.key(), rng));
        EXPECT_EQ(
            error_of(relvo_core::check_piece(
                sealed, group, signers, heads[m].key_package().identifier(), recipient, piece)),
            "ok");
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

std::string opened(const std::vector<Head>& heads, const std::vector<Piece>& pieces,
                   const SealedPassword& sealed) {
    std::vector<std::uint8_t> out(sealed.ciphertext().size(), 0xaa);
    const auto n = must(
        relvo_core::open(sealed, records().devices[0], heads[0].public_().package(), pieces, out));
    return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(PasswordOpening, EveryPairOfTheFoundingHeadOpens) {
    const auto heads = heads_at(0);
    crypto::DeterministicRandom rng(1);
    for (const std::vector<std::size_t>& pair : {std::vector<std::size_t>{0, 1}, {0, 2}, {1, 2}}) {
        const auto pieces = pieces_of(heads, pair, records().sealed[0], rng);
        EXPECT_EQ(opened(heads, pieces, records().sealed[0]), records().password)
            << pair[0] << pair[1];
    }
}

// Five members, threshold 2: pairs chosen by identifier so that the
// smallest of the pair, and with it the tweak, falls on three different
// members; a piece that put the tweak on the wrong member would neither
// check nor open.
TEST(PasswordOpening, TheTweakFollowsTheSmallestIdentifier) {
    const auto heads = heads_at(2);
    std::vector<std::size_t> by_id(heads.size());
    for (std::size_t m = 0; m < heads.size(); ++m) by_id[m] = m;
    std::ranges::sort(by_id, [&](auto a, auto b) {
        return heads[a].key_package().identifier() < heads[b].key_package().identifier();
    });
    const auto& group = heads[0].public_().package();
    const auto tweak = must(relvo_core::unlock(group)).tweak;
    crypto::DeterministicRandom rng(2);
    for (std::size_t low = 0; low < 3; ++low) {
        const std::vector<std::size_t> pair = {by_id[low + 1], by_id[low]};
        const auto pieces = pieces_of(heads, pair, records().sealed[0], rng);
        EXPECT_EQ(opened(heads, pieces, records().sealed[0]), records().password) << low;

        // Only the smaller member's weight carries t·G: λ_i·Y_i + t·G.
        const auto signers = signer_set(heads, {pair[0], pair[1]});
        for (std::size_t k = 0; k < 2; ++k) {
            const auto& id = heads[pair[k]].key_package().identifier();
            const auto lambda =
                *quorix_core::compute_lagrange_coefficient(signers, std::nullopt, id);
            auto want = crypto::secp256k1::mul_var(group.verifying_shares().at(id), lambda);
            if (k == 1) want = want + crypto::secp256k1::mul_base(tweak);
            EXPECT_TRUE(pieces[k].weight == want) << low << " " << k;
        }
    }
}

TEST(PasswordOpening, APieceHoldsOnlyForItsSignerSet) {
    const auto heads = heads_at(0);
    const auto& group = heads[0].public_().package();
    const auto& sealed = records().sealed[0];
    const auto recipient = records().devices[0].public_key();
    crypto::DeterministicRandom rng(3);
    const auto pieces = pieces_of(heads, {0, 1}, sealed, rng);
    const auto other = signer_set(heads, {0, 2});

    const auto wrong_set = relvo_core::check_piece(
        sealed, group, other, heads[0].key_package().identifier(), recipient, pieces[0]);
    ASSERT_FALSE(wrong_set);
    ASSERT_NE(wrong_set.error().capsule_error(), nullptr);
    EXPECT_EQ(wrong_set.error().capsule_error()->to_string(),
              "proof verification failed: a piece that isn't its member's");
    EXPECT_EQ(error_of(relvo_core::check_piece(
                  sealed, group, other, heads[1].key_package().identifier(), recipient, pieces[1])),
              "BadSignerSet");
    // Checked for the copy of another device, the capsule itself fails.
    EXPECT_NE(error_of(relvo_core::check_piece(records().sealed[1], group, signer_set(heads, {0, 1}),
                                               heads[0].key_package().identifier(), recipient,
                                               pieces[0])),
              "ok");
}

TEST(PasswordOpening, Refusals) {
    const auto heads = heads_at(0);
    const auto& group = heads[0].public_().package();
    const auto& sealed = records().sealed[0];
    const auto& device = records().devices[0];
    const auto recipient = device.public_key();
    crypto::DeterministicRandom rng(4);

    // approve: the expected key first, then the signer set.
    EXPECT_EQ(
        error_of(relvo_core::approve(sealed, heads[0].key_package(), group, signer_set(heads, {0, 1}),
                                     recipient, records().sealed[1].key(), rng)),
        "CommitmentMismatch");
    EXPECT_EQ(error_of(relvo_core::approve(sealed, heads[0].key_package(), group,
                                           signer_set(heads, {0}), recipient, sealed.key(), rng)),
              "BadSignerSet");
    EXPECT_EQ(error_of(relvo_core::approve(sealed, heads[0].key_package(), group,
                                           signer_set(heads, {1, 2}), recipient, sealed.key(), rng)),
              "BadSignerSet");

    // check_sealed: only for the device the copy is sealed to.
    EXPECT_EQ(error_of(relvo_core::check_sealed(sealed, recipient, group)), "ok");
    const auto other = relvo_core::check_sealed(sealed, records().devices[1].public_key(), group);
    ASSERT_FALSE(other);
    ASSERT_NE(other.error().capsule_error(), nullptr);
    EXPECT_EQ(other.error().capsule_error()->kind(), ve_capsule::error::Error::Kind::Verification);

    const auto pieces = pieces_of(heads, {0, 1}, sealed, rng);
    const std::size_t length = records().password.size();

    std::vector<std::uint8_t> short_buffer(length - 1, 0xaa);
    EXPECT_EQ(error_of(relvo_core::open(sealed, device, group, pieces, short_buffer)),
              "BufferTooSmall");
    EXPECT_TRUE(std::ranges::all_of(short_buffer, [](auto b) { return b == 0xaa; }));

    // One piece alone stands for no qualifying set.
    std::vector<std::uint8_t> buffer(length, 0xaa);
    EXPECT_EQ(error_of(relvo_core::open(sealed, device, group, std::span(pieces).first(1), buffer)),
              "Capsule(Verification(\"access gate not qualifying: Σ W ≠ Y_access\"))");

    // A changed ciphertext byte: Decrypt, and the buffer holds zeros where
    // the password would have gone, whatever it held before.
    auto ciphertext = sealed.ciphertext();
    ciphertext[3] ^= 1;
    const SealedPassword tampered(sealed.key(), sealed.capsule(), sealed.nonce(), ciphertext);
    EXPECT_EQ(error_of(relvo_core::open(tampered, device, group, pieces, buffer)), "Decrypt");
    EXPECT_TRUE(std::ranges::all_of(buffer, [](auto b) { return b == 0; }));

    // The device's own key is needed besides the pieces.
    EXPECT_NE(error_of(relvo_core::open(sealed, records().devices[1], group, pieces, buffer)),
              "ok");
}

TEST(PasswordOpening, AnEmptyPasswordOpensToNothing) {
    const auto heads = heads_at(0);
    const auto& group = heads[0].public_().package();
    crypto::DeterministicRandom rng(5);
    const auto sealed = must(relvo_core::seal({}, records().devices[0].public_key(), group, rng));
    EXPECT_EQ(error_of(relvo_core::check_sealed(sealed, records().devices[0].public_key(), group)),
              "ok");
    const auto pieces = pieces_of(heads, {1, 2}, sealed, rng);
    std::vector<std::uint8_t> none;
    EXPECT_EQ(must(relvo_core::open(sealed, records().devices[0], group, pieces, none)), 0u);
}

using relvo_core::CapsuleChecks;

// A check is answered from CapsuleChecks only for the very inputs that
// verified: each changed input (the capsule's bytes, K, the recipient, the
// gate) is verified in full and refused; a refusal is never kept; the
// oldest entry goes when it is full; and the calls through it give what
// they give without it.
TEST(PasswordOpening, CapsuleChecksServeOnlyTheExactInputs) {
    const auto heads = heads_at(0);
    const auto& group = heads[0].public_().package();
    const auto& sealed = records().sealed[0];
    const auto recipient = records().devices[0].public_key();
    const auto gate = must(relvo_core::unlock(group)).key;
    CapsuleChecks checks(2);

    EXPECT_EQ(error_of(relvo_core::check_sealed(sealed, recipient, group, &checks)), "ok");
    EXPECT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks.reused(), 0u);
    EXPECT_EQ(error_of(relvo_core::check_sealed(sealed, recipient, group, &checks)), "ok");
    EXPECT_EQ(checks.reused(), 1u);

    auto capsule = sealed.capsule();
    capsule[capsule.size() / 2] ^= 1;
    const SealedPassword changed_capsule(sealed.key(), capsule, sealed.nonce(), sealed.ciphertext());
    const SealedPassword changed_key(records().sealed[1].key(), sealed.capsule(), sealed.nonce(),
                                     sealed.ciphertext());
    const auto other_device = records().devices[1].public_key();
    struct Case {
        const char* what;
        const SealedPassword& sealed;
        const ve_capsule::capsule::PublicKey& gate;
        const ve_capsule::capsule::PublicKey& recipient;
    };
    for (const Case& c : {Case{"capsule", changed_capsule, gate, recipient},
                          Case{"key", changed_key, gate, recipient},
                          Case{"recipient", sealed, gate, other_device},
                          Case{"gate", sealed, other_device, recipient}}) {
        EXPECT_NE(error_of(checks.verified(c.sealed, c.gate, c.recipient)), "ok") << c.what;
        EXPECT_EQ(checks.reused(), 1u) << c.what;
        EXPECT_EQ(checks.size(), 1u) << c.what;
    }

    // Through the checks, a piece checks and the password opens as before;
    // the piece's check and the opening reuse the one verification.
    crypto::DeterministicRandom rng(6);
    const auto signers = signer_set(heads, {0, 1});
    std::vector<Piece> pieces;
    for (std::size_t m : {0u, 1u}) {
        pieces.push_back(must(relvo_core::approve(sealed, heads[m].key_package(), group, signers,
                                                  recipient, sealed.key(), rng, &checks)));
        EXPECT_EQ(error_of(relvo_core::check_piece(sealed, group, signers,
                                                   heads[m].key_package().identifier(), recipient,
                                                   pieces.back(), &checks)),
                  "ok");
    }
    std::vector<std::uint8_t> out(sealed.ciphertext().size());
    const auto n = must(relvo_core::open(sealed, records().devices[0], group, pieces, out, &checks));
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)),
              records().password);
    EXPECT_EQ(checks.reused(), 6u);

    // Full: the oldest goes, and is verified again when asked next.
    const auto empty = must(relvo_core::seal({}, recipient, group, rng));
    EXPECT_EQ(error_of(relvo_core::check_sealed(empty, recipient, group, &checks)), "ok");
    EXPECT_EQ(error_of(relvo_core::check_sealed(records().sealed[1], other_device, group, &checks)),
              "ok");
    EXPECT_EQ(checks.size(), 2u);
    EXPECT_EQ(error_of(relvo_core::check_sealed(sealed, recipient, group, &checks)), "ok");
    EXPECT_EQ(checks.reused(), 6u);
    EXPECT_EQ(checks.size(), 2u);
}

}  // namespace
