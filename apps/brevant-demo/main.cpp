// The demo: runs the most complete path the system has so far and reports
// each check. It prints outcomes and public values only (the group's output
// key, the room id, the signed digest and the signature), never a share,
// nonce or other secret.
#include <cstdio>

#include "crypto/aead.hpp"
#include "crypto/bytes.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/hmac.hpp"
#include "crypto/hpke.hpp"
#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "group_signing.hpp"
#include "pairing.hpp"

namespace {

// Malformed input gives empty bytes and not an error, so a mistyped test vector shows up as a
// failed check.
crypto::Bytes hex(const char* h) {
    return crypto::from_hex(h).value_or(crypto::Bytes{});
}

bool hmac_known_answer() {
    // RFC 4231, test case 2.
    const auto tag =
        crypto::hmac_sha256(crypto::view("Jefe"), crypto::view("what do ya want for nothing?"));
    // The comparison is between texts, so it relies on to_hex() writing lower-case digits.
    return crypto::to_hex(tag) ==
           "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
}

// The arguments are salt (13 bytes), input key (22 bytes), info (10 bytes) and output length. 42
// bytes need two SHA-256 blocks of 32, the second cut to its first 10 bytes.
bool hkdf_known_answer() {
    // RFC 5869, test case 1.
    auto okm = crypto::hkdf(hex("000102030405060708090a0b0c"),
                            hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                            hex("f0f1f2f3f4f5f6f7f8f9"), 42);
    return okm && okm->equals(hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                                  "34007208d5b887185865"));
}

bool aes_gcm_round_trip() {
    auto key = crypto::os_random().array<32>();
    auto nonce = crypto::os_random().array<12>();
    const auto aad = crypto::view("header");
    const auto message = crypto::view("a secret value");
    auto sealed = crypto::aes256gcm_seal(key, nonce, aad, message);
    bool ok = sealed.has_value();
    if (ok) {
        // The intact ciphertext has to be opened first, because the tamper test then changes it in
        // place.
        auto opened = crypto::aes256gcm_open(key, nonce, aad, *sealed);
        ok = opened && opened->equals(message);
        (*sealed)[0] ^= 1;
        // With one bit of the first byte flipped, opening must fail with auth_failed in
        // particular; another error code counts as a failed check too.
        auto tampered = crypto::aes256gcm_open(key, nonce, aad, *sealed);
        ok = ok && !tampered && tampered.error().code == crypto::Errc::auth_failed;
    }
    // A failed seal falls through to this line as well and does not return early, so the key is
    // wiped either way.
    crypto::wipe(key);
    return ok;
}

bool p256_rfc6979() {
    // RFC 6979 A.2.5, message "test": deterministic, and already low-S.
    auto key = crypto::p256::PrivateKey::from_bytes(
        hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"));
    if (!key) return false;
    // RFC 6979 derives the nonce from the key and the message, so r and s can be compared with
    // fixed values. s starts with 01, well below half the curve order, so low-S normalization
    // leaves it as published.
    const auto sig = key->sign(crypto::view("test"));
    return crypto::to_hex(sig.r) ==
               "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367" &&
           crypto::to_hex(sig.s) ==
               "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083";
}

bool p256_sign_verify_ecdh() {
    auto a = crypto::p256::PrivateKey::generate();
    auto b = crypto::p256::PrivateKey::generate();
    const auto message = crypto::view("approve one read");
    const auto der = a.sign_der(message);
    auto parsed = crypto::p256::parse_der(der);
    // The second key stands for a wrong signer: the same message and signature must fail under it.
    bool ok = parsed && parsed->is_low_s() &&
              crypto::p256::verify_der(a.public_key(), message, der) &&
              !crypto::p256::verify_der(b.public_key(), message, der);
    // One side receives the peer's key compressed and the other uncompressed, so this covers both
    // encodings as well as the equality of the two secrets.
    auto ab = a.ecdh(b.public_key().compressed());
    auto ba = b.ecdh(a.public_key().uncompressed());
    return ok && ab && ba && ab->equals(ba->view());
}

bool hpke_round_trip() {
    auto recipient = crypto::p256::PrivateKey::generate();
    const auto info = crypto::view("brevant-demo");
    const auto aad = crypto::view("header");
    const auto secret = crypto::view("a sealed secret");
    auto sealed = crypto::hpke::seal_base(recipient.public_key(), info, aad, secret);
    if (!sealed) return false;
    auto opened = crypto::hpke::open_base(sealed->enc, recipient, info, aad, sealed->ciphertext);
    // The info string feeds HPKE's key schedule, so another value leads to another key and the
    // same ciphertext must not open.
    auto wrong_info = crypto::hpke::open_base(sealed->enc, recipient, crypto::view("other"), aad,
                                              sealed->ciphertext);
    return opened && opened->equals(secret) && !wrong_info;
}

}  // namespace

int main() {
    bool ok = true;
    // A failure is remembered but stops nothing, so the later checks still run and the exit status
    // reports them together.
    auto check = [&](const char* what, bool passed) {
        std::printf("%-40s %s\n", what, passed ? "ok" : "FAILED");
        ok &= passed;
    };
    check("SHA-256 of \"abc\"",
          crypto::to_hex(crypto::sha256("abc")) ==
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    crypto::ByteArray<32> r{};
    crypto::os_random().fill(r);
    // r starts as zeros, so a source that writes nothing is caught. A working one gives 32 zero
    // bytes with a chance of 1 in 2^256.
    check("operating-system random source", r != crypto::ByteArray<32>{});
    check("HMAC-SHA256 (RFC 4231 case 2)", hmac_known_answer());
    check("HKDF-SHA256 (RFC 5869 case 1)", hkdf_known_answer());
    check("AES-256-GCM round trip, tamper refused", aes_gcm_round_trip());
    check("P-256 ECDSA RFC 6979 known answer", p256_rfc6979());
    check("P-256 sign/verify (low-S DER) and ECDH", p256_sign_verify_ecdh());
    check("HPKE P-256/AES-256-GCM round trip", hpke_round_trip());
    std::printf("\nthreshold group: founding ceremony, relay room, approval signature\n");
    // With &= the call is made even after an earlier failure; && in its place could skip it.
    ok &= brevant_demo::run_group_signing();
    std::printf("\npairing: a Mac and an iPhone over a relay in memory\n");
    ok &= brevant_demo::run_pairing();
    std::printf("%s\n", ok ? "brevant-demo: all checks passed" : "brevant-demo: a check failed");
    return ok ? 0 : 1;
}
