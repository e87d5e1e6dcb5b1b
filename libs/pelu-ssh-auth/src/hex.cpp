/*
 * Forwards this library's hex encoding to the shared crypto helper.
 */
#include "pelu_ssh_auth/hex.hpp"

namespace pelu_ssh_auth::hex {

std::string hex_encode(crypto::ByteView bytes) {
    return crypto::to_hex(bytes);
}

}  // namespace pelu_ssh_auth::hex
