/*
 * Checks an envelope that encrypts one payload for up to 16 P-256 keys: sealing draws a content
 * key, encrypts the body with it and wraps it once per reader. The header digest ties the parts
 * together, as the body's associated data and as the front of each wrap's salt. Expected results
 * come from a fixed hex vector, from a byte-level construction written out by hand on the crypto
 * library, and from exact error texts for refused input. Random sources are seeded or scripted, so
 * runs repeat, and the tests share no mutable state.
 */
#include "pelu_envelope/readers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "test_util.hpp"

namespace {

using namespace envelope_test;
using pelu_envelope::EnvelopeError;
using pelu_envelope::readers::KeyAgreement;
using pelu_envelope::readers::ReaderEnvelope;
using pelu_envelope::readers::ReaderKey;

// Copies decrypted bytes out of the secret container into an ordinary vector, so that EXPECT_EQ
// can compare them with the expected payload.
Bytes plain(const crypto::SecretBytes& s) {
    return Bytes(s.view().begin(), s.view().end());
}

// Opening takes a callable instead of a private key: it passes in a public key and gets back the
// shared secret. The lambda holds `key` by reference, so the PrivateKey must outlive every use of
// the returned callable.
KeyAgreement agreement_of(const PrivateKey& key) {
    return [&key](const PublicKey& p) -> std::optional<crypto::SecretArray<32>> {
        auto x = key.ecdh(p);
        if (!x) return std::nullopt;
        return std::move(*x);
    };
}

// Readers with their secret keys.
struct Readers {
    // keys[i] is the secret half of public_keys[i]. When a test seals to public_keys or a prefix
    // of it, i is the slot number too.
    std::vector<PrivateKey> keys;
    std::vector<ReaderKey> public_keys;

