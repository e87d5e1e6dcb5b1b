// The metadata of a stored key share and its integrity tag, for the stored
// form's reader and writer and the constant-time check.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/bytes.hpp"
#include "pelu_types/cbor.hpp"
#include "pelu_types/error.hpp"
#include "pelu_types/types/keyshare.hpp"

namespace pelu_types::types::keyshare {

// Every field of a KeyShare except the party bytes. No checks.
struct KeyShareMetadataRepr {
    AuthKey own_auth_key{};
    std::uint16_t threshold = 0;
    std::uint16_t total_parties = 0;
    crypto::ByteArray<32> group_public_key{};
    std::optional<crypto::ByteArray<32>> chain_code;
    std::optional<crypto::SecretArray<32>> wallet_chain_code;
    ShareRank rank{};
    std::vector<AuthKey> auth_keys;
    std::optional<std::vector<PartyRank>> party_ranks;
    std::uint32_t group_epoch = 0;

    // The chain code is an array of 32 integers and the wallet chain code a
    // 32-byte byte string: stored shares carry exactly these forms.
    static constexpr auto cbor_record() {
        using cbor::field;
        using M = KeyShareMetadataRepr;
        return cbor::record(
            "KeyShareMetadataRepr", field("own_auth_key", &M::own_auth_key, cbor::byte_array_33),
            field("threshold", &M::threshold), field("total_parties", &M::total_parties),
            field("group_public_key", &M::group_public_key, cbor::byte_array_32),
            field("chain_code", &M::chain_code, cbor::FixedByteListCodec<32>{}),
            field("wallet_chain_code", &M::wallet_chain_code, cbor::byte_array_32),
            field("rank", &M::rank).default_if_missing(),
            field("auth_keys", &M::auth_keys, cbor::vec_byte_array_33),
            field("party_ranks", &M::party_ranks, cbor::option_party_ranks),
            field("group_epoch", &M::group_epoch).default_if_missing());
    }
};

namespace detail {
// The integrity tag of a stored share and its check, as to_bytes() and
// from_bytes() run them. They stand apart for the constant-time check, which
// cannot run the whole stored form: its party bytes are written as a list of
// integers, whose encoded length depends on their values.
error::Result<crypto::ByteArray<32>> storage_integrity_tag(crypto::ByteView party_bytes,
                                                           const KeyShareMetadataRepr& metadata);
error::Result<void> check_storage_integrity(crypto::ByteView party_bytes,
                                            const KeyShareMetadataRepr& metadata,
                                            const crypto::ByteArray<32>& stored_tag);
}  // namespace detail

}  // namespace pelu_types::types::keyshare
