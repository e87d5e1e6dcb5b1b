// Small helpers shared by the tests of this library.
#pragma once

#include <stdexcept>
#include <string>

#include "crypto/bytes.hpp"
#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"
#include "quorix_core/identifier.hpp"

namespace quorix_core::test {

inline crypto::Bytes hex(std::string_view h) {
    auto b = crypto::from_hex(h);
    if (!b) throw std::runtime_error("bad hex in test: " + std::string(h));
    return *b;
}

inline crypto::secp256k1::Scalar scalar(std::uint64_t v) {
    return crypto::secp256k1::Scalar::from_u64(v);
}
inline crypto::secp256k1::Point point(std::uint64_t k) {
    return crypto::secp256k1::mul_base(scalar(k));
}
inline identifier::Identifier id(std::uint64_t v) {
    return *identifier::Identifier::create(scalar(v));
}

inline crypto::Bytes concat(std::initializer_list<crypto::ByteView> parts) {
    crypto::Bytes out;
    for (auto p : parts) crypto::append(out, p);
    return out;
}

}  // namespace quorix_core::test
