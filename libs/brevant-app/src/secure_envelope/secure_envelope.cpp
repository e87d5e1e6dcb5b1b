/*
 * Seals and opens envelopes for a P-256 wrapping key, and keeps that key as a small JSON record.
 * create() reads back what WrappingKey::record() writes, and the record's backing must match the
 * caller's policy before its key is used. open() runs parse() first, then HPKE with an info value
 * rebuilt from the context, the name and the key's own public half, so the three must match those
 * given to seal(). Texts holding the private key are kept in buffers that are wiped.
 */
#include "brevant_app/secure_envelope/secure_envelope.hpp"

#include "brevant_app/text/base64.hpp"
#include "brevant_app/text/wiping_heap.hpp"
#include "text/wiping_json.hpp"
#include "crypto/cursor.hpp"
#include "crypto/hpke.hpp"
#include "crypto/sha256.hpp"
#include "relvo_mac/armed/sealing_key.hpp"
#include "relvo_mac/envelope/envelope.hpp"

namespace brevant_app::secure_envelope {
namespace {

// These two texts are written into stored records and compared by create(), so changing one makes
// existing records fail with a backing mismatch.
constexpr std::string_view kSecureEnclave = "secure-enclave";
constexpr std::string_view kSoftware = "software";

std::unexpected<SecureEnvelopeError> malformed(std::string_view text) {
    return std::unexpected(SecureEnvelopeError::malformedEnvelope(text));
}

// Wraps the failure in the Error variant that create() returns; malformed() stays with the bare
// type because parse() can fail in no other way.
std::unexpected<Error> bad_record(std::string_view text) {
    return std::unexpected(Error{SecureEnvelopeError::malformedKeyRecord(text)});
}

// Covers the capacity and not just the size, since a longer earlier value may have left bytes past
// the current end. clear() alone would only reset the length.
void wipe_text(std::string& text) noexcept {
    crypto::wipe(text.data(), text.capacity());
    text.clear();
}

}  // namespace

// The view points at a constant, so it stays valid for the whole run of the program.
std::string_view backing(KeyPolicy policy) noexcept {
    return policy == KeyPolicy::requireSecureEnclave ? kSecureEnclave : kSoftware;
}

SecureEnvelopeError SecureEnvelopeError::secureEnclaveUnavailable(std::string_view message) {
    return {Kind::secureEnclaveUnavailable, std::string(message), {}, {}};
}
SecureEnvelopeError SecureEnvelopeError::malformedEnvelope(std::string_view message) {
    return {Kind::malformedEnvelope, std::string(message), {}, {}};
}
SecureEnvelopeError SecureEnvelopeError::malformedKeyRecord(std::string_view message) {
    return {Kind::malformedKeyRecord, std::string(message), {}, {}};
}
SecureEnvelopeError SecureEnvelopeError::keyBackingMismatch(std::string_view expected, std::string_view found) {
    return {Kind::keyBackingMismatch, {}, std::string(expected), std::string(found)};
}

// A backing mismatch carries no message, only its two texts, so it is put together here; the other
// kinds return their message as it is.
std::string SecureEnvelopeError::to_string() const {
    if (kind == Kind::keyBackingMismatch)
        return "keyBackingMismatch(expected: \"" + expected + "\", found: \"" + found + "\")";
    return message;
}

// The conversion to std::string gives every alternative the same return type, which std::visit
// requires.
std::string to_string(const Error& error) {
    return std::visit([](const auto& e) { return std::string(e.to_string()); }, error);
}

// The private key lives behind a unique_ptr, so moving a WrappingKey moves a pointer and not key
// bytes. A moved-from object holds no key, and its accessors must not be called.
WrappingKey::WrappingKey(Kind kind, crypto::p256::PrivateKey key)
    : kind_(kind), key_(std::make_unique<crypto::p256::PrivateKey>(std::move(key))) {}
WrappingKey::WrappingKey(WrappingKey&&) noexcept = default;
WrappingKey& WrappingKey::operator=(WrappingKey&&) noexcept = default;
WrappingKey::~WrappingKey() = default;

WrappingKey WrappingKey::software(crypto::p256::PrivateKey key) { return WrappingKey(Kind::software, std::move(key)); }

const crypto::p256::PublicKey& WrappingKey::public_key() const noexcept { return key_->public_key(); }
const crypto::ByteArray<65>& WrappingKey::recipient_key() const noexcept { return key_->public_key().uncompressed(); }
const crypto::p256::PrivateKey& WrappingKey::private_key() const noexcept { return *key_; }

// The result has the form {"version":1,"backing":"software","keyData":"..."}, with the private
// scalar in Base64. None of the inserted texts needs JSON escaping, which is why plain appending
// is enough.
crypto::SecretBytes WrappingKey::record() const {
    // Written by hand into buffers that wipe themselves: a JSON encoder
    // would leave copies of the key's text behind.
    constexpr std::string_view kHead = R"({"version":1,"backing":")";
    constexpr std::string_view kMiddle = R"(","keyData":")";
    constexpr std::string_view kTail = R"("})";
    const std::string_view backing_text = kind_ == Kind::software ? kSoftware : kSecureEnclave;
    const auto scalar = key_->to_bytes();
    std::string key_text;
    key_text.reserve(64);  // past the short-string buffer, so wiping reaches it
    // A P-256 scalar is 32 bytes, at most 44 characters of Base64, so the text fits the 64
    // reserved. Growing here would free a buffer that wipe_text() can no longer reach.
    text::base64_encode(scalar.view(), key_text);
    crypto::SecretBytes out;
    // Reserving the exact sum lets the appends run without moving the secret to a new buffer: with
    // 44 characters of key text that is 24 + 8 + 13 + 44 + 2 = 91 bytes.
    out.reserve(kHead.size() + backing_text.size() + kMiddle.size() + key_text.size() + kTail.size());
    out.append(crypto::view(kHead));
    out.append(crypto::view(backing_text));
    out.append(crypto::view(kMiddle));
    out.append(crypto::view(key_text));
    out.append(crypto::view(kTail));
    wipe_text(key_text);
    return out;
}

