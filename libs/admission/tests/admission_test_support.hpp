// Founders with fixed keys, transcripts over them and error checks shared by
// the admission tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/p256.hpp"
#include "crypto/sha256.hpp"
#include "pelu_admission/error.hpp"
#include "pelu_admission/transcript.hpp"
#include "pelu_types/p256_ecdsa.hpp"

namespace pelu_admission::test {

using Kind = AdmissionError::Kind;
using transcript::FoundingSetupMember;
using transcript::FoundingSetupTranscript;
using transcript::PackageConstructionId;

// A P-256 key pair from a fixed seed.
struct KeyPair {
    std::shared_ptr<crypto::p256::PrivateKey> key;
    Key33 public_key{};

    static KeyPair from_seed(std::string_view seed) {
        auto scalar = crypto::sha256(seed);
        auto key = crypto::p256::PrivateKey::from_bytes(scalar);
        EXPECT_TRUE(key.has_value());
        KeyPair kp{std::make_shared<crypto::p256::PrivateKey>(std::move(*key)), {}};
        kp.public_key = kp.key->public_key().compressed();
        return kp;
    }
    crypto::Bytes sign(crypto::ByteView message) const {
        return pelu_types::p256_ecdsa::sign_low_s_der(*key, message);
    }
};

// A device that can found: its auth key and its setup-channel key.
struct Founder {
    KeyPair auth;
    KeyPair channel;
    const Key33& auth_key() const { return auth.public_key; }
    const Key33& channel_key() const { return channel.public_key; }

    static Founder make(int n) {
        return {KeyPair::from_seed("auth " + std::to_string(n)),
                KeyPair::from_seed("channel " + std::to_string(n))};
    }
};

// Founders 0 … n-1, sorted by auth key so roster position i is founders[i].
inline std::vector<Founder> founders(int n) {
    std::vector<Founder> out;
    for (int i = 0; i < n; ++i) out.push_back(Founder::make(i));
    std::sort(out.begin(), out.end(),
              [](const Founder& a, const Founder& b) { return a.auth_key() < b.auth_key(); });
    return out;
}

inline FoundingSetupMember live_member(const Founder& f, crypto::Bytes descriptor = {},
                                       std::uint8_t rank = 0) {
    auto m = FoundingSetupMember::create(f.auth_key(), std::move(descriptor), f.channel_key(), rank,
                                         false);
    EXPECT_TRUE(m.has_value());
    return *m;
}

// A flat all-live "none-all-live-v1" transcript hosted by founders[host].
inline FoundingSetupTranscript flat_transcript(const std::vector<Founder>& fs, std::size_t host = 0,
                                               std::uint16_t threshold = 2,
                                               std::uint32_t proposal = 7,
                                               const Bytes32& ceremony_id = {}) {
    std::vector<FoundingSetupMember> members;
    for (const auto& f : fs) members.push_back(live_member(f));
    auto t =
        FoundingSetupTranscript::create(ceremony_id, proposal, fs.at(host).auth_key(), threshold,
                                        PackageConstructionId::NoneAllLiveV1, std::move(members));
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().to_string());
    return *t;
}

inline crypto::Bytes bytes_of(const FoundingSetupTranscript& t) {
    auto b = t.to_canonical_bytes();
    EXPECT_TRUE(b.has_value());
    return b.value_or(crypto::Bytes{});
}

// The error of a result that must have failed, as "Kind: text".
template <class T>
std::string error_of(const Result<T>& r) {
    if (r) return "<success>";
    return std::string(debug_string(r.error().kind())) + ": " + r.error().text();
}
inline std::string err(Kind kind, std::string_view text = {}) {
    return std::string(debug_string(kind)) + ": " + std::string(text);
}
inline std::string malformed(std::string_view text) {
    return err(Kind::Malformed, text);
}
inline std::string mismatch(std::string_view text) {
    return err(Kind::Mismatch, text);
}

// Appends `b` after its length as four big-endian bytes.
inline void lp(crypto::Bytes& out, crypto::ByteView b) {
    crypto::append_u32_be(out, static_cast<std::uint32_t>(b.size()));
    crypto::append(out, b);
}

}  // namespace pelu_admission::test
