// What the app's key fuzzers check, shared with the tests that replay their
// corpora: every refusal of an envelope, a wrapping-key record, arming-key
// metadata or a stored item is one of the app's own texts (or the key's
// "none"), and whatever is taken writes back to the same thing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brevant_app/keys/approval_key.hpp"
#include "brevant_app/keys/arming_key.hpp"
#include "brevant_app/keys/fakes.hpp"
#include "brevant_app/secure_envelope/secure_envelope.hpp"
#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"

namespace brevant_fuzz {

// The envelope fuzzer's one key and item name: the seeds are sealed to it.
inline const brevant_app::secure_envelope::WrappingKey& fuzz_envelope_key() {
    // Built once, on the first call, from a fixed seed, so each run of the fuzzer and of the
    // replay test gets the same key. Another seed would give another key, and the sealed seeds
    // would then stop at the failed opening instead of getting through it.
    static const auto key = [] {
        crypto::DeterministicRandom rng(0xe7e1);
        return *brevant_app::secure_envelope::make_wrapping_key(
            brevant_app::secure_envelope::KeyPolicy::softwareForTesting, rng);
    }();
    return key;
}
inline constexpr std::string_view kFuzzEnvelopeName = "share/02abababababababababababababababababababababababababababababababab/1";
inline constexpr std::string_view kFuzzEnvelopeContext = "com.kolvane.relvo";

// The version refusal is matched by its start because the version found follows it; the other
// texts must match whole. Rewording one of them in the app makes the fuzzer report it until it is
// changed here too.
inline bool is_envelope_text(const std::string& text) {
    return text == "Envelope shorter than fixed header" || text == "Envelope magic mismatch" ||
           text.starts_with("Envelope has unsupported version ") || text == "Envelope truncated" ||
           text == "Envelope encapsulated key is not a valid P-256 point";
}

// Parses and opens the same bytes, then holds the two results against each other. An input that
// parses but does not open is no finding: most mutated ciphertexts end that way.
inline std::optional<std::string> check_app_envelope(const std::uint8_t* data, std::size_t size) {
    namespace se = brevant_app::secure_envelope;
    const crypto::ByteView input(data, size);
    const auto parsed = se::parse(input);
    if (parsed) {
        // Header and ciphertext joined must give back the whole input, so a byte dropped, repeated
        // or moved between the two parts shows up.
        crypto::Bytes again = parsed->header;
        again.insert(again.end(), parsed->ciphertext.begin(), parsed->ciphertext.end());
        if (again != crypto::Bytes(input.begin(), input.end())) return "the parts aren't the envelope";
        // A ciphertext of exactly 16 bytes passes: it is the tag of an empty plaintext. One of 15
        // is reported.
        if (parsed->ciphertext.size() < 16) return "a ciphertext without its tag was taken";
    } else if (parsed.error().kind != se::SecureEnvelopeError::Kind::malformedEnvelope ||
               !is_envelope_text(parsed.error().message)) {
        return "an envelope refused with " + parsed.error().to_string();
    }
    const auto opened = se::open(input, kFuzzEnvelopeContext, kFuzzEnvelopeName, fuzz_envelope_key());
    if (opened && !parsed) return "an envelope that doesn't parse opened";
    if (!opened) {
        if (const auto* e = std::get_if<se::SecureEnvelopeError>(&opened.error())) {
            // The order matters: parsed.error() may be read only when parsing failed, so `parsed`
            // is tested first.
            if (parsed || *e != parsed.error()) return "opening refused it otherwise than parsing";
        } else if (!parsed) {
            return "HPKE saw an envelope that doesn't parse";
        }
    }
    return std::nullopt;
}

// The key-record fuzzer reads its first byte as which reader, the rest as
// its input.
enum class KeyRecordReader : std::uint8_t { wrapping_key = 0, meta = 1, arming_item = 2, approval_item = 3 };

inline bool is_record_refusal(const brevant_app::secure_envelope::Error& error) {
    namespace se = brevant_app::secure_envelope;
    if (std::holds_alternative<crypto::Error>(error)) return true;  // a scalar that is no key
    // std::get throws when the variant holds another type, so a further alternative in Error needs
    // its own branch above this line.
    const auto& e = std::get<se::SecureEnvelopeError>(error);
    switch (e.kind) {
        case se::SecureEnvelopeError::Kind::malformedKeyRecord:
            return e.message.starts_with("Wrapping-key record failed to decode: ") ||
                   e.message.starts_with("Wrapping-key record has unsupported version ");
        case se::SecureEnvelopeError::Kind::keyBackingMismatch:
            // A mismatch has to name both backings, and they must differ; an error saying it
            // expected what it found is reported.
            return !e.expected.empty() && !e.found.empty() && e.expected != e.found;
        case se::SecureEnvelopeError::Kind::secureEnclaveUnavailable:
            return e.message == "Secure Enclave required for the keychain envelope wrapping key";
        case se::SecureEnvelopeError::Kind::malformedEnvelope:
            // This kind belongs to the envelope reader, so a key record refused with it is a
            // finding.
            return false;
    }
    return false;
}

inline std::optional<std::string> check_app_key_records(const std::uint8_t* data, std::size_t size) {
    namespace se = brevant_app::secure_envelope;
    namespace keys = brevant_app::keys;
    // Without this return, data[0] would be read past the end and size - 1 would wrap round. An
    // input of one byte goes on, with an empty record.
    if (size == 0) return std::nullopt;
    // The remainder gives each first byte a reader: 6 % 4 is 2, the arming item. A fifth reader
    // needs the 4 raised, which also sends existing corpus files to other readers.
    const auto reader = static_cast<KeyRecordReader>(data[0] % 4);
    const crypto::ByteView input(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    switch (reader) {
        case KeyRecordReader::wrapping_key:
            for (const auto policy : {se::KeyPolicy::softwareForTesting, se::KeyPolicy::requireSecureEnclave}) {
                const auto key = se::WrappingKey::create(input, policy);
                if (!key) {
                    if (!is_record_refusal(key.error())) return "a record refused with " + se::to_string(key.error());
                    // A refusal under one policy doesn't end the check; the same bytes are still
                    // tried under the next.
                    continue;
                }
                const auto again = se::WrappingKey::create(key->record().view(), policy);
                // The public keys are compared, not the record bytes, so a record may be rewritten
                // in another form as long as it holds the same key.
                if (!again || again->recipient_key() != key->recipient_key()) return "a record doesn't write back";
            }
            return std::nullopt;
        case KeyRecordReader::meta: {
            const auto meta = keys::ArmingKey::Meta::from_json(text);
            // A second read that fails compares unequal to the metadata taken, so it is reported
            // as well.
            if (meta && keys::ArmingKey::Meta::from_json(meta->to_json()) != meta) return "metadata doesn't write back";
            return std::nullopt;
        }
        case KeyRecordReader::arming_item: {
            auto item = keys::decode_item("arming-fuzz", input);
            if (!item) return std::nullopt;
            keys::FakeKeyStore store;
            keys::FakeAuthenticator person;
            store.put(std::move(*item));
            const auto listed = keys::ArmingKey(store, person).list();
            if (!listed) return "listing a readable item failed";
            // An id is the hex of the SHA-256 of the record's public key, recomputed here from the
            // listed record. An empty list passes, as there is nothing to compare.
            for (const auto& record : *listed)
                if (record.info.id != crypto::to_hex(crypto::sha256(record.public_key))) return "an id isn't its key's";
            return std::nullopt;
        }
        case KeyRecordReader::approval_item: {
            auto item = keys::decode_item(std::string(keys::ApprovalKey::kItem), input);
            if (!item) return std::nullopt;
            keys::FakeKeyStore store;
            keys::FakeAuthenticator person;
            store.put(std::move(*item));
            keys::ApprovalKey key(store, person);
            // Only a refusal is looked into; a signature that is made is not verified here. A
            // refusal may be any ApprovalKey::Failure, but of the AuthErrors only fingers_changed.
            const auto signed_ = key.sign(crypto::view("m"), "approve this change");
            if (!signed_) {
                const auto* failure = std::get_if<keys::ApprovalKey::Failure>(&signed_.error());
                const auto* auth = std::get_if<keys::AuthError>(&signed_.error());
                if (failure == nullptr && (auth == nullptr || *auth != keys::AuthError::fingers_changed()))
                    return "signing refused with something else than none";
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace brevant_fuzz
