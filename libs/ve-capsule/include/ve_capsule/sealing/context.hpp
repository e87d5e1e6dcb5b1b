// The context a core is sealed and verified under: a domain (1 to 256
// bytes) and binding bytes (at most 65,536), both absorbed into the
// statement transcript so that a proof made for one context never checks
// under another.
#pragma once

#include <cstddef>

#include "crypto/bytes.hpp"
#include "ve_capsule/error.hpp"

namespace ve_capsule::context {

inline constexpr std::size_t kMaxDomainLen = 256;
inline constexpr std::size_t kMaxBindingLen = 65536;

class Context {
public:
    virtual ~Context() = default;
    virtual crypto::ByteView domain() const = 0;
    // The binding bytes, or a failure (reported to the caller as "context
    // binding_bytes failed").
    virtual error::Result<crypto::Bytes> binding_bytes() const = 0;
};

// A context that owns a copy of its domain and binding bytes.
class OwnedContext final : public Context {
public:
    OwnedContext(crypto::ByteView domain, crypto::ByteView binding)
        : domain_(domain.begin(), domain.end()), binding_(binding.begin(), binding.end()) {}

    crypto::ByteView domain() const override { return domain_; }
    error::Result<crypto::Bytes> binding_bytes() const override { return binding_; }
    crypto::ByteView binding() const noexcept { return binding_; }

private:
    crypto::Bytes domain_;
    crypto::Bytes binding_;
};

}  // namespace ve_capsule::context