// The checks run in a fixed order: JSON form, field types, Base64, version, backing, and the key
// itself last. A record with several defects reports the first of these, so bad Base64 is named
// before an unsupported version.
std::expected<WrappingKey, Error> WrappingKey::create(crypto::ByteView record, KeyPolicy policy) {
    // The parser's own copies of the key's text, its error's included, are
    // wiped as they go.
    const text::WipingHeap wiping;
    const auto* begin = reinterpret_cast<const char*>(record.data());
    text::WipingJson document;
    try {
        document = text::WipingJson::parse(begin, begin + record.size());
    } catch (const nlohmann::json::parse_error& e) {
        // The parser's own text quotes the last token it read, which may be
        // the key's: where it stopped is description enough.
        return bad_record("Wrapping-key record failed to decode: parse error " + std::to_string(e.id) + " at byte " +
                          std::to_string(e.byte));
    } catch (const nlohmann::json::exception& e) {
        // Reached for parser exceptions of another type, such as the out_of_range thrown for a
        // number like 1e999. Only the id is passed on, as the message may quote the input.
        return bad_record("Wrapping-key record failed to decode: error " + std::to_string(e.id));
    }
    // Wipes the parsed document on every return below. It is declared after the document and the
    // wiping heap, so it is destroyed first, while both still exist.
    struct Wiper {
        text::WipingJson& d;
        ~Wiper() { text::wipe_document(d); }
    } wiper{document};

    // This and the next loop must come before any document["..."]: on a non-object such as an
    // array that access throws, outside the try above, and on a missing key it would insert a
    // null.
    if (!document.is_object()) return bad_record("Wrapping-key record failed to decode: the record isn't a JSON object");
    for (const char* key : {"version", "backing", "keyData"})
        if (!document.contains(key))
            return bad_record(std::string("Wrapping-key record failed to decode: the key \"") + key + "\" is missing");
    const auto& version = document["version"];
    // A float such as 1.0 is refused here, although its value equals 1.
    if (!version.is_number_integer())
        return bad_record("Wrapping-key record failed to decode: \"version\" isn't an integer");
    if (!document["backing"].is_string())
        return bad_record("Wrapping-key record failed to decode: \"backing\" isn't a text");
    if (!document["keyData"].is_string())
        return bad_record("Wrapping-key record failed to decode: \"keyData\" isn't a text");
    auto scalar = text::base64_decode(std::string_view(document["keyData"].get_ref<const text::WipingString&>()));
    if (!scalar)
        return bad_record("Wrapping-key record failed to decode: \"keyData\" isn't Base64");
    // The parser stores non-negative integers as unsigned and negative ones as signed. Reading
    // each in its own type keeps the reported number exact: -1 gives "-1", and values above the
    // signed range don't wrap.
    const std::string version_text =
        version.is_number_unsigned() ? std::to_string(version.get<std::uint64_t>()) : std::to_string(version.get<std::int64_t>());
    if (version_text != "1") return bad_record("Wrapping-key record has unsupported version " + version_text);

    const std::string found(document["backing"].get_ref<const text::WipingString&>());
    // An unknown backing ends here too, as backing() returns only the two known texts. With
    // requireSecureEnclave and a record saying "software", the error has expected "secure-enclave"
    // and found "software".
    if (found != backing(policy))
        return std::unexpected(Error{SecureEnvelopeError::keyBackingMismatch(backing(policy), found)});
    // Past the match above, this is the case where policy and record both say "secure-enclave".
    // Keys here are built only from a software scalar, so it is reported as unavailable.
    if (found != kSoftware)
        return std::unexpected(Error{SecureEnvelopeError::secureEnclaveUnavailable(
            "Secure Enclave required for the keychain envelope wrapping key")});
    auto key = crypto::p256::PrivateKey::from_bytes(scalar->view());
    if (!key) return std::unexpected(Error{key.error()});
    return WrappingKey(Kind::software, std::move(*key));
}

