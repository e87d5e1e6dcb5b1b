/*
 * Checks the channel's pieces one by one and then joined: key agreement, key schedule, counter
 * ciphers, envelope and the debug form of errors. Seeded or scripted random sources make the key
 * pairs repeatable. The key schedule is compared with a second computation straight from HKDF, and
 * one ciphertext with plain AES-256-GCM. The joined test has two pairs agree, derives each end's
 * keys with its own role flag and passes sealed envelopes both ways. The size and counter limits
 * are met exactly and then passed by one.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/aead.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/random.hpp"
#include "crypto/testing.hpp"
#include "pelu_channel/cipher.hpp"
#include "pelu_channel/ecdh.hpp"
#include "pelu_channel/envelope.hpp"
#include "pelu_channel/error.hpp"
#include "pelu_channel/kdf.hpp"

namespace pelu_channel::error {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in ChannelError's own
// namespace; failed expectations then show the debug form.
inline void PrintTo(const ChannelError& e, std::ostream* os) {
    *os << e.debug_string();
}
}  // namespace pelu_channel::error

namespace {

using crypto::ByteArray;
using crypto::Bytes;
using crypto::ByteView;
using crypto::testing::ascii;
using crypto::testing::concat;
using pelu_channel::cipher::CipherKey;
using pelu_channel::cipher::DirectionalCipher;
using pelu_channel::ecdh::EphemeralKeyPair;
using pelu_channel::envelope::Envelope;
using pelu_channel::error::ChannelError;
namespace kdf = pelu_channel::kdf;

// Copies a view into a container that owns its bytes and compares by content, as the EXPECT_EQ
// calls need.
Bytes bytes_of(ByteView v) {
    return Bytes(v.begin(), v.end());
}

crypto::SecretArray<32> secret_of(std::uint8_t byte) {
    ByteArray<32> k{};
    k.fill(byte);
    return crypto::SecretArray<32>(k);
}

// The starting counter is a parameter so that a test can begin next to the limit instead of
// sending 2^32 messages.
DirectionalCipher cipher_of(std::uint8_t key_byte, ByteArray<4> prefix, std::uint64_t counter = 0,
                            std::optional<std::uint64_t> last = std::nullopt) {
    return DirectionalCipher(CipherKey(secret_of(key_byte)), prefix, counter, last);
}

// The prefix names the sender, so a receiver is built with the other end's prefix, not its own.
constexpr ByteArray<4> kHostPrefix = {0, 0, 0, 0};
constexpr ByteArray<4> kJoinPrefix = {0, 0, 0, 1};

TEST(ChannelEcdh, BothEndsAgreeOnTheXCoordinate) {
    crypto::DeterministicRandom rng(1);
    EphemeralKeyPair a = EphemeralKeyPair::generate(rng);
    EphemeralKeyPair b = EphemeralKeyPair::generate(rng);
    const auto a_pub = a.public_key_bytes();
    const auto b_pub = b.public_key_bytes();
    EXPECT_TRUE(a_pub[0] == 0x02 || a_pub[0] == 0x03);

    // The compact form of the peer's key (0x05 ‖ x) agrees on the same x.
    ByteArray<33> b_compact = b_pub;
    // The compact form drops the sign of y. Taking −P for P does no harm, since s·(−P) = −(s·P)
    // and both results have the same x.
    b_compact[0] = 0x05;
    // agree() uses up a pair, so the second exchange needs its own copy; the same seed replays the
    // draws and gives the same scalar as `a`.
    crypto::DeterministicRandom replay(1);
    EphemeralKeyPair a_again = EphemeralKeyPair::generate(replay);

    auto ab = std::move(a).agree(b_pub);
    auto ba = std::move(b).agree(a_pub);
    auto ab_compact = std::move(a_again).agree(b_compact);
    ASSERT_TRUE(ab && ba && ab_compact);
    EXPECT_EQ(bytes_of(ab->view()), bytes_of(ba->view()));
    EXPECT_EQ(bytes_of(ab->view()), bytes_of(ab_compact->view()));

    // 0x02 ‖ x with x = 1 is no point; 0x04 needs 65 bytes; 0x00 is the
    // identity.
    ByteArray<33> no_point{};
    no_point[0] = 0x02;
    no_point[32] = 0x01;
    ByteArray<33> uncompressed_prefix = a_pub;
    uncompressed_prefix[0] = 0x04;
    for (const ByteArray<33>& bad : {no_point, uncompressed_prefix, ByteArray<33>{}}) {
        // A new pair for each bad key, as agree() consumes the pair even when it fails.
        auto r = EphemeralKeyPair::generate(rng).agree(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ChannelError::ecdh_failed("invalid peer public key"));
    }
}

// A draw of 32 bytes that is not a scalar below the order is dropped and
// the next 32 bytes are taken.
TEST(ChannelEcdh, GenerateRedrawsOutOfRangeScalars) {
    // 32 bytes of 0xFF are above the curve's order, so that draw is dropped; 32 bytes of 0x07 are
    // below it and become the scalar.
    Bytes script(32, 0xFF);
    script.insert(script.end(), 32, 0x07);
    auto rng = crypto::DeterministicRandom::scripted(script);
    const auto key = EphemeralKeyPair::generate(rng).public_key_bytes();
    ByteArray<32> seven{};
    seven.fill(0x07);
    EXPECT_EQ(key, crypto::p256::PrivateKey::from_bytes(seven)->public_key().compressed());
}

// The key schedule recomputed with HKDF from its definition.
struct Recomputed {
    Bytes write, read, session;
};

// The salt and labels are spelled out again rather than shared with kdf.cpp, so changing one there
// makes the test fail.
Recomputed recompute(ByteView ikm) {
    const ByteView salt = crypto::view("pelu-channel-v1");
    auto session = crypto::hkdf(salt, ikm, crypto::view("pelu-session-v1"), 32);
    const auto prk = crypto::hkdf_extract(salt, session->view());
    auto write = crypto::hkdf_expand(prk.view(), crypto::view("pelu-epoch-write-v1"), 32);
    auto read = crypto::hkdf_expand(prk.view(), crypto::view("pelu-epoch-read-v1"), 32);
    return {bytes_of(write->view()), bytes_of(read->view()), bytes_of(session->view())};
}

TEST(ChannelKdf, OppositeRolesGetSwappedKeysEqualToHkdf) {
    const auto secret = secret_of(0x3C);
    // The shares are 32 bytes, hence the length 00 00 00 20; the last four zero bytes are the
    // value 0 that derive_initial_keys() passes on.
    const Recomputed want =
        recompute(concat({Bytes{0, 0, 0, 0x20}, secret.view(), Bytes{0, 0, 0, 0}}));

    auto set = kdf::derive_initial_keys(secret.view(), true);
    auto clear = kdf::derive_initial_keys(secret.view(), false);
    ASSERT_TRUE(set && clear);
    EXPECT_EQ(bytes_of(set->first.view()), want.write);
    EXPECT_EQ(bytes_of(set->second.view()), want.read);
    EXPECT_EQ(bytes_of(clear->first.view()), want.read);
    EXPECT_EQ(bytes_of(clear->second.view()), want.write);
    EXPECT_EQ(bytes_of(set->session.view()), want.session);
    EXPECT_EQ(bytes_of(clear->session.view()), want.session);
    // If both labels gave the same key, the swapped comparisons above would pass without proving a
    // swap.
    EXPECT_NE(want.write, want.read);

    // With a prefix and a value, both go into the key material.
    ByteArray<32> prefix{};
    prefix.fill(0xA5);
    auto inner = kdf::derive_keys_inner(prefix, secret.view(), 7, true);
    ASSERT_TRUE(inner);
    const Recomputed with_prefix =
        recompute(concat({prefix, Bytes{0, 0, 0, 0x20}, secret.view(), Bytes{0, 0, 0, 7}}));
    EXPECT_EQ(bytes_of(inner->first.view()), with_prefix.write);
    EXPECT_EQ(bytes_of(inner->session.view()), with_prefix.session);

    auto empty = kdf::derive_initial_keys({}, true);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().debug_string(),
              "KdfFailed { reason: \"ECDH share input cannot be empty\" }");
}

TEST(ChannelCipher, NoncesAreThePrefixAndTheCounter) {
    // The two ends of one direction hold the same key and prefix, but each keeps its own counter.
    DirectionalCipher send = cipher_of(0x01, kJoinPrefix);
    DirectionalCipher receive = cipher_of(0x01, kJoinPrefix);
    auto first = send.encrypt(ascii("one"), ascii("aad"));
    auto second = send.encrypt(ascii("two"), ascii("aad"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->nonce, (ByteArray<12>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(second->nonce, (ByteArray<12>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(send.send_counter(), 2u);
    // Plain AES-256-GCM under that nonce: ciphertext and tag.
    EXPECT_EQ(first->ciphertext, *crypto::aes256gcm_seal(secret_of(0x01).view(), first->nonce,
                                                         ascii("aad"), ascii("one")));

    EXPECT_EQ(bytes_of(receive.decrypt(first->ciphertext, ascii("aad"), first->nonce)->view()),
              ascii("one"));
    // A held 0 differs from nothing received: after it message 0 is a replay, while the empty
    // value accepts any counter.
    EXPECT_EQ(receive.last_received(), 0u);
    EXPECT_EQ(bytes_of(receive.decrypt(second->ciphertext, ascii("aad"), second->nonce)->view()),
              ascii("two"));
    EXPECT_EQ(receive.last_received(), 1u);
}

TEST(ChannelCipher, ReplaysPrefixesAndFailuresLeaveTheCounters) {
    // Messages 3, 4 and 5 of one direction.
    DirectionalCipher send = cipher_of(0x02, kHostPrefix, 3);
    const auto m3 = *send.encrypt(ascii("m3"), {});
    const auto m4 = *send.encrypt(ascii("m4"), {});
    const auto m5 = *send.encrypt(ascii("m5"), {});

    DirectionalCipher receive = cipher_of(0x02, kHostPrefix);
    // Any first counter is accepted, and gaps are allowed.
    ASSERT_TRUE(receive.decrypt(m3.ciphertext, {}, m3.nonce));
    EXPECT_EQ(receive.decrypt(m3.ciphertext, {}, m3.nonce).error(),
              ChannelError::replay_detected());
    // Going from 3 to 5 gives up 4 for good: when m4 arrives late, 4 <= 5 makes it a replay.
    ASSERT_TRUE(receive.decrypt(m5.ciphertext, {}, m5.nonce));
    EXPECT_EQ(receive.decrypt(m4.ciphertext, {}, m4.nonce).error(),
              ChannelError::replay_detected());
    EXPECT_EQ(receive.last_received(), 5u);

    // The other direction's prefix is refused before any counter check.
    ByteArray<12> other = m5.nonce;
    other[3] = 0x01;
    // The low byte of the counter. 9 is above the last accepted 5, so the refusal cannot come from
    // the replay check.
    other[11] = 0x09;
    EXPECT_EQ(receive.decrypt(m5.ciphertext, {}, other).error(), ChannelError::decryption_failed());
    // A bad tag, other associated data: refused, nothing moves.
    Bytes tampered = m5.ciphertext;
    tampered.back() ^= 1;
    ByteArray<12> later = m5.nonce;
    // Counter 6 passes the prefix and replay checks, so both calls below reach the tag check. Had
    // either been recorded, last_received() would read 6 instead of 5.
    later[11] = 0x06;
    EXPECT_EQ(receive.decrypt(tampered, {}, later).error(), ChannelError::decryption_failed());
    EXPECT_EQ(receive.decrypt(m5.ciphertext, ascii("x"), later).error(),
              ChannelError::decryption_failed());
    EXPECT_EQ(receive.last_received(), 5u);

    // The last counter a direction may use is 2^32 - 1.
    DirectionalCipher late = cipher_of(0x02, kHostPrefix, (std::uint64_t{1} << 32) - 1);
    ASSERT_TRUE(late.encrypt(ascii("last"), {}));
    EXPECT_EQ(late.send_counter(), std::uint64_t{1} << 32);
    // The counter now equals the limit, so encrypt() returns before sealing and leaves it at 2^32.
    EXPECT_EQ(late.encrypt(ascii("one more"), {}).error(), ChannelError::nonce_exhausted());
    EXPECT_EQ(late.send_counter(), std::uint64_t{1} << 32);
}

// The device core's composition: opposite role flags, the host sending with
// the second key under prefix 0 and the joining side under prefix 1, each
// message in a channel envelope with epoch 0 and its header as associated
// data.
TEST(ChannelCipher, HostAndJoiningSideTalkBothWays) {
    crypto::DeterministicRandom rng(4);
    EphemeralKeyPair host_pair = EphemeralKeyPair::generate(rng);
    EphemeralKeyPair join_pair = EphemeralKeyPair::generate(rng);
    const auto host_pub = host_pair.public_key_bytes();
    const auto join_pub = join_pair.public_key_bytes();
    auto host_secret = std::move(host_pair).agree(join_pub);
    auto join_secret = std::move(join_pair).agree(host_pub);
    // A clear flag gives the host (read, write), a set flag gives the joining side (write, read).
    // The host's second key and the joining side's first are thus both the write key, and the read
    // key serves the way back.
    auto host_keys = kdf::derive_initial_keys(host_secret->view(), false);
    auto join_keys = kdf::derive_initial_keys(join_secret->view(), true);
    ASSERT_TRUE(host_keys && join_keys);

    DirectionalCipher host_send(CipherKey(std::move(host_keys->second)), kHostPrefix);
    DirectionalCipher host_receive(CipherKey(std::move(host_keys->first)), kJoinPrefix);
    DirectionalCipher join_send(CipherKey(std::move(join_keys->second)), kJoinPrefix);
    DirectionalCipher join_receive(CipherKey(std::move(join_keys->first)), kHostPrefix);

    auto seal = [](DirectionalCipher& c, ByteView plaintext) {
        // The payload length is authenticated, so it must be known before sealing: GCM adds a
        // 16-byte tag, and 19 bytes of plaintext announce 35.
        const auto aad = *Envelope::try_build_aad(plaintext.size() + 16, 0);
        auto sealed = c.encrypt(plaintext, aad);
        return *Envelope{std::move(sealed->ciphertext), 0, sealed->nonce}.try_to_bytes();
    };
    auto open = [](DirectionalCipher& c, ByteView frame) -> std::optional<Bytes> {
        auto env = Envelope::from_exact_bytes(frame);
        if (!env) return std::nullopt;
        // Rebuilt from the received header, so a changed epoch gives other associated data and the
        // tag check fails.
        const auto aad = *Envelope::try_build_aad(env->payload.size(), env->epoch);
        auto plain = c.decrypt(env->payload, aad, env->nonce);
        if (!plain) return std::nullopt;
        return bytes_of(plain->view());
    };

    const Bytes hello = seal(host_send, ascii("hello from the host"));
    EXPECT_EQ(hello.size(), 20u + 19 + 16);
    EXPECT_EQ(open(join_receive, hello), ascii("hello from the host"));
    // An empty message still carries its tag and opens to an optional holding no bytes, unlike the
    // nullopt of a refused frame.
    EXPECT_EQ(open(join_receive, seal(host_send, {})), Bytes{});
    const Bytes reply = seal(join_send, ascii("hello from the joining side"));
    EXPECT_EQ(open(host_receive, reply), ascii("hello from the joining side"));
    // A frame cannot be opened by its own sender's side.
    EXPECT_FALSE(open(host_receive, seal(host_send, ascii("echo"))));
}

TEST(ChannelEnvelope, ReadersAndLimits) {
    const Bytes header10 = {0, 0, 0, 10, 0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct Case {
        const char* name;
        Bytes input;
        std::string from_bytes;  // debug form of the error, or "taken N"
        std::string from_exact;
    };
    // The last row's length bytes 00 10 00 01 are 1048577. Its payload is missing as well, so the
    // row also fixes which of the two errors wins.
    const Case cases[] = {
        {"19 bytes", Bytes(19, 0),
         "EnvelopeError { reason: \"truncated header: need 20 bytes, got 19\" }",
         "EnvelopeError { reason: \"truncated header: need 20 bytes, got 19\" }"},
        {"10 announced, 9 follow", concat({header10, Bytes(9, 0xEE)}),
         "EnvelopeError { reason: \"truncated payload: need 30 bytes, got 29\" }",
         "EnvelopeError { reason: \"truncated payload: need 30 bytes, got 29\" }"},
        {"10 announced, 10 follow", concat({header10, Bytes(10, 0xEE)}), "taken 30", "taken 30"},
        {"10 announced, 11 follow", concat({header10, Bytes(11, 0xEE)}), "taken 30",
         "EnvelopeError { reason: \"trailing bytes after envelope: consumed 30, got 31\" }"},
        {"length 1048577, nothing follows",
         Bytes{0, 0x10, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "PayloadTooLarge { size: 1048577, max: 1048576 }",
         "PayloadTooLarge { size: 1048577, max: 1048576 }"},
    };
    for (const Case& c : cases) {
        auto parsed = Envelope::from_bytes(c.input);
        EXPECT_EQ(
            parsed ? "taken " + std::to_string(parsed->consumed) : parsed.error().debug_string(),
            c.from_bytes)
            << c.name;
        auto exact = Envelope::from_exact_bytes(c.input);
        EXPECT_EQ(exact ? "taken " + std::to_string(c.input.size()) : exact.error().debug_string(),
                  c.from_exact)
            << c.name;
    }

    // What was read writes back the same bytes.
    const Bytes frame = concat({header10, Bytes(10, 0xEE)});
    auto env = Envelope::from_exact_bytes(frame);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->epoch, 7u);
    EXPECT_EQ(env->nonce, (ByteArray<12>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(*env->try_to_bytes(), frame);

    // 1 MiB is the largest payload; the size in the error is capped at u32.
    const Envelope largest{Bytes(1'048'576), 0, {}};
    const Envelope too_large{Bytes(1'048'577), 0, {}};
    // 1048576 bytes of payload and the 20-byte header.
    EXPECT_EQ(largest.try_to_bytes()->size(), 1'048'596u);
    EXPECT_EQ(too_large.try_to_bytes().error(),
              ChannelError::payload_too_large(1'048'577, 1'048'576));
    EXPECT_EQ(*Envelope::try_build_aad(36, 0x01020304), (ByteArray<8>{0, 0, 0, 36, 1, 2, 3, 4}));
    // The low 32 bits of 2^40 are zero, so a plain cast would report a size of 0 here.
    EXPECT_EQ(Envelope::try_build_aad(std::uint64_t{1} << 40, 0).error(),
              ChannelError::payload_too_large(0xFFFF'FFFFu, 1'048'576));
}

TEST(ChannelError, DebugForms) {
    // Two rows exercise the escaping: each quote and backslash in the reason gains a backslash,
    // and the newline becomes a backslash and an n.
    const struct {
        ChannelError error;
        const char* debug;
    } cases[] = {
        {ChannelError::ecdh_failed("invalid peer public key"),
         "EcdhFailed { reason: \"invalid peer public key\" }"},
        {ChannelError::kdf_failed("say \"hi\"\\"), "KdfFailed { reason: \"say \\\"hi\\\"\\\\\" }"},
        {ChannelError::encryption_failed(), "EncryptionFailed"},
        {ChannelError::decryption_failed(), "DecryptionFailed"},
        {ChannelError::envelope_error("x\ny"), "EnvelopeError { reason: \"x\\ny\" }"},
        {ChannelError::payload_too_large(1'048'577, 1'048'576),
         "PayloadTooLarge { size: 1048577, max: 1048576 }"},
        {ChannelError::replay_detected(), "ReplayDetected"},
        {ChannelError::nonce_exhausted(), "NonceExhausted"},
        {ChannelError::epoch_mismatch(0, 3), "EpochMismatch { expected: 0, actual: 3 }"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.debug_string(), c.debug);
}

}  // namespace
