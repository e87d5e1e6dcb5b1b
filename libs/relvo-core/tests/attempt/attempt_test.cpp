#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "attempt_driver.hpp"
#include "crypto/secp256k1/schnorr.hpp"
#include "crypto/sha256.hpp"
#include "fixture_group.hpp"
#include "pelu_dkg/identifier.hpp"
#include "pelu_sessions/protocol/frost.hpp"
#include "pelu_types/cbor.hpp"
#include "relvo_core/attempt/attempt.hpp"
#include "relvo_core/head/head.hpp"
#include "relvo_core/wire/wire.hpp"

namespace relvo_core::test {
namespace {

using attempt::Attempt;
using attempt::Frame;
using attempt::ProtocolMessage;
using namespace signing;
namespace ps = pelu_sessions::test::signing;

// The approval digest laid out byte by byte, as the group signs it.
crypto::ByteArray<32> laid_out_digest(const crypto::ByteArray<32>& group_key,
                                      const ApprovalFields& f) {
    wire::Writer w;
    w.fixed(crypto::view(std::string_view("pelu/signing-intent/approval/v1"))).fixed(group_key);
    w.fixed(crypto::ByteArray<2>{0, static_cast<std::uint8_t>(f.app_domain.size())});
    w.fixed(f.app_domain).fixed(f.request_digest).fixed(f.head).u64(f.expires_at);
    w.fixed(f.attempt_id).fixed(f.start_digest);
    return crypto::sha256(w.view());
}

// The signature holds through the library's check and, independently, as a
// plain BIP-340 signature under the taproot output key of the group key.
void expect_group_signature(const crypto::ByteArray<32>& group_key, const ApprovalFields& f,
                            const crypto::ByteArray<64>& signature) {
    EXPECT_TRUE(
        pelu_sessions::sessions::signing::verify_approval_signature(group_key, f, signature));
    const auto output = crypto::secp256k1::bip341::tweak_public_key(group_key, std::nullopt);
    ASSERT_TRUE(output);
    EXPECT_TRUE(
        crypto::secp256k1::bip340::verify(output->xonly, laid_out_digest(group_key, f), signature));
    auto other = signature;
    other[63] ^= 1;
    EXPECT_FALSE(
        crypto::secp256k1::bip340::verify(output->xonly, laid_out_digest(group_key, f), other));
}

// A 3-of-4 group from the key generation, and parties of its first three
// members (or those named) on one approval.
const ps::Group& group_3_of_4() {
    static const ps::Group g = ps::make_group(4, 3, std::nullopt, 50);
    return g;
}

struct KeygenSigners {
    const ps::Group& group;
    std::vector<member::MemberSecret> identities;
    ApprovalFields fields;
    SigningIntent intent;

