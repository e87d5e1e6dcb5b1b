// Helpers of the table, screen and worker tests: signed small multiples of a
// base point and a scoped setting of VE_CAPSULE_RELATION_THREADS.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "crypto/secp256k1/point.hpp"
#include "crypto/secp256k1/scalar.hpp"

namespace ve_capsule::testing {

// k·base for a signed k.
inline crypto::secp256k1::Point mul_signed(const crypto::secp256k1::Point& base, std::int64_t k) {
    using crypto::secp256k1::Scalar;
    const std::uint64_t magnitude =
        k < 0 ? 0 - static_cast<std::uint64_t>(k) : static_cast<std::uint64_t>(k);
    const auto p = crypto::secp256k1::mul_var(base, Scalar::from_u64(magnitude));
    return k < 0 ? p.negate() : p;
}

inline crypto::secp256k1::Point g_mul(std::int64_t k) {
    return mul_signed(crypto::secp256k1::Point::generator(), k);
}

// Sets VE_CAPSULE_RELATION_THREADS (or clears it, for nothing) for one scope.
class ThreadsSetting {
public:
    explicit ThreadsSetting(std::optional<std::string> value) {
        if (const char* old = std::getenv(kName)) saved_ = old;
        if (value) {
            ::setenv(kName, value->c_str(), 1);
        } else {
            ::unsetenv(kName);
        }
    }
    ~ThreadsSetting() {
        if (saved_) {
            ::setenv(kName, saved_->c_str(), 1);
        } else {
            ::unsetenv(kName);
        }
    }
    ThreadsSetting(const ThreadsSetting&) = delete;
    ThreadsSetting& operator=(const ThreadsSetting&) = delete;

private:
    static constexpr const char* kName = "VE_CAPSULE_RELATION_THREADS";
    std::optional<std::string> saved_;
};

}  // namespace ve_capsule::testing
