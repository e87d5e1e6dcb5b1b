/*
 * Turns the ECDH shares into three keys by two rounds of HKDF. The first round gives the session
 * key, and the second starts from that key and expands it under two labels. The role flag changes
 * only the order in which the write and read keys are returned, never their bytes.
 */
#include "pelu_channel/kdf.hpp"

#include <string_view>

#include "crypto/cursor.hpp"
#include "crypto/hkdf.hpp"

namespace pelu_channel::kdf {

using error::ChannelError;

namespace {

constexpr std::string_view kSalt = "pelu-channel-v1";
constexpr std::string_view kSessionInfo = "pelu-session-v1";
constexpr std::string_view kWriteInfo = "pelu-epoch-write-v1";
constexpr std::string_view kReadInfo = "pelu-epoch-read-v1";

error::Result<SubKey> expand(const crypto::SecretArray<32>& prk, std::string_view info) {
    crypto::SecretArray<32> out;
    if (!crypto::hkdf_expand(prk.view(), crypto::view(info), out.span()))
        return std::unexpected(ChannelError::kdf_failed("HKDF expansion failed"));
    return SubKey(std::move(out));
}

}  // namespace

error::Result<DerivedKeys> derive_keys_inner(
    std::optional<std::span<const std::uint8_t, 32>> prefix, crypto::ByteView shares,
    std::uint32_t value, bool role) {
    if (shares.empty())
        return std::unexpected(ChannelError::kdf_failed("ECDH share input cannot be empty"));
    // Keeps the cast to the 32-bit length field below from losing bits.
    if (shares.size() > 0xFFFF'FFFFu)
        return std::unexpected(ChannelError::kdf_failed("ECDH shares exceed u32::MAX bytes"));

    // The key material is secret: built in a wiping buffer.
    crypto::SecretByteWriter ikm(32 + 4 + shares.size() + 4);
    if (prefix) ikm.bytes(*prefix);
    // The length marks where the shares end and the value begins: 32 bytes of shares are preceded
    // by 00 00 00 20.
    ikm.u32_be(static_cast<std::uint32_t>(shares.size())).bytes(shares).u32_be(value);

    auto session = expand(crypto::hkdf_extract(crypto::view(kSalt), ikm.view()), kSessionInfo);
    if (!session) return std::unexpected(session.error());
    // Extracted from the session key, not from the shares, so both directional keys follow from
    // the session key alone.
    const crypto::SecretArray<32> prk = crypto::hkdf_extract(crypto::view(kSalt), session->view());
    auto write = expand(prk, kWriteInfo);
    if (!write) return std::unexpected(write.error());
    auto read = expand(prk, kReadInfo);
    if (!read) return std::unexpected(read.error());

    // One end's first key must be the other end's second, so both ends passing the same flag would
    // not match up.
    if (role) return DerivedKeys{std::move(*write), std::move(*read), std::move(*session)};
    return DerivedKeys{std::move(*read), std::move(*write), std::move(*session)};
}

error::Result<DerivedKeys> derive_initial_keys(crypto::ByteView shares, bool role) {
    return derive_keys_inner(std::nullopt, shares, 0, role);
}

}  // namespace pelu_channel::kdf
