// The constant-time check of the app's stored keys: the Base64 of a secret
// scalar both ways, and a software wrapping key's record made from a key
// drawn from secret randomness. Only whether a text is Base64 at all, and
// its padding, are public. (The JSON reader that finds the record's
// "keyData" is outside this check.)
#include "ct.hpp"

#include <string>

#include "brevant_app/secure_envelope/secure_envelope.hpp"
#include "brevant_app/text/base64.hpp"

int main() {
    ct::banner("the app's stored keys");
    namespace text = brevant_app::text;

    for (const std::size_t size : {std::size_t{32}, std::size_t{31}, std::size_t{30}}) {
        ct::SecretRandom rng(0xb64 + size);
        crypto::SecretBytes secret(size);
        rng.fill(secret.span());
        std::string encoded;
        text::base64_encode(secret.view(), encoded);
        auto decoded = text::base64_decode(encoded);
        ct::public_(decoded);
        ct::public_bytes(secret.data(), secret.size());
        if (decoded) ct::public_bytes(decoded->data(), decoded->size());
        ct::check("base64 of a secret, both ways", decoded && decoded->equals(secret.view()));
        ct::public_bytes(encoded.data(), encoded.size());
        crypto::DeterministicRandom plain(0xb64 + size);
        crypto::Bytes expected(size);
        plain.fill(expected);
        ct::check("base64 agrees with the unmarked bytes", encoded == text::base64_encode(expected));
    }

    ct::SecretRandom rng(0x4ec);
    auto key = ct::must(brevant_app::secure_envelope::make_wrapping_key(
        brevant_app::secure_envelope::KeyPolicy::softwareForTesting, rng));
    auto record = key.record();
    ct::public_bytes(record.data(), record.size());
    auto again = brevant_app::secure_envelope::WrappingKey::create(
        record.view(), brevant_app::secure_envelope::KeyPolicy::softwareForTesting);
    ct::check("a record restores its key", again && again->recipient_key() == key.recipient_key());
    return ct::finish("ct-check-brevant_keys");
}
