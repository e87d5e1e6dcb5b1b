// The app's envelope opener against the helper's sealer and an independent
// opener, and the wrapping key's record.
#include "brevant_app/secure_envelope/secure_envelope.hpp"

#include <gtest/gtest.h>

#include <string>

#include "envelope_opener.hpp"
#include "relvo_mac/armed/sealing_key.hpp"
#include "relvo_mac/envelope/envelope.hpp"

namespace brevant_app::secure_envelope {
namespace {

using crypto::Bytes;

// The helper's seal() and two-argument info() take no context, so this must equal the one they use
// themselves. With another value here the helper's envelopes would no longer open.
constexpr std::string_view kContext = "com.kolvane.relvo";

// The same seed gives the same key, so a test can rely on seed 7 and ask for seed 8 when it needs
// a different one. The result is dereferenced unchecked, as making a software key is expected to
// succeed.
WrappingKey fixed_key(std::uint64_t seed = 7) {
    crypto::DeterministicRandom rng(seed);
    return *make_wrapping_key(KeyPolicy::softwareForTesting, rng);
}

// Only the generation varies between calls. It goes into account(), the name an envelope is bound
// to, so slot(3) and slot(4) give two names for the same kind and key.
relvo_mac::envelope::Slot slot(std::uint32_t generation = 1) {
    relvo_mac::envelope::Slot s;
    s.kind = relvo_mac::envelope::Kind::Share;
    s.generation = generation;
    s.key.fill(0xab);
    s.key[0] = 0x02;
    return s;
}

// The helper's envelope of `secret` for `key`.
Bytes helper_sealed(crypto::ByteView secret, const WrappingKey& key, const relvo_mac::envelope::Slot& s = slot()) {
    // The helper knows the app's key only by its public X9.63 bytes, so recipient_key() must give
    // a form that from_x963 takes; the private half plays no part in sealing.
    const auto to = relvo_mac::armed::SealingKey::from_x963(key.recipient_key());
    return *relvo_mac::envelope::seal(secret, s, *to);
}

// Gives "parsed" on success, so that one table can hold good and bad envelopes alike. Each failure
// must also be of the malformedEnvelope kind, whatever its text.
std::string envelope_error(crypto::ByteView bytes) {
    auto parsed = parse(bytes);
    if (parsed) return "parsed";
    EXPECT_EQ(parsed.error().kind, SecureEnvelopeError::Kind::malformedEnvelope);
    return parsed.error().message;
}

TEST(SecureEnvelope, ParsingChecksInOrder) {
    const auto key = fixed_key();
    // An empty secret gives the shortest whole envelope: a 7-byte fixed header, a 65-byte
    // uncompressed point and a 16-byte tag, 88 bytes in all. Taking one byte away then has to
    // count as truncation.
    const Bytes good = helper_sealed(crypto::view(std::string_view("")), key);
    ASSERT_EQ(good.size(), 7u + 65 + 16);
    const auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    Bytes off_curve = good;
    // The uncompressed point starts at 7 with its form byte, x fills 8 to 39 and y 40 to 71, so
    // this changes the last byte of y. All lengths stay right, and only the check of the point
    // itself can fail.
    off_curve[7 + 64] ^= 0x01;  // y no longer matches x
    // The seven-byte case has a whole fixed header and nothing behind it, so it is also truncated;
    // that it reports the magic shows which check comes first. Bytes 5 and 6 are the key's length,
    // high byte first: 0xff in byte 5 turns 65 into 0xff41, or 65345, far beyond the 88 bytes
    // there are.
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    } cases[] = {
        {"six bytes", Bytes(good.begin(), good.begin() + 6), "Envelope shorter than fixed header"},
        {"wrong magic in seven bytes", Bytes{'S', 'E', 'N', 'W', 1, 0, 65}, "Envelope magic mismatch"},
        {"version 2", with(4, 2), "Envelope has unsupported version 2"},
        {"version 0", with(4, 0), "Envelope has unsupported version 0"},
        {"one byte short of a tag", Bytes(good.begin(), good.end() - 1), "Envelope truncated"},
        {"a length beyond the bytes", with(5, 0xff), "Envelope truncated"},
        {"key off the curve", off_curve, "Envelope encapsulated key is not a valid P-256 point"},
        {"exactly a header and a tag", good, "parsed"},
    };
    for (const auto& c : cases) EXPECT_EQ(envelope_error(c.bytes), c.error) << c.name;
    EXPECT_TRUE(is_envelope(good));
    // is_envelope looks at the point as well as the magic and the lengths, so bytes that merely
    // have the right layout aren't taken for an envelope.
    EXPECT_FALSE(is_envelope(off_curve));

