// What the pelu-types fuzzers check, shared with the test that replays their
// corpora, so a crash input found by a fuzzer fails the normal test run too.
// Each entry returns a description of the broken property, or nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/message.hpp"

namespace brevant_fuzz {

namespace cbor = pelu_types::cbor;
using pelu_types::message::ProtocolMessage;

enum class Shade { Light, Dark, Clear };
constexpr auto cbor_enum_variants(Shade) {
    return std::array{cbor::EnumVariant<Shade>{Shade::Light, "light"}, cbor::EnumVariant<Shade>{Shade::Dark, "dark"},
                      cbor::EnumVariant<Shade>{Shade::Clear, "clear"}};
}

struct Inner {
    std::uint16_t n = 0;
    std::optional<bool> flag;
    bool operator==(const Inner&) const = default;
    static constexpr auto cbor_record() {
        return cbor::record("Inner", cbor::field("n", &Inner::n), cbor::field("flag", &Inner::flag));
    }
};

// A stored record with a field of every shape the library's records use, so
// the canonical reader is exercised over all codecs at once.
struct StoredRecord {
    std::uint64_t id = 0;
    std::string name;
    Shade shade = Shade::Light;
    crypto::ByteArray<32> hash{};
    std::optional<crypto::ByteArray<64>> signature;
    crypto::SecretBytes secret;
    crypto::SecretArray<32> secret_code;
    std::vector<crypto::ByteArray<33>> keys;
    std::vector<crypto::ByteArray<32>> ids;
    std::optional<std::vector<cbor::RankEntry>> party_ranks;
    std::vector<Inner> inners;
    std::vector<ProtocolMessage> messages;
    std::uint32_t epoch = 0;

    bool operator==(const StoredRecord& o) const {
        return id == o.id && name == o.name && shade == o.shade && hash == o.hash && signature == o.signature &&
               secret.equals(o.secret.view()) && secret_code.equals(o.secret_code.view()) && keys == o.keys &&
               ids == o.ids && party_ranks == o.party_ranks && inners == o.inners && messages == o.messages &&
               epoch == o.epoch;
    }

    static constexpr auto cbor_record() {
        using cbor::field;
        return cbor::record("StoredRecord", field("id", &StoredRecord::id), field("name", &StoredRecord::name),
                            field("shade", &StoredRecord::shade),
                            field("hash", &StoredRecord::hash, cbor::byte_array_32),
                            field("signature", &StoredRecord::signature, cbor::byte_array_64),
                            field("secret", &StoredRecord::secret, cbor::byte_list),
                            field("secret_code", &StoredRecord::secret_code, cbor::FixedByteListCodec<32>{}),
                            field("keys", &StoredRecord::keys, cbor::vec_byte_array_33),
                            field("ids", &StoredRecord::ids, cbor::vec_byte_array_32),
                            field("party_ranks", &StoredRecord::party_ranks, cbor::option_party_ranks),
                            field("inners", &StoredRecord::inners), field("messages", &StoredRecord::messages),
                            field("epoch", &StoredRecord::epoch).default_if_missing());
    }
};

inline constexpr std::size_t kMessagesCap = 262144;

// The size-capped reader of a list of protocol messages: it never fails other
// than with its documented errors, and what it accepts writes to the
// canonical form, which both readers give back unchanged.
inline std::optional<std::string> check_protocol_messages(const std::uint8_t* data, std::size_t size) {
    const crypto::ByteView input(data, size);
    auto list = cbor::cbor_from_slice_with_max<std::vector<ProtocolMessage>>(input, "protocol messages", kMessagesCap);
    if (!list) {
        const std::string text = list.error().to_string();
        const bool known =
            text.starts_with("serialization error (deserialize, protocol messages): failed to deserialize protocol "
                             "messages payload: ") ||
            text.starts_with("validation error (cbor_payload): ");
        if (!known) return "unexpected error text: " + text;
        return std::nullopt;
    }
    auto bytes = cbor::cbor_to_vec(*list);
    if (!bytes) return "accepted list does not write: " + bytes.error().to_string();
    auto again = cbor::cbor_from_slice_canonical<std::vector<ProtocolMessage>>("messages", "messages", *bytes);
    if (!again) return "written list is not read back canonically: " + again.error().to_string();
    if (*again != *list) return "written list reads back different";
    if (bytes->size() <= kMessagesCap) {
        auto capped = cbor::cbor_from_slice_with_max<std::vector<ProtocolMessage>>(*bytes, "protocol messages",
                                                                                   kMessagesCap);
        if (!capped || *capped != *list) return "written list is not read back by the capped reader";
    }
    return std::nullopt;
}

// The canonical reader: it accepts exactly the writer's bytes.
inline std::optional<std::string> check_canonical(const std::uint8_t* data, std::size_t size) {
    const crypto::ByteView input(data, size);
    auto record = cbor::cbor_from_slice_canonical<StoredRecord>("stored_record", "stored record", input);
    auto capped = cbor::cbor_from_slice_with_max<StoredRecord>(input, "a stored record", size);
    if (!record) {
        const std::string text = record.error().to_string();
        if (!text.starts_with("serialization error (deserialize, cbor): failed to decode stored record: ") &&
            text != "validation error (stored_record): stored record is not canonically encoded (expected canonical "
                    "CBOR encoding, got non-canonical encoding)")
            return "unexpected error text: " + text;
        return std::nullopt;
    }
    auto bytes = cbor::cbor_to_vec(*record);
    if (!bytes) return "accepted record does not write: " + bytes.error().to_string();
    if (!crypto::ct_equal(*bytes, input)) return "canonical reader accepted bytes the writer does not produce";
    if (!capped) return "capped reader refused canonical bytes: " + capped.error().to_string();
    if (!(*capped == *record)) return "the two readers disagree";
    return std::nullopt;
}

}  // namespace brevant_fuzz
