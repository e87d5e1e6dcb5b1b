#include "pelu_ssh_auth/cc_key.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "crypto/declassify.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/schnorr.hpp"
#include "pelu_ssh_auth/tags.hpp"

namespace pelu_ssh_auth::cc_key {

using crypto::ByteArray;
using crypto::secp256k1::Point;
using crypto::secp256k1::Scalar;

namespace {

// A signing failure with a valid key means the arithmetic itself is broken;
// carrying on could leak the key through a faulty signature.
[[noreturn]] void fatal(std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
}

constexpr std::string_view kCcKeySalt = "pelu-cc-key-v1";

}  // namespace

RelayKey::RelayKey(const Scalar& secret) noexcept : secret_(secret) {
    // d·G is the public key.
    const Point p = crypto::declassified(crypto::secp256k1::mul_base(secret_));
    // BIP-340 keys are the even-Y point: keep n − d when d·G has odd y, so the
    // stored scalar matches the x-only key. The parity is public (it is part
    // of d·G), the negation is branch-free all the same.
    secret_.conditional_negate(p.has_even_y_var() ? 0 : 1);
    xonly_ = p.x_only_var();
    public_key_[0] = 0x02;
    std::copy(xonly_.begin(), xonly_.end(), public_key_.begin() + 1);
}

RelayKey::RelayKey(RelayKey&& other) noexcept
    : secret_(other.secret_), xonly_(other.xonly_), public_key_(other.public_key_) {
    other.clear();
}

RelayKey& RelayKey::operator=(RelayKey&& other) noexcept {
    if (this != &other) {
        clear();
        secret_ = other.secret_;
        xonly_ = other.xonly_;
        public_key_ = other.public_key_;
        other.clear();
    }
    return *this;
}

RelayKey::~RelayKey() {
    clear();
}

void RelayKey::clear() noexcept {
    // Public key first, then the secret scalar.
    crypto::wipe(public_key_);
    crypto::wipe(xonly_);
    secret_.wipe();
}

std::optional<RelayKey> RelayKey::from_secret_bytes(const ByteArray<32>& secret) {
    auto d = Scalar::from_bytes(secret);
    if (!d) return std::nullopt;
    // A zero secret is refused in plain sight.
    const bool zero = crypto::declassified(d->is_zero());
    if (zero) {
        d->wipe();
        return std::nullopt;
    }
    RelayKey key(*d);
    d->wipe();
    return key;
}

std::optional<ByteArray<64>> RelayKey::sign_digest(const ByteArray<32>& digest) const {
    ByteArray<32> secret = secret_.to_bytes();
    static constexpr ByteArray<32> kZeroAux{};
    auto sig = crypto::secp256k1::bip340::sign(secret, digest, kZeroAux);
    crypto::wipe(secret);
    return sig;
}

ByteArray<64> RelayKey::sign_token(crypto::ByteView context, std::uint64_t time,
                                   const ByteArray<32>& nonce) const {
    auto sig = sign_digest(tags::TaggedHash::relay_token(context, public_key_, time, nonce));
    if (!sig) fatal("signing with valid relay key should not fail");
    return *sig;
}

std::optional<CcKey> CcKey::derive(const ByteArray<32>& chain_code, const ByteArray<32>& info) {
    auto prk = crypto::hkdf_extract(crypto::view(kCcKeySalt), chain_code);
    crypto::SecretArray<32> okm;
    if (!crypto::hkdf_expand(prk.view(), info, okm.span())) {
        // 32 bytes is far below HKDF's limit; a failure is OpenSSL breaking.
        fatal("HKDF-SHA256 expansion of the room key failed");
    }
    // Reduced, never refused: an output of n or above still gives a key.
    Scalar d = Scalar::from_bytes_reduce(okm.array());
    crypto::wipe(okm.array());
    // A zero key is refused in plain sight (at odds of 1 in n).
    if (crypto::declassified(d.is_zero())) return std::nullopt;
    return CcKey(RelayKey(d));
}

ByteArray<64> CcKey::sign_signer_auth(crypto::ByteView context, std::uint64_t time) const {
    auto sig = key_.sign_digest(tags::TaggedHash::signer_auth(context, time));
    if (!sig) fatal("signing with valid key should not fail");
    return *sig;
}

ByteArray<64> CcKey::sign_push_register(const ByteArray<32>& context,
                                        const ByteArray<33>& device_key, crypto::ByteView payload,
                                        std::uint64_t time) const {
    auto sig = key_.sign_digest(
        tags::TaggedHash::push_register(context, public_key(), device_key, payload, time));
    if (!sig) fatal("signing with valid key should not fail");
    return *sig;
}

ByteArray<64> CcKey::sign_relay_endorsement(const ByteArray<32>& context,
                                            const ByteArray<33>& relay_public_key) const {
    crypto::Bytes m;
    m.reserve(98);
    crypto::append(m, context);
    crypto::append(m, public_key());
    crypto::append(m, relay_public_key);
    auto sig = key_.sign_digest(tags::tagged_hash("pelu-relay-endorse-v1", m));
    if (!sig) fatal("signing with valid key should not fail");
    return *sig;
}

bool CcKey::verify_with_xonly(const ByteArray<32>& xonly_public_key, const ByteArray<32>& digest,
                              const ByteArray<64>& signature) noexcept {
    if (!Point::lift_x(xonly_public_key)) return false;
    auto r = crypto::secp256k1::FieldElement::from_bytes(crypto::ByteView(signature).first(32));
    if (!r || r->is_zero()) return false;
    auto s = Scalar::from_bytes(crypto::ByteView(signature).last(32));
    if (!s || s->is_zero()) return false;
    return crypto::secp256k1::bip340::verify(xonly_public_key, digest, signature);
}

}  // namespace pelu_ssh_auth::cc_key
