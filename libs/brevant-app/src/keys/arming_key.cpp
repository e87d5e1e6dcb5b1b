/*
 * Manages the arming keys: any number of wrapping keys in the key store, each under a prefixed
 * random account name with a small JSON record beside it. make() creates a key and writes that
 * record, list() turns stored items back into Records, and unseal() opens a batch of envelopes
 * with one key after a single confirmation. A key's id is the hash of its public key, so it can be
 * worked out again from the item alone. unseal() takes only the account from the Record it is
 * given and reads everything else afresh from the store.
 */
#include "brevant_app/keys/arming_key.hpp"

#include <nlohmann/json.hpp>

#include "brevant_app/text/base64.hpp"
#include "crypto/sha256.hpp"

namespace brevant_app::keys {
namespace {

using secure_envelope::KeyPolicy;
using secure_envelope::SecureEnvelopeError;
using secure_envelope::WrappingKey;

// The policy the app's keys are restored under: this machine has no
// Secure Enclave, so every key is a software key kept in the key folder.
constexpr KeyPolicy kPolicy = KeyPolicy::softwareForTesting;

// A fresh version-4 UUID in its 36-character form.
std::string fresh_account(crypto::RandomSource& rng) {
    // Sixteen random bytes give 32 hex digits, cut 8-4-4-4-12 with four dashes for 36 characters.
    // Byte 6 keeps its low four bits under version 4 and byte 8 its low six under the variant
    // bits: 0xff becomes 0x4f in the first and 0xbf in the second.
    auto b = rng.array<16>();
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    std::string hex = crypto::to_hex(b);
    // The cast to unsigned char matters, as toupper is undefined for a negative char.
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::optional<crypto::Bytes> base64_bytes(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    auto decoded = text::base64_decode(value.get_ref<const std::string&>());
    if (!decoded) return std::nullopt;
    return crypto::Bytes(decoded->view().begin(), decoded->view().end());
}

}  // namespace

std::string_view to_string(ArmingMode mode) noexcept {
    switch (mode) {
        case ArmingMode::anyFinger:
            return "anyFinger";
        case ArmingMode::enrolledFingers:
            return "enrolledFingers";
        case ArmingMode::password:
            return "password";
    }
    // Reached only by a value outside the enumerators. These names are also what Meta stores, so
    // changing one makes the records already written under it unreadable.
    return "password";
}

// Searches by the names to_string gives, so the two directions can't drift apart. A new mode has
// to be added to this list as well as to the switch. The match is exact: "password" is found,
// "Password" is not.
std::optional<ArmingMode> arming_mode_named(std::string_view name) noexcept {
    for (const auto mode : {ArmingMode::anyFinger, ArmingMode::enrolledFingers, ArmingMode::password})
        if (to_string(mode) == name) return mode;
    return std::nullopt;
}

// A SHA-256 digest is 32 bytes, so an id is 64 hex digits.
std::string arming_key_id(crypto::ByteView public_key) { return crypto::to_hex(crypto::sha256(public_key)); }

// An empty optional is left out rather than written as null. Text that isn't valid UTF-8 has its
// bad bytes replaced, where the default handler would throw.
std::string ArmingKey::Meta::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["mode"] = std::string(keys::to_string(mode));
    if (replaces) out["replaces"] = *replaces;
    if (fingers) out["fingers"] = text::base64_encode(*fingers);
    if (publicKey) out["publicKey"] = text::base64_encode(*publicKey);
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ArmingKey::Meta> ArmingKey::Meta::from_json(std::string_view text) {
    // Parsing is told not to throw: malformed text gives a discarded value, which isn't an object
    // and so ends at the next line.
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    const auto mode = document.find("mode");
    if (mode == document.end() || !mode->is_string()) return std::nullopt;
    const auto named = arming_mode_named(mode->get_ref<const std::string&>());
    if (!named) return std::nullopt;
    Meta meta{*named, std::nullopt, std::nullopt, std::nullopt};
    // Absent and null are both "none"; any other value must be of its type.
    if (const auto it = document.find("replaces"); it != document.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        meta.replaces = it->get<std::string>();
    }
    // Both fields hold bytes as base64 and follow one rule: a value that isn't a string or doesn't
    // decode rejects the whole record, not just the field.
    for (auto [key, field] : {std::pair{"fingers", &meta.fingers}, std::pair{"publicKey", &meta.publicKey}}) {
        const auto it = document.find(key);
        if (it == document.end() || it->is_null()) continue;
        *field = base64_bytes(*it);
        if (!*field) return std::nullopt;
    }
    return meta;
}

// A status of 5 with the message "busy" reads "Keychain error 5: busy"; with no message the text
// stops after the number.
std::string ArmingKey::Failure::to_string() const {
    if (kind == Kind::accessControl) return "The arming key's access control couldn't be made.";
    std::string text = "Keychain error " + std::to_string(status);
    if (!message.empty()) text += ": " + message;
    return text;
}

// Names one item exactly, and asks that its attributes agree as well. The name has to be built
// just as make() builds it, prefix then account.
Query ArmingKey::item_query(const std::string& account) {
    auto attributes = base_query();
    attributes.emplace("account", account);
    return Query{std::string(kItemPrefix) + account, false, std::move(attributes)};
}

Attributes ArmingKey::base_query() {
    return {{"service", std::string(kService)}, {"group", std::string(kAccessGroup)}};
}

ArmingKey::ArmingKey(KeyStore& store, Authenticator& authenticator, crypto::RandomSource& rng)
    : store_(store), authenticator_(authenticator), rng_(rng) {}

std::expected<std::vector<ArmingKey::Record>, ArmingKey::Failure> ArmingKey::list() {
    // With all set, the prefix alone is the name asked for, so every arming key of this service
    // and group answers.
    auto found = store_.copy_matching(Query{std::string(kItemPrefix), true, base_query()});
    if (!found) {
        // Having no keys yet is an ordinary state, so it becomes an empty list and not a failure.
        if (found.error().code == kItemNotFound) return std::vector<Record>{};
        return std::unexpected(Failure::keychain(found.error().code, found.error().message));
    }
    const bool touch_id = authenticator_.can_evaluate_biometrics() && authenticator_.biometry_is_touch_id();
    std::vector<Record> records;
    for (const auto& item : *found) {
        if (!item.data) continue;
        const auto account = item.attributes.find("account");
        if (account == item.attributes.end()) continue;
        std::optional<Meta> meta;
        if (const auto generic = item.attributes.find("generic"); generic != item.attributes.end())
            meta = Meta::from_json(generic->second);
        Record record;
        if (meta && meta->publicKey) {
            // A stored public key saves restoring the private one. It must fill the record's
            // fixed-size array exactly, so an item with another length is passed over before the
            // copy.
            if (meta->publicKey->size() != record.public_key.size()) continue;
            std::copy(meta->publicKey->begin(), meta->publicKey->end(), record.public_key.begin());
        } else {
            // Restoring asks nothing of the person.
            auto key = WrappingKey::create(item.data->view(), kPolicy);
            // One item that can't be restored is left out, and the rest are still listed.
            if (!key) continue;
            record.public_key = key->recipient_key();
        }
        record.account = account->second;
        record.info.id = arming_key_id(record.public_key);
        if (meta) {
            record.info.mode = meta->mode;
            record.info.replaces = meta->replaces;
            record.info.fingers = meta->fingers;
        } else {
            // With no readable record the mode has to be assumed from what the machine offers now;
            // replaces and fingers stay empty.
            record.info.mode = touch_id ? ArmingMode::anyFinger : ArmingMode::password;
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Both make() and unseal() take the state from here, so the value stored and the value compared
// are obtained in the same way.
std::optional<crypto::Bytes> ArmingKey::current_fingers() {
    if (!authenticator_.can_evaluate_biometrics()) return std::nullopt;
    return authenticator_.domain_state();
}

std::expected<ArmingKey::Record, ArmingKey::Failure> ArmingKey::make(ArmingMode mode,
                                                                      std::optional<std::string> replaces) {
    // A key not stored lives only here, and its scalar is wiped with it.
    auto key = secure_envelope::make_wrapping_key(kPolicy, rng_);
    Record record;
    record.public_key = key->recipient_key();
    record.info.id = arming_key_id(record.public_key);
    record.info.mode = mode;
    record.info.replaces = std::move(replaces);
    // Only this mode records the fingers; for the others the field stays empty and unseal()
    // compares nothing.
    if (mode == ArmingMode::enrolledFingers) record.info.fingers = current_fingers();
    record.account = fresh_account(rng_);

    // The public key goes into the record so that list() can show the key without restoring it.
    const Meta meta{mode, record.info.replaces, record.info.fingers,
                    crypto::Bytes(record.public_key.begin(), record.public_key.end())};
    auto attributes = base_query();
    attributes.emplace("account", record.account);
    attributes.emplace("generic", meta.to_json());
    const Item item{std::string(kItemPrefix) + record.account, std::move(attributes), key->record()};
    if (auto status = store_.add(item); !status.is_ok()) return std::unexpected(Failure::keychain(status.code, status.message));
    return record;
}

std::expected<std::vector<crypto::SecretBytes>, ArmingKey::UnsealError> ArmingKey::unseal(
    const Record& record, std::span<const std::pair<std::string, crypto::Bytes>> sealed, std::string_view reason) {
    auto found = store_.copy_matching(item_query(record.account));
    if (!found) return std::unexpected(UnsealError{Failure::keychain(found.error().code, found.error().message)});
    if (found->size() != 1 || !found->front().data) return std::unexpected(UnsealError{Failure::keychain(kItemNotFound)});
    const Item& item = found->front();

    auto key = WrappingKey::create(item.data->view(), kPolicy);
    if (!key) {
        // A Secure Enclave key can't be used on this machine: as if it
        // weren't there.
        const auto* mismatch = std::get_if<SecureEnvelopeError>(&key.error());
        if (mismatch != nullptr && mismatch->kind == SecureEnvelopeError::Kind::keyBackingMismatch)
            return std::unexpected(UnsealError{Failure::keychain(kItemNotFound)});
        return std::visit([](auto& e) { return std::unexpected(UnsealError{std::move(e)}); }, key.error());
    }
    std::vector<crypto::SecretBytes> opened;
    // An empty batch ends after the key has been found and restored but before any prompt, so it
    // can still report a missing key without asking the person.
    if (sealed.empty()) return opened;

    // The one confirmation of the batch, at its first opening. A key bound
    // to the enrolled fingers opens only while they are the same.
    std::optional<Meta> meta;
    if (const auto generic = item.attributes.find("generic"); generic != item.attributes.end())
        meta = Meta::from_json(generic->second);
    if (meta && meta->mode == ArmingMode::enrolledFingers && meta->fingers != current_fingers())
        return std::unexpected(UnsealError{AuthError::fingers_changed()});
    if (auto confirmed = authenticator_.authenticate(reason); !confirmed)
        return std::unexpected(UnsealError{std::move(confirmed.error())});

    // Room for the whole batch up front, so that adding a result never moves the secrets already
    // opened to new storage. Results keep the order of sealed: the third envelope's plaintext is
    // the third element.
    opened.reserve(sealed.size());
    for (const auto& [name, envelope] : sealed) {
        auto plaintext = secure_envelope::open(envelope, kContext, name, *key);
        if (!plaintext) {
            // Nothing is handed back in part.
            for (auto& p : opened) wipe(p);
            return std::visit([](auto& e) { return std::unexpected(UnsealError{std::move(e)}); }, plaintext.error());
        }
        opened.push_back(std::move(*plaintext));
    }
    return opened;
}

// Every alternative of the error must have a to_string() of its own, or this won't compile.
std::string to_string(const ArmingKey::UnsealError& error) {
    return std::visit([](const auto& e) { return std::string(e.to_string()); }, error);
}

}  // namespace brevant_app::keys
