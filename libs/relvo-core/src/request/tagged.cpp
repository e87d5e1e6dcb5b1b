/*
 * Hashes a message under a tag with BIP-340 tagged hashing, which separates uses by tag.
 */
#include "relvo_core/request/tagged.hpp"

#include "pelu_types/types/domain_hash.hpp"

namespace relvo_core::request {

crypto::ByteArray<32> tagged(std::string_view tag, crypto::ByteView message) {
    return pelu_types::types::certified_state::bip340_tagged_hash(tag, message);
}

}  // namespace relvo_core::request
