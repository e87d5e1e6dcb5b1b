/*
 * Takes a batch of protocol messages through both directions of a session. On the way out, the
 * batch gives one string per message, the caller signs them in order, and the sign step checks the
 * signatures and consumes the batch to give its encoded bytes. On the way in, the read step takes
 * such bytes and keeps what this device should see, or refuses the whole batch. Keys come from
 * fixed seeds, so a test can rebuild an equal batch after the first is spent, and compare the two.
 */
#include "relvo_core/session/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crosscheck.hpp"
#include "crypto/p256.hpp"
#include "pelu_types/cbor.hpp"
#include "test_util.hpp"

namespace {

using relvo_core::member::KeyBytes;
using relvo_core::member::MemberSecret;
using relvo_core::session::ProtocolMessage;
using relvo_core::session::SessionKind;
using relvo_core::session::Unsigned;
using relvo_core::test::error_of;
using relvo_core::test::must;

// The same seed gives the same secret, so seed 1 is this device in every test here, and a second
// Batch has the same keys and strings as the first.
MemberSecret member_secret(std::uint64_t seed) {
    crypto::DeterministicRandom rng(seed);
    return MemberSecret::random(rng);
}

// No recipient means a broadcast. The tag is left unset: a test that wants one sets it afterwards.
ProtocolMessage session_message(const KeyBytes& sender, std::optional<KeyBytes> to, std::string_view data,
                        std::uint8_t round = 1) {
    ProtocolMessage m;
    m.round = round;
    m.sender = sender;
    m.recipient = to;
    m.data = crypto::Bytes(data.begin(), data.end());
    return m;
}

const auto kSession = crypto::testing::hex_array<32>(
    "5e5510115e5510115e5510115e5510115e5510115e5510115e5510115e551011");

// The secrets must stay declared above the batch, since members are initialised in declaration
// order and the messages take their keys from both. Its three messages are a broadcast, one to a
// named peer, and one with empty data in a later round.
struct Batch {
    MemberSecret me = member_secret(1);
    MemberSecret peer = member_secret(2);
    Unsigned unsigned_ = Unsigned::create({session_message(me.public_(), std::nullopt, "to everyone", 3),
                                           session_message(me.public_(), peer.public_(), "to the peer", 3),
                                           session_message(me.public_(), std::nullopt, "", 4)},
                                          SessionKind::Founding, kSession);

    // Signature k belongs to string k, and so to message k: signing matches them by position. This
    // must run before the batch is signed away.
    std::vector<crypto::Bytes> signatures() const {
        std::vector<crypto::Bytes> out;
        for (const auto& s : unsigned_.strings()) out.push_back(must(me.sign(s)));
        return out;
    }
};

// The strings are Python's, byte for byte; the signed batch reads in cbor2
// and every tag verifies there over its own string.
TEST(Session, SignsWhatPythonChecks) {
    Batch b;
    // Signing consumes b's batch, so the messages and strings compared below come from this equal
    // one.
    const Batch fresh;
    ASSERT_EQ(b.unsigned_.strings().size(), 3u);
    const auto batch = must(std::move(b.unsigned_).sign(b.signatures(), b.me.public_()));

    nlohmann::json messages = nlohmann::json::array();
    for (const auto& m : fresh.unsigned_.messages()) {
        nlohmann::json j{{"round", m.round},
                         {"sender", crypto::to_hex(m.sender)},
                         {"data", crypto::to_hex(m.data)}};
        // A broadcast goes to Python with the recipient left out, not with an empty one.
        if (m.recipient) j["recipient"] = crypto::to_hex(*m.recipient);
        messages.push_back(j);
    }
    const auto out =
        relvo_core::test::crosscheck("session", {{"kind", 7},
                                                 {"session_id", crypto::to_hex(kSession)},
                                                 {"messages", messages},
                                                 {"batch", crypto::to_hex(batch)},
                                                 {"key", crypto::to_hex(b.me.public_())}});
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out["strings"][i], crypto::to_hex(fresh.unsigned_.strings()[i])) << i;
        // The length doesn't follow the data or the recipient: 11 bytes to everyone, 11 bytes to
        // the peer and no bytes at all each give a string of 133.
        EXPECT_EQ(fresh.unsigned_.strings()[i].size(), 133u);
    }
    EXPECT_EQ(out["batch"]["count"], 3);
    EXPECT_EQ(out["batch"]["data"][1], crypto::to_hex(crypto::view("to the peer")));
    EXPECT_EQ(out["batch"]["verified"], nlohmann::json::array({true, true, true}));

    // The batch is the library's one encoding of the tagged messages.
    auto read = pelu_types::cbor::cbor_from_slice_canonical<std::vector<ProtocolMessage>>(
        "batch", "batch", batch);
    ASSERT_TRUE(read);
    // The tag came from b's signatures and is compared with one made afresh, which holds only
    // because signing the same string twice gives the same bytes.
    EXPECT_EQ((*read)[2].auth_tag, fresh.signatures()[2]);

    // No messages with no signatures is a valid batch: it encodes as 80, the empty CBOR array.
    EXPECT_EQ(crypto::to_hex(must(
                  Unsigned::create({}, SessionKind::Signing, kSession).sign({}, b.me.public_()))),
              "80");
}

