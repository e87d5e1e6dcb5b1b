/*
 * Derives a ceremony id as a tagged hash of the room token, so equal tokens give equal ids.
 */
#include "pelu_types/types/ceremony_id.hpp"

#include "pelu_types/types/domain_hash.hpp"

namespace pelu_types::types::ceremony_id {

CeremonyId CeremonyId::from_room_token(crypto::ByteView room_token) {
    return CeremonyId(
        certified_state::bip340_tagged_hash(certified_state::kCeremonyIdTag, room_token));
}

}  // namespace pelu_types::types::ceremony_id
