/*
 * Derives keys with HKDF over HMAC-SHA256: extract condenses the input keying material into a
 * 32-byte key, and expand stretches such a key to the length asked for.
 */
#include "crypto/hkdf.hpp"

#include <algorithm>

#include "crypto/hmac.hpp"

namespace crypto {

namespace {
constexpr const char* kTooLong = "HKDF-SHA256 output longer than 8160 bytes";
}

SecretArray<32> hkdf_extract(ByteView salt, ByteView ikm) {
    HmacSha256 h(salt);
    h.update(ikm);
    Digest32 prk = h.finalize();
    SecretArray<32> out(prk);
    // The plain digest is a second copy of the key and would otherwise stay on the stack.
    wipe(prk);
    return out;
}

Result<void> hkdf_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) {
    if (out.size() > kHkdfSha256MaxOutput) return fail(Errc::invalid_input, kTooLong);
    HmacSha256 h(prk);
    Digest32 t{};
    std::size_t done = 0;
    // Each block is the HMAC of the previous block, info and a one-byte counter from 1; the first
    // has no previous block. 42 bytes take all 32 of block 1 and 10 of block 2. The limit of 8160
    // is 255 blocks, so the counter does not wrap while output is still due.
    for (std::uint8_t counter = 1; done < out.size(); ++counter) {
        if (counter > 1) h.update(t);
        h.update(info).update_u8(counter);
        t = h.finalize();
        std::size_t n = std::min(t.size(), out.size() - done);
        std::copy_n(t.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += n;
    }
    wipe(t);
    return {};
}

Result<SecretBytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
    // Checked before the buffer is allocated, so an oversized request reserves no memory.
    if (length > kHkdfSha256MaxOutput) return fail(Errc::invalid_input, kTooLong);
    SecretBytes out(length);
    if (auto r = hkdf_expand(prk, info, out.span()); !r) return std::unexpected(r.error());
    return out;
}

Result<SecretBytes> hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
    if (length > kHkdfSha256MaxOutput) return fail(Errc::invalid_input, kTooLong);
    SecretArray<32> prk = hkdf_extract(salt, ikm);
    return hkdf_expand(prk.view(), info, length);
}

}  // namespace crypto
