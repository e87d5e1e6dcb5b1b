// What the crypto fuzzers check, shared with the test that replays their
// corpora. Each entry returns a description of the broken property, or
// nothing.
#pragma once

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/hpke.hpp"
#include "crypto/p256.hpp"
#include "crypto/secp256k1/point.hpp"

namespace brevant_fuzz {

inline bool is_one_of(const std::string& text, std::initializer_list<std::string_view> known) {
    for (auto k : known)
        if (text == k) return true;
    return false;
}

// Strict DER, a canonical reader: what it accepts writes back to exactly the
// input, and its raw form reads back to the same signature.
inline std::optional<std::string> check_der(const std::uint8_t* data, std::size_t size) {
    const crypto::ByteView input(data, size);
    auto sig = crypto::p256::parse_der(input);
    if (!sig) {
        const std::string& text = sig.error().to_string();
        if (!text.starts_with("DER signature: ") && text != "signature value out of range")
            return "unexpected error text: " + text;
        return std::nullopt;
    }
    if (!crypto::ct_equal(sig->to_der(), input))
        return "accepted DER does not write back to itself";
    auto raw = crypto::p256::Signature::from_raw(sig->to_raw());
    if (!raw || !(*raw == *sig)) return "accepted signature does not survive its raw form";
    if (sig->low_s().is_low_s() != true) return "low_s() is not low";
    return std::nullopt;
}

namespace detail {

// OpenSSL's reading of a SEC1 point of secp256k1, for the comparison: the
// uncompressed form, or nothing when it refuses the bytes.
inline std::optional<crypto::Bytes> openssl_secp256k1(crypto::ByteView bytes) {
    struct Free {
        void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
        void operator()(EC_POINT* p) const { EC_POINT_free(p); }
    };
    static const std::unique_ptr<EC_GROUP, Free> group(EC_GROUP_new_by_curve_name(NID_secp256k1));
    std::unique_ptr<EC_POINT, Free> p(EC_POINT_new(group.get()));
    if (EC_POINT_oct2point(group.get(), p.get(), bytes.data(), bytes.size(), nullptr) != 1 ||
        EC_POINT_is_on_curve(group.get(), p.get(), nullptr) != 1 ||
        EC_POINT_is_at_infinity(group.get(), p.get()) == 1)
        return std::nullopt;
    crypto::Bytes out(65);
    if (EC_POINT_point2oct(group.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                           out.size(), nullptr) != 65)
        return std::nullopt;
    return out;
}

}  // namespace detail

// SEC1 points of P-256 and secp256k1. Both readers are canonical for the
// forms they accept: a point writes back to the input in its own form. The
// secp256k1 reader accepts exactly what OpenSSL's accepts among 0x02, 0x03
// and 0x04 encodings, with the same point. The compact P-256 form (0x05 and
// x) names one point of that x, whose compact form is the input again.
inline std::optional<std::string> check_sec1(const std::uint8_t* data, std::size_t size) {
    const crypto::ByteView input(data, size);

    auto p256 = crypto::p256::PublicKey::from_sec1_or_compact(input);
    if (p256) {
        const auto c = p256->compressed();
        const auto& u = p256->uncompressed();
        if (input[0] == 0x05) {
            if (!std::equal(c.begin() + 1, c.end(), input.begin() + 1))
                return "P-256 compact key changed its x";
            crypto::ByteArray<33> compact = c;
            compact[0] = 0x05;
            auto again = crypto::p256::PublicKey::from_compact(compact);
            if (!again || !(*again == *p256)) return "P-256 compact key does not read back";
        } else if (size == 33 ? !crypto::ct_equal(c, input) : !crypto::ct_equal(u, input)) {
            return "P-256 key does not write back to itself";
        }
        if (!(crypto::p256::PublicKey::from_sec1(c) == p256))
            return "P-256 compressed form reads back differently";
    } else if (!p256.error().to_string().starts_with("P-256 public key") &&
               !p256.error().to_string().starts_with("compressed P-256 public key") &&
               !p256.error().to_string().starts_with("uncompressed P-256 public key") &&
               !p256.error().to_string().starts_with("compact P-256 public key")) {
        return "unexpected P-256 error text: " + p256.error().to_string();
    }

    auto k1 = crypto::secp256k1::Point::from_sec1(input);
    if (k1) {
        const auto c = k1->to_compressed();
        const auto u = k1->to_uncompressed();
        if (!c || !u) return "secp256k1 reader accepted the identity";
        if (size == 33 ? !crypto::ct_equal(*c, input) : !crypto::ct_equal(*u, input))
            return "secp256k1 point does not write back to itself";
    }
    const bool sec1_form = size > 0 && ((size == 33 && (input[0] == 0x02 || input[0] == 0x03)) ||
                                        (size == 65 && input[0] == 0x04));
    if (sec1_form) {
        const auto theirs = detail::openssl_secp256k1(input);
        if (theirs.has_value() != k1.has_value())
            return k1 ? "secp256k1 point accepted that OpenSSL refuses"
                      : "secp256k1 point refused that OpenSSL accepts";
        if (k1 && !crypto::ct_equal(*k1->to_uncompressed(), *theirs))
            return "secp256k1 point differs from OpenSSL's";
    } else if (k1) {
        return "secp256k1 reader accepted a form other than 0x02, 0x03, 0x04";
    }
    return std::nullopt;
}

// The recipient of the HPKE fuzzer: a fixed key, derived from fixed bytes.
inline const crypto::p256::PrivateKey& hpke_recipient() {
    static const crypto::p256::PrivateKey key =
        std::move(*crypto::hpke::derive_key_pair(crypto::ByteArray<32>{0x48, 0x50, 0x4B, 0x45}));
    return key;
}
inline constexpr std::string_view kHpkeInfo = "brevant fuzz";

// Input: enc (65 bytes), one byte n, n bytes of associated data, the
// ciphertext. Open refuses with its own texts; what it opens no longer opens
// with the last byte of the tag changed, and opens the same through a
// recipient context.
inline std::optional<std::string> check_hpke_open(const std::uint8_t* data, std::size_t size) {
    const crypto::ByteView input(data, size);
    const crypto::ByteView enc = input.first(std::min<std::size_t>(size, crypto::hpke::kEncSize));
    crypto::ByteView rest = input.subspan(enc.size());
    const std::size_t aad_size = rest.empty() ? 0 : std::min<std::size_t>(rest[0], rest.size() - 1);
    const crypto::ByteView aad = rest.empty() ? rest : rest.subspan(1, aad_size);
    const crypto::ByteView ciphertext = rest.empty() ? rest : rest.subspan(1 + aad_size);
    const auto& key = hpke_recipient();

    auto opened = crypto::hpke::open_base(enc, key, crypto::view(kHpkeInfo), aad, ciphertext);
    if (!opened) {
        if (!is_one_of(opened.error().to_string(),
                       {"HPKE encapsulated key is not a valid P-256 point", "HPKE open failed"}))
            return "unexpected HPKE error text: " + opened.error().to_string();
        return std::nullopt;
    }
    if (ciphertext.size() < 16) return "HPKE opened a ciphertext shorter than its tag";
    crypto::Bytes changed(ciphertext.begin(), ciphertext.end());
    changed.back() ^= 1;
    if (crypto::hpke::open_base(enc, key, crypto::view(kHpkeInfo), aad, changed))
        return "HPKE opened a ciphertext with a changed tag";
    auto context = crypto::hpke::setup_base_recipient(enc, key, crypto::view(kHpkeInfo));
    if (!context) return "HPKE context refused an enc that open_base took";
    auto again = context->open(aad, ciphertext);
    if (!again || !again->equals(opened->view())) return "HPKE context opens differently";
    return std::nullopt;
}

}  // namespace brevant_fuzz
