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
#include "pelu_types/types/active_certified_state.hpp"
#include "pelu_types/types/child_public_state.hpp"
#include "pelu_types/types/founding.hpp"
#include "pelu_types/types/keyshare.hpp"
#include "pelu_types/types/stored_keyshare.hpp"
#include "pelu_types/types/successor_certificate.hpp"

namespace brevant_fuzz {

namespace cbor = pelu_types::cbor;
using pelu_types::message::ProtocolMessage;

enum class Shade { Light, Dark, Clear };
constexpr auto cbor_enum_variants(Shade) {
    return std::array{cbor::EnumVariant<Shade>{Shade::Light, "light"},
                      cbor::EnumVariant<Shade>{Shade::Dark, "dark"},
                      cbor::EnumVariant<Shade>{Shade::Clear, "clear"}};
}

struct Inner {
    std::uint16_t n = 0;
    std::optional<bool> flag;
    bool operator==(const Inner&) const = default;
    static constexpr auto cbor_record() {
        return cbor::record("Inner", cbor::field("n", &Inner::n),
                            cbor::field("flag", &Inner::flag));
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
        return id == o.id && name == o.name && shade == o.shade && hash == o.hash &&
               signature == o.signature && secret.equals(o.secret.view()) &&
               secret_code.equals(o.secret_code.view()) && keys == o.keys && ids == o.ids &&
               party_ranks == o.party_ranks && inners == o.inners && messages == o.messages &&
               epoch == o.epoch;
    }