    // The generator is local, so the keys depend on `n` and `seed` alone, not on what a test draws
    // elsewhere. The tests seed their own generators with values other than 1, which keeps their
    // nonces and content keys off the stream that made these keys.
    explicit Readers(std::size_t n, std::uint64_t seed = 1) {
        crypto::DeterministicRandom rng(seed);
        for (std::size_t i = 0; i < n; ++i) {
            keys.push_back(PrivateKey::generate(rng));
            public_keys.push_back(keys.back().public_key().compressed());
        }
    }
};

// Exactly 16 bytes. Layout's offsets and the known vector depend on that length, so changing the
// text means redoing both.
const Bytes kDomain = ascii("relvo.v1.message");

// 65 bytes, which the known vector carries as the length field 00000041.
Bytes message_context() {
    Bytes c(65, 0);
    c[0] = 1;
    return c;
}

// Computed with Python's cryptography package from the draws below: header
// digest SHA-256("pelu/envelope/header/v1" ‖ header), the body under the
// content key with the digest as associated data, and each wrap a v3
// ciphertext of the content key under the salt digest ‖ u32 slot.
constexpr std::string_view kKnownEnvelope =
    "01001072656c766f2e76312e6d65737361676500000041010000000000000000000000000000000000000000000000"
    "00"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000002020217e617f0"
    "b6"
    "443928278f96999e69a23a4f2c152bdf6d6cdf66e5b80282d4ed03d65a93977caa3d1b081852ff57a79e465f166057"
    "73"
    "04baead505dd3a48589cf36465666768696a6b6c6d6e6f0000002a39bed154137591f1a8fa2bef74db9ce64cc8ebf6"
    "8a"
    "3a7de9a2ec0dc182cb0caa2c2217249b70a9eefa680000007d046ff03b949241ce1dadd43519e6960e0a85b41a69a0"
    "5c"
    "328103aa2bce1594ca163c4f753a55bf01dc53f6c0b0c7eee78b40c6ff7d25a96e2282b989cef71c144a0001020304"
    "05"
    "060708090a0b1b7bf12bcd5674f4e5d3bbdc8ece2360cb409544caa44c51a49d70f7507abd2af815223f1798564980"
    "7b"
    "31def1ebd37f0000007d04550f471003f3df97c3df506ac797f6721fb1a1fb7b8f6f83d224498a65c88e24136093d7"
    "01"
    "2e509a73715cbd0b00a3cc0ff4b5c01b3ffa196ab1fb327036b8e60c0d0e0f1011121314151617e503bd1a1b8c8a16"
    "53"
    "14985d7aafb083e465c3b1a098cbf5ac47b8a857da880d3389bc77299d6b50ec1056d2ba3e62c3";

// The draws are the nonce, the content key, then per slot the ephemeral
// scalar and the wrap nonce.
TEST(ReaderEnvelope, KnownAnswerAndDrawOrder) {
    const PrivateKey r1 = key_of(0x11);
    const PrivateKey r2 = key_of(0x22);
    Bytes script;
    // The script supplies 12 + 32 + 2·(32 + 12) = 132 bytes. Its runs differ from one another, so
    // draws taken in another order change the output; the nonce 100…111 can be seen in the vector
    // as 64…6f.
    for (int i = 100; i < 112; ++i) script.push_back(static_cast<std::uint8_t>(i));
    for (int i = 200; i < 232; ++i) script.push_back(static_cast<std::uint8_t>(i));
    script.insert(script.end(), 32, 0x01);
    for (int i = 0; i < 12; ++i) script.push_back(static_cast<std::uint8_t>(i));
    script.insert(script.end(), 32, 0x02);
    for (int i = 12; i < 24; ++i) script.push_back(static_cast<std::uint8_t>(i));

    auto rng = crypto::DeterministicRandom::scripted(script);
    // List order fixes the slots: r1 gets slot 0 and r2 slot 1, and the slot number enters each
    // wrap's salt. Reversing the list would change the header and both wraps.
    const std::vector<ReaderKey> readers = {r1.public_key().compressed(),
                                            r2.public_key().compressed()};
    // 26 bytes, so the body with its 16-byte tag is 42 long, the 0000002a after the nonce in the
    // vector.
    const Bytes payload = ascii("approve the read of item 7");
    auto env = ReaderEnvelope::seal(kDomain, message_context(), readers, payload, rng);
    ASSERT_TRUE(env) << error_of(env);
    EXPECT_EQ(crypto::to_hex(env->to_bytes()), kKnownEnvelope);

    // Parsing starts from the constant and not from `env`, so reading is checked against the fixed
    // bytes separately from writing.
    auto parsed = ReaderEnvelope::from_bytes(hex(kKnownEnvelope));
    ASSERT_TRUE(parsed) << error_of(parsed);
    EXPECT_EQ(plain(*parsed->open(readers[0], agreement_of(r1))), payload);
    EXPECT_EQ(plain(*parsed->open(readers[1], agreement_of(r2))), payload);
}

// Opening by hand from the wire bytes: the header digest, the slot's salt,
// the wrap as a v3 ciphertext, then the body.
std::optional<Bytes> hand_open(ByteView wire, std::size_t slot, const PrivateKey& key) {
    // The lengths are used as read, without bounds checks: `wire` must be a complete envelope and
    // `slot` below its reader count. The domain length is two bytes, big-endian, after the version
    // byte.
    const std::size_t d = (std::size_t{wire[1]} << 8) | wire[2];
    const std::size_t c = (std::size_t{wire[3 + d]} << 24) | (std::size_t{wire[4 + d]} << 16) |
                          (std::size_t{wire[5 + d]} << 8) | wire[6 + d];
    const std::size_t n = wire[7 + d + c];
    // The fixed 20 bytes are version 1, domain length 2, context length 4, reader count 1 and
    // nonce 12. With a 16-byte domain, a 65-byte context and three readers the header is 20 + 16 +
    // 65 + 99 = 200 bytes.
    const std::size_t header_len = 20 + d + c + 33 * n;
    // The nonce closes the header, so the digest below covers it as well.
    const ByteView nonce = wire.subspan(header_len - 12, 12);
    const std::size_t b = (std::size_t{wire[header_len]} << 24) |
                          (std::size_t{wire[header_len + 1]} << 16) |
                          (std::size_t{wire[header_len + 2]} << 8) | wire[header_len + 3];
    const ByteView body = wire.subspan(header_len + 4, b);
    // A wrap record is 129 bytes, a four-byte length and 125 of ciphertext, which makes slot k
    // reachable by multiplication. The extra 4 steps over the record's own length field.
    const ByteView wrap = wire.subspan(header_len + 4 + b + 129 * slot + 4, 125);

    const auto digest = crypto::sha256(
        ByteView(concat({crypto::view("pelu/envelope/header/v1"), wire.first(header_len)})));
    // A wrong key or a wrong slot derives another wrapping key, so the GCM tag check fails here
    // and the result is nullopt before the body is touched.
    auto content_key = hand_open_v3(wrap, key, concat({digest, u32_be(slot)}));
    if (!content_key || content_key->size() != 32) return std::nullopt;
    auto payload = crypto::aes256gcm_open(*content_key, nonce, digest, body);
    if (!payload) return std::nullopt;
    return plain(*payload);
}

TEST(ReaderEnvelope, AgreesWithHandWrittenConstructionBothWays) {
    const Readers r(3);
    crypto::DeterministicRandom rng(5);
    const Bytes payload = ascii("payload for three");
    auto env = ReaderEnvelope::seal(kDomain, message_context(), r.public_keys, payload, rng);
    ASSERT_TRUE(env);
    const Bytes wire = env->to_bytes();
    // For this 17-byte payload: 200 of header, 4 + 33 for the body and 387 for the wraps, 624
    // bytes in all.
    EXPECT_EQ(wire.size(), 20 + kDomain.size() + 65 + 33 * 3 + 4 + (payload.size() + 16) + 129 * 3);
    for (std::size_t slot = 0; slot < 3; ++slot)
        EXPECT_EQ(hand_open(wire, slot, r.keys[slot]), payload) << slot;
    // B sits in slot 1: its wrap does not open under slot 0's salt.
    EXPECT_FALSE(hand_open(wire, 0, r.keys[1]));

    // The reverse: an envelope written by hand opens with the library.
    const ByteArray<12> nonce = rng.array<12>();
    // Drawn from the generator that seal has already advanced, so these values continue its
    // stream.
    const ByteArray<32> content_key = rng.array<32>();
    const Bytes context = ascii("ctx");
    // The domain length is written as a zero high byte and one low byte, which holds for domains
    // under 256 bytes. The count byte 2 must match the two keys that follow; the third reader is
    // left out.
    Bytes header = concat({Bytes{1, 0, static_cast<std::uint8_t>(kDomain.size())}, kDomain,
                           u32_be(static_cast<std::uint32_t>(context.size())), context, Bytes{2},
                           r.public_keys[0], r.public_keys[1], nonce});
    // The digest needs the finished header, nonce included, and must exist before the body and the
    // wraps, since both depend on it.
    const auto digest =
        crypto::sha256(ByteView(concat({crypto::view("pelu/envelope/header/v1"), header})));
    const Bytes body = *crypto::aes256gcm_seal(content_key, nonce, digest, payload);
    Bytes built = concat({header, u32_be(static_cast<std::uint32_t>(body.size())), body});
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
        const PrivateKey eph = PrivateKey::generate(rng);
        // The wrap is 65 bytes of ephemeral key, 12 of nonce, 32 of encrypted content key and a
        // 16-byte tag: the 125 written as its length below.
        const Bytes wrap = hand_encrypt_v3(eph, rng.array<12>(), r.keys[slot].public_key(),
                                           concat({digest, u32_be(slot)}), content_key);
        built = concat({built, u32_be(125), wrap});
    }
    auto parsed = ReaderEnvelope::from_bytes(built);
    ASSERT_TRUE(parsed) << error_of(parsed);
    EXPECT_EQ(parsed->header_digest(), digest);
    for (std::size_t slot = 0; slot < 2; ++slot) {
        auto opened = parsed->open(r.public_keys[slot], agreement_of(r.keys[slot]));
        ASSERT_TRUE(opened) << error_of(opened);
        EXPECT_EQ(plain(*opened), payload);
    }
    // Serializing the parsed envelope must give back the input byte for byte, so nothing is lost
    // or normalized on the way.
    EXPECT_EQ(parsed->to_bytes(), built);
}