// n − s: the other valid signature, which low-S DER refuses.
crypto::Bytes high_s(const crypto::Bytes& der) {
    auto sig = *crypto::p256::parse_der(der);
    const auto& n = crypto::p256::order();
    int borrow = 0;
    // Subtracts big-endian numbers from the last byte to the first, carrying a borrow: 0x51 − 0x60
    // is −15, stored as 0xf1 with a borrow of 1. As s is below n, no borrow is left at the end.
    // The test in the loop's condition comes before the decrement, so the unsigned index stops
    // after 0.
    for (std::size_t i = 32; i-- > 0;) {
        const int d = n[i] - sig.s[i] - borrow;
        sig.s[i] = static_cast<std::uint8_t>(d & 0xff);
        borrow = d < 0 ? 1 : 0;
    }
    return sig.to_der();
}

TEST(Session, SignRefuses) {
    // Has the form of a compressed point, prefix 02 and x = 1, so it is refused for the point it
    // names and not for its length or prefix.
    auto off_curve = KeyBytes{0x02};
    off_curve[32] = 1;
    const KeyBytes own = Batch().me.public_();
    struct Case {
        const char* name;
        // Spoils a good list of signatures; the cases about the key hand the list back as it was.
        std::function<std::vector<crypto::Bytes>(std::vector<crypto::Bytes>)> signatures;
        KeyBytes key;
        const char* error;
    };
    // The signatures spoiled by count or by swapping are each good on their own, which shows that
    // the number and the position are checked too. The high-S one sits at index 1, so a check of
    // the first signature alone would miss it.
    const std::vector<Case> cases{
        {"one too many",
         [](auto s) {
             s.push_back(s[0]);
             return s;
         },
         own, R"(Pairing("one signature per message"))"},
        {"one too few",
         [](auto s) {
             s.pop_back();
             return s;
         },
         own, R"(Pairing("one signature per message"))"},
        {"a key that isn't a point", [](auto s) { return s; }, off_curve,
         R"(Pairing("this device's key isn't a P-256 key"))"},
        {"high S",
         [](auto s) {
             s[1] = high_s(s[1]);
             return s;
         },
         own, R"(Pairing("a message signature isn't low-S DER"))"},
        {"messages 1 and 2 swapped",
         [](auto s) {
             std::swap(s[0], s[1]);
             return s;
         },
         own, R"(Pairing("a message signature isn't this device's"))"},
        {"another device's key", [](auto s) { return s; }, Batch().peer.public_(),
         R"(Pairing("a message signature isn't this device's"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new batch for each case, since signing consumes it.
        Batch b;
        const auto signatures = c.signatures(b.signatures());
        EXPECT_EQ(error_of(std::move(b.unsigned_).sign(signatures, c.key)), c.error);
    }
    // The high-S form does verify: it is refused for its form alone.
    Batch b;
    const auto s = high_s(b.signatures()[0]);
    EXPECT_TRUE(crypto::p256::verify_der(*crypto::p256::PublicKey::from_sec1(own),
                                         b.unsigned_.strings()[0], s));
}

// Encodes without signing, so a test can send messages from any sender, with any tag or none.
crypto::Bytes encode(const std::vector<ProtocolMessage>& messages) {
    return *pelu_types::cbor::cbor_to_vec(messages);
}

TEST(Session, ReadKeepsWhatIsForThisDevice) {
    const auto me = member_secret(1).public_();
    const auto a = member_secret(2).public_();
    const auto b = member_secret(3).public_();
    const auto third = member_secret(4).public_();
    const std::vector<KeyBytes> expected{a, b};

    // The made-up tag isn't a signature, yet the message comes back equal: read hands the tag on
    // as it came.
    auto tagged = session_message(a, std::nullopt, "broadcast");
    tagged.auth_tag = crypto::Bytes{1, 2, 3};
    const std::vector<ProtocolMessage> sent{tagged, session_message(b, third, "to a third device"),
                                            session_message(b, me, "to me"), session_message(a, b, "to b")};
    // Of the four, the broadcast and the one to this device stay, in the order sent. Those
    // addressed to the third device and to b are dropped without an error, as their senders are
    // expected.
    const auto kept = must(relvo_core::session::read(encode(sent), expected, me));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], tagged);
    EXPECT_EQ(kept[1], sent[2]);

    const auto someone_else = R"(Pairing("a protocol message from someone else"))";
    // One message from an unexpected sender refuses the whole batch, the good ones included. Both
    // senders are outside the expected list: this device itself, and a device that is only named
    // as a recipient.
    for (const auto& sender : {me, third}) {
        auto spoiled = sent;
        spoiled.push_back(session_message(sender, std::nullopt, "odd one"));
        EXPECT_EQ(error_of(relvo_core::session::read(encode(spoiled), expected, me)), someone_else);
    }
    // Even a list that names this device as expected refuses its messages.
    const std::vector<KeyBytes> with_me{a, me};
    EXPECT_EQ(
        error_of(relvo_core::session::read(encode({session_message(me, std::nullopt, "x")}), with_me, me)),
        someone_else);
}