    explicit KeygenSigners(const ps::Group& g)
        : group(g), fields(fields_at(filled(0x44), 1'000)), intent(make_intent(g, fields)) {
        for (const auto& m : g.members) identities.push_back(identity_of(m));
    }
    static SigningIntent make_intent(const ps::Group& g, const ApprovalFields& f) {
        auto intent = SigningIntent::approval(g.shares[0], f, f.head, 999);
        if (!intent) throw std::runtime_error(intent.error().to_string());
        return *intent;
    }

    std::vector<member::KeyBytes> keys(const std::vector<std::size_t>& who) const {
        std::vector<member::KeyBytes> out;
        for (auto i : who) out.push_back(group.members[i].auth_key);
        return out;
    }
    // Member i's attempt among the signers `who`; nonces from `seed`.
    Attempt attempt(std::size_t i, const std::vector<std::size_t>& who, std::uint64_t seed) const {
        crypto::DeterministicRandom rng(seed);
        return must(
            Attempt::create(group.shares[i], intent, keys(who), group.members[i].auth_key, rng));
    }
    std::vector<Party> parties(const std::vector<std::size_t>& who, std::uint64_t seed = 1) const {
        std::vector<Party> out;
        for (auto i : who)
            out.push_back({&identities[i], group.members[i].auth_key, attempt(i, who, seed + i)});
        return out;
    }
};

TEST(Attempt, SignersOfHeadZeroSignTheApproval) {
    const auto& g = fixture::group();
    auto head0 = must(head::Head::load(g.stored(0, 0)));
    auto head1 = must(head::Head::load(g.stored(0, 1)));
    const auto& id = head0.public_().state_id();
    const auto fields = fields_at(id, 2'000);
    const std::vector<member::KeyBytes> signers = {g.key(1), g.key(0)};

    std::vector<Party> parties;
    crypto::DeterministicRandom rng(7);
    for (auto* h : {&head0, &head1}) {
        auto intent = SigningIntent::approval(h->key_share(), fields, id, 1'999);
        ASSERT_TRUE(intent);
        const auto device = h == &head0 ? 0 : 1;
        parties.push_back(
            {&g.secret(device), g.key(device),
             must(Attempt::create(h->key_share(), *intent, signers, g.key(device), rng))});
    }
    EXPECT_EQ(parties[0].attempt.others(), std::vector<member::KeyBytes>{g.key(1)});
    EXPECT_EQ(parties[1].attempt.others(), std::vector<member::KeyBytes>{g.key(0)});

    exchange(parties);
    for (auto& p : parties) {
        EXPECT_FALSE(p.attempt.running());
        EXPECT_EQ(p.attempt.round(), 3);
        EXPECT_TRUE(p.attempt.blamed().empty());
        ASSERT_TRUE(p.attempt.signature());
        EXPECT_EQ(error_of(p.attempt.outgoing(*p.identity)),
                  state_text("the attempt already finished"));
    }
    EXPECT_EQ(signature_of(parties[0].attempt), signature_of(parties[1].attempt));
    expect_group_signature(must(head::x_only(head0.public_().package())), fields,
                           signature_of(parties[0].attempt));
}

TEST(Attempt, ThreeOfFourSignWithRoundsArrivingEarly) {
    KeygenSigners s(group_3_of_4());
    auto parties = s.parties({3, 0, 2});
    const auto traffic = exchange(parties);
    // Six frames: each signer's round one and round two.
    EXPECT_EQ(traffic.sent.size(), 6u);
    EXPECT_GT(traffic.early, 0u);
    for (const auto& p : parties) {
        ASSERT_TRUE(p.attempt.signature());
        EXPECT_EQ(signature_of(p.attempt), signature_of(parties[0].attempt));
    }
    expect_group_signature(s.group.shares[0].group_public_key, s.fields,
                           signature_of(parties[0].attempt));

    // A round-one frame carries no view of round one; a round-two frame
    // carries the round one its sender received from the two others.
    for (const auto& [from, bytes] : traffic.sent) {
        const auto frame = must(Frame::read(bytes));
        const auto round = frame.messages.front().round;
        EXPECT_EQ(frame.seen.size(), round == 1 ? 0u : 2u);
        for (const auto& m : frame.seen) EXPECT_NE(m.sender, parties[from].key);
        EXPECT_EQ(must(Frame{frame.messages, frame.seen}.to_bytes()), bytes);
    }
}

// A group of one member at threshold one: the share is the group secret.
// No key generation makes one (the library wants two signers), so the share
// is laid out field by field; the signing session takes it as it is.
ps::Group lone_group() {
    namespace k1 = crypto::secp256k1;
    namespace frost = pelu_sessions::protocol::frost;
    crypto::DeterministicRandom rng(51);
    ps::Group g;
    g.threshold = 1;
    auto key = std::make_shared<crypto::p256::PrivateKey>(crypto::p256::PrivateKey::generate(rng));
    const auto auth = key->public_key().compressed();
    g.members.push_back({key, auth});
    auto secret = k1::Scalar::from_u64(0x5eed);
    auto point = k1::mul_base(secret);
    if (!point.has_even_y()) {
        secret = -secret;
        point = -point;
    }
    const auto id = *pelu_dkg::auth_key_to_identifier(auth);
    const quorix_core::verifying_key::VerifyingKey group_key(point);
    const auto package = quorix_core::keys::KeyPackage::create(id, secret, point, group_key, 1);
    const auto public_package = quorix_core::keys::PublicKeyPackage::create(
        quorix_core::keys::PublicKeyPackage::VerifyingShares{{id, point}}, group_key, 1);
    frost::StoredFrostData stored{*package.serialize(), *public_package.serialize()};

    pelu_types::types::keyshare::KeyShare share;
    share.party_bytes = *pelu_types::cbor::cbor_to_secret(stored);
    share.own_auth_key = auth;
    share.threshold = 1;
    share.total_parties = 1;
    share.group_public_key = point.x_only();
    share.auth_keys = {auth};
    share.party_ranks = std::vector<pelu_types::types::keyshare::PartyRank>{
        {auth, pelu_types::types::share_rank::ShareRank(0)}};
    g.shares.push_back(std::move(share));
    return g;
}

TEST(Attempt, ALoneSignerIsReadyAtOnceAndSignsWithoutARoundOneCheck) {
    const auto g = lone_group();
    KeygenSigners s(g);
    auto a = s.attempt(0, {0}, 3);
    EXPECT_TRUE(a.others().empty());
    EXPECT_TRUE(a.ready());
    std::vector<Party> parties;
    parties.push_back({&s.identities[0], g.members[0].auth_key, std::move(a)});
    const auto traffic = exchange(parties);
    EXPECT_EQ(traffic.sent.size(), 2u);
    ASSERT_TRUE(parties[0].attempt.signature());
    expect_group_signature(g.shares[0].group_public_key, s.fields,
                           signature_of(parties[0].attempt));
}

TEST(Attempt, CreateRefusesWhatTheSessionRefuses) {
    KeygenSigners s(group_3_of_4());
    crypto::DeterministicRandom rng(1);
    const auto refused = [&](std::vector<member::KeyBytes> signers) {
        return error_of(Attempt::create(s.group.shares[0], s.intent, std::move(signers),
                                        s.group.members[0].auth_key, rng));
    };
    const auto failed = state_text("signing the approval failed");
    EXPECT_EQ(refused(s.keys({0, 1})), failed);     // under the threshold
    EXPECT_EQ(refused(s.keys({0, 1, 1})), failed);  // a repeat
    EXPECT_EQ(refused(s.keys({1, 2, 3})), failed);  // without this device
}

// An identity whose signing is refused (its secrets aren't armed, say).
class Refusing final : public member::Identity {
public:
    explicit Refusing(const member::Identity& inner) : inner_(&inner) {}
    member::KeyBytes public_key() const override { return inner_->public_key(); }
    Result<crypto::Bytes> sign(crypto::ByteView) const override {
        return fail(Error::state("no secret to sign with"));
    }
    Result<crypto::SecretArray<32>> ecdh(const crypto::p256::PublicKey& peer) const override {
        return inner_->ecdh(peer);
    }

private:
    const member::Identity* inner_;
};

TEST(Attempt, AFrameThatCouldntBeSignedIsMadeOnTheNextCall) {
    KeygenSigners s(group_3_of_4());
    const Refusing refusing(s.identities[0]);
    auto a = s.attempt(0, {0, 1, 2}, 5);
    EXPECT_EQ(error_of(a.outgoing(refusing)), state_text("no secret to sign with"));
    EXPECT_TRUE(a.running());
    // The same frame a twin that signed at once sent.
    auto twin = s.attempt(0, {0, 1, 2}, 5);
    EXPECT_EQ(*must(a.outgoing(s.identities[0])), *must(twin.outgoing(s.identities[0])));
    EXPECT_EQ(error_of(a.outgoing(s.identities[0])), state_text("signing the approval failed"));
    EXPECT_TRUE(a.running());
}

// A fixture of one attempt in the middle of a 3-of-4 signing: member 0
// under test, members 1 and 2 run honestly beside it, and their frames are
// at hand for spoiling.
struct Middle {
    KeygenSigners s{group_3_of_4()};
    std::vector<Recording> identities{Recording(s.identities[0]), Recording(s.identities[1]),
                                      Recording(s.identities[2])};
    std::vector<Party> parties = [this] {
        auto out = s.parties({0, 1, 2});
        for (std::size_t i = 0; i < out.size(); ++i) out[i].identity = &identities[i];
        return out;
    }();
    std::vector<crypto::Bytes> first;   // round-one frames, by party
    std::vector<crypto::Bytes> second;  // round-two frames of parties 1 and 2 (index 1, 2)

    Attempt& me() { return parties[0].attempt; }
    const member::KeyBytes& key(std::size_t i) const { return parties[i].key; }

    Middle() {
        for (auto& p : parties) first.push_back(*must(p.attempt.outgoing(*p.identity)));
        second.resize(3);
        for (std::size_t i = 1; i < 3; ++i) {
            for (std::size_t j = 0; j < 3; ++j)
                if (j != i) must_ok(parties[i].attempt.take(key(j), first[j]));
            must_ok(parties[i].attempt.process());
            second[i] = *must(parties[i].attempt.outgoing(*parties[i].identity));
        }
    }
    static void must_ok(Result<void> r) {
        if (!r) throw std::runtime_error(r.error().debug_string());
    }
    // Member 0 takes round one and processes it, ready for round two.
    void at_round_two() {
        must_ok(me().take(key(1), first[1]));
        must_ok(me().take(key(2), first[2]));
        must_ok(me().process());
        must(me().outgoing(*parties[0].identity));
    }
};

Frame read(const crypto::Bytes& bytes) {
    return must(Frame::read(bytes));
}
crypto::Bytes write(const Frame& f) {
    return must(f.to_bytes());
}

crypto::Bytes cbor_of(const std::vector<ProtocolMessage>& messages) {
    return *pelu_types::cbor::cbor_to_vec(messages);
}
crypto::Bytes field(crypto::ByteView bytes) {
    wire::Writer w;
    w.bytes(bytes);
    return std::move(w).take();
}
crypto::Bytes join(crypto::Bytes a, const crypto::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Attempt, TakeRefusesFramesThatDontBelong) {
    Middle m;
    const auto one = read(m.first[1]);
    const auto two = read(m.second[1]);
    const auto with = [](Frame f, auto change) {
        change(f);
        return write(f);
    };
    const crypto::Bytes empty_list = cbor_of({});
    const auto outsider = m.s.group.members[3].auth_key;

    struct Case {
        const char* name;
        member::KeyBytes from;
        crypto::Bytes frame;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"this device's own key", m.key(0), m.first[0],
         state_text("a signing round from outside the set")},
        {"a member outside the set", outsider, m.first[1],
         state_text("a signing round from outside the set")},
        {"under four bytes", m.key(1), {0, 0, 1}, "Malformed(\"truncated\")"},
        {"a field shorter than its length", m.key(1),
         crypto::Bytes(m.first[1].begin(), m.first[1].begin() + 10), "Malformed(\"truncated\")"},
        {"a field over 65,536 bytes",
         m.key(1),
         {0x00, 0x01, 0x00, 0x01},
         "Malformed(\"field too long\")"},
        {"field 1 not a list of messages", m.key(1),
         join(field(crypto::Bytes{0x01}), field(empty_list)),
         "Malformed(\"couldn't read a signing round\")"},
        {"field 2 with bytes after its list", m.key(1),
         join(field(cbor_of(one.messages)), field(join(empty_list, {0x00}))),
         "Malformed(\"couldn't read a signing round\")"},
        {"a byte after field 2", m.key(1), join(m.first[1], {0x00}),
         "Malformed(\"trailing bytes\")"},
        {"no messages", m.key(1), join(field(empty_list), field(empty_list)),
         "Malformed(\"an empty signing round\")"},
        {"round three at round one", m.key(1), with(two, [](Frame& f) { f.messages[0].round = 3; }),
         state_text("a signing round from or for someone else")},
        {"another sender's messages", m.key(2), m.first[1],
         state_text("a signing round from or for someone else")},
        {"a message for another device", m.key(1),
         with(one, [&](Frame& f) { f.messages[0].recipient = m.key(2); }),
         state_text("a signing round from or for someone else")},
        {"round one with a view", m.key(1), with(one, [&](Frame& f) { f.seen = two.seen; }),
         "Malformed(\"a signing round without round one as its sender saw it\")"},
        {"round two without one", m.key(1), with(two, [](Frame& f) { f.seen.clear(); }),
         "Malformed(\"a signing round without round one as its sender saw it\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(m.me().take(c.from, c.frame)), c.error);
    }
    // Nothing refused was kept: the honest frames complete the signing.
    EXPECT_FALSE(m.me().ready());
    m.at_round_two();
    Middle::must_ok(m.me().take(m.key(1), m.second[1]));
    Middle::must_ok(m.me().take(m.key(2), m.second[2]));
    Middle::must_ok(m.me().process());
    EXPECT_FALSE(must(m.me().outgoing(*m.parties[0].identity)).has_value());
    EXPECT_TRUE(m.me().signature());
}

TEST(Attempt, ASecondFrameOfARoundIsAReplayAndTheFirstStays) {
    Middle m;
    // A frame addressed to this device is as good as a broadcast.
    auto one = read(m.first[1]);
    for (auto& msg : one.messages) msg.recipient = m.key(0);
    ASSERT_TRUE(m.me().take(m.key(1), m.first[1]));
    EXPECT_EQ(error_of(m.me().take(m.key(1), write(one))), "Replayed");
    // Member 1's round one of another run of the same signing: validly
    // tagged, other nonces.
    auto again = m.s.attempt(1, {0, 1, 2}, 99);
    const auto other = *must(again.outgoing(m.s.identities[1]));
    ASSERT_NE(other, m.first[1]);
    EXPECT_EQ(error_of(m.me().take(m.key(1), other)), "Replayed");

    Middle::must_ok(m.me().take(m.key(2), m.first[2]));
    Middle::must_ok(m.me().process());
    must(m.me().outgoing(*m.parties[0].identity));
    Middle::must_ok(m.me().take(m.key(1), m.second[1]));
    Middle::must_ok(m.me().take(m.key(2), m.second[2]));
    Middle::must_ok(m.me().process());
    EXPECT_FALSE(must(m.me().outgoing(*m.parties[0].identity)).has_value());
    EXPECT_TRUE(m.me().signature());
}

TEST(Attempt, RoundOfReadsOnlyTheFirstField) {
    Middle m;
    EXPECT_EQ(must(Attempt::round_of(m.first[1])), 1);
    EXPECT_EQ(must(Attempt::round_of(m.second[1])), 2);
    const auto head = field(cbor_of(read(m.second[2]).messages));
    EXPECT_EQ(must(Attempt::round_of(join(head, {0xde, 0xad}))), 2);
    EXPECT_EQ(error_of(Attempt::round_of(join(field(cbor_of({})), {0xde}))),
              "Malformed(\"an empty signing round\")");
    EXPECT_EQ(error_of(Attempt::round_of(crypto::Bytes{0, 0})), "Malformed(\"truncated\")");
}

TEST(Attempt, AViewOfRoundOneThatDisagreesBlamesItsAuthor) {
    // Member 2's round one from another run: tagged as member 2 tags, with
    // other commitments.
    const auto other_round_one = [](Middle& m) {
        auto again = m.s.attempt(2, {0, 1, 2}, 77);
        return read(*must(again.outgoing(m.s.identities[2]))).messages;
    };
    struct Case {
        const char* name;
        // Member 1's view, spoiled.
        std::function<void(Middle&, std::vector<ProtocolMessage>&)> spoil;
        std::size_t blamed;  // party index
    };
    const std::vector<Case> cases = {
        {"leaves out member 2's round one",
         [](Middle& m, auto& seen) {
             std::erase_if(seen, [&](const auto& msg) { return msg.sender == m.key(2); });
         },
         1},
        {"repeats this device's round one",
         [](Middle& m, auto& seen) {
             const auto mine = *std::ranges::find(seen, m.key(0), &ProtocolMessage::sender);
             seen.push_back(mine);
         },
         1},
        {"carries member 1's own round one",
         [](Middle& m, auto& seen) { seen.push_back(read(m.first[1]).messages.front()); }, 1},
        {"a tag that doesn't hold", [](Middle&, auto& seen) { seen[0].data.push_back(0); }, 1},
        {"a round-two message", [](Middle&, auto& seen) { seen[0].round = 2; }, 1},
        {"member 2 sent it another round one",
         [&](Middle& m, auto& seen) {
             std::erase_if(seen, [&](const auto& msg) { return msg.sender == m.key(2); });
             for (const auto& msg : other_round_one(m)) seen.push_back(msg);
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Middle m;
        m.at_round_two();
        auto spoiled = read(m.second[1]);
        c.spoil(m, spoiled.seen);
        Middle::must_ok(m.me().take(m.key(1), write(spoiled)));
        Middle::must_ok(m.me().take(m.key(2), m.second[2]));
        EXPECT_EQ(error_of(m.me().process()),
                  state_text("a member's round one differs between signers"));
        EXPECT_EQ(m.me().blamed(), std::vector<member::KeyBytes>{m.key(c.blamed)});
        EXPECT_FALSE(m.me().running());
        EXPECT_FALSE(m.me().ready());
        EXPECT_EQ(error_of(m.me().process()), state_text("the attempt already finished"));
        EXPECT_EQ(error_of(m.me().outgoing(*m.parties[0].identity)),
                  state_text("the attempt already finished"));
        // A finished attempt still stores frames (process took the round's).
        EXPECT_TRUE(m.me().take(m.key(1), m.second[1]));
        EXPECT_FALSE(m.me().ready());
    }
}

TEST(Attempt, ASignatureShareThatDoesntHoldBlamesItsSigner) {
    Middle m;
    m.at_round_two();
    // Member 2's round two with its share changed, tagged as member 2 tags:
    // its view of round one is sound, its share is not.
    const auto bad =
        respoiled(m.second[2], m.identities[2], [](ProtocolMessage& msg) { msg.data.back() ^= 1; });
    Middle::must_ok(m.me().take(m.key(1), m.second[1]));
    Middle::must_ok(m.me().take(m.key(2), bad));
    EXPECT_EQ(error_of(m.me().process()), state_text("signing the approval failed"));
    EXPECT_EQ(m.me().blamed(), std::vector<member::KeyBytes>{m.key(2)});
    EXPECT_FALSE(m.me().running());
    EXPECT_FALSE(m.me().signature());
    EXPECT_EQ(error_of(m.me().process()), state_text("the attempt already finished"));
    EXPECT_EQ(error_of(m.me().outgoing(m.identities[0])),
              state_text("the attempt already finished"));
}

}  // namespace
}  // namespace relvo_core::test