TEST(ReaderEnvelope, EveryReaderOpensAndNobodyElse) {
    const Readers r(3);
    crypto::DeterministicRandom rng(6);
    auto env = ReaderEnvelope::seal(kDomain, {}, r.public_keys, ascii("hello"), rng);
    ASSERT_TRUE(env);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(plain(*env->open(r.public_keys[i], agreement_of(r.keys[i]))), ascii("hello"));

    const PrivateKey outsider = key_of(0x33);
    int calls = 0;
    // Counts its calls and refuses each one, so a test can tell whether open got as far as the key
    // agreement.
    auto counted = [&](const PublicKey&) -> std::optional<crypto::SecretArray<32>> {
        ++calls;
        return std::nullopt;
    };
    auto r1 = env->open(outsider.public_key().compressed(), counted);
    EXPECT_EQ(r1.error(), EnvelopeError::invalid("this key isn't a reader"));
    // Membership is decided from the public key alone: an outsider is turned away before the key
    // holder is asked for anything.
    EXPECT_EQ(calls, 0);
    // A failing agreement, whatever the caller's reason, is "ecdh".
    auto r2 = env->open(r.public_keys[0], counted);
    EXPECT_EQ(r2.error(), EnvelopeError::crypto("ecdh"));
    EXPECT_EQ(calls, 1);

    // An empty payload is a bare tag and opens to nothing.
    auto empty = ReaderEnvelope::seal(kDomain, {}, r.public_keys, {}, rng);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->body().size(), 16u);
    EXPECT_TRUE(empty->open(r.public_keys[2], agreement_of(r.keys[2]))->empty());

    // Fresh nonce, content key and ephemeral keys every time.
    auto again = ReaderEnvelope::seal(kDomain, {}, r.public_keys, ascii("hello"), rng);
    EXPECT_NE(again->nonce(), env->nonce());
    EXPECT_NE(again->body(), env->body());
    EXPECT_NE(again->wraps()[0], env->wraps()[0]);
}

