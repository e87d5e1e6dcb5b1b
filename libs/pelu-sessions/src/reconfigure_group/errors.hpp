// Error helpers shared by the reconfiguration's source files.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <utility>

#include "crypto/bytes.hpp"
#include "pelu_propagation/certified_edge/helpers.hpp"
#include "pelu_types/error.hpp"
#include "util.hpp"

namespace pelu_sessions::sessions::reconfigure_group::internal {

using pelu_sessions::detail::invalid;

// A step of the reconfiguration that could not be carried out.
inline pelu_types::error::CryptoError reconfigure_error(std::string message) {
    using pelu_types::error::CryptoError;
    return CryptoError::OperationFailed{pelu_types::error::Operation::ReconfigureGroup,
                                        std::move(message), std::nullopt, std::nullopt};
}

inline std::unexpected<pelu_types::error::CryptoError> reconfigure_failed(std::string message) {
    return std::unexpected(reconfigure_error(std::move(message)));
}

// The error of a failed result, passed on.
template <class T>
std::unexpected<pelu_types::error::CryptoError> pass(pelu_types::error::Result<T>& r) {
    return std::unexpected(std::move(r.error()));
}

// "{[2, 17, …], [3, …]}": a key set in ascending order.
inline std::string debug_key_set(const std::set<crypto::ByteArray<33>>& keys) {
    std::string out = "{";
    bool first = true;
    for (const auto& key : keys) {
        if (!first) out += ", ";
        out += pelu_propagation::certified_edge::debug_bytes(key);
        first = false;
    }
    return out + "}";
}

}  // namespace pelu_sessions::sessions::reconfigure_group::internal
