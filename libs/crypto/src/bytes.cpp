/*
 * Wipes memory, compares byte strings without revealing where they differ, and converts between
 * bytes and hexadecimal text.
 */
#include "crypto/bytes.hpp"

#include <openssl/crypto.h>

#include "crypto/declassify.hpp"

namespace crypto {

// OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is not read
// again.
void wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool ct_equal(ByteView a, ByteView b) noexcept {
    // Lengths are not hidden: a mismatch returns at once.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    // The outcome is public: every caller acts on it in plain sight. What
    // stays hidden is where the inputs differ.
    return declassified(CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string to_hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Takes digits of either case, with no prefix or separators. An odd length or one bad character
// refuses the whole text; empty text gives empty bytes. "3f" becomes 3 << 4 | 15, which is 0x3f.
std::optional<Bytes> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(hex[2 * i]);
        int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace crypto
