// The CBOR form of the 32-byte ids: a byte string of exactly 32 bytes. With
// this header included, a StateId or LogicalIdentityId member of a record is
// written and read like any other field.
#pragma once

#include <string>

#include "pelu_types/cbor.hpp"
#include "pelu_types/types/identifiers.hpp"

namespace pelu_types::cbor {

template <class Id>
struct Id32Codec {
    void write(Writer& w, const Id& id) const { w.put_bytes(id.bytes()); }
    ReadResult<Id> read(Reader& r, as<Id>) const {
        auto bytes = byte_array_32.read(r, as<crypto::ByteArray<32>>{});
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return Id(*bytes);
    }
    std::string expecting() const { return byte_array_32.expecting(); }
};

template <>
struct default_codec<types::certified_state::StateId> {
    using type = Id32Codec<types::certified_state::StateId>;
};
template <>
struct default_codec<types::certified_state::LogicalIdentityId> {
    using type = Id32Codec<types::certified_state::LogicalIdentityId>;
};

}  // namespace pelu_types::cbor
