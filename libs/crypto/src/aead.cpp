/*
 * Seals and opens messages with AES-GCM through OpenSSL's EVP interface, under 128-bit or 256-bit
 * keys. The public functions pick a key size, 16 or 32, and hand over to the shared seal or open.
 * Those check the arguments, set up a fresh cipher context, feed the associated data and then the
 * message, and finish with the tag. A sealed message is the ciphertext followed by its tag, so
 * opening first splits the tag off the end. Bad arguments come back as errors, while a cipher that
 * cannot be fetched goes to ossl::fail_hard.
 */
#include "crypto/aead.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "ossl.hpp"

namespace crypto {

namespace {

const EVP_CIPHER* fetch_cipher(const char* name) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (c == nullptr) ossl::fail_hard("EVP_CIPHER_fetch");
    return c;
}

// Both ciphers are fetched on the first call, whichever one is asked for, and kept for the life of
// the process. Any size but 16 selects AES-256, so callers must pass 16 or 32.
const EVP_CIPHER* cipher_for(std::size_t key_size) {
    static const EVP_CIPHER* aes128 = fetch_cipher("AES-128-GCM");
    static const EVP_CIPHER* aes256 = fetch_cipher("AES-256-GCM");
    return key_size == 16 ? aes128 : aes256;
}

// OpenSSL takes lengths as int; larger inputs are refused rather than cut.
bool fits_int(std::size_t n) {
    return n <= static_cast<std::size_t>(INT_MAX);
}

// Has to run before the cipher is set up: EVP takes the key and nonce as bare pointers and reads
// as many bytes as the cipher expects, so a shorter buffer would be read past its end.
Result<void> check_args(std::size_t want_key, ByteView key, ByteView nonce) {
    if (key.size() != want_key)
        return fail(Errc::invalid_key, want_key == 32 ? "AES-256-GCM key must be 32 bytes"
                                                      : "AES-128-GCM key must be 16 bytes");
    if (nonce.size() != kAesGcmNonceSize)
        return fail(Errc::invalid_input, "AES-GCM nonce must be 12 bytes");
    return {};
}

Result<Bytes> seal(std::size_t key_size, ByteView key, ByteView nonce, ByteView aad,
                   ByteView plaintext) {
    if (auto r = check_args(key_size, key, nonce); !r) return std::unexpected(r.error());
    // The bound on the plaintext includes the tag because open measures ciphertext and tag
    // together; what is sealed here also fits there.
    if (!fits_int(aad.size()) || !fits_int(plaintext.size() + kAesGcmTagSize))
        return fail(Errc::invalid_input, "AES-GCM input too long");
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(Errc::internal, "AES-GCM context allocation failed");
    // The context holds the expanded key; EVP_CIPHER_CTX_free clears it.
    if (EVP_EncryptInit_ex2(ctx.get(), cipher_for(key_size), key.data(), nonce.data(), nullptr) !=
        1)
        return fail(Errc::internal, "AES-GCM init failed");
    int len = 0;
    // A null output pointer marks these bytes as associated data, which is authenticated but not
    // encrypted. GCM needs it before the first message byte.
    if (!aad.empty() &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return fail(Errc::internal, "AES-GCM associated data failed");
    // GCM ciphertext is exactly as long as the plaintext, so one buffer holds both parts, with the
    // tag at offset plaintext.size().
    Bytes out(plaintext.size() + kAesGcmTagSize);
    if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                                static_cast<int>(plaintext.size())) != 1)
        return fail(Errc::internal, "AES-GCM encryption failed");
    // GCM holds back no final block, so a nonzero length would mean bytes written where the tag
    // belongs. The tag can be read only after this call.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1 || len != 0)
        return fail(Errc::internal, "AES-GCM finish failed");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                            out.data() + plaintext.size()) != 1)
        return fail(Errc::internal, "AES-GCM tag failed");
    return out;
}

Result<SecretBytes> open(std::size_t key_size, ByteView key, ByteView nonce, ByteView aad,
                         ByteView sealed) {
    if (auto r = check_args(key_size, key, nonce); !r) return std::unexpected(r.error());
    // Too short to hold a tag counts as failed authentication, like a wrong tag. The check also
    // keeps the subtraction for ct_len from wrapping around. An input of just a tag is an empty
    // message and still has its tag checked.
    if (sealed.size() < kAesGcmTagSize)
        return fail(Errc::auth_failed, "AES-GCM ciphertext shorter than its tag");
    if (!fits_int(aad.size()) || !fits_int(sealed.size()))
        return fail(Errc::invalid_input, "AES-GCM input too long");
    const std::size_t ct_len = sealed.size() - kAesGcmTagSize;
    // OpenSSL's tag control takes a non-const pointer; give it a copy.
    ByteArray<kAesGcmTagSize> tag{};
    std::copy_n(sealed.begin() + static_cast<std::ptrdiff_t>(ct_len), kAesGcmTagSize, tag.begin());

    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(Errc::internal, "AES-GCM context allocation failed");
    if (EVP_DecryptInit_ex2(ctx.get(), cipher_for(key_size), key.data(), nonce.data(), nullptr) !=
        1)
        return fail(Errc::internal, "AES-GCM init failed");
    int len = 0;
    if (!aad.empty() &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return fail(Errc::internal, "AES-GCM associated data failed");
    // The plaintext is decrypted before the tag is known to be good; it lives
    // in a wiping buffer and is cleared on every failure below.
    SecretBytes out(ct_len);
    if (ct_len != 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(),
                                         static_cast<int>(ct_len)) != 1) {
        out.clear();
        return fail(Errc::internal, "AES-GCM decryption failed");
    }
    // The expected tag must be in place before the final call, which compares it with the computed
    // one.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                            tag.data()) != 1) {
        out.clear();
        return fail(Errc::internal, "AES-GCM tag failed");
    }
    // GCM writes nothing at the end; the pointer only has to be valid.
    std::uint8_t none = 0;
    // Until this returns 1 the bytes in out are unauthenticated and must not leave the function.
    if (EVP_DecryptFinal_ex(ctx.get(), &none, &len) != 1) {
        out.clear();
        // A wrong tag is an ordinary outcome, so its entries are dropped from this thread's
        // OpenSSL error queue, where later code could take them for its own failure.
        ERR_clear_error();
        return fail(Errc::auth_failed, "AES-GCM authentication failed");
    }
    return out;
}

}  // namespace

// The caller must not repeat a nonce under one key: with GCM that exposes relations between
// plaintexts and lets tags be forged.
Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
    return seal(32, key, nonce, aad, plaintext);
}
Result<SecretBytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
    return open(32, key, nonce, aad, sealed);
}
Result<Bytes> aes128gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
    return seal(16, key, nonce, aad, plaintext);
}
Result<SecretBytes> aes128gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
    return open(16, key, nonce, aad, sealed);
}

}  // namespace crypto
