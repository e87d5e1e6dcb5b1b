// The messages the app signs with its approval key, the ask reference the
// panel reads back, and the signature check, against OpenSSL's own signer
// and Wycheproof's cases.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/p256.hpp"
#include "relvo_core/host/panel_messages.hpp"
#include "test_util.hpp"

namespace {

namespace host = relvo_core::host;
using relvo_core::test::error_of;
using relvo_core::test::hex;

// The stamp is the same for each ask number, so two references made here differ only in the ask
// field.
host::AskReference reference_of_ask(std::uint64_t ask) {
    host::AskReference r;
    r.stamp.loop.fill(0x4C);
    r.stamp.transport = 0x0102030405060708;
    r.ask = ask;
    return r;
}

crypto::ByteArray<32> digest(std::uint8_t b) {
    crypto::ByteArray<32> d{};
    d.fill(b);
    return d;
}

TEST(PanelMessages, Layout) {
    // The 124 bytes are 32 of prefix, 23 of label, 4 of payload length and 65 of payload, so the
    // label starts at 32, the length at 55 and the payload at 59.
    const auto message = host::approval_message(reference_of_ask(1), digest(0xD1));
    ASSERT_EQ(message.size(), 124u);
    // The typed message's prefix, the label, then the payload: the ask
    // reference and the digest.
    const std::string label = "relvo.v1.panel-approval";
    const crypto::ByteView m(message);
    EXPECT_EQ(std::string(message.begin() + 32, message.begin() + 32 + 23), label);
    const auto payload = m.subspan(59);
    // The length is big-endian and counts the 33-byte ask reference plus the 32-byte digest, 65 in
    // all.
    EXPECT_EQ(crypto::Bytes(m.begin() + 55, m.begin() + 59), (crypto::Bytes{0, 0, 0, 65}));
    const auto ask_reference = reference_of_ask(1).to_bytes();
    EXPECT_EQ(crypto::Bytes(payload.begin(), payload.begin() + 33),
              crypto::Bytes(ask_reference.begin(), ask_reference.end()));
    // The reference's own last byte is 7, at index 32 of the payload; the reader test below shows
    // that a 6 there is refused.
    EXPECT_EQ(payload[32], 7);
    EXPECT_EQ(crypto::Bytes(payload.begin() + 33, payload.end()), crypto::Bytes(32, 0xD1));

    const auto decline = host::local_decline_message(crypto::ByteArray<16>{}, digest(0xD2));
    // Here the label is one byte shorter and a 16-byte value stands where the reference was: 32 +
    // 22 + 4 + 16 + 32 = 106.
    ASSERT_EQ(decline.size(), 106u);
    EXPECT_EQ(std::string(decline.begin() + 32, decline.begin() + 32 + 22),
              "relvo.v1.local-decline");

    // Two asks over one digest differ exactly in the ask number's bytes.
    const auto second = host::approval_message(reference_of_ask(2), digest(0xD1));
    // The loop indexes both messages by the first one's size, so unequal sizes have to stop the
    // test here.
    ASSERT_EQ(second.size(), message.size());
    std::vector<std::size_t> differ;
    for (std::size_t i = 0; i < message.size(); ++i)
        if (message[i] != second[i]) differ.push_back(i);
    // The ask number fills payload bytes 24 to 31, highest byte first. Asks 1 and 2 differ only in
    // the lowest byte, which is message byte 59 + 24 + 7 = 90.
    EXPECT_EQ(differ, (std::vector<std::size_t>{59 + 24 + 7}));
    // This ask number has only its top byte set, so byte 83 is 1 here and 0 for ask 1. A number
    // cut to its low 32 bits would fail this.
    const auto far = host::approval_message(reference_of_ask(0x0100000000000000), digest(0xD1));
    EXPECT_NE(far[59 + 24], message[59 + 24]);
}

TEST(PanelMessages, EmojiDigest) {
    // hashlib.sha256("\n".join(e).encode()) in Python, for these eight.
    const std::vector<std::string> emoji = {"\U0001F436", "\U0001F34E", "\U0001F680", "\U0001F335",
                                            "\U0001F3B2", "\U0001F419", "\U0001F511", "\U0001F319"};
    // The eight strings are joined by single newlines with none at the end, so both their order
    // and the separator are part of the digest.
    EXPECT_EQ(host::emoji_digest(emoji),
              crypto::testing::hex_array<32>(
                  "09aaf8d09743b01ad43be0c22fdc7174b067d1cb3269733edb1a2f33a5ec6dd5"));
}

TEST(PanelMessages, AskReferenceReader) {
    const auto bytes = reference_of_ask(9).to_bytes();
    auto read = host::AskReference::from_bytes(bytes);
    ASSERT_TRUE(read) << error_of(read);
    EXPECT_EQ(*read, reference_of_ask(9));

    // The added byte is again a 7, so the last byte still looks right and only the length can get
    // this input refused.
    crypto::Bytes longer(bytes.begin(), bytes.end());
    longer.push_back(7);
    crypto::Bytes not_seven(bytes.begin(), bytes.end());
    not_seven.back() = 6;
    // A wrong length and a wrong last byte give different errors; an empty input reads as
    // truncated, like one that is a byte short.
    const std::vector<relvo_core::test::ReadCase> cases = {
        {"32 bytes", crypto::Bytes(bytes.begin(), bytes.end() - 1), "Malformed(\"truncated\")"},
        {"34 bytes", longer, "Malformed(\"trailing bytes\")"},
        {"ends in 6", not_seven, "Malformed(\"an ask reference\")"},
        {"empty", {}, "Malformed(\"truncated\")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(host::AskReference::from_bytes(c.bytes)), c.error) << c.name;
}

// The bytes of a file.
crypto::Bytes slurp(const std::filesystem::path& path) {
    // A file that can't be opened yields empty bytes rather than an error, so callers check sizes
    // before they index from the end.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh folder, removed when the test ends.
struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        // mkdtemp writes the final name over the X's in place, which is why the template is a
        // mutable string and is read back afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "panel-XXXXXX").string();
        // If this throws, the destructor doesn't run, and there is no folder to remove.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no scratch folder");
        dir = tmpl;
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
    int run(const std::string& command) const {
        // The command runs only if the cd succeeds. The result is the raw status of std::system,
        // which callers compare with 0 alone.
        return std::system(
            ("cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1").c_str());
    }
};

TEST(SignedBy, AcceptsOpenSslSignatures) {
    Scratch s;
    if (s.run("openssl version") != 0) GTEST_SKIP() << "no openssl command";
    const auto message = host::approval_message(reference_of_ask(3), digest(0x33));
    {
        // The inner scope closes the stream, so the whole message is on disk before openssl reads
        // it.
        std::ofstream out(s.dir / "message", std::ios::binary);
        out.write(reinterpret_cast<const char*>(message.data()),
                  static_cast<std::streamsize>(message.size()));
    }
    ASSERT_EQ(s.run("openssl ecparam -name prime256v1 -genkey -noout -out key.pem"), 0);
    // openssl hashes the message itself and writes a DER signature, so signed_by is given the
    // message and not its digest.
    ASSERT_EQ(s.run("openssl dgst -sha256 -sign key.pem -out sig.der message"), 0);
    ASSERT_EQ(s.run("openssl ec -in key.pem -pubout -outform DER -out pub.der"), 0);
    ASSERT_EQ(
        s.run("openssl ec -in key.pem -pubout -outform DER -conv_form compressed -out pubc.der"),
        0);
    const auto signature = slurp(s.dir / "sig.der");
    const auto spki = slurp(s.dir / "pub.der");
    const auto spki_compressed = slurp(s.dir / "pubc.der");
    // These sizes guard the end() - 65 and end() - 33 below; a missing or short key file stops the
    // test here.
    ASSERT_GE(spki.size(), 65u);
    ASSERT_GE(spki_compressed.size(), 33u);
    // The SEC1 point ends the key's DER form.
    const crypto::Bytes uncompressed(spki.end() - 65, spki.end());
    const crypto::Bytes compressed(spki_compressed.end() - 33, spki_compressed.end());

    EXPECT_TRUE(host::signed_by(uncompressed, message, signature));
    EXPECT_TRUE(host::signed_by(compressed, message, signature));

    // Its twin with s replaced by n - s verifies too, whichever of the two
    // OpenSSL made.
    auto parsed = crypto::p256::parse_der(signature);
    ASSERT_TRUE(parsed);
    auto twin = *parsed;
    {
        const auto& n = crypto::p256::order();
        // Big-endian subtraction by hand, from the lowest byte (index 31) up. Where a byte of n is
        // 5 and that of s is 9, d is -4, so 252 is stored and 1 is borrowed from the next byte. s
        // lies below n, so nothing is left to borrow at the end.
        int borrow = 0;
        for (int i = 31; i >= 0; --i) {
            int d =
                n[static_cast<std::size_t>(i)] - parsed->s[static_cast<std::size_t>(i)] - borrow;
            borrow = d < 0;
            twin.s[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
        }
    }
    // n is odd, so exactly one of s and n - s is in the lower half, and the two signatures must
    // disagree.
    EXPECT_NE(twin.is_low_s(), parsed->is_low_s());
    EXPECT_TRUE(host::signed_by(compressed, message, twin.to_der()));

    // Another message, trailing bytes, or a key that isn't a point: false.
    const auto other = host::approval_message(reference_of_ask(4), digest(0x33));
    EXPECT_FALSE(host::signed_by(compressed, other, signature));
    auto trailing = signature;
    trailing.push_back(0);
    EXPECT_FALSE(host::signed_by(compressed, message, trailing));
    crypto::Bytes hybrid = uncompressed;
    // The hybrid form keeps x and y whole and puts y's parity in the prefix, so it is a consistent
    // encoding refused for its form.
    hybrid[0] = 0x06 | (uncompressed[64] & 1);
    crypto::Bytes compact = compressed;
    compact[0] = 0x05;
    crypto::Bytes off_curve = uncompressed;
    // Only y and p - y go with a given x, so flipping y's lowest bit takes the point off the
    // curve.
    off_curve[64] ^= 1;
    const std::vector<crypto::Bytes> bad_keys = {
        {},
        {0x00},
        hybrid,
        compact,
        off_curve,
        crypto::Bytes(compressed.begin(), compressed.end() - 1),
        crypto::Bytes(33, 0xFF)};
    for (const auto& key : bad_keys) EXPECT_FALSE(host::signed_by(key, message, signature));
}

// Every valid Wycheproof case, high s included, is accepted, and every
// invalid one refused (BER lengths, padded integers and trailing bytes
// among them).
TEST(SignedBy, Wycheproof) {
    const auto doc = relvo_core::test::read_json("wycheproof_ecdsa_secp256r1_sha256_test.json");
    int valid = 0, invalid = 0;
    for (const auto& group : doc["testGroups"]) {
        const auto key = hex(group["publicKey"]["uncompressed"].get<std::string>());
        // The result is dereferenced unchecked: the test relies on the public keys in the data
        // file being valid points.
        const auto compressed = crypto::p256::PublicKey::from_sec1(key)->compressed();
        for (const auto& t : group["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
            const auto msg = hex(t["msg"].get<std::string>());
            const auto sig = hex(t["sig"].get<std::string>());
            const bool expected = t["result"].get<std::string>() == "valid";
            EXPECT_EQ(host::signed_by(key, msg, sig), expected);
            EXPECT_EQ(host::signed_by(compressed, msg, sig), expected);
            ++(expected ? valid : invalid);
        }
    }
    // The exact counts keep the test from passing on an emptied or shortened data file, where the
    // loops would check little or nothing.
    EXPECT_EQ(valid, 174);
    EXPECT_EQ(invalid, 310);
}

}  // namespace