    static constexpr auto cbor_record() {
        using cbor::field;
        return cbor::record(
            "StoredRecord", field("id", &StoredRecord::id), field("name", &StoredRecord::name),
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
inline std::optional<std::string> check_protocol_messages(const std::uint8_t* data,
                                                          std::size_t size) {
    const crypto::ByteView input(data, size);
    auto list = cbor::cbor_from_slice_with_max<std::vector<ProtocolMessage>>(
        input, "protocol messages", kMessagesCap);
    if (!list) {
        const std::string text = list.error().to_string();
        const bool known = text.starts_with(
                               "serialization error (deserialize, protocol messages): failed to "
                               "deserialize protocol "
                               "messages payload: ") ||
                           text.starts_with("validation error (cbor_payload): ");
        if (!known) return "unexpected error text: " + text;
        return std::nullopt;
    }
    auto bytes = cbor::cbor_to_vec(*list);
    if (!bytes) return "accepted list does not write: " + bytes.error().to_string();
    auto again = cbor::cbor_from_slice_canonical<std::vector<ProtocolMessage>>("messages",
                                                                               "messages", *bytes);
    if (!again) return "written list is not read back canonically: " + again.error().to_string();
    if (*again != *list) return "written list reads back different";
    if (bytes->size() <= kMessagesCap) {
        auto capped = cbor::cbor_from_slice_with_max<std::vector<ProtocolMessage>>(
            *bytes, "protocol messages", kMessagesCap);
        if (!capped || *capped != *list)
            return "written list is not read back by the capped reader";
    }
    return std::nullopt;
}

// The canonical reader: it accepts exactly the writer's bytes.
inline std::optional<std::string> check_canonical(const std::uint8_t* data, std::size_t size) {
    const crypto::ByteView input(data, size);
    auto record =
        cbor::cbor_from_slice_canonical<StoredRecord>("stored_record", "stored record", input);
    auto capped = cbor::cbor_from_slice_with_max<StoredRecord>(input, "a stored record", size);
    if (!record) {
        const std::string text = record.error().to_string();
        if (!text.starts_with(
                "serialization error (deserialize, cbor): failed to decode stored record: ") &&
            text !=
                "validation error (stored_record): stored record is not canonically encoded "
                "(expected canonical "
                "CBOR encoding, got non-canonical encoding)")
            return "unexpected error text: " + text;
        return std::nullopt;
    }
    auto bytes = cbor::cbor_to_vec(*record);
    if (!bytes) return "accepted record does not write: " + bytes.error().to_string();
    if (!crypto::ct_equal(*bytes, input))
        return "canonical reader accepted bytes the writer does not produce";
    if (!capped) return "capped reader refused canonical bytes: " + capped.error().to_string();
    if (!(*capped == *record)) return "the two readers disagree";
    return std::nullopt;
}

// ---- the stored and exchanged records ------------------------------------------

inline constexpr std::size_t kRecordCap = 1 << 20;

// Both readers of one record type. The canonical reader accepts exactly the
// writer's bytes. What the size-capped reader (which takes any encoding its
// codecs accept) accepts writes to a form the canonical reader takes back as
// an equal value; on the writer's own bytes the two agree.
template <class T>
std::optional<std::string> check_record(const std::string& name, crypto::ByteView input) {
    auto canonical = cbor::cbor_from_slice_canonical<T>("fuzz", name, input);
    if (canonical) {
        auto bytes = cbor::cbor_to_vec(*canonical);
        if (!bytes) return name + ": accepted value does not write: " + bytes.error().to_string();
        if (!crypto::ct_equal(*bytes, input))
            return name + ": canonical reader accepted bytes the writer does not produce";
    }
    auto capped = cbor::cbor_from_slice_with_max<T>(input, name, kRecordCap);
    if (!capped) {
        if (canonical)
            return name + ": capped reader refused canonical bytes: " + capped.error().to_string();
        return std::nullopt;
    }
    auto bytes = cbor::cbor_to_vec(*capped);
    if (!bytes) return name + ": accepted value does not write: " + bytes.error().to_string();
    auto again = cbor::cbor_from_slice_canonical<T>("fuzz", name, *bytes);
    if (!again)
        return name + ": written form is not read back canonically: " + again.error().to_string();
    if (!(*again == *capped)) return name + ": written form reads back different";
    if (canonical && !(*canonical == *capped)) return name + ": the two readers disagree";
    return std::nullopt;
}

// The certificates: successor certificates (whose reader rebuilds them
// through their constructors) and the founding proof they carry. The first
// byte picks the record.
inline std::optional<std::string> check_certificates(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return std::nullopt;
    namespace cs = pelu_types::types::certified_state;
    const crypto::ByteView input(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            return check_record<cs::SuccessorCertificate>("successor certificate", input);
        case 1:
            return check_record<cs::FoundingDkgProofV1>("founding proof", input);
        default:
            return check_record<cs::ThresholdAttestation>("threshold attestation", input);
    }
}

// The child public state (both readers) and the stored active certified
// state, whose loader takes only the writer's bytes and reruns every check
// of its constructor. The first byte picks the record.
inline std::optional<std::string> check_certified_state(const std::uint8_t* data,
                                                        std::size_t size) {
    if (size == 0) return std::nullopt;
    const crypto::ByteView input(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        return check_record<pelu_types::types::certified_state::ChildPublicState>(
            "child public state", input);
    }
    namespace stored = pelu_types::types::stored_certified_state;
    const stored::StoredCertifiedStatePayload payload{crypto::SecretBytes(input)};
    auto state = payload.load_active_state();
    if (!state) return std::nullopt;
    auto pending = stored::PendingCertifiedState::from_active_state(std::move(*state));
    if (!pending) return "loaded active state does not write: " + pending.error().to_string();
    if (!crypto::ct_equal(pending->bytes(), input))
        return "active state loader accepted bytes the writer does not produce";
    return std::nullopt;
}

// A key share's stored form: a canonical reader with an integrity check. An
// accepted share writes back to exactly the input, and the stored payload
// holder loads the same share.
inline std::optional<std::string> check_keyshare(const std::uint8_t* data, std::size_t size) {
    using pelu_types::types::keyshare::KeyShare;
    const crypto::ByteView input(data, size);
    auto share = KeyShare::from_bytes(input);
    const pelu_types::types::stored_keyshare::StoredKeySharePayload payload{
        crypto::SecretBytes(input)};
    auto loaded = payload.load_key_share();
    if (share.has_value() != loaded.has_value()) return "stored payload and from_bytes disagree";
    if (!share) {
        if (share.error().to_string() != loaded.error().to_string())
            return "stored payload and from_bytes refuse differently";
        return std::nullopt;
    }
    if (!(*share == *loaded)) return "stored payload loads another share";
    auto bytes = share->to_bytes();
    if (!bytes) return "accepted share does not write: " + bytes.error().to_string();
    if (!bytes->equals(input)) return "key share reader accepted bytes the writer does not produce";
    return std::nullopt;
}

}  // namespace brevant_fuzz