// The layout is 4 bytes of magic, 1 of version, a 2-byte big-endian key length, the encapsulated
// key, then the ciphertext with its tag. Only the form is checked; nothing is decrypted.
std::expected<ParsedEnvelope, SecureEnvelopeError> parse(crypto::ByteView envelope) {
    // A copy of its own, read from index 0 whatever buffer it came in.
    const crypto::Bytes copy(envelope.begin(), envelope.end());
    crypto::ByteReader in(copy);
    // 4 + 1 + 2 = 7. The reads of magic, version and length below are dereferenced unchecked and
    // rely on this test.
    if (copy.size() < 7) return malformed("Envelope shorter than fixed header");
    const auto magic = in.take(4);
    if (!std::equal(magic->begin(), magic->end(), relvo_mac::envelope::kMagic.begin()))
        return malformed("Envelope magic mismatch");
    const auto version = *in.u8();
    if (version != relvo_mac::envelope::kVersion)
        return malformed("Envelope has unsupported version " + std::to_string(version));
    // The bytes 00 41 give 65, the size of an uncompressed P-256 point.
    const std::size_t length = *in.u16_be();
    // The length is at most 65535, so the sum can't overflow. Passing this makes the take() of the
    // key succeed and leaves at least a whole tag as ciphertext.
    if (copy.size() < 7 + length + relvo_mac::envelope::kTagSize) return malformed("Envelope truncated");
    const auto key = *in.take(length);
    // Any X9.63 form of a point passes here; HPKE takes only the
    // uncompressed one.
    if (!crypto::p256::PublicKey::from_sec1(key))
        return malformed("Envelope encapsulated key is not a valid P-256 point");
    const auto ciphertext = in.rest();
    // The header runs through the end of the encapsulated key: 7 + 65 = 72 bytes for an
    // uncompressed point. Each part gets a buffer of its own because the local copy ends with this
    // call.
    return ParsedEnvelope{crypto::Bytes(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(7 + length)),
                          crypto::Bytes(key.begin(), key.end()), crypto::Bytes(ciphertext.begin(), ciphertext.end())};
}

// Hashing the recipient's uncompressed key into the info ties an envelope to that key as well as
// to its context and name.
crypto::Bytes info(std::string_view context, std::string_view name, const crypto::p256::PublicKey& recipient) {
    return relvo_mac::envelope::info(context, name, crypto::sha256(recipient.uncompressed()));
}

std::expected<crypto::SecretBytes, Error> open(crypto::ByteView envelope, std::string_view context,
                                               std::string_view name, const WrappingKey& key) {
    auto parsed = parse(envelope);
    if (!parsed) return std::unexpected(Error{std::move(parsed.error())});
    // The header goes in as associated data, so a changed header byte fails authentication even
    // where parse() accepts it.
    auto opened = crypto::hpke::open_base(parsed->encapsulatedKey, key.private_key(),
                                          info(context, name, key.public_key()), parsed->header, parsed->ciphertext,
                                          crypto::hpke::Aead::Aes256Gcm);
    if (!opened) return std::unexpected(Error{std::move(opened.error())});
    return std::move(*opened);
}

// Both failures are turned into crypto errors: a refused recipient key keeps its own text, while a
// failed sealing gets a fixed one.
std::expected<crypto::Bytes, Error> seal(crypto::ByteView plaintext, std::string_view context, std::string_view name,
                                         const crypto::p256::PublicKey& recipient, crypto::RandomSource& rng) {
    auto to = relvo_mac::armed::SealingKey::from_x963(recipient.uncompressed());
    if (!to) return std::unexpected(Error{crypto::Error{crypto::Errc::invalid_key, to.error().to_string()}});
    auto sealed = relvo_mac::envelope::seal(plaintext, context, name, *to, rng);
    if (!sealed) return std::unexpected(Error{crypto::Error{crypto::Errc::internal, "the envelope couldn't be sealed"}});
    return std::move(*sealed);
}

// The policy is tested first, so no random bytes are drawn for a key that can't be made.
std::expected<WrappingKey, SecureEnvelopeError> make_wrapping_key(KeyPolicy policy, crypto::RandomSource& rng) {
    if (policy == KeyPolicy::requireSecureEnclave)
        return std::unexpected(SecureEnvelopeError::secureEnclaveUnavailable(
            "Secure Enclave required for the keychain envelope wrapping key"));
    return WrappingKey::software(crypto::p256::PrivateKey::generate(rng));
}

// True means well formed only; open() may still fail on the same bytes, for instance with another
// key or name.
bool is_envelope(crypto::ByteView envelope) { return parse(envelope).has_value(); }

}  // namespace brevant_app::secure_envelope