TEST(ReaderEnvelope, SealLimits) {
    // One more than the limit of 16, so the boundary can be tested from both sides with prefixes
    // of one list.
    const Readers r(17);
    crypto::DeterministicRandom rng(8);
    const std::span<const ReaderKey> all(r.public_keys);
    // A real key with its prefix byte changed to 0x05. Compressed SEC1 points start with 0x02 or
    // 0x03, so the form is refused, whatever x holds.
    const ReaderKey compact = [&] {
        ReaderKey k = r.public_keys[0];
        k[0] = 0x05;
        return k;
    }();
    // The equal keys sit in slots 0 and 2, so comparing neighbours in list order would miss the
    // repeat.
    const std::vector<ReaderKey> repeat = {r.public_keys[0], r.public_keys[1], r.public_keys[0]};
    const std::vector<ReaderKey> with_compact = {r.public_keys[1], compact};
    // The prefix is a proper 0x02 but no curve point has this x, which gets past the form check
    // and reaches the one for a valid P-256 key.
    const std::vector<ReaderKey> with_no_point = {r.public_keys[1], not_a_point()};

    struct Case {
        const char* name;
        Bytes domain;
        Bytes context;
        // A view into the vectors above, which must therefore outlive `cases`.
        std::span<const ReaderKey> readers;
        std::size_t payload;
        std::string text;  // empty: seals
    };
    const Case cases[] = {
        {"16 readers", kDomain, {}, all.first(16), 0, ""},
        {"17 readers", kDomain, {}, all, 0, "envelope reader count"},
        {"no reader", kDomain, {}, all.first(0), 0, "envelope reader count"},
        {"domain 64", Bytes(64, 'd'), {}, all.first(1), 0, ""},
        {"domain 65", Bytes(65, 'd'), {}, all.first(1), 0, "envelope domain length"},
        {"empty domain", {}, {}, all.first(1), 0, "envelope domain length"},
        {"context 4096", kDomain, Bytes(4096, 'c'), all.first(1), 0, ""},
        {"context 4097", kDomain, Bytes(4097, 'c'), all.first(1), 0, "envelope context too long"},
        {"payload 4 MiB", kDomain, {}, all.first(1), 4'194'304, ""},
        {"payload 4 MiB + 1", kDomain, {}, all.first(1), 4'194'305, "envelope payload too long"},
        {"repeat", kDomain, {}, repeat, 0, "envelope readers repeat"},
        {"compact key", kDomain, {}, with_compact, 0, "envelope reader isn't compressed"},
        {"no point", kDomain, {}, with_no_point, 0, "envelope reader isn't a P-256 key"},
        // The first failing rule wins: domain, context, readers, payload.
        {"domain before context", {}, Bytes(4097, 'c'), all.first(0), 0, "envelope domain length"},
        {"readers before payload", kDomain, {}, all.first(0), 4'194'305, "envelope reader count"},
    };
    for (const Case& c : cases) {
        const Bytes payload(c.payload, 0x42);
        auto env = ReaderEnvelope::seal(c.domain, c.context, c.readers, payload, rng);
        if (c.text.empty()) {
            ASSERT_TRUE(env) << c.name << ": " << error_of(env);
            // The largest cases also open and survive the wire.
            const Bytes wire = env->to_bytes();
            auto parsed = ReaderEnvelope::from_bytes(wire);
            ASSERT_TRUE(parsed) << c.name << ": " << error_of(parsed);
            EXPECT_EQ(parsed->to_bytes(), wire) << c.name;
            // Sealing cases have at least one reader, so this can't wrap below zero. They also use
            // prefixes of r.public_keys, which is why r.keys[last] is the matching secret; a new
            // sealing case must keep to that.
            auto last = c.readers.size() - 1;
            auto opened = parsed->open(c.readers[last], agreement_of(r.keys[last]));
            ASSERT_TRUE(opened) << c.name;
            EXPECT_EQ(opened->size(), c.payload) << c.name;
        } else {
            ASSERT_FALSE(env) << c.name;
            EXPECT_EQ(env.error(), EnvelopeError::invalid(c.text)) << c.name;
        }
    }
}