    // A slice of a larger buffer is read by its own bytes.
    Bytes larger = {0xee, 0xee, 0xee};
    larger.insert(larger.end(), good.begin(), good.end());
    larger.push_back(0xee);
    // The buffer is 3 + 88 + 1 bytes. A parser that counted from the buffer's start, or ran on to
    // its end, would pick up the 0xee bytes around the slice.
    const auto parsed = parse(crypto::ByteView(larger).subspan(3, good.size()));
    ASSERT_TRUE(parsed);
    // The parsed header is the fixed 7 bytes together with the encapsulated key, 72 in all, so the
    // key's bytes stand in both fields. What follows is the ciphertext, here the tag alone.
    EXPECT_EQ(parsed->header, Bytes(good.begin(), good.begin() + 72));
    EXPECT_EQ(parsed->encapsulatedKey, Bytes(good.begin() + 7, good.begin() + 72));
    EXPECT_EQ(parsed->ciphertext, Bytes(good.begin() + 72, good.end()));
}

TEST(SecureEnvelope, InfoIsTheHelpers) {
    const auto key = fixed_key();
    const std::string name = "share/" + std::string(66, 'c') + "/1";
    // "share/" is 6, the hex 66 and "/1" 2, together 74, which is the 0000004a expected as the
    // name's length below.
    ASSERT_EQ(name.size(), 74u);
    const Bytes ours = info(kContext, name, key.public_key());
    ASSERT_EQ(ours.size(), 164u);
    // Each part is led by its length in four bytes, high byte first: 0x19 is 25 for the label,
    // 0x11 is 17 for the context. These first 54 bytes are spelled out; the name and the key's
    // part are covered by comparing with the helper's own result.
    EXPECT_EQ(crypto::to_hex(crypto::ByteView(ours).first(4 + 25 + 4 + 17 + 4)),
              "00000019" + crypto::to_hex(crypto::view("pelu-keychain-envelope-v1")) + "00000011" +
                  crypto::to_hex(crypto::view("com.kolvane.relvo")) + "0000004a");
    const auto id = relvo_mac::armed::SealingKey::from_x963(key.recipient_key())->id();
    EXPECT_EQ(ours, relvo_mac::envelope::info(name, id));
    // A second context shows that both sides put the caller's context into the info, and don't
    // agree merely because of a shared default.
    EXPECT_EQ(info("other", name, key.public_key()), relvo_mac::envelope::info("other", name, id));
}

TEST(SecureEnvelope, OpensOnlyWhatWasSealedForThatNameAndKey) {
    const auto key = fixed_key();
    const auto s = slot(3);
    const std::string secret = "a share of the group's key";
    const Bytes envelope = helper_sealed(crypto::view(secret), key, s);

    const auto opened = open(envelope, kContext, s.account(), key);
    ASSERT_TRUE(opened) << to_string(opened.error());
    EXPECT_EQ(std::string(opened->view().begin(), opened->view().end()), secret);

    // The header bytes 5 and 6 with the key in its compressed form: a
    // valid point, which HPKE then refuses.
    const auto point = crypto::p256::PublicKey::from_sec1(crypto::ByteView(envelope).subspan(7, 65));
    // The length field now says 33 instead of 65 and the header shrinks from 72 to 40 bytes, while
    // the ciphertext is kept as it was. Parsing follows the stated length, so the refusal has to
    // come from opening.
    Bytes shifted(envelope.begin(), envelope.begin() + 5);
    shifted.push_back(0);
    shifted.push_back(33);
    const auto compressed = point->compressed();
    shifted.insert(shifted.end(), compressed.begin(), compressed.end());
    shifted.insert(shifted.end(), envelope.begin() + 72, envelope.end());
    ASSERT_TRUE(is_envelope(shifted));

    Bytes changed_header = envelope;
    changed_header[10] ^= 0x01;  // inside the encapsulated key: another point or none
    Bytes changed_ciphertext = envelope;
    changed_ciphertext.back() ^= 0x01;
    const auto other_key = fixed_key(8);
    // The envelopes and keys are held by reference and must outlive the table. The name is held by
    // value, since account() may hand back a temporary.
    struct Case {
        const char* name;
        const Bytes& envelope;
        std::string_view context;
        std::string name_;
        const WrappingKey& key;
    } cases[] = {
        {"another name", envelope, kContext, slot(4).account(), key},
        {"another context", envelope, "com.kolvane.other", s.account(), key},
        {"another key", envelope, kContext, s.account(), other_key},
        {"a changed tag", changed_ciphertext, kContext, s.account(), key},
        {"bytes 5 and 6 with a shifted key", shifted, kContext, s.account(), key},
    };
    for (const auto& c : cases) {
        const auto r = open(c.envelope, c.context, c.name_, c.key);
        ASSERT_FALSE(r) << c.name;
        // The error is a variant: a crypto::Error means that the envelope parsed and the opening
        // failed, while a SecureEnvelopeError would mean that it never got so far.
        EXPECT_TRUE(std::holds_alternative<crypto::Error>(r.error())) << c.name << ": " << to_string(r.error());
    }
    // A changed header byte is HPKE's failure too, whenever the point
    // still parses.
    for (const std::size_t at : {std::size_t{71}, std::size_t{40}}) {
        Bytes b = envelope;
        b[at] ^= 0x01;
        const auto r = open(b, kContext, s.account(), key);
        ASSERT_FALSE(r);
        // Bytes that no longer parse are refused with the envelope's own error instead, so the
        // kind of error is only checked for those that do.
        if (is_envelope(b)) {
            EXPECT_TRUE(std::holds_alternative<crypto::Error>(r.error())) << at;
        }
    }
}

TEST(SecureEnvelope, SealedHereOpensInTheIndependentOpener) {
    const auto key = fixed_key();
    const std::string name = slot(2).account();
    const std::string secret = "checkpoint bytes";
    const auto sealed = seal(crypto::view(secret), kContext, name, key.public_key());
    // An empty secret is sealed too, since an envelope with nothing but a tag for its ciphertext
    // is still a valid one.
    const auto empty = seal({}, kContext, name, key.public_key());
    ASSERT_TRUE(sealed && empty);
    // And here, under the same context and name only.
    EXPECT_TRUE(open(*sealed, kContext, name, key));
    EXPECT_FALSE(open(*sealed, "another", name, key));

    const auto scalar = key.private_key().to_bytes();
    // The opener is given the scalar, the envelope and the name, but no context, so it opens these
    // only if its own context matches kContext. The inner list holds two objects, which
    // nlohmann::json therefore makes an array, and the answers are read in the same order.
    nlohmann::json request = {{"open",
                               {{{"sk", crypto::to_hex(scalar.view())}, {"envelope", crypto::to_hex(*sealed)}, {"account", name}},
                                {{"sk", crypto::to_hex(scalar.view())}, {"envelope", crypto::to_hex(*empty)}, {"account", name}}}}};
    const auto answer = relvo_mac::test::run_opener(request);
    ASSERT_EQ(answer["opened"].size(), 2u);
    EXPECT_EQ(answer["opened"][0], crypto::to_hex(crypto::view(secret)));
    EXPECT_EQ(answer["opened"][1], "");
}

TEST(SecureEnvelope, RecordsRestoreOnlyUnderTheirPolicy) {
    const auto key = fixed_key();
    const auto record = key.record();
    const std::string text(record.view().begin(), record.view().end());
    const auto scalar = key.private_key().to_bytes();
    const std::string prefix = R"({"version":1,"backing":"software","keyData":")";
    // The key data is 32 bytes, which base64 writes as 44 characters with padding; the last 2 are
    // the closing quote and brace. The size is asserted first because the substr calls here and
    // below count on it.
    ASSERT_EQ(text.size(), prefix.size() + 44 + 2) << text;
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    EXPECT_EQ(text.substr(text.size() - 2), "\"}");
    const auto restored = WrappingKey::create(record.view(), KeyPolicy::softwareForTesting);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->recipient_key(), key.recipient_key());
    EXPECT_EQ(restored->kind(), WrappingKey::Kind::software);

    // A record that is restored after all gives a default error, whose empty text then fails the
    // comparison. std::get throws if the error is the cryptography's, so only records refused
    // before that belong here.
    const auto error_of = [](std::string_view record, KeyPolicy policy) {
        const auto r = WrappingKey::create(crypto::view(record), policy);
        if (r) return SecureEnvelopeError{};
        return std::get<SecureEnvelopeError>(r.error());
    };
    // Real key data goes into the altered records, so that the field changed in each is the only
    // reason to refuse it.
    const std::string key_data = text.substr(prefix.size(), 44);
    const auto decode = SecureEnvelopeError::Kind::malformedKeyRecord;
    // A version of the wrong type is a decoding failure, while a readable but unknown number gets
    // a message of its own; both share one kind. The last record does match its policy, and is
    // refused because there is no Secure Enclave to restore it with.
    struct Case {
        std::string record;
        KeyPolicy policy;
        SecureEnvelopeError::Kind kind;
        std::string starts;
    } cases[] = {
        {R"({"version":2,"backing":"software","keyData":")" + key_data + "\"}", KeyPolicy::softwareForTesting, decode,
         "Wrapping-key record has unsupported version 2"},
        {R"({"version":1,"backing":"software"})", KeyPolicy::softwareForTesting, decode,
         "Wrapping-key record failed to decode: "},
        {"not json", KeyPolicy::softwareForTesting, decode, "Wrapping-key record failed to decode: "},
        {R"({"version":1,"backing":"software","keyData":"not base64!"})", KeyPolicy::softwareForTesting, decode,
         "Wrapping-key record failed to decode: "},
        {R"({"version":"1","backing":"software","keyData":")" + key_data + "\"}", KeyPolicy::softwareForTesting, decode,
         "Wrapping-key record failed to decode: "},
        {R"({"version":1,"backing":"secure-enclave","keyData":")" + key_data + "\"}", KeyPolicy::requireSecureEnclave,
         SecureEnvelopeError::Kind::secureEnclaveUnavailable,
         "Secure Enclave required for the keychain envelope wrapping key"},
    };
    for (const auto& c : cases) {
        const auto e = error_of(c.record, c.policy);
        EXPECT_EQ(e.kind, c.kind) << c.record;
        EXPECT_TRUE(e.message.starts_with(c.starts)) << c.record << " gave " << e.message;
        // A prefix ending in ": " promises a reason after it. The reason's wording is left open,
        // but it mustn't be empty.
        if (c.starts.ends_with(": ")) {
            EXPECT_GT(e.message.size(), c.starts.size()) << c.record;
        }
    }
    // The backing the policy asks for comes first and the one in the record second; the next check
    // swaps both, so mixing them up would show.
    EXPECT_EQ(error_of(text, KeyPolicy::requireSecureEnclave),
              SecureEnvelopeError::keyBackingMismatch("secure-enclave", "software"));
    EXPECT_EQ(error_of(R"({"version":1,"backing":"secure-enclave","keyData":")" + key_data + "\"}",
                       KeyPolicy::softwareForTesting),
              SecureEnvelopeError::keyBackingMismatch("software", "secure-enclave"));
    // A scalar that is no key is the cryptography's own error.
    const auto zero = WrappingKey::create(
        crypto::view(R"({"version":1,"backing":"software","keyData":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})"),
        KeyPolicy::softwareForTesting);
    ASSERT_FALSE(zero);
    EXPECT_TRUE(std::holds_alternative<crypto::Error>(zero.error()));

    // Without a Secure Enclave, asking for one fails with the same message as restoring such a
    // record; no software key is made in its place.
    const auto enclave = make_wrapping_key(KeyPolicy::requireSecureEnclave);
    ASSERT_FALSE(enclave);
    EXPECT_EQ(enclave.error(), SecureEnvelopeError::secureEnclaveUnavailable(
                                   "Secure Enclave required for the keychain envelope wrapping key"));
}

}  // namespace
}  // namespace brevant_app::secure_envelope
