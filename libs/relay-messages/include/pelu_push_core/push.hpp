// The statements a device signs when it registers or withdraws a push token
// for waking it. The token has no length field: it runs up to the 8-byte
// time at the end. Keys are 33-byte compressed keys, the time whole seconds
// since the Unix epoch, big-endian.
#pragma once

#include <cstdint>

#include "crypto/bytes.hpp"

namespace pelu_push_core {

// "pelu-push-identity-v1:" ‖ key ‖ token ‖ time: 63 + T bytes.
crypto::Bytes identity_message(const crypto::ByteArray<33>& key, crypto::ByteView token,
                               std::uint64_t time);

// "pelu-push-deregister-v1:" ‖ first key ‖ second key ‖ token ‖ time: 98 + T
// bytes. The device core passes the key named by the deregistration request
// first and the key of its identity statement second.
crypto::Bytes deregister_message(const crypto::ByteArray<33>& first_key,
                                 const crypto::ByteArray<33>& second_key, crypto::ByteView token,
                                 std::uint64_t time);

}  // namespace pelu_push_core