// Offsets into the wire bytes of an envelope with a 16-byte domain, a
// 3-byte context and three readers.
struct Layout {
    // The offsets work out to domain 3, context 23, readers 27, nonce 126 and body 142. The
    // trailing + 4 and + 1 terms skip the length or count field in front of the next part.
    static constexpr std::size_t domain = 3;
    static constexpr std::size_t context = domain + 16 + 4;
    static constexpr std::size_t readers = context + 3 + 1;
    static constexpr std::size_t nonce = readers + 3 * 33;
    static constexpr std::size_t body = nonce + 12 + 4;
};

TEST(ReaderEnvelope, TamperingFailsWhereTheBindingSays) {
    const Readers r(3);
    crypto::DeterministicRandom rng(9);
    auto env = ReaderEnvelope::seal(kDomain, ascii("ctx"), r.public_keys, ascii("payload"), rng);
    ASSERT_TRUE(env);
    const Bytes wire = env->to_bytes();
    // 142 + (7 + 16) = 165, the length field of the first wrap.
    const std::size_t wraps_at = Layout::body + env->body().size();

    // Parse errors get a prefix, so the expectations below also prove that the altered bytes still
    // parsed and that it was open that refused them.
    auto open_as_first = [&](const Bytes& bytes) {
        auto parsed = ReaderEnvelope::from_bytes(bytes);
        if (!parsed) return "parse: " + parsed.error().to_string();
        return error_of(parsed->open(r.public_keys[0], agreement_of(r.keys[0])));
    };
    auto flipped = [&](std::size_t at) {
        Bytes b = wire;
        b[at] ^= 0x01;
        return b;
    };
    EXPECT_EQ(open_as_first(wire), "(success)");
    // The header digest is in the wrap's salt, so a changed domain, context or nonce already stops
    // the wrap from opening. A changed body leaves the digest alone: the wrap opens and the body's
    // own tag fails.
    EXPECT_EQ(open_as_first(flipped(Layout::domain + 5)), "v3 open failed");
    EXPECT_EQ(open_as_first(flipped(Layout::context + 1)), "v3 open failed");
    EXPECT_EQ(open_as_first(flipped(Layout::nonce + 11)), "v3 open failed");
    EXPECT_EQ(open_as_first(flipped(Layout::body + 2)), "envelope body open");

    // Another reader's key replaced by another valid key.
    Bytes replaced = wire;
    const auto other = key_of(0x44).public_key().compressed();
    // Overwrites the third key, at offset 27 + 66 = 93. The first reader still finds its own key
    // in the list, but the digest it derives has changed.
    std::ranges::copy(other, replaced.begin() + Layout::readers + 2 * 33);
    EXPECT_EQ(open_as_first(replaced), "v3 open failed");

    // Swapped wraps: the slot number is in each salt, so neither opens.
    Bytes swapped = wire;
    // Exchanges whole 129-byte records, length fields included, so the envelope keeps its shape
    // and still parses.
    std::swap_ranges(swapped.begin() + static_cast<std::ptrdiff_t>(wraps_at),
                     swapped.begin() + static_cast<std::ptrdiff_t>(wraps_at + 129),
                     swapped.begin() + static_cast<std::ptrdiff_t>(wraps_at + 129));
    auto parsed = ReaderEnvelope::from_bytes(swapped);
    ASSERT_TRUE(parsed);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(error_of(parsed->open(r.public_keys[i], agreement_of(r.keys[i]))),
                  "v3 open failed")
            << i;
}

