#include <gtest/gtest.h>

#include <string>

#include "crosscheck.hpp"
#include "crypto/sha256.hpp"
#include "pairing_fixture.hpp"
#include "relvo_core/head/group_record.hpp"

namespace {

using namespace relvo_core::test::pairing;
using relvo_core::test::error_of;
using relvo_core::test::must;

// The eight emoji of a transcript, drawn here by the rule itself: SHA-256 of
// "pelu/fp/v1" and the transcript's digest, its first 48 bits in six-bit
// groups, each an entry of the table.
relvo_core::device::codes::EmojiCode emoji_by_rule(const exchange::FoundingSetupTranscript& t) {
    const auto digest = *t.digest();
    crypto::Bytes seed(crypto::view(std::string_view("pelu/fp/v1")).begin(),
                       crypto::view(std::string_view("pelu/fp/v1")).end());
    crypto::append(seed, digest);
    const auto s = crypto::sha256(seed);
    std::uint64_t bits = 0;
    for (int i = 0; i < 6; ++i) bits = (bits << 8) | s[i];
    relvo_core::device::codes::EmojiCode out;
    for (int i = 0; i < 8; ++i)
        out[i] = std::string(relvo_core::device::codes::emoji_table()[(bits >> (42 - 6 * i)) & 63]);
    return out;
}

// An agent host and an approver pair from frame 1 to both Paired and finish
// with the sealed password: one group of exactly the two, one room whose
// initialisation the group signed, one group record on both sides.
TEST(Pairing, TwoDevicesPairFoundAndFinish) {
    auto mac = agent_host(11);
    auto phone = approver(12);
    auto frozen = freeze(mac, phone);
    const auto emoji = frozen.host.emoji();
    EXPECT_EQ(emoji, frozen.joiner.emoji());
    EXPECT_EQ(emoji, emoji_by_rule(frozen.host.transcript()));
    EXPECT_EQ(frozen.host.transcript(), frozen.joiner.transcript());

    Party host(&mac), joiner(&phone);
    const auto run = found(admit(std::move(frozen), mac, phone), host, joiner);
    auto& at_mac = *host.paired;
    auto& at_phone = *joiner.paired;

    // One head of exactly the two member keys, the same room on both sides.
    const auto& head = at_mac.head().public_();
    EXPECT_EQ(head.state_id(), at_phone.head().public_().state_id());
    std::vector<relvo_core::member::KeyBytes> keys{mac.member().public_(),
                                                   phone.member().public_()};
    std::ranges::sort(keys);
    EXPECT_EQ(head.members(), keys);
    EXPECT_EQ(at_mac.head().member_key(), mac.member().public_());
    EXPECT_EQ(at_phone.head().member_key(), phone.member().public_());
    EXPECT_EQ(at_mac.room().id_hex(), at_phone.room().id_hex());
    EXPECT_EQ(at_mac.room_init_signature(), at_phone.room_init_signature());
    EXPECT_EQ(&at_mac.agent_host(), &at_mac.own());
    EXPECT_TRUE(at_phone.seals());
    EXPECT_FALSE(at_mac.seals());

    // The relay's check, and BIP-340 written from the BIP in Python.
    EXPECT_EQ(error_of(at_mac.room().init_frame(head.package(), at_mac.room_init_signature())),
              "ok");
    const auto checked = relvo_core::test::crosscheck(
        "room_init", {{"vectors", BREVANT_TESTDATA_DIR "/bip340_test_vectors.csv"},
                      {"output_key", crypto::to_hex(at_mac.room().output_key())},
                      {"room_key", crypto::to_hex(at_mac.room().public_key())},
                      {"signatures", {crypto::to_hex(at_mac.room_init_signature())}}});
    EXPECT_EQ(checked["vectors"], 19);
    EXPECT_EQ(checked["verified"], nlohmann::json::array({true}));

    // Every founding batch fits one setup-channel frame.
    EXPECT_LE(run.largest_batch, relvo_core::channel::kMaxPlaintext);
    RecordProperty("largest_founding_batch", std::to_string(run.largest_batch));
    std::printf("largest founding batch: %zu bytes over %zu frames\n", run.largest_batch,
                run.frames);

    // The phone seals the password to the Mac and signs; the Mac countersigns.
    const std::string password = "correct horse battery staple";
    const auto capsule = mac.capsule->public_key();
    auto sealed = must(relvo_core::seal(crypto::view(password), capsule, head.package(), phone.rng));
    const auto statement = must(at_phone.seal_statement(sealed, at_phone.agent_host()));
    const auto phone_signature = phone.sign(statement.signing_message());
    const auto sealed_frame = must(at_phone.send_sealed(sealed, phone_signature));

    auto received = must(at_mac.receive_sealed(sealed_frame));
    EXPECT_EQ(received.sealed, sealed);
    const auto mac_statement = must(at_mac.seal_statement(received.sealed, at_mac.agent_host()));
    EXPECT_EQ(mac_statement, statement);
    const auto mac_signature = mac.sign(mac_statement.signing_message());
    const auto mac_proof = must(at_mac.seal_proof(mac_statement, mac_signature, received.signature));
    const auto ready = must(at_mac.send_ready(mac_signature));

    const auto payload = must(at_phone.receive_ready(ready));
    EXPECT_EQ(payload, mac_signature);
    const auto phone_proof = must(at_phone.seal_proof(statement, phone_signature, payload));
    EXPECT_EQ(phone_proof, mac_proof);

    const auto record_at = [&](const Paired& p, const relvo_core::head::SealProof& proof) {
        return must(relvo_core::head::GroupRecord::new_at(
                        p.head().public_().state(), proof,
                        {{mac.member().public_(), received.sealed}}))
            .to_bytes();
    };
    EXPECT_EQ(record_at(at_mac, mac_proof), record_at(at_phone, phone_proof));

    // One changed byte of the sealed password changes the statement's
    // digest: the phone's signature no longer holds for it.
    auto bytes = received.sealed.to_bytes();
    bytes.back() ^= 1;
    const auto changed = must(relvo_core::SealedPassword::from_bytes(bytes));
    const auto changed_statement = must(at_mac.seal_statement(changed, at_mac.agent_host()));
    EXPECT_EQ(error_of(at_mac.seal_proof(changed_statement,
                                         mac.sign(changed_statement.signing_message()),
                                         received.signature)),
              R"(State("a signature doesn't verify"))");
    // The phone's statement names no key without the Mac's capsule key.
    EXPECT_EQ(error_of(at_phone.seal_statement(sealed, at_phone.own())),
              R"(Pairing("the agent host sent no key"))");

    // The founded group as the pairing checks it: the two devices, and the
    // room's initialisation signed.
    auto founded = std::move(at_mac.founded());
    const auto check = [&](const relvo_core::pairing::Intro& other) {
        crypto::DeterministicRandom rng(77);
        auto a = pelu_channel::ecdh::EphemeralKeyPair::generate(rng);
        const auto b = pelu_channel::ecdh::EphemeralKeyPair::generate(rng).public_key_bytes();
        relvo_core::pairing::Side side{
            must(relvo_core::channel::Channel::create(std::move(a), b,
                                                      relvo_core::channel::Role::Host)),
            mac.intro, b};
        auto paired = Founding::pair(std::move(side), other, std::move(founded));
        if (paired) founded = std::move(paired->founded());
        return error_of(paired);
    };
    auto stranger = approver(13);
    EXPECT_EQ(check(phone.intro), "ok");
    EXPECT_EQ(check(stranger.intro), R"(Pairing("the group isn't these two devices"))");
    founded.room_init_signature->at(10) ^= 1;
    EXPECT_EQ(check(phone.intro), "Frost(InvalidSignature)");
    founded.room_init_signature.reset();
    EXPECT_EQ(check(phone.intro), R"(Pairing("the room's init certificate is missing"))");
}

}  // namespace
