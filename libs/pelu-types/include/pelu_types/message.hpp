// The message unit of every multi-party ceremony: one party's message of one
// round, to one recipient or to all, with its payload and, once the sender
// adds it, an authentication tag. The reader checks types and presence only;
// whether the keys are valid points or the tag is right is the ceremonies'
// business.
#pragma once

#include <cstdint>
#include <optional>

#include "crypto/bytes.hpp"
#include "pelu_types/cbor.hpp"

namespace pelu_types::message {

struct ProtocolMessage {
    std::uint8_t round = 0;
    crypto::ByteArray<33> sender{};
    std::optional<crypto::ByteArray<33>> recipient;  // absent: to all parties
    crypto::Bytes data;
    std::optional<crypto::Bytes> auth_tag;  // absent until the sender adds it

    bool operator==(const ProtocolMessage&) const = default;

    // Absent optionals are left out of the map; keys that are not field names
    // are read and dropped, so newer peers may add entries.
    static constexpr auto cbor_record() {
        using cbor::field;
        return cbor::record("ProtocolMessage", field("round", &ProtocolMessage::round),
                            field("sender", &ProtocolMessage::sender, cbor::byte_array_33),
                            field("recipient", &ProtocolMessage::recipient, cbor::byte_array_33),
                            field("data", &ProtocolMessage::data, cbor::byte_list),
                            field("auth_tag", &ProtocolMessage::auth_tag, cbor::byte_list))
            .skip_unknown_keys();
    }
};

}  // namespace pelu_types::message
