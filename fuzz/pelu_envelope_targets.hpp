// What the pelu-envelope fuzzers check, shared with the test that replays
// their corpora, so a crash input found by a fuzzer fails the normal test run
// too. Each entry returns a description of the broken property, or nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/aead.hpp"
#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "pelu_envelope/p256_encryption.hpp"
#include "pelu_envelope/readers.hpp"

namespace brevant_fuzz {

// The reader the seeds are sealed to: the scalar 11…11.
inline const crypto::p256::PrivateKey& fuzz_reader() {
    static const crypto::p256::PrivateKey key = [] {
        crypto::ByteArray<32> d{};
        d.fill(0x11);
        return std::move(*crypto::p256::PrivateKey::from_bytes(d));
    }();
    return key;
}

// The domain context of the v3 seeds.
inline constexpr std::string_view kFuzzV3Context = "request piece context";

inline bool one_of(const std::string& text, std::initializer_list<std::string_view> known) {
    return std::ranges::find(known, text) != known.end();
}

// from_bytes refuses with one of its own texts, always of kind Invalid; what
// it accepts passes the header rules and writes back to the same bytes; and
// opening it as the seeds' reader fails only with an opening text, or gives a
// payload 16 bytes shorter than the body.
inline std::optional<std::string> check_reader_envelope(const std::uint8_t* data,
                                                        std::size_t size) {
    using namespace pelu_envelope;
    using readers::ReaderEnvelope;
    const crypto::ByteView input(data, size);
    auto env = ReaderEnvelope::from_bytes(input);
    if (!env) {
        if (env.error().kind() != EnvelopeError::Kind::Invalid) return "parse error not Invalid";
        if (!one_of(env.error().to_string(),
                    {"envelope is truncated", "envelope version", "envelope context too long",
                     "envelope reader count", "envelope domain length",
                     "envelope reader isn't a P-256 key", "envelope reader isn't compressed",
                     "envelope readers repeat", "envelope field too long", "envelope wrap length",
                     "envelope has trailing bytes"}))
            return "unexpected parse error: " + env.error().to_string();
        return std::nullopt;
    }
    if (env->to_bytes() != crypto::Bytes(input.begin(), input.end()))
        return "accepted envelope writes different bytes";
    if (!readers::check_header(env->domain(), env->context(), env->readers()))
        return "accepted envelope breaks the header rules";
    if (env->wraps().size() != env->readers().size()) return "wraps and readers differ in number";

    const crypto::p256::PrivateKey& reader = fuzz_reader();
    auto opened =
        env->open(reader.public_key().compressed(),
                  [&](const crypto::p256::PublicKey& p) -> std::optional<crypto::SecretArray<32>> {
                      auto x = reader.ecdh(p);
                      if (!x) return std::nullopt;
                      return std::move(*x);
                  });
    if (!opened) {
        if (!one_of(opened.error().to_string(),
                    {"this key isn't a reader", "invalid v3 ephemeral key", "v3 open failed",
                     "envelope body open"}))
            return "unexpected open error: " + opened.error().to_string();
        return std::nullopt;
    }
    if (opened->size() + 16 != env->body().size()) return "payload and body sizes disagree";
    return std::nullopt;
}

// decrypt refuses with one of its own texts; what it opens is the AES-GCM
// plaintext under the derived key, which seals back to the same bytes.
inline std::optional<std::string> check_v3_ciphertext(const std::uint8_t* data, std::size_t size) {
    namespace v3 = pelu_envelope::p256_encryption;
    const crypto::ByteView input(data, size);
    const crypto::ByteView context = crypto::view(kFuzzV3Context);
    auto plain = v3::decrypt(input, fuzz_reader(), context);
    if (!plain) {
        if (!one_of(plain.error().to_string(),
                    {"short v3 ciphertext", "invalid v3 ephemeral key", "v3 open failed"}))
            return "unexpected decrypt error: " + plain.error().to_string();
        return std::nullopt;
    }
    if (plain->size() + v3::kOverhead != size) return "plaintext length disagrees";
    auto eph = crypto::p256::PublicKey::from_sec1(input.first(65));
    if (!eph) return "opened with an ephemeral key that does not decode";
    auto shared = fuzz_reader().ecdh(*eph);
    if (!shared) return "ecdh failed after a successful open";
    const auto key = v3::derive_key(*shared, context);
    auto sealed = crypto::aes256gcm_seal(key.view(), input.subspan(65, 12), {}, plain->view());
    if (!sealed || !std::ranges::equal(*sealed, input.subspan(77)))
        return "plaintext does not seal back to the ciphertext";
    return std::nullopt;
}

}  // namespace brevant_fuzz