TEST(Session, ReadCapsTheBatch) {
    const auto me = member_secret(1).public_();
    const auto a = member_secret(2).public_();
    const std::vector<KeyBytes> expected{a};
    // One message whose data brings the batch to exactly the cap, then one
    // byte over it. Small data bytes take one byte each on the wire.
    auto sized = [&](std::size_t total) {
        auto m = session_message(a, std::nullopt, "");
        // The 4 is the growth of the data's length head, from one byte when empty to five at this
        // size. If the message with empty data encodes to 100 bytes, the data gets 262,144 − 100 −
        // 4 = 262,040 bytes, and 100 + 4 + 262,040 is the total again.
        m.data.assign(total - encode({m}).size() - 4, 0);
        return encode({m});
    };
    const auto at_cap = sized(262'144);
    ASSERT_EQ(at_cap.size(), 262'144u);
    EXPECT_EQ(must(relvo_core::session::read(at_cap, expected, me)).size(), 1u);
    const auto over = sized(262'145);
    ASSERT_EQ(over.size(), 262'145u);
    const auto unreadable = R"(Pairing("couldn't read a protocol message"))";
    EXPECT_EQ(error_of(relvo_core::session::read(over, expected, me)), unreadable);
    // a0 is an empty CBOR map, well formed but not a list. No bytes at all are refused as well,
    // unlike the one byte 80 of an empty batch.
    EXPECT_EQ(error_of(relvo_core::session::read(crypto::Bytes{0xa0}, expected, me)), unreadable);
    EXPECT_EQ(error_of(relvo_core::session::read(crypto::Bytes{}, expected, me)), unreadable);
}

}  // namespace
