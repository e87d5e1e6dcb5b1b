// Members with real P-256 auth keys for the toolkit's tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/p256.hpp"
#include "crypto/random.hpp"
#include "pelu_sessions/sessions/types.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/message.hpp"
#include "pelu_types/session.hpp"

namespace pelu_sessions::test {

using sessions::AuthKey;

struct Member {
    crypto::p256::PrivateKey key;
    AuthKey auth_key;
};

inline std::vector<Member> members(std::size_t n, std::uint64_t seed) {
    crypto::DeterministicRandom rng(seed);
    std::vector<Member> out;
    for (std::size_t i = 0; i < n; ++i) {
        auto key = crypto::p256::PrivateKey::generate(rng);
        const AuthKey auth = key.public_key().compressed();
        out.push_back(Member{std::move(key), auth});
    }
    return out;
}

// What participant i of an in-process run receives: the others' broadcasts
// and the messages they addressed to `me`, sender by sender.
inline std::vector<pelu_types::message::ProtocolMessage> batch_for(
    const std::vector<std::vector<pelu_types::message::ProtocolMessage>>& outgoing, std::size_t i,
    const AuthKey& me) {
    std::vector<pelu_types::message::ProtocolMessage> in;
    for (std::size_t j = 0; j < outgoing.size(); ++j) {
        if (j == i) continue;
        for (const auto& m : outgoing[j])
            if (!m.recipient || *m.recipient == me) in.push_back(m);
    }
    return in;
}

// A 33-byte value that is no compressed point (prefix 0x04).
inline AuthKey not_a_point(std::uint8_t fill = 0x11) {
    AuthKey k{};
    k.fill(fill);
    k[0] = 0x04;
    return k;
}

// The short hex form that error texts name a member by.
inline std::string tag(const AuthKey& k) {
    return pelu_types::session::auth_key_hex_prefix(k);
}

// n − s for the P-256 order n, both 32 bytes big-endian: the high-S twin of a
// low-S signature's s.
inline crypto::ByteArray<32> order_minus(const crypto::ByteArray<32>& s) {
    const auto& n = crypto::p256::order();
    crypto::ByteArray<32> out{};
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        const int d = n[static_cast<std::size_t>(i)] - s[static_cast<std::size_t>(i)] - borrow;
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d & 0xff);
        borrow = d < 0 ? 1 : 0;
    }
    return out;
}

// The display text of a result that must have failed.
template <class T>
std::string error_of(const pelu_types::error::Result<T>& r) {
    EXPECT_FALSE(r.has_value());
    return r ? std::string("<ok>") : r.error().to_string();
}

// The start of an auth key's hex, as the errors name a party.
inline std::string short_tag(const sessions::AuthKey& k) {
    return pelu_types::session::auth_key_hex_prefix(k);
}

// A validation error's text, as the sessions report it.
inline std::string validation(std::string context, std::string message, std::string expected,
                              std::string got, std::optional<std::string> party = std::nullopt) {
    return pelu_types::error::CryptoError::validation(std::move(context), std::move(message),
                                                      std::move(party), std::move(expected),
                                                      std::move(got))
        .to_string();
}

// The text of a reconfiguration step refused in the wrong state.
inline std::string invalid_state(std::string expected, std::string got) {
    return pelu_types::error::CryptoError(pelu_types::error::CryptoError::InvalidState{
                                              std::move(expected), std::move(got),
                                              pelu_types::error::Operation::ReconfigureGroup})
        .to_string();
}

}  // namespace pelu_sessions::test
