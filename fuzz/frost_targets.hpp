// What the FROST formats fuzzer checks, shared with the test that replays its
// corpus. The first input byte picks the reader, the rest is its input. The
// package readers are lenient (longer varints than needed, the 0x05 alias of
// an even point, trailing bytes, public key entries in any order): what they
// accept writes to the writer's form, which reads back to an equal value and
// writes again to the same bytes. The share and signature readers are
// canonical: what they accept writes back to exactly the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "quorix_core/keys.hpp"
#include "quorix_core/keys/dkg/round1.hpp"
#include "quorix_core/round1.hpp"
#include "quorix_core/round2.hpp"
#include "quorix_core/signature.hpp"

namespace brevant_fuzz {

namespace frost_detail {

inline crypto::Bytes bytes_of(const crypto::SecretBytes& s) {
    return crypto::Bytes(s.view().begin(), s.view().end());
}
inline const crypto::Bytes& bytes_of(const crypto::Bytes& b) {
    return b;
}

inline bool same(const quorix_core::keys::KeyPackage& a, const quorix_core::keys::KeyPackage& b) {
    return a.identifier() == b.identifier() && a.signing_share() == b.signing_share() &&
           a.verifying_share() == b.verifying_share() &&
           a.verifying_key().element() == b.verifying_key().element() &&
           a.min_signers() == b.min_signers();
}
template <class T>
bool same(const T& a, const T& b) {
    return a == b;
}

// decode → encode → decode gives an equal value, and the writer's form is a
// fixed point.
template <class T>
std::optional<std::string> lenient(const char* name, crypto::ByteView input) {
    auto value = T::deserialize(input);
    if (!value) {
        if (value.error().kind() != quorix_core::Error::Kind::DeserializationError)
            return std::string(name) + ": unexpected error " + value.error().to_string();
        return std::nullopt;
    }
    auto written = value->serialize();
    if (!written) return std::string(name) + ": accepted value does not write";
    const crypto::Bytes first = bytes_of(*written);
    auto again = T::deserialize(first);
    if (!again) return std::string(name) + ": written form does not read back";
    if (!same(*again, *value)) return std::string(name) + ": written form reads back different";
    auto rewritten = again->serialize();
    if (!rewritten || bytes_of(*rewritten) != first)
        return std::string(name) + ": writer's form is not a fixed point";
    return std::nullopt;
}

}  // namespace frost_detail

inline constexpr std::uint8_t kFrostReaders = 6;

inline std::optional<std::string> check_frost_formats(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return std::nullopt;
    const crypto::ByteView input(data + 1, size - 1);
    using namespace quorix_core;
    switch (data[0] % kFrostReaders) {
        case 0:
            return frost_detail::lenient<keys::KeyPackage>("key package", input);
        case 1:
            return frost_detail::lenient<keys::PublicKeyPackage>("public key package", input);
        case 2:
            return frost_detail::lenient<keys::dkg::round1::Package>("DKG round-1 package", input);
        case 3:
            return frost_detail::lenient<round1::SigningCommitments>("signing commitments", input);
        case 4: {
            auto share = round2::SignatureShare::deserialize(input);
            if (share && !crypto::ct_equal(share->serialize(), input))
                return "signature share does not write back to itself";
            return std::nullopt;
        }
        default: {
            auto sig = signature::Signature::deserialize(input);
            if (!sig) return std::nullopt;
            auto written = sig->serialize();
            if (!written || !crypto::ct_equal(*written, input))
                return "signature does not write back to itself";
            return std::nullopt;
        }
    }
}

}  // namespace brevant_fuzz
