// Fixtures shared by the key-share tests: real P-256 auth keys and a small
// valid share to start from.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "common_test_util.hpp"
#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "pelu_types/types/keyshare.hpp"

namespace pelu_types::types::keyshare {
// A failing comparison must not dump the secret bytes into the test log.
inline void PrintTo(const KeyShare& s, std::ostream* os) {
    *os << "KeyShare(threshold " << s.threshold << ", total_parties " << s.total_parties
        << ", rank " << s.rank.to_string() << ", epoch " << s.group_epoch << ")";
}
}  // namespace pelu_types::types::keyshare

namespace pelu_types::test {

using types::keyshare::AuthKey;
using types::keyshare::KeyShare;
using types::keyshare::PartyRank;
using types::share_rank::ShareRank;

// The compressed public keys of the P-256 private scalars 1 … 12, in
// ascending byte order.
inline const std::vector<AuthKey>& sorted_keys() {
    static const std::vector<AuthKey> keys = [] {
        std::vector<AuthKey> out;
        for (std::uint8_t k = 1; k <= 12; ++k) {
            crypto::ByteArray<32> scalar{};
            scalar[31] = k;
            out.push_back(crypto::p256::PrivateKey::from_bytes(scalar)->public_key().compressed());
        }
        std::sort(out.begin(), out.end());
        return out;
    }();
    return keys;
}

inline std::vector<AuthKey> roster(std::size_t n) {
    return {sorted_keys().begin(), sorted_keys().begin() + static_cast<std::ptrdiff_t>(n)};
}

// 0x02 followed by an x coordinate above the field prime: never a point.
inline AuthKey invalid_key() {
    AuthKey k{};
    k.fill(0xff);
    k[0] = 0x02;
    return k;
}

inline crypto::ByteArray<32> filled32(std::uint8_t v) {
    return crypto::testing::filled<32>(v);
}

inline crypto::SecretBytes party_bytes(std::size_t n = 5, std::uint8_t first = 1) {
    crypto::SecretBytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

inline std::vector<PartyRank> ranks_of(const std::vector<AuthKey>& keys,
                                       const std::vector<std::uint8_t>& ranks) {
    std::vector<PartyRank> out;
    for (std::size_t i = 0; i < keys.size() && i < ranks.size(); ++i)
        out.push_back({keys[i], ShareRank(ranks[i])});
    return out;
}

// Threshold 2 of 3, owner the first key, rank 0, no ranks or wallet code.
inline KeyShare flat_share() {
    auto s = KeyShare::create(party_bytes(), sorted_keys()[0], 2, 3, filled32(0x47), filled32(0xcc),
                              ShareRank(0), roster(3));
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return std::move(*s);
}

// Threshold 2 of 3 with ranks [0, 1, 1]; the owner is the key at `owner`.
inline KeyShare ranked_share(std::size_t owner = 0) {
    auto s =
        KeyShare::new_with_party_ranks(party_bytes(), sorted_keys()[owner], 2, 3, filled32(0x47),
                                       filled32(0xcc), roster(3), ranks_of(roster(3), {0, 1, 1}));
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return std::move(*s);
}

inline std::string prefix(const AuthKey& k) {
    return crypto::to_hex(crypto::ByteView(k).first(4));
}

}  // namespace pelu_types::test