TEST(ReaderEnvelope, FromBytesRefusesInOrder) {
    const Readers r(1);
    crypto::DeterministicRandom rng(10);
    const Bytes wire =
        ReaderEnvelope::seal(ascii("d"), {}, r.public_keys, ascii("p"), rng)->to_bytes();
    // Layout of `wire`: version, domain "d", context 0, one reader, nonce,
    // body of 17, one wrap.
    const std::size_t body_len_at = 1 + 2 + 1 + 4 + 1 + 33 + 12;
    // 54 + 4 + 17 = 75, so the whole envelope is 75 + 129 = 204 bytes.
    const std::size_t wrap_len_at = body_len_at + 4 + 17;

    // `wire` with the bytes at `at` overwritten, and cut right after them
    // unless `keep_rest`.
    auto edited = [&](std::size_t at, const Bytes& replacement, bool keep_rest = true) {
        Bytes b(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(at));
        b.insert(b.end(), replacement.begin(), replacement.end());
        if (keep_rest)
            b.insert(b.end(), wire.begin() + static_cast<std::ptrdiff_t>(at + replacement.size()),
                     wire.end());
        return b;
    };
    // The declared 124 bytes are really there and nothing follows, so neither the truncation nor
    // the trailing-bytes rule can answer in place of the wrap length rule.
    Bytes short_wrap = edited(wrap_len_at, u32_be(124), false);
    short_wrap.insert(short_wrap.end(), 124, 0x04);

    // Limits are applied to a declared length before the bytes behind it are looked for: context
    // length 4097 with nothing after it is "too long", not "truncated". The body may hold
    // 4'194'304 + 16 = 4'194'320 bytes, so 4'194'321 is one over. A wrap above 125 breaks the
    // field limit, while one below it gets its own text.
    const struct {
        const char* name;
        Bytes bytes;
        const char* text;
    } cases[] = {
        {"empty", {}, "envelope is truncated"},
        {"version 2", edited(0, {2}), "envelope version"},
        {"context length 4097, nothing after", edited(4, u32_be(4097), false),
         "envelope context too long"},
        {"empty domain", concat({Bytes{1, 0, 0}, ByteView(wire).subspan(4)}),
         "envelope domain length"},
        {"no reader", edited(8, {0}), "envelope reader count"},
        {"17 readers", edited(8, {17}), "envelope reader count"},
        {"body too long", edited(body_len_at, u32_be(4'194'321)), "envelope field too long"},
        {"wrap length 126", edited(wrap_len_at, u32_be(126)), "envelope field too long"},
        {"wrap length 124 and 124 bytes", short_wrap, "envelope wrap length"},
        {"one trailing byte", concat({wire, Bytes{0}}), "envelope has trailing bytes"},
    };
    for (const auto& c : cases) {
        auto parsed = ReaderEnvelope::from_bytes(c.bytes);
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error(), EnvelopeError::invalid(c.text)) << c.name;
    }
    // Every cut-off form of a valid envelope is truncated, wherever it ends.
    for (std::size_t n = 0; n < wire.size(); ++n)
        EXPECT_EQ(error_of(ReaderEnvelope::from_bytes(ByteView(wire).first(n))),
                  "envelope is truncated")
            << n;
}

TEST(ReaderEnvelope, WrapSaltAndHeaderBytes) {
    crypto::Digest32 digest{};
    digest.fill(0xAA);
    // The largest slot that fits in four bytes. The salt is the 32 digest bytes followed by the
    // slot, 36 bytes or 72 hex digits.
    auto salt = pelu_envelope::readers::wrap_salt(digest, 0xFFFF'FFFFu);
    ASSERT_TRUE(salt);
    EXPECT_EQ(crypto::to_hex(*salt), std::string(64, 'a') + "ffffffff");
    // The slot parameter accepts 2^32, which needs a fifth byte. It has to be refused: cut to 32
    // bits it would become 0 and share slot 0's salt.
    EXPECT_EQ(pelu_envelope::readers::wrap_salt(digest, std::uint64_t{1} << 32).error(),
              EnvelopeError::invalid("envelope slot"));

    const Readers r(2);
    crypto::DeterministicRandom rng(12);
    auto env = ReaderEnvelope::seal(kDomain, ascii("ctx"), r.public_keys, ascii("x"), rng);
    const Bytes header =
        pelu_envelope::readers::header_bytes(kDomain, ascii("ctx"), r.public_keys, env->nonce());
    EXPECT_EQ(header.size(), 20 + kDomain.size() + 3 + 66);
    const Bytes wire = env->to_bytes();
    // The bytes that header_bytes builds are the very ones that open the wire form, so a digest
    // over either agrees.
    EXPECT_TRUE(std::equal(header.begin(), header.end(), wire.begin()));
}

}  // namespace
