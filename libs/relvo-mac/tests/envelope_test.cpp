/*
 * Seals secrets to P-256 keys and checks that the envelopes open only with the right key, under
 * the right account name and unchanged. Most envelopes are collected into one JSON request for
 * run_opener, which doesn't share code with seal; its answers come back in request order and are
 * matched by index. One test instead opens with the project's own HPKE, to pin down the info
 * bytes. The rest fix the spelling of account names and which encodings a SealingKey accepts.
 */
#include "relvo_mac/envelope/envelope.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/cursor.hpp"
#include "crypto/hpke.hpp"
#include "envelope_opener.hpp"
#include "temp_folder.hpp"

namespace relvo_mac::envelope {
namespace {

using nlohmann::json;
using test::run_opener;

// A recipient with both halves: tests seal to key and hand the secret to the opener. The order of
// the members matters, since key is initialised from secret.
struct ArmingKey {
    crypto::p256::PrivateKey secret = crypto::p256::PrivateKey::generate();
    armed::SealingKey key =
        armed::SealingKey::from_x963(secret.public_key().uncompressed()).value();

    std::string secret_hex() const { return crypto::to_hex(secret.to_bytes().view()); }
};

// Takes the account apart from the slot, so that a test can ask for an envelope under a name it
// was not sealed for.
json open_case(const ArmingKey& as, crypto::ByteView envelope, const std::string& account) {
    return {{"sk", as.secret_hex()}, {"envelope", crypto::to_hex(envelope)}, {"account", account}};
}

// Draws a new key at each call, so two slots of the same kind and generation still have different
// account names.
Slot slot_of(Kind kind, std::uint32_t generation) {
    Slot s{.generation = generation, .kind = kind};
    s.key = crypto::p256::PrivateKey::generate().public_key().compressed();
    return s;
}

TEST(Envelope, TheIndependentOpenerOpensEverySlotAndSize) {
    const ArmingKey arming;
    json request = {{"open", json::array()}};
    std::vector<crypto::Bytes> secrets;
    // The fixed seed gives the same secrets in every run; the keys still differ.
    crypto::DeterministicRandom fill(44);
    for (const Kind kind : {Kind::Share, Kind::Checkpoint, Kind::Recovery, Kind::Device}) {
        for (const std::size_t size : {0u, 1u, 32u, 1024u}) {
            crypto::Bytes secret(size);
            fill.fill(secret);
            // Shares and checkpoints get a non-zero generation here, recovery and device slots get
            // 0.
            const Slot slot =
                slot_of(kind, kind == Kind::Share || kind == Kind::Checkpoint ? 7 : 0);
            const auto sealed = seal(secret, slot, arming.key);
            ASSERT_TRUE(sealed.has_value());
            // A 72-byte header and a 16-byte tag around the ciphertext.
            ASSERT_EQ(sealed->size(), 88 + size);
            // "SENV", version 1, a 65-byte uncompressed key.
            EXPECT_EQ(crypto::to_hex(crypto::ByteView(*sealed).first(8)), "53454e5601004104");
            request["open"].push_back(open_case(arming, *sealed, slot.account()));
            secrets.push_back(std::move(secret));
        }
    }
    // One run of the opener serves all 16 envelopes, four kinds by four sizes.
    const json answer = run_opener(request);
    ASSERT_EQ(answer["opened"].size(), secrets.size());
    for (std::size_t i = 0; i < secrets.size(); ++i) {
        // An envelope that doesn't open is answered with null, on which get<std::string>() would
        // throw.
        ASSERT_TRUE(answer["opened"][i].is_string()) << "envelope " << i << " did not open";
        EXPECT_EQ(answer["opened"][i].get<std::string>(), crypto::to_hex(secrets[i]));
    }
}

TEST(Envelope, OpensOnlyUnchangedUnderItsNameAndKey) {
    const ArmingKey arming;
    const ArmingKey other;
    const Slot slot = slot_of(Kind::Share, 3);
    const crypto::Bytes secret(32, 0x5a);
    const auto sealed = seal(secret, slot, arming.key);
    const auto again = seal(secret, slot, arming.key);
    ASSERT_TRUE(sealed && again);
    EXPECT_NE(*sealed, *again) << "every seal draws a fresh ephemeral key";

    struct Row {
        std::string what;
        json request;
        bool opens;
    };
    // Dropping the five letters of "share" leaves "/<key>/3", so the checkpoint name differs from
    // the sealed one in its kind alone.
    std::vector<Row> rows = {
        {"as sealed", open_case(arming, *sealed, slot.account()), true},
        {"sealed again", open_case(arming, *again, slot.account()), true},
        {"another generation's name", open_case(arming, *sealed, slot_of(Kind::Share, 4).account()),
         false},
        {"another kind's name", open_case(arming, *sealed, "checkpoint" + slot.account().substr(5)),
         false},
        {"another recipient", open_case(other, *sealed, slot.account()), false},
    };
    // Flips the lowest bit of one header byte per row, each time on a fresh copy, so no part of
    // the header can change unnoticed.
    for (std::size_t i = 0; i < kHeaderSize; ++i) {
        crypto::Bytes changed = *sealed;
        changed[i] ^= 0x01;
        rows.push_back({"header byte " + std::to_string(i),
                        open_case(arming, changed, slot.account()), false});
    }
    // The tag ends the envelope, so the last byte belongs to it.
    crypto::Bytes last_tag_byte = *sealed;
    last_tag_byte.back() ^= 0x80;
    rows.push_back({"tag", open_case(arming, last_tag_byte, slot.account()), false});

    json request = {{"open", json::array()}};
    for (const auto& r : rows) request["open"].push_back(r.request);
    const json answer = run_opener(request);
    ASSERT_EQ(answer["opened"].size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        if (rows[i].opens)
            EXPECT_EQ(answer["opened"][i], crypto::to_hex(secret));
        else
            EXPECT_TRUE(answer["opened"][i].is_null());
    }
}

TEST(Envelope, InfoBindsLabelContextAccountAndRecipient) {
    // Our own opener agrees with the layout, field by field.
    const ArmingKey arming;
    const Slot slot = slot_of(Kind::Recovery, 0);
    const auto sealed = seal(crypto::view("secret"), slot, arming.key);
    ASSERT_TRUE(sealed.has_value());
    const crypto::ByteView all(*sealed);
    // Kept in a variable because the loop below reads it through a string_view, which must not
    // outlive the string.
    const std::string account = slot.account();
    crypto::ByteWriter expected_info;
    // Each field follows its length as four big-endian bytes, which keeps the borders between
    // fields unambiguous: the 25-byte label starts with 00 00 00 19.
    for (const std::string_view f : {kLabel, kContext, std::string_view(account)})
        expected_info.u32_be(static_cast<std::uint32_t>(f.size())).bytes(crypto::view(f));
    // The recipient enters as the SHA-256 of its uncompressed key, 32 bytes, the same value as the
    // key's id.
    expected_info.u32_be(32).bytes(crypto::sha256(arming.secret.public_key().uncompressed()));
    EXPECT_EQ(info(account, arming.key.id()), expected_info.buffer());
    // The ephemeral key starts at byte 7, after four bytes of magic, one of version and two of
    // length. The whole header is the associated data, and what follows it is ciphertext and tag.
    const auto opened =
        crypto::hpke::open_base(all.subspan(7, 65), arming.secret, expected_info.view(),
                                all.first(kHeaderSize), all.subspan(kHeaderSize));
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->equals(crypto::view("secret")));
    EXPECT_EQ(kLabel.size(), 25u);
}

TEST(Slot, AccountNames) {
    crypto::ByteArray<33> elevens{};
    elevens.fill(0x11);
    elevens[0] = 0x02;
    crypto::ByteArray<33> counting{};
    // Runs from f0 up and wraps to 00 at index 16, ending in 10, so the name must keep leading
    // zeros in its hex digits.
    for (std::size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<std::uint8_t>(0xf0 + i);
    struct Case {
        Slot slot;
        std::string account;
    };
    // A name is the kind, the compressed key in hex and the generation in decimal. The last row
    // has the longest of each: 10 + 1 + 66 + 1 + 10 = 88 characters.
    const Case cases[] = {
        {{0, elevens, Kind::Recovery}, "recovery/02" + std::string(64, '1') + "/0"},
        {{7, elevens, Kind::Share}, "share/02" + std::string(64, '1') + "/7"},
        {{10, elevens, Kind::Device}, "device/02" + std::string(64, '1') + "/10"},
        {{4294967295u, counting, Kind::Checkpoint},
         "checkpoint/" + crypto::to_hex(counting) + "/4294967295"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.slot.account(), c.account);
    // The longest name there can be.
    EXPECT_EQ(cases[3].account.size(), 88u);
    EXPECT_TRUE(cases[3].account.starts_with("checkpoint/f0f1f2"));
}

TEST(SealingKey, FromX963RefusesAllButAnUncompressedPoint) {
    const auto key = crypto::p256::PrivateKey::generate().public_key();
    const auto compressed = key.compressed();
    const crypto::Bytes good(key.uncompressed().begin(), key.uncompressed().end());
    // Changes Y but not X. The length and the prefix stay right, so only a check of the curve
    // equation can refuse it.
    crypto::Bytes off_curve = good;
    off_curve[64] ^= 0x01;
    crypto::Bytes wrong_prefix = good;
    wrong_prefix[0] = 0x06;
    // The lengths are 64, 66, 33, 65, 65 and 0 bytes; the two of 65 fail on their content. All get
    // the same error, whatever the cause.
    const crypto::Bytes refused[] = {
        crypto::Bytes(good.begin(), good.end() - 1),
        [&] {
            crypto::Bytes b = good;
            b.push_back(0);
            return b;
        }(),
        crypto::Bytes(compressed.begin(), compressed.end()),
        off_curve,
        wrong_prefix,
        {},
    };
    for (const auto& bytes : refused) {
        const auto got = armed::SealingKey::from_x963(bytes);
        ASSERT_FALSE(got.has_value()) << crypto::to_hex(bytes);
        EXPECT_EQ(got.error(), io::Error::invalid_data("not an arming key"));
    }
    const auto taken = armed::SealingKey::from_x963(good);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->point(), key);
}

// The opener hashes the same 65 bytes independently, so the id is not compared with our own
// SHA-256.
TEST(SealingKey, IdIsTheHashOfTheBytesAndNamesTheKey) {
    std::vector<armed::SealingKey> keys;
    json request = {{"sha256", json::array()}};
    for (int i = 0; i < 3; ++i) {
        const auto x963 = crypto::p256::PrivateKey::generate().public_key().uncompressed();
        keys.push_back(armed::SealingKey::from_x963(x963).value());
        request["sha256"].push_back(crypto::to_hex(x963));
    }
    const json answer = run_opener(request);
    for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(answer["sha256"][i], crypto::to_hex(keys[i].id()));

    // A key rebuilt from its own encoding must compare equal, though it is another object.
    const auto same = armed::SealingKey::from_x963(keys[0].point().uncompressed()).value();
    EXPECT_EQ(same, keys[0]);
    EXPECT_NE(keys[0], keys[1]);
}

}  // namespace
}  // namespace relvo_mac::envelope
